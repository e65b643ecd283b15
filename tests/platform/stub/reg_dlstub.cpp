// A module with one export, loaded by the tests.
extern "C" int reg_stub_answer() { return 42; }

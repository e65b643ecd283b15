// An empty module standing in for the embedded controller's vendor library.
extern "C" int reg_sdk_present() { return 1; }

// A test extension library that exports no function at all.
namespace {
__attribute__((used)) int ext_unused = 0;
}

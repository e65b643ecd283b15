/*
 * These tests load extension libraries by folder name, bind their exported functions into a table
 * of pointers, and unload them again. Bound pointers, and types obtained through them, are usable
 * only until ex_Unload, which also restores the default device parts of the channel views. The
 * last test needs no library and covers who frees a descriptor's block.
 */
#include "framework/config/ex_contract.h"

#include "cfg_fixture.h"
#include "framework/config/chantype.h"
#include "framework/config/extload.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Reads the table as an array of pointers, which works only while it has no other kind of member.
// Callers pass an uninitialised table to ex_Bind, so names that are not found must be stored as
// null for this count to hold.
size_t cfg_Bound(const ExFunctions& f) {
  size_t n = 0;
  auto* slots = reinterpret_cast<void* const*>(&f);
  for (size_t i = 0; i < sizeof f / sizeof(void*); ++i) n += slots[i] != nullptr;
  return n;
}

TEST(ExContract, BindingByLibrary) {
  // A member added or removed stops the build here, a reminder to update the count of 27 below.
  static_assert(sizeof(ExFunctions) == 27 * sizeof(void*));
  struct {
    const char* folder;
    size_t bound;
    bool xml;
    bool config_type;
  } cases[] = {{"ext_1", 1, true, false},  // Ex_DoXml only
               {"nonex_1", 0, false, false},
               {"cfgfk_1", 27, true, true},
               {"tarix_1", 5, false, true}};  // the driver's own plug-in
  // A library with no names at all, found by its code in KSV_BIN.
  std::string copy = std::string(getenv("KSV_BIN")) + "/nonex_ex.so";
  std::string cmd = "cp '" + test_BinPath("ext_none.so") + "' '" + copy + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    void* m = ex_LoadExtensionDll(cfg_Folder(c.folder).c_str());
    ASSERT_NE(m, nullptr);
    ExFunctions f;
    // Both error values are set after the load, so only ex_Bind could disturb them, even when 26
    // of the 27 names are absent.
    errno = 1234;
    os_SetLastError(77);
    ex_Bind(m, &f);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(os_GetLastError(), 77u);
    EXPECT_EQ(cfg_Bound(f), c.bound);
    EXPECT_EQ(f.DoXml != nullptr, c.xml);
    EXPECT_EQ(f.Get_Config_Type != nullptr, c.config_type);
    ex_Unload(m);
  }
  ExFunctions none;
  ex_Bind(nullptr, &none);
  EXPECT_EQ(cfg_Bound(none), 0u);
}

TEST(ExContract, UnloadResetsTheViewsAndFreesTheLibrary) {
  cfg_FakeMode("hwtype");
  void* m = ex_LoadExtensionDll(cfg_Folder("cfgfk_2").c_str());
  ASSERT_NE(m, nullptr);
  ExFunctions f;
  ex_Bind(m, &f);
  ChannelRecord rec{};
  const StructsType* hw = f.Get_Channel_Hw_Type(0, 0, &rec);
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(chtype_SetDevicePart(0, hw), hw);
  char port[20] = "";
  f.Get_Config_Port(nullptr, sizeof port, port);
  EXPECT_STREQ(port, "FAKE1");
  ex_Unload(m);
  // RTLD_NOLOAD never loads the library and returns a handle only if it is still resident, so null
  // shows that the last reference is gone.
  EXPECT_EQ(dlopen(test_BinPath("cfgfk_ex.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  char** list = nullptr;
  int n = structs_ListPaths(&AnalogueRecordType, &rec, &list, "TEMPORARY");
  // Indexes run from 0 to 40, so entry 40 is the device part, back to its default leaf.
  ASSERT_EQ(n, 41);
  EXPECT_STREQ(list[40], "Analogue");
  for (int i = 0; i < n; ++i) free(list[i]);
  free(list);
}

TEST(ExContract, DriverPluginDescribesTheDevicePart) {
  void* m = ex_LoadExtensionDll(cfg_Folder("tarix_2").c_str());
  ASSERT_NE(m, nullptr);
  ExFunctions f;
  ex_Bind(m, &f);
  ASSERT_NE(f.Get_Channel_Hw_Type, nullptr);
  ChannelRecord rec{};
  chtype_SetDevicePart(0, f.Get_Channel_Hw_Type(0, 0, &rec));
  char** list = nullptr;
  int n = structs_ListPaths(&AnalogueRecordType, &rec, &list, "TEMPORARY");
  // The count stays 41 because the plug-in's type has one leaf, which replaces the single default
  // one.
  ASSERT_EQ(n, 41);
  EXPECT_STREQ(list[40], "Analogue.Value Type");
  for (int i = 0; i < n; ++i) free(list[i]);
  free(list);
  rec.bytes[24] = 4;  // counter inputs: no type, the default fixed data
  EXPECT_EQ(chtype_SetDevicePart(4, f.Get_Channel_Hw_Type(4, 0, &rec)), &AnaloguePartType);
  ex_Unload(m);
}

TEST(ExContract, DescriptorBlocksAreFreedOnce) {
  // Run under the sanitizers, each case frees every block exactly once.
  void* own = malloc(16);
  // Data and own are the same block here, so it must be freed once, not once for each pointer.
  ExDescriptor kept = {16, own, 1};  // callee converted in place
  ex_ReleaseDescriptor(&kept, own);
  EXPECT_EQ(kept.data, nullptr);

  own = malloc(16);
  // Now the two differ, and both blocks have to be freed.
  ExDescriptor replaced = {16, malloc(4), 1};  // callee replaced the framework's block
  ex_ReleaseDescriptor(&replaced, own);

  char caller[8];
  // This memory is on the stack; with allocated at 0 it must not be freed.
  ExDescriptor borrowed = {8, caller, 0};  // the caller's record, not owned
  ex_ReleaseDescriptor(&borrowed, nullptr);
  ExDescriptor swapped = {8, malloc(4), 1};  // the caller's record replaced by the callee
  ex_ReleaseDescriptor(&swapped, nullptr);
  EXPECT_EQ(swapped.allocated, 0);
}

}  // namespace

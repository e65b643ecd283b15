// A type record from a separately built plug-in: its methods are the plug-in's own copy of the
// library, and the texts they allocate are released here with this program's own operations.
#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/testenv.h"
#include "td_util.h"
#include "typedata/structs/type/composite.h"

TEST(Plugin, ItemOperationsRunThroughThePluginsMethods) {
  void *h = dlopen(test_BinPath("typedata_fixture.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using Getter = const StructsType *();
  auto *get = reinterpret_cast<Getter *>(dlsym(h, "Fixture_Get_Config_Type"));
  ASSERT_NE(get, nullptr);
  // Only the export is visible: the plug-in's library copy binds to itself.
  EXPECT_EQ(dlsym(h, "_Z17structs_IntAscifyPK11StructsTypePKcPKv"), nullptr);
  const StructsType *t = get();
  EXPECT_EQ(t->size, 704u);
  EXPECT_NE(reinterpret_cast<const void *>(t->init), reinterpret_cast<const void *>(structs_StructInit));

  unsigned char cfg[704];
  ASSERT_EQ(t->init(t, cfg), 0);
  char ebuf[80];
  ASSERT_EQ(structs_ItemFromText(t, "ScanRate", "1000", cfg, ebuf, sizeof ebuf), 0);
  ASSERT_EQ(structs_ItemFromText(t, "Com Port", "COM1", cfg, ebuf, sizeof ebuf), 0);
  EXPECT_EQ(structs_ItemFromText(t, "Com Port", "COM123", cfg, ebuf, sizeof ebuf), -1);
  EXPECT_STREQ(ebuf, "string is too long for bounded length buffer");
  EXPECT_EQ(td_ToText(t, "ScanRate", cfg), "1000");  // allocated there, released here
  EXPECT_EQ(td_ToText(t, "Com Port", cfg), "COM1");
  char **list = nullptr;
  int n = structs_ListPaths(t, cfg, &list, "td_paths");
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(list[0], "ScanRate");
  EXPECT_STREQ(list[1], "Com Port");
  td_FreePaths(list, n, "td_paths");
  structs_data code = {0, nullptr};
  ASSERT_EQ(structs_EncodeItem(t, "", cfg, "td_code", &code), 0);
  EXPECT_EQ(td_Hex(code), "03 00 00 03 e8 43 4f 4d 31 00");
  typed_mem_Release("td_code", code.data);
  t->uninit(t, cfg);
  EXPECT_EQ(dlclose(h), 0);
}

// The plug-in as a file and a module: what it exports, that its records run its own copy of the
// structured data library, and that the framework's loader finds it by driver code.
#include "ext_module.h"

#include "framework/config/extload.h"
#include "platform/dynlib.h"
#include "support/testenv.h"
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/scalar.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

namespace {

const std::set<std::string> kExports = {"Ex_Get_Config_Type", "Ex_Get_Channel_Hw_Type",
                                        "Ex_Get_Config_Port", "Ex_Undecorate_Channel_Hw",
                                        "Ex_Undecorate_Config_Extra"};

// The file whose code holds an address.
std::string ext_FileOf(const void* addr) {
  Dl_info info{};
  return dladdr(addr, &info) && info.dli_fname ? info.dli_fname : "";
}

TEST(ExExports, TheFiveFunctionsAndNoXmlEntry) {
  const ExModule& m = ext_Module();
  ASSERT_NE(m.handle, nullptr) << dlerror();
  EXPECT_NE(m.configType, nullptr);
  EXPECT_NE(m.channelHwType, nullptr);
  EXPECT_NE(m.configPort, nullptr);
  EXPECT_NE(m.undecorateChannelHw, nullptr);
  EXPECT_NE(m.undecorateConfigExtra, nullptr);
  // No XML entry point: the framework keeps this driver's configuration binary.
  EXPECT_EQ(dlsym(m.handle, "Ex_DoXml"), nullptr);
  // One empty body under two names.
  EXPECT_EQ(reinterpret_cast<void*>(m.undecorateChannelHw),
            reinterpret_cast<void*>(m.undecorateConfigExtra));
  // Nothing of the library copy inside is reachable by name.
  EXPECT_EQ(dlsym(m.handle, "structs_StructInit"), nullptr);
  EXPECT_EQ(dlsym(m.handle, "ValueTypeNames"), nullptr);
}

TEST(ExExports, ExactlyTheFiveAreDefinedInTheDynamicSymbolTable) {
  std::set<std::string> names = test_DefinedDynamic(ext_ModulePath());
  EXPECT_EQ(names, kExports);
}

TEST(ExExports, VersionAndDescriptionAreInTheFile) {
  std::string file = test_ReadFile(ext_ModulePath());
  EXPECT_NE(file.find(std::string("FileVersion=6.9.0.0\0", 20)), std::string::npos);
  EXPECT_NE(file.find(std::string("ProductVersion=6.9.0.0\0", 23)), std::string::npos);
  EXPECT_NE(file.find("FileDescription=ViziradIzu Model 66VE Controller Extension Dll"),
            std::string::npos);
}

TEST(ExExports, RecordsRunThePluginsOwnLibraryCopy) {
  const ExModule& m = ext_Module();
  ASSERT_NE(m.configType, nullptr);
  const StructsType* cfg = m.configType(nullptr, 0);
  ASSERT_NE(cfg, nullptr);
  // The program has a copy of its own; neither may bind to the other.
  EXPECT_NE(reinterpret_cast<void*>(cfg->init), reinterpret_cast<void*>(&structs_StructInit));
  EXPECT_EQ(ext_FileOf(reinterpret_cast<void*>(cfg->init)), ext_ModulePath());
  const auto* fields = static_cast<const StructsField*>(cfg->args[0].ptr);
  EXPECT_NE(fields[0].type, &Uint32Type);
  EXPECT_EQ(ext_FileOf(fields[0].type), ext_ModulePath());
  EXPECT_EQ(ext_FileOf(reinterpret_cast<void*>(fields[0].type->ascify)), ext_ModulePath());
}

TEST(ExExports, UndecorateHooksLeaveTheDescriptorAsFilled) {
  const ExModule& m = ext_Module();
  ASSERT_NE(m.undecorateChannelHw, nullptr);
  unsigned char record[216] = {1, 2, 3};
  ExDescriptor desc{216, record, 0};
  m.undecorateChannelHw(1, 0, &desc);
  EXPECT_EQ(desc.size, 216);
  EXPECT_EQ(desc.data, record);
  EXPECT_EQ(desc.allocated, 0) << "the framework must not free the caller's record";
  unsigned char block[704] = {};
  ExDescriptor extra{32, block + 10, 0};
  m.undecorateConfigExtra(block, sizeof block, &extra);
  EXPECT_EQ(extra.size, 32);
  EXPECT_EQ(extra.data, block + 10);
  EXPECT_EQ(extra.allocated, 0);
  EXPECT_EQ(record[0] + record[1] + record[2], 6);
}

// The framework's own loader: driver code from the folder, the library beside the program.
TEST(ExExports, FrameworkLoaderFindsItByDriverCode) {
  std::string cfg = getenv("KSV_CURRENT_CONFIG");
  for (const char* folder : {"tarix_1", "TARIX_12"}) {
    void* module = ex_LoadExtensionDll((cfg + "/" + folder).c_str());
    ASSERT_NE(module, nullptr) << folder;
    struct link_map* map = nullptr;
    ASSERT_EQ(dlinfo(module, RTLD_DI_LINKMAP, &map), 0);
    EXPECT_EQ(std::string(map->l_name), ext_ModulePath()) << folder;
    EXPECT_NE(os_GetProcAddress(module, "Ex_Get_Config_Port"), nullptr);
    EXPECT_EQ(os_FreeLibrary(module), 1);
  }
  EXPECT_EQ(ex_SupportsXml((cfg + "/tarix_1").c_str()), 0);
}

}  // namespace

/*
 * Checks how a configuration folder's name leads to an extension library, a driver code and an XML
 * namespace, and how registry values steer the XML switches. Most tests run a table of cases: they
 * prepare files, environment variables or registry values, call the function and compare its
 * result and often errno. The loading tests identify a library by the path it was loaded from, so
 * copies of one library under several names are enough. The tests share the process environment,
 * the current folder and one registry key, so the order of steps within a test matters.
 */
#include "framework/config/extload.h"
#include "platform/dynlib.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "support/testenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The key that ext_PutValue and ext_Delete work on. The product name used by the Nodrix test lies
// one level higher, in its parent.
const char kKestrava[] = "SOFTWARE\\Brontel\\Kestrava";

// The file a module handle was loaded from, "" for none; the handle is freed.
std::string ext_LoadedFrom(void* module) {
  // An empty result lets a table row state "nothing was loaded" as an ordinary expected path.
  if (!module) return "";
  struct link_map* map = nullptr;
  // The name is copied into a string before the handle is freed, because l_name belongs to the
  // loader's own record. A failed query gives "?", which cannot be mistaken for the empty result
  // of a null handle.
  std::string file = dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : "?";
  os_FreeLibrary(module);
  return file;
}

// A copy of one of the test libraries under another name.
void ext_Install(const std::string& lib, const std::string& to) {
  // This overload throws when the copy fails, so a test does not go on without its library.
  // Overwriting lets a name be installed again.
  std::filesystem::copy_file(test_BinPath(lib), to,
                             std::filesystem::copy_options::overwrite_existing);
}

// Counts line ends, so a last line without a newline is not counted. The caching test uses it to
// count library loads.
int ext_Lines(const std::string& file) {
  std::string text = test_ReadFile(file);
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The key is created if it is missing, so a test needs no setup before its first value. A failed
// ASSERT only returns from this helper; the calling test carries on.
void ext_PutValue(const char* name, uint32_t type, const void* data, uint32_t size) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKestrava, 0, nullptr, 0, KEY_ALL_ACCESS,
                              os_SharedSecurity(), &k, nullptr), 0u);
  ASSERT_EQ(os_RegSetValueEx(k, name, 0, type, data, size), 0u);
  os_RegCloseKey(k);
}
void ext_PutText(const char* name, const std::string& text) {
  // The size includes the closing NUL: "ON" is stored as 3 bytes and "" as 1. An empty setting
  // therefore differs from an absent one, which ext_Delete produces.
  ext_PutValue(name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}
void ext_Delete(const char* name) {
  HKEY k;
  // A missing key counts as success, since the value is then absent anyway. The result of the
  // delete is ignored for the same reason.
  if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKestrava, 0, KEY_ALL_ACCESS, &k) != 0) return;
  os_RegDeleteValue(k, name);
  os_RegCloseKey(k);
}

std::string ext_Host() {
  char n[OS_COMPUTER_NAME_MAX + 1];
  // EXPECT is used because ASSERT does not compile in a function that returns a value.
  EXPECT_EQ(os_ComputerName(n), 0);
  return n;
}

// --- Loading ---------------------------------------------------------------------------------

TEST(ExtLoad, DriverCodeNamesTheLibrary) {
  // The variable must be set before the test runs, because a std::string cannot be built from a
  // null pointer.
  const std::string bin = getenv("KSV_BIN");
  const std::string cfg = getenv("KSV_CURRENT_CONFIG");
  for (const char* name : {"calc_ex.so", "calcx_ex.so", "abcde_ex.so", "mervo_ex.so", "x_y_ex.so",
                           "a-b_ex.so"})
    ext_Install("ext_none.so", bin + "/" + name);
  // An err of 0 means errno is not checked. The nolib row uses this: its name gives a valid code,
  // but no library of that name is installed.
  struct Case { std::string folder; std::string want; int err; };
  // The code ends at the last underscore, so x_y_z gives x_y, or before a trailing number, so
  // calc12 gives calc. The library name uses at most five characters of it: ABCDEFG_1 leads to
  // abcde_ex.so. Names without a usable code expect 123, the overlong one 206.
  const Case cases[] = {
      {cfg + "/calc12", bin + "/calc_ex.so", 0},
      {cfg + "/calc 12", bin + "/calc_ex.so", 0},
      {cfg + "/CALC_2", bin + "/calc_ex.so", 0},  // as formed, then in lower case
      {cfg + "/calc12/", bin + "/calc_ex.so", 0},
      {"C:\\X\\CURRENT_CONFIG\\calc_3", bin + "/calc_ex.so", 0},
      {cfg + "/calcx_1", bin + "/calcx_ex.so", 0},
      {cfg + "/ABCDEFG_1", bin + "/abcde_ex.so", 0},
      {cfg + "/mervo-3_1", bin + "/mervo_ex.so", 0},  // mervo followed by a signed number
      {cfg + "/mervo 7", bin + "/mervo_ex.so", 0},
      {cfg + "/x_y_z", bin + "/x_y_ex.so", 0},
      {cfg + "/a-b_1", bin + "/a-b_ex.so", 0},
      {cfg + "/nolib_1", "", 0},
      {cfg + "/a.b_1", "", 123},
      {cfg + "/bad code_1", "", 123},
      {cfg + "/..", "", 123},
      {cfg + "/_1", "", 123},
      {"calc_1", "", 123},  // no folder separator: no code
      {"/" + std::string(300, 'c'), "", 206},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that an error left by the previous row cannot satisfy the check
    // below.
    errno = 0;
    EXPECT_EQ(ext_LoadedFrom(ex_LoadExtensionDll(c.folder.c_str())), c.want) << c.folder;
    if (c.err) {
      EXPECT_EQ(errno, c.err) << c.folder;
    }
  }
  EXPECT_EQ(ex_LoadExtensionDll(nullptr), nullptr);
}

TEST(ExtLoad, SearchPathBeforeKsvBinAndNeverTheCurrentFolder) {
  const std::string bin = getenv("KSV_BIN");
  const std::string cfg = getenv("KSV_CURRENT_CONFIG");
  // This competing copy makes the order visible: both places hold ext_ex.so, and the returned path
  // tells which one was used.
  ext_Install("ext_none.so", bin + "/ext_ex.so");
  // The program's own folder holds ext_ex.so: it wins over KSV_BIN, also for a folder in capitals.
  EXPECT_EQ(ext_LoadedFrom(ex_LoadExtensionDll((cfg + "/ext_3").c_str())), test_BinPath("ext_ex.so"));
  EXPECT_EQ(ext_LoadedFrom(ex_LoadExtensionDll((cfg + "/EXT_3").c_str())), test_BinPath("ext_ex.so"));
  // Search-path folders from LD_LIBRARY_PATH count when absolute.
  std::string lib = test_Root() + "/lib";
  ASSERT_EQ(mkdir(lib.c_str(), 0770), 0);
  ext_Install("ext_none.so", lib + "/site_ex.so");
  // The system's dynamic loader reads this variable at program start, so a hit after changing it
  // here means the tested code looks at it itself.
  setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
  EXPECT_EQ(ext_LoadedFrom(ex_LoadExtensionDll((cfg + "/site_1").c_str())), lib + "/site_ex.so");
  // A library planted in the current folder (a configuration folder) is never loaded.
  ASSERT_EQ(chdir(cfg.c_str()), 0);
  ext_Install("ext_none.so", cfg + "/plant_ex.so");
  // The list holds an empty entry, a dot and a relative name. By the usual search path rules the
  // first two mean the current folder, where plant_ex.so now lies.
  setenv("LD_LIBRARY_PATH", ":.:plant", 1);
  EXPECT_EQ(ext_LoadedFrom(ex_LoadExtensionDll((cfg + "/plant_1").c_str())), "");
}

TEST(ExtLoad, UserDataProcessors) {
  const std::string bin = getenv("KSV_BIN");
  const std::string cfg = getenv("KSV_CURRENT_CONFIG");
  ext_Install("ext_none.so", bin + "/usera_ex.so");
  ext_Install("ext_none.so", bin + "/userd_ex.so");
  const std::string usera = bin + "/usera_ex.so", userd = bin + "/userd_ex.so";
  struct Case { const char* datproc; std::string want; };
  // The first letter of the third field picks the library: A gives usera, D gives userd, and X
  // gives none. The name in the first field matches in either case, and a fourth field such as
  // "run" rules out both libraries.
  const Case cases[] = {
      {"MYPROC,MY PROCESSOR,A-XY:10\n", usera},
      {"MYPROC,MY PROCESSOR,D-XY:10\n", userd},
      {"MYPROC,MY PROCESSOR,A-XY:10,run\n", ""},
      {"MYPROC,MY PROCESSOR\n", userd},  // no channels: the digital library
      {"* user processors\nOTHER,X,A-XY:10\nmyproc,MY PROCESSOR,A-XY:10\n", usera},
      {"OTHER,X,A-XY:10\n", ""},
      {"MYPROC,MY PROCESSOR,X-XY:10\nMYPROC,MY PROCESSOR,A-XY:10\n", ""},  // the first match counts
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    std::string file = cfg + "/DATPROC.TXT";
    // The folder stays the same while its file changes, so the rows pass only if DATPROC.TXT is
    // read afresh for each load.
    if (c.datproc) test_WriteFile(file, c.datproc);
    else unlink(file.c_str());
    EXPECT_EQ(ext_LoadedFrom(ex_LoadExtensionDll((cfg + "/MYPROC").c_str())), c.want)
        << (c.datproc ? c.datproc : "(no file)");
  }
  // Without a user library nothing is loaded either.
  test_WriteFile(cfg + "/DATPROC.TXT", "MYPROC,MY PROCESSOR,A-XY:10\n");
  // The line still matches and asks for usera, so only the missing library can explain the empty
  // result.
  unlink(usera.c_str());
  EXPECT_EQ(ext_LoadedFrom(ex_LoadExtensionDll((cfg + "/MYPROC").c_str())), "");
}

TEST(ExtLoad, SupportsXmlCachesTheLastFolder) {
  const std::string bin = getenv("KSV_BIN");
  const std::string cfg = getenv("KSV_CURRENT_CONFIG");
  const std::string log = test_Root() + "/loads.log";
  // The library under test adds a line to this file when it is loaded, which makes a cached answer
  // distinguishable from a fresh one.
  setenv("EXT_LOAD_LOG", log.c_str(), 1);
  ext_Install("ext_none.so", bin + "/calc_ex.so");
  EXPECT_EQ(ex_SupportsXml((cfg + "/ext_1").c_str()), 1);
  EXPECT_EQ(ext_Lines(log), 1);
  // The library is released again at once.
  EXPECT_EQ(dlopen(test_BinPath("ext_ex.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(ex_SupportsXml((cfg + "/EXT_1").c_str()), 1);  // the same folder in other case
  EXPECT_EQ(ext_Lines(log), 1);
  EXPECT_EQ(ex_SupportsXml((cfg + "/calc_1").c_str()), 0);  // no Ex_DoXml: absent
  EXPECT_EQ(ex_SupportsXml((cfg + "/nolib_1").c_str()), 0);
  EXPECT_EQ(ex_SupportsXml((cfg + "/ext_1").c_str()), 1);  // only the last folder is kept
  // The trace is: ext_1 loads (1 line), EXT_1 comes from the cache (still 1), calc_1 and nolib_1
  // displace it, and ext_1 loads again (2). A cache of several folders would leave the count at 1.
  EXPECT_EQ(ext_Lines(log), 2);
  EXPECT_EQ(ex_SupportsXml(nullptr), 0);
}

TEST(ExtLoad, IsNotCurrentConfig) {
  struct Case { const char* folder; int want; };
  // A result of 0 means the folder is CURRENT_CONFIG itself, in either case and with or without a
  // trailing separator. The name has 14 characters and needs a separator before it, hence the
  // limit of 15. Null gives 0, but an empty text gives 1.
  const Case cases[] = {
      {"/A/current_config", 0},
      {"/A/CURRENT_CONFIG", 0},
      {"/A/CURRENT_CONFIG/", 0},
      {"/CURRENT_CONFIG", 0},
      {"C:\\A\\CURRENT_CONFIG", 0},
      {"/A/CURRENT_CONFIG/tarix_1", 1},
      {"/A/XCURRENT_CONFIG", 1},
      {"CURRENT_CONFIG", 1},  // shorter than 15 characters
      {"", 1},
      {nullptr, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cfg_IsNotCurrentConfig(c.folder), c.want) << (c.folder ? c.folder : "(null)");
}

// --- Switches --------------------------------------------------------------------------------

struct ext_SwitchCase {
  const char* read;   // nullptr: no value
  const char* write;
  // Reading is 0 or 1. Writing is 0 for binary, 1 for both formats and 2 for XML alone.
  int read_want, write_want;
};

// Each row sets or deletes both values, so nothing carries over from the row before.
void ext_RunSwitches(const ext_SwitchCase* cases, size_t n, const std::string& folder) {
  for (size_t i = 0; i < n; ++i) {
    const ext_SwitchCase& c = cases[i];
    if (c.read) ext_PutText("ReadXML", c.read);
    else ext_Delete("ReadXML");
    if (c.write) ext_PutText("WriteXML", c.write);
    else ext_Delete("WriteXML");
    EXPECT_EQ(opt_ReadXML(folder.c_str()), c.read_want) << (c.read ? c.read : "(none)");
    EXPECT_EQ(opt_WriteXML(folder.c_str()), c.write_want) << (c.write ? c.write : "(none)");
  }
}

TEST(Switches, DefaultEdition) {
  // Here the defaults are 0 and 0, so a rejected word looks the same as "OFF" or "binary". The
  // Nodrix table, with defaults 1 and 2, tells them apart: "bin" gives 0 there. Words must match
  // in full, so "ONX" is not "ON".
  const ext_SwitchCase cases[] = {
      {nullptr, nullptr, 0, 0}, {"ON", "both", 1, 1},   {"on", "Xml", 1, 2},
      {"OFF", "binary", 0, 0},  {"yes", "BIN", 0, 0},   {"", "", 0, 0},
      {"ONX", "XMLX", 0, 0},    {"0123456789", "0123456789", 0, 0},
  };
  std::string folder = std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_1";
  ext_RunSwitches(cases, std::size(cases), folder);
  EXPECT_EQ(opt_ExcelCompatibleXSD(folder.c_str()), 1u);
  uint32_t v = 0;
  ext_PutValue("ExcelCompatibleXSD", REG_DWORD, &v, 4);
  EXPECT_EQ(opt_ExcelCompatibleXSD(folder.c_str()), 0u);
  v = 7;
  ext_PutValue("ExcelCompatibleXSD", REG_DWORD, &v, 4);
  // The number comes back as stored, not reduced to 0 or 1, and a null folder reads this
  // computer's registry.
  EXPECT_EQ(opt_ExcelCompatibleXSD(nullptr), 7u);
  ext_PutValue("ExcelCompatibleXSD", REG_BINARY, "\x01\x02", 2);  // not a DWORD: the default
  EXPECT_EQ(opt_ExcelCompatibleXSD(folder.c_str()), 1u);
}

TEST(Switches, NodrixEdition) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel", 0, nullptr, 0,
                              KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr), 0u);
  // The 7 bytes are the six letters and the closing NUL. The name is written before the first
  // switch is read, because it changes their defaults.
  ASSERT_EQ(os_RegSetValueEx(k, "ProductName", 0, REG_SZ, "Nodrix", 7), 0u);
  os_RegCloseKey(k);
  const ext_SwitchCase cases[] = {
      {nullptr, nullptr, 1, 2}, {"yes", "binary", 1, 0}, {"OFF", "both", 0, 1},
      {"On", "XML", 1, 2},      {"", "bin", 1, 0},
  };
  ext_RunSwitches(cases, std::size(cases), std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_1");
}

TEST(Switches, FolderOfAnotherComputer) {
  // The local values are all the opposite of the defaults (1, 2 and 0 against 0, 0 and 1), so each
  // result shows which source was used.
  ext_PutText("ReadXML", "ON");
  ext_PutText("WriteXML", "XML");
  uint32_t v = 0;
  ext_PutValue("ExcelCompatibleXSD", REG_DWORD, &v, 4);
  // Another computer's registry cannot be reached: its defaults apply.
  for (const char* folder : {"\\\\OTHERPC\\share\\cfg\\tarix_1", "//OTHERPC/share/cfg/tarix_1"}) {
    EXPECT_EQ(opt_ReadXML(folder), 0) << folder;
    EXPECT_EQ(opt_WriteXML(folder), 0) << folder;
    EXPECT_EQ(opt_ExcelCompatibleXSD(folder), 1u) << folder;
  }
  // This computer by name, "localhost", or a UNC text without a folder part read the local values.
  const std::string local = "\\\\" + ext_Host() + "\\share\\cfg\\tarix_1";
  for (const std::string& folder : {local, std::string("\\\\localhost\\share\\x"),
                                    std::string("\\\\OTHERPC")}) {
    EXPECT_EQ(opt_ReadXML(folder.c_str()), 1) << folder;
    EXPECT_EQ(opt_WriteXML(folder.c_str()), 2) << folder;
    EXPECT_EQ(opt_ExcelCompatibleXSD(folder.c_str()), 0u) << folder;
  }
}

}  // namespace

TEST(ExtLoad, DriverCodeAndNamespaceOfAFolder) {
  struct Case { const char* folder; const char* code; int err; };
  // The code keeps its full length and case here: ABCDEFG stays whole, although the library name
  // uses only five characters of it.
  const Case codes[] = {
      {"/cfg/tarix_1", "tarix", 0},     {"/cfg/tarix_1/", "tarix", 0},
      {"C:\\CFG\\calc12", "calc", 0},   {"/cfg/ABCDEFG_1", "ABCDEFG", 0},
      {"/cfg/x_y_z", "x_y", 0},         {"tarix_1", "", 123},
      {"/cfg/a.b_1", "", 123},          {nullptr, "", 123},
  };
  for (const Case& c : codes) {
    // The starting text makes sure that a successful call really writes the buffer. After a
    // failure its content is not checked.
    char buf[16] = "unchanged";
    errno = 0;
    EXPECT_EQ(cfg_DriverCode(c.folder, buf, sizeof buf), c.err ? -1 : 0) << (c.folder ? c.folder : "null");
    EXPECT_EQ(errno, c.err);
    if (!c.err) {
      EXPECT_STREQ(buf, c.code);
    }
  }
  // "tarix" needs 6 bytes with its NUL, one more than this buffer has.
  char small[5];
  EXPECT_EQ(cfg_DriverCode("/cfg/tarix_1", small, sizeof small), -1);  // never cut
  EXPECT_EQ(errno, 206);
  std::string long_folder = "/" + std::string(300, 'c') + "/tarix_1";
  EXPECT_EQ(cfg_DriverCode(long_folder.c_str(), small, sizeof small), -1);
  EXPECT_EQ(errno, 206);

  // The base: the default, a setting with or without its trailing slash.
  struct Ns { const char* base; const char* kind; const char* want; };
  // The result is the base, one slash, the first five characters of the code, and "_" with the
  // kind if there is one. Several trailing slashes shrink to one, and an empty setting counts as
  // none.
  const Ns spaces[] = {
      {nullptr, nullptr, "urn:kestrava/ABCDE"},
      {nullptr, "ai", "urn:kestrava/ABCDE_ai"},
      {"", "dc", "urn:kestrava/ABCDE_dc"},
      {"http://example.invalid/k/", nullptr, "http://example.invalid/k/ABCDE"},
      {"http://example.invalid/k//", "di", "http://example.invalid/k/ABCDE_di"},
      {"urn:x", "ci", "urn:x/ABCDE_ci"},
  };
  for (const Ns& s : spaces) {
    if (s.base) ext_PutText("XMLNamespace", s.base);
    else ext_Delete("XMLNamespace");
    char ns[CFG_XML_NAMESPACE_MAX];
    ASSERT_EQ(cfg_XmlNamespace("/cfg/ABCDEFG_1", "ABCDEFG", s.kind, ns, sizeof ns), 0);
    EXPECT_STREQ(ns, s.want) << (s.base ? s.base : "default");
  }
  // The last row left "urn:x" behind; the lengths below are worked out for the default base.
  ext_Delete("XMLNamespace");
  // "urn:kestrava/" takes 13 characters, the code 5 and "_ai" 3, which makes 21 and the NUL. The
  // next call but one passes 21 as the size and must fail.
  char ns[22];
  EXPECT_EQ(cfg_XmlNamespace("/cfg/tarix_1", "tarix", "ai", ns, sizeof ns), 0);  // 21 + NUL
  EXPECT_EQ(cfg_XmlNamespace("/cfg/tarix_1", "tarix", "ai", ns, 21), -1);
  EXPECT_EQ(errno, 206);
  EXPECT_EQ(cfg_XmlNamespace("/cfg/tarix_1", nullptr, "ai", ns, sizeof ns), -1);
  // A missing code has its own error, distinct from the 206 for a buffer that is too small.
  EXPECT_EQ(errno, 87);
}

#include "framework/config/extload.h"

#include "framework/config/xmldoc.h"
#include "framework/suitetext/textcfg.h"
#include "framework/sys/evlog.h"
#include "framework/sys/path.h"
#include "framework/sys/product.h"
#include "platform/dynlib.h"
#include "platform/registry.h"
#include "platform/winerr.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include <strings.h>

namespace {

constexpr size_t kPathMax = 259;  // characters of a folder or library path
const char kProductKey[] = "SOFTWARE\\Brontel\\Kestrava";
const char kCurrentConfig[] = "/CURRENT_CONFIG";
const char kDefaultNamespace[] = "urn:kestrava";

// Guards the three g_probe_ variables below; folder and answer mean nothing until g_probe_valid is
// set.
std::mutex g_probe_mutex;
char g_probe_folder[kPathMax + 1];
int g_probe_answer = 0;
bool g_probe_valid = false;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Neither a separator nor a dot passes, so a code put into a file name cannot lead to another
// folder.
bool plain_code(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Loads folder/name (a UNC folder mapped first); NULL when the path is too long or nothing loads.
void* load_in(const char* folder, const std::string& name) {
  if (!folder) return nullptr;
  std::string path = std::string(folder) + "/" + name;
  if (path.size() > kPathMax) return nullptr;
  char fs[PATH_MAX];
  // A mapped path that is not absolute is refused, so a relative KSV_BIN loads nothing from the
  // current folder.
  if (path_MapUnc(path.c_str(), fs, sizeof fs) != 0 || fs[0] != '/') return nullptr;
  return os_LoadLibrary(fs);
}

// The product's registry root of the folder's computer. NULL when another computer's registry
// cannot be reached; *remote tells that the key must be closed.
HKEY switch_root(const char* folder, bool* remote) {
  *remote = false;
  std::string machine = ".";
  // "\\host\share\x" gives host. A text that ends right after the host, such as "\\host", keeps
  // "." and so reads this computer's registry.
  if (folder && is_sep(folder[0]) && is_sep(folder[1])) {
    const char* host = folder + 2;
    const char* end = host;
    while (*end && !is_sep(*end)) ++end;
    if (*end) {
      if (end - host > static_cast<ptrdiff_t>(kPathMax)) return nullptr;
      machine.assign(host, end);
    }
  }
  std::string remote_name = "\\\\" + machine;
  if (!net_IsLocalHost(machine.c_str()) && net_ClassifyLocation(remote_name.c_str()) == Computer) {
    HKEY key;
    if (os_RegConnectRegistry(remote_name.c_str(), HKEY_LOCAL_MACHINE, &key) != 0) return nullptr;
    *remote = true;
    return key;
  }
  return HKEY_LOCAL_MACHINE;
}

// Reads a switch; false when it cannot be read (the caller's default holds).
bool read_switch(const char* folder, const char* value, void* data, uint32_t* size) {
  OsErrorKeeper keep;
  bool remote;
  HKEY root = switch_root(folder, &remote);
  if (!root) return false;
  uint32_t type = 0;
  uint32_t rc = reg_ProductValue(root, kProductKey, KEY_QUERY_VALUE, value, &type, data, size);
  // Only a connected key is closed; HKEY_LOCAL_MACHINE is predefined and was not opened here.
  if (remote) os_RegCloseKey(root);
  return rc == 0;
}

// A string switch as text, bounded by what was read.
bool read_text_switch(const char* folder, const char* value, std::string* text) {
  char buf[10];
  uint32_t size = sizeof buf;
  if (!read_switch(folder, value, buf, &size)) return false;
  // The stored text may lack a terminator: "ON" read as 2 bytes still gives "ON".
  text->assign(buf, strnlen(buf, size < sizeof buf ? size : sizeof buf));
  return true;
}

bool is_nodrix() { return strcasecmp(sys_ProductName(), "Nodrix") == 0; }

}  // namespace

int cfg_DriverCode(const char* folder, char* buf, size_t size) {
  if (!folder) return os_Fail(winerr::INVALID_NAME);
  std::string f(folder);
  if (f.size() > kPathMax) return os_Fail(winerr::FILENAME_EXCED_RANGE);
  if (f.size() > 1 && is_sep(f.back())) f.pop_back();
  size_t sep = f.find_last_of("/\\");
  std::string component = sep == std::string::npos ? std::string() : f.substr(sep + 1);
  // Only the last '_' cuts: "/cfg/ab_cd_1" hands "ab_cd" to path_NormalizeCode. A folder without a
  // separator has left component empty by now.
  size_t underscore = component.rfind('_');
  std::string code = path_NormalizeCode(
      (underscore == std::string::npos ? component : component.substr(0, underscore)).c_str());
  // The code becomes a library name and a file name: one plain word, or nothing.
  if (!plain_code(code)) return os_Fail(winerr::INVALID_NAME);
  if (!buf || code.size() >= size) return os_Fail(winerr::FILENAME_EXCED_RANGE);
  memcpy(buf, code.c_str(), code.size() + 1);
  return 0;
}

int cfg_XmlNamespace(const char* folder, const char* code, const char* kind_name, char* buf,
                     size_t size) {
  if (!code || !*code || (kind_name && !*kind_name)) return os_Fail(winerr::INVALID_PARAMETER);
  std::string base;
  {
    char text[CFG_XML_NAMESPACE_MAX];
    uint32_t n = sizeof text;
    if (read_switch(folder, "XMLNamespace", text, &n)) base.assign(text, strnlen(text, n));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kDefaultNamespace;
  auto form = [&](const std::string& b) {
    std::string ns = b + "/" + std::string(code).substr(0, 5);
    if (kind_name) ns += std::string("_") + kind_name;
    return ns;
  };
  std::string ns = form(base);
  // A namespace that is no URI would make every file written with it unloadable: the default
  // stands in, and the event log says so once.
  if (base != kDefaultNamespace && !xml_IsAbsoluteUri(ns.c_str())) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      std::string text = "XMLNamespace \"" + base + "\" is not a URI with a scheme; " +
                         kDefaultNamespace + " is used";
      OsErrorKeeper keep;
      evlog_ReportError(".", EVLOG_WARNING, text.c_str());
    }
    ns = form(kDefaultNamespace);
  }
  if (!buf || ns.size() >= size) return os_Fail(winerr::FILENAME_EXCED_RANGE);
  memcpy(buf, ns.c_str(), ns.size() + 1);
  return 0;
}

void* ex_LoadExtensionDll(const char* folder) {
  if (!folder) return nullptr;
  char code_buf[kPathMax + 1];
  if (cfg_DriverCode(folder, code_buf, sizeof code_buf) != 0) return nullptr;
  std::string code = code_buf;
  std::string f(folder);
  if (f.size() > 1 && is_sep(f.back())) f.pop_back();
  size_t sep = f.find_last_of("/\\");
  // The folder's own library wins; DATPROC.TXT is read only when none loads.
  if (void* m = ex_LoadDriverLibrary(code.c_str())) return m;
  const char* bin = path_Get("KSV_BIN");
  std::string bin_folder = bin ? bin : "";

  // A user data processor of the parent folder's DATPROC.TXT.
  std::string parent = sep == std::string::npos ? f : f.substr(0, sep);
  char fs[PATH_MAX];
  if (path_MapUnc((parent + "/DATPROC.TXT").c_str(), fs, sizeof fs) != 0) return nullptr;
  if (txt_ExtOpen(fs) < 0) return nullptr;
  void* module = nullptr;
  char* fields[5];
  int columns[5];
  int count;
  while ((count = txt_ExtReadFields(fields, columns, 5)) > 0) {
    // Compares at most five characters, the same cut as in library names, so code "calcul" matches
    // a line for "calcu".
    if (strncasecmp(fields[0], code.c_str(), 5) != 0) continue;
    ProcessorInfo record;
    if (cfg_ParseProcessorLine(&record, fields, columns, count, &record) == 1 && !record.run &&
        bin) {
      // A line without channels has type 0: the digital library.
      module = load_in(bin_folder.c_str(), record.type == 2 ? "usera_ex.so" : "userd_ex.so");
    }
    // The first matching line decides, even when it loads nothing.
    break;
  }
  // Both ways out of the loop pass here, so the file opened by txt_ExtOpen is closed after a match
  // as well as at its end.
  txt_ExtClose();
  return module;
}

void* ex_LoadDriverLibrary(const char* code) {
  std::string c = code ? code : "";
  if (!plain_code(c)) {
    os_Fail(winerr::INVALID_NAME);
    return nullptr;
  }
  std::string name = c.substr(0, 5) + "_ex.so";
  std::string names[2] = {name, lower(name)};
  // "ABCDEF" is tried as "ABCDE_ex.so" and then "abcde_ex.so"; a code already in lower case is
  // tried once.
  int tries = names[1] == names[0] ? 1 : 2;
  for (int i = 0; i < tries; ++i) {
    const char* hit = path_SearchStandard(names[i].c_str(), 0);
    if (*hit) {
      // A file that is found but does not load does not end the search: the next name and then
      // KSV_BIN still follow.
      if (void* m = os_LoadLibrary(hit)) return m;
    }
  }
  const char* bin = path_Get("KSV_BIN");
  std::string bin_folder = bin ? bin : "";
  for (int i = 0; i < tries && bin; ++i) {
    if (void* m = load_in(bin_folder.c_str(), names[i])) return m;
  }
  return nullptr;
}

int ex_SupportsXml(const char* folder) {
  if (!folder) return 0;
  // Held while the library is loaded and unloaded too, so a second caller waits and can then use
  // the cached answer.
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  if (g_probe_valid && strcasecmp(folder, g_probe_folder) == 0) return g_probe_answer;
  int answer = 0;
  if (void* m = ex_LoadExtensionDll(folder)) {
    OsErrorKeeper keep;
    // Only the presence of the symbol counts; it is not called.
    answer = os_GetProcAddress(m, "Ex_DoXml") ? 1 : 0;
    os_FreeLibrary(m);
  }
  size_t n = strlen(folder);
  // A longer folder would not fit the buffer; its answer is returned uncached and the previous
  // entry stays valid.
  if (n <= kPathMax) {
    memcpy(g_probe_folder, folder, n + 1);
    g_probe_answer = answer;
    g_probe_valid = true;
  }
  return answer;
}

int cfg_IsNotCurrentConfig(const char* folder) {
  if (!folder) return 0;
  size_t n = strlen(folder);
  if (n > 1 && is_sep(folder[n - 1])) --n;  // the same folder on Linux
  const size_t k = sizeof kCurrentConfig - 1;
  // k is 15, the separator included, so a bare "CURRENT_CONFIG" of 14 characters counts as another
  // folder.
  if (n < k) return 1;
  const char* tail = folder + n - k;
  // Tested apart from the name so that '\' is accepted as well, while "/a/XCURRENT_CONFIG" is not
  // taken for the folder.
  if (!is_sep(tail[0])) return 1;
  return strncasecmp(tail + 1, kCurrentConfig + 1, k - 1) == 0 ? 0 : 1;
}

int opt_ReadXML(const char* folder) {
  int def = is_nodrix() ? 1 : 0;
  std::string text;
  if (!read_text_switch(folder, "ReadXML", &text)) return def;
  if (strcasecmp(text.c_str(), "ON") == 0) return 1;
  if (strcasecmp(text.c_str(), "OFF") == 0) return 0;
  return def;
}

int opt_WriteXML(const char* folder) {
  std::string text;
  // The edition matters only when the value cannot be read; unlike in opt_ReadXML, an unknown text
  // gives 0 on Nodrix too.
  if (!read_text_switch(folder, "WriteXML", &text)) return is_nodrix() ? 2 : 0;
  if (strcasecmp(text.c_str(), "BOTH") == 0) return 1;
  if (strcasecmp(text.c_str(), "XML") == 0) return 2;
  return 0;  // "BIN" and any other text
}

uint32_t opt_ExcelCompatibleXSD(const char* folder) {
  unsigned char buf[4];
  uint32_t size = sizeof buf;
  // A value of another length than four bytes counts as not set.
  if (!read_switch(folder, "ExcelCompatibleXSD", buf, &size) || size != sizeof buf) return 1;
  // Put together from the lowest byte up, whatever the host's byte order: 01 00 00 00 gives 1.
  return static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
         static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
}

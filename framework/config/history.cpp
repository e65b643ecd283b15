#include "framework/config/history.h"

#include "framework/config/cfgio.h"
#include "framework/config/devcfg.h"
#include "framework/config/extload.h"
#include "framework/shm/directory.h"
#include "framework/sys/path.h"
#include "framework/sys/util.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kLineMax = 5000;  // bytes of a line with its terminator
const char kHistoryFile[] = "recent_history.txt";

// --- module state ---
int g_fd = -1;
std::string g_object;
uint8_t g_switch = 0;
bool g_switch_known = false;

bool hs_IsSep(char c) { return c == '/' || c == '\\'; }

// The folder's parent as a text: the folder cut at its last separator (trailing ones dropped), or
// "<folder>/.." for a name without any.
std::string hs_Parent(const char* folder) {
  std::string f = folder ? folder : "";
  while (f.size() > 1 && hs_IsSep(f.back())) f.pop_back();
  size_t sep = f.find_last_of("/\\");
  if (sep == std::string::npos) return f + "/..";
  return sep == 0 ? f.substr(0, 1) : f.substr(0, sep);
}

// The CURRENT_CONFIG folder is recognised as the same folder on disk, not by its text: names are
// case-sensitive here, and links or trailing separators do not change the folder.
bool hs_IsCurrentConfig(const char* folder) {
  if (!folder) return false;
  const char* cc = path_Get("KSV_CURRENT_CONFIG");
  if (!cc) return false;
  std::string cc_text = cc;
  char a[PATH_MAX], b[PATH_MAX];
  if (path_MapUnc(cc_text.c_str(), a, sizeof a) != 0 || path_MapUnc(folder, b, sizeof b) != 0)
    return false;
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool hs_Exists(const char* folder, const std::string& name) {
  std::string path;
  struct stat st;
  return cfgio_Path(folder, name.c_str(), &path) == 0 && stat(path.c_str(), &st) == 0;
}

// ".<KIND>.Channels" when a file of another channel kind of the folder exists, else ".Channels".
std::string hs_ChannelSuffix(const char* folder, int kind_plus_one) {
  static const int kKinds[] = {0, 1, 2, 3, 4, 6};
  int saved = kind_plus_one - 1 == 5 ? 6 : kind_plus_one - 1;
  const char* saved_name = shm_SectionName(saved);
  if (!saved_name) return ".Channels";
  bool xml = opt_ReadXML(folder) == 1 && ex_SupportsXml(folder) == 1;
  for (int k : kKinds) {
    const char* name = shm_SectionName(k);
    // Both diagnostics kinds keep their channels in "dc": neither counts it as another kind.
    if (strcmp(name, saved_name) == 0) continue;
    if (hs_Exists(folder, xml ? std::string(name) + ".xml" : std::string(name))) {
      char upper[8];
      snprintf(upper, sizeof upper, "%s", saved_name);
      util_UpperN(upper, static_cast<int>(strlen(upper)));
      return std::string(".") + upper + ".Channels";
    }
  }
  return ".Channels";
}

// Control characters as \xNN, so a text can never start a line of its own.
void hs_AppendEscaped(std::string* out, const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) {
      char piece[5];
      snprintf(piece, sizeof piece, "\\x%02x", *p);
      out->append(piece);
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
}

// Runs f with the current folder; -1 with errno when it cannot be had.
template <typename F>
int hs_WithCurrentFolder(F f, int failed) {
  char* cwd = cfg_CurrentFolder();
  if (!cwd) return failed;
  int rc = f(cwd);
  OsErrorKeeper keep;
  free(cwd);
  return rc;
}

}  // namespace

int hist_IsEnabledIn(const char* folder) {
  if (!g_switch_known && folder) {
    // The switch lies in the CURRENT_CONFIG folder: the folder itself or its parent.
    std::string where = hs_IsCurrentConfig(folder) ? std::string(folder) : hs_Parent(folder);
    // The CURRENT_CONFIG folder's record is always the binary one; read directly, so that the
    // XML error labels of a save in progress stay as they are.
    OsErrorKeeper keep;
    std::string path;
    unsigned char byte;
    if (cfgio_Path(where.c_str(), "config", &path) == 0) {
      int fd = cfgio_OpenRead(path.c_str());
      if (fd >= 0 && cfgio_ReadExact(fd, &byte, 1, 1) == 0) g_switch = byte;
      cfgio_Close(fd);
    }
    g_switch_known = true;
  }
  return g_switch;
}

int hist_IsEnabled() {
  if (g_switch_known) return g_switch;
  return hs_WithCurrentFolder([](const char* cwd) { return hist_IsEnabledIn(cwd); }, 0);
}

void hist_SetEnabled(uint8_t value) {
  g_switch = value;
  g_switch_known = true;
}

int hist_OpenIn(const char* folder, int kind_plus_one) {
  if (g_fd >= 0) return 1;
  if (!folder) return 0;
  std::string object;
  std::string path;
  if (hs_IsCurrentConfig(folder)) {
    if (cfgio_Path(folder, kHistoryFile, &path) != 0) return 0;
  } else {
    char last[PATH_MAX];
    object = cfg_LastComponent(folder, last, sizeof last);
    if (object.find('_') != std::string::npos && kind_plus_one != 0)
      object += hs_ChannelSuffix(folder, kind_plus_one);
    if (cfgio_Path(hs_Parent(folder).c_str(), kHistoryFile, &path) != 0) return 0;
  }
  int fd = cfgio_OpenAppend(path.c_str());
  if (fd < 0) return 0;
  g_fd = fd;
  g_object = object;
  return 1;
}

int hist_Open(int kind_plus_one) {
  if (g_fd >= 0) return 1;
  return hs_WithCurrentFolder(
      [kind_plus_one](const char* cwd) { return hist_OpenIn(cwd, kind_plus_one); }, 0);
}

void hist_WriteLine(const char* user, int channel, const char* field, const char* old_text,
                    const char* new_text) {
  OsErrorKeeper keep;
  if (!hist_Open(0)) return;
  int64_t seconds;
  int millis;
  os_SystemTime(&seconds, &millis);
  struct tm tm {};
  os_LocalTime(seconds, &tm);
  char who[OS_USER_NAME_MAX + 1] = "";
  if (!user || !*user) {
    if (os_UserName(who) != 0) who[0] = '\0';
    user = who;
  }
  char head[64];
  snprintf(head, sizeof head, "%04d/%02d/%02d\t%02d:%02d:%02d\t", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = head;
  hs_AppendEscaped(&line, user);
  line += '\t';
  hs_AppendEscaped(&line, g_object.c_str());
  if (!g_object.empty()) line += '.';
  if (channel != 0) line += std::to_string(channel) + ".";
  hs_AppendEscaped(&line, field);
  line += ' ';
  hs_AppendEscaped(&line, old_text);
  line += " -> ";
  hs_AppendEscaped(&line, new_text);
  line += "\r\n";
  if (line.size() + 1 > kLineMax) return;
  // One write per line: with O_APPEND the kernel places it at the end as one piece.
  while (write(g_fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void hist_Close() {
  if (g_fd < 0) return;
  cfgio_Close(g_fd);
  g_fd = -1;
}

int cfg_TouchParentConfigOf(const char* folder) {
  if (!folder) return os_Fail(winerr::INVALID_PARAMETER);
  std::string path;
  if (cfgio_Path(hs_Parent(folder).c_str(), "config", &path) != 0) return -1;
  int fd = cfgio_OpenReadWrite(path.c_str());
  if (fd < 0) return -1;
  unsigned char byte;
  // The same byte written back: the content stays, the modification time moves on.
  int rc = cfgio_ReadExact(fd, &byte, 1, 0);
  if (rc == 0) rc = cfgio_WriteExact(fd, &byte, 1, 0);
  cfgio_Close(fd);
  return rc;
}

int cfg_TouchParentConfig() {
  return hs_WithCurrentFolder([](const char* cwd) { return cfg_TouchParentConfigOf(cwd); }, -1);
}

#include "framework/server/srvtables.h"

#include "framework/config/chanrec.h"
#include "framework/config/extload.h"
#include "framework/server/srvreq.h"
#include "framework/shm/directory.h"
#include "framework/sys/path.h"
#include "framework/sys/product.h"
#include "platform/winerr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kTitleSize = 100;
constexpr size_t kPathSize = 264;      // the longest path judged, terminator included
constexpr size_t kFilterElement = 24;  // longer elements of a filter are skipped
constexpr size_t kUncHostMax = 100;

thread_local char t_logger_config[kPathSize];

bool is_sep(char c) { return c == '/' || c == '\\'; }

// A name that becomes one step of a path.
bool plain_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool exists(const std::string& fs) {
  struct stat st;
  return stat(fs.c_str(), &st) == 0;
}

// No entry of the folder is named step in any case (the folder itself being there).
bool no_entry_named(const char* folder, const std::string& step) {
  DIR* d = opendir(folder);
  if (!d) return false;
  bool none = true;
  while (struct dirent* e = readdir(d))
    if (strcasecmp(e->d_name, step.c_str()) == 0) none = false;
  closedir(d);
  return none;
}

// A failed look-up of path (its errno e) that an open would report as "path not found": a step
// before the last is not there or is no folder.
bool folder_missing(const char* path, int e) {
  if (e == ENOTDIR) return true;
  if (e != ENOENT) return false;
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) return false;  // the folder is the current one or the root
  std::string parent(path, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

// Where an object's folder is.
enum Where { MISSING, HERE, UNREACHABLE };

// The folder of one step below the location's CURRENT_CONFIG folder. HERE with the folder on the
// file system (the step resolved in any case; a folder that is not there keeps the step's
// spelling, so that its files are judged as lying in a missing folder); UNREACHABLE with the
// folder's text when the location's folder lies on a computer this one cannot reach; MISSING
// otherwise (a name that is no plain name, several spellings of it).
Where object_folder(const char* location, std::string_view step, std::string* out) {
  if (!plain_name(step)) return MISSING;
  const char* f = path_GetForLocation(location, "KSV_CURRENT_CONFIG");
  if (!f) return MISSING;
  std::string folder(f);
  while (folder.size() > 1 && is_sep(folder.back())) folder.pop_back();
  char fs[kPathSize];
  if (path_MapUnc(folder.c_str(), fs, sizeof fs) != 0) {
    if (errno != winerr::BAD_NETPATH) return MISSING;
    *out = folder + "\\" + std::string(step);
    return out->size() < kPathSize ? UNREACHABLE : MISSING;
  }
  char resolved[kPathSize];
  std::string name(step);
  if (path_ResolveNoCase(fs, name.c_str(), resolved, sizeof resolved) == 0) {
    *out = resolved;
    return HERE;
  }
  if (errno == winerr::PATH_NOT_FOUND ||
      (errno == winerr::FILE_NOT_FOUND && no_entry_named(fs, name))) {
    *out = std::string(fs) + "/" + name;
    return out->size() < kPathSize ? HERE : MISSING;
  }
  return MISSING;
}

// folder + separator + file: false when it does not fit the path work area.
bool join(const std::string& folder, Where where, const std::string& file, std::string* out) {
  *out = folder + (where == UNREACHABLE ? "\\" : "/") + file;
  return out->size() < kPathSize;
}

// The configuration file of a device or processor folder: "config.xml" when the location reads
// XML, the folder's library supports it and the file exists, else "config".
bool config_file(const char* location, const std::string& folder, Where where, std::string* out) {
  std::string xml;
  if (opt_ReadXML(location) && ex_SupportsXml(folder.c_str()) &&
      join(folder, where, "config.xml", &xml) && where == HERE && exists(xml)) {
    *out = xml;
    return true;
  }
  return join(folder, where, "config", out);
}

// The channel file of a kind in the object's folder, ".xml" appended when XML is read there.
bool channel_file(const char* location, const std::string& folder, Where where, int kind,
                  std::string* out) {
  const char* section = shm_SectionName(kind);
  if (!section) return false;
  std::string name = section;
  if (opt_ReadXML(location) && ex_SupportsXml(folder.c_str())) name += ".xml";
  return join(folder, where, name, out);
}

// 1 when the configuration file of the object in the step's folder opens with the access.
int config_accessible(const char* location, std::string_view step, uint32_t access) {
  std::string folder, file;
  Where where = object_folder(location, step, &folder);
  if (where == MISSING || !config_file(location, folder, where, &file)) return 0;
  return srv_CanOpenFile(file.c_str(), access);
}

std::string_view bounded(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

bool is_nodrix() { return strcasecmp(sys_ProductName(), "Nodrix") == 0; }

// Appends one table entry; false when the title does not fit its work area.
bool add_entry(std::string* text, std::string title, const char code[2], unsigned count,
               int writable) {
  std::string_view c = bounded(code, 2);
  if (is_nodrix()) {
    std::string own = "(" + std::string(c) + ")";
    bool has = title.size() >= own.size() &&
               strcasecmp(title.c_str() + title.size() - own.size(), own.c_str()) == 0;
    if (!has) title += " " + own;
  }
  if (title.size() >= kTitleSize) return false;
  char tail[32];
  snprintf(tail, sizeof tail, ",%.*s,%1u,%1d;", static_cast<int>(c.size()), c.data(), count,
           writable);
  *text += title;
  *text += tail;
  return true;
}

// 1 writable, 0 read-only, -1 when the channel file grants neither (the table is left out).
int table_access(const std::string& file) {
  if (srv_CanOpenFile(file.c_str(), GENERIC_WRITE)) return 1;
  if (srv_CanOpenFile(file.c_str(), GENERIC_READ)) return 0;
  return -1;
}

void add_device_tables(const char* location, bool url, const DeviceInfo& d, std::string* text,
                       int* entries) {
  int h = 0;
  for (int i = 0; i < 5; ++i) h += d.ranges[i].prefix[0] != 0;
  std::string folder;
  Where where =
      url ? MISSING : object_folder(location, bounded(d.identifier, sizeof d.identifier), &folder);
  for (int i = 0; i < 6; ++i) {
    const ChannelRange& r = d.ranges[i];
    if (r.prefix[0] == 0) continue;
    int writable = 1;
    if (!url && i != 5) {
      std::string file;
      if (where == MISSING || !channel_file(location, folder, where, i, &file)) continue;
      writable = table_access(file);
      if (writable < 0) continue;
    }
    std::string title(bounded(d.printName, sizeof d.printName));
    if (h > 1 || i == 5) title += std::string(" ") + chan_KindTitle(i == 5 ? 6 : i);
    if (add_entry(text, title, r.prefix, r.count, writable)) ++*entries;
  }
}

void add_processor_table(const char* location, bool url, const ProcessorInfo& p, std::string* text,
                         int* entries) {
  if (p.prefix[0] == 0) return;
  int writable = 1;
  if (!url && p.type != 6) {
    std::string folder, file;
    Where where = object_folder(location, bounded(p.name, sizeof p.name), &folder);
    if (where == MISSING || !channel_file(location, folder, where, p.type, &file)) return;
    writable = table_access(file);
    if (writable < 0) return;
  }
  std::string title(bounded(p.printName, sizeof p.printName));
  if (p.type == 6) title += std::string(" ") + chan_KindTitle(6);
  if (add_entry(text, title, p.prefix, p.count, writable)) ++*entries;
}

// Room for 2 n records, or NULL with 8.
template <typename R>
R* twice(int n) {
  R* r = static_cast<R*>(calloc(2 * static_cast<size_t>(n), sizeof(R)));
  if (!r) os_Fail(winerr::NOT_ENOUGH_MEMORY);
  return r;
}

// A failed list: -1, with 13 for a rejected line of a text file (its own result is -2).
int list_failed(int rc) { return rc == -2 ? os_Fail(winerr::INVALID_DATA) : -1; }
// A failed count: -1 as the request left it; a negative count from the server is no count (13).
int count_failed(int rc) { return rc == -1 ? -1 : os_Fail(winerr::INVALID_DATA); }

}  // namespace

int srv_NameInFilter(const char* variable, const char* name) {
  if (!variable || !*variable || !name || !*name) return 0;
  const char* value = env_Find(variable);
  // Set to nothing is not set: Windows removes a variable given no value.
  if (!value || !*value) return 1;
  std::string_view rest(value);
  while (true) {
    size_t end = rest.find(';');
    std::string_view element = rest.substr(0, end);
    if (element.size() <= kFilterElement && element.size() == strlen(name) &&
        strncasecmp(element.data(), name, element.size()) == 0)
      return 1;
    if (end == std::string_view::npos) return 0;
    rest.remove_prefix(end + 1);
  }
}

int srv_CanOpenFile(const char* path, uint32_t access) {
  if (!path) return 0;
  size_t n = strlen(path);
  if (n > 2 && path[0] == '\\' && path[1] == '\\') {
    const char* host = path + 2;
    const char* end = strchr(host, '\\');
    if (end && static_cast<size_t>(end - host) < kUncHostMax &&
        net_IsUrlLocation(std::string(host, end).c_str()))
      return 1;
  }
  if (access != GENERIC_READ && access != GENERIC_WRITE) return 0;
  char fs[PATH_MAX];
  if (path_MapUnc(path, fs, sizeof fs) != 0) return errno == winerr::BAD_NETPATH ? 1 : 0;
  // Judged without opening: an open for writing would tell file watchers of a change, and a FIFO
  // would block. A folder does not open as a file. A missing folder on the way counts as
  // accessible, as the open's "path not found" does; a missing file does not.
  OsErrorKeeper keep;
  struct stat st;
  if (stat(fs, &st) != 0) return folder_missing(fs, errno) ? 1 : 0;
  if (S_ISDIR(st.st_mode)) return 0;
  return faccessat(AT_FDCWD, fs, access == GENERIC_WRITE ? W_OK : R_OK, AT_EACCESS) == 0 ? 1 : 0;
}

const char* srv_LoggerConfigName(const char* location, const LoggerInfo* logger) {
  if (!logger) return nullptr;
  std::string_view name = bounded(logger->name, sizeof logger->name);
  if (!plain_name(name)) return nullptr;
  std::string folder;
  Where where = object_folder(location, "LOGGERS", &folder);
  if (where == MISSING) return nullptr;
  std::string file;
  if (!join(folder, where, std::string(name) + "_" + std::to_string(logger->number), &file))
    return nullptr;
  if (where == HERE && opt_ReadXML(location) && file.size() + 4 < kPathSize &&
      exists(file + ".xml"))
    file += ".xml";
  memcpy(t_logger_config, file.c_str(), file.size() + 1);
  return t_logger_config;
}

int srv_DeviceAccessible(const char* location, const DeviceInfo* device, uint32_t access) {
  if (!device) return 0;
  if (net_IsUrlLocation(location)) return 1;
  std::string print(bounded(device->printName, sizeof device->printName));
  return config_accessible(location, bounded(device->identifier, sizeof device->identifier),
                           access) &&
                 srv_NameInFilter("KSV_DEVICES", print.c_str())
             ? 1
             : 0;
}

int srv_ProcessorAccessible(const char* location, const ProcessorInfo* processor, uint32_t access) {
  if (!processor) return 0;
  if (net_IsUrlLocation(location)) return 1;
  std::string print(bounded(processor->printName, sizeof processor->printName));
  return config_accessible(location, bounded(processor->name, sizeof processor->name), access) &&
                 srv_NameInFilter("KSV_PROCESSORS", print.c_str())
             ? 1
             : 0;
}

int srv_LoggerAccessible(const char* location, const LoggerInfo* logger, uint32_t access) {
  if (!logger) return 0;
  if (net_IsUrlLocation(location)) return 1;
  const char* file = srv_LoggerConfigName(location, logger);
  std::string print(bounded(logger->printName, sizeof logger->printName));
  return file && srv_CanOpenFile(file, access) && srv_NameInFilter("KSV_LOGGERS", print.c_str())
             ? 1
             : 0;
}

int srv_FilterDevices(const char* location, int count, DeviceInfo* records, uint32_t access) {
  int kept = 0;
  for (int i = 0; records && i < count; ++i)
    if (srv_DeviceAccessible(location, &records[i], access)) records[count + kept++] = records[i];
  return kept;
}

int srv_FilterProcessors(const char* location, int count, ProcessorInfo* records, uint32_t access) {
  int kept = 0;
  for (int i = 0; records && i < count; ++i)
    if (srv_ProcessorAccessible(location, &records[i], access))
      records[count + kept++] = records[i];
  return kept;
}

int srv_FilterLoggers(const char* location, int count, LoggerInfo* records, uint32_t access) {
  int kept = 0;
  for (int i = 0; records && i < count; ++i)
    if (srv_LoggerAccessible(location, &records[i], access)) records[count + kept++] = records[i];
  return kept;
}

int srv_ListTables(const char* location, char* text, size_t size) {
  errno = 0;
  if (!text) return os_Fail(winerr::INVALID_PARAMETER);
  const bool url = net_IsUrlLocation(location) != 0;
  char selector[24];

  int nd = srv_CountDevices(location);
  if (nd < 0) return count_failed(nd);
  DeviceInfo* devices = nullptr;
  int got_devices = 0, kept_devices = 0;
  if (nd > 0) {
    if (!(devices = twice<DeviceInfo>(nd))) return -1;
    snprintf(selector, sizeof selector, "*,%d", nd);
    got_devices = srv_GetDevices(location, selector, devices, nd);
    if (got_devices < 0) {
      free(devices);
      return list_failed(got_devices);
    }
    kept_devices = srv_FilterDevices(location, got_devices, devices, GENERIC_READ);
  }

  int np = srv_CountProcessors(location);
  if (np < 0) {
    free(devices);
    return count_failed(np);
  }
  ProcessorInfo* processors = nullptr;
  int got_processors = 0, kept_processors = 0;
  if (np > 0) {
    if (!(processors = twice<ProcessorInfo>(np))) {
      free(devices);
      return -1;
    }
    snprintf(selector, sizeof selector, "*,%d", np);
    got_processors = srv_GetProcessors(location, selector, processors, np);
    if (got_processors < 0) {
      free(devices);
      free(processors);
      return list_failed(got_processors);
    }
    kept_processors = srv_FilterProcessors(location, got_processors, processors, GENERIC_READ);
  }

  std::string out = std::to_string(kept_devices + kept_processors) + ",";
  int entries = 0;
  for (int i = 0; i < kept_devices; ++i)
    add_device_tables(location, url, devices[got_devices + i], &out, &entries);
  for (int i = 0; i < kept_processors; ++i)
    add_processor_table(location, url, processors[got_processors + i], &out, &entries);
  free(devices);
  free(processors);
  if (out.size() >= size) return os_Fail(winerr::BUFFER_OVERFLOW);
  memcpy(text, out.c_str(), out.size() + 1);
  errno = 0;
  os_SetLastError(0);
  return entries;
}

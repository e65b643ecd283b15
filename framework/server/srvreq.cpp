#include "framework/server/srvreq.h"

#include "framework/server/srvlink.h"
#include "framework/sys/evlog.h"
#include "framework/sys/path.h"
#include "framework/sys/product.h"
#include "platform/dialog.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>

namespace {

// Request buffers and reply sizes of the requests.
constexpr size_t kNameRequest = 64;
constexpr size_t kCountRequest = 32;
constexpr size_t kLoggerRequest = 134;
constexpr size_t kLoggerControl = 136;
constexpr size_t kLoggerSwitch = 166;
constexpr size_t kValueRequest = 512;
constexpr size_t kLongRequest = 32768;
constexpr uint32_t kShortReply = 16;
constexpr uint32_t kNameReply = 28;
constexpr uint32_t kListReply = 32768;
constexpr uint32_t kSeMax = 32765;
constexpr size_t kValuesText = 8192;
constexpr uint32_t kValuesHeader = 8;  // the server's leading bytes of an RV reply
constexpr size_t kTagMax = 7;
constexpr size_t kCutText = 30;  // field cut of the item texts

const char kProductKey[] = "SOFTWARE\\Brontel\\Kestrava";

// A question nobody can answer here is answered No; the event log keeps it.
void box_log(const char* line) { evlog_ReportError(".", EVLOG_INFORMATION, line); }
[[maybe_unused]] const bool g_box_log_installed = [] {
  if (OsMessageBoxLog prev = os_SetMessageBoxLog(box_log)) os_SetMessageBoxLog(prev);
  return true;
}();

// --- Building requests ---------------------------------------------------------------------------

// Formats the whole request into buf, or refuses it with 111: a cut text would name another
// object or lose the command.
bool build(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool build(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    os_Fail(winerr::BUFFER_OVERFLOW);
    return false;
  }
  return true;
}

// A name that goes into one field of a request: present and without the field separator.
bool field_ok(const char* s) {
  if (s && !strchr(s, ',')) return true;
  os_Fail(winerr::INVALID_PARAMETER);
  return false;
}

// The text of a reply: its received bytes up to the first NUL.
std::string_view reply_text(const char* reply, uint32_t got) {
  return std::string_view(reply, strnlen(reply, got));
}

int call(const char* location, const char* request, char* reply, uint32_t size,
         uint32_t* got = nullptr) {
  uint32_t length = size;
  int rc = srv_CallText(location, request, reply, &length);
  if (got) *got = rc == -1 ? 0 : (length < size ? length : size);
  return rc;
}

int call_short(const char* location, const char* request) {
  char reply[kShortReply];
  return call(location, request, reply, sizeof reply);
}

// --- Reading replies -----------------------------------------------------------------------------

// A decimal number as atoi reads it (white space of the C locale, a sign, digits), without
// overflow; the callers store it into their field's width as atoi's result would be.
int64_t number(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (v < (int64_t{1} << 40)) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

// Copies at most max characters of src, bounded by the field, terminated.
void put(char* field, size_t size, std::string_view src, size_t max = SIZE_MAX) {
  size_t n = src.size();
  if (n > max) n = max;
  if (n > size - 1) n = size - 1;
  // A field the entry does not have is an empty view without storage.
  if (n) memcpy(field, src.data(), n);
  field[n] = 0;
}

// The prefix and count of "XX:n": the text before the colon (at most two characters kept, the
// second byte 0 for one letter) and the number after it; a field without a colon leaves both 0.
void channel_spec(std::string_view f, char prefix[2], uint16_t* count) {
  size_t colon = f.find(':');
  if (colon == std::string_view::npos) return;
  prefix[0] = colon > 0 ? f[0] : 0;
  prefix[1] = colon > 1 ? f[1] : 0;
  *count = static_cast<uint16_t>(number(f.substr(colon + 1)));
}

// One entry's fields (at most max: one more is split off and dropped, so that the last kept field
// holds no commas of the fields beyond).
struct Entry {
  std::string text;
  std::vector<char*> fields;
  int count = 0;
  std::string_view at(int i) const {
    return i < count ? std::string_view(fields[i]) : std::string_view();
  }
};

// Parses a list reply's entries into records; fill(record, entry) stores one. The records filled,
// at most capacity; -1 with 13 for a reply without data or an entry with fewer than min fields.
template <typename R, typename Fill>
int parse_list(const char* reply, uint32_t got, int min, int max, R* records, int capacity,
               Fill fill) {
  std::string_view text = reply_text(reply, got);
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return os_Fail(winerr::INVALID_DATA);
  std::string_view rest = text.substr(comma + 1);
  int filled = 0;
  while (!rest.empty() && filled < capacity) {
    size_t end = rest.find(';');
    std::string_view one = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (one.empty()) continue;
    Entry e;
    e.text.assign(one);
    e.fields.resize(static_cast<size_t>(max) + 1);
    int n = txt_SplitFields(e.text.data(), e.fields.data(), nullptr, max + 1);
    if (n < min) return os_Fail(winerr::INVALID_DATA);
    e.count = n > max ? max : n;
    R* r = &records[filled];
    memset(r, 0, sizeof *r);
    fill(r, e);
    ++filled;
  }
  os_SetLastError(0);
  errno = 0;
  return filled;
}

void fill_processor(ProcessorInfo* r, const Entry& e) {
  put(r->name, sizeof r->name, e.at(0));
  put(r->printName, sizeof r->printName, e.at(1));
  channel_spec(e.at(2), r->prefix, &r->count);
  r->run = static_cast<uint8_t>(number(e.at(3)));
  std::string_view type = e.at(4);
  r->type = type.empty() ? 6 : type[0] == 'A' ? 2 : 3;
  if (strncasecmp(r->name, "modb", 4) == 0) r->type = 6;
}

void fill_device(DeviceInfo* r, const Entry& e) {
  put(r->name, sizeof r->name, e.at(0));
  r->number = static_cast<uint16_t>(number(e.at(1)));
  put(r->printName, sizeof r->printName, e.at(2));
  put(r->identifier, sizeof r->identifier, e.at(3));
  for (int i = 4; i < e.count && i < 10; ++i)
    channel_spec(e.at(i), r->ranges[i - 4].prefix, &r->ranges[i - 4].count);
}

// The item text: the short field cut to 30 characters, or the long one whole when it is given.
void item_text(char* field, size_t size, const Entry& e, int cut, int whole) {
  if (!e.at(whole).empty())
    put(field, size, e.at(whole));
  else
    put(field, size, e.at(cut), kCutText);
}

void fill_processor_item(ProcessorItem* r, const Entry& e) {
  r->first = static_cast<uint8_t>(number(e.at(0)));
  r->second = static_cast<uint8_t>(number(e.at(1)));
  item_text(r->text, sizeof r->text, e, 2, 3);
}

void fill_device_item(DeviceItem* r, const Entry& e) {
  r->first = static_cast<uint8_t>(number(e.at(0)));
  r->second = static_cast<uint8_t>(number(e.at(1)));
  r->third = static_cast<uint32_t>(number(e.at(2)));
  item_text(r->text, sizeof r->text, e, 3, 4);
}

void fill_logger_item(LoggerItem* r, const Entry& e) {
  put(r->name, sizeof r->name, e.at(0));
  r->enabled = static_cast<uint8_t>(number(e.at(1)));
  r->second = static_cast<uint8_t>(number(e.at(2)));
  r->third = static_cast<uint8_t>(number(e.at(3)));
  r->fourth = static_cast<uint32_t>(number(e.at(4)));
  item_text(r->text, sizeof r->text, e, 5, 6);
}

// Sends "<code>,<selector>" and parses the entries; the request's -1 unchanged. *unanswered (may
// be NULL) tells a -1 of the exchange itself, which the text files may stand in for, from a
// refused request or a reply that breaks the entry rules.
template <typename R, typename Fill>
int list_request(const char* location, const char* code, size_t request_size, const char* selector,
                 R* records, int capacity, int min, int max, Fill fill,
                 bool* unanswered = nullptr) {
  if (unanswered) *unanswered = false;
  if (!selector || !records) return os_Fail(winerr::INVALID_PARAMETER);
  char request[kLoggerRequest];
  if (!build(request, request_size, "%s,%s", code, selector)) return -1;
  std::vector<char> reply(kListReply);
  uint32_t got = 0;
  int rc = call(location, request, reply.data(), kListReply, &got);
  if (rc == -1 && unanswered) *unanswered = true;
  // Only -1 is a failure and 0 an empty list: any other leading number is followed by entries
  // (a reply such as "-112" without them fails as a reply without data).
  if (rc == -1 || rc == 0) return rc;
  return parse_list(reply.data(), got, min, max, records, capacity, fill);
}

// --- Text file fallback --------------------------------------------------------------------------

// The file's path in the location's CURRENT_CONFIG folder, mapped to the file system. -1 with errno
// when there is no folder, 0 when its path cannot be formed or reached, else 1.
int fallback_path(const char* location, const char* file, char* out, size_t size) {
  const char* folder = path_GetForLocation(location, "KSV_CURRENT_CONFIG");
  if (!folder) return -1;
  std::string text(folder);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  text += "/";
  text += file;
  if (text.size() >= PATH_BUFFER) {
    os_Fail(winerr::FILENAME_EXCED_RANGE);
    return 0;
  }
  return path_MapUnc(text.c_str(), out, size) == 0 ? 1 : 0;
}

// The number of data lines of the file, -1 when it cannot be opened.
int count_from_file(const char* location, const char* file) {
  char path[PATH_BUFFER];
  if (fallback_path(location, file, path, sizeof path) != 1) return -1;
  int n = txt_Open(path);
  OsErrorKeeper keep;
  txt_Close();
  return n < 0 ? -1 : n;
}

template <typename R>
using LineParser = int (*)(R*, char**, const int*, int, const R*);

// A list request answered from the file: fields per line at most max, the print name in field
// print. A rejected line leaves the reader open on this thread, so that txt_GetError() shows the
// marked line; the caller's txt_Close ends it.
template <typename R>
int list_from_file(const char* location, const char* file, int max, int print, const char* selector,
                   R* records, int capacity, LineParser<R> parse) {
  char path[PATH_BUFFER];
  int where = fallback_path(location, file, path, sizeof path);
  if (where < 0) return -1;
  if (where == 0 || capacity <= 0 || txt_Open(path) < 0) return 0;
  char* fields[10];
  int columns[10];
  int result = 0;
  if (selector[0] == '*') {
    const char* comma = strchr(selector, ',');
    int64_t n = comma ? number(comma + 1) : 0;
    if (n > capacity) n = capacity;
    for (int i = 0; i < n; ++i) {
      int count = txt_ReadFields(fields, columns, max);
      if (count <= 0) break;
      if (parse(&records[i], fields, columns, count, records) == -2) return -2;
      ++result;
    }
  } else if (selector[0] >= '0' && selector[0] <= '9') {
    int64_t k = number(selector);
    int count = 0;
    for (int64_t i = 0; i < k; ++i)
      if ((count = txt_ReadFields(fields, columns, max)) <= 0) break;
    if (k > 0 && count > 0) {
      result = parse(&records[0], fields, columns, count, &records[0]);
      if (result == -2) return -2;
    }
  } else {
    int count;
    while ((count = txt_ReadFields(fields, columns, max)) > 0) {
      bool by_print = count > print && strcasecmp(fields[print], selector) == 0;
      if (!by_print && strncasecmp(fields[0], selector, 5) != 0) continue;
      result = parse(&records[0], fields, columns, count, &records[0]);
      if (result == -2) return -2;
      break;
    }
  }
  txt_Close();
  return result;
}

// --- Registry switches ---------------------------------------------------------------------------

// Reads a text value of the product's key on the location's computer into buf (size bytes): the
// text's length, or -1 when it cannot be read (another computer's registry is not reachable). A
// location that names no computer reads this computer's value when others_here is set.
int read_switch(const char* location, bool others_here, const char* value, char* buf,
                uint32_t size) {
  OsErrorKeeper keep;
  // "\\NAME" and NAME are one machine; no location at all is this computer.
  const char* host = location ? location : "";
  while (*host == '\\') ++host;
  if (!*host) host = ".";
  std::string machine = std::string("\\\\") + host;
  HKEY root = HKEY_LOCAL_MACHINE;
  bool remote = false;
  const bool other_computer = !net_IsLocalHost(host) && net_ClassifyLocation(host) == Computer;
  if (!other_computer && !net_IsLocalHost(host) && !others_here) return -1;
  if (other_computer) {
    if (os_RegConnectRegistry(machine.c_str(), HKEY_LOCAL_MACHINE, &root) != 0) return -1;
    remote = true;
  }
  uint32_t type = 0;
  uint32_t got = size;
  uint32_t rc = reg_ProductValue(root, kProductKey, KEY_QUERY_VALUE, value, &type, buf, &got);
  if (remote) os_RegCloseKey(root);
  if (rc != 0) return -1;
  return static_cast<int>(strnlen(buf, got < size ? got : size));
}

// --- Logger suspension ---------------------------------------------------------------------------

// The suspended-logger list: one wrapped command at a time holds the lock from the suspension to
// the resumption (the lock comes before the connection table's).
std::recursive_mutex g_suspend_lock;
LoggerItem g_suspended[SRV_SUSPEND_MAX];
int g_suspended_count = 0;

const char kReconfigureTitle[] = "Reconfigure Loggers";
const char kReconfigureText[] = "Do you wish to disable and re-enable loggers";

char upper(uint32_t c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

// A control request "<code>,<name>,<command>": letters of `letters` (any case) or a number of
// 256 or more; those of `wrapped` run inside the logger suspension.
int control(const char* location, const char* code, size_t size, uint32_t command, const char* name,
            const char* letters, const char* wrapped) {
  if (!field_ok(name)) return -1;
  char request[kLoggerControl];
  bool is_wrapped = false;
  if (command >= 256) {
    if (!build(request, size, "%s,%s,%d", code, name, static_cast<int32_t>(command))) return -1;
  } else {
    char letter = upper(command);
    if (letter < 'A' || letter > 'Z' || !strchr(letters, letter)) {
      errno = 0;
      return -1;
    }
    if (!build(request, size, "%s,%s,%c", code, name, letter)) return -1;
    is_wrapped = strchr(wrapped, letter) != nullptr;
  }
  if (!is_wrapped) return call_short(location, request);
  std::lock_guard<std::recursive_mutex> hold(g_suspend_lock);
  if (srv_SuspendLoggers(location) == -1) return -1;
  int rc = call_short(location, request);
  int saved_errno = errno;
  uint32_t saved_last = os_GetLastError();
  if (srv_ResumeLoggers(location) == -1) return -1;
  os_SetLastError(saved_last);
  errno = saved_errno;
  return rc;
}

int named(const char* location, const char* code, const char* name) {
  errno = 0;
  if (!field_ok(name)) return -1;
  char request[kNameRequest];
  if (!build(request, sizeof request, "%s,%s", code, name)) return -1;
  return call_short(location, request);
}

int logger_switch(const char* location, const char* code, const LoggerItem* item) {
  if (!item) return os_Fail(winerr::INVALID_PARAMETER);
  char user[OS_USER_NAME_MAX + 1];
  if (os_UserName(user) != 0) return -1;
  std::string name(item->name, strnlen(item->name, sizeof item->name));
  if (!field_ok(name.c_str()) || !field_ok(user)) return -1;
  char request[kLoggerSwitch];
  if (!build(request, sizeof request, "%s,%s,%s", code, name.c_str(), user)) return -1;
  return call_short(location, request);
}

int two_texts(const char* location, const char* code, const char* first, const char* second) {
  if (!first || !second) return os_Fail(winerr::INVALID_PARAMETER);
  char request[kLoggerRequest];
  if (!build(request, sizeof request, "%s,%s,%s", code, first, second)) return -1;
  return call_short(location, request);
}

int long_request(const char* location, const char* code, const char* text, void* reply,
                 uint32_t* reply_length) {
  errno = 0;
  if (!text || !reply || !reply_length) return os_Fail(winerr::INVALID_PARAMETER);
  std::vector<char> request(kLongRequest);
  if (!build(request.data(), kLongRequest, "%s,%s", code, text)) return -1;
  uint32_t size = *reply_length < kListReply ? *reply_length : kListReply;
  *reply_length = size;
  int rc = srv_CallText(location, request.data(), reply, reply_length);
  if (rc == -1) *reply_length = 0;
  return rc;
}

// This process's computer and user names, checked to be one field each.
bool own_names(char computer[OS_COMPUTER_NAME_MAX + 1], char user[OS_USER_NAME_MAX + 1]) {
  if (os_ComputerName(computer) != 0 || os_UserName(user) != 0) return false;
  return field_ok(computer) && field_ok(user);
}

// A tag of a value request: at most seven characters, one field.
bool tag_ok(const char* tag) {
  if (!field_ok(tag)) return false;
  if (strlen(tag) <= kTagMax) return true;
  errno = 0;
  return false;
}

}  // namespace

// --- Control, disable, enable --------------------------------------------------------------------

int srv_ControlProcessor(const char* location, uint32_t command, const char* name) {
  return control(location, "CP", kNameRequest, command, name, "CIRT", "CT");
}
int srv_ControlDevice(const char* location, uint32_t command, const char* name) {
  return control(location, "CE", kNameRequest, command, name, "CIR", "C");
}
int srv_ControlLogger(const char* location, uint32_t command, const char* name) {
  return control(location, "CL", kLoggerControl, command, name, "FS", "");
}
int srv_DisableProcessor(const char* location, const char* name) {
  return named(location, "DP", name);
}
int srv_EnableProcessor(const char* location, const char* name) {
  return named(location, "EP", name);
}
int srv_DisableDevice(const char* location, const char* name) {
  return named(location, "DE", name);
}
int srv_EnableDevice(const char* location, const char* name) { return named(location, "EE", name); }
int srv_DisableLogger(const char* location, const LoggerItem* item) {
  return logger_switch(location, "DL", item);
}
int srv_EnableLogger(const char* location, const LoggerItem* item) {
  return logger_switch(location, "EL", item);
}

// --- Counts and lists ----------------------------------------------------------------------------

int srv_CountProcessors(const char* location) {
  std::vector<char> reply(kListReply);
  int rc = call(location, "QP,", reply.data(), kListReply);
  return rc == -1 ? count_from_file(location, "DATPROC.TXT") : rc;
}

int srv_CountDevices(const char* location) {
  std::vector<char> reply(kListReply);
  int rc = call(location, "QE,", reply.data(), kListReply);
  return rc == -1 ? count_from_file(location, "DEVCAP.TXT") : rc;
}

int srv_CountLoggers(const char* location) {
  static_assert(sizeof "QL" <= 3, "the logger count's request buffer");
  int rc = call_short(location, "QL");
  return rc == -1 ? count_from_file(location, "LOGCAP.TXT") : rc;
}

int srv_GetProcessors(const char* location, const char* selector, ProcessorInfo* records,
                      int capacity) {
  bool unanswered;
  int rc = list_request(location, "IP", kNameRequest, selector, records, capacity, 5, 5,
                        fill_processor, &unanswered);
  if (!unanswered) return rc;
  return list_from_file<ProcessorInfo>(location, "DATPROC.TXT", 5, 1, selector, records, capacity,
                                       cfg_ParseProcessorLine);
}

int srv_GetDevices(const char* location, const char* selector, DeviceInfo* records, int capacity) {
  if (!selector || !records) return os_Fail(winerr::INVALID_PARAMETER);
  // So many devices do not fit one reply: the file has them all.
  if (selector[0] == '*' && selector[1] == ',' && number(selector + 2) >= SRV_DEVICES_FROM_FILE)
    return list_from_file<DeviceInfo>(location, "DEVCAP.TXT", 9, 2, selector, records, capacity,
                                      cfg_ParseDeviceLine);
  bool unanswered;
  int rc = list_request(location, "IE", kNameRequest, selector, records, capacity, 9, 10,
                        fill_device, &unanswered);
  if (!unanswered) return rc;
  return list_from_file<DeviceInfo>(location, "DEVCAP.TXT", 9, 2, selector, records, capacity,
                                    cfg_ParseDeviceLine);
}

int srv_GetProcessorItems(const char* location, const char* selector, ProcessorItem* records,
                          int capacity) {
  return list_request(location, "TP", kNameRequest, selector, records, capacity, 2, 4,
                      fill_processor_item);
}

int srv_GetDeviceItems(const char* location, const char* selector, DeviceItem* records,
                       int capacity) {
  return list_request(location, "TE", kNameRequest, selector, records, capacity, 3, 5,
                      fill_device_item);
}

int srv_GetLoggerItems(const char* location, const char* selector, LoggerItem* records,
                       int capacity) {
  return list_request(location, "TL", kLoggerRequest, selector, records, capacity, 5, 7,
                      fill_logger_item);
}

int srv_GetLoggerName(const char* location, int number, char* name) {
  if (!name) return os_Fail(winerr::INVALID_PARAMETER);
  name[0] = 0;
  char request[kLoggerRequest];
  if (!build(request, sizeof request, "NL,%d", number)) return -1;
  char reply[kNameReply];
  uint32_t got = 0;
  int rc = call(location, request, reply, sizeof reply, &got);
  std::string_view text = reply_text(reply, got);
  if (rc == 1 && text.size() > 2) put(name, SRV_LOGGER_NAME_SIZE, text.substr(2));
  return rc;
}

// --- Forwarded requests --------------------------------------------------------------------------

int srv_RequestRL(const char* location, const char* text) {
  if (!text) return os_Fail(winerr::INVALID_PARAMETER);
  char request[kLoggerRequest];
  if (!build(request, sizeof request, "RL,%s", text)) return -1;
  return call_short(location, request);
}
int srv_RequestML(const char* location, const char* first, const char* second) {
  return two_texts(location, "ML", first, second);
}
int srv_RequestXL(const char* location, const char* first, const char* second) {
  return two_texts(location, "XL", first, second);
}
int srv_RequestYL(const char* location, const char* first, const char* second) {
  return two_texts(location, "YL", first, second);
}

int srv_RequestSE(const char* location, const char* name, uint32_t size, void* reply,
                  uint32_t* reply_length) {
  errno = 0;
  if (!reply || !reply_length) return os_Fail(winerr::INVALID_PARAMETER);
  if (size > kSeMax) return -1;
  if (!field_ok(name)) return -1;
  if (*reply_length < size + 3) return os_Fail(winerr::BUFFER_OVERFLOW);
  char request[kNameRequest];
  if (!build(request, sizeof request, "SE,%s,%u", name, size)) return -1;
  *reply_length = size + 3;
  int rc = srv_CallText(location, request, reply, reply_length);
  if (rc == -1) *reply_length = 0;
  return rc;
}

int srv_RequestCV(const char* location, const char* text, void* reply, uint32_t* reply_length) {
  return long_request(location, "CV", text, reply, reply_length);
}

int srv_ReadValue(const char* location, const char* text, void* reply, uint32_t* reply_length) {
  return long_request(location, "RV", text, reply, reply_length);
}

int srv_RequestTC(const char* location, const char* text, int count, uint32_t* values) {
  if (!text || (count > 0 && !values)) return os_Fail(winerr::INVALID_PARAMETER);
  std::vector<char> request(kLongRequest);
  if (!build(request.data(), kLongRequest, "TC,%s", text)) return -1;
  std::vector<char> reply(kListReply);
  uint32_t got = 0;
  int rc = call(location, request.data(), reply.data(), kListReply, &got);
  if (rc == -1 || count <= 0) return rc;
  // The values follow the reply's first comma; none are taken from beyond what arrived.
  const char* comma = static_cast<const char*>(memchr(reply.data(), ',', got));
  if (!comma) return os_Fail(winerr::INVALID_DATA);
  size_t from = static_cast<size_t>(comma - reply.data()) + 1;
  if ((got - from) / 4 < static_cast<size_t>(count)) return os_Fail(winerr::INVALID_DATA);
  memcpy(values, reply.data() + from, static_cast<size_t>(count) * 4);
  return rc;
}

// --- Channel values ------------------------------------------------------------------------------

int srv_SetStringValue(const char* location, const char* tag, const char16_t* value) {
  errno = 0;
  if (!value) return os_Fail(winerr::INVALID_PARAMETER);
  if (!tag_ok(tag)) return -1;
  char computer[OS_COMPUTER_NAME_MAX + 1];
  char user[OS_USER_NAME_MAX + 1];
  if (!own_names(computer, user)) return -1;
  char request[kValueRequest];
  if (!build(request, sizeof request, "SV,%s,%s,%s,", tag, computer, user)) return -1;
  size_t text = strlen(request);
  size_t units = 0;
  while (value[units]) ++units;
  // The value's code units and the 16-bit zero, little-endian, right behind the text.
  if (units + 1 > (sizeof request - text) / 2) return os_Fail(winerr::BUFFER_OVERFLOW);
  for (size_t i = 0; i <= units; ++i) {
    uint16_t u = static_cast<uint16_t>(value[i]);
    request[text + 2 * i] = static_cast<char>(u & 0xFF);
    request[text + 2 * i + 1] = static_cast<char>(u >> 8);
  }
  char reply[kShortReply];
  uint32_t length = sizeof reply;
  return srv_Call(location, request, static_cast<uint32_t>(text + 2 * (units + 1)), reply, &length);
}

int srv_SetFloatValue(const char* location, const char* tag, double value) {
  errno = 0;
  if (!tag_ok(tag)) return -1;
  char computer[OS_COMPUTER_NAME_MAX + 1];
  char user[OS_USER_NAME_MAX + 1];
  if (!own_names(computer, user)) return -1;
  // "%g" without the locale: the decimal separator is '.' whatever the user's convention.
  char number_text[32];
  std::to_chars_result r = std::to_chars(number_text, number_text + sizeof number_text - 1, value,
                                         std::chars_format::general, 6);
  *r.ptr = 0;
  char request[kValueRequest];
  if (!build(request, sizeof request, "FV,%s,%s,%s,%s", tag, number_text, computer, user))
    return -1;
  return call_short(location, request);
}

int chan_RequestValues(const char* server, const char* name, int first, int last, float* out) {
  if (first < 1 || last < first || !out) return os_Fail(winerr::INVALID_PARAMETER);
  if (!field_ok(name)) return -1;
  std::string text(name);
  for (int n = first; n <= last; ++n) {
    if (text.size() + 6 >= kValuesText) return os_Fail(winerr::BUFFER_OVERFLOW);
    text += "," + std::to_string(n);
  }
  std::vector<char> reply(kListReply);
  uint32_t got = kListReply;
  if (srv_ReadValue(server, text.c_str(), reply.data(), &got) == -1) return -1;
  uint32_t at = kValuesHeader;
  for (int n = first; n <= last; ++n) {
    uint32_t state;
    if (got < at || got - at < 4) return os_Fail(winerr::INVALID_DATA);
    memcpy(&state, reply.data() + at, 4);  // little-endian on the wire and here
    at += 4;
    float* v = &out[n - first];
    if (state & 0x20u) continue;  // invalid: nothing follows, nothing written
    if (state & 0x80u) {
      if (got - at < 4) return os_Fail(winerr::INVALID_DATA);
      memcpy(v, reply.data() + at, 4);
      at += 4;
    } else {
      *v = (state & 1u) ? 1.0f : 0.0f;
    }
  }
  return 0;
}

int chan_ForceTagValues(const char* server, const char* code, int first, int last,
                        const float* values) {
  if (first < 1 || last < first || !code || !values) return os_Fail(winerr::INVALID_PARAMETER);
  for (int n = first; n <= last; ++n) {
    char tag[32];
    snprintf(tag, sizeof tag, "%1.2s%d", code, n);
    if (srv_SetFloatValue(server, tag, values[n - first]) == -1) return -1;
  }
  return 0;
}

// --- Logger suspension ---------------------------------------------------------------------------

int srv_LoggerReconfigureEnabled(const char* location) {
  char buf[4];
  int n = read_switch(location, true, "ReconfigureLoggers", buf, sizeof buf);
  return n >= 2 && strncasecmp(buf, "ON", 2) == 0 ? 1 : 0;
}

int srv_FromDesktopEnabled(const char* location, const char* item) {
  if (!item) return 0;
  char buf[10];
  std::string value = std::string(item) + " From Desktop";
  int n = read_switch(location, false, value.c_str(), buf, sizeof buf);
  return n == 2 && strncasecmp(buf, "ON", 2) == 0 ? 1 : 0;
}

int srv_SuspendLoggers(const char* location) {
  std::lock_guard<std::recursive_mutex> hold(g_suspend_lock);
  if (!srv_LoggerReconfigureEnabled(location)) return 0;
  g_suspended_count = 0;
  int n = srv_CountLoggers(location);
  if (n < 0) return n == -1 ? -1 : os_Fail(winerr::INVALID_DATA);  // no count
  if (n == 0) return 0;                                              // nothing to suspend
  if (n > SRV_SUSPEND_MAX) return os_Fail(winerr::BUFFER_OVERFLOW);
  char selector[24];
  snprintf(selector, sizeof selector, "*,%d", n);
  int filled = srv_GetLoggerItems(location, selector, g_suspended, n);
  if (filled < 0) return -1;
  g_suspended_count = filled;
  bool any = false;
  for (int i = 0; i < filled; ++i) any = any || g_suspended[i].enabled;
  if (!any) return 0;
  // Declined: nothing is disabled; the list stays, and the resumption enables its loggers anyway.
  if (os_MessageBox(kReconfigureText, kReconfigureTitle, MB_YESNO | MB_ICONQUESTION) != IDYES)
    return 0;
  for (int i = 0; i < filled; ++i)
    if (g_suspended[i].enabled && srv_DisableLogger(location, &g_suspended[i]) == -1) return -1;
  return 0;
}

int srv_ResumeLoggers(const char* location) {
  std::lock_guard<std::recursive_mutex> hold(g_suspend_lock);
  if (!srv_LoggerReconfigureEnabled(location) || g_suspended_count == 0) return 0;
  for (int i = 0; i < g_suspended_count; ++i)
    if (g_suspended[i].enabled && srv_EnableLogger(location, &g_suspended[i]) == -1) return -1;
  g_suspended_count = 0;
  return 0;
}

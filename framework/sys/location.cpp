// Locations: the URL parser, this computer's names, and the kind of a location text.
#include "framework/sys/path.h"

#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <cstring>
#include <string>
#include <string_view>

#include <strings.h>

namespace {

// Splits URLs into their components, decides whether a name or location means this computer, and
// sorts location texts by kind. A location is first compared with the local names as it stands;
// only a text that may be a URL is parsed, and its host then goes through the same comparison. The
// classifier relies on both steps, and the UNC test passes its host part to the same check. The
// computer name is the only state kept between calls, guarded by a mutex.
constexpr size_t kUrlMax = 1284;

// A host name longer than 15 characters names this computer in full as well as cut to the
// 15 characters of its computer name.
bool is_computer_name(const char* s) { return os_IsComputerName(s, strlen(s)); }

bool is_local_name(const char* s) {
  return strcmp(s, ".") == 0 || strcasecmp(s, "localhost") == 0 || strcmp(s, "127.0.0.1") == 0 ||
         is_computer_name(s);
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a component into the caller's buffer; false when it does not fit.
bool fits(const char* buf, uint32_t size, std::string_view v) { return !buf || v.size() + 1 <= size; }
// The size is the buffer's capacity on entry and the text's length without the terminator on
// return. It relies on fits having passed.
void give(char* buf, uint32_t* size, std::string_view v) {
  if (!buf) {
    *size = 0;
    return;
  }
  if (!v.empty()) memcpy(buf, v.data(), v.size());
  buf[v.size()] = '\0';
  *size = static_cast<uint32_t>(v.size());
}

}  // namespace

int net_CrackUrl(const char* url, uint32_t length, uint32_t flags, UrlComponents* parts) {
  if (!url || !parts || parts->structSize != sizeof(UrlComponents)) return 0;
  size_t n = length ? strnlen(url, length) : strnlen(url, kUrlMax);
  // An overlong text is refused, never cut: strnlen stops at the limit, which already counts as
  // too long.
  if (n >= kUrlMax || flags != 0) return 0;
  std::string_view u(url, n);
  std::string_view scheme, host, user, pass, path, extra;
  uint32_t port = 0;
  auto split_path = [&](std::string_view rest) {
    size_t q = rest.find_first_of("?#");
    path = rest.substr(0, q);
    extra = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  };
  if (!u.empty() && u[0] == '/' && (u.size() == 1 || u[1] != '/')) {
    scheme = "file";  // an absolute path is a file location, as a drive path is on Windows
    // The whole text becomes the path, including any '?' or '#', which may occur in file names.
    path = u;
  } else {
    size_t colon = u.find(':');
    // A scheme needs at least two characters, so the drive path "C:\x" is not taken for a URL.
    if (colon == std::string_view::npos || colon < 2 || !is_alpha(u[0])) return 0;
    for (size_t i = 1; i < colon; ++i) {
      char c = u[i];
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    scheme = u.substr(0, colon);
    std::string_view rest = u.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      size_t end = rest.find_first_of("/?#");
      std::string_view auth = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      // The last '@' ends the user part, so "u:a@b@srv" gives password "a@b" and host "srv".
      size_t at = auth.rfind('@');
      std::string_view hostport = auth;
      if (at != std::string_view::npos) {
        std::string_view info = auth.substr(0, at);
        hostport = auth.substr(at + 1);
        size_t c = info.find(':');
        user = info.substr(0, c);
        if (c != std::string_view::npos) pass = info.substr(c + 1);
      }
      size_t pc;
      // A bracketed IPv6 host contains colons itself, so the port is looked for only after the
      // bracket: "[::1]:80" gives host "::1" and port 80.
      if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) return 0;
        host = hostport.substr(1, close - 1);
        pc = close + 1 < hostport.size() ? close + 1 : std::string_view::npos;
        if (pc != std::string_view::npos && hostport[pc] != ':') return 0;
      } else {
        pc = hostport.find(':');
        host = hostport.substr(0, pc);
      }
      if (pc != std::string_view::npos) {
        std::string_view digits = hostport.substr(pc + 1);
        // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the
        // range check.
        if (digits.size() > 5) return 0;
        for (char c : digits) {
          if (!is_digit(c)) return 0;
          port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port > 65535) return 0;
      }
      split_path(rest);
    } else if (strncasecmp(scheme.data(), "file", 4) == 0 && scheme.size() == 4 &&
               !rest.empty() && rest[0] == '/') {
      split_path(rest);
    } else {
      return 0;
    }
  }
  // Every component is checked before the first is copied, so a failure leaves the caller's
  // buffers and sizes untouched.
  if (!fits(parts->scheme, parts->schemeLength, scheme) ||
      !fits(parts->hostName, parts->hostNameLength, host) ||
      !fits(parts->userName, parts->userNameLength, user) ||
      !fits(parts->password, parts->passwordLength, pass) ||
      !fits(parts->urlPath, parts->urlPathLength, path) ||
      !fits(parts->extraInfo, parts->extraInfoLength, extra)) {
    os_SetLastError(winerr::INSUFFICIENT_BUFFER);
    return 0;
  }
  give(parts->scheme, &parts->schemeLength, scheme);
  give(parts->hostName, &parts->hostNameLength, host);
  give(parts->userName, &parts->userNameLength, user);
  give(parts->password, &parts->passwordLength, pass);
  give(parts->urlPath, &parts->urlPathLength, path);
  give(parts->extraInfo, &parts->extraInfoLength, extra);
  parts->nScheme = 0;
  parts->port = static_cast<uint16_t>(port);
  return 1;
}

int net_IsLocalHost(const char* location) {
  if (!location || !*location) return 1;
  if (is_local_name(location)) return 1;
  if (strncasecmp(location, "PROVIDER=", 9) == 0) return 0;
  size_t n = strlen(location);
  // Drive paths and texts starting with a backslash are never host names here; UNC callers strip
  // the backslashes first.
  if (n >= 2 && (location[1] == ':' || location[0] == '\\')) return 0;
  char host[256];
  UrlComponents parts{};
  parts.structSize = sizeof parts;
  parts.hostName = host;
  parts.hostNameLength = sizeof host;
  if (!net_CrackUrl(location, 0, 0, &parts)) return 0;
  return host[0] && is_local_name(host) ? 1 : 0;
}

// A path without two equal leading separators is local, and so is one with no separator after the
// host part.
int net_IsLocalUnc(const char* path) {
  if (!path || !((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/')))
    return 1;
  const char* host = path + 2;
  const char* end = host;
  while (*end && *end != '\\' && *end != '/') ++end;
  if (!*end) return 1;
  if (end - host > 259) return 0;  // no host name is that long
  return net_IsLocalHost(std::string(host, end).c_str());
}

int net_ClassifyLocation(const char* location) {
  if (net_IsLocalHost(location)) return Computer;
  char scheme[32];
  UrlComponents parts{};
  parts.structSize = sizeof parts;
  parts.scheme = scheme;
  parts.schemeLength = sizeof scheme;
  if (!net_CrackUrl(location, 0, 0, &parts)) return Computer;
  if (strcasecmp(scheme, "file") == 0) return FileUrl;
  if (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0) return WebUrl;
  return scheme[0] ? OtherUrl : Computer;
}

int net_IsUrlLocation(const char* location) {
  return !net_IsLocalHost(location) && net_ClassifyLocation(location) != Computer ? 1 : 0;
}

/*
 * Turns kernel object names into file paths below a run folder that is resolved once per process.
 * A name is cut at its backslashes, each step is escaped and appended, and the folder that will
 * hold the file goes through os_UseFolders before the caller gets the path. On failure the
 * caller's string is left untouched.
 */
#include "platform/objname.h"

#include "platform/security.h"
#include "platform/winerr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace {
std::once_flag g_once;
std::string g_run;

void resolve() {
  const char* v = getenv("KESTRAVA_RUN_DIR");
  std::string p = (v && *v) ? v : "/run/kestrava";
  // With the current folder /srv, "run" becomes "/srv/run". If getcwd fails, the path stays
  // relative.
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  g_run = p;
}

// '%' is left out on purpose: it introduces an escape, so a literal one must itself be written as
// %25.
bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == ' ' || c == '$' || c == '#' || c == '@' || c == '+' ||
         c == ',' || c == '=' || c == '~' || c == '!' || c == '(' || c == ')' || c == '[' ||
         c == ']' || c == '{' || c == '}' || c == ':' || c == ';' || c == '&' || c == '\'';
}

void escape(const std::string& step, std::string* out) {
  // Only a step that is entirely "." or ".." loses its dots: ".." becomes "%2E%2E", while "a.b"
  // stays as it is.
  bool dots = step == "." || step == "..";
  for (unsigned char c : step) {
    if (plain(c) && !dots) {
      out->push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out->append(hex);
    }
  }
}
}  // namespace

const std::string& os_RunDir() {
  std::call_once(g_once, resolve);
  return g_run;
}

int os_ObjectPath(const char* name, const char* sub, bool make_parents, std::string* out) {
  if (!name || !*name) return os_Fail(winerr::INVALID_NAME);
  std::string path = os_RunDir();
  if (sub && *sub) path += std::string("/") + sub;
  std::string step;
  const char* p = name;
  for (;;) {
    if (*p == '\\' || *p == '\0') {
      // Tested at each backslash and at the end, so a leading, doubled or trailing backslash is
      // refused.
      if (step.empty()) return os_Fail(winerr::INVALID_NAME);
      path.push_back('/');
      if (*p == '\\') {
        escape(step, &path);
        step.clear();
      } else {
        escape(step, &path);
        break;
      }
    } else {
      step.push_back(*p);
    }
    ++p;
  }
  // The folders on the way, made or found, must be ours to trust.
  std::string parent = path.substr(0, path.rfind('/'));
  // Escaping leaves no '/' inside a step, so the last one in path separates the folder from the
  // file.
  if (os_UseFolders(os_RunDir().c_str(), parent.c_str(), make_parents) != 0) return -1;
  *out = path;
  return 0;
}

bool os_NameEqualN(const char* a, const char* b, size_t n) {
  // A NUL does not end the loop; only a difference does. Both names need n readable bytes unless
  // they differ earlier, as a shorter name does at its NUL.
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

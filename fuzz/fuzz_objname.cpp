// Kernel object names to files: every name maps below the run folder (or its given subfolder),
// one '/' per '\', no step that climbs or stays; the escapes decode back to the name; a section
// created under the name lands exactly at that path.
#include "fuzz/support/env.h"

#include "platform/objname.h"
#include "platform/section.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <climits>
#include <unistd.h>

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_Roots();
  FuzzInput in{data, size};
  static const char* const kSubs[] = {nullptr, "mailslot", "pipe"};
  uint8_t mode = in.u8();
  const char* sub = kSubs[mode % 3];
  std::string name = in.bytes(300);
  name = name.substr(0, strnlen(name.c_str(), name.size()));

  std::string path;
  if (os_ObjectPath(name.c_str(), sub, false, &path) != 0) {
    // Refused: empty, an empty step, or a step whose escaped form is too long for a file name
    // (206, from the check of the folders on the way).
    FUZZ_CHECK(name.empty() || name.front() == '\\' || name.back() == '\\' ||
               name.find("\\\\") != std::string::npos || errno == 206);
    return 0;
  }
  std::string base = os_RunDir() + (sub ? std::string("/") + sub : std::string());
  FUZZ_CHECK(path.compare(0, base.size(), base) == 0 && path.size() > base.size() &&
             path[base.size()] == '/');

  // Decode the steps and join them with '\': the name comes back.
  std::string decoded;
  size_t i = base.size() + 1;
  std::string step;
  for (; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      FUZZ_CHECK(!step.empty() && step != "." && step != "..");
      step.clear();
      if (i < path.size()) decoded.push_back('\\');
      continue;
    }
    char c = path[i];
    step.push_back(c);
    if (c == '%') {
      int hi = i + 1 < path.size() ? hexval(path[i + 1]) : -1;
      int lo = i + 2 < path.size() ? hexval(path[i + 2]) : -1;
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      step.append(path, i + 1, 2);
      i += 2;
    } else {
      FUZZ_CHECK(c != '\\' && static_cast<unsigned char>(c) >= 0x20);
      decoded.push_back(c);
    }
  }
  FUZZ_CHECK(decoded == name);

  // Now and then a real object under the name: its file is the path, inside the run folder.
  if (!sub && (mode & 0x30) == 0x10 && path.size() < 4000) {
    OsSection s;
    if (os_SectionCreate(name.c_str(), 8, nullptr, nullptr, nullptr, &s) == 0) {
      char real[PATH_MAX];
      FUZZ_CHECK(realpath(path.c_str(), real) != nullptr);
      char run[PATH_MAX];
      FUZZ_CHECK(realpath(os_RunDir().c_str(), run) != nullptr);
      FUZZ_CHECK(strncmp(real, run, strlen(run)) == 0 && real[strlen(run)] == '/');
      os_SectionClose(&s);
      unlink(path.c_str());
    }
  }
  return 0;
}

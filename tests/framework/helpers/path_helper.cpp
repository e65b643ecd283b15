// Resolves path keys and locations in a process of its own (run under another account or in a
// UTS namespace of its own by the tests) and writes the results to a file:
//   path_helper KEY OUTPUT                 the folder of the key (path_Get)
//   path_helper here OUTPUT KEY LOCATION...  one line per location: net_IsLocalHost, net_IsLocalUnc
//                                          of \\LOCATION\s, whether the registry of \\LOCATION
//                                          can be reached, and the key's folder for the location
//                                          ("own" when it is this computer's own folder)
#include "framework/sys/path.h"
#include "platform/registry.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "here") == 0) {
    FILE* f = fopen(argv[2], "w");
    if (!f) return 3;
    const char* key = argv[3];
    const char* v = path_Get(key);
    const std::string own = v ? v : "<null>";
    for (int i = 4; i < argc; ++i) {
      const std::string unc = std::string("\\\\") + argv[i] + "\\s";
      HKEY r;
      int reg = os_RegConnectRegistry(("\\\\" + std::string(argv[i])).c_str(), HKEY_LOCAL_MACHINE, &r) == 0;
      const char* there = path_GetForLocation(argv[i], key);
      std::string folder = there ? there : "<null>";
      fprintf(f, "%d %d %d %s\n", net_IsLocalHost(argv[i]), net_IsLocalUnc(unc.c_str()), reg,
              folder == own ? "own" : folder.c_str());
    }
    fclose(f);
    return 0;
  }
  if (argc != 3) return 2;
  const char* v = path_Get(argv[1]);
  FILE* f = fopen(argv[2], "w");
  if (!f) return 3;
  fputs(v ? v : "<null>", f);
  fclose(f);
  return 0;
}

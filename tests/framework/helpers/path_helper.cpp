// Resolves path keys and locations in a process of its own (run under another account or in a
// UTS namespace of its own by the tests) and writes the results to a file:
//   path_helper KEY OUTPUT                 the folder of the key (path_Get)
//   path_helper here OUTPUT KEY LOCATION...  one line per location: net_IsLocalHost, net_IsLocalUnc
//                                          of \\LOCATION\s, whether the registry of \\LOCATION
//                                          can be reached, and the key's folder for the location
//                                          ("own" when it is this computer's own folder), and
//                                          the error of opening the pipe \\LOCATION\pipe\none
//                                          (2 where it is this computer's, 53 elsewhere)
#include "framework/sys/path.h"
#include "platform/pipe.h"
#include "platform/registry.h"

#include <cerrno>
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
      const std::string folder_text = folder == own ? "own" : folder;
      int pipe_error = 0;
      int fd = os_PipeOpen(("\\\\" + std::string(argv[i]) + "\\pipe\\none").c_str());
      if (fd < 0) pipe_error = errno;
      else os_PipeClose(fd);
      fprintf(f, "%d %d %d %s %d\n", net_IsLocalHost(argv[i]), net_IsLocalUnc(unc.c_str()), reg,
              folder_text.c_str(), pipe_error);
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

// Registry work from a process of its own, for the tests:
//   reg_helper race OUTFILE COUNT   create HKLM\SOFTWARE\Race\K<i> for i < COUNT and write one
//                                   character per key to OUTFILE: 'n' created new, 'o' opened
//   reg_helper rewrite COUNT        rewrite HKLM\SOFTWARE\Torn "V" COUNT times, alternating a
//                                   short value of 'a' bytes and a long one of 'b' bytes
#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "race") == 0) {
    int n = atoi(argv[3]);
    std::string marks;
    for (int i = 0; i < n; ++i) {
      std::string k = "SOFTWARE\\Race\\K" + std::to_string(i);
      HKEY key;
      uint32_t disp = 0;
      uint32_t rc = os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, k.c_str(), 0, nullptr, 0, KEY_READ,
                                      os_SharedSecurity(), &key, &disp);
      if (rc) {
        fprintf(stderr, "reg_helper: create %s: %u\n", k.c_str(), rc);
        return 1;
      }
      os_RegCloseKey(key);
      marks.push_back(disp == REG_CREATED_NEW_KEY ? 'n' : 'o');
    }
    FILE* f = fopen(argv[2], "w");
    if (!f) return 1;
    fputs(marks.c_str(), f);
    fclose(f);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "rewrite") == 0) {
    int n = atoi(argv[2]);
    HKEY key;
    if (os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Torn", 0, nullptr, 0, KEY_SET_VALUE,
                          os_SharedSecurity(), &key, nullptr) != 0)
      return 1;
    const std::string a(3000, 'a'), b(7000, 'b');
    for (int i = 0; i < n; ++i) {
      const std::string& v = (i & 1) ? b : a;
      if (os_RegSetValueEx(key, "V", 0, REG_BINARY, v.data(), static_cast<uint32_t>(v.size())))
        return 1;
    }
    os_RegCloseKey(key);
    return 0;
  }
  fputs("usage: reg_helper race OUTFILE COUNT | rewrite COUNT\n", stderr);
  return 2;
}

// The product identity and a guarded registry write from a process of its own:
//   reg_product names OUTFILE [cu]   write the product and replication product names, one a
//                                    line (cu: with the current-user switch set first)
//   reg_product write VALUE          set VALUE under HKLM\SOFTWARE\Brontel\Kestrava through the
//                                    write-filter guard; the exit status is the result's low byte
#include "framework/sys/product.h"
#include "platform/winerr.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "names") == 0) {
    if (argc == 4 && strcmp(argv[3], "cu") == 0) reg_UseCurrentUser();
    FILE* f = fopen(argv[2], "w");
    if (!f) return 1;
    fprintf(f, "%s\n%s\n", sys_ProductName(), sys_ReplicationProductName());
    fclose(f);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "write") == 0) {
    HKEY key;
    uint32_t rc = os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Kestrava", 0, nullptr,
                                    0, KEY_SET_VALUE, os_SharedSecurity(), &key, nullptr);
    if (rc == 0) {
      rc = reg_SetValueEx(key, argv[2], 0, REG_SZ, "ON", 3);
      os_RegCloseKey(key);
    }
    return os_ExitStatus(rc);
  }
  fputs("usage: reg_product names OUTFILE [cu] | write VALUE\n", stderr);
  return 2;
}

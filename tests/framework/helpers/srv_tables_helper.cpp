// Lists the accessible tables of this computer in a process of its own (run under another account
// by the tests) and prints the result and the text: srv_tables_helper.
#include "framework/server/srvtables.h"

#include <cerrno>
#include <cstdio>

int main() {
  char text[4096] = "untouched";
  int rc = srv_ListTables(nullptr, text, sizeof text);
  printf("%d %d %s\n", rc, rc < 0 ? errno : 0, text);
  return 0;
}

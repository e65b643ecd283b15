// Change history in a process of its own:
//   hist_helper append FOLDER COUNT NAME   COUNT lines "NAME <i> -> <padding>" for a channel save
//   hist_helper switch FOLDER              prints the history switch as read for FOLDER
#include "framework/config/history.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "append") == 0) {
    if (!hist_OpenIn(argv[2], 1)) return 3;
    int count = atoi(argv[3]);
    // Long lines, so that two writers meet inside a line if the appends are not atomic.
    std::string padding(300, 'x');
    for (int i = 0; i < count; ++i)
      hist_WriteLine("helper", i + 1, argv[4], std::to_string(i).c_str(), padding.c_str());
    hist_Close();
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "switch") == 0) {
    printf("%d\n", hist_IsEnabledIn(argv[2]));
    return 0;
  }
  return 2;
}

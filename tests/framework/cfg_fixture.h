// Small helpers of the configuration-file and saved-values tests.
#pragma once

#include "framework/config/chanrec.h"
#include "support/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs a python3 program (written to a file, so quoting never matters) and returns its output
// without the trailing newline.
inline std::string cfg_Python(const std::string& program) {
  std::string script = test_Root() + "/oracle.py";
  test_WriteFile(script, program);
  std::string cmd = "python3 " + script;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen>";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A record of the kind with the tag, enabled or not.
inline ChannelRecord cfg_Record(int kind, const char* tag, bool enabled) {
  ChannelRecord r{};
  r.bytes[CHAN_A(type)] = static_cast<unsigned char>(kind);
  chan_SetTag(&r, tag);
  chan_SetFlags(&r, enabled ? CHAN_A_ENABLE : 0);
  return r;
}

// Small helpers of the configuration-file and saved-values tests.
#pragma once

#include "framework/config/chanrec.h"
#include "support/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "platform/registry.h"
#include "platform/security.h"

// The ReadXML switch of this computer.
inline void cfg_SetReadXml(const char* text) {
  HKEY k;
  if (os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Kestrava", 0, nullptr, 0,
                        KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr) != 0)
    return;
  os_RegSetValueEx(k, "ReadXML", 0, REG_SZ, text, static_cast<uint32_t>(strlen(text) + 1));
  os_RegCloseKey(k);
}

// A configuration folder below KSV_CURRENT_CONFIG's parent, created.
inline std::string cfg_Folder(const std::string& name) {
  std::string f = test_Root() + "/cfgs/" + name;
  std::string cmd = "mkdir -p '" + f + "'";
  if (system(cmd.c_str()) != 0) return "";
  return f;
}

// The lines of the fake library's call log, joined with spaces; the log is emptied.
inline std::string cfg_TakeCalls() {
  std::string path = test_Root() + "/fake.log";
  FILE* f = fopen(path.c_str(), "r");
  std::string out;
  if (f) {
    char line[128];
    while (fgets(line, sizeof line, f)) {
      std::string s(line);
      while (!s.empty() && s.back() == '\n') s.pop_back();
      out += (out.empty() ? "" : " ") + s;
    }
    fclose(f);
  }
  remove(path.c_str());
  return out;
}

inline void cfg_FakeMode(const char* mode) {
  setenv("CFG_FAKE_MODE", mode, 1);
  setenv("CFG_FAKE_LOG", (test_Root() + "/fake.log").c_str(), 1);
}

// Helpers of the structured data library tests.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "typedata/structs/structs.h"
#include "typedata/util/typed_mem.h"

// Lower-case hex of bytes, pairs separated by spaces ("05 00 78").
inline std::string td_Hex(const unsigned char *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}
inline std::string td_Hex(const structs_data &c) { return td_Hex(c.data, c.length); }

// A text of the library, taken over and released.
inline std::string td_Take(char *s, const char *mtype = "TEMPORARY") {
  std::string r = s ? s : "<null>";
  typed_mem_Release(mtype, s);
  return r;
}

inline std::string td_ToText(const StructsType *t, const char *path, const void *data) {
  return td_Take(structs_ItemToText(t, path, data, "TEMPORARY"));
}

// Bytes from "05 00 78" style text.
inline std::vector<unsigned char> td_Bytes(const std::string &hex) {
  std::vector<unsigned char> v;
  unsigned x;
  const char *p = hex.c_str();
  int n;
  while (sscanf(p, "%2x%n", &x, &n) == 1) {
    v.push_back(static_cast<unsigned char>(x));
    p += n;
    while (*p == ' ') p++;
  }
  return v;
}

// Runs a python3 program and returns what it printed: the independent oracle.
inline std::string td_Python(const std::string &program) {
  std::string cmd = "python3 -c '" + program + "'";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return "<no python3>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

inline void td_FreePaths(char **list, int n, const char *mtype) {
  for (int i = 0; i < n; i++) typed_mem_Release(mtype, list[i]);
  typed_mem_Release(mtype, list);
}

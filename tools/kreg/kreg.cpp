// kreg: reads, writes, deletes and lists registry values of the suite's store, for operators
// (Linux has no registry editor) and for tests that change values from another process.
//
//   kreg get    KEY [VALUE]                 print a value (the default value without VALUE)
//   kreg set    [-v] KEY VALUE TYPE DATA... write a value; TYPE sz, expand_sz, multi_sz,
//                                           dword, qword or binary (DATA in hex); -v makes
//                                           missing keys volatile
//   kreg create [-v] KEY                    create a key (prints "created" or "opened")
//   kreg delete KEY [VALUE]                 delete a value, or without VALUE the key
//   kreg list   KEY                         subkeys (ending in '\') and values; a value that
//                                           cannot be read is named on stderr, the rest listed
//
// KEY begins with its root: HKLM, HKCU, HKU, HKCR, HKCC (or the long HKEY_ names). Exit status
// 0, or the low byte of the Windows error number (255 when that byte is 0).
#include "platform/registry.h"
#include "platform/winerr.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

namespace {

// Reports the failed step and its error number on standard error, and returns the exit status for
// main to pass on.
int fail(const char* what, uint32_t rc) {
  fprintf(stderr, "kreg: %s: error %u\n", what, rc);
  return os_ExitStatus(rc);
}

int usage() {
  fputs("usage: kreg get KEY [VALUE] | set [-v] KEY VALUE TYPE DATA... | create [-v] KEY |\n"
        "            delete KEY [VALUE] | list KEY\n",
        stderr);
  // An unknown root also ends with status 2, so scripts see the same status for both kinds of bad
  // command line.
  return 2;
}

// Splits the key at its first backslash and matches the head against both root spellings, ignoring
// case. "hklm\Software\X" gives HKEY_LOCAL_MACHINE and "Software\X"; a root alone gives an empty
// subkey. On failure the outputs stay unset, so the caller must stop.
bool parse_key(const char* text, HKEY* root, std::string* sub) {
  struct Root { const char* s; const char* l; HKEY k; };
  const Root roots[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKU", "HKEY_USERS", HKEY_USERS},
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
  };
  const char* bs = strchr(text, '\\');
  std::string head = bs ? std::string(text, bs) : std::string(text);
  for (const Root& r : roots) {
    if (strcasecmp(head.c_str(), r.s) == 0 || strcasecmp(head.c_str(), r.l) == 0) {
      *root = r.k;
      *sub = bs ? bs + 1 : "";
      return true;
    }
  }
  fprintf(stderr, "kreg: unknown root in \"%s\"\n", text);
  return false;
}

const char* type_name(uint32_t t) {
  switch (t) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_OTHER";
  }
}

// Turns raw value data into printable text by type. Data whose size doesn't fit its number type,
// such as a three-byte REG_DWORD, falls through to the hex dump at the end, as do binary and
// unlisted types.
std::string show(uint32_t type, const std::string& d) {
  char b[32];
  // The bounded length copes with data stored without a terminating zero.
  if (type == REG_SZ || type == REG_EXPAND_SZ) return std::string(d.c_str(), strnlen(d.data(), d.size()));
  if (type == REG_DWORD && d.size() == 4) {
    uint32_t v = 0;
    // Numbers are stored low byte first, so the loop starts from the last byte: 2a 01 00 00 gives
    // 0x12a, printed as 298. The cast keeps bytes above 7f from being sign-extended.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[i]);
    snprintf(b, sizeof b, "%" PRIu32, v);
    return b;
  }
  if (type == REG_QWORD && d.size() == 8) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[i]);
    snprintf(b, sizeof b, "%" PRIu64, v);
    return b;
  }
  if (type == REG_MULTI_SZ) {
    std::string out;
    for (size_t i = 0; i < d.size();) {
      size_t n = strnlen(d.data() + i, d.size() - i);
      // An empty string ends the list. For "a", "bc" and the closing zero (6 bytes), i goes 0, 2,
      // 5 and stops there, giving two lines.
      if (n == 0) break;
      if (!out.empty()) out += '\n';
      out.append(d, i, n);
      i += n + 1;
    }
    return out;
  }
  std::string out;
  for (unsigned char c : d) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// The reverse of show: encodes the command line's data words into the stored bytes. False means a
// bad type, count or format, which main answers with the usage text before it touches the
// registry.
bool build(const char* type, char** args, int n, uint32_t* t, std::string* d) {
  char* end = nullptr;
  if (!strcasecmp(type, "sz") || !strcasecmp(type, "expand_sz")) {
    if (n != 1) return false;
    *t = strcasecmp(type, "sz") ? REG_EXPAND_SZ : REG_SZ;
    // The extra byte stores the terminating zero as part of the value.
    d->assign(args[0], strlen(args[0]) + 1);
  } else if (!strcasecmp(type, "multi_sz")) {
    *t = REG_MULTI_SZ;
    for (int i = 0; i < n; ++i) d->append(args[i], strlen(args[i]) + 1);
    // Each string brought its own zero; this one closes the list.
    d->push_back('\0');
  } else if (!strcasecmp(type, "dword") || !strcasecmp(type, "qword")) {
    if (n != 1) return false;
    bool q = !strcasecmp(type, "qword");
    // Base 0 accepts decimal, 0x hex and octal with a leading 0, so "010" is 8.
    unsigned long long v = strtoull(args[0], &end, 0);
    if (!*args[0] || *end || (!q && v > 0xFFFFFFFFull)) return false;
    *t = q ? REG_QWORD : REG_DWORD;
    // Low byte first, the order show reads: 298 becomes 2a 01 00 00.
    for (int i = 0; i < (q ? 8 : 4); ++i) d->push_back(static_cast<char>(v >> (8 * i)));
  } else if (!strcasecmp(type, "binary")) {
    // Two hex digits make one byte, so an odd length is refused, while an empty argument gives a
    // value of no bytes.
    if (n != 1 || strlen(args[0]) % 2) return false;
    *t = REG_BINARY;
    for (const char* p = args[0]; *p; p += 2) {
      char h[3] = {p[0], p[1], 0};
      unsigned long v = strtoul(h, &end, 16);
      // The conversion stops before the pair's end when it meets a character that isn't a hex
      // digit.
      if (*end) return false;
      d->push_back(static_cast<char>(v));
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  int i = 2;
  bool vol = false;
  if ((cmd == "set" || cmd == "create") && i < argc && strcmp(argv[i], "-v") == 0) {
    vol = true;
    ++i;
  }
  if (i >= argc) return usage();
  HKEY root, key;
  std::string sub;
  if (!parse_key(argv[i++], &root, &sub)) return 2;
  const OsSecurity* sec = os_SharedSecurity();
  uint32_t options = vol ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
  uint32_t rc;

  if (cmd == "get") {
    const char* name = i < argc ? argv[i] : nullptr;
    if ((rc = os_RegOpenKeyEx(root, sub.c_str(), 0, KEY_QUERY_VALUE, &key)) != 0) return fail("open", rc);
    uint32_t type = 0, size = 0;
    std::string d;
    rc = os_RegQueryValueEx(key, name, nullptr, &type, nullptr, &size);
    while (rc == 0) {
      d.resize(size);
      rc = os_RegQueryValueEx(key, name, nullptr, &type, d.data(), &size);
      if (rc == winerr::MORE_DATA) { rc = 0; continue; }
      d.resize(size);
      break;
    }
    os_RegCloseKey(key);
    if (rc) return fail("query", rc);
    printf("%s\n", show(type, d).c_str());
    return 0;
  }
  if (cmd == "set") {
    if (argc - i < 3) return usage();
    const char* name = argv[i];
    uint32_t type;
    std::string d;
    if (!build(argv[i + 1], argv + i + 2, argc - i - 2, &type, &d)) return usage();
    if ((rc = os_RegCreateKeyEx(root, sub.c_str(), 0, nullptr, options, KEY_SET_VALUE, sec, &key,
                                nullptr)) != 0)
      return fail("create", rc);
    rc = os_RegSetValueEx(key, name, 0, type, d.data(), static_cast<uint32_t>(d.size()));
    os_RegCloseKey(key);
    return rc ? fail("set", rc) : 0;
  }
  if (cmd == "create") {
    uint32_t disp = 0;
    if ((rc = os_RegCreateKeyEx(root, sub.c_str(), 0, nullptr, options, KEY_QUERY_VALUE, sec, &key,
                                &disp)) != 0)
      return fail("create", rc);
    os_RegCloseKey(key);
    printf("%s\n", disp == REG_CREATED_NEW_KEY ? "created" : "opened");
    return 0;
  }
  if (cmd == "delete") {
    if (i < argc) {
      if ((rc = os_RegOpenKeyEx(root, sub.c_str(), 0, KEY_SET_VALUE, &key)) != 0) return fail("open", rc);
      rc = os_RegDeleteValue(key, argv[i]);
      os_RegCloseKey(key);
      return rc ? fail("delete", rc) : 0;
    }
    rc = os_RegDeleteKey(root, sub.c_str());
    return rc ? fail("delete", rc) : 0;
  }
  if (cmd == "list") {
    if ((rc = os_RegOpenKeyEx(root, sub.c_str(), 0, KEY_READ, &key)) != 0) return fail("open", rc);
    char name[1024];
    for (uint32_t k = 0; os_RegEnumKey(key, k, name, sizeof name) == 0; ++k) printf("%s\\\n", name);
    uint32_t first = 0;  // the first value that could not be read sets the exit status
    for (uint32_t k = 0;; ++k) {
      uint32_t nl = sizeof name, type = 0, size = 0;
      name[0] = '\0';
      std::string d;
      rc = os_RegEnumValue(key, k, name, &nl, nullptr, &type, nullptr, &size);
      if (rc == 0) {
        d.assign(size, '\0');
        nl = sizeof name;
        rc = os_RegEnumValue(key, k, name, &nl, nullptr, &type, d.data(), &size);
      }
      if (rc == winerr::NO_MORE_ITEMS) break;
      if (rc) {
        // One value that cannot be read must not hide the rest of the key.
        fprintf(stderr, "kreg: list: value \"%s\": error %u\n", name, rc);
        if (!first) first = rc;
        continue;
      }
      d.resize(size);
      printf("%s\t%s\t%s\n", name, type_name(type), show(type, d).c_str());
    }
    os_RegCloseKey(key);
    return os_ExitStatus(first);
  }
  return usage();
}

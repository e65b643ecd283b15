// The registry store: names of keys and values of any bytes, and value files and key name
// files as stored, of any content. A key created under a name is listed with that spelling and
// opened under any ASCII case of it; a value set under a name is found under it and listed with
// it; a stored file of any shape is read as a value or refused as corrupt, never past its end.
// Input: key name, NUL, value name, NUL, u8 mode, then the stored file's bytes.
#include "fuzz/support/env.h"

#include "platform/registry.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr char kParent[] = "SOFTWARE\\Fuzz";

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Every stored file of the tree whose name begins with prefix.
std::vector<std::filesystem::path> stored(const char* prefix) {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {os_RegistryDir(), os_RegistryVolatileDir()}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().filename().string().rfind(prefix, 0) == 0)
        out.push_back(it->path());
  }
  return out;
}

void read_values(HKEY key, const char* name) {
  uint32_t type = 0, size = 0;
  if (os_RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) == 0) {
    std::vector<unsigned char> buf(size + 1);
    uint32_t got = size;
    FUZZ_CHECK(os_RegQueryValueEx(key, name, nullptr, &type, buf.data(), &got) == 0);
    FUZZ_CHECK(got == size);
    if (size > 0) {
      got = size - 1;
      FUZZ_CHECK(os_RegQueryValueEx(key, name, nullptr, &type, buf.data(), &got) == 234);
    }
  }
  for (uint32_t i = 0; i < 4; ++i) {
    char vname[300];
    uint32_t nlen = sizeof vname;
    unsigned char data[64];
    uint32_t dsize = sizeof data;
    uint32_t rc = os_RegEnumValue(key, i, vname, &nlen, nullptr, &type, data, &dsize);
    if (rc == 259) break;
    if (rc == 0) FUZZ_CHECK(nlen < sizeof vname && vname[nlen] == '\0' && dsize <= sizeof data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_Roots();
  FuzzInput in{data, size};
  std::string keyname = in.piece('\0');
  std::string valname = in.piece('\0');
  uint8_t mode = in.u8();
  std::string file = in.rest();
  std::string path = std::string(kParent) + "\\" + keyname;

  HKEY key = nullptr;
  uint32_t disp = 0;
  if (os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                        (mode & 4) ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, &disp) == 0) {
    FUZZ_CHECK(disp == REG_CREATED_NEW_KEY);
    HKEY again = nullptr;
    FUZZ_CHECK(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, upper(path).c_str(), 0, KEY_READ, &again) == 0);
    os_RegCloseKey(again);
    // The first step below the parent is listed with its own spelling.
    HKEY parent = nullptr;
    FUZZ_CHECK(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kParent, 0, KEY_READ, &parent) == 0);
    char listed[300];
    if (os_RegEnumKey(parent, 0, listed, sizeof listed) == 0)
      FUZZ_CHECK(keyname.compare(0, keyname.find('\\'), listed) == 0);

    const char stored_value[3] = {'o', 'k', '\0'};
    if (os_RegSetValueEx(key, valname.c_str(), 0, REG_SZ, stored_value, 3) == 0) {
      uint32_t type = 0, sz = 8;
      char back[8];
      FUZZ_CHECK(os_RegQueryValueEx(key, upper(valname).c_str(), nullptr, &type, back, &sz) == 0);
      FUZZ_CHECK(type == REG_SZ && sz == 3 && memcmp(back, stored_value, 3) == 0);
      char vname[300];
      uint32_t nlen = sizeof vname;
      sz = sizeof back;
      FUZZ_CHECK(os_RegEnumValue(key, 0, vname, &nlen, nullptr, &type, back, &sz) == 0);
      FUZZ_CHECK(nlen == valname.size() && memcmp(vname, valname.data(), nlen) == 0);
      // The stored file replaced by the input: a sound file of its name and data, or raw bytes.
      std::string bytes = file;
      if (mode & 1) {
        bytes = "KRV1";
        uint32_t fields[3] = {static_cast<uint32_t>(mode >> 4), static_cast<uint32_t>(valname.size()),
                              static_cast<uint32_t>(file.size())};
        bytes.append(reinterpret_cast<const char*>(fields), sizeof fields);
        bytes += valname + file;
      }
      for (const auto& p : stored("v-")) fuzz_WriteFile(p.string().substr(fuzz_Root().size() + 1), bytes.data(), bytes.size());
      read_values(key, valname.c_str());
      if (mode & 1) {
        uint32_t got = 0;
        FUZZ_CHECK(os_RegQueryValueEx(key, valname.c_str(), nullptr, &type, nullptr, &got) == 0);
        FUZZ_CHECK(got == file.size() && type == static_cast<uint32_t>(mode >> 4));
      }
      os_RegDeleteValue(key, valname.c_str());
    }
    // The key's own name file as stored.
    if (mode & 2) {
      for (const auto& p : stored(".name")) fuzz_WriteFile(p.string().substr(fuzz_Root().size() + 1), file.data(), file.size());
      os_RegEnumKey(parent, 0, listed, sizeof listed);
    }
    os_RegCloseKey(parent);
    os_RegCloseKey(key);
  }
  // The next input starts from an empty store.
  std::error_code ec;
  for (const char* dir : {os_RegistryDir(), os_RegistryVolatileDir()})
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
  return 0;
}

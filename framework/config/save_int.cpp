#include "framework/config/save_int.h"

#include "framework/config/cfgio.h"
#include "framework/config/devcfg.h"
#include "framework/config/extload.h"
#include "framework/config/history.h"
#include "typedata/util/typed_mem.h"
#include "platform/winerr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ASCII only: the texts compare the same whatever the locale.
bool sv_EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (!x) return true;
  }
}

// The item's place is looked up in raw, not in the converted data. With within 100, an item of 4
// bytes at offset 96 passes (4 <= 4) and one at offset 98 fails (4 > 2).
bool sv_Within(const StructsType* type, const char* path, void* raw, size_t within) {
  if (!within) return true;
  void* item = raw;
  const StructsType* t = structs_LookupItem(type, path, &item, 0);
  if (!t) return false;
  size_t off = static_cast<size_t>(static_cast<char*>(item) - static_cast<char*>(raw));
  // Testing off first keeps the unsigned subtraction from wrapping.
  return off <= within && t->size <= within - off;
}

void sv_FreePaths(char** paths, int n) {
  for (int i = 0; i < n; ++i) typed_mem_Release("TEMPORARY", paths[i]);
  typed_mem_Release("TEMPORARY", paths);
}

// A temporary of a file replaced whole: ".~cfg" or ".~xml" and mkstemp's six characters.
bool sv_IsTemporary(const char* name) {
  if (strncmp(name, ".~cfg", 5) != 0 && strncmp(name, ".~xml", 5) != 0) return false;
  for (int i = 5; i < 11; ++i) {
    char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return name[11] == '\0';
}

void sv_RemoveTemporaries(int dir) {
  OsErrorKeeper keep;
  int fd = dup(dir);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  while (const dirent* e = readdir(d)) {
    struct stat st;
    if (sv_IsTemporary(e->d_name) && fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      unlinkat(dir, e->d_name, 0);
  }
  closedir(d);
}

}  // namespace

int sv_LockFolder(const char* folder) {
  int fd = cfgio_LockFolder(folder);
  if (fd >= 0) sv_RemoveTemporaries(fd);
  return fd;
}

int sv_Path(const char* folder, const char* name, size_t max, std::string* out) {
  // The 1 counts the slash: a folder of 10 characters and a name of 10 need a max of at least 21.
  if (strlen(folder) + 1 + strlen(name) > max) return os_Fail(winerr::FILENAME_EXCED_RANGE);
  return cfgio_Path(folder, name, out);
}

int sv_BeginXml(const char* folder, const char* context, const char* file, size_t max,
                const char* kind_name, std::string* path, char* code, char* ns) {
  char device[256];
  xml_SetDevice(cfg_LastComponent(folder, device, sizeof device));
  xml_SetContext(context);
  // The library that cannot start fails the save: nothing written is never a success.
  if (xml_Initialize() != 0) return xml_ReportError();
  if (sv_CheckXmlPath(folder, file, max) != 0) return xml_ReportError();
  if (sv_Path(folder, file, max, path) != 0) return -1;
  if (cfg_DriverCode(folder, code, SV_CODE_SIZE) != 0 ||
      cfg_XmlNamespace(folder, code, kind_name, ns, CFG_XML_NAMESPACE_MAX) != 0)
    return -1;
  return 0;
}

int sv_CheckXmlPath(const char* folder, const char* file, size_t max) {
  if (strlen(folder) + 1 + strlen(file) <= max) return 0;
  xml_SetSaveError((std::string(folder) + "/" + file).c_str(), xmlerr::INVALID_ARG);
  return -1;
}

void sv_CheckLeaves(const StructsType* type, void* data, const char* fmt, void* raw, size_t within) {
  if (xml_GetError() < 0) return;
  char** paths = nullptr;
  int n = structs_ListPaths(type, data, &paths, "TEMPORARY");
  if (n < 0) return;  // the writer reports it
  // Read back as the loader reads: every text in order into one record, zero at the start.
  void* back = calloc(1, type->size ? type->size : 1);
  for (int i = 0; back && i < n && xml_GetError() >= 0; ++i) {
    if (!sv_Within(type, paths[i], raw, within)) continue;
    char why[256] = "";
    if (!xml_IsName(paths[i])) {
      snprintf(why, sizeof why, "Not a valid XML name");
    } else if (char* text = structs_ItemToText(type, paths[i], data, "TEMPORARY")) {
      void* item = back;
      if (!xml_IsText(text)) {
        snprintf(why, sizeof why, "Illegal Characters in output stream");
      } else if (structs_LookupItem(type, paths[i], &item, 0) &&
                 structs_ItemFromText(type, paths[i], text, back, why, sizeof why) != 0) {
        if (!*why) snprintf(why, sizeof why, "cannot be read back");
      } else {
        why[0] = '\0';
      }
      typed_mem_Release("TEMPORARY", text);
    }
    if (*why) {
      char message[512];
      snprintf(message, sizeof message, fmt, paths[i], why);
      xml_SetError(-1, message);
    }
  }
  if (back) structs_ReleaseItem(type, nullptr, back);
  free(back);
  sv_FreePaths(paths, n);
}

void sv_WriteLeaves(XmlNode* doc, XmlNode* parent, const StructsType* type, void* data, bool update,
                    void* raw, size_t within) {
  if (xml_GetError() < 0) return;
  char** paths = nullptr;
  int n = structs_ListPaths(type, data, &paths, "TEMPORARY");
  if (n < 0) {
    xml_SetError(-1, "Configuration type cannot be listed");
    return;
  }
  for (int i = 0; i < n && xml_GetError() >= 0; ++i) {
    if (!sv_Within(type, paths[i], raw, within)) continue;
    // A prefixed name would be written with a prefix nothing declares: no loader takes the file.
    if (!xml_IsName(paths[i])) {
      char message[512];
      snprintf(message, sizeof message, "<%s> Not a valid XML name", paths[i]);
      xml_SetError(-1, message);
      break;
    }
    char* text = structs_ItemToText(type, paths[i], data, "TEMPORARY");
    if (!text) continue;
    XmlNode* el = update ? xml_ReplaceOrAppendElement(doc, paths[i], parent)
                         : xml_CreateAndAddElement(doc, paths[i], parent);
    if (el) xml_CreateAndAddTextNode(doc, text, el);
    xml_ReleaseElement(doc, el);
    typed_mem_Release("TEMPORARY", text);
  }
  sv_FreePaths(paths, n);
}

void sv_LogLeaves(const char* user, int channel, const StructsType* type, void* new_data,
                  void* old_data, void* raw, size_t within) {
  char** paths = nullptr;
  int n = structs_ListPaths(type, new_data, &paths, "TEMPORARY");
  if (n < 0) return;
  for (int i = 0; i < n; ++i) {
    if (!sv_Within(type, paths[i], raw, within)) continue;
    char* nt = structs_ItemToText(type, paths[i], new_data, "TEMPORARY");
    char* ot = structs_ItemToText(type, paths[i], old_data, "TEMPORARY");
    if (nt && ot && !sv_EqualNoCase(nt, ot)) hist_WriteLine(user, channel, paths[i], ot, nt);
    typed_mem_Release("TEMPORARY", nt);
    typed_mem_Release("TEMPORARY", ot);
  }
  sv_FreePaths(paths, n);
}

void* sv_Copy(const void* src, size_t have, size_t room) {
  // The block has at least one byte, so NULL means out of memory and not an empty record. With
  // have 40 and room 64 the last 24 bytes are zero.
  void* p = calloc(1, room > have ? room : (have ? have : 1));
  if (p && src && have) memcpy(p, src, have);
  return p;
}

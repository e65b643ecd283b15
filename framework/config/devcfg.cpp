/*
 * Loads a device's stored settings, record and extra block into the caller's buffers, from either
 * the binary files or config.xml. cfg_LoadDeviceConfig checks the arguments, binds the folder's
 * extension library, chooses the form and hands over to dc_LoadBinary or dc_LoadXml; the other
 * loaders are thin calls into it. The XML path carries failure in the xml error state instead of
 * return values: helpers set it and dc_Ok gates the next step. Save settings pass through g_save,
 * which the save side also uses, so two conversions must not overlap. The library stays loaded
 * until the conversion ends, because types and callbacks come from it.
 */
#include "framework/config/devcfg.h"

#include "framework/config/cfgio.h"
#include "framework/config/ex_contract.h"
#include "framework/config/extload.h"
#include "framework/config/xmldoc.h"
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/typed_mem.h"
#include "platform/winerr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The offsets 0, 4, 8 and 12 must stay those of SaveSettings, and the row of nulls ends the table.
// The booleans take 4 bytes here although the callers hold them in one.
const StructsField kSaveFields[] = {{"AutoEnable", &BooleanOnOffIntType, 4, 0},
                                    {"SaveOutputs", &BooleanOnOffIntType, 4, 4},
                                    {"SaveByTag", &BooleanOnOffIntType, 4, 8},
                                    {"SaveRate", &Uint32Type, 4, 12},
                                    {nullptr, nullptr, 0, 0}};

// The last XML conversion's values (process-wide, as the callers' values travel through it).
SaveSettings g_save;

// The format receives both texts, so one with a single %s ignores b. Text beyond 511 characters is
// cut.
void dc_SetError(const char* fmt, const char* a, const char* b) {
  char text[512];
  snprintf(text, sizeof text, fmt, a, b);
  xml_SetError(-1, text);
}

// The error state outlives the call that set it, so one failure makes the later steps skip
// themselves.
bool dc_Ok() { return xml_GetError() >= 0; }

// Parses Config's element `name` into the item of the same path; removes it. Missing elements
// are an error only when `required`.
bool dc_ParseElement(XmlNode* config, const StructsType* type, const char* path, void* data,
                     bool required, std::string* list) {
  // No file can hold an element of that name: refused, never silently left at its default.
  if (!xml_IsName(path)) {
    // An error that is already set is kept, so the first cause is the one reported.
    if (dc_Ok()) dc_SetError("<%s> %s", path, "Not a valid XML name");
    return false;
  }
  XmlNode* el = xml_FindByName(config, path);
  if (!el) {
    if (required && dc_Ok()) dc_SetError("<%s> tag not found", path, "");
    return false;
  }
  // An element without text is converted as "". If xml_getText itself set an error, that error is
  // kept and the converter's message is dropped, which is why dc_Ok is asked before rc.
  char* text = xml_getText(el);
  char ebuf[256];
  int rc = structs_ItemFromText(type, path, text ? text : "", data, ebuf, sizeof ebuf);
  free(text);
  if (!dc_Ok()) return false;
  if (rc != 0) {
    dc_SetError("<%s> %s", path, ebuf);
    return false;
  }
  // The list starts as "," at the callers, so after leaves A and B it reads ",A,B,". A validator
  // can then search for ",A," without matching a longer name.
  if (list) *list += std::string(path) + ",";
  // Once read, the element is gone, so a later leaf of the same name, for instance in the extra
  // block's type, cannot pick it up again.
  xml_RemoveChild(config, el);
  return true;
}

// Parses every leaf of the type over data from Config's elements, missing ones skipped.
void dc_ParseLeaves(XmlNode* config, const StructsType* type, void* data, std::string* list) {
  char** paths = nullptr;
  int n = structs_ListPaths(type, data, &paths, "TEMPORARY");
  if (n < 0) {
    xml_SetError(-1, "Configuration type cannot be listed");
    return;
  }
  // Parsing stops at the first error, but the loop below still releases all n paths, then their
  // array, under the tag they were listed with.
  for (int i = 0; i < n && dc_Ok(); ++i) dc_ParseElement(config, type, paths[i], data, false, list);
  for (int i = 0; i < n; ++i) typed_mem_Release("TEMPORARY", paths[i]);
  typed_mem_Release("TEMPORARY", paths);
}

int dc_LoadBinary(const char* folder, const ExFunctions& f, void* record, int size, void* extra,
                  int esize, const char* ename, uint8_t* auto_enable, uint8_t* save_outputs,
                  uint8_t* save_by_tag, uint32_t* save_rate) {
  // The parts are read one after another, so a failure can leave earlier outputs filled.
  std::string config;
  if (cfgio_Path(folder, "config", &config) != 0) return -1;
  if (auto_enable) {
    // Opened existing-only: a load never creates an empty "config".
    int fd = cfgio_OpenRead(config.c_str());
    if (fd < 0) return -1;
    int rc = cfgio_ReadExact(fd, auto_enable, 1, 0);
    cfgio_Close(fd);
    if (rc != 0) return -1;
  }
  if (save_outputs) {
    std::string path;
    if (cfgio_Path(folder, "saveconfig", &path) != 0) return -1;
    int fd = cfgio_OpenRead(path.c_str());
    if (fd < 0) return -1;
    // Bytes 2 to 5 are the rate, low byte first: 10 27 00 00 in hex gives 0x2710, which is 10000.
    unsigned char b[6];
    long got = cfgio_ReadUpTo(fd, b, sizeof b, 0);
    cfgio_Close(fd);
    if (got < 0) return -1;
    // Each value is taken only when it arrived whole.
    if (got >= 1) *save_outputs = b[0];
    if (got >= 2) *save_by_tag = b[1];
    if (got < 6) return os_Fail(winerr::HANDLE_EOF);
    *save_rate = static_cast<uint32_t>(b[2]) | static_cast<uint32_t>(b[3]) << 8 |
                 static_cast<uint32_t>(b[4]) << 16 | static_cast<uint32_t>(b[5]) << 24;
  }
  if (record && size > 0) {
    int fd = cfgio_OpenRead(config.c_str());
    if (fd < 0) return -1;
    // Offset 1 skips the AutoEnable byte. A short read is no error here, and the rest of the
    // record keeps what the caller had in it.
    long got = cfgio_ReadUpTo(fd, record, static_cast<size_t>(size), 1);
    cfgio_Close(fd);
    if (got < 0) return -1;
  }
  if (extra && esize > 0 && ename && *ename) {
    std::string path;
    if (cfgio_Path(folder, ename, &path) != 0) return -1;
    int fd = cfgio_OpenRead(path.c_str());
    if (fd < 0) {
      // Only a missing file counts as an empty block; another open failure, such as denied access,
      // is returned.
      if (os_GetLastError() != winerr::FILE_NOT_FOUND) return -1;
      memset(extra, 0, static_cast<size_t>(esize));
    } else {
      // Cleared before the library is asked for the offset, so it sees zeros and not the caller's
      // old bytes, and a short file leaves zeros behind its data.
      memset(extra, 0, static_cast<size_t>(esize));
      int offset = f.Get_Config_Extra_FileOffset ? f.Get_Config_Extra_FileOffset(extra, esize) : 0;
      long got = offset < 0 ? os_Fail(winerr::NEGATIVE_SEEK)
                            : cfgio_ReadUpTo(fd, extra, static_cast<size_t>(esize),
                                             static_cast<uint64_t>(offset));
      cfgio_Close(fd);
      if (got < 0) return -1;
    }
  }
  return 0;
}

// Returns nothing: the caller learns the outcome from dc_Ok. Outputs may already be partly filled
// when an error is set.
void dc_LoadXml(const std::string& path, const ExFunctions& f, void* record, int size,
                void* extra, int esize, uint8_t* auto_enable, uint8_t* save_outputs,
                uint8_t* save_by_tag, uint32_t* save_rate) {
  if (xml_Initialize() != 0) return;
  XmlNode* doc = xml_CreateDocument();
  if (!doc) return;
  XmlNode* config = nullptr;
  if (xml_Load(doc, path.c_str()) == 0) {
    XmlNode* root = xml_GetRoot(doc);
    if (!root) {
      xml_SetError(-1, "Root Element <Configs> not found");
    } else if (dc_Ok()) {
      config = xml_FindByName(root, "Config");
      if (!config && dc_Ok()) xml_SetError(-1, "<Config> tag not found");
    }
  }

  // Values of an earlier conversion never reach this caller.
  memset(&g_save, 0, sizeof g_save);
  // g_save holds 32-bit values and only the low byte goes out. The element is required, so its
  // absence ends the load with an error, unlike a missing leaf of the record.
  if (dc_Ok() && auto_enable &&
      dc_ParseElement(config, &SaveSettingsType, "AutoEnable", &g_save, true, nullptr))
    *auto_enable = static_cast<uint8_t>(g_save.AutoEnable & 0xFF);
  if (save_outputs) {
    for (const char* name : {"SaveOutputs", "SaveByTag", "SaveRate"}) {
      if (!dc_Ok()) break;
      dc_ParseElement(config, &SaveSettingsType, name, &g_save, true, nullptr);
      *save_outputs = static_cast<uint8_t>(g_save.SaveOutputs & 0xFF);
      *save_by_tag = static_cast<uint8_t>(g_save.SaveByTag & 0xFF);
      *save_rate = g_save.SaveRate;
    }
  }

  if (record && f.Get_Config_Type && dc_Ok()) {
    const StructsType* type = f.Get_Config_Type(record, size);
    if (type) {
      // Blocks are never smaller than what the type's items reach.
      size_t raw_size = std::max<size_t>({static_cast<size_t>(size), CFG_DEVICE_RECORD_MIN,
                                          type->size});
      // Parsing goes to a zeroed scratch block, since the type may reach past size. With size 100
      // and a type of 120 bytes the block has 704, and only the first 100 are copied back. Leaves
      // without an element therefore come out as zero unless the library fills them.
      void* raw = calloc(1, raw_size);
      ExDescriptor desc = {size, raw, 0};
      void* own = nullptr;
      // A library with a decorated form gets its own block of that size for parsing, and
      // Decorate_Config then turns it into raw. Without one, desc points at raw and parsing fills
      // it directly.
      if (f.Decorated_Config_Size) {
        int dsize = f.Decorated_Config_Size(size);
        if (dsize <= 0) {
          xml_SetError(-1, "Invalid decorated configuration size");
        } else {
          own = calloc(1, std::max<size_t>(static_cast<size_t>(dsize), type->size));
          desc = {dsize, own, 1};
        }
      }
      // The dc_Ok test keeps the "Invalid decorated configuration size" message, because own is
      // null in that case too.
      if (!raw || (f.Decorated_Config_Size && !own && dc_Ok())) {
        xml_SetError(-1, "Out of memory");
      }
      std::string list = ",";
      if (dc_Ok()) dc_ParseLeaves(config, type, desc.data, &list);
      if (dc_Ok()) {
        if (f.Decorate_Config) f.Decorate_Config(&desc, raw);
        // own is cleared after the release, so the cleanup below acts only when an earlier step
        // failed.
        ex_ReleaseDescriptor(&desc, own);
        own = nullptr;
        memcpy(record, raw, static_cast<size_t>(size));
        char ebuf[EX_ERROR_SIZE] = "";
        // The validator sees the finished record, so the caller's block is already overwritten
        // when -1 turns the load into a failure.
        if (f.Validate_Device && f.Validate_Device(list.c_str(), record, ebuf, EX_ERROR_SIZE) == -1) {
          ex_TerminateError(ebuf);
          xml_SetError(-1, ebuf);
        }
      }
      if (own) ex_ReleaseDescriptor(&desc, own);
      free(raw);
    }
  }

  if (extra && esize > 0 && f.Get_Config_Extra_Type && dc_Ok()) {
    const StructsType* type = f.Get_Config_Extra_Type(record, size, extra, esize);
    ExDescriptor desc = {esize, extra, 0};
    std::string list = ",";
    // The type was chosen above from the caller's bytes; the block is cleared only now, so leaves
    // without an element read zero.
    memset(extra, 0, static_cast<size_t>(esize));
    if (type) {
      // Extra leaves are parsed straight into the caller's block, with no larger scratch block as
      // for the record, so a type that reaches past esize has to be refused.
      if (type->size > static_cast<uint32_t>(esize)) {
        xml_SetError(-1, "Extra data type larger than its block");
      } else {
        dc_ParseLeaves(config, type, extra, &list);
      }
      if (dc_Ok()) {
        if (f.Decorate_Config_Extra) f.Decorate_Config_Extra(record, size, &desc);
        char ebuf[EX_ERROR_SIZE] = "";
        if (f.Validate_Device_Extra &&
            f.Validate_Device_Extra(list.c_str(), record, extra, esize, ebuf, EX_ERROR_SIZE) == -1) {
          ex_TerminateError(ebuf);
          xml_SetError(-1, ebuf);
        }
      }
    }
    ex_ReleaseDescriptor(&desc, nullptr);
  }
  xml_ReleaseDocument(doc);
}

}  // namespace

const StructsType SaveSettingsType = STRUCTS_STRUCT_TYPE(sizeof(SaveSettings), kSaveFields);

SaveSettings* cfg_SaveSettings() { return &g_save; }

const char* cfg_LastComponent(const char* folder, char* buf, size_t size) {
  // A buffer of no bytes cannot even hold the terminator and is left untouched.
  if (!size) return buf;
  buf[0] = '\0';
  if (!folder) return buf;
  size_t n = strlen(folder);
  while (n > 1 && (folder[n - 1] == '/' || folder[n - 1] == '\\')) --n;
  // For "/a/b//" the loop above cuts n from 6 to 4 and the one below moves start to 3, giving "b".
  // For "/" both end at 1 and the result is "".
  size_t start = n;
  while (start > 0 && folder[start - 1] != '/' && folder[start - 1] != '\\') --start;
  size_t len = std::min(n - start, size - 1);
  memcpy(buf, folder + start, len);
  buf[len] = '\0';
  return buf;
}

char* cfg_CurrentFolder() {
  // With a null buffer and size 0, getcwd allocates as much as the path needs.
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) os_FailErrno(errno);
  return cwd;
}

int cfg_LoadDeviceConfig(const char* folder, void* record, int size, void* extra, int esize,
                         const char* ename, uint8_t* auto_enable, uint8_t* save_outputs,
                         uint8_t* save_by_tag, uint32_t* save_rate) {
  if (!folder || size < 0 || esize < 0 || (save_outputs && (!save_by_tag || !save_rate)))
    return os_Fail(winerr::INVALID_PARAMETER);
  // The extra file's name becomes part of a path: one plain name in the folder.
  if (extra && esize > 0 && ename && *ename && !cfgio_IsPlainName(ename, CFGIO_NAME_MAX))
    return os_Fail(winerr::INVALID_NAME);
  char device[256];
  xml_SetDevice(cfg_LastComponent(folder, device, sizeof device));
  xml_SetContext("Dev/Proc Config");
  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  // Functions the library lacks are null in f, hence the test before each use.
  ex_Bind(module, &f);

  std::string xml_path;
  struct stat st;
  // The tests run left to right, so the path is built and the file looked up only once the
  // library, the folder and the switch all allow XML.
  bool xml = f.DoXml && cfg_IsNotCurrentConfig(folder) && opt_ReadXML(folder) &&
             cfgio_Path(folder, "config.xml", &xml_path) == 0 && stat(xml_path.c_str(), &st) == 0;
  if (!xml) {
    int rc = dc_LoadBinary(folder, f, record, size, extra, esize, ename, auto_enable,
                           save_outputs, save_by_tag, save_rate);
    ex_Unload(module);
    return rc;
  }
  // An error left by an earlier call would make dc_Ok false and stop the load at its first step.
  xml_ClearError();
  dc_LoadXml(xml_path, f, record, size, extra, esize, auto_enable, save_outputs, save_by_tag,
             save_rate);
  ex_Unload(module);
  if (!dc_Ok()) return xml_ReportError();
  return 0;
}

int cfg_LoadDeviceRecord(const char* folder, void* record, int size, void* extra, int esize,
                         const char* ename) {
  return cfg_LoadDeviceConfig(folder, record, size, extra, esize, ename, nullptr, nullptr,
                              nullptr, nullptr);
}

int cfg_ReadDevice(void* record, int size) {
  char* cwd = cfg_CurrentFolder();
  if (!cwd) return -1;
  int rc = cfg_LoadDeviceRecord(cwd, record, size, nullptr, 0, nullptr);
  // Taken before the free, so that the loader's error is still the one the caller finds.
  OsErrorKeeper keep;
  free(cwd);
  return rc;
}

int cfg_LoadSaveSettings(uint8_t* save_outputs, uint8_t* save_by_tag, uint32_t* save_rate) {
  char* cwd = cfg_CurrentFolder();
  if (!cwd) return -1;
  // No record, extra block or AutoEnable is asked for, so in binary form only "saveconfig" is
  // opened.
  int rc = cfg_LoadDeviceConfig(cwd, nullptr, 0, nullptr, 0, nullptr, nullptr, save_outputs,
                                save_by_tag, save_rate);
  OsErrorKeeper keep;
  free(cwd);
  return rc;
}

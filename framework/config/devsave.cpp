#include "framework/config/devsave.h"

#include "framework/config/cfgio.h"
#include "framework/config/devcfg.h"
#include "framework/config/ex_contract.h"
#include "framework/config/extload.h"
#include "framework/config/history.h"
#include "framework/config/save_int.h"
#include "framework/config/xmldoc.h"
#include "framework/config/xsd.h"
#include "typedata/util/typed_mem.h"
#include "platform/winerr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The standard XML Schema instance namespace. The xsi prefix must be bound to it for
// xsi:schemaLocation to have its meaning.
const char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

// As in the loader, an error once set makes the later XML steps skip themselves.
bool ds_Ok() { return xml_GetError() >= 0; }

// SaveByTag and SaveRate are read whenever SaveOutputs is given, so they must come with it. Given
// without it, they are ignored.
int ds_CheckArgs(const char* folder, int size, int esize, const uint8_t* save_outputs,
                 const uint8_t* save_by_tag, const uint32_t* save_rate) {
  if (!folder || size < 0 || esize < 0 || (save_outputs && (!save_by_tag || !save_rate)))
    return os_Fail(winerr::INVALID_PARAMETER);
  return 0;
}

// Tells whether the extra file is to be written, which needs a name. The XML form has no such file
// and asks only for the block and its size.
bool ds_ExtraGiven(const void* extra, int esize, const char* ename) {
  return extra && esize > 0 && ename && *ename;
}

// Tells whether a descriptor's data covers need bytes after the library has had it. The callers
// allocate own with at least the type's size, so an unchanged pointer is enough. A block the
// library put in its place must prove itself by size: 100 bytes for a type of 120 is refused,
// since reading the leaves would run past its end.
bool ds_Holds(const ExDescriptor& d, const void* own, size_t need) {
  return d.data && (d.data == own || (d.size >= 0 && static_cast<size_t>(d.size) >= need));
}

// One setting of the process-wide instance as an element under Config.
void ds_WriteSetting(XmlNode* doc, XmlNode* config, const char* name) {
  // The value is taken from the shared instance, so the caller must store it there first. The text
  // goes back under the same tag.
  char* text = structs_ItemToText(&SaveSettingsType, name, cfg_SaveSettings(), "TEMPORARY");
  if (!text) {
    if (ds_Ok()) xml_SetError(-1, "Save settings cannot be converted");
    return;
  }
  XmlNode* el = xml_ReplaceOrAppendElement(doc, name, config);
  if (el) xml_CreateAndAddTextNode(doc, text, el);
  xml_ReleaseElement(doc, el);
  typed_mem_Release("TEMPORARY", text);
}

// The record and the extra block as the library converts them for config.xml, each handed to
// leaves(type, data, raw, size): the library converts copies; a type that describes more than
// the record reads zeros there, and only the leaves within the record (raw, size: the copy as it
// was before the conversion) count. report: the conversion's own failures (out of memory, data
// smaller than its type) set the XML error; the check before a save leaves them to the writer.
template <class Leaves>
void ds_ConvertForXml(const ExFunctions& f, const void* record, int size, const void* extra,
                      int esize, bool report, Leaves leaves) {
  const size_t n = static_cast<size_t>(size);
  void* rec = record ? sv_Copy(record, n, CFG_DEVICE_RECORD_MIN) : nullptr;
  if (record && !rec && report) xml_SetError(-1, "Out of memory");
  // A record of no bytes holds no field: nothing of it is written over the stored ones.
  if (rec && n && f.Get_Config_Type && ds_Ok()) {
    const StructsType* type = f.Get_Config_Type(rec, size);
    const size_t room = std::max(n, type ? static_cast<size_t>(type->size) : 0);
    void* work = sv_Copy(record, n, room);
    void* raw = sv_Copy(record, n, room);
    ExDescriptor desc = {size, work, 0};
    if (!work || !raw) {
      if (report) xml_SetError(-1, "Out of memory");
    } else {
      if (f.Undecorate_Config) f.Undecorate_Config(&desc);
      if (type && !ds_Holds(desc, work, type->size)) {
        if (report) xml_SetError(-1, "Configuration data smaller than its type");
      } else if (type) {
        leaves(type, desc.data, raw, n);
      }
    }
    ex_ReleaseDescriptor(&desc, work);
    free(raw);
  }
  if (extra && esize > 0 && f.Get_Config_Extra_Type && ds_Ok()) {
    const size_t en = static_cast<size_t>(esize);
    void* probe = sv_Copy(extra, en, en);
    const StructsType* type = probe ? f.Get_Config_Extra_Type(rec, size, probe, esize) : nullptr;
    const size_t room = std::max(en, type ? static_cast<size_t>(type->size) : 0);
    void* work = sv_Copy(extra, en, room);
    void* raw = sv_Copy(extra, en, room);
    ExDescriptor desc = {esize, work, 0};
    if (!probe || !work || !raw) {
      if (report) xml_SetError(-1, "Out of memory");
    } else {
      if (f.Undecorate_Config_Extra) f.Undecorate_Config_Extra(rec, size, &desc);
      if (type && !ds_Holds(desc, work, type->size)) {
        if (report) xml_SetError(-1, "Extra data smaller than its type");
      } else if (type) {
        leaves(type, desc.data, raw, en);
      }
    }
    ex_ReleaseDescriptor(&desc, work);
    free(raw);
    free(probe);
  }
  free(rec);
}

// What the loader would refuse in the config.xml about to be written, found before any file of
// the save is written: its path, and every leaf text of the record and the extra block, converted
// as the writer converts them. 0, or -1 with the text reported and 1465.
int ds_CheckXml(const char* folder, const ExFunctions& f, const void* record, int size,
                const void* extra, int esize) {
  char device[256];
  xml_SetDevice(cfg_LastComponent(folder, device, sizeof device));
  xml_SetContext("Dev/Proc Config");
  xml_ClearError();
  sv_CheckXmlPath(folder, "config.xml", CFGIO_PATH_MAX);
  ds_ConvertForXml(f, record, size, extra, esize, false,
                   [](const StructsType* type, void* data, void* raw, size_t within) {
                     sv_CheckLeaves(type, data, "<%s> %s", raw, within);
                   });
  if (!ds_Ok()) return xml_ReportError();
  return 0;
}

// config.xml, the folder's lock already held.
int ds_WriteXml(const char* user, const char* folder, const void* record, int size,
                const void* extra, int esize, const uint8_t* auto_enable,
                const uint8_t* save_outputs, const uint8_t* save_by_tag, const uint32_t* save_rate) {
  std::string path;
  char code[SV_CODE_SIZE];
  char ns[CFG_XML_NAMESPACE_MAX];
  if (sv_BeginXml(folder, "Dev/Proc Config", "config.xml", CFGIO_PATH_MAX, nullptr, &path, code,
                  ns) != 0)
    return -1;

  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);

  XmlNode* doc = xml_CreateDocument();
  XmlNode* root = nullptr;
  if (doc) {
    int rc = xml_Load(doc, path.c_str());
    if (rc == 1) {
      xml_ClearError();
      xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'");
      xml_CreateAndAddCommentNode(doc, "Created Automatically by Corvelle.");
      root = xml_CreateAndAddElement(doc, "Configs", doc);
      char location[CFG_XML_NAMESPACE_MAX + 64];
      snprintf(location, sizeof location, "%s ../SCHEMA/%.5s.xsd", ns, code);
      xml_CreateAndAddAttributeNode(doc, "xmlns:xsi", kXsiNamespace, root);
      xml_CreateAndAddAttributeNode(doc, "xmlns", ns, root);
      xml_CreateAndAddAttributeNode(doc, "xsi:schemaLocation", location, root);
    } else if (rc == 0) {
      root = xml_GetRoot(doc);
    }
  }
  XmlNode* config = xml_FindByName(root, "Config");
  if (!config && ds_Ok()) config = xml_CreateAndAddElement(doc, "Config", root);

  SaveSettings* s = cfg_SaveSettings();
  if (auto_enable && ds_Ok()) {
    s->AutoEnable = *auto_enable;
    ds_WriteSetting(doc, config, "AutoEnable");
  }
  if (save_outputs && ds_Ok()) {
    s->SaveOutputs = *save_outputs;
    s->SaveByTag = *save_by_tag;
    s->SaveRate = *save_rate;
    for (const char* name : {"SaveOutputs", "SaveByTag", "SaveRate"}) ds_WriteSetting(doc, config, name);
  }

  ds_ConvertForXml(f, record, size, extra, esize, true,
                   [&](const StructsType* type, void* data, void* raw, size_t within) {
                     sv_WriteLeaves(doc, config, type, data, true, raw, within);
                   });

  if (ds_Ok()) {
    xml_ReleaseElement(doc, config);
    xml_IndentTree(doc, root, 0);
    xml_ReleaseElement(doc, root);
    xml_Save(doc, path.c_str());
  }
  const bool ok = doc && ds_Ok();
  if (!ok) xml_ReportError();
  xml_ReleaseDocument(doc);
  ex_Unload(module);
  if (!ok) return os_Fail(winerr::XML_PARSE_ERROR);
  if (record) xsd_WriteConfigSchema(user, folder, record, size, extra, esize);
  return 0;
}

const char* ds_OnOff(unsigned v) { return v ? "ON" : "OFF"; }

// The state on disk before the save. The strings serve as byte buffers and may hold zero bytes;
// they stay empty for parts that are not being saved.
struct Stored {
  uint8_t auto_enable = 0, save_outputs = 0, save_by_tag = 0;
  uint32_t save_rate = 0;
  std::string record;  // size bytes
  std::string extra;   // esize bytes
};

// Opens the history itself, so callers need no order of calls. If it cannot be opened the line is
// dropped and the save is not affected. ds_Save closes it at the end.
void ds_Line(const char* user, const char* folder, const char* name, const char* o, const char* n) {
  if (hist_OpenIn(folder, 0)) hist_WriteLine(user, 0, name, o, n);
}

// The change history of one save: the stored settings, record and extra block against the new.
void ds_LogChanges(const char* user, const char* folder, const ExFunctions& f, const Stored& old,
                   const void* record, int size, const void* extra, int esize,
                   const uint8_t* auto_enable, const uint8_t* save_outputs,
                   const uint8_t* save_by_tag, const uint32_t* save_rate) {
  // Booleans compare by what they mean: 1 and 2 are both on.
  if (auto_enable && !old.auto_enable != !*auto_enable)
    ds_Line(user, folder, "AutoEnable", ds_OnOff(old.auto_enable), ds_OnOff(*auto_enable));
  if (save_outputs) {
    if (!old.save_outputs != !*save_outputs)
      ds_Line(user, folder, "SaveOutputs", ds_OnOff(old.save_outputs), ds_OnOff(*save_outputs));
    if (!old.save_by_tag != !*save_by_tag)
      ds_Line(user, folder, "SaveByTag", ds_OnOff(old.save_by_tag), ds_OnOff(*save_by_tag));
    // The rate is logged as a signed number, so 4294967295 appears as -1. The longest text,
    // -2147483648, needs 12 bytes with its terminator.
    if (old.save_rate != *save_rate) {
      char o[16], n[16];
      snprintf(o, sizeof o, "%d", static_cast<int32_t>(old.save_rate));
      snprintf(n, sizeof n, "%d", static_cast<int32_t>(*save_rate));
      ds_Line(user, folder, "SaveRate", o, n);
    }
  }

  const size_t n = static_cast<size_t>(size);
  void* rec = record ? sv_Copy(record, n, CFG_DEVICE_RECORD_MIN) : nullptr;
  // The stored record is copied as well, because the old extra block has to be undecorated
  // together with the record it belonged to.
  void* stored = record ? sv_Copy(old.record.data(), n, CFG_DEVICE_RECORD_MIN) : nullptr;
  // Equal bytes end the matter here, without asking the library for a type.
  if (rec && stored && f.Get_Config_Type && old.record.size() == n &&
      memcmp(record, old.record.data(), n) != 0) {
    const StructsType* type = f.Get_Config_Type(rec, size);
    if (type && hist_OpenIn(folder, 0)) {
      const size_t room = std::max(n, static_cast<size_t>(type->size));
      void* ow = sv_Copy(old.record.data(), n, room);
      void* nw = sv_Copy(record, n, room);
      // Old and new are undecorated separately and compared leaf by leaf; raw holds the new bytes
      // as given, with n as their true length without the padding.
      void* raw = sv_Copy(record, n, room);
      ExDescriptor od = {size, ow, 0};
      ExDescriptor nd = {size, nw, 0};
      if (ow && nw && raw) {
        if (f.Undecorate_Config) {
          f.Undecorate_Config(&od);
          f.Undecorate_Config(&nd);
        }
        // Both sides must cover the type, since each leaf is read from both. If either falls
        // short, no field is logged.
        if (ds_Holds(od, ow, type->size) && ds_Holds(nd, nw, type->size))
          sv_LogLeaves(user, 0, type, nd.data, od.data, raw, n);
      }
      ex_ReleaseDescriptor(&od, ow);
      ex_ReleaseDescriptor(&nd, nw);
      free(raw);
      hist_Close();
    }
  }

  const size_t en = static_cast<size_t>(esize);
  if (extra && old.extra.size() == en && en && f.Get_Config_Extra_Type &&
      memcmp(extra, old.extra.data(), en) != 0) {
    void* probe = sv_Copy(extra, en, en);
    const StructsType* type = probe ? f.Get_Config_Extra_Type(rec, size, probe, esize) : nullptr;
    if (type && hist_OpenIn(folder, 0)) {
      const size_t room = std::max(en, static_cast<size_t>(type->size));
      void* ow = sv_Copy(old.extra.data(), en, room);
      void* nw = sv_Copy(extra, en, room);
      void* raw = sv_Copy(extra, en, room);
      ExDescriptor od = {esize, ow, 0};
      ExDescriptor nd = {esize, nw, 0};
      if (ow && nw && raw) {
        if (f.Undecorate_Config_Extra) {
          // Each extra block goes with the record of its own time: the new one with rec, the old
          // one with stored. Either is null when no record is being saved.
          f.Undecorate_Config_Extra(rec, size, &nd);
          f.Undecorate_Config_Extra(stored, size, &od);
        }
        if (ds_Holds(od, ow, type->size) && ds_Holds(nd, nw, type->size))
          sv_LogLeaves(user, 0, type, nd.data, od.data, raw, en);
      }
      ex_ReleaseDescriptor(&od, ow);
      ex_ReleaseDescriptor(&nd, nw);
      free(raw);
      hist_Close();
    }
    free(probe);
  }
  free(rec);
  free(stored);
}

int ds_Save(const char* user, const char* folder, const void* record, int size, const void* extra,
            int esize, const char* ename, const uint8_t* auto_enable, const uint8_t* save_outputs,
            const uint8_t* save_by_tag, const uint32_t* save_rate) {
  const bool with_record = record && size > 0;
  const bool with_extra = ds_ExtraGiven(extra, esize, ename);
  std::string config_path, save_path, extra_path;
  // Only the paths of the files this save may write.
  if (((auto_enable || with_record) && sv_Path(folder, "config", CFGIO_PATH_MAX, &config_path) != 0) ||
      (save_outputs && sv_Path(folder, "saveconfig", CFGIO_PATH_MAX, &save_path) != 0) ||
      (with_extra && sv_Path(folder, ename, CFGIO_PATH_MAX, &extra_path) != 0))
    return -1;

  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);

  // The stored state, for the history only: when it cannot be read, the save goes on without.
  Stored old;
  bool history = hist_IsEnabledIn(folder) != 0;
  if (history) {
    try {
      if (with_record) old.record.assign(static_cast<size_t>(size), '\0');
      if (with_extra) old.extra.assign(static_cast<size_t>(esize), '\0');
    } catch (const std::bad_alloc&) {
      ex_Unload(module);
      return os_Fail(winerr::NOT_ENOUGH_MEMORY);
    }
    // A stored file the loader refuses is the save's to replace: no error to report.
    const int quiet = xml_SetQuiet(1);
    if (cfg_LoadDeviceConfig(folder, with_record ? old.record.data() : nullptr,
                             with_record ? size : 0, with_extra ? old.extra.data() : nullptr,
                             with_extra ? esize : 0, ename, auto_enable ? &old.auto_enable : nullptr,
                             save_outputs ? &old.save_outputs : nullptr,
                             save_outputs ? &old.save_by_tag : nullptr,
                             save_outputs ? &old.save_rate : nullptr) != 0)
      history = false;
    xml_SetQuiet(quiet);
  }

  const bool xml_folder = f.DoXml && cfg_IsNotCurrentConfig(folder);
  const int write_xml = opt_WriteXML(folder);
  if (xml_folder && write_xml >= 1 && ds_CheckXml(folder, f, record, size, extra, esize) != 0) {
    ex_Unload(module);
    return os_Fail(winerr::XML_PARSE_ERROR);
  }
  bool wrote = false;
  int rc = 0;
  if (!(xml_folder && write_xml >= 2)) {
    // "config" once: the AutoEnable byte and the record from offset 1.
    CfgioPatch config[2];
    int parts = 0;
    if (auto_enable) config[parts++] = {0, auto_enable, 1};
    if (with_record) config[parts++] = {1, record, static_cast<size_t>(size)};
    if (parts) {
      rc = cfgio_ReplacePatched(config_path.c_str(), config, parts);
      wrote = rc == 0;
    }
    if (rc == 0 && save_outputs) {
      unsigned char b[6] = {*save_outputs, *save_by_tag,
                            static_cast<unsigned char>(*save_rate & 0xFF),
                            static_cast<unsigned char>(*save_rate >> 8 & 0xFF),
                            static_cast<unsigned char>(*save_rate >> 16 & 0xFF),
                            static_cast<unsigned char>(*save_rate >> 24 & 0xFF)};
      const CfgioPatch patch = {0, b, sizeof b};
      rc = cfgio_ReplacePatched(save_path.c_str(), &patch, 1);
      wrote = wrote || rc == 0;
    }
    if (rc == 0 && with_extra) {
      int offset = 0;
      if (f.Get_Config_Extra_FileOffset) {
        void* probe = sv_Copy(extra, static_cast<size_t>(esize), static_cast<size_t>(esize));
        offset = probe ? f.Get_Config_Extra_FileOffset(probe, esize) : 0;
        free(probe);
        if (!probe) rc = os_Fail(winerr::NOT_ENOUGH_MEMORY);
      }
      if (rc == 0 && offset < 0) rc = os_Fail(winerr::NEGATIVE_SEEK);
      if (rc == 0) {
        const CfgioPatch patch = {static_cast<uint64_t>(offset), extra, static_cast<size_t>(esize)};
        rc = cfgio_ReplacePatched(extra_path.c_str(), &patch, 1);
        wrote = wrote || rc == 0;
      }
    }
  }
  if (rc == 0 && xml_folder && write_xml >= 1) {
    rc = ds_WriteXml(user, folder, record, size, extra, esize, auto_enable, save_outputs,
                     save_by_tag, save_rate);
    wrote = wrote || rc == 0;
  }
  if (rc == 0 && history)
    ds_LogChanges(user, folder, f, old, with_record ? record : nullptr, size,
                  with_extra ? extra : nullptr, esize, auto_enable, save_outputs, save_by_tag,
                  save_rate);
  hist_Close();
  ex_Unload(module);
  if (wrote) {
    OsErrorKeeper keep;
    cfg_TouchParentConfigOf(folder);
  }
  return rc;
}

}  // namespace

int cfg_SaveDeviceConfig(const char* user, const char* folder, const void* record, int size,
                         const void* extra, int esize, const char* ename,
                         const uint8_t* auto_enable, const uint8_t* save_outputs,
                         const uint8_t* save_by_tag, const uint32_t* save_rate) {
  if (ds_CheckArgs(folder, size, esize, save_outputs, save_by_tag, save_rate) != 0) return -1;
  if (ds_ExtraGiven(extra, esize, ename) && !cfgio_IsPlainName(ename, CFGIO_NAME_MAX))
    return os_Fail(winerr::INVALID_NAME);
  int lock = sv_LockFolder(folder);
  if (lock < 0) return -1;
  int rc = ds_Save(user, folder, record, size, extra, esize, ename, auto_enable, save_outputs,
                   save_by_tag, save_rate);
  cfgio_UnlockFolder(lock);
  return rc;
}

int cfg_SaveDeviceRecord(const char* user, const char* folder, const void* record, int size,
                         const void* extra, int esize, const char* ename) {
  return cfg_SaveDeviceConfig(user, folder, record, size, extra, esize, ename, nullptr, nullptr,
                              nullptr, nullptr);
}

int cfg_WriteDevice(const void* record, int size) {
  char* cwd = cfg_CurrentFolder();
  if (!cwd) return -1;
  int rc = cfg_SaveDeviceRecord(nullptr, cwd, record, size, nullptr, 0, nullptr);
  // Keeps the save's error from being changed by the free.
  OsErrorKeeper keep;
  free(cwd);
  return rc;
}

int cfg_WriteConfigXml(const char* user, const char* folder, const void* record, int size,
                       const void* extra, int esize, const uint8_t* auto_enable,
                       const uint8_t* save_outputs, const uint8_t* save_by_tag,
                       const uint32_t* save_rate) {
  if (ds_CheckArgs(folder, size, esize, save_outputs, save_by_tag, save_rate) != 0) return -1;
  int lock = sv_LockFolder(folder);
  if (lock < 0) return -1;
  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);
  int rc = ds_CheckXml(folder, f, record, size, extra, esize);
  {
    OsErrorKeeper keep;
    ex_Unload(module);
  }
  if (rc == 0)
    rc = ds_WriteXml(user, folder, record, size, extra, esize, auto_enable, save_outputs,
                     save_by_tag, save_rate);
  cfgio_UnlockFolder(lock);
  return rc;
}

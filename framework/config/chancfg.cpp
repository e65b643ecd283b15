#include "framework/config/chancfg.h"

#include "framework/config/cfgio.h"
#include "framework/config/chantype.h"
#include "framework/config/devcfg.h"
#include "framework/config/ex_contract.h"
#include "framework/config/extload.h"
#include "framework/config/xmldoc.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/timestamp.h"
#include "typedata/util/typed_mem.h"
#include "platform/winerr.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

bool cc_Ok() { return xml_GetError() >= 0; }

void cc_Error(const char* fmt, const char* a, const char* b) {
  char text[512];
  snprintf(text, sizeof text, fmt, a, b);
  xml_SetError(-1, text);
}

bool cc_Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int cc_KindOfText(const char* text) {
  if (strcmp(text, "AI") == 0) return 0;
  if (strcmp(text, "AO") == 0) return 2;
  if (strcmp(text, "CI") == 0) return 4;
  if (strcmp(text, "DI") == 0) return 1;
  return 3;
}

// Walks the extra block: the cursor never passes its end, whatever the library claims.
struct ExtraCursor {
  unsigned char* at;
  int remaining;
};

bool cc_Advance(ExtraCursor* c, int n, int number) {
  if (n < 0 || n > c->remaining) {
    char num[16];
    snprintf(num, sizeof num, "%d", number);
    cc_Error("Channel #%s extra data exceeds its block%s", num, "");
    return false;
  }
  c->at += n;
  c->remaining -= n;
  return true;
}

// Leaf path lists of the types met during one load. A type whose shape does not depend on its
// data (no pointers, variable arrays or unions) has the same paths for every channel: they are
// listed once per load, not once per channel. Kept for one load only: a library's type records
// go with the library.
struct PathList {
  const StructsType* type;
  const StructsType* part;  // the device part in force when it was listed
  std::vector<std::string> paths;
  std::vector<const char*> names;         // paths[i].c_str()
  std::shared_ptr<XmlNameSet> set;        // the paths prepared for the element look-ups
  bool all_names = true;                  // every path is an XML name
  std::vector<const StructsType*> leaf;   // fixed shapes: each path's type record and offset
  std::vector<size_t> offset;
};
using PathCache = std::vector<PathList>;

bool cc_FixedShape(const StructsType* type, int depth = 0) {
  if (!type || depth > 32) return false;
  switch (type->tclass) {
    case STRUCTS_TYPE_PRIMITIVE: return true;
    case STRUCTS_TYPE_FIXEDARRAY:
      return cc_FixedShape(static_cast<const StructsType*>(type->args[0].ptr), depth + 1);
    case STRUCTS_TYPE_STRUCTURE:
      for (const auto* f = static_cast<const StructsField*>(type->args[0].ptr); f && f->name; ++f)
        if (!cc_FixedShape(f->type, depth + 1)) return false;
      return true;
    default: return false;
  }
}

// The leaf paths of type over data; null when they cannot be listed.
const PathList* cc_ListPaths(const StructsType* type, const StructsType* part, void* data,
                             PathCache* cache) {
  for (const PathList& p : *cache)
    if (p.type == type && p.part == part) return &p;
  char** list = nullptr;
  int n = structs_ListPaths(type, data, &list, "TEMPORARY");
  if (n < 0) return nullptr;
  PathList entry;
  entry.type = type;
  entry.part = part;
  entry.paths.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    entry.paths.emplace_back(list[i]);
    typed_mem_Release("TEMPORARY", list[i]);
  }
  typed_mem_Release("TEMPORARY", list);
  if (cc_FixedShape(type)) {
    // Every record of this shape has its items at the same offsets: look them up once.
    for (const std::string& p : entry.paths) {
      void* at = data;
      const StructsType* leaf = structs_LookupItem(type, p.c_str(), &at, 0);
      entry.leaf.push_back(leaf);
      entry.offset.push_back(
          leaf ? static_cast<size_t>(static_cast<char*>(at) - static_cast<char*>(data)) : 0);
    }
  } else {
    // A shape that follows the data is listed anew for every channel, in one scratch entry.
    entry.type = nullptr;
  }
  if (!cache->empty() && cache->back().type == nullptr) cache->back() = std::move(entry);
  else cache->push_back(std::move(entry));
  // The texts' addresses are taken where they stay: in the kept entry.
  PathList& kept = cache->back();
  kept.names.clear();
  for (const std::string& p : kept.paths) kept.names.push_back(p.c_str());
  kept.all_names = true;
  for (const char* name : kept.names)
    if (!xml_IsName(name)) kept.all_names = false;
  kept.set.reset(xml_PrepareNames(kept.names.data(), static_cast<int>(kept.names.size())),
                 xml_ReleaseNames);
  if (!kept.set) return nullptr;
  return &kept;
}

// Parses every leaf of the type over data from the channel's elements. fmt: the parse error text.
// An element taken is removed when a later pass over the same channel must not see it again
// (consume); else it goes with the channel.
void cc_ParseLeaves(XmlNode* channel, const StructsType* type, const StructsType* part, void* data,
                    const char* fmt, std::string* list, PathCache* cache, bool consume) {
  const PathList* pl = cc_ListPaths(type, part, data, cache);
  if (!pl) {
    xml_SetError(-1, "Channel type cannot be listed");
    return;
  }
  const size_t n = pl->paths.size();
  std::vector<XmlNode*> found(n);
  // All items XML names (the rule): their elements are found in one pass. Else each is looked
  // up on its own, up to the first that no file can hold.
  const bool each = pl->all_names;
  if (each && n && xml_FindEachByName(channel, pl->set.get(), found.data()) != 0) return;
  for (size_t i = 0; i < n && cc_Ok(); ++i) {
    // No file can hold an element of that name: refused, never silently left at its default.
    if (!each && !xml_IsName(pl->names[i])) {
      cc_Error(fmt, pl->names[i], "Not a valid XML name");
      break;
    }
    XmlNode* el = each ? found[i] : xml_FindByName(channel, pl->names[i]);
    if (!el) continue;
    const char* path = pl->names[i];
    char* text = xml_getText(el);
    char ebuf[256];
    int rc = !pl->leaf.empty() && pl->leaf[i]
                 ? structs_LeafFromText(pl->leaf[i], text ? text : "",
                                        static_cast<char*>(data) + pl->offset[i], ebuf, sizeof ebuf)
                 : structs_ItemFromText(type, path, text ? text : "", data, ebuf, sizeof ebuf);
    free(text);
    if (!cc_Ok()) break;
    if (rc != 0) {
      cc_Error(fmt, path, ebuf);
      break;
    }
    *list += path;
    *list += ',';
    if (consume) xml_RemoveChild(channel, el);
  }
}

int cc_LoadBinary(const char* folder, int kind, ChannelRecord* recs, int first, int count,
                  void* extra, int esize, const char* ename) {
  if (recs && count > 0) {
    std::string path;
    if (cfgio_Path(folder, shm_SectionName(kind), &path) != 0) return -1;
    int fd = cfgio_OpenRead(path.c_str());
    if (fd < 0) return -1;
    int rc = cfgio_ReadExact(fd, recs, size_t{CHANNEL_RECORD_SIZE} * static_cast<size_t>(count),
                             TIMESTAMP_SIZE + uint64_t{CHANNEL_RECORD_SIZE} * static_cast<uint64_t>(first));
    cfgio_Close(fd);
    if (rc != 0) return -1;
  }
  if (extra && esize > 0 && ename && *ename) {
    std::string path;
    if (cfgio_Path(folder, ename, &path) != 0) return -1;
    int fd = cfgio_OpenRead(path.c_str());
    // A missing file is an empty block; any other failure leaves the caller's block as it was.
    if (fd < 0 && os_GetLastError() != winerr::FILE_NOT_FOUND) return -1;
    memset(extra, 0, static_cast<size_t>(esize));
    if (fd < 0) return 0;
    long got = cfgio_ReadUpTo(fd, extra, static_cast<size_t>(esize), 0);
    cfgio_Close(fd);
    if (got < 0) return -1;
  }
  return 0;
}

void cc_LoadXml(const std::string& path, const ExFunctions& f, int kind, ChannelRecord* recs,
                int first, int count, void* extra, int esize) {
  if (xml_Initialize() != 0) return;
  XmlNode* doc = xml_CreateDocument();
  if (!doc) return;
  XmlNode* root = nullptr;
  if (xml_Load(doc, path.c_str()) == 0) {
    root = xml_GetRoot(doc);
    if (!root) xml_SetError(-1, "Root Element <Channels> not found");
  }
  ExtraCursor cursor = {static_cast<unsigned char*>(extra), extra ? esize : 0};
  PathCache paths;
  const bool with_extra = extra && esize > 0 && f.Get_Channel_Extra_Type && f.Get_Channel_Extra_Size;

  for (int i = 0; i < count && cc_Ok() && recs; ++i) {
    const int index = first + i;
    const int number = index + 1;
    char num[16];
    snprintf(num, sizeof num, "%d", number);
    xml_SetContext("");
    ChannelRecord work{};
    std::string list = ",";
    XmlNode* channel = xml_FindByAttribute(root, "Channel", "id", num);
    if (!cc_Ok()) break;

    if (!channel) {
      if (i == 0) {
        cc_Error("Channel id=%s Not Found", num, "");
        break;
      }
      // A later channel missing from the file: a zero record of the table's kind.
      memset(&recs[i], 0, sizeof recs[i]);
      recs[i].bytes[CHAN_A(type)] = static_cast<unsigned char>(kind);
      if (with_extra) {
        if (f.Get_Channel_Extra_Type(kind, index, &recs[i]) && f.Decorate_Channel_Extra) {
          ExDescriptor desc = {cursor.remaining, cursor.at, 0};
          f.Decorate_Channel_Extra(kind, index, &recs[i], &desc);
          ex_ReleaseDescriptor(&desc, nullptr);
        }
        cc_Advance(&cursor, f.Get_Channel_Extra_Size(kind, index, &recs[i], cursor.at), number);
      }
      continue;
    }

    int type = kind;
    if (XmlNode* t = xml_FindByName(channel, "Type")) {
      char* text = xml_getText(t);
      type = cc_KindOfText(text ? text : "");
      free(text);
    }
    work.bytes[CHAN_A(type)] = static_cast<unsigned char>(type);
    StructsType* view = chtype_View(type);
    char context[64];
    snprintf(context, sizeof context, "%s Channel #%d", shm_SectionName(type), number);
    xml_SetContext(context);
    const StructsType* part = chtype_SetDevicePart(
        type, f.Get_Channel_Hw_Type ? f.Get_Channel_Hw_Type(kind, index, &work) : nullptr);
    // The extra type's items come from what the view left of the channel.
    cc_ParseLeaves(channel, view, part, &work, " <%s> %s", &list, &paths, with_extra);

    if (cc_Ok()) {
      if (f.Decorate_Channel_Hw) {
        ExDescriptor desc = {static_cast<int32_t>(CHANNEL_RECORD_SIZE), &work, 0};
        f.Decorate_Channel_Hw(kind, index, &desc);
      }
      cfg_CheckRequired(list.c_str(), &work);
      char ebuf[EX_ERROR_SIZE] = "";
      if (cc_Ok() && f.Validate_Chan &&
          f.Validate_Chan(list.c_str(), &work, ebuf, EX_ERROR_SIZE) == -1) {
        ex_TerminateError(ebuf);
        xml_SetError(-1, ebuf);
      }
      // Stored also when a rule or the library refused it.
      recs[i] = work;
    }

    if (cc_Ok() && with_extra) {
      void* target = f.Get_Channel_Extra_Struct ? f.Get_Channel_Extra_Struct(kind) : nullptr;
      const bool in_block = target == nullptr;
      if (in_block) target = cursor.at;
      const StructsType* etype = f.Get_Channel_Extra_Type(kind, index, &recs[i]);
      if (etype) {
        if (in_block && (!target || etype->size > static_cast<uint32_t>(cursor.remaining))) {
          cc_Error("Channel #%s extra data exceeds its block%s", num, "");
        } else {
          cc_ParseLeaves(channel, etype, nullptr, target, "<%s>  %s", &list, &paths, false);
        }
        if (cc_Ok()) {
          ExDescriptor desc = {cursor.remaining, cursor.at, 0};
          if (f.Decorate_Channel_Extra) f.Decorate_Channel_Extra(kind, index, &recs[i], &desc);
          char ebuf[EX_ERROR_SIZE] = "";
          if (f.Validate_Chan_Extra &&
              f.Validate_Chan_Extra(list.c_str(), &work, cursor.at, cursor.remaining, ebuf,
                                    EX_ERROR_SIZE) == -1) {
            ex_TerminateError(ebuf);
            xml_SetError(-1, ebuf);
          }
          ex_ReleaseDescriptor(&desc, nullptr);
        }
      }
      int n = f.Get_Channel_Extra_Size(kind, index, &recs[i], cursor.at);
      if (cc_Ok()) cc_Advance(&cursor, n, number);
    }
    xml_RemoveChild(root, channel);
  }
  xml_ReleaseDocument(doc);
}

int cc_Reload(int kind, ChannelTableHeader* header, void* extra, int esize, const char* ename,
              bool with_extra) {
  if (!header) return os_Fail(winerr::INVALID_PARAMETER);
  char* cwd = cfg_CurrentFolder();
  if (!cwd) return -1;
  std::string folder(cwd);
  free(cwd);

  const char* sec = shm_SectionName(kind);
  std::string path;
  std::string xml_name = std::string(sec) + ".xml";
  if (opt_ReadXML(".") && ex_SupportsXml(folder.c_str()) && cc_Exists(xml_name))
    path = xml_name;
  else
    path = sec;

  int fd = cfgio_OpenRead(path.c_str());
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    cfgio_Close(fd);
    return os_FailErrno(err);
  }
  cfgio_Close(fd);
  TimeStamp stamp = cfg_FileStamp(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

  TimeStamp old;
  time_Load(reinterpret_cast<unsigned char*>(header) + offsetof(ChannelTableHeader, time), &old);
  const bool complete_extra = extra && esize > 0 && ename && *ename;
  if (util_CompareKeyIndex(&stamp, &old) == 0 && !(with_extra && complete_extra)) return 0;

  void* conf = tbl_Conf(header->code);
  if (!conf) return os_Fail(winerr::FILE_NOT_FOUND);
  // Only the table's own header names its configuration: a header that is not the one of the
  // table its code names (rewritten, or a copy) would have the file loaded into another table.
  if (tbl_Header(header->code) != header) return os_Fail(winerr::INVALID_PARAMETER);
  uint16_t count = le_LoadU16(reinterpret_cast<unsigned char*>(header) +
                              offsetof(ChannelTableHeader, count));

  // Read whole first: a failed or short read never leaves a torn table in the section.
  std::vector<ChannelRecord> recs(count ? count : 1);
  int rc = with_extra ? cfg_LoadChannelConfig(folder.c_str(), kind, recs.data(), 0, count, extra,
                                              esize, ename)
                      : cfg_LoadChannelConfig(folder.c_str(), kind, recs.data(), 0, count,
                                              nullptr, 0, nullptr);
  if (rc != 0) return -1;
  uint32_t bytes = uint32_t{CHANNEL_RECORD_SIZE} * count;
  if (bytes && shm_WriteTable(conf, recs.data(), bytes, 0) != 0) return -1;
  time_Store(reinterpret_cast<unsigned char*>(header) + offsetof(ChannelTableHeader, time), &stamp);
  shm_Notify(conf, 0);
  return static_cast<int>(bytes);
}

}  // namespace

TimeStamp cfg_FileStamp(int64_t seconds, int64_t nanoseconds) {
  // The calendar fields of the file time in UTC, as the stamp of the table takes them.
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  TimeStamp out{};
  if (!gmtime_r(&t, &tm)) return out;
  SystemTime sys = {static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                    static_cast<uint16_t>(tm.tm_wday), static_cast<uint16_t>(tm.tm_mday),
                    static_cast<uint16_t>(tm.tm_hour), static_cast<uint16_t>(tm.tm_min),
                    static_cast<uint16_t>(tm.tm_sec), static_cast<uint16_t>(nanoseconds / 1000000)};
  time_FromSystemTime(&sys, &out);
  return out;
}

// The channel kinds that have a section name; any other is refused before a name is formed.
static bool cc_KindOk(int kind) { return kind >= 0 && kind <= 6; }

int cfg_ReloadIfChanged(int kind, ChannelTableHeader* header) {
  if (!cc_KindOk(kind)) return os_Fail(winerr::INVALID_PARAMETER);
  return cc_Reload(kind, header, nullptr, 0, nullptr, false);
}

int cfg_ReloadIfChangedExtra(int kind, ChannelTableHeader* header, void* extra, int esize,
                             const char* ename) {
  if (!cc_KindOk(kind)) return os_Fail(winerr::INVALID_PARAMETER);
  return cc_Reload(kind, header, extra, esize, ename, true);
}

int cfg_ReadChannels(int kind, ChannelRecord* recs, int first, int count) {
  char* cwd = cfg_CurrentFolder();
  if (!cwd) return -1;
  int rc = cfg_LoadChannelConfig(cwd, kind, recs, first, count, nullptr, 0, nullptr);
  OsErrorKeeper keep;
  free(cwd);
  return rc;
}

int cfg_LoadChannelConfig(const char* folder, int kind, ChannelRecord* recs, int first, int count,
                          void* extra, int esize, const char* ename) {
  if (!folder || !cc_KindOk(kind) || first < 0 || count < 0 || esize < 0 ||
      static_cast<int64_t>(first) + count > INT32_MAX)
    return os_Fail(winerr::INVALID_PARAMETER);
  // The extra file's name becomes part of a path: one plain name in the folder.
  if (extra && esize > 0 && ename && *ename && !cfgio_IsPlainName(ename, CFGIO_NAME_MAX))
    return os_Fail(winerr::INVALID_NAME);
  char device[256];
  xml_SetDevice(cfg_LastComponent(folder, device, sizeof device));
  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);

  std::string xml_path;
  bool xml = f.DoXml && opt_ReadXML(folder) &&
             cfgio_Path(folder, (std::string(shm_SectionName(kind)) + ".xml").c_str(), &xml_path) == 0 &&
             cc_Exists(xml_path);
  if (!xml) {
    int rc = cc_LoadBinary(folder, kind, recs, first, count, extra, esize, ename);
    ex_Unload(module);
    return rc;
  }
  xml_ClearError();
  cc_LoadXml(xml_path, f, kind, recs, first, count, extra, esize);
  ex_Unload(module);
  if (!cc_Ok()) return xml_ReportError();
  return 0;
}

// Whether ",name," stands in the list (searched without allocating: it runs for every item of
// every channel).
static bool cc_Listed(const char* elements, const char* name) {
  if (!elements || !name) return false;
  const size_t n = strlen(name);
  char needle[128];
  if (n + 3 <= sizeof needle) {
    needle[0] = ',';
    memcpy(needle + 1, name, n);
    needle[n + 1] = ',';
    needle[n + 2] = '\0';
    return strstr(elements, needle) != nullptr;
  }
  for (const char* p = strstr(elements, name); p; p = strstr(p + 1, name))
    if (p > elements && p[-1] == ',' && p[n] == ',') return true;
  return false;
}

int cfg_RequireElement(const char* elements, const char* name) {
  if (cc_Listed(elements, name)) return 0;
  cc_Error("<%s> Required", name, "");
  return -1;
}

// The names of an element list by their length, found in one pass: the required-element rules
// look up some forty names in the list of every channel. A list it cannot hold, or a name it
// does not take, is searched as text instead.
struct ElementIndex {
  static constexpr size_t kMaxLength = 64;
  static constexpr size_t kMaxNames = 512;
  const char* list = nullptr;
  bool whole = true;
  int16_t head[kMaxLength];
  int16_t next[kMaxNames];
  uint32_t at[kMaxNames];
};

static void ei_Build(ElementIndex* x, const char* list) {
  x->list = list;
  std::fill(std::begin(x->head), std::end(x->head), int16_t{-1});
  if (!list) return;
  size_t n = 0;
  // Only a name between two commas is listed.
  for (const char* p = strchr(list, ','); p;) {
    const char* name = p + 1;
    const char* end = strchr(name, ',');
    if (!end) break;
    const size_t len = static_cast<size_t>(end - name);
    if (len >= ElementIndex::kMaxLength || n == ElementIndex::kMaxNames ||
        static_cast<uint64_t>(name - list) > UINT32_MAX) {
      x->whole = false;
      return;
    }
    x->at[n] = static_cast<uint32_t>(name - list);
    x->next[n] = x->head[len];
    x->head[len] = static_cast<int16_t>(n);
    ++n;
    p = end;
  }
}

static bool ei_Listed(const ElementIndex* x, const char* name) {
  const size_t n = name ? strlen(name) : 0;
  if (!x->whole || !x->list || n == 0 || n >= ElementIndex::kMaxLength || memchr(name, ',', n))
    return cc_Listed(x->list, name);
  for (int i = x->head[n]; i >= 0; i = x->next[i])
    if (memcmp(x->list + x->at[i], name, n) == 0) return true;
  return false;
}

int cfg_CheckRequired(const char* elements, const ChannelRecord* rec) {
  ElementIndex index;
  ei_Build(&index, elements);
  auto need = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (ei_Listed(&index, n)) continue;
      cc_Error("<%s> Required", n, "");
      return false;
    }
    return true;
  };
  const uint32_t flags = chan_Flags(rec);
  if (!need({"Enable"})) return -1;
  if (!(flags & CHAN_A_ENABLE)) return 0;
  if (!need({"Tag", "Description", "Type", "ErrorAlarmEnable"})) return -1;
  const bool digital = chan_IsDigital(rec);
  if (flags & (digital ? CHAN_D_ERROR_ALARM_ENABLE : CHAN_A_ERROR_ALARM_ENABLE))
    if (!need({"ErrorAlarmDriveCommon", "ErrorAlarmPriority", "ErrorAlarmDelay"})) return -1;

  if (digital) {
    if (!need({"EventEnable"})) return -1;
    if ((flags & CHAN_D_EVENT_ENABLE) && !need({"EventState"})) return -1;
    if (!need({"LowStateText", "HighStateText", "AlarmEnable"})) return -1;
    if ((flags & CHAN_D_ALARM_ENABLE) &&
        !need({"AlarmDriveCommon", "AlarmState", "AlarmPriority", "AlarmDelay", "AlarmText"}))
      return -1;
    return 0;
  }

  if (!need({"EventEnable"})) return -1;
  if (flags & CHAN_A_EVENT_ENABLE) {
    if (!need({"LowEventLimit", "HighEventLimit"})) return -1;
    float low = le_LoadF32(rec->bytes + CHAN_A(low_event_limit));
    float high = le_LoadF32(rec->bytes + CHAN_A(high_event_limit));
    if (low > high) {
      xml_SetError(-1, "LowEventLimiit > HighEventLimit");
      return -1;
    }
  }
  if (!need({"Units", "MaximumUnits", "MinimumUnits", "ReferenceEnable", "SigChangeEnable"}))
    return -1;
  if ((flags & CHAN_A_SIG_CHANGE_ENABLE) && !need({"SigChangeValue"})) return -1;
  if (!need({"ScalingEnable"})) return -1;
  if ((flags & CHAN_A_SCALING_ENABLE) && !need({"Gain", "Offset"})) return -1;
  if (!need({"LowAlarmEnable"})) return -1;
  if (flags & CHAN_A_LOW_ALARM_ENABLE) {
    if (!need({"LowAlarmDriveCommon", "LowAlarmLimit", "LowWarningEnable"})) return -1;
    if ((flags & CHAN_A_LOW_WARNING_ENABLE) && !need({"LowWarningLimit"})) return -1;
    if (!need({"LowAlarmDeadbandEnable"})) return -1;
    if ((flags & CHAN_A_LOW_ALARM_DEADBAND_ENABLE) && !need({"LowAlarmDeadband"})) return -1;
    if (!need({"LowAlarmPriority", "LowAlarmDelay", "LowAlarmText"})) return -1;
  }
  if (!need({"HighAlarmEnable"})) return -1;
  if (flags & CHAN_A_HIGH_ALARM_ENABLE) {
    if (!need({"HighAlarmDriveCommon", "HighAlarmLimit", "HighWarningEnable"})) return -1;
    if ((flags & CHAN_A_HIGH_WARNING_ENABLE) && !need({"HighWarningLimit"})) return -1;
    if (!need({"HighAlarmDeadbandEnable"})) return -1;
    if ((flags & CHAN_A_HIGH_ALARM_DEADBAND_ENABLE) && !need({"HighAlarmDeadband"})) return -1;
    if (!need({"HighAlarmPriority", "HighAlarmDelay", "HighAlarmText"})) return -1;
  }
  return 0;
}

int cfg_ValidateChanWithConfig(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4, intptr_t p5,
                               intptr_t p6, intptr_t p7) {
  char* cwd = cfg_CurrentFolder();
  if (!cwd) return -1;
  char device[256];
  xml_SetDevice(cfg_LastComponent(cwd, device, sizeof device));
  free(cwd);
  // The driver code is the folder's name cut at its last underscore, taken as it is: no
  // renamed codes and no data processor's library stand in for it here.
  std::string code(device);
  size_t underscore = code.rfind('_');
  if (underscore != std::string::npos) code.resize(underscore);
  void* module = nullptr;
  {
    OsErrorKeeper keep;  // no library is no failure
    module = ex_LoadDriverLibrary(code.c_str());
  }
  if (!module) return 0;
  ExFunctions f;
  ex_Bind(module, &f);
  int rc = 0;
  if (f.ValidateChanWithConfig) {
    char ebuf[EX_ERROR_SIZE] = "";
    if (f.ValidateChanWithConfig(p1, p2, p3, p4, p5, p6, p7, ebuf, EX_ERROR_SIZE) == -1) {
      ex_TerminateError(ebuf);
      xml_SetError(-1, ebuf);
      rc = xml_ReportError();
    }
  }
  ex_Unload(module);
  return rc;
}

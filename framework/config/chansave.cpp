#include "framework/config/chansave.h"

#include "framework/config/cfgio.h"
#include "framework/config/chancfg.h"
#include "framework/config/chantype.h"
#include "framework/config/devcfg.h"
#include "framework/config/ex_contract.h"
#include "framework/config/extload.h"
#include "framework/config/history.h"
#include "framework/config/save_int.h"
#include "framework/config/xmldoc.h"
#include "framework/config/xsd.h"
#include "framework/shm/directory.h"
#include "framework/sys/timestamp.h"
#include "platform/winerr.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kXmlPathMax = 255;  // characters of "<folder>\<sec>.xml"
constexpr size_t kCalcExtraPerChannel = 2048;
const char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

bool cs_Ok() { return xml_GetError() >= 0; }

// fmt must hold exactly one %d, which takes the channel number counted from 1. Setting the error
// makes cs_Ok false, and that ends the channel loop and prevents the save.
void cs_ChannelError(const char* fmt, int number) {
  char text[256];
  snprintf(text, sizeof text, fmt, number);
  xml_SetError(-1, text);
}

// The sum is formed in 64 bits, so it cannot overflow in the test itself. Keeping first + count
// within INT32_MAX also keeps the later index + 1 of the last channel in range.
int cs_CheckArgs(const char* folder, int kind, int first, int count, int esize) {
  if (!folder || kind < 0 || kind > 6 || first < 0 || count < 0 || esize < 0 ||
      static_cast<int64_t>(first) + count > INT32_MAX)
    return os_Fail(winerr::INVALID_PARAMETER);
  return 0;
}

bool cs_ExtraGiven(const void* extra, int esize, const char* ename) {
  return extra && esize > 0 && ename && *ename;
}

// A library's replacement data must hold what its type describes.
bool cs_Holds(const ExDescriptor& d, const void* own, size_t need) {
  // Data still at own is accepted without looking at the size, because the caller made that buffer
  // large enough. Only a replaced pointer has to prove its size, and a negative size is refused
  // before the cast could make it huge.
  return d.data && (d.data == own || (d.size >= 0 && static_cast<size_t>(d.size) >= need));
}

// 1 when an element's (local) name belongs to a channel view: one of its fields, or a leaf
// inside one ("Analogue.ValueType" of a library's device part).
bool cs_IsViewName(const char* name) {
  const char* colon = strrchr(name, ':');
  const char* local = colon ? colon + 1 : name;
  for (const StructsType* view : {&AnalogueRecordType, &DigitalRecordType})
    for (auto* fl = static_cast<const StructsField*>(view->args[0].ptr); fl->name; ++fl) {
      const size_t n = strlen(fl->name);
      if (strncmp(local, fl->name, n) == 0 && (local[n] == '\0' || local[n] == '.')) return true;
    }
  return false;
}

// An updated channel's elements of either view go: they are written again from the record as
// it is now, so none of a former Type or device part stays. The other elements (foreign, extra
// data) are kept in kept, in their order.
void cs_DropViewElements(XmlNode* channel, std::vector<XmlNode*>* kept) {
  for (XmlNode* c = xml_FirstChild(channel); c && cs_Ok();) {
    XmlNode* next = xml_NextSibling(c);
    char* name = xml_getName(c);
    if (name && cs_IsViewName(name))
      xml_RemoveChild(channel, c);
    else if (name && name[0] != '#')
      kept->push_back(c);
    free(name);
    c = next;
  }
}

// The library never sees the caller's extra block: its cursor walks a copy. Empty without an
// extra block or without the library's functions for one.
std::vector<unsigned char> cs_ExtraBlock(const ExFunctions& f, const void* extra, int esize) {
  if (!(extra && esize > 0 && f.Get_Channel_Extra_Size && f.Get_Channel_Extra_Type)) return {};
  const unsigned char* p = static_cast<const unsigned char*>(extra);
  return std::vector<unsigned char>(p, p + esize);
}

// One channel as the library converts it for the XML form: its view's leaves handed to
// view_leaves(view, data), then, with an extra block, its extra data's to extra_leaves(type,
// data), the cursor at walking the block's copy (it never passes the block's end). The library
// converts copies; extra data that does not lie in the block reads as zeros. report: the
// conversion's own failures (out of memory, data smaller than its type, extra data beyond the
// block) set the XML error; the check before a save leaves them to the writer.
template <class ViewLeaves, class ExtraLeaves>
void cs_ConvertChannel(const ExFunctions& f, int kind, int index, const ChannelRecord& rec,
                       std::vector<unsigned char>* block, size_t* at, bool report,
                       ViewLeaves view_leaves, ExtraLeaves extra_leaves) {
  const int number = index + 1;
  ChannelRecord work = rec;
  const int type = work.bytes[CHAN_A(type)];
  const StructsType* hw = f.Get_Channel_Hw_Type ? f.Get_Channel_Hw_Type(kind, index, &work) : nullptr;
  ExDescriptor desc = {static_cast<int32_t>(CHANNEL_RECORD_SIZE), &work, 0};
  if (hw && f.Undecorate_Channel_Hw) f.Undecorate_Channel_Hw(kind, index, &desc);
  // Set right before use: every unload of a library puts the device parts back.
  chtype_SetDevicePart(type, hw);
  if (!cs_Holds(desc, &work, CHANNEL_RECORD_SIZE)) {
    if (report) cs_ChannelError("Channel #%d record data smaller than its type", number);
  } else {
    view_leaves(chtype_View(type), desc.data);
  }
  ex_ReleaseDescriptor(&desc, nullptr);

  if (block->empty() || !cs_Ok()) return;
  ChannelRecord copy = rec;
  const size_t remaining = block->size() - *at;
  int size = f.Get_Channel_Extra_Size(kind, index, &copy, block->data() + *at);
  const StructsType* etype = f.Get_Channel_Extra_Type(kind, index, &copy);
  if (size < 0) {
    if (report) cs_ChannelError("Channel #%d extra data exceeds its block", number);
  } else if (etype) {
    const size_t n = static_cast<size_t>(size);
    void* own = sv_Copy(n <= remaining ? block->data() + *at : nullptr, n <= remaining ? n : 0,
                        std::max<size_t>(n, etype->size));
    ExDescriptor ed = {size, own, 0};
    if (!own) {
      if (report) xml_SetError(-1, "Out of memory");
    } else {
      if (f.Undecorate_Channel_Extra) f.Undecorate_Channel_Extra(kind, index, &copy, &ed);
      if (!cs_Holds(ed, own, etype->size)) {
        if (report) cs_ChannelError("Channel #%d extra data smaller than its type", number);
      } else {
        extra_leaves(etype, ed.data);
      }
    }
    ex_ReleaseDescriptor(&ed, own);
  }
  if (size > 0) *at += std::min(static_cast<size_t>(size), remaining);
}

// What the loader would refuse in the XML file about to be written, found before any file of the
// save is written: its path, and every leaf text of the records and their extra data, converted
// as the writer converts them. 0, or -1 with the text reported and 1465.
int cs_CheckXml(const char* folder, const ExFunctions& f, int kind, const ChannelRecord* recs,
                int first, int count, const void* extra, int esize) {
  char device[256];
  xml_SetDevice(cfg_LastComponent(folder, device, sizeof device));
  xml_SetContext("");
  xml_ClearError();
  sv_CheckXmlPath(folder, (std::string(shm_SectionName(kind)) + ".xml").c_str(), kXmlPathMax);

  std::vector<unsigned char> block = cs_ExtraBlock(f, extra, esize);
  size_t at = 0;
  for (int i = 0; recs && i < count && cs_Ok(); ++i) {
    const int index = first + i;
    const char* sec = shm_SectionName(recs[i].bytes[CHAN_A(type)]);
    char context[64];
    snprintf(context, sizeof context, "%s Channel #%d", sec ? sec : "", index + 1);
    xml_SetContext(context);
    cs_ConvertChannel(
        f, kind, index, recs[i], &block, &at, false,
        [](const StructsType* view, void* data) { sv_CheckLeaves(view, data, " <%s> %s", nullptr, 0); },
        [](const StructsType* etype, void* data) { sv_CheckLeaves(etype, data, "<%s>  %s", nullptr, 0); });
  }
  if (!cs_Ok()) return xml_ReportError();
  return 0;
}

// The XML file, the folder's lock already held.
int cs_WriteXml(const char* user, const char* folder, int kind, const ChannelRecord* recs,
                int first, int count, const void* extra, int esize, int update) {
  const char* sec = shm_SectionName(kind);
  std::string path;
  char code[SV_CODE_SIZE];
  char ns[CFG_XML_NAMESPACE_MAX];
  const std::string file = std::string(sec) + ".xml";
  if (sv_BeginXml(folder, "", file.c_str(), kXmlPathMax, sec, &path, code, ns) != 0) return -1;

  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);

  XmlNode* doc = xml_CreateDocument();
  XmlNode* root = nullptr;
  bool fresh = !update;
  if (doc && update) {
    int rc = xml_Load(doc, path.c_str());
    if (rc == 1) {
      fresh = true;
    } else if (rc == 0) {
      root = xml_GetRoot(doc);
    }
  }
  if (doc && fresh) {
    xml_ClearError();
    xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'");
    xml_CreateAndAddCommentNode(doc, "Created Automatically by Corvelle.");
    root = xml_CreateAndAddElement(doc, "Channels", doc);
    char location[CFG_XML_NAMESPACE_MAX + 64];
    snprintf(location, sizeof location, "%s ../SCHEMA/%.5s_%s.xsd", ns, code, sec);
    xml_CreateAndAddAttributeNode(doc, "xmlns:xsi", kXsiNamespace, root);
    xml_CreateAndAddAttributeNode(doc, "xmlns", ns, root);
    xml_CreateAndAddAttributeNode(doc, "xsi:schemaLocation", location, root);
  }

  std::vector<unsigned char> block = cs_ExtraBlock(f, extra, esize);
  size_t at = 0;

  for (int i = 0; recs && i < count && cs_Ok(); ++i) {
    const int index = first + i;
    const int number = index + 1;
    char context[64];
    snprintf(context, sizeof context, "%s Channel #%d", chan_KindTitle(recs[i].bytes[CHAN_A(type)]), i + 1);
    xml_SetContext(context);

    char num[16];
    snprintf(num, sizeof num, "%d", number);
    XmlNode* channel = update ? xml_FindByAttribute(root, "Channel", "id", num) : nullptr;
    std::vector<XmlNode*> kept;
    if (channel) cs_DropViewElements(channel, &kept);
    if (!channel && cs_Ok()) {
      channel = xml_CreateAndAddElement(doc, "Channel", root);
      xml_CreateAndAddAttributeNode(doc, "id", num, channel);
    }
    cs_ConvertChannel(
        f, kind, index, recs[i], &block, &at, true,
        [&](const StructsType* view, void* data) {
          sv_WriteLeaves(doc, channel, view, data, update != 0, nullptr, 0);
          // The kept elements follow the record's, as the extra data's elements do in a new file.
          for (XmlNode* k : kept) xml_AppendChildToParent(k, channel);
        },
        [&](const StructsType* etype, void* data) {
          sv_WriteLeaves(doc, channel, etype, data, update != 0, nullptr, 0);
        });
    xml_ReleaseElement(doc, channel);
  }

  if (cs_Ok()) {
    xml_IndentTree(doc, root, 0);
    xml_ReleaseElement(doc, root);
    xml_Save(doc, path.c_str());
  }
  const bool ok = doc && cs_Ok();
  if (!ok) xml_ReportError();
  xml_ReleaseDocument(doc);
  ex_Unload(module);
  if (!ok) return os_Fail(winerr::XML_PARSE_ERROR);
  if (recs && count > 1) xsd_WriteChannelSchema(user, folder, kind, recs, 0, count);
  return 0;
}

// The change history of one save: the old records and extra block against the new ones.
void cs_LogChanges(const char* user, const char* folder, const ExFunctions& f, int kind, const ChannelRecord* recs,
                   const ChannelRecord* old, int first, int count, const void* extra, int esize,
                   const unsigned char* old_extra, size_t old_esize) {
  bool changed = recs && old && memcmp(recs, old, size_t{CHANNEL_RECORD_SIZE} * count) != 0;
  if (extra && old_extra)
    changed = changed || static_cast<size_t>(esize) != old_esize ||
              memcmp(extra, old_extra, old_esize) != 0;
  if (!changed || !hist_OpenIn(folder, kind + 1)) return;

  // Both walks use copies: the library's calls never reach the caller's block.
  std::vector<unsigned char> nb, ob;
  const bool with_extra = extra && old_extra && f.Get_Channel_Extra_Size && f.Get_Channel_Extra_Type;
  if (with_extra) {
    nb.assign(static_cast<const unsigned char*>(extra), static_cast<const unsigned char*>(extra) + esize);
    ob.assign(old_extra, old_extra + old_esize);
  }
  size_t nat = 0, oat = 0;
  bool extra_ok = with_extra;

  for (int i = 0; recs && old && i < count; ++i) {
    const int index = first + i;
    const int number = index + 1;
    const ChannelRecord& o = old[i];
    const ChannelRecord& n = recs[i];
    if (memcmp(&o, &n, sizeof o) != 0) {
      ChannelRecord oc = o, nc = n;
      // The lowest bit of Type picks the view. Types 0 and 2 differ by 2, which leaves that bit
      // clear, so the records are compared directly; 0 and 1 differ in it, and the old copy is
      // rebuilt for the new view.
      if ((oc.bytes[CHAN_A(type)] ^ nc.bytes[CHAN_A(type)]) & 1) {
        // Between the views only the first tag and description parts and the Enable bit carry over.
        const uint32_t enable = chan_Flags(&o) & CHAN_A_ENABLE;
        // Clears bytes 28 to 215, whose meaning depends on the view, and leaves tag1, desc1 and
        // the type byte. Enable is put back afterwards; its mask is 0x0001 in both views.
        memset(oc.bytes + CHAN_A(flags), 0, CHANNEL_RECORD_SIZE - CHAN_A(flags));
        oc.bytes[CHAN_A(type)] = nc.bytes[CHAN_A(type)];
        chan_SetFlags(&oc, enable);
      }
      const int type = nc.bytes[CHAN_A(type)];
      ChannelRecord probe = nc;
      const StructsType* hw = f.Get_Channel_Hw_Type ? f.Get_Channel_Hw_Type(kind, index, &probe) : nullptr;
      ExDescriptor od = {static_cast<int32_t>(CHANNEL_RECORD_SIZE), &oc, 0};
      ExDescriptor nd = {static_cast<int32_t>(CHANNEL_RECORD_SIZE), &nc, 0};
      if (hw && f.Undecorate_Channel_Hw) {
        // Both sides pass through the same conversion, so that the leaves compared have the same
        // form.
        f.Undecorate_Channel_Hw(kind, index, &od);
        f.Undecorate_Channel_Hw(kind, index, &nd);
      }
      chtype_SetDevicePart(type, hw);
      if (cs_Holds(od, &oc, CHANNEL_RECORD_SIZE) && cs_Holds(nd, &nc, CHANNEL_RECORD_SIZE))
        sv_LogLeaves(user, number, chtype_View(type), nd.data, od.data, nullptr, 0);
      ex_ReleaseDescriptor(&od, nullptr);
      ex_ReleaseDescriptor(&nd, nullptr);
    }

    // Once a size did not fit, the start of later channels' extra data is unknown. Their records
    // are still compared, but their extra data are skipped.
    if (!extra_ok) continue;
    ChannelRecord nr = n, orr = o;
    const size_t nrem = nb.size() - nat, orem = ob.size() - oat;
    // Old and new data may differ in size for the same channel, so each block has a size call and
    // a cursor of its own.
    int nsize = f.Get_Channel_Extra_Size(kind, index, &nr, nb.data() + nat);
    int osize = f.Get_Channel_Extra_Size(kind, index, &orr, ob.data() + oat);
    // Sizes the blocks cannot hold end the walk: nothing is read beyond them.
    if (nsize < 0 || osize < 0 || static_cast<size_t>(nsize) > nrem ||
        static_cast<size_t>(osize) > orem) {
      extra_ok = false;
      continue;
    }
    if (nsize != osize || memcmp(nb.data() + nat, ob.data() + oat, static_cast<size_t>(nsize)) != 0) {
      if (const StructsType* etype = f.Get_Channel_Extra_Type(kind, index, &nr)) {
        void* oown = sv_Copy(ob.data() + oat, static_cast<size_t>(osize), etype->size);
        void* nown = sv_Copy(nb.data() + nat, static_cast<size_t>(nsize), etype->size);
        ExDescriptor od = {osize, oown, 0};
        ExDescriptor nd = {nsize, nown, 0};
        if (oown && nown) {
          if (f.Undecorate_Channel_Extra) {
            f.Undecorate_Channel_Extra(kind, index, &orr, &od);
            f.Undecorate_Channel_Extra(kind, index, &nr, &nd);
          }
          if (cs_Holds(od, oown, etype->size) && cs_Holds(nd, nown, etype->size))
            sv_LogLeaves(user, number, etype, nd.data, od.data, nullptr, 0);
        }
        ex_ReleaseDescriptor(&od, oown);
        ex_ReleaseDescriptor(&nd, nown);
      }
    }
    // Both cursors move on even when the data were equal; otherwise the next channel would be read
    // from the wrong place.
    nat += static_cast<size_t>(nsize);
    oat += static_cast<size_t>(osize);
  }
  hist_Close();
}

// Compares only the first four characters, ignoring ASCII case, so "CALC2" matches as well. A
// shorter code fails at its terminating zero, before anything behind it is read.
bool cs_IsCalc(const char* folder) {
  char code[64];
  if (cfg_DriverCode(folder, code, sizeof code) != 0) return false;
  const char* want = "calc";
  for (int i = 0; i < 4; ++i) {
    char c = code[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

int cs_Save(const char* user, const char* folder, int kind, const ChannelRecord* recs, int first,
            int count, const void* extra, int esize, const char* ename, int update) {
  const bool with_recs = recs && count > 0;
  const bool with_extra = cs_ExtraGiven(extra, esize, ename);
  std::string bin_path, extra_path;
  if (sv_Path(folder, shm_SectionName(kind), CFGIO_PATH_MAX, &bin_path) != 0) return -1;
  if (with_extra && sv_Path(folder, ename, CFGIO_PATH_MAX, &extra_path) != 0) return -1;

  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);

  // The stored state, for the history only: when it cannot be read, the save goes on without.
  std::vector<ChannelRecord> old;
  std::vector<unsigned char> old_extra;
  bool history = hist_IsEnabledIn(folder) != 0;
  if (history) {
    try {
      if (with_recs) old.assign(static_cast<size_t>(count), ChannelRecord{});
      if (with_extra)
        old_extra.assign(cs_IsCalc(folder) ? kCalcExtraPerChannel * static_cast<size_t>(count)
                                           : static_cast<size_t>(esize), 0);
    } catch (const std::bad_alloc&) {
      ex_Unload(module);
      return os_Fail(winerr::NOT_ENOUGH_MEMORY);
    }
    if (old_extra.size() > INT32_MAX) old_extra.clear();
    // A stored file the loader refuses is the save's to replace: no error to report.
    const int quiet = xml_SetQuiet(1);
    if (cfg_LoadChannelConfig(folder, kind, with_recs ? old.data() : nullptr, first,
                              with_recs ? count : 0, old_extra.empty() ? nullptr : old_extra.data(),
                              static_cast<int>(old_extra.size()), ename) != 0)
      history = false;
    xml_SetQuiet(quiet);
  }

  bool wrote = false;
  int rc = 0;
  const int write_xml = opt_WriteXML(folder);
  if (f.DoXml && write_xml >= 1 &&
      cs_CheckXml(folder, f, kind, recs, first, count, extra, esize) != 0) {
    ex_Unload(module);
    return os_Fail(winerr::XML_PARSE_ERROR);
  }
  if (!(f.DoXml && write_xml >= 2)) {
    if (with_recs) {
      unsigned char stamp[TIMESTAMP_SIZE];
      TimeStamp now;
      time_Now(&now);
      time_Store(stamp, &now);
      const CfgioPatch patches[] = {
          {0, stamp, sizeof stamp},
          {TIMESTAMP_SIZE + uint64_t{CHANNEL_RECORD_SIZE} * static_cast<uint64_t>(first), recs,
           size_t{CHANNEL_RECORD_SIZE} * static_cast<size_t>(count)}};
      rc = cfgio_ReplacePatched(bin_path.c_str(), patches, 2);
      wrote = rc == 0;
    }
    if (rc == 0 && with_extra) {
      const CfgioPatch patch = {0, extra, static_cast<size_t>(esize)};
      rc = cfgio_ReplacePatched(extra_path.c_str(), &patch, 1);
      wrote = wrote || rc == 0;
    }
  }
  if (rc == 0 && f.DoXml && write_xml >= 1) {
    rc = cs_WriteXml(user, folder, kind, recs, first, count, extra, esize, update);
    wrote = wrote || rc == 0;
  }
  if (rc == 0 && history)
    cs_LogChanges(user, folder, f, kind, recs, with_recs ? old.data() : nullptr, first, count,
                  with_extra ? extra : nullptr, esize,
                  old_extra.empty() ? nullptr : old_extra.data(), old_extra.size());
  hist_Close();
  ex_Unload(module);
  if (wrote) {
    OsErrorKeeper keep;
    cfg_TouchParentConfigOf(folder);
  }
  return rc;
}

}  // namespace

int cfg_SaveChannelConfig(const char* user, const char* folder, int kind, const ChannelRecord* recs,
                          int first, int count, const void* extra, int esize, const char* ename,
                          int update) {
  if (cs_CheckArgs(folder, kind, first, count, esize) != 0) return -1;
  if (cs_ExtraGiven(extra, esize, ename) && !cfgio_IsPlainName(ename, CFGIO_NAME_MAX))
    return os_Fail(winerr::INVALID_NAME);
  int lock = sv_LockFolder(folder);
  if (lock < 0) return -1;
  int rc = cs_Save(user, folder, kind, recs, first, count, extra, esize, ename, update);
  cfgio_UnlockFolder(lock);
  return rc;
}

int cfg_UpdateChannelConfig(const char* user, const char* folder, int kind,
                            const ChannelRecord* recs, int first, int count, const void* extra,
                            int esize, const char* ename) {
  return cfg_SaveChannelConfig(user, folder, kind, recs, first, count, extra, esize, ename, 1);
}

int cfg_RewriteChannelConfig(const char* user, const char* folder, int kind,
                             const ChannelRecord* recs, int first, int count, const void* extra,
                             int esize, const char* ename) {
  return cfg_SaveChannelConfig(user, folder, kind, recs, first, count, extra, esize, ename, 0);
}

// Updates the current folder without a user name or extra block. The folder string is owned here
// and freed after the save, with the save's error code kept across free.
int cfg_WriteChannels(int kind, const ChannelRecord* recs, int first, int count) {
  char* cwd = cfg_CurrentFolder();
  if (!cwd) return -1;
  int rc = cfg_UpdateChannelConfig(nullptr, cwd, kind, recs, first, count, nullptr, 0, nullptr);
  OsErrorKeeper keep;
  free(cwd);
  return rc;
}

int cfg_WriteChannelXml(const char* user, const char* folder, int kind, const ChannelRecord* recs,
                        int first, int count, const void* extra, int esize, int update) {
  if (cs_CheckArgs(folder, kind, first, count, esize) != 0) return -1;
  int lock = sv_LockFolder(folder);
  if (lock < 0) return -1;
  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);
  int rc = cs_CheckXml(folder, f, kind, recs, first, count, extra, esize);
  {
    OsErrorKeeper keep;
    ex_Unload(module);
  }
  if (rc == 0) rc = cs_WriteXml(user, folder, kind, recs, first, count, extra, esize, update);
  cfgio_UnlockFolder(lock);
  return rc;
}

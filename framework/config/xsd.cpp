#include "framework/config/xsd.h"

#include "framework/config/cfgio.h"
#include "framework/config/chanrec.h"
#include "framework/config/chantype.h"
#include "framework/config/devcfg.h"
#include "framework/config/ex_contract.h"
#include "framework/config/extload.h"
#include "framework/config/save_int.h"
#include "framework/shm/directory.h"
#include "platform/security.h"
#include "typedata/util/typed_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

namespace {

const char kXsNs[] = "http://www.w3.org/2001/XMLSchema";
const char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";
const char kContext[] = "Creating Schema";
constexpr size_t kPathMax = 259;

bool xs_Ok() { return xml_GetError() >= 0; }

// --- leaf content ---

void xs_AddFacet(XmlNode* doc, XmlNode* restriction, const char* facet, const char* value) {
  XmlNode* f = xml_CreateAndAddElement(doc, facet, restriction);
  xml_CreateAndAddAttributeNode(doc, "value", value, f);
}

void xs_AddWords(XmlNode* doc, XmlNode* restriction, const StructsIdEntry* words) {
  for (const StructsIdEntry* w = words; w && w->name && xs_Ok(); ++w)
    xs_AddFacet(doc, restriction, "xs:enumeration", w->name);
}

void xs_AddMaxLength(XmlNode* doc, XmlNode* restriction, uint32_t length) {
  char text[16];
  snprintf(text, sizeof text, "%u", length);
  xs_AddFacet(doc, restriction, "xs:maxLength", text);
}

const char* xs_SizeClassBase(uintptr_t sclass, bool is_unsigned) {
  switch (sclass) {
    case 0: case 4: return is_unsigned ? "xs:unsignedByte" : "xs:byte";
    case 1: case 5: return is_unsigned ? "xs:unsignedShort" : "xs:short";
    case 2: case 6: return is_unsigned ? "xs:unsignedInt" : "xs:int";
    case 3: case 7: return is_unsigned ? "xs:unsignedLong" : "xs:long";
    default: return nullptr;
  }
}

// The words a boolean writes: the saved texts must be among the enumeration.
void xs_AddBooleanWords(XmlNode* doc, XmlNode* restriction, const StructsType* t) {
  static const char* const kPairs[][2] = {
      {"False", "True"}, {"No", "Yes"}, {"Off", "On"}, {"Disabled", "Enabled"}, {"0", "1"}};
  uintptr_t pair = t->args[1].num;
  if (pair >= sizeof kPairs / sizeof kPairs[0]) pair = 2;
  xs_AddFacet(doc, restriction, "xs:enumeration", kPairs[pair][0]);
  xs_AddFacet(doc, restriction, "xs:enumeration", kPairs[pair][1]);
}

// A number leaf: xs:float and xs:double spell NaN and the infinities "NaN", "INF" and "-INF",
// the writer "nan", "-nan", "inf" and "-inf", so the schema takes the writer's words beside the
// number type. An infinite float is never written (the loader refuses it); a double may be.
void xs_AddNumberUnion(XmlNode* doc, XmlNode* simple, const char* base) {
  static const char* const kWords[] = {"nan", "-nan", "inf", "-inf"};
  const size_t words = strcmp(base, "xs:double") == 0 ? 4 : 2;
  XmlNode* u = xml_CreateAndAddElement(doc, "xs:union", simple);
  xml_CreateAndAddAttributeNode(doc, "memberTypes", base, u);
  XmlNode* texts = xml_CreateAndAddElement(doc, "xs:simpleType", u);
  XmlNode* r = xml_CreateAndAddElement(doc, "xs:restriction", texts);
  xml_CreateAndAddAttributeNode(doc, "base", "xs:string", r);
  for (size_t i = 0; i < words && xs_Ok(); ++i) xs_AddFacet(doc, r, "xs:enumeration", kWords[i]);
  xml_ReleaseElement(doc, r);
  xml_ReleaseElement(doc, texts);
  xml_ReleaseElement(doc, u);
}

// The xs:simpleType content of a leaf type. A type without a facet form of its own still gets a
// base (xs:double for a double, xs:string otherwise): an empty xs:simpleType or a restriction
// without base is no valid schema.
void xs_AddSimpleContent(XmlNode* doc, XmlNode* simple, const StructsType* t) {
  const char* name = t->name ? t->name : "";
  const char* base = "xs:string";
  bool is_int = strcasecmp(name, "int") == 0, is_uint = strcasecmp(name, "uint") == 0;
  if (is_int || is_uint) {
    base = xs_SizeClassBase(t->args[0].num, is_uint);
    if (!base) base = "xs:string";
  } else if (strcasecmp(name, "float") == 0) {
    base = t->args[0].num == 0 ? "xs:float" : "xs:double";
  } else if (strcasecmp(name, "double") == 0) {
    base = "xs:double";
  }
  if (strcmp(base, "xs:float") == 0 || strcmp(base, "xs:double") == 0) {
    xs_AddNumberUnion(doc, simple, base);
    return;
  }
  XmlNode* r = xml_CreateAndAddElement(doc, "xs:restriction", simple);
  xml_CreateAndAddAttributeNode(doc, "base", base, r);
  if (strcasecmp(name, "id") == 0) {
    xs_AddWords(doc, r, static_cast<const StructsIdEntry*>(t->args[0].ptr));
  } else if (strcasecmp(name, "bitfield") == 0) {
    xs_AddWords(doc, r, static_cast<const StructsIdEntry*>(t->args[2].ptr));
  } else if (strcasecmp(name, "boolean") == 0) {
    xs_AddBooleanWords(doc, r, t);
  } else if (strcasecmp(name, "chanconfignstring") == 0 || strcasecmp(name, "fixedstring") == 0 ||
             strcasecmp(name, "linktagnstring") == 0) {
    xs_AddMaxLength(doc, r, t->size);
  } else if (strcasecmp(name, "fixeddata") == 0) {
    xs_AddMaxLength(doc, r, 2 * t->size);
  } else if (strcasecmp(name, "time") == 0) {
    xs_AddMaxLength(doc, r, 19);
  } else if (strcasecmp(name, "stime") == 0) {
    xs_AddMaxLength(doc, r, 9);
  }
  xml_ReleaseElement(doc, r);
}

// A default instance of a type to walk its leaves. Types that refuse a whole-record init (the
// channel views) are walked over zeros.
struct Scratch {
  const StructsType* type = nullptr;
  std::vector<unsigned char> bytes;
  bool initialised = false;

  explicit Scratch(const StructsType* t) : type(t), bytes(t->size ? t->size : 1, 0) {
    if (t->init && t->init(t, bytes.data()) == 0) {
      initialised = true;
    } else {
      std::fill(bytes.begin(), bytes.end(), 0);
    }
  }
  ~Scratch() {
    if (initialised && type->uninit) type->uninit(type, bytes.data());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// --- the common head ---

// The document with the declaration, the comment and the root xs:schema for namespace ns with
// the prefix declaration prefix ("xmlns:<code>" or "xmlns:<code>_<kind>").
XmlNode* xs_Head(XmlNode* doc, const char* prefix, const char* ns) {
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8' standalone='yes'");
  xml_CreateAndAddCommentNode(doc, "Created Automatically by Corvelle.");
  XmlNode* root = xml_CreateElement(doc, "xs:schema");
  xml_CreateAndAddAttributeNode(doc, "xmlns:xs", kXsNs, root);
  xml_CreateAndAddAttributeNode(doc, "xmlns:xsi", kXsiNs, root);
  xml_CreateAndAddAttributeNode(doc, prefix, ns, root);
  xml_CreateAndAddAttributeNode(doc, "targetNamespace", ns, root);
  // The files' elements below the root inherit its default namespace.
  xml_CreateAndAddAttributeNode(doc, "elementFormDefault", "qualified", root);
  return root;
}

// "<name>" with a complexType, returning the complexType.
XmlNode* xs_ComplexElement(XmlNode* doc, XmlNode* parent, const char* name) {
  XmlNode* el = xml_CreateAndAddElement(doc, "xs:element", parent);
  xml_CreateAndAddAttributeNode(doc, "name", name, el);
  XmlNode* complex = xml_CreateAndAddElement(doc, "xs:complexType", el);
  xml_ReleaseElement(doc, el);
  return complex;
}

XmlNode* xs_Sequence(XmlNode* doc, XmlNode* parent, const char* min, const char* max) {
  XmlNode* seq = xml_CreateAndAddElement(doc, "xs:sequence", parent);
  if (min) xml_CreateAndAddAttributeNode(doc, "minOccurs", min, seq);
  if (max) xml_CreateAndAddAttributeNode(doc, "maxOccurs", max, seq);
  return seq;
}

// The SCHEMA folder beside the configuration folder; false with "Invalid Pathname" set when the
// folder text has no separator.
bool xs_SchemaFolder(const char* folder, std::string* out) {
  std::string f = folder ? folder : "";
  while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  size_t sep = f.find_last_of("/\\");
  if (sep == std::string::npos) {
    xml_SetError(-1, "Invalid Pathname");
    return false;
  }
  if (cfgio_Path(f.substr(0, sep).c_str(), "SCHEMA", out) != 0) {
    xml_SetError(-1, "Invalid Pathname");
    return false;
  }
  return true;
}

// Creates the SCHEMA folder and saves the schema in it; a failure leaves the wrapper's text.
void xs_Save(XmlNode* doc, XmlNode* root, const std::string& schema_folder, const char* file) {
  xml_AppendChildToParent(root, doc);
  xml_IndentTree(doc, root, 0);
  xml_ReleaseElement(doc, root);
  if (!xs_Ok()) return;
  std::string path = schema_folder + "/" + file;
  // The folder is shared by every configuration beside it: used only when nobody else may swap
  // what lies in it, and written under its own lock, so two saves of different folders never
  // meet in it and the temporaries found there are dead savers' only.
  int lock = -1;
  if (os_UseFolders(schema_folder.c_str(), schema_folder.c_str(), true) == 0)
    lock = sv_LockFolder(schema_folder.c_str());
  if (lock < 0) {
    xml_SetSaveError(path.c_str(), static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(errno) & 0xFFFFu)));
    return;
  }
  xml_Save(doc, path.c_str());
  cfgio_UnlockFolder(lock);
}

// The steps every schema starts with: 0 to go on, 1 when nothing is to be written, -1 when the
// XML state is set. The device and context labels are set; code receives the driver code.
int xs_Begin(const char* folder, char* code, size_t code_size, std::string* schema_folder) {
  if (!folder) {
    xml_ClearError();
    xml_SetDevice("");
    xml_SetContext(kContext);
    xml_SetError(-1, "Invalid Pathname");
    return -1;
  }
  if (opt_WriteXML(folder) == 0) return 1;
  char device[256];
  xml_ClearError();
  xml_SetDevice(cfg_LastComponent(folder, device, sizeof device));
  xml_SetContext(kContext);
  if (xml_Initialize() != 0) return -1;
  if (!xs_SchemaFolder(folder, schema_folder)) return -1;
  if (strlen(folder) > kPathMax) {
    xml_SetError(-1, "Pathname too long");
    return -1;
  }
  if (cfg_DriverCode(folder, code, code_size) != 0) {
    xml_SetError(-1, "Invalid Driver Code");
    return -1;
  }
  return 0;
}

}  // namespace

int xsd_AddFields(XmlNode* doc, XmlNode* parent, const StructsType* type, int first, int limit) {
  if (!doc || !parent || !type || !xs_Ok()) return -1;
  Scratch scratch(type);
  char** paths = nullptr;
  int n = structs_ListPaths(type, scratch.bytes.data(), &paths, "TEMPORARY");
  if (n < 0) {
    xml_SetError(xmlerr::FAIL, "Type cannot be listed");
    return xml_GetError();
  }
  const int listed = n;
  if (limit > 0 && limit < n) n = limit;
  for (int i = first < 0 ? 0 : first; i < n; ++i) {
    const char* path = paths[i];
    void* data = scratch.bytes.data();
    const StructsType* leaf = structs_LookupItem(type, path, &data, 0);
    if (!leaf) {
      xml_SetError(xmlerr::FAIL, "Item cannot be looked up");
    } else if (!xml_IsName(path)) {
      // An element of that name could never be written, so no schema may promise one.
      xml_SetError(xmlerr::FAIL, "Not a valid XML name");
    } else {
      XmlNode* el = xml_CreateAndAddElement(doc, "xs:element", parent);
      xml_CreateAndAddAttributeNode(doc, "name", path, el);
      XmlNode* simple = xml_CreateAndAddElement(doc, "xs:simpleType", el);
      xs_AddSimpleContent(doc, simple, leaf);
      xml_ReleaseElement(doc, simple);
      xml_ReleaseElement(doc, el);
    }
    if (!xs_Ok()) {
      std::string message = xml_GetMessage();
      char text[512];
      snprintf(text, sizeof text, "<%s> %s", path, message.c_str());
      xml_SetError(xml_GetError(), text);
      break;
    }
  }
  for (int i = 0; i < listed; ++i) typed_mem_Release("TEMPORARY", paths[i]);
  typed_mem_Release("TEMPORARY", paths);
  return xml_GetError();
}

int xsd_WriteConfigSchema(const char*, const char* folder, const void* record, int size,
                          const void* extra, int esize) {
  char code[kPathMax + 1];
  std::string schema_folder;
  int begin = xs_Begin(folder, code, sizeof code, &schema_folder);
  if (begin > 0) return 0;
  if (begin == 0 && (size < 0 || esize < 0)) {
    xml_SetError(xmlerr::INVALID_ARG, "Invalid Record Size");
    begin = -1;
  }
  if (begin < 0) return xml_ReportError();

  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);
  char ns[CFG_XML_NAMESPACE_MAX];
  if (cfg_XmlNamespace(folder, code, nullptr, ns, sizeof ns) != 0)
    xml_SetError(-1, "Namespace too long");
  XmlNode* doc = xs_Ok() ? xml_CreateDocument() : nullptr;
  if (doc) {
    std::string prefix = "xmlns:" + std::string(code).substr(0, 5);
    XmlNode* root = xs_Head(doc, prefix.c_str(), ns);
    XmlNode* configs = xs_ComplexElement(doc, root, "Configs");
    XmlNode* seq = xs_Sequence(doc, configs, "1", "2");
    XmlNode* config = xs_ComplexElement(doc, seq, "Config");
    // Each setting and field at most once, in any order, each optional: a save passes only what
    // it changes, and an update appends what the file did not hold yet.
    XmlNode* all = xml_CreateAndAddElement(doc, "xs:all", config);
    xsd_AddFields(doc, all, &SaveSettingsType, 0, 0);
    // The device part of the library is described over the caller's bytes, never changed.
    std::vector<unsigned char> rec_copy(record && size > 0 ? static_cast<size_t>(size) : 0);
    if (!rec_copy.empty()) memcpy(rec_copy.data(), record, rec_copy.size());
    std::vector<unsigned char> extra_copy(extra && esize > 0 ? static_cast<size_t>(esize) : 0);
    if (!extra_copy.empty()) memcpy(extra_copy.data(), extra, extra_copy.size());
    void* rec_arg = rec_copy.empty() ? nullptr : rec_copy.data();
    void* extra_arg = extra_copy.empty() ? nullptr : extra_copy.data();
    if (record && f.Get_Config_Type && xs_Ok()) {
      if (const StructsType* t = f.Get_Config_Type(rec_arg, size))
        xsd_AddFields(doc, all, t, 0, 0);
    }
    if (extra && f.Get_Config_Extra_Type && xs_Ok()) {
      if (const StructsType* t = f.Get_Config_Extra_Type(rec_arg, size, extra_arg, esize))
        xsd_AddFields(doc, all, t, 0, 0);
    }
    for (XmlNode* leaf = xml_FirstChild(all); leaf && xs_Ok(); leaf = xml_NextSibling(leaf))
      xml_CreateAndAddAttributeNode(doc, "minOccurs", "0", leaf);
    xml_ReleaseElement(doc, all);
    xml_ReleaseElement(doc, config);
    xml_ReleaseElement(doc, seq);
    xml_ReleaseElement(doc, configs);
    std::string file = std::string(code).substr(0, 5) + ".xsd";
    xs_Save(doc, root, schema_folder, file.c_str());
    xml_ReleaseDocument(doc);
  }
  ex_Unload(module);
  if (!xs_Ok()) return xml_ReportError();
  return 0;
}

int xsd_WriteChannelSchema(const char*, const char* folder, int kind, const void*, int, int) {
  const char* kind_name = kind >= 0 && kind <= 6 ? shm_SectionName(kind) : nullptr;
  char code[kPathMax + 1];
  std::string schema_folder;
  int begin = xs_Begin(folder, code, sizeof code, &schema_folder);
  if (begin > 0) return 0;
  if (begin == 0 && !kind_name) {
    xml_SetError(xmlerr::INVALID_ARG, "Invalid Channel Kind");
    begin = -1;
  }
  if (begin < 0) return xml_ReportError();

  void* module = ex_LoadExtensionDll(folder);
  ExFunctions f;
  ex_Bind(module, &f);
  char ns[CFG_XML_NAMESPACE_MAX];
  if (cfg_XmlNamespace(folder, code, kind_name, ns, sizeof ns) != 0)
    xml_SetError(-1, "Namespace too long");
  XmlNode* doc = xs_Ok() ? xml_CreateDocument() : nullptr;
  if (doc) {
    std::string qualified = std::string(code).substr(0, 5) + "_" + kind_name;
    XmlNode* root = xs_Head(doc, ("xmlns:" + qualified).c_str(), ns);
    // An analogue-input file of a mixed library holds digital inputs too. The diagnostics file
    // of kinds 5 and 6 holds digital and analogue rows, whichever kind writes it: both groups,
    // named after their view.
    std::vector<int> kinds = {kind};
    if (kind == 0 && f.Get_Mixed_Channel_Type && f.Get_Mixed_Channel_Type() == 1) kinds = {0, 1};
    const bool diagnostics = kind == 5 || kind == 6;
    if (diagnostics) kinds = {6, 5};
    std::vector<std::string> groups;
    for (int k : kinds) {
      if (!xs_Ok()) break;
      const char letter = diagnostics ? ((k & 1) ? 'd' : 'a') : shm_SectionName(k)[0];
      std::string group = std::string("Channel_") + letter;
      groups.push_back(group);
      XmlNode* g = xml_CreateAndAddElement(doc, "xs:group", root);
      xml_CreateAndAddAttributeNode(doc, "name", group.c_str(), g);
      XmlNode* seq = xs_Sequence(doc, g, nullptr, nullptr);
      // A scratch record of the group's kind: libraries choose the device part by its Type.
      ChannelRecord scratch;
      memset(&scratch, 0, sizeof scratch);
      scratch.bytes[CHAN_A(type)] = static_cast<uint8_t>(k);
      const StructsType* part = f.Get_Channel_Hw_Type ? f.Get_Channel_Hw_Type(kind, 0, &scratch)
                                                      : nullptr;
      chtype_SetDevicePart(k, part);
      xsd_AddFields(doc, seq, chtype_View(k), 9, 0);
      xml_ReleaseElement(doc, seq);
      xml_ReleaseElement(doc, g);
    }
    XmlNode* channels = xs_ComplexElement(doc, root, "Channels");
    // Any number of channels: an update keeps the channels that a save did not pass.
    XmlNode* seq = xs_Sequence(doc, channels, "1", "unbounded");
    XmlNode* channel = xs_ComplexElement(doc, seq, "Channel");
    XmlNode* fields = xs_Sequence(doc, channel, nullptr, nullptr);
    xsd_AddFields(doc, fields, chtype_View(kind), 0, 9);
    // One group per channel: an analogue channel of a mixed file carries no digital elements.
    XmlNode* choice = xml_CreateAndAddElement(doc, "xs:choice", fields);
    for (const std::string& group : groups) {
      XmlNode* ref = xml_CreateAndAddElement(doc, "xs:group", choice);
      xml_CreateAndAddAttributeNode(doc, "ref", (qualified + ":" + group).c_str(), ref);
      xml_ReleaseElement(doc, ref);
    }
    ChannelRecord scratch;
    memset(&scratch, 0, sizeof scratch);
    scratch.bytes[CHAN_A(type)] = static_cast<uint8_t>(kind);
    if (f.Get_Channel_Extra_Type && xs_Ok()) {
      if (const StructsType* t = f.Get_Channel_Extra_Type(kind, 0, &scratch)) {
        xsd_AddFields(doc, fields, t, 0, 0);
        // A save without an extra block writes none of them.
        for (XmlNode* leaf = xml_NextSibling(choice); leaf && xs_Ok(); leaf = xml_NextSibling(leaf))
          xml_CreateAndAddAttributeNode(doc, "minOccurs", "0", leaf);
      }
    }
    xml_ReleaseElement(doc, choice);
    xml_ReleaseElement(doc, fields);
    XmlNode* id = xml_CreateAndAddElement(doc, "xs:attribute", channel);
    xml_CreateAndAddAttributeNode(doc, "name", "id", id);
    xml_CreateAndAddAttributeNode(doc, "type", "xs:integer", id);
    xml_CreateAndAddAttributeNode(doc, "use", "required", id);
    xml_ReleaseElement(doc, id);
    xml_ReleaseElement(doc, channel);
    xml_ReleaseElement(doc, seq);
    xml_ReleaseElement(doc, channels);
    xs_Save(doc, root, schema_folder, (qualified + ".xsd").c_str());
    xml_ReleaseDocument(doc);
  }
  ex_Unload(module);
  if (!xs_Ok()) return xml_ReportError();
  return 0;
}

/*
 * Checks the schema writers by generating schemas into a SCHEMA folder beside each driver folder
 * and judging them from outside. One route builds matching instance XML with local helpers and
 * lets xmllint validate it; the other runs Python queries over the schema and compares the printed
 * facets. Failures are checked through the return value, errno and the texts the reporter callback
 * gathers in a shared list. The registry switches and the fake library mode are global, so a test
 * sets them before it calls a writer or a helper that loads the library.
 */
#include "framework/config/xsd.h"

#include "cfg_fixture.h"
#include "framework/config/chancfg.h"
#include "framework/config/chantype.h"
#include "framework/config/devcfg.h"
#include "framework/config/ex_contract.h"
#include "framework/config/extload.h"
#include "framework/config/xmldoc.h"
#include "framework/shm/directory.h"
#include "framework/sys/le.h"
#include "typedata/util/typed_mem.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Grows while the fixture's reporter is installed. Tests that count entries clear it first, since
// reports otherwise add up over the calls of one test.
std::vector<std::string> g_reports;
void xsd_Capture(const char*, int, const char* text) { g_reports.push_back(text); }

// The stored length counts the terminating zero, so "BIN" is written as 4 bytes. A failed ASSERT
// leaves only this helper; the calling test goes on with the old switch value.
void xsd_SetSwitch(const char* name, const char* text) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Kestrava", 0, nullptr, 0,
                              KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr),
            0u);
  os_RegSetValueEx(k, name, 0, REG_SZ, text, static_cast<uint32_t>(strlen(text) + 1));
  os_RegCloseKey(k);
}

// False means that stat failed for whatever reason. Links are followed, so a link whose target is
// gone counts as absent.
bool xsd_Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Output and status of a shell command.
std::string xsd_Shell(const std::string& cmd, int* status) {
  // xmllint prints its complaints on stderr; joining the two streams lets a failed expectation
  // show the reason.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = p ? pclose(p) : -1;
  // The status is pclose's raw wait status, not the exit code: on Linux an exit code of 3 arrives
  // as 768. Compare it with zero only. It is -1 when the shell could not be started.
  return out;
}

// xmllint's verdict on the instance against the schema ("" when it validates).
std::string xsd_Validate(const std::string& schema, const std::string& instance) {
  int status = 0;
  std::string out = xsd_Shell("xmllint --noout --schema '" + schema + "' '" + instance + "'", &status);
  // xmllint prints a line even for a valid file, so the output is dropped on success; otherwise
  // the callers' comparison with "" would fail.
  return status == 0 ? "" : out;
}

// Every leaf of type over data as one element with its text, as the savers write them; an element
// already there is replaced in place (the update form).
void xsd_PutLeaves(XmlNode* doc, XmlNode* parent, const StructsType* type, void* data) {
  // The path array and each string in it are allocated under the "TEMPORARY" tag and belong to
  // this helper, which releases every path in the loop and the array last.
  char** paths = nullptr;
  int n = structs_ListPaths(type, data, &paths, "TEMPORARY");
  ASSERT_GE(n, 0);
  for (int i = 0; i < n; ++i) {
    // A leaf without text gets no element, but its path is still released below.
    if (char* text = structs_ItemToText(type, paths[i], data, "TEMPORARY")) {
      // The path is used unchanged as the element name, so a nested leaf becomes one flat element
      // such as Analogue.ValueType.
      XmlNode* el = xml_ReplaceOrAppendElement(doc, paths[i], parent);
      xml_CreateAndAddTextNode(doc, text, el);
      xml_ReleaseElement(doc, el);
      typed_mem_Release("TEMPORARY", text);
    }
    typed_mem_Release("TEMPORARY", paths[i]);
  }
  typed_mem_Release("TEMPORARY", paths);
}

// A new document with the head of the savers' files: root, namespace and schema location.
XmlNode* xsd_NewFile(const std::string& folder, const char* root_name, const char* kind_name,
                     XmlNode** root) {
  // The checks here are EXPECT because ASSERT does a bare return, which does not compile in a
  // function that returns a value.
  char code[64], ns[CFG_XML_NAMESPACE_MAX];
  EXPECT_EQ(cfg_DriverCode(folder.c_str(), code, sizeof code), 0);
  EXPECT_EQ(cfg_XmlNamespace(folder.c_str(), code, kind_name, ns, sizeof ns), 0);
  // The first five characters of the driver code plus the kind: "cfgfk" with "ai" gives cfgfk_ai,
  // and a null kind gives plain cfgfk. It has to match the name under which the writer stores the
  // schema.
  std::string file = std::string(code).substr(0, 5) + (kind_name ? std::string("_") + kind_name : "");
  XmlNode* doc = xml_CreateDocument();
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'");
  xml_CreateAndAddCommentNode(doc, "Created Automatically by Corvelle.");
  *root = xml_CreateElement(doc, root_name);
  xml_CreateAndAddAttributeNode(doc, "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance", *root);
  // The default namespace puts the unprefixed elements into the schema's target namespace. Without
  // it xmllint would find no declaration for the root.
  xml_CreateAndAddAttributeNode(doc, "xmlns", ns, *root);
  // The value is a pair, namespace then location, split by a space. The location is relative to
  // the instance, hence one level up to the SCHEMA folder beside its own folder.
  xml_CreateAndAddAttributeNode(doc, "xsi:schemaLocation",
                                (std::string(ns) + " ../SCHEMA/" + file + ".xsd").c_str(), *root);
  xml_AppendChildToParent(*root, doc);
  return doc;
}

// Last step for a document from xsd_NewFile. It is released even when the save fails, because
// EXPECT carries on, so neither doc nor root may be used afterwards.
void xsd_Finish(XmlNode* doc, XmlNode* root, const std::string& path) {
  xml_IndentTree(doc, root, 0);
  EXPECT_EQ(xml_Save(doc, path.c_str()), 0) << xml_GetErrorText();
  xml_ReleaseDocument(doc);
}

// config.xml of the folder: the settings (when given) and the library's record and extra leaves,
// in that order or, with settings_last, the settings appended after the record (an update).
void xsd_WriteConfigXml(const std::string& folder, bool settings, bool settings_last) {
  XmlNode* root;
  XmlNode* doc = xsd_NewFile(folder, "Configs", nullptr, &root);
  XmlNode* config = xml_CreateAndAddElement(doc, "Config", root);
  // In member order: AutoEnable 1, SaveOutputs 0, SaveByTag 1, SaveRate 1000. Both states of the
  // On/Off leaves therefore reach the file.
  SaveSettings s{1, 0, 1, 1000};
  if (settings && !settings_last) xsd_PutLeaves(doc, config, &SaveSettingsType, &s);
  // The fake mode must already be set here, since it decides which types the library offers.
  // Functions that are not offered stay null and their leaves are skipped.
  void* m = ex_LoadExtensionDll(folder.c_str());
  ExFunctions f;
  ex_Bind(m, &f);
  std::vector<unsigned char> rec(CFG_DEVICE_RECORD_MIN, 0), extra(8, 0);
  rec[0] = 100;
  if (f.Get_Config_Type)
    if (const StructsType* t = f.Get_Config_Type(rec.data(), static_cast<int>(rec.size())))
      xsd_PutLeaves(doc, config, t, rec.data());
  if (f.Get_Config_Extra_Type)
    if (const StructsType* t = f.Get_Config_Extra_Type(rec.data(), 704, extra.data(), 8))
      xsd_PutLeaves(doc, config, t, extra.data());
  // The type descriptors come from the library, so it may go only after their leaves are written.
  // SaveSettingsType is not fetched from it and can still be used on the next line.
  ex_Unload(m);
  if (settings && settings_last) xsd_PutLeaves(doc, config, &SaveSettingsType, &s);
  xsd_Finish(doc, root, folder + "/config.xml");
}

// "<sec>.xml" of the folder with the records, ids from first + 1, written as the channel saver
// does: each record in the view of its Type, with the library's device part and extra leaves.
void xsd_WriteChannelXml(const std::string& folder, int kind, std::vector<ChannelRecord> recs,
                         int first) {
  XmlNode* root;
  XmlNode* doc = xsd_NewFile(folder, "Channels", shm_SectionName(kind), &root);
  void* m = ex_LoadExtensionDll(folder.c_str());
  ExFunctions f;
  ex_Bind(m, &f);
  for (size_t i = 0; i < recs.size(); ++i) {
    ChannelRecord& r = recs[i];
    // The view follows the Type byte in the record, not the kind of the file. That is how a
    // diagnostics file can hold AO and DO rows side by side.
    int type = r.bytes[CHAN_A(type)];
    // The index counts from zero and the id from one: with first = 3 the first record has index 3
    // and id "4".
    int index = first + static_cast<int>(i);
    // Must come before chtype_View, which builds on the device part set for this type. It is set
    // anew for each record, with null when the library offers none, so that the part of an earlier
    // record does not linger.
    chtype_SetDevicePart(type, f.Get_Channel_Hw_Type ? f.Get_Channel_Hw_Type(kind, index, &r) : nullptr);
    XmlNode* ch = xml_CreateAndAddElement(doc, "Channel", root);
    xml_CreateAndAddAttributeNode(doc, "id", std::to_string(index + 1).c_str(), ch);
    xsd_PutLeaves(doc, ch, chtype_View(type), &r);
    if (f.Get_Channel_Extra_Type)
      if (const StructsType* t = f.Get_Channel_Extra_Type(kind, index, &r)) {
        unsigned char extra[4] = {7, 0, 0, 0};
        xsd_PutLeaves(doc, ch, t, extra);
      }
    // Gives up the handle only; the channel stays in the tree under root and is saved with it.
    xml_ReleaseElement(doc, ch);
  }
  ex_Unload(m);
  xsd_Finish(doc, root, folder + "/" + shm_SectionName(kind) + ".xml");
}

// Each test starts with no reports, writing of XML switched on and the plain fake mode, so a test
// may change WriteXML or the mode without restoring it.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    xml_SetEventLogReporter(xsd_Capture);
    xsd_SetSwitch("WriteXML", "BOTH");
    cfg_FakeMode("");
    schemas = test_Root() + "/cfgs/SCHEMA";
  }
  // The reporter is global to the process; removing it keeps later tests from adding to this list.
  void TearDown() override { xml_SetEventLogReporter(nullptr); }
  std::string schemas;
};

// The schema's text for python's xml.etree checks.
std::string xsd_Query(const std::string& schema, const std::string& expr) {
  // base() takes the first element of that name anywhere in the schema and prints its base type
  // with the facets in file order, for example "xs:string maxLength=6". For a union it prints the
  // member types, "or" and the inner restriction. The expression goes straight into print, so its
  // comma-separated parts come out joined by single spaces, which the expected strings rely on.
  return cfg_Python(
      "import xml.etree.ElementTree as ET\n"
      "ns = {'xs': 'http://www.w3.org/2001/XMLSchema'}\n"
      "t = ET.parse('" + schema + "').getroot()\n"
      "def restriction(r):\n"
      "    facets = [f.tag.split('}')[1] + '=' + f.get('value') for f in r]\n"
      "    return ' '.join([r.get('base')] + facets)\n"
      "def base(name):\n"
      "    for e in t.iter('{http://www.w3.org/2001/XMLSchema}element'):\n"
      "        if e.get('name') == name:\n"
      "            u = e.find('xs:simpleType/xs:union', ns)\n"
      "            if u is not None:\n"
      "                return u.get('memberTypes') + ' or ' + restriction(u.find('xs:simpleType/xs:restriction', ns))\n"
      "            return restriction(e.find('xs:simpleType/xs:restriction', ns))\n"
      "    return 'missing'\n"
      "print(" + expr + ")\n");
}

TEST_F(Schema, FilesOfEachFormValidateAgainstTheirSchema) {
  // Set before any file is written, because the schemas and the instances both carry this prefix
  // in their namespace, and the head checks below look for it.
  xsd_SetSwitch("XMLNamespace", "http://example.invalid/kestrava/");
  // The text holds markup characters and a lone 0xE9 byte, which is not valid UTF-8. The saved
  // file is declared as UTF-8, so it parses only if both are converted on the way out.
  ChannelRecord ai1 = cfg_Record(0, "Pump <1> & \xe9", true);
  ChannelRecord ai2 = cfg_Record(0, "Level", false);
  ChannelRecord di = cfg_Record(1, "Valve", true);
  ChannelRecord ci = cfg_Record(4, "Count", true);
  // The diagnostics rows: analogue (AO) and digital (DO) in one file.
  ChannelRecord dc_ao = cfg_Record(2, "Rate", true), dc_do = cfg_Record(3, "Link", true);
  // A limit that is not a number is written as the writer spells it.
  ChannelRecord nan_ai = cfg_Record(0, "Spare", true);
  // xs:float spells this value NaN and would refuse the "nan" and "-nan" of the writer. The two
  // records' limits need the string half of the schema's union to validate.
  le_StoreF32(nan_ai.bytes + CHAN_A(high_alarm_limit), std::nanf(""));
  le_StoreF32(nan_ai.bytes + CHAN_A(gain), -std::nanf(""));
  struct {
    const char* mode;
    const char* folder;
    int kind;  // -1: config.xml
    std::vector<ChannelRecord> recs;
    // settings_last matters only together with settings, and neither is read for channel files.
    bool settings, settings_last;
    const char* schema;
  } cases[] = {
      {"extra", "cfgfk_1", -1, {}, true, false, "cfgfk.xsd"},
      {"", "cfgfk_1", -1, {}, false, false, "cfgfk.xsd"},  // a record-only save
      {"extra", "cfgfk_1", -1, {}, true, true, "cfgfk.xsd"},  // settings appended by an update
      {"double", "cfgfk_1", -1, {}, true, false, "cfgfk.xsd"},
      {"hwtype,chanextra", "cfgfk_2", 0, {ai1, ai2}, false, false, "cfgfk_ai.xsd"},
      {"mixed,hwtype", "cfgfk_3", 0, {ai1, di, ai2}, false, false, "cfgfk_ai.xsd"},
      {"", "cfgfk_4", 1, {di, di}, false, false, "cfgfk_di.xsd"},
      {"", "cfgfk_5", 4, {ci}, false, false, "cfgfk_ci.xsd"},
      {"", "nolib_1", 0, {ai1, ai2}, false, false, "nolib_ai.xsd"},
      {"", "cfgfk_7", 5, {dc_do, dc_ao}, false, false, "cfgfk_dc.xsd"},
      {"", "cfgfk_7", 6, {dc_do, dc_ao}, false, false, "cfgfk_dc.xsd"},
      {"", "cfgfk_8", 0, {nan_ai, ai2}, false, false, "cfgfk_ai.xsd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.schema + " " + c.mode);
    // Set before both the schema writer and the instance helper run, so that both describe the
    // same set of leaves.
    cfg_FakeMode(c.mode);
    std::string folder = cfg_Folder(c.folder);
    // The calls below state a size of 704 for this block, so CFG_DEVICE_RECORD_MIN must not be
    // smaller than that.
    std::vector<unsigned char> rec(CFG_DEVICE_RECORD_MIN, 0), extra(8, 0);
    std::string instance;
    if (c.kind < 0) {
      ASSERT_EQ(xsd_WriteConfigSchema(nullptr, folder.c_str(), rec.data(), 704, extra.data(), 8), 0)
          << xml_GetErrorText();
      xsd_WriteConfigXml(folder, c.settings, c.settings_last);
      instance = folder + "/config.xml";
    } else {
      ASSERT_EQ(xsd_WriteChannelSchema(nullptr, folder.c_str(), c.kind, nullptr, 0, 2), 0)
          << xml_GetErrorText();
      // Starting at index 3 gives ids from 4 on, which shows that a file need not begin with
      // channel 1.
      xsd_WriteChannelXml(folder, c.kind, c.recs, 3);
      instance = folder + "/" + shm_SectionName(c.kind) + ".xml";
    }
    EXPECT_EQ(xsd_Validate(schemas + "/" + c.schema, instance), "");
    // The list is not cleared between cases, so a report from an earlier case also fails here.
    EXPECT_TRUE(g_reports.empty());
  }
  // An update of the channel file keeps its other channels: more channels than any one save.
  cfg_FakeMode("");
  std::string folder = cfg_Folder("cfgfk_6");
  ASSERT_EQ(xsd_WriteChannelSchema(nullptr, folder.c_str(), 0, nullptr, 0, 2), 0);
  // Twenty channels with ids 1 to 20 against a schema written with a last argument of 2. They
  // validate because the channel sequence is unbounded rather than tied to that number.
  xsd_WriteChannelXml(folder, 0, std::vector<ChannelRecord>(20, ai2), 0);
  EXPECT_EQ(xsd_Validate(schemas + "/cfgfk_ai.xsd", folder + "/ai.xml"), "");
  // The schemas' own head: the namespace of the files and the declaration.
  std::string text = test_ReadFile(schemas + "/cfgfk_ai.xsd");
  // The position must be exactly 0: an XML declaration is allowed only at the very start of a
  // file.
  EXPECT_EQ(text.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"), 0u) << text;
  EXPECT_NE(text.find("<!--Created Automatically by Corvelle.-->"), std::string::npos);
  // The prefix is bound to the target namespace because references such as cfgfk_ai:Channel_a
  // resolve through it.
  EXPECT_NE(text.find("xmlns:cfgfk_ai=\"http://example.invalid/kestrava/cfgfk_ai\" "
                      "targetNamespace=\"http://example.invalid/kestrava/cfgfk_ai\""),
            std::string::npos)
      << text;
  // A file of another namespace does not validate.
  std::string other = test_ReadFile(folder + "/ai.xml");
  // The closing quote picks the xmlns value; in schemaLocation the same namespace is followed by a
  // space. The replace covers 17 characters, "kestrava/cfgfk_ai" without the quote, so the
  // attribute stays well formed.
  size_t at = other.find("kestrava/cfgfk_ai\"");
  ASSERT_NE(at, std::string::npos);
  other.replace(at, 17, "kestrava/cfgfk_di");
  test_WriteFile(folder + "/ai.xml", other);
  EXPECT_NE(xsd_Validate(schemas + "/cfgfk_ai.xsd", folder + "/ai.xml"), "");
}

TEST_F(Schema, LeafContentFollowsTheValueTypes) {
  std::string folder = cfg_Folder("cfgfk_1");
  cfg_FakeMode("extra");
  std::vector<unsigned char> rec(704, 0), extra(8, 0);
  ASSERT_EQ(xsd_WriteConfigSchema("user", folder.c_str(), rec.data(), 704, extra.data(), 8), 0);
  std::string config = schemas + "/cfgfk.xsd";
  // The leaves sit in an xs:all, which accepts them in any order. That is what lets a file with
  // the settings appended after the record validate.
  EXPECT_EQ(xsd_Query(config,
                      "base('SaveRate'), '|', base('AutoEnable'), '|', base('ScanRate'), '|', "
                      "base('Port'), '|', base('Level'), '|', "
                      "[e.get('name') for e in t.find('xs:element/xs:complexType/xs:sequence/xs:element/"
                      "xs:complexType/xs:all', ns)], t.find('xs:element/xs:complexType/xs:sequence', "
                      "ns).attrib"),
            "xs:unsignedInt | xs:string enumeration=Off enumeration=On | xs:unsignedInt | "
            "xs:string maxLength=6 | xs:unsignedInt | ['AutoEnable', 'SaveOutputs', 'SaveByTag', "
            "'SaveRate', 'ScanRate', 'Port', 'Level'] {'minOccurs': '1', 'maxOccurs': '2'}");
  // Without a record or extra block only the settings are described.
  ASSERT_EQ(xsd_WriteConfigSchema(nullptr, folder.c_str(), nullptr, 0, nullptr, 0), 0);
  // The mode is still "extra", so the library does offer Level; it is missing because no blocks
  // were passed.
  EXPECT_EQ(xsd_Query(config, "base('SaveOutputs'), base('ScanRate'), base('Level')"),
            "xs:string enumeration=Off enumeration=On missing missing");
  cfg_FakeMode("double");
  ASSERT_EQ(xsd_WriteConfigSchema(nullptr, folder.c_str(), rec.data(), 704, extra.data(), 8), 0);
  // xs:double spells these values NaN and INF, so the writer's spellings need the string half of
  // the union. The float limits further down list only the two nan forms.
  EXPECT_EQ(xsd_Query(config, "base('Gain')"),
            "xs:double or xs:string enumeration=nan enumeration=-nan enumeration=inf enumeration=-inf");

  // Channel leaves: the views' value types, the device part of the library or the default.
  struct {
    const char* mode;
    const char* folder;
    int kind;
    const char* expr;
    const char* want;
  } cases[] = {
      {"", "cfgfk_2", 0,
       "base('Tag'), '|', base('Description'), '|', base('Units'), '|', base('Type'), '|', "
       "base('Enable'), '|', base('ErrorAlarmPriority'), '|', base('ErrorAlarmDelay'), '|', "
       "base('HighAlarmLimit'), '|', base('HighAlarmText'), '|', base('Analogue')",
       "xs:string maxLength=15 | xs:string maxLength=32 | xs:string maxLength=8 | xs:string "
       "enumeration=AI enumeration=DI enumeration=AO enumeration=DO enumeration=CI | xs:string "
       "enumeration=Off enumeration=On | xs:unsignedByte | xs:unsignedShort | xs:float or xs:string "
       "enumeration=nan enumeration=-nan | "
       "xs:string maxLength=32 | xs:string maxLength=32"},
      {"", "nolib_1", 1, "base('Digital'), [g.get('name') for g in t.findall('xs:group', ns)]",
       "xs:string maxLength=48 ['Channel_d']"},
      {"hwtype", "cfgfk_3", 2, "base('Analogue.ValueType'), base('Analogue')",
       "xs:unsignedByte missing"},
      {"", "cfgfk_4", 4, "[g.get('name') for g in t.findall('xs:group', ns)]", "['Channel_c']"},
      {"chanextra", "cfgfk_5", 0,
       "[g.get('name') for g in t.findall('xs:group', ns)], "
       "[g.get('ref') for g in t.iter('{http://www.w3.org/2001/XMLSchema}group') if g.get('ref')], "
       "[e.get('name') for e in t.find('xs:element/xs:complexType/xs:sequence/xs:element/"
       "xs:complexType/xs:sequence', ns) if e.get('name')], "
       "t.find('xs:element/xs:complexType/xs:sequence', ns).attrib, "
       "t.find('xs:element/xs:complexType/xs:sequence/xs:element/xs:complexType/xs:attribute', "
       "ns).attrib",
       "['Channel_a'] ['cfgfk_ai:Channel_a'] ['Enable', 'Tag', 'Description', 'Type', "
       "'ErrorAlarmEnable', 'ErrorAlarmDriveCommon', 'ErrorAlarmPriority', 'ErrorAlarmDelay', "
       "'EventEnable', 'Extra'] {'minOccurs': '1', 'maxOccurs': 'unbounded'} "
       "{'name': 'id', 'type': 'xs:integer', 'use': 'required'}"},
      {"mixed", "cfgfk_6", 0,
       "[g.get('name') for g in t.findall('xs:group', ns)], "
       "[g.get('ref') for g in t.iter('{http://www.w3.org/2001/XMLSchema}group') if g.get('ref')], "
       "base('LowEventLimit'), base('EventState')",
       "['Channel_a', 'Channel_d'] ['cfgfk_ai:Channel_a', 'cfgfk_ai:Channel_d'] xs:float or "
       "xs:string enumeration=nan enumeration=-nan "
       "xs:string enumeration=Low enumeration=High"},
      {"mixed", "cfgfk_7", 2, "[g.get('name') for g in t.findall('xs:group', ns)]", "['Channel_a']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.mode);
    cfg_FakeMode(c.mode);
    std::string f = cfg_Folder(c.folder);
    // No records are passed, so the groups in the schema come from the kind and the library alone.
    // In mode "mixed" kind 0 gets both Channel_a and Channel_d, while kind 2 still gets only
    // Channel_a.
    ASSERT_EQ(xsd_WriteChannelSchema(nullptr, f.c_str(), c.kind, nullptr, 0, 16), 0)
        << xml_GetErrorText();
    std::string code = std::string(c.folder).substr(0, 5);
    // Several cases write the same file, for example cfgfk_ai.xsd from cfgfk_2, cfgfk_5 and
    // cfgfk_6. Each must be queried before the next case overwrites it.
    EXPECT_EQ(xsd_Query(schemas + "/" + code + "_" + shm_SectionName(c.kind) + ".xsd", c.expr),
              c.want);
  }
}

TEST_F(Schema, SchemaFolderAndFailures) {
  // Beside the folder, with or without a trailing separator.
  std::string folder = cfg_Folder("cfgfk_1");
  // With the trailing slash the schema must still land beside cfgfk_1 and not inside it.
  ASSERT_EQ(xsd_WriteConfigSchema(nullptr, (folder + "/").c_str(), nullptr, 0, nullptr, 0), 0);
  EXPECT_TRUE(xsd_Exists(schemas + "/cfgfk.xsd"));
  EXPECT_TRUE(g_reports.empty());

  // WriteXML "BIN": nothing written, success.
  xsd_SetSwitch("WriteXML", "BIN");
  // A folder under its own parent, so that cfgs/sub has no SCHEMA folder yet. The check below then
  // proves that not even the folder was created.
  std::string other = cfg_Folder("sub/cfgfk_2");
  EXPECT_EQ(xsd_WriteConfigSchema(nullptr, other.c_str(), nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(xsd_WriteChannelSchema(nullptr, other.c_str(), 0, nullptr, 0, 2), 0);
  EXPECT_FALSE(xsd_Exists(test_Root() + "/cfgs/sub/SCHEMA"));
  // Writing has to be on again, or the failure cases would return success without trying.
  xsd_SetSwitch("WriteXML", "XML");

  // The real library of this driver: its item names are no XML names, so no schema promises
  // elements that no file can hold.
  std::string tarix = cfg_Folder("tarix_1");
  std::string old = "<old/>";
  os_MakeDirs(schemas.c_str());
  // Stands for a schema from an earlier run. The check at the end shows that a refused write
  // leaves it untouched.
  test_WriteFile(schemas + "/tarix.xsd", old);
  std::vector<unsigned char> rec(704, 0);
  std::string cfgs = test_Root() + "/cfgs/";
  struct {
    std::string folder;
    int kind;  // -1: the config schema, -2: with a negative size
    // Start of the expected report: the last part of the folder path, then the message. Only the
    // start is compared, so the rest of a message, such as the full path in one of the save cases,
    // may be left out here.
    std::string text;
  } cases[] = {
      {"cfgfk_1", -1, "cfgfk_1Creating Schema - Invalid Pathname"},
      {"", -1, "Creating Schema - Invalid Pathname"},
      {tarix, -1, "tarix_1Creating Schema - <Com Port> Not a valid XML name"},
      {tarix, 0, "tarix_1Creating Schema - <Analogue.Value Type> Not a valid XML name"},
      {tarix, 3, "tarix_1Creating Schema - <Digital.Value Type> Not a valid XML name"},
      {folder, 7, "cfgfk_1Creating Schema - Invalid Channel Kind"},
      {folder, -2, "cfgfk_1Creating Schema - Invalid Record Size"},
      {cfg_Folder("1cfg_1"), 0, "1cfg_1Creating Schema - xml_CreateAndAddAttributeNode"},
      {cfg_Folder("SCHEMA/cfgfk_1"), -1, "cfgfk_1Creating Schema - Save XML File ("},
      {cfgs + "linked/cfgfk_1", 0,
       "cfgfk_1Creating Schema - Save XML File (" + cfgs + "linked/SCHEMA/cfgfk_ai.xsd) failed, "
       "Access Denied 0x80070005"},
      {cfg_Folder("open/cfgfk_1"), -1,
       "cfgfk_1Creating Schema - Save XML File (" + cfgs + "open/SCHEMA/cfgfk.xsd) failed, "
       "Access Denied 0x80070005"},
  };
  // For the folder cfgs/SCHEMA/cfgfk_1 the schema folder would be cfgs/SCHEMA/SCHEMA. A plain file
  // of that name makes the save fail.
  test_WriteFile(cfgs + "SCHEMA/SCHEMA", "a file where the folder would go");
  // A SCHEMA folder that someone else could swap: a link to another folder, one others may write.
  os_MakeDirs((cfgs + "elsewhere").c_str());
  cfg_Folder("linked/cfgfk_1");
  ASSERT_EQ(symlink((cfgs + "elsewhere").c_str(), (cfgs + "linked/SCHEMA").c_str()), 0);
  os_MakeDirs((cfgs + "open/SCHEMA").c_str());
  // An explicit chmod, since the umask would normally strip the write bits for others when the
  // folder is created.
  chmod((cfgs + "open/SCHEMA").c_str(), 0777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared per case so that a count of one means exactly one report for this call.
    g_reports.clear();
    const char* f = c.folder.c_str();
    // Reset so that the 1465 left by the previous case cannot pass for this one's.
    errno = 0;
    // Kind -2 states a record size of -1, kind -1 the true 704, and the others go to the channel
    // writer, where 7 is out of range.
    int rc = c.kind == -2 ? xsd_WriteConfigSchema(nullptr, f, rec.data(), -1, nullptr, 0)
             : c.kind < 0 ? xsd_WriteConfigSchema(nullptr, f, rec.data(), 704, nullptr, 0)
                        : xsd_WriteChannelSchema(nullptr, f, c.kind, nullptr, 0, 2);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, 1465);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].find(c.text), 0u) << g_reports[0];
  }
  // The names are rejected before anything reaches the disk: the old config schema survives and no
  // channel schema appears.
  EXPECT_EQ(test_ReadFile(schemas + "/tarix.xsd"), old);
  EXPECT_FALSE(xsd_Exists(schemas + "/tarix_ai.xsd"));
  EXPECT_FALSE(xsd_Exists(schemas + "/tarix_do.xsd"));
  // The refusal has to come before the write; a file in here would mean that the link had been
  // followed.
  EXPECT_TRUE(std::filesystem::is_empty(cfgs + "elsewhere"));
  EXPECT_TRUE(std::filesystem::is_empty(cfgs + "open/SCHEMA"));
}

// Names that no XML file can hold fail the loads through the XML error path as they fail the
// writers, instead of leaving the item at its default.
TEST_F(Schema, LoadsRefuseItemNamesThatAreNoXmlNames) {
  cfg_SetReadXml("ON");
  std::string folder = cfg_Folder("cfgfk_1");
  // Both files are written in the plain mode, so they are sound. Only the later switch to "spaced"
  // brings in the bad names, and the loads fail on those rather than on the file content.
  xsd_WriteConfigXml(folder, true, false);
  xsd_WriteChannelXml(folder, 0, {cfg_Record(0, "Pump", true)}, 0);
  cfg_FakeMode("spaced");
  std::vector<unsigned char> rec(704, 0);
  g_reports.clear();
  EXPECT_EQ(cfg_LoadDeviceRecord(folder.c_str(), rec.data(), 704, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  ChannelRecord r;
  // The channel has index 0, while the report names it by its id, "#1".
  EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, &r, 0, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  // An ASSERT, because the entries are indexed next. The list is not cleared again, so the two
  // writer calls below bring it to four.
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0], "cfgfk_1Dev/Proc Config - <Com Port> Not a valid XML name");
  EXPECT_EQ(g_reports[1], "cfgfk_1ai Channel #1 -  <Analogue.Value Type> Not a valid XML name");
  EXPECT_EQ(xsd_WriteChannelSchema(nullptr, folder.c_str(), 0, nullptr, 0, 2), -1);
  EXPECT_EQ(xsd_WriteConfigSchema(nullptr, folder.c_str(), rec.data(), 704, nullptr, 0), -1);
  ASSERT_EQ(g_reports.size(), 4u);
  EXPECT_EQ(g_reports[2], "cfgfk_1Creating Schema - <Analogue.Value Type> Not a valid XML name");
  EXPECT_EQ(g_reports[3], "cfgfk_1Creating Schema - <Com Port> Not a valid XML name");
}

TEST_F(Schema, AddFieldsGuardsAndLimit) {
  EXPECT_EQ(xsd_AddFields(nullptr, nullptr, &SaveSettingsType, 0, 0), -1);
  XmlNode* doc = xml_CreateDocument();
  XmlNode* root = xml_CreateElement(doc, "root");
  EXPECT_EQ(xsd_AddFields(doc, root, nullptr, 0, 0), -1);
  // The limits 1 and 3 cut the type at both ends: AutoEnable lies before them and SaveRate after
  // them, which leaves two elements.
  EXPECT_EQ(xsd_AddFields(doc, root, &SaveSettingsType, 1, 3), 0);  // SaveOutputs, SaveByTag
  char* name = nullptr;
  int n = 0;
  for (XmlNode* c = xml_FirstChild(root); c; c = xml_NextSibling(c), ++n) {
    // xml_getName returns a string that the caller must free. Each pass frees the previous one,
    // where freeing null on the first pass does nothing, and the last one is freed after the loop.
    free(name);
    name = xml_getName(c);
  }
  EXPECT_EQ(n, 2);
  free(name);
  // With valid arguments the call must still fail while an earlier XML error is pending, so a
  // builder cannot report success on a tree that is already broken.
  xml_SetError(-5, "earlier");
  EXPECT_EQ(xsd_AddFields(doc, root, &SaveSettingsType, 0, 0), -1);
  xml_ReleaseDocument(doc);
}

}  // namespace

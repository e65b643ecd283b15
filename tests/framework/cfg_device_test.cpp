/*
 * Feeds binary and XML configuration files to the device loader and checks the bytes, settings,
 * error codes and reports that come back. The fixture fills the record buffer with 0xAA and
 * captures event-log texts, so a test can tell a stored zero from a byte nobody wrote. Expected
 * binary files come from python's struct packing, independent of the C++ code. Registry switches
 * and environment variables choose the XML form and the fake library's behaviour, and must be set
 * before the load they are meant for. Folder names matter too: the letters before the underscore
 * pick the extension library.
 */
#include "framework/config/devcfg.h"

#include "cfg_fixture.h"
#include "framework/config/xmldoc.h"
#include "framework/sys/le.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Shared by the tests through the reporter callback; SetUp empties it, and a loop over cases has
// to clear it again before each load it counts.
std::vector<std::string> g_reports;
// Joins the three arguments with bars so one string comparison covers them: server ".", type 1 and
// text "x" give ".|1|x".
void cfg_Capture(const char* server, int type, const char* text) {
  g_reports.push_back(std::string(server) + "|" + std::to_string(type) + "|" + text);
}

class DeviceConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    xml_SetEventLogReporter(cfg_Capture);
    // 0xAA is neither zero nor a value the fixtures store at the bytes checked for it, so finding
    // it means the loader left that byte alone.
    memset(buf, 0xAA, sizeof buf);
  }
  // The reporter is process-wide state; without this a later test could still append to g_reports.
  void TearDown() override { xml_SetEventLogReporter(nullptr); }
  // Holds one device record. The binary file is one byte longer, 705, because the AutoEnable byte
  // comes first.
  unsigned char buf[704];
};

// "config" as python packs it: AutoEnable, then the record bytes 0, 1, 2, ... (mod 251).
void cfg_WriteConfig(const std::string& folder, int length) {
  // Byte 0 becomes 7 instead of 0, so a loader that wrongly started at offset 0 would put a 7 in
  // the record. For length 0 the "and" yields empty bytes and the file stays empty.
  cfg_Python("import struct\nrec = bytes(i % 251 for i in range(" + std::to_string(length) +
             "))\nopen('" + folder + "/config','wb').write(rec[:1] and struct.pack('<B', 7) + rec[1:])");
}

// The record starts at file offset 1. Longer files are cut to 704 bytes, and shorter ones fill
// what they have and still succeed, even when the file holds nothing beyond AutoEnable.
TEST_F(DeviceConfig, RecordFromOffsetOneForEachLength) {
  std::string folder = cfg_Folder("tarix_1");
  struct {
    int length;
    int filled;  // record bytes read
  } cases[] = {{705, 704}, {800, 704}, {100, 99}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    cfg_WriteConfig(folder, c.length);
    // The previous case has already written to the buffer, so the pattern must be restored before
    // the unread tail can be checked.
    memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(cfg_LoadDeviceRecord(folder.c_str(), buf, 704, nullptr, 0, nullptr), 0);
    for (int i = 0; i < 704; ++i) {
      // Buffer byte i is file byte i + 1. At i = 250 the expected value wraps to 251 % 251 = 0;
      // from c.filled on the pattern must survive.
      unsigned char want = i < c.filled ? static_cast<unsigned char>((i + 1) % 251) : 0xAA;
      ASSERT_EQ(buf[i], want) << "byte " << i;
    }
  }
  // The scanner's call, in the current folder; ScanRate at file offset 1, unaligned.
  cfg_Python("import struct\nopen('" + folder + "/config','wb').write(struct.pack('<BI6s', 1, 1000, b'COM1') + bytes(694))");
  // cfg_ReadDevice takes no folder and works on the current one.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  ASSERT_EQ(cfg_ReadDevice(buf, 704), 0);
  // The packed file is 1 + 4 + 6 + 694 = 705 bytes, so the four rate bytes at file offset 1 land
  // at the start of the buffer.
  EXPECT_EQ(le_LoadU32(buf), 1000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 4)), "COM1");
}

TEST_F(DeviceConfig, MissingFilesStayMissing) {
  std::string folder = cfg_Folder("tarix_2");
  // Cleared so that an error left by earlier code cannot pass for the one expected here.
  errno = 0;
  EXPECT_EQ(cfg_LoadDeviceRecord(folder.c_str(), buf, 704, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 2);
  // 9 is a marker: the failed load must not store to the caller's variable.
  uint8_t ae = 9;
  EXPECT_EQ(cfg_LoadDeviceConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &ae, nullptr,
                                 nullptr, nullptr), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(ae, 9);
  EXPECT_FALSE(std::filesystem::exists(folder + "/config"));
  // A folder named like the file is not a file.
  std::filesystem::create_directory(folder + "/config");
  EXPECT_EQ(cfg_LoadDeviceRecord(folder.c_str(), buf, 704, nullptr, 0, nullptr), -1);
  // A directory gives 5 where a missing file gives 2, so callers can tell the two apart.
  EXPECT_EQ(errno, 5);
}

TEST_F(DeviceConfig, SaveSettingsAndAutoEnable) {
  std::string folder = cfg_Folder("tarix_3");
  ASSERT_EQ(chdir(folder.c_str()), 0);
  uint8_t so = 9, bt = 9;
  uint32_t rate = 9;
  EXPECT_EQ(cfg_LoadSaveSettings(&so, &bt, &rate), -1);
  EXPECT_EQ(errno, 2);

  // Six packed bytes: 1, 0, then 1000 = 0x3E8 as E8 03 00 00.
  cfg_Python("import struct\nopen('saveconfig','wb').write(struct.pack('<BBI', 1, 0, 1000))");
  EXPECT_EQ(test_ReadFile(folder + "/saveconfig"), std::string("\x01\x00\xE8\x03\x00\x00", 6));
  ASSERT_EQ(cfg_LoadSaveSettings(&so, &bt, &rate), 0);
  EXPECT_EQ(so, 1);
  EXPECT_EQ(bt, 0);
  EXPECT_EQ(rate, 1000u);

  // Five bytes cut the last byte off the rate; a partial settings file is an error, unlike a short
  // record.
  std::filesystem::resize_file(folder + "/saveconfig", 5);
  EXPECT_EQ(cfg_LoadSaveSettings(&so, &bt, &rate), -1);
  EXPECT_EQ(errno, 38);
  EXPECT_EQ(os_GetLastError(), 38u);

  // SaveOutputs governs the other two: without them the call is refused.
  EXPECT_EQ(cfg_LoadDeviceConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, &so,
                                 nullptr, &rate), -1);
  // The null SaveByTag pointer decides here. Had the loader read the five-byte saveconfig first,
  // the code would be 38.
  EXPECT_EQ(errno, 87);

  test_WriteFile(folder + "/config", std::string("\x05", 1));
  uint8_t ae = 0;
  ASSERT_EQ(cfg_LoadDeviceConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &ae, nullptr,
                                 nullptr, nullptr), 0);
  EXPECT_EQ(ae, 5);
  test_WriteFile(folder + "/config", "");
  EXPECT_EQ(cfg_LoadDeviceConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &ae, nullptr,
                                 nullptr, nullptr), -1);
  // An empty file has no AutoEnable byte to give, so asking for it fails, while a one-byte file
  // was enough above.
  EXPECT_EQ(errno, 38);
}

TEST_F(DeviceConfig, ExtraFile) {
  std::string folder = cfg_Folder("cfgfk_4");
  // Clears a mode left in the environment and points the call log at this test's root.
  cfg_FakeMode("");
  unsigned char extra[8];
  memset(extra, 0xAA, sizeof extra);
  ASSERT_EQ(cfg_LoadDeviceRecord(folder.c_str(), nullptr, 0, extra, 8, "extra.bin"), 0);
  // A missing extra file is no error: the block is zeroed and the load succeeds.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(extra), 8), std::string(8, '\0'));

  test_WriteFile(folder + "/extra.bin", "0123456789");
  setenv("CFG_FAKE_OFFSET", "4", 1);
  memset(extra, 0xAA, sizeof extra);
  ASSERT_EQ(cfg_LoadDeviceRecord(folder.c_str(), nullptr, 0, extra, 8, "extra.bin"), 0);
  // Reading from offset 4 leaves the six bytes "456789"; the remaining two of the eight are
  // zeroed, not left at 0xAA.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(extra), 8), std::string("456789\0\0", 8));
  EXPECT_EQ(cfg_TakeCalls(), "Ex_Get_Config_Extra_FileOffset");  // nothing else on the binary path
  // The variable lives as long as the process and would shift extra reads in later tests.
  unsetenv("CFG_FAKE_OFFSET");
  // The name is one plain name in the folder, nothing that leads elsewhere.
  for (const char* bad : {"../extra.bin", "sub/extra.bin", "a\\b", ".."}) {
    SCOPED_TRACE(bad);
    memset(extra, 0xAA, sizeof extra);
    EXPECT_EQ(cfg_LoadDeviceRecord(folder.c_str(), nullptr, 0, extra, 8, bad), -1);
    EXPECT_EQ(errno, 123);
    // The name is checked before the block is zeroed, so a refused call leaves the caller's bytes
    // intact.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(extra), 8), std::string(8, '\xAA'));
  }
}

// The %..% keys are filled in by cfg_WriteXml. SaveByTag and Port are fixed, so tests can count on
// On and COM7.
const char kConfigXml[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<!--Created Automatically by Corvelle.-->\n"
    "<Configs xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns='urn:test/cfgfk'>\n"
    " <Config>\n  %AE%\n  %SO%\n  <SaveByTag>On</SaveByTag>\n  %SR%\n  %SCAN%\n"
    "  <Port>COM7</Port>\n  %EXTRA%\n </Config>\n</Configs>\n";

// The defaults make a valid file; a test changes one piece so that a failure has one cause.
struct XmlPieces {
  std::string ae = "<AutoEnable>On</AutoEnable>";
  std::string so = "<SaveOutputs>Off</SaveOutputs>";
  std::string sr = "<SaveRate>2500</SaveRate>";
  std::string scan = "<ScanRate>250</ScanRate>";
  std::string extra;
};

// Returns void because ASSERT_EQ needs it. A failed assertion leaves this helper but not the
// calling test.
void cfg_WriteXml(const std::string& folder, const XmlPieces& p) {
  std::string t = kConfigXml;
  auto put = [&](const std::string& key, const std::string& v) {
    // A key absent from the template makes find return npos and replace throw, so a mistyped key
    // stops the test.
    t.replace(t.find(key), key.size(), v);
  };
  put("%AE%", p.ae);
  put("%SO%", p.so);
  put("%SR%", p.sr);
  put("%SCAN%", p.scan);
  put("%EXTRA%", p.extra);
  test_WriteFile(folder + "/config.xml", t);
  // The file we feed is well-formed XML by an independent parser.
  ASSERT_EQ(system(("xmllint --noout '" + folder + "/config.xml'").c_str()), 0);
}

int cfg_LoadAll(const std::string& folder, void* rec, uint8_t* ae, uint8_t* so, uint8_t* bt,
                uint32_t* rate) {
  return cfg_LoadDeviceConfig(folder.c_str(), rec, 704, nullptr, 0, nullptr, ae, so, bt, rate);
}

TEST_F(DeviceConfig, XmlFormThroughTheExtension) {
  cfg_SetReadXml("ON");
  cfg_FakeMode("");
  std::string folder = cfg_Folder("cfgfk_5");
  uint8_t ae = 9, so = 9, bt = 9;
  uint32_t rate = 9;

  cfg_WriteXml(folder, {});
  ASSERT_EQ(cfg_LoadAll(folder, buf, &ae, &so, &bt, &rate), 0) << xml_GetErrorText();
  EXPECT_EQ(ae, 1);
  EXPECT_EQ(so, 0);
  EXPECT_EQ(bt, 1);
  EXPECT_EQ(rate, 2500u);
  EXPECT_EQ(le_LoadU32(buf), 250u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 4)), "COM7");
  EXPECT_EQ(buf[10], 0);  // the record comes whole from the zeroed block
  // The log pins the order: type and size are asked before the block is decorated, and validation
  // comes last.
  EXPECT_EQ(cfg_TakeCalls(),
            "Ex_Get_Config_Type Ex_Decorated_Config_Size Ex_Decorate_Config Ex_Validate_Device");
  EXPECT_TRUE(g_reports.empty());

  // No ScanRate: that field 0, the load succeeds.
  XmlPieces no_scan;
  no_scan.scan = "";
  cfg_WriteXml(folder, no_scan);
  memset(buf, 0xAA, sizeof buf);
  ASSERT_EQ(cfg_LoadAll(folder, buf, &ae, &so, &bt, &rate), 0);
  // The missing element reads as 0, neither the 0xAA pattern nor the 250 of the first load.
  EXPECT_EQ(le_LoadU32(buf), 0u);

  // Boolean words of the library in any case; others refused with the composed text.
  struct {
    const char* text;
    int want;  // -1: refused
  } words[] = {{" on ", 1}, {"YES", 1}, {"disabled", 0}, {"maybe", -1}};
  for (const auto& w : words) {
    SCOPED_TRACE(w.text);
    XmlPieces p;
    p.ae = std::string("<AutoEnable>") + w.text + "</AutoEnable>";
    cfg_WriteXml(folder, p);
    g_reports.clear();
    // Reset each time, since a refused word must leave the variable as it was and the previous
    // case may have stored 0 or 1.
    ae = 9;
    int rc = cfg_LoadAll(folder, buf, &ae, &so, &bt, &rate);
    if (w.want >= 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(ae, w.want);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, 1465);
      EXPECT_EQ(os_GetLastError(), 1465u);
      ASSERT_EQ(g_reports.size(), 1u);
      EXPECT_EQ(g_reports[0], ".|1|cfgfk_5Dev/Proc Config - <AutoEnable> invalid Boolean value");
      EXPECT_EQ(ae, 9);
    }
  }
}

TEST_F(DeviceConfig, XmlFailures) {
  cfg_SetReadXml("ON");
  std::string folder = cfg_Folder("cfgfk_6");
  uint8_t ae = 9, so = 9, bt = 9;
  uint32_t rate = 9;
  // One broken input per row, with the part of the report it must produce. A row with its own file
  // text ignores the pieces.
  struct {
    const char* mode;
    std::string file;  // replaces config.xml when not empty
    XmlPieces pieces;
    const char* text;
  } cases[] = {
      {"", "", [] { XmlPieces p; p.sr = ""; return p; }(), "<SaveRate> tag not found"},
      {"", "<?xml version='1.0'?><Configs><Other/></Configs>", {}, "<Config> tag not found"},
      {"", "", [] { XmlPieces p; p.scan = "<ScanRate>fast</ScanRate>"; return p; }(),
       "<ScanRate> invalid integer value"},
      {"devfail", "", {}, "device refused ,ScanRate,Port,"},
      {"", "<Configs><Config>", {}, "Xml Load Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cfg_FakeMode(c.mode);
    if (c.file.empty())
      cfg_WriteXml(folder, c.pieces);
    else
      test_WriteFile(folder + "/config.xml", c.file);
    g_reports.clear();
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(cfg_LoadAll(folder, buf, &ae, &so, &bt, &rate), -1);
    EXPECT_EQ(errno, 1465);
    ASSERT_EQ(g_reports.size(), 1u);
    // A substring search, because the parser may add its own detail after "Xml Load Failed".
    EXPECT_NE(g_reports[0].find(std::string("cfgfk_6Dev/Proc Config - ") + c.text), std::string::npos)
        << g_reports[0];
  }
  // A failed parse leaves the record as it was; a failed validation has stored it.
  EXPECT_EQ(buf[0], 0xAA);
}

TEST_F(DeviceConfig, XmlEdgesOfTheExtension) {
  cfg_SetReadXml("ON");
  uint8_t ae = 9, so = 9, bt = 9;
  uint32_t rate = 9;
  // Ex_DoXml without Ex_Get_Config_Type: the settings come, the record stays as the caller had it.
  std::string ext = cfg_Folder("ext_7");
  cfg_WriteXml(ext, {});
  ASSERT_EQ(cfg_LoadAll(ext, buf, &ae, &so, &bt, &rate), 0);
  EXPECT_EQ(rate, 2500u);
  EXPECT_EQ(buf[0], 0xAA);

  // A library that replaces the decorated block: both blocks freed once (sanitizer build).
  std::string folder = cfg_Folder("cfgfk_7");
  // Modes are combined with commas: here the block is replaced and the library reports no type.
  cfg_FakeMode("replace,notype");
  cfg_WriteXml(folder, {});
  ASSERT_EQ(cfg_LoadAll(folder, buf, &ae, &so, &bt, &rate), 0);
  EXPECT_EQ(buf[0], 0xAA);  // no type: the record untouched
  cfg_FakeMode("replace");
  ASSERT_EQ(cfg_LoadAll(folder, buf, &ae, &so, &bt, &rate), 0);
  EXPECT_EQ(le_LoadU32(buf), 250u);

  // Extra elements parsed into the zeroed block, after the record.
  cfg_FakeMode("extra");
  XmlPieces p;
  p.extra = "<Level>77</Level>";
  cfg_WriteXml(folder, p);
  unsigned char extra[8];
  memset(extra, 0xAA, sizeof extra);
  // Discards the calls logged by the earlier loads, so the list below covers one load.
  cfg_TakeCalls();
  ASSERT_EQ(cfg_LoadDeviceConfig(folder.c_str(), buf, 704, extra, 8, "x", nullptr, nullptr,
                                 nullptr, nullptr), 0);
  // Level fills the first four of eight bytes; the other four come back zero. The name "x" has no
  // file behind it, as the XML element supplies the data.
  EXPECT_EQ(le_LoadU32(extra), 77u);
  EXPECT_EQ(le_LoadU32(extra + 4), 0u);
  EXPECT_EQ(cfg_TakeCalls(),
            "Ex_Get_Config_Type Ex_Decorated_Config_Size Ex_Decorate_Config Ex_Validate_Device "
            "Ex_Get_Config_Extra_Type Ex_Decorate_Config_Extra Ex_Validate_Device_Extra");
}

// The current configuration stays on the binary form even with ReadXML on, an XML-capable library
// and a config.xml present.
TEST_F(DeviceConfig, CurrentConfigAlwaysReadsBinary) {
  cfg_SetReadXml("ON");
  cfg_FakeMode("");
  std::string cur = getenv("KSV_CURRENT_CONFIG");
  // The folder's own code is "CURRENT": give it the XML-capable library.
  std::filesystem::copy_file(test_BinPath("cfgfk_ex.so"), std::string(getenv("KSV_BIN")) + "/curre_ex.so");
  test_WriteFile(cur + "/config", std::string("\x01\x42", 2));
  cfg_WriteXml(cur, {});
  ASSERT_EQ(chdir(cur.c_str()), 0);
  ASSERT_EQ(cfg_ReadDevice(buf, 1), 0);
  // The two files differ on purpose: the binary form gives 0x42, while ScanRate 250 from the XML
  // would give 0xFA.
  EXPECT_EQ(buf[0], 0x42);
  EXPECT_EQ(buf[1], 0xAA);
  // The same files in another folder with that library take the XML form.
  std::string other = cfg_Folder("curre_1");
  test_WriteFile(other + "/config", std::string("\x01\x42", 2));
  cfg_WriteXml(other, {});
  ASSERT_EQ(cfg_LoadDeviceRecord(other.c_str(), buf, 4, nullptr, 0, nullptr), 0);
  // The binary file has one record byte, so 250 can come from the XML alone.
  EXPECT_EQ(le_LoadU32(buf), 250u);
}

}  // namespace

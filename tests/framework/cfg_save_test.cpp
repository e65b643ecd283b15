/*
 * Drives the channel and device savers against real folders below the test root and checks what
 * lands on disk: binary files, XML files, schemas, history lines, error codes and reports. The
 * fixture puts a parent "config" with an old time beside the driver folders, so a test can tell
 * whether a save marked the parent as changed. Switches written to the registry choose the forms
 * to write and read, and environment variables steer the fake library, so both must be set before
 * the save they are meant for. Results are judged by loading them back, by python3 or xmllint, or
 * by comparing bytes. The last tests run save_helper as separate processes to check locking,
 * replacement of files and cleaning up.
 */
#include "framework/config/chansave.h"
#include "framework/config/devsave.h"

#include "cfg_fixture.h"
#include "support/child.h"
#include "framework/config/cfgio.h"
#include "framework/config/chancfg.h"
#include "framework/config/devcfg.h"
#include "framework/config/history.h"
#include "framework/config/xmldoc.h"
#include "framework/sys/le.h"
#include "platform/winerr.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Texts the savers reported since the list was last cleared. The reporter is a plain function
// pointer without a context argument, so the list has to be global; SetUp empties it, and tests
// that count reports clear it again just before the save in question.
std::vector<std::string> g_save_reports;
void cfg_SaveCapture(const char*, int, const char* text) { g_save_reports.push_back(text); }

// Unlike cfg_SetReadXml this fails the test when the key cannot be opened. The ASSERT only leaves
// this helper, though: the calling test carries on with the failure recorded.
void cfg_SetSwitch(const char* name, const char* text) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Kestrava", 0, nullptr, 0,
                              KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr), 0u);
  // The length includes the terminating NUL: "XML" is stored with 4 bytes.
  os_RegSetValueEx(k, name, 0, REG_SZ, text, static_cast<uint32_t>(strlen(text) + 1));
  os_RegCloseKey(k);
}

// An analogue record with the fields the loader's rules ask for.
ChannelRecord cfg_Analogue(const char* tag, float high_alarm) {
  // cfg_Record hands back a zeroed record, so each byte not set below is zero. That is what lets
  // tests compare whole records with memcmp after a round trip.
  ChannelRecord r = cfg_Record(0, tag, true);
  chan_SetDescription(&r, "Inlet flow");
  chan_SetUnits(&r, "l/s");
  // Passes the enable bit again together with the alarm bit, so the result does not depend on what
  // cfg_Record put into the flags before.
  chan_SetFlags(&r, CHAN_A_ENABLE | CHAN_A_HIGH_ALARM_ENABLE);
  le_StoreF32(r.bytes + CHAN_A(maximum_units), 100.0f);
  le_StoreF32(r.bytes + CHAN_A(high_alarm_limit), high_alarm);
  // Copies the 8 letters without a terminator; the zeroed record supplies the bytes after them.
  memcpy(r.bytes + CHAN_A(high_alarm_text), "TOO HIGH", 8);
  r.bytes[CHAN_A(high_alarm_priority)] = 3;
  return r;
}

// The counterpart of kind 1. Its two state texts are placed through the CHAN_D offsets, the
// digital view of the same 216 bytes, so a test can put it where an analogue record was and see
// which fields are carried over.
ChannelRecord cfg_Digital(const char* tag) {
  ChannelRecord r = cfg_Record(1, tag, true);
  chan_SetDescription(&r, "Door");
  memcpy(r.bytes + CHAN_D(high_state_text), "OPEN", 4);
  memcpy(r.bytes + CHAN_D(low_state_text), "SHUT", 4);
  return r;
}

// 0 when xmllint validates the file against the schema.
int cfg_Validate(const std::string& schema, const std::string& file) {
  // The messages of xmllint go to a file that each run overwrites, so cfg_LintText must be read
  // before the next validation. The result is the raw status of system(), which is also nonzero
  // when xmllint cannot be started; only the comparison with 0 means anything.
  std::string cmd = "xmllint --noout --schema '" + schema + "' '" + file + "' 2>" + test_Root() + "/xmllint.txt";
  return system(cmd.c_str());
}
std::string cfg_LintText() { return test_ReadFile(test_Root() + "/xmllint.txt"); }

bool cfg_NoTemporaries(const std::string& folder) {
  // rfind with position 0 can only match at the start, so this is a prefix test: ".~cfgAb12Cd"
  // counts as a temporary, "keep.~xmlAAAAAA" does not.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".~", 0) == 0) return false;
  return true;
}

struct timespec cfg_Mtime(const std::string& path) {
  // The result of stat is not looked at. For a path that is missing the zeroed struct gives time
  // 0, which ParentTouched takes as not touched.
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

// Common ground of the tests here: an empty report list with the capturing reporter installed, the
// fake library in its plain mode, and a parent configuration whose age is known. The driver
// folders themselves are made by the tests, through cfg_Folder, inside the same "cfgs" folder,
// which makes the parent "config" their neighbour.
class Save : public ::testing::Test {
 protected:
  void SetUp() override {
    g_save_reports.clear();
    xml_SetEventLogReporter(cfg_SaveCapture);
    // The mode lives in the environment, which outlasts a test within one process. Resetting it
    // here keeps a mode such as "prefixed" from reaching the next test.
    cfg_FakeMode("");
    cfgs = test_Root() + "/cfgs";
    fs::create_directories(cfgs);
    // The parent configuration that every save marks changed.
    test_WriteFile(cfgs + "/config", std::string("\x05\x00\x01", 3));
    // Sets access and modification time to 1000000 seconds after the epoch, in January 1970. Any
    // save made now gives a later time, so no test has to sleep to see a difference.
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, (cfgs + "/config").c_str(), old, 0);
  }
  void TearDown() override { xml_SetEventLogReporter(nullptr); }
  // True when the time moved forward and the three bytes are still the same. Both halves matter: a
  // save has to mark the parent changed without rewriting what it holds.
  bool ParentTouched() {
    bool same = test_ReadFile(cfgs + "/config") == std::string("\x05\x00\x01", 3);
    return same && cfg_Mtime(cfgs + "/config").tv_sec > 1000000;
  }
  // Winds the time back, so that a test with several saves can ask about each one separately.
  // Without it the first save would make ParentTouched true for the later ones.
  void UntouchParent() {
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, (cfgs + "/config").c_str(), old, 0);
  }
  // The history file is appended to and shared by the driver folders of a test. Tests therefore
  // note its size before a save and look only at the text behind that mark.
  std::string History() { return test_ReadFile(cfgs + "/recent_history.txt"); }
  std::string cfgs;
};

// --- channel files ------------------------------------------------------------------------------

TEST_F(Save, ChannelRangeIntoAnExistingAndAMissingFile) {
  std::string folder = cfg_Folder("tarix_1");
  // Ten records whose every byte is 16 + channel, stamp 1234.
  cfg_Python("import struct\nopen('" + folder + "/ai','wb').write(struct.pack('<ihh',1234,5,0) + b''.join(bytes([16 + c]) * 216 for c in range(10)) + b'TAIL')");
  // The array holds just the range to be saved: with first = 3 and count = 2, recs[0] goes to
  // channel index 3 and recs[1] to index 4. In the file that is bytes 656 to 1087, since 8 + 3 *
  // 216 = 656.
  ChannelRecord recs[2] = {cfg_Analogue("NEW4", 80), cfg_Analogue("NEW5", 85)};
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs, 3, 2, nullptr, 0, nullptr, 1), 0);
  // Oracle: python over the bytes; the stamp is the local calendar time of now.
  std::string r = cfg_Python(
      "import struct, time, calendar\nb = open('" + folder + "/ai','rb').read()\n"
      "s, ms, us = struct.unpack('<ihh', b[:8])\n"
      "near = abs(s - calendar.timegm(time.localtime())) < 30\n"
      "recs = [b[8 + 216 * c: 8 + 216 * (c + 1)] for c in range(10)]\n"
      "others = all(recs[c] == bytes([16 + c]) * 216 for c in range(10) if c not in (3, 4))\n"
      "print(len(b), near, 0 <= ms < 1000 and us == 0, others, recs[3][:4], b[-4:])");
  // The length stays 8 + 10 * 216 + 4 = 2172, so the save replaced two records in the middle, kept
  // the other eight and also kept the four bytes behind the last record. Only the stamp in the
  // 8-byte header is new.
  EXPECT_EQ(r, "2172 True True True b'NEW4' b'TAIL'");
  ChannelRecord back[2];
  ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, back, 3, 2, nullptr, 0, nullptr), 0);
  // The loader uses the same convention as the saver, its buffer starting at the first asked
  // channel, so the two arrays can be compared directly.
  EXPECT_EQ(memcmp(back, recs, sizeof recs), 0);
  EXPECT_TRUE(ParentTouched());
  EXPECT_TRUE(cfg_NoTemporaries(folder));

  // Into a missing file: the records before the range are zero.
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 1, recs, 3, 2, nullptr, 0, nullptr, 1), 0);
  // A new file reaches only as far as the range does: 8 + 5 * 216 = 1088 bytes for indexes 3 and
  // 4, with three zero records in front.
  EXPECT_EQ(cfg_Python("b = open('" + folder + "/di','rb').read()\nprint(len(b), b[8:8 + 216 * 3] == bytes(216 * 3))"),
            "1088 True");
  // The file gets the suite's rights.
  struct stat st{};
  ASSERT_EQ(stat((folder + "/di").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // The extra file: the block from offset 0, a longer file keeps its tail.
  test_WriteFile(folder + "/ai.extra", "0123456789");
  // A null record pointer with a count of 0 saves the extra block alone. Three bytes go over the
  // start of ten, so "0123456789" becomes "abc3456789".
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, nullptr, 0, 0, "abc", 3, "ai.extra", 1), 0);
  EXPECT_EQ(test_ReadFile(folder + "/ai.extra"), "abc3456789");
  // A link in place of a file is not followed nor replaced.
  fs::create_symlink(folder + "/ai", folder + "/ao");
  // The link points at a valid channel file, so a saver that followed it would succeed and
  // overwrite "ai" through the name "ao". The save has to fail, and the link itself has to be
  // there afterwards.
  EXPECT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 2, recs, 0, 1, nullptr, 0, nullptr, 1), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_TRUE(fs::is_symlink(folder + "/ao"));
  // The current folder's form.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  // This form takes no folder and works in the current directory, hence the chdir before it. Kind
  // 3 is the file "do"; index 1 with count 1 gives a header and two records, the first of them
  // zero. The process stays in that directory afterwards.
  ASSERT_EQ(cfg_WriteChannels(3, recs, 1, 1), 0);
  EXPECT_EQ(fs::file_size(folder + "/do"), 8u + 216 * 2);
}

// The files written depend on the switch and on the library together. A library without an XML
// entry gets its binary file whatever the switch says, so "XML" with tarix still yields "ai" and
// no "ai.xml"; otherwise the save would store nothing.
TEST_F(Save, WhichChannelFormsAreWritten) {
  struct {
    const char* write_xml;
    const char* folder;  // cfgfk: a library with Ex_DoXml; tarix: the real one, without
    bool bin, xml;
  } cases[] = {{"BOTH", "cfgfk_1", true, true}, {"XML", "cfgfk_2", false, true},
               {"BIN", "cfgfk_3", true, false}, {"BOTH", "tarix_4", true, false},
               {"XML", "tarix_5", true, false}};
  ChannelRecord recs[2] = {cfg_Analogue("A1", 1), cfg_Analogue("A2", 2)};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.write_xml) + " " + c.folder);
    cfg_SetSwitch("WriteXML", c.write_xml);
    std::string folder = cfg_Folder(c.folder);
    // Each round must prove its own touch of the parent, so the time is wound back every time.
    UntouchParent();
    ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 2, nullptr, 0, nullptr, 1), 0)
        << xml_GetErrorText();
    EXPECT_EQ(fs::exists(folder + "/ai"), c.bin);
    EXPECT_EQ(fs::exists(folder + "/ai.xml"), c.xml);
    // Also an XML-only save marks the parent changed.
    EXPECT_TRUE(ParentTouched());
  }
}

TEST_F(Save, ChannelXmlReadsBackAndValidates) {
  cfg_SetSwitch("WriteXML", "XML");
  cfg_SetReadXml("ON");
  std::string folder = cfg_Folder("cfgfk_1");
  std::string xml = folder + "/ai.xml", xsd = cfgs + "/SCHEMA/cfgfk_ai.xsd";
  // The tag holds the three characters that XML has to escape and the single byte E9, which is not
  // valid UTF-8 on its own. In the file it must appear as C3 A9, while the loader has to give back
  // the one byte.
  ChannelRecord recs[4] = {cfg_Analogue("FLOW<&>\xE9", 80), cfg_Analogue("B", 2.5f),
                           cfg_Analogue("C", -1), cfg_Analogue("D", 4)};
  // Only three of the four records are saved; channel 4 has to be absent so that the later update
  // can append it.
  ASSERT_EQ(cfg_RewriteChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 3, nullptr, 0, nullptr), 0)
      << xml_GetErrorText();
  ChannelRecord back[3];
  ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, back, 0, 3, nullptr, 0, nullptr), 0) << xml_GetErrorText();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(chan_GetTag(&back[i]), chan_GetTag(&recs[i]));
    EXPECT_STREQ(chan_GetDescription(&back[i]), "Inlet flow");
    EXPECT_EQ(le_LoadF32(back[i].bytes + CHAN_A(high_alarm_limit)), le_LoadF32(recs[i].bytes + CHAN_A(high_alarm_limit)));
    EXPECT_EQ(chan_Flags(&back[i]), chan_Flags(&recs[i]));
  }
  ASSERT_TRUE(fs::exists(xsd));
  EXPECT_EQ(cfg_Validate(xsd, xml), 0) << cfg_LintText();

  // Update mode: channel 2 changed and channel 4 appended; channel 1's foreign element and
  // channel 3 stay.
  std::string text = test_ReadFile(xml);
  // The first closing tag belongs to channel 1, so the foreign element goes into a channel that
  // the following updates do not write.
  size_t at = text.find("</Channel>");
  test_WriteFile(xml, text.substr(0, at) + "<Foreign>kept</Foreign>" + text.substr(at));
  ChannelRecord upd[3] = {cfg_Analogue("B2", 7), cfg_Analogue("C", -1), cfg_Analogue("D", 4)};
  ASSERT_EQ(cfg_UpdateChannelConfig(nullptr, folder.c_str(), 0, upd, 1, 1, nullptr, 0, nullptr), 0);
  // Index 3 is channel 4, which the file does not have yet. The record comes from upd[2]; upd[1]
  // is not used until the save of two channels further down.
  ASSERT_EQ(cfg_UpdateChannelConfig(nullptr, folder.c_str(), 0, upd + 2, 3, 1, nullptr, 0, nullptr), 0);
  const std::string tree =
      "import xml.etree.ElementTree as E\nr = E.parse('" + xml + "').getroot()\nns = r.tag[:r.tag.index('}') + 1]\n"
      "print(r.tag, [(c.get('id'), c.find(ns + 'Tag').text, c.find(ns + 'Foreign') is not None) for c in r])";
  // Shows in one line that ids are the index plus one, that channel 2 was replaced in place,
  // channel 4 was added at the end, and the foreign element survived in channel 1 only.
  EXPECT_EQ(cfg_Python(tree),
            "{urn:kestrava/cfgfk_ai}Channels [('1', 'FLOW<&>\xC3\xA9', True), ('2', 'B2', False), ('3', 'C', False), ('4', 'D', False)]");
  ChannelRecord four[4];
  ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, four, 0, 4, nullptr, 0, nullptr), 0) << xml_GetErrorText();
  EXPECT_STREQ(chan_GetTag(&four[1]), "B2");
  EXPECT_STREQ(chan_GetTag(&four[3]), "D");
  // A save of one channel writes no schema; a save of two rewrites it for the longer file.
  fs::remove(xsd);
  // The schema was removed first, so its absence afterwards shows that this save did not write it,
  // rather than that it left an old one alone.
  ASSERT_EQ(cfg_UpdateChannelConfig(nullptr, folder.c_str(), 0, upd, 1, 1, nullptr, 0, nullptr), 0);
  EXPECT_FALSE(fs::exists(xsd));
  ASSERT_EQ(cfg_UpdateChannelConfig(nullptr, folder.c_str(), 0, upd, 1, 2, nullptr, 0, nullptr), 0);
  text = test_ReadFile(xml);
  // Cuts the 23 characters of the inserted element out again, so that what xmllint judges is only
  // what the savers wrote.
  test_WriteFile(xml, text.replace(text.find("<Foreign>kept</Foreign>"), 23, ""));
  EXPECT_EQ(cfg_Validate(xsd, xml), 0) << cfg_LintText();

  // Rewrite mode leaves only the saved channels, with their numbers.
  ASSERT_EQ(cfg_RewriteChannelConfig(nullptr, folder.c_str(), 0, recs, 2, 2, nullptr, 0, nullptr), 0);
  EXPECT_EQ(cfg_Python(tree), "{urn:kestrava/cfgfk_ai}Channels [('3', 'FLOW<&>\xC3\xA9', False), ('4', 'B', False)]");
  EXPECT_EQ(cfg_Validate(xsd, xml), 0) << cfg_LintText();
  EXPECT_TRUE(g_save_reports.empty());
}

// An update writes the saved channels' elements of both views from their records as they are
// now: nothing of a former Type or device part stays, foreign elements do. Every file validates
// against the schema its save wrote, also without the extra block the schema describes and with
// a limit that is not a number.
TEST_F(Save, UpdatedFilesValidateAgainstTheSchemaTheyWrote) {
  cfg_SetSwitch("WriteXML", "XML");
  cfg_SetReadXml("ON");
  const std::string xsd = cfgs + "/SCHEMA/cfgfk_ai.xsd";
  const ChannelRecord a = cfg_Analogue("A", 1), b = cfg_Analogue("B", 2);
  // A NaN is the one unusual number here that the XML form has to carry. Infinities and values
  // below the float range are refused, as a later test shows.
  const ChannelRecord not_a_number = cfg_Analogue("N", std::nanf(""));
  struct {
    const char* name;
    // The mode of the fake library is switched between the first save and the update, so the same
    // folder is described in two ways. In the second case "hwtype" gives way to the plain mode,
    // and "Analogue.ValueType" has to make room for "Analogue".
    const char* mode_before;
    const char* mode_after;
    std::vector<ChannelRecord> before, after;
    const char* gone;  // an element of channel 1 that the update removes
    const char* now;   // one it writes
  } cases[] = {
      {"AI to DI", "mixed", "mixed", {a, b}, {cfg_Digital("A"), b}, "HighAlarmLimit", "HighStateText"},
      {"library's device part to the default", "hwtype", "", {a, b}, {a, b}, "Analogue.ValueType",
       "Analogue"},
      {"no extra block", "chanextra", "chanextra", {a, b}, {a, b}, "Extra", "Tag"},
      {"not a number", "", "", {a, b}, {a, not_a_number}, "Extra", "Tag"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = cfg_Folder("cfgfk_" + std::to_string(++n));
    const std::string xml = folder + "/ai.xml";
    cfg_FakeMode(c.mode_before);
    ASSERT_EQ(cfg_RewriteChannelConfig(nullptr, folder.c_str(), 0, c.before.data(), 0, 2, nullptr, 0,
                                       nullptr), 0) << xml_GetErrorText();
    std::string text = test_ReadFile(xml);
    const std::string foreign = "<Foreign>kept</Foreign>";
    // Placed before the first closing tag, so the element ends up as the last one in channel 1.
    // Such an element has to outlive the update, while the channel's own old elements do not.
    test_WriteFile(xml, text.insert(text.find("</Channel>"), foreign));
    cfg_FakeMode(c.mode_after);
    ASSERT_EQ(cfg_UpdateChannelConfig(nullptr, folder.c_str(), 0, c.after.data(), 0, 2, nullptr, 0,
                                      nullptr), 0) << xml_GetErrorText();
    // The last name printed must be Foreign: the update puts the fresh elements in front of what
    // it keeps and does not append behind it.
    EXPECT_EQ(cfg_Python("import xml.etree.ElementTree as E\nr = E.parse('" + xml + "').getroot()\n"
                         "names = [e.tag.split('}')[1] for e in r[0]]\n"
                         "print(r[0].get('id'), '" + c.gone + "' in names, '" + c.now + "' in names, "
                         "names[-1])"),
              "1 False True Foreign");
    text = test_ReadFile(xml);
    // The schema is checked against the saver's own elements, so the foreign one is taken out
    // first.
    test_WriteFile(xml, text.erase(text.find(foreign), foreign.size()));
    EXPECT_EQ(cfg_Validate(xsd, xml), 0) << cfg_LintText();
    ChannelRecord back[2];
    ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, back, 0, 2, nullptr, 0, nullptr), 0)
        << xml_GetErrorText();
    // Compares channel 1 only, and only the bytes ahead of the flags field. The NaN of the last
    // case sits in channel 2 and takes no part in this comparison.
    EXPECT_EQ(memcmp(back[0].bytes, c.after[0].bytes, CHAN_A(flags)), 0);
  }
  EXPECT_TRUE(g_save_reports.empty());
}

TEST_F(Save, MixedGroupAndChannelExtraThroughTheLibrary) {
  cfg_SetSwitch("WriteXML", "BOTH");
  cfg_SetReadXml("ON");
  cfg_FakeMode("mixed,chanextra,hwtype");
  std::string folder = cfg_Folder("cfgfk_1");
  ChannelRecord recs[3] = {cfg_Analogue("AN", 5), cfg_Digital("DIG"), cfg_Analogue("AN2", 6)};
  // Gives the device part a value of its own, so the round trip also covers the item that the
  // library describes in "hwtype" mode and not just the framework's fields.
  recs[0].bytes[CHAN_A(device)] = 9;  // the library's ValueType
  unsigned char extra[12];
  // Twelve bytes for three channels make one 32-bit number each. Distinct values show whether a
  // channel's number comes back at its own place.
  le_StoreU32(extra, 70);
  le_StoreU32(extra + 4, 71);
  le_StoreU32(extra + 8, 72);
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 3, extra, 12, "ai.extra", 1), 0)
      << xml_GetErrorText();
  EXPECT_EQ(cfg_Validate(cfgs + "/SCHEMA/cfgfk_ai.xsd", folder + "/ai.xml"), 0) << cfg_LintText();
  // Both forms read back the same records and extra data.
  for (const char* read_xml : {"ON", "OFF"}) {
    SCOPED_TRACE(read_xml);
    // "BOTH" wrote two forms of the same data, and this switch decides which one the loader takes.
    // Running the same checks twice shows that neither form loses anything the other keeps.
    cfg_SetReadXml(read_xml);
    ChannelRecord back[3];
    unsigned char got[12] = {};
    ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, back, 0, 3, got, 12, "ai.extra"), 0) << xml_GetErrorText();
    // The type byte is reached through CHAN_A for a digital record too, just as cfg_Record sets it
    // for any kind. A loader has to read it before it can choose the view.
    EXPECT_EQ(back[1].bytes[CHAN_A(type)], 1);
    EXPECT_STREQ(chan_GetTag(&back[1]), "DIG");
    EXPECT_EQ(memcmp(back[1].bytes + CHAN_D(high_state_text), "OPEN", 4), 0);
    EXPECT_STREQ(chan_GetTag(&back[2]), "AN2");
    EXPECT_EQ(back[0].bytes[CHAN_A(device)], 9);
    EXPECT_EQ(le_LoadU32(got + 4), 71u);
    EXPECT_EQ(le_LoadU32(got + 8), 72u);
  }
}

// With "mangle" the fake library changes the extra block while it is turned into items, here by
// adding one. The saver has to let it work on a copy: the caller's bytes and the binary file keep
// 5, and the XML form shows 6. A block converted in place would come back changed, and converting
// it twice would show 7.
TEST_F(Save, TheCallersExtraBlockIsNeverConverted) {
  cfg_SetSwitch("WriteXML", "BOTH");
  cfg_FakeMode("chanextra,mangle,extra");
  hist_SetEnabled(1);
  std::string folder = cfg_Folder("cfgfk_1");
  ChannelRecord recs[2] = {cfg_Analogue("A", 1), cfg_Analogue("B", 2)};
  unsigned char extra[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  const std::string before(reinterpret_cast<char*>(extra), 8);
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 2, extra, 8, "ai.extra", 1), 0);
  extra[0] = 5;
  // The second save finds the first one stored, which gives the history something to compare: the
  // stored 1 is shown as 2 and the new 5 as 6.
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 2, extra, 8, "ai.extra", 1), 0);
  EXPECT_EQ(extra[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(extra) + 1, 7), before.substr(1));
  // The XML form holds the converted copy, the binary file the block as given.
  EXPECT_NE(test_ReadFile(folder + "/ai.xml").find("<Extra>6</Extra>"), std::string::npos);
  EXPECT_EQ(test_ReadFile(folder + "/ai.extra"), std::string(reinterpret_cast<char*>(extra), 8));
  // Each side converted once: 1 + 1 -> 5 + 1.
  EXPECT_NE(History().find("1.Extra 2 -> 6\r\n"), std::string::npos) << History();

  unsigned char dev_extra[4] = {3, 0, 0, 0};
  unsigned char rec[704] = {};
  ASSERT_EQ(cfg_SaveDeviceRecord(nullptr, folder.c_str(), rec, 704, dev_extra, 4, "dev.extra"), 0);
  // The device path keeps the same rule: the caller still has 3 while config.xml shows 4.
  EXPECT_EQ(dev_extra[0], 3);
  EXPECT_NE(test_ReadFile(folder + "/config.xml").find("<Level>4</Level>"), std::string::npos);
}

TEST_F(Save, ChannelHistory) {
  cfg_SetSwitch("WriteXML", "BIN");
  hist_SetEnabled(1);
  std::string folder = cfg_Folder("tarix_1");
  ChannelRecord recs[3] = {cfg_Analogue("A", 1), cfg_Analogue("B", 2), cfg_Analogue("C", 80)};
  test_WriteFile(folder + "/di", "");  // another kind's file: the object names the kind
  ASSERT_EQ(cfg_SaveChannelConfig("op", folder.c_str(), 0, recs, 0, 3, nullptr, 0, nullptr, 1), 0);
  // The first save may already have written lines of its own, so its text is only a mark from
  // which the second save's lines are cut.
  const std::string first = History();
  le_StoreF32(recs[2].bytes + CHAN_A(high_alarm_limit), 85);
  chan_SetTag(&recs[1], "b");  // only the letter case: no line
  ASSERT_EQ(cfg_SaveChannelConfig("op", folder.c_str(), 0, recs, 0, 3, nullptr, 0, nullptr, 1), 0);
  std::string added = History().substr(first.size());
  // fullmatch demands that the added text is exactly one line. It therefore proves both that the
  // limit change is logged as channel 3 and that the tag change from "B" to "b" is not logged at
  // all.
  EXPECT_EQ(cfg_Python("import re\nt = open('" + cfgs + "/recent_history.txt','rb').read()[" +
                       std::to_string(first.size()) + ":]\n"
                       "print(bool(re.fullmatch(rb'\\d{4}/\\d\\d/\\d\\d\\t\\d\\d:\\d\\d:\\d\\d\\top\\ttarix_1\\.AI\\.Channels\\.3\\.HighAlarmLimit 80 -> 85\\r\\n', t)))"),
            "True")
      << added;

  // A save from channel 4 numbers its lines from 4.
  ChannelRecord one = cfg_Analogue("D", 1);
  // Puts a known record at index 3 so that the next save has an old state to differ from; the
  // history is looked at only after that second save.
  ASSERT_EQ(cfg_SaveChannelConfig("op", folder.c_str(), 0, &one, 3, 1, nullptr, 0, nullptr, 1), 0);
  one = cfg_Analogue("E", 1);
  size_t mark = History().size();
  ASSERT_EQ(cfg_SaveChannelConfig("op", folder.c_str(), 0, &one, 3, 1, nullptr, 0, nullptr, 1), 0);
  EXPECT_NE(History().substr(mark).find("tarix_1.AI.Channels.4.Tag D -> E\r\n"), std::string::npos) << History();

  // AI -> DI: the digital fields against the old record cut to its first parts; a tag longer
  // than the first part shows as changed.
  ChannelRecord a = cfg_Analogue("LONGTAG123", 1);
  // Stores a ten-character tag as an analogue record, to be replaced by a digital one with the
  // same tag.
  ASSERT_EQ(cfg_SaveChannelConfig("op", folder.c_str(), 0, &a, 0, 1, nullptr, 0, nullptr, 1), 0);
  ChannelRecord d = cfg_Digital("LONGTAG123");
  mark = History().size();
  ASSERT_EQ(cfg_SaveChannelConfig("op", folder.c_str(), 0, &d, 0, 1, nullptr, 0, nullptr, 1), 0);
  added = History().substr(mark);
  // The old tag shows as "LONGTAG1", its first 8 characters, although both records hold the same
  // ten. A tag of up to 8 characters would not differ here.
  EXPECT_NE(added.find("1.Tag LONGTAG1 -> LONGTAG123\r\n"), std::string::npos) << added;
  EXPECT_NE(added.find("1.HighStateText  -> OPEN\r\n"), std::string::npos) << added;
  EXPECT_EQ(added.find("Enable Off"), std::string::npos) << added;  // the Enable bit carried over

  // A stored state that cannot be read only switches the history off for that save, and the
  // save reports nothing: the loader's refusal of the old file is no error of the save.
  cfg_SetSwitch("WriteXML", "XML");
  cfg_SetReadXml("ON");
  std::string x = cfg_Folder("cfgfk_7");
  // The file has channels 3 and 4 only, while the save covers 1 to 4. The loader therefore cannot
  // supply the old state, and this must cost the save nothing but its history lines.
  test_WriteFile(x + "/ai.xml", "<Channels><Channel id='3'><Enable>Off</Enable></Channel>"
                                "<Channel id='4'><Enable>Off</Enable></Channel></Channels>");
  mark = History().size();
  g_save_reports.clear();
  ChannelRecord four[4] = {cfg_Analogue("A", 1), cfg_Analogue("B", 2), cfg_Analogue("C", 3), cfg_Analogue("D", 4)};
  ASSERT_EQ(cfg_SaveChannelConfig("op", x.c_str(), 0, four, 0, 4, nullptr, 0, nullptr, 1), 0)
      << xml_GetErrorText();
  EXPECT_EQ(History().size(), mark);
  // The device form alike: a config.xml without the asked-for settings.
  test_WriteFile(x + "/config.xml", "<Configs><Config><AutoEnable>On</AutoEnable></Config></Configs>");
  const uint8_t on = 1;
  const uint32_t rate = 10;
  // The three settings of the scanner are asked for, but the stored file has AutoEnable alone, so
  // reading the old state fails here as well. The save must still succeed without a report.
  ASSERT_EQ(cfg_SaveDeviceConfig("op", x.c_str(), nullptr, 0, nullptr, 0, nullptr, &on, &on, &on, &rate), 0)
      << xml_GetErrorText();
  EXPECT_EQ(History().size(), mark);
  EXPECT_TRUE(g_save_reports.empty()) << g_save_reports[0];
  // The files were written all the same, and read back.
  ChannelRecord back[4];
  ASSERT_EQ(cfg_LoadChannelConfig(x.c_str(), 0, back, 0, 4, nullptr, 0, nullptr), 0) << xml_GetErrorText();
  EXPECT_STREQ(chan_GetTag(&back[0]), "A");
  uint8_t so = 0, sbt = 0;
  uint32_t got_rate = 0;
  ASSERT_EQ(cfg_LoadDeviceConfig(x.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, &so, &sbt, &got_rate), 0)
      << xml_GetErrorText();
  EXPECT_EQ(got_rate, 10u);
}

TEST_F(Save, ChannelErrors) {
  std::string folder = cfg_Folder("tarix_1");
  ChannelRecord r = cfg_Analogue("A", 1);
  std::string longname(240, 'x');
  // A single name of 250 characters is still allowed by the file system, so the folder can be
  // created and the refusal comes from the saver's own limit on the whole path.
  std::string deep = folder + "/" + std::string(250, 'd');
  fs::create_directories(deep);
  struct {
    const char* name;
    const char* folder;
    int kind, first, count, esize;
    const char* ename;
    int err;
  } cases[] = {{"kind 7", folder.c_str(), 7, 0, 1, 0, nullptr, 87},
               {"kind -1", folder.c_str(), -1, 0, 1, 0, nullptr, 87},
               {"first -1", folder.c_str(), 0, -1, 1, 0, nullptr, 87},
               {"count -1", folder.c_str(), 0, 0, -1, 0, nullptr, 87},
               {"range past INT32_MAX", folder.c_str(), 0, INT32_MAX, 1, 0, nullptr, 87},
               {"esize -1", folder.c_str(), 0, 0, 1, -1, nullptr, 87},
               {"no folder", nullptr, 0, 0, 1, 0, nullptr, 87},
               {"extra name with a folder", folder.c_str(), 0, 0, 1, 4, "../x", 123},
               {"extra name ..", folder.c_str(), 0, 0, 1, 4, "..", 123},
               {"extra path too long", folder.c_str(), 0, 0, 1, 4, longname.c_str(), 206},
               {"folder path too long", deep.c_str(), 0, 0, 1, 0, nullptr, 206}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    // One record is enough for the whole table because each case has to be refused before the
    // array is read. For "range past INT32_MAX" the end would be INT32_MAX + 1, which does not fit
    // an int, so the check must not compute it in that type.
    EXPECT_EQ(cfg_SaveChannelConfig(nullptr, c.folder, c.kind, &r, c.first, c.count, "abcd", c.esize,
                                    c.ename, 1), -1);
    EXPECT_EQ(errno, c.err);
  }
  // Checked after the whole table: not one of the refusals left a file behind or touched the
  // parent.
  EXPECT_FALSE(fs::exists(folder + "/ai"));
  EXPECT_FALSE(ParentTouched());

  // An update of a file that does not parse fails with its text, once; the binary file written
  // before stays and the parent is marked changed.
  cfg_SetSwitch("WriteXML", "BOTH");
  std::string x = cfg_Folder("cfgfk_1");
  test_WriteFile(x + "/ai.xml", "<Channels><Channel id='1'>");
  // With "BOTH" the binary file is written first and the XML file is only opened for the update
  // afterwards. The call fails, yet "ai" is there and the parent is marked, because part of the
  // configuration did change.
  EXPECT_EQ(cfg_UpdateChannelConfig(nullptr, x.c_str(), 0, &r, 0, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(os_GetLastError(), 1465u);
  ASSERT_EQ(g_save_reports.size(), 1u);
  EXPECT_EQ(g_save_reports[0].rfind("cfgfk_1 - Xml Load Failed (", 0), 0u) << g_save_reports[0];
  EXPECT_TRUE(fs::exists(x + "/ai"));
  EXPECT_TRUE(ParentTouched());
  EXPECT_EQ(test_ReadFile(x + "/ai.xml"), "<Channels><Channel id='1'>");
  // An item name that is no XML name is refused, never written.
  EXPECT_EQ(cfg_WriteChannelXml(nullptr, folder.c_str(), 0, &r, 0, 1, nullptr, 0, 0), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("Analogue.Value Type"), std::string::npos) << xml_GetErrorText();
  EXPECT_FALSE(fs::exists(folder + "/ai.xml"));
}

// --- what the loaders would refuse ---------------------------------------------------------------

// Every file of the folder and the schema folder: name -> size, modification time and content.
std::map<std::string, std::string> cfg_Files(const std::string& folder, const std::string& cfgs) {
  // A snapshot taken before and after a refused save. The modification time down to the nanosecond
  // is part of each entry, so a file rewritten with equal content counts as a difference, and so
  // does a file added or removed.
  std::map<std::string, std::string> out;
  for (const std::string& dir : {folder, cfgs + "/SCHEMA"}) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      struct timespec m = cfg_Mtime(e.path().string());
      out[e.path().string()] = std::to_string(m.tv_sec) + "." + std::to_string(m.tv_nsec) + " " +
                               test_ReadFile(e.path().string());
    }
  }
  return out;
}

// A save in an XML form refuses, before any file is written, a record whose file its own loader
// would refuse, naming the channel and the element as the loader does; the binary form keeps the
// bits.
TEST_F(Save, ChannelTextsTheLoaderWouldRefuseAreRefusedBeforeAnyFileIsWritten) {
  cfg_SetReadXml("ON");
  struct {
    const char* name;
    // Changes one field of an otherwise good record. Each case has to be refused for that field
    // alone, so the text in "why" can name exactly one element.
    std::function<void(ChannelRecord*)> spoil;
    const char* why;
  } cases[] = {
      {"+inf", [](ChannelRecord* r) { le_StoreF32(r->bytes + CHAN_A(high_alarm_limit), INFINITY); },
       " <HighAlarmLimit> floating point value overflow"},
      {"-inf", [](ChannelRecord* r) { le_StoreF32(r->bytes + CHAN_A(gain), -INFINITY); },
       " <Gain> floating point value overflow"},
      {"below the float range", [](ChannelRecord* r) { le_StoreF32(r->bytes + CHAN_A(offset), 1e-40f); },
       " <Offset> floating point value underflow"},
      {"control character", [](ChannelRecord* r) { chan_SetTag(r, "A\x01" "B"); },
       " <Tag> Illegal Characters in output stream"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* mode : {"BOTH", "XML", "BIN"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      cfg_SetSwitch("WriteXML", mode);
      // A fresh folder for each pair of case and mode, 4 * 3 = 12 in all, so no round starts from
      // the files of another.
      const std::string name = "cfgfk_" + std::to_string(++n);
      std::string folder = cfg_Folder(name);
      ChannelRecord recs[3] = {cfg_Analogue("A", 1), cfg_Analogue("B", 2), cfg_Analogue("C", 3)};
      // A good save comes first, so the refused one has existing files that it could damage.
      ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 3, nullptr, 0, nullptr, 1), 0)
          << xml_GetErrorText();
      const auto before = cfg_Files(folder, cfgs);
      UntouchParent();
      g_save_reports.clear();
      // Spoils the middle record, channel 2. The report must give that number, and channel 1,
      // which is fine, must not have been written by then.
      c.spoil(&recs[1]);
      errno = 0;
      const int rc = cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 3, nullptr, 0, nullptr, 1);
      if (std::string(mode) == "BIN") {
        ASSERT_EQ(rc, 0);
        ChannelRecord back[3];
        ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, back, 0, 3, nullptr, 0, nullptr), 0);
        // The binary form stores the bytes as they are, so an infinity or a control character
        // returns unchanged. It has no text that a loader could refuse.
        EXPECT_EQ(memcmp(back, recs, sizeof recs), 0);
        continue;
      }
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, 1465);
      EXPECT_EQ(os_GetLastError(), 1465u);
      ASSERT_EQ(g_save_reports.size(), 1u);
      // "why" begins with a space of its own, so the message has two spaces after the dash.
      EXPECT_EQ(g_save_reports[0], name + "ai Channel #2 - " + c.why);
      EXPECT_EQ(cfg_Files(folder, cfgs), before);
      EXPECT_FALSE(ParentTouched());
      // The XML writer called alone refuses it alike.
      EXPECT_EQ(cfg_WriteChannelXml(nullptr, folder.c_str(), 0, recs, 0, 3, nullptr, 0, 0), -1);
      EXPECT_EQ(errno, 1465);
      EXPECT_EQ(cfg_Files(folder, cfgs), before);
    }
  }
}

TEST_F(Save, DeviceTextsTheLoaderWouldRefuseAreRefusedBeforeAnyFileIsWritten) {
  cfg_SetSwitch("WriteXML", "BOTH");
  std::string folder = cfg_Folder("cfgfk_1");
  unsigned char rec[704] = {};
  le_StoreU32(rec, 500);
  memcpy(rec + 4, "COM7", 4);
  const uint8_t on = 1;
  ASSERT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), rec, 704, nullptr, 0, nullptr, &on, nullptr,
                                 nullptr, nullptr), 0) << xml_GetErrorText();
  const auto before = cfg_Files(folder, cfgs);
  UntouchParent();
  // Three bytes replace "COM", and the old "7" stays behind the control character. The port is
  // invalid because of the byte 01 alone.
  memcpy(rec + 4, "CO\x01", 3);
  EXPECT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), rec, 704, nullptr, 0, nullptr, &on, nullptr,
                                 nullptr, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(cfg_WriteConfigXml(nullptr, folder.c_str(), rec, 704, nullptr, 0, &on, nullptr, nullptr,
                               nullptr), -1);
  ASSERT_EQ(g_save_reports.size(), 2u);
  EXPECT_EQ(g_save_reports[0], "cfgfk_1Dev/Proc Config - <Port> Illegal Characters in output stream");
  // The full save and the direct call of the writer report the same text, so it does not matter to
  // the reader of the log which of them refused.
  EXPECT_EQ(g_save_reports[1], g_save_reports[0]);
  EXPECT_EQ(cfg_Files(folder, cfgs), before);
  EXPECT_FALSE(ParentTouched());
}

// An item name with a prefix would be written with a prefix nothing declares.
TEST_F(Save, ItemNamesWithAPrefixAreRefused) {
  cfg_FakeMode("prefixed");
  ChannelRecord r = cfg_Analogue("A", 1);
  unsigned char rec[704] = {};
  for (const char* mode : {"BOTH", "XML"}) {
    SCOPED_TRACE(mode);
    cfg_SetSwitch("WriteXML", mode);
    std::string folder = cfg_Folder(std::string("cfgfk_") + mode);
    g_save_reports.clear();
    // The item here is "a:b". A colon separates a prefix from a name in XML, and the file declares
    // no such prefix, so the result could not be parsed with namespaces.
    EXPECT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, &r, 0, 1, nullptr, 0, nullptr, 1), -1);
    EXPECT_EQ(errno, 1465);
    EXPECT_EQ(cfg_SaveDeviceRecord(nullptr, folder.c_str(), rec, 704, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, 1465);
    ASSERT_EQ(g_save_reports.size(), 2u);
    EXPECT_EQ(g_save_reports[0], "cfgfk_" + std::string(mode) + "ai Channel #1 -  <Analogue.a:b> Not a valid XML name");
    EXPECT_EQ(g_save_reports[1], "cfgfk_" + std::string(mode) + "Dev/Proc Config - <a:b> Not a valid XML name");
    // Empty also under "BOTH": the names are checked before the binary file is written, for the
    // channel save and for the device save.
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// An XML path over its limit is refused before the binary files are written.
TEST_F(Save, AnXmlPathTooLongIsRefusedBeforeAnyFileIsWritten) {
  cfg_SetSwitch("WriteXML", "BOTH");
  ChannelRecord r = cfg_Analogue("A", 1);
  const uint8_t on = 1;
  // folder + "/ai.xml": 255 characters, then 256 (and "/config.xml": 259, then 260).
  for (size_t len : {248u, 249u}) {
    SCOPED_TRACE(len);
    const std::string tail = "/cfgfk_1";
    // Fills the path up to exactly len characters: the base folder, a slash, the pad and the 8
    // characters of the tail. The driver folder keeps a short name, so only the total length
    // differs between the rounds.
    std::string pad = std::string(len - cfgs.size() - 1 - tail.size(), 'p');
    ASSERT_LT(pad.size(), 250u);
    std::string folder = cfgs + "/" + pad + tail;
    fs::create_directories(folder);
    // The parent configuration every save marks changed.
    test_WriteFile(cfgs + "/" + pad + "/config", "x");
    g_save_reports.clear();
    const int chan = cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, &r, 0, 1, nullptr, 0, nullptr, 1);
    // The device save that follows may set errno itself, so the channel save's value is kept aside
    // first.
    const int chan_err = errno;
    const int dev = cfg_SaveDeviceConfig(nullptr, folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &on,
                                         nullptr, nullptr, nullptr);
    if (len == 248) {
      EXPECT_EQ(chan, 0) << xml_GetErrorText();
      EXPECT_TRUE(fs::exists(folder + "/ai.xml"));
      EXPECT_TRUE(fs::exists(folder + "/ai"));
      EXPECT_EQ(dev, 0) << xml_GetErrorText();  // config.xml: 259 characters
      EXPECT_TRUE(fs::exists(folder + "/config.xml"));
      continue;
    }
    EXPECT_EQ(chan, -1);
    EXPECT_EQ(chan_err, 1465);
    EXPECT_EQ(dev, -1);
    EXPECT_EQ(errno, 1465);
    ASSERT_EQ(g_save_reports.size(), 2u);
    // The message is cut at 255 characters, as every message of the wrapper.
    EXPECT_EQ(g_save_reports[0], "cfgfk_1 - " + ("Save XML File (" + folder + "/ai.xml) failed, Invalid filename 0x80070057").substr(0, 255));
    EXPECT_EQ(g_save_reports[1], "cfgfk_1Dev/Proc Config - " + ("Save XML File (" + folder + "/config.xml) failed").substr(0, 255));
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// A namespace setting that is no URI: the files get the default one, so they load and validate,
// and the event log says so once.
TEST_F(Save, ANamespaceThatIsNoUriFallsBackToTheDefault) {
  const char* sock = getenv("KESTRAVA_SYSLOG_SOCKET");
  ASSERT_NE(sock, nullptr);
  // bind fails when the path already exists, so a socket left by an earlier run has to go first.
  unlink(sock);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", sock);
  // Bound before the first save, because a datagram sent while nobody has the socket is not kept
  // for later.
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);

  cfg_SetSwitch("WriteXML", "XML");
  cfg_SetReadXml("ON");
  ChannelRecord recs[2] = {cfg_Analogue("A", 1), cfg_Analogue("B", 2)};
  const uint8_t on = 1;
  const uint32_t rate = 100;
  struct {
    const char* base;
    const char* want;
  } cases[] = {{"urn:a b", "urn:kestrava"}, {"kestrava", "urn:kestrava"},
               {"http://example.invalid/k", "http://example.invalid/k"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // "urn:a b" has a space and "kestrava" has no scheme, so both get the default. The third is a
    // proper URI and must be used as it is, which shows that the fallback does not replace good
    // settings.
    cfg_SetSwitch("XMLNamespace", c.base);
    std::string folder = cfg_Folder("cfgfk_" + std::to_string(++n));
    ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 2, nullptr, 0, nullptr, 1), 0)
        << xml_GetErrorText();
    ASSERT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &on, &on, &on,
                                   &rate), 0) << xml_GetErrorText();
    EXPECT_NE(test_ReadFile(folder + "/ai.xml").find(std::string("xmlns=\"") + c.want + "/cfgfk_ai\""),
              std::string::npos) << test_ReadFile(folder + "/ai.xml");
    EXPECT_NE(test_ReadFile(folder + "/config.xml").find(std::string("xmlns=\"") + c.want + "/cfgfk\""),
              std::string::npos);
    ChannelRecord back[2];
    EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, back, 0, 2, nullptr, 0, nullptr), 0) << xml_GetErrorText();
    uint8_t so = 0, sbt = 0;
    uint32_t got = 0;
    EXPECT_EQ(cfg_LoadDeviceConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, &so, &sbt, &got), 0)
        << xml_GetErrorText();
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(cfg_Validate(cfgs + "/SCHEMA/cfgfk_ai.xsd", folder + "/ai.xml"), 0) << cfg_LintText();
  }
  EXPECT_TRUE(g_save_reports.empty());
  std::vector<std::string> got;
  struct pollfd p = {fd, POLLIN, 0};
  // Waits up to 2 seconds for the first message and then 200 ms for further ones. The short second
  // wait is what lets the test say that there was one message and not two, although two settings
  // were bad.
  while (poll(&p, 1, got.empty() ? 2000 : 200) > 0) {
    char buf[2048];
    ssize_t len = recv(fd, buf, sizeof buf, 0);
    if (len <= 0) break;
    got.emplace_back(buf, static_cast<size_t>(len));
  }
  close(fd);
  // The single message names the first bad setting; the second one falls back without another
  // entry.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("XMLNamespace \"urn:a b\" is not a URI with a scheme; urn:kestrava is used"),
            std::string::npos) << got[0];
}

// An update in place of a FIFO: refused at once with the XML error, never waited on for a
// writer. A call still waiting after a generous bound is let go by opening the other end.
TEST_F(Save, AFifoInPlaceOfAnXmlFileIsRefusedWithoutWaiting) {
  cfg_SetSwitch("WriteXML", "XML");
  std::string folder = cfg_Folder("cfgfk_1");
  ChannelRecord r = cfg_Analogue("A", 1);
  const uint8_t on = 1;
  struct {
    const char* file;
    std::function<int()> save;
  } cases[] = {
      {"ai.xml", [&] { return cfg_UpdateChannelConfig(nullptr, folder.c_str(), 0, &r, 0, 1, nullptr, 0, nullptr); }},
      {"config.xml", [&] {
         return cfg_SaveDeviceConfig(nullptr, folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &on,
                                     nullptr, nullptr, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string fifo = folder + "/" + c.file;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
    // The save runs in its own thread so that a blocking open cannot hang the test. errno belongs
    // to the thread, so it has to be read inside the lambda and passed out with the result.
    auto saved = std::async(std::launch::async, [&] {
      int rc = c.save();
      return std::make_pair(rc, errno);
    });
    bool blocked = saved.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    // Opening a FIFO for reading and writing does not block on Linux and gives a waiting reader
    // its other end. Without this step saved.get() below would wait for ever when the save is
    // stuck.
    int other = blocked ? open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (other >= 0) close(other);
    auto [rc, err] = saved.get();
    EXPECT_FALSE(blocked);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 1465);
    struct stat st{};
    EXPECT_EQ(lstat(fifo.c_str(), &st), 0);
    // lstat looks at the name itself. It must still be the FIFO, so the refused save did not put a
    // regular file in its place.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(fifo.c_str());
  }
}

TEST_F(Save, AReadOnlyFileIsLeftAsItWas) {
  // Root may write a file whatever its mode says, so the save has to run as another user, and only
  // root can start one. Without setpriv there is no way to do that here, so the test is skipped.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  std::string folder = cfg_Folder("tarix_1");
  ChannelRecord r = cfg_Analogue("OLD", 1);
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, &r, 0, 1, nullptr, 0, nullptr, 1), 0);
  const std::string old = test_ReadFile(folder + "/ai");
  // The folder is writable by the other user, the file is not.
  chmod(test_Root().c_str(), 0711);
  chmod(cfgs.c_str(), 0777);
  // In a folder that a user can write, a rename may replace a file that the same user cannot. The
  // saver thus has to check the file's own permission, because replacing it through a temporary
  // would succeed.
  chmod(folder.c_str(), 0777);
  chmod((folder + "/ai").c_str(), 0444);
  test_Child c = test_SpawnChild("/usr/bin/setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  test_BinPath("save_helper"), "once", folder, "1"});
  EXPECT_EQ(test_ReadLine(c), "-1 5");
  EXPECT_EQ(test_WaitChild(c), 0);
  EXPECT_EQ(test_ReadFile(folder + "/ai"), old);
  EXPECT_TRUE(cfg_NoTemporaries(folder));
}

// The XML files and the schema follow the binary files' rule: one that this process may not
// write is refused (Access Denied) and left as it was.
TEST_F(Save, XmlFilesAndSchemasTheProcessMayNotWriteAreLeftAsTheyWere) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  cfg_SetSwitch("WriteXML", "XML");
  const std::string folder = cfg_Folder("cfgfk_1"), schema = cfgs + "/SCHEMA";
  fs::create_directories(schema);
  const std::string old = "<old/>";
  // The folders belong to the other user, the files to root, readable only.
  chmod(test_Root().c_str(), 0711);
  for (const std::string& d : {cfgs, folder, schema}) {
    // The other user owns the folders and can create and rename in them, so a refusal can only
    // come from the files' own mode.
    ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    chmod(d.c_str(), 0770);
  }
  // The switches are read by the other user too.
  ASSERT_EQ(system(("chmod -R o+rX '" + std::string(getenv("KESTRAVA_REGISTRY_DIR")) + "'").c_str()), 0);
  auto read_only = [&](const std::string& path) {
    test_WriteFile(path, old);
    chmod(path.c_str(), 0444);
  };
  // Runs save_helper as the other user and splits its output: lines that start with "report " are
  // collected without those 7 characters, and the first other line is returned as the result. The
  // exit status must be 0 also when the save itself was refused.
  auto run = [&](const std::vector<std::string>& args, std::string* report) {
    std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     test_BinPath("save_helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    test_Child c = test_SpawnChild("/usr/bin/setpriv", argv);
    std::string line = test_ReadLine(c);
    for (; line.rfind("report ", 0) == 0; line = test_ReadLine(c)) *report += line.substr(7) + "\n";
    EXPECT_EQ(test_WaitChild(c), 0);
    return line;
  };
  struct {
    const char* file;    // root's, read-only
    const char* target;  // what the save would replace
    std::vector<std::string> args;
    const char* result;
  } cases[] = {
      {"cfgfk_1/ai.xml", "cfgfk_1/ai.xml", {"rewrite", folder, "2"}, "-1 1465"},
      {"cfgfk_1/config.xml", "cfgfk_1/config.xml", {"device", folder, "704"}, "-1 1465"},
      // A schema's failure is reported and fails no save.
      {"SCHEMA/cfgfk.xsd", "SCHEMA/cfgfk.xsd", {"device", folder, "704"}, "0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Must come before read_only: an earlier round may have left a config.xml, and the schema case
    // needs a device save that can write one.
    fs::remove(folder + "/config.xml");
    read_only(cfgs + "/" + c.file);
    std::string report;
    const std::string line = run(c.args, &report);
    // Compared as a prefix, so "0 " accepts any error number behind a successful result.
    EXPECT_EQ(line.rfind(c.result, 0), 0u) << line;
    EXPECT_NE(report.find("Save XML File (" + cfgs + "/" + c.target + ") failed, Access Denied 0x80070005"),
              std::string::npos) << report;
    EXPECT_EQ(test_ReadFile(cfgs + "/" + c.target), old);
    struct stat st{};
    // Content alone could be the same after a copy. The owner shows that the file is still root's
    // own and was not replaced by one that belongs to the other user.
    EXPECT_TRUE(stat((cfgs + "/" + c.target).c_str(), &st) == 0 && st.st_uid == 0);
    fs::remove(cfgs + "/" + c.file);
  }
  EXPECT_TRUE(cfg_NoTemporaries(folder));
  EXPECT_TRUE(cfg_NoTemporaries(schema));
}

// --- device files -------------------------------------------------------------------------------

TEST_F(Save, DeviceBinaryFiles) {
  std::string folder = cfg_Folder("tarix_1");
  const uint8_t on = 1, off = 0;
  const uint32_t rate = 1000;
  // Settings only: "saveconfig" from offset 0; an older, longer file keeps its tail.
  test_WriteFile(folder + "/saveconfig", "abcdefgh");
  ASSERT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                 &on, &off, &rate), 0);
  // The settings lie one after another: a byte for SaveOutputs, a byte for SaveByTag, then the
  // rate in little-endian order, 1000 = 0x3E8 as E8 03 00 00. These six bytes cover "abcdef", and
  // "gh" stays.
  EXPECT_EQ(test_ReadFile(folder + "/saveconfig"), std::string("\x01\x00\xE8\x03\x00\x00gh", 8));
  EXPECT_FALSE(fs::exists(folder + "/config"));
  EXPECT_TRUE(ParentTouched());

  // The record alone into a missing "config": byte 0 zero; AutoEnable alone leaves the record.
  unsigned char rec[704];
  // The pattern repeats after 251 bytes, not after a power of two, so a record written at a
  // shifted offset would not look right by chance.
  for (int i = 0; i < 704; ++i) rec[i] = static_cast<unsigned char>(i % 251);
  le_StoreU32(rec, 250);
  memcpy(rec + 4, "COM3\0\0", 6);
  ASSERT_EQ(cfg_SaveDeviceRecord(nullptr, folder.c_str(), rec, 704, nullptr, 0, nullptr), 0);
  std::string config = test_ReadFile(folder + "/config");
  // One AutoEnable byte and the 704 bytes of the record behind it. A save without AutoEnable into
  // a new file leaves that byte zero.
  ASSERT_EQ(config.size(), 705u);
  EXPECT_EQ(config[0], '\0');
  EXPECT_EQ(config.substr(1), std::string(reinterpret_cast<char*>(rec), 704));
  const uint8_t ae = 7;
  ASSERT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &ae,
                                 nullptr, nullptr, nullptr), 0);
  // The value is stored as given, 7 and not 1, and the record behind it is not touched.
  EXPECT_EQ(test_ReadFile(folder + "/config"), "\x07" + config.substr(1));
  // The current folder's form keeps the AutoEnable byte.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  rec[700] = 0xEE;
  ASSERT_EQ(cfg_WriteDevice(rec, 704), 0);
  EXPECT_EQ(test_ReadFile(folder + "/config"), "\x07" + std::string(reinterpret_cast<char*>(rec), 704));

  // The real library reads them back, the scanner's way.
  uint8_t so = 9, sbt = 9, got_ae = 0;
  uint32_t sr = 0;
  unsigned char back[704];
  ASSERT_EQ(cfg_LoadDeviceConfig(folder.c_str(), back, 704, nullptr, 0, nullptr, &got_ae, &so, &sbt, &sr), 0);
  EXPECT_EQ(memcmp(back, rec, 704), 0);
  EXPECT_EQ(got_ae, 7);
  EXPECT_EQ(so, 1);
  EXPECT_EQ(sbt, 0);
  EXPECT_EQ(sr, 1000u);

  // The extra block at the library's offset of a shared file.
  std::string fk = cfg_Folder("cfgfk_2");
  test_WriteFile(fk + "/shared.extra", "0123456789");
  // The library decides where its block starts in a shared file. With offset 4 the two letters
  // replace "45", and the bytes on both sides stay.
  setenv("CFG_FAKE_OFFSET", "4", 1);
  ASSERT_EQ(cfg_SaveDeviceRecord(nullptr, fk.c_str(), nullptr, 0, "xy", 2, "shared.extra"), 0);
  EXPECT_EQ(test_ReadFile(fk + "/shared.extra"), "0123xy6789");
  setenv("CFG_FAKE_OFFSET", "-1", 1);
  EXPECT_EQ(cfg_SaveDeviceRecord(nullptr, fk.c_str(), nullptr, 0, "xy", 2, "shared.extra"), -1);
  EXPECT_EQ(errno, 131);
  // Removed again because the environment is shared with the tests that follow in this process.
  unsetenv("CFG_FAKE_OFFSET");

  // The CURRENT_CONFIG folder always gets its binary files, never config.xml.
  cfg_SetSwitch("WriteXML", "XML");
  std::string cur = getenv("KSV_CURRENT_CONFIG");
  fs::create_directories(cur);
  // cfgfk's library is one that can write XML. A copy of it under the name curre_ex.so keeps the
  // missing config.xml below from being explained by a library without that form.
  fs::copy_file(test_BinPath("cfgfk_ex.so"), std::string(getenv("KSV_BIN")) + "/curre_ex.so");
  ASSERT_EQ(cfg_SaveDeviceConfig(nullptr, cur.c_str(), rec, 704, nullptr, 0, nullptr, &ae, &on, &on, &rate), 0);
  EXPECT_TRUE(fs::exists(cur + "/config"));
  EXPECT_TRUE(fs::exists(cur + "/saveconfig"));
  EXPECT_FALSE(fs::exists(cur + "/config.xml"));
}

TEST_F(Save, DeviceXmlReadsBackAndValidates) {
  cfg_SetSwitch("WriteXML", "XML");
  cfg_SetReadXml("ON");
  cfg_FakeMode("extra");
  std::string folder = cfg_Folder("cfgfk_1");
  std::string xml = folder + "/config.xml", xsd = cfgs + "/SCHEMA/cfgfk.xsd";
  unsigned char rec[704] = {};
  le_StoreU32(rec, 500);
  memcpy(rec + 4, "COM7", 4);
  unsigned char extra[4];
  le_StoreU32(extra, 42);
  // A record-only save first, then the settings: both validate and read back.
  ASSERT_EQ(cfg_SaveDeviceRecord(nullptr, folder.c_str(), rec, 704, extra, 4, "dev.extra"), 0)
      << xml_GetErrorText();
  EXPECT_FALSE(fs::exists(folder + "/config"));
  EXPECT_EQ(cfg_Validate(xsd, xml), 0) << cfg_LintText();
  const uint8_t ae = 1, so = 1, sbt = 0;
  const uint32_t rate = 2500;
  ASSERT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), rec, 704, extra, 4, "dev.extra", &ae, &so,
                                 &sbt, &rate), 0) << xml_GetErrorText();
  EXPECT_EQ(cfg_Validate(xsd, xml), 0) << cfg_LintText();
  unsigned char back[704];
  unsigned char got_extra[4] = {};
  // SaveByTag is expected to be 0, so it starts at 9; the others start at 0 because they are
  // expected to be something else.
  uint8_t gae = 0, gso = 0, gsbt = 9;
  uint32_t grate = 0;
  ASSERT_EQ(cfg_LoadDeviceConfig(folder.c_str(), back, 704, got_extra, 4, "dev.extra", &gae, &gso,
                                 &gsbt, &grate), 0) << xml_GetErrorText();
  EXPECT_EQ(le_LoadU32(back), 500u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back) + 4), "COM7");
  EXPECT_EQ(le_LoadU32(got_extra), 42u);
  EXPECT_EQ(gae, 1);
  EXPECT_EQ(gso, 1);
  EXPECT_EQ(gsbt, 0);
  EXPECT_EQ(grate, 2500u);

  // Foreign elements under Config are kept; only the written ones are replaced.
  std::string text = test_ReadFile(xml);
  // The search text includes the closing bracket, so it finds the end of the inner Config and not
  // that of Configs.
  test_WriteFile(xml, text.replace(text.find("</Config>"), 9, "<Foreign>x</Foreign></Config>"));
  const uint32_t rate2 = 3000;
  // Passes the three save settings and nothing else. In the result only SaveRate differs, 2500 to
  // 3000; the record's fields, Level and AutoEnable come from the stored file, and the foreign
  // element ends up last.
  ASSERT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                 &so, &sbt, &rate2), 0);
  EXPECT_EQ(cfg_Python("import xml.etree.ElementTree as E\nr = E.parse('" + xml + "').getroot()\n"
                       "print(r.tag, [(e.tag.split('}')[1], e.text) for e in r[0]])"),
            "{urn:kestrava/cfgfk}Configs [('ScanRate', '500'), ('Port', 'COM7'), ('Level', '42'), "
            "('AutoEnable', 'On'), ('SaveOutputs', 'On'), ('SaveByTag', 'Off'), ('SaveRate', '3000'), "
            "('Foreign', 'x')]");
  // A record of no bytes holds no field: the stored ones stay as they were.
  ASSERT_EQ(cfg_WriteConfigXml(nullptr, folder.c_str(), rec, 0, nullptr, 0, nullptr, nullptr,
                               nullptr, nullptr), 0) << xml_GetErrorText();
  EXPECT_NE(test_ReadFile(xml).find("<ScanRate>500</ScanRate>"), std::string::npos) << test_ReadFile(xml);
  EXPECT_NE(test_ReadFile(xml).find("<Port>COM7</Port>"), std::string::npos);
}

TEST_F(Save, DovuDeviceThroughTheRealLibrary) {
  cfg_SetSwitch("WriteXML", "BOTH");
  hist_SetEnabled(1);
  std::string folder = cfg_Folder("tarix_1");
  unsigned char rec[704] = {};
  le_StoreU32(rec, 1000);
  memcpy(rec + 4, "COM1", 4);
  const uint8_t ae0 = 0, on = 1;
  const uint32_t rate = 1000, rate2 = 2000;
  ASSERT_EQ(cfg_SaveDeviceConfig("op", folder.c_str(), rec, 704, nullptr, 0, nullptr, &ae0, &on, &on,
                                 &rate), 0);
  EXPECT_FALSE(fs::exists(folder + "/config.xml"));  // the library has no XML form
  le_StoreU32(rec, 250);
  memcpy(rec + 4, "COM2", 4);
  size_t mark = History().size();
  // Changes four values at once, two in the settings and two in the record. The history must name
  // each of them, the record's items by the names that the real library gives them.
  ASSERT_EQ(cfg_SaveDeviceConfig("op", folder.c_str(), rec, 704, nullptr, 0, nullptr, &on, &on, &on,
                                 &rate2), 0);
  std::string added = History().substr(mark);
  for (const char* line : {"\ttarix_1.AutoEnable OFF -> ON\r\n", "\ttarix_1.SaveRate 1000 -> 2000\r\n",
                           "\ttarix_1.ScanRate 1000 -> 250\r\n", "\ttarix_1.Com Port COM1 -> COM2\r\n"})
    EXPECT_NE(added.find(line), std::string::npos) << line << added;
  unsigned char back[704];
  ASSERT_EQ(cfg_LoadDeviceRecord(folder.c_str(), back, 704, nullptr, 0, nullptr), 0);
  EXPECT_EQ(memcmp(back, rec, 704), 0);
  // Its item names are no XML names: the XML writer refuses them by name.
  EXPECT_EQ(cfg_WriteConfigXml(nullptr, folder.c_str(), rec, 704, nullptr, 0, nullptr, nullptr,
                               nullptr, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("Com Port"), std::string::npos) << xml_GetErrorText();
  EXPECT_FALSE(fs::exists(folder + "/config.xml"));
}

TEST_F(Save, DeviceHistoryComparesOnlyWhatWasPassed) {
  cfg_SetSwitch("WriteXML", "BIN");
  hist_SetEnabled(1);
  std::string folder = cfg_Folder("cfgfk_1");
  unsigned char rec[704] = {};
  memcpy(rec + 4, "COM1", 4);
  ASSERT_EQ(cfg_SaveDeviceRecord(nullptr, folder.c_str(), rec, 704, nullptr, 0, nullptr), 0);
  // A record of 4 bytes: the library's type describes more; the port beyond is not compared.
  unsigned char small[8] = {};
  le_StoreU32(small, 77);
  memcpy(small + 4, "COM9", 4);
  size_t mark = History().size();
  ASSERT_EQ(cfg_SaveDeviceRecord("op", folder.c_str(), small, 4, nullptr, 0, nullptr), 0);
  std::string added = History().substr(mark);
  EXPECT_NE(added.find("\tcfgfk_1.ScanRate 0 -> 77\r\n"), std::string::npos) << added;
  EXPECT_EQ(added.find("Port"), std::string::npos) << added;
  // 1 -> 2 is no change of the setting.
  const uint8_t one = 1, two = 2;
  ASSERT_EQ(cfg_SaveDeviceConfig("op", folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &one, nullptr, nullptr, nullptr), 0);
  mark = History().size();
  // Both values are nonzero and mean On, so the stored byte changes while the setting as the
  // history shows it does not.
  ASSERT_EQ(cfg_SaveDeviceConfig("op", folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &two, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(History().size(), mark);
}

TEST_F(Save, DeviceErrors) {
  std::string folder = cfg_Folder("tarix_1");
  unsigned char rec[8] = {};
  const uint8_t on = 1;
  const uint32_t rate = 5;
  errno = 0;
  // SaveOutputs, SaveByTag and the rate share one file and are accepted only together: here
  // SaveByTag is missing, in the next call the rate.
  EXPECT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), rec, 8, nullptr, 0, nullptr, nullptr, &on, nullptr, &rate), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), rec, 8, nullptr, 0, nullptr, nullptr, &on, &on, nullptr), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(cfg_SaveDeviceRecord(nullptr, folder.c_str(), rec, -1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(cfg_SaveDeviceRecord(nullptr, nullptr, rec, 8, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(cfg_SaveDeviceRecord(nullptr, folder.c_str(), rec, 8, rec, 8, "a/b"), -1);
  EXPECT_EQ(errno, 123);
  // The name alone has 255 characters, so together with the folder the path is over the limit.
  EXPECT_EQ(cfg_SaveDeviceRecord(nullptr, folder.c_str(), rec, 8, rec, 8, std::string(255, 'e').c_str()), -1);
  EXPECT_EQ(errno, 206);
  EXPECT_FALSE(fs::exists(folder + "/config"));
  // A missing folder: nothing created.
  EXPECT_EQ(cfg_SaveDeviceRecord(nullptr, (folder + "/none").c_str(), rec, 8, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_FALSE(ParentTouched());
}

// --- many processes -----------------------------------------------------------------------------

TEST_F(Save, AReaderNeverSeesAMixedOrShortFile) {
  std::string folder = cfg_Folder("rdr_1");
  const int count = 100;
  std::vector<ChannelRecord> recs(count);
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs.data(), 0, count, nullptr, 0, nullptr, 1), 0);
  // The helper rewrites all 100 records 300 times while this process keeps loading them. The check
  // relies on each version of the file having one single byte value throughout its records.
  test_Child c = test_SpawnChild(test_BinPath("save_helper"), {"uniform", folder, std::to_string(count), "300"});
  ASSERT_GT(c.pid, 0);
  int reads = 0, torn = 0, failed = 0;
  std::vector<ChannelRecord> got(count);
  for (;;) {
    int st;
    // Asked before the load, not after it. When the writer is found to have ended, one more read
    // still follows, so the last content of got is the final version.
    bool done = waitpid(c.pid, &st, WNOHANG) == c.pid;
    if (cfg_LoadChannelConfig(folder.c_str(), 0, got.data(), 0, count, nullptr, 0, nullptr) != 0) {
      ++failed;
    } else {
      // A reader that caught two versions would see two different values. Which version it got
      // does not matter, only that it is one whole version.
      const unsigned char v = got[0].bytes[0];
      for (const ChannelRecord& r : got)
        for (unsigned char b : r.bytes)
          if (b != v) {
            ++torn;
            // Leaves both loops at the first wrong byte, so one bad read counts once.
            goto next;
          }
    }
  next:
    ++reads;
    if (done) {
      c.pid = -1;
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      break;
    }
  }
  EXPECT_EQ(torn, 0) << reads << " reads";
  EXPECT_EQ(failed, 0) << reads << " reads";
  // The value of the last round: 300 % 250 + 1 = 51.
  EXPECT_EQ(got[count - 1].bytes[0], 300 % 250 + 1);
  EXPECT_TRUE(cfg_NoTemporaries(folder));
}

TEST_F(Save, ASaveFailingPartWayLeavesTheOldFile) {
  std::string folder = cfg_Folder("rdr_1");
  std::vector<ChannelRecord> recs(3, cfg_Analogue("OLD", 1));
  ASSERT_EQ(cfg_SaveChannelConfig(nullptr, folder.c_str(), 0, recs.data(), 0, 3, nullptr, 0, nullptr, 1), 0);
  const std::string old = test_ReadFile(folder + "/ai");
  // Ten records under a limit of 800 bytes: the write stops part way.
  test_Child c = test_SpawnChild(test_BinPath("save_helper"), {"fsize", folder, "10", "800"});
  // The old file has 8 + 3 * 216 = 656 bytes and fits under the limit of 800; the new one would
  // need 2168. The write therefore begins and then fails, and the old file is intact only if the
  // new content was going to a temporary.
  std::string line = test_ReadLine(c);
  EXPECT_EQ(test_WaitChild(c), 0);
  EXPECT_EQ(line, "-1 223");  // file too large
  // Byte for byte the old file, and no temporary beside it: a failed save has to remove what it
  // had begun.
  EXPECT_EQ(test_ReadFile(folder + "/ai"), old);
  EXPECT_TRUE(cfg_NoTemporaries(folder));
}

// One helper saves channels 1 and 2, the other channels 3 and 4 of the same file. Each save reads
// the file, changes its part and replaces the whole, so without a lock around all three steps one
// saver would put back the other's older records.
TEST_F(Save, TwoSaversOfOneFolderLoseNoUpdate) {
  cfg_SetReadXml("ON");
  for (const char* mode : {"BIN", "XML"}) {
    SCOPED_TRACE(mode);
    cfg_SetSwitch("WriteXML", mode);
    std::string folder = cfg_Folder(std::string("cfgfk_") + mode);
    const int rounds = 150;
    test_Child a = test_SpawnChild(test_BinPath("save_helper"), {"tags", folder, "0", "2", std::to_string(rounds)});
    test_Child b = test_SpawnChild(test_BinPath("save_helper"), {"tags", folder, "2", "2", std::to_string(rounds)});
    EXPECT_EQ(test_ReadLine(a), "done 0");
    EXPECT_EQ(test_ReadLine(b), "done 0");
    EXPECT_EQ(test_WaitChild(a), 0);
    EXPECT_EQ(test_WaitChild(b), 0);
    // All four channels must carry the last round, for example "C1R150" and "C3R150". An
    // overwritten final update would show as a lower round number.
    ChannelRecord got[4];
    ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, got, 0, 4, nullptr, 0, nullptr), 0) << xml_GetErrorText();
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(std::string(chan_GetTag(&got[i])), "C" + std::to_string(i + 1) + "R" + std::to_string(rounds));
  }
}

// A save holds the folder's lock, and the SCHEMA folder's while it writes there: every temporary
// that it finds in them is a dead saver's and goes. Nothing else does.
TEST_F(Save, TemporariesOfDeadSaversAreRemoved) {
  cfg_SetSwitch("WriteXML", "BOTH");
  const std::string folder = cfg_Folder("cfgfk_1"), schema = cfgs + "/SCHEMA";
  fs::create_directories(schema);
  // The names that count as temporaries: ".~cfg" or ".~xml" followed by exactly six letters or
  // digits.
  const char* const dead[] = {".~cfgAb12Cd", ".~xml0aZ9yX"};
  // Near misses that must stay: five characters instead of six, a prefix that is not at the start,
  // something after the six, and six characters with punctuation among them.
  const char* const others[] = {".~cfgshort", "keep.~xmlAAAAAA", ".~xmlAAAAAA.bak", ".~cfgA-b_c."};
  for (const std::string& d : {folder, schema}) {
    for (const char* name : dead) test_WriteFile(d + "/" + name, "half a file");
    for (const char* name : others) test_WriteFile(d + "/" + name, "someone's");
    // The name fits the pattern, but it is a directory, and only files may be removed.
    fs::create_directory(d + "/.~xmlFOLDER");
  }
  ChannelRecord recs[2] = {cfg_Analogue("A", 1), cfg_Analogue("B", 2)};
  ASSERT_EQ(cfg_RewriteChannelConfig(nullptr, folder.c_str(), 0, recs, 0, 2, nullptr, 0, nullptr), 0)
      << xml_GetErrorText();
  // The schema folder is cleaned only by a save that writes there, so the checks below mean
  // something for it only when this file was written.
  ASSERT_TRUE(fs::exists(schema + "/cfgfk_ai.xsd"));
  for (const std::string& d : {folder, schema}) {
    SCOPED_TRACE(d);
    for (const char* name : dead) EXPECT_FALSE(fs::exists(d + "/" + name)) << name;
    for (const char* name : others) EXPECT_EQ(test_ReadFile(d + "/" + name), "someone's") << name;
    EXPECT_TRUE(fs::is_directory(d + "/.~xmlFOLDER"));
  }
  // A device save cleans its folder too.
  test_WriteFile(folder + "/" + dead[0], "half a file");
  const uint8_t on = 1;
  ASSERT_EQ(cfg_SaveDeviceConfig(nullptr, folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &on,
                                 nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(fs::exists(folder + "/" + dead[0]));
}

// Saves of two folders write the SCHEMA folder beside them at the same time: neither ever loses
// its schema's temporary to the other's cleaning (a failed schema is reported by the helper).
TEST_F(Save, SaversOfTwoFoldersShareTheSchemaFolder) {
  cfg_SetSwitch("WriteXML", "XML");
  const std::string rounds = "100";
  // Both folders belong to the same driver, so the two helpers write the same schema file as well.
  // Each save covers two channels, and a save of one would write no schema. The folder lock does
  // not help here, as each helper holds a different one.
  test_Child a = test_SpawnChild(test_BinPath("save_helper"), {"tags", cfg_Folder("cfgfk_a"), "0", "2", rounds});
  test_Child b = test_SpawnChild(test_BinPath("save_helper"), {"tags", cfg_Folder("cfgfk_b"), "0", "2", rounds});
  EXPECT_EQ(test_ReadLine(a), "done 0");
  EXPECT_EQ(test_ReadLine(b), "done 0");
  EXPECT_EQ(test_WaitChild(a), 0);
  EXPECT_EQ(test_WaitChild(b), 0);
  // After both have ended, no temporary of either may be left in the shared folder.
  EXPECT_TRUE(cfg_NoTemporaries(cfgs + "/SCHEMA"));
}

}  // namespace

/*
 * Checks how channel records are loaded from a folder, in the packed binary form and in the XML
 * form, and how a reload carries them into a table's configuration section. The free tests call
 * the loader directly on plain folders. The reload fixture builds a three-channel table and drives
 * the reload by setting file times, and the XML fixture writes small documents, loads them against
 * a fake driver library and captures what would go to the event log. Tests share process-wide
 * state: the current folder, errno, the XML switch, the fake library's mode and the report list,
 * so each sets what it depends on before the call it checks.
 */
#include "framework/config/chancfg.h"

#include "cfg_fixture.h"
#include "framework/config/xmldoc.h"
#include "framework/shm/table.h"
#include "framework/sys/evlog.h"
#include "framework/sys/le.h"
#include "platform/winerr.h"
#include "tools/suitestub/suitestub.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace {

// Global because the capture callback receives no pointer through which it could reach a fixture.
// It grows with each report until a test or ChannelXml::Load clears it, so counts are per load
// only after such a clear.
std::vector<std::string> g_chan_reports;
void cfg_ChanCapture(const char*, int, const char* text) { g_chan_reports.push_back(text); }

// A binary channel file as python packs it: the stamp, then records whose every byte is
// 16 * (channel + 1) + (offset % 16).
void cfg_WriteChannelFile(const std::string& path, int records, int stamp_seconds = 1234) {
  // The '<ihh' stamp packs to 4 + 2 + 2 = 8 bytes, so record c starts at 8 + 216 * c. Channel 0
  // holds 0x10 to 0x1F repeated and channel 1 holds 0x20 to 0x2F, so a record read from the wrong
  // offset does not match. The mask keeps each value within a byte.
  cfg_Python("import struct\nrecs = b''.join(bytes((16 * (c + 1) + i % 16) & 255 for i in range(216)) for c in range(" +
             std::to_string(records) + "))\nopen('" + path + "','wb').write(struct.pack('<ihh', " +
             std::to_string(stamp_seconds) + ", 5, 0) + recs)");
}

// Here channel is the zero-based record index in the file. The cast wraps modulo 256, just as the
// mask in the writer does, so both sides agree for high channel numbers too.
bool cfg_IsFileRecord(const ChannelRecord& r, int channel) {
  for (int i = 0; i < 216; ++i)
    if (r.bytes[i] != static_cast<unsigned char>(16 * (channel + 1) + i % 16)) return false;
  return true;
}

void cfg_SetMtime(const std::string& path, int64_t sec, int64_t nsec) {
  // The two entries are the access and the modification time. Both get the same value, and the
  // nanoseconds are set explicitly because the reload compares times to the millisecond.
  struct timespec ts[2] = {{static_cast<time_t>(sec), static_cast<long>(nsec)},
                           {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(ChannelFiles, BinaryRanges) {
  std::string folder = cfg_Folder("tarix_1");
  cfg_WriteChannelFile(folder + "/ai", 3);
  ASSERT_EQ(std::filesystem::file_size(folder + "/ai"), 8u + 216u * 3);
  struct {
    // The file holds records 0 to 2. First 0 with count 4 runs past the end, and first 3 starts
    // exactly at the end, 8 + 3 * 216 = 656, so both give 38. A negative count is refused as a bad
    // argument with 87, before it can become a size.
    int first, count, rc, err;
  } cases[] = {{1, 2, 0, 0}, {0, 3, 0, 0}, {2, 1, 0, 0}, {0, 4, -1, 38}, {3, 1, -1, 38}, {0, -1, -1, 87}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    ChannelRecord recs[4];
    errno = 0;
    EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, recs, c.first, c.count, nullptr, 0, nullptr), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err);
      continue;
    }
    for (int i = 0; i < c.count; ++i) EXPECT_TRUE(cfg_IsFileRecord(recs[i], c.first + i)) << i;
  }
  ChannelRecord r;
  EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 1, &r, 0, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 2);
  // A load that finds no file must not leave an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(folder + "/di"));
  // Kinds 5 and 6 share "dc"; the current folder form.
  cfg_WriteChannelFile(folder + "/dc", 1);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  EXPECT_EQ(cfg_ReadChannels(6, &r, 0, 1), 0);
  EXPECT_TRUE(cfg_IsFileRecord(r, 0));
}

TEST(ChannelFiles, ExtraFile) {
  std::string folder = cfg_Folder("tarix_2");
  unsigned char extra[8];
  // The 0xAA fill tells zeros written by the load from bytes it never touched. A missing extra
  // file counts as success and yields a zeroed block, and a short one is padded: "abc" becomes
  // three letters and five zeros.
  memset(extra, 0xAA, sizeof extra);
  EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, nullptr, 0, 0, extra, 8, "ai.extra"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(extra), 8), std::string(8, '\0'));
  test_WriteFile(folder + "/ai.extra", "abc");
  memset(extra, 0xAA, sizeof extra);
  EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, nullptr, 0, 0, extra, 8, "ai.extra"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(extra), 8), std::string("abc\0\0\0\0\0", 8));
  // Any other open failure fails the load and leaves the caller's block as it was.
  ASSERT_TRUE(std::filesystem::create_directory(folder + "/ai.dir"));
  memset(extra, 0xAA, sizeof extra);
  EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, nullptr, 0, 0, extra, 8, "ai.dir"), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(extra), 8), std::string(8, '\xAA'));
  // The name is one plain name in the folder, nothing that leads elsewhere.
  for (const char* bad : {"../ai.extra", "sub/ai.extra", "sub\\ai.extra", "..", "."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, nullptr, 0, 0, extra, 8, bad), -1);
    EXPECT_EQ(errno, 123);
    // The block is not refilled between rounds, so the 0xAA pattern has to survive each refused
    // name in turn.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(extra), 8), std::string(8, '\xAA'));
  }
}

// Runs against a live table "AI" with three channels. Both pointers refer to that table's own
// sections, so they are of use only until suite_Clear in TearDown. A full reload returns the
// record bytes copied, 3 * 216 = 648, and 0 means the file time matched the stored one.
class ChannelReload : public ::testing::Test {
 protected:
  void SetUp() override {
    suite_Clear();
    SuiteTable t;
    t.code = "AI";
    t.count = 3;
    ASSERT_NE(suite_CreateTable(t, 0), nullptr);
    header = tbl_Header("AI");
    conf = tbl_Conf("AI");
    ASSERT_NE(header, nullptr);
    ASSERT_NE(conf, nullptr);
    folder = cfg_Folder("tarix_5");
    ASSERT_EQ(chdir(folder.c_str()), 0);
  }
  void TearDown() override { suite_Clear(); }
  // The count of changes not yet announced to the readers, kept in the configuration section.
  // Tests raise it with shm_MarkPending, so a 0 afterwards means the reload announced its change,
  // and a 1 means it left the mark alone.
  uint16_t Pending() { return le_LoadU16(static_cast<unsigned char*>(conf) + 108); }
  std::string Section() {
    return std::string(reinterpret_cast<char*>(conf) + TBL_RECORDS_OFFSET, 216 * 3);
  }
  // The file time recorded by the last successful reload, kept in the table header. It is what the
  // next call compares with the file.
  TimeStamp Stamp() {
    TimeStamp t;
    time_Load(reinterpret_cast<unsigned char*>(header) + 12, &t);
    return t;
  }
  ChannelTableHeader* header = nullptr;
  void* conf = nullptr;
  std::string folder;
};

TEST_F(ChannelReload, OnlyWhenTheFileTimeChanges) {
  const int64_t t0 = 1700000000;
  cfg_WriteChannelFile("ai", 3);
  std::string first = test_ReadFile("ai").substr(8);
  cfg_SetMtime("ai", t0, 250000000);
  ASSERT_EQ(shm_MarkPending(conf), 0);
  // The stored time is the file's modification time, not the stamp inside the file: the writer
  // packs 1234 seconds there, yet the header ends up with t0.
  ASSERT_EQ(cfg_ReloadIfChanged(0, header), 648);
  EXPECT_EQ(Section(), first);
  EXPECT_EQ(Stamp().seconds, t0);  // UTC calendar fields of the file time
  EXPECT_EQ(Stamp().ms, 250);
  EXPECT_EQ(Pending(), 0);  // the readers were notified

  // New content under the same time: not read.
  cfg_WriteChannelFile("ai", 4);
  // 250900000 ns is 250.9 ms, which is cut to 250 and so equals the stored time. Rounding would
  // give 251 and cause a reload.
  cfg_SetMtime("ai", t0, 250900000);  // the same millisecond
  ASSERT_EQ(shm_MarkPending(conf), 0);
  EXPECT_EQ(cfg_ReloadIfChanged(0, header), 0);
  EXPECT_EQ(Section(), first);
  EXPECT_EQ(Pending(), 1);

  // One millisecond later: reloaded (the fourth record is not part of the table).
  cfg_SetMtime("ai", t0, 251000000);
  // The mark set before the skipped call is still pending here, so the 0 checked below comes from
  // this reload.
  EXPECT_EQ(cfg_ReloadIfChanged(0, header), 648);
  EXPECT_EQ(Section(), test_ReadFile("ai").substr(8, 648));
  EXPECT_EQ(Stamp().ms, 251);
  EXPECT_EQ(Pending(), 0);
}

TEST_F(ChannelReload, AFailedReadLeavesTheSectionAsItWas) {
  cfg_WriteChannelFile("ai", 3);
  cfg_SetMtime("ai", 1600000000, 0);
  ASSERT_EQ(cfg_ReloadIfChanged(0, header), 648);
  std::string before = Section();
  TimeStamp stamp = Stamp();

  // A file that lost its last record, written anew: the whole reload fails, nothing is torn.
  cfg_Python("d = open('ai','rb').read()\nopen('ai','wb').write(d[:8] + bytes(255 for i in range(216 * 2 + 100)))");
  // The file now has two whole records and 100 bytes of the third, all 0xFF. A reload that copied
  // records while reading would leave 0xFF in the section before it met the short one. The time
  // has to move on, or the file would be skipped as unchanged.
  cfg_SetMtime("ai", 1600000001, 0);
  ASSERT_EQ(shm_MarkPending(conf), 0);
  errno = 0;
  EXPECT_EQ(cfg_ReloadIfChanged(0, header), -1);
  EXPECT_EQ(errno, 38);
  EXPECT_EQ(Section(), before);
  EXPECT_EQ(Stamp().seconds, stamp.seconds);
  EXPECT_EQ(Pending(), 1);

  // Mended: the next call tries again.
  cfg_WriteChannelFile("ai", 3, 99);
  // The same time as the broken file. The reload happens only because the failed attempt left the
  // old time in the header; had it stored the new one, this call would return 0 and the mended
  // file would be ignored.
  cfg_SetMtime("ai", 1600000001, 0);
  EXPECT_EQ(cfg_ReloadIfChanged(0, header), 648);
  EXPECT_EQ(Stamp().seconds, 1600000001);

  // No file, no configuration section: failures with a definite code.
  EXPECT_EQ(cfg_ReloadIfChanged(2, header), -1);
  EXPECT_EQ(errno, 2);
  ChannelTableHeader other = {};
  memcpy(other.code, "ZZ", 2);
  EXPECT_EQ(cfg_ReloadIfChanged(0, &other), -1);
  EXPECT_EQ(errno, 2);
}

// The records go only into the configuration of the table whose header was passed: a header
// whose code names another table, or a copy of a header, is refused and nothing is written.
TEST_F(ChannelReload, OnlyIntoTheOwnTablesConfiguration) {
  SuiteTable t;
  t.code = "DI";
  t.count = 3;
  ASSERT_NE(suite_CreateTable(t, 0), nullptr);
  void* diConf = tbl_Conf("DI");
  ASSERT_NE(diConf, nullptr);
  // A known pattern in the second table shows whether the refused call wrote any record there.
  memset(static_cast<unsigned char*>(diConf) + TBL_RECORDS_OFFSET, 0x5A, 216 * 3);
  cfg_WriteChannelFile("ai", 3);
  cfg_SetMtime("ai", 1600000000, 0);
  const std::string before = Section();

  memcpy(header->code, "di", 2);  // rewritten by another member of the suite
  errno = 0;
  // The altered code names an existing table, yet this header is not that table's, so the error is
  // 87 rather than the 2 given for the unknown code "ZZ".
  EXPECT_EQ(cfg_ReloadIfChanged(0, header), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(std::string(static_cast<char*>(diConf) + TBL_RECORDS_OFFSET, 216 * 3), std::string(216 * 3, '\x5A'));
  memcpy(header->code, "AI", 2);

  ChannelTableHeader copy;
  memcpy(&copy, header, sizeof copy);
  // The copy has the same bytes, code included, and differs only in its address, so the match must
  // be on the header itself and not on its contents.
  EXPECT_EQ(cfg_ReloadIfChanged(0, &copy), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(Section(), before);
  // The refused calls stored no file time either, so the genuine header still gets its full
  // reload.
  EXPECT_EQ(cfg_ReloadIfChanged(0, header), 648);
}

TEST_F(ChannelReload, XmlFileAndExtraBlock) {
  // The XML-capable library and the switch on: the stamp and the records come from "ai.xml".
  std::string xml_folder = cfg_Folder("cfgfk_5");
  ASSERT_EQ(chdir(xml_folder.c_str()), 0);
  cfg_SetReadXml("ON");
  cfg_FakeMode("chanextra");
  cfg_WriteChannelFile("ai", 3);
  test_WriteFile("ai.xml", "<Channels><Channel id='1'><Enable>Off</Enable><Tag>X1</Tag><Extra>4</Extra></Channel></Channels>");
  cfg_SetMtime("ai", 1500000000, 0);
  // Different times on the two files show which one was used: a header time ending in 9 can only
  // come from "ai.xml".
  cfg_SetMtime("ai.xml", 1500000009, 0);
  ASSERT_EQ(cfg_ReloadIfChanged(0, header), 648);
  EXPECT_EQ(Stamp().seconds, 1500000009);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(conf) + TBL_RECORDS_OFFSET, 2), "X1");

  // Equal stamps: reloaded all the same when a whole extra block is asked for.
  unsigned char extra[12];
  memset(extra, 0xAA, sizeof extra);
  // With an extra size of 0 the equal times decide, and nothing is read. With 12 bytes, 4 for each
  // of the three channels, the records are loaded again, and the result is still 648 because extra
  // bytes are not counted.
  EXPECT_EQ(cfg_ReloadIfChangedExtra(0, header, extra, 0, "x"), 0);
  EXPECT_EQ(cfg_ReloadIfChangedExtra(0, header, extra, 12, "x"), 648);
  EXPECT_EQ(le_LoadU32(extra), 4u);
  // Channels 2 and 3 are missing from the file: their shares are the library's to fill.
  EXPECT_EQ(le_LoadU32(extra + 4), 0xAAAAAAAAu);
}

// ---- XML form

class ChannelXml : public ::testing::Test {
 protected:
  void SetUp() override {
    g_chan_reports.clear();
    xml_SetEventLogReporter(cfg_ChanCapture);
    cfg_SetReadXml("ON");
    cfg_FakeMode("");
    folder = cfg_Folder("cfgfk_1");
  }
  void TearDown() override { xml_SetEventLogReporter(nullptr); }
  void Write(const char* sec, const std::string& channels, bool well_formed = true) {
    std::string path = folder + "/" + sec + ".xml";
    test_WriteFile(path, "<?xml version='1.0' encoding='UTF-8'?>\n<Channels>\n" + channels + "</Channels>\n");
    // What we feed is checked by an independent parser first.
    std::string cmd = "xmllint --noout '" + path + "' 2>/dev/null";
    // Needs xmllint on the path, since a shell that cannot find it also returns non-zero. The
    // assertion leaves only this helper, so the calling test carries on after a failure here.
    ASSERT_EQ(system(cmd.c_str()) == 0, well_formed);
  }
  int Load(int kind, ChannelRecord* recs, int count, void* extra = nullptr, int esize = 0) {
    // Cleared for each load, so the size of the list afterwards is the number of reports from this
    // load alone.
    g_chan_reports.clear();
    return cfg_LoadChannelConfig(folder.c_str(), kind, recs, 0, count, extra, esize, extra ? "x" : nullptr);
  }
  std::string folder;
};

// A set of elements that lets an enabled analogue channel load without error. Switches that are
// Off let it leave out the values that go with them, while ScalingEnable is On and therefore comes
// with Gain and Offset.
const char kFullAnalogue[] =
    "<Enable>On</Enable><Tag>FLOW_IN</Tag><Description>Inlet flow</Description><Type>AI</Type>"
    "<ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>Off</EventEnable><Units>l/s</Units>"
    "<MinimumUnits>0</MinimumUnits><MaximumUnits>100</MaximumUnits>"
    "<ReferenceEnable>Off</ReferenceEnable><SigChangeEnable>Off</SigChangeEnable>"
    "<ScalingEnable>On</ScalingEnable><Gain>2.5</Gain><Offset>-1</Offset>"
    "<LowAlarmEnable>Off</LowAlarmEnable><HighAlarmEnable>Off</HighAlarmEnable>";

TEST_F(ChannelXml, ChannelsByIdAndMissingOnes) {
  // Ids are compared as numbers, so '01' is channel 1.
  Write("ai", std::string("<Channel id='01'>") + kFullAnalogue + "</Channel>\n"
              "<Channel id='3'><Enable>Off</Enable></Channel>\n");
  ChannelRecord recs[3];
  memset(recs, 0xAA, sizeof recs);
  ASSERT_EQ(Load(0, recs, 3), 0) << xml_GetErrorText();
  EXPECT_STREQ(chan_GetTag(&recs[0]), "FLOW_IN");
  EXPECT_EQ(chan_Flags(&recs[0]), CHAN_A_ENABLE | CHAN_A_SCALING_ENABLE);
  EXPECT_EQ(le_LoadF32(recs[0].bytes + CHAN_A(gain)), 2.5f);
  EXPECT_EQ(recs[0].bytes[CHAN_A(device)], 0);  // reserved and missing items are zero
  ChannelRecord zero{};
  zero.bytes[CHAN_A(type)] = 0;
  EXPECT_EQ(memcmp(&recs[1], &zero, sizeof zero), 0);  // id 2 missing: a zero record of the kind
  EXPECT_EQ(chan_Flags(&recs[2]), 0u);
  // Three channels but two rounds of calls: ids 1 and 3 are in the file, while the zero record
  // made for the missing id 2 never reaches the library. A channel with Enable Off is still
  // validated.
  EXPECT_EQ(cfg_TakeCalls(),
            "Ex_Get_Channel_Hw_Type Ex_Decorate_Channel_Hw Ex_Validate_Chan "
            "Ex_Get_Channel_Hw_Type Ex_Decorate_Channel_Hw Ex_Validate_Chan");

  // A missing id 2 in a table of kind AO gets Type 2.
  Write("ao", "<Channel id='1'><Enable>Off</Enable></Channel>");
  ASSERT_EQ(Load(2, recs, 2), 0);
  EXPECT_EQ(recs[1].bytes[CHAN_A(type)], 2);
  EXPECT_EQ(recs[0].bytes[CHAN_A(type)], 2);  // no Type element: the table's kind
}

// One failing document and what it should leave behind. A value that cannot be converted stops the
// load before the record is stored, whereas a missing element, conflicting limits or a refusal by
// the library is found once the record is already in the caller's array.
struct XmlFailCase {
  const char* name;
  int kind;
  const char* mode;
  const char* channels;
  const char* text;  // composed: device + context + " - " + message
  bool stored;       // the failing record was stored
};

class ChannelXmlFailures : public ChannelXml, public ::testing::WithParamInterface<XmlFailCase> {};
// GoogleTest looks this function up to print a parameter, so failures show the case name instead
// of the raw bytes of the struct.
void PrintTo(const XmlFailCase& c, std::ostream* os) { *os << c.name; }

TEST_P(ChannelXmlFailures, ReportedOnce) {
  const XmlFailCase& c = GetParam();
  cfg_FakeMode(c.mode);
  // Only the case with this exact name may fail the xmllint check, so renaming it means changing
  // this comparison too.
  Write(shm_SectionName(c.kind), c.channels, strcmp(c.name, "not_well_formed") != 0);
  ChannelRecord recs[1];
  memset(recs, 0xAA, sizeof recs);
  unsigned char extra[8] = {};
  errno = 0;
  EXPECT_EQ(Load(c.kind, recs, 1, extra, sizeof extra), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(os_GetLastError(), 1465u);
  ASSERT_EQ(g_chan_reports.size(), 1u);
  // Compares just the beginning, so a case can stop before text that depends on the parser, as
  // "Xml Load Failed (" does.
  EXPECT_EQ(g_chan_reports[0].substr(0, strlen(c.text)), c.text);
  // The array was filled with 0xAA, so a different byte 200 means the record was written.
  EXPECT_EQ(recs[0].bytes[200] != 0xAA, c.stored);
}

// Case names become the ends of the test names, so they must be unique and made of letters, digits
// or underscores. A failure of the whole document is reported with the folder alone, one inside a
// channel with folder, section and channel number. Expected texts are compared byte for byte,
// including the double space in the two conversion cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelXmlFailures,
    ::testing::Values(
        XmlFailCase{"no_first_id", 0, "", "<Channel id='2'/>", "cfgfk_1 - Channel id=1 Not Found", false},
        XmlFailCase{"enabled_without_tag", 0, "", "<Channel id='1'><Enable>On</Enable></Channel>",
                    "cfgfk_1ai Channel #1 - <Tag> Required", true},
        XmlFailCase{"event_limits", 0, "",
                    "<Channel id='1'><Enable>On</Enable><Tag>T</Tag><Description>D</Description>"
                    "<Type>AI</Type><ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>On</EventEnable>"
                    "<LowEventLimit>10</LowEventLimit><HighEventLimit>5</HighEventLimit></Channel>",
                    "cfgfk_1ai Channel #1 - LowEventLimiit > HighEventLimit", true},
        XmlFailCase{"digital_error_alarm_delay", 1, "",
                    "<Channel id='1'><Enable>On</Enable><Tag>T</Tag><Description>D</Description>"
                    "<Type>DI</Type><ErrorAlarmEnable>On</ErrorAlarmEnable>"
                    "<ErrorAlarmDriveCommon>Off</ErrorAlarmDriveCommon>"
                    "<ErrorAlarmPriority>1</ErrorAlarmPriority></Channel>",
                    "cfgfk_1di Channel #1 - <ErrorAlarmDelay> Required", true},
        XmlFailCase{"gain_not_a_number", 0, "",
                    "<Channel id='1'><Enable>On</Enable><Gain>abc</Gain></Channel>",
                    "cfgfk_1ai Channel #1 -  <Gain> invalid floating point value", false},
        XmlFailCase{"flag_word_case", 0, "", "<Channel id='1'><Enable>on</Enable></Channel>",
                    "cfgfk_1ai Channel #1 -  <Enable> invalid value \"on\"", false},
        XmlFailCase{"library_refuses", 0, "chanfail",
                    "<Channel id='1'><Enable>Off</Enable></Channel>",
                    "cfgfk_1ai Channel #1 - fake refused", true},
        XmlFailCase{"extra_claims_too_much", 0, "chanhuge",
                    "<Channel id='1'><Enable>Off</Enable><Extra>5</Extra></Channel>",
                    "cfgfk_1ai Channel #1 - Channel #1 extra data exceeds its block", true},
        XmlFailCase{"not_well_formed", 0, "", "<Channel id='1'>",
                    "cfgfk_1 - Xml Load Failed (", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelXml, TypesViewsAndTheLibrary) {
  // A DI channel in an AI file: a digital record in the analogue table.
  Write("ai", "<Channel id='1'><Enable>Off</Enable><Type>DI</Type><EventState>High</EventState></Channel>"
              "<Channel id='2'><Enable>Off</Enable><Analogue.ValueType>3</Analogue.ValueType></Channel>");
  cfg_FakeMode("hwtype,chantext");
  ChannelRecord recs[2];
  ASSERT_EQ(Load(0, recs, 2), 0) << xml_GetErrorText();
  EXPECT_EQ(recs[0].bytes[CHAN_A(type)], 1);
  // The flag is the digital one, so the Type element and not the file's kind selects how the rest
  // of the channel is stored. Enable is Off, which leaves this as the sole bit set.
  EXPECT_EQ(chan_Flags(&recs[0]), CHAN_D_EVENT_STATE);
  EXPECT_EQ(recs[1].bytes[CHAN_A(device)], 3);  // parsed through the library's type
  EXPECT_TRUE(g_chan_reports.empty());  // a text without -1 is no error

  // Channel extra data: each channel's share parsed at the cursor.
  cfg_FakeMode("chanextra");
  Write("ai", "<Channel id='1'><Enable>Off</Enable><Extra>7</Extra></Channel>"
              "<Channel id='2'><Enable>Off</Enable><Extra>9</Extra></Channel>");
  unsigned char extra[12];
  memset(extra, 0xAA, sizeof extra);
  // Drops the calls recorded by the earlier load, so that the list below starts with this one.
  cfg_TakeCalls();
  ASSERT_EQ(Load(0, recs, 2, extra, 12), 0) << xml_GetErrorText();
  EXPECT_EQ(le_LoadU32(extra), 7u);
  EXPECT_EQ(le_LoadU32(extra + 4), 9u);
  // The first seven calls take 166 characters with their spaces, so a cut at 180 compares those in
  // full and the first 14 characters of the eighth.
  EXPECT_EQ(cfg_TakeCalls().substr(0, 180),
            std::string("Ex_Get_Channel_Hw_Type Ex_Decorate_Channel_Hw Ex_Validate_Chan "
                        "Ex_Get_Channel_Extra_Struct Ex_Get_Channel_Extra_Type Ex_Decorate_Channel_Extra "
                        "Ex_Validate_Chan_Extra Ex_Get_Channel_Extra_Size Ex_Get_Channel_Hw_Type")
                .substr(0, 180));
}

TEST_F(ChannelXml, ValidateWithConfigPassesThrough) {
  ASSERT_EQ(chdir(folder.c_str()), 0);
  // The folder is taken from the current directory, hence the chdir above. The fake library
  // accepts this combination and refuses the one starting with 13, and its message carries the
  // last argument, 7. In a folder without a library the same refused values return 0.
  EXPECT_EQ(cfg_ValidateChanWithConfig(1, 2, 3, 4, 5, 6, 7), 0);
  errno = 0;
  EXPECT_EQ(cfg_ValidateChanWithConfig(13, 0, 0, 0, 0, 0, 7), -1);
  EXPECT_EQ(errno, 1465);
  ASSERT_EQ(g_chan_reports.size(), 1u);
  EXPECT_NE(g_chan_reports[0].find("cfgfk_1"), std::string::npos);
  EXPECT_NE(g_chan_reports[0].find(" - combination 7 refused"), std::string::npos);
  std::string plain = cfg_Folder("tarix_9");
  ASSERT_EQ(chdir(plain.c_str()), 0);
  EXPECT_EQ(cfg_ValidateChanWithConfig(13, 0, 0, 0, 0, 0, 7), 0);
}

// Only the folder's own driver code names the library here: a renamed code's library or a data
// processor's does not stand in, and no library at all is no failure.
TEST_F(ChannelXml, ValidateWithConfigUsesOnlyTheDriverCode) {
  const std::string bin = getenv("KSV_BIN");
  // Both copies would refuse the value 13 used below, so a result of 0 proves that neither was
  // picked for these folders.
  std::filesystem::copy_file(test_BinPath("cfgfk_ex.so"), bin + "/calc_ex.so");
  std::filesystem::copy_file(test_BinPath("cfgfk_ex.so"), bin + "/usera_ex.so");
  std::string calc = cfg_Folder("calc12");
  std::string proc = cfg_Folder("MYPROC");
  test_WriteFile(test_Root() + "/cfgs/DATPROC.TXT", "MYPROC,MY PROCESSOR,A-XY:10\n");
  for (const std::string& f : {calc, proc}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(chdir(f.c_str()), 0);
    errno = 0;
    EXPECT_EQ(cfg_ValidateChanWithConfig(13, 0, 0, 0, 0, 0, 7), 0);
    EXPECT_EQ(errno, 0);
  }
  EXPECT_TRUE(g_chan_reports.empty());
  // The code's own library in KSV_BIN is found.
  std::filesystem::copy_file(test_BinPath("cfgfk_ex.so"), bin + "/calc1_ex.so");
  ASSERT_EQ(chdir(calc.c_str()), 0);
  EXPECT_EQ(cfg_ValidateChanWithConfig(13, 0, 0, 0, 0, 0, 7), -1);
  EXPECT_EQ(errno, 1465);
}

// A channel kind without a table is refused at once, in every entry point and either form.
TEST_F(ChannelXml, KindWithoutATableIsRefused) {
  ASSERT_EQ(chdir(folder.c_str()), 0);
  ChannelTableHeader header = {};
  ChannelRecord rec;
  unsigned char extra[8] = {};
  // These are the numbers on either side of the kinds in use, plus a large one. errno is reset
  // before each call, since an 87 left by the previous call would otherwise satisfy the check.
  for (int kind : {-1, 7, 255}) {
    SCOPED_TRACE(kind);
    errno = 0;
    EXPECT_EQ(cfg_ReloadIfChanged(kind, &header), -1);
    EXPECT_EQ(errno, 87);
    errno = 0;
    EXPECT_EQ(cfg_ReloadIfChangedExtra(kind, &header, extra, sizeof extra, "x"), -1);
    EXPECT_EQ(errno, 87);
    errno = 0;
    EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), kind, &rec, 0, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, 87);
    errno = 0;
    EXPECT_EQ(cfg_ReadChannels(kind, &rec, 0, 1), -1);
    EXPECT_EQ(errno, 87);
  }
  EXPECT_TRUE(g_chan_reports.empty());
}

// The real event log: one syslog entry per failed load, with the composed text.
TEST_F(ChannelXml, FailedLoadReachesTheEventLogOnce) {
  xml_SetEventLogReporter(nullptr);
  const char* path = getenv("KESTRAVA_SYSLOG_SOCKET");
  ASSERT_NE(path, nullptr);
  // A socket file left by an earlier run would make bind fail. The real reporter is installed only
  // after bind, so the entry has somewhere to arrive.
  unlink(path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  xml_SetEventLogReporter(evlog_ReportError);

  Write("ai", "<Channel id='1'><Enable>On</Enable></Channel>");
  ChannelRecord rec;
  EXPECT_EQ(cfg_LoadChannelConfig(folder.c_str(), 0, &rec, 0, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  std::vector<std::string> got;
  struct pollfd p = {fd, POLLIN, 0};
  // Waits up to 2000 ms for the first entry, then 200 ms more after each one to catch a duplicate.
  // The loop ends when nothing arrives in time, and since each datagram is one entry, the size of
  // the list is the number of entries.
  while (poll(&p, 1, got.empty() ? 2000 : 200) > 0) {
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  close(fd);
  unlink(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("[102] cfgfk_1ai Channel #1 - <Tag> Required"), std::string::npos) << got[0];
}

TEST(ChannelRules, DirectCases) {
  ChannelRecord r{};
  // Only a name between two commas is listed, wherever it stands and however long the list.
  std::string many = ",";
  // Puts 4691 characters ahead of the name that is looked for, so a search through a fixed-size
  // buffer would miss it.
  for (int i = 0; i < 600; ++i) many += "Item" + std::to_string(i) + ",";
  const std::string longName(80, 'x');
  struct Case {
    std::string list;
    int rc;
  } cases[] = {
      {",Enable,", 0},
      {",Tag,", -1},
      {"Enable,", -1},
      {",Enable", -1},
      {",Enabled,Enabl,nable,", -1},
      {",Tag,,Enable,", 0},
      {many + "Enable,", 0},
      {"," + longName + ",Enable,", 0},
      {",Ena,ble,", -1},
  };
  // The record is all zeros, so the channel is disabled and Enable is the one name required of it.
  for (const Case& k : cases) EXPECT_EQ(cfg_CheckRequired(k.list.c_str(), &r), k.rc) << k.list;
  // With these flags set the check goes beyond Enable and asks for the names an enabled channel
  // with events needs. The record's flags decide that, not the list.
  chan_SetFlags(&r, CHAN_A_ENABLE | CHAN_A_EVENT_ENABLE);
  le_StoreF32(r.bytes + CHAN_A(low_event_limit), std::numeric_limits<float>::quiet_NaN());
  le_StoreF32(r.bytes + CHAN_A(high_event_limit), 1.0f);
  // The failing cases above left their own message, which must not be mistaken for the one checked
  // next.
  xml_ClearError();
  // A NaN limit passes the comparison; the next missing name is reported.
  EXPECT_EQ(cfg_CheckRequired(",Enable,Tag,Description,Type,ErrorAlarmEnable,EventEnable,"
                              "LowEventLimit,HighEventLimit,", &r), -1);
  EXPECT_NE(std::string(xml_GetErrorText()).find("<Units> Required"), std::string::npos);
  // "Ta" is only the start of a listed name, and a partial match does not count.
  EXPECT_EQ(cfg_RequireElement(",Enable,Tag,", "Ta"), -1);
  EXPECT_EQ(cfg_RequireElement(",Enable,Tag,", "Tag"), 0);
}

}  // namespace

/*
 * Checks how channel values are saved to and restored from two files per channel kind: a .bin file
 * of 16-byte records (12 tag bytes, then a 32-bit value) and a .tag file of 15-byte tags. Python's
 * struct packs the input for the read tests and unpacks the output of the write tests, so an error
 * shared by the C++ writer and reader cannot hide. All paths go through one folder taken from the
 * environment. In these tests kind 2 uses the section name ao and kind 3 uses do.
 */
#include "framework/chan/savedval.h"

#include "cfg_fixture.h"
#include "framework/sys/le.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

const char kFolder[] = "tarix_1";

std::string sv_Dir() { return getenv("KSV_SAVED_VALUES"); }
std::string sv_File(const char* sec, const char* ext) {
  return sv_Dir() + "/" + kFolder + "_" + sec + "." + ext;
}
// A missing file gives -1, which keeps it apart from an empty file of size 0.
long sv_Size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Raw records as the python oracle packs them: (tag, value) pairs.
void sv_WriteRaw(const char* sec, const std::string& py_records, bool with_tags) {
  // The tag is cut to 12 bytes for .bin, while .tag gets up to 15 bytes of the same tag. struct
  // pads shorter tags with NULs, so b'A' becomes one letter and eleven zero bytes.
  std::string prog = "import struct\nrecs = " + py_records +
                     "\nopen('" + sv_File(sec, "bin") +
                     "','wb').write(b''.join(struct.pack('<12sI', t[:12], v) for t, v in recs))\n";
  // Without this step no .tag file is written, and a read by tag has only the 12 bytes in .bin to
  // compare.
  if (with_tags)
    prog += "open('" + sv_File(sec, "tag") + "','wb').write(b''.join(struct.pack('<15s', t) for t, v in recs))\n";
  cfg_Python(prog);
}

TEST(SavedValues, WriteAllLayoutCheckedByStruct) {
  // The second channel is disabled: its tag is saved as zeros, but its value 7 is still written,
  // so every channel keeps its position in the file.
  ChannelRecord recs[3] = {cfg_Record(2, "FLOW", true), cfg_Record(2, "HIDDEN", false),
                           cfg_Record(2, "ABCDEFGHIJKLMN", true)};
  uint32_t values[3] = {0x3f800000u, 7, 0xdeadbeefu};
  // Success is 15 for three records here and also for four in the next test, so the result is no
  // total of bytes or records.
  ASSERT_EQ(sv_WriteAll(kFolder, 2, recs, 3, values), 15);
  // Three records make 3 * 16 = 48 bytes of values and 3 * 15 = 45 bytes of tags.
  EXPECT_EQ(sv_Size(sv_File("ao", "bin")), 48);
  EXPECT_EQ(sv_Size(sv_File("ao", "tag")), 45);
  // Second tag field all zero, the 14-character tag unterminated in 12 bytes and with one NUL in 15.
  EXPECT_EQ(cfg_Python("import struct\nb=open('" + sv_File("ao", "bin") + "','rb').read()\n"
                       "t=open('" + sv_File("ao", "tag") + "','rb').read()\n"
                       "print([struct.unpack_from('<12sI',b,16*i) for i in range(3)], "
                       "[t[15*i:15*i+15] for i in range(3)])"),
            "[(b'FLOW\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00', 1065353216), "
            "(b'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00', 7), "
            "(b'ABCDEFGHIJKL', 3735928559)] "
            "[b'FLOW\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00', "
            "b'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00', "
            "b'ABCDEFGHIJKLMN\\x00']");
}

TEST(SavedValues, WriteOverLongerFileKeepsTheRest) {
  // Six old records T1 to T6 with values 101 to 106 are in place before four new ones are written.
  sv_WriteRaw("do", "[(b'T%d' % i, 100 + i) for i in range(1, 7)]", true);
  ChannelRecord recs[4];
  uint32_t values[4];
  for (int i = 0; i < 4; ++i) {
    recs[i] = cfg_Record(3, ("N" + std::to_string(i)).c_str(), true);
    values[i] = static_cast<uint32_t>(i);
  }
  ASSERT_EQ(sv_WriteAll(kFolder, 3, recs, 4, values), 15);
  // Both files keep room for six records, 6 * 16 = 96 and 6 * 15 = 90 bytes, because writing does
  // not truncate. The first 64 bytes of .bin are replaced and T5 and T6 stay behind them.
  EXPECT_EQ(sv_Size(sv_File("do", "bin")), 96);
  EXPECT_EQ(sv_Size(sv_File("do", "tag")), 90);
  EXPECT_EQ(cfg_Python("import struct\nb=open('" + sv_File("do", "bin") + "','rb').read()\n"
                       "print([(t.rstrip(b'\\0').decode(), v) for t, v in struct.iter_unpack('<12sI', b)])"),
            "[('N0', 0), ('N1', 1), ('N2', 2), ('N3', 3), ('T5', 105), ('T6', 106)]");
}

TEST(SavedValues, ReadByPosition) {
  // A NaN with a payload must come back bit for bit.
  sv_WriteRaw("ao", "[(b'A', 0x801), (b'B', 0x7fa00001), (b'', 0x40490fdb)]", false);
  // Neither the tags nor the enabled flags of these records fit the file, so only the position can
  // bring the values back. Type 3 is digital; types 2 and 0 pass all 32 bits through.
  ChannelRecord recs[3] = {cfg_Record(3, "X", false), cfg_Record(2, "Y", false),
                           cfg_Record(0, "Z", false)};
  uint32_t out[3] = {9, 9, 9};
  // The fifth argument picks the mode, 0 for position and 1 for tag. Success is 4 here, not 0.
  ASSERT_EQ(sv_Read(kFolder, 2, recs, 3, 0, out), 4);
  // A digital value is reduced to bit 0 on reading: 0x801 & 1 = 1.
  EXPECT_EQ(out[0], 1u);  // digital by the record's own Type, whatever the table kind
  EXPECT_EQ(out[1], 0x7fa00001u);
  EXPECT_EQ(out[2], 0x40490fdbu);
}

// One restore by tag: what the files hold, which channels are configured now, and the value each
// channel must end up with.
struct ByTagCase {
  const char* name;
  const char* saved;  // python list of (tag, value)
  bool tag_file;
  const char* tags[3];
  bool enabled[3];
  uint32_t expect[3];
};

// GoogleTest finds this overload through the namespace of ByTagCase, so it must stay beside the
// type; failures then show the case name instead of raw bytes.
void PrintTo(const ByTagCase& c, std::ostream* os) { *os << c.name; }

class SavedValuesByTag : public ::testing::TestWithParam<ByTagCase> {};

TEST_P(SavedValuesByTag, Restores) {
  const ByTagCase& c = GetParam();
  sv_WriteRaw("ao", c.saved, c.tag_file);
  ChannelRecord recs[3];
  for (int i = 0; i < 3; ++i) recs[i] = cfg_Record(2, c.tags[i], c.enabled[i]);
  // The preset 5 occurs in no expectation, so a channel without a match must really be set to 0
  // and not just left alone.
  uint32_t out[3] = {5, 5, 5};
  ASSERT_NE(sv_Read(kFolder, 2, recs, 3, 1, out), -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], c.expect[i]) << "channel " << i;
}

// The last two cases show what the .tag file adds. With it, 15 characters are compared and the
// long tag finds its value 4. Without it, .bin holds only ABCDEFGHIJKL, which does not equal the
// 14-character tag, so that channel gets 0. The name of each case becomes part of the test name
// and must be unique, with only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SavedValuesByTag,
    ::testing::Values(
        ByTagCase{"swapped", "[(b'A',1),(b'B',2),(b'C',3)]", true, {"B", "A", "C"},
                  {true, true, true}, {2, 1, 3}},
        ByTagCase{"dropped_and_new_keeps_zero", "[(b'A',1),(b'OLD',2),(b'C',3)]", true,
                  {"A", "NEW", "C"}, {true, true, true}, {1, 0, 3}},
        ByTagCase{"case_insensitive", "[(b'flow',1),(b'level',2),(b'',3)]", true,
                  {"LEVEL", "Flow", "X"}, {true, true, true}, {2, 1, 0}},
        ByTagCase{"disabled_channel_receives_nothing", "[(b'A',1),(b'B',2),(b'C',3)]", true,
                  {"A", "B", "C"}, {true, false, true}, {1, 0, 3}},
        ByTagCase{"full_tag_file_matches_fifteen", "[(b'ABCDEFGHIJKLMNO',4),(b'B',2),(b'C',3)]",
                  true, {"B", "abcdefghijklmno", "C"}, {true, true, true}, {2, 4, 3}},
        ByTagCase{"short_tag_alone_misses_long_tag", "[(b'ABCDEFGHIJKLMN',4),(b'B',2),(b'C',3)]",
                  false, {"ABCDEFGHIJKLMN", "B", "C"}, {true, true, true}, {0, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// The order of the steps matters: the first reads need ao.bin to be absent yet, and the removal of
// the whole folder has to come last.
TEST(SavedValues, Failures) {
  ChannelRecord recs[3] = {cfg_Record(2, "A", true), cfg_Record(2, "B", true),
                           cfg_Record(2, "C", true)};
  uint32_t vals[3] = {1, 2, 3};

  // Missing .bin: outputs untouched, 2, and said so to a caller that copies them on.
  uint32_t out[3] = {7, 7, 7};
  errno = 0;
  EXPECT_EQ(sv_Read(kFolder, 2, recs, 3, 0, out), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(out[0], 7u);
  // Preset to 1, so that the 0 below has to be stored by the call.
  int written = 1;
  EXPECT_EQ(sv_ReadInto(kFolder, 2, recs, 3, 0, out, &written), -1);
  EXPECT_EQ(written, 0);

  // A file one record and a half long: the first output kept, the others 0, a definite code.
  sv_WriteRaw("ao", "[(b'A', 11), (b'B', 22)]", false);
  // 24 bytes are one full record and 8 bytes of the next. The value of a record starts at its byte
  // 12, so 22 is cut off and only 11 can be restored.
  std::filesystem::resize_file(sv_File("ao", "bin"), 24);
  for (int by_tag = 0; by_tag < 2; ++by_tag) {
    uint32_t part[3] = {7, 7, 7};
    errno = 0;
    EXPECT_EQ(sv_Read(kFolder, 2, recs, 3, by_tag, part), -1);
    EXPECT_EQ(errno, 38);
    EXPECT_EQ(os_GetLastError(), 38u);
    EXPECT_EQ(part[0], 11u);
    EXPECT_EQ(part[1], 0u);
    int touched = 0;
    EXPECT_EQ(sv_ReadInto(kFolder, 2, recs, 3, by_tag, part, &touched), -1);
    EXPECT_EQ(touched, 1);  // the outputs were zeroed and partly read
  }

  // Folder names that are not one plain name never reach the file system.
  const char* bad[] = {"../x", "", ".", "..", "a/b", "a\\b"};
  // Each name must be refused by all three entry points, whether they write, read or update.
  for (const char* name : bad) {
    errno = 0;
    EXPECT_EQ(sv_WriteAll(name, 2, recs, 3, vals), -1) << name;
    EXPECT_EQ(errno, 87) << name;
    EXPECT_EQ(sv_Read(name, 2, recs, 3, 0, out), -1) << name;
    EXPECT_EQ(sv_Update(name, 2, recs, 3, vals, vals), -1) << name;
  }
  // Kinds without a section name: 87, nothing read or written.
  for (int kind : {-1, 7, 255}) {
    errno = 0;
    EXPECT_EQ(sv_WriteAll(kFolder, kind, recs, 3, vals), -1) << kind;
    EXPECT_EQ(errno, 87) << kind;
    uint32_t kept[3] = {7, 7, 7};
    EXPECT_EQ(sv_Read(kFolder, kind, recs, 3, 0, kept), -1) << kind;
    EXPECT_EQ(errno, 87) << kind;
    EXPECT_EQ(kept[0], 7u) << kind;
    EXPECT_EQ(sv_Update(kFolder, kind, recs, 3, vals, vals), -1) << kind;
    EXPECT_EQ(errno, 87) << kind;
  }
  // All 16 bytes are 'x', so the name has no end inside its array; it is refused with 87 like the
  // malformed ones.
  char unterminated[16];
  memset(unterminated, 'x', sizeof unterminated);
  EXPECT_EQ(sv_WriteAll(unterminated, 2, recs, 3, vals), -1);
  EXPECT_EQ(errno, 87);
  // This is the path that the folder name "../x" would have led to, one level above the folder of
  // saved values.
  EXPECT_FALSE(std::filesystem::exists(sv_Dir() + "/../x_ao.bin"));

  // No channels: 0 and no file.
  EXPECT_EQ(sv_WriteAll(kFolder, 1, recs, 0, vals), 0);
  EXPECT_FALSE(std::filesystem::exists(sv_File("di", "bin")));

  // The folder of the key missing: -1 and nothing created.
  std::filesystem::remove_all(sv_Dir());
  // The missing folder is reported as 2, not created on the way.
  EXPECT_EQ(sv_WriteAll(kFolder, 2, recs, 3, vals), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_FALSE(std::filesystem::exists(sv_Dir()));
}

TEST(SavedValues, UpdateRewritesOnlyChangedValues) {
  ChannelRecord recs[3] = {cfg_Record(2, "A", true), cfg_Record(3, "B", true),
                           cfg_Record(2, "C", false)};
  // The first update passes the same array as old and new values. Nothing differs, yet the file is
  // written, because a missing .bin calls for a full write.
  uint32_t prev[3] = {0x11111111u, 0x800, 5};
  // No .bin yet: written whole.
  EXPECT_EQ(sv_Update(kFolder, 2, recs, 3, prev, prev), 15);
  std::string before = test_ReadFile(sv_File("ao", "bin"));
  ASSERT_EQ(before.size(), 48u);

  // Analogue 0 changes; digital 1 changes only above bit 0; disabled 2 changes.
  uint32_t now[3] = {0x22222222u, 0x802, 6};
  // The result is 0 when single values are patched, against 15 for the full write above.
  EXPECT_EQ(sv_Update(kFolder, 2, recs, 3, prev, now), 0);
  std::string after = test_ReadFile(sv_File("ao", "bin"));
  ASSERT_EQ(after.size(), 48u);
  std::string diff;
  for (size_t i = 0; i < 48; ++i)
    if (before[i] != after[i]) diff += std::to_string(i) + ",";
  // Record 0 has its tag in bytes 0 to 11 and its value in 12 to 15. All four bytes go from 0x11
  // to 0x22, so each of them shows up in the list, and a rewritten tag or another record would add
  // more.
  EXPECT_EQ(diff, "12,13,14,15,");
  EXPECT_EQ(le_LoadU32(after.data() + sv_ValueOffset(0)), 0x22222222u);
}

}  // namespace

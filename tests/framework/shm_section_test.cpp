/*
 * Checks named shared memory sections that are backed by files in the run folder: creating,
 * opening, the registry of attached sections and the access rights. A section is a 108-byte header
 * followed by its data; the header holds the magic at 0, the data size at 4, the offsets 76 and
 * 108 at 8 and 32, and the name at 76. The tests compare what this process sees with the raw file,
 * with a python reader and with a helper program that attaches the same section from another
 * process.
 */
#include "framework/shm/section.h"
#include "framework/sys/le.h"
#include "platform/objname.h"
#include "platform/winerr.h"
#include "../platform/plat_child.h"
#include "support/testenv.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {
std::string section_file(const std::string& name) {
  std::string p;
  EXPECT_EQ(os_ObjectPath(("Global\\" + name).c_str(), nullptr, false, &p), 0);
  return p;
}

// Every plain file below the run folder, to show that nothing was left behind.
int files_in_run_dir() {
  int n = 0;
  // With an error code the iterator does not throw when the run folder cannot be opened; the loop
  // then sees no entries and the count is 0.
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(os_RunDir(), ec))
    if (e.is_regular_file()) ++n;
  return n;
}

std::string helper() { return test_BinPath("shm_helper"); }
}  // namespace

TEST(SharedSection, NameLengthsAndEmptyNames) {
  struct Case { size_t len; bool ok; };
  // The name field has 32 bytes including the ending NUL, so 31 characters are the longest name
  // that fits and 32 are refused.
  const Case cases[] = {{0, false}, {1, true}, {30, true}, {31, true}, {32, false}, {40, false}};
  for (const Case& c : cases) {
    std::string name(c.len, 'n');
    if (c.len) name[0] = static_cast<char>('a' + c.len % 26);
    // A refused name must set errno to 0. Presetting 77 shows that the call stored the 0 itself.
    errno = 77;
    void* b = shm_Create(name.c_str(), 16);
    if (c.ok) {
      ASSERT_NE(b, kShmFailed) << c.len;
      EXPECT_EQ(strncmp(static_cast<char*>(b) + 76, name.c_str(), 32), 0);
      // For 31 characters this is byte 76 + 31 = 107, the last one of the header.
      EXPECT_EQ(static_cast<char*>(b)[76 + c.len], '\0');
    } else {
      EXPECT_EQ(b, kShmFailed) << c.len;
      EXPECT_EQ(errno, 0) << c.len;
      errno = 77;
      EXPECT_EQ(shm_Open(name.c_str()), kShmFailed) << c.len;
      EXPECT_EQ(errno, 0) << c.len;
    }
  }
  EXPECT_EQ(shm_Open(nullptr), kShmFailed);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(files_in_run_dir(), 3);  // only the three accepted names made objects
}

TEST(SharedSection, HeaderOfANewSectionToTheByte) {
  // This mask would strip all group rights from a newly created file, so the mode 0660 expected
  // below must be reached in spite of it.
  umask(077);
  unsigned char* b = static_cast<unsigned char*>(shm_Create("kt_AI", 100));
  ASSERT_NE(b, kShmFailed);
  // Everything not set here must be zero, padding included. Multi-byte fields are little-endian,
  // so the magic 0x4AFC starts with 0xFC, and 100, 76 and 108 each fit in their lowest byte.
  unsigned char want[108] = {};
  want[0] = 0xFC, want[1] = 0x4A, want[4] = 100, want[8] = 76, want[32] = 108;
  memcpy(want + 76, "kt_AI", 5);
  EXPECT_EQ(memcmp(b, want, 108), 0);
  for (int i = 108; i < 208; ++i) ASSERT_EQ(b[i], 0) << i;

  struct stat st;
  std::string file = section_file("kt_AI");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // 108 header bytes and 100 data bytes; the file is not rounded up to a page.
  EXPECT_EQ(st.st_size, 208);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, sys_SharedSecurity()->descriptor->gid);

  // An independent reader of the file: python's struct against the documented layout.
  std::string script = test_Root() + "/hdr.py";
  test_WriteFile(script,
                 "import mmap, struct, sys, os\n"
                 "f = open(sys.argv[1], 'rb')\n"
                 "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
                 "magic, size, noff, doff, name = struct.unpack_from('<H2xII20xI40x32s', m, 0)\n"
                 "zeros = m[2:4] + m[12:32] + m[36:76] + m[108:]\n"
                 "print(hex(magic), size, noff, doff, name.split(b'\\0')[0].decode(), len(m),\n"
                 "      'zeros' if zeros == bytes(len(zeros)) else 'dirty')\n");
  EXPECT_EQ(child_Output("/usr/bin/env", {"python3", script, file}),
            "0x4afc 100 76 108 kt_AI 208 zeros\n");
}

TEST(SharedSection, AnotherProcessSeesAndSharesTheBytes) {
  unsigned char* b = static_cast<unsigned char*>(shm_Create("kt_DI", 3000));
  ASSERT_NE(b, kShmFailed);
  // The helper expects this same pattern and then inverts each byte in place. Byte 0 is 3 here and
  // must read 0xFC afterwards.
  for (uint32_t i = 0; i < 3000; ++i) b[108 + i] = static_cast<unsigned char>(i * 7 + 3);
  EXPECT_EQ(child_Output(helper(), {"open", "kt_DI"}), "size 3000 header ok pattern ok\n");
  for (uint32_t i = 0; i < 3000; ++i)
    ASSERT_EQ(b[108 + i], static_cast<unsigned char>(~(i * 7 + 3))) << i;  // its writes, here
  // And the other way round: a section made by another process, attached here.
  EXPECT_EQ(child_Output(helper(), {"create", "kt_AO", "50"}), "created\n");
  unsigned char* o = static_cast<unsigned char*>(shm_Open("kt_AO"));
  ASSERT_NE(o, kShmFailed);
  EXPECT_EQ(le_U16At(o, 0), SHM_MAGIC);
  EXPECT_EQ(le_U32At(o, 4), 50u);
  // Byte 157 is the last of the 108 + 50 = 158 bytes in the section.
  o[108 + 49] = 1;  // the whole data is mapped
}

TEST(SharedSection, DuplicateMissingAndRepeatedOpens) {
  // A name that is taken gives 183 both to its own creator and to another process.
  ASSERT_NE(shm_Create("kt_CI", 10), kShmFailed);
  EXPECT_EQ(shm_Create("kt_CI", 10), kShmFailed);
  EXPECT_EQ(errno, 183);
  EXPECT_EQ(child_Output(helper(), {"create", "kt_CI", "10"}), "error 183\n");

  int before = files_in_run_dir();
  // Opening a missing section fails with errno 0, unlike a damaged one, which gives 13.
  errno = 77;
  EXPECT_EQ(shm_Open("kt_none"), kShmFailed);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(files_in_run_dir(), before);  // probing creates nothing

  EXPECT_EQ(child_Output(helper(), {"create", "kt_DO", "10"}), "created\n");
  void* a = shm_Open("kt_DO");
  ASSERT_NE(a, kShmFailed);
  // A second open returns the base already in the registry instead of mapping the file again; the
  // count of mappings below confirms it.
  EXPECT_EQ(shm_Open("kt_DO"), a);
  EXPECT_EQ(shm_Lookup("kt_DO"), a);
  std::ifstream maps("/proc/self/maps");
  std::string line, file = section_file("kt_DO");
  int mapped = 0;
  // The path stands at the end of a line in the maps file, so comparing the line's tail finds the
  // mappings of this section.
  while (std::getline(maps, line))
    if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0)
      ++mapped;
  EXPECT_EQ(mapped, 1);

  // UINT32_MAX - 107 plus the 108 header bytes is exactly 2^32, which wraps to 0 in 32 bits. It is
  // the smallest data size that must be refused for this reason.
  EXPECT_EQ(shm_Create("big", UINT32_MAX - 107), kShmFailed);
  EXPECT_EQ(errno, 87);
}

TEST(SharedSection, ShortOrForeignObjectsAreRefusedNotFaulted) {
  std::string dir = os_RunDir() + "/Global";
  std::filesystem::create_directories(dir);
  // Builds a file of file_size zero bytes with only the magic and the announced data size filled
  // in. The size field needs bytes 4 to 7, so it is left out of shorter files.
  auto header = [](uint32_t data_size, size_t file_size) {
    std::string s(file_size, '\0');
    s[0] = '\xFC', s[1] = '\x4A';
    uint32_t v = data_size;
    if (file_size >= 8) memcpy(&s[4], &v, 4);
    return s;
  };
  // A file is accepted when it holds at least 108 bytes plus the announced size. "liar" would need
  // 1108 bytes but has 208. For "huge", 0xFFFFFFFF + 108 would wrap to 107 and seem to fit into
  // 4096. "exact" needs 208 and has them, and "roomy" shows that extra bytes do no harm.
  struct Case { const char* name; std::string bytes; bool ok; };
  const Case cases[] = {
      {"tiny", std::string(50, 'x'), false},          // shorter than a header
      {"empty", "", false},
      {"liar", header(1000, 208), false},             // announces more than it holds
      {"huge", header(0xFFFFFFFFu, 4096), false},      // 32-bit wrap must not pass
      {"exact", header(100, 208), true},
      {"bare", header(0, 108), true},
      {"roomy", header(10, 4096), true},
  };
  for (const Case& c : cases) test_WriteFile(dir + "/" + c.name, c.bytes);
  for (const Case& c : cases) {
    errno = 77;
    void* b = shm_Open(c.name);
    if (c.ok) {
      EXPECT_NE(b, kShmFailed) << c.name;
    } else {
      EXPECT_EQ(b, kShmFailed) << c.name;
      EXPECT_EQ(errno, 13) << c.name;
      // A refused file must not stay in the registry, or a later lookup would hand out its base.
      EXPECT_EQ(shm_Lookup(c.name), nullptr) << c.name;
    }
  }
}

TEST(SharedSection, RegistryUserWordsAndGrowth) {
  // Only the addresses matter: they serve as 25 distinct bases with no section behind them.
  int dummy[25];
  for (int i = 0; i < 25; ++i)
    ASSERT_EQ(shm_Register(("s" + std::to_string(i)).c_str(), &dummy[i]), 0);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(shm_Lookup(("s" + std::to_string(i)).c_str()), &dummy[i]);
  EXPECT_EQ(shm_Register("s3", &dummy[0]), 0);  // already there: nothing changes
  EXPECT_EQ(shm_Lookup("s3"), &dummy[3]);
  EXPECT_EQ(shm_Lookup("S3"), nullptr);  // case-sensitive
  EXPECT_EQ(shm_Lookup("s30"), nullptr);

  // The steps build on each other, since the word set for a base lasts. A set_rc of -2 means that
  // shm_SetUser is not called and only the current word is read.
  struct Step { const void* base; intptr_t set; int set_rc; intptr_t get; };
  int other;
  const Step steps[] = {
      {&dummy[5], 0, -2, -1},      // nothing set yet
      {&dummy[5], 0x1234, 0, 0x1234},
      {&dummy[5], 0x9999, 0, 0x1234},  // the first word stays
      {&dummy[6], 0, 0, -1},       // setting 0 leaves it unset
      {&other, 7, -1, -1},         // not registered
  };
  for (const Step& s : steps) {
    if (s.set_rc != -2) {
      // A second word for the same base is dropped although the call returns 0, so callers must
      // read the word back to learn which one counts.
      EXPECT_EQ(shm_SetUser(s.base, s.set), s.set_rc);
    }
    EXPECT_EQ(shm_GetUser(s.base), s.get);
  }
  EXPECT_EQ(shm_GetUser(&dummy[7]), -1);
}

TEST(SharedSection, SecurityAttributesBuiltOnceOrRefusedForAnUnknownGroup) {
  const SecurityAttributes* a = sys_SharedSecurity();
  ASSERT_NE(a, nullptr);
  // The same pointer comes back each time, so callers share one object and must not free it.
  EXPECT_EQ(sys_SharedSecurity(), a);
  EXPECT_EQ(a->length, sizeof(SecurityAttributes));
  EXPECT_EQ(a->inherit, 0);
  EXPECT_EQ(a->descriptor->file_mode, 0660u);
  // The leading 2 is the setgid bit: files created in such a folder take over the folder's group.
  EXPECT_EQ(a->descriptor->dir_mode, 02770u);

  setenv("KESTRAVA_GROUP", "no-such-group-of-the-suite", 1);
  // The helper is a new process that builds its attributes from the changed variable, while this
  // process already has its own from above.
  EXPECT_EQ(child_Output(helper(), {"create", "kt_x", "8"}), "error 1332\n");
  unsetenv("KESTRAVA_GROUP");
  errno = 77;
  EXPECT_EQ(shm_Open("kt_x"), kShmFailed);  // nothing was made
  EXPECT_EQ(errno, 0);
}

TEST(SharedSection, RefusedToAnotherUserOutsideTheSuiteGroup) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to drop to uid 65534";
  // 0711 lets other users pass through the folders to a path they know without listing them.
  // Otherwise the helper could be stopped at a folder before the rights of the section itself are
  // tested.
  chmod(test_Root().c_str(), 0711);
  chmod(os_RunDir().c_str(), 0711);
  // The section is made by a process whose suite group is 65534 (nogroup).
  setenv("KESTRAVA_GROUP", "65534", 1);
  EXPECT_EQ(child_Output(helper(), {"create", "kt_AI", "20"}), "created\n");
  unsetenv("KESTRAVA_GROUP");
  struct stat st;
  ASSERT_EQ(stat(section_file("kt_AI").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  const std::string setpriv = "/usr/bin/setpriv";
  // Group 65533 is neither the section's group nor its owner's way in, and mode 0660 gives nothing
  // to others, so the open ends with 5.
  EXPECT_EQ(child_Output(setpriv, child_AsNobody("65533", {helper(), "open", "kt_AI"})), "error 5\n");
  unsigned char* b = static_cast<unsigned char*>(shm_Open("kt_AI"));
  ASSERT_NE(b, kShmFailed);
  EXPECT_EQ(b[108], 0);
  // A member of the suite group shares it (the helper inverts the bytes it finds).
  EXPECT_EQ(child_Output(setpriv, child_AsNobody("65534", {helper(), "open", "kt_AI"})),
            "size 20 header ok pattern bad\n");
  // The new data was 0 and not the helper's pattern, hence "pattern bad" above; inverting 0 gives
  // 0xFF, which proves that the group member could write.
  EXPECT_EQ(b[108], 0xFF);
}

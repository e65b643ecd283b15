/*
 * Checks named shared-memory sections, which are files in the run folder mapped into memory. A
 * section must become visible under its name only once its fill callback has finished, keep its
 * exact size and shared rights, and be refused to a second creator. Names that lead to something
 * other than a usable regular file must fail with a fixed error.
 */
#include "platform/objname.h"
#include "platform/section.h"
#include "platform/security.h"
#include "platform/winerr.h"
#include "plat_child.h"
#include "support/testenv.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {
// Marks the first and last byte so that other mappings can be checked for the complete fill, and
// counts its calls through ctx. The size must be at least 1.
void fill_pattern(void* base, uint64_t size, void* ctx) {
  unsigned char* b = static_cast<unsigned char*>(base);
  for (uint64_t i = 0; i < size; ++i) EXPECT_EQ(b[i], 0) << "not zero on entry at " << i;
  b[0] = 0xA5;
  b[size - 1] = 0x5A;
  *static_cast<int*>(ctx) += 1;
}

// Publication must wait for the fill: while filling, the name must not be there yet.
void fill_checks_unpublished(void* base, uint64_t, void* ctx) {
  // ctx carries the section's own name here, so the callback can try to open what is still being
  // created; 2 means that the name does not exist yet.
  static_cast<unsigned char*>(base)[0] = 1;
  OsSection s;
  EXPECT_EQ(os_SectionOpen(static_cast<const char*>(ctx), &s), -1);
  EXPECT_EQ(errno, 2);
}
}  // namespace

TEST(NamedSection, CreatedCompleteWithSharedRightsAndOpenedAtItsRealSize) {
  umask(077);  // the shared rights must not depend on it
  int calls = 0;
  OsSection a;
  ASSERT_EQ(os_SectionCreate("Global\\kt_AI", 5000, os_SharedSecurity(), fill_pattern, &calls, &a), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.size, 5000u);
  std::string path;
  ASSERT_EQ(os_ObjectPath("Global\\kt_AI", nullptr, false, &path), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, os_SharedSecurity()->gid);
  ASSERT_EQ(stat((os_RunDir() + "/Global").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(fcntl(a.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  OsSection b;
  ASSERT_EQ(os_SectionOpen("Global\\kt_AI", &b), 0);
  EXPECT_EQ(b.size, 5000u);
  // Two different addresses show that these are separate mappings, so the byte that appears in
  // both must come from shared memory.
  EXPECT_NE(a.base, b.base);
  static_cast<unsigned char*>(a.base)[100] = 42;  // MAP_SHARED: one object behind both
  EXPECT_EQ(static_cast<unsigned char*>(b.base)[100], 42);
  EXPECT_EQ(static_cast<unsigned char*>(b.base)[4999], 0x5A);
  EXPECT_EQ(child_Output(test_BinPath("plat_helper"), {"section", "Global\\kt_AI"}), "size 5000\n");

  // A second creator is refused and leaves the first one's section as it was.
  OsSection c;
  // The smaller size would show if the refused creator had truncated the existing file before
  // noticing it.
  EXPECT_EQ(os_SectionCreate("Global\\kt_AI", 100, os_SharedSecurity(), nullptr, nullptr, &c), -1);
  EXPECT_EQ(errno, 183);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_EQ(static_cast<unsigned char*>(b.base)[100], 42);
  EXPECT_EQ(child_Output("/bin/ls", {"-A", os_RunDir() + "/Global"}), "kt_AI\n");  // no temp left

  const char* name = "Global\\kt_DI";
  OsSection d;
  ASSERT_EQ(os_SectionCreate(name, 64, nullptr, fill_checks_unpublished, const_cast<char*>(name), &d), 0);
  os_SectionClose(&a);
  os_SectionClose(&b);
  os_SectionClose(&d);
}

TEST(NamedSection, RefusesWhatIsNotASection) {
  std::string dir = os_RunDir() + "/Global";
  ASSERT_EQ(os_MakeDirs(dir.c_str()), 0);
  test_WriteFile(dir + "/empty", "");
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0770), 0);
  // A plain open of a FIFO for reading would wait for a writer, so os_SectionOpen must turn it
  // down without blocking.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0660), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/link").c_str()), 0);
  struct Case { const char* name; uint32_t err; };
  const Case cases[] = {
      {"Global\\missing", 2}, {"Global\\empty", 13}, {"Global\\folder", 13},
      {"Global\\fifo", 13},   {"Global\\link", 13},  {"Global\\", 123},
  };
  for (const Case& c : cases) {
    OsSection s;
    errno = 0;
    EXPECT_EQ(os_SectionOpen(c.name, &s), -1) << c.name;
    EXPECT_EQ(static_cast<uint32_t>(errno), c.err) << c.name;
  }
  OsSection s;
  EXPECT_EQ(os_SectionCreate("Global\\zero", 0, nullptr, nullptr, nullptr, &s), -1);
  EXPECT_EQ(errno, 87);
  // The refused creation must not leave an empty file behind, which would give 13 here and not 2.
  EXPECT_EQ(os_SectionOpen("Global\\zero", &s), -1);
  EXPECT_EQ(errno, 2);
}

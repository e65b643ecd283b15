// Saved-value files of any content, read back by position and by tag for channel records of
// any tags, types and flags; then what is written is what is read by position, and a file that
// ends early or holds anything is never read past. A digital output takes bit 0 only.
// Input: u8 kind, u8 channels, u8 mode, u16 length of the .bin file, the .bin file, the .tag
// file up to 512 bytes, then the records' first 16 bytes each (tag 1-8, 9-12 taken from them).
#include "fuzz/support/env.h"

#include "framework/chan/savedval.h"
#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_Roots();
  FuzzInput in{data, size};
  int kind = in.u8() % 4;
  uint32_t count = in.u8() % 33;
  uint8_t mode = in.u8();
  std::string bin = in.bytes(in.u16() % 1024);
  std::string tag = in.bytes(in.u16() % 512);
  std::vector<ChannelRecord> recs(count ? count : 1);
  for (uint32_t i = 0; i < count; ++i) {
    ChannelRecord& r = recs[i];
    memset(&r, 0, sizeof r);
    std::string b = in.bytes(16);
    b.resize(16, '\0');
    memcpy(r.bytes + CHAN_A(tag1), b.data(), 8);
    memcpy(r.bytes + CHAN_A(tag2), b.data() + 8, 4);
    memcpy(r.bytes + CHAN_A(tag3), b.data() + 12, 2);
    // The Type byte chooses the view; odd Types are digital whatever the table's kind.
    r.bytes[CHAN_A(type)] = static_cast<uint8_t>(b[14]);
    chan_SetFlags(&r, static_cast<uint8_t>(b[15]));
  }
  const char* folder = (mode & 0x80) ? "tarix_1" : "dev";
  std::string base = std::string("saved/") + folder + "_" + shm_SectionName(kind);
  if (mode & 1) fuzz_WriteFile(base + ".bin", bin.data(), bin.size());
  if (mode & 2) fuzz_WriteFile(base + ".tag", tag.data(), tag.size());

  std::vector<uint32_t> values(recs.size(), 0xA5A5A5A5u);
  for (int by_tag = 0; by_tag < 2; ++by_tag) {
    int written = 0;
    int rc = sv_ReadInto(folder, kind, recs.data(), count, by_tag, values.data(), &written);
    FUZZ_CHECK(rc >= -1);
    if (rc >= 0 && written)
      for (uint32_t i = 0; i < count; ++i)
        if (chan_IsDigital(&recs[i])) FUZZ_CHECK(values[i] <= 1);
  }

  // Written, then read by position: the enabled channels' values come back.
  std::vector<uint32_t> out(recs.size());
  for (uint32_t i = 0; i < count; ++i) out[i] = 0x3F800000u + i;
  if (sv_WriteAll(folder, kind, recs.data(), count, out.data()) >= 0 && count) {
    std::vector<uint32_t> back(recs.size(), 0);
    FUZZ_CHECK(sv_Read(folder, kind, recs.data(), count, 0, back.data()) >= 0);
    for (uint32_t i = 0; i < count; ++i)
      FUZZ_CHECK(back[i] == (chan_IsDigital(&recs[i]) ? (out[i] & 1) : out[i]));
    std::vector<uint32_t> changed(out);
    for (uint32_t& v : changed) v ^= 1;
    FUZZ_CHECK(sv_Update(folder, kind, recs.data(), count, out.data(), changed.data()) >= 0);
    sv_Read(folder, kind, recs.data(), count, (mode >> 2) & 1, back.data());
  }
  std::string bin_path = fuzz_Root() + "/" + base + ".bin";
  std::string tag_path = fuzz_Root() + "/" + base + ".tag";
  unlink(bin_path.c_str());
  unlink(tag_path.c_str());
  return 0;
}

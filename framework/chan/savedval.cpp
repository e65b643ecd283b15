/*
 * Stores the output values of a channel table as two parallel files of fixed-size records and
 * brings them back, record i of both files belonging to recs[i]. sv_Names first turns the folder
 * and kind into both paths, and nothing is opened until that succeeds. sv_WriteAll writes both
 * files in full, sv_Update patches single values in the .bin file and falls back on sv_WriteAll,
 * and sv_ReadInto restores by position or by tag. No state is kept between calls: each one opens
 * and closes its own files.
 */
#include "framework/chan/savedval.h"

#include "framework/config/cfgio.h"
#include "framework/shm/directory.h"
#include "framework/sys/le.h"
#include "framework/sys/path.h"
#include "platform/winerr.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t kFolderField = 12;  // DeviceRecord folder

struct SvFiles {
  std::string bin;
  std::string tag;
};

// Both file names. -1 with errno for a folder that is no plain name, a kind without a section name
// or an unresolved key.
int sv_Names(const char* folder, int kind, SvFiles* out) {
  // Must come first: the folder may come from shared memory, and building a std::string from it
  // below relies on the NUL this check finds within the 12 bytes.
  if (!cfgio_IsPlainName(folder, kFolderField)) return os_Fail(winerr::INVALID_PARAMETER);
  const char* section = shm_SectionName(kind);
  if (!section) return os_Fail(winerr::INVALID_PARAMETER);
  const char* dir = path_Get("KSV_SAVED_VALUES");
  if (!dir) return -1;
  std::string base = std::string(folder) + "_" + section;
  std::string d(dir);
  if (cfgio_Path(d.c_str(), (base + ".bin").c_str(), &out->bin) != 0) return -1;
  if (cfgio_Path(d.c_str(), (base + ".tag").c_str(), &out->tag) != 0) return -1;
  return 0;
}

bool sv_Enabled(const ChannelRecord* rec) { return (chan_Flags(rec) & CHAN_A_ENABLE) != 0; }

// ASCII-only case folding: tags never depend on the locale.
char sv_Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal characters that are both NUL end the comparison early. Two tags that fill all 15
// characters have no NUL and count as equal after the loop.
bool sv_TagsEqual(const char* a, const char* b) {
  for (uint32_t i = 0; i < SV_TAG_SIZE; ++i) {
    if (sv_Fold(a[i]) != sv_Fold(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

// A saved digital word also carries alarm and event bits, which must not come back: 0x847 restores
// as 1.
uint32_t sv_Restored(const ChannelRecord* rec, uint32_t saved) {
  return chan_IsDigital(rec) ? (saved & 1u) : saved;
}

}  // namespace

int sv_WriteAll(const char* folder, int kind, const ChannelRecord* recs, uint32_t count,
                const uint32_t* values) {
  SvFiles files;
  if (sv_Names(folder, kind, &files) != 0) return -1;
  // Tested after the names, so a bad folder or kind fails even for no channels.
  if (count == 0) return 0;
  if (!recs || !values) return os_Fail(winerr::INVALID_PARAMETER);
  int bin = cfgio_OpenWrite(files.bin.c_str(), 1);
  if (bin < 0) return -1;
  int tag = cfgio_OpenWrite(files.tag.c_str(), 1);
  if (tag < 0) {
    cfgio_Close(bin);
    return -1;
  }
  int result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Both buffers start as zeros, so a disabled channel gets blank tags while its value is still
    // stored.
    unsigned char rec[SV_RECORD_SIZE] = {};
    char full[SV_TAG_SIZE] = {};
    if (sv_Enabled(&recs[i])) {
      const char* t = chan_GetTag(&recs[i]);
      // A tag of 15 characters fills its field without a terminator: PUMP_STATION_01 goes whole
      // into .tag, and its first 12 characters, PUMP_STATION, into .bin.
      size_t n = strnlen(t, SV_TAG_SIZE);
      memcpy(full, t, n);
      memcpy(rec, t, n < SV_SHORT_TAG ? n : SV_SHORT_TAG);
    }
    le_StoreU32(rec + SV_SHORT_TAG, values[i]);
    // Offsets follow from the index alone: i = 2 writes its record at 32, with the value at 44,
    // and its tag at 30. A failure ends the loop and leaves the records already written in place.
    if (cfgio_WriteExact(bin, rec, sizeof rec, uint64_t{SV_RECORD_SIZE} * i) != 0 ||
        cfgio_WriteExact(tag, full, sizeof full, uint64_t{SV_TAG_SIZE} * i) != 0) {
      result = -1;
      break;
    }
    result = static_cast<int>(SV_TAG_SIZE);
  }
  cfgio_Close(tag);
  cfgio_Close(bin);
  return result;
}

int sv_Read(const char* folder, int kind, const ChannelRecord* recs, uint32_t count, int by_tag,
            uint32_t* values) {
  int written = 0;
  // sv_ReadInto stores through written unconditionally, so it needs a real variable here.
  return sv_ReadInto(folder, kind, recs, count, by_tag, values, &written);
}

int sv_ReadInto(const char* folder, int kind, const ChannelRecord* recs, uint32_t count, int by_tag,
                uint32_t* values, int* written) {
  *written = 0;
  SvFiles files;
  if (sv_Names(folder, kind, &files) != 0) return -1;
  if (count == 0) return 0;
  if (!recs || !values) return os_Fail(winerr::INVALID_PARAMETER);
  int bin = cfgio_OpenRead(files.bin.c_str());
  if (bin < 0) return -1;
  int tag = cfgio_OpenRead(files.tag.c_str());  // may be missing
  memset(values, 0, sizeof(uint32_t) * count);
  *written = 1;

  int result = 0;
  if (!by_tag) {
    // By position only the four value bytes are read; neither the saved tag nor the enable flag is
    // looked at.
    for (uint32_t i = 0; i < count; ++i) {
      unsigned char v[4];
      if (cfgio_ReadExact(bin, v, sizeof v, sv_ValueOffset(i)) != 0) {
        result = -1;
        break;
      }
      values[i] = sv_Restored(&recs[i], le_LoadU32(v));
      result = 4;
    }
  } else {
    // Tags of the channels, joined once: chan_GetTag's buffer is reused by every call.
    std::string tags(static_cast<size_t>(count) * (SV_TAG_SIZE + 1), '\0');
    // Each tag has a slot of 16 bytes and strncpy fills at most 15, so the zero from the string's
    // construction always terminates it.
    for (uint32_t j = 0; j < count; ++j)
      strncpy(&tags[j * (SV_TAG_SIZE + 1)], chan_GetTag(&recs[j]), SV_TAG_SIZE);
    auto tag_of = [&](uint32_t j) { return tags.data() + j * (SV_TAG_SIZE + 1); };

    for (uint32_t i = 0; i < count; ++i) {
      unsigned char rec[SV_RECORD_SIZE];
      char saved[SV_TAG_SIZE + 1] = {};
      if (cfgio_ReadExact(bin, rec, sizeof rec, uint64_t{SV_RECORD_SIZE} * i) != 0) {
        result = -1;
        break;
      }
      result = 4;
      if (tag >= 0) {
        if (cfgio_ReadExact(tag, saved, SV_TAG_SIZE, uint64_t{SV_TAG_SIZE} * i) != 0) {
          result = -1;
          break;
        }
        result = static_cast<int>(SV_TAG_SIZE);
      } else {
        memcpy(saved, rec, SV_SHORT_TAG);
      }
      // A blank tag marks a channel that was disabled when saved. Its value is dropped rather than
      // matched with a channel that has no tag.
      if (saved[0] == '\0') continue;
      uint32_t to = count;
      // The same position is tried first, so channels that share a tag keep their own values while
      // the order is unchanged. Otherwise the first enabled match takes the value.
      if (sv_Enabled(&recs[i]) && sv_TagsEqual(tag_of(i), saved)) {
        to = i;
      } else {
        for (uint32_t j = 0; j < count; ++j)
          if (sv_Enabled(&recs[j]) && sv_TagsEqual(tag_of(j), saved)) {
            to = j;
            break;
          }
      }
      // to still equals count when no tag matched. The type of the receiving record, not of the
      // saved one, decides whether only bit 0 is taken.
      if (to < count) values[to] = sv_Restored(&recs[to], le_LoadU32(rec + SV_SHORT_TAG));
    }
  }
  cfgio_Close(tag);
  cfgio_Close(bin);
  return result;
}

int sv_Update(const char* folder, int kind, const ChannelRecord* recs, uint32_t count,
              const uint32_t* previous, const uint32_t* values) {
  SvFiles files;
  if (sv_Names(folder, kind, &files) != 0) return -1;
  if (count == 0) return 0;
  if (!recs || !previous || !values) return os_Fail(winerr::INVALID_PARAMETER);
  // Opened with 0 where sv_WriteAll passes 1: a missing file must show up as an error here,
  // because patching single values would leave it without tags and unchanged values.
  int bin = cfgio_OpenWrite(files.bin.c_str(), 0);
  if (bin < 0) {
    if (os_GetLastError() == winerr::FILE_NOT_FOUND)
      return sv_WriteAll(folder, kind, recs, count, values);
    return -1;
  }
  int result = 0;
  for (uint32_t i = 0; i < count && result == 0; ++i) {
    if (!sv_Enabled(&recs[i])) continue;
    // A digital word going from 0x21 to 0x01 is no change, since only bit 0 is compared.
    bool changed = chan_IsDigital(&recs[i]) ? ((previous[i] ^ values[i]) & 1u) != 0
                                            : previous[i] != values[i];
    if (!changed) continue;
    unsigned char v[4];
    // The whole word is stored, for digital channels too; the tags in both files stay as they
    // were.
    le_StoreU32(v, values[i]);
    result = cfgio_WriteExact(bin, v, sizeof v, sv_ValueOffset(i));
  }
  cfgio_Close(bin);
  return result;
}

/*
 * Gives access to the parts of a channel record that a plain field read cannot deliver: texts
 * scattered over several places, and the flags word. Setters and getters of a text share one table
 * of parts, so split and join agree on where each piece lies. It also reads length limits from the
 * registry, names the channel kinds and orders time stamps. Only the getters' per-thread buffers
 * outlive a call.
 */
#include "framework/config/chanrec.h"

#include "framework/sys/le.h"
#include "framework/sys/product.h"
#include "platform/registry.h"

#include <cstring>

namespace {

const char kKestravaKey[] = "SOFTWARE\\Brontel\\Kestrava";

// Each title has a 16-byte place, as the suite's programs print them.
const char kTitles[CHAN_KIND_COUNT][16] = {
    "ANALOG INPUTS",   "DIGITAL INPUTS", "ANALOG OUTPUTS", "DIGITAL OUTPUTS",
    "COUNTER INPUTS",  "DIAGNOSTICS",    "DIAGNOSTICS",
};

// A bounded string copy into a part: characters up to the width or the first zero byte, the
// rest of the part zero-filled.
void copy_part(char* dst, const char* src, size_t width) {
  // strnlen stops at the width, so a part filled to its last byte, which has no terminator, is not
  // read past its end.
  size_t n = strnlen(src, width);
  memcpy(dst, src, n);
  memset(dst + n, 0, width - n);
}

char* field(ChannelRecord* rec, uint32_t off) { return reinterpret_cast<char*>(rec->bytes + off); }
const char* field(const ChannelRecord* rec, uint32_t off) {
  return reinterpret_cast<const char*>(rec->bytes + off);
}

// Stores text split over parts {offset, width}; a part that the text does not reach gets a zero
// first byte.
struct Part {
  uint32_t off;
  uint32_t width;
};
// pos is the sum of the widths already passed, and so the place in the text where the next part
// begins. "PUMP-STATION" as a tag has 12 characters: 8 go to the first part, 4 to the second, and
// at pos 12 the third gets only its zero byte.
void split(ChannelRecord* rec, const char* text, const Part* parts, size_t count) {
  if (!text) text = "";
  size_t len = strlen(text), pos = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && len <= pos) {
      rec->bytes[parts[i].off] = 0;
    } else {
      copy_part(field(rec, parts[i].off), pos < len ? text + pos : "", parts[i].width);
    }
    pos += parts[i].width;
  }
}

// out must hold the sum of the widths plus one byte, 16 for a tag.
void join(const ChannelRecord* rec, char* out, const Part* parts, size_t count) {
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    copy_part(out + pos, field(rec, parts[i].off), parts[i].width);
    pos += parts[i].width;
  }
  out[pos] = '\0';
  // A short part ends the text, whatever the later parts hold.
}

const Part kTagParts[] = {{CHAN_A(tag1), 8}, {CHAN_A(tag2), 4}, {CHAN_A(tag3), 3}};
const Part kDescParts[] = {{CHAN_A(desc1), 16}, {CHAN_A(desc2), 16}};
const Part kUnitsParts[] = {{CHAN_A(units1), 4}, {CHAN_A(units2), 4}};

uint32_t read_limit(HKEY hive, const char* value, uint32_t* type, uint32_t* data, uint32_t* size) {
  *type = 0;
  *data = 0;
  *size = sizeof *data;
  return reg_ProductValue(hive, kKestravaKey, KEY_QUERY_VALUE, value, type, data, size);
}

// A user value that can be read but has the wrong type, is zero or exceeds room gives room at
// once; the machine's value is not tried then. With room 15, 10 gives 10 and 16 gives 15.
uint32_t limit(const char* value, uint32_t room) {
  uint32_t type, data, size;
  if (read_limit(HKEY_CURRENT_USER, value, &type, &data, &size) != 0 &&
      read_limit(HKEY_LOCAL_MACHINE, value, &type, &data, &size) != 0)
    return room;
  if (type != REG_DWORD || size != sizeof data || data == 0 || data > room) return room;
  return data;
}

}  // namespace

uint32_t chan_Flags(const ChannelRecord* rec) { return le_U32At(rec->bytes, CHAN_A(flags)); }
void chan_SetFlags(ChannelRecord* rec, uint32_t flags) { le_SetU32At(rec->bytes, CHAN_A(flags), flags); }

const char* chan_GetTag(const ChannelRecord* rec) {
  thread_local char buf[CHAN_TAG_MAX + 1];
  join(rec, buf, kTagParts, 3);
  return buf;
}

const char* chan_GetDescription(const ChannelRecord* rec) {
  thread_local char buf[CHAN_DESC_MAX + 1];
  join(rec, buf, kDescParts, 2);
  return buf;
}

const char* chan_GetUnits(const ChannelRecord* rec) {
  thread_local char buf[CHAN_UNITS_MAX + 1];
  join(rec, buf, kUnitsParts, 2);
  return buf;
}

void chan_SetTag(ChannelRecord* rec, const char* text) { split(rec, text, kTagParts, 3); }
void chan_SetDescription(ChannelRecord* rec, const char* text) { split(rec, text, kDescParts, 2); }
void chan_SetUnits(ChannelRecord* rec, const char* text) { split(rec, text, kUnitsParts, 2); }

uint32_t chan_TagSize() { return limit("TagSize", CHAN_TAG_MAX); }
uint32_t chan_DescSize() { return limit("DescSize", CHAN_DESC_MAX); }
uint32_t chan_UnitsSize() { return limit("UnitsSize", CHAN_UNITS_MAX); }

const char* chan_KindTitle(int kind) {
  if (kind < 0 || kind >= CHAN_KIND_COUNT) return "";
  return kTitles[kind];
}

// Milliseconds count only between equal seconds: 5 s 900 ms against 6 s 100 ms gives -1. The
// result is clamped because a plain cast to int could change its sign.
int util_CompareKeyIndex(const TimeStamp* a, const TimeStamp* b) {
  int64_t d = a->seconds != b->seconds ? int64_t{a->seconds} - b->seconds
                                       : int64_t{a->ms} - b->ms;
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int>(d);
}

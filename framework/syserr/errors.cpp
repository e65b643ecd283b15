#include "framework/syserr/errors.h"

#include "framework/chan/values.h"
#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/timestamp.h"
#include "platform/winerr.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;
constexpr uint32_t NEW_NAME_KEPT = ERR_NEW_NAME_SIZE - 1;  // 129
constexpr uint32_t OLD_NAME_KEPT = ERR_OLD_NAME_SIZE - 1;  // 24
constexpr uint32_t MATCH_NAME_MAX = ERR_SOURCE_NAME_SIZE - 1;  // 47
constexpr uint32_t STATE_TEXT_SIZE = 32;  // HighStateText and AlarmText

// This process's slots and its SYSER channel.
uint32_t g_new_slot = NO_SLOT;
uint32_t g_old_slot = NO_SLOT;
struct Syser {
  char code[2];
  uint16_t channel;  // 1-based; 0: none
  unsigned char* data;
  unsigned char* conf;
  unsigned char* record;
};
Syser g_syser{};

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII case-insensitive equality of the first n characters, a NUL ending either text early.
bool caseeq_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}
bool caseeq(const char* a, const char* b) { return caseeq_n(a, b, SIZE_MAX); }

// A fixed field of shared memory as a terminated text: at most size - 1 characters.
void field_text(const unsigned char* field, size_t size, char* out) {
  size_t n = strnlen(reinterpret_cast<const char*>(field), size - 1);
  memcpy(out, field, n);
  out[n] = '\0';
}

// The user data length of a locked table, clamped to what is mapped.
uint32_t user_length(const unsigned char* base) { return shm_UserLength(base); }

// --- The errors section as one form sees it --------------------------------------------------

struct SlotView {
  unsigned char* base;   // section base (the table to lock and notify)
  unsigned char* end;    // first byte past the user data
  unsigned char* first;  // slot 0
  uint32_t size;         // 57 or 386
  uint32_t slots;        // usable slots: the count word, clamped to what lies inside L
  uint32_t name_off, name_size, text_off, text_size;
};

bool old_form(const ErrorsSection* e) { return uint64_t{e->length} == uint64_t{57} * e->count; }

// The old slots: N in the old form, the (L - 4) / 443 twins of the new slots otherwise. A slot
// counts when its name and at least one byte of its text lie inside L.
SlotView old_view(const ErrorsSection* e) {
  SlotView v{e->base, e->base + SHM_USER_OFFSET + e->length, e->old_slots, ERROR_SLOT_OLD_SIZE, 0,
             ERR_OLD_NAME_OFFSET, ERR_OLD_NAME_SIZE, ERR_OLD_TEXT_OFFSET, ERR_OLD_TEXT_SIZE};
  uint32_t L = e->length;
  if (old_form(e)) {
    constexpr uint32_t head = 4 + ERR_OLD_TEXT_OFFSET + 1;
    uint32_t fit = L >= head ? (L - head) / ERROR_SLOT_OLD_SIZE + 1 : 0;
    v.slots = e->count < fit ? e->count : fit;
  } else {
    v.slots = L >= 4 ? (L - 4) / ERROR_SLOT_PAIR_SIZE : 0;
  }
  return v;
}

// The new slots: N of them, as far as whole slots fit behind the old ones.
SlotView new_view(const ErrorsSection* e) {
  SlotView v{e->base, e->base + SHM_USER_OFFSET + e->length, e->new_slots, ERROR_SLOT_NEW_SIZE, 0,
             ERR_NEW_NAME_OFFSET, ERR_NEW_NAME_SIZE, ERR_NEW_TEXT_OFFSET, ERR_NEW_TEXT_SIZE};
  uint32_t L = e->length;
  uint64_t used = 4 + uint64_t{ERROR_SLOT_OLD_SIZE} * (L >= 4 ? (L - 4) / ERROR_SLOT_PAIR_SIZE : 0);
  uint64_t fit = L >= used ? (L - used) / ERROR_SLOT_NEW_SIZE : 0;
  v.slots = static_cast<uint32_t>(e->count < fit ? e->count : fit);
  return v;
}

unsigned char* slot_at(const SlotView& v, uint32_t i) {
  return v.first + static_cast<size_t>(i) * v.size;
}
// Bytes of a slot's text field that lie inside L (the last old slot has fewer than 31).
uint32_t text_room(const SlotView& v, uint32_t i) {
  const unsigned char* t = slot_at(v, i) + v.text_off;
  size_t room = t < v.end ? static_cast<size_t>(v.end - t) : 0;
  return static_cast<uint32_t>(room < v.text_size ? room : v.text_size);
}

void read_name(const SlotView& v, uint32_t i, char out[ERR_NEW_NAME_SIZE]) {
  field_text(slot_at(v, i) + v.name_off, v.name_size, out);
}
void read_text(const SlotView& v, uint32_t i, char out[ERR_NEW_TEXT_SIZE]) {
  uint32_t room = text_room(v, i);
  if (room == 0) {
    out[0] = '\0';
    return;
  }
  field_text(slot_at(v, i) + v.text_off, room, out);
}
// The text's first `keep` characters, cut further to what the field holds inside L; the rest
// of the field is zeroed.
void write_text(const SlotView& v, uint32_t i, const char* text, size_t keep) {
  uint32_t room = text_room(v, i);
  if (room == 0) return;
  unsigned char* t = slot_at(v, i) + v.text_off;
  size_t n = strnlen(text, keep);
  if (n > room - 1) n = room - 1;
  memset(t, 0, room);
  memcpy(t, text, n);
}

// --- The SYSER channel -----------------------------------------------------------------------

// The channel whose record matches the source, or none. The channel count of the data header is
// only believed as far as both the state words and the configuration records fit their sections.
void find_syser(uint8_t type, const char* name, bool old, const SlotView& v, uint32_t slot) {
  ProcessorEntry* p = shm_FindDataProcessor("SYSER");
  if (!p || p->code[0] == '\0') return;
  char code[2] = {p->code[0], p->code[1]};
  unsigned char* data = static_cast<unsigned char*>(tbl_Data(code));
  unsigned char* conf = static_cast<unsigned char*>(tbl_Conf(code));
  if (!data || !conf) return;
  uint32_t ld = user_length(data), lc = user_length(conf);
  if (ld < sizeof(ChannelTableHeader)) return;
  uint32_t count = le_U16At(data, TBL_HEADER_OFFSET + offsetof(ChannelTableHeader, count));
  uint32_t states_fit = (ld - static_cast<uint32_t>(sizeof(ChannelTableHeader))) / 4;
  uint32_t records_fit = lc / CHANNEL_RECORD_SIZE;
  if (count > states_fit) count = states_fit;
  if (count > records_fit) count = records_fit;

  char match[ERR_SOURCE_NAME_SIZE];
  const char* m = nullptr;
  if (!old && (type == ERR_SOURCE_LOGGER || type == ERR_SOURCE_EXPORT_LOGGER) &&
      shm_AttachLoggers() == 0) {
    int k = shm_FindLogger(name);
    const LoggerEntry* logger = k > 0 ? shm_Logger(static_cast<uint32_t>(k)) : nullptr;
    if (logger)
      m = type == ERR_SOURCE_LOGGER ? err_ShortenSourceName(logger, name)
                                    : err_ExportSourceName(logger, name);
  }
  size_t n = m ? strnlen(m, MATCH_NAME_MAX) : strnlen(name, old ? OLD_NAME_KEPT : MATCH_NAME_MAX);
  memcpy(match, m ? m : name, n);
  match[n] = '\0';
  bool split = !old && type == ERR_SOURCE_EXPORT_LOGGER && n > 15;

  for (uint32_t i = 0; i < count; ++i) {
    const ChannelRecord* rec =
        reinterpret_cast<const ChannelRecord*>(conf + TBL_RECORDS_OFFSET + CHANNEL_RECORD_SIZE * i);
    char desc[CHAN_DESC_MAX + 1];
    snprintf(desc, sizeof desc, "%s", chan_GetDescription(rec));
    bool hit;
    if (split) {
      char tag[CHAN_TAG_MAX + 1];
      snprintf(tag, sizeof tag, "%s", chan_GetTag(rec));
      hit = caseeq_n(tag, match, 15) && caseeq(desc, match + 15);
    } else {
      hit = caseeq(desc, match);
    }
    if (!hit) continue;
    memcpy(g_syser.code, code, 2);
    g_syser.channel = static_cast<uint16_t>(i + 1);
    g_syser.data = data;
    g_syser.conf = conf;
    g_syser.record = conf + TBL_RECORDS_OFFSET + CHANNEL_RECORD_SIZE * i;
    // An error of an earlier run of this source is still raised: slot and channel agree again.
    uint32_t state = le_U32At(data, TBL_STATES_OFFSET + 4 * i);
    if (state & 1) {
      char high[STATE_TEXT_SIZE + 1];
      memcpy(high, g_syser.record + CHAN_D(high_state_text), STATE_TEXT_SIZE);
      high[STATE_TEXT_SIZE] = '\0';
      write_text(v, slot, high, old ? ERR_OLD_TEXT_KEPT : STATE_TEXT_SIZE);
    }
    return;
  }
}

// Raises or lowers the channel; a report first puts its text into the record.
void syser_put(uint32_t state, const char* text) {
  if (g_syser.channel == 0) return;
  if (text) {
    if (shm_Lock(g_syser.conf) == 0) {
      strncpy(reinterpret_cast<char*>(g_syser.record + CHAN_D(high_state_text)), text,
              STATE_TEXT_SIZE);
      strncpy(reinterpret_cast<char*>(g_syser.record + CHAN_D(alarm_text)), text, STATE_TEXT_SIZE);
      shm_Notify(g_syser.conf, 0);
      shm_Unlock(g_syser.conf);
    }
    if (shm_Lock(g_syser.data) == 0) {
      TimeStamp now;
      time_Now(&now);
      time_Store(g_syser.data + TBL_HEADER_OFFSET + offsetof(ChannelTableHeader, time), &now);
      shm_Unlock(g_syser.data);
    }
  }
  chan_PutDigitalOutputs(g_syser.code, g_syser.channel, g_syser.channel, &state);
}

// --- The three operations in either form -----------------------------------------------------

// Claims the slot under the section's lock (taken by the caller).
void claim(const SlotView& v, bool old, uint8_t type, const char* name) {
  size_t kept = strnlen(name, old ? OLD_NAME_KEPT : NEW_NAME_KEPT);
  char want[ERR_NEW_NAME_SIZE];
  memcpy(want, name, kept);
  want[kept] = '\0';
  uint32_t slot = NO_SLOT;
  for (uint32_t i = 0; i < v.slots && slot == NO_SLOT; ++i) {
    char have[ERR_NEW_NAME_SIZE];
    read_name(v, i, have);
    if (slot_at(v, i)[0] == type && have[0] && caseeq(have, want)) slot = i;
  }
  // A new source takes the first free slot, in the old form the last one.
  for (uint32_t k = 0; k < v.slots && slot == NO_SLOT; ++k) {
    uint32_t i = old ? v.slots - 1 - k : k;
    if (slot_at(v, i)[v.name_off] == '\0') slot = i;
  }
  g_syser.channel = 0;
  if (slot == NO_SLOT) return;
  unsigned char* s = slot_at(v, slot);
  s[0] = type;
  memset(s + v.name_off, 0, v.name_size);
  memcpy(s + v.name_off, want, kept);
  write_text(v, slot, "", 0);
  (old ? g_old_slot : g_new_slot) = slot;
  find_syser(type, want, old, v, slot);
}

void register_in(bool old, uint8_t type, const char* name) {
  g_new_slot = g_old_slot = NO_SLOT;
  g_syser.channel = 0;
  if (!name || !*name) return;  // an empty name would mark the slot free again
  if (shm_AttachErrors() != 0) return;
  const ErrorsSection* e = shm_Errors();
  if (!e) return;
  SlotView v = old ? old_view(e) : new_view(e);
  if (shm_Lock(v.base) != 0) return;
  claim(v, old, type, name);
  shm_Unlock(v.base);
}

bool view_of(bool old, uint32_t slot, SlotView* v) {
  if (slot == NO_SLOT) return false;
  const ErrorsSection* e = shm_Errors();
  if (!e) return false;
  *v = old ? old_view(e) : new_view(e);
  return slot < v->slots;
}

void clear_in(bool old) {
  uint32_t slot = old ? g_old_slot : g_new_slot;
  SlotView v;
  if (!view_of(old, slot, &v)) return;
  char have[ERR_NEW_TEXT_SIZE];
  read_text(v, slot, have);
  if (!have[0]) return;
  if (shm_Lock(v.base) == 0) {
    write_text(v, slot, "", 0);
    shm_Notify(v.base, 0);
    shm_Unlock(v.base);
  }
  syser_put(0, nullptr);
}

void report_in(bool old, const char* text) {
  uint32_t slot = old ? g_old_slot : g_new_slot;
  SlotView v;
  if (!view_of(old, slot, &v)) return;
  char have[ERR_NEW_TEXT_SIZE];
  read_text(v, slot, have);
  if (caseeq(have, text)) return;
  if (!text[0]) {
    clear_in(old);
    return;
  }
  if (shm_Lock(v.base) == 0) {
    write_text(v, slot, text, old ? ERR_OLD_TEXT_KEPT : ERR_NEW_TEXT_KEPT);
    shm_Notify(v.base, 0);
    shm_Unlock(v.base);
  }
  syser_put(1, text);
}

// The form of the section as it stands; false without the section.
bool section_old(bool* old) {
  const ErrorsSection* e = shm_Errors();
  if (!e) return false;
  *old = old_form(e);
  return true;
}

void format_text(char out[ERR_FORMAT_MAX + 1], const char* format, va_list ap) {
  out[0] = '\0';
  if (format && vsnprintf(out, ERR_FORMAT_MAX + 1, format, ap) < 0) out[0] = '\0';
}

}  // namespace

void err_Register(uint8_t type, const char* name) {
  OsErrorKeeper keep;
  bool old = false;
  if (shm_AttachErrors() == 0 && section_old(&old) && old) {
    err_RegisterOld(type, name);
    return;
  }
  register_in(false, type, name);
}

void err_RegisterOld(uint8_t type, const char* name) {
  OsErrorKeeper keep;
  register_in(true, type, name);
}

void err_Report(const char* format, ...) {
  OsErrorKeeper keep;
  char text[ERR_FORMAT_MAX + 1];
  va_list ap;
  va_start(ap, format);
  format_text(text, format, ap);
  va_end(ap);
  bool old = false;
  if (!section_old(&old)) return;
  report_in(old, text);
}

void err_ReportOld(const char* format, ...) {
  OsErrorKeeper keep;
  char text[ERR_FORMAT_MAX + 1];
  va_list ap;
  va_start(ap, format);
  format_text(text, format, ap);
  va_end(ap);
  report_in(true, text);
}

void err_Clear() {
  OsErrorKeeper keep;
  bool old = false;
  if (!section_old(&old)) return;
  clear_in(old);
}

void err_ClearOld() {
  OsErrorKeeper keep;
  clear_in(true);
}

// --- Source names ----------------------------------------------------------------------------

const char* err_ShortenSourceName(const LoggerEntry* logger, const char* name) {
  thread_local char out[ERR_SOURCE_NAME_SIZE];
  if (!name) name = "";
  size_t n = strnlen(name, NEW_NAME_KEPT);
  if (n <= 15) {
    memcpy(out, name, n);
    out[n] = '\0';
    return out;
  }
  bool resub = false;
  if (logger) {
    char type[sizeof logger->type + 1];
    field_text(reinterpret_cast<const unsigned char*>(logger->type), sizeof type, type);
    resub = caseeq_n(type, "resub", 5);
  }
  size_t us[5];
  int found = 0;
  for (size_t i = 0; i < n && found < 5; ++i)
    if (name[i] == '_') us[found++] = i;
  if (!resub || found < 4) {
    size_t k = n < MATCH_NAME_MAX ? n : MATCH_NAME_MAX;
    memcpy(out, name, k);
    out[k] = '\0';
    return out;
  }
  // Field k runs from after underscore k-1 to underscore k (f4: to the fifth or the end).
  auto field = [&](int k, const char** p, int* len) {
    size_t b = us[k - 1] + 1;
    size_t e = k < found ? us[k] : n;
    *p = name + b;
    *len = static_cast<int>(e - b);
  };
  auto cap = [](int len, int max) { return len < max ? len : max; };
  const char *f1, *f2, *f3, *f4;
  int l1, l2, l3, l4;
  field(1, &f1, &l1);
  field(2, &f2, &l2);
  field(3, &f3, &l3);
  field(4, &f4, &l4);
  int w = snprintf(out, sizeof out, "%-1.*s_%1.*s", cap(l1, 2), f1, cap(l2, 12), f2);
  for (; w < 15; ++w) out[w] = ' ';
  if (found == 5 && us[4] + 1 < n)
    snprintf(out + 15, sizeof out - 15, "_%-1.*s_%-1.*s_%c", cap(l3, 14), f3, cap(l4, 14), f4,
             name[us[4] + 1]);
  else
    snprintf(out + 15, sizeof out - 15, "_%-1.*s_%-1.*s", cap(l3, 15), f3, cap(l4, 15), f4);
  return out;
}

const char* err_ExportSourceName(const LoggerEntry* logger, const char* name) {
  thread_local char out[ERR_SOURCE_NAME_SIZE];
  snprintf(out, sizeof out, "EXP %.43s", err_ShortenSourceName(logger, name));
  return out;
}

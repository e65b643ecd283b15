/*
 * Builds the suite's shared sections from a description and reads or changes single fields in them
 * for tests. All sections are made by one helper that refuses a name already in use and fills the
 * user data under the section's lock. The readers and writers keep no state: each opens the
 * section by name and goes through a range-checked, locked copy. A channel table "AI" consists of
 * three sections, "kt_AI", "kt_AI_conf" and "kt_AI_event". Sections left from an earlier run have
 * to be cleared before they can be created again.
 */
#include "tools/suitestub/suitestub.h"

#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "platform/objname.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Server fields are zero-padded and carry no terminator when full.
void put_text(unsigned char* dst, size_t width, const std::string& s) {
  // dst must have room for width bytes. Longer text is cut without notice: in a field of width 2,
  // "AIX" is stored as "AI".
  size_t n = s.size() < width ? s.size() : width;
  memcpy(dst, s.data(), n);
  memset(dst + n, 0, width - n);
}

// Also cuts the code to its first two characters, so that section names come out alike for "ai"
// and "AI".
std::string upper(const std::string& code) {
  std::string u = code.substr(0, 2);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// A fresh locked table filled by `fill` under its lock. An existing section is refused: a stale
// one would carry another server's contents.
template <typename Fill>
void* create(const std::string& name, uint32_t length, Fill fill) {
  void* old = shm_Open(name.c_str());
  if (old != kShmFailed) {
    os_Fail(winerr::ALREADY_EXISTS);
    return nullptr;
  }
  void* base = shm_CreateTable(name.c_str(), length);
  if (!base) return nullptr;
  if (shm_Lock(base) != 0) return nullptr;
  // `fill` gets the start of the user data, behind the table's own header, so its offsets are the
  // same ones read_user and write_user take.
  fill(static_cast<unsigned char*>(base) + SHM_USER_OFFSET);
  shm_Unlock(base);
  return base;
}

uint32_t user_length(void* base) { return le_U32At(base, SHM_TC_LENGTH); }

// Copies n bytes of user data at off under the lock; false when the section is missing or the
// range passes its user data.
bool read_user(const std::string& name, uint32_t off, void* out, uint32_t n) {
  void* base = suite_Section(name.c_str());
  if (!base) return false;
  return shm_ReadTable(base, out, n, off) == 0;
}

bool write_user(const std::string& name, uint32_t off, const void* in, uint32_t n) {
  void* base = suite_Section(name.c_str());
  if (!base) return false;
  return shm_WriteTable(base, in, n, off) == 0;
}

// "ai" gives "kt_AI", the name of the data section; callers add "_conf" or "_event" for the other
// two. A null code is treated as empty.
std::string data_name(const char* code) { return "kt_" + upper(code ? code : ""); }

// The table's header, read under the lock.
bool header(const char* code, ChannelTableHeader* h) {
  unsigned char b[sizeof(ChannelTableHeader)];
  if (!read_user(data_name(code), 0, b, sizeof b)) return false;
  memcpy(h, b, sizeof b);
  return true;
}

}  // namespace

void suite_Clear() {
  // The sections are RUN_DIR/Global/kt_*, their mutexes RUN_DIR/Global/Global/kt_*.mut.
  std::error_code ec;
  for (const char* sub : {"Global", "Global/Global"}) {
    // Errors go into ec, so a directory that does not exist yet is simply passed over.
    std::filesystem::path dir = std::filesystem::path(os_RunDir()) / sub;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string f = e.path().filename().string();
      // rfind from position 0 tests for a leading "kt_"; other files in these directories are
      // kept.
      if (f.rfind("kt_", 0) == 0 && e.is_regular_file(ec)) std::filesystem::remove(e.path(), ec);
    }
  }
}

// The section holds the count, then all records, then, if asked for, one diagnostic code per
// device. Its length is worked out from the same two arguments, so nothing is written past it.
void* suite_CreateDevices(const std::vector<SuiteDevice>& devices, bool diag_codes) {
  uint32_t d = static_cast<uint32_t>(devices.size());
  return create(SHM_DEVICES_NAME, dev_SectionLength(d, diag_codes), [&](unsigned char* u) {
    le_StoreU32(u, d);
    for (uint32_t i = 0; i < d; ++i) {
      const SuiteDevice& s = devices[i];
      unsigned char* r = u + 4 + i * sizeof(DeviceRecord);
      put_text(r + offsetof(DeviceRecord, driver), 9, s.driver);
      put_text(r + offsetof(DeviceRecord, name), 25, s.name);
      le_SetU16At(r, offsetof(DeviceRecord, number), s.number);
      put_text(r + offsetof(DeviceRecord, folder), 12, s.folder);
      // The codes stand side by side, two bytes each and without separators: code k begins at 2 *
      // k.
      for (uint32_t k = 0; k < DEVICE_TABLES; ++k)
        put_text(r + offsetof(DeviceRecord, codes) + 2 * k, 2, s.codes[k]);
      put_text(r + offsetof(DeviceRecord, config), DEVICE_CONFIG_SIZE, s.config);
      // The diagnostic codes come after the last record and not inside each one, so the records
      // keep their places with or without them.
      if (diag_codes)
        put_text(u + 4 + d * sizeof(DeviceRecord) + DEVICE_DIAG_CODE_SIZE * i, 2, s.diag);
    }
  });
}

void* suite_CreateProcessors(const std::vector<SuiteProcessor>& processors) {
  uint32_t p = static_cast<uint32_t>(processors.size());
  // With no processors this is a section of 4 bytes holding a count of 0.
  return create(SHM_PROCESSORS_NAME, 4 + p * static_cast<uint32_t>(sizeof(ProcessorEntry)),
                [&](unsigned char* u) {
                  le_StoreU32(u, p);
                  for (uint32_t i = 0; i < p; ++i) {
                    const SuiteProcessor& s = processors[i];
                    unsigned char* e = u + 4 + i * sizeof(ProcessorEntry);
                    put_text(e + offsetof(ProcessorEntry, name), 9, s.name);
                    put_text(e + offsetof(ProcessorEntry, print_name), 25, s.print_name);
                    put_text(e + offsetof(ProcessorEntry, code), 2, s.code);
                    e[offsetof(ProcessorEntry, evaluation)] = static_cast<uint8_t>(s.evaluation);
                    e[offsetof(ProcessorEntry, running)] = s.running;
                    e[offsetof(ProcessorEntry, output_queue)] = s.output_queue;
                    le_SetU32At(e, offsetof(ProcessorEntry, pid), s.pid);
                  }
                });
}

void* suite_CreateLoggers(const std::vector<SuiteLogger>& loggers) {
  uint32_t n = static_cast<uint32_t>(loggers.size());
  return create(SHM_LOGGERS_NAME, 4 + n * static_cast<uint32_t>(sizeof(LoggerEntry)),
                [&](unsigned char* u) {
                  le_StoreU32(u, n);
                  for (uint32_t i = 0; i < n; ++i) {
                    const SuiteLogger& s = loggers[i];
                    unsigned char* e = u + 4 + i * sizeof(LoggerEntry);
                    put_text(e + offsetof(LoggerEntry, type), 9, s.type);
                    // server.cpp reaches this flag by its own numbers, byte 9 of an entry of 172,
                    // so a change to LoggerEntry's layout has to be made there too.
                    e[offsetof(LoggerEntry, active)] = s.active;
                    le_SetU32At(e, offsetof(LoggerEntry, pid), s.pid);
                    // Terminated within the entry.
                    put_text(e + offsetof(LoggerEntry, name), LOGGER_NAME_SIZE - 1, s.name);
                  }
                });
}

void* suite_CreateErrors(uint32_t slots, bool old_form) {
  // The old form's length leaves out the 4 bytes of the count, though its slots start behind them.
  // suite_ReadErrorText relies on this difference to tell the two forms apart.
  uint32_t length = old_form ? ERROR_SLOT_OLD_SIZE * slots : 4 + ERROR_SLOT_PAIR_SIZE * slots;
  return create(SHM_ERRORS_NAME, length, [&](unsigned char* u) {
    // The old form with 0 slots has length 0 and no room for the count.
    if (length >= 4) le_StoreU32(u, slots);
  });
}

void* suite_CreateTable(const SuiteTable& t, uint32_t logger_rows) {
  std::string base = data_name(t.code.c_str());
  // Unless a number is given, there is one row plus one for each logger: 3 loggers make 4 rows.
  uint32_t rows = t.event_rows ? t.event_rows : 1 + logger_rows;
  // Whole bytes only: 20 channels give rows of 2 bytes, and channels 16 to 19 have no event bit.
  uint32_t stride = t.count / 8;
  void* conf = create(base + "_conf", CHANNEL_RECORD_SIZE * t.count, [](unsigned char*) {});
  if (!conf) return nullptr;
  void* event = create(base + "_event", stride * rows, [](unsigned char*) {});
  if (!event) return nullptr;
  // The data section is made last, so whoever finds it can count on the other two being there.
  return create(base, tbl_DataLength(t.bpc, t.count, t.requests), [&](unsigned char* u) {
    put_text(u + offsetof(ChannelTableHeader, code), 2, t.code);
    le_SetU16At(u, offsetof(ChannelTableHeader, bpc), t.bpc);
    le_SetU16At(u, offsetof(ChannelTableHeader, count), t.count);
  });
}

void* suite_CreateRaw(const char* name, uint32_t length, const std::string& user) {
  return create(name ? name : "", length, [&](unsigned char* u) {
    // Copies no more than the section holds; when the text is shorter, the rest is left as the
    // section was created.
    memcpy(u, user.data(), user.size() < length ? user.size() : length);
  });
}

// Stops at the first failure. The sections made up to then remain, and create would refuse their
// names on another call.
int suite_Create(const SuiteDesc& d) {
  if (d.with_devices && !suite_CreateDevices(d.devices, d.diag_codes)) return -1;
  if (d.with_processors && !suite_CreateProcessors(d.processors)) return -1;
  if (d.with_loggers && !suite_CreateLoggers(d.loggers)) return -1;
  if (d.with_errors && !suite_CreateErrors(d.error_slots, d.errors_old_form)) return -1;
  for (const SuiteTable& t : d.tables)
    if (!suite_CreateTable(t, static_cast<uint32_t>(d.loggers.size()))) return -1;
  return 0;
}

void* suite_Section(const char* name) {
  void* b = shm_Open(name);
  // Turns the shared-memory failure value into null, the only failure that callers here test for.
  return b == kShmFailed ? nullptr : b;
}

bool suite_ReadDevice(uint32_t i, DeviceRecord* out) {
  unsigned char count[4];
  // The index is checked against the count stored in the section, not against any description. On
  // failure *out is left untouched.
  if (!read_user(SHM_DEVICES_NAME, 0, count, 4) || i >= le_LoadU32(count)) return false;
  unsigned char b[sizeof(DeviceRecord)];
  if (!read_user(SHM_DEVICES_NAME, 4 + i * static_cast<uint32_t>(sizeof b), b, sizeof b))
    return false;
  memcpy(out, b, sizeof b);
  return true;
}

bool suite_ReadHeader(const char* code, ChannelTableHeader* out) { return header(code, out); }

bool suite_ReadState(const char* code, uint16_t channel, uint32_t* out) {
  ChannelTableHeader h;
  // The header is read first because h has no contents until that succeeds; the order of the two
  // tests matters.
  if (!header(code, &h) || channel >= h.count) return false;
  unsigned char b[4];
  if (!read_user(data_name(code), sizeof h + 4u * channel, b, 4)) return false;
  *out = le_LoadU32(b);
  return true;
}

bool suite_ReadValue(const char* code, uint16_t channel, float* out) {
  ChannelTableHeader h;
  // Only tables with 8 bytes per channel, a state word and a float, have values to read.
  if (!header(code, &h) || channel >= h.count || h.bpc != 8) return false;
  unsigned char b[4];
  // The values follow all the state words. With 16 channels, the value of channel 2 lies 4 * 16 +
  // 4 * 2 = 72 bytes past the header.
  if (!read_user(data_name(code), sizeof h + 4u * h.count + 4u * channel, b, 4)) return false;
  *out = le_LoadF32(b);
  return true;
}

bool suite_ReadRequestCode(const char* code, uint16_t channel, uint16_t* out) {
  ChannelTableHeader h;
  if (!header(code, &h) || channel >= h.count) return false;
  void* base = suite_Section(data_name(code).c_str());
  // Nothing in the header read here tells whether the table has request entries, so it is judged
  // by length: the section must be as long as one made with them.
  if (user_length(base) < tbl_DataLength(h.bpc, h.count, true)) return false;
  unsigned char b[2];
  // The requests follow the channel data, which takes bpc bytes per channel: with bpc 8 and 16
  // channels they begin 128 bytes past the header.
  uint32_t off = static_cast<uint32_t>(sizeof h) + uint32_t{h.bpc} * h.count +
                 TBL_REQUEST_SIZE * channel + TBL_REQUEST_CODE_OFFSET;
  if (!read_user(data_name(code), off, b, 2)) return false;
  *out = le_LoadU16(b);
  return true;
}

bool suite_ReadRecord(const char* code, uint16_t channel, ChannelRecord* out) {
  // The channel is not compared with the table's count; one past the end fails on the range check
  // of the section.
  return read_user(data_name(code) + "_conf", CHANNEL_RECORD_SIZE * channel, out->bytes,
                   CHANNEL_RECORD_SIZE);
}

bool suite_WriteRecord(const char* code, uint16_t channel, const ChannelRecord* rec) {
  return write_user(data_name(code) + "_conf", CHANNEL_RECORD_SIZE * channel, rec->bytes,
                    CHANNEL_RECORD_SIZE);
}

bool suite_SetEventBit(const char* code, uint32_t row, uint16_t channel, bool on) {
  ChannelTableHeader h;
  if (!header(code, &h) || channel >= h.count) return false;
  uint32_t stride = h.count / 8;
  if (channel / 8u >= stride) return false;  // rows end at the last whole byte
  std::string name = data_name(code) + "_event";
  // Bits run from the highest down. With 16 channels a row has 2 bytes, so row 1, channel 10 is
  // byte 1 * 2 + 1 = 3 with mask 0x80 >> 2 = 0x20. A row past the last one fails in read_user.
  uint32_t off = row * stride + channel / 8u;
  unsigned char b;
  // The byte is read first so that the other seven channels in it keep their bits.
  if (!read_user(name, off, &b, 1)) return false;
  unsigned char mask = static_cast<unsigned char>(0x80u >> (channel & 7));
  b = on ? (b | mask) : (b & ~mask);
  return write_user(name, off, &b, 1);
}

bool suite_ReadErrorText(uint32_t i, std::string* out) {
  void* base = suite_Section(SHM_ERRORS_NAME);
  if (!base) return false;
  uint32_t L = user_length(base);
  unsigned char count[4];
  if (!read_user(SHM_ERRORS_NAME, 0, count, 4) || i >= le_LoadU32(count)) return false;
  uint32_t n = le_LoadU32(count);
  uint32_t off, width;
  // The length tells the form: exactly the old slots without the count is the old form, and
  // anything else is taken as the new one.
  if (L == ERROR_SLOT_OLD_SIZE * n) {
    off = 4 + ERROR_SLOT_OLD_SIZE * i + 26;
    width = 31;
  } else {
    // The new slots come after the whole block of old ones, whose number follows from the length.
    // The text starts 131 bytes into the new slot.
    off = 4 + ERROR_SLOT_OLD_SIZE * ((L - 4) / ERROR_SLOT_PAIR_SIZE) + ERROR_SLOT_NEW_SIZE * i + 131;
    width = 255;
  }
  // The last old-form slot's text runs past L; only what lies inside is read.
  if (off >= L) return false;
  if (off + width > L) width = L - off;
  // As large as the wider of the two text fields, so either fits.
  char text[255];
  if (!read_user(SHM_ERRORS_NAME, off, text, width)) return false;
  // A text that fills its field has no terminator, so the search for one stops at width.
  out->assign(text, strnlen(text, width));
  return true;
}

// Shared sections of any header and size, attached through the real open path: a locked table
// under every table operation, the device, processor, logger and error directories under their
// readers and error reporting, and a channel table's data, configuration and event sections
// under the value readers and writers and an event batch. The other sections an operation needs
// are sound ones. Input: u8 which, 8 argument bytes, then the fuzzed section's bytes.
#include "fuzz/support/sections.h"

#include "framework/chan/alarm.h"
#include "framework/chan/values.h"
#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "framework/shm/table.h"
#include "framework/syserr/errors.h"
#include "framework/sys/le.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kTableNames[] = {"fz_tb",    "kt_device", "kt_datproc", "kt_loggers",
                                   "kt_errors", "kt_XA",     "kt_XA_conf", "kt_XA_event",
                                   "kt_XB",    "kt_XB_conf", "kt_XB_event", "kt_XC",
                                   "kt_XC_conf", "kt_XC_event", "kt_XD", "kt_XD_conf",
                                   "kt_XD_event"};
constexpr int kTables = sizeof kTableNames / sizeof kTableNames[0];
const char* const kCodes[4] = {"XA", "XB", "XC", "XD"};
constexpr uint16_t kBpc[4] = {8, 4, 8, 4};
constexpr uint16_t kCount = 8;

std::string device_dir() {
  DeviceRecord r{};
  memcpy(r.driver, "tarix", 5);
  memcpy(r.name, "DOVU1", 5);
  r.number = 1;
  memcpy(r.folder, "tarix_1", 7);
  for (int k = 0; k < 4; ++k) memcpy(r.codes[k], kCodes[k], 2);
  r.pid = 1;
  std::string user(4, '\0');
  le_SetU32At(user.data(), 0, 1);
  user.append(reinterpret_cast<const char*>(&r), sizeof r);
  return fz_Table("kt_device", dev_SectionLength(1, false), user);
}

std::string processor_dir() {
  ProcessorEntry p{};
  memcpy(p.name, "ALARM", 5);
  memcpy(p.print_name, "ALARM PROCESSOR", 15);
  memcpy(p.code, "AL", 2);
  p.running = 1;
  p.pid = 1;
  std::string user(4, '\0');
  le_SetU32At(user.data(), 0, 1);
  user.append(reinterpret_cast<const char*>(&p), sizeof p);
  return fz_Table("kt_datproc", static_cast<uint32_t>(user.size()), user);
}

std::string logger_dir() {
  LoggerEntry l{};
  memcpy(l.type, "resub", 5);
  l.active = 1;
  l.pid = 1;
  memcpy(l.name, "LOG_A", 5);
  std::string user(4, '\0');
  le_SetU32At(user.data(), 0, 1);
  user.append(reinterpret_cast<const char*>(&l), sizeof l);
  return fz_Table("kt_loggers", static_cast<uint32_t>(user.size()), user);
}

std::string errors_dir() {
  return fz_Table("kt_errors", 4 + 4 * ERROR_SLOT_PAIR_SIZE, std::string(4, '\0'));
}

std::string channel_section(int k, int part) {
  std::string name = std::string("kt_") + kCodes[k] + (part == 1 ? "_conf" : part == 2 ? "_event" : "");
  if (part == 0) {
    ChannelTableHeader h{};
    memcpy(h.code, kCodes[k], 2);
    h.bpc = kBpc[k];
    h.count = kCount;
    std::string user(reinterpret_cast<const char*>(&h), sizeof h);
    return fz_Table(name.c_str(), tbl_DataLength(kBpc[k], kCount, false), user);
  }
  if (part == 1) return fz_Table(name.c_str(), kCount * sizeof(ChannelRecord), std::string());
  return fz_Table(name.c_str(), 2 * (kCount / 8 + 1), std::string(1, '\xff'));
}

// Reads every byte of an entry, so that ASan sees each one.
template <typename T>
void touch(const T* p) {
  if (!p) return;
  unsigned char copy[sizeof(T)];
  memcpy(copy, p, sizeof copy);
}

// The header of a channel table, when its data section holds one (as every caller checks
// before it takes a header for its own).
ChannelTableHeader* header_of(const char* code) {
  void* d = tbl_Data(code);
  if (!d || le_U32At(d, offsetof(SectionHeader, data_size)) <
                TBL_HEADER_OFFSET + sizeof(ChannelTableHeader) - SHM_HEADER_SIZE)
    return nullptr;
  return tbl_Header(code);
}

void run_table(void* t, FuzzInput& a) {
  uint8_t slot = a.u8() % 12;
  uint16_t n = a.u16(), off = a.u16();
  int16_t code = static_cast<int16_t>(a.u16());
  if (shm_Lock(t) == 0) {
    shm_Lock(t);
    shm_Unlock(t);
    shm_Unlock(t);
  }
  shm_MarkPending(t);
  shm_RegisterNotify(t, code);
  shm_ClaimReader(t, slot);
  shm_NotifyOthers(t, slot);
  shm_Notify(t, slot);
  shm_Notify(t, 0);
  shm_RegisterNotify(t, code);
  shm_UnregisterNotify(t);
  shm_WaitPending(t, slot);
  std::vector<unsigned char> buf(n % 4096);
  shm_ReadTable(t, buf.data(), static_cast<uint32_t>(buf.size()), off);
  shm_WriteTable(t, buf.data(), static_cast<uint32_t>(buf.size()), off);
  shm_ClaimReader(t, 0);
}

void run_directory(FuzzInput& a) {
  uint32_t n = dev_Count();
  for (uint32_t i = 0; i < n; ++i) {
    DeviceRecord* r = dev_Record(i);
    touch(r);
    dev_DiagCode(r);
  }
  touch(dev_Find("tarix", a.u16()));
  touch(dev_Find("TARIX", 1));
  n = shm_ProcessorCount();
  for (uint32_t i = 0; i < n; ++i) touch(shm_Processor(i));
  touch(shm_FindDataProcessor("ALARM"));
  shm_MoveProcessorLast("ALARM");
  n = shm_LoggerCount();
  for (uint32_t i = 1; i <= n; ++i) touch(shm_Logger(i));
  shm_FindLogger("LOG_A");
  // Error reporting into the errors section.
  shm_Errors();
  err_Register(static_cast<uint8_t>(a.u8() % 3), "fuzz");
  err_Report("fault %d", 1);
  err_Clear();
  err_RegisterOld(1, "fuzz");
  err_ReportOld("old %d", 2);
  err_ClearOld();
}

void run_channels(FuzzInput& a) {
  for (int k = 0; k < 4; ++k) {
    const char* code = kCodes[k];
    tbl_Index(code);
    touch(header_of(code));
    tbl_OwnerPid(code);
    tbl_OwnerName(code);
    tbl_Kind(code);
    tbl_OutputQueueFlag(code);
  }
  uint16_t first = a.u8() % 12, last = first + a.u8() % 12;
  std::vector<uint32_t> words(last - first + 1, 0x3F800000u);
  std::vector<float> floats(words.size(), 1.5f);
  for (int k = 0; k < 4; ++k) chan_GetValues(kCodes[k], first, last, words.data());
  chan_PutAnalogOutputs("XC", first, last, floats.data());
  chan_PutDigitalOutputs("XD", first, last, words.data());
  chan_UpdateAnalogOutputs("XC", first, last, floats.data());
  for (int k = 0; k < 4; ++k) {
    ChannelTableHeader* h = header_of(kCodes[k]);
    if (h && evt_Begin(h) == 0) {
      evt_Set(first);
      evt_Reset(last);
      evt_Deadband(first);
      evt_End();
    }
  }
}

std::string sound(int which) {
  if (which == 0) return fz_Table("fz_tb", 64, "user data");
  if (which == 1) return device_dir();
  if (which == 2) return processor_dir();
  if (which == 3) return logger_dir();
  if (which == 4) return errors_dir();
  return channel_section((which - 5) / 3, (which - 5) % 3);
}

}  // namespace

// FUZZ_WRITE_CORPUS=folder: writes the corpus (every section sound) and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("FUZZ_WRITE_CORPUS");
  if (!dir) return 0;
  fuzz_Roots();
  for (int w = 0; w < kTables; ++w) {
    std::string sample(1, static_cast<char>(w));
    sample += std::string("\x01\x10\x00\x04\x00\x4d\x00\x02", 8);
    sample += sound(w);
    fuzz_WriteCorpusFile(dir, kTableNames[w], sample);
  }
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    fuzz_Roots();
    fz_MakeMutexes(kTableNames, kTables);
    // A DERIVED processor listed as running is looked for once, not every ten seconds.
    evt_SetDerivedRetryForTests(UINT32_MAX);
    return true;
  }();
  (void)once;
  FuzzInput in{data, size};
  uint8_t which = in.u8() % kTables;
  FuzzInput args{in.p, in.n < 8 ? in.n : 8};
  in.bytes(8);
  std::string bytes = in.rest();

  fz_DetachAll();
  // The sections the operations of the group need, sound, then the fuzzed one in its place.
  std::vector<int> group;
  if (which == 0) group = {0};
  else if (which <= 4) group = {1, 2, 3, 4};
  else for (int w = 1; w < kTables; ++w) group.push_back(w);
  for (int w : group) fz_Put(kTableNames[w], w == which && !bytes.empty() ? bytes : sound(w));
  // Attached (and guarded) before any operation touches them.
  for (int w : group) fz_Attach(kTableNames[w]);

  if (which == 0) {
    if (void* t = fz_Attach("fz_tb")) run_table(t, args);
  } else if (which <= 4) {
    run_directory(args);
    if (void* t = fz_Attach(kTableNames[which])) run_table(t, args);
  } else {
    run_channels(args);
    if (void* t = fz_Attach(kTableNames[which])) run_table(t, args);
  }
  return 0;
}

// The scanner's attach of its tables (scan_LoadConfiguration) on sections of any shape: one of
// the device directory, the processor and logger directories or a channel table's data,
// configuration or event section comes from the input, the rest are sound; then a scan with
// one packet. Input: u8 which section, 24 packet bytes, then the section; or with bit 7 of the
// first byte set, the sound section with its counts replaced and sized to what they claim: u8
// bytes per channel, u8 channels (a directory's entries), i8 bytes more or fewer than claimed,
// u8 bit 0: request records, so that the shapes just short of a header's claim come up at once.
#include "fuzz/support/scan.h"

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "scanner/dovu_protocol.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("FUZZ_WRITE_CORPUS");
  if (!dir) return 0;
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  std::string packet(DOVU_PACKET_SIZE, '\0');
  dovu_PacketToBytes(&p, reinterpret_cast<uint8_t*>(packet.data()));
  packet[0] = 1;
  for (int i = 0; i < FZ_SCAN_SECTIONS; ++i) {
    std::string sound = fz_ScanSound(i);
    fuzz_WriteCorpusFile(dir, fz_ScanSectionNames[i],
                   std::string(1, static_cast<char>(i)) + packet + sound);
    // The same shape as fields.
    std::string f(1, static_cast<char>(0x80 | i));
    f += packet;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(sound.data());
    int kind = i < 3 ? -1 : (i - 3) % 3;
    uint8_t bpc = kind == 0 ? static_cast<uint8_t>(le_U16At(u, TBL_HEADER_OFFSET + 2)) : 0;
    uint8_t count = kind == 0 ? static_cast<uint8_t>(le_U16At(u, TBL_HEADER_OFFSET + 4))
                    : kind < 0 ? 1
                    : kind == 1 ? static_cast<uint8_t>(le_U32At(u, SHM_TC_LENGTH) / CHANNEL_RECORD_SIZE)
                                : static_cast<uint8_t>(le_U32At(u, SHM_TC_LENGTH));
    f.push_back(static_cast<char>(bpc));
    f.push_back(static_cast<char>(count));
    f.push_back(0);
    f.push_back(1);
    fuzz_WriteCorpusFile(dir, std::string(fz_ScanSectionNames[i]) + "_fields", f);
  }
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  FzScan s;
  uint8_t which = in.u8();
  s.fuzzed = (which & 0x7F) % FZ_SCAN_SECTIONS;
  std::string p = in.bytes(24);
  p.resize(24, '\0');
  s.packets = {p, p};
  if (which & 0x80) {
    // The sound section with its counts replaced and its size set to what they claim, give or
    // take a few bytes: the shapes just short of (or past) what a header says.
    std::string b = fz_ScanSound(s.fuzzed);
    uint8_t bpc = in.u8(), count = in.u8();
    int8_t delta = static_cast<int8_t>(in.u8());
    int kind = s.fuzzed < 3 ? -1 : (s.fuzzed - 3) % 3;
    static const uint32_t kEntry[3] = {sizeof(DeviceRecord), sizeof(ProcessorEntry), sizeof(LoggerEntry)};
    uint32_t claim = kind < 0   ? 4 + count * kEntry[s.fuzzed]
                     : kind == 0 ? tbl_DataLength(bpc, count, (in.u8() & 1) != 0)
                     : kind == 1 ? count * CHANNEL_RECORD_SIZE
                                 : count;
    int64_t dsize = int64_t{claim} + 20 + delta;
    if (dsize < 0) dsize = 0;
    b.resize(SHM_HEADER_SIZE + static_cast<size_t>(dsize), '\0');
    unsigned char* u = reinterpret_cast<unsigned char*>(b.data());
    if (b.size() >= 8) le_SetU32At(u, offsetof(SectionHeader, data_size), static_cast<uint32_t>(dsize));
    if (b.size() >= SHM_TC_LENGTH + 4) le_SetU32At(u, SHM_TC_LENGTH, claim);
    if (kind < 0 && b.size() >= DIR_COUNT_OFFSET + 4) le_SetU32At(u, DIR_COUNT_OFFSET, count);
    if (kind == 0 && b.size() >= TBL_HEADER_OFFSET + 6) {
      le_SetU16At(u, TBL_HEADER_OFFSET + 2, bpc);
      le_SetU16At(u, TBL_HEADER_OFFSET + 4, count);
    }
    s.section = b;
  } else {
    s.section = in.rest();
    if (s.section.empty()) s.section = fz_ScanSound(s.fuzzed);
  }
  s.requests = 0x0C;
  s.values[2] = 30.0f;
  fz_ScanRun(s);
  return 0;
}

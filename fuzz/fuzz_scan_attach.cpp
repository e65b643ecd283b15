// The scanner's attach of its tables (scan_LoadConfiguration) on sections of any shape: one of
// the device directory, the processor and logger directories or a channel table's data,
// configuration or event section comes from the input, the rest are sound; then a scan with
// one packet. Input: u8 which section, 24 packet bytes, then the section.
#include "fuzz/support/scan.h"

#include "scanner/dovu_protocol.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("FUZZ_WRITE_SEEDS");
  if (!dir) return 0;
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  std::string packet(DOVU_PACKET_SIZE, '\0');
  dovu_PacketToBytes(&p, reinterpret_cast<uint8_t*>(packet.data()));
  packet[0] = 1;
  for (int i = 0; i < FZ_SCAN_SECTIONS; ++i)
    fuzz_WriteSeed(dir, fz_ScanSectionNames[i],
                   std::string(1, static_cast<char>(i)) + packet + fz_ScanSound(i));
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  FzScan s;
  s.fuzzed = in.u8() % FZ_SCAN_SECTIONS;
  std::string p = in.bytes(24);
  p.resize(24, '\0');
  s.packets = {p, p};
  s.section = in.rest();
  if (s.section.empty()) s.section = fz_ScanSound(s.fuzzed);
  s.requests = 0x0C;
  s.values[2] = 30.0f;
  fz_ScanRun(s);
  return 0;
}

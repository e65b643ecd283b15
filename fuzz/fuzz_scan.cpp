// The status packet decoder, the device handlers and the scan cycle with any channel
// configuration: the records of one kind come from the input through the channel file and the
// configuration load, then up to eight packets feed the passes. Every packet decodes without
// fault, and every command frame the scanner writes is one the controller takes.
// Input: u8 force, u8 output requests, f32 set point, u8 packets n, n * 24 packet bytes, u8 kind,
// then that kind's channel file.
#include "fuzz/support/scan.h"

#include "scanner/dovu_protocol.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

void decode_all(const std::string& raw) {
  DovuStatusPacket p;
  dovu_PacketFromBytes(&p, reinterpret_cast<const uint8_t*>(raw.data()));
  uint8_t back[DOVU_PACKET_SIZE];
  dovu_PacketToBytes(&p, back);
  FUZZ_CHECK(memcmp(back, raw.data(), DOVU_PACKET_SIZE) == 0);
  dovu_FramingOk(back, DOVU_PACKET_SIZE);
  for (uint8_t vt = 0; vt < 12; ++vt) {
    float v;
    int bit;
    FUZZ_CHECK(dovu_DecodeAI(&p, vt, &v) == (vt <= 9));
    FUZZ_CHECK(dovu_DecodeDI(&p, vt, &bit) == (vt <= 3));
    if (vt <= 3) FUZZ_CHECK(bit == 0 || bit == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("FUZZ_WRITE_CORPUS");
  if (!dir) return 0;
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  std::string packet(DOVU_PACKET_SIZE, '\0');
  dovu_PacketToBytes(&p, reinterpret_cast<uint8_t*>(packet.data()));
  packet[0] = 1;   // sensor present
  packet[2] = 0x34;
  packet[3] = 0x12;
  packet[6] = static_cast<char>(224);  // set point 25
  for (int k = 0; k < 4; ++k) {
    float sp = 25.1f;
    std::string sample;
    sample.push_back(static_cast<char>(k == 1 ? 1 : 0));
    sample.push_back(static_cast<char>(0x0C));
    sample.append(reinterpret_cast<const char*>(&sp), 4);
    sample.push_back(3);
    for (int i = 0; i < 3; ++i) sample += packet;
    sample.push_back(static_cast<char>(k));
    sample += fz_ScanChannelFile(k);
    fuzz_WriteCorpusFile(dir, std::string("kind") + std::to_string(k), sample);
  }
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  FzScan s;
  s.force = in.u8();
  s.requests = in.u8();
  uint32_t bits = in.u32();
  memcpy(&s.values[2], &bits, 4);
  int n = in.u8() % 9;
  for (int i = 0; i < n; ++i) {
    std::string p = in.bytes(DOVU_PACKET_SIZE);
    p.resize(DOVU_PACKET_SIZE, '\0');
    decode_all(p);
    s.packets.push_back(p);
  }
  s.passes = n + 1;
  int kind = in.u8() % 4;
  s.channelFiles[kind] = in.rest();
  if (s.channelFiles[kind].empty()) s.channelFiles[kind] = fz_ScanChannelFile(kind);
  fz_ScanRun(s);
  return 0;
}

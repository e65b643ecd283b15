// A packet source for the device handlers: packets queued as hex text, frames written kept as
// hex text, and a tick count the test sets.
#pragma once

#include "scanner/dovu.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

struct ScanFakeLink {
  std::deque<std::string> packets;   // each 24 bytes
  std::vector<std::string> written;  // "02 a2 e0 00"
  uint32_t tick = 0;
  int reads = 0;
  int writeFails = 0;                // how many of the next writes fail
};

inline ScanFakeLink& scan_Link() {
  static ScanFakeLink link;
  return link;
}

// "01 00 34 12 ..." to bytes.
inline std::string scan_Bytes(const std::string& hex) {
  std::string out;
  unsigned v;
  int n;
  const char* p = hex.c_str();
  while (sscanf(p, "%2x%n", &v, &n) == 1) {
    out.push_back(static_cast<char>(v));
    p += n;
    while (*p == ' ') ++p;
  }
  return out;
}

inline std::string scan_Hex(const void* bytes, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(t, sizeof t, i ? " %02x" : "%02x", static_cast<const unsigned char*>(bytes)[i]);
    s += t;
  }
  return s;
}

inline int scan_LinkRead(void* buf, uint32_t len) {
  ScanFakeLink& l = scan_Link();
  ++l.reads;
  memset(buf, 0, len);
  if (l.packets.empty()) {
    os_Fail(winerr::TIMEOUT);
    return -1;
  }
  std::string p = l.packets.front();
  l.packets.pop_front();
  memcpy(buf, p.data(), p.size() < len ? p.size() : len);
  return 0;
}

inline int scan_LinkWrite(const void* bytes, uint32_t len) {
  ScanFakeLink& l = scan_Link();
  if (l.writeFails > 0) {
    --l.writeFails;
    os_Fail(winerr::INVALID_HANDLE);
    return -1;
  }
  l.written.push_back(scan_Hex(bytes, len));
  return 0;
}

inline uint32_t scan_LinkTick() { return scan_Link().tick; }

// Installs the fake link with an empty queue and the handlers' start state.
inline void scan_InstallLink() {
  scan_Link() = ScanFakeLink();
  static const DovuLink link = {scan_LinkRead, scan_LinkWrite, scan_LinkTick};
  dovu_SetLink(&link);
  dovu_Reset();
}

// A valid packet (framing bytes at 14) with the given bytes put at their offsets.
inline std::string scan_Packet(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  std::string raw(DOVU_PACKET_SIZE, '\0');
  dovu_PacketToBytes(&p, reinterpret_cast<uint8_t*>(raw.data()));
  for (auto [ofs, b] : bytes) raw[ofs] = static_cast<char>(b);
  return raw;
}

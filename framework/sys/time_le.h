// Little-endian field access for the time stamps stored in shared sections and files.
// Fields there are unaligned: memcpy only, never a cast to a wider pointer.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t tle_LoadU16(const void* p) {
  unsigned char b[2];
  memcpy(b, p, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t tle_LoadU32(const void* p) {
  unsigned char b[4];
  memcpy(b, p, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline void tle_StoreU16(void* p, uint16_t v) {
  unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  memcpy(p, b, 2);
}

inline void tle_StoreU32(void* p, uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  memcpy(p, b, 4);
}

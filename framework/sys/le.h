// Little-endian loads and stores for records in shared memory and files. Fields there are often
// unaligned, so they are reached through memcpy, never through a cast to a wider pointer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Moves fixed-width integers and floating-point values between variables and raw bytes. The 16-,
// 32- and 64-bit unsigned loads and stores do the copying; the signed and floating-point forms
// convert their bits and go through them, and the At forms first add an offset. No bytes are
// swapped, so the assertion keeps the layout right by stopping a big-endian build. Nothing checks
// a pointer or a length: the caller guarantees that the whole field lies inside its buffer.
static_assert(std::endian::native == std::endian::little, "shared layouts are little-endian");

inline uint16_t le_LoadU16(const void* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t le_LoadU32(const void* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t le_LoadU64(const void* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline int16_t le_LoadI16(const void* p) { return static_cast<int16_t>(le_LoadU16(p)); }
inline int32_t le_LoadI32(const void* p) { return static_cast<int32_t>(le_LoadU32(p)); }
inline int64_t le_LoadI64(const void* p) { return static_cast<int64_t>(le_LoadU64(p)); }
// The bits are reinterpreted, not converted: 0x3F800000 loads as 1.0f.
inline float le_LoadF32(const void* p) { return std::bit_cast<float>(le_LoadU32(p)); }
inline double le_LoadF64(const void* p) { return std::bit_cast<double>(le_LoadU64(p)); }

inline void le_StoreU16(void* p, uint16_t v) { memcpy(p, &v, sizeof v); }
inline void le_StoreU32(void* p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline void le_StoreU64(void* p, uint64_t v) { memcpy(p, &v, sizeof v); }
// The cast wraps modulo 65536, so -2 is stored as bytes FE FF and le_LoadI16 gives -2 back.
inline void le_StoreI16(void* p, int16_t v) { le_StoreU16(p, static_cast<uint16_t>(v)); }
inline void le_StoreI32(void* p, int32_t v) { le_StoreU32(p, static_cast<uint32_t>(v)); }
inline void le_StoreI64(void* p, int64_t v) { le_StoreU64(p, static_cast<uint64_t>(v)); }
inline void le_StoreF32(void* p, float v) { le_StoreU32(p, std::bit_cast<uint32_t>(v)); }
inline void le_StoreF64(void* p, double v) { le_StoreU64(p, std::bit_cast<uint64_t>(v)); }

// Fields at an offset from a record's base.
inline uint16_t le_U16At(const void* base, uint32_t off) {
  return le_LoadU16(static_cast<const unsigned char*>(base) + off);
}
// The offset counts bytes, not 32-bit elements, and need not be a multiple of 4.
inline uint32_t le_U32At(const void* base, uint32_t off) {
  return le_LoadU32(static_cast<const unsigned char*>(base) + off);
}
inline void le_SetU16At(void* base, uint32_t off, uint16_t v) {
  le_StoreU16(static_cast<unsigned char*>(base) + off, v);
}
inline void le_SetU32At(void* base, uint32_t off, uint32_t v) {
  le_StoreU32(static_cast<unsigned char*>(base) + off, v);
}

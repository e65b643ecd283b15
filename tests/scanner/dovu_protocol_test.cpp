/*
 * Tests the byte layout, framing check, decoding and command encoding of a 24-byte status packet
 * and a 4-byte command frame. Decoding tests start from raw bytes patched into an initialised
 * packet, so the unpacking step is exercised together with the decoder. Expected results come from
 * literal tables, or from python scripts that compute the same bytes or float bits independently
 * and hand them back through a file.
 */
#include "scanner/dovu_protocol.h"
#include "support/testenv.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs a python3 program and returns what it wrote to the file named OUT.
std::string dovu_Python(const std::string& body) {
  // The path is the same for each call, so a later script overwrites the earlier result. The body
  // has to write OUT itself.
  std::string out = test_Root() + "/py.out";
  std::string script = "import struct\nOUT = '" + out + "'\n" + body;
  // A failing assert inside the script ends python with a nonzero status and shows up here. EXPECT
  // is needed because ASSERT cannot return from a function that has a result.
  EXPECT_EQ(test_Run("/usr/bin/python3", {"-c", script}), 0);
  return test_ReadFile(out);
}

std::string dovu_Hex(const uint8_t* b, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  return s;
}

// Lays the bytes over an initialised packet, so framing stays valid unless offsets 14 or 15 are
// overwritten. The loop has no bounds check: offset plus the byte count must stay within
// DOVU_PACKET_SIZE. An empty list gives the initial packet.
DovuStatusPacket dovu_Packet(size_t offset, std::initializer_list<uint8_t> bytes) {
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  uint8_t raw[DOVU_PACKET_SIZE];
  dovu_PacketToBytes(&p, raw);
  size_t i = offset;
  for (uint8_t b : bytes) raw[i++] = b;
  dovu_PacketFromBytes(&p, raw);
  return p;
}

}  // namespace

// Every field at its offset, little-endian, checked against python's struct packing.
TEST(DovuProtocol, PacketLayoutMatchesAnIndependentPacking) {
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  // Apart from the framing bytes at 14 and 15, each byte's value is its offset plus one: frequency
  // 0x0403 puts 03 at offset 2 and 04 at offset 3. A swapped or shifted field therefore shows at
  // once in the hex.
  p.present = 0x01;
  p.active = 0x02;
  dovu_StoreU16(p.frequency, 0x0403);
  dovu_StoreU16(p.sensorTemp, 0x0605);
  dovu_StoreU16(p.setPoint, 0x0807);
  dovu_StoreU16(p.internalTemp, 0x0a09);
  dovu_StoreU16(p.plus5V, 0x0c0b);
  dovu_StoreU16(p.minus5V, 0x0e0d);
  dovu_StoreU16(p.moduleTemp, 0x1211);
  p.unused18 = 0x13;
  p.heater = 0x14;
  p.manualChange = 0x15;
  dovu_StoreU16(p.raw21, 0x1716);
  p.mode = 0x18;
  uint8_t bytes[DOVU_PACKET_SIZE];
  dovu_PacketToBytes(&p, bytes);
  // The '<' format has no padding, so the 16-bit field at offset 21 stays unaligned. AF 3F are not
  // set above; they must come from dovu_PacketInit.
  std::string want = dovu_Python(
      "b = struct.pack('<BBHHHHHHBBHBBBHB', 1, 2, 0x0403, 0x0605, 0x0807, 0x0a09, 0x0c0b, 0x0e0d,"
      " 0xAF, 0x3F, 0x1211, 0x13, 0x14, 0x15, 0x1716, 0x18)\n"
      "assert len(b) == 24\n"
      "open(OUT, 'w').write(b.hex())\n");
  EXPECT_EQ(dovu_Hex(bytes, sizeof bytes), want);
  EXPECT_EQ(dovu_LoadU16(bytes + DOVU_OFS_RAW21), 0x1716);  // the unaligned field

  DovuCommand c;
  // Both request bits give 0x03, and the set point goes low byte first: 03 a2 23 01.
  dovu_CommandEncode(&c, DOVU_REQ_SETPOINT | DOVU_REQ_TOGGLE, 0x0123);
  uint8_t frame[DOVU_COMMAND_SIZE];
  dovu_CommandToBytes(&c, frame);
  EXPECT_EQ(dovu_Hex(frame, 4), dovu_Python("open(OUT, 'w').write(struct.pack('<BBH', 3, 0xA2, 0x123).hex())\n"));
}

TEST(DovuProtocol, FramingCheck) {
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  uint8_t b[DOVU_PACKET_SIZE];
  dovu_PacketToBytes(&p, b);
  EXPECT_TRUE(dovu_FramingOk(b, 24));
  // 16 is the shortest length that reaches both framing bytes.
  EXPECT_TRUE(dovu_FramingOk(b, 16));
  for (int which : {14, 15}) {
    uint8_t bad[DOVU_PACKET_SIZE];
    memcpy(bad, b, sizeof bad);
    // One flipped bit in one byte, with the other left right, shows that both bytes are compared.
    bad[which] ^= 0x01;
    EXPECT_FALSE(dovu_FramingOk(bad, 24)) << which;
    EXPECT_TRUE(dovu_FramingOk(bad, 15)) << which;  // too short to carry framing bytes
  }
}

TEST(DovuProtocol, AnalogueDecodingTable) {
  struct Case {
    size_t offset;
    // The lists' backing arrays live as long as the cases array; a Case copied out of it would not
    // keep them alive.
    std::initializer_list<uint8_t> bytes;
    uint8_t type;
    float want;
  };
  // Type 6 reads the framing bytes as a number: 0x3FAF is 16303. The heater byte counts in whole
  // fours: 7 gives one step, 3.5 - 13.2 = -9.7, while 3 gives none and leaves 3.5.
  const Case cases[] = {
      {2, {0x88, 0x13}, 0, 5000.0f},
      {4, {0x00, 0x00}, 1, -199.0f},
      {4, {0x00, 0x10}, 1, 150.0f},  // raw 4096
      {6, {0xE0, 0x00}, 2, 25.0f},   // 224 - 199
      {6, {0x00, 0x00}, 2, -199.0f},
      {10, {0x00, 0x02}, 4, 5.0f},   // 512
      {10, {0x64, 0x00}, 4, 0.0f},   // 100: whole volts
      {12, {0x00, 0x02}, 5, -5.0f},
      {12, {0x64, 0x00}, 5, 0.0f},   // truncated towards zero, not -1
      {14, {0xAF, 0x3F}, 6, 16303.0f},
      {19, {7}, 8, -9.7f},
      {19, {3}, 8, 3.5f},
      {21, {0x34, 0x12}, 9, 4660.0f},
  };
  for (const Case& c : cases) {
    DovuStatusPacket p = dovu_Packet(c.offset, c.bytes);
    float v = 0;
    ASSERT_TRUE(dovu_DecodeAI(&p, c.type, &v)) << int(c.type);
    // Comparing bits also tells 0.0 from -0.0, so type 5 with raw 100 must give positive zero.
    EXPECT_EQ(std::bit_cast<uint32_t>(v), std::bit_cast<uint32_t>(c.want)) << int(c.type) << " " << v;
  }
  DovuStatusPacket p = dovu_Packet(0, {});
  // An unknown type must return false and leave the caller's value alone.
  float v = 1.5f;
  EXPECT_FALSE(dovu_DecodeAI(&p, 10, &v));
  EXPECT_FALSE(dovu_DecodeAI(&p, 255, &v));
  EXPECT_EQ(v, 1.5f);
}

// The precision of each step matters: single precision throughout for the sensor, one double
// division rounded once for types 3 and 7, double arithmetic for the heater.
TEST(DovuProtocol, AnalogueArithmeticMatchesTheOracle) {
  // These values and their order must match the python loop, as the outputs are compared as one
  // string. Type 7 changes sign over them: raw 1 gives 198 / 2.048 = 96.6796875, raw 65535 about
  // -31902.3.
  const unsigned raws[] = {1, 1234, 2047, 3001, 40000, 65535};
  std::string got;
  for (unsigned r : raws) {
    uint8_t lo = uint8_t(r & 0xFF), hi = uint8_t(r >> 8);
    float v1, v3, v7;
    DovuStatusPacket a = dovu_Packet(4, {lo, hi});
    DovuStatusPacket b = dovu_Packet(8, {lo, hi});
    DovuStatusPacket c = dovu_Packet(16, {lo, hi});
    ASSERT_TRUE(dovu_DecodeAI(&a, 1, &v1));
    ASSERT_TRUE(dovu_DecodeAI(&b, 3, &v3));
    ASSERT_TRUE(dovu_DecodeAI(&c, 7, &v7));
    char t[64];
    snprintf(t, sizeof t, "%08x %08x %08x\n", std::bit_cast<uint32_t>(v1), std::bit_cast<uint32_t>(v3),
             std::bit_cast<uint32_t>(v7));
    got += t;
  }
  for (unsigned h : {0u, 7u, 100u, 255u}) {
    DovuStatusPacket p = dovu_Packet(19, {uint8_t(h)});
    float v8;
    ASSERT_TRUE(dovu_DecodeAI(&p, 8, &v8));
    char t[16];
    snprintf(t, sizeof t, "%08x\n", std::bit_cast<uint32_t>(v8));
    got += t;
  }
  // Python floats are doubles, so f rounds to single precision by packing into four bytes and
  // back. Dropping one f would change where v1 is rounded and could alter its last bit.
  std::string want = dovu_Python(
      "f = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]\n"
      "bits = lambda x: struct.unpack('<I', struct.pack('<f', x))[0]\n"
      "s = ''\n"
      "for r in (1, 1234, 2047, 3001, 40000, 65535):\n"
      "    v1 = f(f(f(float(r)) * f(0.000244140625)) * f(349.0))\n"
      "    v1 = f(v1 - 199.0)\n"
      "    s += '%08x %08x %08x\\n' % (bits(v1), bits(r / 2.048), bits((199 - r) / 2.048))\n"
      "for h in (0, 7, 100, 255):\n"
      "    s += '%08x\\n' % bits((h // 4) * -13.2 + 3.5)\n"
      "open(OUT, 'w').write(s)\n");
  EXPECT_EQ(got, want);
}

TEST(DovuProtocol, DigitalInputsTakeBitZeroOnly) {
  struct Case {
    size_t offset;
    uint8_t byte;
    uint8_t type;
    int want;
  };
  // 0xFE sets every bit except bit zero and must read 0, which a plain nonzero test would get
  // wrong.
  const Case cases[] = {{0, 0x01, 0, 1}, {0, 0xFE, 0, 0}, {1, 0xFF, 1, 1}, {1, 0x02, 1, 0},
                        {20, 0x03, 2, 1}, {20, 0xFE, 2, 0}, {23, 0x01, 3, 1}, {23, 0x80, 3, 0}};
  for (const Case& c : cases) {
    DovuStatusPacket p = dovu_Packet(c.offset, {c.byte});
    int bit = -1;
    ASSERT_TRUE(dovu_DecodeDI(&p, c.type, &bit));
    EXPECT_EQ(bit, c.want) << c.offset << " " << int(c.byte);
  }
  DovuStatusPacket p = dovu_Packet(0, {});
  int bit = 7;
  EXPECT_FALSE(dovu_DecodeDI(&p, 4, &bit));
  EXPECT_EQ(bit, 7);
}

TEST(DovuProtocol, SetPointEncoding) {
  struct Case {
    float in;
    float shown;
    uint16_t code;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Input is clamped to -199..100 and written back, while the code is a whole number from 0 to
  // 299. A fraction may raise the code: 25.1 gives 225, but 25.05 gives 224. The written-back
  // value keeps its fraction.
  const Case cases[] = {
      {25.0f, 25.0f, 224},   {25.1f, 25.1f, 225},   {25.05f, 25.05f, 224}, {150.0f, 100.0f, 299},
      {100.0f, 100.0f, 299}, {-250.0f, -199.0f, 0}, {-199.0f, -199.0f, 0}, {-198.95f, -198.95f, 0},
      {0.0f, 0.0f, 199},     {-0.5f, -0.5f, 199},   {inf, 100.0f, 299},    {-inf, -199.0f, 0},
  };
  for (const Case& c : cases) {
    float v = c.in;
    // 0xFFFF lies outside the code range, so an unwritten code would be noticed.
    uint16_t code = 0xFFFF;
    ASSERT_TRUE(dovu_EncodeSetPoint(&v, &code)) << c.in;
    EXPECT_EQ(code, c.code) << c.in;
    EXPECT_EQ(v, c.shown) << c.in;
  }
  // Infinities are clamped, but NaN is refused with both outputs untouched.
  float nan = std::numeric_limits<float>::quiet_NaN();
  uint16_t code = 77;
  EXPECT_FALSE(dovu_EncodeSetPoint(&nan, &code));
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_EQ(code, 77);

  // Set point 25 is the frame 02 a2 e0 00; a toggle alone carries no set point.
  float v = 25.0f;
  ASSERT_TRUE(dovu_EncodeSetPoint(&v, &code));
  DovuCommand c;
  uint8_t b[4];
  dovu_CommandEncode(&c, DOVU_REQ_SETPOINT, code);
  dovu_CommandToBytes(&c, b);
  EXPECT_EQ(dovu_Hex(b, 4), "02a2e000");
  // The code is still 224 here, so the zero bytes show that the encoder drops it when the set
  // point bit is absent.
  dovu_CommandEncode(&c, DOVU_REQ_TOGGLE, code);
  dovu_CommandToBytes(&c, b);
  EXPECT_EQ(dovu_Hex(b, 4), "01a20000");
  dovu_CommandEncode(&c, DOVU_REQ_MODE | DOVU_REQ_MODE_ZERO, 0);
  dovu_CommandToBytes(&c, b);
  EXPECT_EQ(dovu_Hex(b, 4), "30a20000");
}

TEST(DovuProtocol, CommandCheck) {
  struct Case {
    uint8_t bytes[4];
    DovuCommandCheck want;
  };
  // Only a zero first byte counts as no request: 0x04 is reported as bad bits, and 0x81 is refused
  // despite its valid toggle bit. 0x33 passes with zero set point bytes because code 0 is the
  // bottom of the range, -199.
  const Case cases[] = {
      {{0x02, 0xA2, 0xE0, 0x00}, DOVU_CMD_OK},
      {{0x03, 0xA2, 0x2B, 0x01}, DOVU_CMD_OK},  // 299: the top of the range
      {{0x01, 0xA2, 0x00, 0x00}, DOVU_CMD_OK},
      {{0x10, 0xA2, 0x00, 0x00}, DOVU_CMD_OK},
      {{0x30, 0xA2, 0x00, 0x00}, DOVU_CMD_OK},
      {{0x33, 0xA2, 0x00, 0x00}, DOVU_CMD_OK},
      {{0x02, 0xA3, 0xE0, 0x00}, DOVU_CMD_BAD_MARKER},
      {{0x00, 0xA2, 0x00, 0x00}, DOVU_CMD_NO_REQUEST},
      {{0x04, 0xA2, 0x00, 0x00}, DOVU_CMD_BAD_BITS},
      {{0x81, 0xA2, 0x00, 0x00}, DOVU_CMD_BAD_BITS},
      {{0x20, 0xA2, 0x00, 0x00}, DOVU_CMD_BAD_BITS},  // 0x20 only with 0x10
      {{0x02, 0xA2, 0x2C, 0x01}, DOVU_CMD_BAD_SETPOINT},  // 300
      {{0x01, 0xA2, 0xE0, 0x00}, DOVU_CMD_BAD_SETPOINT},  // set point bytes without 0x02
  };
  for (const Case& c : cases) {
    DovuCommand cmd;
    dovu_CommandFromBytes(&cmd, c.bytes);
    EXPECT_EQ(dovu_CommandCheck(&cmd), c.want) << dovu_Hex(c.bytes, 4);
  }
}

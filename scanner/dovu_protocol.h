// The DOVU controller's wire formats: the 24-byte status packet it streams and the 4-byte command
// frame it takes. Byte layouts only, with pure helpers shared by the scanner and the controller
// simulator; 16-bit fields are little-endian and read byte by byte (offset 21 is unaligned).
#pragma once

#include <cstddef>
#include <cstdint>

// Status packet, as it comes off the line.
struct DovuStatusPacket {
  uint8_t present;            // 0: bit 0 sensor present
  uint8_t active;             // 1: bit 0 activation state
  uint8_t frequency[2];       // 2: raw sensor frequency
  uint8_t sensorTemp[2];      // 4: raw sensor temperature
  uint8_t setPoint[2];        // 6: front-panel set point + 199
  uint8_t internalTemp[2];    // 8: raw controller internal temperature
  uint8_t plus5V[2];          // 10: raw +5 V supply
  uint8_t minus5V[2];         // 12: raw -5 V supply (magnitude)
  uint8_t framing[2];         // 14: 0xAF, 0x3F
  uint8_t moduleTemp[2];      // 16: raw QCM electronics module internal temperature
  uint8_t unused18;           // 18
  uint8_t heater;             // 19: raw heater current
  uint8_t manualChange;       // 20: bit 0 activation state changed manually
  uint8_t raw21[2];           // 21: raw value
  uint8_t mode;               // 23: bit 0 thermo or cryo mode
};

constexpr size_t DOVU_PACKET_SIZE = 24;
constexpr size_t DOVU_OFS_PRESENT = 0;
constexpr size_t DOVU_OFS_ACTIVE = 1;
constexpr size_t DOVU_OFS_FREQUENCY = 2;
constexpr size_t DOVU_OFS_SENSOR_TEMP = 4;
constexpr size_t DOVU_OFS_SET_POINT = 6;
constexpr size_t DOVU_OFS_INTERNAL_TEMP = 8;
constexpr size_t DOVU_OFS_PLUS5V = 10;
constexpr size_t DOVU_OFS_MINUS5V = 12;
constexpr size_t DOVU_OFS_FRAMING = 14;
constexpr size_t DOVU_OFS_MODULE_TEMP = 16;
constexpr size_t DOVU_OFS_UNUSED18 = 18;
constexpr size_t DOVU_OFS_HEATER = 19;
constexpr size_t DOVU_OFS_MANUAL_CHANGE = 20;
constexpr size_t DOVU_OFS_RAW21 = 21;
constexpr size_t DOVU_OFS_MODE = 23;

static_assert(sizeof(DovuStatusPacket) == DOVU_PACKET_SIZE);
static_assert(offsetof(DovuStatusPacket, present) == DOVU_OFS_PRESENT);
static_assert(offsetof(DovuStatusPacket, active) == DOVU_OFS_ACTIVE);
static_assert(offsetof(DovuStatusPacket, frequency) == DOVU_OFS_FREQUENCY);
static_assert(offsetof(DovuStatusPacket, sensorTemp) == DOVU_OFS_SENSOR_TEMP);
static_assert(offsetof(DovuStatusPacket, setPoint) == DOVU_OFS_SET_POINT);
static_assert(offsetof(DovuStatusPacket, internalTemp) == DOVU_OFS_INTERNAL_TEMP);
static_assert(offsetof(DovuStatusPacket, plus5V) == DOVU_OFS_PLUS5V);
static_assert(offsetof(DovuStatusPacket, minus5V) == DOVU_OFS_MINUS5V);
static_assert(offsetof(DovuStatusPacket, framing) == DOVU_OFS_FRAMING);
static_assert(offsetof(DovuStatusPacket, moduleTemp) == DOVU_OFS_MODULE_TEMP);
static_assert(offsetof(DovuStatusPacket, unused18) == DOVU_OFS_UNUSED18);
static_assert(offsetof(DovuStatusPacket, heater) == DOVU_OFS_HEATER);
static_assert(offsetof(DovuStatusPacket, manualChange) == DOVU_OFS_MANUAL_CHANGE);
static_assert(offsetof(DovuStatusPacket, raw21) == DOVU_OFS_RAW21);
static_assert(offsetof(DovuStatusPacket, mode) == DOVU_OFS_MODE);

constexpr uint8_t DOVU_FRAMING_0 = 0xAF;
constexpr uint8_t DOVU_FRAMING_1 = 0x3F;
// The set point travels as value + 199.
constexpr int DOVU_SETPOINT_BIAS = 199;
constexpr float DOVU_SETPOINT_MIN = -199.0f;
constexpr float DOVU_SETPOINT_MAX = 100.0f;

// Command frame.
struct DovuCommand {
  uint8_t request;      // 0: DOVU_REQ_* bits
  uint8_t marker;       // 1: DOVU_COMMAND_MARKER
  uint8_t setPoint[2];  // 2: set point + 199 with DOVU_REQ_SETPOINT, else 0
};

constexpr size_t DOVU_COMMAND_SIZE = 4;
constexpr size_t DOVU_OFS_CMD_REQUEST = 0;
constexpr size_t DOVU_OFS_CMD_MARKER = 1;
constexpr size_t DOVU_OFS_CMD_SET_POINT = 2;
static_assert(sizeof(DovuCommand) == DOVU_COMMAND_SIZE);
static_assert(offsetof(DovuCommand, request) == DOVU_OFS_CMD_REQUEST);
static_assert(offsetof(DovuCommand, marker) == DOVU_OFS_CMD_MARKER);
static_assert(offsetof(DovuCommand, setPoint) == DOVU_OFS_CMD_SET_POINT);

constexpr uint8_t DOVU_COMMAND_MARKER = 0xA2;
constexpr uint8_t DOVU_REQ_TOGGLE = 0x01;     // toggle the activation state
constexpr uint8_t DOVU_REQ_SETPOINT = 0x02;   // new set point in bytes 2-3
constexpr uint8_t DOVU_REQ_MODE = 0x10;       // change the thermo/cryo mode
constexpr uint8_t DOVU_REQ_MODE_ZERO = 0x20;  // with DOVU_REQ_MODE: the mode bit requested is 0
constexpr uint8_t DOVU_REQ_ALL = DOVU_REQ_TOGGLE | DOVU_REQ_SETPOINT | DOVU_REQ_MODE | DOVU_REQ_MODE_ZERO;

// Little-endian 16-bit fields, byte by byte.
inline uint16_t dovu_LoadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void dovu_StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The packet from the bytes read and back (exactly DOVU_PACKET_SIZE bytes each way).
void dovu_PacketFromBytes(DovuStatusPacket* packet, const uint8_t* bytes);
void dovu_PacketToBytes(const DovuStatusPacket* packet, uint8_t* bytes);
// A zero packet with its framing bytes.
void dovu_PacketInit(DovuStatusPacket* packet);
// The framing check of the serial link: a read of 16 bytes or more must hold 0xAF, 0x3F at 14.
bool dovu_FramingOk(const uint8_t* bytes, size_t length);

// The analogue input of a value type decoded from a packet, with the arithmetic the controller's
// scales need (see the .cpp); false for a value type without a decoding (above 9).
bool dovu_DecodeAI(const DovuStatusPacket* packet, uint8_t valueType, float* value);
// The digital input of a value type (bit 0 of its byte); false for a value type above 3.
bool dovu_DecodeDI(const DovuStatusPacket* packet, uint8_t valueType, int* bit);

// A set point made sendable: clamped to -199..100 (written back to *value) and coded as the low
// 16 bits of trunc(value + 199.9) in double precision (25.0 sends 224, 25.1 sends 225).
// False, with *value untouched, for a value that is not a number: it has no code.
bool dovu_EncodeSetPoint(float* value, uint16_t* code);
// A command frame: the marker, and the set point code only with DOVU_REQ_SETPOINT.
void dovu_CommandEncode(DovuCommand* command, uint8_t request, uint16_t setPointCode);
void dovu_CommandToBytes(const DovuCommand* command, uint8_t* bytes);
void dovu_CommandFromBytes(DovuCommand* command, const uint8_t* bytes);

// Why a received command frame is refused (DOVU_CMD_OK when it is sound).
enum DovuCommandCheck {
  DOVU_CMD_OK = 0,
  DOVU_CMD_BAD_MARKER,      // byte 1 is not 0xA2
  DOVU_CMD_BAD_BITS,        // a request bit outside 0x01, 0x02, 0x10, 0x20, or 0x20 without 0x10
  DOVU_CMD_NO_REQUEST,      // byte 0 is 0
  DOVU_CMD_BAD_SETPOINT,    // set point code above 299, or non-zero without 0x02
};
DovuCommandCheck dovu_CommandCheck(const DovuCommand* command);
// The text of a check result, for traces.
const char* dovu_CommandCheckText(DovuCommandCheck check);

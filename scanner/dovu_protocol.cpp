/*
 * Converts between raw bytes and the packet and command structs, and between packet fields and
 * channel values. Received bytes become a packet, which is decoded one value type at a time. On
 * the way out a set point becomes a code, is packed with the request bits into a command and is
 * copied to bytes. The functions keep no state; a decoder given an unknown value type returns
 * false and leaves the output untouched.
 */
#include "scanner/dovu_protocol.h"

#include <cmath>
#include <cstring>

void dovu_PacketFromBytes(DovuStatusPacket* packet, const uint8_t* bytes) {
  // A plain copy, so the struct's fields must lie in wire order without padding.
  memcpy(packet, bytes, DOVU_PACKET_SIZE);
}

void dovu_PacketToBytes(const DovuStatusPacket* packet, uint8_t* bytes) {
  memcpy(bytes, packet, DOVU_PACKET_SIZE);
}

void dovu_PacketInit(DovuStatusPacket* packet) {
  memset(packet, 0, sizeof *packet);
  packet->framing[0] = DOVU_FRAMING_0;
  packet->framing[1] = DOVU_FRAMING_1;
}

bool dovu_FramingOk(const uint8_t* bytes, size_t length) {
  if (length < DOVU_OFS_FRAMING + 2) return true;  // too short to carry the framing bytes
  return bytes[DOVU_OFS_FRAMING] == DOVU_FRAMING_0 && bytes[DOVU_OFS_FRAMING + 1] == DOVU_FRAMING_1;
}

bool dovu_DecodeAI(const DovuStatusPacket* p, uint8_t valueType, float* value) {
  switch (valueType) {
    case 0: *value = static_cast<float>(dovu_LoadU16(p->frequency)); return true;
    case 1: {
      // Single precision at every step, as the controller's scale is defined.
      float v = static_cast<float>(dovu_LoadU16(p->sensorTemp));
      // The factor is 1/4096, so a raw 2048 becomes 0.5, then 174.5, then -24.5.
      v = v * 0.000244140625f;
      v = v * 349.0f;
      v = v - 199.0f;
      *value = v;
      return true;
    }
    case 2: *value = static_cast<float>(int(dovu_LoadU16(p->setPoint)) - DOVU_SETPOINT_BIAS); return true;
    case 3: *value = static_cast<float>(dovu_LoadU16(p->internalTemp) / 2.048); return true;
    // The division is done in integers before the cast, so the result is a whole number: 512 gives
    // 5120 / 1024 = 5, and 511 gives 4.
    case 4: *value = static_cast<float>((int(dovu_LoadU16(p->plus5V)) * 10) / 1024); return true;
    case 5: *value = static_cast<float>((-int(dovu_LoadU16(p->minus5V)) * 10) / 1024); return true;
    case 6: *value = static_cast<float>(dovu_LoadU16(p->framing)); return true;
    case 7: *value = static_cast<float>((199 - int(dovu_LoadU16(p->moduleTemp))) / 2.048); return true;
    case 8: *value = static_cast<float>(double(p->heater / 4) * -13.2 + 3.5); return true;
    case 9: *value = static_cast<float>(dovu_LoadU16(p->raw21)); return true;
    default: return false;
  }
}

bool dovu_DecodeDI(const DovuStatusPacket* p, uint8_t valueType, int* bit) {
  switch (valueType) {
    case 0: *bit = p->present & 1; return true;
    case 1: *bit = p->active & 1; return true;
    case 2: *bit = p->manualChange & 1; return true;
    case 3: *bit = p->mode & 1; return true;
    default: return false;
  }
}

bool dovu_EncodeSetPoint(float* value, uint16_t* code) {
  // NaN compares false with both limits, so it would pass the clamps and reach an undefined
  // integer conversion.
  if (std::isnan(*value)) return false;
  // The clamp writes back, so the caller's channel holds the limited value that the code stands
  // for.
  if (*value > DOVU_SETPOINT_MAX) *value = DOVU_SETPOINT_MAX;
  if (*value < DOVU_SETPOINT_MIN) *value = DOVU_SETPOINT_MIN;
  // The cast below drops the fraction: 25.0 gives 224.9 and code 224, while 25.5 gives 225.4 and
  // code 225.
  double v = static_cast<double>(*value) + 199.9;
  *code = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(v)) & 0xFFFFu);
  return true;
}

void dovu_CommandEncode(DovuCommand* command, uint8_t request, uint16_t setPointCode) {
  command->request = request;
  command->marker = DOVU_COMMAND_MARKER;
  // A set point that was not requested goes out as 0, which dovu_CommandCheck insists on.
  dovu_StoreU16(command->setPoint, (request & DOVU_REQ_SETPOINT) ? setPointCode : 0);
}

void dovu_CommandToBytes(const DovuCommand* command, uint8_t* bytes) {
  memcpy(bytes, command, DOVU_COMMAND_SIZE);
}

void dovu_CommandFromBytes(DovuCommand* command, const uint8_t* bytes) {
  memcpy(command, bytes, DOVU_COMMAND_SIZE);
}

DovuCommandCheck dovu_CommandCheck(const DovuCommand* c) {
  if (c->marker != DOVU_COMMAND_MARKER) return DOVU_CMD_BAD_MARKER;
  if (c->request == 0) return DOVU_CMD_NO_REQUEST;
  // The mode-zero bit only qualifies a mode request, so it is refused on its own, like a bit
  // outside DOVU_REQ_ALL.
  if ((c->request & ~DOVU_REQ_ALL) || ((c->request & DOVU_REQ_MODE_ZERO) && !(c->request & DOVU_REQ_MODE)))
    return DOVU_CMD_BAD_BITS;
  uint16_t code = dovu_LoadU16(c->setPoint);
  if (c->request & DOVU_REQ_SETPOINT) {
    if (code > DOVU_SETPOINT_MAX + DOVU_SETPOINT_BIAS) return DOVU_CMD_BAD_SETPOINT;
  } else if (code != 0) {
    return DOVU_CMD_BAD_SETPOINT;
  }
  return DOVU_CMD_OK;
}

const char* dovu_CommandCheckText(DovuCommandCheck check) {
  switch (check) {
    case DOVU_CMD_OK: return "ok";
    case DOVU_CMD_BAD_MARKER: return "bad marker";
    case DOVU_CMD_BAD_BITS: return "bad request bits";
    case DOVU_CMD_NO_REQUEST: return "no request";
    case DOVU_CMD_BAD_SETPOINT: return "bad set point";
  }
  // Reached only by a value outside the cases above, since each of them returns.
  return "unknown";
}

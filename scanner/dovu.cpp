#include "scanner/dovu.h"

#include "framework/sys/le.h"
#include "framework/sys/util.h"
#include "platform/clock.h"
#include "platform/winerr.h"
#include "scanner/comm.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

DovuState initialState() {
  DovuState s;
  memset(&s, 0, sizeof s);
  s.withDO = 1;  // until a scan says otherwise, only the DO handler reads the line
  return s;
}

DovuState g_dovu = initialState();

const DovuLink kSystemLink = {comm_Read, comm_Write, os_TickCount};
DovuLink g_link = kSystemLink;

bool enabled(const ChannelRecord* rec) { return (chan_Flags(rec) & CHAN_A_ENABLE) != 0; }
uint8_t analogType(const ChannelRecord* rec) { return rec->bytes[CHAN_A(device)]; }
uint8_t digitalType(const ChannelRecord* rec) { return rec->bytes[CHAN_D(device)]; }

// Reads the next packet into the module state; -1 with errno as the link left it.
int readPacket() {
  uint8_t bytes[DOVU_PACKET_SIZE];
  memset(&g_dovu.packet, 0, sizeof g_dovu.packet);
  g_dovu.packetValid = 0;
  if (g_link.read(bytes, DOVU_PACKET_SIZE) != 0) return -1;
  dovu_PacketFromBytes(&g_dovu.packet, bytes);
  g_dovu.packetValid = 1;
  return 0;
}

// The packet of this scan for AO, DI and AI: read here only when no DO handler runs.
int havePacket() {
  if (g_dovu.packetValid) return 0;
  if (!g_dovu.withDO) return readPacket();
  // The DO handler failed or did not run: there is nothing to decode.
  return os_Fail(winerr::NOT_READY);
}

// One scan of a running ramp with the device's set point (whole degrees). The ramp keeps a value
// of its own: stepping from the device's whole degree would round a small step away (or double
// it), and several scans in a mark's second would each step. Every 15-second mark since the
// start is one step of a quarter of the rate, also when no scan fell into its second; the last
// step may pass the end, and stepping stops there. true with the whole degree to send when it
// changed.
bool rampStep(int32_t device, int32_t* degree) {
  DovuState& s = g_dovu;
  if (!s.rampRunning) {
    s.rampRunning = 1;
    s.rampValue = device;
    s.rampSent = s.rampSeen = device;
    s.rampNextMark = s.rampStart - s.rampStart % 1000u;  // the start's second is the first mark
  } else if (device < std::min(s.rampSeen, s.rampSent) || device > std::max(s.rampSeen, s.rampSent)) {
    // Neither where the device stood nor on the way to what was sent: changed elsewhere (a user
    // or the front panel). The ramp goes on from there.
    s.rampValue = device;
    s.rampSent = device;
  }
  s.rampSeen = device;

  const uint32_t since = g_link.tick() - s.rampNextMark;
  if (since >= 0x80000000u) return false;  // the next mark is still ahead
  const uint32_t marks = since / DOVU_RAMP_PERIOD_MS + 1;
  s.rampNextMark += marks * DOVU_RAMP_PERIOD_MS;

  const float rate = s.rampRate;
  const float quarter = 0.25f;
  const double step = fop_Mul(&rate, &quarter);
  const double end = s.rampEnd;
  double remaining;
  if (step > 0.0 && end > s.rampValue)
    remaining = end - s.rampValue;
  else if (step < 0.0 && s.rampValue > end)
    remaining = s.rampValue - end;
  else
    return false;  // no rate, or the end is reached
  const double needed = std::ceil(remaining / std::fabs(step));
  s.rampValue += std::min<double>(marks, needed) * step;

  // The whole degree reached in the ramp's direction; the tolerance takes a rate such as 0.7,
  // which single precision holds a hair below its decimal, to its degree in time.
  constexpr double kTolerance = 1e-4;
  double whole = step > 0.0 ? std::floor(s.rampValue + kTolerance) : std::ceil(s.rampValue - kTolerance);
  whole = std::clamp<double>(whole, DOVU_SETPOINT_MIN, DOVU_SETPOINT_MAX);
  const int32_t d = static_cast<int32_t>(whole);
  if (d == s.rampSent) return false;
  s.rampSent = d;
  *degree = d;
  return true;
}

}  // namespace

// --- Handlers ----------------------------------------------------------------------------------

const DeviceHandlers dovu_Handlers[DOVU_KINDS] = {
    {DOVU_MAX_AI, dovu_Nop, dovu_ScanAI},
    {DOVU_MAX_DI, dovu_Nop, dovu_ScanDI},
    {DOVU_MAX_AO, dovu_InitAO, dovu_ScanAO},
    {DOVU_MAX_DO, dovu_InitDO, dovu_ScanDO},
    {DOVU_MAX_CI, dovu_InitFail, dovu_Nop},
};

int dovu_Nop(const uint8_t*, uint16_t, const ChannelRecord*) { return 0; }
int dovu_Nop(const uint8_t*, uint16_t, const ChannelRecord*, uint32_t*, float*, const uint32_t*,
             const float*) {
  return 0;
}
int dovu_Nop(DeviceRecord*) { return 0; }

int dovu_InitAO(const uint8_t*, uint16_t, const ChannelRecord*) {
  g_dovu.firstAO = 1;
  return 0;
}

int dovu_InitDO(const uint8_t*, uint16_t, const ChannelRecord*) {
  g_dovu.firstDO = 1;
  return 0;
}

int dovu_InitFail(const uint8_t*, uint16_t, const ChannelRecord*) {
  return os_Fail(winerr::NOT_SUPPORTED);
}

int dovu_PostInit() { return 1; }

void dovu_BeginScan(int withDO) {
  g_dovu.withDO = withDO ? 1 : 0;
  g_dovu.packetValid = 0;
  memset(&g_dovu.command, 0, sizeof g_dovu.command);
  g_dovu.setPointCode = 0;
}

int dovu_ScanDO(const uint8_t*, uint16_t count, const ChannelRecord* records, uint32_t* states,
                float*, const uint32_t* prevStates, const float*) {
  memset(&g_dovu.command, 0, sizeof g_dovu.command);
  g_dovu.setPointCode = 0;
  if (readPacket() != 0) return -1;
  const int first = g_dovu.firstDO;
  // A first pass stops the ramp also when no "Ramp Active" channel is left to clear it.
  if (first) {
    g_dovu.rampActive = 0;
    g_dovu.rampRunning = 0;
  }
  for (uint16_t i = 0; i < count; ++i) {
    if (!enabled(&records[i])) continue;
    uint32_t w = states[i] & ~DOVU_STATE_INVALID;
    const bool consumerChanged = ((w ^ prevStates[i]) & DOVU_STATE_BIT) != 0;
    switch (digitalType(&records[i])) {
      case DOVU_DO_ACTIVATION:
        if (!first && consumerChanged)
          g_dovu.command.request |= DOVU_REQ_TOGGLE;
        else
          w = (w & ~DOVU_STATE_BIT) | (g_dovu.packet.active & 1u);
        break;
      case DOVU_DO_MODE:
        if (!first && consumerChanged) {
          g_dovu.command.request |= DOVU_REQ_MODE;
          if (!(w & DOVU_STATE_BIT)) g_dovu.command.request |= DOVU_REQ_MODE_ZERO;
        } else {
          w = (w & ~DOVU_STATE_BIT) | (g_dovu.packet.mode & 1u);
        }
        break;
      case DOVU_DO_RAMP_ACTIVE:
        if (first) {
          w &= ~(DOVU_STATE_BIT | DOVU_STATE_INVALID);
          g_dovu.rampActive = 0;
        } else if (consumerChanged) {
          g_dovu.rampActive = static_cast<int>(w & DOVU_STATE_BIT);
          g_dovu.rampStart = g_link.tick();
          g_dovu.rampRunning = 0;  // a new ramp starts from the device's set point
        }
        break;
      default:
        break;
    }
    states[i] = w;
  }
  g_dovu.firstDO = 0;
  return 0;
}

int dovu_ScanAO(const uint8_t*, uint16_t count, const ChannelRecord* records, uint32_t* states,
                float* values, const uint32_t*, const float* prevValues) {
  if (havePacket() != 0) return -1;
  const int first = g_dovu.firstAO;
  for (uint16_t i = 0; i < count; ++i) {
    if (!enabled(&records[i])) continue;
    switch (analogType(&records[i])) {
      case DOVU_AO_RAMP_RATE:
        if (first) {
          states[i] &= ~DOVU_STATE_INVALID;
          values[i] = 0.0f;
          g_dovu.rampRate = 0.0f;
        } else {
          g_dovu.rampRate = values[i];
        }
        break;
      case DOVU_AO_RAMP_END:
        if (first)
          states[i] &= ~DOVU_STATE_INVALID;
        else
          g_dovu.rampEnd = values[i];
        break;
      default:
        break;
    }
  }

  const int32_t device = int(dovu_LoadU16(g_dovu.packet.setPoint)) - DOVU_SETPOINT_BIAS;
  const float e = static_cast<float>(device);
  if (!first && g_dovu.rampActive == 1) {
    int32_t degree = 0;
    if (rampStep(device, &degree))
      for (uint16_t i = 0; i < count; ++i)
        if (enabled(&records[i]) && analogType(&records[i]) == DOVU_AO_SETPOINT)
          values[i] = static_cast<float>(degree);
  }

  for (uint16_t i = 0; i < count; ++i) {
    if (!enabled(&records[i])) continue;
    states[i] &= ~DOVU_STATE_INVALID;
    if (analogType(&records[i]) != DOVU_AO_SETPOINT) continue;
    const bool unchanged =
        std::bit_cast<uint32_t>(values[i]) == std::bit_cast<uint32_t>(prevValues[i]);
    uint16_t code = 0;
    // A set point that is not a number has no code: the channel follows the device.
    if (first || unchanged || !dovu_EncodeSetPoint(&values[i], &code)) {
      values[i] = e;
      continue;
    }
    g_dovu.command.request |= DOVU_REQ_SETPOINT;
    g_dovu.setPointCode = code;
  }
  g_dovu.firstAO = 0;

  if (g_dovu.command.request != 0) {
    dovu_CommandEncode(&g_dovu.command, g_dovu.command.request, g_dovu.setPointCode);
    uint8_t bytes[DOVU_COMMAND_SIZE];
    dovu_CommandToBytes(&g_dovu.command, bytes);
    if (g_link.write(bytes, DOVU_COMMAND_SIZE) != 0) return -1;
  }
  return 0;
}

int dovu_ScanDI(const uint8_t*, uint16_t count, const ChannelRecord* records, uint32_t* states,
                float*, const uint32_t*, const float*) {
  if (havePacket() != 0) return -1;
  for (uint16_t i = 0; i < count; ++i) {
    if (!enabled(&records[i])) continue;
    uint32_t w = states[i] & ~DOVU_STATE_INVALID;
    int bit = 0;
    if (dovu_DecodeDI(&g_dovu.packet, digitalType(&records[i]), &bit))
      w = (w & ~DOVU_STATE_BIT) | static_cast<uint32_t>(bit);
    states[i] = w;
  }
  return 0;
}

int dovu_ScanAI(const uint8_t*, uint16_t count, const ChannelRecord* records, uint32_t* states,
                float* values, const uint32_t*, const float*) {
  if (havePacket() != 0) return -1;
  for (uint16_t i = 0; i < count; ++i) {
    if (!enabled(&records[i])) continue;
    // A value type without a decoding stays invalid: its old value would otherwise be scaled
    // again in every scan.
    if (dovu_DecodeAI(&g_dovu.packet, analogType(&records[i]), &values[i]))
      states[i] &= ~DOVU_STATE_INVALID;
    else
      states[i] |= DOVU_STATE_INVALID;
  }
  return 0;
}

// --- Link and state ------------------------------------------------------------------------------

void dovu_SetLink(const DovuLink* link) { g_link = link ? *link : kSystemLink; }

const DovuState* dovu_State() { return &g_dovu; }

void dovu_Reset() { g_dovu = initialState(); }

#include "scanner/dovu.h"

#include "scan_link.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Channels of one kind as the scan cycle hands them to a handler.
struct DovuKind {
  std::vector<ChannelRecord> records;
  std::vector<uint32_t> states, prev;
  std::vector<float> values, prevValues;
};

// One channel per value type given; enabled unless listed in `disabled`.
DovuKind dovu_Kind(int kind, std::initializer_list<uint8_t> valueTypes,
                   std::initializer_list<size_t> disabled = {}) {
  DovuKind k;
  for (uint8_t vt : valueTypes) {
    ChannelRecord r;
    memset(&r, 0, sizeof r);
    r.bytes[CHAN_A(type)] = static_cast<uint8_t>(kind);
    chan_SetFlags(&r, CHAN_A_ENABLE);
    r.bytes[(kind & 1) ? CHAN_D(device) : CHAN_A(device)] = vt;
    k.records.push_back(r);
  }
  for (size_t i : disabled) chan_SetFlags(&k.records[i], 0);
  size_t n = k.records.size();
  k.states.assign(n, DOVU_STATE_INVALID);
  k.prev.assign(n, DOVU_STATE_INVALID);
  if (!(kind & 1)) {
    k.values.assign(n, 0.0f);
    k.prevValues.assign(n, 0.0f);
  }
  return k;
}

int dovu_Scan(DovuScanHandler h, DovuKind& k) {
  int r = h(nullptr, static_cast<uint16_t>(k.records.size()), k.records.data(), k.states.data(),
            k.values.empty() ? nullptr : k.values.data(), k.prev.data(),
            k.prevValues.empty() ? nullptr : k.prevValues.data());
  // What the scan cycle does after every scan of a kind.
  k.prev = k.states;
  k.prevValues = k.values;
  return r;
}

// Device state: active 1, mode 1, set point 25 (224), sensor 4096.
std::string dovu_Device(uint16_t setPointCode = 224, uint8_t active = 1, uint8_t mode = 1) {
  return scan_Packet({{1, active},
                      {6, static_cast<uint8_t>(setPointCode & 0xFF)},
                      {7, static_cast<uint8_t>(setPointCode >> 8)},
                      {23, mode}});
}

class DovuHandlers : public ::testing::Test {
 protected:
  void SetUp() override { scan_InstallLink(); }
  void TearDown() override { dovu_SetLink(nullptr); }

  // One scan of DO then AO with a queued packet.
  void scanOutputs(DovuKind& dout, DovuKind& aout, const std::string& packet) {
    scan_Link().packets.push_back(packet);
    dovu_BeginScan(1);
    ASSERT_EQ(dovu_Scan(dovu_ScanDO, dout), 0);
    ASSERT_EQ(dovu_Scan(dovu_ScanAO, aout), 0);
  }
  void initOutputs() {
    ASSERT_EQ(dovu_InitDO(nullptr, 0, nullptr), 0);
    ASSERT_EQ(dovu_InitAO(nullptr, 0, nullptr), 0);
  }
};

}  // namespace

// A golden packet decoded through the AI and DI handlers, every value type.
TEST_F(DovuHandlers, InputsDecodeAGoldenPacket) {
  const std::string packet = scan_Bytes(
      "01 00 34 12 00 10 e0 00 00 08 00 02 00 02 af 3f c7 00 00 07 01 78 56 fe");
  DovuKind ai = dovu_Kind(CHAN_KIND_AI, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}, {11});
  ai.values[10] = 3.5f;
  ai.values[11] = 1.25f;
  DovuKind di = dovu_Kind(CHAN_KIND_DI, {0, 1, 2, 3, 4});
  di.states[4] = 0x1 | DOVU_STATE_INVALID;
  scan_Link().packets.push_back(packet);
  dovu_BeginScan(1);
  DovuKind dout = dovu_Kind(CHAN_KIND_DO, {});
  ASSERT_EQ(dovu_Scan(dovu_ScanDO, dout), 0);
  ASSERT_EQ(dovu_Scan(dovu_ScanDI, di), 0);
  ASSERT_EQ(dovu_Scan(dovu_ScanAI, ai), 0);
  EXPECT_EQ(scan_Link().reads, 1);

  const float want[] = {4660.0f, 150.0f, 25.0f, 1000.0f, 5.0f, -5.0f, 16303.0f, 0.0f, -9.7f,
                        22136.0f};
  for (size_t t = 0; t < 10; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(std::bit_cast<uint32_t>(ai.values[t]), std::bit_cast<uint32_t>(want[t]));
    EXPECT_EQ(ai.states[t], 0u);
  }
  // Value type 10 has no decoding: it stays invalid and keeps its value.
  EXPECT_EQ(ai.values[10], 3.5f);
  EXPECT_EQ(ai.states[10], DOVU_STATE_INVALID);
  // A disabled channel is not touched.
  EXPECT_EQ(ai.values[11], 1.25f);
  EXPECT_EQ(ai.states[11], DOVU_STATE_INVALID);
  // Bit 0 of bytes 0, 1, 20 and 23 only (byte 23 is 0xfe); type 4 keeps its bit, marked valid.
  EXPECT_EQ(di.states[0], 1u);
  EXPECT_EQ(di.states[1], 0u);
  EXPECT_EQ(di.states[2], 1u);
  EXPECT_EQ(di.states[3], 0u);
  EXPECT_EQ(di.states[4], 1u);
}

// Value types 3 and 7 divide in double precision before rounding to single: raw 1 and raw 0
// give 125/256 and 199 * 125/256 exactly, where a single-precision division is one step off.
TEST_F(DovuHandlers, InternalTemperaturesDivideInDoublePrecision) {
  scan_Link().packets.push_back(scan_Packet({{8, 1}, {16, 0}, {17, 0}}));
  dovu_BeginScan(0);
  DovuKind ai = dovu_Kind(CHAN_KIND_AI, {3, 7});
  ASSERT_EQ(dovu_Scan(dovu_ScanAI, ai), 0);
  EXPECT_EQ(std::bit_cast<uint32_t>(ai.values[0]), std::bit_cast<uint32_t>(0.48828125f));
  EXPECT_EQ(std::bit_cast<uint32_t>(ai.values[1]), 0x42c25600u);  // 97.16796875
}

// The first pass takes the device's state and commands nothing; then consumer changes become
// request bits of one frame. The device stands at 20 (code 219), active, mode as last commanded.
TEST_F(DovuHandlers, OutputRequestsAndFrames) {
  DovuKind dout = dovu_Kind(CHAN_KIND_DO, {0, 1, 2});
  DovuKind aout = dovu_Kind(CHAN_KIND_AO, {0});
  dout.states = {0, 0, 0x1 | DOVU_STATE_INVALID};  // published outputs differ from the device
  aout.values[0] = 60.0f;
  initOutputs();
  scanOutputs(dout, aout, dovu_Device(219));
  EXPECT_TRUE(scan_Link().written.empty());
  EXPECT_EQ(dout.states, (std::vector<uint32_t>{1, 1, 0}));
  EXPECT_EQ(aout.values[0], 20.0f);
  EXPECT_EQ(aout.states[0], 0u);
  EXPECT_EQ(dovu_State()->rampActive, 0);

  struct Case {
    const char* what;
    uint32_t activation, mode;  // written by a consumer (bit 0)
    float setPoint;             // NAN: left alone
    std::string frame;          // "" for none
    float shows;                // the set point channel after the scan
    uint8_t modeAfter;          // the device's mode bit once it took the frame
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"nothing changed", 1, 1, nan, "", 20.0f, 1},
      {"toggle", 0, 1, nan, "01 a2 00 00", 20.0f, 1},
      {"mode 0", 1, 0, nan, "30 a2 00 00", 20.0f, 0},
      {"mode 1", 1, 1, nan, "10 a2 00 00", 20.0f, 1},
      {"set point 25", 1, 1, 25.0f, "02 a2 e0 00", 25.0f, 1},
      {"set point 25.1", 1, 1, 25.1f, "02 a2 e1 00", 25.1f, 1},
      {"above the range", 1, 1, 150.0f, "02 a2 2b 01", 100.0f, 1},
      {"below the range", 1, 1, -250.0f, "02 a2 00 00", -199.0f, 1},
      {"toggle with a set point", 0, 1, 30.0f, "03 a2 e5 00", 30.0f, 1},
      {"infinite", 1, 1, std::numeric_limits<float>::infinity(), "02 a2 2b 01", 100.0f, 1},
  };
  uint8_t deviceMode = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scan_Link().written.clear();
    dout.states[0] = (dout.prev[0] & ~1u) | c.activation;
    dout.states[1] = (dout.prev[1] & ~1u) | c.mode;
    if (!std::isnan(c.setPoint)) aout.values[0] = c.setPoint;
    scanOutputs(dout, aout, dovu_Device(219, 1, deviceMode));
    deviceMode = c.modeAfter;
    if (c.frame.empty())
      EXPECT_TRUE(scan_Link().written.empty());
    else
      EXPECT_EQ(scan_Link().written, std::vector<std::string>{c.frame});
    EXPECT_EQ(aout.values[0], c.shows);
    // A requested state is published as written until the device reports it.
    EXPECT_EQ(dout.states[0], c.activation);
    EXPECT_EQ(dout.states[1], c.mode);
    // The next scan follows the device again.
    scan_Link().written.clear();
    scanOutputs(dout, aout, dovu_Device(219, 1, c.modeAfter));
    EXPECT_TRUE(scan_Link().written.empty());
    EXPECT_EQ(dout.states[0], 1u);
    EXPECT_EQ(dout.states[1], c.modeAfter);
    EXPECT_EQ(aout.values[0], 20.0f);
  }
}

// A set point that is not a number has no code: nothing is requested and the channel follows
// the device like an unchanged one.
TEST_F(DovuHandlers, NotANumberSetPointSendsNothing) {
  DovuKind dout = dovu_Kind(CHAN_KIND_DO, {0});
  DovuKind aout = dovu_Kind(CHAN_KIND_AO, {0, 0});
  initOutputs();
  scanOutputs(dout, aout, dovu_Device(224));
  aout.values[0] = std::numeric_limits<float>::quiet_NaN();
  scanOutputs(dout, aout, dovu_Device(230));
  EXPECT_TRUE(scan_Link().written.empty());
  EXPECT_EQ(aout.values[0], 31.0f);
  EXPECT_EQ(aout.states[0], 0u);
  // With two set point channels the last changed one is sent.
  aout.values[0] = 10.0f;
  aout.values[1] = 20.0f;
  scanOutputs(dout, aout, dovu_Device(230));
  EXPECT_EQ(scan_Link().written, std::vector<std::string>{"02 a2 db 00"});
}

// Ramp steps with injected ticks: one step of a quarter of the rate at every 15-second mark from
// the start, on the ramp's own value; a frame only when the whole degree changes.
TEST_F(DovuHandlers, RampSteps) {
  DovuKind dout = dovu_Kind(CHAN_KIND_DO, {2});
  DovuKind aout = dovu_Kind(CHAN_KIND_AO, {0, 1, 2});
  aout.values = {0.0f, 7.0f, 0.0f};
  initOutputs();
  scanOutputs(dout, aout, dovu_Device());
  EXPECT_EQ(aout.values[1], 0.0f);  // the first pass resets the rate
  EXPECT_EQ(dovu_State()->rampRate, 0.0f);

  auto step = [&](uint32_t tick, uint16_t device) {
    scan_Link().written.clear();
    scan_Link().tick = tick;
    scanOutputs(dout, aout, dovu_Device(device));
    return scan_Link().written.empty() ? std::string() : scan_Link().written[0];
  };
  // Rate 0 with the ramp switched on never steps.
  aout.values[2] = 30.0f;
  dout.states[0] = 1;
  EXPECT_EQ(step(12345, 224), "");
  EXPECT_EQ(dovu_State()->rampActive, 1);
  EXPECT_EQ(dovu_State()->rampStart, 12345u);
  EXPECT_EQ(step(12500, 224), "");

  // Rate 4: a degree a step. The marks lie at 27000, 42000, ... (the start's second was passed
  // with rate 0); several scans in one second take one step.
  aout.values[1] = 4.0f;
  struct Tick {
    uint32_t tick;
    uint16_t device;
    const char* frame;
  };
  const Tick up[] = {
      {26999, 224, ""},           {27000, 224, "02 a2 e1 00"}, {27200, 224, ""},
      {27999, 225, ""},           {42000, 225, "02 a2 e2 00"}, {42001, 225, ""},
      {57000, 226, "02 a2 e3 00"}, {72000, 227, "02 a2 e4 00"}, {87000, 228, "02 a2 e5 00"},
      {102000, 229, ""},          {117000, 229, ""},
  };
  for (const Tick& t : up) {
    SCOPED_TRACE(t.tick);
    EXPECT_EQ(step(t.tick, t.device), t.frame);
  }
  // 229 is 30 on the device, the end: stepping stops while the ramp stays active.
  EXPECT_EQ(dovu_State()->rampActive, 1);

  // A negative rate below a degree a step moves the device all the same: -2 takes two marks a
  // degree.
  aout.values[1] = -2.0f;
  aout.values[2] = 28.0f;
  const Tick down[] = {
      {132000, 229, ""}, {147000, 229, "02 a2 e4 00"}, {162000, 228, ""},
      {177000, 228, "02 a2 e3 00"}, {192000, 227, ""}, {207000, 227, ""},
  };
  for (const Tick& t : down) {
    SCOPED_TRACE(t.tick);
    EXPECT_EQ(step(t.tick, t.device), t.frame);
  }
  // Switching the ramp off stops it at once.
  dout.states[0] = 0;
  aout.values[2] = 10.0f;
  EXPECT_EQ(step(222000, 227), "");
  EXPECT_EQ(dovu_State()->rampActive, 0);
}

// A set point changed elsewhere during a ramp (a user, the front panel) is where the ramp goes
// on from; a frame in flight that the device has not taken yet is not such a change.
TEST_F(DovuHandlers, RampGoesOnFromASetPointChangedElsewhere) {
  DovuKind dout = dovu_Kind(CHAN_KIND_DO, {2});
  DovuKind aout = dovu_Kind(CHAN_KIND_AO, {0, 1, 2});
  initOutputs();
  scanOutputs(dout, aout, dovu_Device(224));
  aout.values[1] = 2.0f;  // half a degree a mark
  aout.values[2] = 60.0f;
  dout.states[0] = 1;
  auto step = [&](uint32_t tick, uint16_t device) {
    scan_Link().written.clear();
    scan_Link().tick = tick;
    scanOutputs(dout, aout, dovu_Device(device));
    return scan_Link().written.empty() ? std::string() : scan_Link().written[0];
  };
  EXPECT_EQ(step(5000, 224), "");              // 25.5
  EXPECT_EQ(step(20000, 224), "02 a2 e1 00");  // 26
  EXPECT_EQ(step(21000, 224), "");             // not taken yet: still the ramp's
  EXPECT_EQ(step(35000, 225), "");             // 26.5
  EXPECT_EQ(step(36000, 239), "");             // 40 from the front panel
  EXPECT_EQ(step(50000, 239), "");             // 40.5
  EXPECT_EQ(step(65000, 239), "02 a2 f0 00");  // 41
}

// Long ramps over injected ticks, both directions, several rates and scan periods: the device
// follows the ramp rate per minute, never faster, with one frame per whole degree it moves.
TEST_F(DovuHandlers, LongRampsFollowTheRateInBothDirections) {
  struct Case {
    float rate;       // degrees per minute
    uint32_t period;  // ms between scans
    int start, end;   // whole degrees; (end - start) is a whole number of steps
  };
  const Case cases[] = {
      {0.4f, 1000, 25, 27},  {0.4f, 200, 25, 27},   {-0.4f, 1000, 25, 23}, {-2.0f, 200, 25, 20},
      {-3.6f, 1000, 25, 16}, {4.0f, 200, 25, 30},   {10.0f, 1000, 25, 35}, {-6.0f, 2500, 30, 15},
      {1.2f, 700, 20, 23},   {0.7f, 1000, 20, 27},  {-0.7f, 300, -5, -12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " every " << c.period << " ms");
    dovu_Reset();
    DovuKind dout = dovu_Kind(CHAN_KIND_DO, {2});
    DovuKind aout = dovu_Kind(CHAN_KIND_AO, {0, 1, 2});
    int device = c.start;  // the controller's set point, whole degrees
    auto packet = [&] { return dovu_Device(static_cast<uint16_t>(device + 199)); };
    uint32_t tick = 4000000000u;  // the tick count wraps during the ramp
    scan_Link().tick = tick;
    initOutputs();
    scanOutputs(dout, aout, packet());
    aout.values[1] = c.rate;
    aout.values[2] = static_cast<float>(c.end);
    dout.states[0] = 1;
    const uint32_t start = tick + 333;
    const double stepSize = std::fabs(c.rate) / 4.0;
    const int dir = c.rate > 0 ? 1 : -1;
    const double minutes = std::abs(c.end - c.start) / std::fabs(c.rate);
    const uint32_t span = static_cast<uint32_t>(minutes * 60000) + 120000;
    int frames = 0;
    uint32_t reached = 0;
    for (uint32_t t = 0; t <= span; t += c.period) {
      scan_Link().tick = start + t;
      scan_Link().written.clear();
      const int before = device;
      scanOutputs(dout, aout, packet());
      for (const std::string& f : scan_Link().written) {
        std::string b = scan_Bytes(f);
        ASSERT_EQ(b[0] & 0x02, 0x02) << f;
        int sent = (static_cast<unsigned char>(b[2]) | static_cast<unsigned char>(b[3]) << 8) - 199;
        EXPECT_NE(sent, before) << "a frame without a change at " << t;
        EXPECT_EQ((sent - before) * dir > 0, true) << "against the ramp at " << t;
        device = sent;
        ++frames;
      }
      // Never ahead of the rate (the first step comes at the start), never behind by more than a
      // step and the degree not yet whole.
      // The marks count from the start's whole second.
      const double elapsed = t + start % 1000;
      const double ideal = c.start + dir * std::min(stepSize * 4.0 * elapsed / 60000.0, double(std::abs(c.end - c.start)));
      EXPECT_LE((device - ideal) * dir, stepSize + 1e-6) << "at " << t;
      EXPECT_GE((device - ideal) * dir, -stepSize - 1.0 - 1e-6) << "at " << t;
      if (device == c.end && !reached) reached = t;
    }
    EXPECT_EQ(device, c.end);
    EXPECT_LE(reached, static_cast<uint32_t>(minutes * 60000) + c.period) << "late at the end";
    // Below a degree a step every degree is a frame of its own; above it every step is one.
    const int steps = static_cast<int>(std::lround(std::abs(c.end - c.start) / stepSize));
    EXPECT_EQ(frames, stepSize < 1.0 ? std::abs(c.end - c.start) : steps);
  }
}

// A first pass stops a running ramp even when the reconfigured outputs have no "Ramp Active"
// or "Ramp Rate" channel left to clear it: the set point then stays with the device.
TEST_F(DovuHandlers, FirstPassStopsTheRampWithoutItsChannels) {
  DovuKind dout = dovu_Kind(CHAN_KIND_DO, {2});
  DovuKind aout = dovu_Kind(CHAN_KIND_AO, {0, 1, 2});
  initOutputs();
  scanOutputs(dout, aout, dovu_Device());
  aout.values[1] = 4.0f;
  aout.values[2] = 30.0f;
  dout.states[0] = 1;
  scan_Link().tick = 12345;
  scanOutputs(dout, aout, dovu_Device());
  ASSERT_EQ(dovu_State()->rampActive, 1);
  ASSERT_EQ(scan_Link().written, std::vector<std::string>{"02 a2 e1 00"});

  // Reconfigured: only the activation state and the set point are left.
  DovuKind dout2 = dovu_Kind(CHAN_KIND_DO, {0});
  DovuKind aout2 = dovu_Kind(CHAN_KIND_AO, {0});
  initOutputs();
  scan_Link().written.clear();
  scanOutputs(dout2, aout2, dovu_Device());
  EXPECT_EQ(dovu_State()->rampActive, 0);
  scan_Link().tick = 27000;  // a matching second
  scanOutputs(dout2, aout2, dovu_Device());
  EXPECT_TRUE(scan_Link().written.empty());
  EXPECT_EQ(aout2.values[0], 25.0f);
}

// Without a packet the inputs and AO fail; a device without a DO table has the packet read once
// per scan by the first handler that needs it.
TEST_F(DovuHandlers, PacketSourceAndFailures) {
  DovuKind ai = dovu_Kind(CHAN_KIND_AI, {1});
  DovuKind di = dovu_Kind(CHAN_KIND_DI, {0});
  DovuKind aout = dovu_Kind(CHAN_KIND_AO, {0});
  DovuKind dout = dovu_Kind(CHAN_KIND_DO, {0});

  // The DO read fails: -1 with the link's error, and nothing to decode after it.
  dovu_BeginScan(1);
  errno = 0;
  EXPECT_EQ(dovu_Scan(dovu_ScanDO, dout), -1);
  EXPECT_EQ(errno, 1460);
  EXPECT_EQ(dovu_State()->packetValid, 0);
  EXPECT_EQ(dovu_Scan(dovu_ScanAO, aout), -1);
  EXPECT_EQ(dovu_Scan(dovu_ScanAI, ai), -1);
  EXPECT_EQ(errno, 21);
  EXPECT_EQ(scan_Link().reads, 1);

  // No DO table: DI reads the packet, AI decodes the same one.
  scan_Link().packets = {scan_Packet({{0, 1}, {4, 0x00}, {5, 0x10}})};
  dovu_BeginScan(0);
  EXPECT_EQ(dovu_Scan(dovu_ScanDI, di), 0);
  EXPECT_EQ(dovu_Scan(dovu_ScanAI, ai), 0);
  EXPECT_EQ(scan_Link().reads, 2);
  EXPECT_EQ(di.states[0], 1u);
  EXPECT_EQ(ai.values[0], 150.0f);

  // A failed command write fails AO after the channels were updated.
  initOutputs();
  scanOutputs(dout, aout, dovu_Device());
  aout.values[0] = 40.0f;
  scan_Link().writeFails = 1;
  scan_Link().packets.push_back(dovu_Device());
  dovu_BeginScan(1);
  ASSERT_EQ(dovu_Scan(dovu_ScanDO, dout), 0);
  errno = 0;
  EXPECT_EQ(dovu_Scan(dovu_ScanAO, aout), -1);
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(aout.states[0], 0u);
  EXPECT_EQ(dovu_State()->command.request, DOVU_REQ_SETPOINT);
}

TEST_F(DovuHandlers, InitHandlersAndHooks) {
  EXPECT_EQ(dovu_Handlers[CHAN_KIND_AI].maximum, 16);
  EXPECT_EQ(dovu_Handlers[CHAN_KIND_DI].maximum, 8);
  EXPECT_EQ(dovu_Handlers[CHAN_KIND_AO].maximum, 8);
  EXPECT_EQ(dovu_Handlers[CHAN_KIND_DO].maximum, 8);
  EXPECT_EQ(dovu_Handlers[CHAN_KIND_CI].maximum, 0);
  errno = 0;
  EXPECT_EQ(dovu_Handlers[CHAN_KIND_CI].init(nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 50);
  EXPECT_EQ(dovu_Handlers[CHAN_KIND_CI].scan(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                             nullptr),
            0);
  EXPECT_EQ(dovu_PostInit(), 1);
  EXPECT_EQ(dovu_Nop(static_cast<DeviceRecord*>(nullptr)), 0);
}

TEST(DovuNames, ListsAndTheirEnds) {
  struct Case {
    uint8_t kind, index;
    const char* name;
  };
  const Case cases[] = {
      {0, 0, "Sensor Frequency"},
      {0, 5, "-5V Power Supply Voltage "},
      {0, 6, "Arbitary Value"},
      {0, 8, "Current in Amps Flowing to Sensor TED or Res HtrLow"},
      {0, 9, nullptr},
      {1, 2, "Tells if Activation State has been Manually Changed"},
      {1, 3, "Thermo or Cryo mode"},
      {1, 4, nullptr},
      {2, 0, "Temperature Setpoint"},
      {2, 2, "Ramp End SetPoint"},
      {2, 3, nullptr},
      {3, 2, "Ramp Active"},
      {3, 3, nullptr},
      {3, 255, nullptr},
      {4, 0, nullptr},
      {5, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.index));
    const char* n = dovu_ValueTypeName(c.kind, c.index);
    if (c.name)
      EXPECT_STREQ(n, c.name);
    else
      EXPECT_EQ(n, nullptr);
  }
  const size_t lengths[] = {9, 4, 3, 3};
  for (int k = 0; k < 4; ++k) {
    size_t n = 0;
    while (ValueTypeNames[k][n]) ++n;
    EXPECT_EQ(n, lengths[k]);
  }
}

// The DOVU device layer: the per-kind handlers that turn the controller's status packet into
// channel states and values and turn changed output channels into one command frame per scan,
// the device hooks of initialisation, and the value-type names.
//
// The controller streams packets on its own. In every scan the DO handler reads the next one
// (it runs first), the AO handler sends the frame when a request bit was set, and the input
// handlers decode the same packet. A device without a DO table has its packet read by the first
// handler of the scan that needs it instead (dovu_BeginScan), so monitoring-only devices scan.
//
// The handlers reach the line and the tick count through a small link table, so that the
// serial port can be replaced by a packet source of the tests.
#pragma once

#include "framework/config/chanrec.h"
#include "scanner/dovu_names.h"
#include "scanner/dovu_protocol.h"

#include <cstddef>
#include <cstdint>

struct DeviceRecord;

// Channels served per kind (AI, DI, AO, DO, CI).
constexpr uint16_t DOVU_MAX_AI = 16;
constexpr uint16_t DOVU_MAX_DI = 8;
constexpr uint16_t DOVU_MAX_AO = 8;
constexpr uint16_t DOVU_MAX_DO = 8;
constexpr uint16_t DOVU_MAX_CI = 0;
constexpr int DOVU_KINDS = 5;

// State-word bits the handlers touch.
constexpr uint32_t DOVU_STATE_BIT = 0x1;
constexpr uint32_t DOVU_STATE_INVALID = 0x20;

// Value types of the outputs.
constexpr uint8_t DOVU_AO_SETPOINT = 0;
constexpr uint8_t DOVU_AO_RAMP_RATE = 1;
constexpr uint8_t DOVU_AO_RAMP_END = 2;
constexpr uint8_t DOVU_DO_ACTIVATION = 0;
constexpr uint8_t DOVU_DO_MODE = 1;
constexpr uint8_t DOVU_DO_RAMP_ACTIVE = 2;

// The ramp steps once at every 15-second mark from its start, by a quarter of the rate per
// minute, on a running value of its own; the device is sent the whole degree that value reached.
constexpr uint32_t DOVU_RAMP_PERIOD_S = 15;
constexpr uint32_t DOVU_RAMP_PERIOD_MS = DOVU_RAMP_PERIOD_S * 1000;

// config: the 704-byte DeviceConfig. Init handlers return 0 or -1.
typedef int (*DovuInitHandler)(const uint8_t* config, uint16_t count, const ChannelRecord* records);
// Scan handlers get the scan cycle's working arrays of the kind (states, and values for the
// analogue kinds, else NULL) and its previous arrays (what the last scan published); they
// return 0, 2 when there is no new data, or -1 with errno.
typedef int (*DovuScanHandler)(const uint8_t* config, uint16_t count, const ChannelRecord* records,
                               uint32_t* states, float* values, const uint32_t* prevStates,
                               const float* prevValues);

struct DeviceHandlers {
  uint16_t maximum;  // channels served
  DovuInitHandler init;
  DovuScanHandler scan;
};
// Indexed by ChannelKind 0..4.
extern const DeviceHandlers dovu_Handlers[DOVU_KINDS];

// The no-operation handlers and hooks: 0 and nothing else. The init form also serves as the
// counter-reset hook (DeviceConfig, CI count, CI records), the record form as the
// path-description hook.
int dovu_Nop(const uint8_t* config, uint16_t count, const ChannelRecord* records);
int dovu_Nop(const uint8_t* config, uint16_t count, const ChannelRecord* records, uint32_t* states,
             float* values, const uint32_t* prevStates, const float* prevValues);
int dovu_Nop(DeviceRecord* device);

// First pass of the outputs after the next scan of AO / DO.
int dovu_InitAO(const uint8_t* config, uint16_t count, const ChannelRecord* records);
int dovu_InitDO(const uint8_t* config, uint16_t count, const ChannelRecord* records);
// Counter inputs are not served: -1 with errno 50 (not supported), so that the initialisation's
// report names a reason.
int dovu_InitFail(const uint8_t* config, uint16_t count, const ChannelRecord* records);

int dovu_ScanDO(const uint8_t* config, uint16_t count, const ChannelRecord* records,
                uint32_t* states, float* values, const uint32_t* prevStates,
                const float* prevValues);
int dovu_ScanAO(const uint8_t* config, uint16_t count, const ChannelRecord* records,
                uint32_t* states, float* values, const uint32_t* prevStates,
                const float* prevValues);
int dovu_ScanDI(const uint8_t* config, uint16_t count, const ChannelRecord* records,
                uint32_t* states, float* values, const uint32_t* prevStates,
                const float* prevValues);
int dovu_ScanAI(const uint8_t* config, uint16_t count, const ChannelRecord* records,
                uint32_t* states, float* values, const uint32_t* prevStates,
                const float* prevValues);

// After-initialisation hook: 1.
int dovu_PostInit();

// Called by the scan cycle before the handlers of every pass: forgets the last packet and the
// frame. With withDO 0 (the device has no DO table) the first AO, DI or AI handler of the pass
// reads the packet itself; with a DO table the DO handler reads it, as always.
void dovu_BeginScan(int withDO);

// --- Value-type names: one list shared with the plug-ins (scanner/dovu_names.h) ---------------

// --- The line and the clock ----------------------------------------------------------------------
// read: exactly length bytes of the next packet, 0 or -1 with errno; write: all bytes, 0 or -1;
// tick: the millisecond tick count.
struct DovuLink {
  int (*read)(void* buffer, uint32_t length);
  int (*write)(const void* bytes, uint32_t length);
  uint32_t (*tick)();
};
// Installs a link (copied); NULL puts the serial link (comm_Read, comm_Write) and the system
// tick back.
void dovu_SetLink(const DovuLink* link);

// --- For tests ------------------------------------------------------------------------------------
// The module state of the handlers, for tests that look behind a scan.
struct DovuState {
  DovuStatusPacket packet;
  int packetValid;
  DovuCommand command;   // request bits and set point code being built
  uint16_t setPointCode;
  int firstAO;
  int firstDO;
  int rampActive;
  uint32_t rampStart;
  float rampRate;
  float rampEnd;
  int withDO;
  // The running ramp: taken from the device's set point at the ramp's first AO scan.
  int rampRunning;
  double rampValue;       // where the ramp stands, in degrees
  int32_t rampSent;       // the whole degree last sent (or found on the device)
  int32_t rampSeen;       // the device's set point at the last scan
  uint32_t rampNextMark;  // tick of the next 15-second mark
};
const DovuState* dovu_State();
// Back to the state at process start.
void dovu_Reset();

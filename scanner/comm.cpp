#include "scanner/comm.h"

#include "framework/chan/stats.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "platform/winerr.h"
#include "scanner/debug.h"
#include "scanner/dovu_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr uint16_t kPort = 0;  // every count goes to statistics port 0
constexpr uint32_t kTraceReadBytes = 24;
constexpr uint32_t kTraceWriteBytes = 4;

int g_port = OS_INVALID_PORT;
uint32_t g_open_delay_ms = COMM_OPEN_DELAY_MS;
uint32_t g_byte_us = 0;  // wire time of a byte on the open port

void comm_SleepUs(uint64_t us) {
  if (us == 0) return;
  timespec t{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
  while (nanosleep(&t, &t) < 0 && errno == EINTR) {
  }
}

void comm_Sleep(uint32_t ms) { comm_SleepUs(uint64_t{ms} * 1000u); }

// The wire time of one byte at the port's setting: start bit, data bits, parity, stop bits.
uint32_t comm_ByteUs(const OsPortState& s) {
  uint32_t bits = 1 + s.byte_size + (s.parity != OS_NOPARITY ? 1 : 0) +
                  (s.stop_bits == OS_ONESTOPBIT ? 1 : 2);
  return s.baud ? static_cast<uint32_t>((uint64_t{bits} * 1000000u + s.baud - 1) / s.baud) : 0;
}

void comm_TraceCode(const char* format, uint32_t code) {
  char line[64];
  snprintf(line, sizeof line, format, static_cast<int>(code));
  dbg_Print(line);
}

// "Received"/"Sent" and " %02x" for each of the first `max` bytes.
void comm_TraceBytes(const char* what, const uint8_t* bytes, uint32_t length, uint32_t max) {
  std::string line = what;
  char group[4];
  for (uint32_t i = 0; i < length && i < max; ++i) {
    snprintf(group, sizeof group, " %02x", bytes[i]);
    line += group;
  }
  line += "\r\n";
  dbg_Print(line.c_str());
}

// Ends an open attempt: the handle closed, the port left closed, the code in errno.
int comm_FailOpen(int port, uint32_t code) {
  if (port != OS_INVALID_PORT) os_PortClose(port);
  return os_Fail(code);
}

// A line that failed while reading: n bytes counted (the requested count, even when fewer came),
// one receive communication error.
int comm_FailRead(uint32_t code, uint32_t n) {
  if (n) stats_RxBytes(kPort, n);
  stats_RxCommErrors(kPort, 1);
  return os_Fail(code);
}

int comm_Timeout() {
  stats_RxTimeouts(kPort, 1);
  dbg_Print("Timeout - device not responding\r\n");
  return os_Fail(winerr::TIMEOUT);
}

}  // namespace

void comm_SetOpenDelayMs(uint32_t ms) { g_open_delay_ms = ms; }

int comm_IsOpen() { return g_port != OS_INVALID_PORT ? 1 : 0; }

void comm_Close() {
  if (g_port == OS_INVALID_PORT) return;
  OsErrorKeeper keep;
  os_PortClose(g_port);
  g_port = OS_INVALID_PORT;
}

int comm_Open(const char* name) {
  comm_Close();
  std::string path = std::string("\\\\.\\") + (name ? name : "");
  int port = os_PortOpen(path.c_str());
  if (port < 0) {
    uint32_t code = os_GetLastError();
    comm_TraceCode("Open Port Error %d\r\n", code);
    return comm_FailOpen(OS_INVALID_PORT, code);
  }
  // The controller may be mid-packet: let it settle, then start from empty queues.
  if (g_open_delay_ms) comm_Sleep(g_open_delay_ms);
  os_PortPurge(port, OS_PURGE_TXCLEAR);
  os_PortPurge(port, OS_PURGE_RXCLEAR);

  OsPortState state;
  if (os_PortGetState(port, &state) < 0) {
    uint32_t code = os_GetLastError();
    comm_TraceCode("GetCommState Error %d\r\n", code);
    return comm_FailOpen(port, code);
  }
  // Parity stays as the port reports it; no flow control of either kind.
  state.baud = COMM_BAUD;
  state.byte_size = 8;
  state.stop_bits = OS_ONESTOPBIT;
  state.dtr = 1;
  state.rts = 1;
  state.rts_cts_flow = 0;
  state.xon_xoff = 0;
  if (os_PortSetState(port, &state) < 0) {
    uint32_t code = os_GetLastError();
    comm_TraceCode("SetCommState Error %d\r\n", code);
    return comm_FailOpen(port, code);
  }
  g_port = port;
  g_byte_us = comm_ByteUs(state);
  return 0;
}

int comm_Read(void* buffer, uint32_t length) {
  uint8_t* buf = static_cast<uint8_t*>(buffer);
  if (length) memset(buf, 0, length);
  if (g_port == OS_INVALID_PORT || length == 0) return comm_Timeout();

  uint32_t start = os_TickCount();
  // The line is checked once per read; a hang-up later on still ends the wait for input.
  uint32_t errors = 0;
  OsPortStatus status{};
  if (os_PortClearError(g_port, &errors, &status) < 0) return comm_FailRead(os_GetLastError(), 0);
  uint32_t queued = status.in_queue;
  uint32_t have = 0;
  for (;;) {
    uint32_t spent = os_TickCount() - start;  // wraps with the tick count
    if (spent >= COMM_READ_LIMIT_MS) return comm_Timeout();
    uint32_t n = queued < length - have ? queued : length - have;
    if (n == 0) {
      // Nothing waiting: sleep in poll for the time that remains instead of asking again.
      int r = os_PortWaitInput(g_port, COMM_READ_LIMIT_MS - spent);
      if (r < 0) return comm_FailRead(os_GetLastError(), 0);
      if (os_PortInQueue(g_port, &queued) < 0) return comm_FailRead(os_GetLastError(), 0);
      if (r > 0 && queued > 0 && queued < length - have) {
        // The packet has started to come: the rest needs its time on the wire. One sleep for
        // it costs one wake-up where waking for each byte would cost one a byte; a byte's time
        // more covers the far end's own pacing, so that the sleep is seldom too short.
        uint32_t spent_now = os_TickCount() - start;
        uint32_t left = spent_now < COMM_READ_LIMIT_MS ? COMM_READ_LIMIT_MS - spent_now : 0;
        uint64_t us = uint64_t{length - have - queued + 1} * g_byte_us;
        if (us > uint64_t{left} * 1000u) us = uint64_t{left} * 1000u;
        comm_SleepUs(us);
        if (os_PortInQueue(g_port, &queued) < 0) return comm_FailRead(os_GetLastError(), 0);
      }
      continue;
    }
    uint32_t got = 0;
    if (os_PortRead(g_port, buf + have, n, 0, &got) < 0) return comm_FailRead(os_GetLastError(), n);
    if (got < n) return comm_FailRead(winerr::READ_FAULT, n);
    stats_RxBytes(kPort, n);
    have += n;
    queued -= n;
    if (have < length) continue;
    if (!dovu_FramingOk(buf, length)) {
      stats_RxCrcErrors(kPort, 1);
      dbg_Print("Incorrect Packet Framing\r\n");
      return os_Fail(winerr::CRC);
    }
    comm_TraceBytes("Received", buf, length, kTraceReadBytes);
    stats_RxPackets(kPort, 1);
    return 0;
  }
}

int comm_Write(const void* bytes, uint32_t length) {
  if (g_port == OS_INVALID_PORT) {
    stats_TxErrors(kPort, 1);
    return os_Fail(winerr::INVALID_HANDLE);
  }
  // What the controller sent before the command is stale once the command is out.
  os_PortPurge(g_port, OS_PURGE_TXCLEAR);
  os_PortPurge(g_port, OS_PURGE_RXCLEAR);
  uint32_t written = 0;
  if (os_PortWrite(g_port, bytes, length, COMM_WRITE_LIMIT_MS, &written) < 0 || written != length) {
    uint32_t code = os_GetLastError();
    if (code == 0) code = winerr::WRITE_FAULT;
    stats_TxErrors(kPort, 1);
    return os_Fail(code);
  }
  comm_TraceBytes("Sent", static_cast<const uint8_t*>(bytes), length, kTraceWriteBytes);
  if (length) stats_TxBytes(kPort, length);
  stats_TxPackets(kPort, 1);
  return 0;
}

int scan_OpenPort(const DeviceRecord* rec) {
  if (!rec) return os_Fail(winerr::INVALID_PARAMETER);
  const char* field = reinterpret_cast<const char*>(rec->config) + COMM_PORT_NAME_OFFSET;
  char name[COMM_PORT_NAME_SIZE + 1] = {};
  memcpy(name, field, strnlen(field, COMM_PORT_NAME_SIZE));
  return comm_Open(name);
}

int scan_ClosePort() {
  comm_Close();
  return 0;
}

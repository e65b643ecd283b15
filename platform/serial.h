// Serial ports ("\\.\COM3") as KESTRAVA_DEVICE_DIR/COM3, a link to the real tty (a udev rule or
// ln -s makes it). The calls stand in for CreateFile, Get/SetCommState, PurgeComm, ClearCommError,
// ReadFile and WriteFile on a port; failures return -1 with the Windows number in errno and in the
// last error. Waits use poll, never a spin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int OS_INVALID_PORT = -1;

// Parity and stop bits numbered as the DCB numbers them.
constexpr uint8_t OS_NOPARITY = 0;
constexpr uint8_t OS_ODDPARITY = 1;
constexpr uint8_t OS_EVENPARITY = 2;
constexpr uint8_t OS_MARKPARITY = 3;
constexpr uint8_t OS_SPACEPARITY = 4;
constexpr uint8_t OS_ONESTOPBIT = 0;
constexpr uint8_t OS_ONE5STOPBITS = 1;  // a tty has none: taken as two
constexpr uint8_t OS_TWOSTOPBITS = 2;

// PurgeComm flags.
constexpr uint32_t OS_PURGE_TXABORT = 0x1;
constexpr uint32_t OS_PURGE_RXABORT = 0x2;
constexpr uint32_t OS_PURGE_TXCLEAR = 0x4;
constexpr uint32_t OS_PURGE_RXCLEAR = 0x8;

// ClearCommError error flags (reported once, as the line's counters grew since the last call).
constexpr uint32_t OS_CE_RXOVER = 0x1;    // receive buffer overflow
constexpr uint32_t OS_CE_OVERRUN = 0x2;   // character lost by the UART
constexpr uint32_t OS_CE_RXPARITY = 0x4;
constexpr uint32_t OS_CE_FRAME = 0x8;
constexpr uint32_t OS_CE_BREAK = 0x10;

constexpr uint32_t OS_PORT_INFINITE = 0xFFFFFFFFu;

// The line settings a port can be given (the fields of a DCB that a tty can honour).
// The line is always raw and binary: no echo, no character translation, receiver on, modem
// control lines not required (CLOCAL).
struct OsPortState {
  uint32_t baud;       // any rate (termios2 BOTHER), e.g. 28800
  uint8_t byte_size;   // 5..8
  uint8_t parity;      // OS_*PARITY
  uint8_t stop_bits;   // OS_ONESTOPBIT, OS_TWOSTOPBITS
  uint8_t dtr;         // 1: raise DTR (where the device has modem lines)
  uint8_t rts;         // 1: raise RTS (unless rts_cts_flow)
  uint8_t rts_cts_flow;  // 1: hardware flow control (fOutxCtsFlow with RTS handshake)
  uint8_t xon_xoff;    // 1: software flow control both ways (fOutX, fInX)
};

// Queue status of ClearCommError.
struct OsPortStatus {
  uint32_t in_queue;   // bytes waiting to be read
  uint32_t out_queue;  // bytes not yet sent
};

// The device folder (KESTRAVA_DEVICE_DIR, default /dev), made absolute at first use.
const std::string& os_DeviceDir();

// The file of a port name: "\\.\COM3" or "COM3" is DEVICE_DIR/COM3. The name must be one plain
// name (not empty, ".", "..", no '/', '\' or control bytes): else -1 with 123 (ERROR_INVALID_NAME).
int os_PortPath(const char* name, std::string* out);

// One serial port of the device folder: its name ("COM3") and the real device the name stands for
// ("/dev/ttyUSB0", the link's target with every link resolved).
struct OsPortEntry {
  std::string name;
  std::string device;
};

// The ports of the device folder, as the system's list of serial ports: every entry named "COM"
// followed by digits whose target is a character device, in byte order of the names. A dangling
// link (an unplugged adapter), a regular file or a folder is not a port. The devices are never
// opened: opening a tty raises DTR, which can reset the far end. 0, or -1 with the Windows number
// when the folder cannot be read.
int os_PortList(std::vector<OsPortEntry>* out);

// Opens a port for reading and writing, for this process alone (flock: another open of the same
// tty that also locks fails with 5, ERROR_ACCESS_DENIED, as Windows refuses a port in use).
// A missing port fails with 2, a file that is not a tty with 1 (ERROR_INVALID_FUNCTION).
// Returns the port handle or -1.
int os_PortOpen(const char* name);
// Closes a port; 0, or -1 with 6 for a handle that is not open.
int os_PortClose(int port);

// GetCommState / SetCommState. dtr and rts read back as 0 where the device has no modem lines.
int os_PortGetState(int port, OsPortState* state);
int os_PortSetState(int port, const OsPortState* state);

// PurgeComm: the TX flags drop what is not yet sent, the RX flags what is not yet read.
int os_PortPurge(int port, uint32_t flags);

// ClearCommError: error flags since the last call (0 where the device keeps no counters, as a
// pseudo-terminal) and the queue sizes. A line that was hung up fails with 31 (ERROR_GEN_FAILURE).
int os_PortClearError(int port, uint32_t* errors, OsPortStatus* status);

// The bytes waiting to be read, without the error and line checks of os_PortClearError: for a
// reader that has checked the line once and now only looks whether the rest has come.
// 0, or -1 with errno.
int os_PortInQueue(int port, uint32_t* in_queue);

// Waits until bytes are waiting or timeout_ms passed: 1 bytes waiting, 0 time-out, -1 error
// (31 for a line that was hung up).
int os_PortWaitInput(int port, uint32_t timeout_ms);

// ReadFile with a total time-out: collects bytes until length bytes are in or timeout_ms passed
// (0: takes only what is waiting now and never blocks; OS_PORT_INFINITE: no limit). Returns 0 with
// *got (less than length after a time-out, as ReadFile then returns), or -1 when the line failed,
// with *got holding what was read before.
int os_PortRead(int port, void* buf, uint32_t length, uint32_t timeout_ms, uint32_t* got);

// WriteFile: writes all bytes, waiting for room up to timeout_ms in all. 0 when all were written;
// -1 with *written holding the bytes that went out (1460 when the time ran out).
int os_PortWrite(int port, const void* buf, uint32_t length, uint32_t timeout_ms,
                 uint32_t* written);

// Line settings of any tty descriptor, as the far end sees them (tests, the controller simulator),
// and raw_flags (when not NULL) telling what keeps the line from being raw; and the setting of them
// on any tty descriptor (the simulator's own end of its pseudo-terminal).
int os_PortStateOfFd(int fd, OsPortState* state, uint32_t* raw_flags);
int os_PortSetStateOfFd(int fd, const OsPortState* state);
// raw_flags bits: what keeps a line from being raw.
constexpr uint32_t OS_LINE_ECHO = 0x1;     // ECHO or ECHONL
constexpr uint32_t OS_LINE_ICANON = 0x2;   // canonical input
constexpr uint32_t OS_LINE_ISIG = 0x4;     // signal characters
constexpr uint32_t OS_LINE_OPOST = 0x8;    // output processing
constexpr uint32_t OS_LINE_ITRANS = 0x10;  // input translation or stripping (ICRNL, INLCR, ISTRIP...)
constexpr uint32_t OS_LINE_NOREAD = 0x20;  // receiver off (no CREAD)

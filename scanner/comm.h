// The serial link to the DOVU controller: one module-wide port, opened and configured for the
// controller's line (28800 baud, 8 data bits, one stop bit, parity as the port has it, raw, DTR
// and RTS raised, no flow control), fixed-length reads with a 2000 ms limit and a framing check,
// and command writes. Every byte, packet, time-out and error is counted on port 0 of the
// communication statistics and traced in the debug trace.
//
// The controller sends its packets on its own; a read takes the next `length` bytes in the
// receive queue and never searches for a packet start. Alignment comes from the purges: opening
// the port and every command write empty the receive queue, and a failed read makes the caller
// re-open the port. The server's scan rate should therefore be at least the controller's packet
// rate, or packets queue up and the published values fall behind.
//
// Reads wait with poll for the time that remains, never spinning. Failures return -1 with errno
// and the thread's last error set to the Windows number: 1460 for a time-out, 23 (ERROR_CRC)
// for a framing error, 6 for a write on a closed port, 31 for a line that was hung up, the
// port's own error otherwise. The port stays open after read and write failures.
//
// Used by the scanner's main thread only.
#pragma once

#include "framework/shm/directory.h"

#include <cstdint>

constexpr uint32_t COMM_BAUD = 28800;
constexpr uint32_t COMM_READ_LIMIT_MS = 2000;   // a read fails when length bytes took longer
constexpr uint32_t COMM_OPEN_DELAY_MS = 1000;   // the wait after opening, before the purges
constexpr uint32_t COMM_WRITE_LIMIT_MS = 2000;  // a write that cannot go out by then fails
constexpr uint32_t COMM_PORT_NAME_SIZE = 6;     // "Com Port" of the DeviceConfig
constexpr uint32_t COMM_PORT_NAME_OFFSET = 4;   // in the DeviceConfig (byte 64 of the record)

// Opens and configures the port named `name` ("COM3": the device "\\.\COM3", which is
// KESTRAVA_DEVICE_DIR/COM3), closing a port that is open. 0, or -1 (the port stays closed) after
// the trace "Open Port Error %d", "GetCommState Error %d" or "SetCommState Error %d". A port
// that another process holds fails with 5.
int comm_Open(const char* name);
// Closes the port if it is open.
void comm_Close();
// 1 while a port is open.
int comm_IsOpen();
// Reads exactly `length` bytes (the buffer is zero-filled first). 0 when they arrived within the
// limit, with bytes 14 and 15 being 0xAF 0x3F when length is 16 or more; the trace "Received"
// with the first 24 bytes. A framing error takes the bytes and fails. A closed port or silence
// fails after the limit, traced "Timeout - device not responding".
int comm_Read(void* buffer, uint32_t length);
// Purges both queues, then writes the bytes; 0 when all went out, traced "Sent" with the first
// 4 bytes.
int comm_Write(const void* bytes, uint32_t length);

// The wait after opening (COMM_OPEN_DELAY_MS unless set): a setting for test programs, which
// need not give a real controller time to settle.
void comm_SetOpenDelayMs(uint32_t ms);

// The scanner's wrappers: opens the port named in the device's DeviceConfig ("Com Port", at
// most 6 characters up to its first zero byte), and closes it (always 0).
int scan_OpenPort(const DeviceRecord* rec);
int scan_ClosePort();

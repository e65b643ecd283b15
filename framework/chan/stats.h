// Communication statistics: counters of bytes, packets, time-outs and errors per port, published
// as the channels of the device's diagnostics table (ten channels per port, channel number =
// port x 10 + row + 1):
//
//   row 0 ST  DO  "ENABLED"/"DISABLED"  1 while the port has seen traffic since start or reset
//   row 1 RS  DO  "RESET"/"NORESET"     push button: 1 zeroes the port's counters
//   rows 2..9 RB RP RT RE RC TB TP TE   AO counters (receive bytes, packets, time-outs, comm
//                                       errors, CRC errors; transmit bytes, packets, errors)
//
// Port 0 carries the totals of all ports. Publishing happens at stats_Init, at each counted
// event and at stats_Shutdown; the first publish writes every channel, later ones only when a
// value changed, so a press of RS takes effect at the next counted event. The press is handled
// before the status is derived: that publish shows RS 0, ST 0 and the zeroed counters.
//
// Without a diagnostics table (or with one that has not 8 bytes per channel or fewer than ten
// channels) statistics stay off and every call does nothing. A re-initialisation that fails
// keeps the statistics that were in force.
//
// Locks: the statistics lock, then the diagnostics table's configuration section (released
// before the value writers take the data and event sections). errno and the thread's last error
// are left as they were by every call.
#pragma once

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"

#include <cstdint>

constexpr uint32_t STATS_ROWS = 10;      // channels per port
constexpr uint32_t STATS_PORT_NAME_SIZE = 20;

// Counter index of stats_Add (row + 1).
constexpr int STATS_RX_BYTES = 3;
constexpr int STATS_RX_PACKETS = 4;
constexpr int STATS_RX_TIMEOUTS = 5;
constexpr int STATS_RX_COMM_ERRORS = 6;
constexpr int STATS_RX_CRC_ERRORS = 7;
constexpr int STATS_TX_BYTES = 8;
constexpr int STATS_TX_PACKETS = 9;
constexpr int STATS_TX_ERRORS = 10;

// Sets the diagnostics table `code` (two characters) up for the device: its channel records,
// fresh counters (port 0's status from the device's running flag), and one publish of every
// channel. The port name in the ST texts comes from the driver's extension library
// (Ex_Get_Config_Port); a library is looked for only for a driver code of letters, digits, '_'
// and '-'. 0 when statistics are on; -1 when they stay as they were (off at a first call).
int stats_Init(const DeviceRecord* rec, const char* code);

// Adds n to counter `index` (3..10) of the port, marks the port active, adds to port 0's totals
// and publishes. A port at or beyond the table's ports, or another index, is ignored.
void stats_Add(uint16_t port, uint32_t n, int index);
void stats_RxBytes(uint16_t port, uint32_t n);
void stats_RxPackets(uint16_t port, uint32_t n);
void stats_RxTimeouts(uint16_t port, uint32_t n);
void stats_RxCommErrors(uint16_t port, uint32_t n);
void stats_RxCrcErrors(uint16_t port, uint32_t n);
void stats_TxBytes(uint16_t port, uint32_t n);
void stats_TxPackets(uint16_t port, uint32_t n);
void stats_TxErrors(uint16_t port, uint32_t n);

// Publishes status, reset buttons and counters (everything on the first call after stats_Init,
// afterwards only when something changed).
void stats_Publish();

// Fills the port's ten channel records (records[0..9]) for the name text (a driver code) and
// device number d, with the current port name in row 0's state texts.
void stats_MakeChannels(const char* text, uint16_t d, uint16_t port, ChannelRecord* records);

// Marks every port inactive, publishes, and switches statistics off. Nothing when off.
void stats_Shutdown();

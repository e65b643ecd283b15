// Channel value writers and readers.
//
// Any process may set output channels of a channel table. The table's evaluation kind
// (tbl_Kind) decides what a write does: kind 1 tables are evaluated by the writer itself
// (alarm, warning, event and significant-change bits, alarm messages and logger counts in one
// event batch, then the readers are notified); for any other kind the writer stores the values
// and posts CMD_OUTPUTS_CHANGED (305) to the table's owner, which evaluates them in its scan.
//
// Channels are 1-based, first..last inclusive; values[0] belongs to channel first. A range with
// first above last writes nothing but still locks, notifies or posts. Only output records of
// the matching type are touched (DO for the digital writers, AO for the analogue ones).
//
// Every operation returns 0, or -1 with nothing locked or written when the table has no data
// section, first or last is 0 or above the channel count, the data header's count and bytes
// per channel do not fit its section, or the configuration section is missing or too small
// for the count (errno 0 for all of these), or when the table lock cannot be taken (its errno).
// The analogue writers also need 8 bytes per channel.
#pragma once

#include <cstdint>

// Notification mode of kind-1 writes: 0 notifies every reader (shm_Notify), any other value
// every reader but this process (shm_NotifyOthers). Both 0 at start; process-wide.
void chan_SetDigitalNotify(int mode);
void chan_SetAnalogNotify(int mode);

// force: evaluate even unchanged channels; lock: take the data section's table lock for the
// write (without it the caller holds it). computer and user name the sender in alarm messages.
// A digital value uses its bit 0.
int chan_WriteDigitalOutputs(int force, int lock, const char* table, uint16_t first,
                             uint16_t last, const uint32_t* values, const char* computer,
                             const char* user);
int chan_PutDigitalOutputs(const char* table, uint16_t first, uint16_t last,
                           const uint32_t* values);
int chan_PutDigitalOutputsAs(const char* table, uint16_t first, uint16_t last,
                             const uint32_t* values, const char* computer, const char* user);
int chan_ForceDigitalOutputs(const char* table, uint16_t first, uint16_t last,
                             const uint32_t* values);
int chan_PutDigitalOutputsNoLock(const char* table, uint16_t first, uint16_t last,
                                 const uint32_t* values);

int chan_WriteAnalogOutputs(int force, int lock, const char* table, uint16_t first,
                            uint16_t last, const float* values, const char* computer,
                            const char* user);
int chan_PutAnalogOutputs(const char* table, uint16_t first, uint16_t last, const float* values);
int chan_PutAnalogOutputsAs(const char* table, uint16_t first, uint16_t last,
                            const float* values, const char* computer, const char* user);
int chan_ForceAnalogOutputs(const char* table, uint16_t first, uint16_t last,
                            const float* values);
int chan_PutAnalogOutputsNoLock(const char* table, uint16_t first, uint16_t last,
                                const float* values);

// The debug counters' variant: 1 <= first <= last <= count; every analogue output of the range
// is evaluated (unforced, invalid bits ignored), kind 1 notifies all but this process, other
// kinds are posted nothing, no request records are written.
int chan_UpdateAnalogOutputs(const char* table, int first, int last, const float* values);

// Copies the raw 32-bit values of channels first..last under the table lock (f32 bits: the
// caller converts with bit_cast). -1 as above, also when first > last or the table holds no
// values (4 bytes per channel).
int chan_GetValues(const char* table, uint16_t first, uint16_t last, uint32_t* out);

/*
 * Collects what one pass over a channel table changed and passes it on to loggers, the
 * derived-value processor and the alarm processor. evt_Begin locks the event section and fills the
 * shared g_batch; the counting calls then look up watch bits in that section and raise counters,
 * while the batch senders write their alarm messages at once. evt_End turns the counters into
 * logger commands, unlocks, and posts the table code if a derived change was counted. The
 * unbatched senders share the cached alarm mailslot handle with the batch senders but close it
 * after their message. Both mailslot handles are cached, and a failed or short write drops them so
 * that a later call opens them anew.
 */
#include "framework/chan/alarm.h"

#include "framework/cmd/cmd.h"
#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/util.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <cassert>
#include <cerrno>
#include <cstring>

namespace {

// One batch per process, run by one thread (the batch state is deliberately unguarded).
struct Batch {
  bool open = false;
  // Two characters without a terminator, so this may go to put_code, which reads no further, but
  // not to a string function.
  char code[2] = {0, 0};
  uint16_t count = 0;
  void* event = nullptr;                 // event section base, locked while open
  const unsigned char* rows = nullptr;   // event section + 128
  uint32_t length = 0;                   // bytes of rows that lie inside the user data
  uint16_t stride = 0;                   // count >> 3, as the server lays the rows out
  uint32_t derived = 0;
  uint32_t counted = 0;                  // highest logger count seen while open
  // Both counter arrays are zero between batches: evt_Begin relies on evt_End having cleared them.
  uint32_t changes[EVT_MAX_LOGGERS] = {};
  uint32_t deadbands[EVT_MAX_LOGGERS] = {};
};
Batch g_batch;

struct AlarmSlot {
  bool tried = false;
  int handle = -1;
};
AlarmSlot g_alarm;

struct DerivedSlot {
  int handle = -1;
  bool failed = false;   // the last bounded open failed at fail_tick
  uint32_t fail_tick = 0;
  uint32_t retry_ms = EVT_DERIVED_RETRY_MS;
};
DerivedSlot g_derived;

// The user data length of a locked table, clamped to what is mapped.
uint32_t user_length(const void* base) { return shm_UserLength(base); }

// Bit ch of event row `row`; a bit outside the event section's user data counts as clear.
bool row_bit(uint32_t row, uint16_t ch) {
  // Worked in 64 bits so that a large row cannot wrap back into range. With stride 8, row 3 and
  // channel 10 give byte 3 * 8 + 1 = 25 and mask 0x80 >> 2 = 0x20: channel 0 is the top bit of its
  // byte.
  uint64_t byte = uint64_t{row} * g_batch.stride + (ch >> 3);
  if (byte >= g_batch.length) return false;
  return (g_batch.rows[byte] & (0x80u >> (ch & 7))) != 0;
}

bool running(const char* name) {
  const ProcessorEntry* p = shm_FindDataProcessor(name);
  return p && reinterpret_cast<const unsigned char*>(p)[offsetof(ProcessorEntry, running)] != 0;
}

// Bounded copy of a caller's NUL-terminated name into a zeroed field of `size` bytes.
void put_name(unsigned char* dst, size_t size, const char* s) {
  // At most size - 1 bytes are copied, so the zero already in the last byte ends the name: a
  // 20-character computer name keeps its first 15.
  if (s) memcpy(dst, s, strnlen(s, size - 1));
}

// Copies at most two code characters; a NUL ends the copy.
void put_code(unsigned char* dst, const char* code) {
  if (!code) return;
  dst[0] = static_cast<unsigned char>(code[0]);
  // The second character is read only after a non-NUL first one; an empty string may be a single
  // byte long.
  if (code[0]) dst[1] = static_cast<unsigned char>(code[1]);
}

// Starts zeroed, and the put_ helpers write just the bytes they have. Padding, unused text and
// name terminators rest on that, so use a fresh Message for each send.
struct Message {
  unsigned char b[ALM_MESSAGE_SIZE] = {};
};

// Fills the fields common to the message kinds. Text and flags stay zero here; send_once sets them
// afterwards.
void build(Message& m, const char* code, uint16_t channel, uint16_t delay, uint32_t kind,
           uint32_t value, const char* computer, const char* user) {
  put_code(m.b + offsetof(AlarmMessage, table), code);
  le_SetU16At(m.b, offsetof(AlarmMessage, channel), channel);
  le_SetU16At(m.b, offsetof(AlarmMessage, delay), delay);
  le_SetU32At(m.b, offsetof(AlarmMessage, kind), kind);
  le_SetU32At(m.b, offsetof(AlarmMessage, value), value);
  put_name(m.b + offsetof(AlarmMessage, computer), ALM_COMPUTER_SIZE, computer);
  put_name(m.b + offsetof(AlarmMessage, user), ALM_USER_SIZE, user);
}

uint32_t value_bits(const float* value) {
  if (!value) return ALM_NO_VALUE;
  uint32_t v;
  // Copies the bit pattern without converting the number: 1.0f is sent as 0x3F800000.
  memcpy(&v, value, sizeof v);
  return v;
}

// A null state reads as no bits set, so the message goes out as valid, not analogue and not high.
uint32_t load_state(const uint32_t* state) { return state ? le_LoadU32(state) : 0; }

// One write of the whole message. A failed or short write closes the mailslot, so that the next
// message looks the alarm processor up again (a restarted one has a new socket).
int write_message(int h, const Message& m) {
  if (file_WriteAll(h, m.b, ALM_MESSAGE_SIZE) == static_cast<int>(ALM_MESSAGE_SIZE)) return 0;
  // Taken before the close, because callers are promised the errno of the write.
  OsErrorKeeper keep;
  alm_CloseMailslot();
  return -1;
}

bool batch_channel(uint32_t ch, uint16_t* out) {
  // The cut to 16 bits comes before the range check. With a count of 100, index 65541 becomes 5
  // and is accepted, while 0xFFFFFFFF becomes 65535 and is refused.
  uint16_t c = static_cast<uint16_t>(ch);
  if (!g_batch.open || c >= g_batch.count) return false;
  *out = c;
  return true;
}

// Kinds 0, 1, 4, 5. `alarm`: counts a derived change and marks invalid channels.
int batch_send(uint32_t ch, uint32_t kind, bool alarm, uint16_t delay, const char* computer,
               const char* user, const float* value, uint32_t s) {
  uint16_t c;
  if (!batch_channel(ch, &c)) return os_Fail(0);
  // Counted before the alarm processor is looked up: a derived change is not lost with it.
  if (alarm) evt_CountDerived(c);
  int h = alm_OpenMailslot();
  // An unreachable alarm processor is no error for the caller; the message is simply dropped.
  if (h < 0) return 0;
  uint16_t channel = static_cast<uint16_t>(c + 1);
  // Index 4 is sent as 5, or as 0x8005 when its state is invalid. Warnings pass alarm as false and
  // keep the plain number.
  if (alarm && (s & ALM_STATE_INVALID)) channel = static_cast<uint16_t>(channel + ALM_CHANNEL_INVALID);
  if (s & ALM_STATE_ANALOG) kind |= ALM_KIND_ANALOG;
  Message m;
  build(m, g_batch.code, channel, delay, kind, value_bits(value), computer, user);
  int r = write_message(h, m);
  // Off-messages report success even when the write failed.
  uint32_t k = kind & ALM_KIND_MASK;
  // The kind word holds flags and priority by now, so it is masked before comparing: a high
  // warning with priority 3 is 4 + 0x10 + 0x180 = 0x194, and the mask gives back 4.
  return (k == ALM_ALARM_ON || k == ALM_WARNING_ON) ? r : 0;
}

// Widened before the shift; the largest priority, 255, gives 0x7F80 and so stays clear of the kind
// and flag bits below bit 7.
uint32_t priority_bits(uint8_t priority) { return uint32_t{priority} << ALM_KIND_PRIORITY_SHIFT; }

// The unbatched senders: one message, then the mailslot is closed again.
void send_once(const char* code, uint16_t channel, uint32_t kind, uint32_t value,
               const char* computer, const char* user, const char* text, uint32_t flags) {
  int h = alm_OpenMailslot();
  if (h < 0) return;
  Message m;
  build(m, code, channel, 0, kind, value, computer, user);
  // At most 226 characters go into the 227-byte field, which leaves its last byte as the
  // terminator.
  if (text) memcpy(m.b + offsetof(AlarmMessage, text), text, strnlen(text, ALM_TEXT_MAX));
  le_SetU32At(m.b, offsetof(AlarmMessage, flags), flags);
  // On failure write_message has already closed the mailslot. Closing here also drops a handle
  // that an open batch was using; the next batch message then opens it again.
  if (write_message(h, m) == 0) alm_CloseMailslot();
}

// Holds the names for the length of one call. The senders receive pointers into it, so it must
// outlive the send.
struct LocalNames {
  char computer[ALM_COMPUTER_SIZE];
  char user[ALM_USER_SIZE];
  LocalNames() { alm_LocalNames(computer, user); }
};

void count_loggers(uint16_t ch, uint32_t* counters, uint32_t delta) {
  uint32_t n = shm_LoggerCount();
  // The section's logger count may exceed the arrays, so this clamp guards the indexing below.
  if (n > EVT_MAX_LOGGERS) n = EVT_MAX_LOGGERS;
  // Remembers how far the arrays may have been touched, which evt_End needs if the logger count
  // drops before the batch closes.
  if (n > g_batch.counted) g_batch.counted = n;
  // Row 0 belongs to DERIVED, so the logger at index i has row 1 + i.
  for (uint32_t i = 0; i < n; ++i)
    if (row_bit(1 + i, ch)) counters[i] += delta;
}

int count(uint32_t ch, int what) {
  uint16_t c;
  if (!batch_channel(ch, &c)) return os_Fail(0);
  switch (what) {
    case 0: evt_CountDerived(c); count_loggers(c, g_batch.changes, 1); break;
    // Adding 0xFFFFFFFF subtracts one modulo 2^32. One Set and one Reset cancel to 0 for the
    // logger, yet the derived counter goes up for both. A lone Reset leaves 0xFFFFFFFF, which is
    // non-zero and so still reported.
    case 1: evt_CountDerived(c); count_loggers(c, g_batch.changes, 0xFFFFFFFFu); break;
    default: count_loggers(c, g_batch.deadbands, 1); break;
  }
  return 0;
}

}  // namespace

void alm_LocalNames(char computer[ALM_COMPUTER_SIZE], char user[ALM_USER_SIZE]) {
  // The platform calls get no buffer size, so the arrays must match the platform's name limits
  // exactly.
  static_assert(ALM_COMPUTER_SIZE == OS_COMPUTER_NAME_MAX + 1 && ALM_USER_SIZE == OS_USER_NAME_MAX + 1);
  OsErrorKeeper keep;
  if (os_ComputerName(computer) != 0) computer[0] = '\0';
  computer[ALM_COMPUTER_SIZE - 1] = '\0';
  if (os_UserName(user) != 0) user[0] = '\0';
  user[ALM_USER_SIZE - 1] = '\0';
}

// --- Event batches ---------------------------------------------------------------------------

int evt_Begin(const ChannelTableHeader* header) {
  // Checked before anything is touched, so a refused nested call leaves the running batch and its
  // lock as they were.
  if (g_batch.open) {
    assert(!"event batches do not nest");
    return os_Fail(0);
  }
  if (!header) return os_Fail(0);
  const char* code = reinterpret_cast<const char*>(header);
  void* event = tbl_Event(code);
  if (!event) return os_Fail(0);
  // The batch fields are written only once the lock is held; a failure here returns with g_batch
  // unchanged.
  if (shm_Lock(event) != 0) return -1;
  g_batch.code[0] = code[0];
  g_batch.code[1] = code[0] ? code[1] : '\0';
  g_batch.count = le_U16At(header, offsetof(ChannelTableHeader, count));
  g_batch.event = event;
  g_batch.rows = static_cast<const unsigned char*>(event) + TBL_EVENTS_OFFSET;
  g_batch.length = user_length(event);
  g_batch.stride = static_cast<uint16_t>(g_batch.count >> 3);
  g_batch.derived = 0;
  g_batch.counted = 0;
  // Without a loggers section the batch still serves DERIVED and the alarms (count 0).
  shm_AttachLoggers();
  // Set last, since the counting and sending functions take this flag as proof that the fields
  // above are filled.
  g_batch.open = true;
  return 0;
}

int evt_Set(uint32_t ch) { return count(ch, 0); }
int evt_Reset(uint32_t ch) { return count(ch, 1); }
int evt_Deadband(uint32_t ch) { return count(ch, 2); }

// The cut index is not compared with the channel count here; count and batch_send do that first
// through batch_channel. Without an open batch the result is 0.
int evt_CountDerived(uint32_t ch) {
  if (!g_batch.open || !row_bit(0, static_cast<uint16_t>(ch))) return 0;
  ++g_batch.derived;
  return 1;
}

bool evt_InBatch() { return g_batch.open; }

int evt_End() {
  if (!g_batch.open) return os_Fail(0);
  // Read again because the number of loggers may have changed since the counting.
  uint32_t n = shm_LoggerCount();
  if (n > EVT_MAX_LOGGERS) n = EVT_MAX_LOGGERS;
  for (uint32_t i = 0; i < n; ++i) {
    // A logger whose entries and exits cancelled out, with no deadband change, gets no command.
    if (g_batch.changes[i] == 0 && g_batch.deadbands[i] == 0) continue;
    const LoggerEntry* e = shm_Logger(i + 1);
    if (!e) continue;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(e);
    // Counts for an inactive logger are dropped: no command is sent, and the clearing below still
    // resets them.
    if (b[offsetof(LoggerEntry, active)] == 0) continue;
    // Three net changes plus deadband changes give CMD_LOGGER_BASE + 3 + CMD_LOGGER_DEADBAND. The
    // code tells only that there were deadband changes, not how many.
    CommandCode code = CMD_LOGGER_BASE + g_batch.changes[i];
    if (g_batch.deadbands[i] != 0) code += CMD_LOGGER_DEADBAND;
    OsErrorKeeper keep;
    cmd_Send(le_U32At(b, offsetof(LoggerEntry, pid)), code);
  }
  // Every logger counted during the batch starts the next one at zero, also when the section
  // has shrunk meanwhile.
  uint32_t clear = g_batch.counted > n ? g_batch.counted : n;
  // If 12 loggers were counted and 10 remain, 12 entries are cleared. Otherwise the last two would
  // carry old counts into a later batch.
  memset(g_batch.changes, 0, sizeof(uint32_t) * clear);
  memset(g_batch.deadbands, 0, sizeof(uint32_t) * clear);
  // Unlocked before the derived post, because evt_OpenDerived may sleep between tries and the
  // section should not stay locked for that time.
  shm_Unlock(g_batch.event);
  if (g_batch.derived != 0) {
    OsErrorKeeper keep;
    int h = evt_OpenDerived();
    // One post covers the whole batch, however many changes were counted. After a failed write the
    // code is not sent again; closing just lets a later batch open a new handle.
    if (h >= 0 && file_WriteAll(h, g_batch.code, 2) != 2) evt_CloseDerived();
  }
  g_batch.derived = 0;
  g_batch.counted = 0;
  g_batch.event = nullptr;
  g_batch.rows = nullptr;
  g_batch.length = 0;
  // Cleared last, so evt_InBatch stays true and evt_Begin is refused while the commands and the
  // derived post go out.
  g_batch.open = false;
  return 0;
}

int evt_OpenDerived() {
  // A cached handle is returned without asking whether DERIVED still runs; a failed write is what
  // gets it closed.
  if (g_derived.handle >= 0) return g_derived.handle;
  // Not latched: a DERIVED that starts later is found at a later batch end.
  if (!running(EVT_DERIVED_PROCESSOR)) return -1;
  // Spares each batch end the full round of tries and sleeps. With the default pause, a failure at
  // tick 5000 makes calls return at once until tick 15000.
  if (g_derived.failed && os_TickCount() - g_derived.fail_tick < g_derived.retry_ms) return -1;
  for (int i = 0; i < EVT_DERIVED_TRIES; ++i) {
    int h = mslot_OpenWrite(EVT_DERIVED_MAILSLOT);
    if (h >= 0) {
      g_derived.handle = h;
      g_derived.failed = false;
      return h;
    }
    cmd_Sleep(EVT_DERIVED_SLEEP);
  }
  g_derived.failed = true;
  // Taken after the last sleep, so the pause runs from the end of the tries.
  g_derived.fail_tick = os_TickCount();
  return -1;
}

void evt_CloseDerived() {
  // Closing twice does nothing, and closing does not start the retry pause.
  if (g_derived.handle < 0) return;
  mslot_Close(g_derived.handle);
  g_derived.handle = -1;
}

void evt_SetDerivedRetryForTests(uint32_t ms) { g_derived.retry_ms = ms; }

// --- Alarm mailslot --------------------------------------------------------------------------

int alm_OpenMailslot() {
  // Set only together with a valid handle, so a true value means the mailslot is open. Whether
  // ALARM still runs is not checked again here.
  if (g_alarm.tried) return g_alarm.handle;
  if (!running(ALM_PROCESSOR)) return -1;
  // A failed open is not latched: the next message looks again.
  int h = mslot_OpenWrite(ALM_MAILSLOT);
  if (h < 0) return -1;
  g_alarm.tried = true;
  g_alarm.handle = h;
  return h;
}

void alm_CloseMailslot() {
  if (!g_alarm.tried) return;
  if (g_alarm.handle >= 0) mslot_Close(g_alarm.handle);
  g_alarm.handle = -1;
  g_alarm.tried = false;
}

// --- Batch senders ---------------------------------------------------------------------------

int alm_AlarmOn(uint32_t ch, const uint32_t* state, int drive_common, uint8_t priority,
                uint16_t delay, const char* computer, const char* user, const float* value) {
  uint32_t s = load_state(state);
  // Priority 5 with the high and drive-common bits gives 0x280 + 0x10 + 0x20 = 0x2B0; batch_send
  // adds the analogue bit from the state.
  uint32_t kind = ALM_ALARM_ON | priority_bits(priority);
  if (s & ALM_STATE_ALARM_HIGH) kind |= ALM_KIND_HIGH;
  // Only bit 0 counts: a drive_common of 2 leaves the flag clear.
  if (drive_common & 1) kind |= ALM_KIND_DRIVE_COMMON;
  return batch_send(ch, kind, true, delay, computer, user, value, s);
}

int alm_AlarmOff(uint32_t ch, const uint32_t* state, const char* computer, const char* user,
                 const float* value) {
  uint32_t s = load_state(state);
  uint32_t kind = ALM_ALARM_OFF;
  if (s & ALM_STATE_ALARM_HIGH) kind |= ALM_KIND_HIGH;
  return batch_send(ch, kind, true, 0, computer, user, value, s);
}

// Unlike an alarm, a warning counts no derived change, and its high flag comes from a state bit of
// its own.
int alm_WarningOn(uint32_t ch, const uint32_t* state, uint8_t priority, const char* computer,
                  const char* user, const float* value) {
  uint32_t s = load_state(state);
  uint32_t kind = ALM_WARNING_ON | priority_bits(priority);
  if (s & ALM_STATE_WARNING_HIGH) kind |= ALM_KIND_HIGH;
  return batch_send(ch, kind, false, 0, computer, user, value, s);
}

int alm_WarningOff(uint32_t ch, const uint32_t* state, const char* computer, const char* user,
                   const float* value) {
  uint32_t s = load_state(state);
  uint32_t kind = ALM_WARNING_OFF;
  if (s & ALM_STATE_WARNING_HIGH) kind |= ALM_KIND_HIGH;
  return batch_send(ch, kind, false, 0, computer, user, value, s);
}

int alm_AlarmOnLocal(uint32_t ch, const uint32_t* state, int drive_common, uint8_t priority,
                     uint16_t delay) {
  // The names are looked up on each call, even if the channel is then refused.
  LocalNames n;
  return alm_AlarmOn(ch, state, drive_common, priority, delay, n.computer, n.user, nullptr);
}

int alm_AlarmOnLocalNoDelay(uint32_t ch, const uint32_t* state, int drive_common,
                            uint8_t priority) {
  return alm_AlarmOnLocal(ch, state, drive_common, priority, 0);
}

int alm_AlarmOffLocal(uint32_t ch, const uint32_t* state) {
  LocalNames n;
  return alm_AlarmOff(ch, state, n.computer, n.user, nullptr);
}

int alm_WarningOnLocal(uint32_t ch, const uint32_t* state, uint8_t priority) {
  LocalNames n;
  return alm_WarningOn(ch, state, priority, n.computer, n.user, nullptr);
}

int alm_WarningOffLocal(uint32_t ch, const uint32_t* state) {
  LocalNames n;
  return alm_WarningOff(ch, state, n.computer, n.user, nullptr);
}

// --- Unbatched senders -----------------------------------------------------------------------

void alm_SendText(const char* table, uint16_t channel, const char* computer, const char* user,
                  const char* text) {
  // A null text and an empty one produce the same message, with the text field all zero.
  send_once(table, channel, ALM_TEXT, 0, computer, user, text ? text : "", 0);
}

void alm_SendEmptyTextLocal(const char* table, uint16_t channel) {
  LocalNames n;
  alm_SendText(table, channel, n.computer, n.user, "");
}

void alm_SendNoTable(const char* computer, const char* user) {
  // Two blanks, not an empty string, which would leave NULs in the code field.
  send_once("  ", 0, ALM_NO_TABLE, 0, computer, user, nullptr, 0);
}

void alm_SendNoTableLocal() {
  LocalNames n;
  alm_SendNoTable(n.computer, n.user);
}

// Gives 0 whether or not the message went out, as send_once reports nothing back.
int alm_SendKind6(const char* table, uint16_t channel, const char* computer, const char* user) {
  send_once(table, channel, ALM_KIND6, 0, computer, user, nullptr, 0);
  return 0;
}

int alm_SendKind7(const char* table, uint16_t channel, const char* computer, const char* user) {
  send_once(table, channel, ALM_KIND7, 0, computer, user, nullptr, 0);
  return 0;
}

int alm_SendKind6Local(const char* table, uint16_t channel) {
  LocalNames n;
  return alm_SendKind6(table, channel, n.computer, n.user);
}

int alm_SendKind7Local(const char* table, uint16_t channel) {
  LocalNames n;
  return alm_SendKind7(table, channel, n.computer, n.user);
}

int alm_SendFlaggedValue(uint16_t channel, const uint32_t* state, const char* computer,
                         const char* user, const float* value) {
  // A null value is refused here, so value_bits below does not substitute ALM_NO_VALUE.
  if (!g_batch.open || !value) return os_Fail(0);
  uint32_t kind = ALM_ALARM_ON;
  if (load_state(state) & ALM_STATE_ANALOG) kind |= ALM_KIND_ANALOG;
  // The channel goes out as given, neither raised by one nor checked against the batch's count.
  // The result is 0 even when nothing could be sent.
  send_once(g_batch.code, channel, kind, value_bits(value), computer, user, nullptr,
            ALM_FLAG_VALUE);
  return 0;
}

/*
 * Writes output values into the shared channel tables and reads them back. The public writers all
 * end in write_frame, which checks the table's sections, locks, opens an event batch where it can,
 * runs write_digital or write_analog on each channel of the range and lets finish tell the other
 * side. Only tables of kind 1 have alarms, warnings and events worked out here, by comparing the
 * old state word with the new one. In other tables the new value is stored and the owning process
 * may be messaged. Table holds the checked addresses that the steps share, so open_data and
 * open_conf must succeed before any channel is touched.
 */
#include "framework/chan/values.h"

#include "framework/chan/alarm.h"
#include "framework/cmd/cmd.h"
#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/util.h"
#include "platform/winerr.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Passed to finish as mode for kind-1 tables: 0 uses shm_Notify, any other value shm_NotifyOthers.
int g_digital_notify = 0;
int g_analog_notify = 0;

// State-word bits.
constexpr uint32_t S_VALUE = 0x1;          // digital state; analogue: logged this time
constexpr uint32_t S_ACK = 0x2;            // alarm acknowledged (set for undelayed alarms)
// Tells the side of an alarm and counts only together with S_ALARM: it stays as it was when the
// alarm ends, so tests for a change of side first ask for S_ALARM in both words.
constexpr uint32_t S_ALARM_HIGH = 0x4;
constexpr uint32_t S_EVENT = 0x8;
constexpr uint32_t S_EVENT_HIGH = 0x10;
// Set by the evaluation for a channel that is not enabled. Unforced writes to such a channel skip
// the evaluation and leave the bit alone.
constexpr uint32_t S_INVALID = 0x20;
constexpr uint32_t S_ALARM_SENT = 0x40;
constexpr uint32_t S_ANALOG = 0x80;
// Side of the warning, meaningful only with S_WARNING, as S_ALARM_HIGH is for alarms.
constexpr uint32_t S_WARNING_HIGH = 0x200;
constexpr uint32_t S_WARNING = 0x400;
constexpr uint32_t S_ALARM = 0x800;

// One table as the writers see it, checked against its sections.
struct Table {
  // Borrowed from the caller and used again by open_conf and finish, so it must stay valid for the
  // whole call.
  const char* code;
  unsigned char* data;   // section base
  unsigned char* user;   // data + 128: the header
  uint16_t count;
  uint16_t bpc;
  bool requests;         // per-channel request records present
  const unsigned char* records;  // configuration records
  int kind;
};

// The user data length of a locked table, clamped to what is mapped.
uint32_t user_length(const void* base) { return shm_UserLength(base); }

// The data section and its header; the sections are shared with every suite process, so the
// header must fit the section before anything is addressed through it.
bool open_data(const char* code, Table* t) {
  if (!code) return false;
  t->code = code;
  t->data = static_cast<unsigned char*>(tbl_Data(code));
  if (!t->data) return false;
  t->user = t->data + SHM_USER_OFFSET;
  uint32_t L = user_length(t->data);
  if (L < sizeof(ChannelTableHeader)) return false;
  t->count = le_U16At(t->user, offsetof(ChannelTableHeader, count));
  t->bpc = le_U16At(t->user, offsetof(ChannelTableHeader, bpc));
  // The state word of each channel takes 4 bytes, so anything smaller cannot be a channel table.
  if (t->bpc < 4) return false;
  // Count and bpc come from shared memory and reach 65535 each; 64-bit sums keep them from
  // wrapping past the check. With bpc 8 and 100 channels, 800 bytes must follow the header.
  uint64_t need = sizeof(ChannelTableHeader) + uint64_t{t->bpc} * t->count;
  if (need > L) return false;
  // The request records are optional: a section too short for them is still a valid table, only
  // without queued requests.
  t->requests = need + uint64_t{TBL_REQUEST_SIZE} * t->count <= L;
  return true;
}

// Uses the count that open_data took from the data section, so open_data must have succeeded. It
// makes sure record_at stays inside the configuration section for each channel of the table.
bool open_conf(Table* t) {
  unsigned char* conf = static_cast<unsigned char*>(tbl_Conf(t->code));
  if (!conf || user_length(conf) < uint64_t{CHANNEL_RECORD_SIZE} * t->count) return false;
  t->records = conf + TBL_RECORDS_OFFSET;
  return true;
}

// Channel numbers start at 1. The order is not checked: with first above last the loop in
// write_frame simply visits no channel.
bool range_ok(const Table& t, uint32_t first, uint32_t last) {
  return first >= 1 && last >= 1 && first <= t.count && last <= t.count;
}

unsigned char* state_at(const Table& t, uint32_t i) {
  return t.user + sizeof(ChannelTableHeader) + 4u * i;
}
// The values follow all the state words rather than alternating with them: in a table of 100
// channels the first value lies 400 bytes after the header. Needs a bpc of 8, which callers check.
unsigned char* value_at(const Table& t, uint32_t i) {
  return t.user + sizeof(ChannelTableHeader) + 4u * t.count + 4u * i;
}
unsigned char* request_at(const Table& t, uint32_t i) {
  return t.user + sizeof(ChannelTableHeader) + uint32_t{t.bpc} * t.count + TBL_REQUEST_SIZE * i;
}
const unsigned char* record_at(const Table& t, uint32_t i) {
  return t.records + CHANNEL_RECORD_SIZE * i;
}

float f32_at(const unsigned char* rec, uint32_t off) { return le_LoadF32(rec + off); }

// Step of every write: the readers of a kind-1 table are told, the owner of any other is
// posted 305 (its result does not matter: the values are stored either way).
void finish(const Table& t, int mode, bool batch, bool post) {
  // The batch is closed before the readers are told, and only when write_frame opened it.
  if (t.kind == 1) {
    if (batch) evt_End();
    if (mode == 0)
      shm_Notify(t.data, 0);
    else
      shm_NotifyOthers(t.data, 0);
  } else if (post) {
    int64_t pid = tbl_OwnerPid(t.code);
    // An owner pid that is negative or above INT32_MAX sends nothing.
    if (pid >= 0 && pid <= INT32_MAX) cmd_Send(static_cast<uint32_t>(pid), CMD_OUTPUTS_CHANGED);
  }
}

// Borrowed strings that go into the alarm and warning messages; they must outlive the write.
struct Names {
  const char* computer;
  const char* user;
};

// --- Digital outputs -------------------------------------------------------------------------

void write_digital(const Table& t, uint32_t i, uint32_t v, bool force, bool batch,
                   const Names& n) {
  const unsigned char* rec = record_at(t, i);
  // Channels of another type are passed over without an error, so a range may mix kinds. The
  // statistics rely on it: they give one whole range to the digital writer and then to the
  // analogue one.
  if (rec[CHAN_D(type)] != CHAN_KIND_DO) return;
  uint32_t F = le_U32At(rec, CHAN_D(flags));
  unsigned char* sp = state_at(t, i);
  uint32_t S = le_LoadU32(sp);
  uint32_t vb = v & 1;
  bool enabled = (F & CHAN_D_ENABLE) != 0;
  // Nothing to do for an enabled, valid channel that already has this state. Force gets past this
  // test, and so does a channel that is disabled or invalid.
  if (!force && enabled && !(S & S_INVALID) && vb == (S & S_VALUE)) return;
  // Only bit 0 changes here. An unforced 1 on a kind-1 channel with state 0x20 gives 0x21: it
  // stays invalid until a forced write evaluates it.
  if (t.kind != 1 || (!force && (S & S_INVALID))) {
    le_StoreU32(sp, (S & ~S_VALUE) | vb);
    return;
  }
  // From here S is the old word and W the new one; the messages below follow from the difference
  // between them.
  uint32_t W = S & ~(S_INVALID | S_ANALOG);
  if (!enabled) W |= S_INVALID;

  uint32_t alarm_state = (F & CHAN_D_ALARM_STATE) ? 1 : 0;
  // The alarm follows the level, not the edge, so an alarm that goes on keeps its S_ACK from the
  // old word.
  if (enabled && (F & CHAN_D_ALARM_ENABLE) && vb == alarm_state) {
    W |= S_ALARM;
    W = (W & ~S_ALARM_HIGH) | (vb ? S_ALARM_HIGH : 0);
    W = (W & ~S_ACK) | (S & S_ACK);
  } else {
    W &= ~(S_ALARM | S_ACK);
  }
  // Messages and counts only go into a batch of our own on this table.
  if (((W ^ S) & S_ALARM) || ((W & S & S_ALARM) && ((W ^ S) & S_ALARM_HIGH))) {
    float mv = vb ? 1.0f : 0.0f;
    if (W & S_ALARM) {
      uint16_t delay = le_U16At(rec, CHAN_D(alarm_delay));
      // A new alarm does not inherit S_ACK; the delay alone decides. With alarm state 1, no delay,
      // no event, no batch and an old word of 0, writing 1 stores 0x847.
      W = (W & ~S_ACK) | (delay == 0 ? S_ACK : 0);
      if (batch)
        alm_AlarmOn(i, &W, (F & CHAN_D_ALARM_DRIVE_COMMON) ? 1 : 0, rec[CHAN_D(alarm_priority)],
                    delay, n.computer, n.user, &mv);
      if (delay == 0) W |= S_ALARM_SENT;
    } else if (batch) {
      // The off message gets the old word, in which the alarm is still set.
      alm_AlarmOff(i, &S, n.computer, n.user, &mv);
    }
  }

  uint32_t event_state = (F & CHAN_D_EVENT_STATE) ? 1 : 0;
  if (enabled && (F & CHAN_D_EVENT_ENABLE) && vb == event_state) {
    W |= S_EVENT;
    W = (W & ~S_EVENT_HIGH) | (vb ? S_EVENT_HIGH : 0);
  } else {
    W &= ~S_EVENT;
  }
  if (batch && (((W ^ S) & S_EVENT) || ((W & S & S_EVENT) && ((W ^ S) & S_EVENT_HIGH)))) {
    // Reset comes before set, so an active event that changes sides is ended and then started
    // again.
    if (S & S_EVENT) evt_Reset(i);
    if (W & S_EVENT) evt_Set(i);
  }
  le_StoreU32(sp, (W & ~S_VALUE) | vb);
}

// --- Analogue outputs ------------------------------------------------------------------------

// The analogue evaluation of the writers. `update` selects the debug counters' variant.
void write_analog(const Table& t, uint32_t i, float v, bool force, bool update, bool batch,
                  bool queue, const Names& n) {
  const unsigned char* rec = record_at(t, i);
  if (rec[CHAN_A(type)] != CHAN_KIND_AO) return;
  uint32_t F = le_U32At(rec, CHAN_A(flags));
  unsigned char* sp = state_at(t, i);
  unsigned char* vp = value_at(t, i);
  uint32_t S = le_LoadU32(sp);
  // The value before this write, against which the significant change is measured; it has to be
  // read before the store at the end.
  float T = le_LoadF32(vp);
  bool enabled = (F & CHAN_A_ENABLE) != 0;
  if (update) {
    // An update counts the channel as valid from the start and evaluates even an unchanged value.
    S = (S & ~S_INVALID) | S_ANALOG;
  } else if (!force && enabled && !(S & S_INVALID) && T == v) {
    return;  // unchanged (a NaN on either side never compares equal)
  }
  // In the remaining cases, a table of another kind or an unforced write to an invalid channel,
  // the value is stored and the state word is left alone.
  bool evaluate = t.kind == 1 && (update || force || !(S & S_INVALID));
  if (evaluate) {
    uint32_t W = (S | S_ANALOG) & ~S_INVALID;
    if (!enabled) W |= S_INVALID;

    // Significant change, against the table's current value.
    float sig = f32_at(rec, CHAN_A(sig_change_value));
    // The update path takes the limit with its sign, the other writers its absolute value. With a
    // limit of -2 and a difference of 1, an update counts as a significant change (1 >= -2) but a
    // plain write does not (1 < 2).
    if (enabled && (F & CHAN_A_SIG_CHANGE_ENABLE) && (update || !(S & S_INVALID)) &&
        std::fabs(fop_Sub(&T, &v)) >= (update ? sig : std::fabs(sig))) {
      W |= S_VALUE;
      if (batch) evt_Deadband(i);
    } else {
      W &= ~S_VALUE;
    }

    // Read ahead of the warning block because its deadbands are worked out from the alarm limits.
    float hal = f32_at(rec, CHAN_A(high_alarm_limit));
    float had = f32_at(rec, CHAN_A(high_alarm_deadband));
    float lal = f32_at(rec, CHAN_A(low_alarm_limit));
    float lad = f32_at(rec, CHAN_A(low_alarm_deadband));
    uint8_t hap = rec[CHAN_A(high_alarm_priority)];
    uint8_t lap = rec[CHAN_A(low_alarm_priority)];

    // Warning, grouped as this writer has always grouped it: the deadband hold needs only the
    // deadband flag and an active warning of that side, not the warning and alarm enables
    // (the scan cycle asks for both). A NaN never holds a warning or an alarm: only the
    // primary low comparisons take it.
    float hwl = f32_at(rec, CHAN_A(high_warning_limit));
    float lwl = f32_at(rec, CHAN_A(low_warning_limit));
    // The high side is tested first. With a high warning limit of 80, alarm limit 90 and alarm
    // deadband 88, a warning starts at 80 and holds down to 80 - (90 - 88) = 78.
    if (!enabled || !(F & (CHAN_A_HIGH_WARNING_ENABLE | CHAN_A_LOW_WARNING_ENABLE))) {
      W &= ~S_WARNING;
    } else if (((F & CHAN_A_HIGH_WARNING_ENABLE) && (F & CHAN_A_HIGH_ALARM_ENABLE) && v >= hwl) ||
               ((F & CHAN_A_HIGH_ALARM_DEADBAND_ENABLE) &&
                (S & (S_WARNING | S_WARNING_HIGH)) == (S_WARNING | S_WARNING_HIGH) &&
                v >= hwl - (hal - had))) {
      W |= S_WARNING | S_WARNING_HIGH;
    } else if (((F & CHAN_A_LOW_WARNING_ENABLE) && (F & CHAN_A_LOW_ALARM_ENABLE) && !(v > lwl)) ||
               ((F & CHAN_A_LOW_ALARM_DEADBAND_ENABLE) &&
                (S & (S_WARNING | S_WARNING_HIGH)) == S_WARNING && v <= lwl + (lad - lal))) {
      // The low side mirrors this: a warning limit of 20, alarm limit 10 and deadband 12 start the
      // warning at 20 and hold it up to 20 + (12 - 10) = 22.
      W |= S_WARNING;
      W &= ~S_WARNING_HIGH;
    } else {
      // The side bit stays behind, which is why the holds above test both warning bits together.
      W &= ~S_WARNING;
    }
    if (batch) {
      // Warnings have no priority of their own here; they take the alarm priority of their side.
      uint8_t prio = (W & S_WARNING_HIGH) ? hap : lap;
      if ((W ^ S) & S_WARNING) {
        if (W & S_WARNING)
          alm_WarningOn(i, &W, prio, n.computer, n.user, &v);
        else
          alm_WarningOff(i, &S, n.computer, n.user, &v);
      } else if ((W & S & S_WARNING) && ((W ^ S) & S_WARNING_HIGH)) {
        // A warning that jumps to the other side sends a new on message and no off message.
        alm_WarningOn(i, &W, prio, n.computer, n.user, &v);
      }
    }
    // W went to alm_WarningOn by address, so an update takes this bit from the old word again.
    if (update) W = (W & ~S_ALARM_SENT) | (S & S_ALARM_SENT);

    // Alarm; the deadbands are levels at which an active alarm ends.
    bool high_held = update ? (S & (S_ALARM_HIGH | S_ACK)) == (S_ALARM_HIGH | S_ACK)
                            : (S & (S_ALARM | S_ALARM_HIGH)) == (S_ALARM | S_ALARM_HIGH);
    // For an update a held alarm is recognised by S_ACK and the side, for the other writers by
    // S_ALARM and the side. An alarm whose S_ACK is still clear therefore gets no deadband on the
    // update path and ends once the value is back inside the limit.
    bool low_held = update ? (S & (S_ALARM_HIGH | S_ACK)) == S_ACK
                           : (S & (S_ALARM | S_ALARM_HIGH)) == S_ALARM;
    if (!enabled || !(F & (CHAN_A_HIGH_ALARM_ENABLE | CHAN_A_LOW_ALARM_ENABLE))) {
      W &= ~(S_ALARM | S_ALARM_SENT | S_ACK);
    } else if (((F & CHAN_A_HIGH_ALARM_ENABLE) && v >= hal) ||
               ((F & CHAN_A_HIGH_ALARM_DEADBAND_ENABLE) && high_held && v >= had)) {
      // With a limit of 90 and a deadband of 88 the alarm starts at 90, is still held at 89 and
      // ends below 88.
      W |= S_ALARM | S_ALARM_HIGH;
      W = (W & ~S_ACK) | (S & S_ACK);
    } else if (((F & CHAN_A_LOW_ALARM_ENABLE) && !(v > lal)) ||
               ((F & CHAN_A_LOW_ALARM_DEADBAND_ENABLE) && low_held && v <= lad)) {
      W |= S_ALARM;
      W &= ~S_ALARM_HIGH;
      W = (W & ~S_ACK) | (S & S_ACK);
    } else {
      // S_ACK must go together with S_ALARM: the update path's hold tests do not look at S_ALARM,
      // so a leftover S_ACK would raise an ended alarm again inside the deadband.
      W &= ~(S_ALARM | S_ACK);
    }
    // Gathers both reasons for an on message, a new alarm and a change of side, so that delay,
    // priority and common drive are picked in one place.
    bool on = false;
    if ((W ^ S) & S_ALARM) {
      if (W & S_ALARM)
        on = true;
      else if (batch)
        alm_AlarmOff(i, &S, n.computer, n.user, &v);
    } else if ((W & S & S_ALARM) && ((W ^ S) & S_ALARM_HIGH)) {
      on = true;  // the other side: one on-message, no off-message
    }
    if (on) {
      bool high = (W & S_ALARM_HIGH) != 0;
      uint16_t delay = le_U16At(rec, high ? CHAN_A(high_alarm_delay) : CHAN_A(low_alarm_delay));
      uint8_t prio = high ? hap : lap;
      uint32_t dc = F & (high ? CHAN_A_HIGH_ALARM_DRIVE_COMMON : CHAN_A_LOW_ALARM_DRIVE_COMMON);
      // Replaces the S_ACK carried over above: a new alarm, or one on the other side, starts from
      // its own delay. This and the sent bit are set even without a batch.
      W = (W & ~S_ACK) | (delay == 0 ? S_ACK : 0);
      if (batch) alm_AlarmOn(i, &W, dc ? 1 : 0, prio, delay, n.computer, n.user, &v);
      if (delay == 0) W |= S_ALARM_SENT;
    }

    // Event.
    if (enabled && (F & CHAN_A_EVENT_ENABLE)) {
      // Events have no deadband. With limits 50 and 20, a value of 50 is a high event, 35 is none
      // and 20 is a low event.
      if (v >= f32_at(rec, CHAN_A(high_event_limit))) {
        W |= S_EVENT | S_EVENT_HIGH;
      } else if (v > f32_at(rec, CHAN_A(low_event_limit))) {
        W &= ~S_EVENT;
      } else {  // at or below the low limit, or NaN
        W |= S_EVENT;
        W &= ~S_EVENT_HIGH;
      }
    } else {
      W &= ~S_EVENT;
    }
    if (batch) {
      if (update) {
        // An update reports only the start and end of an event; a jump from high to low changes
        // the stored side bit without a call. The other writers reset and set again in that case.
        if ((W ^ S) & S_EVENT) {
          if (S & S_EVENT)
            evt_Reset(i);
          else
            evt_Set(i);
        }
      } else if (((W ^ S) & S_EVENT) || ((W & S & S_EVENT) && ((W ^ S) & S_EVENT_HIGH))) {
        if (S & S_EVENT) evt_Reset(i);
        if (W & S_EVENT) evt_Set(i);
      }
    }
    le_StoreU32(sp, W);
  }
  // Stored for all tables, evaluated or not, and only after the old value has served its purpose.
  le_StoreF32(vp, v);
  // Leaves the new value as a request in the channel's own record, so a second write replaces the
  // first instead of queuing behind it.
  if (queue && !update && t.requests) {
    unsigned char* r = request_at(t, i);
    le_StoreU16(r + TBL_REQUEST_CODE_OFFSET, TBL_REQUEST_NEW_VALUE);
    le_StoreF32(r + TBL_REQUEST_VALUE_OFFSET, v);
  }
}

// The frame shared by every writer. values holds last - first + 1 elements.
template <typename Channel>
int write_frame(int lock, const char* code, uint32_t first, uint32_t last, bool analog,
                int mode, bool post, Channel channel) {
  // The order of the checks matters: the range and the configuration section are judged by the
  // count that open_data fills in. Analogue writes need 8 bytes per channel, a state word and a
  // value; digital ones manage with 4.
  Table t{};
  if (!open_data(code, &t) || !range_ok(t, first, last) || (analog && t.bpc != 8) ||
      !open_conf(&t))
    return os_Fail(0);
  t.kind = tbl_Kind(code);
  if (t.kind < 0) return os_Fail(0);
  // With lock 0 the caller must already hold the lock of the data section, since the state words
  // are read, changed and written back.
  if (lock && shm_Lock(t.data) != 0) return -1;
  bool batch = false;
  if (t.kind == 1) {
    shm_MarkPending(t.data);
    // A batch of the caller's own stays untouched (batches do not nest, and a nested
    // evt_Begin asserts in debug builds): without one of ours nothing is sent.
    batch = !evt_InBatch() && evt_Begin(reinterpret_cast<const ChannelTableHeader*>(t.user)) == 0;
  }
  // The 32-bit counter lets last be 65535 without wrapping. Table index and array index differ:
  // for channels 11 to 13, i runs from 10 to 12 and k from 0 to 2.
  for (uint32_t c = first; c <= last; ++c) channel(t, c - 1, c - first, batch);
  // Still under the lock, so the batch ends before another writer that takes the lock can change
  // the states.
  finish(t, mode, batch, post);
  if (lock) shm_Unlock(t.data);
  return 0;
}

}  // namespace

void chan_SetDigitalNotify(int mode) { g_digital_notify = mode; }
void chan_SetAnalogNotify(int mode) { g_analog_notify = mode; }

int chan_WriteDigitalOutputs(int force, int lock, const char* table, uint16_t first,
                             uint16_t last, const uint32_t* values, const char* computer,
                             const char* user) {
  Names n{computer, user};
  return write_frame(
      lock, table, first, last, false, g_digital_notify, true,
      [&](const Table& t, uint32_t i, uint32_t k, bool batch) {
        write_digital(t, i, values[k], force != 0, batch, n);
      });
}

int chan_WriteAnalogOutputs(int force, int lock, const char* table, uint16_t first,
                            uint16_t last, const float* values, const char* computer,
                            const char* user) {
  Names n{computer, user};
  // Looked up once for the whole range; zero or a negative result means no requests are left.
  bool queue = tbl_OutputQueueFlag(table) > 0;
  return write_frame(lock, table, first, last, true, g_analog_notify, true,
                            [&](const Table& t, uint32_t i, uint32_t k, bool batch) {
                              write_analog(t, i, values[k], force != 0, false, batch, queue, n);
                            });
}

int chan_UpdateAnalogOutputs(const char* table, int first, int last, const float* values) {
  // Checked while still int, before the conversion to unsigned, and unlike the other writers it
  // refuses a reversed range.
  if (first < 1 || first > last || last > 0xFFFF) return os_Fail(0);
  char computer[ALM_COMPUTER_SIZE], user[ALM_USER_SIZE];
  alm_LocalNames(computer, user);
  Names n{computer, user};
  // Always locks, notifies only the others and posts nothing to the owner; no requests are queued
  // either.
  return write_frame(1, table, static_cast<uint32_t>(first), static_cast<uint32_t>(last),
                            true, 1, false,
                            [&](const Table& t, uint32_t i, uint32_t k, bool batch) {
                              write_analog(t, i, values[k], false, true, batch, false, n);
                            });
}

namespace {
// Owns the name buffers that Names points into, so it has to live until the write returns.
struct Local {
  char computer[ALM_COMPUTER_SIZE];
  char user[ALM_USER_SIZE];
  Local() { alm_LocalNames(computer, user); }
};
}  // namespace

int chan_PutDigitalOutputs(const char* table, uint16_t first, uint16_t last,
                           const uint32_t* values) {
  Local l;
  return chan_WriteDigitalOutputs(0, 1, table, first, last, values, l.computer, l.user);
}

// For writes made on behalf of someone else: the given names, not the local ones, go into the
// alarm messages.
int chan_PutDigitalOutputsAs(const char* table, uint16_t first, uint16_t last,
                             const uint32_t* values, const char* computer, const char* user) {
  return chan_WriteDigitalOutputs(0, 1, table, first, last, values, computer, user);
}

// Evaluates unchanged channels too and clears the invalid state of enabled ones in a kind-1 table,
// which suits a first publish such as that of the statistics.
int chan_ForceDigitalOutputs(const char* table, uint16_t first, uint16_t last,
                             const uint32_t* values) {
  Local l;
  return chan_WriteDigitalOutputs(1, 1, table, first, last, values, l.computer, l.user);
}

// Only for callers that already hold the lock of the table's data section.
int chan_PutDigitalOutputsNoLock(const char* table, uint16_t first, uint16_t last,
                                 const uint32_t* values) {
  Local l;
  return chan_WriteDigitalOutputs(0, 0, table, first, last, values, l.computer, l.user);
}

int chan_PutAnalogOutputs(const char* table, uint16_t first, uint16_t last, const float* values) {
  Local l;
  return chan_WriteAnalogOutputs(0, 1, table, first, last, values, l.computer, l.user);
}

int chan_PutAnalogOutputsAs(const char* table, uint16_t first, uint16_t last,
                            const float* values, const char* computer, const char* user) {
  return chan_WriteAnalogOutputs(0, 1, table, first, last, values, computer, user);
}

// Forced like its digital counterpart, but a channel that was invalid does not count as a
// significant change, as its old value means nothing.
int chan_ForceAnalogOutputs(const char* table, uint16_t first, uint16_t last,
                            const float* values) {
  Local l;
  return chan_WriteAnalogOutputs(1, 1, table, first, last, values, l.computer, l.user);
}

int chan_PutAnalogOutputsNoLock(const char* table, uint16_t first, uint16_t last,
                                const float* values) {
  Local l;
  return chan_WriteAnalogOutputs(0, 0, table, first, last, values, l.computer, l.user);
}

// Returns the raw 32 bits of each value slot, which for analogue channels are the bits of a float,
// whatever the channel's type. out needs room for last - first + 1 words and is left alone when a
// check or the lock fails.
int chan_GetValues(const char* table, uint16_t first, uint16_t last, uint32_t* out) {
  Table t{};
  if (!open_data(table, &t) || first < 1 || first > last || last > t.count || t.bpc != 8 || !out)
    return os_Fail(0);
  if (shm_Lock(t.data) != 0) return -1;
  for (uint32_t c = first; c <= last; ++c) out[c - first] = le_LoadU32(value_at(t, c - 1));
  shm_Unlock(t.data);
  return 0;
}

/*
 * Turns what the device handlers deliver into channel states, messages and event counts.
 * scan_Cycle calls the handler of each attached kind, has scan_EvaluateChannel work through its
 * channels and then copies the work arrays over the previous ones, which makes them the base of
 * the next comparison. In the evaluation W is the state word being built and P the word of the
 * pass before. evaluateAnalog or evaluateDigital settles W's bits, and the difference between W
 * and P decides which alarm and event calls go out. The setters at the end fill the file-wide
 * device, names, sink and handler table that a pass reads.
 */
#include "scanner/scan.h"

#include "framework/chan/alarm.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/util.h"
#include "platform/clock.h"
#include "platform/winerr.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the channel tables' word arrays are reached in place");
// State words are accessed through uint32_t pointers into the section, so their offset must be a
// multiple of 4.
static_assert(TBL_STATES_OFFSET % 4 == 0);

// Static storage starts zeroed, so each data pointer is NULL and scan_Cycle skips the kind until
// it is filled in.
KindTables scan_Kinds[DOVU_KINDS];

namespace {

// The initialisers are positional: their order must follow the members of ScanSink.
const ScanSink kFrameworkSink = {evt_Begin,  evt_End,     evt_Set,       evt_Reset,     evt_Deadband,
                                 alm_AlarmOn, alm_AlarmOff, alm_WarningOn, alm_WarningOff};

ScanSink g_sink = kFrameworkSink;
const DeviceHandlers* g_handlers = dovu_Handlers;
DeviceRecord* g_device = nullptr;
int (*g_running)() = nullptr;
char g_computer[16];
char g_user[257];

bool running() { return !g_running || g_running() != 0; }

bool isValid(uint32_t w) { return (w & SCAN_ST_INVALID) == 0; }

// Sets or clears mask in w.
void put(uint32_t* w, uint32_t mask, bool on) {
  if (on)
    *w |= mask;
  else
    *w &= ~mask;
}

float f32At(const ChannelRecord* rec, uint32_t off) { return le_LoadF32(rec->bytes + off); }
uint16_t u16At(const ChannelRecord* rec, uint32_t off) { return le_U16At(rec->bytes, off); }

// The alarm of M1 with its delay, priority and drive-common flag.
struct AlarmParams {
  uint16_t delay;
  uint8_t priority;
  int driveCommon;
};

// The parameters follow the cause of the alarm: an invalid state takes the error set before
// ALARM_HIGH is looked at, because A8 clears that bit for error alarms and it would otherwise read
// as a low alarm.
AlarmParams analogAlarm(const ChannelRecord* rec, uint32_t f, uint32_t w) {
  if (!isValid(w))
    return {u16At(rec, CHAN_A(error_alarm_delay)), rec->bytes[CHAN_A(error_alarm_priority)],
            (f & CHAN_A_ERROR_ALARM_DRIVE_COMMON) ? 1 : 0};
  if (w & SCAN_ST_ALARM_HIGH)
    return {u16At(rec, CHAN_A(high_alarm_delay)), rec->bytes[CHAN_A(high_alarm_priority)],
            (f & CHAN_A_HIGH_ALARM_DRIVE_COMMON) ? 1 : 0};
  return {u16At(rec, CHAN_A(low_alarm_delay)), rec->bytes[CHAN_A(low_alarm_priority)],
          (f & CHAN_A_LOW_ALARM_DRIVE_COMMON) ? 1 : 0};
}

AlarmParams digitalAlarm(const ChannelRecord* rec, uint32_t f, uint32_t w) {
  if (!isValid(w))
    return {u16At(rec, CHAN_D(error_alarm_delay)), rec->bytes[CHAN_D(error_alarm_priority)],
            (f & CHAN_D_ERROR_ALARM_DRIVE_COMMON) ? 1 : 0};
  return {u16At(rec, CHAN_D(alarm_delay)), rec->bytes[CHAN_D(alarm_priority)],
          (f & CHAN_D_ALARM_DRIVE_COMMON) ? 1 : 0};
}

// Analogue steps A1 to A10; false when the channel is finished before its messages.
bool evaluateAnalog(KindTables* kt, uint16_t i, uint8_t type, const ChannelRecord* rec, uint32_t f,
                    uint32_t* W, uint32_t P, int force) {
  float* V = &kt->workValues[i];
  // The pass copies workValues to prevValues after evaluation, so PV is already scaled and A4
  // compares scaled with scaled.
  const float PV = kt->prevValues ? kt->prevValues[i] : 0.0f;

  // A1, A2
  if (isValid(*W) && (std::isnan(*V) || std::isinf(*V))) *W |= SCAN_ST_INVALID;
  if (isValid(*W)) {
    // Scaling rewrites the work value in place. For AO that array is the shared table's, so
    // scaling there would overwrite the consumers' value and apply the gain again on each pass.
    if ((f & CHAN_A_SCALING_ENABLE) && type != CHAN_KIND_AO) {
      const float gain = f32At(rec, CHAN_A(gain));
      const float offset = f32At(rec, CHAN_A(offset));
      *V = fop_Mul(V, &gain);
      *V = fop_Add(V, &offset);
    }
    // The reference comes off last: a raw 4 with gain 2.5, offset 1 and reference 3 gives 4 * 2.5
    // + 1 - 3 = 8.
    if (type == CHAN_KIND_AI && (f & CHAN_A_REFERENCE_ENABLE) && kt->references)
      *V = fop_Sub(V, &kt->references[i]);
  }

  // A3
  float* L = kt->lastLogged ? &kt->lastLogged[i] : nullptr;
  // SCAN_UNLOGGED is a NaN bit pattern, and a NaN never compares equal as a float, hence the
  // comparison of bits.
  const bool lSet = L && std::bit_cast<uint32_t>(*L) != SCAN_UNLOGGED;
  if ((f & CHAN_A_SIG_CHANGE_ENABLE) && isValid(*W) && lSet) {
    // The distance is taken from the last logged value, not the last scan's, so slow drift adds
    // up. With 10.0 logged and a threshold of 0.5, 10.25 is not logged; 10.5 is, and becomes the
    // new base.
    const float d = fop_Sub(L, V);
    const float sig = f32At(rec, CHAN_A(sig_change_value));
    const bool logged = std::fabs(d) >= std::fabs(sig);
    put(W, SCAN_ST_STATE, logged);
    if (logged) {
      g_sink.deadband(i);
      *L = *V;
    }
  } else {
    *W &= ~SCAN_ST_STATE;
    // The first valid value only becomes the base for later comparisons; it is not reported as a
    // change.
    if (isValid(*W) && L && !lSet) *L = *V;
  }

  // A4
  if (!force && ((!isValid(P) && !isValid(*W)) || (isValid(P) && isValid(*W) && *V == PV)))
    return false;

  // A5
  if (isValid(*W) && type < DOVU_KINDS) scan_Kinds[type].changed = 1;

  // A6
  const bool highWarnOn = (f & CHAN_A_HIGH_ALARM_ENABLE) && (f & CHAN_A_HIGH_WARNING_ENABLE);
  const bool lowWarnOn = (f & CHAN_A_LOW_ALARM_ENABLE) && (f & CHAN_A_LOW_WARNING_ENABLE);
  if (!isValid(*W)) {
    *W &= ~SCAN_ST_WARNING;
  } else {
    const float hwl = f32At(rec, CHAN_A(high_warning_limit));
    const float hal = f32At(rec, CHAN_A(high_alarm_limit));
    const float had = f32At(rec, CHAN_A(high_alarm_deadband));
    const float lwl = f32At(rec, CHAN_A(low_warning_limit));
    const float lal = f32At(rec, CHAN_A(low_alarm_limit));
    const float lad = f32At(rec, CHAN_A(low_alarm_deadband));
    bool high = false, low = false;
    if (highWarnOn) {
      // The deadband fields hold levels, not widths. The warning borrows the alarm's width: alarm
      // limit 100 and deadband level 95 give a band of 5, so a warning limit of 90 sets at 90 and
      // holds down to 85.
      const float band = fop_Sub(&hal, &had);
      const float hold = fop_Sub(&hwl, &band);
      high = *V >= hwl || ((f & CHAN_A_HIGH_ALARM_DEADBAND_ENABLE) && (P & SCAN_ST_WARNING) &&
                           (P & SCAN_ST_WARNING_HIGH) && *V >= hold);
    }
    // High wins over low, also when it is only held by its deadband.
    if (!high && lowWarnOn) {
      // Mirrored for the low side: alarm limit 10 and level 15 give 5, so a warning limit of 20
      // sets at 20 and holds up to 25.
      const float band = fop_Sub(&lad, &lal);
      const float hold = fop_Add(&lwl, &band);
      low = *V <= lwl || ((f & CHAN_A_LOW_ALARM_DEADBAND_ENABLE) && (P & SCAN_ST_WARNING) &&
                          !(P & SCAN_ST_WARNING_HIGH) && *V <= hold);
    }
    if (high)
      *W |= SCAN_ST_WARNING | SCAN_ST_WARNING_HIGH;
    else if (low)
      *W = (*W | SCAN_ST_WARNING) & ~SCAN_ST_WARNING_HIGH;
    else
      *W &= ~SCAN_ST_WARNING;
  }

  // A7
  const uint32_t warnDiff = *W ^ P;
  // Clearing a warning leaves WARNING_HIGH as it was, so a difference in that bit counts only
  // while both words carry a warning.
  const bool warnChanged = (warnDiff & SCAN_ST_WARNING) ||
                           ((*W & P & SCAN_ST_WARNING) && (warnDiff & SCAN_ST_WARNING_HIGH));
  if (force || ((highWarnOn || lowWarnOn) && warnChanged)) {
    // The old warning is ended with P before the new one starts with W, so a change from high to
    // low sends both messages.
    if (P & SCAN_ST_WARNING) g_sink.warningOff(i, &P, g_computer, g_user, V);
    if (*W & SCAN_ST_WARNING) {
      const uint8_t prio = (*W & SCAN_ST_WARNING_HIGH) ? rec->bytes[CHAN_A(high_alarm_priority)]
                                                       : rec->bytes[CHAN_A(low_alarm_priority)];
      g_sink.warningOn(i, W, prio, g_computer, g_user, isValid(*W) ? V : nullptr);
    }
  }

  // A8, A9
  if (!isValid(*W)) {
    // Error alarms need the channel's own enable flag too, so a disabled channel evaluated by a
    // forced pass loses its alarm instead of raising one.
    if ((f & CHAN_A_ERROR_ALARM_ENABLE) && (f & CHAN_A_ENABLE)) {
      *W = (*W | SCAN_ST_ALARM) & ~SCAN_ST_ALARM_HIGH;
      put(W, SCAN_ST_ALARM_SHARED, P & SCAN_ST_ALARM_SHARED);
    } else {
      *W &= ~(SCAN_ST_ALARM | SCAN_ST_ALARM_SHARED);
    }
  } else {
    const float hal = f32At(rec, CHAN_A(high_alarm_limit));
    const float had = f32At(rec, CHAN_A(high_alarm_deadband));
    const float lal = f32At(rec, CHAN_A(low_alarm_limit));
    const float lad = f32At(rec, CHAN_A(low_alarm_deadband));
    // A deadband holds only an alarm of its own side: with limit 100 and level 95, a value of 97
    // keeps a high alarm on but does not start one.
    const bool pHigh = (P & SCAN_ST_ALARM) && (P & SCAN_ST_ALARM_HIGH);
    const bool pLow = (P & SCAN_ST_ALARM) && !(P & SCAN_ST_ALARM_HIGH);
    if ((f & CHAN_A_HIGH_ALARM_ENABLE) &&
        (*V >= hal || ((f & CHAN_A_HIGH_ALARM_DEADBAND_ENABLE) && pHigh && *V >= had))) {
      *W |= SCAN_ST_ALARM | SCAN_ST_ALARM_HIGH;
      put(W, SCAN_ST_ALARM_SHARED, P & SCAN_ST_ALARM_SHARED);
    } else if ((f & CHAN_A_LOW_ALARM_ENABLE) &&
               (*V <= lal || ((f & CHAN_A_LOW_ALARM_DEADBAND_ENABLE) && pLow && *V <= lad))) {
      *W = (*W | SCAN_ST_ALARM) & ~SCAN_ST_ALARM_HIGH;
      put(W, SCAN_ST_ALARM_SHARED, P & SCAN_ST_ALARM_SHARED);
    } else {
      *W &= ~(SCAN_ST_ALARM | SCAN_ST_ALARM_SHARED);
    }
  }

  // A10: no hysteresis
  if ((f & CHAN_A_EVENT_ENABLE) && isValid(*W)) {
    if (*V >= f32At(rec, CHAN_A(high_event_limit)))
      *W |= SCAN_ST_EVENT | SCAN_ST_EVENT_HIGH;
    else if (*V <= f32At(rec, CHAN_A(low_event_limit)))
      *W = (*W | SCAN_ST_EVENT) & ~SCAN_ST_EVENT_HIGH;
    else
      *W &= ~SCAN_ST_EVENT;
  } else {
    *W &= ~SCAN_ST_EVENT;
  }
  return true;
}

// Digital steps D1 to D5; false when the channel is finished before its messages.
bool evaluateDigital(uint16_t, uint8_t type, uint32_t f, uint32_t* W, uint32_t P, int force) {
  // D1, D2
  if (!force && isValid(P) && isValid(*W) && !((P ^ *W) & SCAN_ST_STATE)) {
    *W = P;
    // Taking P whole keeps the alarm and event bits of the last evaluation, whatever else the
    // handler put in the word.
    return false;
  }
  // Unlike D1 this holds for a forced pass as well.
  if (!isValid(P) && !isValid(*W)) {
    *W = P;
    return false;
  }
  // D3
  if (isValid(*W) && type < DOVU_KINDS) scan_Kinds[type].changed = 1;
  // SCAN_ST_STATE is bit 0, so bit is exactly 0 or 1 and can be compared with the configured state
  // directly.
  const uint32_t bit = *W & SCAN_ST_STATE;
  // D4
  if ((f & CHAN_D_ALARM_ENABLE) && isValid(*W) && bit == ((f & CHAN_D_ALARM_STATE) ? 1u : 0u)) {
    *W |= SCAN_ST_ALARM;
    // ALARM_HIGH records which state raised the alarm, so a move of the alarm from one state to
    // the other shows up in M1 as a change.
    put(W, SCAN_ST_ALARM_HIGH, bit);
    put(W, SCAN_ST_ALARM_SHARED, P & SCAN_ST_ALARM_SHARED);
  } else if (!isValid(*W) && (f & CHAN_D_ERROR_ALARM_ENABLE) && (f & CHAN_D_ENABLE)) {
    *W = (*W | SCAN_ST_ALARM) & ~SCAN_ST_ALARM_HIGH;
    put(W, SCAN_ST_ALARM_SHARED, P & SCAN_ST_ALARM_SHARED);
  } else {
    *W &= ~(SCAN_ST_ALARM | SCAN_ST_ALARM_SHARED);
  }
  // D5
  if ((f & CHAN_D_EVENT_ENABLE) && isValid(*W) && bit == ((f & CHAN_D_EVENT_STATE) ? 1u : 0u)) {
    *W |= SCAN_ST_EVENT;
    put(W, SCAN_ST_EVENT_HIGH, bit);
  } else {
    *W &= ~SCAN_ST_EVENT;
  }
  return true;
}

}  // namespace

void scan_EvaluateChannel(KindTables* kt, int kind, uint16_t i, int force) {
  const ChannelRecord* rec = &kt->records[i];
  uint32_t* W = &kt->workStates[i];
  uint32_t* Pp = &kt->prevStates[i];
  // Which word is published depends on the direction: the previous one for inputs, the work one
  // for outputs. After the merge both agree on the consumer bits.
  const bool input = kind != CHAN_KIND_AO && kind != CHAN_KIND_DO;

  // 1. The consumers' bits come from the published word.
  if (input)
    *W = (*W & ~SCAN_ST_CONSUMER) | (*Pp & SCAN_ST_CONSUMER);
  else
    *Pp = (*Pp & ~SCAN_ST_CONSUMER) | (*W & SCAN_ST_CONSUMER);
  // A copy, so that the off messages can carry the old state while W changes.
  const uint32_t P = *Pp;

  // 2.
  const uint32_t f = chan_Flags(rec);
  if (!(f & CHAN_A_ENABLE)) {
    *W |= SCAN_ST_INVALID;
    // A forced pass goes on with the channel as invalid, so that a warning or alarm still standing
    // can be ended.
    if (!force) return;
  }

  // 3. A Type that does not fit the table (no kind, or a view the table has no arrays for) is
  // evaluated as invalid, never by indexing with the byte: analogue only when both the Type and
  // the table are (a Type of no kind takes the table's path).
  const uint8_t type = rec->bytes[CHAN_A(type)];
  const bool tableAnalog = kt->workValues != nullptr;
  // Even Types are the analogue ones.
  const bool typeAnalog = (type & 1) == 0;
  const bool analog = type < DOVU_KINDS ? typeAnalog && tableAnalog : tableAnalog;
  if (type >= DOVU_KINDS || typeAnalog != tableAnalog) *W |= SCAN_ST_INVALID;
  put(W, SCAN_ST_ANALOG, analog);

  bool more;
  AlarmParams alarm{};
  const float* value = nullptr;
  if (analog) {
    more = evaluateAnalog(kt, i, type, rec, f, W, P, force);
    value = &kt->workValues[i];
  } else {
    more = evaluateDigital(i, type, f, W, P, force);
  }
  if (!more) return;

  // M1: alarm messages only for a change, forced or not.
  const uint32_t diff = *W ^ P;
  // A standing alarm is replaced when its side or its validity changes, since either selects other
  // delay and priority fields.
  if ((diff & SCAN_ST_ALARM) ||
      ((*W & P & SCAN_ST_ALARM) && (diff & (SCAN_ST_ALARM_HIGH | SCAN_ST_INVALID)))) {
    if (P & SCAN_ST_ALARM) g_sink.alarmOff(i, &P, g_computer, g_user, value);
    if (*W & SCAN_ST_ALARM) {
      alarm = analog ? analogAlarm(rec, f, *W) : digitalAlarm(rec, f, *W);
      // Set before the call so that the message's state already shows it; ALARM_NOW follows only
      // after the call.
      put(W, SCAN_ST_ALARM_SHARED, alarm.delay == 0);
      g_sink.alarmOn(i, W, alarm.driveCommon, alarm.priority, alarm.delay, g_computer, g_user,
                     isValid(*W) ? value : nullptr);
      if (alarm.delay == 0) *W |= SCAN_ST_ALARM_NOW;
    }
  }

  // M2
  const uint32_t eventEnable = analog ? CHAN_A_EVENT_ENABLE : CHAN_D_EVENT_ENABLE;
  // Force waives only the enable flag; an event that did not change is not counted again.
  if (force || (f & eventEnable)) {
    if ((diff & SCAN_ST_EVENT) || ((*W & P & SCAN_ST_EVENT) && (diff & SCAN_ST_EVENT_HIGH))) {
      if (P & SCAN_ST_EVENT) g_sink.reset(i);
      if (*W & SCAN_ST_EVENT) g_sink.set(i);
    }
  }
}

int scan_Cycle(int force) {
  // Only the low byte counts: 0x100 is not a forced pass.
  force &= 0xFF;
  if (!running()) return 0;
  static const int kOrder[DOVU_KINDS] = {CHAN_KIND_CI, CHAN_KIND_DO, CHAN_KIND_AO, CHAN_KIND_DI,
                                         CHAN_KIND_AI};
  dovu_BeginScan(scan_Kinds[CHAN_KIND_DO].data != nullptr);
  const uint8_t* config = g_device ? g_device->config : nullptr;
  int32_t total = 0;
  int last = -2;  // result of the last handler called; -2: none ran
  for (int kind : kOrder) {
    KindTables* kt = &scan_Kinds[kind];
    if (kt->data) {
      // Durations on the monotonic tick: a wall-clock step must not make a scan time negative.
      const uint32_t start = os_TickCount();
      const bool output = kind == CHAN_KIND_AO || kind == CHAN_KIND_DO;
      // An output handler reads what consumers write into the table, so the lock is held from
      // before the handler until the results are published. Input handlers fill private arrays,
      // and the lock is taken only afterwards, which keeps device access from blocking the
      // readers.
      if (output) shm_Lock(kt->data);
      last = g_handlers[kind].scan(config, kt->count, kt->records, kt->workStates, kt->workValues,
                                   kt->prevStates, kt->prevValues);
      if (last == -1) {
        if (output) {
          // Keeps the handler's errno for the caller across the unlock.
          OsErrorKeeper keep;
          shm_Unlock(kt->data);
        }
        // The remaining kinds are not scanned and the achieved time is not written.
        return -1;
      }
      // With result 2 the kind is left as it is: no evaluation, no copy, no scan time and no
      // wake-up.
      if (last == 2) {
        if (output) shm_Unlock(kt->data);
      } else {
        if (!output) shm_Lock(kt->data);
        g_sink.begin(kt->header);
        for (uint16_t i = 0; i < kt->count; ++i) scan_EvaluateChannel(kt, kind, i, force);
        // Must follow the loop, which still reads the old words as P. For inputs this copy is the
        // publication; for outputs it fills the private previous array.
        memcpy(kt->prevStates, kt->workStates, sizeof(uint32_t) * kt->count);
        le_SetU16At(kt->header, offsetof(ChannelTableHeader, last_error), 0);
        if (kt->workValues && kt->prevValues)
          memcpy(kt->prevValues, kt->workValues, sizeof(float) * kt->count);
        // The scan time is stamped before the readers are woken, so that they see this scan's.
        const int32_t ms = static_cast<int32_t>(os_TickCount() - start);
        // The unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 is 32
        // ms.
        le_SetU32At(kt->header, offsetof(ChannelTableHeader, scan_ms), static_cast<uint32_t>(ms));
        total += ms;
        g_sink.end();
        shm_Notify(kt->data, 0);
        shm_Unlock(kt->data);
      }
    }
    // A stop takes effect between kinds, never in the middle of a table.
    if (!running()) break;
  }
  // The result of the last handler called decides: if none ran, or that one returned 2, the old
  // achieved time stays.
  if (last != -2 && last != 2 && g_device)
    le_StoreI32(reinterpret_cast<unsigned char*>(g_device) + offsetof(DeviceRecord, achieved_ms),
                total);
  return 0;
}

// --- Settings -----------------------------------------------------------------------------------

void scan_SetDevice(DeviceRecord* device) { g_device = device; }
DeviceRecord* scan_Device() { return g_device; }

void scan_SetNames(const char* computer, const char* user) {
  // Zeroing first and copying at most size - 1 characters leaves a terminator in place; a NULL
  // name becomes an empty string.
  memset(g_computer, 0, sizeof g_computer);
  memset(g_user, 0, sizeof g_user);
  if (computer) strncpy(g_computer, computer, sizeof g_computer - 1);
  if (user) strncpy(g_user, user, sizeof g_user - 1);
}

void scan_SetRunningCheck(int (*check)()) { g_running = check; }

// The table is copied, so the caller's may go away afterwards.
void scan_SetSink(const ScanSink* sink) { g_sink = sink ? *sink : kFrameworkSink; }

// Only the pointer is kept, so the table must outlive its use by scan_Cycle; it is indexed by kind
// and needs an entry for each attached one.
void scan_SetHandlers(const DeviceHandlers* handlers) {
  g_handlers = handlers ? handlers : dovu_Handlers;
}

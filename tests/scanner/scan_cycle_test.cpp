/*
 * Runs one made-up channel at a time through scan_EvaluateChannel and compares what comes out with
 * a row of expected results. Each test is a table of ScanCase rows; scan_RunCases builds a record
 * from the row, hangs local words and values into a KindTables of one channel and makes a single
 * call. The sink kRecorder turns the calls it notes into text in the list of scan_Msgs, so a row
 * can state which messages go out and in what order. That list and the changed flags of scan_Kinds
 * are shared by all rows and must be cleared before each one.
 */
#include "scanner/scan.h"

#include "framework/sys/le.h"
#include "scan_link.h"
#include "support/testenv.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// --- A sink that writes down what the cycle sends ----------------------------------------------
std::vector<std::string>& scan_Msgs() {
  // The list is created on first use and lives on between cases. Callers get a reference, so the
  // same function serves for appending, clearing and comparing.
  static std::vector<std::string> msgs;
  return msgs;
}

// A null pointer becomes "none", which keeps a message without a value apart from one that carries
// a number. %g prints six significant digits, so 94.9f reads "94.9" and not its longer stored
// value; where the exact value matters, the rows compare bits instead.
std::string scan_Value(const float* v) {
  if (!v) return "none";
  char t[32];
  snprintf(t, sizeof t, "%g", *v);
  return t;
}

// fmt must hold two unsigned conversions, first the channel and then the word: "aon %u w=0x%x"
// with 0 and 0x884 gives "aon 0 w=0x884". The rest is appended outside the buffer, so its length
// is not bound by the 96 bytes.
void scan_Note(const char* fmt, uint32_t ch, uint32_t word, const std::string& rest) {
  char t[96];
  snprintf(t, sizeof t, fmt, ch, word);
  scan_Msgs().push_back(t + rest);
}

// The entries are matched to ScanSink by position. Several share a signature, such as alarm off
// and warning off, so swapping two of them would still compile and make the rows check the wrong
// call. The first two leave no trace in the list, and each entry returns 0, so these tests cover
// no sink that fails.
const ScanSink kRecorder = {
    [](const ChannelTableHeader*) { return 0; },
    []() { return 0; },
    [](uint32_t ch) {
      scan_Msgs().push_back("set " + std::to_string(ch));
      return 0;
    },
    [](uint32_t ch) {
      scan_Msgs().push_back("reset " + std::to_string(ch));
      return 0;
    },
    [](uint32_t ch) {
      scan_Msgs().push_back("deadband " + std::to_string(ch));
      return 0;
    },
    [](uint32_t ch, const uint32_t* w, int dc, uint8_t pri, uint16_t delay, const char*,
       const char*, const float* v) {
      // The word is read while the call runs, so the text shows it as it was when the message went
      // out. With a delay of 0 the row expects w=0x886 here although the channel ends at 0x8c6.
      // The two text arguments are not recorded.
      scan_Note("aon %u w=0x%x", ch, *w,
                " dc=" + std::to_string(dc) + " pri=" + std::to_string(pri) +
                    " delay=" + std::to_string(delay) + " v=" + scan_Value(v));
      return 0;
    },
    [](uint32_t ch, const uint32_t* p, const char*, const char*, const float* v) {
      // An off message carries the previous word, not the new one: an alarm that ends shows
      // p=0x884 while the channel's word is already on its way to 0x84.
      scan_Note("aoff %u p=0x%x", ch, *p, " v=" + scan_Value(v));
      return 0;
    },
    [](uint32_t ch, const uint32_t* w, uint8_t pri, const char*, const char*, const float* v) {
      // A warning has neither a delay nor a drive-common argument. Its priority is that of the
      // alarm on the same side: 5 for high, 6 for low.
      scan_Note("won %u w=0x%x", ch, *w, " pri=" + std::to_string(pri) + " v=" + scan_Value(v));
      return 0;
    },
    [](uint32_t ch, const uint32_t* p, const char*, const char*, const float* v) {
      scan_Note("woff %u p=0x%x", ch, *p, " v=" + scan_Value(v));
      return 0;
    },
};

// --- One channel's record ---------------------------------------------------------------------
struct ScanRec {
  // The limits form a ladder around the default value 50: event 80, warning 90, deadband 95 and
  // alarm 100 upwards; 20, 10, 5 and 0 downwards. A row can therefore reach one limit without
  // crossing the next, and a plain row crosses none.
  float hal = 100, had = 95, lal = 0, lad = 5, hwl = 90, lwl = 10, hel = 80, lel = 20;
  float sig = 0, gain = 1, offset = 0;
  // The four priorities differ from each other, so the number in a message proves which field of
  // the record was used.
  uint8_t highPri = 5, lowPri = 6, errPri = 7, alarmPri = 9;
  uint16_t highDelay = 3, lowDelay = 4, errDelay = 2, alarmDelay = 3;
};

// Whether the digital layout is used is passed apart from the type, because some rows put a Type
// into a table of the other sort. Fields not written here stay zero from the memset.
ChannelRecord scan_Record(uint8_t type, bool digital, uint32_t flags, const ScanRec& r) {
  ChannelRecord rec;
  memset(&rec, 0, sizeof rec);
  // The Type is stored through the analogue offset for both layouts, before the branch.
  rec.bytes[CHAN_A(type)] = type;
  chan_SetFlags(&rec, flags);
  unsigned char* b = rec.bytes;
  // Both layouts index the same bytes of the record. The digital branch returns early so that the
  // analogue fields below are not written over a digital record.
  if (digital) {
    b[CHAN_D(alarm_priority)] = r.alarmPri;
    b[CHAN_D(error_alarm_priority)] = r.errPri;
    le_SetU16At(b, CHAN_D(error_alarm_delay), r.errDelay);
    le_SetU16At(b, CHAN_D(alarm_delay), r.alarmDelay);
    return rec;
  }
  le_StoreF32(b + CHAN_A(gain), r.gain);
  le_StoreF32(b + CHAN_A(offset), r.offset);
  le_StoreF32(b + CHAN_A(high_event_limit), r.hel);
  le_StoreF32(b + CHAN_A(low_event_limit), r.lel);
  le_StoreF32(b + CHAN_A(high_alarm_limit), r.hal);
  le_StoreF32(b + CHAN_A(high_alarm_deadband), r.had);
  le_StoreF32(b + CHAN_A(low_alarm_limit), r.lal);
  le_StoreF32(b + CHAN_A(low_alarm_deadband), r.lad);
  le_StoreF32(b + CHAN_A(sig_change_value), r.sig);
  le_StoreF32(b + CHAN_A(high_warning_limit), r.hwl);
  le_StoreF32(b + CHAN_A(low_warning_limit), r.lwl);
  b[CHAN_A(high_alarm_priority)] = r.highPri;
  b[CHAN_A(low_alarm_priority)] = r.lowPri;
  b[CHAN_A(error_alarm_priority)] = r.errPri;
  le_SetU16At(b, CHAN_A(error_alarm_delay), r.errDelay);
  le_SetU16At(b, CHAN_A(high_alarm_delay), r.highDelay);
  le_SetU16At(b, CHAN_A(low_alarm_delay), r.lowDelay);
  return rec;
}

// --- The per-channel fixture ------------------------------------------------------------------
constexpr uint32_t E = CHAN_A_ENABLE, EV = CHAN_A_EVENT_ENABLE, HA = CHAN_A_HIGH_ALARM_ENABLE,
                   HD = CHAN_A_HIGH_ALARM_DEADBAND_ENABLE, HC = CHAN_A_HIGH_ALARM_DRIVE_COMMON,
                   LA = CHAN_A_LOW_ALARM_ENABLE, LD = CHAN_A_LOW_ALARM_DEADBAND_ENABLE,
                   LC = CHAN_A_LOW_ALARM_DRIVE_COMMON, SC = CHAN_A_SIG_CHANGE_ENABLE,
                   RE = CHAN_A_REFERENCE_ENABLE, SE = CHAN_A_SCALING_ENABLE,
                   HW = CHAN_A_HIGH_WARNING_ENABLE, LW = CHAN_A_LOW_WARNING_ENABLE,
                   EA = CHAN_A_ERROR_ALARM_ENABLE, EC = CHAN_A_ERROR_ALARM_DRIVE_COMMON;
// DAS and DES choose which state of the input counts as alarm or event. With DAS, a working bit of
// 1 raises the alarm (0x805); without it, a bit of 0 does (0x800).
constexpr uint32_t DE = CHAN_D_ENABLE, DAC = CHAN_D_ALARM_DRIVE_COMMON, DEV = CHAN_D_EVENT_ENABLE,
                   DAE = CHAN_D_ALARM_ENABLE, DES = CHAN_D_EVENT_STATE, DAS = CHAN_D_ALARM_STATE,
                   DEA = CHAN_D_ERROR_ALARM_ENABLE, DEC = CHAN_D_ERROR_ALARM_DRIVE_COMMON;
// The mark for "nothing logged yet" is kept as a bit pattern and not as a float, since L is handed
// over and compared by its bits.
constexpr uint32_t UNSET = SCAN_UNLOGGED;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Comparing bits lets a not-a-number equal itself and tells 0 from -0, neither of which a float
// comparison does.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Rows name their fields with designated initialisers, which must follow the order of declaration
// here. An empty msgs demands that nothing is sent; an empty wantV, wantL or wantP means that the
// value is not checked.
struct ScanCase {
  const char* what;
  int kind = CHAN_KIND_AI;  // the table's kind
  int type = -1;            // the record's Type; -1: the table's kind
  uint32_t flags = E;
  ScanRec rec = {};
  // P is the previous state word and W the working one. The default 0x80 belongs to analogue
  // words, so the digital rows give both words themselves.
  uint32_t P = 0x80, W = 0x80;
  // The value and the previous value differ by default, so a row counts as changed. A row about an
  // unchanged value must set PV equal to V.
  float V = 50, PV = 40;
  uint32_t L = UNSET;
  float ref = 0;
  int force = 0;
  uint32_t wantW = 0;
  std::vector<std::string> msgs = {};
  std::optional<float> wantV = {};
  std::optional<uint32_t> wantL = {};
  std::optional<uint32_t> wantP = {};  // outputs: the private copy after step 1
  // With -1 no kind may have its flag set, which is what the rows with an invalid or an unchanged
  // channel expect.
  int wantChanged = -1;                // a kind whose changed flag must be set
};

void scan_RunCases(const std::vector<ScanCase>& cases) {
  scan_SetSink(&kRecorder);
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Even kinds are analogue and odd ones digital.
    const bool tableAnalog = (c.kind & 1) == 0;
    const uint8_t type = static_cast<uint8_t>(c.type < 0 ? c.kind : c.type);
    // The record is digital if either the table or the Type is. An AI Type in a DI table therefore
    // still gets the digital fields, and its error alarm is found with priority 7 and delay 2;
    // Type 9 in an AI table is odd and gets the digital layout too.
    ChannelRecord rec = scan_Record(type, !tableAnalog || (type & 1), c.flags, c.rec);
    // The evaluation writes through pointers to these, so they are copies; the rows themselves
    // stay const.
    uint32_t W = c.W, P = c.P;
    float V = c.V, PV = c.PV, L = std::bit_cast<float>(c.L), ref = c.ref;
    // The pointers a table does not need stay null: a digital one has no values and no last logged
    // value, and zero offsets are given to AI and CI tables alone.
    KindTables kt{};
    kt.records = &rec;
    kt.count = 1;
    kt.workStates = &W;
    kt.prevStates = &P;
    if (tableAnalog) {
      kt.workValues = &V;
      kt.prevValues = &PV;
      kt.lastLogged = &L;
      if (c.kind == CHAN_KIND_AI || c.kind == CHAN_KIND_CI) kt.references = &ref;
    }
    // The evaluation reports a change in the global table of the channel's Type, not in the local
    // kt. That is how an AO channel in an AI table can be expected to set the flag of AO, and why
    // a flag left by the row before would spoil this one.
    for (KindTables& k : scan_Kinds) k.changed = 0;
    scan_Msgs().clear();
    scan_EvaluateChannel(&kt, c.kind, 0, c.force);
    // The words are compared as hexadecimal text so that a failed row prints them in the notation
    // of the tables.
    char got[16], want[16];
    snprintf(got, sizeof got, "0x%x", W);
    snprintf(want, sizeof want, "0x%x", c.wantW);
    EXPECT_STREQ(got, want);
    // The whole list is compared, so an extra message, a missing one or a changed order fails the
    // row.
    EXPECT_EQ(scan_Msgs(), c.msgs);
    if (c.wantV) {
      EXPECT_EQ(bits(V), bits(*c.wantV)) << V;
    }
    if (c.wantL) {
      EXPECT_EQ(bits(L), *c.wantL) << L;
    }
    if (c.wantP) {
      EXPECT_EQ(P, *c.wantP);
    }
    // Each kind is checked, not just the wanted one: its flag must be 1 for wantChanged and 0
    // elsewhere.
    for (int k = 0; k < DOVU_KINDS; ++k) EXPECT_EQ(scan_Kinds[k].changed, k == c.wantChanged) << k;
  }
  // The checks above do not return on failure, so this is reached after failed rows as well and
  // the recorder does not stay installed for later tests.
  scan_SetSink(nullptr);
}

// Runs python3 with an f32 helper and returns what it printed to the file OUT.
std::string scan_Python(const std::string& body) {
  // The body is pasted after three lines that define OUT, f and h. f rounds a number to single
  // precision by packing and unpacking it; h gives its bits as eight hexadecimal digits.
  std::string out = test_Root() + "/py.out";
  std::string script =
      "import struct\nOUT = '" + out +
      "'\nf = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]\n"
      "h = lambda x: '%08x' % struct.unpack('<I', struct.pack('<f', x))[0]\n" + body;
  // An assertion that fails in the body makes python exit with a code other than 0, so it fails
  // the test here.
  EXPECT_EQ(test_Run("/usr/bin/python3", {"-c", script}), 0);
  return test_ReadFile(out);
}

// stoul throws when the text does not begin with a number, so the caller checks the length of the
// output before it cuts it up.
float scan_FromHex(const std::string& hex) {
  return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
}

}  // namespace

// Validity: not-a-number, infinity, disabled channels, Types that do not fit the table.
TEST(ScanChannel, Validity) {
  // In the first row the warning (0x400 with its side 0x200) goes off before the error alarm comes
  // on, and 0x8a0 is 0x800, 0x80 and 0x20. No 0x4 appears, because limits are not applied to an
  // invalid value. In the forced analogue row 0xe84 becomes 0x2a4: 0x800 and 0x400 go, while the
  // side bits 0x4 and 0x200 stay. Without force a disabled channel keeps 0x800 and sends nothing.
  scan_RunCases({
      {.what = "not a number: invalid, warning off, error alarm with its own fields",
       .flags = E | EA | EC | HA | HW, .P = 0x680, .W = 0x80, .V = kNaN,
       .wantW = 0x8a0, .msgs = {"woff 0 p=0x680 v=nan", "aon 0 w=0x8a0 dc=1 pri=7 delay=2 v=none"}},
      {.what = "infinite without an error alarm", .flags = E | HA, .V = kInf, .wantW = 0xa0},
      {.what = "error alarm continuing keeps the processor's 0x2", .flags = E | EA,
       .P = 0x8a2, .W = 0x880, .V = kNaN, .wantW = 0x8a2},
      {.what = "disabled: invalid and finished", .flags = HA, .P = 0x884, .W = 0x884, .V = 120,
       .wantW = 0x8a4},
      {.what = "disabled and forced: an analogue channel loses alarm and warning",
       .flags = HA | HW | EA, .P = 0xe84, .W = 0xe84, .V = 50, .force = 1, .wantW = 0x2a4,
       .msgs = {"woff 0 p=0xe84 v=50", "aoff 0 p=0xe84 v=50"}},
      {.what = "disabled and forced digital, both words invalid: left as it was",
       .kind = CHAN_KIND_DI, .flags = 0, .P = 0x821, .W = 0x0, .force = 1, .wantW = 0x821},
      {.what = "an even Type in a DI table is an invalid digital channel",
       .kind = CHAN_KIND_DI, .type = CHAN_KIND_AI, .flags = DE | DEA | DEC, .P = 0x1, .W = 0x1,
       .wantW = 0x821, .msgs = {"aon 0 w=0x821 dc=1 pri=7 delay=2 v=none"}},
      {.what = "a Type above 4 is invalid and sets no changed flag", .type = 9, .flags = E,
       .P = 0x80, .W = 0x80, .wantW = 0xa0},
      {.what = "a DI Type in an AI table is invalid", .type = CHAN_KIND_DI, .flags = E,
       .P = 0x1, .W = 0x1, .wantW = 0x21},
      {.what = "a valid AO channel in an AI table sets the AO changed flag",
       .type = CHAN_KIND_AO, .flags = E | SE, .rec = {.gain = 3}, .V = 2, .wantW = 0x80,
       .wantV = 2.0f, .wantChanged = CHAN_KIND_AO},
  });
}

// Limits exactly on the line are in the high or low state; scaling and reference first.
TEST(ScanChannel, Limits) {
  // The high side sets a bit of its own (0x4 for an alarm, 0x200 for a warning, 0x10 for an
  // event), the low side none: an event is 0x98 at 80 and 0x88 at 20. The row with a gain fixes
  // the order of the steps: 5 * 20 + 1 - 0.5 = 100.5 is over the limit of 100, whereas taking the
  // reference off first would give 4.5 * 20 + 1 = 91 and no alarm.
  scan_RunCases({
      {.what = "on the high alarm limit", .flags = E | HA | HC, .V = 100, .wantW = 0x884,
       .msgs = {"aon 0 w=0x884 dc=1 pri=5 delay=3 v=100"}, .wantChanged = CHAN_KIND_AI},
      {.what = "on the high warning limit", .flags = E | HA | HW, .V = 90, .wantW = 0x680,
       .msgs = {"won 0 w=0x680 pri=5 v=90"}, .wantChanged = CHAN_KIND_AI},
      {.what = "on the high event limit", .flags = E | EV, .V = 80, .wantW = 0x98,
       .msgs = {"set 0"}, .wantChanged = CHAN_KIND_AI},
      {.what = "on the low alarm limit", .flags = E | LA, .V = 0, .wantW = 0x880,
       .msgs = {"aon 0 w=0x880 dc=0 pri=6 delay=4 v=0"}, .wantChanged = CHAN_KIND_AI},
      {.what = "on the low warning limit", .flags = E | LA | LW, .V = 10, .wantW = 0x480,
       .msgs = {"won 0 w=0x480 pri=6 v=10"}, .wantChanged = CHAN_KIND_AI},
      {.what = "on the low event limit", .flags = E | EV, .V = 20, .wantW = 0x88,
       .msgs = {"set 0"}, .wantChanged = CHAN_KIND_AI},
      {.what = "a warning without its alarm enabled is no warning", .flags = E | HW, .V = 95,
       .wantW = 0x80, .wantChanged = CHAN_KIND_AI},
      {.what = "gain, offset and reference", .flags = E | SE | RE | HA,
       .rec = {.gain = 20, .offset = 1}, .V = 5, .ref = 0.5f, .wantW = 0x884,
       .msgs = {"aon 0 w=0x884 dc=0 pri=5 delay=3 v=100.5"}, .wantV = 100.5f,
       .wantChanged = CHAN_KIND_AI},
      {.what = "an output is not scaled", .kind = CHAN_KIND_AO, .flags = E | SE | HA,
       .rec = {.gain = 20, .offset = 1}, .V = 5, .wantW = 0x80, .wantV = 5.0f,
       .wantChanged = CHAN_KIND_AO},
  });
}

// Hysteresis: the alarm deadband is a level; a warning is held by the alarm's band.
TEST(ScanChannel, Hysteresis) {
  // A warning has no deadband of its own. Its hold level is the warning limit moved by the width
  // of the alarm's band: 90 - (100 - 95) = 85 for high and 10 + (5 - 0) = 15 for low. When an
  // alarm or a warning ends, its side bit may remain: 0x884 becomes 0x84 and 0x680 becomes 0x280,
  // so 0x4 and 0x200 mean nothing without 0x800 and 0x400.
  scan_RunCases({
      {.what = "held in high alarm down to the deadband", .flags = E | HA | HD, .P = 0x884,
       .W = 0x884, .V = 95, .PV = 101, .wantW = 0x884, .wantChanged = CHAN_KIND_AI},
      {.what = "leaves below the deadband", .flags = E | HA | HD, .P = 0x884, .W = 0x884,
       .V = 94.9f, .PV = 101, .wantW = 0x84, .msgs = {"aoff 0 p=0x884 v=94.9"},
       .wantChanged = CHAN_KIND_AI},
      {.what = "without the deadband flag it leaves below the limit", .flags = E | HA,
       .P = 0x884, .W = 0x884, .V = 99, .PV = 101, .wantW = 0x84,
       .msgs = {"aoff 0 p=0x884 v=99"}, .wantChanged = CHAN_KIND_AI},
      {.what = "a continuing alarm keeps the processor's 0x2", .flags = E | HA | HD,
       .P = 0x886, .W = 0x884, .V = 96, .PV = 101, .wantW = 0x886, .wantChanged = CHAN_KIND_AI},
      {.what = "held in low alarm up to its deadband", .flags = E | LA | LD, .P = 0x880,
       .W = 0x880, .V = 5, .PV = -1, .wantW = 0x880, .wantChanged = CHAN_KIND_AI},
      {.what = "high warning held down to 85", .flags = E | HA | HW | HD, .P = 0x680,
       .W = 0x680, .V = 85, .PV = 91, .wantW = 0x680, .wantChanged = CHAN_KIND_AI},
      {.what = "high warning lost below 85", .flags = E | HA | HW | HD, .P = 0x680, .W = 0x680,
       .V = 84.9f, .PV = 91, .wantW = 0x280, .msgs = {"woff 0 p=0x680 v=84.9"},
       .wantChanged = CHAN_KIND_AI},
      {.what = "low warning held up to 15", .flags = E | LA | LW | LD, .P = 0x480, .W = 0x480,
       .V = 15, .PV = 9, .wantW = 0x480, .wantChanged = CHAN_KIND_AI},
  });
}

// The hold levels are single-precision arithmetic: limits whose band is inexact in f32, with the
// boundary computed by python's struct rounding. Double arithmetic would put it elsewhere.
TEST(ScanChannel, HysteresisInSinglePrecision) {
  // b and bl round after each step, d and dl do the same sums in double precision. The assertion
  // makes sure that the two results differ in the direction that matters: a value equal to b is
  // held by single-precision code, but would be lost if the level were d.
  std::string out = scan_Python(
      "hal, had, hwl = f(0.5), f(0.2), f(0.4)\n"
      "b = f(hwl - f(hal - had))\n"
      "d = hwl - (hal - had)\n"
      "lal, lad, lwl = f(-0.5), f(-0.2), f(-0.4)\n"
      "bl = f(lwl + f(lad - lal))\n"
      "dl = lwl + (lad - lal)\n"
      "assert b < d and bl > dl\n"
      "open(OUT, 'w').write(h(b) + ' ' + h(bl))\n");
  // Two numbers of eight digits and the space between them. A failed script leaves another length,
  // and the test stops before the cuts below go out of range.
  ASSERT_EQ(out.size(), 17u);
  const float b = scan_FromHex(out.substr(0, 8));
  const float bl = scan_FromHex(out.substr(9, 8));
  const ScanRec hi = {.hal = 0.5f, .had = 0.2f, .hwl = 0.4f};
  const ScanRec lo = {.lal = -0.5f, .lad = -0.2f, .lwl = -0.4f};
  // nextafter gives the neighbouring float, the smallest step by which a value can leave the band.
  const float below = std::nextafter(b, -1.0f), above = std::nextafter(bl, 1.0f);
  // Neighbouring floats can look alike in the six digits of a message, so it is the word, 0x680
  // against 0x280, that proves the boundary.
  scan_RunCases({
      {.what = "high: on the f32 hold level", .flags = E | HA | HW | HD, .rec = hi, .P = 0x680,
       .W = 0x680, .V = b, .PV = 1, .wantW = 0x680, .wantChanged = CHAN_KIND_AI},
      {.what = "high: one step below", .flags = E | HA | HW | HD, .rec = hi, .P = 0x680,
       .W = 0x680, .V = below, .PV = 1, .wantW = 0x280,
       .msgs = {"woff 0 p=0x680 v=" + scan_Value(&below)}, .wantChanged = CHAN_KIND_AI},
      {.what = "low: on the f32 hold level", .flags = E | LA | LW | LD, .rec = lo, .P = 0x480,
       .W = 0x480, .V = bl, .PV = -1, .wantW = 0x480, .wantChanged = CHAN_KIND_AI},
      {.what = "low: one step above", .flags = E | LA | LW | LD, .rec = lo, .P = 0x480,
       .W = 0x480, .V = above, .PV = -1, .wantW = 0x80,
       .msgs = {"woff 0 p=0x480 v=" + scan_Value(&above)}, .wantChanged = CHAN_KIND_AI},
  });
}

// Which messages go out, with and without force.
TEST(ScanChannel, Messages) {
  // With a delay of 0 the message carries 0x886, that is with 0x2 already set, and 0x40 follows
  // after it, giving 0x8c6. With a delay of 3 a 0x2 left in the previous word is removed, giving
  // 0x884. Force repeats a continuing warning as off and on, but not a continuing alarm. It also
  // lets event messages out without EventEnable, where an unforced scan changes the word silently.
  scan_RunCases({
      {.what = "high alarm turning into a low alarm in one scan", .flags = E | HA | LA | LC,
       .P = 0x884, .W = 0x884, .V = -1, .PV = 101, .wantW = 0x880,
       .msgs = {"aoff 0 p=0x884 v=-1", "aon 0 w=0x880 dc=1 pri=6 delay=4 v=-1"},
       .wantChanged = CHAN_KIND_AI},
      {.what = "delay 0 sets 0x2 and then 0x40", .flags = E | HA, .rec = {.highDelay = 0},
       .V = 101, .wantW = 0x8c6, .msgs = {"aon 0 w=0x886 dc=0 pri=5 delay=0 v=101"},
       .wantChanged = CHAN_KIND_AI},
      {.what = "a delay clears 0x2", .flags = E | HA, .P = 0x82, .W = 0x80, .V = 101,
       .wantW = 0x884, .msgs = {"aon 0 w=0x884 dc=0 pri=5 delay=3 v=101"},
       .wantChanged = CHAN_KIND_AI},
      {.what = "an unchanged value sends nothing", .flags = E | HA | HW, .P = 0x680, .W = 0x680,
       .V = 92, .PV = 92, .wantW = 0x680},
      {.what = "forced: the warning is sent again", .flags = E | HA | HW, .P = 0x680,
       .W = 0x680, .V = 92, .PV = 92, .force = 1, .wantW = 0x680,
       .msgs = {"woff 0 p=0x680 v=92", "won 0 w=0x680 pri=5 v=92"}, .wantChanged = CHAN_KIND_AI},
      {.what = "forced: an alarm that continues is not sent again", .flags = E | HA,
       .P = 0x884, .W = 0x884, .V = 101, .PV = 101, .force = 1, .wantW = 0x884,
       .wantChanged = CHAN_KIND_AI},
      {.what = "forced: event transitions without EventEnable", .flags = E, .P = 0x88,
       .W = 0x88, .V = 50, .PV = 50, .force = 1, .wantW = 0x80, .msgs = {"reset 0"},
       .wantChanged = CHAN_KIND_AI},
      {.what = "unforced: no event message without EventEnable", .flags = E, .P = 0x88,
       .W = 0x88, .V = 51, .PV = 50, .wantW = 0x80, .wantChanged = CHAN_KIND_AI},
      {.what = "event side change: reset then set", .flags = E | EV, .P = 0x98, .W = 0x98,
       .V = 10, .PV = 90, .wantW = 0x88, .msgs = {"reset 0", "set 0"},
       .wantChanged = CHAN_KIND_AI},
      {.what = "an invalid channel in alarm is sent off and on as an error alarm",
       .flags = E | HA | EA, .P = 0x884, .W = 0x884, .V = kNaN, .PV = 101, .wantW = 0x8a0,
       .msgs = {"aoff 0 p=0x884 v=nan", "aon 0 w=0x8a0 dc=0 pri=7 delay=2 v=none"}},
  });
}

// Significant change and the last logged value.
TEST(ScanChannel, SignificantChange) {
  // The distance is measured from the last logged value L, not from the previous scan, and the
  // sign of SigChangeValue is dropped. From L = 5 with a change of 0.5, 5.4 leaves L alone, while
  // 5.5 sets 0x1, sends the message and moves L to 5.5. With a change of 0 even an equal value is
  // logged, though the changed flag stays clear.
  scan_RunCases({
      {.what = "SigChangeValue 0 logs every valid scan", .flags = E | SC, .V = 5, .PV = 5,
       .L = bits(5), .wantW = 0x81, .msgs = {"deadband 0"}, .wantL = bits(5)},
      {.what = "the first valid value is remembered, not logged", .flags = E | SC, .V = 7,
       .PV = 6, .wantW = 0x80, .wantL = bits(7), .wantChanged = CHAN_KIND_AI},
      {.what = "below the change", .flags = E | SC, .rec = {.sig = 0.5f}, .V = 5.4f, .PV = 5,
       .L = bits(5), .wantW = 0x80, .wantL = bits(5), .wantChanged = CHAN_KIND_AI},
      {.what = "exactly the change, either sign", .flags = E | SC, .rec = {.sig = -0.5f},
       .V = 5.5f, .PV = 5, .L = bits(5), .wantW = 0x81, .msgs = {"deadband 0"},
       .wantL = bits(5.5f), .wantChanged = CHAN_KIND_AI},
      {.what = "an invalid value clears the mark and keeps L", .flags = E | SC, .P = 0x81,
       .W = 0x81, .V = kNaN, .L = bits(5), .wantW = 0xa0, .wantL = bits(5)},
      {.what = "without the flag the first value is remembered too", .flags = E, .V = 3,
       .wantW = 0x80, .wantL = bits(3), .wantChanged = CHAN_KIND_AI},
  });
}

// Digital channels: alarm and event states, the unchanged shortcut, consumer bits.
TEST(ScanChannel, Digital) {
  const int DI = CHAN_KIND_DI, DO = CHAN_KIND_DO;
  // Bit 0x1 is the state of the channel. If it equals the previous one and nothing is forced, the
  // published word is taken over whole: 0x1 becomes 0x1905 without a message or a changed flag. In
  // the output row the bits 0x1140 of 0x1141 are first copied to the private word, then the alarm
  // adds 0x804, which gives 0x1945.
  scan_RunCases({
      {.what = "alarm on the high state", .kind = DI, .flags = DE | DAE | DAS | DAC, .P = 0x0,
       .W = 0x1, .wantW = 0x805, .msgs = {"aon 0 w=0x805 dc=1 pri=9 delay=3 v=none"},
       .wantChanged = DI},
      {.what = "alarm on the low state", .kind = DI, .flags = DE | DAE, .P = 0x1, .W = 0x0,
       .wantW = 0x800, .msgs = {"aon 0 w=0x800 dc=0 pri=9 delay=3 v=none"}, .wantChanged = DI},
      {.what = "back to normal", .kind = DI, .flags = DE | DAE | DAS, .P = 0x805, .W = 0x0,
       .wantW = 0x0, .msgs = {"aoff 0 p=0x805 v=none"}, .wantChanged = DI},
      {.what = "event on the high state", .kind = DI, .flags = DE | DEV | DES, .P = 0x0,
       .W = 0x1, .wantW = 0x19, .msgs = {"set 0"}, .wantChanged = DI},
      {.what = "event on the low state", .kind = DI, .flags = DE | DEV, .P = 0x1, .W = 0x0,
       .wantW = 0x8, .msgs = {"set 0"}, .wantChanged = DI},
      {.what = "unchanged bit: the published word whole", .kind = DI, .flags = DE | DAE | DAS,
       .P = 0x1905, .W = 0x1, .wantW = 0x1905},
      {.what = "forced: re-evaluated, alarms not sent again", .kind = DI,
       .flags = DE | DAE | DAS, .P = 0x805, .W = 0x805, .force = 1, .wantW = 0x805,
       .wantChanged = DI},
      {.what = "delay 0 on a digital alarm", .kind = DI, .flags = DE | DAE | DAS,
       .rec = {.alarmDelay = 0}, .P = 0x0, .W = 0x1, .wantW = 0x847,
       .msgs = {"aon 0 w=0x807 dc=0 pri=9 delay=0 v=none"}, .wantChanged = DI},
      {.what = "an output's consumer bits refresh the private copy", .kind = DO,
       .flags = DE | DAE | DAS, .P = 0x0, .W = 0x1141, .wantW = 0x1945,
       .msgs = {"aon 0 w=0x1945 dc=0 pri=9 delay=3 v=none"}, .wantP = 0x1140,
       .wantChanged = DO},
  });
}

// Consumer bits 0x2, 0x40, 0x100 and 0x1000: inputs take them from the published word,
// outputs give them to their private copy.
TEST(ScanChannel, ConsumerBits) {
  // The direction depends on who publishes. For an input the previous word is the public one, so
  // its bits replace those of the working word, set or cleared: 0x80 over 0x11c0 gives 0x80. For
  // an output the working word is public and its bits go to P, which ends at 0x11c0. These rows
  // use 0x1140; bit 0x2 also depends on the alarm and is covered by the rows on continuing and
  // delayed alarms.
  scan_RunCases({
      {.what = "input", .flags = E, .P = 0x1140 | 0x80, .W = 0x80, .V = 5, .PV = 4,
       .wantW = 0x11c0, .wantChanged = CHAN_KIND_AI},
      {.what = "input: bits the consumers cleared are cleared", .flags = E, .P = 0x80,
       .W = 0x11c0, .V = 5, .PV = 4, .wantW = 0x80, .wantChanged = CHAN_KIND_AI},
      {.what = "output", .kind = CHAN_KIND_AO, .flags = E, .P = 0x80, .W = 0x1140 | 0x80,
       .V = 5, .PV = 4, .wantW = 0x11c0, .wantP = 0x11c0, .wantChanged = CHAN_KIND_AO},
  });
}

// Channel tables of one DOVU device made by the suite stand-in, attached the way the
// configuration load attaches them: AI "XA" (8 channels), DI "XB" (2), AO "XC" (2), DO "XD" (2),
// with the alarm processor listed and one logger.
#pragma once

#include "scanner/scan.h"

#include "framework/sys/le.h"
#include "tools/suitestub/suitestub.h"

#include <bit>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Constants that not every file including this one uses.
[[maybe_unused]] constexpr uint32_t kLoggerPid = 4200001;
[[maybe_unused]] constexpr uint32_t kWait = 2000;  // ms for a message that must come
const char* const kCodes[DOVU_KINDS] = {"XA", "XB", "XC", "XD", ""};

inline SuiteDesc scan_Desc() {
  SuiteDesc d;
  SuiteDevice dev;
  dev.driver = "tarix";
  dev.name = "DOVU1";
  dev.number = 1;
  dev.folder = "tarix_1";
  for (int k = 0; k < 4; ++k) dev.codes[k] = kCodes[k];
  d.devices = {dev};
  d.processors = {{"ALARM", "Alarm processor", "AL", -1, 0, 0, 0}};
  d.loggers = {{"resub", "LOG_A", 1, kLoggerPid}};
  auto table = [](const char* code, uint16_t bpc, uint16_t count) {
    SuiteTable t;
    t.code = code;
    t.bpc = bpc;
    t.count = count;
    return t;
  };
  d.tables = {table("XA", 8, 8), table("XB", 4, 2), table("XC", 8, 2), table("XD", 4, 2)};
  return d;
}

// The private block of one kind, laid out as the configuration load lays it out.
struct ScanPrivate {
  std::vector<uint32_t> states;
  std::vector<float> values, logged, refs;
};
ScanPrivate g_private[DOVU_KINDS];

inline void scan_Attach(int kind) {
  KindTables& kt = scan_Kinds[kind];
  kt = KindTables{};
  const char* code = kCodes[kind];
  kt.data = tbl_Data(code);
  ASSERT_NE(kt.data, nullptr);
  kt.header = tbl_Header(code);
  kt.records = tbl_ConfRecords(code);
  uint16_t n = le_U16At(kt.header, offsetof(ChannelTableHeader, count));
  kt.count = n < dovu_Handlers[kind].maximum ? n : dovu_Handlers[kind].maximum;
  ScanPrivate& p = g_private[kind];
  p.states.assign(kt.count, 0);
  auto* tableStates = reinterpret_cast<uint32_t*>(tbl_States(code));
  const bool analog = (kind & 1) == 0;
  const bool input = kind != CHAN_KIND_AO && kind != CHAN_KIND_DO;
  kt.workStates = input ? p.states.data() : tableStates;
  kt.prevStates = input ? tableStates : p.states.data();
  if (analog) {
    p.values.assign(kt.count, 0.0f);
    p.logged.assign(kt.count, std::bit_cast<float>(SCAN_UNLOGGED));
    float* tableValues = reinterpret_cast<float*>(tableStates + n);
    kt.workValues = input ? p.values.data() : tableValues;
    kt.prevValues = input ? tableValues : p.values.data();
    kt.lastLogged = p.logged.data();
    if (kind == CHAN_KIND_AI) {
      p.refs.assign(kt.count, 0.0f);
      kt.references = p.refs.data();
    }
  }
}

inline void scan_SetRecord(int kind, uint16_t ch, uint32_t flags, uint8_t valueType,
                    void (*more)(ChannelRecord*) = nullptr) {
  ChannelRecord* r = &scan_Kinds[kind].records[ch];
  memset(r, 0, sizeof *r);
  r->bytes[CHAN_A(type)] = static_cast<uint8_t>(kind);
  chan_SetFlags(r, flags);
  r->bytes[(kind & 1) ? CHAN_D(device) : CHAN_A(device)] = valueType;
  if (more) more(r);
}

}  // namespace

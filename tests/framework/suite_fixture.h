// The directory that the directory tests and their helper process build: 2 processors and
// 3 devices, so that device n's table k has index 2 + 6n + k and its diagnostics table 2 + 6n + 5.
#pragma once

#include "tools/suitestub/suitestub.h"

inline SuiteDesc suite_StandardDesc() {
  SuiteDesc d;
  d.processors = {
      {"ALARM", "Alarm processor", "AL", -1, 1, 0, 4100},
      {"mODbus", "Modbus link", "MB", 5, 1, 1, 4200},
  };
  SuiteDevice d0;
  d0.driver = "tarix";
  d0.name = "DOVU1";
  d0.number = 3;
  d0.folder = "tarix_3";
  d0.codes[0] = "AI", d0.codes[1] = "DI", d0.codes[2] = "AO", d0.codes[3] = "DO", d0.codes[4] = "CI";
  d0.diag = "DC";
  SuiteDevice d1;
  d1.driver = "TARIX";
  d1.name = "DOVU2";
  d1.number = 4;
  d1.folder = "tarix_4";
  d1.codes[0] = "A2", d1.codes[1] = "D2";  // no AO, DO, CI and no diagnostics table
  SuiteDevice d2;
  d2.driver = "other";
  d2.name = "Other device 3 with a long";  // 26 characters: the field keeps 25, unterminated
  d2.number = 3;
  d2.folder = "other_3";
  d2.codes[0] = "A3", d2.codes[1] = "D3", d2.codes[2] = "O3", d2.codes[3] = "P3", d2.codes[4] = "C3";
  d2.diag = "X3";
  d.devices = {d0, d1, d2};
  d.loggers = {{"resub", "LOG_A", 1, 4300}, {"hist", "Trend", 1, 4400}};
  // Every listed table but D2, whose data section is missing.
  for (const char* code : {"AL", "MB", "AI", "DI", "AO", "DO", "CI", "DC", "A2", "A3", "D3", "O3",
                           "P3", "C3", "X3"}) {
    SuiteTable t;
    t.code = code;
    t.bpc = (code[0] == 'D' && code[1] != 'C') ? 4 : 8;
    t.count = 16;
    d.tables.push_back(t);
  }
  d.error_slots = 3;
  return d;
}

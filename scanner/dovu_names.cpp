/*
 * Holds the value-type names as one null-terminated table per channel kind and finds a name by
 * kind and index. The lookup picks a table through ValueTypeNames, then walks it towards the
 * terminator, so it needs no table lengths. The data is constant and needs no setup call.
 */
#include "scanner/dovu_names.h"

namespace {
// Spelling as stored by earlier configurations: "Arbitary" and the blank after the -5 V name
// stay, or saved names would no longer match.
const char* const kAINames[] = {
    "Sensor Frequency",
    "Sensor Temperature",
    "Front Panel Temperature Set Point",
    "Controller Internal Temperature",
    "+5V Power Supply Voltage",
    "-5V Power Supply Voltage ",
    "Arbitary Value",
    "QCM Electronics Module Internal Temperature",
    "Current in Amps Flowing to Sensor TED or Res HtrLow",
    nullptr,
};
const char* const kDINames[] = {
    "Sensor Present",
    "Active",
    "Tells if Activation State has been Manually Changed",
    "Thermo or Cryo mode",
    nullptr,
};
const char* const kAONames[] = {"Temperature Setpoint", "Ramp Rate", "Ramp End SetPoint", nullptr};
const char* const kDONames[] = {"Activation State", "Thermo or Cryo mode", "Ramp Active", nullptr};

// The extra one is the terminating null: nine AI names make ten entries. Adding a name without
// raising its count stops the build.
static_assert(sizeof kAINames / sizeof kAINames[0] == DOVU_AI_VALUE_TYPES + 1u);
static_assert(sizeof kDINames / sizeof kDINames[0] == DOVU_DI_VALUE_TYPES + 1u);
static_assert(sizeof kAONames / sizeof kAONames[0] == DOVU_AO_VALUE_TYPES + 1u);
static_assert(sizeof kDONames / sizeof kDONames[0] == DOVU_DO_VALUE_TYPES + 1u);
}  // namespace

const char* const* const ValueTypeNames[4] = {kAINames, kDINames, kAONames, kDONames};

const char* dovu_ValueTypeName(uint8_t kind, uint8_t index) {
  if (kind >= DOVU_NAMED_KINDS) return nullptr;
  const char* const* list = ValueTypeNames[kind];
  // Walking instead of indexing keeps an index past the end, such as 3 for AO, from reading beyond
  // the null.
  for (uint8_t i = 0; list[i]; ++i)
    if (i == index) return list[i];
  return nullptr;
}

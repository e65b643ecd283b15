// The value-type names of the DOVU channels: one list per channel kind, indexed by the value type
// in the first byte of a channel record's device part. The scanner's handlers and both plug-ins
// use these same lists, so this module stands alone (no framework, no platform) and the plug-ins
// compile it in.
#pragma once

#include <cstdint>

// Names per kind AI, DI, AO, DO. CI has no list.
constexpr uint8_t DOVU_AI_VALUE_TYPES = 9;
constexpr uint8_t DOVU_DI_VALUE_TYPES = 4;
constexpr uint8_t DOVU_AO_VALUE_TYPES = 3;
constexpr uint8_t DOVU_DO_VALUE_TYPES = 3;
constexpr int DOVU_NAMED_KINDS = 4;

// One NULL-terminated list per kind 0..3, spelled exactly as stored in configurations.
extern const char* const* const ValueTypeNames[4];
// The name of a value type; NULL for a kind above 3 and for an index at or past the list's end.
const char* dovu_ValueTypeName(uint8_t kind, uint8_t index);

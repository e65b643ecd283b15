// Test plug-in: a device-configuration-like record {uint, 6-byte fixedstring} described by the
// plug-in's own copy of the structured data library.
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/scalar.h"

namespace {
const StructsType PortType = STRUCTS_FIXEDSTRING_TYPE(6);
const StructsField ConfigFields[] = {
    {"ScanRate", &Uint32Type, 4, 0},
    {"Com Port", &PortType, 6, 4},
    {nullptr, nullptr, 0, 0},
};
const StructsType ConfigType = STRUCTS_STRUCT_TYPE(704, ConfigFields);
}  // namespace

extern "C" __attribute__((visibility("default"))) const StructsType *Fixture_Get_Config_Type() {
  return &ConfigType;
}

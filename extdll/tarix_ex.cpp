// The DOVU extension plug-in. Everything here is hidden except the five C exports; the type
// records point at this module's own copy of the structured data library.
#include "extdll/tarix_ex.h"

#include "framework/config/chanrec.h"      // layout only: ChannelRecord, Type at byte 24
#include "framework/config/ex_contract.h"  // signatures and EX_EXPORT; nothing of it is linked
#include "framework/shm/directory.h"       // layout only: DeviceRecord, config at byte 60
#include "scanner/dovu_names.h"
#include "typedata/structs/structs.h"
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/scalar.h"

#include <cstring>

static_assert(sizeof(DeviceRecord::config) == DEVCFG_SIZE);
static_assert(offsetof(DeviceRecord, config) + DEVCFG_COM_PORT == 64);

// Version of the plug-in, readable in the file (readelf -p .dovu.version); the Windows version
// resource and manifest have no counterpart here.
__attribute__((used, section(".dovu.version"))) static const char ex_Version[] =
    "FileVersion=6.9.0.0\0"
    "ProductVersion=6.9.0.0\0"
    "FileDescription=ViziradIzu Model 66VE Controller Extension Dll";

namespace {

// --- DeviceConfig ---------------------------------------------------------------------------------

const StructsType ComPortType = STRUCTS_FIXEDSTRING_TYPE(DEVCFG_COM_PORT_SIZE);

const StructsField DeviceConfigFields[] = {
    {"ScanRate", &Uint32Type, 4, DEVCFG_SCAN_RATE},
    {"Com Port", &ComPortType, DEVCFG_COM_PORT_SIZE, DEVCFG_COM_PORT},
    {nullptr, nullptr, 0, 0},
};
const StructsType DeviceConfigType = STRUCTS_STRUCT_TYPE(DEVCFG_SIZE, DeviceConfigFields);

// --- Channel device parts -------------------------------------------------------------------------
// Each kind's id list has room for its names and the terminator. The names come from the list the
// scanner's handlers use; the lists are filled once, before the first record is handed out, and
// only read afterwards, so concurrent callers never see them change.

StructsIdEntry AiValueTypeList[DOVU_AI_VALUE_TYPES + 1];
StructsIdEntry DiValueTypeList[DOVU_DI_VALUE_TYPES + 1];
StructsIdEntry AoValueTypeList[DOVU_AO_VALUE_TYPES + 1];
StructsIdEntry DoValueTypeList[DOVU_DO_VALUE_TYPES + 1];

const StructsType AiValueTypeId = STRUCTS_ID_TYPE(1, AiValueTypeList);
const StructsType DiValueTypeId = STRUCTS_ID_TYPE(1, DiValueTypeList);
const StructsType AoValueTypeId = STRUCTS_ID_TYPE(1, AoValueTypeList);
const StructsType DoValueTypeId = STRUCTS_ID_TYPE(1, DoValueTypeList);

const StructsField AiHwFields[] = {{"Value Type", &AiValueTypeId, 1, 0}, {nullptr, nullptr, 0, 0}};
const StructsField DiHwFields[] = {{"Value Type", &DiValueTypeId, 1, 0}, {nullptr, nullptr, 0, 0}};
const StructsField AoHwFields[] = {{"Value Type", &AoValueTypeId, 1, 0}, {nullptr, nullptr, 0, 0}};
const StructsField DoHwFields[] = {{"Value Type", &DoValueTypeId, 1, 0}, {nullptr, nullptr, 0, 0}};

const StructsType AiHwType = STRUCTS_STRUCT_TYPE(1, AiHwFields);
const StructsType DiHwType = STRUCTS_STRUCT_TYPE(1, DiHwFields);
const StructsType AoHwType = STRUCTS_STRUCT_TYPE(1, AoHwFields);
const StructsType DoHwType = STRUCTS_STRUCT_TYPE(1, DoHwFields);

struct ExKindPart {
  StructsIdEntry* list;
  uint32_t room;  // entries, terminator included
  const StructsType* type;
};
const ExKindPart ex_KindParts[DOVU_NAMED_KINDS] = {
    {AiValueTypeList, DOVU_AI_VALUE_TYPES + 1u, &AiHwType},
    {DiValueTypeList, DOVU_DI_VALUE_TYPES + 1u, &DiHwType},
    {AoValueTypeList, DOVU_AO_VALUE_TYPES + 1u, &AoHwType},
    {DoValueTypeList, DOVU_DO_VALUE_TYPES + 1u, &DoHwType},
};

bool ex_FillIdLists() {
  for (int kind = 0; kind < DOVU_NAMED_KINDS; ++kind) {
    const ExKindPart& part = ex_KindParts[kind];
    const char* const* names = ValueTypeNames[kind];
    uint32_t i = 0;
    for (; names[i] && i + 1 < part.room; ++i) part.list[i] = {names[i], i, 1};
    part.list[i] = {nullptr, 0, 0};
  }
  return true;
}

}  // namespace

// --- Exports ----------------------------------------------------------------------------------------

EX_EXPORT const StructsType* Ex_Get_Config_Type(void*, int) { return &DeviceConfigType; }

EX_EXPORT const StructsType* Ex_Get_Channel_Hw_Type(int, int, ChannelRecord* record) {
  if (!record) return nullptr;
  // The record's own Type, which the framework sets before the call, not the kind argument.
  uint8_t kind = record->bytes[CHAN_A(type)];
  if (kind >= DOVU_NAMED_KINDS) return nullptr;  // CI, diagnostics: the framework's default
  // Filled once under the guarded initialisation of a local static, the same once-only guarantee as
  // std::call_once without putting a library template instance into the export list.
  static const bool filled = ex_FillIdLists();
  (void)filled;
  return ex_KindParts[kind].type;
}

EX_EXPORT void Ex_Get_Config_Port(DeviceRecord* device, int size, char* buf) {
  // size - 1 would underflow: nothing to write into.
  if (!buf || size <= 0) return;
  buf[0] = '\0';
  if (!device) return;
  // A full six-character field carries no terminator.
  const char* port = reinterpret_cast<const char*>(device->config) + DEVCFG_COM_PORT;
  size_t len = strnlen(port, DEVCFG_COM_PORT_SIZE);
  if (len > static_cast<size_t>(size) - 1) len = static_cast<size_t>(size) - 1;
  memcpy(buf, port, len);
  buf[len] = '\0';
}

// The stored records are their own XML-facing form: the descriptor stays as the caller filled it.
EX_EXPORT void Ex_Undecorate_Channel_Hw(int, int, ExDescriptor*) {}

// The same body under the second name; the argument lists differ only in what the body ignores.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
EX_EXPORT void Ex_Undecorate_Config_Extra(void*, int, ExDescriptor*)
    __attribute__((alias("Ex_Undecorate_Channel_Hw")));
#pragma GCC diagnostic pop

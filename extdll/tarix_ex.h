// The DOVU driver's extension plug-in: the layout of the device configuration block, the
// device-specific part of each channel kind's record, and the configured port, for the
// framework's configuration loaders, savers and schema writer and for the scanner's statistics.
//
// The framework binds these by name at run time (dlopen with RTLD_NOW | RTLD_LOCAL, dlsym); the
// prototypes below are what a caller casts the looked-up addresses to. Type records returned are
// static data of the plug-in, valid while it stays loaded, never freed by the caller. Texts their
// methods allocate come from the one process-wide heap and are released by the caller.
// There is no Ex_DoXml: this driver's configuration stays in the binary files.
#pragma once

#include <cstddef>
#include <cstdint>

struct StructsType;
struct DeviceRecord;
struct ChannelRecord;
struct ExDescriptor;

// --- DeviceConfig: the 704-byte device configuration block (DeviceRecord + 60, "config") -------
constexpr uint32_t DEVCFG_SIZE = 704;
constexpr uint32_t DEVCFG_SCAN_RATE = 0;  // u32 "ScanRate": scan period in milliseconds
constexpr uint32_t DEVCFG_COM_PORT = 4;   // "Com Port": 6 characters, zero-terminated if shorter
constexpr uint32_t DEVCFG_COM_PORT_SIZE = 6;
constexpr uint32_t DEVCFG_UNUSED = 10;    // 694 bytes this driver does not use; zero after init

struct DeviceConfig {
  uint8_t scanRate[4];
  char comPort[DEVCFG_COM_PORT_SIZE];
  uint8_t unused[DEVCFG_SIZE - DEVCFG_UNUSED];
};
static_assert(sizeof(DeviceConfig) == DEVCFG_SIZE);
static_assert(offsetof(DeviceConfig, scanRate) == DEVCFG_SCAN_RATE);
static_assert(offsetof(DeviceConfig, comPort) == DEVCFG_COM_PORT);
static_assert(offsetof(DeviceConfig, unused) == DEVCFG_UNUSED);

// --- Exports -------------------------------------------------------------------------------------
// The type of DeviceConfig; the arguments (block and size) are not looked at.
using Ex_Get_Config_Type_t = const StructsType*(const void* record, int size);
// The type of the record's device part for the kind in its Type byte (24), which the framework
// sets before the call: AI, DI, AO, DO; null for any other kind and for a null record. The kind
// and index arguments are not looked at.
using Ex_Get_Channel_Hw_Type_t = const StructsType*(int kind, int index, const ChannelRecord* record);
// The device's "Com Port" text into buf: at most size - 1 characters and a zero byte. Nothing is
// written for a null buffer or a size of 0 or less; a null record gives the empty text.
using Ex_Get_Config_Port_t = void(const DeviceRecord* device, int size, char* buf);
// Conversion hooks that leave the descriptor as the caller filled it: the stored records are
// their own XML-facing form. One body under both names.
using Ex_Undecorate_Channel_Hw_t = void(int kind, int index, ExDescriptor* descriptor);
using Ex_Undecorate_Config_Extra_t = void(const void* record, int size, ExDescriptor* descriptor);

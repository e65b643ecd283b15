// The DOVU driver's extension plug-in: the layout of the device configuration block, the
// device-specific part of each channel kind's record, and the configured port, for the
// framework's configuration loaders, savers and schema writer and for the scanner's statistics.
//
// The framework binds the exports by name at run time with the signatures of the extension
// contract (framework/config/ex_contract.h):
//  Ex_Get_Config_Type          the type of DeviceConfig; its arguments are not looked at.
//  Ex_Get_Channel_Hw_Type      the type of the record's device part for the kind in its Type byte
//                              (24), which the framework sets before the call: AI, DI, AO, DO;
//                              null for any other kind and for a null record. The kind and index
//                              arguments are not looked at.
//  Ex_Get_Config_Port          the device's "Com Port" text: at most size - 1 characters and a
//                              zero byte; nothing written for a null buffer or a size of 0 or
//                              less; a null record gives the empty text.
//  Ex_Undecorate_Channel_Hw,   one empty body under both names: the stored records are their own
//  Ex_Undecorate_Config_Extra  XML-facing form, the descriptor stays as the caller filled it.
// There is no Ex_DoXml: this driver's configuration stays in the binary files. Type records are
// static data of the plug-in, valid while it stays loaded, never freed by the caller; texts their
// methods allocate come from the one process-wide heap and are released by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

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

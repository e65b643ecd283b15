// Product identity, the product's registry values, and the write-filter guard of embedded
// controllers around every registry write.
#pragma once

#include <cstdint>

#include "platform/registry.h"

// The product name and the replication product name, read once from the registry with the
// edition defaults (process-wide caches of at most 31 characters).
const char* sys_ProductName();
const char* sys_ReplicationProductName();

// Reads (bit 0 of access, KEY_QUERY_VALUE, set) or writes a value. A key ending in "Kestrava" is
// first tried with the product name in its place; a read falls back to the key as given.
// 0 or a Windows error number.
uint32_t reg_ProductValue(HKEY hive, const char* key, uint32_t access, const char* value,
                          uint32_t* type, void* data, uint32_t* size);
uint32_t reg_DeleteProductValue(HKEY hive, const char* key, const char* value);
// 1 when "SOFTWARE\Brontel\<name>" exists afterwards (created when missing), else 0.
int reg_EnsureProductKey(const char* name);

// The current-user switch: HKEY_LOCAL_MACHINE of the product's values becomes HKEY_CURRENT_USER.
void reg_UseCurrentUser();
void reg_UseLocalMachine();
int reg_UsesCurrentUser();

// The registry writes behind the write-filter guard: the registry function's result, or the
// last error when a step of the guard failed.
uint32_t reg_CreateKeyEx(HKEY key, const char* subkey, uint32_t reserved, char* key_class,
                         uint32_t options, uint32_t sam, const OsSecurity* security, HKEY* result,
                         uint32_t* disposition);
uint32_t reg_SetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                        const void* data, uint32_t size);
uint32_t reg_DeleteValue(HKEY key, const char* name);

// The embedded-controller probe (KESTRAVA_SDK_PROBE): the module loaded once, or NULL.
void* sys_HasXPacSdk();
// Releases it: FreeLibrary's result (1 on success), or 1 when nothing is loaded.
int sys_FreeXPacSdk();

// Write-filter guard steps: 1 on success or when nothing had to be done, 0 with the last error
// when the filter command (KESTRAVA_EWFMGR) cannot be started.
int ewf_Suspend();
int ewf_Restore();

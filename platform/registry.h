// The registry as a file tree shared by the suite's processes.
//
// KESTRAVA_REGISTRY_DIR (default /var/lib/kestrava/registry) holds one folder per predefined
// root; volatile keys live in the same shape under RUN_DIR/registry, so they vanish at reboot.
// A key is a folder ("k-" + its folded, escaped name) holding ".name" with its own spelling; a
// value is a file ("v-" + folded, escaped name) holding type, name and bytes, always replaced
// whole by rename, so a reader sees the old value or the new one. Names compare
// case-insensitively (ASCII). HKEY_CURRENT_USER is HKEY_USERS\<effective uid>.
//
// Every function returns a Windows error number directly, as the registry functions do, and
// leaves errno and the thread's last error alone. Handles are safe to use from any thread.
#pragma once

#include <cstdint>

#include "platform/security.h"

struct OsRegKey;
typedef OsRegKey* HKEY;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003u});
inline HKEY const HKEY_PERFORMANCE_DATA = reinterpret_cast<HKEY>(uintptr_t{0x80000004u});
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(uintptr_t{0x80000005u});
inline HKEY const HKEY_DYN_DATA = reinterpret_cast<HKEY>(uintptr_t{0x80000006u});

// Access rights.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_CREATE_LINK = 0x0020;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// Create options and dispositions.
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_OPTION_VOLATILE = 1;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Change notification filter.
constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 1;        // a subkey added or deleted
constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 2;
constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 4;    // a value set or deleted
constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 8;

// Creates the key (and missing keys on the way) or opens it. security NULL means the plain
// default (umask) rights; otherwise the given rights. A non-volatile key under a volatile one
// gives 1021. *disposition (may be NULL) tells REG_CREATED_NEW_KEY from REG_OPENED_EXISTING_KEY,
// exact when several processes create the same key at once. reserved and key_class are ignored.
uint32_t os_RegCreateKeyEx(HKEY key, const char* subkey, uint32_t reserved, char* key_class,
                           uint32_t options, uint32_t sam, const OsSecurity* security,
                           HKEY* result, uint32_t* disposition);
// Opens an existing key (2 when missing, 5 when the rights asked for are refused).
uint32_t os_RegOpenKeyEx(HKEY key, const char* subkey, uint32_t options, uint32_t sam,
                         HKEY* result);
// Closes a handle; a pending change notification on it is signalled. Predefined roots: 0.
uint32_t os_RegCloseKey(HKEY key);

// Reads a value (name NULL or "" is the key's default value). data NULL: *size gets the size.
// A buffer smaller than the value gives 234 with the needed size in *size. Missing: 2.
// Strings are returned as stored; the layer adds no terminator.
uint32_t os_RegQueryValueEx(HKEY key, const char* name, uint32_t* reserved, uint32_t* type,
                            void* data, uint32_t* size);
// Who wrote a value: the owner and group of its file (the writer's user, the key's group when the
// writer belongs to it). Missing: 2; a file that the group or others may write in place has no
// known writer: 5.
uint32_t os_RegQueryValueOwner(HKEY key, const char* name, uid_t* uid, gid_t* gid);
// Writes a value. One that no reader would take (its file of 16 header bytes, the name and the
// data over 64 MiB) is refused with the reader's error, 223 (file too large).
uint32_t os_RegSetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                          const void* data, uint32_t size);
uint32_t os_RegDeleteValue(HKEY key, const char* name);
// Deletes a key that has no subkeys (5 when it has some).
uint32_t os_RegDeleteKey(HKEY key, const char* subkey);

// The value at index (sorted by folded name). *name_len: in the buffer size with room for the
// terminator, out the name's length without it. A name or data that does not fit gives 234
// (the needed data size in *size); past the end 259. A value that cannot be read gives the
// reader's error with its name, folded to lower case, in name and *name_len.
uint32_t os_RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_len,
                         uint32_t* reserved, uint32_t* type, void* data, uint32_t* size);
// The subkey at index (persistent and volatile ones together); 234 when the name does not fit
// into name_size bytes with its terminator, 259 past the end.
uint32_t os_RegEnumKey(HKEY key, uint32_t index, char* name, uint32_t name_size);

// Arms one notification: the event (platform/event.h) is set at the first change of the key (or,
// with watch_subtree, of any key below it) that the filter selects, and at the key's close.
// Only the asynchronous form exists (asynchronous 0 gives 87).
uint32_t os_RegNotifyChangeKeyValue(HKEY key, int watch_subtree, uint32_t filter, int event,
                                    int asynchronous);

// Another computer's registry cannot be reached (53). NULL, "", or this computer's own name
// (with or without the leading backslashes) gives the predefined root itself.
uint32_t os_RegConnectRegistry(const char* machine, HKEY root, HKEY* result);

// The store folders (absolute, fixed at first use): persistent, and volatile below the run folder.
const char* os_RegistryDir();
const char* os_RegistryVolatileDir();

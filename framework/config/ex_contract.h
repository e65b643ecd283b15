// The contract between the framework and a configuration folder's extension library: every Ex_
// function the framework looks up by name, each optional. One header for the framework, the
// extension libraries and the test libraries, so that a function is never called through a
// pointer of another type.
//
// A library loaded for one operation is unloaded when that operation ends: nothing it returns
// (types, texts) is used afterwards. Types are static StructsType records of the library.
// Replacement data in a descriptor is allocated with malloc by the library and freed with free
// by the framework (one heap per process). Error buffers are 256 bytes, passed with their size;
// -1 is the only failure a validation reports.
//
// A library defines the functions with EX_EXPORT and exactly these signatures (the declarations
// below make a mismatch a compile error), built with hidden visibility so that only the Ex_ names
// are exported.
#pragma once

#include "typedata/structs/structs.h"

#include <cstddef>
#include <cstdint>

struct DeviceRecord;
struct ChannelRecord;

// How a record or block is handed to a decorate or undecorate function: the callee converts data
// in place, or points data at a new block of its own and sets allocated to 1. allocated 1 means
// the framework frees data after the call. Process-local, never stored.
struct ExDescriptor {
  int32_t size;
  void* data;
  int32_t allocated;
};
static_assert(sizeof(ExDescriptor) == 24 && offsetof(ExDescriptor, data) == 8 &&
              offsetof(ExDescriptor, allocated) == 16);

constexpr int EX_ERROR_SIZE = 256;

extern "C" {
// --- device configuration
using Ex_DoXml_fn = int();  // never called: its presence marks XML support
using Ex_Get_Config_Type_fn = const StructsType*(void* record, int size);
using Ex_Decorated_Config_Size_fn = int(int size);
using Ex_Decorate_Config_fn = void(ExDescriptor* decorated, void* raw);
using Ex_Undecorate_Config_fn = void(ExDescriptor* record);
using Ex_Validate_Device_fn = int(const char* elements, void* record, char* ebuf, int esize);
using Ex_Get_Config_Extra_FileName_fn = const char*();  // looked up, never called
using Ex_Get_Config_Extra_FileOffset_fn = int(void* extra, int esize);
using Ex_Get_Config_Extra_Type_fn = const StructsType*(void* record, int size, void* extra,
                                                       int esize);
using Ex_Decorate_Config_Extra_fn = void(void* record, int size, ExDescriptor* extra);
using Ex_Undecorate_Config_Extra_fn = void(void* record, int size, ExDescriptor* extra);
using Ex_Validate_Device_Extra_fn = int(const char* elements, void* record, void* extra,
                                        int esize, char* ebuf, int ebufsize);
using Ex_Get_Config_Port_fn = void(DeviceRecord* device, int size, char* buf);
// --- channel configuration (kind: the table's kind; index: 0-based channel index)
using Ex_Get_Channel_Hw_Type_fn = const StructsType*(int kind, int index, ChannelRecord* rec);
using Ex_Decorate_Channel_Hw_fn = void(int kind, int index, ExDescriptor* rec);
using Ex_Undecorate_Channel_Hw_fn = void(int kind, int index, ExDescriptor* rec);
using Ex_Get_Channel_Extra_FileName_fn = const char*();  // looked up, never called
using Ex_Get_Channel_Extra_FileOffset_fn = int();        // looked up, never called
using Ex_Get_Channel_Extra_Type_fn = const StructsType*(int kind, int index, ChannelRecord* rec);
using Ex_Get_Channel_Extra_Size_fn = int(int kind, int index, ChannelRecord* rec, void* cursor);
using Ex_Get_Channel_Extra_Struct_fn = void*(int kind);
using Ex_Decorate_Channel_Extra_fn = void(int kind, int index, ChannelRecord* rec,
                                          ExDescriptor* extra);
using Ex_Undecorate_Channel_Extra_fn = void(int kind, int index, ChannelRecord* rec,
                                            ExDescriptor* extra);
using Ex_Validate_Chan_fn = int(const char* elements, ChannelRecord* rec, char* ebuf, int esize);
using Ex_Validate_Chan_Extra_fn = int(const char* elements, ChannelRecord* rec, void* cursor,
                                      int remaining, char* ebuf, int esize);
// --- other
using Ex_Get_Mixed_Channel_Type_fn = int();
// Seven values passed through between the suite's caller and the library (pointer-wide, so a
// caller's pointers survive).
using Ex_ValidateChanWithConfig_fn = int(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4,
                                         intptr_t p5, intptr_t p6, intptr_t p7, char* ebuf,
                                         int esize);
}

#define EX_EXPORT extern "C" __attribute__((visibility("default")))

EX_EXPORT Ex_DoXml_fn Ex_DoXml;
EX_EXPORT Ex_Get_Config_Type_fn Ex_Get_Config_Type;
EX_EXPORT Ex_Decorated_Config_Size_fn Ex_Decorated_Config_Size;
EX_EXPORT Ex_Decorate_Config_fn Ex_Decorate_Config;
EX_EXPORT Ex_Undecorate_Config_fn Ex_Undecorate_Config;
EX_EXPORT Ex_Validate_Device_fn Ex_Validate_Device;
EX_EXPORT Ex_Get_Config_Extra_FileName_fn Ex_Get_Config_Extra_FileName;
EX_EXPORT Ex_Get_Config_Extra_FileOffset_fn Ex_Get_Config_Extra_FileOffset;
EX_EXPORT Ex_Get_Config_Extra_Type_fn Ex_Get_Config_Extra_Type;
EX_EXPORT Ex_Decorate_Config_Extra_fn Ex_Decorate_Config_Extra;
EX_EXPORT Ex_Undecorate_Config_Extra_fn Ex_Undecorate_Config_Extra;
EX_EXPORT Ex_Validate_Device_Extra_fn Ex_Validate_Device_Extra;
EX_EXPORT Ex_Get_Config_Port_fn Ex_Get_Config_Port;
EX_EXPORT Ex_Get_Channel_Hw_Type_fn Ex_Get_Channel_Hw_Type;
EX_EXPORT Ex_Decorate_Channel_Hw_fn Ex_Decorate_Channel_Hw;
EX_EXPORT Ex_Undecorate_Channel_Hw_fn Ex_Undecorate_Channel_Hw;
EX_EXPORT Ex_Get_Channel_Extra_FileName_fn Ex_Get_Channel_Extra_FileName;
EX_EXPORT Ex_Get_Channel_Extra_FileOffset_fn Ex_Get_Channel_Extra_FileOffset;
EX_EXPORT Ex_Get_Channel_Extra_Type_fn Ex_Get_Channel_Extra_Type;
EX_EXPORT Ex_Get_Channel_Extra_Size_fn Ex_Get_Channel_Extra_Size;
EX_EXPORT Ex_Get_Channel_Extra_Struct_fn Ex_Get_Channel_Extra_Struct;
EX_EXPORT Ex_Decorate_Channel_Extra_fn Ex_Decorate_Channel_Extra;
EX_EXPORT Ex_Undecorate_Channel_Extra_fn Ex_Undecorate_Channel_Extra;
EX_EXPORT Ex_Validate_Chan_fn Ex_Validate_Chan;
EX_EXPORT Ex_Validate_Chan_Extra_fn Ex_Validate_Chan_Extra;
EX_EXPORT Ex_Get_Mixed_Channel_Type_fn Ex_Get_Mixed_Channel_Type;
EX_EXPORT Ex_ValidateChanWithConfig_fn Ex_ValidateChanWithConfig;

// The functions of one loaded library; a missing name is null.
struct ExFunctions {
  Ex_DoXml_fn* DoXml;
  Ex_Get_Config_Type_fn* Get_Config_Type;
  Ex_Decorated_Config_Size_fn* Decorated_Config_Size;
  Ex_Decorate_Config_fn* Decorate_Config;
  Ex_Undecorate_Config_fn* Undecorate_Config;
  Ex_Validate_Device_fn* Validate_Device;
  Ex_Get_Config_Extra_FileName_fn* Get_Config_Extra_FileName;
  Ex_Get_Config_Extra_FileOffset_fn* Get_Config_Extra_FileOffset;
  Ex_Get_Config_Extra_Type_fn* Get_Config_Extra_Type;
  Ex_Decorate_Config_Extra_fn* Decorate_Config_Extra;
  Ex_Undecorate_Config_Extra_fn* Undecorate_Config_Extra;
  Ex_Validate_Device_Extra_fn* Validate_Device_Extra;
  Ex_Get_Config_Port_fn* Get_Config_Port;
  Ex_Get_Channel_Hw_Type_fn* Get_Channel_Hw_Type;
  Ex_Decorate_Channel_Hw_fn* Decorate_Channel_Hw;
  Ex_Undecorate_Channel_Hw_fn* Undecorate_Channel_Hw;
  Ex_Get_Channel_Extra_FileName_fn* Get_Channel_Extra_FileName;
  Ex_Get_Channel_Extra_FileOffset_fn* Get_Channel_Extra_FileOffset;
  Ex_Get_Channel_Extra_Type_fn* Get_Channel_Extra_Type;
  Ex_Get_Channel_Extra_Size_fn* Get_Channel_Extra_Size;
  Ex_Get_Channel_Extra_Struct_fn* Get_Channel_Extra_Struct;
  Ex_Decorate_Channel_Extra_fn* Decorate_Channel_Extra;
  Ex_Undecorate_Channel_Extra_fn* Undecorate_Channel_Extra;
  Ex_Validate_Chan_fn* Validate_Chan;
  Ex_Validate_Chan_Extra_fn* Validate_Chan_Extra;
  Ex_Get_Mixed_Channel_Type_fn* Get_Mixed_Channel_Type;
  Ex_ValidateChanWithConfig_fn* ValidateChanWithConfig;
};

// Every name looked up in the module (NULL module: all null). errno and the last error are kept.
void ex_Bind(void* module, ExFunctions* out);
// Ends an operation's use of the library: the channel record views drop any type of the library
// first, then the module is unloaded (NULL: nothing). errno and the last error are kept.
void ex_Unload(void* module);
// After a call with a descriptor: frees data when the callee (or the framework) marked it
// allocated, and the framework's own block `own` (may be NULL) when it is another one, each once.
void ex_ReleaseDescriptor(ExDescriptor* desc, void* own);
// A library's error text is taken only within its buffer.
inline void ex_TerminateError(char* ebuf) { ebuf[EX_ERROR_SIZE - 1] = '\0'; }

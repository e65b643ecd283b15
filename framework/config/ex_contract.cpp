/*
 * Fills a table of function pointers from a loaded library by name, and takes the library and the
 * blocks passed through its descriptors down again. ex_Bind runs once the library is loaded, and
 * its pointers hold only until ex_Unload. ex_ReleaseDescriptor belongs between the two, after a
 * call that was handed a descriptor.
 */
#include "framework/config/ex_contract.h"

#include "framework/config/chantype.h"
#include "platform/dynlib.h"
#include "platform/winerr.h"

#include <cstdlib>
#include <cstring>

namespace {

template <typename Fn>
void ex_Look(void* module, const char* name, Fn** slot) {
  // POSIX guarantees that a symbol's address converts to a function pointer.
  *slot = module ? reinterpret_cast<Fn*>(os_GetProcAddress(module, name)) : nullptr;
}

}  // namespace

void ex_Bind(void* module, ExFunctions* out) {
  OsErrorKeeper keep;
// One token gives both the symbol and the member: EX_LOOK(DoXml) looks up "Ex_DoXml" and stores
// into out->DoXml, whose type also fixes Fn.
#define EX_LOOK(name) ex_Look(module, "Ex_" #name, &out->name)
  EX_LOOK(DoXml);
  EX_LOOK(Get_Config_Type);
  EX_LOOK(Decorated_Config_Size);
  EX_LOOK(Decorate_Config);
  EX_LOOK(Undecorate_Config);
  EX_LOOK(Validate_Device);
  EX_LOOK(Get_Config_Extra_FileName);
  EX_LOOK(Get_Config_Extra_FileOffset);
  EX_LOOK(Get_Config_Extra_Type);
  EX_LOOK(Decorate_Config_Extra);
  EX_LOOK(Undecorate_Config_Extra);
  EX_LOOK(Validate_Device_Extra);
  EX_LOOK(Get_Config_Port);
  EX_LOOK(Get_Channel_Hw_Type);
  EX_LOOK(Decorate_Channel_Hw);
  EX_LOOK(Undecorate_Channel_Hw);
  EX_LOOK(Get_Channel_Extra_FileName);
  EX_LOOK(Get_Channel_Extra_FileOffset);
  EX_LOOK(Get_Channel_Extra_Type);
  EX_LOOK(Get_Channel_Extra_Size);
  EX_LOOK(Get_Channel_Extra_Struct);
  EX_LOOK(Decorate_Channel_Extra);
  EX_LOOK(Undecorate_Channel_Extra);
  EX_LOOK(Validate_Chan);
  EX_LOOK(Validate_Chan_Extra);
  EX_LOOK(Get_Mixed_Channel_Type);
  EX_LOOK(ValidateChanWithConfig);
#undef EX_LOOK
}

void ex_Unload(void* module) {
  // The views must not keep a type of a library that is about to go.
  chtype_ResetDeviceParts();
  if (!module) return;
  OsErrorKeeper keep;
  os_FreeLibrary(module);
}

void ex_ReleaseDescriptor(ExDescriptor* desc, void* own) {
  // data that still points at own is left to the next line, so a block converted in place is not
  // freed twice.
  if (desc->allocated && desc->data && desc->data != own) free(desc->data);
  free(own);
  desc->data = nullptr;
  desc->allocated = 0;
}

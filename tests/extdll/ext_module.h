// The built plug-in, loaded once per test process the way the framework loads it.
#pragma once

#include "extdll/tarix_ex.h"
#include "framework/config/ex_contract.h"
#include "support/testenv.h"

#include <string>

#include <dlfcn.h>

struct ExModule {
  void* handle;
  Ex_Get_Config_Type_fn* configType;
  Ex_Get_Channel_Hw_Type_fn* channelHwType;
  Ex_Get_Config_Port_fn* configPort;
  Ex_Undecorate_Channel_Hw_fn* undecorateChannelHw;
  Ex_Undecorate_Config_Extra_fn* undecorateConfigExtra;
};

inline std::string ext_ModulePath() { return test_BinPath("tarix_ex.so"); }

template <typename F>
F* ext_Sym(void* handle, const char* name) {
  return handle ? reinterpret_cast<F*>(dlsym(handle, name)) : nullptr;
}

// dlopen (RTLD_NOW | RTLD_LOCAL) and dlsym of the five exports; handle null when it did not load.
// Kept loaded for the test process: the records it hands out live in it.
inline const ExModule& ext_Module() {
  static const ExModule m = [] {
    ExModule x{};
    x.handle = dlopen(ext_ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    x.configType = ext_Sym<Ex_Get_Config_Type_fn>(x.handle, "Ex_Get_Config_Type");
    x.channelHwType = ext_Sym<Ex_Get_Channel_Hw_Type_fn>(x.handle, "Ex_Get_Channel_Hw_Type");
    x.configPort = ext_Sym<Ex_Get_Config_Port_fn>(x.handle, "Ex_Get_Config_Port");
    x.undecorateChannelHw =
        ext_Sym<Ex_Undecorate_Channel_Hw_fn>(x.handle, "Ex_Undecorate_Channel_Hw");
    x.undecorateConfigExtra =
        ext_Sym<Ex_Undecorate_Config_Extra_fn>(x.handle, "Ex_Undecorate_Config_Extra");
    return x;
  }();
  return m;
}

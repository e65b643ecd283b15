#include "framework/config/history.h"

#include "platform/winerr.h"

int hist_IsEnabled() { return 0; }
int hist_IsEnabledIn(const char*) { return 0; }
void hist_SetEnabled(uint8_t) {}
int hist_Open(int) { return 0; }
int hist_OpenIn(const char*, int) { return 0; }
void hist_WriteLine(const char*, int, const char*, const char*, const char*) {}
void hist_Close() {}
int cfg_TouchParentConfig() { return os_Fail(winerr::INVALID_FUNCTION); }
int cfg_TouchParentConfigOf(const char*) { return os_Fail(winerr::INVALID_FUNCTION); }

#include "platform/debugout.h"

void os_OutputDebugString(const char*) {}

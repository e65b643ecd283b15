#include "platform/pipe.h"

#include "platform/winerr.h"

int os_PipeFile(const char*, bool, std::string*) { return os_Fail(winerr::NOT_SUPPORTED); }
int os_PipeCheckPeer(int) { return os_Fail(winerr::NOT_SUPPORTED); }
int os_PipeOpen(const char*) { return os_Fail(winerr::FILE_NOT_FOUND); }
int os_PipeCheckMessageMode(int) { return os_Fail(winerr::BAD_PIPE); }
int os_PipeTransact(int, const void*, uint32_t, void*, uint32_t, uint32_t*, uint32_t) {
  return os_Fail(winerr::BROKEN_PIPE);
}
void os_PipeClose(int) {}
OsPipeListener* os_PipeListen(const char*, int) {
  os_Fail(winerr::NOT_SUPPORTED);
  return nullptr;
}
int os_PipeAccept(OsPipeListener*, uint32_t) { return os_Fail(winerr::NOT_SUPPORTED); }
int os_PipeListenerFd(const OsPipeListener*) { return -1; }
void os_PipeListenerClose(OsPipeListener*) {}

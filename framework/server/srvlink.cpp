#include "framework/server/srvlink.h"

#include "platform/pipe.h"
#include "platform/winerr.h"

int srv_InitTable(int) { return 0; }
ServerLink* srv_Connect(const char*) {
  os_Fail(winerr::FILE_NOT_FOUND);
  return nullptr;
}
void srv_ReleaseLink(ServerLink*) {}
int srv_CanConnect(const char*) { return 0; }
void srv_CloseAll() {}
int srv_Disconnect(const char*) { return 0; }
int srv_GetLevel() { return 12; }
int srv_OpenPipe(ServerLink*) { return 0; }
int srv_TransactRaw(ServerLink*, const void*, uint32_t, void*, uint32_t*) { return 0; }
int srv_Transact(ServerLink*, const void*, uint32_t, void*, uint32_t*) { return 0; }
int srv_Call(const char*, const void*, uint32_t, void*, uint32_t*) {
  return os_Fail(winerr::FILE_NOT_FOUND);
}
int srv_CallText(const char*, const char*, void*, uint32_t*) {
  return os_Fail(winerr::FILE_NOT_FOUND);
}
int mslot_ReceiveChunked(OsMailslot*, void*, uint32_t, uint32_t*) { return 0; }
int mslot_SendChunked(int, OsMailslot*, const void*, uint32_t, uint32_t*) { return 0; }
uint32_t srv_Timeout() { return SRV_DEFAULT_TIMEOUT_MS; }
void srv_SetTrace(SrvTraceFn) {}

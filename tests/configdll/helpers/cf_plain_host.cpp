// A host without Qt that loads the configuration plug-in and calls the exports that would show a
// window: they must return without a window and without a change. A paste within one kind needs
// no window and still works. Exit 0 when all holds, 1 with the reason otherwise.
#include "configdll/tarix_cf.h"
#include "framework/config/chanrec.h"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {
int fail(const char* why) {
  fprintf(stderr, "cf_plain_host: %s\n", why);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: cf_plain_host PLUGIN");
#if defined(__SANITIZE_ADDRESS__)
  // Qt's libraries come in with the plug-in here, and one of their dependencies keeps a small
  // allocation of its load-time set-up that the leak checker cannot see from here.
  __lsan_disable();
#endif
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  if (!h) return fail(dlerror());
  auto* adv = reinterpret_cast<DLL_ConfigAdvanDevSpecific_fn*>(dlsym(h, "DLL_ConfigAdvanDevSpecific"));
  auto* chan = reinterpret_cast<DLL_ConfigChanDevSpecific_fn*>(dlsym(h, "DLL_ConfigChanDevSpecific"));
  auto* paste = reinterpret_cast<DLL_PasteChannel_fn*>(dlsym(h, "DLL_PasteChannel"));
  if (!adv || !chan || !paste) return fail("exports missing");

  char port[6] = {};
  CfDevice device{};
  device.comPort = port;
  int changed = 0;
  adv(nullptr, &device, &changed);
  if (port[0] != 0 || changed != 0) return fail("the device dialog changed the device");

  ChannelRecord ai{}, ao{}, ai2{};
  ai.bytes[CHAN_A(type)] = 0;
  ai.bytes[CHAN_A(device)] = 4;
  ao.bytes[CHAN_A(type)] = 2;
  ai2.bytes[CHAN_A(type)] = 0;
  memset(ai2.bytes + 100, 0x5A, 20);
  chan(nullptr, 0, 0, 0, &ai, &changed);
  if (ai.bytes[CHAN_A(device)] != 4 || changed != 0) return fail("the channel dialog changed it");

  const ChannelRecord aoWas = ao;
  paste(nullptr, nullptr, nullptr, nullptr, &ao, &ai, &changed);
  if (memcmp(&ao, &aoWas, sizeof ao) != 0 || changed != 0) return fail("a paste across kinds");
  paste(nullptr, nullptr, nullptr, nullptr, &ai, &ai2, &changed);
  if (memcmp(&ai, &ai2, sizeof ai) != 0 || changed != 1) return fail("a paste within a kind");

  if (dlclose(h) != 0) return fail("dlclose");
  return 0;
}

// Datagrams of any length and content to the own command channel: exactly the 4-byte ones
// with a code other than 0 reach the handler, each once and in the order sent; nothing else
// (shorter, longer, empty) is handed on in part or whole.
// Input: datagrams, each a length byte and that many bytes.
#include "fuzz/support/env.h"

#include "framework/cmd/cmd.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<CommandCode> g_codes;

void handler(CommandCode code) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_codes.push_back(code);
  g_cv.notify_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    fuzz_Roots();
    cmd_InstallHandler(handler);
    FUZZ_CHECK(errno == 0);
    return true;
  }();
  (void)once;
  static uint32_t serial = 0;
  char name[CMD_NAME_SIZE];
  cmd_MailslotName(static_cast<uint32_t>(getpid()), name);

  FuzzInput in{data, size};
  std::vector<CommandCode> want;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_codes.clear();
  }
  for (int k = 0; k < 32 && in.n; ++k) {
    std::string d = in.bytes(in.u8());
    int h = mslot_OpenWrite(name);
    FUZZ_CHECK(h >= 0);
    int rc = file_WriteAll(h, d.data(), static_cast<uint32_t>(d.size()));
    mslot_Close(h);
    FUZZ_CHECK(rc == static_cast<int>(d.size()));
    if (d.size() == 4) {
      CommandCode c;
      memcpy(&c, d.data(), 4);
      if (c != CMD_WAKE) want.push_back(c);
    }
  }
  // A last code of this input's own ends the wait.
  CommandCode last = 0x7E000000u | (++serial & 0xFFFFFFu);
  int h = mslot_OpenWrite(name);
  FUZZ_CHECK(h >= 0);
  unsigned char b[4];
  memcpy(b, &last, 4);
  FUZZ_CHECK(file_WriteAll(h, b, 4) == 4);
  mslot_Close(h);
  want.push_back(last);

  std::unique_lock<std::mutex> lk(g_lock);
  FUZZ_CHECK(g_cv.wait_for(lk, std::chrono::seconds(8), [&] { return g_codes.size() >= want.size(); }));
  FUZZ_CHECK(g_codes == want);
  return 0;
}

// Replies of the suite's server of any content to every request of the server client: a
// stand-in server on this computer's pipe answers each request with the input's next reply
// (then "0"); the client parses what it received without reading or writing past it, and fills
// no record beyond the capacity it was given.
// Input: u8 request, u8 argument, u8 replies n, then n times u16 length and the reply's bytes.
#include "fuzz/support/env.h"

#include "framework/server/srvlink.h"
#include "framework/server/srvreq.h"
#include "platform/pipe.h"
#include "tools/suitestub/server.h"
#include "tools/suitestub/suitestub.h"
#include "framework/suite_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace {

// Guards g_replies, which the fuzz thread refills and the thread in serve drains. Both sides drop
// it before any traffic: if it were held across run_request, serve could not fetch the reply the
// client waits for.
std::mutex g_lock;
std::deque<std::string> g_replies;

// The stand-in: every connection it accepted, each request answered with the next reply.
void serve(OsPipeListener* listener) {
  // Connections outlive a single input, because this thread runs until the process ends.
  std::vector<int> clients;
  std::vector<char> buf(70000);
  for (;;) {
    // Rebuilt on each turn with the listener at index 0 and the clients from 1. A connection
    // accepted below is therefore first polled on the next turn, and erasing from clients does not
    // disturb the loop over fds.
    std::vector<pollfd> fds = {{os_PipeListenerFd(listener), POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = os_PipeAccept(listener, 0);
      if (c >= 0) clients.push_back(c);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      // A hangup must reach recv as well, so that the closed connection is dropped; left in the
      // list, it would make poll return at once on every turn.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        os_PipeClose(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
        continue;
      }
      // Sent once the queue is empty, so a client that makes more requests than the input has
      // replies need not sit out its timeout. The request's bytes play no part in the choice.
      std::string reply = "0";
      {
        std::lock_guard<std::mutex> lk(g_lock);
        if (!g_replies.empty()) {
          reply = g_replies.front();
          g_replies.pop_front();
        }
      }
      // MSG_NOSIGNAL, because a client that has already closed would otherwise raise SIGPIPE and
      // end the fuzzer.
      send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
}

void setup() {
  fuzz_Roots();
  setenv("KESTRAVA_SERVER_TIMEOUT_MS", "5000", 1);
  // The listener exists before the thread starts and before the first request, so the client finds
  // a pipe to open.
  OsPipeListener* l = os_PipeListen("\\\\.\\pipe\\kestrava", 4);
  FUZZ_CHECK(l != nullptr);
  std::thread(serve, l).detach();
}

// T appears in no parameter, so each call has to name it; it only labels the record type. Results
// down to -2 pass, and with capacity 0 nothing above 0 does.
template <typename T>
void fill_check(int n, int capacity) {
  FUZZ_CHECK(n >= -2 && n <= capacity);
}

void run_request(int request, int arg) {
  // Ranges from 0 to 8. The record vectors below keep one element when it is 0, so data() points
  // at real storage while the callee is still told 0.
  const int cap = arg % 9;
  switch (request) {
    case 0: {
      std::vector<ProcessorInfo> r(cap ? cap : 1);
      fill_check<ProcessorInfo>(srv_GetProcessors(nullptr, "*", r.data(), cap), cap);
      break;
    }
    case 1: {
      std::vector<DeviceInfo> r(cap ? cap : 1);
      fill_check<DeviceInfo>(srv_GetDevices(nullptr, "*", r.data(), cap), cap);
      break;
    }
    case 2: {
      std::vector<ProcessorItem> r(cap ? cap : 1);
      fill_check<ProcessorItem>(srv_GetProcessorItems(nullptr, "*", r.data(), cap), cap);
      break;
    }
    case 3: {
      std::vector<DeviceItem> r(cap ? cap : 1);
      fill_check<DeviceItem>(srv_GetDeviceItems(nullptr, "*", r.data(), cap), cap);
      break;
    }
    case 4: {
      std::vector<LoggerItem> r(cap ? cap : 1);
      fill_check<LoggerItem>(srv_GetLoggerItems(nullptr, "*", r.data(), cap), cap);
      break;
    }
    case 5: {
      char name[SRV_LOGGER_NAME_SIZE];
      // The name is inspected only on success, since the buffer starts uninitialised; it must then
      // hold its terminator.
      if (srv_GetLoggerName(nullptr, arg % 4 + 1, name) >= 0)
        FUZZ_CHECK(strnlen(name, sizeof name) < sizeof name);
      break;
    }
    case 6: {
      std::vector<char> reply(arg + 3);
      // Carries the capacity in and is checked afterwards against the same size.
      uint32_t len = static_cast<uint32_t>(reply.size());
      srv_RequestSE(nullptr, "NAME", static_cast<uint32_t>(arg), reply.data(), &len);
      FUZZ_CHECK(len <= reply.size());
      break;
    }
    case 7:
    case 8: {
      std::vector<char> reply(arg + 1);
      uint32_t len = static_cast<uint32_t>(reply.size());
      if (request == 7)
        srv_RequestCV(nullptr, "TEXT", reply.data(), &len);
      else
        srv_ReadValue(nullptr, "TAG", reply.data(), &len);
      FUZZ_CHECK(len <= reply.size());
      break;
    }
    case 9: {
      std::vector<uint32_t> values(cap ? cap : 1);
      srv_RequestTC(nullptr, "X", cap, values.data());
      break;
    }
    case 10: {
      // An arg of 255 gives first 1 and last 8, so out holds exactly 8 floats.
      int first = arg % 5 + 1, last = first + arg / 32;
      std::vector<float> out(last - first + 1);
      chan_RequestValues(nullptr, "XA", first, last, out.data());
      break;
    }
    case 11: srv_CountProcessors(nullptr); break;
    case 12: srv_CountDevices(nullptr); break;
    case 13: srv_CountLoggers(nullptr); break;
    case 14: srv_ControlProcessor(nullptr, 'C', "CALC1"); break;
    case 15: srv_ControlDevice(nullptr, 'C', "TARIX_1"); break;
    case 16: srv_DisableProcessor(nullptr, "CALC1"); break;
    case 17: srv_SetFloatValue(nullptr, "XA1", 1.5); break;
    case 18: srv_LoggerReconfigureEnabled(nullptr); break;
    default: {
      char reply[256];
      uint32_t len = sizeof reply;
      srv_CallText(nullptr, "QL", reply, &len);
      FUZZ_CHECK(len <= sizeof reply);
    }
  }
}

}  // namespace

// FUZZ_WRITE_CORPUS=folder: writes a corpus file per request holding the replies that the suite
// stand-in's server gives to it for the standard suite.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("FUZZ_WRITE_CORPUS");
  if (!dir) return 0;
  fuzz_Roots();
  SuiteDesc d = suite_StandardDesc();
  FUZZ_CHECK(suite_Create(d) == 0);
  FUZZ_CHECK(srvstub_Start(d, SrvStubOptions{}) == 0);
  for (int request = 0; request < 20; ++request) {
    // Marks where this request's log entries begin, which leaves out earlier requests and their
    // replays.
    size_t before = srvstub_Log().size();
    const int arg = 4;
    run_request(request, arg);
    std::vector<SrvStubRequest> log = srvstub_Log();
    std::string sample = {static_cast<char>(request), static_cast<char>(arg), 0};
    int fd = os_PipeOpen("\\\\.\\pipe\\kestrava");
    FUZZ_CHECK(fd >= 0);
    int n = 0;
    // Stops at four replies, the most that the count byte modulo 5 can express when the sample is
    // read back.
    for (size_t i = before; i < log.size() && n < 4; ++i, ++n) {
      std::vector<char> reply(40000);
      uint32_t got = 0;
      // run_request does not hand back raw replies, so the logged request is sent again to capture
      // them.
      FUZZ_CHECK(os_PipeTransact(fd, log[i].bytes.data(), static_cast<uint32_t>(log[i].bytes.size()),
                                 reply.data(), static_cast<uint32_t>(reply.size()), &got, 5000) == 0);
      uint16_t len = static_cast<uint16_t>(got);
      sample.append(reinterpret_cast<const char*>(&len), 2);
      sample.append(reply.data(), got);
    }
    os_PipeClose(fd);
    // Fills in the count byte, which was written as 0 before the number of replies was known.
    sample[2] = static_cast<char>(n);
    fuzz_WriteCorpusFile(dir, "request" + std::to_string(request), sample);
  }
  srvstub_Stop();
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  FuzzInput in{data, size};
  int request = in.u8() % 20;
  int arg = in.u8();
  int n = in.u8() % 5;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    // Replies the previous input left unused would otherwise answer this one, and a finding would
    // not reproduce from its input alone.
    g_replies.clear();
    for (int i = 0; i < n; ++i) g_replies.push_back(in.bytes(in.u16() % 40000));
  }
  run_request(request, arg);
  return 0;
}

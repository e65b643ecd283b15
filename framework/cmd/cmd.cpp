#include "framework/cmd/cmd.h"

#include "platform/event.h"
#include "platform/mailslot.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The resources of one installation. The channel, its reader thread and every dispatch in
// progress hold a reference; the last one closes them, so nothing is closed while in use (a
// closed descriptor number is reused at once and would hand another file's data to the reader).
struct CommandRun {
  OsMailslot* mailslot = nullptr;
  int gate_ev = -1;  // mirror of gate_open for the reader's poll
  int done_ev = -1;
  int stop_ev = -1;
  std::atomic<bool> active{false};
  std::atomic<bool> gate_open{true};
  std::atomic<std::thread::id> closer{};  // thread that closed the gate
  std::atomic<int> refs{0};
};

struct CommandChannel {
  CommandHandler handler = nullptr;
  std::recursive_mutex lock;  // critical section: recursive, so handlers may send to themselves
  std::condition_variable_any gate_cv;  // own-process senders waiting for the gate
  int wait_handles[CMD_WAIT_HANDLES] = {};
  int count = 0;
  std::atomic<CommandRun*> run{nullptr};
  std::mutex run_mu;  // taking a reference on run without waiting for a running handler
  std::thread reader;
  std::atomic<CommandCode> last_code{0};
  std::atomic<bool> installed{false};
  bool pump = false;
};

// Never destroyed: a reader thread may still run while the process's statics go away.
CommandChannel& ch = *new CommandChannel;
// Handlers running on this thread (nested own-process sends run at once).
thread_local int t_depth = 0;

void cmd_CloseRun(CommandRun* r) {
  OsErrorKeeper keep;
  os_MailslotClose(r->mailslot);
  os_EventClose(r->gate_ev);
  os_EventClose(r->done_ev);
  os_EventClose(r->stop_ev);
  delete r;
}

void cmd_ReleaseRun(CommandRun* r) {
  if (r->refs.fetch_sub(1) == 1) cmd_CloseRun(r);
}

// The current installation with a reference held, or NULL.
CommandRun* cmd_AcquireRun() {
  std::lock_guard<std::mutex> lk(ch.run_mu);
  CommandRun* r = ch.run;
  if (!r || !r->active) return nullptr;
  r->refs.fetch_add(1);
  return r;
}

void cmd_SetRun(CommandRun* r) {
  std::lock_guard<std::mutex> lk(ch.run_mu);
  ch.run = r;
}

void cmd_RunHandler(CommandCode code) {
  ch.last_code = code;
  ++t_depth;
  if (ch.handler) ch.handler(code);
  --t_depth;
}

uint32_t cmd_Load32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// --- posting ---
// A sender keeps one connected socket per receiver: a code then costs one send instead of a
// socket, a connect, a send and a close. A socket is taken out of the cache while it sends,
// so a receiver that is slow to read never holds up posts to other processes. A receiver that
// is gone (or was replaced by a new reader of its name) refuses the old socket with 2: the
// socket is dropped and the name connected once more, which gives 2 again when nobody reads it.
constexpr size_t kPostCacheSize = 16;

struct PostSocket {
  std::string name;
  int fd = -1;
  uint64_t used = 0;
};

struct PostCache {
  std::mutex mu;
  std::vector<PostSocket> sockets;
  uint64_t clock = 0;
};
PostCache& g_post = *new PostCache;  // never destroyed: senders may run while statics go

// The own process id, asked once: every send compares with it.
std::atomic<pid_t> g_own_pid{0};

// A forked child starts with the parent's sockets but maybe a lock held by another thread:
// it starts with an empty cache, and asks for its own id anew.
void cmd_AfterFork() {
  g_own_pid = 0;
  new (&g_post.mu) std::mutex;
  for (PostSocket& p : g_post.sockets) os_MailslotCloseWrite(p.fd);
  g_post.sockets.clear();
}
std::once_flag g_fork_once;
void cmd_WatchForks() {
  std::call_once(g_fork_once, [] { pthread_atfork(nullptr, nullptr, cmd_AfterFork); });
}

uint32_t cmd_OwnPid() {
  pid_t p = g_own_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    cmd_WatchForks();
    p = getpid();
    g_own_pid.store(p, std::memory_order_relaxed);
  }
  return static_cast<uint32_t>(p);
}

int cmd_TakeSocket(const std::string& name) {
  std::lock_guard<std::mutex> lk(g_post.mu);
  for (size_t i = 0; i < g_post.sockets.size(); ++i) {
    if (g_post.sockets[i].name != name) continue;
    int fd = g_post.sockets[i].fd;
    g_post.sockets.erase(g_post.sockets.begin() + static_cast<std::ptrdiff_t>(i));
    return fd;
  }
  return -1;
}

void cmd_KeepSocket(const std::string& name, int fd) {
  std::unique_lock<std::mutex> lk(g_post.mu);
  for (const PostSocket& p : g_post.sockets) {
    if (p.name == name) {  // another sender kept one meanwhile: one is enough
      lk.unlock();
      os_MailslotCloseWrite(fd);
      return;
    }
  }
  int evicted = -1;
  if (g_post.sockets.size() >= kPostCacheSize) {
    auto oldest = std::min_element(g_post.sockets.begin(), g_post.sockets.end(),
                                   [](const PostSocket& a, const PostSocket& b) { return a.used < b.used; });
    evicted = oldest->fd;
    g_post.sockets.erase(oldest);
  }
  g_post.sockets.push_back(PostSocket{name, fd, ++g_post.clock});
  lk.unlock();
  if (evicted >= 0) os_MailslotCloseWrite(evicted);
}

// Writes the code into the mailslot of pid, as any other process would.
int cmd_Post(uint32_t pid, CommandCode code) {
  cmd_WatchForks();
  char name[CMD_NAME_SIZE];
  cmd_MailslotName(pid, name);
  const std::string path = mslot_Path(name);
  const uint8_t b[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                        static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
  int fd = cmd_TakeSocket(path);
  if (fd >= 0) {
    if (os_MailslotWrite(fd, b, sizeof b) == static_cast<int>(sizeof b)) {
      cmd_KeepSocket(path, fd);
      return 0;
    }
    uint32_t e = os_GetLastError();
    if (e != winerr::FILE_NOT_FOUND) {
      cmd_KeepSocket(path, fd);  // the reader is there but had no room: keep the way to it
      return os_Fail(e);
    }
    os_MailslotCloseWrite(fd);  // its reader is gone: try the name anew
  }
  fd = os_MailslotOpenWrite(path.c_str());
  if (fd < 0) return -1;
  if (os_MailslotWrite(fd, b, sizeof b) != static_cast<int>(sizeof b)) {
    OsErrorKeeper keep;
    os_MailslotCloseWrite(fd);
    return -1;
  }
  cmd_KeepSocket(path, fd);
  return 0;
}

// Hands queued codes to the handler while the gate is open; the gate is tested again under
// the lock for every code, so a closing of the gate holds back every code not yet started.
void cmd_DispatchQueued(CommandRun* r) {
  while (os_MailslotQueued(r->mailslot) > 0) {
    {
      std::lock_guard<std::recursive_mutex> lk(ch.lock);
      if (!r->active) return;
      if (!r->gate_open) {
        os_EventReset(r->gate_ev);  // keep the mirror closed too, so the reader's poll waits
        return;
      }
      uint8_t b[4];
      uint32_t got = 0;
      if (os_MailslotRead(r->mailslot, b, sizeof b, &got, 0) != 0) return;
      if (got != sizeof b) continue;  // not a command: no part of it is ever dispatched
      CommandCode code = cmd_Load32(b);
      if (code == CMD_WAKE) continue;
      cmd_RunHandler(code);
    }
    os_EventSet(r->done_ev);
    os_MailslotDrain(r->mailslot);  // keep the kernel's small queue empty while handlers run
  }
}

void cmd_ReaderThread(CommandRun* r) {
  while (r->active) {
    int fds[3];
    int n = 0;
    fds[n++] = r->stop_ev;
    if (!os_MailslotFull(r->mailslot)) fds[n++] = os_MailslotFd(r->mailslot);
    if (os_MailslotQueued(r->mailslot) > 0) fds[n++] = r->gate_ev;
    uint32_t w = os_WaitAny(fds, n, OS_INFINITE);
    if (!r->active) break;
    // One code is taken and handed on at once; the rest are drained after its handler.
    if (w == OS_WAIT_FAILED ||
        (os_MailslotQueued(r->mailslot) == 0 ? os_MailslotDrainUpTo(r->mailslot, 1)
                                             : os_MailslotDrain(r->mailslot)) < 0) {
      os_WaitAny(&r->stop_ev, 1, 10);  // a failed read is retried after a pause, never spun
      continue;
    }
    cmd_DispatchQueued(r);
  }
  cmd_ReleaseRun(r);
}

// Own-process dispatch on the calling thread. 0, or -1 with errno when a code that had to be
// queued behind the gate could not be.
int cmd_DispatchOwn(CommandCode code) {
  std::unique_lock<std::recursive_mutex> lk(ch.lock);
  CommandRun* r = ch.run;
  if (!ch.installed || !r || !r->active) return 0;
  if (!r->gate_open && r->closer.load() == std::this_thread::get_id()) {
    // Only this thread can open the gate again: waiting for it would never end. The code
    // waits behind the gate like one from another process.
    lk.unlock();
    return cmd_Post(static_cast<uint32_t>(getpid()), code);
  }
  r->refs.fetch_add(1);
  if (t_depth == 0) {
    // A nested send (from a handler) holds the lock already and runs at once.
    ch.gate_cv.wait(lk, [r] { return !r->active || r->gate_open; });
  }
  if (r->active) {
    cmd_RunHandler(code);
    lk.unlock();
    os_EventSet(r->done_ev);
  } else {
    lk.unlock();
  }
  cmd_ReleaseRun(r);
  return 0;
}

void cmd_Pause(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

CommandHandler cmd_InstallHandler(CommandHandler handler) {
  if (ch.installed) {
    std::lock_guard<std::recursive_mutex> lk(ch.lock);
    cmd_Block(1);
    CommandHandler prev = ch.handler;
    ch.handler = handler;
    cmd_Block(0);
    errno = 0;
    return prev;
  }
  if (!os_SharedSecurity()) return nullptr;
  // The done event takes slot 0 of the wait set; handles added before stay behind it.
  if (ch.count >= CMD_WAIT_HANDLES) {
    os_Fail(winerr::TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  char name[CMD_NAME_SIZE];
  cmd_MailslotName(static_cast<uint32_t>(getpid()), name);
  CommandRun* r = new CommandRun;
  r->mailslot = os_MailslotCreate(mslot_Path(name), 4);
  if (r->mailslot) r->gate_ev = os_EventCreate(true);
  if (r->gate_ev >= 0) r->done_ev = os_EventCreate(false);
  if (r->done_ev >= 0) r->stop_ev = os_EventCreate(false);
  if (r->stop_ev < 0) {
    cmd_CloseRun(r);
    return nullptr;
  }
  r->active = true;
  r->refs = 2;  // the channel and the reader thread
  {
    std::lock_guard<std::recursive_mutex> lk(ch.lock);
    for (int i = ch.count; i > 0; --i) ch.wait_handles[i] = ch.wait_handles[i - 1];
    ch.wait_handles[0] = r->done_ev;
    ++ch.count;
    ch.handler = handler;
    cmd_SetRun(r);
    ch.installed = true;
  }
  try {
    ch.reader = std::thread(cmd_ReaderThread, r);
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::recursive_mutex> lk(ch.lock);
      ch.installed = false;
      cmd_SetRun(nullptr);
      ch.handler = nullptr;
      for (int i = 0; i + 1 < ch.count; ++i) ch.wait_handles[i] = ch.wait_handles[i + 1];
      --ch.count;
    }
    cmd_CloseRun(r);
    // No resources for another thread (EAGAIN) is a shortage of memory, not a time-out.
    int err = e.code().value();
    if (err == EAGAIN)
      os_Fail(winerr::NOT_ENOUGH_MEMORY);
    else
      os_FailErrno(err);
    return nullptr;
  }
  errno = 0;
  return nullptr;
}

void cmd_RemoveHandler() {
  CommandRun* r = cmd_AcquireRun();
  if (!r) return;
  if (!ch.installed.exchange(false)) {  // another thread is removing it
    cmd_ReleaseRun(r);
    return;
  }
  // Cleared before the lock is taken: a handler running now may finish, but no code after it
  // is dispatched any more.
  r->active = false;
  {
    std::lock_guard<std::recursive_mutex> lk(ch.lock);
    r->gate_open = true;  // lets own-process senders waiting for the gate go
    os_EventSet(r->gate_ev);
    cmd_SetRun(nullptr);
    ch.handler = nullptr;
    ch.count = 0;
    ch.gate_cv.notify_all();
  }
  OsErrorKeeper keep;
  // The 4-byte 0 ends the reader's wait; the stop event does it too should the write fail.
  cmd_Post(static_cast<uint32_t>(getpid()), CMD_WAKE);
  os_EventSet(r->stop_ev);
  os_MailslotUnlink(r->mailslot);  // senders get "file not found" from now on
  if (t_depth > 0 || std::this_thread::get_id() == ch.reader.get_id()) {
    // Called from a handler: the reader may wait for the lock this thread holds, or be this
    // thread. It ends on its own and closes what it still uses when done.
    ch.reader.detach();
  } else {
    ch.reader.join();
  }
  cmd_ReleaseRun(r);  // ours
  cmd_ReleaseRun(r);  // the channel's
}

void cmd_Dispatch(CommandCode code) { cmd_DispatchOwn(code); }

int cmd_Block(int flag) {
  std::lock_guard<std::recursive_mutex> lk(ch.lock);
  CommandRun* r = ch.run;
  if (!ch.installed || !r) return -1;
  if (flag) {
    r->gate_open = false;
    r->closer = std::this_thread::get_id();
    os_EventReset(r->gate_ev);
  } else {
    r->gate_open = true;
    r->closer = std::thread::id();
    os_EventSet(r->gate_ev);
    ch.gate_cv.notify_all();
  }
  return 0;
}

void cmd_CloseGate() {
  CommandRun* r = cmd_AcquireRun();
  if (!r) return;
  r->gate_open = false;
  r->closer = std::this_thread::get_id();
  os_EventReset(r->gate_ev);
  cmd_ReleaseRun(r);
}

int cmd_Wait(uint32_t ms) {
  uint32_t timeout = ms ? ms : OS_INFINITE;
  // The reference keeps the done event open even if a handler ends the channel meanwhile.
  CommandRun* r = cmd_AcquireRun();
  if (r) {
    os_EventReset(r->done_ev);
    cmd_Block(0);
  }
  int fds[CMD_WAIT_HANDLES + 1];
  int n;
  {
    std::lock_guard<std::recursive_mutex> lk(ch.lock);
    n = ch.count;
    memcpy(fds, ch.wait_handles, sizeof(int) * static_cast<size_t>(n));
  }
  // A handler may have ended the channel since the gate opened, taking the done event out of
  // the set: the event we hold still ends the wait (it is set once that handler has run).
  if (r && std::find(fds, fds + n, r->done_ev) == fds + n) fds[n++] = r->done_ev;
  if (!r && n == 0) {
    // Nothing could end a wait without limit here: return at once instead of never.
    if (ms) cmd_Pause(ms);
    return 0;
  }
  if (os_WaitAny(fds, n, timeout) == OS_WAIT_FAILED) {
    // A handle of the set is unusable: wait for the done event alone rather than return at
    // once and let a caller's loop spin.
    if (r)
      os_WaitAny(&r->done_ev, 1, timeout);
    else if (ms)
      cmd_Pause(ms);
  }
  if (r) {
    os_EventReset(r->done_ev);
    cmd_ReleaseRun(r);
  }
  return 0;
}

int cmd_Sleep(uint32_t n) {
  uint64_t ms = static_cast<uint64_t>(n) * 10u;
  if (ms >= OS_INFINITE) ms = OS_INFINITE - 1;
  return cmd_Wait(static_cast<uint32_t>(ms));
}

void cmd_EnableMessagePump() { ch.pump = true; }

int cmd_AddWaitHandle(int handle) {
  std::lock_guard<std::recursive_mutex> lk(ch.lock);  // a handler may end the channel meanwhile
  if (ch.count >= CMD_WAIT_HANDLES) return os_Fail(winerr::INVALID_PARAMETER);
  ch.wait_handles[ch.count++] = handle;
  return 0;
}

int cmd_RemoveWaitHandle(int handle) {
  std::lock_guard<std::recursive_mutex> lk(ch.lock);
  for (int i = 0; i < ch.count; ++i) {
    if (ch.wait_handles[i] != handle) continue;
    for (int j = i; j + 1 < ch.count; ++j) ch.wait_handles[j] = ch.wait_handles[j + 1];
    --ch.count;
    return 0;
  }
  return os_Fail(winerr::INVALID_HANDLE);
}

CommandCode cmd_GetLastCode() { return ch.last_code; }
void cmd_ClearLastCode() { ch.last_code = 0; }

int cmd_Send(uint32_t pid, CommandCode code) {
  if (pid == cmd_OwnPid()) return cmd_DispatchOwn(code);
  return cmd_Post(pid, code);
}

void cmd_MailslotName(uint32_t pid, char* out) {
  if (os_PlatformId() == 1)
    snprintf(out, CMD_NAME_SIZE, "process\\%X", pid);
  else
    snprintf(out, CMD_NAME_SIZE, "kt_%u.slt", pid);
}

const char* mslot_Path(const char* name) {
  thread_local std::string path;
  path = "\\\\.\\mailslot\\";
  if (name) path += name;
  return path.c_str();
}

int mslot_OpenWrite(const char* name) { return os_MailslotOpenWrite(mslot_Path(name)); }

int file_WriteAll(int handle, const void* buf, uint32_t n) {
  if (n > 0x7FFFFFFFu) return os_Fail(winerr::INVALID_PARAMETER);  // the count must fit the result
  struct stat st;
  if (fstat(handle, &st) != 0) return os_FailErrno(errno);
  if (S_ISSOCK(st.st_mode)) return os_MailslotWrite(handle, buf, n) == static_cast<int>(n) ? static_cast<int>(n) : -1;
  const char* p = static_cast<const char*>(buf);
  uint32_t done = 0;
  while (done < n) {
    ssize_t w = write(handle, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_FailErrno(errno);
    }
    done += static_cast<uint32_t>(w);
  }
  return static_cast<int>(n);
}

void mslot_Close(int handle) { os_MailslotCloseWrite(handle); }

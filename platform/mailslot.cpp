/*
 * Carries mailslot messages as datagrams on named Unix sockets, one message to a datagram. On the
 * reader's side, reads and info calls drain the socket into the slot's own queue, and messages
 * leave that queue in the order they came. When the queue is full the draining stops and further
 * datagrams wait in the kernel, which in the end holds writers back. Writers work on a bare
 * descriptor from os_MailslotOpenWrite. A slot has no lock, so calls on the same one must not
 * overlap.
 */
#include "platform/mailslot.h"

#include "platform/clock.h"
#include "platform/objname.h"
#include "platform/security.h"
#include "platform/unixsock.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstring>
#include <deque>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct OsMailslot {
  int fd = -1;
  // 0 means no limit.
  uint32_t max_size = 0;
  std::string file;
  // True until the file is unlinked. It keeps a later close from removing a file that another slot
  // has since made under the same name.
  bool linked = false;
  std::deque<std::string> queue;
  // The sum of the sizes in queue, to be changed with each push and pop, as queue_full relies on
  // it.
  size_t bytes = 0;
  uint64_t dropped = 0;
};

namespace {
const char kPrefix[] = "\\\\.\\mailslot\\";

bool queue_full(const OsMailslot* s) {
  // The test comes before a message is taken, so the last one may carry bytes past the limit. The
  // message count is what stops empty messages, which add no bytes.
  return s->queue.size() >= OS_MAILSLOT_QUEUE_MESSAGES || s->bytes >= OS_MAILSLOT_QUEUE_BYTES;
}
}  // namespace

int os_MailslotFile(const char* path, bool make_parents, std::string* out) {
  // sizeof counts the terminator, which is taken off here. A path of the prefix alone is refused,
  // as no name is left.
  const size_t n = sizeof kPrefix - 1;
  if (!path || strlen(path) <= n || !os_NameEqualN(path, kPrefix, n))
    return os_Fail(winerr::INVALID_NAME);
  std::string file;
  if (os_ObjectPath(path + n, "mailslot", make_parents, &file) != 0) return -1;
  if (file.size() >= sizeof(((struct sockaddr_un*)nullptr)->sun_path))
    return os_Fail(winerr::FILENAME_EXCED_RANGE);
  *out = file;
  return 0;
}

OsMailslot* os_MailslotCreate(const char* path, uint32_t max_size) {
  std::string file;
  if (os_MailslotFile(path, true, &file) != 0) return nullptr;
  int fd = unix_BindNamed(SOCK_DGRAM, file);
  if (fd < 0) return nullptr;
  // This needs the file that the bind has made. If it fails, the socket is withdrawn, and the
  // keeper holds the error through the cleanup.
  if (os_ApplySecurityPath(file.c_str(), false) != 0) {
    OsErrorKeeper keep;
    unlink(file.c_str());
    close(fd);
    return nullptr;
  }
  OsMailslot* s = new OsMailslot;
  s->fd = fd;
  s->max_size = max_size;
  s->file = file;
  s->linked = true;
  return s;
}

int os_MailslotDrain(OsMailslot* s) { return os_MailslotDrainUpTo(s, UINT32_MAX); }

// Returns the length of the queue afterwards, not the number taken now. Dropped datagrams and
// interrupted calls also use up a round, so max bounds the rounds rather than the messages gained.
int os_MailslotDrainUpTo(OsMailslot* s, uint32_t max) {
  if (!s) return os_Fail(winerr::INVALID_HANDLE);
  for (uint32_t taken = 0; taken < max && !queue_full(s); ++taken) {
    if (s->max_size != 0 && s->max_size < 4096) {
      // A slot of small messages takes each datagram in one call: a buffer one byte longer than
      // the largest message tells, with MSG_TRUNC, whether it was too long.
      char small[4097];
      // MSG_TRUNC makes recv return the datagram's real length: with max_size 100 the call offers
      // 101 bytes, a message of 250 returns 250 and is dropped, one of 100 is kept whole.
      ssize_t got = recv(s->fd, small, s->max_size + 1, MSG_TRUNC | MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return os_FailErrno(errno);
      }
      if (static_cast<size_t>(got) > s->max_size) {
        ++s->dropped;  // a Windows writer would have been refused: never keep a part
        continue;
      }
      s->bytes += static_cast<size_t>(got);
      s->queue.emplace_back(small, static_cast<size_t>(got));
      continue;
    }
    // Only asks for the length: the peek leaves the datagram in the kernel, so the buffer below
    // can be made to measure.
    ssize_t size = recv(s->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return os_FailErrno(errno);
    }
    // Gives recv a place to write for an empty message or one to be thrown away. One byte is
    // enough, as the kernel discards the rest of a datagram.
    char dummy;
    if (s->max_size != 0 && static_cast<size_t>(size) > s->max_size) {
      // Too long for this slot: a Windows writer would have been refused. Never keep a part.
      if (recv(s->fd, &dummy, sizeof dummy, MSG_DONTWAIT) >= 0) ++s->dropped;
      continue;
    }
    std::string msg(static_cast<size_t>(size), '\0');
    ssize_t got = recv(s->fd, size ? msg.data() : &dummy, size ? msg.size() : sizeof dummy,
                       MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return os_FailErrno(errno);
    }
    msg.resize(static_cast<size_t>(got));
    s->bytes += msg.size();
    s->queue.push_back(std::move(msg));
  }
  return static_cast<int>(s->queue.size());
}

int os_MailslotRead(OsMailslot* s, void* buf, uint32_t size, uint32_t* got, uint32_t timeout_ms) {
  if (!s) return os_Fail(winerr::INVALID_HANDLE);
  uint64_t start = os_TickCount64();
  for (;;) {
    // What is queued already comes first; the kernel is asked only when nothing is.
    if (!s->queue.empty()) break;
    if (os_MailslotDrain(s) < 0) return -1;
    if (!s->queue.empty()) break;
    int wait = -1;
    if (timeout_ms != OS_MAILSLOT_WAIT_FOREVER) {
      uint64_t spent = os_TickCount64() - start;
      // Tested after the drain, so a time-out of 0 still gets a message that is already waiting.
      if (spent >= timeout_ms) return os_Fail(winerr::SEM_TIMEOUT);
      wait = static_cast<int>(timeout_ms - spent);
    }
    struct pollfd p = {s->fd, POLLIN, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) return os_FailErrno(errno);
  }
  const std::string& msg = s->queue.front();
  // The message stays at the front of the queue, so the caller can try again with a larger buffer.
  if (msg.size() > size) return os_Fail(winerr::INSUFFICIENT_BUFFER);
  if (!msg.empty()) memcpy(buf, msg.data(), msg.size());
  if (got) *got = static_cast<uint32_t>(msg.size());
  s->bytes -= msg.size();
  s->queue.pop_front();
  return 0;
}

int os_MailslotInfo(OsMailslot* s, uint32_t* max_size, uint32_t* next_size, uint32_t* count) {
  if (!s) return os_Fail(winerr::INVALID_HANDLE);
  // Draining first lets the answers cover messages still in the kernel, as far as the queue has
  // room.
  if (os_MailslotDrain(s) < 0) return -1;
  if (max_size) *max_size = s->max_size;
  if (next_size)
    *next_size = s->queue.empty() ? OS_MAILSLOT_NO_MESSAGE
                                  : static_cast<uint32_t>(s->queue.front().size());
  if (count) *count = static_cast<uint32_t>(s->queue.size());
  return 0;
}

// Counts what has been drained already, without asking the kernel.
uint32_t os_MailslotQueued(const OsMailslot* s) {
  return s ? static_cast<uint32_t>(s->queue.size()) : 0;
}
bool os_MailslotFull(const OsMailslot* s) { return s && queue_full(s); }
uint64_t os_MailslotDropped(const OsMailslot* s) { return s ? s->dropped : 0; }
int os_MailslotFd(const OsMailslot* s) { return s ? s->fd : -1; }

void os_MailslotUnlink(OsMailslot* s) {
  if (!s || !s->linked) return;
  unlink(s->file.c_str());
  s->linked = false;
}

void os_MailslotClose(OsMailslot* s) {
  if (!s) return;
  OsErrorKeeper keep;
  os_MailslotUnlink(s);
  close(s->fd);
  delete s;
}

int os_MailslotOpenWrite(const char* path) {
  std::string file;
  // A writer makes no folders: the name has to exist through its reader.
  if (os_MailslotFile(path, false, &file) != 0) return -1;
  struct sockaddr_un sa;
  socklen_t len = 0;
  if (unix_Address(file, &sa, &len) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_FailErrno(errno);
  for (;;) {
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), len) == 0) return fd;
    if (errno == EINTR) continue;
    // Saved because close may change errno.
    int e = errno;
    close(fd);
    // No such slot, a stale file of a reader that is gone, or a missing folder of the name.
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return os_Fail(winerr::FILE_NOT_FOUND);
    return os_FailErrno(e);
  }
}

int os_MailslotWrite(int fd, const void* buf, size_t n) {
  uint64_t start = os_TickCount64();
  for (;;) {
    ssize_t w = send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) {
      if (static_cast<size_t>(w) == n) return static_cast<int>(n);
      return os_Fail(winerr::WRITE_FAULT);  // a datagram goes whole or not at all
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == ECONNREFUSED || e == ENOTCONN || e == ENOENT || e == ECONNRESET)
      return os_Fail(winerr::FILE_NOT_FOUND);
    if (e != EAGAIN && e != EWOULDBLOCK) return os_FailErrno(e);
    // The reader's queue is full: on a connected datagram socket POLLOUT follows it.
    uint64_t spent = os_TickCount64() - start;
    // The limit covers all rounds together, so each poll below gets only what is left of it.
    if (spent >= OS_MAILSLOT_SEND_WAIT_MS) return os_Fail(winerr::TIMEOUT);
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(OS_MAILSLOT_SEND_WAIT_MS - spent)) < 0 && errno != EINTR)
      return os_FailErrno(errno);
  }
}

void os_MailslotCloseWrite(int fd) {
  if (fd >= 0) close(fd);
}

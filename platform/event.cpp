/*
 * Makes manual-reset events out of eventfd counters: a count above zero means set, and reading it
 * back to zero resets it. Since an event is a plain descriptor, os_WaitAny can poll it together
 * with sockets. Polling does not read the count, so the event stays set for other waiters.
 */
#include "platform/event.h"

#include "platform/clock.h"
#include "platform/winerr.h"

#include <cerrno>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

int os_EventCreate(bool initially_set) {
  int fd = eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return os_FailErrno(errno);
  return fd;
}

int os_EventSet(int ev) {
  uint64_t one = 1;
  for (;;) {
    if (write(ev, &one, sizeof one) == sizeof one) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;  // counter full: it is set anyway
    return os_FailErrno(errno);
  }
}

int os_EventReset(int ev) {
  uint64_t v;
  for (;;) {
    if (read(ev, &v, sizeof v) == sizeof v) return 0;  // a plain eventfd reads the whole count
    if (errno == EINTR) continue;
    // The count was zero already: resetting an event that is not set succeeds.
    if (errno == EAGAIN) return 0;
    return os_FailErrno(errno);
  }
}

bool os_EventIsSet(int ev) {
  struct pollfd p = {ev, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void os_EventClose(int ev) {
  if (ev >= 0) close(ev);
}

uint32_t os_WaitAny(const int* fds, int count, uint32_t timeout_ms) {
  std::vector<struct pollfd> p(static_cast<size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) p[i] = {fds[i], POLLIN, 0};
  uint64_t start = os_TickCount64();
  for (;;) {
    int wait = -1;
    if (timeout_ms != OS_INFINITE) {
      uint64_t spent = os_TickCount64() - start;
      // Worked out again in each round, so that signals do not stretch the wait: 1000 ms with 300
      // spent polls for 700.
      wait = spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
    }
    int n = poll(p.data(), p.size(), wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_FailErrno(errno);
      return OS_WAIT_FAILED;
    }
    if (n == 0) return OS_WAIT_TIMEOUT;
    for (int i = 0; i < count; ++i) {
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) return OS_WAIT_OBJECT_0 + i;
      // An invalid descriptor fails the wait unless one ahead of it in the array is ready.
      if (p[i].revents & POLLNVAL) {
        os_Fail(winerr::INVALID_HANDLE);
        return OS_WAIT_FAILED;
      }
    }
  }
}

// Serial ports on termios2. <termios.h> is not included: its struct termios clashes with the
// kernel's, which termios2 needs for arbitrary rates (BOTHER).
#include "platform/serial.h"

#include "platform/clock.h"
#include "platform/winerr.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// Open ports and the line's error counters as last reported, so that ClearCommError reports each
// error once.
struct PortEntry {
  // Stays false when the driver refuses TIOCGICOUNT at open; os_PortClearError then reports no
  // error flags for this port.
  bool has_counters = false;
  serial_icounter_struct counters{};
};
// Guards g_ports and the counters in its entries. It is not held across the waits in read, write
// or poll, so one waiting port does not hold up the others.
std::mutex g_ports_mutex;
// Keyed by the descriptor, which is also the port handle. os_PortOpen adds an entry as its last
// step and os_PortClose removes it as its first.
std::unordered_map<int, PortEntry> g_ports;

// Turns away a descriptor that did not come from os_PortOpen, even one that is valid in this
// process, before an ioctl can touch it.
bool port_Known(int port) {
  std::lock_guard<std::mutex> lock(g_ports_mutex);
  return g_ports.count(port) != 0;
}

// A device without modem lines or error counters (a pseudo-terminal) refuses the ioctl so.
bool serial_NotThere(int e) { return e == ENOTTY || e == EINVAL; }

uint32_t serial_Elapsed(uint64_t start) { return static_cast<uint32_t>(os_TickCount64() - start); }

// What is left of a total time-out, in poll's terms: -1 waits without limit, 0 only looks. With
// 500 ms allowed and 120 spent it gives 380. A remainder above INT_MAX is cut to it, so callers
// check the elapsed time again after a poll that gave 0.
int serial_PollTimeout(uint32_t timeout_ms, uint64_t start) {
  if (timeout_ms == OS_PORT_INFINITE) return -1;
  uint32_t spent = serial_Elapsed(start);
  if (spent >= timeout_ms) return 0;
  uint32_t left = timeout_ms - spent;
  return left > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

// One wait for the given events; 1 ready, 0 time-out, -1 errno set (EIO for a hang-up).
int serial_Poll(int fd, short events, int timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;  // the caller's time keeping restarts the rest
      return -1;
    }
    if (r == 0) return 0;
    // Tested before the hang-up bits so that a closed descriptor ends as INVALID_HANDLE and not as
    // a line failure.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    // A hung-up line also reports itself readable (a read then gives 0): the hang-up wins.
    if (p.revents & (POLLHUP | POLLERR)) {
      // os_FailErrno in the callers turns EIO into GEN_FAILURE.
      errno = EIO;
      return -1;
    }
    return 1;
  }
}

// Compares for difference, not for growth, so a counter that wrapped round still counts. Several
// errors of one kind give one flag: frame going from 3 to 5 and parity from 0 to 1 gives 0x8 | 0x4
// = 0xC.
uint32_t serial_ErrorFlags(const serial_icounter_struct& now, const serial_icounter_struct& was) {
  uint32_t f = 0;
  if (now.buf_overrun != was.buf_overrun) f |= OS_CE_RXOVER;
  if (now.overrun != was.overrun) f |= OS_CE_OVERRUN;
  if (now.parity != was.parity) f |= OS_CE_RXPARITY;
  if (now.frame != was.frame) f |= OS_CE_FRAME;
  if (now.brk != was.brk) f |= OS_CE_BREAK;
  return f;
}

}  // namespace

// Worked out once, so later changes to the environment or the working directory have no effect,
// and the reference stays valid. With the working directory /srv, "dev/" becomes "/srv/dev"; a
// lone "/" is kept.
const std::string& os_DeviceDir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    const char* env = getenv("KESTRAVA_DEVICE_DIR");
    dir = (env && *env) ? env : "/dev";
    if (dir[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  });
  return dir;
}

int os_PortPath(const char* name, std::string* out) {
  if (!name) return os_Fail(winerr::INVALID_NAME);
  // The prefix goes before the checks: a bare "\\.\" is then refused as empty, and its backslashes
  // do not trip the character test.
  if (strncmp(name, "\\\\.\\", 4) == 0) name += 4;
  size_t n = strlen(name);
  if (n == 0 || n > NAME_MAX || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return os_Fail(winerr::INVALID_NAME);
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative and
    // be refused as a control byte.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return os_Fail(winerr::INVALID_NAME);
  }
  *out = os_DeviceDir() + "/" + name;
  return 0;
}

namespace {
// Case counts and digits must run to the end: "COM10" passes, "COM", "com3" and "COM3a" do not.
bool serial_IsPortName(const char* name) {
  if (strncmp(name, "COM", 3) != 0 || name[3] == '\0') return false;
  for (const char* p = name + 3; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}
}  // namespace

int os_PortList(std::vector<OsPortEntry>* out) {
  out->clear();
  const std::string& dir = os_DeviceDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return os_FailErrno(errno);
  // Collected apart and moved to the caller at the end; a folder that cannot be opened leaves the
  // caller's list empty.
  std::vector<OsPortEntry> ports;
  while (dirent* e = readdir(d)) {
    if (!serial_IsPortName(e->d_name)) continue;
    struct stat st;
    // Links are followed: the port is what the link points at.
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) continue;
    std::string path = dir + "/" + e->d_name;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) continue;  // gone since the stat
    ports.push_back(OsPortEntry{e->d_name, real});
    free(real);
  }
  closedir(d);
  // readdir gives no useful order. Byte order puts "COM10" before "COM2".
  std::sort(ports.begin(), ports.end(),
            [](const OsPortEntry& a, const OsPortEntry& b) { return a.name < b.name; });
  *out = std::move(ports);
  return 0;
}

// The descriptor must pass the tty test and get the lock before it enters g_ports; a failure on
// the way closes it, so no half-opened port is left behind.
int os_PortOpen(const char* name) {
  std::string path;
  if (os_PortPath(name, &path) < 0) return -1;
  // The link to the tty is followed on purpose; O_NOCTTY keeps the port from becoming the
  // process's controlling terminal, O_NONBLOCK lets every wait be a poll with a time-out.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_FailErrno(errno);
  if (!isatty(fd)) {
    close(fd);
    return os_Fail(winerr::INVALID_FUNCTION);
  }
  // flock, not TIOCEXCL: TIOCEXCL would keep an ordinary user from reopening the port while the
  // far end still holds the tty, and root ignores it. flock is advisory: it keeps out every
  // program that locks too.
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    // Kept because close may change errno. EWOULDBLOCK is picked out here since it equals EAGAIN
    // on Linux, which os_WinError would turn into TIMEOUT.
    int e = errno;
    close(fd);
    return e == EWOULDBLOCK ? os_Fail(winerr::ACCESS_DENIED) : os_FailErrno(e);
  }
  PortEntry entry;
  // The starting point for os_PortClearError: errors counted before the open are not reported to
  // this user of the port.
  if (ioctl(fd, TIOCGICOUNT, &entry.counters) == 0) entry.has_counters = true;
  std::lock_guard<std::mutex> lock(g_ports_mutex);
  g_ports[fd] = entry;
  return fd;
}

int os_PortClose(int port) {
  {
    std::lock_guard<std::mutex> lock(g_ports_mutex);
    // The entry goes before the descriptor is closed. Once closed, the number can be handed out
    // again, and a late erase could remove another port's entry. A second close finds no entry and
    // so cannot close a stranger's descriptor.
    if (g_ports.erase(port) == 0) return os_Fail(winerr::INVALID_HANDLE);
  }
  close(port);  // the lock goes with the descriptor
  return 0;
}

int os_PortStateOfFd(int fd, OsPortState* st, uint32_t* raw_flags) {
  termios2 t;
  if (ioctl(fd, TCGETS2, &t) < 0) return os_FailErrno(errno);
  // Filled locally and copied out at the end, so a failure leaves the caller's state as it was.
  OsPortState s{};
  s.baud = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: s.byte_size = 5; break;
    case CS6: s.byte_size = 6; break;
    case CS7: s.byte_size = 7; break;
    default: s.byte_size = 8; break;
  }
  // CMSPAR changes what PARODD means: without it odd or even, with it mark or space. None of this
  // counts unless PARENB is set.
  if (!(t.c_cflag & PARENB)) s.parity = OS_NOPARITY;
  else if (t.c_cflag & CMSPAR) s.parity = (t.c_cflag & PARODD) ? OS_MARKPARITY : OS_SPACEPARITY;
  else s.parity = (t.c_cflag & PARODD) ? OS_ODDPARITY : OS_EVENPARITY;
  // A port set to OS_ONE5STOPBITS reads back as OS_TWOSTOPBITS, since CSTOPB is all the tty
  // stores.
  s.stop_bits = (t.c_cflag & CSTOPB) ? OS_TWOSTOPBITS : OS_ONESTOPBIT;
  s.rts_cts_flow = (t.c_cflag & CRTSCTS) ? 1 : 0;
  s.xon_xoff = (t.c_iflag & (IXON | IXOFF)) ? 1 : 0;
  int lines = 0;
  // A refusal is not an error here: dtr and rts keep the 0 they started with.
  if (ioctl(fd, TIOCMGET, &lines) == 0) {
    s.dtr = (lines & TIOCM_DTR) ? 1 : 0;
    s.rts = (lines & TIOCM_RTS) ? 1 : 0;
  }
  if (raw_flags) {
    uint32_t f = 0;
    if (t.c_lflag & (ECHO | ECHONL)) f |= OS_LINE_ECHO;
    if (t.c_lflag & ICANON) f |= OS_LINE_ICANON;
    if (t.c_lflag & (ISIG | IEXTEN)) f |= OS_LINE_ISIG;
    if (t.c_oflag & OPOST) f |= OS_LINE_OPOST;
    if (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | INPCK | IGNBRK | BRKINT | PARMRK)) f |= OS_LINE_ITRANS;
    if (!(t.c_cflag & CREAD)) f |= OS_LINE_NOREAD;
    *raw_flags = f;
  }
  *st = s;
  return 0;
}

int os_PortGetState(int port, OsPortState* st) {
  if (!port_Known(port)) return os_Fail(winerr::INVALID_HANDLE);
  return os_PortStateOfFd(port, st, nullptr);
}

int os_PortSetState(int port, const OsPortState* st) {
  if (!port_Known(port)) return os_Fail(winerr::INVALID_HANDLE);
  return os_PortSetStateOfFd(port, st);
}

int os_PortSetStateOfFd(int port, const OsPortState* st) {
  // Checked before the device is touched, so a refused state changes nothing. The byte_size range
  // also keeps the index into sizes within 0 to 3.
  if (st->baud == 0 || st->byte_size < 5 || st->byte_size > 8 || st->parity > OS_SPACEPARITY ||
      st->stop_bits > OS_TWOSTOPBITS)
    return os_Fail(winerr::INVALID_PARAMETER);
  termios2 t;
  // Starts from the current settings, so flags not named below keep their values.
  if (ioctl(port, TCGETS2, &t) < 0) return os_FailErrno(errno);
  // Raw and binary: bytes pass untouched both ways.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                 INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  if (st->xon_xoff) t.c_iflag |= IXON | IXOFF;
  // Each field is emptied before it is set. BOTHER is a value within CBAUD, so bits left from an
  // old rate would select some other rate.
  t.c_cflag &= ~(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  t.c_cflag |= BOTHER | CREAD | CLOCAL;
  t.c_ispeed = t.c_ospeed = st->baud;
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= sizes[st->byte_size - 5];
  if (st->stop_bits != OS_ONESTOPBIT) t.c_cflag |= CSTOPB;
  switch (st->parity) {
    case OS_ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case OS_EVENPARITY: t.c_cflag |= PARENB; break;
    case OS_MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case OS_SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (st->rts_cts_flow) t.c_cflag |= CRTSCTS;
  // With both at 0 a read returns at once with what is there, even nothing; os_PortRead does its
  // waiting in poll instead.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (ioctl(port, TCSETS2, &t) < 0) return os_FailErrno(errno);
  // Modem lines where the device has them; a pseudo-terminal has none, which is no failure.
  int set = 0, clear = 0;
  (st->dtr ? set : clear) |= TIOCM_DTR;
  // Under hardware flow control the driver moves RTS itself, so the requested level is left
  // unapplied.
  if (!st->rts_cts_flow) (st->rts ? set : clear) |= TIOCM_RTS;
  // TIOCMBIS and TIOCMBIC touch only the lines in their mask. With dtr 1 and rts 0, DTR is raised
  // here and RTS dropped by the next call.
  if (set && ioctl(port, TIOCMBIS, &set) < 0 && !serial_NotThere(errno)) return os_FailErrno(errno);
  if (clear && ioctl(port, TIOCMBIC, &clear) < 0 && !serial_NotThere(errno))
    return os_FailErrno(errno);
  return 0;
}

// The abort and clear flags of a direction do the same flush, once even when both are given. Zero
// flags succeed and drop nothing.
int os_PortPurge(int port, uint32_t flags) {
  if (!port_Known(port)) return os_Fail(winerr::INVALID_HANDLE);
  if (flags & ~(OS_PURGE_TXABORT | OS_PURGE_RXABORT | OS_PURGE_TXCLEAR | OS_PURGE_RXCLEAR))
    return os_Fail(winerr::INVALID_PARAMETER);
  if ((flags & (OS_PURGE_TXABORT | OS_PURGE_TXCLEAR)) && ioctl(port, TCFLSH, TCOFLUSH) < 0)
    return os_FailErrno(errno);
  if ((flags & (OS_PURGE_RXABORT | OS_PURGE_RXCLEAR)) && ioctl(port, TCFLSH, TCIFLUSH) < 0)
    return os_FailErrno(errno);
  return 0;
}

int os_PortClearError(int port, uint32_t* errors, OsPortStatus* status) {
  PortEntry* entry = nullptr;
  std::unique_lock<std::mutex> lock(g_ports_mutex);
  auto it = g_ports.find(port);
  if (it == g_ports.end()) return os_Fail(winerr::INVALID_HANDLE);
  entry = &it->second;
  uint32_t flags = 0;
  if (entry->has_counters) {
    serial_icounter_struct now{};
    if (ioctl(port, TIOCGICOUNT, &now) == 0) {
      // Compared and replaced under the lock, so two threads asking at once do not both report the
      // same error.
      flags = serial_ErrorFlags(now, entry->counters);
      entry->counters = now;
    }
  }
  lock.unlock();
  // A hung-up line still answers FIONREAD on some drivers: ask poll first.
  pollfd p{port, 0, 0};
  // poll reports hang-up, error and a bad descriptor even with no events asked for, and the zero
  // time-out keeps it from blocking.
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
    return os_FailErrno((p.revents & POLLNVAL) ? EBADF : EIO);
  int in = 0, out = 0;
  if (ioctl(port, FIONREAD, &in) < 0) return os_FailErrno(errno);
  // The output count is optional: a device that cannot tell it shows an empty queue.
  if (ioctl(port, TIOCOUTQ, &out) < 0) out = 0;
  if (errors) *errors = flags;
  if (status) {
    status->in_queue = static_cast<uint32_t>(in < 0 ? 0 : in);
    status->out_queue = static_cast<uint32_t>(out < 0 ? 0 : out);
  }
  return 0;
}

int os_PortInQueue(int port, uint32_t* in_queue) {
  if (!port_Known(port)) return os_Fail(winerr::INVALID_HANDLE);
  int in = 0;
  if (ioctl(port, FIONREAD, &in) < 0) return os_FailErrno(errno);
  if (in_queue) *in_queue = static_cast<uint32_t>(in < 0 ? 0 : in);
  return 0;
}

int os_PortWaitInput(int port, uint32_t timeout_ms) {
  if (!port_Known(port)) return os_Fail(winerr::INVALID_HANDLE);
  uint64_t start = os_TickCount64();
  for (;;) {
    int r = serial_Poll(port, POLLIN, serial_PollTimeout(timeout_ms, start));
    if (r < 0) return os_FailErrno(errno);
    if (r == 0) {
      // poll can end before the full time, for one when the remainder was cut to INT_MAX; only the
      // clock decides that the wait is over.
      if (timeout_ms != OS_PORT_INFINITE && serial_Elapsed(start) < timeout_ms) continue;
      return 0;
    }
    return 1;
  }
}

// Reads first and polls only when nothing came, so waiting bytes are taken even with a time-out of
// 0. Asked for 10 bytes with 4 waiting and time-out 0, it reads 4, finds no more and returns 0
// with *got 4.
int os_PortRead(int port, void* buf, uint32_t length, uint32_t timeout_ms, uint32_t* got) {
  uint32_t have = 0;
  if (got) *got = 0;
  if (!port_Known(port)) return os_Fail(winerr::INVALID_HANDLE);
  uint64_t start = os_TickCount64();
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (have < length) {
    ssize_t n = read(port, p + have, length - have);
    if (n > 0) {
      have += static_cast<uint32_t>(n);
      // Updated after each piece, so the count is right if a later read or poll fails.
      if (got) *got = have;
      continue;
    }
    // A raw tty without VMIN reads 0 when nothing is waiting, as a hung-up one does: the poll
    // below tells the two apart.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return os_FailErrno(errno);
    int r = serial_Poll(port, POLLIN, serial_PollTimeout(timeout_ms, start));
    if (r < 0) return os_FailErrno(errno);
    if (r == 0 && timeout_ms != OS_PORT_INFINITE && serial_Elapsed(start) >= timeout_ms) break;
  }
  return 0;
}

// Success means the driver has taken all bytes; some may still be in the output queue. If 64 of
// 100 bytes fit and the time-out is 0, it fails with TIMEOUT and *written is 64.
int os_PortWrite(int port, const void* buf, uint32_t length, uint32_t timeout_ms,
                 uint32_t* written) {
  uint32_t done = 0;
  if (written) *written = 0;
  if (!port_Known(port)) return os_Fail(winerr::INVALID_HANDLE);
  uint64_t start = os_TickCount64();
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  while (done < length) {
    ssize_t n = write(port, p + done, length - done);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      if (written) *written = done;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return os_FailErrno(errno);
    int timeout = serial_PollTimeout(timeout_ms, start);
    // Comes after the write attempt, so even a time-out of 0 gets one try.
    if (timeout == 0) return os_Fail(winerr::TIMEOUT);
    int r = serial_Poll(port, POLLOUT, timeout);
    if (r < 0) return os_FailErrno(errno);
    if (r == 0 && timeout_ms != OS_PORT_INFINITE && serial_Elapsed(start) >= timeout_ms)
      return os_Fail(winerr::TIMEOUT);
  }
  return 0;
}

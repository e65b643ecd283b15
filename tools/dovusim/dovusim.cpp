/*
 * Plays the controller's end of a serial line on a pseudo-terminal, so that a program can talk to
 * it as to the device. One thread runs one loop: it queues a status packet when the period is up,
 * writes the pieces that are due, then sleeps in ppoll until the next due time or input. Command
 * frames from the line and text commands from the control socket change the same Sim state, which
 * the next packet is built from. Faults such as splits, delays and wrong framing are stored there
 * too and are used up as packets are queued.
 */
#include "tools/dovusim/dovusim.h"

#include "platform/clock.h"
#include "platform/security.h"
#include "platform/serial.h"
#include "scanner/dovu_protocol.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: dovusim [options]\n"
    "Simulates a DOVU controller on a pseudo-terminal. When ready it prints the pseudo-terminal's\n"
    "path as one line on standard output. It streams 24-byte status packets every period, takes\n"
    "4-byte command frames (toggle activation 0x01, set point 0x02, mode 0x10/0x20) and applies\n"
    "them; the sensor temperature moves towards the set point while active, towards the ambient\n"
    "temperature while not. SIGTERM, SIGINT or the control command quit end it.\n"
    "\n"
    "options:\n"
    "  --port NAME      make the link $KESTRAVA_DEVICE_DIR/NAME to the pseudo-terminal (e.g. COM3)\n"
    "  --link PATH      make the link PATH to the pseudo-terminal\n"
    "  --control PATH   serve the control interface on an AF_UNIX stream socket at PATH\n"
    "  --period MS      time between status packets (default 1000)\n"
    "  --on-demand      send packets only when the control command send asks\n"
    "  --silent         start silent\n"
    "  --setpoint C     front-panel set point, -199..100 (default 25)\n"
    "  --temp C         sensor temperature at start (default 20)\n"
    "  --ambient C      temperature the sensor drifts to while inactive (default 20)\n"
    "  --slew C         degrees per second the sensor moves (default 1)\n"
    "  --byte-us US     send byte by byte, US microseconds apart (347 is the wire rate of 28800\n"
    "                   baud with 8 data bits, 1 stop bit); default 0: each piece at once\n"
    "  --active 0|1     activation state at start (default 0)\n"
    "  --mode 0|1       thermo or cryo mode at start (default 0)\n"
    "  --help           this text\n"
    "\n"
    "control interface: one command per line, one reply line each (\"ok ...\" or \"error ...\"),\n"
    "for example with socat - UNIX-CONNECT:PATH\n"
    "  silent on|off      stop or resume sending\n"
    "  ondemand on|off    send only on send (on) or every period (off)\n"
    "  send [N]           send N packets now (default 1), also when silent or on demand\n"
    "  period MS          change the period\n"
    "  split N [MS|cmd]   send the next packet as N bytes, then the rest MS later (default 30)\n"
    "                     or after the next command frame arrived (cmd)\n"
    "  corrupt [N]        send the next N packets (default 1) with wrong framing bytes\n"
    "  delay MS           send the next packet MS later than due\n"
    "  byteus US          pace the bytes US microseconds apart (0: at once)\n"
    "  set NAME VALUE     NAME: active mode present manual setpoint temp ambient slew heater\n"
    "  poke OFS BYTE...   hold packet bytes from offset OFS at these values (decimal or 0x..)\n"
    "  unpoke             release every held byte\n"
    "  state              the model and the counters\n"
    "  lines              the line settings of the port, as the controller's side sees them\n"
    "  quit               end the simulator\n";

constexpr uint64_t kFrameGapUs = 200000;  // a partial command older than this is dropped
constexpr size_t kMaxClients = 8;
constexpr size_t kMaxQueued = 4096;  // pieces waiting to be sent
constexpr size_t kMaxLine = 512;

// One piece of output that goes to the line in a single write. Pieces leave strictly in queue
// order, so both conditions of the front piece also hold back those behind it.
struct Chunk {
  std::vector<uint8_t> bytes;
  uint64_t due;       // not before this time (microseconds)
  bool after_command; // not before the next command frame
};

struct Client {
  int fd;
  std::string in;
};

// The whole state of one simulator, used by a single thread without locks. Times are microseconds
// of sim_Now, while period, split_gap and delay are milliseconds and are multiplied by 1000 where
// used.
struct Sim {
  DovusimModel model;
  int master = -1;
  int slave_keep = -1;  // our own end of the slave: the port's closes never hang up the line
  std::string slave_path, link_path, control_path;
  int listen_fd = -1;
  int signal_fd = -1;
  std::vector<Client> clients;
  uint32_t period = 1000;
  bool silent = false;
  bool on_demand = false;
  uint64_t next_packet = 0;
  uint64_t last_model = 0;
  // Faults asked for the next packets.
  uint32_t split_at = 0;
  uint32_t split_gap = 30;
  uint32_t byte_us = 0;
  uint64_t line_free = 0;  // paced bytes: the last one's wire time ends here
  bool split_after_command = false;
  uint32_t corrupt = 0;
  uint32_t delay = 0;
  uint8_t poke[DOVU_PACKET_SIZE] = {};
  // A held byte needs its own flag, because 0 is a value that can be held too.
  bool poked[DOVU_PACKET_SIZE] = {};
  std::deque<Chunk> out;
  // Command frames being collected.
  uint8_t rx[DOVU_COMMAND_SIZE] = {};
  size_t rx_len = 0;
  uint64_t rx_last = 0;
  // Counters.
  uint64_t packets = 0, bytes_sent = 0, bytes_dropped = 0;
  uint64_t commands = 0, rejected = 0, partial = 0;
  uint8_t last_command[DOVU_COMMAND_SIZE] = {};
  std::string last_reject = "none";
  int lines_ok = -1;  // line settings at the last command: 1 right, 0 wrong, -1 not seen yet
  bool quit = false;
};

// Microseconds of the monotonic clock: the wire rate needs finer steps than milliseconds.
uint64_t sim_Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

std::string sim_Hex(const uint8_t* b, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  return s;
}

// Base 0 takes decimal, 0x and leading-zero octal, so "0x10" gives 16 and "010" gives 8. On
// failure *out is left as it was, which lets callers preset a default.
bool sim_ParseLong(const char* s, long lo, long hi, long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// strtod also accepts "inf" and "nan"; isfinite refuses them, as they would spoil the temperature
// for good.
bool sim_ParseDouble(const char* s, double* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (errno || *end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Moves the temperature by the time passed since the last call. With slew 1 and half a second
// gone, 20 becomes 20.5 on the way to 25; within one step of the target it lands on the target
// exactly instead of swinging around it.
void sim_ModelStep(Sim* s, uint64_t now) {
  double dt = (now - s->last_model) / 1e6;
  s->last_model = now;
  DovusimModel& m = s->model;
  double target = m.active ? m.setPoint : m.ambient;
  double step = m.slew * dt;
  double diff = target - m.temperature;
  if (std::fabs(diff) <= step) m.temperature = target;
  else m.temperature += diff > 0 ? step : -step;
}

void sim_BuildPacket(Sim* s, uint8_t* bytes) {
  const DovusimModel& m = s->model;
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  p.present = m.present & 1;
  p.active = m.active & 1;
  dovu_StoreU16(p.frequency, 5000);
  dovu_StoreU16(p.sensorTemp, dovusim_SensorRaw(m.temperature));
  dovu_StoreU16(p.setPoint, static_cast<uint16_t>(m.setPoint + DOVU_SETPOINT_BIAS));
  dovu_StoreU16(p.internalTemp, 61);  // about 30 degrees
  dovu_StoreU16(p.plus5V, 512);       // +5 V
  dovu_StoreU16(p.minus5V, 512);      // -5 V
  dovu_StoreU16(p.moduleTemp, 127);   // about 35 degrees
  p.heater = static_cast<uint8_t>(m.heater);
  p.manualChange = m.manual & 1;
  p.mode = m.mode & 1;
  dovu_PacketToBytes(&p, bytes);
  // Held bytes go in after the fields are laid out, so they win over the model. sim_QueuePacket
  // applies corruption later still, over a held framing byte as well.
  for (size_t i = 0; i < DOVU_PACKET_SIZE; ++i)
    if (s->poked[i]) bytes[i] = s->poke[i];
}

// Queues one packet with the faults asked for.
void sim_QueuePacket(Sim* s, uint64_t now) {
  sim_ModelStep(s, now);
  if (s->out.size() > kMaxQueued) {  // held back for a command that does not come: the line drops
    // Returning here keeps the pending split, delay and corruption for the next packet that does
    // get queued.
    s->bytes_dropped += DOVU_PACKET_SIZE;
    return;
  }
  uint8_t b[DOVU_PACKET_SIZE];
  sim_BuildPacket(s, b);
  // The complement differs from the right framing byte in every bit. The counter goes down by one
  // per packet, so "corrupt 3" spoils three.
  if (s->corrupt) {
    --s->corrupt;
    b[DOVU_OFS_FRAMING] = static_cast<uint8_t>(~DOVU_FRAMING_0);
    b[DOVU_OFS_FRAMING + 1] = static_cast<uint8_t>(~DOVU_FRAMING_1);
  }
  // After what is still queued, so that pieces and paced bytes never overtake each other.
  uint64_t due = now + uint64_t(s->delay) * 1000;
  if (!s->out.empty() && s->out.back().due > due) due = s->out.back().due;
  // A paced byte holds the line for its whole time, also once it has left the queue.
  if (s->byte_us && s->line_free > due) due = s->line_free;
  s->delay = 0;
  // Without a split, first equals the packet size, which i never reaches inside the loop, so
  // neither the gap nor the hold applies.
  size_t first = s->split_at > 0 && s->split_at < DOVU_PACKET_SIZE ? s->split_at : DOVU_PACKET_SIZE;
  uint64_t gap = s->split_after_command ? 0 : uint64_t(s->split_gap) * 1000;
  // With split 10 and a gap of 30 ms, bytes 0 to 9 go out at due and 10 to 23 at due + 30000. With
  // byte_us 347 each byte is a piece of its own, 347 apart, and byte 10 waits the gap on top; a
  // whole unsplit packet then takes 24 * 347 = 8328 microseconds.
  for (size_t i = 0; i < DOVU_PACKET_SIZE;) {
    size_t end = s->byte_us ? i + 1 : (i < first ? first : DOVU_PACKET_SIZE);
    bool held = i == first && s->split_after_command;
    if (i == first) due += gap;
    s->out.push_back({std::vector<uint8_t>(b + i, b + end), due, held});
    due += s->byte_us;
    i = end;
  }
  if (s->byte_us) s->line_free = due;
  // A split serves one packet; with "send 3" the second and third go out whole.
  s->split_at = 0;
  s->split_after_command = false;
  ++s->packets;
}

// Writes what is due. A full line drops bytes, as a receiver that does not keep up loses them.
void sim_Flush(Sim* s, uint64_t now) {
  while (!s->out.empty()) {
    Chunk& c = s->out.front();
    if (c.after_command || c.due > now) return;
    ssize_t n = write(s->master, c.bytes.data(), c.bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write loses the piece and a short one loses its tail; nothing is retried, so a
    // stuck reader cannot block the loop.
    if (n < 0) {
      s->bytes_dropped += c.bytes.size();
    } else {
      s->bytes_sent += static_cast<uint64_t>(n);
      s->bytes_dropped += c.bytes.size() - static_cast<size_t>(n);
    }
    s->out.pop_front();
  }
}

// The modes tested in raw change, swallow or echo bytes of a binary protocol, so one of them being
// on makes the settings wrong.
bool sim_LinesRight(const OsPortState& st, uint32_t raw) {
  return st.baud == 28800 && st.byte_size == 8 && st.stop_bits == OS_ONESTOPBIT &&
         !st.rts_cts_flow && !st.xon_xoff && (raw & (OS_LINE_ECHO | OS_LINE_ICANON | OS_LINE_ISIG |
                                                     OS_LINE_OPOST | OS_LINE_ITRANS)) == 0;
}

std::string sim_Lines(Sim* s) {
  OsPortState st;
  uint32_t raw = 0;
  // Settings belong to the terminal and not to one descriptor, so our own slave end shows what the
  // program on the port has set.
  if (os_PortStateOfFd(s->slave_keep, &st, &raw) < 0) return "error cannot read the line settings";
  char t[256];
  snprintf(t, sizeof t,
           "ok speed=%u bits=%u parity=%u stop=%u rtscts=%u xonxoff=%u echo=%u icanon=%u isig=%u "
           "opost=%u itrans=%u cread=%u right=%d",
           st.baud, st.byte_size, st.parity, st.stop_bits, st.rts_cts_flow, st.xon_xoff,
           (raw & OS_LINE_ECHO) ? 1 : 0, (raw & OS_LINE_ICANON) ? 1 : 0, (raw & OS_LINE_ISIG) ? 1 : 0,
           (raw & OS_LINE_OPOST) ? 1 : 0, (raw & OS_LINE_ITRANS) ? 1 : 0,
           (raw & OS_LINE_NOREAD) ? 0 : 1, sim_LinesRight(st, raw) ? 1 : 0);
  return t;
}

// Handles the full frame in rx. The line settings are noted first, even for a frame that is then
// rejected; a failed query leaves the last result.
void sim_ApplyCommand(Sim* s) {
  OsPortState st;
  uint32_t raw = 0;
  if (os_PortStateOfFd(s->slave_keep, &st, &raw) == 0) s->lines_ok = sim_LinesRight(st, raw) ? 1 : 0;
  memcpy(s->last_command, s->rx, sizeof s->rx);
  DovuCommand c;
  dovu_CommandFromBytes(&c, s->rx);
  DovuCommandCheck check = dovu_CommandCheck(&c);
  if (check != DOVU_CMD_OK) {
    ++s->rejected;
    // The reason goes into the state reply, whose key=value fields are separated by spaces, so
    // spaces in it become underscores.
    s->last_reject = std::string(dovu_CommandCheckText(check)) + ":" + sim_Hex(s->rx, sizeof s->rx);
    for (char& ch : s->last_reject)
      if (ch == ' ') ch = '_';
  } else {
    ++s->commands;
    DovusimModel& m = s->model;
    sim_ModelStep(s, sim_Now());
    // The request bits are tested one by one. The toggle is relative: sending it twice restores
    // the first state.
    if (c.request & DOVU_REQ_TOGGLE) m.active ^= 1;
    if (c.request & DOVU_REQ_SETPOINT)
      m.setPoint = int(dovu_LoadU16(c.setPoint)) - DOVU_SETPOINT_BIAS;
    if (c.request & DOVU_REQ_MODE) m.mode = (c.request & DOVU_REQ_MODE_ZERO) ? 0 : 1;
  }
  // A packet held back for a command goes on now, valid or not: the line carried something.
  // What follows it moves on by as long as it waited.
  uint64_t now = sim_Now();
  // If a held piece was due at 1000 and the command comes at 5000, shift is 4000 and it goes out
  // now; a piece after it due at 2000 moves to 6000. Pieces ahead of the held one keep their
  // times.
  uint64_t shift = 0;
  for (Chunk& ch : s->out) {
    if (ch.after_command) {
      ch.after_command = false;
      if (ch.due < now) shift = now - ch.due;
    }
    ch.due += shift;
  }
}

// Reads until the line is empty, which needs the non-blocking master. A frame may arrive over
// several reads, so its bytes gather in rx across calls.
void sim_ReadCommands(Sim* s) {
  uint8_t buf[256];
  for (;;) {
    ssize_t n = read(s->master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN, or EIO while no one else has the slave open
    uint64_t now = sim_Now();
    // Two bytes followed by a pause of over 200 ms are thrown away; otherwise the next frame would
    // be read two bytes out of step. The age is checked per read, not per byte.
    if (s->rx_len && now - s->rx_last > kFrameGapUs) {
      ++s->partial;
      s->rx_len = 0;
    }
    s->rx_last = now;
    for (ssize_t i = 0; i < n; ++i) {
      s->rx[s->rx_len++] = buf[i];
      if (s->rx_len == DOVU_COMMAND_SIZE) {
        sim_ApplyCommand(s);
        s->rx_len = 0;
      }
    }
  }
}

std::string sim_State(Sim* s) {
  sim_ModelStep(s, sim_Now());
  const DovusimModel& m = s->model;
  char t[640];
  snprintf(t, sizeof t,
           "ok active=%d mode=%d present=%d manual=%d setpoint=%d temp=%.3f ambient=%.3f slew=%.3f "
           "heater=%d period=%u silent=%d ondemand=%d packets=%llu bytes=%llu dropped=%llu "
           "commands=%llu rejected=%llu partial=%llu last=%s reject=%s lines=%d",
           m.active, m.mode, m.present, m.manual, m.setPoint, m.temperature, m.ambient, m.slew,
           m.heater, s->period, s->silent ? 1 : 0, s->on_demand ? 1 : 0,
           (unsigned long long)s->packets, (unsigned long long)s->bytes_sent,
           (unsigned long long)s->bytes_dropped, (unsigned long long)s->commands,
           (unsigned long long)s->rejected, (unsigned long long)s->partial,
           sim_Hex(s->last_command, sizeof s->last_command).c_str(), s->last_reject.c_str(),
           s->lines_ok);
  return t;
}

bool sim_OnOff(const char* w, bool* out) {
  if (!w) return false;
  if (strcmp(w, "on") == 0) *out = true;
  else if (strcmp(w, "off") == 0) *out = false;
  else return false;
  return true;
}

// Settings shared by the command line and the control command set.
bool sim_Set(Sim* s, const char* name, const char* value) {
  DovusimModel& m = s->model;
  long v;
  double d;
  if (!strcmp(name, "active") || !strcmp(name, "mode") || !strcmp(name, "present") || !strcmp(name, "manual")) {
    if (!sim_ParseLong(value, 0, 1, &v)) return false;
    int* f = !strcmp(name, "active") ? &m.active : !strcmp(name, "mode") ? &m.mode
           : !strcmp(name, "present") ? &m.present : &m.manual;
    *f = int(v);
  } else if (!strcmp(name, "setpoint")) {
    if (!sim_ParseLong(value, -199, 100, &v)) return false;
    m.setPoint = int(v);
  } else if (!strcmp(name, "heater")) {
    if (!sim_ParseLong(value, 0, 255, &v)) return false;
    m.heater = int(v);
  } else if (!strcmp(name, "temp") || !strcmp(name, "ambient")) {
    if (!sim_ParseDouble(value, &d) || d < -199.0 || d > 150.0) return false;
    sim_ModelStep(s, sim_Now());
    (!strcmp(name, "temp") ? m.temperature : m.ambient) = d;
  } else if (!strcmp(name, "slew")) {
    if (!sim_ParseDouble(value, &d) || d < 0) return false;
    sim_ModelStep(s, sim_Now());
    m.slew = d;
  } else {
    return false;
  }
  return true;
}

// Splits the line at blanks, tabs and carriage returns, then runs the command named by the first
// word. Checks come before changes, so an error reply means that no setting was altered.
std::string sim_Control(Sim* s, const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  if (w.empty()) return "error empty command";
  auto arg = [&](size_t k) { return k < w.size() ? w[k].c_str() : nullptr; };
  const std::string& c = w[0];
  long v;
  uint64_t now = sim_Now();
  if (c == "silent" || c == "ondemand") {
    bool on;
    if (w.size() != 2 || !sim_OnOff(arg(1), &on)) return "error usage: " + c + " on|off";
    (c == "silent" ? s->silent : s->on_demand) = on;
    // Restarts the period from now; the old due time may have passed while sending was off and
    // would bring a packet at once.
    if (!on) s->next_packet = now + uint64_t(s->period) * 1000;
    return "ok";
  }
  if (c == "send") {
    v = 1;
    if (w.size() > 2 || (w.size() == 2 && !sim_ParseLong(arg(1), 1, 1000, &v))) return "error usage: send [N]";
    // Goes straight to the queue and so ignores silent and ondemand. The flush sends what is due
    // before the reply goes out.
    for (long k = 0; k < v; ++k) sim_QueuePacket(s, now);
    sim_Flush(s, now);
    return "ok";
  }
  if (c == "period") {
    if (w.size() != 2 || !sim_ParseLong(arg(1), 1, 3600000, &v)) return "error usage: period MS";
    s->period = uint32_t(v);
    s->next_packet = now + uint64_t(s->period) * 1000;
    return "ok";
  }
  if (c == "split") {
    if (w.size() < 2 || w.size() > 3 || !sim_ParseLong(arg(1), 1, DOVU_PACKET_SIZE - 1, &v))
      return "error usage: split N [MS|cmd] with N 1..23";
    long gap = 30;
    bool after_command = false;
    if (w.size() == 3) {
      if (w[2] == "cmd") after_command = true;
      else if (!sim_ParseLong(arg(2), 0, 60000, &gap)) return "error usage: split N [MS|cmd]";
    }
    s->split_at = uint32_t(v);
    s->split_gap = uint32_t(gap);
    s->split_after_command = after_command;
    return "ok";
  }
  if (c == "corrupt") {
    v = 1;
    if (w.size() > 2 || (w.size() == 2 && !sim_ParseLong(arg(1), 0, 1000000, &v))) return "error usage: corrupt [N]";
    s->corrupt = uint32_t(v);
    return "ok";
  }
  if (c == "delay") {
    if (w.size() != 2 || !sim_ParseLong(arg(1), 0, 600000, &v)) return "error usage: delay MS";
    s->delay = uint32_t(v);
    return "ok";
  }
  if (c == "byteus") {
    if (w.size() != 2 || !sim_ParseLong(arg(1), 0, 1000000, &v)) return "error usage: byteus US";
    s->byte_us = uint32_t(v);
    return "ok";
  }
  if (c == "set") {
    if (w.size() != 3 || !sim_Set(s, arg(1), arg(2))) return "error usage: set NAME VALUE (see --help)";
    return "ok";
  }
  if (c == "poke") {
    long ofs;
    // "poke 22 1 2" fills bytes 22 and 23; a third value would pass the end and is refused. This
    // limit also keeps the bytes array below from overflowing.
    if (w.size() < 3 || !sim_ParseLong(arg(1), 0, DOVU_PACKET_SIZE - 1, &ofs) ||
        size_t(ofs) + (w.size() - 2) > DOVU_PACKET_SIZE)
      return "error usage: poke OFS BYTE... within the 24 bytes";
    long bytes[DOVU_PACKET_SIZE];
    // Parsed in full before the first one is stored, so a bad value leaves the held bytes as they
    // were.
    for (size_t k = 2; k < w.size(); ++k)
      if (!sim_ParseLong(arg(k), 0, 255, &bytes[k - 2])) return "error a byte is 0..255";
    for (size_t k = 2; k < w.size(); ++k) {
      s->poke[ofs + k - 2] = uint8_t(bytes[k - 2]);
      s->poked[ofs + k - 2] = true;
    }
    return "ok";
  }
  if (c == "unpoke") {
    memset(s->poked, 0, sizeof s->poked);
    return "ok";
  }
  if (c == "state") return sim_State(s);
  if (c == "lines") return sim_Lines(s);
  if (c == "quit") {
    s->quit = true;
    return "ok";
  }
  return "error unknown command (see dovusim --help)";
}

// Clients behind k move down by one, so references and indexes from k on are stale afterwards.
void sim_CloseClient(Sim* s, size_t k) {
  close(s->clients[k].fd);
  s->clients.erase(s->clients.begin() + long(k));
}

// One read may hold several commands or part of one: each full line is answered, the rest waits in
// cl.in. After sim_CloseClient cl refers to an erased element, which is why the function must not
// touch it again on those paths.
void sim_ServeClient(Sim* s, size_t k) {
  Client& cl = s->clients[k];
  char buf[256];
  ssize_t n = read(cl.fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    sim_CloseClient(s, k);
    return;
  }
  cl.in.append(buf, size_t(n));
  size_t nl;
  while ((nl = cl.in.find('\n')) != std::string::npos) {
    std::string reply = sim_Control(s, cl.in.substr(0, nl)) + "\n";
    cl.in.erase(0, nl + 1);
    // Replies are short; a client that does not read them is dropped rather than waited for.
    if (send(cl.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(reply.size())) {
      sim_CloseClient(s, k);
      return;
    }
  }
  // What is left has no newline, so a client that keeps sending without one is cut off past 512
  // bytes.
  if (cl.in.size() > kMaxLine) sim_CloseClient(s, k);
}

int sim_Listen(Sim* s) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (s->control_path.size() >= sizeof a.sun_path) {
    fprintf(stderr, "dovusim: control path too long: %s\n", s->control_path.c_str());
    return -1;
  }
  memcpy(a.sun_path, s->control_path.c_str(), s->control_path.size() + 1);
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as no socket and is left alone.
  if (lstat(a.sun_path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "dovusim: %s exists and is no socket\n", a.sun_path);
      return -1;
    }
    unlink(a.sun_path);  // left behind by an earlier run
  }
  s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_fd < 0 || bind(s->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      listen(s->listen_fd, 4) < 0) {
    fprintf(stderr, "dovusim: cannot serve %s: %s\n", a.sun_path, strerror(errno));
    return -1;
  }
  os_ApplySecurityPath(a.sun_path, false);
  return 0;
}

// The temporary name lies in the same directory, since rename works only within one file system,
// and carries the process id so that two simulators do not share it.
int sim_MakeLink(Sim* s) {
  struct stat st;
  if (lstat(s->link_path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    fprintf(stderr, "dovusim: %s exists and is no link\n", s->link_path.c_str());
    return -1;
  }
  // Made aside and renamed over, so a stale link of an earlier run is replaced in one step.
  std::string tmp = s->link_path + ".dovusim-" + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(s->slave_path.c_str(), tmp.c_str()) < 0 || rename(tmp.c_str(), s->link_path.c_str()) < 0) {
    fprintf(stderr, "dovusim: cannot make the link %s: %s\n", s->link_path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int sim_OpenPty(Sim* s) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling one; O_NONBLOCK keeps
  // reads and writes on the master from stopping the loop.
  s->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (s->master < 0 || grantpt(s->master) < 0 || unlockpt(s->master) < 0) {
    fprintf(stderr, "dovusim: no pseudo-terminal: %s\n", strerror(errno));
    return -1;
  }
  char name[128];
  if (ptsname_r(s->master, name, sizeof name) != 0) return -1;
  s->slave_path = name;
  s->slave_keep = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (s->slave_keep < 0) {
    fprintf(stderr, "dovusim: cannot open %s: %s\n", name, strerror(errno));
    return -1;
  }
  // Raw from the start, so that nothing is echoed back as if it were a command. The rate and
  // the character size stay as they are: the port's own settings are what "lines" checks.
  OsPortState st;
  if (os_PortStateOfFd(s->slave_keep, &st, nullptr) < 0 || os_PortSetStateOfFd(s->slave_keep, &st) < 0) {
    fprintf(stderr, "dovusim: cannot make %s raw\n", name);
    return -1;
  }
  return 0;
}

}  // namespace

// Maps -199..150 degrees to 0..4096, rounded to the nearest step: 20 gives 219 * 4096 / 349 =
// 2570.27, so 2570. Clamping comes before the cast, because converting an out-of-range double to
// uint16_t is undefined.
uint16_t dovusim_SensorRaw(double temperature) {
  double raw = std::floor((temperature + 199.0) * 4096.0 / 349.0 + 0.5);
  if (raw < 0) raw = 0;
  if (raw > 65535) raw = 65535;
  return static_cast<uint16_t>(raw);
}

// Returns 2 for a bad command line, 1 when setting up or polling fails and 0 after an ordered end.
int dovusim_Main(int argc, char** argv) {
  Sim sim;
  Sim* s = &sim;
  std::string port_name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the option loop does not take it for an option itself.
    auto need = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "dovusim: %s needs %s\n", a.c_str(), what);
        exit(2);
      }
      return argv[++i];
    };
    long v;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      port_name = need("a port name");
    } else if (a == "--link") {
      s->link_path = need("a path");
    } else if (a == "--control") {
      s->control_path = need("a path");
    } else if (a == "--period") {
      if (!sim_ParseLong(need("milliseconds"), 1, 3600000, &v)) {
        fprintf(stderr, "dovusim: --period takes 1..3600000 ms\n");
        return 2;
      }
      s->period = uint32_t(v);
    } else if (a == "--byte-us") {
      if (!sim_ParseLong(need("microseconds"), 0, 1000000, &v)) {
        fprintf(stderr, "dovusim: --byte-us takes 0..1000000\n");
        return 2;
      }
      s->byte_us = uint32_t(v);
    } else if (a == "--on-demand") {
      s->on_demand = true;
    } else if (a == "--silent") {
      s->silent = true;
    } else if (a == "--setpoint" || a == "--temp" || a == "--ambient" || a == "--slew" ||
               a == "--active" || a == "--mode") {
      const char* val = need("a value");
      if (!sim_Set(s, a.c_str() + 2, val)) {
        fprintf(stderr, "dovusim: bad value for %s: %s\n", a.c_str(), val);
        return 2;
      }
    } else {
      fprintf(stderr, "dovusim: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (!port_name.empty()) {
    if (!s->link_path.empty()) {
      fprintf(stderr, "dovusim: --port and --link exclude each other\n");
      return 2;
    }
    if (os_PortPath(port_name.c_str(), &s->link_path) < 0) {
      fprintf(stderr, "dovusim: not a plain port name: %s\n", port_name.c_str());
      return 2;
    }
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  // The signals must be blocked, or their default action would end the process before signalfd
  // reports them, and the link and socket would stay behind.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  s->signal_fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

  int status = 1;
  if (sim_OpenPty(s) < 0) return 1;
  // Set once each is made, so that cleanup after a failure does not remove a link or socket this
  // run did not create.
  bool linked = false, listening = false;
  if (!s->link_path.empty()) {
    if (sim_MakeLink(s) < 0) goto done;
    linked = true;
  }
  if (!s->control_path.empty()) {
    if (sim_Listen(s) < 0) goto done;
    listening = true;
  }
  // Printed after link and socket exist, so a reader of this line can use them at once. The flush
  // is needed because stdout to a pipe is buffered.
  printf("%s\n", s->slave_path.c_str());
  fflush(stdout);

  s->last_model = sim_Now();
  s->next_packet = s->last_model + uint64_t(s->period) * 1000;
  while (!s->quit) {
    uint64_t now = sim_Now();
    if (!s->silent && !s->on_demand && now >= s->next_packet) {
      sim_QueuePacket(s, now);
      // Keep the rate; after a long stall start afresh rather than send a burst.
      s->next_packet += uint64_t(s->period) * 1000;
      // With a period of 1000 ms, a packet due at 5.000 s and sent at 5.003 s is followed by one
      // at 6.000 s; if the loop got there only at 9.500 s, the next is at 10.500 s.
      if (s->next_packet <= now) s->next_packet = now + uint64_t(s->period) * 1000;
    }
    sim_Flush(s, now);

    // Sleep until the next thing is due: a packet, a chunk, or input.
    uint64_t wake = UINT64_MAX;
    if (!s->silent && !s->on_demand) wake = s->next_packet;
    // A held front piece has no time of its own to wait for; counting its past due time would make
    // the loop spin.
    if (!s->out.empty() && !s->out.front().after_command && s->out.front().due < wake)
      wake = s->out.front().due;
    timespec ts{};
    timespec* timeout = nullptr;
    if (wake != UINT64_MAX) {
      // ppoll takes nanoseconds, where poll would round a 347 microsecond gap to whole
      // milliseconds. Waking after the 60 second cap is harmless, as the loop just works out the
      // time again.
      uint64_t us = wake <= now ? 0 : std::min<uint64_t>(wake - now, 60000000u);
      ts.tv_sec = time_t(us / 1000000u);
      ts.tv_nsec = long(us % 1000000u) * 1000;
      timeout = &ts;
    }

    // The order is fixed: line, signals, the listener if there is one, then the clients in their
    // own order. The code below finds them by these positions.
    std::vector<pollfd> fds;
    fds.push_back({s->master, POLLIN, 0});
    fds.push_back({s->signal_fd, POLLIN, 0});
    if (s->listen_fd >= 0) fds.push_back({s->listen_fd, POLLIN, 0});
    for (const Client& c : s->clients) fds.push_back({c.fd, POLLIN, 0});
    int r = ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (r < 0 && errno != EINTR) {
      fprintf(stderr, "dovusim: poll: %s\n", strerror(errno));
      goto done;
    }
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) sim_ReadCommands(s);
    if (fds[1].revents & POLLIN) break;
    size_t first_client = 2;
    if (s->listen_fd >= 0) {
      first_client = 3;
      if (fds[2].revents & POLLIN) {
        int c = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
          // Accepted and closed at once, since a connection left pending would keep the listener
          // readable and the loop awake.
          if (s->clients.size() >= kMaxClients) close(c);
          else s->clients.push_back({c, {}});
        }
      }
    }
    // Serve from the back so that dropping a client leaves the earlier indexes valid.
    size_t polled = fds.size() - first_client;
    for (size_t k = polled; k-- > 0;)
      if (k < s->clients.size() && (fds[first_client + k].revents & (POLLIN | POLLHUP | POLLERR)))
        sim_ServeClient(s, k);
  }
  status = 0;
done:
  for (const Client& c : s->clients) close(c.fd);
  if (listening) unlink(s->control_path.c_str());
  if (linked) unlink(s->link_path.c_str());
  return status;
}

#include "framework/chan/stats.h"

#include "framework/chan/values.h"
#include "framework/config/ex_contract.h"
#include "framework/config/extload.h"
#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/path.h"
#include "framework/sys/timestamp.h"
#include "platform/dynlib.h"
#include "platform/winerr.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct StatsRow {
  char tag[16];
  char desc[32];
  char first[32];   // high state text (DO rows) or units (AO rows)
  char second[32];  // low state text (DO rows)
  uint8_t type;
};

const StatsRow kRows[STATS_ROWS] = {
    {"ST", "STATUS", "ENABLED", "DISABLED", CHAN_KIND_DO},
    {"RS", "RESET COUNTS", "RESET", "NORESET", CHAN_KIND_DO},
    {"RB", "RECEIVE BYTES", "BYTES", "", CHAN_KIND_AO},
    {"RP", "RECEIVE PACKETS", "PACKETS", "", CHAN_KIND_AO},
    {"RT", "RECEIVE TIMEOUTS", "TIMEOUTS", "", CHAN_KIND_AO},
    {"RE", "RECEIVE COMM ERRORS", "ERRORS", "", CHAN_KIND_AO},
    {"RC", "RECEIVE CRC ERRORS", "ERRORS", "", CHAN_KIND_AO},
    {"TB", "TRANSMIT BYTES", "BYTES", "", CHAN_KIND_AO},
    {"TP", "TRANSMIT PACKETS", "PACKETS", "", CHAN_KIND_AO},
    {"TE", "TRANSMIT ERRORS", "ERRORS", "", CHAN_KIND_AO},
};

constexpr uint32_t kRowStatus = 0;
constexpr uint32_t kRowReset = 1;
constexpr uint32_t kDriverCodeSize = sizeof(DeviceRecord::driver);
// Channel numbers are 16-bit: at most this many ports can be addressed.
constexpr uint32_t kMaxPorts = 65535 / STATS_ROWS;

// Counters, states and values of one port, as the one allocation of ports x 120 bytes holds them.
struct PortCounters {
  uint32_t c[STATS_ROWS];
  uint32_t s[STATS_ROWS];
  float v[STATS_ROWS];
};
static_assert(sizeof(PortCounters) == 120);

struct Stats {
  bool on = false;
  bool first_publish = false;
  char code[3] = {};
  char port_name[STATS_PORT_NAME_SIZE] = {};
  uint32_t ports = 0;
  unsigned char* data = nullptr;  // data section base
  void* conf = nullptr;           // configuration section base
  std::vector<PortCounters> counters;
  // The writers take channel ranges as flat arrays.
  std::vector<uint32_t> states;
  std::vector<float> values;
};

// Recursive: a writer that notifies this process may run its command handler, which may count.
std::recursive_mutex g_lock;
Stats g_stats;

// The user data length of a locked table, clamped to what is mapped.
uint64_t user_length(const void* base) { return shm_UserLength(base); }

// The port name from the driver's extension library (the code comes from shared memory: the
// loader takes only one plain word as a library name); no library or no function gives no name.
void load_port_name(const DeviceRecord* rec, char* out) {
  memset(out, 0, STATS_PORT_NAME_SIZE);
  std::string code(rec->driver, strnlen(rec->driver, kDriverCodeSize));
  void* module = ex_LoadDriverLibrary(code.c_str());
  if (!module) return;
  if (auto fn = reinterpret_cast<Ex_Get_Config_Port_fn*>(os_GetProcAddress(module, "Ex_Get_Config_Port"))) {
    char buf[STATS_PORT_NAME_SIZE] = {};
    fn(const_cast<DeviceRecord*>(rec), static_cast<int>(sizeof buf), buf);
    buf[sizeof buf - 1] = 0;
    memcpy(out, buf, sizeof buf);
  }
  os_FreeLibrary(module);
}

// Copies at most 32 characters into a 32-byte state text (no terminator when full).
void set_state_text(ChannelRecord* rec, uint32_t offset, const char* text) {
  char* field = reinterpret_cast<char*>(rec->bytes + offset);
  memset(field, 0, 32);
  size_t n = strnlen(text, 32);
  memcpy(field, text, n);
}

void format_name(char* out, size_t size, const char* text, uint16_t d, uint16_t p,
                 const char* suffix) {
  if (d != 0 && p != 0) snprintf(out, size, "%1.5s_%d_%03d_%s", text, d, p, suffix);
  else if (d != 0) snprintf(out, size, "%1.9s_%d_%s", text, d, suffix);
  else if (p != 0) snprintf(out, size, "%1.8s_%03d_%s", text, p, suffix);
  else snprintf(out, size, "%1.12s_%s", text, suffix);
}

void make_channels(const char* text, uint16_t d, uint16_t p, ChannelRecord* records,
                   const char* port_name) {
  for (uint32_t r = 0; r < STATS_ROWS; ++r) {
    ChannelRecord* rec = &records[r];
    memset(rec->bytes, 0, sizeof rec->bytes);
    chan_SetFlags(rec, CHAN_D_ENABLE);
    const StatsRow& row = kRows[r];
    char buf[96];
    format_name(buf, sizeof buf, text, d, p, row.tag);
    chan_SetTag(rec, buf);
    format_name(buf, sizeof buf, text, d, p, row.desc);
    chan_SetDescription(rec, buf);
    rec->bytes[CHAN_D(type)] = row.type;
    if (row.type == CHAN_KIND_DO) {
      std::string high = row.first, low = row.second;
      if (r == kRowStatus && port_name[0]) {
        high += std::string(" ") + port_name;
        low += std::string(" ") + port_name;
      }
      set_state_text(rec, CHAN_D(high_state_text), high.c_str());
      set_state_text(rec, CHAN_D(low_state_text), low.c_str());
    } else {
      chan_SetUnits(rec, row.first);
    }
  }
}

// The published state word of a channel (1-based) of the data section.
uint32_t published_state(const Stats& s, uint32_t channel) {
  return le_LoadU32(s.data + TBL_STATES_OFFSET + 4u * (channel - 1));
}

void publish_locked() {
  Stats& s = g_stats;
  if (!s.on) return;
  bool changed = false;
  if (shm_Lock(s.conf) < 0) return;  // published at the next counted event
  for (uint32_t p = 0; p < s.ports; ++p) {
    PortCounters& pc = s.counters[p];
    // The reset button first, so that this publish already shows the port reset and inactive.
    if (published_state(s, p * STATS_ROWS + kRowReset + 1) & 1) {
      memset(pc.c, 0, sizeof pc.c);
      pc.s[kRowReset] &= ~1u;
      changed = true;
    }
    uint32_t status = pc.c[kRowStatus] != 0 ? 1u : 0u;
    if ((pc.s[kRowStatus] & 1u) != status) {
      pc.s[kRowStatus] = (pc.s[kRowStatus] & ~1u) | status;
      changed = true;
    }
    for (uint32_t r = 0; r < STATS_ROWS; ++r) {
      float x = static_cast<float>(pc.c[r]);
      if (std::isnan(pc.v[r]) || pc.v[r] != x) {
        pc.v[r] = x;
        changed = true;
      }
    }
  }
  shm_Unlock(s.conf);

  if (!s.first_publish && !changed) return;
  uint32_t n = s.ports * STATS_ROWS;
  for (uint32_t p = 0; p < s.ports; ++p) {
    memcpy(&s.states[p * STATS_ROWS], s.counters[p].s, sizeof s.counters[p].s);
    memcpy(&s.values[p * STATS_ROWS], s.counters[p].v, sizeof s.counters[p].v);
  }
  uint16_t last = static_cast<uint16_t>(n);
  if (s.first_publish) {
    chan_ForceDigitalOutputs(s.code, 1, last, s.states.data());
    chan_ForceAnalogOutputs(s.code, 1, last, s.values.data());
    s.first_publish = false;
  } else {
    chan_PutDigitalOutputs(s.code, 1, last, s.states.data());
    chan_PutAnalogOutputs(s.code, 1, last, s.values.data());
  }
}

}  // namespace

int stats_Init(const DeviceRecord* rec, const char* code) {
  OsErrorKeeper keep;
  if (!rec || !code || !code[0]) return -1;
  // Everything new is built aside: when a step stops, the statistics in force stay as they are.
  char new_code[3] = {code[0], code[1], 0};
  char text[kDriverCodeSize + 1] = {};
  memcpy(text, rec->driver, strnlen(rec->driver, kDriverCodeSize));
  for (char* c = text; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  char port_name[STATS_PORT_NAME_SIZE];
  load_port_name(rec, port_name);

  unsigned char* data = static_cast<unsigned char*>(tbl_Data(new_code));
  void* conf = tbl_Conf(new_code);
  if (!data || !conf) return -1;
  uint64_t data_len = user_length(data);
  if (data_len < sizeof(ChannelTableHeader)) return -1;
  unsigned char* header = data + TBL_HEADER_OFFSET;
  if (le_U16At(header, offsetof(ChannelTableHeader, bpc)) != 8) return -1;
  // The count comes from the server: only channels that both sections really hold are used.
  uint64_t channels = le_U16At(header, offsetof(ChannelTableHeader, count));
  uint64_t data_room = (data_len - sizeof(ChannelTableHeader)) / 8;
  uint64_t conf_room = user_length(conf) / CHANNEL_RECORD_SIZE;
  if (data_room < channels) channels = data_room;
  if (conf_room < channels) channels = conf_room;
  uint32_t ports = static_cast<uint32_t>(channels / STATS_ROWS);
  if (ports > kMaxPorts) ports = kMaxPorts;
  if (ports < 1) return -1;

  std::vector<PortCounters> counters;
  std::vector<uint32_t> states;
  std::vector<float> values;
  try {
    counters.assign(ports, PortCounters{});
    states.assign(ports * STATS_ROWS, 0);
    values.assign(ports * STATS_ROWS, 0.0f);
  } catch (const std::bad_alloc&) {
    return -1;
  }

  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Stats& s = g_stats;
  if (shm_Lock(conf) < 0) return -1;
  // From here on the new statistics are in force; the previous counters are released.
  memcpy(s.code, new_code, sizeof s.code);
  memcpy(s.port_name, port_name, sizeof s.port_name);
  s.ports = ports;
  s.data = data;
  s.conf = conf;
  s.counters.swap(counters);
  s.states.swap(states);
  s.values.swap(values);
  s.first_publish = true;
  s.counters[0].c[kRowStatus] = rec->running ? 1u : 0u;
  ChannelRecord* records =
      reinterpret_cast<ChannelRecord*>(static_cast<unsigned char*>(conf) + TBL_RECORDS_OFFSET);
  for (uint32_t p = 0; p < ports; ++p)
    make_channels(text, rec->number, static_cast<uint16_t>(p), records + STATS_ROWS * p,
                  s.port_name);
  TimeStamp now;
  time_Now(&now);
  time_Store(header + offsetof(ChannelTableHeader, time), &now);
  shm_Notify(conf, 0);
  shm_Unlock(conf);
  s.on = true;
  publish_locked();
  return 0;
}

void stats_MakeChannels(const char* text, uint16_t d, uint16_t port, ChannelRecord* records) {
  if (!records) return;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  make_channels(text ? text : "", d, port, records, g_stats.port_name);
}

void stats_Add(uint16_t port, uint32_t n, int index) {
  OsErrorKeeper keep;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Stats& s = g_stats;
  if (!s.on || port >= s.ports || index < STATS_RX_BYTES || index > STATS_TX_ERRORS) return;
  s.counters[port].c[kRowStatus] = 1;
  s.counters[port].c[index - 1] += n;  // wraps at 2^32
  if (port != 0) s.counters[0].c[index - 1] += n;
  publish_locked();
}

void stats_RxBytes(uint16_t port, uint32_t n) { stats_Add(port, n, STATS_RX_BYTES); }
void stats_RxPackets(uint16_t port, uint32_t n) { stats_Add(port, n, STATS_RX_PACKETS); }
void stats_RxTimeouts(uint16_t port, uint32_t n) { stats_Add(port, n, STATS_RX_TIMEOUTS); }
void stats_RxCommErrors(uint16_t port, uint32_t n) { stats_Add(port, n, STATS_RX_COMM_ERRORS); }
void stats_RxCrcErrors(uint16_t port, uint32_t n) { stats_Add(port, n, STATS_RX_CRC_ERRORS); }
void stats_TxBytes(uint16_t port, uint32_t n) { stats_Add(port, n, STATS_TX_BYTES); }
void stats_TxPackets(uint16_t port, uint32_t n) { stats_Add(port, n, STATS_TX_PACKETS); }
void stats_TxErrors(uint16_t port, uint32_t n) { stats_Add(port, n, STATS_TX_ERRORS); }

void stats_Publish() {
  OsErrorKeeper keep;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  publish_locked();
}

void stats_Shutdown() {
  OsErrorKeeper keep;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Stats& s = g_stats;
  if (!s.on) return;
  for (uint32_t p = 0; p < s.ports; ++p) s.counters[p].c[kRowStatus] = 0;
  publish_locked();
  s = Stats{};
}

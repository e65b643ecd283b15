/*
 * Turns the line-based text into a HostDesc and writes the binary configuration folders from it.
 * Parsing fills a local copy, so the caller's object stays untouched on failure. Each line is
 * split into tokens, then into bare words and key=value settings, and the branch for its line type
 * consumes what it knows; leftovers are mistakes. Channels wait until the whole text is read,
 * because their tables may be declared further down. host_WriteConfig relies on what parsing
 * settled: devices and suite.devices run in step, and channel numbers lie within their table's
 * count.
 */
#include "tools/suitehost/hostdesc.h"

#include "framework/sys/le.h"
#include "framework/sys/timestamp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>

namespace {

// Splits at blanks, tabs and carriage returns and joins quoted parts to the text around them:
// name="a b" gives the one token name=a b. A quote may hold blanks and '#', but there is no escape
// for a quote inside it. ok turns false when a quote is still open at the end of the line.
std::vector<std::string> tokens(const std::string& line, bool* ok) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false, quoted = false, any = false;
  *ok = true;
  for (char c : line) {
    if (quoted) {
      if (c == '"') quoted = false;
      else cur += c;
      continue;
    }
    if (c == '#') break;
    if (c == '"') {
      quoted = true;
      // Marks a token even when the quotes hold nothing, so that "" yields an empty token rather
      // than vanishing.
      any = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      if (any || in) out.push_back(cur);
      cur.clear();
      in = any = false;
      continue;
    }
    cur += c;
    in = true;
  }
  if (quoted) *ok = false;
  if (any || in) out.push_back(cur);
  return out;
}

// Takes plain decimal digits without sign or blanks. Ten digits at most keep n far inside 64 bits,
// so the range test after the loop sees the true value: 4294967296 is refused for a max of
// 0xFFFFFFFF instead of wrapping to 0.
bool number(const std::string& s, uint32_t max, uint32_t* v) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > max) return false;
  *v = uint32_t(n);
  return true;
}

bool real(const std::string& s, float* v) {
  if (s.empty()) return false;
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  double d;
  in >> d;
  // The whole text must be used up: 1.5 reaches the end of the stream, while 1.5x stops at the x
  // and is refused.
  if (!in || !in.eof()) return false;
  *v = float(d);
  return true;
}

// The index is also the slot in SuiteDevice::codes and the type byte of a record. The digital
// kinds DI (1) and DO (3) are the odd ones, which the channel parser uses.
int kind_of(const std::string& s) {
  static const char* const names[] = {"AI", "DI", "AO", "DO", "CI"};
  for (int k = 0; k < 5; ++k)
    if (strcasecmp(s.c_str(), names[k]) == 0) return k;
  return -1;
}

void put_f32(ChannelRecord* r, uint32_t off, float v) { le_StoreF32(r->bytes + off, v); }

// Clears the field first, then copies at most size bytes; longer text is cut, and text that fills
// the field has no terminating zero.
void put_text(ChannelRecord* r, uint32_t off, uint32_t size, const std::string& s) {
  memset(r->bytes + off, 0, size);
  memcpy(r->bytes + off, s.data(), std::min<size_t>(s.size(), size));
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(data.data(), std::streamsize(data.size()));
  return bool(f);
}

}  // namespace

std::string host_DeviceConfig(const HostDevice& d) {
  std::string c(DEVICE_CONFIG_SIZE, '\0');
  le_StoreU32(c.data(), d.scanRate);
  memcpy(c.data() + 4, d.port.data(), std::min<size_t>(d.port.size(), 6));
  return c;
}

// Devices are searched in order, and the first one listing the code decides the kind. Empty codes
// are passed over so that an unset table cannot match.
int host_TableKind(const HostDesc& d, const std::string& code) {
  for (const SuiteDevice& dev : d.suite.devices)
    for (int k = 0; k < int(DEVICE_TABLES); ++k)
      if (!dev.codes[k].empty() && strcasecmp(dev.codes[k].c_str(), code.c_str()) == 0) return k;
  return -1;
}

bool host_ParseDesc(const std::string& text, HostDesc* out, std::string* error) {
  HostDesc d;
  d.suite.error_slots = 8;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  struct PendingChannel {
    HostChannel ch;
    int line;
    int type;
  };
  std::vector<PendingChannel> pending;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    bool ok;
    std::vector<std::string> t = tokens(line, &ok);
    if (!ok) return fail("unterminated quote");
    if (t.empty()) continue;
    std::map<std::string, std::string> kv;
    std::vector<std::string> words;
    for (size_t i = 1; i < t.size(); ++i) {
      // Splits at the first '=', so a value may contain more of them. A key given twice keeps its
      // last value.
      size_t eq = t[i].find('=');
      if (eq == std::string::npos) words.push_back(t[i]);
      else kv[t[i].substr(0, eq)] = t[i].substr(eq + 1);
    }
    // take and flag remove what they find; whatever is still in kv or words after the branch is
    // unknown to that line type and fails the line. flag removes one occurrence, so a word given
    // twice is reported too.
    auto take = [&](const char* key, std::string* v) {
      auto it = kv.find(key);
      if (it == kv.end()) return false;
      *v = it->second;
      kv.erase(it);
      return true;
    };
    auto flag = [&](const char* word) {
      for (auto it = words.begin(); it != words.end(); ++it)
        if (*it == word) {
          words.erase(it);
          return true;
        }
      return false;
    };
    std::string v;
    if (t[0] == "scan") {
      uint32_t ms;
      if (words.size() != 1 || !number(words[0], 3600000, &ms) || ms == 0)
        return fail("scan takes a period of 1..3600000 ms");
      d.scanPeriod = ms;
      words.clear();
    } else if (t[0] == "device") {
      if (words.size() != 2) return fail("device takes a driver code and a number");
      SuiteDevice dev;
      HostDevice host;
      uint32_t n;
      dev.driver = words[0];
      if (dev.driver.empty() || dev.driver.size() > 9) return fail("driver code of 1..9 characters");
      if (!number(words[1], 65535, &n) || n == 0) return fail("device number 1..65535");
      dev.number = uint16_t(n);
      words.clear();
      // Defaults that name= and folder= replace: driver DOVU and number 3 give DOVU3 and DOVU_3.
      // The length checks come afterwards, so they cover the defaults as well.
      dev.name = dev.driver + std::to_string(n);
      dev.folder = dev.driver + "_" + std::to_string(n);
      if (take("name", &v)) dev.name = v;
      if (take("folder", &v)) dev.folder = v;
      if (dev.name.size() > 25) return fail("name of at most 25 characters");
      // The folder is appended to the root path when the configuration is written, so it must stay
      // a single path component.
      if (dev.folder.empty() || dev.folder.size() > 12 || dev.folder.find('/') != std::string::npos ||
          dev.folder == "." || dev.folder == "..")
        return fail("folder must be one plain name of at most 12 characters");
      static const char* const kinds[] = {"AI", "DI", "AO", "DO", "CI"};
      for (int k = 0; k < 5; ++k)
        if (take(kinds[k], &v)) {
          if (v.size() != 2) return fail(std::string(kinds[k]) + " takes a two-character code");
          dev.codes[k] = v;
        }
      if (take("diag", &v)) {
        if (v.size() != 2) return fail("diag takes a two-character code");
        dev.diag = v;
      }
      if (take("scanrate", &v) && !number(v, 0xFFFFFFFFu, &host.scanRate)) return fail("scanrate in ms");
      if (take("port", &v)) {
        if (v.empty() || v.size() > 6) return fail("port name of 1..6 characters");
        host.port = v;
      }
      if (take("saveoutputs", &v)) {
        if (!number(v, 1, &n)) return fail("saveoutputs 0 or 1");
        host.saveOutputs = uint8_t(n);
      }
      if (take("savebytag", &v)) {
        if (!number(v, 1, &n)) return fail("savebytag 0 or 1");
        host.saveByTag = uint8_t(n);
      }
      if (take("saverate", &v) && !number(v, 0xFFFFFFFFu, &host.saveRate)) return fail("saverate in ms");
      dev.config = host_DeviceConfig(host);
      d.suite.devices.push_back(dev);
      d.devices.push_back(host);
    } else if (t[0] == "table") {
      if (words.empty()) return fail("table takes a code");
      SuiteTable tab;
      tab.code = words[0];
      words.erase(words.begin());
      if (tab.code.size() != 2) return fail("table code of two characters");
      uint32_t n;
      if (!take("count", &v) || !number(v, 10000, &n)) return fail("table needs count=<0..10000>");
      tab.count = uint16_t(n);
      // 0 marks a width that was not given; it is settled after the last line, when the devices'
      // codes are known.
      tab.bpc = 0;
      if (take("bpc", &v)) {
        if (!number(v, 8, &n) || (n != 4 && n != 8)) return fail("bpc 4 or 8");
        tab.bpc = uint16_t(n);
      }
      tab.requests = flag("requests");
      d.suite.tables.push_back(tab);
    } else if (t[0] == "channel") {
      if (words.size() < 2) return fail("channel takes a table code and a channel number");
      PendingChannel p;
      p.line = lineNo;
      p.ch.table = words[0];
      uint32_t n;
      if (!number(words[1], 10000, &n) || n == 0) return fail("channel number from 1");
      p.ch.number = uint16_t(n);
      words.erase(words.begin(), words.begin() + 2);
      if (!take("type", &v) || (p.type = kind_of(v)) < 0) return fail("channel needs type=AI|DI|AO|DO|CI");
      ChannelRecord* r = &p.ch.record;
      r->bytes[CHAN_A(type)] = uint8_t(p.type);
      // Digital and analog records differ in layout and flag bits, so the kind decides which
      // offsets and keys apply. An analog key on a digital channel stays in kv and is refused.
      bool digital = (p.type & 1) != 0;
      uint32_t flags = 0;
      if (flag("enable")) flags |= digital ? CHAN_D_ENABLE : CHAN_A_ENABLE;
      if (take("tag", &v)) chan_SetTag(r, v.c_str());
      if (take("desc", &v)) chan_SetDescription(r, v.c_str());
      if (take("valuetype", &v)) {
        if (!number(v, 255, &n)) return fail("valuetype 0..255");
        r->bytes[digital ? CHAN_D(device) : CHAN_A(device)] = uint8_t(n);
      }
      if (!digital) {
        float f;
        // Set before the keys are read, so that a channel without gain= has 1 and not the zero of
        // a fresh record.
        put_f32(r, CHAN_A(gain), 1.0f);
        if (take("units", &v)) chan_SetUnits(r, v.c_str());
        if (flag("scaling")) flags |= CHAN_A_SCALING_ENABLE;
        if (flag("reference")) flags |= CHAN_A_REFERENCE_ENABLE;
        if (flag("event")) flags |= CHAN_A_EVENT_ENABLE;
        struct F { const char* key; uint32_t off; uint32_t flag; };
        // Giving a limit also switches it on through its flag: hialarm=80 stores 80 and sets
        // CHAN_A_HIGH_ALARM_ENABLE. Rows with flag 0 store the number alone.
        static const F fs[] = {
            {"gain", CHAN_A(gain), 0},
            {"offset", CHAN_A(offset), 0},
            {"sigchange", CHAN_A(sig_change_value), CHAN_A_SIG_CHANGE_ENABLE},
            {"hialarm", CHAN_A(high_alarm_limit), CHAN_A_HIGH_ALARM_ENABLE},
            {"hideadband", CHAN_A(high_alarm_deadband), CHAN_A_HIGH_ALARM_DEADBAND_ENABLE},
            {"loalarm", CHAN_A(low_alarm_limit), CHAN_A_LOW_ALARM_ENABLE},
            {"lodeadband", CHAN_A(low_alarm_deadband), CHAN_A_LOW_ALARM_DEADBAND_ENABLE},
            {"hiwarn", CHAN_A(high_warning_limit), CHAN_A_HIGH_WARNING_ENABLE},
            {"lowarn", CHAN_A(low_warning_limit), CHAN_A_LOW_WARNING_ENABLE},
            {"hievent", CHAN_A(high_event_limit), 0},
            {"loevent", CHAN_A(low_event_limit), 0},
            {"max", CHAN_A(maximum_units), 0},
            {"min", CHAN_A(minimum_units), 0},
        };
        for (const F& x : fs)
          if (take(x.key, &v)) {
            if (!real(v, &f)) return fail(std::string(x.key) + " takes a number");
            put_f32(r, x.off, f);
            flags |= x.flag;
          }
        if (take("hipri", &v)) {
          if (!number(v, 255, &n)) return fail("hipri 0..255");
          r->bytes[CHAN_A(high_alarm_priority)] = uint8_t(n);
        }
        if (take("lopri", &v)) {
          if (!number(v, 255, &n)) return fail("lopri 0..255");
          r->bytes[CHAN_A(low_alarm_priority)] = uint8_t(n);
        }
      } else {
        if (take("high", &v)) put_text(r, CHAN_D(high_state_text), 32, v);
        if (take("low", &v)) put_text(r, CHAN_D(low_state_text), 32, v);
        if (flag("alarm")) flags |= CHAN_D_ALARM_ENABLE;
        if (flag("event")) flags |= CHAN_D_EVENT_ENABLE;
        if (take("alarmpri", &v)) {
          if (!number(v, 255, &n)) return fail("alarmpri 0..255");
          r->bytes[CHAN_D(alarm_priority)] = uint8_t(n);
        }
      }
      chan_SetFlags(r, flags);
      pending.push_back(p);
    } else {
      return fail("unknown line '" + t[0] + "'");
    }
    if (!kv.empty()) return fail("unknown setting '" + kv.begin()->first + "'");
    if (!words.empty()) return fail("unknown word '" + words.front() + "'");
  }
  // Tables take their kind's width unless given; channels must lie within their table.
  for (SuiteTable& tab : d.suite.tables) {
    // AI, AO and CI (0, 2, 4) and tables that no device lists get 8; DI and DO get 4. An explicit
    // bpc is kept.
    int k = host_TableKind(d, tab.code);
    if (tab.bpc == 0) tab.bpc = (k == 0 || k == 2 || k == 4 || k < 0) ? 8 : 4;
  }
  for (const SuiteDevice& dev : d.suite.devices)
    if (!dev.diag.empty()) {
      // A diag code without a table line gets a table of 10 channels. It is added after the widths
      // were settled, so bpc is set here; a second device with the same code finds the one just
      // added.
      bool found = false;
      for (const SuiteTable& tab : d.suite.tables) found = found || strcasecmp(tab.code.c_str(), dev.diag.c_str()) == 0;
      if (!found) {
        SuiteTable tab;
        tab.code = dev.diag;
        tab.bpc = 8;
        tab.count = 10;
        d.suite.tables.push_back(tab);
      }
    }
  for (PendingChannel& p : pending) {
    lineNo = p.line;
    const SuiteTable* tab = nullptr;
    // The search runs to the end, so of two tables with the same code the last one counts, as in
    // host_WriteConfig.
    for (const SuiteTable& x : d.suite.tables)
      if (strcasecmp(x.code.c_str(), p.ch.table.c_str()) == 0) tab = &x;
    if (!tab) return fail("no table " + p.ch.table);
    if (p.ch.number > tab->count) return fail("channel beyond the table's count");
    d.channels.push_back(p.ch);
  }
  *out = d;
  return true;
}

bool host_LoadDesc(const std::string& path, HostDesc* out, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (!host_ParseDesc(ss.str(), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

int host_WriteConfig(const HostDesc& d, const std::string& root) {
  mkdir(root.c_str(), 02770);
  for (size_t i = 0; i < d.suite.devices.size(); ++i) {
    const SuiteDevice& dev = d.suite.devices[i];
    const HostDevice& host = d.devices[i];
    std::string dir = root + "/" + dev.folder;
    if (mkdir(dir.c_str(), 02770) != 0 && errno != EEXIST) return -1;
    if (!write_file(dir + "/config", std::string(1, '\1') + host_DeviceConfig(host))) return -1;
    // Six packed bytes: the two switches, then the rate in little-endian order at offset 2. The
    // default 10000 is stored there as 10 27 00 00 in hex.
    std::string save(6, '\0');
    save[0] = char(host.saveOutputs);
    save[1] = char(host.saveByTag);
    le_StoreU32(save.data() + 2, host.saveRate);
    if (!write_file(dir + "/saveconfig", save)) return -1;
    for (int k = 0; k < int(DEVICE_TABLES); ++k) {
      if (dev.codes[k].empty()) continue;
      uint16_t count = 0;
      for (const SuiteTable& tab : d.suite.tables)
        if (strcasecmp(tab.code.c_str(), dev.codes[k].c_str()) == 0) count = tab.count;
      // A code without a table leaves count at 0, and the file then holds the stamp alone.
      // Channels without a description still get a record, empty but for the kind.
      std::vector<ChannelRecord> recs(count);
      for (uint16_t c = 0; c < count; ++c) recs[c].bytes[CHAN_A(type)] = uint8_t(k);
      for (const HostChannel& ch : d.channels)
        if (strcasecmp(ch.table.c_str(), dev.codes[k].c_str()) == 0) recs[ch.number - 1] = ch.record;
      std::string file(TIMESTAMP_SIZE, '\0');
      TimeStamp now;
      time_Now(&now);
      time_Store(file.data(), &now);
      file.append(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(ChannelRecord));
      static const char* const names[] = {"ai", "di", "ao", "do", "ci"};
      if (!write_file(dir + "/" + names[k], file)) return -1;
    }
  }
  return 0;
}

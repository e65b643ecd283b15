// The savers and the schema writer on records, device records and extra blocks of any bytes,
// in binary and XML form: what a save writes loads back, or is refused as XML only (raw bytes
// may break the loader's rules), and records that loaded save and load again unchanged (the
// first save may drop what has no form in the files, the second may not). The tests' extension library serves the types, XML included.
// Input: u8 what (channels or device), u8 kind, u8 channels, u8 library mode, u8 WriteXML
// choice, u8 update, u8 extra size, then the records' (or the device record's) bytes and the
// extra block's.
#include "fuzz/support/env.h"

#include "framework/config/chancfg.h"
#include "framework/config/chanrec.h"
#include "framework/config/chansave.h"
#include "framework/config/devcfg.h"
#include "framework/config/devsave.h"
#include "framework/config/xmldoc.h"
#include "platform/registry.h"
#include "platform/security.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Behaviours of the library under which a save and its load must agree.
const char* const kModes[] = {"", "extra", "hwtype", "chanextra", "extra,hwtype,chanextra"};
const char* const kWrite[] = {"BIN", "BOTH", "XML"};

void setup() {
  fuzz_Roots();
  setenv("CFG_FAKE_LOG", "/dev/null", 1);
  fuzz_HoldTestLibrary();
  std::string folder = fuzz_Root() + "/cfgs/cfgfk_2";
  fuzz_WriteFile("cfgs/cfgfk_2/.keep", "", 0);
  (void)folder;
}

void set_switches(const char* write) {
  HKEY k;
  FUZZ_CHECK(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Kestrava", 0, nullptr, 0,
                               KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr) == 0);
  os_RegSetValueEx(k, "ReadXML", 0, REG_SZ, "ON", 3);
  os_RegSetValueEx(k, "WriteXML", 0, REG_SZ, write, static_cast<uint32_t>(strlen(write) + 1));
  os_RegCloseKey(k);
}

bool same_records(const std::vector<ChannelRecord>& a, const std::vector<ChannelRecord>& b, int n) {
  return memcmp(a.data(), b.data(), sizeof(ChannelRecord) * static_cast<size_t>(n)) == 0;
}

void channels(const std::string& folder, int kind, int count, int update, int esize,
              const std::string& bytes) {
  std::vector<ChannelRecord> recs(count);
  for (int i = 0; i < count; ++i) {
    memset(&recs[i], 0, sizeof recs[i]);
    size_t at = static_cast<size_t>(i) * CHANNEL_RECORD_SIZE;
    if (at < bytes.size())
      memcpy(recs[i].bytes, bytes.data() + at, std::min<size_t>(CHANNEL_RECORD_SIZE, bytes.size() - at));
    // A record of this kind's file keeps its own Type.
    recs[i].bytes[CHAN_A(type)] = static_cast<uint8_t>(kind);
  }
  std::string extra = bytes.size() > static_cast<size_t>(count) * CHANNEL_RECORD_SIZE
                          ? bytes.substr(static_cast<size_t>(count) * CHANNEL_RECORD_SIZE)
                          : std::string();
  extra.resize(static_cast<size_t>(esize), '\0');
  // On the heap and exactly as long as said, so that a read past it is seen.
  std::vector<unsigned char> xb(extra.begin(), extra.end());
  const void* ex = esize ? xb.data() : nullptr;
  if (cfg_SaveChannelConfig("fuzz", folder.c_str(), kind, recs.data(), 0, count, ex, esize,
                            esize ? "x.extra" : nullptr, update) != 0)
    return;
  std::vector<ChannelRecord> first(count), second(count);
  std::vector<unsigned char> e1(esize), e2(esize);
  if (cfg_LoadChannelConfig(folder.c_str(), kind, first.data(), 0, count, esize ? e1.data() : nullptr,
                            esize, esize ? "x.extra" : nullptr) != 0) {
    // Raw records may break the loader's rules (limits, required elements), hold bytes no value
    // of their type holds, or carry more channel extra data than the block: refused as XML.
    if (errno == 1465) return;
    fprintf(stderr, "saved channels do not load: %s\n", xml_GetErrorText());
    fuzz_Fail("what a channel save writes loads");
  }
  FUZZ_CHECK(cfg_SaveChannelConfig("fuzz", folder.c_str(), kind, first.data(), 0, count,
                                   esize ? e1.data() : nullptr, esize, esize ? "x.extra" : nullptr,
                                   update) == 0);
  FUZZ_CHECK(cfg_LoadChannelConfig(folder.c_str(), kind, second.data(), 0, count,
                                   esize ? e2.data() : nullptr, esize,
                                   esize ? "x.extra" : nullptr) == 0);
  if (!same_records(first, second, count)) fuzz_Fail("saving what was loaded changes nothing");
  FUZZ_CHECK(esize == 0 || memcmp(e1.data(), e2.data(), static_cast<size_t>(esize)) == 0);
}

void device(const std::string& folder, int esize, const std::string& bytes, uint8_t flags) {
  std::vector<unsigned char> rec(CFG_DEVICE_RECORD_MIN, 0);
  memcpy(rec.data(), bytes.data(), std::min(bytes.size(), rec.size()));
  std::string extra = bytes.size() > rec.size() ? bytes.substr(rec.size()) : std::string();
  extra.resize(static_cast<size_t>(esize), '\0');
  std::vector<unsigned char> xb(extra.begin(), extra.end());
  const void* ex = esize ? xb.data() : nullptr;
  uint8_t ae = flags & 1, so = (flags >> 1) & 1, sbt = (flags >> 2) & 1;
  uint32_t rate = 100u * (flags >> 3);
  if (cfg_SaveDeviceConfig("fuzz", folder.c_str(), rec.data(), static_cast<int>(rec.size()), ex,
                           esize, esize ? "x.extra" : nullptr, &ae, &so, &sbt, &rate) != 0)
    return;
  std::vector<unsigned char> r1(rec.size()), r2(rec.size()), e1(esize), e2(esize);
  uint8_t a1, s1, b1, a2, s2, b2;
  uint32_t t1, t2;
  if (cfg_LoadDeviceConfig(folder.c_str(), r1.data(), static_cast<int>(r1.size()),
                           esize ? e1.data() : nullptr, esize, esize ? "x.extra" : nullptr, &a1,
                           &s1, &b1, &t1) != 0) {
    if (errno == 1465) return;
    fprintf(stderr, "saved device does not load: %s\n", xml_GetErrorText());
    fuzz_Fail("what a device save writes loads");
  }
  FUZZ_CHECK(a1 == ae && s1 == so && b1 == sbt && t1 == rate);
  FUZZ_CHECK(cfg_SaveDeviceConfig("fuzz", folder.c_str(), r1.data(), static_cast<int>(r1.size()),
                                  esize ? e1.data() : nullptr, esize, esize ? "x.extra" : nullptr,
                                  &a1, &s1, &b1, &t1) == 0);
  FUZZ_CHECK(cfg_LoadDeviceConfig(folder.c_str(), r2.data(), static_cast<int>(r2.size()),
                                  esize ? e2.data() : nullptr, esize, esize ? "x.extra" : nullptr,
                                  &a2, &s2, &b2, &t2) == 0);
  FUZZ_CHECK(r1 == r2);
  FUZZ_CHECK(esize == 0 || memcmp(e1.data(), e2.data(), static_cast<size_t>(esize)) == 0);
}

}  // namespace

// FUZZ_WRITE_CORPUS=folder: writes the corpus, sound records of each kind and a device record,
// under each WriteXML choice.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("FUZZ_WRITE_CORPUS");
  if (!dir) return 0;
  for (int w = 0; w < 3; ++w) {
    for (int kind = 0; kind < 4; ++kind) {
      std::string sample = {0, static_cast<char>(kind), 2, static_cast<char>(kind == 0 ? 3 : 0),
                          static_cast<char>(w), 0, static_cast<char>(kind == 0 ? 12 : 0)};
      for (int i = 0; i < 3; ++i) {
        ChannelRecord r{};
        r.bytes[CHAN_A(type)] = static_cast<uint8_t>(kind);
        chan_SetTag(&r, ("T" + std::to_string(kind) + "_" + std::to_string(i)).c_str());
        chan_SetFlags(&r, CHAN_A_ENABLE);
        sample.append(reinterpret_cast<const char*>(r.bytes), CHANNEL_RECORD_SIZE);
      }
      sample += "XTRA";
      fuzz_WriteCorpusFile(dir, "channels_" + std::string(kWrite[w]) + "_" + std::to_string(kind), sample);
    }
    std::string dev = {1, 0, 0, 1, static_cast<char>(w), 0, 0x0B};
    std::string rec(CFG_DEVICE_RECORD_MIN, '\0');
    memcpy(&rec[0], "DOVU1", 5);
    dev += rec + "EXTRA-BLOCK";
    fuzz_WriteCorpusFile(dir, "device_" + std::string(kWrite[w]), dev);
  }
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  FuzzInput in{data, size};
  int what = in.u8() & 1;
  int kind = in.u8() % 6;
  int count = in.u8() % 8 + 1;
  setenv("CFG_FAKE_MODE", kModes[in.u8() % (sizeof kModes / sizeof kModes[0])], 1);
  set_switches(kWrite[in.u8() % 3]);
  int update = in.u8() & 1;
  uint8_t eflags = in.u8();
  int esize = eflags & 0x3F;
  std::string bytes = in.rest();
  std::string folder = fuzz_Root() + "/cfgs/cfgfk_2";
  if (what == 0)
    channels(folder, kind, count, update, esize, bytes);
  else
    device(folder, esize, bytes, static_cast<uint8_t>(eflags | static_cast<uint8_t>(count << 3)));
  // The next input saves into an empty folder.
  for (const char* f : {"ai", "di", "ao", "do", "ci", "dc", "ai.xml", "di.xml", "ao.xml", "do.xml",
                        "ci.xml", "dc.xml", "config", "saveconfig", "config.xml", "x.extra"}) {
    std::string p = folder + "/" + f;
    unlink(p.c_str());
  }
  return 0;
}

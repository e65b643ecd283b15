// Configuration files of a configuration folder through the real loaders: the binary channel
// files, the channel XML files, "config" and "saveconfig", "config.xml" and the extra files, the
// XML forms read with the tests' extension library (every Ex_ name, XML support) and the
// ReadXML switch on. Any file loads or is refused with an error; nothing is written past the
// caller's blocks (sized exactly here).
// Input: u8 file, u8 kind, u8 first, u8 count, u8 library mode, u16 extra size, then the file
// (none: the sound one).
#include "fuzz/support/env.h"

#include "framework/config/chancfg.h"
#include "framework/config/chanrec.h"
#include "framework/config/devcfg.h"
#include "framework/config/xmldoc.h"
#include "framework/shm/directory.h"
#include "platform/registry.h"
#include "platform/security.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The extension library's behaviours (see its source) the loads may meet.
const char* const kModes[] = {"",          "extra",        "hwtype",   "chanextra", "chanfail",
                              "chantext",  "devfail",      "replace",  "notype",    "chanhuge",
                              "extra,hwtype,chanextra"};

const char kAnalogue[] =
    "<Enable>On</Enable><Tag>FLOW_IN</Tag><Description>Inlet flow</Description><Type>AI</Type>"
    "<ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>Off</EventEnable><Units>l/s</Units>"
    "<MinimumUnits>0</MinimumUnits><MaximumUnits>100</MaximumUnits>"
    "<ReferenceEnable>Off</ReferenceEnable><SigChangeEnable>Off</SigChangeEnable>"
    "<ScalingEnable>On</ScalingEnable><Gain>2.5</Gain><Offset>-1</Offset>"
    "<LowAlarmEnable>Off</LowAlarmEnable><HighAlarmEnable>Off</HighAlarmEnable>";

const char kConfigXml[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<Configs xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns='urn:test/cfgfk'>\n"
    " <Config>\n  <AutoEnable>On</AutoEnable>\n  <SaveOutputs>Off</SaveOutputs>\n"
    "  <SaveByTag>On</SaveByTag>\n  <SaveRate>2500</SaveRate>\n  <ScanRate>250</ScanRate>\n"
    "  <Port>COM7</Port>\n  <Level>3</Level>\n </Config>\n</Configs>\n";

// The sound files of both folders, "tarix_1/ai" and so on; a fuzzed file replaces one of them
// for one input.
std::string sound(const std::string& name, const std::string& file) {
  for (int k = 0; k < 6; ++k) {
    const char* sec = shm_SectionName(k);
    if (file == sec) {
      std::string f(8, '\0');
      for (int i = 0; i < 40; ++i) {
        ChannelRecord r{};
        r.bytes[CHAN_A(type)] = static_cast<unsigned char>(k);
        chan_SetTag(&r, ("CH" + std::to_string(i)).c_str());
        chan_SetFlags(&r, i % 2 ? CHAN_A_ENABLE : 0);
        f.append(reinterpret_cast<const char*>(r.bytes), CHANNEL_RECORD_SIZE);
      }
      return f;
    }
    if (file == std::string(sec) + ".xml")
      return std::string("<?xml version='1.0'?>\n<Channels>\n<Channel id='1'>") +
             (k == 0 ? kAnalogue : "<Enable>Off</Enable>") +
             "</Channel>\n<Channel id='2'><Enable>Off</Enable></Channel>\n</Channels>\n";
  }
  if (file == "config") {
    std::string c(1 + 704, '\0');
    c[0] = 1;
    memcpy(&c[1], "DOVU1", 5);
    return c;
  }
  if (file == "saveconfig") return std::string("\x01\x00\xc4\x09\x00\x00", 6);
  if (file == "config.xml") return kConfigXml;
  if (file == "x.extra") return std::string(64, '\x11');
  (void)name;
  return std::string();
}

void put_sound(const std::string& name, const std::string& file) {
  std::string b = sound(name, file);
  fuzz_WriteFile("cfgs/" + name + "/" + file, b.data(), b.size());
}

const char* const kFiles[] = {"ai", "di", "ao", "do", "ci", "dc", "ai.xml", "di.xml", "ao.xml",
                              "do.xml", "ci.xml", "dc.xml", "config", "saveconfig", "config.xml",
                              "x.extra"};

void setup() {
  fuzz_Roots();
  for (const char* name : {"tarix_1", "cfgfk_1"})
    for (const char* f : kFiles) put_sound(name, f);
  HKEY k;
  FUZZ_CHECK(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Kestrava", 0, nullptr, 0,
                               KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr) == 0);
  FUZZ_CHECK(os_RegSetValueEx(k, "ReadXML", 0, REG_SZ, "ON", 3) == 0);
  os_RegCloseKey(k);
  setenv("CFG_FAKE_LOG", "/dev/null", 1);
  fuzz_HoldTestLibrary();
}

std::string file_name(int file, int kind) {
  const char* sec = shm_SectionName(kind);
  const char* files[8] = {sec, "config", "saveconfig", "x.extra", "", "config.xml", "x.extra", "config"};
  return file == 4 ? std::string(sec) + ".xml" : files[file];
}

}  // namespace

// FUZZ_WRITE_CORPUS=folder: writes the corpus, each a sound file of its folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("FUZZ_WRITE_CORPUS");
  if (!dir) return 0;
  for (int file = 0; file < 8; ++file)
    for (int kind = 0; kind < 6; ++kind) {
      if (kind > 0 && file != 0 && file != 4) continue;
      const char head[7] = {static_cast<char>(file), static_cast<char>(kind), 0, 2,
                            static_cast<char>(file == 5 ? 1 : 0), 64, 0};
      std::string sample(head, 7);
      sample += sound(file >= 4 ? "cfgfk_1" : "tarix_1", file_name(file, kind));
      fuzz_WriteCorpusFile(dir, "file" + std::to_string(file) + "_kind" + std::to_string(kind), sample);
    }
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  FuzzInput in{data, size};
  int file = in.u8() % 8;
  int kind = in.u8() % 6;
  int first = in.u8() % 40;
  int count = in.u8() % 40;
  const char* mode = kModes[in.u8() % (sizeof kModes / sizeof kModes[0])];
  int esize = in.u16() % 2048;
  std::string bytes = in.rest();
  setenv("CFG_FAKE_MODE", mode, 1);

  // The plain folder has no library (binary files only); "cfgfk_1" loads the tests' library.
  bool xml = file >= 4;
  std::string name = xml ? "cfgfk_1" : "tarix_1";
  std::string folder = fuzz_Root() + "/cfgs/" + name;
  std::string fname = file_name(file, kind);
  if (bytes.empty()) bytes = sound(name, fname);
  fuzz_WriteFile("cfgs/" + name + "/" + fname, bytes.data(), bytes.size());

  std::vector<ChannelRecord> recs(count ? count : 1);
  std::vector<unsigned char> extra(esize ? esize : 1);
  const bool with_extra = file == 3 || file == 6;
  if (file == 0 || file == 3 || file == 4 || file == 6) {
    int rc = cfg_LoadChannelConfig(folder.c_str(), kind, recs.data(), first, count,
                                   with_extra ? extra.data() : nullptr, with_extra ? esize : 0,
                                   with_extra ? "x.extra" : nullptr);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == -1 && errno == 1465) FUZZ_CHECK(xml_GetErrorText() != nullptr);
  }
  if (file != 0 && file != 4) {
    std::vector<unsigned char> record(CFG_DEVICE_RECORD_MIN + (count & 7));
    uint8_t auto_enable = 0, save_outputs = 0, save_by_tag = 0;
    uint32_t save_rate = 0;
    int rc = cfg_LoadDeviceConfig(folder.c_str(), record.data(), static_cast<int>(record.size()),
                                  with_extra ? extra.data() : nullptr, with_extra ? esize : 0,
                                  with_extra ? "x.extra" : nullptr, &auto_enable, &save_outputs,
                                  &save_by_tag, &save_rate);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == -1 && errno == 1465) FUZZ_CHECK(xml_GetErrorText() != nullptr);
  }
  put_sound(name, fname);
  return 0;
}

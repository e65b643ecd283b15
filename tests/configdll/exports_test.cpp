// The plug-in as a file and its exports that show no window: what it exports, how it behaves in a
// host without Qt or off the application's thread, the attribute column, export and import.
#include "cf_fixture.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

namespace {

const char kTildes[] = "~~~~~~~~~~~~~~~~";

}  // namespace

TEST_F(CfTest, ExactlyTheEightExportsAreDefined) {
  const CfModule& m = cf_Module();
  for (void* f : {reinterpret_cast<void*>(m.configAdvanDevSpecific),
                  reinterpret_cast<void*>(m.configChanDevSpecific),
                  reinterpret_cast<void*>(m.debugAvailable), reinterpret_cast<void*>(m.exportEx),
                  reinterpret_cast<void*>(m.importEx), reinterpret_cast<void*>(m.pasteChannel),
                  reinterpret_cast<void*>(m.attributeTitle),
                  reinterpret_cast<void*>(m.attributeText)})
    EXPECT_NE(f, nullptr);
  // The code built in stays inside.
  EXPECT_EQ(dlsym(m.handle, "dovu_ValueTypeName"), nullptr);
  EXPECT_EQ(dlsym(m.handle, "net_IsLocalHost"), nullptr);
  EXPECT_EQ(test_DefinedDynamic(cf_ModulePath()),
            (std::set<std::string>{"DLL_ConfigAdvanDevSpecific", "DLL_ConfigChanDevSpecific",
                                   "DLL_Debug_Available", "DLL_ExportEx", "DLL_ImportEx",
                                   "DLL_PasteChannel", "GetChannelAttributeTitle",
                                   "GetChannelAttributeText"}));
  m.debugAvailable();  // does nothing, and nothing fails
}

// A host without Qt: the windows stay shut and nothing is written; a paste within one kind still
// works, and the plug-in unloads cleanly.
TEST_F(CfTest, AHostWithoutQtGetsNoWindowsAndNoChanges) {
  EXPECT_EQ(test_Run(test_BinPath("cf_plain_host"), {cf_ModulePath()}), 0);
}

// A call on another thread than the application's shows nothing and changes nothing.
TEST_F(CfTest, ACallOffTheApplicationsThreadDoesNothing) {
  CfTestDevice device;
  ChannelRecord ai = cf_Record(CHAN_KIND_AI, 2), ao = cf_Record(CHAN_KIND_AO, 1);
  const ChannelRecord aiWas = ai, aoWas = ao;
  int changed = 0;
  std::thread t([&] {
    cf_Module().configAdvanDevSpecific(nullptr, &device.dev, &changed);
    cf_Module().configChanDevSpecific(nullptr, 0, CHAN_KIND_AI, 0, &ai, &changed);
    cf_Module().pasteChannel(nullptr, nullptr, nullptr, nullptr, &ao, &ai, &changed);
  });
  t.join();
  EXPECT_EQ(device.PortField(), std::string(6, '\0'));
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(memcmp(&ai, &aiWas, sizeof ai), 0);
  EXPECT_EQ(memcmp(&ao, &aoWas, sizeof ao), 0);
}

TEST_F(CfTest, AttributeTitleAndTextPerKind) {
  const CfModule& m = cf_Module();
  struct Case {
    int kind;            // as the caller passes it
    uint8_t recordKind;  // byte 24 of the record
    uint8_t valueType;
    bool enabled;
    const char* title;
    const char* text;    // nullptr: no text
  };
  const Case cases[] = {
      {0, 0, 0, true, "VIRA Value Type", "Sensor Frequency"},
      {0, 0, 8, true, "VIRA Value Type", "Current in Amps Flowing to Sensor TED or Res HtrLow"},
      {0, 0, 9, true, "VIRA Value Type", nullptr},  // past the list
      {1, 1, 3, true, "VIRA Value Type", "Thermo or Cryo mode"},
      {1, 1, 4, true, "VIRA Value Type", nullptr},
      {2, 2, 1, true, "VIRA Value Type", "Ramp Rate"},
      {3, 3, 2, true, "VIRA Value Type", "Ramp Active"},
      {4, 4, 0, true, "VIRA Value Type", nullptr},  // counter inputs have no list
      {6, 6, 0, true, "VIRA Value Type", nullptr},
      {5, 5, 0, true, "", ""},
      {5, 5, 0, false, "", ""},
      {0x105, 5, 0, false, "", ""},  // only the low byte of a kind counts
      {0x102, 2, 0, true, "VIRA Value Type", "Temperature Setpoint"},
      // The byte is the record's own (a DI record: byte 192), the names those of the caller's kind.
      {0, 1, 2, true, "VIRA Value Type", "Front Panel Temperature Set Point"},
  };
  for (const Case& c : cases) {
    ChannelRecord r = cf_Record(c.recordKind, c.valueType, c.enabled);
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " value type " << int(c.valueType));
    EXPECT_STREQ(m.attributeTitle(nullptr, nullptr, c.kind), c.title);
    EXPECT_STREQ(m.attributeText(nullptr, nullptr, c.kind, nullptr, &r), c.text);
  }
  // A disabled channel of every kind but 5 shows the tildes, whatever its value type.
  for (int kind : {0, 1, 2, 3, 4, 6}) {
    ChannelRecord r = cf_Record(uint8_t(kind), 200, false);
    EXPECT_STREQ(m.attributeText(nullptr, nullptr, kind, nullptr, &r), kTildes) << kind;
  }
  // The texts are the plug-in's own and stay put between calls.
  ChannelRecord r = cf_Record(0, 0);
  EXPECT_EQ(m.attributeText(nullptr, nullptr, 0, nullptr, &r),
            m.attributeText(nullptr, nullptr, 0, nullptr, &r));
}

TEST_F(CfTest, ExportGivesAnEmptyTextInAZeroedBuffer) {
  const CfModule& m = cf_Module();
  CfTestDevice device;
  CfChannelContext ctx{&device.dev, nullptr, CHAN_KIND_AI, 0};
  std::vector<char> buf(CF_EXPORT_BUFFER, char(0xAA));
  const std::vector<char> zeros(CF_EXPORT_BUFFER, 0);

  int length = 77;
  EXPECT_EQ(m.exportEx(&ctx, nullptr, &length, nullptr), 0);  // no buffer: nothing touched
  EXPECT_EQ(length, 77);

  EXPECT_EQ(m.exportEx(&ctx, nullptr, &length, buf.data()), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buf, zeros);

  // No device: the buffer is zeroed all the same, and -1 says there was none.
  for (const CfChannelContext* c : {static_cast<const CfChannelContext*>(nullptr),
                                    static_cast<const CfChannelContext*>(&ctx)}) {
    CfChannelContext noDevice{nullptr, nullptr, CHAN_KIND_AI, 0};
    std::fill(buf.begin(), buf.end(), char(0xAA));
    length = 77;
    EXPECT_EQ(m.exportEx(c ? &noDevice : nullptr, nullptr, &length, buf.data()), -1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buf, zeros);
  }
  // No length: only the buffer.
  std::fill(buf.begin(), buf.end(), char(0xAA));
  EXPECT_EQ(m.exportEx(&ctx, nullptr, nullptr, buf.data()), 0);
  EXPECT_EQ(buf, zeros);
}

TEST_F(CfTest, ImportResetsTheValueTypeAndLooksForTheMarker) {
  const CfModule& m = cf_Module();
  struct Case {
    const char* what;
    const char* text;
    bool withDevice;
    const char* marker;  // nullptr: the device has none
    uint32_t kind;
    int index;
    int result;
    bool reset;  // the record's value type became 0
  };
  const Case cases[] = {
      {"marker in the text", "x DOVU y", true, "DOVU", CHAN_KIND_DI, 1, 0, true},
      {"text without the marker", "x dovu y", true, "DOVU", CHAN_KIND_DI, 1, -1, true},
      {"empty text", "", true, "DOVU", CHAN_KIND_DI, 1, -1, true},
      {"empty marker", "x", true, "", CHAN_KIND_DI, 1, 0, true},
      {"device without a marker", "DOVU", true, nullptr, CHAN_KIND_DI, 1, -1, true},
      {"no text", nullptr, true, "DOVU", CHAN_KIND_DI, 1, -1, false},
      {"no device", "DOVU", false, "DOVU", CHAN_KIND_DI, 1, -1, false},
      {"index past the channels", "DOVU", true, "DOVU", CHAN_KIND_DI, 2, -1, false},
      {"negative index", "DOVU", true, "DOVU", CHAN_KIND_DI, -1, -1, false},
      {"kind past the kinds", "DOVU", true, "DOVU", 7, 0, -1, false},
      {"kind without records", "DOVU", true, "DOVU", CHAN_KIND_AO, 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CfTestDevice device;
    device.channels[CHAN_KIND_AI] = {cf_Record(CHAN_KIND_AI, 5)};
    device.channels[CHAN_KIND_DI] = {cf_Record(CHAN_KIND_DI, 3), cf_Record(CHAN_KIND_DI, 3)};
    if (c.marker) device.marker = c.marker;
    device.Bind();
    if (!c.marker) device.dev.importMarker = nullptr;
    const auto before = device.channels;
    CfChannelContext ctx{c.withDevice ? &device.dev : nullptr, nullptr, c.kind, 0};
    EXPECT_EQ(m.importEx(&ctx, c.index, c.text), c.result);
    auto expected = before;
    if (c.reset) expected[c.kind][c.index].bytes[CHAN_D(device)] = 0;
    for (int k = 0; k < CF_KINDS; ++k) {
      ASSERT_EQ(device.channels[k].size(), expected[k].size());
      for (size_t i = 0; i < expected[k].size(); ++i)
        EXPECT_EQ(memcmp(&device.channels[k][i], &expected[k][i], CHANNEL_RECORD_SIZE), 0)
            << "kind " << k << " record " << i;
    }
  }
  CfTestDevice device;
  EXPECT_EQ(m.importEx(nullptr, 0, "DOVU"), -1);
}

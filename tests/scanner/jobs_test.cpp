// The scanner's jobs in this process against a suite built by the stand-in: the configuration
// load (attachment, counts, request records, views), invalidation of every channel with the
// end of what was open, and the zero offsets of initialise values.
#include "framework/chan/alarm.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "scanner/scanner.h"
#include "support/testenv.h"
#include "tools/suitehost/hostdesc.h"
#include "tools/suitestub/peers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char kDesc[] = R"(
device tarix 3 name=DOVU1 folder=tarix_3 AI=AI DI=DI AO=AO DO=DO scanrate=250 port=COM3
table AI count=20
table DI count=4
table AO count=8 requests
table DO count=8
channel AI 1 type=AI enable valuetype=1 tag=TEMP desc="Sensor temperature" reference
channel AI 2 type=AI enable valuetype=2 tag=SP
channel AI 3 type=AI valuetype=2 tag=OFF reference
channel AO 1 type=AO enable valuetype=0 tag=SP_OUT
)";

class ScanJobsTest : public ::testing::Test {
 protected:
  HostDesc desc;
  DeviceRecord* dev = nullptr;
  std::string oldCwd;

  void Build(const char* text, bool withAlarm) {
    std::string err;
    ASSERT_TRUE(host_ParseDesc(text, &desc, &err)) << err;
    if (withAlarm) {
      SuiteProcessor alarm;
      alarm.name = "ALARM";
      alarm.code = "AL";
      alarm.pid = static_cast<uint32_t>(getpid());
      desc.suite.processors.push_back(alarm);
    }
    ASSERT_EQ(suite_Create(desc.suite), 0) << errno;
    const char* cfg = getenv("KSV_CURRENT_CONFIG");
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(host_WriteConfig(desc, cfg), 0);
  }
  void Load() {
    ASSERT_EQ(chdir((std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_3").c_str()), 0);
    dev = dev_Find("tarix", 3);
    ASSERT_NE(dev, nullptr);
    scan_SetDeviceRecord(dev);
    scan_SetFolder("tarix_3");
    ASSERT_EQ(scan_LoadConfiguration(), 0) << errno;
  }
  void TearDown() override {
    scan_FreeTables();
    scan_SetDeviceRecord(nullptr);
    peer_StopAll();
  }
};

TEST_F(ScanJobsTest, LoadAttachesEveryKindWithItsCountsAndViews) {
  Build(kDesc, false);
  Load();
  // The DeviceConfig went into the record: ScanRate 250, port COM3.
  EXPECT_EQ(le_LoadU32(dev->config), 250u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dev->config) + 4, 4), "COM3");
  EXPECT_EQ(scan_ScanRate(), 250u);

  KindTables* ai = &scan_Kinds[CHAN_KIND_AI];
  ASSERT_NE(ai->data, nullptr);
  EXPECT_EQ(ai->count, 16);  // the device serves 16 of the table's 20
  EXPECT_EQ(scan_Kinds[CHAN_KIND_DI].count, 4);
  EXPECT_EQ(scan_Kinds[CHAN_KIND_AO].count, 8);
  EXPECT_EQ(scan_Kinds[CHAN_KIND_CI].data, nullptr);
  EXPECT_EQ(ai->requests, nullptr);
  ASSERT_NE(scan_Kinds[CHAN_KIND_AO].requests, nullptr);
  // Inputs publish through prev arrays, outputs work on the table's.
  unsigned char* aiData = static_cast<unsigned char*>(ai->data);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(ai->prevStates), aiData + TBL_STATES_OFFSET);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(ai->prevValues), aiData + TBL_STATES_OFFSET + 4 * 20);
  KindTables* ao = &scan_Kinds[CHAN_KIND_AO];
  EXPECT_EQ(reinterpret_cast<unsigned char*>(ao->workStates), static_cast<unsigned char*>(ao->data) + TBL_STATES_OFFSET);
  for (uint16_t i = 0; i < ai->count; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(ai->lastLogged[i]), 0x7FFFFFFFu);
  // The channel file was loaded into the configuration section.
  ChannelRecord rec;
  ASSERT_TRUE(suite_ReadRecord("AI", 0, &rec));
  EXPECT_STREQ(chan_GetTag(&rec), "TEMP");
  EXPECT_STREQ(chan_GetTag(&ai->records[1]), "SP");
  ChannelTableHeader h;
  ASSERT_TRUE(suite_ReadHeader("AI", &h));
  EXPECT_NE(h.time.seconds, 0);
}

TEST_F(ScanJobsTest, InvalidationMarksEveryChannelAndEndsWhatWasOpen) {
  Build(kDesc, true);
  ASSERT_TRUE(peer_StartAlarm());
  Load();
  KindTables* ai = &scan_Kinds[CHAN_KIND_AI];
  KindTables* dout = &scan_Kinds[CHAN_KIND_DO];
  // An analogue channel in alarm (shared bit set), warning and event, logged this scan.
  ai->prevStates[0] = 0x80 | 0x800 | 0x4 | 0x2 | 0x40 | 0x400 | 0x200 | 0x8 | 0x1 | 0x100;
  ai->prevValues[0] = 47.5f;
  dout->workStates[1] = 0x1 | 0x1000;
  errno = 0;
  ASSERT_EQ(scan_InvalidateAll(1460), 0);
  EXPECT_EQ(errno, 1460);
  for (int k = 0; k < 4; ++k) {
    KindTables* kt = &scan_Kinds[k];
    ASSERT_NE(kt->data, nullptr) << k;
    const uint32_t* published = (k == 0 || k == 1) ? kt->prevStates : kt->workStates;
    const uint32_t* priv = (k == 0 || k == 1) ? kt->workStates : kt->prevStates;
    for (uint16_t i = 0; i < kt->count; ++i) {
      EXPECT_TRUE(published[i] & 0x20) << k << "/" << i;
      EXPECT_EQ(published[i] & (0x800 | 0x40 | 0x2 | 0x400 | 0x8), 0u) << k << "/" << i;
      EXPECT_EQ(priv[i], published[i]) << k << "/" << i;
    }
    EXPECT_EQ(kt->header->last_error, 1460) << k;
    EXPECT_EQ(kt->header->scan_ms, 0u) << k;
  }
  // The consumers' bits 0x100 / 0x1000 stay; an analogue channel's 0x1 goes, a digital state stays.
  EXPECT_EQ(ai->prevStates[0], 0x80u | 0x4 | 0x200 | 0x100 | 0x20);
  EXPECT_EQ(dout->workStates[1], 0x1u | 0x1000 | 0x20);
  for (uint16_t i = 0; i < 8; ++i) {
    uint16_t code = 0;
    ASSERT_TRUE(suite_ReadRequestCode("AO", i, &code));
    EXPECT_EQ(code, TBL_REQUEST_INVALIDATED);
  }
  // The alarm and the warning of channel 1 were ended.
  std::string m1, m2, m3;
  ASSERT_TRUE(peer_ReadAlarm(&m1, 2000));
  ASSERT_TRUE(peer_ReadAlarm(&m2, 2000));
  EXPECT_FALSE(peer_ReadAlarm(&m3, 100));
  const unsigned char* b1 = reinterpret_cast<const unsigned char*>(m1.data());
  const unsigned char* b2 = reinterpret_cast<const unsigned char*>(m2.data());
  EXPECT_EQ(le_LoadU32(b1 + offsetof(AlarmMessage, kind)) & ALM_KIND_MASK, ALM_ALARM_OFF);
  EXPECT_EQ(le_LoadU32(b2 + offsetof(AlarmMessage, kind)) & ALM_KIND_MASK, ALM_WARNING_OFF);
  EXPECT_EQ(m1.substr(0, 2), "AI");
  EXPECT_EQ(le_LoadU32(b1 + offsetof(AlarmMessage, value)), std::bit_cast<uint32_t>(47.5f));
}

TEST_F(ScanJobsTest, RequestRecordsOnlyWhenTheSectionHasRoomForThem) {
  // AO and DO built by hand: DO exactly at the threshold, AO one byte short.
  Build(R"(
device tarix 3 folder=tarix_3 AI=AI AO=AO DO=DO
table AI count=2
)", false);
  auto header = [](const char* code, uint16_t bpc, uint16_t count) {
    std::string h(20, '\0');
    h[0] = code[0], h[1] = code[1];
    le_StoreU16(h.data() + 2, bpc);
    le_StoreU16(h.data() + 4, count);
    return h;
  };
  ASSERT_TRUE(suite_CreateRaw("kt_AO", (8 + 264) * 8 + 20 - 1, header("AO", 8, 8)));
  ASSERT_TRUE(suite_CreateRaw("kt_AO_conf", 216 * 8, ""));
  ASSERT_TRUE(suite_CreateRaw("kt_DO", (4 + 264) * 8 + 20, header("DO", 4, 8)));
  ASSERT_TRUE(suite_CreateRaw("kt_DO_conf", 216 * 8, ""));
  // Channel files for the hand-made tables.
  std::string dir = std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_3";
  test_WriteFile(dir + "/ao", std::string(8 + 216 * 8, '\0'));
  test_WriteFile(dir + "/do", std::string(8 + 216 * 8, '\0'));
  Load();
  EXPECT_EQ(scan_Kinds[CHAN_KIND_AO].requests, nullptr);
  ASSERT_NE(scan_Kinds[CHAN_KIND_DO].requests, nullptr);
  scan_InvalidateAll(0);
  for (uint16_t i = 0; i < 8; ++i) {
    uint16_t code = 0;
    ASSERT_TRUE(suite_ReadRequestCode("DO", i, &code));
    EXPECT_EQ(code, TBL_REQUEST_INVALIDATED);
  }
}

TEST_F(ScanJobsTest, ZeroOffsetsTakeTheWorkingValuesOfValidReferencedChannels) {
  Build(kDesc, false);
  Load();
  KindTables* ai = &scan_Kinds[CHAN_KIND_AI];
  // The load kept references only for enabled AI channels with ReferenceEnable.
  for (uint16_t i = 0; i < ai->count; ++i) EXPECT_EQ(ai->references[i], 0.0f);
  ai->references[0] = 1.0f;
  ai->workValues[0] = 3.2f;
  ai->workStates[0] = 0x80;
  ai->references[2] = 5.0f;  // ReferenceEnable, but invalid now
  ai->workValues[2] = 1.0f;
  ai->workStates[2] = 0x80 | 0x20;
  ai->workValues[1] = 7.0f;  // no ReferenceEnable
  ai->workStates[1] = 0x80;
  ASSERT_EQ(scan_AddZeroOffsets(ai->count, ai->records, ai->references, ai->workValues, ai->workStates, 0), 0);
  // 1.0f + 3.2f in single precision (python3 struct: 66668640).
  EXPECT_EQ(std::bit_cast<uint32_t>(ai->references[0]), 0x40866666u);
  EXPECT_EQ(ai->references[1], 0.0f);
  EXPECT_EQ(ai->references[2], 0.0f);
}

TEST_F(ScanJobsTest, ReconfigureOfAMissingDeviceConfigurationEndsTheScanner) {
  Build(kDesc, false);
  Load();
  std::string dir = std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_3";
  ASSERT_EQ(unlink((dir + "/config").c_str()), 0);
  EXPECT_EXIT(scan_Reconfigure(), ::testing::ExitedWithCode(2), "");
}

// A channel file shorter than its table when the scanner starts: the load fails after the
// tables were attached, and the process ends with the error through the whole exit path.
TEST_F(ScanJobsTest, FailedLoadEndsThroughTheWholeExitPath) {
  Build(kDesc, false);
  std::string dir = std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_3";
  ASSERT_EQ(truncate((dir + "/ai").c_str(), 8 + 216 * 5), 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  dev = dev_Find("tarix", 3);
  ASSERT_NE(dev, nullptr);
  scan_SetDeviceRecord(dev);
  scan_SetFolder("tarix_3");
  dev->running = 1;
  EXPECT_EXIT({
    if (scan_LoadConfiguration() == -1) scan_Exit(errno);
    exit(99);
  }, ::testing::ExitedWithCode(38), "");
  EXPECT_EQ(dev->running, 0);
  // The table whose load failed and every later one were invalidated with the error.
  for (const char* code : {"AI", "DI", "AO", "DO"}) {
    ChannelTableHeader h;
    ASSERT_TRUE(suite_ReadHeader(code, &h));
    EXPECT_EQ(h.last_error, 38) << code;
    for (uint16_t c = 0; c < std::min<uint16_t>(h.count, 8); ++c) {
      uint32_t st = 0;
      ASSERT_TRUE(suite_ReadState(code, c, &st));
      EXPECT_TRUE(st & 0x20) << code << " " << c + 1;
    }
  }
}

// Tables whose headers do not match their sections are not served, whatever they announce, and
// nothing of them is read or written.
TEST_F(ScanJobsTest, TablesThatDoNotFitTheirSectionsAreNotServed) {
  Build(R"(
device tarix 3 folder=tarix_3 AI=AI DI=DI AO=AO DO=DO
table AI count=2
table DI count=4
table AO count=2
)", false);
  // AO: the user length says 200 channels of states and values, the section holds two.
  void* ao = suite_Section("kt_AO");
  ASSERT_NE(ao, nullptr);
  le_SetU16At(ao, TBL_HEADER_OFFSET + offsetof(ChannelTableHeader, count), 200);
  le_SetU32At(ao, SHM_TC_LENGTH, 20 + 8 * 200);
  le_SetU32At(ao, offsetof(SectionHeader, data_size), 0x7FFFFFFF);
  // DO: the data section is whole, its configuration section holds two of the eight records.
  std::string doHeader(20, '\0');
  memcpy(doHeader.data(), "DO", 2);
  le_StoreU16(doHeader.data() + 2, 4);
  le_StoreU16(doHeader.data() + 4, 8);
  ASSERT_NE(suite_CreateRaw("kt_DO", 20 + 4 * 8, doHeader), nullptr);
  ASSERT_NE(suite_CreateRaw("kt_DO_conf", 216 * 2, ""), nullptr);
  test_WriteFile(std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_3/do", std::string(8 + 216 * 8, '\0'));
  // DI: its header names the AI table, whose configuration the reload would overwrite.
  void* di = suite_Section("kt_DI");
  ASSERT_NE(di, nullptr);
  memcpy(static_cast<unsigned char*>(di) + TBL_HEADER_OFFSET, "AI", 2);
  Load();
  EXPECT_EQ(scan_Kinds[CHAN_KIND_AO].data, nullptr);
  EXPECT_EQ(scan_Kinds[CHAN_KIND_DO].data, nullptr);
  EXPECT_EQ(scan_Kinds[CHAN_KIND_DI].data, nullptr);
  ASSERT_NE(scan_Kinds[CHAN_KIND_AI].data, nullptr);
  EXPECT_EQ(scan_Kinds[CHAN_KIND_AI].count, 2);
  // Invalidation touches only what is served.
  EXPECT_EQ(scan_InvalidateAll(5), 0);
  ChannelTableHeader h;
  ASSERT_TRUE(suite_ReadHeader("AI", &h));
  EXPECT_EQ(h.last_error, 5);
  ASSERT_TRUE(suite_ReadHeader("DO", &h));
  EXPECT_EQ(h.last_error, 0);
}

// The saved outputs are read before the table is locked: a writer of the table never waits for
// the disk (here a reader of the saved values stuck in opening them).
TEST_F(ScanJobsTest, SavedOutputsAreReadWithoutHoldingTheTableLock) {
  std::string text = kDesc;
  text.replace(text.find("port=COM3"), 9, "port=COM3 saveoutputs=1 saverate=60000");
  Build(text.c_str(), false);
  const std::string bin = std::string(getenv("KSV_SAVED_VALUES")) + "/tarix_3_ao.bin";
  ASSERT_EQ(mkfifo(bin.c_str(), 0600), 0);
  void* ao = suite_Section("kt_AO");
  ASSERT_NE(ao, nullptr);
  ASSERT_EQ(shm_Lock(ao), 0);  // another writer of the table, on this thread
  std::atomic<int> result{-2};
  std::thread loader([&] {
    ASSERT_EQ(chdir((std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_3").c_str()), 0);
    dev = dev_Find("tarix", 3);
    scan_SetDeviceRecord(dev);
    scan_SetFolder("tarix_3");
    result = scan_LoadConfiguration();
  });
  // The loader reaches the saved values while the lock is held elsewhere: it is either waiting
  // in their open (a writer can open the pipe) or done with them already.
  int fd = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fd < 0 && result == -2 && std::chrono::steady_clock::now() < until) {
    fd = open(bin.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fd >= 0 || result != -2) << "the saved values were not read while the table was locked";
  ASSERT_EQ(shm_Unlock(ao), 0);
  // Let the loader go in any case.
  while (fd < 0 && result == -2) {
    fd = open(bin.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd >= 0) close(fd);
  loader.join();
  EXPECT_EQ(result, 0);
}

}  // namespace

// The stand-in server's answers to every request text, from the standard suite: what the
// client's requests are tested against must itself be right.
#include "suite_fixture.h"

#include "framework/shm/table.h"
#include "tools/suitestub/server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string z(const std::string& s) { return s + std::string(1, '\0'); }

// Puts the lowest byte first whatever the host's order: 0xA0 becomes A0 00 00 00. The cast keeps
// the low eight bits of each shifted value.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

class StandInAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(suite_Create(suite_StandardDesc()), 0);
    ASSERT_EQ(srvstub_Start(suite_StandardDesc(), SrvStubOptions()), 0);
  }
  // Also runs after a failed assertion in SetUp, so the stop can come without a successful start.
  void TearDown() override { srvstub_Stop(); }
};

// One selector can be a number from 1, a name in any case or part of one: "2", "MODBUS LINK" and
// "modbu" all find mODbus. No match is an empty list, not an error.
TEST_F(StandInAnswers, CountsListsAndNames) {
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {z("QP,"), z("2")},
      {z("QE,"), z("3")},
      {z("QL"), z("2")},
      {z("IP,*,2"), z("2,ALARM,Alarm processor,AL:16,1,A;mODbus,Modbus link,MB:16,1,A")},
      {z("IP,2"), z("1,mODbus,Modbus link,MB:16,1,A")},
      {z("IP,MODBUS LINK"), z("1,mODbus,Modbus link,MB:16,1,A")},
      {z("IP,modbu"), z("1,mODbus,Modbus link,MB:16,1,A")},
      {z("IP,3"), z("0,")},
      {z("IP,0"), z("0,")},
      {z("IP,nobody"), z("0,")},
      {z("IE,1"), z("1,tarix,3,DOVU1,TARIX_3,AI:16,DI:16,AO:16,DO:16,CI:16,DC:16")},
      {z("IE,DOVU2"), z("1,TARIX,4,DOVU2,TARIX_4,A2:16,D2:0,,,")},
      {z("IE,"), z("0,")},
      {z("TP,1"), z("1,1,1,ALARM,Alarm processor")},
      {z("TE,3"), z("1,3,0,3,Other device 3 with a long,other_3")},
      {z("TL,*,2"), z("2,LOG_A,1,1,0,4300,resub;Trend,1,2,0,4400,hist")},
      {z("TL,trend"), z("1,Trend,1,2,0,4400,hist")},
      {z("NL,2"), z("1,Trend")},
      {z("NL,3"), z("0")},
      {z("NL,x"), z("0")},
  };
  for (const Case& c : cases) EXPECT_EQ(srvstub_Answer(c.request), c.reply) << c.request;
}

TEST_F(StandInAnswers, ControlsAndForwardedRequests) {
  // The explicit length 4 keeps the zeros after "A", which a plain literal would lose.
  std::string sv = "SV,AI1,PC,user," + std::string("A\0\0\0", 4);
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {z("CP,ALARM,C"), z("0")},
      {z("CP,Alarm processor,300"), z("0")},
      {z("CP,nobody,C"), z("-1,2")},
      {z("DP,alarm"), z("0")},
      {z("EP,MB"), z("-1,2")},
      {z("CE,DOVU1,I"), z("0")},
      {z("DE,TARIX_3"), z("0")},
      {z("EE,x"), z("-1,2")},
      {z("CL,LOG_A,F"), z("0")},
      {z("CL,LOG_B,F"), z("-1,2")},
      {z("FV,AI1,2.5,PC,user"), z("0")},
      {sv, z("0")},
      {z("SE,name,10"), z("0,")},
      {z("TC,text"), z("0,")},
      {z("CV,token 1"), z("0,token 1")},
      {z("RL,x"), z("0")},
      {z("ML,a,b"), z("0")},
      {z("XL,a,b"), z("0")},
      {z("YL,a,b"), z("0")},
      {z("ZZ,1"), z("-1,1")},
      {z(""), z("-1,1")},
      {"", z("-1,1")},
  };
  for (const Case& c : cases) EXPECT_EQ(srvstub_Answer(c.request), c.reply) << c.request;
}

TEST_F(StandInAnswers, LoggersDisabledAndEnabled) {
  EXPECT_EQ(srvstub_Answer(z("DL,LOG_A,operator")), z("0"));
  EXPECT_EQ(srvstub_Answer(z("TL,1")), z("1,LOG_A,0,1,0,4300,resub"));
  // Starts at neither 0 nor 1, so a read that stores nothing cannot pass for a disabled logger.
  uint8_t active = 9;
  ASSERT_EQ(shm_ReadTable(suite_Section("kt_loggers"), &active, 1, 4 + 9), 0);
  EXPECT_EQ(active, 0);  // the section says so too
  EXPECT_EQ(srvstub_Answer(z("EL,LOG_A,operator")), z("0"));
  EXPECT_EQ(srvstub_Answer(z("TL,1")), z("1,LOG_A,1,1,0,4300,resub"));
  EXPECT_EQ(srvstub_Answer(z("DL,nobody,operator")), z("-1,2"));
}

TEST_F(StandInAnswers, ChannelValues) {
  // States at 20 + 4c, values at 20 + 4 count + 4c of the table's data (16 channels).
  void* ai = suite_Section("kt_AI");
  ASSERT_NE(ai, nullptr);
  const uint32_t states[3] = {0x80, 0xA0, 0x01};
  // c counts from 0 but requests count channels from 1: c = 2 writes at offset 28 and is asked for
  // as channel 3.
  for (uint32_t c = 0; c < 3; ++c) {
    std::string w = le32(states[c]);
    ASSERT_EQ(shm_WriteTable(ai, w.data(), 4, 20 + 4 * c), 0);
  }
  float v = 1.5f;
  ASSERT_EQ(shm_WriteTable(ai, &v, 4, 20 + 4 * 16), 0);
  uint32_t bits = 0;
  memcpy(&bits, &v, 4);
  // Eight header bytes, then each channel's state; only state 0x80 is followed by a value here,
  // giving 24 bytes in all.
  std::string want = std::string("3,\0\0\0\0\0\0", 8) + le32(0x80) + le32(bits) + le32(0xA0) + le32(0x01);
  EXPECT_EQ(srvstub_Answer(z("RV,AI,1,2,3")), want);
  EXPECT_EQ(srvstub_Answer(z("RV,ai,3")), std::string("1,\0\0\0\0\0\0", 8) + le32(0x01));
  EXPECT_EQ(srvstub_Answer(z("RV,ZZ,1")), z("-1,2"));
  EXPECT_EQ(srvstub_Answer(z("RV,AI,17")), z("-1,87"));
  EXPECT_EQ(srvstub_Answer(z("RV,AI,0")), z("-1,87"));
  EXPECT_EQ(srvstub_Answer(z("RV,AI,x")), z("-1,87"));
}

}  // namespace

// Server requests: the texts the stand-in server receives, byte for byte, and what the client
// makes of every reply form; the text files when no server answers; requests refused before
// anything is sent; the logger suspension and its question.
#include "framework/server/srvreq.h"

#include "srv_fixture.h"

#include "framework/server/srvlink.h"
#include "platform/dialog.h"
#include "platform/numlocale.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Registry key below HKEY_LOCAL_MACHINE that req_PutSwitch writes and RegistrySwitches clears; the
// switch tests work only while the requests under test read the same key.
const char kKestrava[] = "SOFTWARE\\Brontel\\Kestrava";

// The ASSERTs end just this helper, not the calling test, so after a failure here the test goes on
// without the switch.
void req_PutSwitch(const char* name, const std::string& text) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKestrava, 0, nullptr, 0, KEY_ALL_ACCESS,
                              os_SharedSecurity(), &k, nullptr), 0u);
  // The stored size counts the terminating NUL: "ON" is written as 3 bytes.
  ASSERT_EQ(os_RegSetValueEx(k, name, 0, REG_SZ, text.c_str(),
                             static_cast<uint32_t>(text.size() + 1)), 0u);
  os_RegCloseKey(k);
}

// Writes into whatever folder KSV_CURRENT_CONFIG names at the moment of the call. The variable
// must be set by then, because a std::string cannot be built from a null getenv result.
void req_PutFile(const std::string& name, const std::string& text) {
  test_WriteFile(std::string(getenv("KSV_CURRENT_CONFIG")) + "/" + name, text);
}

std::string req_Host() {
  char n[OS_COMPUTER_NAME_MAX + 1];
  EXPECT_EQ(os_ComputerName(n), 0);
  return n;
}
std::string req_User() {
  char n[OS_USER_NAME_MAX + 1];
  EXPECT_EQ(os_UserName(n), 0);
  return n;
}

// The event log's socket, bound by the test: the datagrams that arrive there.
class ReqLogSink {
 public:
  // The old path is unlinked first, since bind fails on a path that already exists. A constructor
  // cannot use ASSERT, so the outcome is kept in bound_ and a test has to check bound() before
  // relying on Find. The sink must exist before the code under test logs, or there is no socket to
  // receive the entry.
  ReqLogSink() {
    path_ = getenv("KESTRAVA_SYSLOG_SOCKET");
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
  }
  ~ReqLogSink() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram holding `part`, within 5 s; "" when none came.
  std::string Find(const std::string& part) {
    for (;;) {
      // The 5 s start anew for each datagram, so unrelated entries can prolong the wait. Datagrams
      // that do not match are consumed and a later Find cannot see them.
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return "";
      char buf[8192];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return "";
      // Built from the received length, because recv adds no terminating NUL.
      std::string s(buf, static_cast<size_t>(n));
      if (s.find(part) != std::string::npos) return s;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A scripted message box: the answers to give, and what it was asked.
struct ReqBox {
  // Static because the handler is a plain function pointer with no object behind it. The contents
  // therefore outlive a test, and each user of the script has to reset them first.
  static std::vector<int> answers;
  static std::vector<std::string> asked;  // "<caption>|<text>|<type>"
  static int Ask(const char* text, const char* caption, uint32_t type) {
    asked.push_back(std::string(caption) + "|" + text + "|" + std::to_string(type));
    // A script that has run out answers No, so a test that sets no answer declines the question
    // instead of hanging or reading an empty vector.
    if (answers.empty()) return IDNO;
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};
std::vector<int> ReqBox::answers;
std::vector<std::string> ReqBox::asked;

// The texts travel with their terminating NUL, and the tests compare whole byte strings, so the
// NUL has to be part of the expectation. It is appended as a one-character string because adding
// the literal "\0" would append nothing.
std::string req_Text(const std::string& s) { return s + std::string(1, '\0'); }

// The bytes of every request the stand-in received, in order; the log is emptied.
std::vector<std::string> req_Log(StandIn& stand) {
  std::vector<std::string> out;
  // The bytes are copied out before Reset, which empties the log, so the next call returns just
  // the requests made since this one.
  for (const StandRequest& r : stand.Log()) out.push_back(r.bytes);
  stand.Reset();
  return out;
}

// Low byte first whatever the host's byte order: 0xA0 becomes A0 00 00 00.
std::string req_Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string req_F32(float f) {
  uint32_t bits;
  // Copies the bit pattern instead of converting the number: 1.5f is 0x3FC00000 and goes out as 00
  // 00 C0 3F. A cast to uint32_t would give 1.
  memcpy(&bits, &f, 4);
  return req_Le32(bits);
}

class ServerRequestsWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a peer that has closed its end would otherwise kill the whole test process;
    // ignored, the write fails with an error that can be handled.
    signal(SIGPIPE, SIG_IGN);
    setenv("KESTRAVA_SERVER_TIMEOUT_MS", "20000", 1);
    ASSERT_TRUE(stand_.Start());
    // The script is static, so answers left by an earlier test would be given to this one's first
    // question.
    ReqBox::answers.clear();
    ReqBox::asked.clear();
    os_SetMessageBoxHandler(ReqBox::Ask);
  }
  // Without this the next test would inherit the script; with a null handler the box goes back to
  // its headless answer, and ScriptedAnswer finds no previous handler.
  void TearDown() override { os_SetMessageBoxHandler(nullptr); }

  StandIn stand_;
  const std::string host_ = req_Host();
  const std::string user_ = req_User();
};

// --- The message box ------------------------------------------------------------------------------

TEST(MessageBox, HeadlessAnswerIsNoAndLogged) {
  ReqLogSink sink;
  ASSERT_TRUE(sink.bound());
  // A null handler selects the headless path: no one is asked, the answer is No, and an entry goes
  // to the event log that sink already listens on.
  os_SetMessageBoxHandler(nullptr);
  EXPECT_EQ(os_MessageBox("Do you wish to disable and re-enable loggers", "Reconfigure Loggers",
                          MB_YESNO | MB_ICONQUESTION),
            IDNO);
  std::string entry = sink.Find("Reconfigure Loggers");
  EXPECT_NE(entry.find("Reconfigure Loggers: \"Do you wish to disable and re-enable loggers\" "
                       "answered No"),
            std::string::npos)
      << entry;
}

TEST(MessageBox, ScriptedAnswer) {
  ReqBox::answers = {IDYES};
  ReqBox::asked.clear();
  // Setting a handler returns the one it replaces. Null here shows that nothing was installed
  // before, and the last line of the test gets ReqBox::Ask back while removing it.
  EXPECT_EQ(os_SetMessageBoxHandler(ReqBox::Ask), nullptr);
  EXPECT_EQ(os_MessageBox("Question", "Title", MB_YESNO | MB_ICONQUESTION), IDYES);
  // The single scripted answer was used up by the first question, so this one falls to the default
  // No.
  EXPECT_EQ(os_MessageBox("Again", "Title", MB_YESNO), IDNO);
  // The types are recorded as decimal sums of the flags: MB_YESNO is 4 and MB_ICONQUESTION is 32,
  // giving 36 for the first box and 4 for the second.
  EXPECT_EQ(ReqBox::asked, (std::vector<std::string>{"Title|Question|36", "Title|Again|4"}));
  EXPECT_EQ(os_SetMessageBoxHandler(nullptr), ReqBox::Ask);
}

// --- Without a server: the text files -----------------------------------------------------------

TEST(ServerRequests, TextFilesWhenNoServerAnswers) {
  // Two loggers count here: lines starting with an asterisk, also after leading blanks, and empty
  // lines are skipped, which leaves resub and hist.
  req_PutFile("LOGCAP.TXT", "* logger types\nresub\n\n  *old\nhist\n");
  // The three lines have different numbers of fields; the short CALC2 line still counts as a
  // processor, and the lower-case alarm comes back as ALARM.
  req_PutFile("DATPROC.TXT", "CALC1,FIRST,A-CA:10\nCALC2,SECOND\nalarm,ALARMS,300,run\n");
  // Empty fields keep their place: in the second line AO:4 follows two empty ones and so lands in
  // ranges[2].
  req_PutFile("DEVCAP.TXT", "tarix,1,DOVU ONE,AI:16,DI:8\ntarix,2,DOVU TWO,,,AO:4\n");
  EXPECT_EQ(srv_CountLoggers(nullptr), 2);
  EXPECT_EQ(srv_CountProcessors(nullptr), 3);
  EXPECT_EQ(srv_CountDevices(""), 2);

  ProcessorInfo p[4] = {};
  EXPECT_EQ(srv_GetProcessors(nullptr, "*,3", p, 4), 3);
  EXPECT_STREQ(p[0].name, "CALC1");
  EXPECT_EQ(p[0].type, 2);
  EXPECT_EQ(p[0].count, 10);
  EXPECT_STREQ(p[2].name, "ALARM");
  EXPECT_EQ(p[2].count, 300);
  // The array size caps the result separately from the selector: five are asked for, three exist,
  // two fit.
  EXPECT_EQ(srv_GetProcessors(nullptr, "*,5", p, 2), 2);  // never more than the array holds
  struct Case { const char* selector; int want; const char* name; };
  // A number selects by position from 1, so with three lines "0" and "4" find nothing. A text is
  // compared without regard to case against the name or the print name. A selector longer than the
  // name still matches it, as ALARMXYZ does ALARM, while one that is too short, as CALC, does not
  // match CALC1.
  const Case cases[] = {
      {"2", 1, "CALC2"},       {"0", 0, nullptr},       {"4", 0, nullptr},
      {"second", 1, "CALC2"},  {"calc1", 1, "CALC1"},   {"ALARMXYZ", 1, "ALARM"},
      {"CALC", 0, nullptr},    {"*,0", 0, nullptr},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that a name left by the previous one cannot satisfy the check.
    memset(p, 0, sizeof p);
    EXPECT_EQ(srv_GetProcessors(nullptr, c.selector, p, 1), c.want) << c.selector;
    if (c.name) {
      EXPECT_STREQ(p[0].name, c.name) << c.selector;
    }
  }

  DeviceInfo d[3] = {};
  EXPECT_EQ(srv_GetDevices(nullptr, "*,2", d, 3), 2);
  // The file holds no identifier; it is made from the name in capitals, an underscore and the
  // number: tarix and 1 give TARIX_1.
  EXPECT_STREQ(d[0].identifier, "TARIX_1");
  EXPECT_STREQ(d[1].printName, "DOVU TWO");
  EXPECT_EQ(d[1].ranges[2].prefix[0], 'A');
  EXPECT_EQ(d[1].ranges[2].count, 4);
  // The print name selects the device in any case, and the match goes to the first array element
  // whatever its line in the file was.
  EXPECT_EQ(srv_GetDevices(nullptr, "dovu two", d, 1), 1);
  EXPECT_EQ(d[0].number, 2);

  // A rejected line: -2, and the marked line in this thread's reader until it is closed.
  req_PutFile("DEVCAP.TXT", "tarix,1,DOVU ONE,AI:16\ntarix,1,OTHER,AI:1\n");
  // The two lines differ in print name but share tarix and 1, and that pair is what has to be
  // unique. The error text must be read before txt_Close, which gives up the reader that holds it.
  EXPECT_EQ(srv_GetDevices(nullptr, "*,2", d, 3), -2);
  ASSERT_NE(txt_GetError(), nullptr);
  EXPECT_NE(std::string(txt_GetError()).find("duplicate device name and number"),
            std::string::npos);
  txt_Close();

  // No file: the count fails, a list has nothing.
  ASSERT_EQ(unlink((std::string(getenv("KSV_CURRENT_CONFIG")) + "/DEVCAP.TXT").c_str()), 0);
  // Reset first so that the 2 checked below must come from this call.
  errno = 0;
  EXPECT_EQ(srv_CountDevices(nullptr), -1);
  EXPECT_EQ(errno, 2);
  // A list call does not report the missing file as the count does: its result is the same 0 as
  // for a selector that matches nothing.
  EXPECT_EQ(srv_GetDevices(nullptr, "*,2", d, 3), 0);
}

TEST(ServerRequests, TextFilesOfAnotherComputer) {
  // The folder is another computer's: read below the net root, never as a local relative name.
  setenv("KSV_CURRENT_CONFIG", "\\\\PLANT2\\Kestrava\\CURRENT_CONFIG", 1);
  // With no net root the name of another computer's folder cannot be turned into a path, so the
  // count fails and the list is empty.
  unsetenv("KESTRAVA_NET_ROOT");
  errno = 0;
  EXPECT_EQ(srv_CountLoggers(nullptr), -1);
  ProcessorInfo p[2];
  EXPECT_EQ(srv_GetProcessors(nullptr, "*,2", p, 2), 0);
  std::string net = test_Root() + "/net";
  // The network name maps onto the net root with its backslashes as separators:
  // \\PLANT2\Kestrava\CURRENT_CONFIG becomes PLANT2/Kestrava/CURRENT_CONFIG below it.
  ASSERT_EQ(os_MakeDirs((net + "/PLANT2/Kestrava/CURRENT_CONFIG").c_str()), 0);
  test_WriteFile(net + "/PLANT2/Kestrava/CURRENT_CONFIG/LOGCAP.TXT", "a\nb\nc\n");
  // Set after calls that failed without it; the next count succeeds in the same process, so the
  // variable has to be looked up per call and not remembered from the first one.
  setenv("KESTRAVA_NET_ROOT", net.c_str(), 1);
  EXPECT_EQ(srv_CountLoggers(nullptr), 3);
}

// --- Refused before sending ------------------------------------------------------------------------

TEST(ServerRequests, RefusedBeforeSending) {
  // With "CP,", ",R" and the NUL this name makes 3 + 63 + 2 + 1 = 69 bytes, too many for a control
  // request.
  const std::string long_name(63, 'N');
  // With "TC," and the NUL this text makes 32769 bytes, one more than 32 KiB.
  const std::string long_text(32765, 't');
  // The reply to SE may take the requested size plus 3 bytes. Asking for 62 would need 65, one
  // more than this buffer, so the request is refused before it is sent.
  char se[64];
  uint32_t se_size = sizeof se;
  // Holds four floats although one case asks for 2000 channels; that is sound because the refusal
  // comes before anything is written to it.
  float out[4] = {};
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  };
  // The expected errno tells the refusals apart. An unknown control letter, an eight-character tag
  // or an oversized SE size gives 0; a comma inside a name, a channel below 1 or a descending
  // channel range gives 87; a request or reply that would not fit gives 111.
  const Case cases[] = {
      {"CP X", [] { return srv_ControlProcessor(nullptr, 'X', "ALARM"); }, 0},
      {"CP 0", [] { return srv_ControlProcessor(nullptr, 0, "ALARM"); }, 0},
      {"CE T", [] { return srv_ControlDevice(nullptr, 'T', "DOVU"); }, 0},
      {"CL C", [] { return srv_ControlLogger(nullptr, 'c', "HIST"); }, 0},
      {"CP comma", [] { return srv_ControlProcessor(nullptr, 'C', "X,T"); }, 87},
      {"DE comma", [] { return srv_DisableDevice(nullptr, "A,B"); }, 87},
      {"CP long", [&] { return srv_ControlProcessor(nullptr, 'R', long_name.c_str()); }, 111},
      {"FV tag", [] { return srv_SetFloatValue(nullptr, "ABCDEFGH", 1.0); }, 0},
      {"FV comma", [] { return srv_SetFloatValue(nullptr, "A,1", 1.0); }, 87},
      {"SV tag", [] { return srv_SetStringValue(nullptr, "ABCDEFGH", u"x"); }, 0},
      {"SE size", [&] { return srv_RequestSE(nullptr, "N", 32766, se, &se_size); }, 0},
      {"SE room", [&] { return srv_RequestSE(nullptr, "N", 62, se, &se_size); }, 111},
      {"TC long", [&] { return srv_RequestTC(nullptr, long_text.c_str(), 0, nullptr); }, 111},
      {"RV range", [&] { return chan_RequestValues(nullptr, "AI", 0, 3, out); }, 87},
      {"RV order", [&] { return chan_RequestValues(nullptr, "AI", 3, 2, out); }, 87},
      {"RV long", [&] { return chan_RequestValues(nullptr, "AI", 1, 2000, out); }, 111},
      {"FV range", [&] { return chan_ForceTagValues(nullptr, "AO", 2, 1, out); }, 87},
  };
  for (const Case& c : cases) {
    // A value that no case expects: a case that wants 0 passes only if the call itself sets errno
    // to 0, not if it leaves errno alone.
    errno = 12345;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
}

// --- Registry switches ---------------------------------------------------------------------------

TEST(ServerRequests, RegistrySwitches) {
  struct Case { const char* text; int reconfigure; int desktop; };
  // "ONE" tells the two switches apart: the logger switch accepts a text that merely begins with
  // ON, the desktop switch wants exactly ON. Case does not matter to either, and a missing value
  // counts as off.
  const Case cases[] = {
      {nullptr, 0, 0}, {"ON", 1, 1}, {"on", 1, 1}, {"ONE", 1, 0}, {"OFF", 0, 0}, {"O", 0, 0},
  };
  for (const Case& c : cases) {
    HKEY k;
    // Both values are deleted before each case, otherwise the missing case could read an older
    // text. It is no error if the key does not exist yet.
    if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKestrava, 0, KEY_ALL_ACCESS, &k) == 0) {
      os_RegDeleteValue(k, "ReconfigureLoggers");
      os_RegDeleteValue(k, "HIST From Desktop");
      os_RegCloseKey(k);
    }
    if (c.text) {
      req_PutSwitch("ReconfigureLoggers", c.text);
      req_PutSwitch("HIST From Desktop", c.text);
    }
    const char* t = c.text ? c.text : "<missing>";
    // Five ways to name this computer that must all read the local registry; its real name is
    // checked after the loop. The cast gives the list one element type, which a bare nullptr among
    // string literals would prevent.
    for (const char* loc : {static_cast<const char*>(nullptr), "", ".", "localhost", "\\\\."}) {
      EXPECT_EQ(srv_LoggerReconfigureEnabled(loc), c.reconfigure) << t << " " << (loc ? loc : "-");
      EXPECT_EQ(srv_FromDesktopEnabled(loc, "HIST"), c.desktop) << t << " " << (loc ? loc : "-");
    }
    EXPECT_EQ(srv_LoggerReconfigureEnabled(req_Host().c_str()), c.reconfigure) << t;
  }
  // Another computer's registry is not reachable; a URL names no computer: the switch for the
  // loggers is this computer's, the desktop switch is off.
  EXPECT_EQ(srv_LoggerReconfigureEnabled("PLANT2"), 0);
  EXPECT_EQ(srv_LoggerReconfigureEnabled("\\\\PLANT2"), 0);
  EXPECT_EQ(srv_FromDesktopEnabled("PLANT2", "HIST"), 0);
  // The loop ended with "O", which is off, so the 1 for the URL below can come only from this new
  // local value.
  req_PutSwitch("ReconfigureLoggers", "ON");
  EXPECT_EQ(srv_LoggerReconfigureEnabled("http://srv/x"), 1);
  EXPECT_EQ(srv_FromDesktopEnabled("http://srv/x", "HIST"), 0);
  EXPECT_EQ(srv_FromDesktopEnabled(nullptr, nullptr), 0);
}

// --- Against the stand-in server -------------------------------------------------------------------

TEST_F(ServerRequestsWithServer, RequestTextsByteForByte) {
  // A decimal comma is set on purpose: commas separate the fields of a request, so 2.5 must still
  // go out with a point, or it would read as two fields.
  os_SetLocaleInfoForTest(LOCALE_SDECIMAL, ",");
  LoggerItem item = {};
  snprintf(item.name, sizeof item.name, "LOG_A");
  char buf[64];
  // Goes in as the room in buf and comes back as the reply's length, which is why the cases that
  // use it set it again before each call.
  uint32_t len = sizeof buf;
  ProcessorInfo p[2];
  DeviceInfo d[3];
  ProcessorItem pi[2];
  DeviceItem di[2];
  LoggerItem li[2];
  char logger[SRV_LOGGER_NAME_SIZE];
  float values[3] = {};
  // Sent in their shortest form, 1.5 and -2. The case that uses them passes "AOX" with channels 9
  // and 10, and the tags become AO9 and AO10: two characters of the prefix count.
  const float forced[2] = {1.5f, -2.0f};
  // Value requests end with computer and user, while enabling or disabling a logger adds the user
  // alone.
  const std::string tail = "," + host_ + "," + user_;
  struct Case {
    std::function<int()> call;
    int rc;
    // A list, because one call may send several requests: forcing channels 9 and 10 sends one per
    // channel, in order.
    std::vector<std::string> sent;
  };
  // Control letters are sent in capitals, while codes such as 256 or 300 go as signed decimals, so
  // 0x80000000 becomes -2147483648. Names keep their case. String values follow the comma as
  // UTF-16, low byte first, with a two-byte end mark: U+20AC is AC 20. Those expectations are
  // built with an explicit length because a literal would stop at its first NUL.
  const Case cases[] = {
      {[] { return srv_ControlProcessor(nullptr, 'r', "ALARM"); }, 0, {req_Text("CP,ALARM,R")}},
      {[] { return srv_ControlProcessor(nullptr, 'i', "mODbus"); }, 0, {req_Text("CP,mODbus,I")}},
      {[] { return srv_ControlProcessor(nullptr, 300, "ALARM"); }, 0, {req_Text("CP,ALARM,300")}},
      {[] { return srv_ControlProcessor(nullptr, 'R', "NOBODY"); }, -1, {req_Text("CP,NOBODY,R")}},
      {[] { return srv_ControlDevice(nullptr, 'i', "DOVU1"); }, 0, {req_Text("CE,DOVU1,I")}},
      {[] { return srv_ControlDevice(nullptr, 256, "DOVU1"); }, 0, {req_Text("CE,DOVU1,256")}},
      {[] { return srv_ControlLogger(nullptr, 'f', "LOG_A"); }, 0, {req_Text("CL,LOG_A,F")}},
      {[] { return srv_ControlLogger(nullptr, 0x80000000u, "Trend"); }, 0,
       {req_Text("CL,Trend,-2147483648")}},
      {[] { return srv_DisableProcessor(nullptr, "ALARM"); }, 0, {req_Text("DP,ALARM")}},
      {[] { return srv_EnableProcessor(nullptr, "ALARM"); }, 0, {req_Text("EP,ALARM")}},
      {[] { return srv_DisableDevice(nullptr, "DOVU1"); }, 0, {req_Text("DE,DOVU1")}},
      {[] { return srv_EnableDevice(nullptr, "DOVU1"); }, 0, {req_Text("EE,DOVU1")}},
      {[&] { return srv_DisableLogger(nullptr, &item); }, 0, {req_Text("DL,LOG_A," + user_)}},
      {[&] { return srv_EnableLogger(nullptr, &item); }, 0, {req_Text("EL,LOG_A," + user_)}},
      {[] { return srv_CountProcessors(nullptr); }, 2, {req_Text("QP,")}},
      {[] { return srv_CountDevices(nullptr); }, 3, {req_Text("QE,")}},
      {[] { return srv_CountLoggers(nullptr); }, 2, {req_Text("QL")}},
      {[&] { return srv_GetProcessors(nullptr, "*,2", p, 2); }, 2, {req_Text("IP,*,2")}},
      {[&] { return srv_GetDevices(nullptr, "*,3", d, 3); }, 3, {req_Text("IE,*,3")}},
      {[&] { return srv_GetProcessorItems(nullptr, "2", pi, 2); }, 1, {req_Text("TP,2")}},
      {[&] { return srv_GetDeviceItems(nullptr, "DOVU1", di, 2); }, 1, {req_Text("TE,DOVU1")}},
      {[&] { return srv_GetLoggerItems(nullptr, "*,2", li, 2); }, 2, {req_Text("TL,*,2")}},
      {[&] { return srv_GetLoggerName(nullptr, 2, logger); }, 1, {req_Text("NL,2")}},
      {[] { return srv_RequestRL(nullptr, "a b"); }, 0, {req_Text("RL,a b")}},
      {[] { return srv_RequestML(nullptr, "a", "b"); }, 0, {req_Text("ML,a,b")}},
      {[] { return srv_RequestXL(nullptr, "a", "b"); }, 0, {req_Text("XL,a,b")}},
      {[] { return srv_RequestYL(nullptr, "a", "b"); }, 0, {req_Text("YL,a,b")}},
      {[&] { len = sizeof buf; return srv_RequestCV(nullptr, "x,y", buf, &len); }, 0,
       {req_Text("CV,x,y")}},
      {[&] { len = sizeof buf; return srv_ReadValue(nullptr, "AI,1", buf, &len); }, 1,
       {req_Text("RV,AI,1")}},
      {[&] { len = sizeof buf; return srv_RequestSE(nullptr, "NAME", 10, buf, &len); }, 0,
       {req_Text("SE,NAME,10")}},
      {[] { return srv_RequestTC(nullptr, "t", 0, nullptr); }, 0, {req_Text("TC,t")}},
      {[] { return srv_SetFloatValue(nullptr, "AI1", 2.5); }, 0, {req_Text("FV,AI1,2.5" + tail)}},
      {[] { return srv_SetFloatValue(nullptr, "AO12", 1e6); }, 0,
       {req_Text("FV,AO12,1e+06" + tail)}},
      {[] { return srv_SetFloatValue(nullptr, "X", -0.000125); }, 0,
       {req_Text("FV,X,-0.000125" + tail)}},
      {[] { return srv_SetStringValue(nullptr, "T1", u""); }, 0,
       {"SV,T1" + tail + "," + std::string(2, '\0')}},
      {[] { return srv_SetStringValue(nullptr, "T1", u"A\u00e9\u20ac"); }, 0,
       {"SV,T1" + tail + "," + std::string("A\0\xe9\0\xac\x20\0\0", 8)}},
      {[&] { return chan_RequestValues(nullptr, "AI", 2, 4, values); }, 0,
       {req_Text("RV,AI,2,3,4")}},
      {[&] { return chan_ForceTagValues(nullptr, "AOX", 9, 10, forced); }, 0,
       {req_Text("FV,AO9,1.5" + tail), req_Text("FV,AO10,-2" + tail)}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].call(), cases[i].rc) << "case " << i;
    // Since req_Log empties the log, each case is compared with its own requests alone, and an
    // extra request fails it as surely as a missing one.
    EXPECT_EQ(req_Log(stand_), cases[i].sent) << "case " << i;
  }
  // Filled by the NL,2 case in the table, so it can be checked only after the loop.
  EXPECT_STREQ(logger, "Trend");
}

TEST_F(ServerRequestsWithServer, RefusedRequestsSendNothing) {
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'X', "ALARM"), -1);
  // Sent as it stands, this name would produce "CP,ALARM,T,C", in which the server would find a T
  // where the command letter belongs.
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM,T"), -1);
  // 62 letters make 3 + 62 + 2 characters and a NUL, 68 bytes. The 58 letters further down make
  // exactly 64, and that request does go out.
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', std::string(62, 'N').c_str()), -1);
  EXPECT_EQ(srv_SetFloatValue(nullptr, "ABCDEFGH", 1.0), -1);
  EXPECT_EQ(srv_SetStringValue(nullptr, "ABCDEFGH", u"x"), -1);
  float out[1];
  EXPECT_EQ(chan_RequestValues(nullptr, "AI", 1, 2000, out), -1);
  EXPECT_TRUE(req_Log(stand_).empty());
  // The longest texts that fit are sent whole.
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'R', std::string(58, 'N').c_str()), -1);  // unknown
  // Seven characters are accepted for a tag, while the eight above are refused.
  EXPECT_EQ(srv_SetFloatValue(nullptr, "ABCDEFG", 1.0), 0);
  auto log = req_Log(stand_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], req_Text("CP," + std::string(58, 'N') + ",R"));
}

TEST_F(ServerRequestsWithServer, ListReplies) {
  ProcessorInfo p[4] = {};
  ASSERT_EQ(srv_GetProcessors(nullptr, "*,2", p, 4), 2);
  EXPECT_STREQ(p[0].name, "ALARM");
  EXPECT_STREQ(p[0].printName, "Alarm processor");
  // Compared over exactly two characters, so the check does not depend on a NUL after the prefix.
  EXPECT_EQ(std::string(p[0].prefix, 2), "AL");
  EXPECT_EQ(p[0].count, 16);
  EXPECT_EQ(p[0].run, 1);
  EXPECT_EQ(p[0].type, 2);
  EXPECT_EQ(p[1].type, 6);  // a name beginning "modb", in any case
  DeviceInfo d[4] = {};
  ASSERT_EQ(srv_GetDevices(nullptr, "*,3", d, 4), 3);
  EXPECT_STREQ(d[0].name, "tarix");
  EXPECT_EQ(d[0].number, 3);
  EXPECT_STREQ(d[0].identifier, "TARIX_3");
  EXPECT_EQ(std::string(d[0].ranges[4].prefix, 2), "CI");
  EXPECT_EQ(std::string(d[0].ranges[5].prefix, 2), "DC");
  EXPECT_EQ(d[0].ranges[5].count, 16);
  // An empty range field leaves its slot without a prefix instead of moving later ranges forward.
  EXPECT_EQ(d[1].ranges[2].prefix[0], 0);
  EXPECT_STREQ(d[2].printName, "Other device 3 with a lo");  // bounded by its field

  // Entry forms and the rules of the entries.
  struct Case {
    const char* what;
    std::string reply;
    int rc;
    int err;
  };
  // The result is the number of entries parsed into the array, not the number that leads the
  // reply: "2,;;AB,..." holds one real entry and gives 1, and three entries for an array of two
  // give 2. A missing comma or an entry with too few fields fails the call with 13.
  const Case cases[] = {
      {"AI:16, A", "1,AB,MY PROC,AI:16,1,A", 1, 0},
      {"A:5, D", "1,AB,MY PROC,A:5,0,D", 1, 0},
      {"no colon, no type", "1,AB,MY PROC,AI16,0,", 1, 0},
      {"no comma", "3", -1, 13},
      {"no entry", "0,", 0, 0},
      {"empty entries skipped", "2,;;AB,P,AI:1,1,A;", 1, 0},
      {"too few fields", "2,AB,P,AI:1,1,A;CD,Q,AI:1,1", -1, 13},
      {"more than the array", "3,A,P,AI:1,1,A;B,Q,AI:1,1,A;C,R,AI:1,1,A", 2, 0},
      {"negative, not -1", "-2,AB,P,AI:1,1,A", 1, 0},  // entries follow any number but -1
  };
  for (const Case& c : cases) {
    // The array has four elements but the call is told two. The fill pattern in p[2] would be
    // overwritten if a reply with three entries were stored in full.
    memset(p, 0x55, sizeof p);
    // The last argument is how many requests the rule answers. One is enough here, and the next
    // case sets its own rule.
    stand_.Rule("IP,", kReply, req_Text(c.reply), 1);
    errno = 0;
    EXPECT_EQ(srv_GetProcessors(nullptr, "*,2", p, 2), c.rc) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_EQ(p[2].name[0], 0x55) << c.what;  // nothing beyond the array
  }
  // The table checks results and error codes; these replies are sent again to look at the fields.
  // A one-letter prefix leaves the second character zero, and a range without a colon gives
  // neither prefix nor count.
  stand_.Rule("IP,", kReply, req_Text("1,AB,MY PROC,A:5,0,D"), 1);
  srv_GetProcessors(nullptr, "1", p, 1);
  EXPECT_EQ(p[0].prefix[0], 'A');
  EXPECT_EQ(p[0].prefix[1], 0);
  EXPECT_EQ(p[0].count, 5);
  EXPECT_EQ(p[0].type, 3);
  stand_.Rule("IP,", kReply, req_Text("1,AB,MY PROC,AI16,0,"), 1);
  srv_GetProcessors(nullptr, "1", p, 1);
  EXPECT_EQ(p[0].prefix[0], 0);
  EXPECT_EQ(p[0].count, 0);
  EXPECT_EQ(p[0].type, 6);
  // The records filled before a broken entry stay.
  stand_.Rule("IE,", kReply, req_Text("2,a,1,P,ID,AI:1,,,,;b,2,Q,ID2,AI:1,,,"), 1);
  // The second entry ends one field short, so the call fails although d[0] has already been
  // stored. A caller must not take -1 to mean that its array is untouched.
  memset(d, 0, sizeof d);
  EXPECT_EQ(srv_GetDevices(nullptr, "*,2", d, 2), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_STREQ(d[0].name, "a");
  // Number fields skip any white space before the digits, as atoi does.
  stand_.Rule("IE,", kReply, req_Text("1,DEV,\n7,PRINT,ID,AI:\v\f\r 5,,,,"), 1);
  ASSERT_EQ(srv_GetDevices(nullptr, "1", d, 1), 1);
  EXPECT_EQ(d[0].number, 7);
  EXPECT_EQ(d[0].ranges[0].count, 5);

  // Item texts: the short field cut to 30, the long one whole within its field, fields beyond the
  // last ignored.
  const std::string f7(400, 'L'), f6(40, 's');
  // The first entry has seven fields, the second six: the text comes from the seventh where there
  // is one and otherwise from the sixth. 400 letters are cut to 254 in the long form, 40 to 30 in
  // the short one.
  LoggerItem li[2] = {};
  stand_.Rule("TL,", kReply, req_Text("2,one,1,2,3,4000000000," + f6 + "," + f7 + ";two,0,0,0,7," + f6), 1);
  ASSERT_EQ(srv_GetLoggerItems(nullptr, "*,2", li, 2), 2);
  EXPECT_STREQ(li[0].name, "one");
  EXPECT_EQ(li[0].enabled, 1);
  EXPECT_EQ(li[0].third, 3);
  // Above 2147483647, so this field has to be read as unsigned.
  EXPECT_EQ(li[0].fourth, 4000000000u);
  EXPECT_EQ(std::string(li[0].text), std::string(254, 'L'));
  EXPECT_EQ(std::string(li[1].text), std::string(30, 's'));
  // A leading number below -1 is no failure code of its own: what follows it is parsed.
  stand_.Rule("IE,", kReply, req_Text("-112"), 1);
  EXPECT_EQ(srv_GetDevices(nullptr, "*,2", d, 2), -1);
  EXPECT_EQ(errno, 13);
  stand_.Rule("IE,", kReply, req_Text("-3,a,1,P,ID,AI:1,,,,"), 1);
  EXPECT_EQ(srv_GetDevices(nullptr, "*,2", d, 2), 1);
  EXPECT_STREQ(d[0].name, "a");
  // An entry that ends before its text fields gets an empty text.
  stand_.Rule("TL,", kReply, req_Text("1,three,0,0,0,7"), 1);
  // Filled with a pattern so that the empty text below is known to be written by the call.
  memset(li, 0x55, sizeof li);
  ASSERT_EQ(srv_GetLoggerItems(nullptr, "*,1", li, 1), 1);
  EXPECT_STREQ(li[0].name, "three");
  EXPECT_STREQ(li[0].text, "");
  ProcessorItem pi[1] = {};
  stand_.Rule("TP,", kReply, req_Text("1,300,2,short,long,extra,more"), 1);
  ASSERT_EQ(srv_GetProcessorItems(nullptr, "1", pi, 1), 1);
  // 300 is 0x12C, and its low byte 0x2C is 44.
  EXPECT_EQ(pi[0].first, 300 % 256);  // stored in one byte as atoi's result would be
  EXPECT_STREQ(pi[0].text, "long");
  DeviceItem di[1] = {};
  stand_.Rule("TE,", kReply, req_Text("1,1,2,70000,short,"), 1);
  ASSERT_EQ(srv_GetDeviceItems(nullptr, "1", di, 1), 1);
  EXPECT_EQ(di[0].third, 70000u);
  // An empty long field counts like a missing one, and the short text is used.
  EXPECT_STREQ(di[0].text, "short");

  // The logger's name: at most 24 characters, emptied by any other result.
  char name[SRV_LOGGER_NAME_SIZE];
  // "1," with 25 letters and the NUL is 2 + 25 + 1 = 28 bytes; the name is still cut to 24
  // letters.
  stand_.Rule("NL,", kReply, req_Text("1," + std::string(25, 'n')), 1);  // fills the 28 bytes
  EXPECT_EQ(srv_GetLoggerName(nullptr, 1, name), 1);
  EXPECT_EQ(std::string(name), std::string(24, 'n'));
  stand_.Rule("NL,", kReply, "1,abc", 1);  // no NUL: only what arrived
  EXPECT_EQ(srv_GetLoggerName(nullptr, 1, name), 1);
  EXPECT_STREQ(name, "abc");
  // The buffer still holds "abc" from the call before, so the empty string below shows that the
  // call cleared it.
  EXPECT_EQ(srv_GetLoggerName(nullptr, 9, name), 0);
  EXPECT_STREQ(name, "");
}

TEST_F(ServerRequestsWithServer, ListsFallBackToTheTextFiles) {
  req_PutFile("DATPROC.TXT", "CALC1,FIRST,A-CA:10\n");
  req_PutFile("DEVCAP.TXT", "tarix,9,FROM FILE,AI:1\n");
  req_PutFile("LOGCAP.TXT", "a\nb\nc\n");
  // An error reply is a failed request like a missing server: the files stand in.
  stand_.Rule("IP,", kReply, req_Text("-1,5"));
  // Rules match by the beginning of a request, so this one covers QP, QE and QL. Without a count
  // it keeps answering.
  stand_.Rule("Q", kReply, req_Text("-1,5"));
  ProcessorInfo p[1];
  EXPECT_EQ(srv_GetProcessors(nullptr, "1", p, 1), 1);
  EXPECT_STREQ(p[0].name, "CALC1");
  EXPECT_EQ(srv_CountProcessors(nullptr), 1);
  EXPECT_EQ(srv_CountDevices(nullptr), 1);
  EXPECT_EQ(srv_CountLoggers(nullptr), 3);
  // One IP and three counts: the server was asked every time before a file was read.
  EXPECT_EQ(req_Log(stand_).size(), 4u);
  // So many devices that they would not fit one reply: the server is not asked.
  DeviceInfo d[2];
  EXPECT_EQ(srv_GetDevices(nullptr, "*,400", d, 2), 1);
  EXPECT_STREQ(d[0].printName, "FROM FILE");
  EXPECT_TRUE(req_Log(stand_).empty());
  // A reply that breaks the rules is no reason to read the files.
  stand_.Rule("IE,", kReply, req_Text("1,a,1"), 1);
  // 327 devices are still asked of the server, where 400 were not. The malformed reply gives -1
  // and 13 even though DEVCAP.TXT could have supplied a device.
  EXPECT_EQ(srv_GetDevices(nullptr, "*,327", d, 2), -1);
  EXPECT_EQ(errno, 13);
}

TEST_F(ServerRequestsWithServer, ValueReplies) {
  // RV: eight leading bytes, then per channel its state word and, for an analogue one, its value.
  const std::string head = std::string("3,") + std::string(6, '\0');
  // Channel 1 has state 0x80 and is followed by its float. Channel 2 has 0xA0, invalid, with no
  // value behind it; skipping four bytes for one would swallow the state word of channel 3.
  // Channel 3 has 0x01 and reads as 1.0 from the state word itself.
  const std::string full =
      head + req_Le32(0x80) + req_F32(1.5f) + req_Le32(0xA0) + req_Le32(0x01);
  stand_.Rule("RV,", kReply, full, 1);
  // Nine is sent by no reply here, so a 9 left afterwards means the channel was not written.
  float out[3] = {9, 9, 9};
  EXPECT_EQ(chan_RequestValues(nullptr, "AI", 1, 3, out), 0);
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[1], 9.0f);  // invalid: left as it was
  EXPECT_EQ(out[2], 1.0f);
  // A reply that ends early: the channels before are written.
  const std::string cuts[] = {head + req_Le32(0x00) + req_Le32(0x80) + req_F32(2.0f).substr(0, 3),
                              head + req_Le32(0x01), head.substr(0, 5)};
  // The first reply stops after three of the four bytes of channel 2's value, the second after one
  // state word of three, the last inside the eight leading bytes.
  for (const std::string& cut : cuts) {
    out[0] = out[1] = out[2] = 9;
    stand_.Rule("RV,", kReply, cut, 1);
    errno = 0;
    EXPECT_EQ(chan_RequestValues(nullptr, "AI", 1, 3, out), -1);
    EXPECT_EQ(errno, 13);
  }
  // From the last of the short replies, which broke off before any channel, so nothing was stored.
  EXPECT_EQ(out[0], 9.0f);
  stand_.Rule("RV,", kReply, req_Text("-1,87"), 1);
  EXPECT_EQ(chan_RequestValues(nullptr, "AI", 1, 3, out), -1);
  EXPECT_EQ(errno, 87);

  // FV stops at the first failure.
  req_Log(stand_);
  // The comma after AO1 keeps the rule from matching a tag such as AO10.
  stand_.Rule("FV,AO1,", kReply, req_Text("-1,5"), 1);
  const float v[2] = {1, 2};
  EXPECT_EQ(chan_ForceTagValues(nullptr, "AO", 1, 2, v), -1);
  EXPECT_EQ(errno, 5);
  // The request for AO2 was not sent after AO1 had failed; the log was emptied before the call so
  // that this count is its own.
  EXPECT_EQ(req_Log(stand_).size(), 1u);

  // TC: the values after the first comma, never read beyond the reply.
  uint32_t tc[3] = {};
  // Answers two requests with the same 15 bytes: "12," and three 4-byte values. Three values fit
  // exactly and the call returns the leading 12. Four would need 3 + 16 = 19 bytes, so the second
  // call fails with 13.
  stand_.Rule("TC,", kReply, "12," + req_Le32(7) + req_Le32(8) + req_Le32(0xFFFFFFFF), 2);
  EXPECT_EQ(srv_RequestTC(nullptr, "x", 3, tc), 12);
  EXPECT_EQ(tc[0], 7u);
  EXPECT_EQ(tc[2], 0xFFFFFFFFu);
  uint32_t more[4] = {};
  EXPECT_EQ(srv_RequestTC(nullptr, "x", 4, more), -1);
  EXPECT_EQ(errno, 13);

  // SE: the reply of at most size + 3 bytes into the caller's buffer.
  char se[16];
  // Size 10 allows 13 bytes: "0,", ten letters and the NUL. The eleventh letter below makes 14 and
  // fails with 234 although the 16-byte buffer has room, so the limit comes from the requested
  // size.
  uint32_t len = sizeof se;
  stand_.Rule("SE,", kReply, req_Text("0,abcdefghij"), 1);
  EXPECT_EQ(srv_RequestSE(nullptr, "N", 10, se, &len), 0);
  EXPECT_EQ(len, 13u);
  EXPECT_STREQ(se, "0,abcdefghij");
  len = sizeof se;
  stand_.Rule("SE,", kReply, req_Text("0,abcdefghijk"), 1);
  EXPECT_EQ(srv_RequestSE(nullptr, "N", 10, se, &len), -1);
  EXPECT_EQ(errno, 234);

  // CV: the reply in the caller's buffer, its length given back.
  char cv[8];
  len = sizeof cv;
  EXPECT_EQ(srv_RequestCV(nullptr, "abc", cv, &len), 0);
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(cv, "0,abc");
}

TEST_F(ServerRequestsWithServer, LoggerSuspensionAroundTheCommands) {
  const std::string dl = req_Text("DL,LOG_A," + user_), el = req_Text("EL,LOG_A," + user_);
  const std::string question =
      "Reconfigure Loggers|Do you wish to disable and re-enable loggers|36";
  // One of the two loggers is enabled.
  LoggerItem trend = {};
  snprintf(trend.name, sizeof trend.name, "Trend");
  // Leaves LOG_A as the one enabled logger. Disabled loggers are passed over by both suspension
  // and resumption, so the sequences below contain one DL and one EL at most.
  ASSERT_EQ(srv_DisableLogger(nullptr, &trend), 0);
  req_Log(stand_);

  // Switched off (missing): only the command.
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM"), 0);
  EXPECT_EQ(req_Log(stand_), (std::vector<std::string>{req_Text("CP,ALARM,C")}));
  EXPECT_TRUE(ReqBox::asked.empty());

  req_PutSwitch("ReconfigureLoggers", "on");
  ReqBox::answers = {IDYES};
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'c', "ALARM"), 0);
  // QL supplies the 2 that TL then asks for, the enabled logger is disabled, and the command goes
  // out before that logger is enabled again.
  EXPECT_EQ(req_Log(stand_), (std::vector<std::string>{req_Text("QL"), req_Text("TL,*,2"), dl,
                                                        req_Text("CP,ALARM,C"), el}));
  EXPECT_EQ(ReqBox::asked, std::vector<std::string>{question});

  // Declined: nothing is disabled, and the listed logger is enabled again all the same.
  ReqBox::answers = {IDNO};
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'T', "ALARM"), 0);
  EXPECT_EQ(req_Log(stand_), (std::vector<std::string>{req_Text("QL"), req_Text("TL,*,2"),
                                                        req_Text("CP,ALARM,T"), el}));
  // A device's C is wrapped; its R and a processor's R are not.
  ReqBox::answers = {IDYES};
  EXPECT_EQ(srv_ControlDevice(nullptr, 'C', "DOVU1"), 0);
  EXPECT_EQ(req_Log(stand_), (std::vector<std::string>{req_Text("QL"), req_Text("TL,*,2"), dl,
                                                        req_Text("CE,DOVU1,C"), el}));
  EXPECT_EQ(srv_ControlDevice(nullptr, 'R', "DOVU1"), 0);
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'R', "ALARM"), 0);
  EXPECT_EQ(srv_ControlProcessor(nullptr, 302, "ALARM"), 0);
  // Three commands and nothing else: neither the letter R nor the numeric code 302 starts a
  // suspension.
  EXPECT_EQ(req_Log(stand_).size(), 3u);

  // The command's own failure is its result; the loggers are enabled again.
  ReqBox::answers = {IDYES};
  errno = 0;
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "NOBODY"), -1);
  // The 2 belongs to the failed command and must survive the EL request that follows it.
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(req_Log(stand_).back(), el);

  // A failed disable stops before the command.
  stand_.Rule("DL,", kReply, req_Text("-1,5"), 1);
  ReqBox::answers = {IDYES};
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM"), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(req_Log(stand_), (std::vector<std::string>{req_Text("QL"), req_Text("TL,*,2"), dl}));
  // The failed suspension sent no EL of its own. This call and the emptied log give the next cases
  // a fresh start.
  EXPECT_EQ(srv_ResumeLoggers(nullptr), 0);
  req_Log(stand_);

  // No loggers: nothing to suspend, and the command goes out.
  stand_.Rule("QL", kReply, req_Text("0"), 1);
  ReqBox::asked.clear();
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM"), 0);
  EXPECT_EQ(req_Log(stand_), (std::vector<std::string>{req_Text("QL"), req_Text("CP,ALARM,C")}));
  EXPECT_TRUE(ReqBox::asked.empty());
  // More loggers than the list holds, or a failed list: the command is not sent.
  stand_.Rule("QL", kReply, req_Text("2001"), 1);
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM"), -1);
  stand_.Rule("QL", kReply, req_Text("-3"), 1);
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM"), -1);
  EXPECT_EQ(errno, 13);
  stand_.Rule("TL,", kReply, req_Text("-1,8"), 1);
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM"), -1);
  EXPECT_EQ(errno, 8);
  auto log = req_Log(stand_);
  // Covers all three failed attempts since the last req_Log: too many loggers, a bad count and a
  // failed list.
  EXPECT_EQ(std::count(log.begin(), log.end(), req_Text("CP,ALARM,C")), 0);
}

TEST_F(ServerRequestsWithServer, SuspensionListsTheLoggersItGot) {
  req_PutSwitch("ReconfigureLoggers", "ON");
  // Declined: both listed loggers stay in the list.
  ReqBox::answers = {IDNO};
  EXPECT_EQ(srv_SuspendLoggers(nullptr), 0);
  // The next list is shorter than the count: only what it listed is enabled again.
  stand_.Rule("TL,", kReply, req_Text("2,LOG_A,1,1,0,0,x"), 1);
  ReqBox::answers = {IDNO};
  // The second suspension has to replace the list left by the first. If it added to it, the resume
  // below would also enable Trend.
  EXPECT_EQ(srv_SuspendLoggers(nullptr), 0);
  req_Log(stand_);
  EXPECT_EQ(srv_ResumeLoggers(nullptr), 0);
  EXPECT_EQ(req_Log(stand_), std::vector<std::string>{req_Text("EL,LOG_A," + user_)});
  EXPECT_EQ(srv_ResumeLoggers(nullptr), 0);  // emptied
  EXPECT_TRUE(req_Log(stand_).empty());
}

TEST_F(ServerRequestsWithServer, HeadlessQuestionIsAnsweredNo) {
  ReqLogSink sink;
  ASSERT_TRUE(sink.bound());
  os_SetMessageBoxHandler(nullptr);
  req_PutSwitch("ReconfigureLoggers", "ON");
  EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM"), 0);
  EXPECT_EQ(req_Log(stand_),
            (std::vector<std::string>{req_Text("QL"), req_Text("TL,*,2"), req_Text("CP,ALARM,C"),
                                      req_Text("EL,LOG_A," + user_), req_Text("EL,Trend," + user_)}));
  EXPECT_NE(sink.Find("Reconfigure Loggers: \"Do you wish to disable and re-enable loggers\""), "");
}

TEST_F(ServerRequestsWithServer, TwoThreadsWithWrappedCommands) {
  // The suspension list is one: the two commands' suspensions do not mix.
  req_PutSwitch("ReconfigureLoggers", "ON");
  // One answer for each command. ReqBox has no lock of its own, so the two questions must not be
  // asked at the same time.
  ReqBox::answers = {IDYES, IDYES};
  std::thread a([] { EXPECT_EQ(srv_ControlProcessor(nullptr, 'C', "ALARM"), 0); });
  std::thread b([] { EXPECT_EQ(srv_ControlDevice(nullptr, 'C', "DOVU1"), 0); });
  a.join();
  b.join();
  auto log = req_Log(stand_);
  // Two commands of seven requests each; the checks below index up to 13, so a shorter log must
  // stop the test here.
  ASSERT_EQ(log.size(), 14u);
  // Each command's seven requests run together: QL, TL, two DL, the command, two EL.
  std::vector<std::string> commands;
  for (size_t start : {0u, 7u}) {
    EXPECT_EQ(log[start], req_Text("QL"));
    EXPECT_EQ(log[start + 1], req_Text("TL,*,2"));
    EXPECT_EQ(log[start + 2].substr(0, 3), "DL,");
    EXPECT_EQ(log[start + 3].substr(0, 3), "DL,");
    commands.push_back(log[start + 4]);
    EXPECT_EQ(log[start + 5].substr(0, 3), "EL,");
    EXPECT_EQ(log[start + 6].substr(0, 3), "EL,");
  }
  // Which thread goes first is not fixed, so the commands are sorted before they are compared.
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{req_Text("CE,DOVU1,C"), req_Text("CP,ALARM,C")}));
}

TEST_F(ServerRequestsWithServer, Windows9xChunkedListReply) {
  stand_.Stop();
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  // Makes sure the override took effect; otherwise the test could pass over the ordinary
  // connection without any chunks.
  ASSERT_EQ(os_PlatformId(), OS_PLATFORM_WIN9X);
  StandIn nine;
  ASSERT_TRUE(nine.Start({"--mailslots"}));
  // 200 item records make a reply of several chunks.
  std::string reply = "200,";
  // Entries look like "27,1," and forty letters b, since 27 % 26 is 1. All 200 with their
  // separators, the leading "200," and the NUL make 9294 bytes.
  for (int i = 0; i < 200; ++i)
    reply += (i ? ";" : "") + std::to_string(i) + ",1," + std::string(40, 'a' + i % 26);
  nine.Rule("TP,", kReply, req_Text(reply), 1);
  std::vector<ProcessorItem> items(200);
  EXPECT_EQ(srv_GetProcessorItems(nullptr, "*,200", items.data(), 200), 200);
  EXPECT_EQ(items[199].first, 199);
  // 199 % 26 is 17, so the last entry consists of the letter r, cut from 40 to 30. It is right
  // only if the chunks were joined in order and none was lost.
  EXPECT_EQ(std::string(items[199].text), std::string(30, 'a' + 199 % 26));
  auto log = nine.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].connection, 0u);
  EXPECT_EQ(log[0].bytes, req_Text("TP,*,200"));
  EXPECT_EQ(log[0].pid, os_ProcessId());
  // The stand-in logs the transfer once it read the last acknowledgement, which may be after
  // the client returned.
  std::vector<StandChunks> chunks;
  // Looks again every 10 ms, up to 1000 times, and stops as soon as a transfer is logged. If none
  // appears in about 10 s the ASSERT below fails.
  for (int i = 0; i < 1000 && (chunks = nine.Chunks()).empty(); ++i) usleep(10000);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].complete);
  EXPECT_GE(chunks[0].sizes.size(), 3u);
}

}  // namespace

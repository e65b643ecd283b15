#include "framework/suitetext/textcfg.h"
#include "support/testenv.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string Write(const std::string& name, const std::string& text) {
  std::string path = test_Root() + "/" + name;
  test_WriteFile(path, text);
  return path;
}

// Room for 9 fields, the same number that is passed as the limit to the read calls, so the reader
// cannot write past either array.
struct Fields {
  char* f[9];
  int col[9];
  int n;
};

// All data lines of a file as field lists joined by '|', through the given reader.
std::vector<std::string> ReadAll(int (*read)(char**, int*, int), int max = 9) {
  std::vector<std::string> out;
  char* f[9];
  int col[9];
  int n;
  // A read gives the number of fields, which is at least 1 for a data line. Both the end of the
  // file (0) and a failure (-1) leave the loop, and the check after it tells them apart.
  while ((n = read(f, col, max)) > 0) {
    std::string s;
    // The separator keeps empty fields visible: "D,,E" becomes "D||E" and "F," becomes "F|".
    for (int i = 0; i < n; ++i) s += (i ? "|" : "") + std::string(f[i]);
    out.push_back(s);
  }
  EXPECT_EQ(n, 0);
  return out;
}

}  // namespace

TEST(TextReader, SkipsCommentsAndBlanksAndRewinds) {
  std::string path = Write("DATPROC.TXT", "* processors\n\n  *ALARM,X\nCALC1,CALC\n \t\nALARM ,X\n");
  ASSERT_EQ(txt_Open(path.c_str()), 2);
  // The line number is 0 before the first read and again after the end was reported; -1 means that
  // no file is open.
  EXPECT_EQ(txt_GetLineNumber(), 0);
  EXPECT_STREQ(txt_GetPath(), path.c_str());
  Fields a;
  a.n = txt_ReadFields(a.f, a.col, 9);
  ASSERT_EQ(a.n, 2);
  EXPECT_EQ(txt_GetLineNumber(), 4);
  EXPECT_STREQ(a.f[0], "CALC1");
  EXPECT_STREQ(txt_GetLine(), "CALC1,CALC");  // the unsplit copy
  a.n = txt_ReadFields(a.f, a.col, 9);
  ASSERT_EQ(a.n, 2);
  EXPECT_STREQ(a.f[0], "ALARM ");  // fields are not trimmed
  EXPECT_EQ(txt_GetLineNumber(), 6);
  // Reporting the end also rewinds, so a second pass needs no new open. A caller that goes on
  // reading after the 0 gets the first data line again.
  EXPECT_EQ(txt_ReadFields(a.f, a.col, 9), 0);
  EXPECT_EQ(txt_GetLineNumber(), 0);
  // Rewound: the first data line again, counted from the start.
  EXPECT_EQ(txt_NextRecord(), 1);
  EXPECT_STREQ(txt_GetLine(), "CALC1,CALC");
  EXPECT_EQ(txt_GetLineNumber(), 4);
  txt_Close();
  // After closing, the number getter and the read calls give -1 and the text getters give null, so
  // a caller must copy the texts it still needs beforehand.
  EXPECT_EQ(txt_GetLineNumber(), -1);
  EXPECT_EQ(txt_GetLine(), nullptr);
  EXPECT_EQ(txt_GetError(), nullptr);
  EXPECT_EQ(txt_NextRecord(), -1);
  EXPECT_EQ(txt_ReadFields(a.f, a.col, 9), -1);
  txt_Close();  // nothing open: nothing happens
}

// LF, CRLF and a last line without a line end must all give the same three records. The empty CRLF
// line in the second file has to count as blank, otherwise the open would return 4.
TEST(TextReader, LineEndsGiveTheSameFields) {
  const std::vector<std::string> want = {"A|B|C", "D||E", "F|"};
  struct Case { const char* name; const char* text; };
  const Case cases[] = {
      {"lf.txt", "A,B,C\nD,,E\nF,\n"},
      {"crlf.txt", "A,B,C\r\nD,,E\r\n\r\nF,\r\n"},
      {"nolast.txt", "A,B,C\nD,,E\nF,"},
      {"nolastcr.txt", "A,B,C\r\nD,,E\r\nF,\r\n"},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.name, c.text);
    ASSERT_EQ(txt_Open(path.c_str()), 3) << c.name;
    EXPECT_EQ(ReadAll(txt_ReadFields), want) << c.name;
    txt_Close();
  }
  // A CR not before LF stays part of the line.
  std::string path = Write("cr.txt", "A\rB\n");
  ASSERT_EQ(txt_Open(path.c_str()), 1);
  EXPECT_EQ(ReadAll(txt_ReadFields), std::vector<std::string>{"A\rB"});
  txt_Close();
}

TEST(TextReader, LongLinesAreReadInPieces) {
  // A piece holds at most 499 characters, so 1200 splits into 499 + 499 + 202. The letters at 0,
  // 499 and 998 are the first characters of these pieces and show that none is lost or read twice
  // at a cut.
  std::string l1200(1200, 'x');
  l1200[0] = 'a';
  l1200[499] = 'b';
  l1200[998] = 'c';
  std::string l499(499, 'y');
  std::string path = Write("long.txt", l1200 + "\r\n" + l499 + "\r\nlast\n");
  ASSERT_EQ(txt_Open(path.c_str()), 5);
  struct Piece { size_t len; char first; int line; };
  // Line numbers count pieces, not lines of the file: the row of y is the second line but gets
  // number 4. Its length is exactly 499, and the CRLF behind it must not yield an extra empty
  // piece, which keeps the total at 3 + 1 + 1 = 5.
  const Piece pieces[] = {{499, 'a', 1}, {499, 'b', 2}, {202, 'c', 3}, {499, 'y', 4}, {4, 'l', 5}};
  for (const Piece& p : pieces) {
    ASSERT_EQ(txt_NextRecord(), 1);
    EXPECT_EQ(strlen(txt_GetLine()), p.len);
    EXPECT_EQ(txt_GetLine()[0], p.first);
    EXPECT_EQ(txt_GetLineNumber(), p.line);
  }
  EXPECT_EQ(txt_NextRecord(), 0);
  txt_Close();
}

TEST(TextReader, NulBytesAndOpenFailures) {
  // The length 10 is given because the literal would otherwise end at its first NUL. In the second
  // line the text ends at the NUL behind the comma, so the Y is dropped and the second field is
  // empty.
  std::string path = Write("nul.txt", std::string("\0abc\nX,\0Y\n", 10));
  ASSERT_EQ(txt_Open(path.c_str()), 1);  // a line starting with NUL reads as empty
  EXPECT_EQ(ReadAll(txt_ReadFields), std::vector<std::string>{"X|"});
  txt_Close();

  // Cleared first, so that the value checked below must come from this open. Failed opens also
  // leave no path and nothing to read.
  errno = 0;
  EXPECT_EQ(txt_Open((test_Root() + "/missing.txt").c_str()), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(txt_GetPath(), nullptr);
  EXPECT_EQ(txt_NextRecord(), -1);
  // A path that would have to be cut is refused, never shortened into another file.
  std::string name(300, 'n');
  EXPECT_EQ(txt_Open(("/tmp/" + name).c_str()), -1);
  EXPECT_EQ(errno, 206);
  EXPECT_EQ(txt_Open(test_Root().c_str()), -1);  // a folder
  EXPECT_EQ(errno, 5);
  // A FIFO is refused without waiting for a writer; one still waiting after a generous bound is
  // let go by the FIFO's other end.
  std::string fifo = test_Root() + "/fifo.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  std::atomic<bool> done{false};
  int rc = 0, err = 0;
  // Opening a FIFO for reading normally blocks until a writer comes, so the call runs in a thread
  // of its own and cannot hang the test. errno is per thread and the close may change it, hence
  // the copy taken right after the open.
  std::thread opener([&] {
    rc = txt_Open(fifo.c_str());
    err = errno;
    txt_Close();
    done = true;
  });
  // Waits at most 2000 times 10 ms, about 20 seconds, and ends early once the thread is done.
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool held = !done;
  // A non-blocking open for writing succeeds when a reader is waiting and wakes that reader.
  // Without it the join below would never return.
  if (held) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  // rc and err are plain integers; they may be read only after the join, which orders the thread's
  // writes before these reads.
  opener.join();
  EXPECT_FALSE(held);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, 5);
}

TEST(TextReader, RelativeNamesUseTheCurrentFolder) {
  std::string dir = test_Root() + "/CURRENT_CONFIG";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  test_WriteFile(dir + "/LOGCAP.TXT", "hist\n");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ASSERT_EQ(txt_Open("LOGCAP.TXT"), 1);
  char cwd[4096];
  // The expected path is built from getcwd and not from dir, because getcwd gives the resolved
  // name, which differs when the test root is reached through a symbolic link.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(txt_GetPath()), std::string(cwd) + "/LOGCAP.TXT");
  txt_Close();
}

// Every file is open in two threads at once: thread t reads file t through one instance and file
// (t + 1) % 4 through the other, so thread 3 wraps round to file 0. A line buffer or position
// shared between threads or instances would show up as a wrong prefix, index or line number.
TEST(TextReader, ThreadsAndInstancesHaveTheirOwnFiles) {
  const int kThreads = 4, kLines = 300;
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    std::string text;
    for (int i = 0; i < kLines; ++i) text += "T" + std::to_string(t) + "," + std::to_string(i) + "\n";
    paths.push_back(Write("t" + std::to_string(t) + ".txt", text));
  }
  // Starts at -1, so a thread that never stored its result fails the check for 0. Each thread
  // writes just its own element, which needs no lock.
  std::vector<int> bad(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int errors = 0;
      // Each thread uses both instances at once, on two different files.
      if (txt_Open(paths[t].c_str()) != kLines) ++errors;
      if (txt_ExtOpen(paths[(t + 1) % kThreads].c_str()) != kLines) ++errors;
      // The rounds work without reopening because the 0 read at the end of each one rewinds both
      // files.
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kLines; ++i) {
          char* f[3];
          int col[3];
          // The second field starts at column 3, behind "T", one digit and the comma; this holds
          // while there are at most 10 threads.
          if (txt_ReadFields(f, col, 3) != 2 || std::string(f[0]) != "T" + std::to_string(t) ||
              std::stoi(f[1]) != i || col[1] != 3 || txt_GetLineNumber() != i + 1)
            ++errors;
          if (txt_ExtReadFields(f, nullptr, 3) != 2 ||
              std::string(f[0]) != "T" + std::to_string((t + 1) % kThreads) || std::stoi(f[1]) != i)
            ++errors;
        }
        char* f[3];
        if (txt_ReadFields(f, nullptr, 3) != 0 || txt_ExtReadFields(f, nullptr, 3) != 0) ++errors;
      }
      txt_ExtClose();
      // Closing the extension instance must leave the other one open: that one still answers 0,
      // its number after the rewind, and not -1.
      if (txt_ExtNextRecord() != -1 || txt_GetLineNumber() != 0) ++errors;
      txt_Close();
      bad[t] = errors;
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_EQ(txt_GetPath(), nullptr);  // the main thread opened nothing
}

TEST(TextReader, SplitFields) {
  struct Case { const char* line; int max; int n; const char* joined; std::vector<int> cols; };
  // Columns are offsets into the unsplit line. In "A,,B" the commas stand at 1 and 2, so the
  // fields start at 0, 2 and 3; in " x , y " the comma at 3 puts the second field at 4. An empty
  // line is one empty field, while a limit of 0 or less gives none.
  const Case cases[] = {
      {"A,,B", 9, 3, "A||B", {0, 2, 3}},
      {"A,", 9, 2, "A|", {0, 2}},
      {"", 9, 1, "", {0}},
      {",", 9, 2, "|", {0, 1}},
      {"a,b,c,d", 2, 2, "a|b", {0, 2}},  // the rest after the last field's comma is ignored
      {"a,b", 0, 0, "", {}},
      {"a,b", -1, 0, "", {}},
      {" x , y ", 9, 2, " x | y ", {0, 4}},
  };
  for (const Case& c : cases) {
    char line[64];
    // The splitter takes a writable line, so the literal is copied first; the fields it returns
    // are pieces of this buffer.
    strcpy(line, c.line);
    char* f[9];
    int col[9];
    int n = txt_SplitFields(line, f, col, c.max);
    ASSERT_EQ(n, c.n) << c.line;
    std::string joined;
    for (int i = 0; i < n; ++i) joined += (i ? "|" : "") + std::string(f[i]);
    EXPECT_EQ(joined, c.joined) << c.line;
    EXPECT_EQ(std::vector<int>(col, col + n), c.cols) << c.line;
  }
  char line[] = "p,q";
  char* f[2];
  // The column array may be null when the caller has no use for the offsets.
  EXPECT_EQ(txt_SplitFields(line, f, nullptr, 2), 2);
}

namespace {

// Parses each data line of a file with the given parser into an array, as a caller filling a
// table does; returns the parser's results and keeps the error text of the last rejection.
template <typename Rec, typename Parse>
std::vector<int> ParseFile(const std::string& text, std::vector<Rec>& recs, Parse parse,
                           std::string* error = nullptr) {
  std::string path = Write("parse.txt", text);
  int lines = txt_Open(path.c_str());
  EXPECT_GE(lines, 0);
  // Sized once from the count that the open returned, so the table does not move while parsing.
  // Each data line takes at most one slot, so used stays within it.
  recs.assign(static_cast<size_t>(lines > 0 ? lines : 0), Rec{});
  std::vector<int> rcs;
  size_t used = 0;
  char* f[9];
  int col[9];
  int n;
  while ((n = txt_ReadFields(f, col, 9)) > 0) {
    // The last argument is the start of the table; the records from there up to the slot being
    // filled are the accepted ones that a new line is compared with.
    int rc = parse(&recs[used], f, col, n, recs.data());
    rcs.push_back(rc);
    // Only an accepted line moves on to the next slot. A rejected one leaves its slot to the
    // following line, so its names do not count as duplicates later.
    if (rc == 1) ++used;
    else if (error) *error = txt_GetError();
  }
  recs.resize(used);
  txt_Close();
  return rcs;
}

// An error text consists of the path, a line with the number and the message between asterisks,
// the data line with > and < around the faulty part, and a closing error line. If the frame is not
// found the result is "?" and the whole text, so the failed comparison shows what came.
std::string Marked(const std::string& error) {
  // The line part of an error text: between the message line and "\nError".
  size_t start = error.find("****\n");
  size_t end = error.rfind("\nError : 1\n");
  if (start == std::string::npos || end == std::string::npos) return "?" + error;
  return error.substr(start + 5, end - start - 5);
}

// Cuts out the words between ": **** " and " ****"; the 7 is the length of the opening mark.
std::string Message(const std::string& error) {
  size_t a = error.find(": **** "), b = error.find(" ****\n");
  return a == std::string::npos || b == std::string::npos ? "?" + error : error.substr(a + 7, b - a - 7);
}

}  // namespace

TEST(TextConfig, ProcessorLines) {
  // One input line with either the expected record or the expected message and marked line. The
  // last five values of an accepted row are the two prefix characters, the count, the run flag and
  // the type.
  struct Case {
    const char* line;
    const char* message = nullptr;  // nullptr: accepted
    const char* marked = nullptr;
    const char* name = nullptr;
    const char* print = nullptr;
    char p0 = 0, p1 = 0;
    int count = 0, run = 0, type = 0;
  };
  // Limits are tried on both sides: 1 to 62500 channels, and 2 to 1000 queue entries for ALARM,
  // where an empty count with run means 256 and a count without run is dropped. "ALARM " with a
  // trailing blank is not ALARM, so its third field is read as a channel range. The type depends
  // on the name as well as the letter: D gives 2 for USERA but 3 for P1, and MODBUS1 takes an x
  // that CALC1 may not have.
  const Case cases[] = {
      {"CALC1", nullptr, nullptr, "CALC1", "CALC1", 0, 0, 0, 0, 0},
      {"calc1,my calc", nullptr, nullptr, "CALC1", "MY CALC", 0, 0, 0, 0, 0},
      {"ALARM,ALARM PROCESSOR,500,run", nullptr, nullptr, "ALARM", "ALARM PROCESSOR", 0, 0, 500, 1, 0},
      {"ALARM,ALARM,,run", nullptr, nullptr, "ALARM", "ALARM", 0, 0, 256, 1, 0},
      {"alarm,ALARM,,RUN", nullptr, nullptr, "ALARM", "ALARM", 0, 0, 256, 1, 0},
      {"ALARM,ALARM,7", nullptr, nullptr, "ALARM", "ALARM", 0, 0, 0, 0, 0},
      {"ALARM,ALARM,1,run", "invalid number of alarm queue entries", "ALARM,ALARM,>1<,run"},
      {"ALARM,ALARM,1001,run", "invalid number of alarm queue entries", "ALARM,ALARM,>1001<,run"},
      {"ALARM,ALARM,x,run", "invalid number of alarm queue entries", "ALARM,ALARM,>x<,run"},
      {"ALARM,ALARM,2,run", nullptr, nullptr, "ALARM", "ALARM", 0, 0, 2, 1, 0},
      {"ALARM ,X,A-AB:5", nullptr, nullptr, "ALARM ", "X", 'A', 'B', 5, 0, 2},
      {"USERA,MY CALC,D-UA:20", nullptr, nullptr, "USERA", "MY CALC", 'U', 'A', 20, 0, 2},
      {"MODBUS1,PLC LINK,x-MB:100,run", nullptr, nullptr, "MODBUS1", "PLC LINK", 'M', 'B', 100, 1, 6},
      {"P1,P,A-ABC:10", nullptr, nullptr, "P1", "P", 'A', 'B', 10, 0, 2},
      {"P1,P,d-X:62500,Run", nullptr, nullptr, "P1", "P", 'X', 0, 62500, 1, 3},
      // Without '-' the type is digital and the prefix still the third and fourth characters.
      {"P1,P,DXY:3", nullptr, nullptr, "P1", "P", 'Y', 0, 3, 0, 3},
      {"P1,P,DQ:3", "invalid channel prefix", "P1,P,>DQ:3<"},
      {"P1,P,,runx", nullptr, nullptr, "P1", "P", 0, 0, 0, 0, 0},
      {"P1,P,A-X:0", "invalid number of channels", "P1,P,>A-X:0<"},
      {"P1,P,A-X:62501", "invalid number of channels", "P1,P,>A-X:62501<"},
      {"P1,P,A-X", "invalid number of channels", "P1,P,>A-X<"},
      {"P1,P,A-1X:5", "invalid channel prefix", "P1,P,>A-1X:5<"},
      {"P1,P,A-", "invalid channel prefix", "P1,P,>A-<"},  // short field: nothing read beyond it
      {"P1,P,D", "invalid channel prefix", "P1,P,>D<"},
      {"CALC1,CALCULATOR,X-AB:5", "channel type must be A or D", "CALC1,CALCULATOR,>X-AB:5<"},
      {"ABCDEFGHI", "processor name too long", ">ABCDEFGHI<"},
      {"ABCDEFGH,1234567890123456789012345", "processor print name too long",
       "ABCDEFGH,>1234567890123456789012345<"},
      {",X", "no processor name specified", ",X"},
  };
  for (const Case& c : cases) {
    std::vector<ProcessorInfo> recs;
    std::string error;
    // Each case is parsed as a file of its own, so no row can be a duplicate of an earlier one.
    std::vector<int> rcs = ParseFile(std::string(c.line) + "\n", recs, cfg_ParseProcessorLine, &error);
    ASSERT_EQ(rcs.size(), 1u) << c.line;
    if (!c.message) {
      ASSERT_EQ(rcs[0], 1) << c.line << ": " << error;
      const ProcessorInfo& r = recs[0];
      EXPECT_STREQ(r.name, c.name) << c.line;
      EXPECT_STREQ(r.printName, c.print) << c.line;
      EXPECT_EQ(r.prefix[0], c.p0) << c.line;
      EXPECT_EQ(r.prefix[1], c.p1) << c.line;
      EXPECT_EQ(r.count, c.count) << c.line;
      EXPECT_EQ(r.run, c.run) << c.line;
      EXPECT_EQ(r.type, c.type) << c.line;
    } else {
      EXPECT_EQ(rcs[0], -2) << c.line;
      EXPECT_EQ(Message(error), c.message) << c.line;
      EXPECT_EQ(Marked(error), c.marked) << c.line;
    }
  }
}

TEST(TextConfig, ProcessorDuplicatesAndWholeErrorTexts) {
  std::vector<ProcessorInfo> recs;
  std::string error;
  std::vector<int> rcs = ParseFile(
      "* list\nCALC1,CALCULATOR\nUSERA,CALC1\ncalc1,OTHER\nCALC2,calculator\nCALC3\nCALC3,X\n",
      recs, cfg_ParseProcessorLine, &error);
  // The third line repeats CALC1 in lower case and the fourth repeats the print name CALCULATOR.
  // USERA may print as CALC1, since names are compared with names and print names with print
  // names.
  EXPECT_EQ(rcs, (std::vector<int>{1, 1, -2, -2, 1, -2}));
  ASSERT_EQ(recs.size(), 3u);
  // The whole text for the last rejection: the duplicate name, marked in field 1.
  std::string path = test_Root() + "/parse.txt";
  EXPECT_EQ(error, "Can't Parse " + path + "\nLine 7 : **** duplicate processor name ****\n>CALC3<,X" +
                       "\nError : 1\n");

  // A print name taken from the name is marked in field 1.
  rcs = ParseFile("A,B\nB\n", recs, cfg_ParseProcessorLine, &error);
  // The second line has no print name and takes its name B, which is already the print name of A.
  EXPECT_EQ(rcs, (std::vector<int>{1, -2}));
  EXPECT_EQ(Message(error), "duplicate processor print name");
  EXPECT_EQ(Marked(error), ">B<");
  rcs = ParseFile("A,B\nC,b\n", recs, cfg_ParseProcessorLine, &error);
  EXPECT_EQ(Marked(error), "C,>b<");  // compared upper-cased, shown as written

  // An unmarked error shows the whole line.
  rcs = ParseFile("\n\n,PRINT,A-AB:1\n", recs, cfg_ParseProcessorLine, &error);
  EXPECT_EQ(error, "Can't Parse " + path + "\nLine 3 : **** no processor name specified ****\n" +
                       ",PRINT,A-AB:1\nError : 1\n");
}

TEST(TextConfig, DeviceLines) {
  struct Case {
    const char* line;
    const char* message = nullptr;
    const char* marked = nullptr;
    const char* ident = nullptr;
    int number = 0;
    const char* ranges = nullptr;  // "AI16 DI8" of the filled ranges
  };
  // Range fields without a colon, such as x, are skipped, and AIX is cut to AI. Q:1 is the tenth
  // field and is never seen, as only 9 are read. Three characters of the number are used: 099x
  // gives 99, and 1000 gives 100, which is refused. Empty range fields are enough for a line to
  // pass, but a line that ends after the print name is refused.
  const Case cases[] = {
      {"TARIX,1,DOVU CONTROLLER,AI:16,DI:8,AO:8,DO:8", nullptr, nullptr, "TARIX_1", 1, "AI16 DI8 AO8 DO8"},
      {"tarix,12,t,,", nullptr, nullptr, "TARIX_12", 12, ""},
      {"D,1,T,x,AIX:5,B:62500,,,,Q:1", nullptr, nullptr, "D_1", 1, "AI5 B62500"},
      {"D, 7,T,A:1", nullptr, nullptr, "D_7", 7, "A1"},
      {"D,1000,T,A:1", "invalid device number", "D,>1000<,T,A:1"},  // reads as 100
      {"D,099x,T,A:1", nullptr, nullptr, "D_99", 99, "A1"},
      {"TARIX,0,T,AI:1", "invalid device number", "TARIX,>0<,T,AI:1"},
      {"TARIX,x,T,AI:1", "invalid device number", "TARIX,>x<,T,AI:1"},
      {"TARIX,1,T", "no channel range(s) defined", "TARIX,1,T"},
      {"TARIX,,T,AI:1", "no device number specified", "TARIX,,T,AI:1"},
      {"TARIX,1,,AI:1", "no print name specified", "TARIX,1,,AI:1"},
      {",1,T,AI:1", "no device name specified", ",1,T,AI:1"},
      {"ABCDEFGHI,1,T,AI:1", "device name too long", ">ABCDEFGHI<,1,T,AI:1"},
      {"D,1,1234567890123456789012345,A:1", "print name too long",
       "D,1,>1234567890123456789012345<,A:1"},
      {"D,1,T,AI:0", "invalid number of channels", "D,1,T,>AI:0<"},
      {"D,1,T,AI:16,:4", "invalid channel prefix", "D,1,T,AI:16,>:4<"},
      {"D,1,T,1A:4", "invalid channel prefix", "D,1,T,>1A:4<"},
  };
  for (const Case& c : cases) {
    std::vector<DeviceInfo> recs;
    std::string error;
    std::vector<int> rcs = ParseFile(std::string(c.line) + "\n", recs, cfg_ParseDeviceLine, &error);
    ASSERT_EQ(rcs.size(), 1u) << c.line;
    if (!c.message) {
      ASSERT_EQ(rcs[0], 1) << c.line << ": " << error;
      EXPECT_STREQ(recs[0].identifier, c.ident) << c.line;
      EXPECT_EQ(recs[0].number, c.number) << c.line;
      std::string ranges;
      for (const ChannelRange& r : recs[0].ranges) {
        // Slots that no field filled stay zero and are left out, so the text lists the ranges in
        // order without gaps.
        if (r.prefix[0] == 0 && r.count == 0) continue;
        // A one-letter prefix has 0 as its second character. The length is worked out from that,
        // so no terminator is needed behind two letters.
        ranges += (ranges.empty() ? "" : " ") + std::string(r.prefix, r.prefix[1] ? 2 : 1) +
                  std::to_string(r.count);
      }
      EXPECT_EQ(ranges, c.ranges) << c.line;
    } else {
      EXPECT_EQ(rcs[0], -2) << c.line;
      EXPECT_EQ(Message(error), c.message) << c.line;
      EXPECT_EQ(Marked(error), c.marked) << c.line;
    }
  }
  std::vector<DeviceInfo> recs;
  std::string error;
  std::vector<int> rcs = ParseFile(
      "TARIX,1,DOVU,AI:1\nTARIX,1,OTHER,AI:1\ntarix,1,OTHER,AI:1\nTARIX,2,other,AI:1\n", recs,
      cfg_ParseDeviceLine, &error);
  // The second line repeats TARIX with number 1. The third passes because driver names are
  // compared as written, and because OTHER was never stored by the rejected line. The fourth fails
  // since print names are compared without regard to case.
  EXPECT_EQ(rcs, (std::vector<int>{1, -2, 1, -2}));
  EXPECT_EQ(Message(error), "duplicate print name");
  EXPECT_EQ(Marked(error), "TARIX,2,>other<,AI:1");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_STREQ(recs[1].name, "tarix");  // the name as written
  EXPECT_STREQ(recs[1].identifier, "TARIX_1");
  // Numbers are compared by value, so 01 and 1 collide. The mark spans both fields, as the pair is
  // what must be unique.
  rcs = ParseFile("TARIX,01,A,AI:1\nTARIX,1,B,AI:1\n", recs, cfg_ParseDeviceLine, &error);
  EXPECT_EQ(Message(error), "duplicate device name and number");
  EXPECT_EQ(Marked(error), ">TARIX,1<,B,AI:1");
}

TEST(TextConfig, LoggerLines) {
  struct Case { const char* line; int rc; const char* want; };
  // Names come back in lower case. Eight characters, as in Trend_01, still fit and nine do not.
  const Case cases[] = {
      {"HIST", 1, "hist"},
      {"Trend_01", 1, "trend_01"},
      {"ABCDEFGHI", -2, "logger type name too long"},
      {",x", -2, "no logger name specified"},
  };
  for (const Case& c : cases) {
    // A plain char array cannot be a vector element, so std::array holds the name, and the lambda
    // below passes its data on as the character pointers that the parser takes.
    std::vector<std::array<char, LOGGER_TYPE_SIZE>> recs;
    std::string error;
    std::vector<int> rcs = ParseFile(
        std::string(c.line) + "\n", recs,
        [](std::array<char, LOGGER_TYPE_SIZE>* r, char** f, const int* col, int n,
           std::array<char, LOGGER_TYPE_SIZE>* first) {
          return cfg_ParseLoggerLine(r->data(), f, col, n, first->data());
        },
        &error);
    ASSERT_EQ(rcs.size(), 1u);
    EXPECT_EQ(rcs[0], c.rc) << c.line;
    if (c.rc == 1) EXPECT_STREQ(recs[0].data(), c.want);
    else EXPECT_EQ(Message(error), c.want) << c.line;
  }
}

TEST(TextConfig, ErrorTextsAreBounded) {
  // A long path and a long line: the text is cut at 519 characters, never overrun.
  std::string dir = test_Root() + "/" + std::string(200, 'd');
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // 7 + 480 = 487 characters, below the 499 of one piece, so the open still counts a single line.
  // Together with a path of more than 200 characters the full error text would exceed 519.
  std::string line = "P1,P,X-" + std::string(480, 'Q');
  std::string path = dir + "/D.TXT";
  test_WriteFile(path, line + "\n");
  ASSERT_EQ(txt_Open(path.c_str()), 1);
  char* f[9];
  int col[9];
  int n = txt_ReadFields(f, col, 9);
  ProcessorInfo rec;
  // The record is passed as its own table start, which means an empty table: there is nothing to
  // be a duplicate of.
  EXPECT_EQ(cfg_ParseProcessorLine(&rec, f, col, n, &rec), -2);
  std::string error = txt_GetError();
  EXPECT_EQ(error.size(), 519u);
  EXPECT_EQ(error.substr(0, 12 + path.size()), "Can't Parse " + path);
  txt_Close();
  // Marks outside the line are clamped to it.
  ASSERT_EQ(txt_Open(Write("S.TXT", "P1,P\n").c_str()), 1);
  ASSERT_EQ(txt_NextRecord(), 1);
  // The line has 4 characters. A start of 1000 is pulled back to 4, so both marks land at the end;
  // below, an end of 1000 also becomes 4 and a start of -4 becomes 0.
  txt_ParseError(0, "m", 1000, 5);
  // With 0 as the first argument the text stops after the data line. The closing error line is
  // added here because Marked needs it to find the end.
  EXPECT_EQ(Marked(std::string(txt_GetError()) + "\nError : 1\n"), "P1,P><");
  txt_ParseError(0, "m", 1, 1000);
  EXPECT_EQ(Marked(std::string(txt_GetError()) + "\nError : 1\n"), "P>1,P<");
  txt_ParseError(0, "m", -4, 2);
  EXPECT_EQ(Marked(std::string(txt_GetError()) + "\nError : 1\n"), ">P1<,P");
  txt_SetError(std::string(600, 'e').c_str());
  EXPECT_EQ(strlen(txt_GetError()), 519u);
  // A later, shorter text replaces the long one completely, with nothing of it left behind.
  txt_SetError("short");
  EXPECT_STREQ(txt_GetError(), "short");
  txt_Close();
  // Without a directory reader the error goes nowhere.
  txt_ParseError(1, "lost", 0, 0);
  txt_SetError("lost");
  EXPECT_EQ(txt_GetError(), nullptr);
}

TEST(TextConfig, ExtensionReaderErrorsGoToTheDirectoryReader) {
  // Z is neither A nor D, so this line is rejected each time it is parsed.
  std::string dat = Write("DATPROC.TXT", "MYPROC,MY PROCESSOR,Z-XY:10\n");
  std::string dev = Write("DEVCAP.TXT", "TARIX,1,T,AI:1\n");
  ASSERT_EQ(txt_ExtOpen(dat.c_str()), 1);
  char* f[9];
  int col[9];
  int n = txt_ExtReadFields(f, col, 9);
  ProcessorInfo rec;
  // No directory reader on this thread: the text is lost, the result stays.
  EXPECT_EQ(cfg_ParseProcessorLine(&rec, f, col, n, &rec), -2);
  ASSERT_EQ(txt_Open(dev.c_str()), 1);
  // The same fields are parsed again, now with a directory reader open. The extension reader has
  // to stay open until here, since the fields came from its current line.
  EXPECT_EQ(cfg_ParseProcessorLine(&rec, f, col, n, &rec), -2);
  std::string error = txt_GetError();
  // The text names the directory reader's file DEVCAP.TXT although the rejected line came from
  // DATPROC.TXT, because the path is taken from the reader that stores the error.
  EXPECT_EQ(error.substr(0, 12 + dev.size()), "Can't Parse " + dev);
  EXPECT_EQ(Message(error), "channel type must be A or D");
  txt_ExtClose();
  txt_Close();
}

// Stand-in for the suite's server process: answers the client's request texts on the pipe
// "\\.\pipe\kestrava" (and, in the Windows 9x mode, on the mailslots "qelnovar" / "qelnovaa" with
// chunked replies) from a suite description and the sections the stand-in made of it.
//
// It is written apart from the client on purpose: it reads and writes the pipe's records with its
// own socket calls and has its own chunk sender, so that a mistake made alike on both sides of
// the wire cannot pass unseen. Only the listener (name, rights, peer check) is the platform's.
//
// For tests it takes rules that replace the answer to requests beginning with given bytes
// (exact reply bytes, no reply, a late one, a dropped connection), keeps a log of every request
// and counts connections. It runs in threads of the calling process until stopped.
#pragma once

#include "tools/suitestub/suitestub.h"

#include <cstdint>
#include <string>
#include <vector>

enum SrvStubAction : int {
  SRVSTUB_REPLY = 0,        // send `reply` (the default answer when `use_default`)
  SRVSTUB_SILENT = 1,       // never answer; the connection stays open
  SRVSTUB_DROP = 2,         // close the connection without answering
  SRVSTUB_REPLY_DROP = 3,   // answer, then close the connection
};

struct SrvStubRule {
  std::string prefix;       // requests whose bytes begin with these
  SrvStubAction action = SRVSTUB_REPLY;
  std::string reply;        // exact bytes (a NUL only where given); may be empty
  bool use_default = false; // answer as without the rule (with the delay or the drop)
  uint32_t delay_ms = 0;    // wait before answering
  int times = -1;           // requests it applies to; -1: all
};

struct SrvStubOptions {
  bool mailslots = false;   // also serve the Windows 9x form
  bool accepting = true;    // false: listen with the least backlog and never accept (busy)
  int instances = 16;       // listen backlog
};

struct SrvStubRequest {
  uint32_t connection;      // 1, 2, ... in order of acceptance; 0 for the Windows 9x form
  std::string bytes;        // as received (on Windows 9x without the ids)
  uint32_t pid = 0, tid = 0;  // Windows 9x: the sender's ids
};

struct SrvStubStats {
  uint32_t accepted = 0;    // connections accepted
  uint32_t refused = 0;     // connections refused by the peer check
  uint32_t max_in_flight = 1;  // most requests waiting on one connection at once
  uint32_t served = 0;      // replies sent
};

// Windows 9x replies: for each, the data bytes of every message, the first message's whole size,
// and the bytes of every acknowledgement read.
struct SrvStubChunks {
  std::vector<uint32_t> data_sizes;
  uint32_t first_size = 0;
  std::vector<std::string> acks;
  bool complete = false;
};

// Starts serving the description (the sections are expected to exist: suite_Create). 0, or -1
// with errno (183 when another server has the pipe).
int srvstub_Start(const SuiteDesc& d, const SrvStubOptions& o);
// Stops every thread and closes every connection and name.
void srvstub_Stop();

// Rules are tried in the order added; the first whose prefix matches and that has uses left wins.
void srvstub_AddRule(const SrvStubRule& rule);
void srvstub_ClearRules();

std::vector<SrvStubRequest> srvstub_Log();
SrvStubStats srvstub_Stats();
std::vector<SrvStubChunks> srvstub_Chunks();
// Forgets the log, the chunk log and the counters.
void srvstub_Reset();

// The default answer to one request, as the server gives it (exposed for the suite host's
// diagnostics and for tests of the answers themselves).
std::string srvstub_Answer(const std::string& request);

// Starting and driving the controller simulator from tests and tools.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

struct DovusimProcess {
  pid_t pid = -1;
  std::string slavePath;    // the pseudo-terminal the port links to
  std::string controlPath;  // its control socket
};

// Spawns the simulator program with a control socket at controlPath and the extra arguments, and
// waits up to 5 s for it to be ready. 0, or -1 (the child is then gone). With ownGroup it runs
// in a process group of its own, out of reach of the terminal's signals to the caller's group.
int dovusim_Start(const std::string& program, const std::string& controlPath,
                  const std::vector<std::string>& args, DovusimProcess* sim, bool ownGroup = false);
// Sends one control command and waits (up to 5 s) for its reply line, without the line end.
// 0 when the reply starts with "ok", -1 otherwise (the reply is still stored when there is one).
int dovusim_Command(const DovusimProcess* sim, const std::string& command, std::string* reply);
// The value of key=value in a reply ("" when absent).
std::string dovusim_Field(const std::string& reply, const std::string& key);
// Ends the simulator (SIGTERM) and waits for it; returns its exit status or -1.
int dovusim_Stop(DovusimProcess* sim);

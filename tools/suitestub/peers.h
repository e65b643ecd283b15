// Stand-in peers of the suite for tests: the alarm processor "ALARM" reading its mailslot
// "xalarms", the derived-value processor "DERIVED" reading "derived", and command channels of
// made-up process ids (the loggers of "kt_loggers", table owners) reading their 4-byte codes.
// The peers live in the calling process; what makes them reachable is what the drivers look at:
// the processor's entry in "kt_datproc" (running flag, pid) and the mailslot's socket. A peer
// can be listed as running without its mailslot, or the other way round, to stage the order in
// which a real processor starts.
#pragma once

#include <cstdint>
#include <string>

// Any mailslot of this name, read by the stand-in: created (false when it cannot be), closed.
bool peer_OpenSlot(const std::string& name);
void peer_CloseSlot(const std::string& name);
bool peer_SlotOpen(const std::string& name);
// The next message within timeout_ms: true with its bytes, false when none came.
bool peer_Read(const std::string& name, std::string* msg, uint32_t timeout_ms);
// Messages that have arrived and not been read yet (none is waited for).
uint32_t peer_Waiting(const std::string& name);

// Sets the running flag and pid of the processor entry whose name equals `processor` (any case)
// under the section's lock. pid 0 keeps the entry's pid. False when there is no such entry.
bool peer_SetRunning(const char* processor, bool running, uint32_t pid = 0);

// The alarm and derived-value processors: the mailslot opened and the entry marked running with
// this process's pid; stopping clears the flag and closes the mailslot.
bool peer_StartAlarm();
void peer_StopAlarm();
bool peer_ReadAlarm(std::string* msg, uint32_t timeout_ms);
bool peer_StartDerived();
void peer_StopDerived();
bool peer_ReadDerived(std::string* msg, uint32_t timeout_ms);

// The command mailslot of a made-up process id ("kt_%u.slt").
bool peer_StartCommands(uint32_t pid);
void peer_StopCommands(uint32_t pid);
// The next code within timeout_ms.
bool peer_ReadCommand(uint32_t pid, uint32_t* code, uint32_t timeout_ms);
uint32_t peer_WaitingCommands(uint32_t pid);

// Logger `index` (from 1) of "kt_loggers": its pid as the section lists it (0 when none), and
// its command channel.
uint32_t peer_LoggerPid(uint32_t index);
bool peer_StartLogger(uint32_t index);
bool peer_ReadLogger(uint32_t index, uint32_t* code, uint32_t timeout_ms);

// Closes every mailslot the stand-in opened.
void peer_StopAll();

// Command channel: every process receives 32-bit command codes on a mailslot named by its
// process id. A reader thread hands each code to the installed handler under the channel lock,
// only while the gate is open, one at a time and in arrival order; a done event then wakes the
// main thread. cmd_Send posts codes to any process, the own one included.
#pragma once

#include <cstdint>

typedef uint32_t CommandCode;
typedef void (*CommandHandler)(CommandCode code);

// The codes this system's processes send or accept.
constexpr CommandCode CMD_WAKE = 0;  // removal's wake-up of the reader; never handed to a handler
constexpr CommandCode CMD_STOP = 31;
constexpr CommandCode CMD_TABLE_CHANGED = 32;
constexpr CommandCode CMD_SCAN = 300;
constexpr CommandCode CMD_RECONFIGURE = 302;
constexpr CommandCode CMD_RESET_COUNTERS = 303;
constexpr CommandCode CMD_INIT_VALUES = 304;
constexpr CommandCode CMD_OUTPUTS_CHANGED = 305;
constexpr CommandCode CMD_LOGGER_BASE = 200000;         // + net number of event changes
constexpr CommandCode CMD_LOGGER_DEADBAND = 0x80000000u;  // added when logged values changed

constexpr int CMD_WAIT_HANDLES = 10;  // size of the wait set, the done event included
constexpr int CMD_NAME_SIZE = 20;     // mailslot name buffer

// First call: creates the mailslot, the reader thread, the gate (open) and the done event, and
// returns NULL with errno 0. Later calls replace the handler and leave the gate open, returning
// the previous one with errno 0. On failure NULL with errno set and nothing left behind.
CommandHandler cmd_InstallHandler(CommandHandler handler);
// Ends the channel: the mailslot name goes at once, the reader thread is waited for (unless
// called from a handler, when it ends on its own), then everything is closed. No effect when
// not installed.
void cmd_RemoveHandler();
// Waits for the gate, runs the handler under the lock, records the code, sets the done event.
// Nothing when not installed. From a handler it runs at once (nested); on a thread that itself
// closed the gate the code is queued behind the gate instead of waiting for that thread.
void cmd_Dispatch(CommandCode code);
// 1 closes the gate, 0 opens it, under the lock. -1 when not installed, else 0.
int cmd_Block(int flag);
// Closes the gate without the lock: no guarantee for a dispatch already past the gate test.
void cmd_CloseGate();
// Resets the done event and opens the gate, then waits for a handled command or a signalled
// wait handle, at most ms (0: no limit). Returns 0; the gate stays open.
int cmd_Wait(uint32_t ms);
// cmd_Wait(n x 10 ms).
int cmd_Sleep(uint32_t n);
// Sets the pump flag; there is no window message queue here, so waits behave as without it.
void cmd_EnableMessagePump();
// The wait set (main thread only): append, or remove the first equal handle moving the later
// ones down. 0, or -1 (full: 10 handles; absent).
int cmd_AddWaitHandle(int handle);
int cmd_RemoveWaitHandle(int handle);
CommandCode cmd_GetLastCode();
void cmd_ClearLastCode();

// Delivers code to process pid: 0, or -1 with errno (2 when it has no command mailslot, 1460
// when its reader takes nothing within the send bound). For the own pid the handler runs on
// the calling thread once the gate is open (cmd_Dispatch; 0 even without a channel).
int cmd_Send(uint32_t pid, CommandCode code);

// The command mailslot name of a process in this platform's form ("kt_%u.slt", on Windows 9x
// "process\%X") into a buffer of CMD_NAME_SIZE bytes.
void cmd_MailslotName(uint32_t pid, char* out);
// "\\.\mailslot\" followed by name, in a per-thread static buffer valid until the next call.
const char* mslot_Path(const char* name);
// Opens the mailslot of that name for writing: a handle, or -1 with errno.
int mslot_OpenWrite(const char* name);
// Writes all n bytes (to a mailslot: one message). n, or -1 with errno.
int file_WriteAll(int handle, const void* buf, uint32_t n);
// Closes a handle of mslot_OpenWrite.
void mslot_Close(int handle);

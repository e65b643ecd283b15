// Named pipes "\\.\pipe\NAME" in message mode on AF_UNIX SOCK_SEQPACKET sockets at
// RUN_DIR/pipe/NAME: one message is one record, its boundaries kept. The client connects without
// blocking, so a server whose instances are all busy (its listen backlog is full) is 231 at once,
// as a pipe opened without waiting for a free instance. A pipe of another computer is not
// reachable from here (53). Both sides check the peer (os_PipeCheckPeer) and every wait is bounded.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t OS_PIPE_WAIT_FOREVER = 0xFFFFFFFFu;

// The socket file of a pipe path "\\.\pipe\NAME" or "\\HOST\pipe\NAME" with HOST this computer
// (".", "localhost", "127.0.0.1" or the computer name, any case; the prefix in any case).
// 0, or -1 with 53 for another computer, 123 for anything that is not a pipe path, 206 when the
// file is too long for a socket.
int os_PipeFile(const char* path, bool make_parents, std::string* out);

// The peer of a connected pipe may use it when it runs as root, as this process's effective
// user, or with the suite group (KESTRAVA_GROUP) as its group or one of its groups.
// 0, or -1 with 5 (and 6 when the peer cannot be asked).
int os_PipeCheckPeer(int fd);

// --- Client -----------------------------------------------------------------------------------
// Opens an existing pipe for reading and writing: a descriptor, or -1 with errno: 2 when no
// server listens, 231 when all its instances are busy, 5 when the rights or the peer check
// refuse it, 53 / 123 / 206 as os_PipeFile, 230 when the name is not a message-mode pipe.
int os_PipeOpen(const char* path);
// The open descriptor is a message-mode pipe. 0, or -1 with 230.
int os_PipeCheckMessageMode(int fd);
// One transaction: the request as one message, then the reply as one message, waiting up to
// timeout_ms for it (OS_PIPE_WAIT_FOREVER: no limit). 0 with *got the reply's length (0 for an
// empty message); -1 with errno: 231 when a message is waiting already (nothing is sent), 109
// when the server hung up, 234 when the reply is longer than size (the first size bytes are in
// reply, *got = size, the rest of the message is discarded), 1460 when no reply came in time.
int os_PipeTransact(int fd, const void* request, uint32_t n, void* reply, uint32_t size,
                    uint32_t* got, uint32_t timeout_ms);
// Closes a descriptor of os_PipeOpen or os_PipeAccept; -1 is ignored.
void os_PipeClose(int fd);

// --- Server (the stand-ins of the suite's server) --------------------------------------------
struct OsPipeListener;
// Listens on the pipe path with a backlog of `instances` waiting clients (0: the kernel's
// least). A stale socket file of the name (nobody listens) is replaced; a live one gives 183
// (the live server sees the probe as a connection that ends at once). Anything else at the name
// (a folder, a symbolic link, another kind of file) is refused with 5, said on standard error.
// The socket gets the shared rights. NULL with errno on failure.
OsPipeListener* os_PipeListen(const char* path, int instances);
// The next client within timeout_ms, its peer checked: a descriptor, or -1 with errno (1460 on
// time-out, 5 when the peer is refused; that client is closed).
int os_PipeAccept(OsPipeListener* listener, uint32_t timeout_ms);
// Readable when a client waits, for poll.
int os_PipeListenerFd(const OsPipeListener* listener);
// Removes the name and closes the socket; clients already accepted stay connected.
void os_PipeListenerClose(OsPipeListener* listener);

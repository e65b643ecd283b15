// Connection to the suite's server: a process-wide table of connections, one per location, opened
// on first use and kept open, and the exchange of one request and one reply on it. The transport
// is the server's named pipe "\\<location>\pipe\kestrava" (one message each way); on Windows 9x,
// for this computer, the server's request mailslot "qelnovar" with a reply mailslot per thread
// and a chunked, acknowledged reply (acknowledgements go to "qelnovaa").
//
// Every wait for the server is bounded by KESTRAVA_SERVER_TIMEOUT_MS (default 30000 ms, 0 for no
// limit): a reply that does not come in time fails with 1460 and closes the connection. On the
// pipe the late reply goes with the connection. On Windows 9x the reply mailslot is closed at the
// time-out, so a reply that comes before the thread's next exchange finds no reader and is
// dropped at once (the server is not held waiting for its acknowledgement); but one that comes
// while the thread's next exchange waits is taken for that exchange's reply: the mailslot of an
// exchange is named by the process and thread alone, and the wire carries no request id.
//
// Locks: the table lock, then a record lock, never the other way round. Never call srv_Connect or
// srv_CloseAll while holding a record lock, never call the client from a command handler (the
// command channel's lock would be held across the exchange), and hold no shared-memory table lock
// across srv_Call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct OsMailslot;

constexpr int SRV_TABLE_RECORDS = 100;
constexpr size_t SRV_LOCATION_SIZE = 1284;   // location name with its NUL
constexpr size_t SRV_PIPE_PATH_SIZE = 40;    // "\\<location>\pipe\kestrava" with its NUL
constexpr uint32_t SRV_MAX_REQUEST_9X = 32768;
constexpr uint32_t SRV_REPLY_SLOT_SIZE = 65536;  // the reply mailslot's largest message
constexpr uint32_t MSLOT_CHUNK_FIRST = 4089;     // data bytes of the first message, after the total
constexpr uint32_t MSLOT_CHUNK_MAX = 4093;       // bytes of any message
constexpr uint8_t MSLOT_CHUNK_ACK = 0x20;
constexpr uint32_t SRV_DEFAULT_TIMEOUT_MS = 30000;

constexpr int32_t SRV_CLOSED = 0;
constexpr int32_t SRV_OPEN = 1;

// One connection. In-process only. The name is the key (compared without regard to case, "."
// for this computer); once given it stays for the life of the process. handle and state change
// only under the record lock; state is also read under the table lock alone, hence atomic.
struct ServerLink {
  char location[SRV_LOCATION_SIZE];
  std::atomic<int32_t> state;
  int handle;  // the pipe, or on Windows 9x the write handle of "qelnovar"; -1 when closed
  std::recursive_mutex lock;  // the record lock
};

// Creates the table of `records` records (the first call only; later calls return 1 and change
// nothing). 1, or 0 when it cannot be allocated.
int srv_InitTable(int records);
// The open connection of the location, returned with its record lock held: release it with
// srv_ReleaseLink when the exchange is over. Every name of this computer is "."; other
// computers' pipes cannot be reached from here, and such names take no slot. NULL with errno and
// the last error set: 2 no server, 231 busy, 5 a server of another user, 4 table full, 53 a
// location that is a URL or another computer, 206 a location too long for the pipe's name
// (more than 23 characters), 123 a location holding a path separator, 233 when the connection
// was closed by a failed exchange while waiting for it.
ServerLink* srv_Connect(const char* location);
// Releases the record lock that srv_Connect returned with.
void srv_ReleaseLink(ServerLink* link);
// 1 when srv_Connect succeeds (the record lock is released at once), else 0.
int srv_CanConnect(const char* location);
// Closes every open connection.
void srv_CloseAll();
// Closing one location's connection is switched off in this build: 0, nothing done.
int srv_Disconnect(const char* location);
// The client's interface level: 12.
int srv_GetLevel();

// Opens the record's transport (call with the record lock held). 1 and state open, or 0 and
// state closed with errno set.
int srv_OpenPipe(ServerLink* link);
// One exchange on an open record: *reply_length is the buffer's size on entry, the bytes received
// on return. Non-zero on success; 0 with errno (109 hang-up, 231 a message of the server waiting
// before the request was sent, 234 reply longer than the buffer, 1460 time-out, 111 a Windows 9x
// request longer than 32768 bytes, ...).
int srv_TransactRaw(ServerLink* link, const void* request, uint32_t request_length, void* reply,
                    uint32_t* reply_length);
// srv_TransactRaw; a failure closes the connection, so the next srv_Connect opens it again.
int srv_Transact(ServerLink* link, const void* request, uint32_t request_length, void* reply,
                 uint32_t* reply_length);
// Sends the request to the server of the location (NULL or "" for this computer) and reads the
// reply's leading number: n for "n" or "n,data"; -1 with errno and the last error set to the
// server's code for "-1,<code>[,<text>]" (1465 also puts the text into the XML error state), to
// 8001 for an empty or unreadable reply, or to the transport's error. *reply_length: in the
// buffer's size, out the bytes received. Any thread may call it.
int srv_Call(const char* location, const void* request, uint32_t request_length, void* reply,
             uint32_t* reply_length);
// srv_Call with the text and its NUL as the request.
int srv_CallText(const char* location, const char* request, void* reply, uint32_t* reply_length);

// Receives a chunked transfer on the reply mailslot into out (size bytes), acknowledging each
// message on "qelnovaa". 1 with *got the data length when the whole transfer arrived, else 0
// with errno. The mailslot stays open: its owner closes it.
int mslot_ReceiveChunked(OsMailslot* slot, void* out, uint32_t size, uint32_t* got);
// Sends length bytes chunked to the target (a write handle of mslot_OpenWrite), reading each
// acknowledgement from ack. 1 when everything was sent and acknowledged: the target is then
// closed. 0 with errno otherwise, and the caller keeps the target. *sent counts the data bytes
// acknowledged.
int mslot_SendChunked(int target, OsMailslot* ack, const void* data, uint32_t length,
                      uint32_t* sent);

// The bound of every wait for the server (KESTRAVA_SERVER_TIMEOUT_MS, read once per process):
// milliseconds, or OS_PIPE_WAIT_FOREVER for none.
uint32_t srv_Timeout();

// Where the client writes its trace lines ("<<. Error 109 to QE\r\n"): none by default. A
// program installs its trace's print once its trace is open. The hook may be called from any
// thread; errno and the last error are kept around it.
typedef void (*SrvTraceFn)(const char* text);
void srv_SetTrace(SrvTraceFn fn);

// Requests to the suite's server: control, disable and enable data processors, devices and
// loggers; count and list them; a logger's name; read and set channel values; and the requests
// that are only forwarded (CV, TC, SE, RL, ML, XL, YL). Every request is a two-letter code and,
// except the logger count "QL", a comma and its fields; it is sent with srv_CallText (SV with
// srv_Call), so a failure is -1 with errno and the last error as the transport sets them.
//
// Requests are built whole or not at all: a text that does not fit its request buffer is refused
// with 111 and nothing is sent (a cut name would name another object). A name that goes into a
// field of the request (an object or logger name, a tag, the user or computer name) may not hold
// the field separator ',': such a request is refused with 87. Replies are read only as far as
// they were received, and their texts are copied bounded into the records' fields.
//
// Counting and listing processors, devices and loggers falls back to the text files in the
// location's CURRENT_CONFIG folder (DATPROC.TXT, DEVCAP.TXT, LOGCAP.TXT) when the server cannot
// be asked. The fallback reads with this thread's directory reader (txt_*), so a file this
// thread had open there is closed. LOGCAP.TXT lists logger types, so the logger count of the
// fallback is the number of types.
//
// The control commands C and T of a processor and C of a device first disable the enabled
// loggers, with the user's consent, and enable them again afterwards, when the registry switch
// "ReconfigureLoggers" is on. The suspended-logger list is process-wide: one wrapped command at a
// time holds it, from the suspension to the resumption; no other lock of the client is held
// while the question is open.
#pragma once

#include "framework/suitetext/textcfg.h"

#include <cstdint>

// Sizes of the item records' fields.
constexpr int SRV_ITEM_NAME_SIZE = 130;
constexpr int SRV_LOGGER_NAME_SIZE = 25;       // srv_GetLoggerName: 24 characters and the NUL
constexpr int SRV_SUSPEND_MAX = 2000;          // loggers the suspension can hold
constexpr int SRV_DEVICES_FROM_FILE = 328;     // "*,n" with n at least this reads DEVCAP.TXT

// A processor's item (TP): the numbers belong to the server.
struct ProcessorItem {
  uint8_t first;
  uint8_t second;
  char text[255];
};

// A device's item (TE).
struct DeviceItem {
  uint8_t first;
  uint8_t second;
  uint32_t third;
  char text[256];
};

// A logger's item (TL).
struct LoggerItem {
  char name[SRV_ITEM_NAME_SIZE];
  uint8_t enabled;
  uint8_t second;
  uint8_t third;
  char text[255];
  uint32_t fourth;
};

// Every operation takes the location first: NULL or "" for this computer, as srv_Call takes it.

// --- Control, disable, enable -----------------------------------------------------------------
// command: a letter (any case) C, I, R or T for a processor, C, I or R for a device, F or S for a
// logger, sent upper-case; or a number of 256 or more, sent in decimal. Any other command below
// 256: -1 with errno 0, nothing sent. The server's result, or -1.
int srv_ControlProcessor(const char* location, uint32_t command, const char* name);
int srv_ControlDevice(const char* location, uint32_t command, const char* name);
int srv_ControlLogger(const char* location, uint32_t command, const char* name);
int srv_DisableProcessor(const char* location, const char* name);
int srv_EnableProcessor(const char* location, const char* name);
int srv_DisableDevice(const char* location, const char* name);
int srv_EnableDevice(const char* location, const char* name);
// "DL,<item name>,<user>" / "EL,...", the user being this process's.
int srv_DisableLogger(const char* location, const LoggerItem* item);
int srv_EnableLogger(const char* location, const LoggerItem* item);

// --- Counts and lists -------------------------------------------------------------------------
// The count; -1 when neither the server nor the text file gives one.
int srv_CountProcessors(const char* location);
int srv_CountDevices(const char* location);
int srv_CountLoggers(const char* location);

// Selectors: "*,n" for all n entries (n from the count request), a decimal k for the k-th entry
// (1-based), any other text for the entry of that print name or of a name whose first five
// characters are the selector's (any case). The records filled, at most capacity (further
// entries are ignored); 0 for none; -1 when the request fails or an entry has too few fields
// (13; the records filled before stay). From a text file: -2 for a rejected line; the file then
// stays open in this thread's directory reader, so that txt_GetError() shows the marked line, until
// txt_Close.
int srv_GetProcessors(const char* location, const char* selector, ProcessorInfo* records,
                      int capacity);
int srv_GetDevices(const char* location, const char* selector, DeviceInfo* records, int capacity);
int srv_GetProcessorItems(const char* location, const char* selector, ProcessorItem* records,
                          int capacity);
int srv_GetDeviceItems(const char* location, const char* selector, DeviceItem* records,
                       int capacity);
int srv_GetLoggerItems(const char* location, const char* selector, LoggerItem* records,
                       int capacity);
// Logger k's name (at most 24 characters) into name[SRV_LOGGER_NAME_SIZE] when the server
// answers 1; any other result empties it. The server's result, or -1.
int srv_GetLoggerName(const char* location, int number, char name[SRV_LOGGER_NAME_SIZE]);

// --- Forwarded requests -----------------------------------------------------------------------
int srv_RequestRL(const char* location, const char* text);
int srv_RequestML(const char* location, const char* first, const char* second);
int srv_RequestXL(const char* location, const char* first, const char* second);
int srv_RequestYL(const char* location, const char* first, const char* second);
// "SE,<name>,<size>": the reply (at most size + 3 bytes) into reply, whose size *reply_length
// gives on entry and which must hold size + 3 bytes (else 111, nothing sent); on return the
// bytes received. A size above 32765: -1 with errno 0, nothing sent.
int srv_RequestSE(const char* location, const char* name, uint32_t size, void* reply,
                  uint32_t* reply_length);
// "CV,<text>" and "RV,<text>": the reply into the caller's buffer (*reply_length: its size on
// entry, at most 32768 used; the bytes received on return).
int srv_RequestCV(const char* location, const char* text, void* reply, uint32_t* reply_length);
int srv_ReadValue(const char* location, const char* text, void* reply, uint32_t* reply_length);
// "TC,<text>": after a result other than -1, count 32-bit values from the reply's data (after its
// first comma) into values; a reply that holds fewer gives -1 with 13.
int srv_RequestTC(const char* location, const char* text, int count, uint32_t* values);

// --- Channel values ---------------------------------------------------------------------------
// "SV,<tag>,<computer>,<user>," followed by the value's UTF-16 code units (little-endian) and a
// 16-bit zero. A tag of more than 7 characters: -1 with errno 0, nothing sent.
int srv_SetStringValue(const char* location, const char* tag, const char16_t* value);
// "FV,<tag>,<value>,<computer>,<user>", the value as "%g" with a '.' whatever the user's decimal
// separator. A tag of more than 7 characters: -1 with errno 0, nothing sent.
int srv_SetFloatValue(const char* location, const char* tag, double value);

// Channels first..last (1-based, inclusive) of the server's request name read into out[0..]:
// 0; -1 on a bad range (87), a request text of 8192 characters or more (111), a failed request,
// or a reply that ends before the last channel (13; the channels decoded so far are written).
// An invalid channel (state 0x20) leaves its element as it was.
int chan_RequestValues(const char* server, const char* name, int first, int last, float* out);
// Forces channels first..last of the table code to values[0..] with srv_SetFloatValue, tag
// "%1.2s%d"; 0, or -1 on a bad range (87) or at the first failed request.
int chan_ForceTagValues(const char* server, const char* code, int first, int last,
                        const float* values);

// --- Logger suspension ------------------------------------------------------------------------
// 1 when "ReconfigureLoggers" of the location's computer begins with "ON" (any case).
int srv_LoggerReconfigureEnabled(const char* location);
// 1 when the value "<item> From Desktop" of the location's computer is "ON" (any case).
int srv_FromDesktopEnabled(const char* location, const char* item);
// Lists the loggers and, when one is enabled and the user agrees, disables the enabled ones.
// 0 when done, declined or switched off, -1 on failure (the loggers disabled so far stay so).
int srv_SuspendLoggers(const char* location);
// Enables the listed loggers that carry the enabled flag (after a declined suspension too) and
// empties the list. 0, or -1 at the first failure (the list stays).
int srv_ResumeLoggers(const char* location);

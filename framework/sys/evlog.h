// The event log of a server: syslog datagrams on the NT family, the product's log file on
// Windows 9x.
#pragma once

#include <cstdint>

// Event types of the callers (1 is the one they use).
constexpr int EVLOG_ERROR = 1;
constexpr int EVLOG_WARNING = 2;
constexpr int EVLOG_INFORMATION = 4;
constexpr int EVLOG_AUDIT_SUCCESS = 8;
constexpr int EVLOG_AUDIT_FAILURE = 16;
constexpr int EVLOG_EVENT_ID = 102;
constexpr uint32_t EVLOG_TEXT_MAX = 1024;  // bytes of the escaped text kept in an entry

// Writes an error text to the event log of the server ("." or NULL: this machine): one syslog
// datagram to KESTRAVA_SYSLOG_SOCKET (default /dev/log),
//   "<PRI>Mmm dd hh:mm:ss PRODUCT[pid]: [102] text"
// with PRI = user facility and the severity of the type (error 3, warning 4, information 6,
// audit success 5, audit failure 4), PRODUCT the product name (letters, digits, '.', '_', '-';
// others become '_'), and the process's credentials attached when its account can be looked
// up. Control characters of the text (bytes below 0x20 and 0x7F) are written as \xNN, so a
// quoted file cannot forge entries. Another server's event log cannot be reached from here:
// its entries are dropped, as a failed source registration drops them.
// On Windows 9x (os_PlatformId 1) the entry is appended to "%s%s.log" (the "KSV_" folder of the
// server and the product name) as "HH:MM:SS MM/DD/YY text" and a line end; when the file cannot
// be opened or is held by another writer the entry is dropped.
// This function is the XML wrapper's event-log reporter unless a program sets another.
void evlog_ReportError(const char* server, int type, const char* text);

// Path keys and locations: a key ("KSV_BIN", "KSV_CURRENT_CONFIG", ..., the folder keys
// "REPLAY_OPTIONS", "EXPORTED_DATA", "EXPORTED_IMAGES") becomes a folder from the environment, a
// registry indirection "%\Hive\Key path\Value name%", or a default below the product's root.
// Locations (a computer, a file location, a URL) are told apart and resolved.
//
// On Linux the separator is '/' and there are no drive letters: the root is "/<product>" unless
// the registry value "Root:" names another. Only the key-derived part of a default is upper-cased;
// the root keeps its case. Results that would not fit the suite's 260-byte buffers are refused
// (NULL, errno 206), never cut.
//
// Texts of another computer keep their Windows shape ("\\PLANT2\Kestrava\CURRENT_CONFIG"); before
// such a text touches the file system it goes through path_MapUnc, which maps it below
// KESTRAVA_NET_ROOT or refuses it. Nothing here searches the current folder.
//
// Results live in per-thread buffers, valid until the next call of the same operation on that
// thread (path_Lookup and path_Get share one). Environment variable names are looked up exactly
// first, then without regard to case; set variables before threads start.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PATH_BUFFER = 260;  // the suite's result buffers, terminator included

// Generic access rights for file_HasAccess.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000u;
constexpr uint32_t GENERIC_ALL = 0x10000000u;

// --- Path keys -----------------------------------------------------------------------------
// The raw folder of a key: the environment's own string, the registry text of an indirection, or
// "<root>/<KEY>" ("KT5_" is read as "KSV_"; the bare "KSV_" gives "<root>/"). NULL with errno 22
// when the key is longer than 249 characters, 206 when the default does not fit.
const char* path_Lookup(const char* key);
// path_Lookup's result; for the three folder keys the folder is created (one level, shared rights)
// and, when it is not writable, replaced by <local data>/Brontel/<product>/<folder> (each level
// created). The local data folder is $XDG_DATA_HOME, else $HOME/.local/share.
const char* path_Get(const char* key);
// The product's root folder: "Root:" of SOFTWARE\Brontel\Kestrava (a text that does not fit
// 260 bytes counts as missing), else "/<product name>"; NULL with 206 when that does not fit.
const char* path_Root();
const char* path_RootForProduct(const char* product);
// 'D' on an embedded controller, else '/' (the first character of the system folder).
char sys_SystemDrive();
// Non-zero when the effective user may access the file or folder as the generic mask asks
// (write on a folder means creating entries in it: write and search). UNC texts are mapped first.
int file_HasAccess(const char* path, uint32_t access);

// Maps a path text to the file system: "\\host\share\rest" (either separator) becomes
// KESTRAVA_NET_ROOT/host/share/rest; other texts are copied unchanged, except that a text starting
// with a single '\' is no Linux path. 0, or -1 with errno 53 (no net root, or a host that is not
// a plain host name), 161 (no share, a "." or ".." step, or a lone '\' start) or 206 (too long).
int path_MapUnc(const char* path, char* out, size_t size);

// Joins a folder of the file system (mapped already) and one step below it into out: the entry of
// that name when it exists, else the single entry whose name equals it without regard to ASCII
// case (the suite's lists carry names upper-cased while the folders keep the server's case).
// 0; -1 with errno 123 for a step that is not one plain name (empty, ".", "..", a '/', '\' or
// control byte), 3 when the folder is missing, 2 when no entry matches or several different ones
// do, 206 when the result does not fit size; other failures mapped.
int path_ResolveNoCase(const char* folder, const char* name, char* out, size_t size);

// Remote-desktop probe (Linux has none: 0). Replaceable for tests; NULL restores the default.
void path_SetRemoteSessionProbe(int (*probe)());

// --- Locations -------------------------------------------------------------------------------
enum LocationKind : int { Computer = 1, OtherUrl = 2, FileUrl = 3, WebUrl = 4 };

// The URL components record. For each component with a buffer, the length field gives the
// buffer's size (terminator included) and gets the text's length; without a buffer it is
// left out (the length becomes 0).
struct UrlComponents {
  uint32_t structSize;  // sizeof(UrlComponents)
  char* scheme;
  uint32_t schemeLength;
  int32_t nScheme;      // unused here, always 0
  char* hostName;
  uint32_t hostNameLength;
  uint16_t port;        // 0 when none is given
  char* userName;
  uint32_t userNameLength;
  char* password;
  uint32_t passwordLength;
  char* urlPath;
  uint32_t urlPathLength;
  char* extraInfo;      // "?query" and "#fragment"
  uint32_t extraInfoLength;
};

// 1 when the URL parses, components filled; else 0 (NULL, a record whose structSize is not
// sizeof(UrlComponents), 1284 characters or more, a scheme of
// fewer than two characters, flags other than 0, a component that does not fit). Accepted forms:
// "scheme://[user[:password]@]host[:port][/path][?query][#fragment]" (user information up to
// the last '@' of the authority, password after its first ':'), "file:/path", and an absolute
// Linux path with a single leading '/' (the file scheme, as drive paths are on Windows).
// length 0 means up to the terminator.
int net_CrackUrl(const char* url, uint32_t length, uint32_t flags, UrlComponents* parts);
// 1 when the location names this computer: NULL, "", ".", "localhost", "127.0.0.1", the computer
// name (any case), or a URL whose host is one of them.
int net_IsLocalHost(const char* location);
// 1 unless the path is "\\host\..." with a host that is not this computer.
int net_IsLocalUnc(const char* path);
int net_ClassifyLocation(const char* location);
int net_IsUrlLocation(const char* location);
// The key's folder as seen for a location: NULL or this computer gives path_Get; a file location
// is searched upwards for a folder of the key's name holding a file (a "file:" URL is read as its
// path); another computer gives its variable, else "\\<location>\<product>\<KEY without KSV_>".
const char* path_GetForLocation(const char* location, const char* key);

// --- Components of the suite -------------------------------------------------------------------
// Finds "<code>_<suffix>.so" ("calc<n>" and "mervo<n>" read as "calc" and "mervo"; 5 and 2
// characters taken) in KSV_BIN, in the location's KSV_BIN, then on the module search path: the
// program's own folder, then the absolute folders of LD_LIBRARY_PATH. The full path, or NULL
// (errno 2; 123 for a code or suffix other than letters, digits, '_' and '-').
const char* path_FindDll(const char* location, const char* code, const char* suffix);
// The same for a program (no extension; the search path is the program's own folder, then the
// absolute folders of PATH); the path in double quotes for a Windows-style command line. Run
// programs with an argument vector, never through a shell.
const char* path_FindExe(const char* location, const char* code, const char* suffix);
// A component code as file names use it: "calc" or "mervo" followed by a number (blanks and a
// sign allowed before it) give "calc" and "mervo"; any other code is returned as it is.
const char* path_NormalizeCode(const char* code);
// An environment variable: the exact name first, then the name without regard to case.
const char* env_Find(const char* name);
// Looks for a file name in the module (programs 0) or program search path: the full path, or
// empty. Relative and empty entries of the variables are skipped.
const char* path_SearchStandard(const char* name, int programs);

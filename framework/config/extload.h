// A configuration folder's extension library, and the switches between the binary and the XML
// configuration files.
//
// The driver code of a folder is its last path component cut at its last '_' (tarix_1 gives
// tarix; "calc<n>" and "mervo<n>" give calc and mervo). It must be a plain word of letters,
// digits, '_' and '-': anything else loads nothing. Its first five characters name the library
// "<code>_ex.so", searched on the module search path (the program's own folder, then the absolute
// folders of LD_LIBRARY_PATH; never the current folder), then in KSV_BIN, each time as formed and
// then in lower case. A folder without its own library may be a user data processor listed in
// its parent's DATPROC.TXT: "usera_ex.so" (analogue channels) or "userd_ex.so" from KSV_BIN.
// Libraries are loaded with RTLD_NOW | RTLD_LOCAL; every Ex_ function is looked up by name and
// is optional.
//
// Folder texts may use '/' or '\'; a UNC text ("\\host\share\...") is mapped below
// KESTRAVA_NET_ROOT before a file is opened (path_MapUnc). Paths of 260 characters or more are
// refused, never cut.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CFG_XML_NAMESPACE_MAX = 1024;  // bytes of a namespace with its terminator

// The module (free it with os_FreeLibrary), or NULL when none was found or the code is refused.
void* ex_LoadExtensionDll(const char* folder);
// The extension library of a driver code, "<first five characters>_ex.so": on the module search
// path, then in KSV_BIN, each as formed and then in lower case. A code that is not one plain word
// (letters, digits, '_', '-') is refused with 123 and nothing is loaded; NULL when none was found.
void* ex_LoadDriverLibrary(const char* code);
// The driver code of a folder into buf (size bytes with the terminator): 0, or -1 with errno 123
// when it is not one plain word (also for a folder without any separator), 206 when the folder
// has 260 characters or more or the code does not fit.
int cfg_DriverCode(const char* folder, char* buf, size_t size);
// The XML namespace of a folder's files and schemas: the base (the string switch XMLNamespace;
// "urn:kestrava" when it is not set or empty) without a trailing '/', then "/", then the first five
// characters of code (kind_name null: config.xml and its schema) or "%1.5s_%s" with code and the
// kind's section name (shm_SectionName: a channel file and its schema). A base that gives no URI
// with a scheme is replaced by the default (the event log says so once per process), as one too
// long to read is. 0, or -1 with errno 87 (no code, an empty kind name) or 206 (it does not fit in
// size bytes).
int cfg_XmlNamespace(const char* folder, const char* code, const char* kind_name, char* buf,
                     size_t size);
// 1 when the folder's library exports Ex_DoXml, else 0. The last folder and its answer are
// cached (compared without regard to case); the library is unloaded again at once. One thread at
// a time.
int ex_SupportsXml(const char* folder);
// 1 unless the folder is the CURRENT_CONFIG folder itself (a trailing '/' ignored); 0 for NULL.
int cfg_IsNotCurrentConfig(const char* folder);

// The switches under SOFTWARE\Brontel\Kestrava of the folder's computer: this one, or for a UNC
// folder "\\host\..." the registry of host (which the registry store cannot reach: its defaults
// then apply). Read at every call.
// ReadXML "ON"/"OFF": 1 or 0; otherwise 1 on the Nodrix edition, else 0.
int opt_ReadXML(const char* folder);
// WriteXML "BIN"/"BOTH"/"XML": 0, 1, 2, any other text 0; missing: 2 on Nodrix, else 0.
int opt_WriteXML(const char* folder);
// ExcelCompatibleXSD, a DWORD; 1 when it is not set.
uint32_t opt_ExcelCompatibleXSD(const char* folder);

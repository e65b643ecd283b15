// Private helpers of the configuration savers (channel and device): path limits, the leaf
// writers of the XML forms and the leaf comparison of the change history.
#pragma once

#include "framework/config/xmldoc.h"
#include "typedata/structs/structs.h"

#include <cstddef>
#include <string>

// The file system path of "<folder>/<name>": 0, or -1 with errno 206 when the path text as given
// has more than max characters (never cut), or path_MapUnc's errno.
int sv_Path(const char* folder, const char* name, size_t max, std::string* out);

// The start of an XML save into folder: the error state's device and context set, the XML library
// started, the file's path (at most max characters), the folder's driver code into
// code[SV_CODE_SIZE] and its namespace (kind_name: a channel file's kind, null for config.xml)
// into ns[CFG_XML_NAMESPACE_MAX]. 0, or -1 with errno (1465 with the text reported when the
// library cannot start or the path is too long).
constexpr size_t SV_CODE_SIZE = 64;
int sv_BeginXml(const char* folder, const char* context, const char* file, size_t max,
                const char* kind_name, std::string* path, char* code, char* ns);

// 0 when the path of the XML file "<folder>/<file>" has at most max characters; else -1 with the
// XML error set to the text of a file name the wrapper refuses. Checked before any file of a save
// is written.
int sv_CheckXmlPath(const char* folder, const char* file, size_t max);

// What the loader would refuse when it reads the leaves of type over data back from the file:
// an item name that is no element name, a text with characters XML cannot carry, a text that
// does not parse back (a float beyond the float range). The first one sets the XML error, fmt
// (the loader's: " <%s> %s" and the like) with the path and the reason. Run before any file of a
// save is written; within and raw as for sv_WriteLeaves.
void sv_CheckLeaves(const StructsType* type, void* data, const char* fmt, void* raw, size_t within);

// Writes every leaf of type over data as an element under parent holding the leaf's text (update:
// an element of the same name is replaced, else appended). within > 0: only leaves whose item
// lies wholly within the first within bytes of raw (the same record as it was before any
// conversion) are written. Errors go to the XML error state; an item name that is no element
// name is one.
void sv_WriteLeaves(XmlNode* doc, XmlNode* parent, const StructsType* type, void* data, bool update,
                    void* raw, size_t within);

// Compares the text forms of every leaf of type over the new and the old data (without regard
// to case) and writes one history line per difference, with channel number channel (0: none).
// within and raw as for sv_WriteLeaves.
void sv_LogLeaves(const char* user, int channel, const StructsType* type, void* new_data,
                  void* old_data, void* raw, size_t within);

// A zero-filled copy of n bytes of src (src may be null or shorter: copy only have bytes) in a
// block of at least room bytes; free with free. NULL when out of memory.
void* sv_Copy(const void* src, size_t have, size_t room);

// The folder's lock (cfgio_LockFolder), with the temporaries that dead savers left in it removed:
// every saver writes its temporaries only while it holds the lock, so any the holder finds
// belong to none that still runs. The descriptor (release with cfgio_UnlockFolder), or -1 with
// errno.
int sv_LockFolder(const char* folder);

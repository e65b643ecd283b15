// XML document wrapper: a thin procedural layer over the libxml2 tree for the configuration files
// and schema files, with one process-wide error state that works as a latch.
//
// Error state: once xml_GetError() is negative, every building and navigation call returns its
// guard value at once and leaves the state alone, so a caller runs a whole sequence and tests the
// status once at the end. xml_CreateDocument and xml_ClearError reset it to 0.
//
// Narrow strings are ISO-8859-1 in both directions (byte = code point), so every byte of a record
// survives a round trip; characters above U+00FF read from a file come back as '?'. File paths are
// passed to the file system unchanged and never cut.
//
// Handles: a document and its nodes are all XmlNode pointers (the document is a node too, so it
// can be the parent of the root element, a comment or a processing instruction). Node handles stay
// valid until the document is released: removed, replaced and never attached nodes are kept on the
// document's own list and freed with it. Releasing a node handle does nothing.
//
// Concurrency: the error state and the conversion buffers are process-wide and unprotected; one
// thread at a time uses the wrapper, and a document belongs to the thread that uses it.
#pragma once

#include <cstdint>

struct XmlNode;  // opaque: a libxml2 node, attribute or document

// One child element's name and text, filled by xml_IterateChan (both freed by the caller with free).
struct XmlNameText {
  char* name;
  char* text;
};

// Status codes (COM result convention: negative = failure).
namespace xmlerr {
constexpr int32_t FILE_NOT_FOUND = static_cast<int32_t>(0x800C0006u);  // xml_Load: no such file
constexpr int32_t FAIL = static_cast<int32_t>(0x80004005u);            // refused name, text or tree shape
constexpr int32_t ACCESS_DENIED = static_cast<int32_t>(0x80070005u);
constexpr int32_t OUT_OF_MEMORY = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t INVALID_ARG = static_cast<int32_t>(0x80070057u);
// A parse error carries the parser's error number in the low 16 bits.
constexpr uint32_t PARSE_BASE = 0xC00C0000u;
}  // namespace xmlerr

// Per-thread set-up before the first document (the parser is initialised once per process and
// never cleaned up). 0, or -1 with the error state set; a caller then fails with xml_ReportError.
int xml_Initialize();

// Documents, loading and saving.
XmlNode* xml_CreateDocument();                      // status = 0; null on failure
void xml_ReleaseDocument(XmlNode* doc);             // frees the document and every node of it
int xml_Load(XmlNode* doc, const char* path);       // 0; 1 file not found; -1 parse error; other < 0
// Saving replaces the file whole (a temporary beside it, synced, renamed over it); a file found
// there must be a regular file this process may write, else the save is Access Denied.
int xml_Save(XmlNode* doc, const char* path);       // 0, else the failure code
XmlNode* xml_GetRoot(XmlNode* doc);
int xml_IndentTree(XmlNode* doc, XmlNode* node, int depth);  // element children counted

// 1 when the text (ISO-8859-1) is an XML name without prefix (an NCName), which any element or
// attribute name of an item path must be; else 0 (also for null or empty).
int xml_IsName(const char* name);
// 1 when every character of the text (ISO-8859-1) can stand in an XML text node, so that it reads
// back as written; else 0. Null counts as empty.
int xml_IsText(const char* text);
// 1 when the text (ISO-8859-1) is a URI with a scheme, as a namespace must be for the parser to
// take the file; else 0 (also for null or empty).
int xml_IsAbsoluteUri(const char* text);

// Building.
XmlNode* xml_CreateElement(XmlNode* doc, const char* name);
XmlNode* xml_CreateAndAddElement(XmlNode* doc, const char* name, XmlNode* parent);
XmlNode* xml_ReplaceOrAppendElement(XmlNode* doc, const char* name, XmlNode* parent);
int xml_AppendChildToParent(XmlNode* child, XmlNode* parent);
int xml_CreateAndAddAttributeNode(XmlNode* doc, const char* name, const char* value, XmlNode* element);
int xml_CreateAndAddTextNode(XmlNode* doc, const char* text, XmlNode* parent);
int xml_CreateAndAddCDATANode(XmlNode* doc, const char* text, XmlNode* parent);
int xml_CreateAndAddCommentNode(XmlNode* doc, const char* text);
// Target "xml" sets the document's declaration (version, encoding, standalone) instead of adding a node.
int xml_CreateAndAddPINode(XmlNode* doc, const char* target, const char* data);
int xml_InsertTextBefore(XmlNode* doc, const char* text, XmlNode* ref);
int xml_InsertBefore(XmlNode* node, XmlNode* ref);
int xml_RemoveChild(XmlNode* parent, XmlNode* child);
int xml_ReleaseElement(XmlNode* doc, XmlNode* node);  // 0, or 1 when either is null

// Navigation and reading. Elements are matched by local name (a name with a prefix matches the
// qualified name), so a file's default namespace does not hide them; ids compare as numbers.
XmlNode* xml_FindByName(XmlNode* node, const char* name);
// xml_FindByName for many names at once, for callers that look up the same names in many
// elements: the names are prepared once (xml_PrepareNames copies them), then each
// xml_FindEachByName is one pass over the children. found[i] is what xml_FindByName(node,
// names[i]) would give; 0, or -1 with the error of xml_FindByName for the first name that is
// not a valid name (found then holds nulls). xml_ReleaseNames frees the set (null is allowed).
struct XmlNameSet;
XmlNameSet* xml_PrepareNames(const char* const* names, int count);
int xml_FindEachByName(XmlNode* node, const XmlNameSet* names, XmlNode** found);
void xml_ReleaseNames(XmlNameSet* names);
XmlNode* xml_FindByAttribute(XmlNode* node, const char* element, const char* attribute,
                             const char* value);
XmlNode* xml_FirstChild(XmlNode* node);
XmlNode* xml_LastChild(XmlNode* node);
XmlNode* xml_NextSibling(XmlNode* node);
XmlNode* xml_PreviousSibling(XmlNode* node);
XmlNode* xml_getAttribute(XmlNode* element, const char* name);
char* xml_getName(XmlNode* node);     // new string (free), or null
char* xml_getText(XmlNode* element);  // first text child's value, "" without one; new string (free)
int xml_IterateChan(XmlNode* element, XmlNameText* pairs, int max);

// Error state.
int32_t xml_GetError();
int xml_ClearError();
void xml_SetError(int32_t code, const char* text);
// The failure of saving the file at path with code, in xml_Save's own words ("Save XML File (...)
// failed, Access Denied 0x80070005" and the like): for a saver that refuses the file before the
// wrapper writes it.
void xml_SetSaveError(const char* path, int32_t code);
void xml_SetDevice(const char* text);
void xml_SetContext(const char* text);
const char* xml_GetErrorText();  // device + context + " - " + message; static buffer
const char* xml_GetMessage();    // the message alone

// Reporting a failed XML sequence: the composed text goes to the event log (evlog_ReportError,
// server ".", type 1), or to the reporter a program set in its place; then errno and the
// thread's last error become 1465 (ERROR_XML_PARSE_ERROR) and the result is -1.
using XmlEventLogReporter = void (*)(const char* server, int type, const char* text);
void xml_SetEventLogReporter(XmlEventLogReporter reporter);  // null: keep the text only
int xml_ReportError();
// While quiet (1), xml_ReportError reports nothing and only sets the error numbers: for a read
// whose failure only decides what its caller does next. Returns the setting before.
int xml_SetQuiet(int quiet);

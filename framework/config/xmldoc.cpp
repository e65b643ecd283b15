// XML document wrapper over libxml2. The tree is bent to the DOM the configuration files were
// designed for: no network, DTD or external entity is ever loaded; whitespace-only text between
// elements is dropped at load; elements are found by local name; text nodes are linked by hand so
// libxml2 never merges (and frees) a node the caller still holds.
#include "framework/config/xmldoc.h"

#include "framework/sys/evlog.h"
#include "platform/security.h"
#include "platform/winerr.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <new>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---- error state (process-wide, one thread at a time) ----
int32_t g_status = 0;
char g_message[256];
char g_device[256];
char g_context[256];
thread_local char t_composed[1024];  // result buffer of xml_GetErrorText
// Another reporter in place of the event log (tests capture the texts); null keeps them only.
bool g_reporter_set = false;
XmlEventLogReporter g_reporter = nullptr;
bool g_quiet = false;

const char kIllegalText[] = "**** Illegal Characters in output stream ****";

// A null source gives an empty text. A longer one is cut to size - 1 characters, and the result is
// terminated either way.
void CopyCut(char* dst, size_t size, const char* src) {
  snprintf(dst, size, "%s", src ? src : "");
}

void SetMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The arguments must not point into g_message, which is written while they are read. A result
// beyond 255 characters is cut, so a long path can push out what follows it.
void SetMessage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_message, sizeof g_message, fmt, ap);
  va_end(ap);
}

// The codes are negative as int32_t; as unsigned they fit %x and print in their familiar form,
// such as 0x80070005.
unsigned Hex(int32_t code) { return static_cast<uint32_t>(code); }
const char* Txt(const char* s) { return s ? s : ""; }

// ---- narrow (ISO-8859-1) <-> UTF-8, kept together in case the narrow form ever changes ----
std::string g_conv1, g_conv2;

// Each byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The
// output is cleared before the input is read, so the input must not lie in out.
void Latin1ToUtf8(const char* in, std::string& out) {
  out.clear();
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(Txt(in)); *p; ++p) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p));
    } else {
      out.push_back(static_cast<char>(0xC0 | (*p >> 6)));
      out.push_back(static_cast<char>(0x80 | (*p & 0x3F)));
    }
  }
}

// A new malloc'd narrow string; characters above U+00FF become '?'.
char* NarrowFromUtf8(const xmlChar* in) {
  const unsigned char* p = in ? in : reinterpret_cast<const unsigned char*>("");
  size_t n = strlen(reinterpret_cast<const char*>(p));
  // The narrow text is never longer than the UTF-8 one, because each character takes at least one
  // byte there and exactly one here.
  char* out = static_cast<char*>(malloc(n + 1));
  if (!out) return nullptr;
  size_t o = 0;
  while (*p) {
    unsigned c = *p;
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // The lead byte gives the top bits and each continuation byte adds six: 0xC3 0xA9 starts with
    // 3, and 3 * 64 + 0x29 is 0xE9.
    uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++p;
    // The loop also ends at the first byte that is no continuation byte. The terminating zero is
    // such a byte, so a sequence cut short at the end of the text is not read past it.
    for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) cp = (cp << 6) | (*p & 0x3F);
    out[o++] = cp <= 0xFF ? static_cast<char>(cp) : '?';
  }
  out[o] = '\0';
  return out;
}

}  // namespace

// The converters of the DOM layer: two buffers, so an operation can hold two converted texts.
static const xmlChar* BstrFromChar(const char* text) {
  // The pointer belongs to g_conv1 and is good only until the next call. Functions that call each
  // other share this buffer, so a text needed across such a call is copied or goes through
  // BstrFromChar2.
  Latin1ToUtf8(text, g_conv1);
  return reinterpret_cast<const xmlChar*>(g_conv1.c_str());
}
static const xmlChar* BstrFromChar2(const char* text) {
  Latin1ToUtf8(text, g_conv2);
  return reinterpret_cast<const xmlChar*>(g_conv2.c_str());
}

namespace {

// ---- documents and their own list of detached nodes ----
struct DocState {
  std::vector<xmlNodePtr> detached;  // created, removed or replaced: freed with the document
};

xmlNodePtr N(XmlNode* h) { return reinterpret_cast<xmlNodePtr>(h); }
XmlNode* H(void* n) { return reinterpret_cast<XmlNode*>(n); }

// Accepts the document handle or a node of its tree, so the building functions can be given either
// as their doc argument.
xmlDocPtr DocOf(XmlNode* h) {
  xmlNodePtr n = N(h);
  if (!n) return nullptr;
  if (n->type == XML_DOCUMENT_NODE) return reinterpret_cast<xmlDocPtr>(n);
  return n->doc;
}
DocState* StateOf(xmlDocPtr d) { return d ? static_cast<DocState*>(d->_private) : nullptr; }

// The list becomes the owner of the node until the document is released, so no other code may free
// it. A node may be entered more than once and may be linked into the tree later;
// xml_ReleaseDocument sorts both cases out.
void Keep(xmlNodePtr n) {
  DocState* s = n ? StateOf(n->doc) : nullptr;
  if (s) s->detached.push_back(n);
}

// A negative status makes the functions that test this do nothing, so a caller can run a chain of
// calls and look at xml_GetError once at the end. A positive status, such as the 1 of xml_GetRoot
// for an empty document, does not latch. xml_ClearError and xml_CreateDocument lift the latch.
bool Latched() { return g_status < 0; }

// Children the caller may walk: an entity reference's "children" are its declaration in the DTD,
// and a DTD's are declarations; neither is part of the document's content.
xmlNodePtr Kids(xmlNodePtr n) {
  switch (n->type) {
    case XML_ELEMENT_NODE: case XML_DOCUMENT_NODE: case XML_ATTRIBUTE_NODE: return n->children;
    default: return nullptr;
  }
}
xmlNodePtr LastKid(xmlNodePtr n) { return Kids(n) ? n->last : nullptr; }

// XML 1.0 Char for text converted from ISO-8859-1: only C0 controls other than tab, LF, CR fail.
bool LegalText(const char* s) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(Txt(s)); *p; ++p)
    if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}
// The empty name is refused here; the 0 tells libxml2 not to accept blanks around the name.
bool ValidName(const xmlChar* utf8) { return utf8[0] && xmlValidateQName(utf8, 0) == 0; }

// Only a prefix bound to a namespace is held apart from the name. An unbound one is still part of
// n->name, so both cases give the full name.
std::string QName(xmlNodePtr n) {
  std::string q;
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns && n->ns->prefix) {
    q = reinterpret_cast<const char*>(n->ns->prefix);
    q += ':';
  }
  q += reinterpret_cast<const char*>(n->name ? n->name : BAD_CAST "");
  return q;
}

// A name without prefix matches the local name, with one the qualified name.
// Compares in place: a look-up runs once per leaf and child, and must not allocate.
bool NameMatches(xmlNodePtr n, const char* want) {
  const char* name = reinterpret_cast<const char*>(n->name ? n->name : BAD_CAST "");
  const char* prefix = nullptr;
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns && n->ns->prefix)
    prefix = reinterpret_cast<const char*>(n->ns->prefix);
  if (strchr(want, ':')) {
    // A qualified name matches the element's own qualified name exactly.
    if (!prefix) return strcmp(name, want) == 0;
    // For want "cfg:Port" and prefix "cfg", pl is 3, want[3] is the colon and "Port" is compared
    // with the name. The colon test keeps prefix "cf" from matching "cfg:Port".
    size_t pl = strlen(prefix);
    return strncmp(want, prefix, pl) == 0 && want[pl] == ':' && strcmp(want + pl + 1, name) == 0;
  }
  // Else the local part: behind the prefix, or behind the first colon of an unbound name.
  const char* local = name;
  // An element made by xml_CreateElement has no namespace, so a name like "cfg:Port" is stored
  // whole; the local part "Port" starts behind the colon.
  if (!prefix)
    if (const char* colon = strchr(name, ':')) local = colon + 1;
  return strcmp(local, want) == 0;
}

bool IsWhitespace(const xmlChar* s) {
  for (; s && *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  return true;
}

// Drops whitespace-only text below the elements (as the DOM does by default), except where
// xml:space="preserve" asks to keep it.
void StripBlanks(xmlNodePtr parent) {
  for (xmlNodePtr c = parent->children; c;) {
    // The successor is taken first because c may be freed below.
    xmlNodePtr next = c->next;
    // The content test comes first, so the climb through the ancestors for xml:space is made only
    // for blank text.
    if (c->type == XML_TEXT_NODE && IsWhitespace(c->content) && xmlNodeGetSpacePreserve(parent) != 1) {
      // Freed at once and not kept: this tree comes straight from the parser, and no caller holds
      // a handle into it yet.
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    } else if (c->type == XML_ELEMENT_NODE) {
      StripBlanks(c);
    }
    c = next;
  }
}

// Sets the owning document of n, of the siblings that follow it and of everything below them. To
// move one node alone, its next link must be cut first.
void SetTreeDoc(xmlNodePtr n, xmlDocPtr d) {
  for (; n; n = n->next) {
    n->doc = d;
    if (n->type == XML_ELEMENT_NODE)
      for (xmlAttrPtr a = n->properties; a; a = a->next) {
        a->doc = d;
        SetTreeDoc(a->children, d);
      }
    // The children pointer of an entity reference leads to the declaration in the DTD, so
    // following it would walk out of the subtree.
    if (n->type != XML_ENTITY_REF_NODE) SetTreeDoc(n->children, d);
  }
}

// Links a node before ref (or at the end) without letting libxml2 merge text nodes.
void LinkBefore(xmlNodePtr parent, xmlNodePtr node, xmlNodePtr ref) {
  // Taking the node out of its old place first keeps its former neighbours from pointing at it.
  // ref, when given, must be a child of parent and must not be node itself; the callers see to
  // both.
  if (node->parent || node->prev || node->next) xmlUnlinkNode(node);
  node->parent = parent;
  if (ref) {
    node->next = ref;
    // ref->prev is read here and through the next line before it is overwritten; another order
    // would lose the left neighbour.
    node->prev = ref->prev;
    if (ref->prev) ref->prev->next = node; else parent->children = node;
    ref->prev = node;
  } else {
    node->next = nullptr;
    node->prev = parent->last;
    if (parent->last) parent->last->next = node; else parent->children = node;
    parent->last = node;
  }
}

// Can node become a child of parent? Returns 0 or the failure code.
int32_t CheckPlacement(xmlNodePtr node, xmlNodePtr parent) {
  // Nodes stay within one document, because its detached list and its name dictionary decide how
  // they are freed. The second half of the test accepts a node whose doc pointer is the document
  // given as parent.
  if (node->doc != parent->doc && !(parent->type == XML_DOCUMENT_NODE &&
                                    node->doc == reinterpret_cast<xmlDocPtr>(parent)))
    return xmlerr::INVALID_ARG;
  switch (node->type) {
    case XML_ELEMENT_NODE: case XML_TEXT_NODE: case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE: case XML_PI_NODE: case XML_ENTITY_REF_NODE: break;
    default: return xmlerr::FAIL;
  }
  // Directly below the document XML allows comments, processing instructions and a single element,
  // but no text.
  if (parent->type == XML_DOCUMENT_NODE) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE ||
        node->type == XML_ENTITY_REF_NODE)
      return xmlerr::FAIL;
    // The node itself is not counted, so the root can be moved among the comments around it.
    if (node->type == XML_ELEMENT_NODE)
      for (xmlNodePtr c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && c != node) return xmlerr::FAIL;  // one root only
    return 0;
  }
  if (parent->type != XML_ELEMENT_NODE) return xmlerr::FAIL;
  // Climbs from parent to the top. Linking a node below itself would make a ring, and the
  // recursive walks of the tree would not end.
  for (xmlNodePtr a = parent; a; a = a->parent)
    if (a == node) return xmlerr::FAIL;  // a node cannot go below itself
  return 0;
}

// ---- parse errors: the first error of a load, printed nowhere ----
struct ParseCapture {
  bool have = false;
  int code = 0;
  int line = 0;
  int column = 0;
  std::string message;
};
// Points at the capture on the stack of the xml_Load now running on this thread, and is null
// outside a load, when CaptureError ignores what it is given.
thread_local ParseCapture* t_capture = nullptr;

// Only the first error is kept, since later ones often just follow from it. Warnings lie below
// XML_ERR_ERROR and are passed over, so they do not fail a load. For parser errors int2 holds the
// column.
void CaptureError(void*, xmlErrorPtr e) {
  if (!t_capture || !e || t_capture->have || e->level < XML_ERR_ERROR) return;
  t_capture->have = true;
  t_capture->code = e->code;
  t_capture->line = e->line;
  t_capture->column = e->int2;
  t_capture->message = e->message ? e->message : "";
  // libxml2 ends its messages with a line break, which would split the one-line text that xml_Load
  // builds.
  while (!t_capture->message.empty() &&
         (t_capture->message.back() == '\n' || t_capture->message.back() == '\r'))
    t_capture->message.pop_back();
}

std::once_flag g_parser_once;
bool g_parser_ok = false;

// May be called from each entry point; the work is done once per process. The version text starts
// with digits, and atoi stops at a suffix behind them.
void InitParser() {
  std::call_once(g_parser_once, [] {
    xmlInitParser();
    // The library in use must be at least the one the headers describe.
    g_parser_ok = atoi(xmlParserVersion) >= LIBXML_VERSION;
  });
}

// Folds errno into the few codes that xml_Save has a text for. The 0x8007 in the high half makes
// the others negative too, so a failed save latches the error state.
int32_t SaveCode(int e) {
  switch (e) {
    case EACCES: case EPERM: case EROFS: case EISDIR: return xmlerr::ACCESS_DENIED;
    case ENOMEM: return xmlerr::OUT_OF_MEMORY;
    case ENAMETOOLONG: case EINVAL: return xmlerr::INVALID_ARG;
    // The target file need not exist, so ENOENT from a save means that a folder of the path is
    // missing.
    case ENOENT: return static_cast<int32_t>(0x80070000u | winerr::PATH_NOT_FOUND);
    default: return static_cast<int32_t>(0x80070000u | (os_WinError(e) & 0xFFFFu));
  }
}

int32_t WriteFileAtomic(const char* path, const xmlChar* data, size_t size) {
  // A file found there is replaced only when it is a regular file this process may write, as
  // the binary files are: a rename would otherwise replace what the process may not change, or
  // a FIFO or a link in its place.
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return xmlerr::ACCESS_DENIED;
    int old = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (old < 0) return SaveCode(errno == ELOOP || errno == ENXIO ? EACCES : errno);
    struct stat ost;
    bool regular = fstat(old, &ost) == 0 && S_ISREG(ost.st_mode);
    close(old);
    if (!regular) return xmlerr::ACCESS_DENIED;
  } else if (errno != ENOENT) {
    return SaveCode(errno);
  }
  // A reader of the old file never sees a half-written one: write beside it, then rename. The
  // temporary name is short, so a long file name does not push it over the name limit.
  std::string tmp = path;
  size_t slash = tmp.rfind('/');
  tmp = (slash == std::string::npos ? std::string() : tmp.substr(0, slash + 1)) + ".~xmlXXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SaveCode(errno);
  int err = 0;
  for (size_t done = 0; done < size && !err;) {
    ssize_t w = write(fd, data + done, size - done);
    if (w > 0) done += static_cast<size_t>(w);
    else if (w < 0 && errno != EINTR) err = errno;
  }
  if (!err && os_ApplySecurityFd(fd, false) != 0) err = EACCES;
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), path) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return SaveCode(err);
  }
  // The new name is durable only once its folder is.
  std::string dir = slash == std::string::npos ? std::string(".") : tmp.substr(0, slash + 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// Moves the parsed tree into the caller's document, so the document handle stays the same.
void TakeContent(xmlDocPtr dst, xmlDocPtr src) {
  // Old content is kept in the detached list and not freed, because callers may still hold handles
  // into it.
  for (xmlNodePtr c = dst->children; c;) {
    xmlNodePtr next = c->next;
    xmlUnlinkNode(c);
    Keep(c);
    c = next;
  }
  for (xmlNodePtr c = src->children; c;) {
    xmlNodePtr next = c->next;
    bool dtd = c->type == XML_DTD_NODE;
    xmlUnlinkNode(c);
    // SetTreeDoc runs along next, so this link must be null before the call for it to handle this
    // one node.
    c->next = nullptr;
    SetTreeDoc(c, dst);
    LinkBefore(reinterpret_cast<xmlNodePtr>(dst), c, nullptr);
    // A document reaches its DTD through intSubset as well as through its children. xmlUnlinkNode
    // clears that pointer in the document the node names, which is why the unlink comes before
    // SetTreeDoc changes that name.
    if (dtd) dst->intSubset = reinterpret_cast<xmlDtdPtr>(c);
    c = next;
  }
  // The parser filled the document's own dictionary (xml_Load); should another be there all the
  // same, share it, so the moved nodes are freed the way they were allocated.
  if (src->dict && !dst->dict) {
    dst->dict = src->dict;
    xmlDictReference(dst->dict);
  }
  // Swapping leaves each string with one owner: the caller frees src afterwards, and the former
  // strings of dst go with it.
  std::swap(dst->version, src->version);
  std::swap(dst->encoding, src->encoding);
  std::swap(dst->URL, src->URL);
  dst->standalone = src->standalone;
}

// Reads one pseudo-attribute (name='v' or name="v") of an "xml" declaration's data.
bool DeclValue(const std::string& data, const char* name, std::string& value, bool& found) {
  // A name that does not occur is no error: the result is true with found false. False means that
  // the name and its '=' are there but no properly quoted value follows.
  found = false;
  size_t pos = 0;
  size_t len = strlen(name);
  while ((pos = data.find(name, pos)) != std::string::npos) {
    // The name must start the text or follow a blank, so "version" is not found inside
    // "subversion='2'".
    bool start_ok = pos == 0 || strchr(" \t\r\n", data[pos - 1]);
    size_t p = pos + len;
    while (p < data.size() && strchr(" \t\r\n", data[p])) ++p;
    if (!start_ok || p >= data.size() || data[p] != '=') {
      // A false hit, such as the word inside another value, moves the search on behind it.
      pos += len;
      continue;
    }
    ++p;
    while (p < data.size() && strchr(" \t\r\n", data[p])) ++p;
    if (p >= data.size() || (data[p] != '\'' && data[p] != '"')) return false;
    // The value ends at the same kind of quote that opened it, so it may contain the other kind.
    // For version = '1.0' the blanks around '=' are skipped and 1.0 is returned.
    size_t end = data.find(data[p], p + 1);
    if (end == std::string::npos) return false;
    value = data.substr(p + 1, end - p - 1);
    found = true;
    return true;
  }
  return true;
}

// Applies "version='1.0' encoding='UTF-8' standalone='yes'" to the document; false when malformed.
bool ApplyDeclaration(xmlDocPtr d, const char* data) {
  // The three values are read and checked before the first one is applied, so a malformed
  // declaration leaves the document unchanged.
  std::string s = Txt(data), version, encoding, standalone;
  bool has_v, has_e, has_s;
  if (!DeclValue(s, "version", version, has_v) || !DeclValue(s, "encoding", encoding, has_e) ||
      !DeclValue(s, "standalone", standalone, has_s))
    return false;
  // "1.0" passes; "1." is too short, "2.0" has the wrong start and "1.x" has a character that is
  // no digit.
  if (has_v && (version.size() < 3 || version.compare(0, 2, "1.") != 0 ||
                version.find_first_not_of("0123456789", 2) != std::string::npos))
    return false;
  if (has_e) {
    // xml_Save writes in the encoding stored here, so a name libxml2 has no converter for is
    // refused now. The handler serves only as proof and is closed again.
    xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(encoding.c_str());
    if (!h) return false;
    xmlCharEncCloseFunc(h);
  }
  if (has_s && standalone != "yes" && standalone != "no") return false;
  if (has_v) {
    // These strings belong to the document, which frees them with xmlFree; the new one must
    // therefore come from xmlStrdup.
    xmlFree(const_cast<xmlChar*>(d->version));
    d->version = xmlStrdup(BAD_CAST version.c_str());
  }
  if (has_e) {
    xmlFree(const_cast<xmlChar*>(d->encoding));
    d->encoding = xmlStrdup(BAD_CAST encoding.c_str());
  }
  if (has_s) d->standalone = standalone == "yes" ? 1 : 0;
  return true;
}

// The node is entered in the detached list at once, so it is freed with the document even when the
// caller cannot place it.
xmlNodePtr NewText(xmlDocPtr d, const xmlChar* utf8) {
  xmlNodePtr t = xmlNewDocText(d, utf8);
  if (t) Keep(t);
  return t;
}

}  // namespace

// ======================= documents =======================

int xml_Initialize() {
  // Success does not clear an earlier error status; that takes xml_ClearError or
  // xml_CreateDocument.
  InitParser();
  if (!g_parser_ok) {
    SetMessage("libxml2 %s is older than %d", xmlParserVersion, LIBXML_VERSION);
    g_status = xmlerr::FAIL;
    return -1;
  }
  return 0;
}

XmlNode* xml_CreateDocument() {
  InitParser();
  xmlDocPtr d = xmlNewDoc(BAD_CAST "1.0");
  // The state is as necessary as the document: without it Keep would drop nodes and nobody would
  // free them. The document is therefore given up when the state cannot be allocated.
  DocState* s = d ? new (std::nothrow) DocState : nullptr;
  if (!s) {
    if (d) xmlFreeDoc(d);
    SetMessage("CoCreateInstance of MSXML6 failed 0x%x", Hex(xmlerr::OUT_OF_MEMORY));
    g_status = xmlerr::OUT_OF_MEMORY;
    return nullptr;
  }
  d->_private = s;
  // A new document starts with a clean status, so an error of an earlier one must be read before
  // this call.
  g_status = 0;
  return H(d);
}

void xml_ReleaseDocument(XmlNode* doc) {
  xmlNodePtr n = N(doc);
  // Null and handles of other node types are ignored.
  if (!n || n->type != XML_DOCUMENT_NODE) return;
  xmlDocPtr d = reinterpret_cast<xmlDocPtr>(n);
  DocState* s = StateOf(d);
  if (s) {
    // Only the tops of detached subtrees are freed; everything attached goes with the document.
    std::vector<xmlNodePtr>& v = s->detached;
    // A node created and later removed is in the list twice, and freeing it twice would corrupt
    // the heap.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    // The tops are picked before the first one is freed. A listed node may lie below another
    // listed one, and asking for its parent after that one is gone would read freed memory.
    std::vector<xmlNodePtr> tops;
    for (xmlNodePtr x : v)
      if (!x->parent) tops.push_back(x);
    // The detached nodes go before the document, because their names may lie in its dictionary.
    for (xmlNodePtr x : tops) xmlFreeNode(x);
    delete s;
    d->_private = nullptr;
  }
  xmlFreeDoc(d);
}

int xml_Load(XmlNode* doc, const char* path) {
  xmlNodePtr n = N(doc);
  // This refusal sets no error status or message; the result is the only sign of it.
  if (!n || n->type != XML_DOCUMENT_NODE) return -1;
  xmlDocPtr d = reinterpret_cast<xmlDocPtr>(n);
  const char* p = Txt(path);
  InitParser();

  // The parser's own I/O error does not tell a missing file apart.
  struct stat st;
  const bool found = stat(p, &st) == 0;
  // Only a missing file gives 1, so the caller can tell it from a damaged one. This and the other
  // returns before the parse leave the document's old content in place.
  if (!found && (errno == ENOENT || errno == ENOTDIR)) {
    SetMessage("Xml Load Failed (%s), File Not Found", p);
    g_status = xmlerr::FILE_NOT_FOUND;
    return 1;
  }

  // Opened here rather than by the parser, which would wait in the open of a FIFO and follow a
  // link in the last step. A folder or a file that cannot be opened still goes to the parser,
  // which gives its own reason.
  int fd = open(p, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == ELOOP || errno == ENXIO)) {
    SetMessage("Xml Load Failed (%s), Not A Regular File", p);
    g_status = xmlerr::ACCESS_DENIED;
    return xmlerr::ACCESS_DENIED;
  }
  if (fd >= 0) {
    struct stat fst;
    const bool known = fstat(fd, &fst) == 0;
    if (known && S_ISREG(fst.st_mode)) {
      int fl = fcntl(fd, F_GETFL);
      // The non-blocking flag was needed just for the open, so the parser reads with normal
      // blocking calls.
      if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    } else {
      close(fd);
      fd = -1;
      // A folder passes through with fd at -1, so the parser is given the path below and reports
      // the reason itself.
      if (!known || !S_ISDIR(fst.st_mode)) {
        SetMessage("Xml Load Failed (%s), Not A Regular File", p);
        g_status = xmlerr::ACCESS_DENIED;
        return xmlerr::ACCESS_DENIED;
      }
    }
  }

  // Names and short texts are kept once in a dictionary of the document's own, which the parser
  // fills: the parsed tree moves into this document, so both must free by the same dictionary.
  if (!d->dict) d->dict = xmlDictCreate();
  xmlParserCtxtPtr ctxt = d->dict ? xmlNewParserCtxt() : nullptr;
  if (!ctxt) {
    if (fd >= 0) close(fd);
    SetMessage("Xml Load Failed (%s)", p);
    g_status = xmlerr::OUT_OF_MEMORY;
    return xmlerr::OUT_OF_MEMORY;
  }
  // A new context brings its own dictionary, which is replaced by the document's. The extra
  // reference is needed because xmlFreeParserCtxt drops one, and the document must keep its own.
  if (ctxt->dict) xmlDictFree(ctxt->dict);
  ctxt->dict = d->dict;
  xmlDictReference(ctxt->dict);
  ParseCapture cap;
  t_capture = &cap;
  ctxt->sax->serror = CaptureError;
  // The structured error handler is shared with other users of libxml2, so the former handler and
  // its context are saved here and put back after the parse.
  xmlStructuredErrorFunc old_serror = xmlStructuredError;
  void* old_sctx = xmlStructuredErrorContext;
  xmlSetStructuredErrorFunc(nullptr, CaptureError);
  // No network, no DTD loading, no entity substitution: nothing outside the file is ever read.
  xmlDocPtr parsed = fd >= 0 ? xmlCtxtReadFd(ctxt, fd, p, nullptr, XML_PARSE_NONET)
                             : xmlCtxtReadFile(ctxt, p, nullptr, XML_PARSE_NONET);
  // xmlCtxtReadFd does not close the descriptor it is given.
  if (fd >= 0) close(fd);
  // Both flags are read before the context is freed. An undeclared namespace prefix clears only
  // nsWellFormed, so testing wellFormed alone would let it through.
  bool well_formed = ctxt->wellFormed && ctxt->nsWellFormed;
  xmlSetStructuredErrorFunc(old_sctx, old_serror);
  // cap is a local variable, so the pointer to it must not outlive this call.
  t_capture = nullptr;
  xmlFreeParserCtxt(ctxt);

  // The document starts empty, as the DOM's load leaves it.
  for (xmlNodePtr c = d->children; c;) {
    xmlNodePtr next = c->next;
    xmlUnlinkNode(c);
    Keep(c);
    c = next;
  }
  // A captured error fails the load even when the parser still returned a tree.
  if (parsed && well_formed && !cap.have) {
    StripBlanks(reinterpret_cast<xmlNodePtr>(parsed));
    TakeContent(d, parsed);
    xmlFreeDoc(parsed);
    return 0;
  }
  if (parsed) xmlFreeDoc(parsed);
  // The low 16 bits carry libxml2's own error number: code 76 is put in as 0x004C. Without a
  // captured error they add nothing.
  int32_t code = static_cast<int32_t>(xmlerr::PARSE_BASE | (static_cast<uint32_t>(cap.code) & 0xFFFFu));
  if (cap.have) {
    char reason[200];
    if (cap.line > 0)
      snprintf(reason, sizeof reason, "%s (line %d, column %d)", cap.message.c_str(), cap.line,
               cap.column);
    else  // an I/O error has no position
      snprintf(reason, sizeof reason, "%s", cap.message.c_str());
    SetMessage("Xml Load Failed (%s) %s 0x%8x", p, reason, Hex(code));
  } else {
    SetMessage("Xml Load Failed (%s)", p);
  }
  g_status = code;
  return -1;
}

int xml_Save(XmlNode* doc, const char* path) {
  xmlNodePtr n = N(doc);
  if (Latched() || !n || n->type != XML_DOCUMENT_NODE) return -1;
  xmlDocPtr d = reinterpret_cast<xmlDocPtr>(n);
  const char* p = Txt(path);
  int32_t code = 0;
  if (!*p) {
    code = xmlerr::INVALID_ARG;
  } else {
    xmlChar* mem = nullptr;
    int size = 0;
    const char* enc = d->encoding ? reinterpret_cast<const char*>(d->encoding) : "UTF-8";
    xmlDocDumpFormatMemoryEnc(d, &mem, &size, enc, 0);
    if (!mem) {
      code = xmlerr::FAIL;
    } else {
      code = WriteFileAtomic(p, mem, static_cast<size_t>(size));
      xmlFree(mem);
    }
  }
  if (code == 0) return 0;
  xml_SetSaveError(p, code);
  return code;
}

void xml_SetSaveError(const char* path, int32_t code) {
  const char* p = Txt(path);
  switch (static_cast<uint32_t>(code)) {
    case 0x80070005u: SetMessage("Save XML File (%s) failed, Access Denied 0x%x", p, Hex(code)); break;
    case 0x8007000Eu: SetMessage("Save XML File (%s) failed, Out Of Memory 0x%x", p, Hex(code)); break;
    case 0x80070057u: SetMessage("Save XML File (%s) failed, Invalid filename 0x%x", p, Hex(code)); break;
    default: SetMessage("Save XML File (%s) failed, Error 0x%x", p, Hex(code)); break;
  }
  g_status = code;
}

XmlNode* xml_GetRoot(XmlNode* doc) {
  xmlNodePtr n = N(doc);
  if (Latched() || !n) return nullptr;
  xmlNodePtr root = n->type == XML_DOCUMENT_NODE ? xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(n))
                                                 : nullptr;
  if (!root) {
    SetMessage("No Root element found");
    // For an empty document the status is the positive 1, which does not latch, so the caller can
    // go on and build a root. A handle that is no document is a real error.
    g_status = n->type == XML_DOCUMENT_NODE ? 1 : xmlerr::INVALID_ARG;
  }
  return H(root);
}

// Called with the root and depth 0, it puts "\n\t" before each child element, "\n\t\t" before each
// grandchild and "\n" behind the last child, so the end tag gets its own line. An element without
// child elements stays on one line. The result is the number of child elements. A second run would
// add the texts again.
int xml_IndentTree(XmlNode* doc, XmlNode* node, int depth) {
  if (Latched() || !doc || !node) return 0;
  std::string indent = "\n" + std::string(static_cast<size_t>(std::max(depth, 0)), '\t');
  // Nothing is put before the node at depth 0, because that is the root and text cannot stand
  // beside it.
  if (depth > 0) xml_InsertTextBefore(doc, indent.c_str(), node);
  int count = 0;
  XmlNode* child = xml_FirstChild(node);
  while (child) {
    if (N(child)->type == XML_ELEMENT_NODE) {
      xml_IndentTree(doc, child, depth + 1);
      ++count;
    }
    // The recursion inserts text only before child, so the walk onwards does not meet the new
    // nodes.
    XmlNode* next = xml_NextSibling(child);
    xml_ReleaseElement(doc, child);
    xml_ClearError();
    child = next;
  }
  if (count > 0) xml_CreateAndAddTextNode(doc, indent.c_str(), node);
  return count;
}

// ======================= building =======================

int xml_IsName(const char* name) {
  if (!name || !*name) return 0;
  // Stricter than the check for elements: an NCName has no colon, so "cfg:Port" gives 0 here but
  // is accepted by xml_CreateElement.
  return xmlValidateNCName(BstrFromChar(name), 0) == 0 ? 1 : 0;
}

int xml_IsText(const char* text) { return LegalText(text) ? 1 : 0; }

int xml_IsAbsoluteUri(const char* text) {
  if (!text || !*text) return 0;
  // The parser's own test of a namespace: the URI parser must take it, and it needs a scheme.
  std::string utf8;
  Latin1ToUtf8(text, utf8);
  xmlURIPtr uri = xmlParseURI(utf8.c_str());
  const bool ok = uri && uri->scheme && *uri->scheme;
  if (uri) xmlFreeURI(uri);
  return ok ? 1 : 0;
}

XmlNode* xml_CreateElement(XmlNode* doc, const char* name) {
  xmlDocPtr d = DocOf(doc);
  if (Latched() || !d) return nullptr;
  const xmlChar* u = BstrFromChar(name);
  xmlNodePtr e = ValidName(u) ? xmlNewDocNode(d, nullptr, u, nullptr) : nullptr;
  if (!e) {
    // The name is tested again just to tell the two causes apart: a bad name or no memory.
    int32_t code = ValidName(u) ? xmlerr::OUT_OF_MEMORY : xmlerr::FAIL;
    SetMessage("xml_CreateElement('%s') failed 0x%x", Txt(name), Hex(code));
    g_status = code;
    return nullptr;
  }
  // The document owns the new element from here, so a caller that does not place it need not free
  // it.
  Keep(e);
  return H(e);
}

XmlNode* xml_CreateAndAddElement(XmlNode* doc, const char* name, XmlNode* parent) {
  if (Latched() || !doc || !parent) return nullptr;
  XmlNode* e = xml_CreateElement(doc, name);
  if (!e) return nullptr;
  if (xml_AppendChildToParent(e, parent) < 0) {
    xml_ReleaseElement(doc, e);
    return nullptr;
  }
  return e;
}

XmlNode* xml_ReplaceOrAppendElement(XmlNode* doc, const char* name, XmlNode* parent) {
  // Uses the second buffer and a copy, because xml_CreateElement below converts the same name
  // through the first one.
  std::string want = reinterpret_cast<const char*>(BstrFromChar2(name));
  if (Latched() || !doc || !parent) return nullptr;
  XmlNode* e = xml_CreateElement(doc, name);
  if (!e) return nullptr;
  xmlNodePtr old = nullptr;
  // Looks at direct children and takes the first match by the rules of NameMatches, so "Port" also
  // replaces a "cfg:Port".
  for (xmlNodePtr c = Kids(N(parent)); c && !old; c = c->next)
    if (c->type == XML_ELEMENT_NODE && NameMatches(c, want.c_str())) old = c;
  if (old) {
    // The replaced element stays a valid (detached) node for whoever still holds it.
    LinkBefore(N(parent), N(e), old);
    // The old element leaves after the new one is linked, since it marks the place where the new
    // one goes.
    xmlUnlinkNode(old);
    Keep(old);
    return e;
  }
  if (xml_AppendChildToParent(e, parent) < 0) {
    xml_ReleaseElement(doc, e);
    return nullptr;
  }
  return e;
}

int xml_AppendChildToParent(XmlNode* child, XmlNode* parent) {
  if (Latched() || !child || !parent) return -1;
  // A child that already hangs somewhere in the same document is moved, not copied; one already
  // below this parent goes to the end.
  int32_t code = CheckPlacement(N(child), N(parent));
  if (code) {
    SetMessage("xml_AppendChildToParent() failed 0x%x", Hex(code));
    g_status = code;
    return code;
  }
  LinkBefore(N(parent), N(child), nullptr);
  return 0;
}

int xml_CreateAndAddAttributeNode(XmlNode* doc, const char* name, const char* value, XmlNode* element) {
  xmlDocPtr d = DocOf(doc);
  if (Latched() || !d || !element) return -1;
  xmlNodePtr el = N(element);
  const xmlChar* un = BstrFromChar(name);
  // The name and the value are needed at the same time, hence the two converters.
  const xmlChar* uv = BstrFromChar2(value);
  int32_t code = 0;
  if (el->type != XML_ELEMENT_NODE || !ValidName(un) || !LegalText(value)) code = xmlerr::FAIL;
  std::string qn = reinterpret_cast<const char*>(un);
  // "xmlns:cfg" gives the prefix "cfg", while plain "xmlns" gives null and matches only the
  // default declaration. A declaration that the element does not have yet falls through and is
  // stored as an ordinary attribute.
  if (!code && (qn == "xmlns" || qn.compare(0, 6, "xmlns:") == 0)) {
    // A parsed element holds its namespace declarations apart from its attributes.
    const char* prefix = qn.size() > 6 ? qn.c_str() + 6 : nullptr;
    for (xmlNsPtr ns = el->nsDef; ns; ns = ns->next)
      if ((prefix == nullptr) == (ns->prefix == nullptr) &&
          (!prefix || strcmp(prefix, reinterpret_cast<const char*>(ns->prefix)) == 0)) {
        // Only the address is exchanged. Elements and attributes that refer to this namespace
        // object follow the change without being touched.
        xmlFree(const_cast<xmlChar*>(ns->href));
        ns->href = xmlStrdup(uv);
        return 0;
      }
  }
  xmlAttrPtr a = nullptr;
  if (!code) {
    // The value is attached as a text node by hand, because xmlNewDocProp would read an '&' in it
    // as the start of an entity reference.
    a = xmlNewDocProp(d, un, nullptr);
    xmlNodePtr t = a ? xmlNewDocText(d, uv) : nullptr;
    if (!t) {
      if (a) xmlFreeProp(a);
      a = nullptr;
      code = xmlerr::OUT_OF_MEMORY;
    } else {
      a->children = a->last = t;
      t->parent = reinterpret_cast<xmlNodePtr>(a);
    }
  }
  if (code) {
    SetMessage("xml_CreateAndAddAttributeNode('%s','%s') failed 0x%x", Txt(name), Txt(value), Hex(code));
    g_status = code;
    return code;
  }
  // setAttributeNode: an attribute of the same name is replaced in its place.
  xmlAttrPtr old = el->properties;
  while (old && !NameMatches(reinterpret_cast<xmlNodePtr>(old), qn.c_str())) old = old->next;
  a->parent = el;
  // The new attribute takes over both neighbours, so the order of the attributes in the file does
  // not change.
  if (old) {
    a->prev = old->prev;
    a->next = old->next;
    if (old->prev) old->prev->next = a; else el->properties = a;
    if (old->next) old->next->prev = a;
    // With its links cleared the old attribute counts as a detached top, and xml_ReleaseDocument
    // frees it.
    old->parent = nullptr;
    old->prev = old->next = nullptr;
    Keep(reinterpret_cast<xmlNodePtr>(old));
  } else if (!el->properties) {
    el->properties = a;
  } else {
    // New attributes go to the end, so they are written in the order in which they were added.
    xmlAttrPtr last = el->properties;
    while (last->next) last = last->next;
    last->next = a;
    a->prev = last;
  }
  return 0;
}

int xml_CreateAndAddTextNode(XmlNode* doc, const char* text, XmlNode* parent) {
  xmlDocPtr d = DocOf(doc);
  if (Latched() || !d || !parent) return -1;
  // Text that XML cannot carry is replaced by a marker, so the file still parses.
  const char* use = LegalText(text) ? text : kIllegalText;
  // If the text cannot be created or placed, the second pass tries the marker. When the marker was
  // already in use the first failure is final. Writing the marker counts as success.
  for (int attempt = 0; attempt < 2; ++attempt) {
    xmlNodePtr t = NewText(d, BstrFromChar(use));
    int32_t code = !t ? xmlerr::OUT_OF_MEMORY : CheckPlacement(t, N(parent));
    if (!code) {
      LinkBefore(N(parent), t, nullptr);
      return 0;
    }
    // The pointer comparison is enough, because use either is the caller's text or points at this
    // very array.
    if (attempt == 1 || use == kIllegalText) {
      SetMessage("xml_CreateAndAddTextNode('%s') failed 0x%x", Txt(text), Hex(code));
      g_status = code;
      return code;
    }
    use = kIllegalText;
  }
  return -1;
}

int xml_CreateAndAddCDATANode(XmlNode* doc, const char* text, XmlNode* parent) {
  xmlDocPtr d = DocOf(doc);
  if (Latched() || !d || !parent) return -1;
  const xmlChar* u = BstrFromChar(text);
  int32_t code = 0;
  xmlNodePtr c = nullptr;
  // "]]>" would end the section early. Unlike a text node, a CDATA section gets no marker: text it
  // cannot hold is an error.
  if (!LegalText(text) || strstr(reinterpret_cast<const char*>(u), "]]>")) {
    code = xmlerr::FAIL;
  } else {
    c = xmlNewCDataBlock(d, u, xmlStrlen(u));
    // Kept before the placement check, so a section that cannot be placed is still freed with the
    // document.
    if (c) Keep(c);
    code = !c ? xmlerr::OUT_OF_MEMORY : CheckPlacement(c, N(parent));
  }
  if (code) {
    SetMessage("xml_CreateAndAddCDATANode('%s') failed 0x%x", Txt(text), Hex(code));
    g_status = code;
    return code;
  }
  LinkBefore(N(parent), c, nullptr);
  return 0;
}

int xml_CreateAndAddCommentNode(XmlNode* doc, const char* text) {
  xmlDocPtr d = DocOf(doc);
  if (Latched() || !d) return -1;
  const xmlChar* u = BstrFromChar(text);
  size_t len = strlen(reinterpret_cast<const char*>(u));
  int32_t code = 0;
  xmlNodePtr c = nullptr;
  // XML allows neither "--" inside a comment nor a '-' at its end, where it would run into the
  // closing "-->".
  if (!LegalText(text) || strstr(reinterpret_cast<const char*>(u), "--") || (len && u[len - 1] == '-')) {
    code = xmlerr::FAIL;
  } else {
    c = xmlNewDocComment(d, u);
    if (c) Keep(c);
    if (!c) code = xmlerr::OUT_OF_MEMORY;
  }
  if (code) {
    SetMessage("xml_CreateAndAddCommentNode('%s') failed 0x%x", Txt(text), Hex(code));
    g_status = code;
    return code;
  }
  // The comment goes behind what the document already holds, so one meant to stand above the root
  // must be added before the root is.
  LinkBefore(reinterpret_cast<xmlNodePtr>(d), c, nullptr);
  return 0;
}

int xml_CreateAndAddPINode(XmlNode* doc, const char* target, const char* data) {
  const xmlChar* ut = BstrFromChar(target);
  const xmlChar* ud = BstrFromChar2(data);
  xmlDocPtr d = DocOf(doc);
  if (Latched() || !d) return -1;
  int32_t code = 0;
  const char* t = reinterpret_cast<const char*>(ut);
  if (strcmp(t, "xml") == 0) {
    // The declaration is the document's own, never a second "<?xml ...?>" node.
    if (!LegalText(data) || !ApplyDeclaration(d, reinterpret_cast<const char*>(ud))) code = xmlerr::FAIL;
  } else if (!ValidName(ut) || strchr(t, ':') || strncasecmp(t, "xml", 3) == 0 || !LegalText(data) ||
             strstr(reinterpret_cast<const char*>(ud), "?>")) {
    // Names that start with "xml" in upper or lower case are reserved, a target may not have a
    // colon where namespaces are used, and "?>" in the data would end the instruction early.
    code = xmlerr::FAIL;
  } else {
    xmlNodePtr pi = xmlNewDocPI(d, ut, *ud ? ud : nullptr);
    if (pi) {
      Keep(pi);
      LinkBefore(reinterpret_cast<xmlNodePtr>(d), pi, nullptr);
    } else {
      code = xmlerr::OUT_OF_MEMORY;
    }
  }
  if (code) {
    SetMessage("xml_CreateAndAddPINode('%s','%s') failed 0x%x", Txt(target), Txt(data), Hex(code));
    g_status = code;
    return code;
  }
  return 0;
}

int xml_InsertTextBefore(XmlNode* doc, const char* text, XmlNode* ref) {
  xmlDocPtr d = DocOf(doc);
  if (Latched() || !d || !ref) return -1;
  // Illegal text is refused here and not replaced by the marker that xml_CreateAndAddTextNode
  // uses.
  xmlNodePtr t = LegalText(text) ? NewText(d, BstrFromChar(text)) : nullptr;
  int32_t code = LegalText(text) ? (t ? 0 : xmlerr::OUT_OF_MEMORY) : xmlerr::FAIL;
  if (!code) {
    int r = xml_InsertBefore(H(t), ref);
    if (r == 0) return 0;
    code = r;
  }
  // This text replaces the one xml_InsertBefore has set, so the report shows what was to be
  // inserted.
  SetMessage("xml_InsertBefore('%s') failed 0x%x", Txt(text), Hex(code));
  g_status = code;
  return code;
}

int xml_InsertBefore(XmlNode* node, XmlNode* ref) {
  if (Latched() || !node || !ref) return -1;
  xmlNodePtr n = N(node), r = N(ref);
  int32_t code = 0;
  // The place is given by the parent of ref, so ref must hang in a tree. Attributes are outside
  // the order of the children and cannot mark a place.
  if (r->type == XML_ATTRIBUTE_NODE || !r->parent) code = xmlerr::FAIL;
  else if (n != r) code = CheckPlacement(n, r->parent);
  if (code) {
    SetMessage("xml_InsertBefore() failed 0x%x", Hex(code));
    g_status = code;
    return code;
  }
  // Inserting a node before itself succeeds without a change; LinkBefore would link it to itself.
  if (n != r) LinkBefore(r->parent, n, r);
  return 0;
}

int xml_RemoveChild(XmlNode* parent, XmlNode* child) {
  if (Latched() || !parent || !child) return -1;
  xmlNodePtr c = N(child);
  xmlNodePtr p = N(parent);
  // Only a direct child is accepted; a deeper descendant is an error.
  if (c->parent != p || c->type == XML_ATTRIBUTE_NODE || c->type == XML_DTD_NODE ||
      (p->type != XML_ELEMENT_NODE && p->type != XML_DOCUMENT_NODE)) {
    SetMessage("xml_RemoveChild() failed 0x%x", Hex(xmlerr::INVALID_ARG));
    g_status = xmlerr::INVALID_ARG;
    return xmlerr::INVALID_ARG;
  }
  xmlUnlinkNode(c);
  // The removed child stays usable and may be inserted again in the same document; if it is not,
  // it is freed with the document.
  Keep(c);
  return 0;
}

// Frees nothing, because nodes live as long as their document. The handle therefore stays good
// after the call, and a null argument merely gives 1.
int xml_ReleaseElement(XmlNode* doc, XmlNode* node) { return doc && node ? 0 : 1; }

// ======================= navigation and reading =======================

XmlNode* xml_FindByName(XmlNode* node, const char* name) {
  if (Latched() || !node) return nullptr;
  const xmlChar* u = BstrFromChar(name);
  // A bad name is an error that latches, whereas a name that is not found gives null and leaves
  // the status alone. Only direct children are searched.
  if (!ValidName(u)) {
    SetMessage("xml_FindByName('%s') failed 0x%x", Txt(name), Hex(xmlerr::FAIL));
    g_status = xmlerr::FAIL;
    return nullptr;
  }
  for (xmlNodePtr c = Kids(N(node)); c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && NameMatches(c, reinterpret_cast<const char*>(u))) return H(c);
  return nullptr;
}

// A list of names prepared once for many look-ups by xml_FindEachByName. The keys of first are
// views into the strings of utf8, so that vector must not change once the map is filled.
struct XmlNameSet {
  std::vector<std::string> given;  // as the caller spelled them
  std::vector<std::string> utf8;   // as the tree holds them
  std::vector<bool> valid;
  // Names matched by local name: the first index of each, and the next index of the same name.
  std::unordered_map<std::string_view, int> first;
  // For the names A, B, A the map has A at 0 and B at 1, same[0] is 2, and same[1] and same[2] are
  // -1, which ends a chain.
  std::vector<int> same;
  std::vector<int> qualified;      // names with a prefix, matched as xml_FindByName does
};

XmlNameSet* xml_PrepareNames(const char* const* names, int count) {
  XmlNameSet* set = new (std::nothrow) XmlNameSet;
  if (!set) return nullptr;
  try {
    set->utf8.reserve(static_cast<size_t>(count));  // the map's keys point into these strings
    for (int i = 0; i < count; ++i) {
      set->given.emplace_back(Txt(names[i]));
      std::string u;
      Latin1ToUtf8(names[i], u);
      set->valid.push_back(ValidName(BAD_CAST u.c_str()));
      set->utf8.push_back(std::move(u));
    }
    set->same.assign(static_cast<size_t>(count), -1);
    // Backwards, so that each name's chain runs in the caller's order.
    for (int i = count - 1; i >= 0; --i) {
      const std::string& u = set->utf8[static_cast<size_t>(i)];
      if (u.find(':') != std::string::npos) {
        // Inserted at the front because the loop runs backwards, so these too end up in the
        // caller's order.
        set->qualified.insert(set->qualified.begin(), i);
        continue;
      }
      // An index already in the map becomes the successor of i, and i takes its place as the start
      // of the chain.
      auto [it, fresh] = set->first.try_emplace(std::string_view(u), i);
      if (!fresh) {
        set->same[static_cast<size_t>(i)] = it->second;
        it->second = i;
      }
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory part of the way gives null like a failed first allocation, and no
    // exception leaves the function.
    delete set;
    return nullptr;
  }
  return set;
}

void xml_ReleaseNames(XmlNameSet* names) { delete names; }

// Walks the children once and looks each one up in the map, so the cost does not grow with names
// times children. found must have room for as many entries as names were prepared.
int xml_FindEachByName(XmlNode* node, const XmlNameSet* names, XmlNode** found) {
  if (!names) return -1;
  const size_t count = names->given.size();
  // Cleared before the status is tested, so the caller can read the entries even after a failure.
  for (size_t i = 0; i < count; ++i) found[i] = nullptr;
  if (Latched()) return -1;
  if (!node) return 0;
  // One invalid name fails the whole call before the search starts, with the message
  // xml_FindByName would give.
  for (size_t i = 0; i < count; ++i) {
    if (names->valid[i]) continue;
    SetMessage("xml_FindByName('%s') failed 0x%x", names->given[i].c_str(), Hex(xmlerr::FAIL));
    g_status = xmlerr::FAIL;
    return -1;
  }
  for (xmlNodePtr c = Kids(N(node)); c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const char* local = reinterpret_cast<const char*>(c->name ? c->name : BAD_CAST "");
    // The local part is found by the same rule as in NameMatches; the two must stay in step or the
    // single and the grouped search would differ.
    if (!(c->ns && c->ns->prefix))
      if (const char* colon = strchr(local, ':')) local = colon + 1;
    auto it = names->first.find(std::string_view(local));
    if (it == names->first.end()) continue;
    // The first child to match a name keeps it.
    for (int i = it->second; i >= 0; i = names->same[static_cast<size_t>(i)])
      if (!found[i]) found[i] = H(c);
  }
  // Names with a prefix take a search of their own. The caller's spelling is passed, because
  // xml_FindByName converts it itself.
  for (int i : names->qualified) found[i] = xml_FindByName(node, names->given[static_cast<size_t>(i)].c_str());
  return 0;
}

XmlNode* xml_FindByAttribute(XmlNode* node, const char* element, const char* attribute,
                             const char* value) {
  if (Latched() || !node) return nullptr;
  // Copies, so both names stay good whatever is converted later.
  std::string el = reinterpret_cast<const char*>(BstrFromChar(element));
  std::string at = reinterpret_cast<const char*>(BstrFromChar2(attribute));
  if (!ValidName(BAD_CAST el.c_str()) || !ValidName(BAD_CAST at.c_str())) {
    char xpath[256];
    snprintf(xpath, sizeof xpath, "%s[@%s=%s]", Txt(element), Txt(attribute), Txt(value));
    SetMessage("xml_FindByAttribute('%s') failed 0x%x", xpath, Hex(xmlerr::FAIL));
    g_status = xmlerr::FAIL;
    return nullptr;
  }
  // The value and each attribute compare as XPath numbers: " 01 " is 1, and NaN matches nothing.
  double want = xmlXPathStringEvalNumber(BAD_CAST Txt(value));
  if (std::isnan(want)) return nullptr;
  for (xmlNodePtr c = Kids(N(node)); c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || !NameMatches(c, el.c_str())) continue;
    for (xmlAttrPtr a = c->properties; a; a = a->next) {
      if (!NameMatches(reinterpret_cast<xmlNodePtr>(a), at.c_str())) continue;
      xmlChar* v = xmlNodeListGetString(c->doc, a->children, 1);
      // An attribute without a value, or with one that is no number, gives NaN and so equals
      // nothing.
      double got = xmlXPathStringEvalNumber(v ? v : BAD_CAST "");
      xmlFree(v);
      if (got == want) return H(c);
      // An element is judged by its first attribute of that name; the search then goes on with the
      // next element.
      break;
    }
  }
  return nullptr;
}

// Null means no child, but also a latched error, so a loop over children should look at
// xml_GetError when it ends.
XmlNode* xml_FirstChild(XmlNode* node) { return Latched() || !node ? nullptr : H(Kids(N(node))); }
XmlNode* xml_LastChild(XmlNode* node) { return Latched() || !node ? nullptr : H(LastKid(N(node))); }
XmlNode* xml_NextSibling(XmlNode* node) {
  return Latched() || !node || N(node)->type == XML_DOCUMENT_NODE ? nullptr : H(N(node)->next);
}
XmlNode* xml_PreviousSibling(XmlNode* node) {
  return Latched() || !node || N(node)->type == XML_DOCUMENT_NODE ? nullptr : H(N(node)->prev);
}

// Returns the attribute as a node. Its value is a text child, which xml_getText can read like that
// of an element. A missing attribute gives null without an error.
XmlNode* xml_getAttribute(XmlNode* element, const char* name) {
  if (Latched() || !element) return nullptr;
  const xmlChar* u = BstrFromChar(name);
  xmlNodePtr el = N(element);
  if (!ValidName(u) || el->type != XML_ELEMENT_NODE) {
    SetMessage("xml_getAttribute('%s') failed 0x%x", Txt(name), Hex(xmlerr::FAIL));
    g_status = xmlerr::FAIL;
    return nullptr;
  }
  for (xmlAttrPtr a = el->properties; a; a = a->next)
    if (NameMatches(reinterpret_cast<xmlNodePtr>(a), reinterpret_cast<const char*>(u))) return H(a);
  return nullptr;
}

// The result is a new block that the caller frees. Nodes without a name of their own get the fixed
// names of the DOM.
char* xml_getName(XmlNode* node) {
  if (Latched() || !node) return nullptr;
  xmlNodePtr n = N(node);
  const char* fixed = nullptr;
  switch (n->type) {
    case XML_TEXT_NODE: fixed = "#text"; break;
    case XML_CDATA_SECTION_NODE: fixed = "#cdata-section"; break;
    case XML_COMMENT_NODE: fixed = "#comment"; break;
    case XML_DOCUMENT_NODE: fixed = "#document"; break;
    default: break;
  }
  std::string q = fixed ? fixed : QName(n);
  char* out = NarrowFromUtf8(BAD_CAST q.c_str());
  if (!out) {
    SetMessage("xml_getName() failed 0x%x", Hex(xmlerr::OUT_OF_MEMORY));
    g_status = xmlerr::OUT_OF_MEMORY;
  }
  return out;
}

// Reads the first text node directly below; CDATA sections and deeper text are passed over. An
// element without text gives a new empty string, so null is not the sign of an empty element. The
// caller frees the result.
char* xml_getText(XmlNode* element) {
  if (Latched() || !element) return nullptr;
  for (xmlNodePtr c = Kids(N(element)); c; c = c->next)
    if (c->type == XML_TEXT_NODE) {
      char* out = NarrowFromUtf8(c->content);
      if (out) return out;
      SetMessage("xml_getText() failed 0x%x", Hex(xmlerr::OUT_OF_MEMORY));
      g_status = xmlerr::OUT_OF_MEMORY;
      return strdup("");
    }
  return strdup("");
}

// Fills at most max pairs with new strings for the caller to free, and returns their number;
// children beyond max are not looked at. Each child reached must be an element: a comment or an
// indentation text among them ends the call with -1.
int xml_IterateChan(XmlNode* element, XmlNameText* pairs, int max) {
  if (Latched() || !element || !pairs) return 0;
  int filled = 0;
  for (xmlNodePtr c = Kids(N(element)); c && filled < max; c = c->next) {
    char* name = c->type == XML_ELEMENT_NODE ? xml_getName(H(c)) : nullptr;
    char* text = name ? xml_getText(H(c)) : nullptr;
    if (!name || !text) {
      // One of the two may have been made already, and free accepts null for the other.
      free(name);
      free(text);
      SetMessage("xml_IterateChan() failed 0x%x", 0u);
      g_status = -1;
      return -1;
    }
    pairs[filled].name = name;
    pairs[filled].text = text;
    ++filled;
    xml_ClearError();
  }
  return filled;
}

// ======================= error state =======================

int32_t xml_GetError() { return g_status; }
int xml_ClearError() {
  g_status = 0;
  return 0;
}
// A null text keeps the message that is there. Only a negative code latches.
void xml_SetError(int32_t code, const char* text) {
  g_status = code;
  if (text) CopyCut(g_message, sizeof g_message, text);
}
void xml_SetDevice(const char* text) { CopyCut(g_device, sizeof g_device, text); }
void xml_SetContext(const char* text) { CopyCut(g_context, sizeof g_context, text); }
const char* xml_GetErrorText() {
  // Nothing is put between the device and the context, so a separator must be part of one of them.
  snprintf(t_composed, sizeof t_composed, "%s%s - %s", g_device, g_context, g_message);
  return t_composed;
}

const char* xml_GetMessage() { return g_message; }

void xml_SetEventLogReporter(XmlEventLogReporter reporter) {
  g_reporter = reporter;
  g_reporter_set = true;
}

int xml_SetQuiet(int quiet) {
  const bool was = g_quiet;
  g_quiet = quiet != 0;
  return was ? 1 : 0;
}

int xml_ReportError() {
  const char* text = xml_GetErrorText();
  if (g_quiet) {
    // The caller only learns that the sequence failed.
  } else if (!g_reporter_set) {
    evlog_ReportError(".", EVLOG_ERROR, text);
  } else if (g_reporter) {
    g_reporter(".", EVLOG_ERROR, text);
  }
  return os_Fail(winerr::XML_PARSE_ERROR);
}

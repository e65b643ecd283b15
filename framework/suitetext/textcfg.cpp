#include "framework/suitetext/textcfg.h"

#include "framework/sys/util.h"
#include "platform/winerr.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct TextReader {
  FILE* stream;
  char line[502];      // the last piece read; split in place by the field readers
  char accepted[502];  // unsplit copy of the last data line
  int32_t lineNumber;
  char path[260];
  char error[520];
};

namespace {

constexpr int kPathSize = 260;
constexpr int kErrorSize = 520;

// One slot per instance; thread_local gives each thread its own state.
thread_local TextReader* t_directory = nullptr;
thread_local TextReader* t_extension = nullptr;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void reader_Close(TextReader*& slot) {
  if (!slot) return;
  if (slot->stream) fclose(slot->stream);
  free(slot);
  slot = nullptr;
}

// Reads one piece of at most 499 characters; the line end is taken with it when it follows, and
// a CR right before LF is dropped (the files come from Windows text mode). false at the end.
bool read_piece(TextReader* r) {
  int n = 0;
  bool any = false;
  for (;;) {
    if (n == TXT_LINE_CHARS) {
      // A full piece: its line end belongs to it; anything else starts the next piece.
      int c = getc(r->stream);
      if (c == '\r') {
        int d = getc(r->stream);
        if (d != '\n') {
          if (d != EOF) ungetc(d, r->stream);
          ungetc(c, r->stream);
        }
      } else if (c != '\n' && c != EOF) {
        ungetc(c, r->stream);
      }
      break;
    }
    int c = getc(r->stream);
    if (c == EOF) break;
    any = true;
    if (c == '\n') break;
    if (c == '\r') {
      int d = getc(r->stream);
      if (d == '\n') break;
      if (d != EOF) ungetc(d, r->stream);
    }
    r->line[n++] = static_cast<char>(c);
  }
  r->line[n] = 0;
  return any;
}

int reader_NextRecord(TextReader* r) {
  if (!r) return os_Fail(winerr::INVALID_HANDLE);
  for (;;) {
    ++r->lineNumber;
    if (!read_piece(r)) {
      clearerr(r->stream);
      rewind(r->stream);
      r->lineNumber = 0;
      return 0;
    }
    const char* p = r->line;
    while (*p && is_blank(*p)) ++p;
    if (*p == 0 || *p == '*') continue;  // blank or comment
    memcpy(r->accepted, r->line, sizeof r->accepted);
    return 1;
  }
}

int reader_Open(TextReader*& slot, const char* name) {
  reader_Close(slot);
  if (!name || !*name) return os_Fail(winerr::INVALID_PARAMETER);
  TextReader* r = static_cast<TextReader*>(calloc(1, sizeof(TextReader)));
  if (!r) return os_Fail(winerr::NOT_ENOUGH_MEMORY);
  int len;
  if (strchr(name, '/')) {
    len = snprintf(r->path, kPathSize, "%s", name);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      int e = errno;
      free(r);
      return os_FailErrno(e);
    }
    len = snprintf(r->path, kPathSize, "%s/%s", cwd, name);
  }
  // A cut path would name another file.
  if (len < 0 || len >= kPathSize) {
    free(r);
    return os_Fail(winerr::FILENAME_EXCED_RANGE);
  }
  // Never waits in the open (a FIFO). A folder opens for reading here but is no file (Windows
  // refuses it with access denied); neither is anything else but a regular file.
  int fd = open(r->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    free(r);
    return os_FailErrno(e);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    free(r);
    return os_Fail(winerr::ACCESS_DENIED);
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  r->stream = fdopen(fd, "r");
  if (!r->stream) {
    int e = errno;
    close(fd);
    free(r);
    return os_FailErrno(e);
  }
  slot = r;
  int count = 0;
  while (reader_NextRecord(r) == 1) ++count;
  return count;
}

int reader_ReadFields(TextReader* r, char** fields, int* columns, int max) {
  int rc = reader_NextRecord(r);
  if (rc <= 0) return rc;
  return txt_SplitFields(r->line, fields, columns, max);
}

// Bounded append to the error text.
void error_append(TextReader* r, const char* fmt, ...) {
  size_t used = strlen(r->error);
  if (used + 1 >= static_cast<size_t>(kErrorSize)) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r->error + used, kErrorSize - used, fmt, ap);
  va_end(ap);
}

size_t field_len(char** fields, int count, int i) {
  return i < count && fields[i] ? strlen(fields[i]) : 0;
}

int column_of(const int* columns, int count, int i) { return columns && i < count ? columns[i] : 0; }

// Leading decimal digits after optional blanks and sign, as atoi reads them, without overflow.
long read_number(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  long v = 0;
  for (; is_digit(*s); ++s)
    if (v < 1000000) v = v * 10 + (*s - '0');
  return neg ? -v : v;
}

// Reject: compose the error with code 1 and give the parser's failure value.
int reject(const char* message, int column, size_t length) {
  txt_ParseError(1, message, column, static_cast<int>(length));
  return -2;
}

}  // namespace

// --- Directory reader --------------------------------------------------------------------------

int txt_Open(const char* name) { return reader_Open(t_directory, name); }
int txt_NextRecord() { return reader_NextRecord(t_directory); }
int txt_ReadFields(char** fields, int* columns, int max) {
  return reader_ReadFields(t_directory, fields, columns, max);
}
void txt_Close() { reader_Close(t_directory); }
const char* txt_GetError() { return t_directory ? t_directory->error : nullptr; }
const char* txt_GetLine() { return t_directory ? t_directory->accepted : nullptr; }
const char* txt_GetPath() { return t_directory ? t_directory->path : nullptr; }
int txt_GetLineNumber() { return t_directory ? t_directory->lineNumber : -1; }

void txt_SetError(const char* text) {
  TextReader* r = t_directory;
  if (!r) return;
  memset(r->error, 0, sizeof r->error);
  if (text) snprintf(r->error, kErrorSize, "%s", text);
}

// --- Extension reader --------------------------------------------------------------------------

int txt_ExtOpen(const char* name) { return reader_Open(t_extension, name); }
int txt_ExtNextRecord() { return reader_NextRecord(t_extension); }
int txt_ExtReadFields(char** fields, int* columns, int max) {
  return reader_ReadFields(t_extension, fields, columns, max);
}
void txt_ExtClose() { reader_Close(t_extension); }

// --- Fields and errors -------------------------------------------------------------------------

int txt_SplitFields(char* line, char** fields, int* columns, int max) {
  if (max <= 0) return 0;
  int n = 0;
  char* p = line;
  for (;;) {
    fields[n] = p;
    if (columns) columns[n] = static_cast<int>(p - line);
    ++n;
    char* comma = strchr(p, ',');
    if (!comma) break;
    *comma = 0;
    p = comma + 1;
    if (n == max) break;
  }
  return n;
}

void txt_ParseError(int code, const char* message, int column, int length) {
  TextReader* r = t_directory;
  if (!r) return;
  memset(r->error, 0, sizeof r->error);
  snprintf(r->error, kErrorSize, "Can't Parse %s\nLine %d : **** %s ****\n", r->path, r->lineNumber,
           message ? message : "");
  const char* line = r->accepted;
  int line_len = static_cast<int>(strnlen(line, sizeof r->accepted));
  if (length <= 0) {
    error_append(r, "%.*s", line_len, line);
  } else {
    // The marks stay inside the line, whatever the caller's column and length.
    int col = column < 0 ? 0 : (column > line_len ? line_len : column);
    int len = length > line_len - col ? line_len - col : length;
    error_append(r, "%.*s>%.*s<%.*s", col, line, len, line + col, line_len - col - len,
                 line + col + len);
  }
  if (code != 0) error_append(r, "\nError : %d\n", code);
}

int txt_CheckChannelRange(const char* prefix, int count, int column, int length) {
  if (!is_letter(prefix[0]) || !(is_letter(prefix[1]) || prefix[1] == 0)) {
    txt_ParseError(1, "invalid channel prefix", column, length);
    return 0;
  }
  if (count < 1 || count > 62500) {
    txt_ParseError(1, "invalid number of channels", column, length);
    return 0;
  }
  return 1;
}

// --- Line parsers ------------------------------------------------------------------------------

int cfg_ParseProcessorLine(ProcessorInfo* record, char** fields, const int* columns, int count,
                           const ProcessorInfo* first) {
  memset(record, 0, sizeof *record);
  // 1. Name.
  size_t name_len = field_len(fields, count, 0);
  int name_col = column_of(columns, count, 0);
  if (name_len == 0) return reject("no processor name specified", 0, 0);
  if (name_len >= 9) return reject("processor name too long", name_col, name_len);
  memcpy(record->name, fields[0], name_len);
  util_UpperN(record->name, static_cast<int>(name_len));

  // 2. Print name, the name itself when there is none.
  size_t print_len = field_len(fields, count, 1);
  int print_col = column_of(columns, count, 1);
  if (print_len > 0) {
    if (print_len >= 25) return reject("processor print name too long", print_col, print_len);
    memcpy(record->printName, fields[1], print_len);
  } else {
    memcpy(record->printName, record->name, name_len);
    print_len = name_len;
    print_col = name_col;
  }
  util_UpperN(record->printName, static_cast<int>(print_len));

  // 3. Duplicates among the lines accepted before.
  for (const ProcessorInfo* p = first; p && p < record; ++p) {
    if (strncmp(p->name, record->name, sizeof p->name) == 0)
      return reject("duplicate processor name", name_col, name_len);
    if (strncmp(p->printName, record->printName, sizeof p->printName) == 0)
      return reject("duplicate processor print name", print_col, print_len);
  }

  // The stored name is upper-cased, so "alarm" is the alarm processor too.
  const bool is_alarm = strcmp(record->name, "ALARM") == 0;
  size_t range_len = field_len(fields, count, 2);
  int range_col = column_of(columns, count, 2);

  // 4. Channel range: [type '-'] prefix [':' count].
  if (range_len > 0 && !is_alarm) {
    char* range = fields[2];
    // Characters beyond a short field count as NUL.
    auto at = [&](size_t i) -> char { return i < range_len ? range[i] : 0; };
    if (at(1) == '-') {
      if (range[0] >= 'a' && range[0] <= 'z') range[0] = static_cast<char>(range[0] - 'a' + 'A');
      if (strncasecmp(record->name, "modb", 4) == 0)
        record->type = 6;
      else if (range[0] == 'A')
        record->type = 2;
      else if (range[0] == 'D')
        record->type = 3;
      else
        return reject("channel type must be A or D", range_col, range_len);
    } else {
      record->type = 3;
    }
    if (strcmp(record->name, "USERA") == 0) record->type = 2;
    record->prefix[0] = at(2);
    record->prefix[1] = at(3) == ':' ? 0 : at(3);
    const char* colon = strchr(range, ':');
    long n = colon ? read_number(colon + 1) : 0;
    if (!txt_CheckChannelRange(record->prefix, static_cast<int>(n), range_col,
                               static_cast<int>(range_len)))
      return -2;
    record->count = static_cast<uint16_t>(n);
  }

  // 5. Run flag; for the alarm processor marked run, field 3 is its queue size.
  if (field_len(fields, count, 3) > 0) {
    util_LowerN(fields[3], static_cast<int>(strlen(fields[3])));
    record->run = strcmp(fields[3], "run") == 0 ? 1 : 0;
  }
  if (is_alarm && record->run) {
    long size = 256;
    if (range_len > 0) {
      size = read_number(fields[2]);
      if (size < 2 || size > 1000)
        return reject("invalid number of alarm queue entries", range_col, range_len);
    }
    record->count = static_cast<uint16_t>(size);
  }
  return 1;
}

int cfg_ParseDeviceLine(DeviceInfo* record, char** fields, const int* columns, int count,
                        const DeviceInfo* first) {
  memset(record, 0, sizeof *record);
  // 1. Name, kept as written.
  size_t name_len = field_len(fields, count, 0);
  int name_col = column_of(columns, count, 0);
  if (name_len == 0) return reject("no device name specified", 0, 0);
  if (name_len >= 9) return reject("device name too long", name_col, name_len);
  memcpy(record->name, fields[0], name_len);

  // 2. Number: at most three characters, a leading blank not counted ("1000" reads as 100).
  size_t num_len = field_len(fields, count, 1);
  int num_col = column_of(columns, count, 1);
  if (num_len == 0) return reject("no device number specified", 0, 0);
  int number = 0;
  if (sscanf(fields[1], "%3d", &number) != 1 || number < 1 || number > 99)
    return reject("invalid device number", num_col, num_len);
  record->number = static_cast<uint16_t>(number);
  snprintf(record->identifier, sizeof record->identifier, "%s_%d", record->name, number);
  util_UpperN(record->identifier, static_cast<int>(strlen(record->identifier)));

  // 3. Print name.
  size_t print_len = field_len(fields, count, 2);
  int print_col = column_of(columns, count, 2);
  if (print_len == 0) return reject("no print name specified", 0, 0);
  if (print_len >= 25) return reject("print name too long", print_col, print_len);
  memcpy(record->printName, fields[2], print_len);
  util_UpperN(record->printName, static_cast<int>(print_len));

  // 4. Duplicates: names compare with case.
  for (const DeviceInfo* d = first; d && d < record; ++d) {
    if (strncmp(d->name, record->name, sizeof d->name) == 0 && d->number == record->number)
      return reject("duplicate device name and number", name_col, name_len + 1 + num_len);
    if (strncmp(d->printName, record->printName, sizeof d->printName) == 0)
      return reject("duplicate print name", print_col, print_len);
  }

  // 5. Channel ranges "prefix:count" in fields 4 to 9.
  if (count < 4) return reject("no channel range(s) defined", 0, 0);
  for (int i = 3; i < count && i < 9; ++i) {
    char* field = fields[i];
    size_t len = strlen(field);
    char* colon = strchr(field, ':');
    if (!colon) continue;  // an empty range
    *colon = 0;
    ChannelRange* range = &record->ranges[i - 3];
    size_t plen = strlen(field);
    range->prefix[0] = plen > 0 ? field[0] : 0;
    range->prefix[1] = plen > 1 ? field[1] : 0;
    long n = read_number(colon + 1);
    if (!txt_CheckChannelRange(range->prefix, static_cast<int>(n), column_of(columns, count, i),
                               static_cast<int>(len)))
      return -2;
    range->count = static_cast<uint16_t>(n);
  }
  return 1;
}

int cfg_ParseLoggerLine(char* record, char** fields, const int* /*columns*/, int count,
                        const char* /*first*/) {
  size_t len = field_len(fields, count, 0);
  if (len == 0) return reject("no logger name specified", 0, 0);
  if (len >= 9) return reject("logger type name too long", 0, len);
  memset(record, 0, LOGGER_TYPE_SIZE);
  memcpy(record, fields[0], len);
  util_LowerN(record, static_cast<int>(len));
  return 1;
}

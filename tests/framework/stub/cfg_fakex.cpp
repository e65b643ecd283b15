// A test extension library exporting every Ex_ name, XML support included. Behaviour is chosen by
// words in CFG_FAKE_MODE (read at each call: the library is loaded anew for every operation);
// each call appends its name to the file named by CFG_FAKE_LOG.
//   notype      Ex_Get_Config_Type gives null
//   replace     Ex_Decorate_Config replaces the descriptor's data with a block of its own
//   extra       a config extra type {"Level" u32}
//   devfail     Ex_Validate_Device fails with "device refused"
//   mangle      the extra undecorate functions add 1 to the first byte of the data in place
//   hwtype      Ex_Get_Channel_Hw_Type gives {"ValueType" u8} for kinds 0-3
//   chanfail    Ex_Validate_Chan fails with "fake refused"; chantext writes a text but passes
//   chanextra   4 bytes of channel extra {"Extra" u32}; chanhuge claims 100000 bytes
//   mixed       Ex_Get_Mixed_Channel_Type gives 1 (the analogue-input file holds digital inputs)
//   double      a config extra type {"Gain" double}
//   spaced      item names that are no XML names: {"ScanRate", "Com Port"} for the record and
//               {"Value Type" u8} as the channel device part
//   prefixed    item names with a prefix: {"ScanRate", "a:b"} for the record and {"a:b" u8} as
//               the channel device part
// CFG_FAKE_OFFSET: the extra file offset.
#include "framework/config/ex_contract.h"
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/scalar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool fk_Mode(const char* word) {
  const char* m = getenv("CFG_FAKE_MODE");
  if (!m) return false;
  size_t n = strlen(word);
  for (const char* p = strstr(m, word); p; p = strstr(p + 1, word))
    if ((p == m || p[-1] == ',') && (p[n] == '\0' || p[n] == ',')) return true;
  return false;
}

void fk_Log(const char* name) {
  const char* log = getenv("CFG_FAKE_LOG");
  if (!log || !*log) return;
  if (FILE* f = fopen(log, "a")) {
    fprintf(f, "%s\n", name);
    fclose(f);
  }
}

// A conversion in place that is not idempotent.
void fk_Mangle(ExDescriptor* d) {
  if (!fk_Mode("mangle") || !d || !d->data) return;
  if (d->size > 0) ++*static_cast<unsigned char*>(d->data);
}

const StructsType kPortType = STRUCTS_FIXEDSTRING_TYPE(6);
const StructsField kConfigFields[] = {{"ScanRate", &Uint32Type, 4, 0},
                                      {"Port", &kPortType, 6, 4},
                                      {nullptr, nullptr, 0, 0}};
const StructsType kConfigType = STRUCTS_STRUCT_TYPE(704, kConfigFields);

const StructsField kExtraFields[] = {{"Level", &Uint32Type, 4, 0}, {nullptr, nullptr, 0, 0}};
const StructsType kExtraType = STRUCTS_STRUCT_TYPE(4, kExtraFields);

const StructsField kDoubleFields[] = {{"Gain", &DoubleType, 8, 0}, {nullptr, nullptr, 0, 0}};
const StructsType kDoubleType = STRUCTS_STRUCT_TYPE(8, kDoubleFields);

const StructsField kSpacedFields[] = {{"ScanRate", &Uint32Type, 4, 0},
                                      {"Com Port", &kPortType, 6, 4},
                                      {nullptr, nullptr, 0, 0}};
const StructsType kSpacedType = STRUCTS_STRUCT_TYPE(704, kSpacedFields);
const StructsField kSpacedHwFields[] = {{"Value Type", &Uint8Type, 1, 0}, {nullptr, nullptr, 0, 0}};
const StructsType kSpacedHwType = STRUCTS_STRUCT_TYPE(1, kSpacedHwFields);

const StructsField kPrefixedFields[] = {{"ScanRate", &Uint32Type, 4, 0},
                                        {"a:b", &kPortType, 6, 4},
                                        {nullptr, nullptr, 0, 0}};
const StructsType kPrefixedType = STRUCTS_STRUCT_TYPE(704, kPrefixedFields);
const StructsField kPrefixedHwFields[] = {{"a:b", &Uint8Type, 1, 0}, {nullptr, nullptr, 0, 0}};
const StructsType kPrefixedHwType = STRUCTS_STRUCT_TYPE(1, kPrefixedHwFields);

const StructsField kHwFields[] = {{"ValueType", &Uint8Type, 1, 0}, {nullptr, nullptr, 0, 0}};
const StructsType kHwType = STRUCTS_STRUCT_TYPE(1, kHwFields);

const StructsField kChanExtraFields[] = {{"Extra", &Uint32Type, 4, 0}, {nullptr, nullptr, 0, 0}};
const StructsType kChanExtraType = STRUCTS_STRUCT_TYPE(4, kChanExtraFields);

}  // namespace

int Ex_DoXml() { return 0; }

const StructsType* Ex_Get_Config_Type(void*, int) {
  fk_Log("Ex_Get_Config_Type");
  if (fk_Mode("spaced")) return &kSpacedType;
  if (fk_Mode("prefixed")) return &kPrefixedType;
  return fk_Mode("notype") ? nullptr : &kConfigType;
}

int Ex_Decorated_Config_Size(int size) {
  fk_Log("Ex_Decorated_Config_Size");
  return size;
}

void Ex_Decorate_Config(ExDescriptor* decorated, void* raw) {
  fk_Log("Ex_Decorate_Config");
  memcpy(raw, decorated->data, static_cast<size_t>(decorated->size));
  if (fk_Mode("replace")) {
    // A block of its own in place of the framework's, to be freed by the framework.
    decorated->data = calloc(1, 8);
    decorated->allocated = 1;
  }
}

void Ex_Undecorate_Config(ExDescriptor*) { fk_Log("Ex_Undecorate_Config"); }

int Ex_Validate_Device(const char* elements, void*, char* ebuf, int esize) {
  fk_Log("Ex_Validate_Device");
  if (!fk_Mode("devfail")) return 0;
  snprintf(ebuf, static_cast<size_t>(esize), "device refused %s", elements);
  return -1;
}

const char* Ex_Get_Config_Extra_FileName() { return "never called"; }

int Ex_Get_Config_Extra_FileOffset(void*, int) {
  fk_Log("Ex_Get_Config_Extra_FileOffset");
  const char* o = getenv("CFG_FAKE_OFFSET");
  return o ? atoi(o) : 0;
}

const StructsType* Ex_Get_Config_Extra_Type(void*, int, void*, int) {
  fk_Log("Ex_Get_Config_Extra_Type");
  if (fk_Mode("double")) return &kDoubleType;
  return fk_Mode("extra") ? &kExtraType : nullptr;
}

void Ex_Decorate_Config_Extra(void*, int, ExDescriptor*) { fk_Log("Ex_Decorate_Config_Extra"); }
void Ex_Undecorate_Config_Extra(void*, int, ExDescriptor* extra) {
  fk_Log("Ex_Undecorate_Config_Extra");
  fk_Mangle(extra);
}

int Ex_Validate_Device_Extra(const char*, void*, void*, int, char*, int) {
  fk_Log("Ex_Validate_Device_Extra");
  return 0;
}

void Ex_Get_Config_Port(DeviceRecord*, int size, char* buf) {
  fk_Log("Ex_Get_Config_Port");
  if (buf && size > 0) snprintf(buf, static_cast<size_t>(size), "FAKE1");
}

const StructsType* Ex_Get_Channel_Hw_Type(int, int, ChannelRecord* rec) {
  fk_Log("Ex_Get_Channel_Hw_Type");
  const unsigned char type = reinterpret_cast<const unsigned char*>(rec)[24];
  if (fk_Mode("spaced")) return &kSpacedHwType;
  if (fk_Mode("prefixed")) return &kPrefixedHwType;
  return fk_Mode("hwtype") && type <= 3 ? &kHwType : nullptr;
}

void Ex_Decorate_Channel_Hw(int, int, ExDescriptor*) { fk_Log("Ex_Decorate_Channel_Hw"); }
void Ex_Undecorate_Channel_Hw(int, int, ExDescriptor*) { fk_Log("Ex_Undecorate_Channel_Hw"); }
const char* Ex_Get_Channel_Extra_FileName() { return "never called"; }
int Ex_Get_Channel_Extra_FileOffset() { return 0; }

const StructsType* Ex_Get_Channel_Extra_Type(int, int, ChannelRecord*) {
  fk_Log("Ex_Get_Channel_Extra_Type");
  return fk_Mode("chanextra") || fk_Mode("chanhuge") ? &kChanExtraType : nullptr;
}

int Ex_Get_Channel_Extra_Size(int, int, ChannelRecord*, void*) {
  fk_Log("Ex_Get_Channel_Extra_Size");
  if (fk_Mode("chanhuge")) return 100000;
  return fk_Mode("chanextra") ? 4 : 0;
}

void* Ex_Get_Channel_Extra_Struct(int) {
  fk_Log("Ex_Get_Channel_Extra_Struct");
  return nullptr;
}

void Ex_Decorate_Channel_Extra(int, int, ChannelRecord*, ExDescriptor*) {
  fk_Log("Ex_Decorate_Channel_Extra");
}
void Ex_Undecorate_Channel_Extra(int, int, ChannelRecord*, ExDescriptor* extra) {
  fk_Log("Ex_Undecorate_Channel_Extra");
  fk_Mangle(extra);
}

int Ex_Validate_Chan(const char*, ChannelRecord*, char* ebuf, int esize) {
  fk_Log("Ex_Validate_Chan");
  if (fk_Mode("chanfail") || fk_Mode("chantext")) {
    // Deliberately unterminated: the framework takes the text within its buffer only.
    memset(ebuf, 'z', static_cast<size_t>(esize));
    memcpy(ebuf, "fake refused", 12);
    return fk_Mode("chanfail") ? -1 : 0;
  }
  return 0;
}

int Ex_Validate_Chan_Extra(const char*, ChannelRecord*, void*, int, char*, int) {
  fk_Log("Ex_Validate_Chan_Extra");
  return 0;
}

int Ex_Get_Mixed_Channel_Type() {
  fk_Log("Ex_Get_Mixed_Channel_Type");
  return fk_Mode("mixed") ? 1 : 0;
}

int Ex_ValidateChanWithConfig(intptr_t p1, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                              intptr_t p7, char* ebuf, int esize) {
  fk_Log("Ex_ValidateChanWithConfig");
  if (p1 != 13) return 0;
  snprintf(ebuf, static_cast<size_t>(esize), "combination %ld refused", static_cast<long>(p7));
  return -1;
}

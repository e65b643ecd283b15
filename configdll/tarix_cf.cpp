// The eight exports of the configuration plug-in. Everything that shows a window goes through
// cf_UiReady first: the plug-in lives on its host's QApplication and never makes one.
#include "configdll/tarix_cf.h"

#include "configdll/cf_int.h"
#include "framework/config/chanrec.h"
#include "scanner/dovu_names.h"

#include <QApplication>
#include <QThread>

#include <cstring>

namespace {

constexpr uint8_t CF_KIND_NO_ATTRIBUTE = 5;  // the kind whose channels show no attribute
const char kDisabledText[] = "~~~~~~~~~~~~~~~~";
const char kAttributeTitle[] = "VIRA Value Type";

struct CfString {
  int id;
  const char* text;
};
// The plug-in's string table; only the paste error is shown by the plug-in itself.
const CfString kStrings[] = {
    {CF_IDS_SCAN_TIME, "Achieved Scan Time : %1 (ms)"},
    {CF_IDS_PASTE_ERROR, "Error - Can not paste channels of different types."},
    {CF_IDS_NO_ERRORS, "No Errors"},
};

// Present, not empty, and holding the marker (case-sensitive). No marker matches nothing.
bool dll_TextHasMarker(const char* text, const char* marker) {
  return text && *text && marker && strstr(text, marker) != nullptr;
}

}  // namespace

const char* cf_String(int id) {
  for (const CfString& s : kStrings)
    if (s.id == id) return s.text;
  return "";
}

bool cf_UiReady() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  return app && QThread::currentThread() == app->thread();
}

uint32_t cf_ValueTypeOffset(const ChannelRecord* rec) {
  return chan_IsDigital(rec) ? CHAN_D(device) : CHAN_A(device);
}

// --- Dialogs ---------------------------------------------------------------------------------

void DLL_ConfigAdvanDevSpecific(void*, CfDevice* device, int* changed) {
  if (!cf_UiReady()) return;
  cf_RunPortDialog(device, changed);
}

void DLL_ConfigChanDevSpecific(void* parent, int spare, int kind, int, ChannelRecord* record,
                               int* changed) {
  if (!cf_UiReady()) return;
  cf_RunValueTypeDialog(parent, spare, kind, record, changed);
}

void DLL_Debug_Available() {}

// --- Export, import, paste -------------------------------------------------------------------

int DLL_ExportEx(const CfChannelContext* context, void*, int* length, char* buffer) {
  if (!buffer) return 0;
  if (length) *length = 0;
  memset(buffer, 0, CF_EXPORT_BUFFER);
  if (!context || !context->device) return -1;
  // The device-specific text of this driver is empty: the zeroed buffer is it.
  return 0;
}

int DLL_ImportEx(const CfChannelContext* context, int index, const char* text) {
  if (!text) return -1;
  if (!context || !context->device) return -1;
  CfDevice* device = context->device;
  bool found = dll_TextHasMarker(text, device->importMarker);
  // The tool's arrays are checked before anything is written into them.
  uint32_t kind = context->kind;
  if (kind >= static_cast<uint32_t>(CF_KINDS) || !device->channels[kind] || index < 0 ||
      static_cast<uint32_t>(index) >= device->channelCount[kind])
    return -1;
  ChannelRecord* rec = &device->channels[kind][index];
  rec->bytes[cf_ValueTypeOffset(rec)] = 0;
  return found ? 0 : -1;
}

void DLL_PasteChannel(void*, void*, void*, void*, ChannelRecord* dest, const ChannelRecord* src,
                      int* changed) {
  if (dest->bytes[CHAN_A(type)] == src->bytes[CHAN_A(type)]) {
    memmove(dest->bytes, src->bytes, CHANNEL_RECORD_SIZE);  // dest may be src
    *changed = 1;
    return;
  }
  if (cf_UiReady()) cf_ShowWarning(CF_IDS_PASTE_ERROR);
}

// --- Channel attribute -----------------------------------------------------------------------

const char* GetChannelAttributeTitle(void*, void*, int kind) {
  return static_cast<uint8_t>(kind) == CF_KIND_NO_ATTRIBUTE ? "" : kAttributeTitle;
}

const char* GetChannelAttributeText(void*, void*, int kind, void*, const ChannelRecord* record) {
  uint8_t k = static_cast<uint8_t>(kind);
  if (k == CF_KIND_NO_ATTRIBUTE) return "";
  if (!(chan_Flags(record) & CHAN_A_ENABLE)) return kDisabledText;
  return dovu_ValueTypeName(k, record->bytes[cf_ValueTypeOffset(record)]);
}

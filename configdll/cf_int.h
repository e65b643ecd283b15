// Private to the configuration plug-in: the dialogs, the message box and the help behind the
// exports.
#pragma once

#include <cstdint>
#include <string>

struct CfDevice;
struct ChannelRecord;

// String table ids.
constexpr int CF_IDS_SCAN_TIME = 800;
constexpr int CF_IDS_PASTE_ERROR = 801;
constexpr int CF_IDS_NO_ERRORS = 802;

// The text of a string table id; "" for an unknown one.
const char* cf_String(int id);

// True when windows may be shown: there is a QApplication and this is its thread.
bool cf_UiReady();

// Offset of the record's value-type byte: 188 in the analogue view, 192 in the digital view,
// chosen by the record's own kind byte whatever kind a caller names.
uint32_t cf_ValueTypeOffset(const ChannelRecord* rec);

// The modal dialogs and the message box; each lives for the call. Only on the UI thread.
void cf_RunPortDialog(CfDevice* device, int* changed);
void cf_RunValueTypeDialog(void* parent, int spare, int kind, ChannelRecord* rec, int* changed);
void cf_ShowWarning(int id);

// The help folder beside the plug-in: its own file with the ".so" suffix replaced by ".help"
// (tarix_CF.so -> tarix_CF.help), found once; "" when the plug-in's file cannot be found.
const std::string& cf_HelpFolder();

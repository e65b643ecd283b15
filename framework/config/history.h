// Change history of the configuration savers: one text line per changed field, appended to
// "recent_history.txt" beside the configuration folders (in the CURRENT_CONFIG folder itself when
// that is the folder saved), and the parent's "config" marked changed by rewriting its first byte
// in place, which gives it a new modification time.
//
// Line: "YYYY/MM/DD\tHH:MM:SS\t<user>\t<object>.[<channel>.]<field> <old> -> <new>\r\n", local
// time; user, field and texts with control characters written as \xNN, so a line stays one line.
// Lines are appended with O_APPEND in one write each, so writers of other processes lose none;
// a line of 5000 bytes or more is dropped.
//
// The forms that take a folder work on that folder; the forms without one on the current
// folder. Nothing here changes the current folder. Module state (the open file, its object name,
// the switch) is process-wide and unprotected: one thread at a time.
#pragma once

#include <cstdint>

// The history switch: byte 1 of the CURRENT_CONFIG folder's binary "config" (the first record
// byte), read once per process from the folder when it is the CURRENT_CONFIG folder, else from its
// parent; a failed read leaves it 0 (or the value hist_SetEnabled gave). 0 = off.
int hist_IsEnabled();
int hist_IsEnabledIn(const char* folder);
// Sets the switch and marks it read.
void hist_SetEnabled(uint8_t value);

// Opens the history for a save of folder: kind + 1 for a channel table, 0 for a device or
// processor configuration. The object name is the folder's last component (empty for the
// CURRENT_CONFIG folder itself), for a channel table with ".<KIND>.Channels" when another kind's
// file of the folder exists, else ".Channels". 1 when the file is open (an open file is kept with
// its object name until hist_Close), 0 when it cannot be opened.
int hist_Open(int kind_plus_one);
int hist_OpenIn(const char* folder, int kind_plus_one);
// One line; user null or empty = this process's user, channel 0 = none. Opens with hist_Open(0)
// (the current folder) when no file is open; a file that cannot be opened drops the line; write
// errors are ignored. A save of another folder opens with hist_OpenIn first and writes no line
// when that gives 0.
void hist_WriteLine(const char* user, int channel, const char* field, const char* old_text,
                    const char* new_text);
// Closes the file when it is open; may be called any number of times.
void hist_Close();

// Marks the configuration changed: "<parent of folder>/config" (an existing file only) gets its
// first byte written back in place. 0, or -1 with errno (2 missing, 38 empty).
int cfg_TouchParentConfig();
int cfg_TouchParentConfigOf(const char* folder);

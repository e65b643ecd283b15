// Saved output values: two small files per device and channel kind in the folder of the path key
// KSV_SAVED_VALUES, so that a restarted driver can restore its outputs and reference offsets.
//
//   <dir>/<folder>_<sec>.bin  16 bytes per channel, no header: tag[12] (the tag's first 12
//                             characters, NUL-padded, unterminated when full; all zero for a
//                             disabled channel), u32 LE value at 12 (ChannelState word for digital
//                             records, f32 bits for analogue ones)
//   <dir>/<folder>_<sec>.tag  15 bytes per channel: the whole tag, NUL-padded, unterminated at 15
//
// <sec> is shm_SectionName of the kind. Files are written in place and never truncated: records
// beyond the written ones stay. Whether a record is digital is told by its own Type byte.
//
// The folder name usually comes from the DeviceRecord in shared memory; it must be one plain name
// (not empty, no '/' or '\', not "." or "..", NUL within its 12 bytes), otherwise -1 with 87.
// Failures return -1 with the Windows error in errno and the last error: a short read gives 38
// (ERROR_HANDLE_EOF), a short write 112 (ERROR_DISK_FULL). Callers test for -1 only.
#pragma once

#include "framework/config/chanrec.h"

#include <cstdint>

// Bytes of one .bin record and of one .tag record; where channel i's value lies in the .bin file.
constexpr uint32_t SV_RECORD_SIZE = 16;
constexpr uint32_t SV_SHORT_TAG = 12;
constexpr uint32_t SV_TAG_SIZE = 15;
constexpr uint32_t sv_ValueOffset(uint32_t i) { return SV_SHORT_TAG + SV_RECORD_SIZE * i; }

// Writes every channel's short tag and value, and its full tag. 15 (the last write), 0 for no
// channels (no file is created then), -1 with errno.
int sv_WriteAll(const char* folder, int kind, const ChannelRecord* recs, uint32_t count,
                const uint32_t* values);
// Reads values back: by position (by_tag 0) or by matching tags (case-insensitive, within 15
// characters; the short tags when the .tag file is missing). The outputs are zeroed first unless
// the .bin file is missing; outputs read before a failure keep their values. Digital records take
// bit 0 of the saved word. 4 or 15 (the last read), 0 for no channels, -1 with errno.
int sv_Read(const char* folder, int kind, const ChannelRecord* recs, uint32_t count, int by_tag,
            uint32_t* values);
// sv_Read that also says whether the outputs were touched: *written 1 once the .bin file was
// opened (the outputs zeroed, then read), 0 when they were left as they were. A caller restoring
// into a shared table reads into a buffer of its own and copies it in under the table's lock
// afterwards, so that no table lock is held across the file reads.
int sv_ReadInto(const char* folder, int kind, const ChannelRecord* recs, uint32_t count, int by_tag,
                uint32_t* values, int* written);
// Rewrites in place the values of enabled channels that changed (digital: bit 0). 0; without a
// .bin file, sv_WriteAll's result with the new values; -1 with errno.
int sv_Update(const char* folder, int kind, const ChannelRecord* recs, uint32_t count,
              const uint32_t* previous, const uint32_t* values);

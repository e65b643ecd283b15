// Base64 encoder and decoder filters. Each holds a mutex of its own, released between groups,
// so that one thread may read output while another writes a long input. Output has no line
// breaks. Alphabets: 64 digit characters in value order, then the pad character; null means
// "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=".
#pragma once

#include "typedata/io/filter.h"

// 0 when the text is 65 distinct characters, else -1 with EINVAL.
int base64_CheckAlphabet(const char *alphabet);
// Bytes to characters; null with errno.
Filter *base64_NewEncoder(const char *alphabet);
// Characters to bytes. Pad characters are skipped wherever they stand; any other character
// outside the alphabet fails a strict decoder (EINVAL) and is skipped by a lenient one.
// A final lone digit gives one byte. Null with errno.
Filter *base64_NewDecoder(const char *alphabet, int strict);

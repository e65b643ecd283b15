// Base64 filters: any bytes encode and decode back to themselves (in one buffer and through a
// stream, in pieces of any length), under any valid alphabet; any text decodes leniently
// without fault, and strictly either fails or gives what the lenient decoder gives.
#include "fuzz/support/env.h"

#include "typedata/io/base64.h"
#include "typedata/io/filter.h"
#include "typedata/util/typed_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The filter's whole output of input, or false when it failed. out is released here.
bool run(Filter* f, const std::string& in, std::string* out) {
  FUZZ_CHECK(f != nullptr);
  char* buf = nullptr;
  int n = filter_RunBuffer(f, in.data(), in.size(), 1, &buf, "fuzz_b64");
  filter_Destroy(&f);
  if (n < 0) {
    FUZZ_CHECK(buf == nullptr);
    return false;
  }
  out->assign(buf, static_cast<size_t>(n));
  typed_mem_Release("fuzz_b64", buf);
  return true;
}

// The same through a write stream, fed in pieces of the given lengths.
std::string through_stream(Filter* f, const std::string& in, const uint8_t* steps, size_t nsteps) {
  char* mem = nullptr;
  size_t memlen = 0;
  FILE* sink = open_memstream(&mem, &memlen);
  FUZZ_CHECK(sink != nullptr);
  FILE* s = filter_OpenStream(f, FILTER_KEEP_STREAM, sink, "w");
  FUZZ_CHECK(s != nullptr);
  size_t pos = 0, k = 0;
  while (pos < in.size()) {
    size_t step = nsteps ? (steps[k++ % nsteps] % 97) + 1 : in.size();
    if (step > in.size() - pos) step = in.size() - pos;
    FUZZ_CHECK(fwrite(in.data() + pos, 1, step, s) == step);
    pos += step;
  }
  FUZZ_CHECK(fclose(s) == 0);
  fclose(sink);
  std::string out(mem, memlen);
  free(mem);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  // First byte: 1 picks an alphabet of the next 65 bytes; the rest is the payload.
  std::string alphabet;
  const char* abc = nullptr;
  if (in.u8() == 1) {
    alphabet = in.bytes(65);
    if (alphabet.size() == 65 && alphabet.find('\0') == std::string::npos &&
        base64_CheckAlphabet(alphabet.c_str()) == 0)
      abc = alphabet.c_str();
  }
  const uint8_t* steps = in.p;
  size_t nsteps = in.n < 8 ? in.n : 8;
  std::string payload = in.rest();

  std::string code, back, lenient, strict;
  FUZZ_CHECK(run(base64_NewEncoder(abc), payload, &code));
  FUZZ_CHECK(code.size() == (payload.size() + 2) / 3 * 4);
  FUZZ_CHECK(run(base64_NewDecoder(abc, 1), code, &back));
  FUZZ_CHECK(back == payload);
  FUZZ_CHECK(through_stream(base64_NewEncoder(abc), payload, steps, nsteps) == code);
  FUZZ_CHECK(through_stream(base64_NewDecoder(abc, 1), code, steps, nsteps) == payload);

  // The payload as text.
  FUZZ_CHECK(run(base64_NewDecoder(abc, 0), payload, &lenient));
  if (run(base64_NewDecoder(abc, 1), payload, &strict)) FUZZ_CHECK(strict == lenient);
  return 0;
}

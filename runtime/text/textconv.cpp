// Text conversion between UTF-16 runtime strings and 8-bit text: the public
// routines. They resolve the code page, the -1 length and the terminator,
// then call the converters of the fastest kernel this CPU can run (see
// textconv_kernels.cpp), which give exactly the results of the reference.
#include "text/textconv.h"

#include <cstdlib>
#include <cstring>

#include "core/out_of_memory.h"
#include "text/textconv_internal.h"

namespace {

// The kernel table, picked on first use; every call after that costs one
// load and a branch that is always taken the same way.
const TextKernel *g_kernels = nullptr;

// Takes no lock: threads that race on first use may each run the choice and store its result. The
// atomic load and store keep the pointer itself from being read half written.
inline const TextKernel *kernels() {
  const TextKernel *k = __atomic_load_n(&g_kernels, __ATOMIC_RELAXED);
  if (__builtin_expect(k == nullptr, 0)) {
    k = text_runnable_kernels(nullptr)[0];
    __atomic_store_n(&g_kernels, k, __ATOMIC_RELAXED);
  }
  return k;
}

// Even an empty result is a heap block, so host_string_free can release whatever str_to_host_utf8
// returns.
HostString new_empty_host_string() {
  char *empty = static_cast<char *>(malloc(1));
  if (empty == nullptr) rt_out_of_memory("a host string");
  empty[0] = 0;
  return empty;
}

}  // namespace

const TextKernel *text_active_kernel(void) { return kernels(); }

int32_t utf16_to_multibyte(int32_t code_page, const RtChar *source, int32_t length,
                           char *destination, int32_t size) {
  if (code_page != CODEPAGE_UTF8 && code_page != CODEPAGE_LATIN1) return 0;
  if (source == nullptr) return 0;
  if (length == -1) {
    NativeInt n = rt_strlen(source);
    // The terminator is converted too, so n + 1 must fit in int32_t: 2147483646 units is the
    // longest text accepted.
    if (n >= INT32_MAX) return 0;
    length = static_cast<int32_t>(n + 1);
  }
  // Only -1 asks for measuring here; zero and other negative lengths convert nothing. The
  // replacing routines below measure on any negative length.
  if (length <= 0) return 0;
  if (code_page == CODEPAGE_LATIN1) return kernels()->utf16_to_latin1(source, length, destination, size);
  return kernels()->utf16_to_utf8_stopping(source, length, destination, size);
}

int32_t multibyte_to_utf16(int32_t code_page, const char *source, int32_t length,
                           RtChar *destination, int32_t size) {
  if (code_page != CODEPAGE_UTF8 && code_page != CODEPAGE_LATIN1) return 0;
  if (source == nullptr) return 0;
  if (length == -1) {
    size_t n = strlen(source);
    if (n >= INT32_MAX) return 0;
    length = static_cast<int32_t>(n + 1);
  }
  if (length <= 0) return 0;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(source);
  if (code_page == CODEPAGE_LATIN1) return kernels()->latin1_to_utf16(bytes, length, destination, size);
  return kernels()->utf8_to_utf16_stopping(bytes, length, destination, size);
}

int64_t utf16_to_utf8_replacing_count(const RtChar *source, int64_t length) {
  if (source == nullptr) return 0;
  // Unlike the -1 case of utf16_to_multibyte, the terminator stays out of the length and so out of
  // the count.
  if (length < 0) length = rt_strlen(source);
  return kernels()->utf16_to_utf8_replacing(source, length, nullptr, 0);
}

int64_t utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t size) {
  if (source == nullptr || destination == nullptr || size <= 0) return 0;
  if (length < 0) length = rt_strlen(source);
  const TextKernel *k = kernels();
  // The kernels write into room for the whole output. A unit gives at most
  // three bytes, so only a smaller room needs the count first.
  if (length > size / 3 && k->utf16_to_utf8_replacing(source, length, nullptr, 0) > size) return 0;
  // The output is known to fit by now. With size 10, up to 3 units need at most 9 bytes and skip
  // the count; 4 units could need 12, so they are counted first.
  return k->utf16_to_utf8_replacing(source, length, destination, size);
}

HostString str_to_host_utf8(RtConstString text) {
  if (text == nullptr) return new_empty_host_string();
  int64_t length = rt_strlen(text);
  const TextKernel *k = kernels();
  // The first pass only counts. n leaves out the terminator, hence the extra byte in the
  // allocation and in the write of host[n].
  int64_t n = k->utf16_to_utf8_replacing(text, length, nullptr, 0);
  char *host = static_cast<char *>(malloc(static_cast<size_t>(n + 1)));
  // A failed large allocation degrades to an empty string; the process ends only if that single
  // byte cannot be had either.
  if (host == nullptr) return new_empty_host_string();
  k->utf16_to_utf8_replacing(text, length, host, n);
  host[n] = 0;
  return host;
}

void host_string_free(HostString host) { free(host); }

int32_t host_utf8_to_strbuf(const char *host, int32_t start) {
  if (host == nullptr) host = "";
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(host);
  int64_t length = static_cast<int64_t>(strlen(host));
  const TextKernel *k = kernels();
  int64_t units = k->utf8_to_utf16_replacing(bytes, length, nullptr, 0);
  // A unit takes two bytes, so the limit in units is half the byte limit. Equality is refused as
  // well, which leaves room for the terminator.
  if (units >= STRBUF_MAX_BYTES / 2) rt_out_of_memory("the temporary string buffer beyond 2 GiB");
  RtChar *destination = strbuf_reserve(static_cast<int32_t>(units), start);
  k->utf8_to_utf16_replacing(bytes, length, destination, units);
  // This writes one unit past the count given to strbuf_reserve, so that function must provide
  // room for the terminator on top of the count.
  destination[units] = 0;
  return static_cast<int32_t>(units + 1);
}

RtString host_utf8_to_new_str(const char *host) {
  if (host == nullptr) host = "";
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(host);
  int64_t length = static_cast<int64_t>(strlen(host));
  const TextKernel *k = kernels();
  int64_t units = k->utf8_to_utf16_replacing(bytes, length, nullptr, 0);
  // Keeps the byte size 2 * (units + 1) from wrapping in size_t, which would allocate a block too
  // small for the second pass.
  if (static_cast<uint64_t>(units + 1) > SIZE_MAX / 2) return nullptr;
  RtString text = static_cast<RtString>(malloc(static_cast<size_t>(2 * (units + 1))));
  if (text == nullptr) return nullptr;
  k->utf8_to_utf16_replacing(bytes, length, text, units);
  text[units] = 0;
  return text;
}
void format_decimal(int32_t value, char *destination) {
  char digits[12];
  int n = 0;
  // Negating as unsigned avoids signed overflow for the lowest value: -2147483648 gives the
  // magnitude 2147483648.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    // Digits come out lowest first, so 305 is stored as 5, 0, 3 and copied out backwards below.
    // The loop body runs at least once, which makes 0 print as "0".
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *destination++ = '-';
  while (n > 0) *destination++ = digits[--n];
  *destination = 0;
}

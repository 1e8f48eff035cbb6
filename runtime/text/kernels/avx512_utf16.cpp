// The AVX-512 kernel, UTF-16 to UTF-8.
#include "text/kernels/avx512.h"
#include "text/kernels/avx512_windows.h"

int32_t avx512_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size) {
  return utf16_to_utf8_fast<Avx512>(source, length, destination, size);
}

int64_t avx512_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room) {
  return utf16_to_utf8_replacing_fast<Avx512>(source, length, destination, room);
}

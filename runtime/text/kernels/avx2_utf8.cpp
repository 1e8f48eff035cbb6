// The AVX2 kernel, UTF-8 to UTF-16.
#include "text/kernels/avx2.h"
#include "text/kernels/avx2_windows.h"

int32_t avx2_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size) {
  return utf8_to_utf16_fast<Avx2>(source, length, destination, size);
}

int64_t avx2_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room) {
  return utf8_to_utf16_replacing_fast<Avx2>(source, length, destination, room);
}

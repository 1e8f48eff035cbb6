// The AVX2 kernel, UTF-16 to UTF-8.
#include "text/kernels/avx2.h"
#include "text/kernels/avx2_windows.h"

int32_t avx2_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size) {
  return utf16_to_utf8_fast<Avx2>(source, length, destination, size);
}

int64_t avx2_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room) {
  return utf16_to_utf8_replacing_fast<Avx2>(source, length, destination, room);
}

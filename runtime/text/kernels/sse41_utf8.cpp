// The SSE4.1 kernel, UTF-8 to UTF-16.
#include "text/kernels/shuffle.h"
#include "text/kernels/sse41.h"
#include "text/kernels/windows.h"

int32_t sse41_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size) {
  return utf8_to_utf16_fast<ShuffleWindows>(source, length, destination, size);
}

int64_t sse41_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room) {
  return utf8_to_utf16_replacing_fast<ShuffleWindows>(source, length, destination, room);
}

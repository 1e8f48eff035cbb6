// The SSE4.1 kernel, UTF-16 to UTF-8.
#include "text/kernels/shuffle.h"
#include "text/kernels/sse41.h"
#include "text/kernels/windows.h"

int32_t sse41_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size) {
  return utf16_to_utf8_fast<ShuffleWindows>(source, length, destination, size);
}

int64_t sse41_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room) {
  return utf16_to_utf8_replacing_fast<ShuffleWindows>(source, length, destination, room);
}

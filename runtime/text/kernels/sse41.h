// The SSE4.1 kernel's converters, each in the file of its direction
// (sse41_utf8.cpp decodes UTF-8, sse41_utf16.cpp encodes UTF-16), all
// compiled for the kernel's instruction sets and reached only through its
// table (sse41.cpp). Arguments and results as in kernel.h.
#ifndef KRT_TEXT_KERNELS_SSE41_H
#define KRT_TEXT_KERNELS_SSE41_H

#include "text/kernels/kernel.h"

int32_t sse41_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size);
int64_t sse41_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room);
int32_t sse41_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size);
int64_t sse41_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room);

#endif

/* The contract of a text conversion kernel: the record below lists every
 * operation a kernel provides. A kernel is these converters built for one
 * instruction set (kernels/<name>.cpp); each must give exactly the results of
 * the reference (reference.cpp, a loop over the per-character steps of
 * steps.h), malformed input included, and never write past the count it
 * returns. dispatch.cpp picks the fastest one this CPU runs. */
#ifndef KRT_TEXT_KERNELS_KERNEL_H
#define KRT_TEXT_KERNELS_KERNEL_H

#include "text/textconv.h"

/* The stopping converters behind multibyte_to_utf16 and utf16_to_multibyte,
 * for length > 0 (the public functions resolve -1 and the code page first):
 * they stop, or fail, at the malformed places described in textconv.h. A
 * null destination counts, otherwise at most `size` units or bytes are
 * written and their number returned. */
typedef int32_t (*TextBytesToUnits)(const uint8_t *source, int32_t length, RtChar *destination,
                                    int32_t size);
typedef int32_t (*TextUnitsToBytes)(const RtChar *source, int32_t length, char *destination,
                                    int32_t size);

/* The replacing pair behind host_utf8_to_strbuf, host_utf8_to_new_str and
 * str_to_host_utf8, with U+FFFD for ill-formed UTF-8 and unpaired
 * surrogates. A null destination counts; otherwise the destination has room
 * for exactly `room` units or bytes, the count, and the count is returned
 * again. */
typedef int64_t (*TextBytesToUnitsReplacing)(const uint8_t *source, int64_t length,
                                             RtChar *destination, int64_t room);
typedef int64_t (*TextUnitsToBytesReplacing)(const RtChar *source, int64_t length,
                                             char *destination, int64_t room);

/* One kernel: every converter built for one instruction set. `name` is the
 * kernel's one name, that of its file and of its table text_kernel_<name>. */
typedef struct TextKernel {
  const char *name;
  TextBytesToUnits utf8_to_utf16_stopping;
  TextUnitsToBytes utf16_to_utf8_stopping;
  TextBytesToUnits latin1_to_utf16;
  TextUnitsToBytes utf16_to_latin1;
  TextBytesToUnitsReplacing utf8_to_utf16_replacing;
  TextUnitsToBytesReplacing utf16_to_utf8_replacing;
} TextKernel;

#endif

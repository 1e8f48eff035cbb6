/* Internals of text conversion, shared with its tests, fuzz targets and
 * benchmarks. Every converter exists as the reference (one character at a
 * time; it defines every result, malformed input included) and once in each
 * kernel: a set of fast converters built for one instruction set, which
 * must give exactly the reference's results. The public converters call the
 * best kernel this CPU can run, chosen once on first use. */
#ifndef KRT_CORE_TEXTCONV_INTERNAL_H
#define KRT_CORE_TEXTCONV_INTERNAL_H

#include "core/textconv.h"

/* The stopping converters behind multibyte_to_utf16 and utf16_to_multibyte,
 * for length > 0 (the public functions resolve -1 and the code page first):
 * they stop, or fail, at the malformed places described in textconv.h. A
 * null destination counts, otherwise at most `size` units or bytes are
 * written and their number returned.
 *
 * The replacing pair is the decoder and encoder behind host_utf8_to_strbuf,
 * host_utf8_to_new_str and str_to_host_utf8, with U+FFFD for ill-formed UTF-8
 * and unpaired surrogates. A null destination counts; otherwise the
 * destination has room for exactly `room` units or bytes, the count, and the
 * count is returned again. */
typedef int32_t (*TextBytesToUnits)(const uint8_t *source, int32_t length, RtChar *destination,
                                    int32_t size);
typedef int32_t (*TextUnitsToBytes)(const RtChar *source, int32_t length, char *destination,
                                    int32_t size);
typedef int64_t (*TextBytesToUnitsReplacing)(const uint8_t *source, int64_t length,
                                             RtChar *destination, int64_t room);
typedef int64_t (*TextUnitsToBytesReplacing)(const RtChar *source, int64_t length,
                                             char *destination, int64_t room);

/* One kernel: every converter built for one instruction set. */
typedef struct TextKernels {
  const char *name;
  TextBytesToUnits utf8_to_utf16_stopping;
  TextUnitsToBytes utf16_to_utf8_stopping;
  TextBytesToUnits latin1_to_utf16;
  TextUnitsToBytes utf16_to_latin1;
  TextBytesToUnitsReplacing utf8_to_utf16_replacing;
  TextUnitsToBytesReplacing utf16_to_utf8_replacing;
} TextKernels;

/* The reference converters, as a kernel table. */
extern const TextKernels textconv_reference_kernels;

/* The kernels this CPU can run, fastest first; the last is the portable
 * kernel, which runs everywhere. The public converters use the first. */
const TextKernels *const *textconv_runnable_kernels(int *count);

/* The kernel the public converters use. */
const TextKernels *textconv_active_kernels(void);

#endif

/* What the program frame shares with the out-of-memory exit: the program's
 * name, handed over when the frame starts, and the exit hook, which the
 * frame's end sequence runs too. Not part of the installed API, and hidden
 * from the shared libraries' exports. */
#ifndef KRT_CORE_OUT_OF_MEMORY_INTERNAL_H
#define KRT_CORE_OUT_OF_MEMORY_INTERNAL_H

#include "core/out_of_memory.h"

KRT_EXTERN_C_BEGIN

/* The program path the out-of-memory line is named after (its last part);
 * null or empty falls back to the C library's short invocation name. The
 * text must outlive the process's use of it (argv does). */
KRT_INTERNAL void rt_out_of_memory_set_program_path(const char *path);

/* The hook rt_set_exit_hook registered last; null when there is none. */
KRT_INTERNAL ModuleHook rt_exit_hook(void);

KRT_EXTERN_C_END

#endif

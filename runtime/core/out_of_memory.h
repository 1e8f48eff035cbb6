/* Out-of-memory exit: how the process ends when an allocation the runtime
 * cannot do without fails. Every module that allocates calls it; it sits
 * below the string engine and the frame and keeps the exit hook it runs. */
#ifndef KRT_CORE_OUT_OF_MEMORY_H
#define KRT_CORE_OUT_OF_MEMORY_H

#include "core/rtconfig.h"

KRT_EXTERN_C_BEGIN

typedef void (*ModuleHook)(void);

/* Exit status used when memory runs out. */
#define RT_EXIT_OUT_OF_MEMORY 71

/* The process-wide answer to an allocation that cannot be had where the
 * runtime has no null result to give: writes the line
 * "<program name>: out of memory: cannot allocate <what>" to standard error
 * (the name is the last part of the argv[0] the program frame started with,
 * or the C library's short invocation name without a frame), runs the exit
 * hook (so shared state such as the terminal is given back) and exits with
 * RT_EXIT_OUT_OF_MEMORY. Never returns; a second call while the first runs
 * skips the hook. */
KRT_NORETURN void rt_out_of_memory(const char *what);

/* Registers the hook that rt_out_of_memory runs before exiting. program_run
 * sets it to the frame's run_end_hooks; code that does not use the frame (a
 * test, a library user) may set its own. Returns the previous hook. */
ModuleHook rt_set_exit_hook(ModuleHook hook);

KRT_EXTERN_C_END

#endif

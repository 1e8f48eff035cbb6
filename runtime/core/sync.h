/* One-time initialisation for the runtime's thread-aware parts: element pools,
 * object tables and the thread-safe event queue, and any program that shares
 * them between threads. Keeps no state of its own. */
#ifndef KRT_CORE_SYNC_H
#define KRT_CORE_SYNC_H

#include <pthread.h>

#include "core/rtconfig.h"

KRT_EXTERN_C_BEGIN

/* Runs `routine` exactly once per once-control (pthread_once); a call that
 * races the first waits until the routine has finished. */
void run_once(pthread_once_t *control, void (*routine)(void));

KRT_EXTERN_C_END

#endif

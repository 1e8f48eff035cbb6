/* Locking helpers the runtime's modules share (pools, object tables, the
 * thread-safe event queue); not part of the installed API, and hidden from
 * the shared libraries' exports. */
#ifndef KRT_CORE_SYNC_INTERNAL_H
#define KRT_CORE_SYNC_INTERNAL_H

#include "core/sync.h"

KRT_EXTERN_C_BEGIN

/* Initialises `mutex` as a recursive mutex (attribute object made, set to
 * PTHREAD_MUTEX_RECURSIVE, used, destroyed). */
KRT_INTERNAL void rt_recursive_mutex_init(pthread_mutex_t *mutex);

KRT_EXTERN_C_END

#endif

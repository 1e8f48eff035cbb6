/* The shared-pool registry behind pool_create(POOL_SHARED): its entries, its
 * head and its once-routine. Used by the pool module and by tests that check
 * what the registry holds; not installed, and hidden from the exports. */
#ifndef KRT_CONTAINERS_POOL_INTERNAL_H
#define KRT_CONTAINERS_POOL_INTERNAL_H

#include "containers/pool.h"

KRT_EXTERN_C_BEGIN

/* One shared pool in the registry (newest first). */
struct PoolRegistryEntry {
  PoolRegistryEntry *next;
  PoolRegistryEntry *prev;
  Pool *pool;
  int32_t stride;
  int32_t flags;     /* as passed to pool_create, POOL_SHARED included */
  int32_t ref_count; /* pool_create calls not yet matched by pool_destroy */
};

/* Head of the shared-pool registry (null when no shared pool exists). Read it
 * only while holding the registry mutex (tests do, single-threaded). */
KRT_INTERNAL extern PoolRegistryEntry *pool_registry_head;

/* The registry's once-routine: makes the registry mutex recursive and empties
 * the registry. pool_create calls it through run_once. */
KRT_INTERNAL void pool_registry_init(void);

KRT_EXTERN_C_END

#endif

/* The program-arguments module's state: the cursor record and the state slot
 * that holds it. Used by the module and by its tests; not installed, and
 * hidden from the exports. */
#ifndef KRT_ARGS_ARGS_INTERNAL_H
#define KRT_ARGS_ARGS_INTERNAL_H

#include "args/args.h"

KRT_EXTERN_C_BEGIN

/* The module's whole mutable state. index is the vector entry handed out
 * last: 0 after args_init, so the first args_next hands out entry 1. */
typedef struct ArgumentCursor {
  NativeInt index;
} ArgumentCursor;

/* Called once with a new state block. */
typedef void (*StateSlotInitialiser)(void *block);

/* Allocates a zero-filled SizedBlock of `size` bytes (block_alloc) and, when
 * `initialiser` is not null, calls it once with the block. Returns the slot
 * handle, or null when the block cannot be allocated (the initialiser is then
 * not called). The slot lives until the process exits. */
KRT_INTERNAL void *state_slot_alloc(NativeInt size, StateSlotInitialiser initialiser);

/* The state block of `slot`. A slot is one process-wide block, so this is
 * `slot` itself; callers still go through it on every access. */
KRT_INTERNAL void *state_slot_get(void *slot);

KRT_EXTERN_C_END

#endif

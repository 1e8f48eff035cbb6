/* The event queue's process-wide state record: used by the queue itself and by
 * tests that check its records, pool, binding map and mutex; not installed,
 * and hidden from the exports. */
#ifndef KRT_EVENTS_EVENTS_INTERNAL_H
#define KRT_EVENTS_EVENTS_INTERNAL_H

#include "events/events.h"

KRT_EXTERN_C_BEGIN

/* The one queue of the process; events_init sets it up. */
KRT_INTERNAL extern EventQueue event_queue;

KRT_EXTERN_C_END

#endif

// One-time initialisation and the recursive-mutex helper.
#include "core/sync_internal.h"

void run_once(pthread_once_t *control, void (*routine)(void)) { pthread_once(control, routine); }

void rt_recursive_mutex_init(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The owning thread may lock again without deadlock, and each lock needs its own unlock.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attributes);
  // Destroying the attributes does not affect a mutex already initialised with them.
  pthread_mutexattr_destroy(&attributes);
}

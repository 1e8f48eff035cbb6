/* Compiled as C: the container headers, and the core's one-time set-up they
 * rely on, are plain C and usable from it. */
#include "containers/hashmap.h"
#include "containers/layout.h"
#include "containers/pool.h"
#include "core/sync.h"

int containers_c_api_check(void);

static int once_runs = 0;
static void count_once_run(void) { ++once_runs; }

int containers_c_api_check(void) {
  static const StructLayout strings_only[] = {0, LAYOUT_END};
  Pool *pool = pool_create(12, 4, 8, POOL_LOCKED);
  HashMap *map = 0;
  int ok = pool != 0 && map_create(sizeof(NativeInt), 0, &map, 4) != 0;
  if (ok) {
    void *element = pool_alloc_zeroed(pool);
    NativeInt *value = (NativeInt *)map_put_host(map, "c");
    ok = element != 0 && value != 0 && map_find_host(map, "c") == value && map_value_key(value) != 0 &&
         layout_has_dynamic(strings_only) == 0;
    if (element != 0) pool_free(pool, element);
  }
  if (map != 0) map_destroy(map);
  if (pool != 0) pool_destroy(pool);
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  run_once(&once, count_once_run);
  run_once(&once, count_once_run);
  return ok && map == 0 && once_runs == 1;
}

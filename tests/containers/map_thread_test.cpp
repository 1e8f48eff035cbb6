// Maps on several threads: maps of one node size share one unlocked pool, so
// only maps created with MAP_OWN_POOL may live on other threads. Each thread
// here fills, checks and clears a map of its own, all with one value size,
// while the main thread does the same with an ordinary map (the one thread
// that uses the shared pool).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "containers/hashmap.h"
#include "containers/pool_internal.h"

namespace {

constexpr int kThreads = 3;
constexpr int kRounds = 200;
constexpr NativeInt kKeys = 150;

struct Value {
  NativeInt owner;
  NativeInt stamp;
};

// One round: kKeys entries added, each found again with what was stored,
// then all removed. Returns the number of entries that came back wrong.
long fill_check_clear(HashMap *map, NativeInt owner, NativeInt round) {
  for (NativeInt k = 0; k < kKeys; ++k) {
    auto *v = static_cast<Value *>(map_add_int(map, k, 0));
    if (v == nullptr) return kKeys;
    v->owner = owner;
    v->stamp = round * kKeys + k;
  }
  long wrong = 0;
  for (NativeInt k = 0; k < kKeys; ++k) {
    auto *v = static_cast<Value *>(map_find_int(map, k));
    if (v == nullptr || v->owner != owner || v->stamp != round * kKeys + k) ++wrong;
  }
  if (map->count != kKeys) ++wrong;
  map_clear(map);
  return wrong;
}

TEST(MapThreads, MapsWithTheirOwnPoolsWorkSideBySideWithTheSharedPool) {
  std::atomic<int> ready{0};
  std::atomic<long> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &ready, &wrong] {
      HashMap *map = nullptr;
      if (map_create_flags(sizeof(Value), nullptr, &map, 32, MAP_INT_KEYS | MAP_OWN_POOL) == nullptr) {
        ++wrong;
        return;
      }
      ++ready;
      while (ready.load() <= kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) wrong += fill_check_clear(map, t + 1, round);
      map_destroy(map);
    });
  HashMap *shared = nullptr;
  ASSERT_NE(map_create_flags(sizeof(Value), nullptr, &shared, 32, MAP_INT_KEYS), nullptr);
  EXPECT_NE(shared->node_pool->registry_entry, nullptr);
  ++ready;
  long main_wrong = 0;
  for (int round = 0; round < kRounds; ++round) main_wrong += fill_check_clear(shared, 0, round);
  for (std::thread &t : threads) t.join();
  map_destroy(shared);
  EXPECT_EQ(main_wrong, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool_registry_head, nullptr) << "every shared pool went with its last map";
}

}  // namespace

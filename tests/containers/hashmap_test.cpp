// Hash maps: hashes and buckets, adding and finding under each key kind, the
// cursor rules, clearing, copying, destruction with the shared node pools,
// values with layouts, and every undo path when memory runs out.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "support/text_helpers.h"
#include "containers/hashmap.h"
#include "containers/layout.h"
#include "containers/pool_internal.h"
#include "core/memblock.h"
#include "support/alloc_seam.h"
#include "support/map_fixture.h"

namespace {

// Sizes and offsets in these tests are written in words of W bytes, so the same expectations hold
// on 4-byte and 8-byte builds.
constexpr NativeInt W = static_cast<NativeInt>(sizeof(NativeInt));
// On 8-byte builds a node also stores its key's hash, which changes the expected result of
// map_node_bytes.
constexpr bool kNodeHash = W == 8;

// A value sits directly behind its MapNode header, so stepping back one MapNode gives the header.
// This works only on pointers the map handed out as values.
MapNode *node_of(void *value) { return static_cast<MapNode *>(value) - 1; }
// Views the value as an array of words. The index must stay within the value size the map was
// created with: a 2 * W value has words 0 and 1.
NativeInt &word(void *value, int i = 0) { return static_cast<NativeInt *>(value)[i]; }
// map_value_key returns the key as an integer. For string keys that integer is the address of the
// stored units, so this is wrong for integer keys and for keys of host bytes.
std::u16string key_str(void *value) { return U(reinterpret_cast<const RtChar *>(map_value_key(value))); }

// Collects the keys in iteration order. The walk moves the map's own cursor and leaves it at the
// end, so checks of current or position have to come before this call.
std::vector<NativeInt> int_keys(HashMap *map) {
  std::vector<NativeInt> keys;
  map_reset(map);
  for (void *v = map_next(map); v != nullptr; v = map_next(map)) keys.push_back(map_value_key(v));
  return keys;
}

// As int_keys, for maps keyed by RtChar strings; it moves the cursor to the end in the same way.
std::vector<std::u16string> str_keys(HashMap *map) {
  std::vector<std::u16string> keys;
  map_reset(map);
  for (void *v = map_next(map); v != nullptr; v = map_next(map)) keys.push_back(key_str(v));
  return keys;
}

class Map : public MapOpsRegistered {};

// Each row hashes its text as UTF-16 units and, where it has one, the same
// text as host bytes: both forms give the row's hash, with and without case.
TEST(MapHash, SdbmOverSignedUnitsAndBytes) {
  // The row for U+00C9 expects it to fold to U+00E9, which depends on the locale's case tables.
  // The locale belongs to the whole process, so the test puts "C" back at its end.
  setlocale(LC_ALL, "C.UTF-8");
  const RtChar minus_one[] = {0xFFFF, 0};
  const RtChar minus_one_a[] = {0xFFFF, 'a', 0};
  // Read as a signed 16-bit unit, 0x8001 is -32767, which widens to 0xFFFF8001.
  const RtChar high[] = {0x8001, 0};
  struct Row {
    RtConstString units;
    const char *host;  // null: the row has no host form
    uint32_t want, want_nocase;
    const char *why;
  } rows[] = {
      {R(u"abc"), "abc", 807794786u, 807794786u, "the reference value 0x3025F862"},
      {R(u"ABC"), "ABC", 541327426u, 807794786u, "case folds"},
      {R(u""), "", 0u, 0u, "empty"},
      {nullptr, nullptr, 0u, 0u, "null is the empty string"},
      {R(u"\u00c9"), nullptr, 0xC9u, 0xE9u, "a unit below 0x8000 folds through towlower"},
      {minus_one, "\xff", 0xFFFFFFFFu, 0xFFFFFFFFu, "unit 0xFFFF and byte 0xFF count as -1"},
      {minus_one_a, "\xff" "a", 4294901794u, 4294901794u, "-65599 + 97"},
      {high, nullptr, 0xFFFF8001u, 0xFFFF8001u, "units from 0x8000 count as negative and are not folded"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(map_hash_str(r.units), r.want);
    EXPECT_EQ(map_hash_str_nocase(r.units), r.want_nocase);
    // Rows without a host form are skipped, except the row whose units are null as well: there the
    // null is itself the input, and the host functions must hash it to 0.
    if (r.host != nullptr || r.units == nullptr) {
      EXPECT_EQ(map_hash_host(r.host), r.want);
      EXPECT_EQ(map_hash_host_nocase(r.host), r.want_nocase);
    }
  }
  setlocale(LC_ALL, "C");
}

TEST_F(Map, ABucketIsTheUnsignedHashModuloTheBucketCount) {
  // The hash of "abc" is 807794786, so 1000 buckets give 786, and 1024 buckets keep the low ten
  // bits, 98.
  struct Row {
    NativeInt buckets, want;
  } rows[] = {{1024, 98}, {1000, 786}, {1, 0}, {7, 807794786 % 7}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.buckets);
    HashMap *map = nullptr;
    ASSERT_NE(map_create(W, nullptr, &map, r.buckets), nullptr);
    map_add_str(map, R(u"abc"), 0);
    // An add leaves the cursor on the new entry, so position tells which bucket was chosen.
    EXPECT_EQ(map->position, r.want);
    EXPECT_NE(map->buckets[r.want], nullptr);
    map_destroy(map);
  }
}

// The % operator of C++ rounds towards zero, so -5 % 4 is -1, which is no valid bucket; the
// floored remainder is 3. Exact multiples such as -4 must stay at 0 and not become 4, one past the
// last bucket.
TEST_F(Map, IntegerKeysBelowZeroTakeTheFlooredRemainder) {
  struct Row {
    NativeInt buckets, key, want;
  } rows[] = {
      {4, 5, 1}, {4, -1, 3}, {4, -4, 0}, {4, -5, 3}, {5, -1, 4}, {5, -5, 0}, {5, -6, 4}, {5, 12, 2}, {1, -9, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.key << " in " << r.buckets);
    HashMap *map = nullptr;
    map_create_flags(W, nullptr, &map, r.buckets, MAP_INT_KEYS);
    void *added = map_add_int(map, r.key, 0);
    EXPECT_EQ(map->position, r.want);
    // The reset sets position back to -1, so the value checked after the find was computed by the
    // find and is not left over from the add.
    map_reset(map);
    EXPECT_EQ(map_find_int(map, r.key), added);
    EXPECT_EQ(map->position, r.want);
    EXPECT_EQ(int_keys(map), std::vector<NativeInt>{r.key}) << "iteration reaches it";
    map_destroy(map);
  }
}

TEST_F(Map, CreationFillsTheRecordAndSharesNodePoolsByStride) {
  HashMap *a = nullptr;
  HashMap *b = nullptr;
  HashMap *c = nullptr;
  ASSERT_EQ(map_create(3, nullptr, &a, 16), a);
  EXPECT_EQ(a->current, nullptr);
  EXPECT_EQ(a->position, 0) << "not -1: map_next gives nothing before a reset";
  EXPECT_EQ(a->previous_position, 0);
  EXPECT_EQ(a->value_size, 3);
  EXPECT_EQ(a->bucket_count, 16);
  EXPECT_EQ(a->count, 0);
  EXPECT_EQ(a->flags, 0);
  EXPECT_EQ(a->owner_slot, &a);
  EXPECT_EQ(a->extra_blocks, nullptr);
  EXPECT_EQ(block_length(a->buckets), 16 * W);
  ASSERT_NE(a->spare_node, nullptr);
  // The spare node is a two-word header plus the plain value size, without the extra hash that
  // pool nodes carry on 8-byte builds.
  EXPECT_EQ(block_length(a->spare_node), 3 + 2 * W);
  EXPECT_EQ(U(reinterpret_cast<const RtChar *>(a->spare_node->key)), u"");
  // For a 3-byte value this is 24 bytes on an 8-byte build and 11 on a 4-byte build.
  EXPECT_EQ(map_node_bytes(3), kNodeHash ? 2 * W + 8 : 2 * W + 3) << "64-bit nodes keep the key's hash";
  EXPECT_EQ(a->node_pool->stride, pool_stride(static_cast<int32_t>(map_node_bytes(3))));
  EXPECT_EQ(a->node_pool->min_chunk, 16);
  EXPECT_EQ(a->node_pool->max_chunk, 65536);
  EXPECT_EQ(a->node_pool->registry_entry->flags, POOL_SHARED);

  map_create(4, nullptr, &b, 16);  // value sizes 3 and 4 round to one stride
  map_create(W + 1, nullptr, &c, 16);
  EXPECT_EQ(a->node_pool, b->node_pool);
  EXPECT_NE(a->node_pool, c->node_pool);
  // Each map on a shared pool holds one reference: a and b make 2, and the pool leaves the
  // registry when the last of them is destroyed.
  EXPECT_EQ(a->node_pool->registry_entry->ref_count, 2);

  // The pool's address is saved first because destroying the map sets a to null, after which the
  // pool can't be reached through it.
  Pool *shared = a->node_pool;
  map_destroy(a);
  EXPECT_EQ(a, nullptr) << "destroying stores null into the owner slot";
  EXPECT_EQ(shared->registry_entry->ref_count, 1);
  map_destroy(b);
  // The registry is one global list, so this check and the next hold only while no other live map
  // has a shared pool registered.
  ASSERT_NE(pool_registry_head, nullptr);
  EXPECT_EQ(pool_registry_head->pool, c->node_pool) << "the last map of a node size took its pool along";
  EXPECT_EQ(pool_registry_head->next, nullptr);
  map_destroy(c);
  map_destroy(nullptr);
}

TEST_F(Map, AMapWithItsOwnPoolSharesNoPoolWithOtherMaps) {
  HashMap *shared = nullptr;
  HashMap *own = nullptr;
  HashMap *other_own = nullptr;
  map_create(W, nullptr, &shared, 8);
  ASSERT_EQ(map_create_flags(W, nullptr, &own, 8, MAP_OWN_POOL | MAP_INT_KEYS), own);
  map_create_flags(W, nullptr, &other_own, 8, MAP_OWN_POOL);
  EXPECT_EQ(own->node_pool->registry_entry, nullptr) << "a private pool, not from the registry";
  EXPECT_EQ(own->node_pool->locked, 0u) << "used by one thread at a time, so no lock";
  EXPECT_EQ(own->node_pool->stride, shared->node_pool->stride);
  EXPECT_NE(own->node_pool, shared->node_pool);
  EXPECT_NE(own->node_pool, other_own->node_pool);
  EXPECT_EQ(shared->node_pool->registry_entry->ref_count, 1) << "the shared pool gained no reference";
  EXPECT_EQ(pool_registry_head->next, nullptr) << "and no other pool was registered";

  // Every key k stores 3 * k, so the later find of 42 must read 126. The hundred nodes also show
  // which of the two pools grows.
  for (NativeInt k = 0; k < 100; ++k) *static_cast<NativeInt *>(map_add_int(own, k, 0)) = 3 * k;
  EXPECT_EQ(shared->node_pool->total_elements, 0) << "the nodes came from the map's own pool";
  EXPECT_GE(own->node_pool->total_elements, 100);
  EXPECT_EQ(*static_cast<NativeInt *>(map_find_int(own, 42)), 126);
  map_clear(own);
  EXPECT_EQ(own->node_pool->total_elements, 0);
  map_add_int(own, 7, 0);
  // Here destroy meets a node that was not cleared beforehand. With a private pool, freeing the
  // pool takes that node along.
  map_destroy(own);  // frees the pool, with the node still in it
  EXPECT_EQ(own, nullptr);
  map_destroy(other_own);
  map_destroy(shared);
}

TEST_F(Map, ACreationWithItsOwnPoolUndoesEveryRefusedAllocation) {
  // The sentinel is a recognisable non-null address used just for comparison. A null would not do,
  // since a creation that stored null on failure would then go unnoticed.
  HashMap *sentinel = reinterpret_cast<HashMap *>(&sentinel);
  const long allocations = 4;  // record, buckets, pool, spare node
  // Pass n refuses the nth allocation, so passes 1 to 4 each fail at a different step. In pass 5
  // there is no fifth allocation to refuse, so the creation succeeds and the loop ends. A changed
  // number of allocations in map_create_flags shows up in the check against allocations + 1.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    HashMap *slot = sentinel;
    HashMap *made;
    {
      // The inner block ends the life of the AllocFailure object before the checks and the destroy
      // run.
      AllocFailure refuse(n);
      made = map_create_flags(W, nullptr, &slot, 8, MAP_OWN_POOL);
    }
    if (made != nullptr) {
      EXPECT_EQ(n, allocations + 1);
      map_destroy(made);
      break;
    }
    EXPECT_EQ(slot, sentinel) << "the owner slot is not touched";
    // Exactly one refusal means that the creation stopped at the first failure, and that pass n
    // did reach its nth allocation.
    EXPECT_EQ(alloc_seam_failures(), 1);
  }
}

TEST_F(Map, FlagsChooseTheKeyKindOnlyAtCreation) {
  NativeInt dynamic[] = {LAYOUT_MAP, 0, W, 0, 4, LAYOUT_END};
  // This layout describes a string and no nested map, and the rows below show that it does not set
  // MAP_DYNAMIC_VALUES; a layout with a nested map does.
  NativeInt strings[] = {0, LAYOUT_END};
  struct Row {
    const NativeInt *layout;
    // The flags given and the flags kept differ in two ways. MAP_DYNAMIC_VALUES comes from the
    // layout alone, so passing it without such a layout has no effect, and an unknown bit such as
    // 64 is dropped.
    NativeInt flags, want;
  } rows[] = {
      {nullptr, 0, 0},
      {strings, 0, 0},
      {dynamic, 0, MAP_DYNAMIC_VALUES},
      {nullptr, MAP_NOCASE | MAP_DYNAMIC_VALUES | 64, MAP_NOCASE},
      {dynamic, MAP_INT_KEYS, MAP_INT_KEYS | MAP_DYNAMIC_VALUES},
      {nullptr, MAP_HOST_KEYS | MAP_NOCASE, MAP_HOST_KEYS | MAP_NOCASE},
      {dynamic, MAP_OWN_POOL | MAP_INT_KEYS, MAP_OWN_POOL | MAP_INT_KEYS | MAP_DYNAMIC_VALUES},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.flags);
    HashMap *map = nullptr;
    map_create_flags(W, r.layout, &map, 4, r.flags);
    EXPECT_EQ(map->flags, r.want);
    map_destroy(map);
  }
}

TEST_F(Map, BucketCountsBelowOneMakeOneChainIteratedNewestFirst) {
  // Zero or a negative count can't be used as a divisor for choosing a bucket, so both are raised
  // to 1. Every key then shares one chain, and since an add inserts at the head, x, y, z come back
  // as z, y, x.
  for (NativeInt buckets : {0, -5}) {
    SCOPED_TRACE(buckets);
    HashMap *map = nullptr;
    map_create(W, nullptr, &map, buckets);
    EXPECT_EQ(map->bucket_count, 1);
    for (const char16_t *k : {u"x", u"y", u"z"}) map_add_str(map, R(k), 0);
    EXPECT_EQ(str_keys(map), (std::vector<std::u16string>{u"z", u"y", u"x"}));
    map_destroy(map);
  }
}

TEST_F(Map, IterationGoesThroughBucketsInOrderAndEachChainNewestFirst) {
  HashMap *map = nullptr;
  map_create_flags(W, nullptr, &map, 4, MAP_INT_KEYS);
  // With 4 buckets, 1 and 5 both land in bucket 1 and 2 lands in bucket 2. The 5 was added after
  // the 1, so it comes first in their chain.
  for (NativeInt k : {1, 5, 2}) map_add_int(map, k, 0);
  EXPECT_EQ(int_keys(map), (std::vector<NativeInt>{5, 1, 2}));
  map_destroy(map);
}

TEST_F(Map, TheCursorStartsNowhereAndStopsAtTheEndUntilReset) {
  HashMap *map = nullptr;
  map_create_flags(W, nullptr, &map, 8, MAP_INT_KEYS);
  EXPECT_EQ(map_next(map), nullptr) << "a new map has no cursor yet";
  for (NativeInt k : {1, 9, 3, 6}) map_add_int(map, k, 0);  // buckets 1: 9, 1; 3: 3; 6: 6
  map_add_int(map, 3, 0);  // the cursor is on the new entry, at the head of bucket 3
  // The cursor stands on the newer of two entries with key 3, so the next step gives the older 3
  // from the same chain before moving on to bucket 6.
  void *v = map_next(map);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(map_value_key(v), 3) << "continues from the added entry";
  EXPECT_EQ(map->previous_position, 3);
  EXPECT_EQ(map_value_key(map_next(map)), 6);
  EXPECT_EQ(map_next(map), nullptr);
  // The last entry is in bucket 6, so the end position is 7, although the map has 8 buckets. The
  // second map_next at the end must not advance it further.
  EXPECT_EQ(map->position, 7) << "one past the last bucket that had an entry";
  EXPECT_EQ(map->current, nullptr);
  EXPECT_EQ(map_next(map), nullptr) << "stays at the end";
  EXPECT_EQ(map->position, 7);
  map_reset(map);
  EXPECT_EQ(map->position, -1);
  EXPECT_EQ(map_value_key(map_next(map)), 9);

  // A find moves the cursor, a failed one leaves it.
  ASSERT_NE(map_find_int(map, 9), nullptr);
  // 17 falls into bucket 1 like 9 and 1, so this miss walks a whole chain. The cursor must still
  // be on 9 afterwards, which is why the next step gives 1.
  EXPECT_EQ(map_find_int(map, 17), nullptr);
  EXPECT_EQ(map_value_key(map_next(map)), 1);
  // Bucket 2 holds nothing, so this miss has no chain to walk. The cursor stays on 1 and the next
  // step goes on to bucket 3.
  EXPECT_EQ(map_find_int(map, 2), nullptr) << "empty bucket";
  EXPECT_EQ(map_value_key(map_next(map)), 3);
  map_destroy(map);
}

TEST_F(Map, ResetOfAnEmptyMapEndsAtBucketZero) {
  HashMap *map = nullptr;
  map_create(W, nullptr, &map, 8);
  map_reset(map);
  EXPECT_EQ(map_next(map), nullptr);
  // The same end rule as for a filled map: with no entry found the last used bucket counts as -1,
  // and one past it is 0.
  EXPECT_EQ(map->position, 0);
  EXPECT_EQ(map->previous_position, -1);
  map_destroy(map);
}

TEST_F(Map, FindRecordsThePassedNodesInPrevious) {
  HashMap *map = nullptr;
  map_create(W, nullptr, &map, 1);
  void *a = map_add_str(map, R(u"a"), 0);
  void *b = map_add_str(map, R(u"b"), 0);
  void *c = map_add_str(map, R(u"c"), 0);  // chain: c, b, a
  // The spare node is not part of the chain, so finding it still in previous proves that the find
  // wrote nothing there.
  MapNode *marker = map->spare_node;
  struct Row {
    const char16_t *key;
    void *want;
    MapNode *previous;
    const char *why;
  } rows[] = {
      {u"c", c, marker, "a hit at the head leaves previous"},
      {u"b", b, node_of(c), "the hit's predecessor"},
      {u"a", a, node_of(b), "the hit's predecessor"},
      {u"q", nullptr, node_of(a), "a miss leaves the chain's last node"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    // Both fields are set anew for each row, since otherwise the result of the preceding find
    // could pass for the result of this one.
    map->previous = marker;
    map->current = nullptr;
    EXPECT_EQ(map_find_str(map, R(r.key)), r.want);
    EXPECT_EQ(map->previous, r.previous);
    // These finds start with current at null, so a miss must leave it null, while a hit must set
    // it to the node found.
    EXPECT_EQ(map->current, r.want ? node_of(r.want) : nullptr);
  }
  map_add_str(map, R(u"d"), 0);
  EXPECT_EQ(map->previous, nullptr) << "an add clears previous";
  map_destroy(map);
}

// Keys whose sdbm hashes are equal, so that only their units tell them apart,
// in pairs. 65599^2 = 126 * 65599 - 3969 (mod 2^32), hence the units (a, b, c)
// and (a + 1, b - 126, c + 3969) hash alike, and so do (1, b, c) and the
// shorter (126 + b, c - 3969). Shared fronts (for equal lengths) and tails
// move the differing units through keys from 2 to 20 units, below and above
// 8 bytes. No unit has a case, so the keys collide without case too.
std::vector<std::u16string> colliding_pairs() {
  std::vector<std::u16string> keys;
  for (size_t front = 0; front <= 8; front += 4) {
    for (size_t tail : {size_t{0}, size_t{1}, size_t{9}}) {
      std::u16string f(front, u'k'), t(tail, u'9');
      // The pair applies the rule above: '1' goes up by one to '2', 0x2300 - 126 is 0x2282, and
      // 100 + 3969 is 4069.
      keys.push_back(f + std::u16string{u'1', char16_t{0x2300}, char16_t{100}} + t);
      keys.push_back(f + std::u16string{u'2', char16_t{0x2282}, char16_t{4069}} + t);
      // The pair of unequal length works only without a front, because a front would be multiplied
      // by a different power of 65599 in each key. For b = 10 and c = 4000 the shorter key is 126
      // + 10 = 136 and 4000 - 3969 = 31.
      if (front == 0) {
        keys.push_back(std::u16string{char16_t{1}, char16_t{10}, char16_t{4000}} + t);
        keys.push_back(std::u16string{char16_t{136}, char16_t{31}} + t);
      }
    }
  }
  return keys;
}

TEST_F(Map, KeysOfEqualHashAreToldApartByEveryUnit) {
  setlocale(LC_ALL, "C.UTF-8");
  const std::vector<std::u16string> keys = colliding_pairs();
  for (size_t i = 0; i < keys.size(); i += 2) {
    // This checks the premise of the test. If the hash function changed, the pairs would no longer
    // collide and the finds below would prove much less.
    ASSERT_EQ(map_hash_str(R(keys[i].c_str())), map_hash_str(R(keys[i + 1].c_str())));
    ASSERT_EQ(map_hash_str_nocase(R(keys[i].c_str())), map_hash_str_nocase(R(keys[i + 1].c_str())));
  }
  for (NativeInt flags : {NativeInt{0}, NativeInt{MAP_NOCASE}}) {
    SCOPED_TRACE(flags);
    HashMap *map = nullptr;
    map_create_flags(W, nullptr, &map, 1, flags);  // one chain: every key meets every other
    // Every second key of each colliding pair is left out, so finds must
    // reject an equal hash on its units alone.
    std::vector<void *> values;
    for (size_t i = 0; i < keys.size(); ++i) {
      void *v = i % 2 == 0 ? map_add_str(map, R(keys[i].c_str()), 0) : nullptr;
      if (v != nullptr) word(v) = static_cast<NativeInt>(i);
      // The keys left out get a null here, so the same comparison with values[i] serves for hits
      // and misses.
      values.push_back(v);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      // This key has the length of keys[i] and differs in its last unit alone; the one after it
      // has keys[i] as its front and is one unit longer. Both must miss, so neither the tail nor
      // the length may be ignored.
      std::u16string last_differs = keys[i];
      ++last_differs.back();
      EXPECT_EQ(map_find_str(map, R(last_differs.c_str())), nullptr);
      EXPECT_EQ(map_find_str(map, R((keys[i] + u"x").c_str())), nullptr);
      EXPECT_EQ(map_find_str(map, R(keys[i].c_str())), values[i]);
      // The put must come after the finds, because for an odd index it adds the missing key. It
      // then returns a new value, which differs from the null in values[i], so both sides are
      // false.
      EXPECT_EQ(map_put_str(map, R(keys[i].c_str())) == values[i], i % 2 == 0) << "a put finds exactly the added keys";
    }
    map_destroy(map);
  }
  setlocale(LC_ALL, "C");
}

TEST_F(Map, PutResetsTheEntryAndAddWithoutLookingAddsASecond) {
  HashMap *map = nullptr;
  map_create(2 * W, nullptr, &map, 16);
  void *v = map_add_str(map, R(u"key"), 0);
  word(v, 0) = 11;
  word(v, 1) = 12;
  EXPECT_EQ(map_put_str(map, R(u"key")), v);
  EXPECT_EQ(word(v, 0), 0);
  EXPECT_EQ(word(v, 1), 0);
  EXPECT_EQ(map->count, 1);
  EXPECT_EQ(map->current, node_of(v));

  word(v, 0) = 1;
  // A last argument of 0 inserts without searching, so the map now holds two entries with the same
  // key. The new one is at the head of the chain and is found first.
  void *second = map_add_str(map, R(u"key"), 0);
  EXPECT_NE(second, v);
  EXPECT_EQ(map->count, 2);
  EXPECT_EQ(map_find_str(map, R(u"key")), second) << "the newer entry shadows the older";
  // A last argument of 1 searches first and hands back the entry it meets, here the newer one,
  // without adding a third.
  EXPECT_EQ(map_add_str(map, R(u"key"), 1), second);
  EXPECT_EQ(word(v, 0), 1) << "the older one is untouched";
  void *added = map_put_str(map, R(u"new"));
  EXPECT_EQ(map_find_str(map, R(u"new")), added) << "a put of a missing key adds it";
  EXPECT_EQ(map->count, 3);
  map_destroy(map);
}

TEST_F(Map, PutOnIntegerAndHostKeysWorksAlike) {
  HashMap *ints = nullptr;
  map_create_flags(W, nullptr, &ints, 4, MAP_INT_KEYS);
  void *v = map_put_int(ints, 42);
  word(v) = 9;
  EXPECT_EQ(map_put_int(ints, 42), v);
  EXPECT_EQ(word(v), 0);
  EXPECT_NE(map_add_int(ints, 42, 0), v);
  EXPECT_EQ(ints->count, 2);
  map_destroy(ints);

  HashMap *host = nullptr;
  // The map is created without MAP_HOST_KEYS; the flag checked below was set by the first put of a
  // host key.
  map_create(W, nullptr, &host, 1024);
  v = map_put_host(host, "7:2:-1:-1");
  word(v) = 5;
  EXPECT_EQ(host->flags & MAP_HOST_KEYS, MAP_HOST_KEYS) << "marked as holding HostString keys";
  EXPECT_EQ(map_find_host(host, "7:2:-1:-1"), v);
  EXPECT_EQ(strcmp(reinterpret_cast<const char *>(map_value_key(v)), "7:2:-1:-1"), 0);
  // Nine characters and the terminator make 10 bytes.
  EXPECT_EQ(block_length(reinterpret_cast<void *>(map_value_key(v))), 10) << "a SizedBlock of the bytes";
  EXPECT_EQ(map_find_host(host, "7:2:-1:-2"), nullptr);
  EXPECT_EQ(map_put_host(host, "7:2:-1:-1"), v);
  EXPECT_EQ(word(v), 0);
  EXPECT_EQ(host->count, 1);
  map_destroy(host);
}

TEST_F(Map, ANullKeyIsTheEmptyString) {
  HashMap *map = nullptr;
  map_create(W, nullptr, &map, 8);
  void *v = map_add_str(map, nullptr, 0);
  // The empty string hashes to 0, so it lands in bucket 0 whatever the bucket count.
  EXPECT_EQ(map->position, 0);
  EXPECT_EQ(map_find_str(map, R(u"")), v);
  EXPECT_EQ(map_put_str(map, nullptr), v);
  EXPECT_EQ(key_str(v), u"");
  EXPECT_EQ(block_length(reinterpret_cast<void *>(map_value_key(v))), 2) << "the terminator alone";
  HashMap *host = nullptr;
  map_create(W, nullptr, &host, 8);
  void *h = map_add_host(host, nullptr, 0);
  EXPECT_EQ(map_find_host(host, ""), h);
  map_destroy(host);
  map_destroy(map);
}

TEST_F(Map, WithoutCaseKeysMatchByFoldedUnitsAndKeepTheCaseFirstGiven) {
  setlocale(LC_ALL, "C.UTF-8");
  HashMap *map = nullptr;
  map_create_flags(W, nullptr, &map, 16, MAP_NOCASE);
  void *v = map_add_str(map, R(u"H\u00e9llo"), 0);
  struct Row {
    const char16_t *key;
    // The two misses cover an e without its accent, which folding must not treat as equal, and a
    // key that is just the front of the stored one.
    bool found;
  } rows[] = {{u"h\u00e9llo", true}, {u"H\u00c9LLO", true}, {u"hello", false}, {u"H\u00e9ll", false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(&r - rows);
    EXPECT_EQ(map_find_str(map, R(r.key)), r.found ? v : nullptr);
  }
  // The put finds the entry through folded comparison and resets its value, but it does not
  // replace the stored key with the spelling given here.
  EXPECT_EQ(map_put_str(map, R(u"H\u00c9LLO")), v);
  EXPECT_EQ(key_str(v), u"H\u00e9llo") << "the stored key keeps its case";
  EXPECT_EQ(map->count, 1);

  HashMap *exact = nullptr;
  map_create(W, nullptr, &exact, 16);
  map_add_str(exact, R(u"Key"), 0);
  EXPECT_EQ(map_find_str(exact, R(u"key")), nullptr) << "maps compare exactly by default";
  map_destroy(exact);

  HashMap *host = nullptr;
  map_create_flags(W, nullptr, &host, 16, MAP_NOCASE);
  void *h = map_add_host(host, "MiXeD", 0);
  EXPECT_EQ(map_find_host(host, "mixed"), h);
  EXPECT_EQ(map_find_host(host, "mixe"), nullptr);
  map_destroy(host);
  map_destroy(map);
  setlocale(LC_ALL, "C");
}

TEST_F(Map, ClearEmptiesEveryBucketAndTheMapStaysUsable) {
  HashMap *map = nullptr;
  map_create(W, nullptr, &map, 4);
  // Five keys in four buckets put at least two in one chain, so the clear has to free more than
  // the head of a bucket.
  for (const char16_t *k : {u"a", u"b", u"c", u"d", u"e"}) map_add_str(map, R(k), 0);
  EXPECT_GT(map->node_pool->total_elements, 0);
  map_clear(map);
  EXPECT_EQ(map->count, 0);
  EXPECT_EQ(map->current, nullptr);
  // Clearing leaves the cursor as map_reset does, so map_next scans the empty buckets and returns
  // null.
  EXPECT_EQ(map->position, -1);
  for (NativeInt b = 0; b < 4; ++b) EXPECT_EQ(map->buckets[b], nullptr);
  EXPECT_EQ(map->node_pool->total_elements, 0) << "every node went back to the pool";
  EXPECT_EQ(map_next(map), nullptr);
  EXPECT_EQ(map_find_str(map, R(u"a")), nullptr);
  void *v = map_add_str(map, R(u"a"), 0);
  EXPECT_EQ(map_find_str(map, R(u"a")), v);
  EXPECT_EQ(map->count, 1);
  map_destroy(map);
}

TEST_F(Map, DestroyFreesTheExtraBlocks) {
  HashMap *map = nullptr;
  map_create(W, nullptr, &map, 4);
  // The extra blocks form a list linked through the first word of each block. The map knows just
  // the first, so destroy must follow the link to free the second.
  void *first = block_alloc(3 * W);
  void *second = block_alloc(W);
  *static_cast<void **>(first) = second;
  map->extra_blocks = first;
  map_destroy(map);  // the sanitizer build's leak check sees them otherwise
  EXPECT_EQ(map, nullptr);
}

// Values: a string, a number and a nested map of W-byte values.
struct Entry {
  StringVar text;
  NativeInt number;
  HashMap *inner;
};
// The offsets must match Entry: 0 is text, and the 2 * W after LAYOUT_MAP is inner, followed by
// the W bytes of its values. The number between them is not listed, as it owns nothing. A changed
// field order in Entry needs the same change here.
NativeInt entry_layout[] = {0, LAYOUT_MAP, 2 * W, W, 0, 4, LAYOUT_END};

TEST_F(Map, ValuesWithALayoutAreInitialisedResetAndCleared) {
  HashMap *map = nullptr;
  map_create(sizeof(Entry), entry_layout, &map, 8);
  EXPECT_EQ(map->flags, MAP_DYNAMIC_VALUES);
  auto *e = static_cast<Entry *>(map_add_str(map, R(u"k"), 0));
  ASSERT_NE(e->inner, nullptr) << "a new value gets its nested map";
  // The nested map's owner slot is the field inside the value, so destroying the nested map sets
  // that field to null.
  EXPECT_EQ(e->inner->owner_slot, &e->inner);
  strvar_assign(&e->text, R(u"text"));
  e->number = 3;
  map_add_str(e->inner, R(u"in"), 0);

  // The put keeps the entry at its address but releases what the value owns. The recreated nested
  // map may get the old address again, so the test looks at its count instead of comparing
  // pointers.
  EXPECT_EQ(map_put_str(map, R(u"k")), e);
  EXPECT_EQ(e->text, nullptr) << "string released and zeroed";
  EXPECT_EQ(e->number, 0);
  ASSERT_NE(e->inner, nullptr) << "nested map recreated";
  EXPECT_EQ(e->inner->count, 0);

  // The value is filled again so that the clear has a string and a non-empty nested map to
  // release.
  strvar_assign(&e->text, R(u"again"));
  map_add_str(e->inner, R(u"x"), 0);
  map_clear(map);  // frees the text and the nested map
  EXPECT_EQ(map->count, 0);
  map_destroy(map);
}

TEST_F(Map, CopyGivesTheTargetEqualEntriesAndKeepsTheSourceCursor) {
  HashMap *src = nullptr;
  HashMap *dst = nullptr;
  map_create(sizeof(Entry), entry_layout, &src, 8);
  // The target has 3 buckets against the source's 8, so entries can't simply keep their bucket
  // numbers and must be placed anew.
  map_create(sizeof(Entry), entry_layout, &dst, 3);
  const char16_t *keys[] = {u"one", u"two", u"three"};
  for (int i = 0; i < 3; ++i) {
    auto *e = static_cast<Entry *>(map_add_str(src, R(keys[i]), 0));
    strvar_assign(&e->text, R(keys[i]));
    e->number = i + 1;
    *static_cast<NativeInt *>(map_add_str(e->inner, R(u"n"), 0)) = 10 * (i + 1);
  }
  map_reset(src);
  map_next(src);
  map_next(src);
  // Two steps after the reset the cursor is in the middle of the entries. A copy that left it at
  // the start or the end would be noticed.
  MapNode *cursor = src->current;
  NativeInt position = src->position;

  EXPECT_EQ(map_copy(src, dst, 0), 1);
  EXPECT_EQ(src->current, cursor);
  EXPECT_EQ(src->position, position);
  EXPECT_EQ(dst->count, 3);
  EXPECT_EQ(dst->bucket_count, 3) << "the target keeps its own buckets";
  // str_keys moves the source cursor, so it has to run after the checks that the copy restored it.
  std::vector<std::u16string> source_order = str_keys(src);
  EXPECT_EQ(key_str(map_node_value(dst->current)), source_order.back()) << "target cursor on the last added";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto *s = static_cast<Entry *>(map_find_str(src, R(keys[i])));
    auto *d = static_cast<Entry *>(map_find_str(dst, R(keys[i])));
    ASSERT_NE(d, nullptr);
    EXPECT_NE(map_value_key(d), map_value_key(s)) << "keys are copied";
    // Equal text at a different address shows a deep copy. With a shared string, destroying both
    // maps would release it twice.
    EXPECT_NE(d->text, s->text);
    EXPECT_EQ(U(d->text), keys[i]);
    EXPECT_EQ(d->number, i + 1);
    ASSERT_NE(d->inner, s->inner);
    EXPECT_EQ(d->inner->owner_slot, &d->inner);
    EXPECT_EQ(*static_cast<NativeInt *>(map_find_str(d->inner, R(u"n"))), 10 * (i + 1));
  }

  // Without clearing, keys already there appear twice; replacing clears first.
  EXPECT_EQ(map_copy(src, dst, 0), 1);
  EXPECT_EQ(dst->count, 6);
  map_copy_replace(src, dst);
  EXPECT_EQ(dst->count, 3);

  // Onto itself: nothing happens.
  EXPECT_EQ(map_copy(src, src, 1), 1);
  EXPECT_EQ(map_copy(src, src, 0), 1);
  // The first of the two calls asked for the target to be cleared. Clearing before noticing that
  // source and target are the same map would have lost all three entries.
  EXPECT_EQ(src->count, 3);
  EXPECT_EQ(map_copy(nullptr, dst, 0), 0);
  EXPECT_EQ(map_copy(src, nullptr, 1), 0);
  map_destroy(src);
  map_destroy(dst);
}

TEST_F(Map, CopyUsesTheSourceKeyKindAndTheTargetsCaseRule) {
  HashMap *ints = nullptr, *ints2 = nullptr, *host = nullptr, *host2 = nullptr, *exact = nullptr, *nocase = nullptr;
  map_create_flags(W, nullptr, &ints, 4, MAP_INT_KEYS);
  map_create_flags(W, nullptr, &ints2, 4, MAP_INT_KEYS);
  for (NativeInt k : {-7, 0, 7}) word(map_add_int(ints, k, 0)) = k * 2;
  EXPECT_EQ(map_copy(ints, ints2, 1), 1);
  EXPECT_EQ(word(map_find_int(ints2, -7)), -14);
  EXPECT_EQ(ints2->count, 3);

  map_create(W, nullptr, &host, 16);
  map_create(W, nullptr, &host2, 16);
  word(map_add_host(host, "a:b", 0)) = 1;
  // host2 was created without MAP_HOST_KEYS and has no keys yet, so the kind of key has to come
  // from the source.
  EXPECT_EQ(map_copy(host, host2, 1), 1);
  ASSERT_NE(map_find_host(host2, "a:b"), nullptr);
  EXPECT_EQ(word(map_find_host(host2, "a:b")), 1);

  map_create(W, nullptr, &exact, 16);
  map_create_flags(W, nullptr, &nocase, 16, MAP_NOCASE);
  map_add_str(exact, R(u"Key"), 0);
  // The folded hash of "Key" differs from its exact hash, so the copy must hash the key by the
  // target's rule. Reusing the source's hash could leave the entry where a search for "KEY" does
  // not look.
  map_copy(exact, nocase, 0);
  EXPECT_NE(map_find_str(nocase, R(u"KEY")), nullptr);

  for (HashMap *m : {ints, ints2, host, host2, exact, nocase}) map_destroy(m);
}

// Exhausted memory -----------------------------------------------------------

TEST_F(Map, EveryRefusedAllocationOfACreationIsUndone) {
  HashMap *other = nullptr;
  // Its pool stays registered throughout, so the head of the registry is known after each failed
  // creation. A value size of 64 keeps the W-sized maps below from sharing this pool.
  map_create(64, nullptr, &other, 4);  // registers a pool of another stride
  HashMap *sentinel = reinterpret_cast<HashMap *>(&other);
  for (bool pool_exists : {false, true}) {
    HashMap *keep = nullptr;
    if (pool_exists) map_create(W, nullptr, &keep, 4);
    // When the pool exists already, a creation just takes a reference to it, which saves the
    // allocations of the registry entry and the pool.
    long allocations = pool_exists ? 3 : 5;  // record, buckets, [entry, pool], spare node
    for (long n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "pool exists " << pool_exists << ", failing allocation " << n);
      HashMap *slot = sentinel;
      HashMap *made;
      {
        AllocFailure refuse(n);
        made = map_create(W, nullptr, &slot, 8);
      }
      if (made != nullptr) {
        EXPECT_EQ(n, allocations + 1);
        EXPECT_EQ(slot, made);
        map_destroy(made);
        break;
      }
      EXPECT_EQ(slot, sentinel) << "the owner slot is not touched";
      // A new pool goes to the head of the registry. If a failed creation left its own pool
      // behind, the head would be neither of the two expected here.
      EXPECT_EQ(pool_registry_head->pool, pool_exists ? keep->node_pool : other->node_pool);
      if (pool_exists) {
        // A creation refused at the spare node has already taken its reference to the shared pool,
        // and it must give that back. Otherwise the pool would outlive its last map.
        EXPECT_EQ(keep->node_pool->registry_entry->ref_count, 1);
      }
    }
    if (keep != nullptr) map_destroy(keep);
  }
  map_destroy(other);
}

TEST_F(Map, AnAddThatRunsOutOfMemoryLeavesTheMapUnchanged) {
  struct Row {
    NativeInt flags;
    // Integer keys are stored in the node itself, so their add needs the chunk alone and no copy
    // of the key.
    long allocations;  // chunk, key copy
  } rows[] = {{0, 2}, {MAP_HOST_KEYS, 2}, {MAP_INT_KEYS, 1}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.flags);
    HashMap *map = nullptr;
    map_create_flags(W, nullptr, &map, 8, r.flags);
    // After the reset position is -1, a value no successful add leaves, so a cursor moved by a
    // failed add is visible.
    map_reset(map);
    // The same map serves for every pass, which works because a failed add leaves nothing behind.
    // In the second pass of a string key the node exists before the key copy is refused, so the
    // add must return it to the pool.
    for (long n = 1;; ++n) {
      SCOPED_TRACE(n);
      void *v;
      {
        AllocFailure refuse(n, true);
        v = r.flags & MAP_INT_KEYS ? map_add_int(map, 2, 0)
            : r.flags & MAP_HOST_KEYS ? map_add_host(map, "second", 0)
                                      : map_add_str(map, R(u"second"), 0);
      }
      if (v != nullptr) {
        EXPECT_EQ(n, r.allocations + 1);
        break;
      }
      EXPECT_EQ(map->count, 0);
      EXPECT_EQ(map->current, nullptr);
      EXPECT_EQ(map->position, -1) << "the cursor is where it was";
      for (NativeInt b = 0; b < 8; ++b) EXPECT_EQ(map->buckets[b], nullptr);
      EXPECT_EQ(map->node_pool->total_elements, 0) << "the node went back and its chunk with it";
    }
    map_destroy(map);
  }
}

TEST_F(Map, APutOfAPresentKeyNeedsNoMemory) {
  HashMap *map = nullptr;
  map_create(W, nullptr, &map, 8);
  void *v = map_add_str(map, R(u"here"), 0);
  {
    AllocFailure refuse(1, true);
    EXPECT_EQ(map_put_str(map, R(u"here")), v);
    // Counting no calls at all is stronger than succeeding under refusal, since it also rules out
    // an attempt that failed and was ignored.
    EXPECT_EQ(alloc_seam_calls(), 0);
  }
  map_destroy(map);
}

TEST_F(Map, ACopyThatRunsOutOfMemoryStopsWithWhatItHasCopied) {
  HashMap *src = nullptr;
  map_create(W, nullptr, &src, 4);
  for (const char16_t *k : {u"a", u"b", u"c", u"d"}) word(map_add_str(src, R(k), 0)) = 1;
  std::vector<std::u16string> order = str_keys(src);
  // One-letter keys hash to their character code, so with 4 buckets the order is d, a, b, c.
  // Finding "b" puts the cursor in bucket 2, between other entries, where a copy that fails to
  // restore it gives itself away.
  map_find_str(src, R(u"b"));
  MapNode *cursor = src->current;
  NativeInt position = src->position;
  // The number of allocations is not fixed here: the loop runs until a copy succeeds. Each pass
  // gets a fresh target, so entries of an earlier partial copy can't be counted.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    HashMap *dst = nullptr;
    map_create(W, nullptr, &dst, 4);
    int ok;
    {
      AllocFailure refuse(n, true);
      ok = map_copy(src, dst, 0);
    }
    EXPECT_EQ(src->current, cursor);
    EXPECT_EQ(src->position, position);
    // The keys are gathered in source order, so a partial copy must give a front part of that
    // order with no gap. The check for fewer keys than the source has also rules out a failure
    // reported after everything was copied.
    std::vector<std::u16string> copied;
    for (const std::u16string &k : order)
      if (map_find_str(dst, R(k.c_str())) != nullptr) copied.push_back(k);
    map_destroy(dst);
    if (ok) {
      EXPECT_EQ(copied, order);
      break;
    }
    EXPECT_EQ(copied, std::vector<std::u16string>(order.begin(), order.begin() + static_cast<long>(copied.size())))
        << "the entries before the failure are there";
    EXPECT_LT(copied.size(), order.size());
  }
  map_destroy(src);
}

}  // namespace

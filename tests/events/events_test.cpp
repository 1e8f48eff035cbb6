// The event queue on one thread: start-up state, merging, the five dispatch
// keys and their order, the current event seen by handlers, release timing,
// peeking, the held pool element, an exhausted record pool, bindings made and
// removed (also from running handlers), and the switch that ignores posts.
// Built against both forms of the module.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/frame.h"
#include "events/events.h"
#include "events/events_internal.h"
#include "support/alloc_seam.h"

namespace {

// The tests drive the queue through its own calls and then check two things: the records still
// linked from event_queue, copied out by queued(), and the logs that handler<N> and release<N>
// append to when the queue calls them. The callbacks receive no pointer to a test, so the logs and
// handler_action are globals, reset by the fixture after events_init. Table-driven queue tests
// initialise again per row and clear the logs they read, so rows do not affect one another. The
// last test instead runs initialisation in child processes, because a failed one ends the process.
constexpr NativeInt W = static_cast<NativeInt>(sizeof(NativeInt));

// One queued record as the tests compare it.
struct Rec {
  // The order follows the arguments of event_post, item before scope, while event_bind and the key
  // text put scope before item. The release callback and the flags are left out, so comparing
  // queued() does not notice a change in them; ARecordKeepsAllSevenPostedValues checks those two.
  NativeInt event, item, scope, type, data;
  bool operator==(const Rec &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of records
// fails, so a mismatch reads like {10 i3 s1 t0 d7} instead of a dump of bytes.
void PrintTo(const Rec &r, std::ostream *os) {
  *os << "{" << r.event << " i" << r.item << " s" << r.scope << " t" << r.type << " d" << r.data << "}";
}

// Copies the list from head to tail without taking anything out, so a test can look at the queue
// and go on using it. It takes no lock, which is fine only while no other thread posts or fetches.
std::vector<Rec> queued() {
  std::vector<Rec> records;
  const EventRecord *last = nullptr;
  for (const EventRecord *r = event_queue.head; r != nullptr; r = r->next) {
    records.push_back({r->event, r->item, r->scope, r->type, r->data});
    last = r;
  }
  // For an empty queue last stays null, so this also demands a null tail. A stale tail would make
  // the next post link to, or merge with, a record that has already left the queue.
  EXPECT_EQ(event_queue.tail, last) << "the tail is the last record";
  return records;
}

// The key text as the C library writes it, at the width in use.
std::string ref_key(NativeInt event, NativeInt scope, NativeInt item, NativeInt type) {
  // A 64-bit number takes at most 20 characters with its sign, so four of them, three colons and
  // the terminator need 84 bytes and the text is never cut short.
  char text[128];
  snprintf(text, sizeof text, "%" PRIdPTR ":%" PRIdPTR ":%" PRIdPTR ":%" PRIdPTR, event, scope, item, type);
  return text;
}

// What each handler saw: which one ran, and the current event at the time.
struct Call {
  int handler;
  // A full copy taken on entry to the handler. The current event is put back once an immediate
  // post returns, so reading it later from the test would show other values.
  CurrentEvent seen;
};
std::vector<Call> calls;

// Optional extra work of a handler, set by a test.
void (*handler_action)(int handler) = nullptr;

// Each N gives a function with its own address. That is what tells bindings apart, since handlers
// take no arguments and event_unbind finds a binding by its function.
template <int N>
void handler() {
  Call call{N, {}};
  event_current(&call.seen);
  // Logged before the extra action runs, so when that action posts again the inner handlers appear
  // after this one in the log.
  calls.push_back(call);
  if (handler_action != nullptr) handler_action(N);
}

std::vector<int> handlers_run() {
  std::vector<int> order;
  for (const Call &c : calls) order.push_back(c.handler);
  return order;
}

struct Released {
  int release;
  NativeInt data;
  bool operator==(const Released &) const = default;
};
std::vector<Released> releases;

// N records which callback ran and data what it was given, so a release paired with another
// record's data would show up in a comparison.
template <int N>
void release(NativeInt data) {
  releases.push_back({N, data});
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh initialisation takes the place of any cleanup by the previous test: it drops
    // leftover records and bindings and turns off the switch that ignores posts. The logs are
    // cleared after it, so they start empty whatever came before.
    events_init();
    calls.clear();
    releases.clear();
    handler_action = nullptr;
  }
  // Tests outside this fixture do not run SetUp, so an action left installed here would still be
  // in place for them.
  void TearDown() override { handler_action = nullptr; }
};

// What events_init and the documented fields of EventQueue promise at
// start-up; how the pool and the map are sized inside is theirs to choose.
TEST_F(Events, StartsWithAnEmptyQueueOneHeldRecordAndAnEmptyBindingMap) {
  EXPECT_EQ(events_thread_safe_build(), KRT_EXPECT_THREAD_SAFE) << "the library and its header agree";
  // Four numbers of at most 11 characters at 32 bits, or 20 at 64 bits, plus three colons and the
  // terminator: 4 * 11 + 4 = 48 and 4 * 20 + 4 = 84.
  EXPECT_EQ(EVENT_KEY_SIZE, W == 4 ? 48 : 84);

  EXPECT_EQ(event_queue.head, nullptr);
  EXPECT_EQ(event_queue.tail, nullptr);
  const Pool *pool = event_queue.record_pool;
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->locked, 0u) << "unlocked";
  EXPECT_EQ(pool->registry_entry, nullptr) << "private";
  ASSERT_NE(pool->open_chunks, nullptr);
  // Elements handed out less those given back leaves the ones in use. With one element permanently
  // taken, the first chunk is never wholly free, even when the queue runs empty.
  EXPECT_EQ(pool->open_chunks->used - pool->open_chunks->free_count, 1) << "one record held for good";

  const HashMap *map = event_queue.binding_map;
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->bucket_count, 1024);
  EXPECT_EQ(map->count, 0);
  // The map stores one binding list per key text, by value, so its value size has to follow
  // BindingList if that struct changes.
  EXPECT_EQ(map->value_size, static_cast<NativeInt>(sizeof(BindingList)));
  // The thread-safe queue's map is used from several threads under the queue
  // mutex, so its nodes must not come from the pool the program's maps share.
  EXPECT_EQ(map->flags & MAP_OWN_POOL, KRT_EXPECT_THREAD_SAFE ? MAP_OWN_POOL : 0);
  EXPECT_EQ(map->node_pool->registry_entry == nullptr, KRT_EXPECT_THREAD_SAFE == 1)
      << "a private node pool exactly in the thread-safe build";

  CurrentEvent c;
  event_current(&c);
  EXPECT_EQ(c.event, 0);
  EXPECT_EQ(c.item, 0);
  EXPECT_EQ(c.scope, 0);
  // At start-up the type is 0. It becomes -1 only through a fetch from an empty queue, so the two
  // idle states can be told apart.
  EXPECT_EQ(c.type, 0);
  EXPECT_EQ(c.data, 0);
  EXPECT_EQ(c.release, nullptr);
  EXPECT_EQ(event_posts_ignored(), 0);
}

TEST_F(Events, PostsMergeOnlyWithAnIdenticalTail) {
  struct Step {
    // The numbers of an 'N' step are ignored and written as zeros. For 'P' they are in the order
    // event_post takes them, and flag value 2 in the rows marks a deferred post.
    char op;  // 'P' posts, 'N' fetches
    NativeInt event, item, scope, type, data, flags;
  };
  struct Row {
    std::vector<Step> steps;
    std::vector<Rec> want;
    const char *why;
  } rows[] = {
      {{{'P', 10, 3, 1, 0, 0, 0}, {'P', 10, 3, 1, 0, 0, 0}}, {{10, 3, 1, 0, 0}}, "consecutive duplicates merge"},
      {{{'P', 10, 3, 1, 0, 0, 2}, {'P', 10, 3, 1, 0, 0, 2}},
       {{10, 3, 1, 0, 0}, {10, 3, 1, 0, 0}},
       "deferred posts never merge"},
      {{{'P', 10, 3, 1, 0, 0, 0}, {'P', 10, 3, 1, 0, 0, 2}},
       {{10, 3, 1, 0, 0}, {10, 3, 1, 0, 0}},
       "a deferred post does not merge into an immediate tail"},
      {{{'P', 10, 3, 1, 0, 7, 2}, {'P', 10, 3, 1, 0, 8, 0}},
       {{10, 3, 1, 0, 7}},
       "an immediate post merges into a deferred tail; the tail keeps its data"},
      {{{'P', 1, 0, 0, 0, 0, 0}, {'P', 2, 0, 0, 0, 0, 0}, {'P', 1, 0, 0, 0, 0, 0}},
       {{1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {1, 0, 0, 0, 0}},
       "A B A: only the tail is compared"},
      {{{'P', 65536, 0, 0, 0, 0, 0}, {'P', 65536, 0, 0, 0, 0, 0}},
       {{65536, 0, 0, 0, 0}, {65536, 0, 0, 0, 0}},
       "numbers above 65535 never merge"},
      {{{'P', 65535, 0, 0, 0, 0, 0}, {'P', 65535, 0, 0, 0, 0, 0}}, {{65535, 0, 0, 0, 0}}, "65535 still merges"},
      {{{'P', -5, 0, 0, 0, 0, 0}, {'P', -5, 0, 0, 0, 0, 0}}, {{-5, 0, 0, 0, 0}}, "negative numbers merge"},
      {{{'P', 10, 3, 1, 0, 1, 0}, {'P', 10, 4, 1, 0, 2, 0}, {'P', 10, 4, 2, 0, 3, 0}, {'P', 10, 4, 2, 1, 4, 0}},
       {{10, 3, 1, 0, 1}, {10, 4, 1, 0, 2}, {10, 4, 2, 0, 3}, {10, 4, 2, 1, 4}},
       "item, scope and type each count"},
      {{{'P', 10, 3, 1, 0, 0, 0}, {'N', 0, 0, 0, 0, 0, 0}, {'P', 10, 3, 1, 0, 0, 0}},
       {{10, 3, 1, 0, 0}},
       "after the queue empties the same post is queued anew"},
      {{{'P', 10, 3, 1, 0, 0, 0}, {'P', 11, 0, 0, 0, 0, 0}, {'N', 0, 0, 0, 0, 0, 0}, {'P', 11, 0, 0, 0, 0, 0}},
       {{11, 0, 0, 0, 0}},
       "a fetch from the head leaves the tail to merge with"},
      {{{'P', 10, 3, 1, 0, 0, 8}, {'P', 10, 3, 1, 0, 0, 8 | 4}},
       {{10, 3, 1, 0, 0}},
       "unknown flag bits neither merge nor split"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    events_init();
    // No handlers are bound, so just the queue's contents matter. In the fourth row a deferred
    // post with data 7 is followed by an immediate one with data 8: data is not part of the
    // comparison, so one record is left and it still holds 7.
    for (const Step &s : r.steps) {
      if (s.op == 'P')
        event_post(s.event, s.item, s.scope, s.type, s.data, nullptr, s.flags);
      else
        event_next();
    }
    EXPECT_EQ(queued(), r.want);
  }
}

TEST_F(Events, ARecordKeepsAllSevenPostedValues) {
  // The five numbers all differ, so two fields stored in each other's place would fail the checks
  // below.
  event_post(10, 3, 1, 4, 99, release<1>, 8 | EVENT_POST_DEFERRED);
  ASSERT_NE(event_queue.head, nullptr);
  const EventRecord *r = event_queue.head;
  EXPECT_EQ(r->event, 10);
  EXPECT_EQ(r->item, 3);
  EXPECT_EQ(r->scope, 1);
  EXPECT_EQ(r->type, 4);
  EXPECT_EQ(r->data, 99);
  EXPECT_EQ(r->release, &release<1>);
  EXPECT_EQ(r->flags, 8 | EVENT_POST_DEFERRED) << "unknown bits are kept";
  EXPECT_EQ(r->next, nullptr);
}

TEST_F(Events, EveryPostOfAMergedBurstRunsItsHandlers) {
  // event_bind takes scope before item and the posts take item before scope, so (10, 1, 3, 0) here
  // is the exact key of the post (10, 3, 1, 0) below.
  for (int k = 0; k < 5; ++k) ASSERT_EQ(event_bind(10, 1, 3, 0, handler<1>), 1);
  ASSERT_EQ(event_bind(10, 1, 3, -1, handler<2>), 1);
  ASSERT_EQ(event_bind(10, 1, -1, -1, handler<3>), 1);
  ASSERT_EQ(event_bind(10, -1, -1, -1, handler<4>), 1);
  ASSERT_EQ(event_bind(10, -1, 3, 0, handler<5>), 1);
  // Five bindings of handler 1 under the exact key run in binding order, so
  // the order shows up as five 1s before the other keys.
  std::vector<int> one_post = {1, 1, 1, 1, 1, 2, 3, 4, 5};
  event_post_simple(10, 3, 1, 0);
  EXPECT_EQ(handlers_run(), one_post);
  event_post_simple(10, 3, 1, 0);
  EXPECT_EQ(queued().size(), 1u) << "merged";
  // Merging saves a record but not the handler runs: the second post adds nothing to the queue,
  // yet the nine calls of the first are repeated in the same order.
  std::vector<int> two_posts = one_post;
  two_posts.insert(two_posts.end(), one_post.begin(), one_post.end());
  EXPECT_EQ(handlers_run(), two_posts) << "the merged post ran them again";
}

TEST_F(Events, DeferredPostsRunTheirHandlersWhenFetched) {
  ASSERT_EQ(event_bind(10, -1, -1, -1, handler<4>), 1);
  event_post(10, 3, 1, 0, 0, nullptr, EVENT_POST_DEFERRED);
  event_post(10, 3, 1, 0, 0, nullptr, EVENT_POST_DEFERRED);
  EXPECT_TRUE(calls.empty()) << "nothing runs at the post";
  EXPECT_EQ(event_next(), 10);
  EXPECT_EQ(handlers_run(), std::vector<int>{4});
  // The fetch makes the record current before its handlers run. A handler called earlier would
  // still see the item of the previous event.
  EXPECT_EQ(calls[0].seen.item, 3) << "handlers see the fetched event";
  EXPECT_EQ(event_next(), 10);
  EXPECT_EQ(handlers_run(), (std::vector<int>{4, 4}));

  calls.clear();
  event_post_simple(10, 3, 1, 0);
  EXPECT_EQ(handlers_run(), std::vector<int>{4}) << "an immediate post runs them at once";
  EXPECT_EQ(event_next(), 10);
  EXPECT_EQ(handlers_run(), std::vector<int>{4}) << "and not again when fetched";
}

// The handler run for each of the event's five lookups, as indices into the
// row's distinct keys.
TEST_F(Events, FiveKeysAreLookedUpInOrderWhateverMatches) {
  struct Row {
    // The fields are in posting order, but the key texts read event:scope:item:type. For item 3
    // and scope 2 the exact key of event 7 is therefore "7:2:3:5".
    NativeInt event, item, scope, type;
    std::vector<std::string> keys;  // the five keys in dispatch order
    const char *why;
  } rows[] = {
      {7, 3, 2, 5, {"7:2:3:5", "7:2:3:-1", "7:2:-1:-1", "7:-1:-1:-1", "7:-1:3:5"}, "five distinct keys"},
      {7, -1, -1, -1, {"7:-1:-1:-1", "7:-1:-1:-1", "7:-1:-1:-1", "7:-1:-1:-1", "7:-1:-1:-1"}, "one key five times"},
      {7, 3, 2, -1, {"7:2:3:-1", "7:2:3:-1", "7:2:-1:-1", "7:-1:-1:-1", "7:-1:3:-1"}, "type -1: the exact key twice"},
      {7, -1, 2, 5, {"7:2:-1:5", "7:2:-1:-1", "7:2:-1:-1", "7:-1:-1:-1", "7:-1:-1:5"}, "item -1"},
      {-5, 0, 0, 0, {"-5:0:0:0", "-5:0:0:-1", "-5:0:-1:-1", "-5:-1:-1:-1", "-5:-1:0:0"}, "negative event"},
      {123456, 40000, -70000, 65536,
       {"123456:-70000:40000:65536", "123456:-70000:40000:-1", "123456:-70000:-1:-1", "123456:-1:-1:-1",
        "123456:-1:40000:65536"},
       "numbers of several digits"},
      {INTPTR_MIN, INTPTR_MAX, INTPTR_MIN, INTPTR_MAX,
       {ref_key(INTPTR_MIN, INTPTR_MIN, INTPTR_MAX, INTPTR_MAX), ref_key(INTPTR_MIN, INTPTR_MIN, INTPTR_MAX, -1),
        ref_key(INTPTR_MIN, INTPTR_MIN, -1, -1), ref_key(INTPTR_MIN, -1, -1, -1),
        ref_key(INTPTR_MIN, -1, INTPTR_MAX, INTPTR_MAX)},
       "the widest numbers of the build"},
  };
  using Handler = void (*)();
  const Handler by_index[] = {handler<0>, handler<1>, handler<2>, handler<3>, handler<4>};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    events_init();
    calls.clear();
    std::vector<std::string> distinct;
    std::vector<int> want;
    for (const std::string &key : r.keys) {
      // Repeated key texts share one index, so the expected run lists a handler once per lookup
      // that reaches it. With type -1 the first two keys are equal and the result is 0, 0, 1, 2,
      // 3; with everything -1 a single binding runs five times.
      size_t at = 0;
      while (at < distinct.size() && distinct[at] != key) ++at;
      if (at == distinct.size()) distinct.push_back(key);
      want.push_back(static_cast<int>(at));
    }
    // Bind each distinct key, named by its place in the dispatch order.
    for (size_t k = 0; k < distinct.size(); ++k) {
      const std::string &key = distinct[k];
      size_t first = 0;
      while (r.keys[first] != key) ++first;
      // Turns a place in the dispatch order back into numbers to bind: keys 0 to 2 carry the
      // scope, keys 0, 1 and 4 the item, keys 0 and 4 the type, and the rest is -1. Using the
      // first place of a repeated key is enough, since equal texts hold equal numbers.
      NativeInt scope = first <= 2 ? r.scope : -1;
      NativeInt item = first <= 1 || first == 4 ? r.item : -1;
      NativeInt type = first == 0 || first == 4 ? r.type : -1;
      ASSERT_EQ(event_bind(r.event, scope, item, type, by_index[k]), 1);
      // Looks the binding up by the expected text, so this checks how bindings are stored as well
      // as which handlers later run.
      EXPECT_NE(map_find_host(event_queue.binding_map, key.c_str()), nullptr) << "bound under " << key;
    }
    event_post_simple(r.event, r.item, r.scope, r.type);
    EXPECT_EQ(handlers_run(), want);
    calls.clear();
    // A deferred post never merges, so there are now two records. The first fetch takes the
    // immediate post's record and runs nothing; the second one runs the handlers being checked.
    event_post(r.event, r.item, r.scope, r.type, 0, nullptr, EVENT_POST_DEFERRED);
    event_next();  // the immediate post's record first
    event_next();
    EXPECT_EQ(handlers_run(), want) << "the same keys when fetched";
  }
}

TEST_F(Events, HandlersSeeThePostedEventWhichIsRestoredAfterwards) {
  event_post(20, 21, 22, 23, 24, release<1>, EVENT_POST_DEFERRED);
  ASSERT_EQ(event_next(), 20);
  ASSERT_EQ(event_bind(30, -1, -1, -1, handler<1>), 1);
  // Making event 30 current for its handlers must not count as replacing event 20, or release<1>
  // would run while the data 24 is still in use. Release<2> stays with the queued record until
  // that has been fetched and replaced.
  event_post(30, 31, 32, 33, 34, release<2>, 0);
  ASSERT_EQ(calls.size(), 1u);
  const CurrentEvent &seen = calls[0].seen;
  EXPECT_EQ(seen.event, 30);
  EXPECT_EQ(seen.item, 31);
  EXPECT_EQ(seen.scope, 32);
  EXPECT_EQ(seen.type, 33);
  EXPECT_EQ(seen.data, 34);
  EXPECT_EQ(seen.release, &release<2>);
  EXPECT_EQ(event_current_event(), 20) << "the fetched event is current again";
  EXPECT_EQ(event_current_item(), 21);
  EXPECT_EQ(event_current_scope(), 22);
  EXPECT_EQ(event_current_type(), 23);
  EXPECT_EQ(event_current_data(), 24);
  EXPECT_EQ(event_current_release(), &release<1>);
  EXPECT_TRUE(releases.empty()) << "an immediate post releases nothing";
}

TEST_F(Events, AHandlerThatPostsSeesItsOwnEventBackAfterTheInnerHandlers) {
  ASSERT_EQ(event_bind(1, -1, -1, -1, handler<1>), 1);
  ASSERT_EQ(event_bind(2, -1, -1, -1, handler<2>), 1);
  // A lambda without captures converts to the plain function pointer that handler_action needs. It
  // acts for handler 1 alone; without that test handler 2 would post event 2 again without end.
  handler_action = [](int n) {
    if (n != 1) return;
    event_post_simple(2, 0, 0, 0);
    // The number 9 belongs to no handler. It marks the moment after the inner post returned, and
    // the zeros fill fields that the test does not read.
    calls.push_back({9, {event_current_event(), event_current_item(), 0, 0, 0, nullptr}});
  };
  event_post_simple(1, 5, 0, 0);
  // Handler 1 runs under the event's fourth key and posts event 2 from there.
  std::vector<int> order = handlers_run();
  ASSERT_EQ(order, (std::vector<int>{1, 2, 9}));
  EXPECT_EQ(calls[1].seen.event, 2) << "inner handler sees the inner event";
  EXPECT_EQ(calls[2].seen.event, 1) << "outer event restored after the inner post";
  EXPECT_EQ(calls[2].seen.item, 5);
  // Event 1 stands before event 2 although event 2 was posted while the first post was still
  // running, so a post queues its own record before it runs handlers.
  EXPECT_EQ(queued(), (std::vector<Rec>{{1, 5, 0, 0, 0}, {2, 0, 0, 0, 0}}));
}

TEST_F(Events, TheReleaseRunsWhenTheNextEventReplacesTheCurrentOne) {
  event_post_data(1, 0, 0, 0, 5, release<1>);
  event_post_data(2, 0, 0, 0, 6, release<2>);
  EXPECT_EQ(event_next(), 1);
  EXPECT_TRUE(releases.empty()) << "not when it is fetched";
  EXPECT_EQ(event_current_data(), 5);
  EXPECT_EQ(event_next(), 2);
  EXPECT_EQ(releases, (std::vector<Released>{{1, 5}})) << "at the start of the next fetch";
  EXPECT_EQ(event_next(), 0);
  EXPECT_EQ(releases, (std::vector<Released>{{1, 5}, {2, 6}})) << "an empty queue still releases";
  // The data and callback are cleared after the release. That is what keeps the further fetch
  // below from releasing 6 a second time.
  EXPECT_EQ(event_current_data(), 0);
  EXPECT_EQ(event_current_release(), nullptr);
  EXPECT_EQ(event_next(), 0);
  EXPECT_EQ(releases.size(), 2u) << "released once";
}

TEST_F(Events, ReleaseNeedsBothDataAndACallback) {
  struct Row {
    NativeInt data;
    EventRelease callback;
    std::vector<Released> want;
    NativeInt data_after;  // the current data once the queue ran dry
    const char *why;
  } rows[] = {
      {5, release<1>, {{1, 5}}, 0, "both set: called, then both cleared"},
      {-3, release<1>, {{1, -3}}, 0, "any non-zero data"},
      {0, release<1>, {}, 0, "data 0: never called"},
      {5, nullptr, {}, 5, "no callback: the data stays current"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    events_init();
    releases.clear();
    event_post_data(1, 0, 0, 0, r.data, r.callback);
    // The first fetch makes the record current, the second finds the queue empty and may release,
    // and the third would expose a repeated release.
    for (int i = 0; i < 3; ++i) event_next();
    EXPECT_EQ(releases, r.want);
    EXPECT_EQ(event_current_data(), r.data_after);
  }
}

TEST_F(Events, AMergedPostIsNeverReleased) {
  event_post_data(1, 0, 0, 0, 5, release<1>);
  // This post disappears into the tail, which keeps 5 and release<1>. The value 9 and its callback
  // are dropped, so a caller cannot count on a release for data given to a post that merges.
  event_post_data(1, 0, 0, 0, 9, release<2>);
  EXPECT_EQ(queued(), (std::vector<Rec>{{1, 0, 0, 0, 5}}));
  event_next();
  event_next();
  event_next();
  EXPECT_EQ(releases, (std::vector<Released>{{1, 5}}));
}

TEST_F(Events, FetchingFromAnEmptyQueueKeepsItemAndScopeAndSetsTypeToAny) {
  event_post_simple(4, 41, 42, 43);
  ASSERT_EQ(event_next(), 4);
  EXPECT_EQ(event_current_type(), 43);
  EXPECT_EQ(event_next(), 0);
  CurrentEvent c;
  event_current(&c);
  EXPECT_EQ(c.event, 0);
  EXPECT_EQ(c.item, 41);
  EXPECT_EQ(c.scope, 42);
  EXPECT_EQ(c.type, -1);
  EXPECT_EQ(event_next(), 0) << "and again";
}

TEST_F(Events, PeekingReadsTheHeadWithoutTakingIt) {
  // Three different marker values, so a write to any of them on an empty queue shows, and later a
  // mix-up in the order item, scope, type would show too.
  NativeInt item = 111, scope = 222, type = 333;
  EXPECT_EQ(event_peek(), 0);
  EXPECT_EQ(event_peek_full(&item, &scope, &type), 0);
  EXPECT_EQ(item, 111) << "nothing written on an empty queue";
  EXPECT_EQ(scope, 222);
  EXPECT_EQ(type, 333);

  event_post_simple(8, 1, 2, 3);
  event_post_simple(9, 4, 5, 6);
  EXPECT_EQ(event_peek(), 8);
  EXPECT_EQ(event_peek_full(&item, &scope, &type), 8);
  EXPECT_EQ(item, 1);
  EXPECT_EQ(scope, 2);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(event_next(), 8);
  EXPECT_EQ(event_peek(), 9);
}

TEST_F(Events, AQueueThatEmptiesAndFillsAgainAsksTheHeapForNothing) {
  // The counter starts after SetUp, so the allocations made by events_init are not included and
  // the rounds alone must ask for nothing.
  AllocCounter heap;
  for (int round = 0; round < 50; ++round) {
    // 15 records fill the first chunk beside the held element.
    for (NativeInt i = 0; i < 15; ++i) event_post(1, i, 0, 0, 0, nullptr, EVENT_POST_DEFERRED);
    // Event number 1 is used because event_next returns 0 for an empty queue, which ends this
    // loop. The 15 records and the held element make up the 16 elements checked below, so a
    // sixteenth record would need another chunk.
    while (event_next() != 0) {
    }
  }
  EXPECT_EQ(heap.calls(), 0);
  EXPECT_EQ(event_queue.record_pool->total_elements, 16);
}

TEST_F(Events, WithoutARecordAnImmediatePostStillRunsItsHandlers) {
  ASSERT_EQ(event_bind(3, -1, -1, -1, handler<1>), 1);
  // Uses up the 15 free elements of the first chunk, so the next record cannot be had without the
  // heap.
  for (NativeInt i = 0; i < 15; ++i) event_post(2, i, 0, 0, 0, nullptr, EVENT_POST_DEFERRED);
  std::vector<Rec> before = queued();
  {
    AllocFailure no_heap(1, true);  // neither a chunk nor a one-element chunk
    event_post_data(3, 7, 0, 0, 5, release<1>);
    event_post(3, 8, 0, 0, 0, nullptr, EVENT_POST_DEFERRED);
    EXPECT_GE(alloc_seam_failures(), 2);
  }
  EXPECT_EQ(queued(), before) << "nothing was queued";
  ASSERT_EQ(handlers_run(), std::vector<int>{1}) << "the immediate post ran its handler, the deferred one nothing";
  EXPECT_EQ(calls[0].seen.item, 7);
  // The data 5 never reached a record, so no later fetch can release it, even though its handler
  // ran and could see it.
  EXPECT_TRUE(releases.empty());

  event_post_simple(3, 9, 0, 0);
  EXPECT_EQ(queued().size(), 16u) << "queued again once memory is back";
}

TEST_F(Events, ABindingRunsOncePerBindAndUnbindRemovesTheEarliest) {
  ASSERT_EQ(event_bind(5, -1, -1, -1, handler<1>), 1);
  ASSERT_EQ(event_bind(5, -1, -1, -1, handler<2>), 1);
  ASSERT_EQ(event_bind(5, -1, -1, -1, handler<1>), 1);
  event_dispatch(5, -1, -1, -1);
  EXPECT_EQ(handlers_run(), (std::vector<int>{1, 2, 1})) << "binding order";

  // The list is now 1, 2, 1. Unbinding handler 1 takes away the first of its two entries and
  // leaves 2, 1; removing the last one instead would give 1, 2.
  calls.clear();
  EXPECT_EQ(event_unbind(5, -1, -1, -1, handler<1>), 1);
  event_dispatch(5, -1, -1, -1);
  EXPECT_EQ(handlers_run(), (std::vector<int>{2, 1}));

  calls.clear();
  EXPECT_EQ(event_unbind(5, -1, -1, -1, handler<3>), 0) << "never bound";
  EXPECT_EQ(event_unbind(6, -1, -1, -1, handler<2>), 0) << "no such key";
  EXPECT_EQ(event_unbind(5, -1, -1, -1, handler<1>), 1);
  EXPECT_EQ(event_unbind(5, -1, -1, -1, handler<2>), 1);
  EXPECT_EQ(event_unbind(5, -1, -1, -1, handler<2>), 0) << "already gone";
  event_dispatch(5, -1, -1, -1);
  event_post_simple(5, 0, 0, 0);
  EXPECT_TRUE(calls.empty());

  ASSERT_EQ(event_bind(5, -1, -1, -1, handler<3>), 1);
  event_dispatch(5, -1, -1, -1);
  EXPECT_EQ(handlers_run(), std::vector<int>{3}) << "a key emptied and bound again";
}

TEST_F(Events, DispatchRunsOneKeyOnlyAndLeavesTheCurrentEventAlone) {
  ASSERT_EQ(event_bind(5, 1, 2, 3, handler<1>), 1);
  ASSERT_EQ(event_bind(5, 1, 2, -1, handler<2>), 1);
  event_dispatch(5, 1, 2, 3);
  ASSERT_EQ(handlers_run(), std::vector<int>{1});
  // Dispatch does not set the current event, so the handler still sees the start-up zeros and not
  // the numbers the key was built from.
  EXPECT_EQ(calls[0].seen.event, 0);
  event_dispatch(5, 2, 1, 3);
  EXPECT_EQ(calls.size(), 1u) << "scope and item are not interchangeable";
}

// Handlers that remove bindings while a dispatch walks the same list.
TEST_F(Events, HandlersMayUnbindWhileTheirKeyIsDispatched) {
  struct Row {
    int unbinder;     // the handler that unbinds when it runs
    int target;       // the handler it unbinds
    std::vector<int> first, second;  // handlers run by two posts
    const char *why;
  } rows[] = {
      {1, 1, {1, 2, 3}, {2, 3}, "the first binding removes itself"},
      {2, 2, {1, 2, 3}, {1, 3}, "a middle binding removes itself"},
      {3, 3, {1, 2, 3}, {1, 2}, "the last binding removes itself"},
      {1, 2, {1, 3}, {1, 3}, "the next binding is removed before it runs"},
      {1, 3, {1, 2}, {1, 2}, "a later binding is removed before it runs"},
      {3, 1, {1, 2, 3}, {2, 3}, "an earlier binding is removed after it ran"},
  };
  // The lambda below must convert to a plain function pointer and so cannot capture locals.
  // Statics can be used without a capture, and they are set again for each row.
  static int unbinder, target;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    events_init();
    calls.clear();
    ASSERT_EQ(event_bind(5, -1, -1, -1, handler<1>), 1);
    ASSERT_EQ(event_bind(5, -1, -1, -1, handler<2>), 1);
    ASSERT_EQ(event_bind(5, -1, -1, -1, handler<3>), 1);
    unbinder = r.unbinder;
    target = r.target;
    handler_action = [](int n) {
      if (n != unbinder || target == 0) return;
      using Handler = void (*)();
      const Handler by_number[] = {nullptr, handler<1>, handler<2>, handler<3>};
      EXPECT_EQ(event_unbind(5, -1, -1, -1, by_number[target]), 1);
      // Rows where the unbinder stays bound run it again in the second dispatch. Without this
      // reset it would try to remove a binding that is already gone, get 0 and fail the check
      // above.
      target = 0;  // once
    };
    // When handler 1 removes handler 2, the walk has to go on to handler 3 and give 1, 3. A walk
    // that picked its next binding before calling the handler could still run the removed one.
    event_dispatch(5, -1, -1, -1);
    EXPECT_EQ(handlers_run(), r.first);
    calls.clear();
    event_dispatch(5, -1, -1, -1);
    EXPECT_EQ(handlers_run(), r.second);
  }
}

TEST_F(Events, AOneShotHandlerUnbindsItselfAcrossTheFiveKeys) {
  // Bound under the exact key and the wildcard key of the same event: the
  // first run removes the exact binding, the other key still runs.
  ASSERT_EQ(event_bind(6, 1, 2, 3, handler<1>), 1);
  ASSERT_EQ(event_bind(6, -1, -1, -1, handler<2>), 1);
  handler_action = [](int n) {
    if (n != 1) return;
    EXPECT_EQ(event_unbind(6, 1, 2, 3, handler<1>), 1);
  };
  event_post_simple(6, 2, 1, 3);
  event_post_simple(6, 2, 1, 3);
  // The first post runs the exact binding, which removes itself, and then the wildcard one. The
  // second post merges into the first but still looks up its keys, and finds just handler 2.
  EXPECT_EQ(handlers_run(), (std::vector<int>{1, 2, 2}));
}

TEST_F(Events, BindingWithoutMemoryBindsNothing) {
  // Fail each allocation a bind makes in turn (the binding, the map node or
  // its chunk, the key copy). A refused chunk can still be served by a
  // one-element chunk, so a bind may succeed despite a failure; whatever it
  // returns must be true.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    int bound;
    long failures;
    {
      // The failure covers the bind alone and ends with this block, so the post below is not
      // disturbed by it and the call count shows only whether the binding took effect.
      AllocFailure fail(n);
      bound = event_bind(5, 1, -1, -1, handler<1>);
      failures = alloc_seam_failures();
    }
    calls.clear();
    event_post_simple(5, 0, 1, 0);
    EXPECT_EQ(calls.size(), static_cast<size_t>(bound)) << "bound means it runs, unbound means it does not";
    // Removes the binding so that the next round begins with none. Otherwise the count after a
    // failed bind could be 1 because of an older binding.
    if (bound) {
      EXPECT_EQ(event_unbind(5, 1, -1, -1, handler<1>), 1);
    }
    // No failure was delivered, so the bind makes fewer than n allocations and each of them has
    // been tried. It must then have succeeded, and the limit of 10 below stops the loop if this
    // point is never reached.
    if (failures == 0) {
      EXPECT_EQ(bound, 1);
      break;
    }
    ASSERT_LT(n, 10);
  }
  {
    AllocFailure fail(1);
    EXPECT_EQ(event_bind(5, 1, -1, -1, handler<2>), 0) << "the binding itself";
  }
  calls.clear();
  event_post_simple(5, 0, 1, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Events, IgnoredPostsDoNothingUnlessForced) {
  ASSERT_EQ(event_bind(5, -1, -1, -1, handler<1>), 1);
  // The return value is the previous setting, here off, so a caller can put it back afterwards.
  // The later calls return 1 and then 0 in the same way.
  EXPECT_EQ(event_ignore_posts(1), 0);
  EXPECT_EQ(event_posts_ignored(), 1);
  event_post_simple(5, 0, 0, 0);
  event_post(5, 1, 0, 0, 0, nullptr, EVENT_POST_DEFERRED);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(queued().empty());
  event_post(5, 2, 0, 0, 0, nullptr, EVENT_POST_FORCED);
  event_post(5, 3, 0, 0, 0, nullptr, EVENT_POST_FORCED | EVENT_POST_DEFERRED);
  // Two forced posts but one call: forcing gets a post past the switch, while a deferred one still
  // waits for its fetch to run handlers.
  EXPECT_EQ(handlers_run(), std::vector<int>{1});
  EXPECT_EQ(queued(), (std::vector<Rec>{{5, 2, 0, 0, 0}, {5, 3, 0, 0, 0}}));
  EXPECT_EQ(event_ignore_posts(0), 1);
  event_post_simple(5, 4, 0, 0);
  EXPECT_EQ(queued().size(), 3u);
  EXPECT_EQ(event_ignore_posts(7), 0);
  EXPECT_EQ(event_posts_ignored(), 1) << "any non-zero value turns it on";
  events_init();
  EXPECT_EQ(event_posts_ignored(), 0) << "off after start-up";
}

TEST_F(Events, InitialisingAgainStartsFromAnEmptyModule) {
  ASSERT_EQ(event_bind(5, -1, -1, -1, handler<1>), 1);
  // Forty records do not fit beside the held element in 16, so the pool has to grow. The size of
  // 16 checked below shows that a second initialisation builds a new pool and does not keep the
  // grown one.
  for (NativeInt i = 0; i < 40; ++i) event_post(5, i, 0, 0, 1, release<1>, EVENT_POST_DEFERRED);
  // Makes a record with data and a callback current, so the check for no releases covers the
  // current event as well as the queued records.
  event_next();
  calls.clear();
  events_init();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(event_queue.record_pool->total_elements, 16);
  EXPECT_EQ(event_queue.binding_map->count, 0);
  EXPECT_EQ(event_current_event(), 0);
  EXPECT_EQ(event_current_data(), 0);
  event_post_simple(5, 0, 0, 0);
  EXPECT_TRUE(releases.empty()) << "records given back without their release";
  EXPECT_TRUE(calls.empty()) << "bindings are gone";
  events_end();
  EXPECT_EQ(queued().size(), 1u) << "the end hook keeps everything";
}

// A child that survives its initialisation exits with 0 when the module is
// usable; one that runs out of memory ends through the out-of-memory exit.
bool out_of_memory_or_usable(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == RT_EXIT_OUT_OF_MEMORY || WEXITSTATUS(status) == 0);
}

void init_and_report(long n) {
  {
    // Just the initialisation runs with failing memory. The post and fetch after this block have a
    // working heap, so they test what initialisation left behind.
    AllocFailure fail(n);
    events_init();
  }
  event_post(1, 2, 3, 4, 0, nullptr, EVENT_POST_DEFERRED);
  // The map is checked first, so a child left without one reports failure before the fetch, which
  // looks up bindings in it. The type 4 shows that the whole record came through and not just its
  // event number.
  bool usable = event_queue.binding_map != nullptr && event_next() == 1 && event_current_type() == 4;
  // EXPECT_EXIT needs the child to end by itself, so the result is handed over as the exit status.
  exit(usable ? 0 : 1);
}

TEST(EventsInit, RunningOutOfMemoryEndsTheProcess) {
  events_init();
  long needed;
  {
    // A second initialisation gives everything back first, so each child
    // below makes the same allocations as this one.
    AllocCounter heap;
    events_init();
    needed = heap.calls();
  }
  EXPECT_GE(needed, 4) << "pool, chunk, map, buckets at least";
  // The first allocation has no smaller request to fall back on, so this child must end with the
  // out-of-memory status. The later ones may recover, which is why the loop accepts a usable
  // module too.
  EXPECT_EXIT(init_and_report(1), ::testing::ExitedWithCode(RT_EXIT_OUT_OF_MEMORY), "out of memory")
      << "without the pool record";
  // The last round, needed + 1, lies beyond the final allocation, so nothing fails in it and the
  // child runs an undisturbed initialisation. The children are separate processes and leave the
  // parent's module unchanged, so n counts the same allocations in each.
  for (long n = 2; n <= needed + 1; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EXIT(init_and_report(n), out_of_memory_or_usable, "");
  }
}

}  // namespace

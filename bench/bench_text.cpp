// Text conversion and the string engine against the libraries a program
// would use instead: ICU (one pass, and two passes with a preflight as the
// runtime's callers do), glibc iconv, GLib, std::u16string, GString, memcpy
// of the same input bytes as the physical limit, and, when the build found
// it, simdutf, each of its kernels beside the runtime's kernel for the same
// instruction set. Inputs are the seven generated corpora of 1 MiB each and
// batches of short slices cut from them.
//
// All two-pass contenders convert into a destination allocated once outside
// the loop; str_to_host_utf8 and GLib allocate their result by design, and
// that allocation is part of their figure.
#include <glib.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef KRT_BENCH_SIMDUTF
#include <simdutf.h>
#endif

#include "bench_report.h"
#include "core/rtstring.h"
#include "text/textconv.h"
#include "text/textconv_internal.h"
#include "support/text_corpus.h"

namespace {

constexpr size_t kCorpusBytes = 1 << 20;

// A text to convert, in UTF-8 and in UTF-16, each followed by a terminator
// for the routines that find the length themselves.
struct Slice {
  const char *utf8;
  int32_t bytes;
  const RtChar *utf16;
  int32_t units;
};

// What one iteration of a case converts: a whole corpus as one slice, or a
// batch of short slices of it, each converted by a call of its own.
struct SliceSet {
  std::string utf8;  // the storage of copied slices, terminators included
  std::u16string utf16;
  std::vector<Slice> slices;
  int64_t utf8_bytes = 0;  // over all slices, terminators excluded
  int64_t utf16_bytes = 0;
};

struct Text {
  const char *kind;
  std::string utf8;
  std::u16string utf16;
  std::string latin1;  // empty unless every character is below U+0100
  SliceSet whole;      // the corpus as one slice
};

std::vector<Text> &texts() {
  static std::vector<Text> all;
  return all;
}

const RtChar *rt(const std::u16string &s) { return reinterpret_cast<const RtChar *>(s.c_str()); }
const UChar *uc(const std::u16string &s) { return reinterpret_cast<const UChar *>(s.c_str()); }
const UChar *uc(const RtChar *s) { return reinterpret_cast<const UChar *>(s); }
const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

SliceSet whole_corpus(const Text &t) {
  SliceSet set;
  set.slices.push_back({t.utf8.c_str(), static_cast<int32_t>(t.utf8.size()), rt(t.utf16),
                        static_cast<int32_t>(t.utf16.size())});
  set.utf8_bytes = static_cast<int64_t>(t.utf8.size());
  set.utf16_bytes = 2 * static_cast<int64_t>(t.utf16.size());
  return set;
}

// Scratch destinations, large enough for any conversion of any corpus.
std::vector<char16_t> g_units(2 * kCorpusBytes + 64);
std::vector<char> g_bytes(4 * kCorpusBytes + 64);
RtChar *units_scratch() { return reinterpret_cast<RtChar *>(g_units.data()); }

using Body = std::function<void(benchmark::State &)>;

// A batch of short texts runs 2 ms a repetition, a fifth of a corpus's
// default, whatever --benchmark_min_time says: there are many such cases,
// each iteration already makes 1024 calls, and from one run to the next
// their fastest repetitions vary no more than those of the corpora.
constexpr double kBatchMinSeconds = 0.002;

// `calls` > 1: each iteration converts a batch of that many short texts.
void add(const std::string &name, int64_t input_bytes, int64_t calls, Body body) {
  benchmark::internal::Benchmark *b =
      benchmark::RegisterBenchmark(name.c_str(), [input_bytes, calls, body](benchmark::State &state) {
        body(state);
        bench::set_input_bytes(state, input_bytes);
        if (calls > 1) bench::set_calls_per_iteration(state, calls);
      });
  if (calls > 1) b->MinTime(kBatchMinSeconds);
}
void add(const std::string &name, int64_t input_bytes, Body body) { add(name, input_bytes, 1, std::move(body)); }

void fail_unless(bool ok, const std::string &what) {
  if (!ok) {
    fprintf(stderr, "contender gives a wrong result: %s\n", what.c_str());
    exit(1);
  }
}

iconv_t open_iconv(const char *to, const char *from) {
  iconv_t cd = iconv_open(to, from);
  fail_unless(cd != reinterpret_cast<iconv_t>(-1), std::string("iconv_open ") + from + " to " + to);
  return cd;
}

// Converts with iconv into out; returns the bytes written, or -1.
long run_iconv(iconv_t cd, const void *in, size_t in_bytes, void *out, size_t room) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *from = const_cast<char *>(static_cast<const char *>(in));
  char *to = static_cast<char *>(out);
  size_t left = room;
  if (iconv(cd, &from, &in_bytes, &to, &left) == static_cast<size_t>(-1)) return -1;
  return static_cast<long>(room - left);
}

UConverter *open_latin1() {
  UErrorCode err = U_ZERO_ERROR;
  UConverter *cnv = ucnv_open("ISO-8859-1", &err);
  fail_unless(U_SUCCESS(err), "ucnv_open ISO-8859-1");
  return cnv;
}

// Every kernel this CPU can run, called through its table directly, so that
// each one's figure stands beside that of the one the public routines use.
std::vector<const TextKernel *> runnable_kernels() {
  int count = 0;
  const TextKernel *const *list = text_runnable_kernels(&count);
  return std::vector<const TextKernel *>(list, list + count);
}

const TextKernel *kernel_named(const char *name) {
  for (const TextKernel *k : runnable_kernels())
    if (strcmp(k->name, name) == 0) return k;
  return nullptr;
}

std::string kernel_contender(const char *name) { return std::string("runtime_kernel_") + name; }
std::string kernel_contender(const TextKernel *k) { return kernel_contender(k->name); }

// ---------------------------------------------------------------------------
// Converters shared by the corpora and the short texts. Each converts one
// slice and hands its output to `emit(out, count)`: while timing `emit` only
// keeps the result alive; before, it compares the output with the expected
// text. A null `out` hands over a count alone (a counting pass timed on its
// own); kTerminated, an output that ends at its terminator; kWrong, a
// contender's own report of a failure.
constexpr int64_t kTerminated = -1;
constexpr int64_t kWrong = -2;

struct KeepResult {
  void operator()(const void *out, int64_t count) const {
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(count);
    benchmark::ClobberMemory();
  }
};

enum class Way { kToUtf16, kToUtf8 };
enum class Pass { kCounting, kConverting };

template <typename Convert>
void check_converter(const SliceSet &set, Way way, const Convert &convert, const std::string &who) {
  for (const Slice &s : set.slices) {
    bool ok = false;
    convert(s, [&](const void *out, int64_t count) {
      if (way == Way::kToUtf16) {
        ok = count == s.units && (out == nullptr || memcmp(out, s.utf16, 2 * static_cast<size_t>(count)) == 0);
      } else {
        if (count == kTerminated && out != nullptr) count = static_cast<int64_t>(strlen(static_cast<const char *>(out)));
        ok = count == s.bytes && (out == nullptr || memcmp(out, s.utf8, static_cast<size_t>(count)) == 0);
      }
    });
    fail_unless(ok, who);
  }
}

// Checks the converter on every slice of the set, then registers a case
// that converts them all each iteration.
template <typename Convert>
void add_converter(const std::string &name, const SliceSet &set, Way way, Convert convert) {
  check_converter(set, way, convert, name);
  const SliceSet *batch = &set;
  int64_t in = way == Way::kToUtf16 ? set.utf8_bytes : set.utf16_bytes;
  add(name, in, static_cast<int64_t>(set.slices.size()), [batch, convert](benchmark::State &state) {
    for (auto _ : state)
      for (const Slice &s : batch->slices) convert(s, KeepResult{});
  });
}

// UTF-8 to UTF-16. What the program-arguments module and console input run:
auto strbuf_converter() {
  return [](const Slice &s, auto &&emit) {
    strbuf_set_position(0);
    int32_t n = host_utf8_to_strbuf(s.utf8, 0);
    emit(strbuf_text_at(0), n - 1);  // without the terminator
  };
}
auto multibyte_to_utf16_converter() {
  return [](const Slice &s, auto &&emit) {
    int32_t n = multibyte_to_utf16(CODEPAGE_UTF8, s.utf8, s.bytes, nullptr, 0);
    emit(units_scratch(), multibyte_to_utf16(CODEPAGE_UTF8, s.utf8, s.bytes, units_scratch(), n));
  };
}
// host_utf8_to_strbuf's steps on one kernel's table.
auto kernel_strbuf_converter(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) {
    strbuf_set_position(0);
    int64_t length = static_cast<int64_t>(strlen(s.utf8));
    int64_t units = k->utf8_to_utf16_replacing(u8(s.utf8), length, nullptr, 0);
    RtChar *d = strbuf_reserve(static_cast<int32_t>(units), 0);
    k->utf8_to_utf16_replacing(u8(s.utf8), length, d, units);
    d[units] = 0;
    emit(d, units);
  };
}
// Both passes of one kernel's stopping converter, the length known.
auto kernel_to_utf16_converter(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) {
    int32_t n = k->utf8_to_utf16_stopping(u8(s.utf8), s.bytes, nullptr, 0);
    emit(units_scratch(), k->utf8_to_utf16_stopping(u8(s.utf8), s.bytes, units_scratch(), n));
  };
}
auto kernel_to_utf16_counting(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) { emit(nullptr, k->utf8_to_utf16_stopping(u8(s.utf8), s.bytes, nullptr, 0)); };
}
// Into a destination of the counted size (the check of the counting pass
// shows that the count is s.units).
auto kernel_to_utf16_converting(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) {
    emit(units_scratch(), k->utf8_to_utf16_stopping(u8(s.utf8), s.bytes, units_scratch(), s.units));
  };
}
auto icu_to_utf16_two_pass_converter() {
  return [](const Slice &s, auto &&emit) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(nullptr, 0, &n, s.utf8, s.bytes, &err);
    err = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar *>(g_units.data()), n, &n, s.utf8, s.bytes, &err);
    emit(g_units.data(), U_SUCCESS(err) ? n : kWrong);
  };
}

// UTF-16 to UTF-8. What console output runs:
auto host_converter() {
  return [](const Slice &s, auto &&emit) {
    HostString h = str_to_host_utf8(s.utf16);
    emit(h, kTerminated);
    host_string_free(h);
  };
}
// What the GUI runs: the length found from the terminator, two passes.
auto utf16_to_multibyte_converter() {
  return [](const Slice &s, auto &&emit) {
    int32_t n = utf16_to_multibyte(CODEPAGE_UTF8, s.utf16, -1, nullptr, 0);
    emit(g_bytes.data(), utf16_to_multibyte(CODEPAGE_UTF8, s.utf16, -1, g_bytes.data(), n) - 1);
  };
}
// str_to_host_utf8's steps on one kernel's table.
auto kernel_host_converter(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) {
    int64_t length = rt_strlen(s.utf16);
    int64_t n = k->utf16_to_utf8_replacing(s.utf16, length, nullptr, 0);
    char *h = static_cast<char *>(malloc(static_cast<size_t>(n + 1)));
    k->utf16_to_utf8_replacing(s.utf16, length, h, n);
    h[n] = 0;
    emit(h, n);
    free(h);
  };
}
// As utf16_to_multibyte with -1 on one kernel's table: each pass finds the
// length.
auto kernel_multibyte_converter(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) {
    int32_t n = k->utf16_to_utf8_stopping(s.utf16, static_cast<int32_t>(rt_strlen(s.utf16) + 1), nullptr, 0);
    int32_t written =
        k->utf16_to_utf8_stopping(s.utf16, static_cast<int32_t>(rt_strlen(s.utf16) + 1), g_bytes.data(), n);
    emit(g_bytes.data(), written - 1);
  };
}
auto kernel_to_utf8_converter(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) {
    int32_t n = k->utf16_to_utf8_stopping(s.utf16, s.units, nullptr, 0);
    emit(g_bytes.data(), k->utf16_to_utf8_stopping(s.utf16, s.units, g_bytes.data(), n));
  };
}
auto kernel_to_utf8_counting(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) { emit(nullptr, k->utf16_to_utf8_stopping(s.utf16, s.units, nullptr, 0)); };
}
auto kernel_to_utf8_converting(const TextKernel *k) {
  return [k](const Slice &s, auto &&emit) {
    emit(g_bytes.data(), k->utf16_to_utf8_stopping(s.utf16, s.units, g_bytes.data(), s.bytes));
  };
}
auto icu_to_utf8_two_pass_converter() {
  return [](const Slice &s, auto &&emit) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    u_strToUTF8(nullptr, 0, &n, uc(s.utf16), s.units, &err);
    err = U_ZERO_ERROR;
    u_strToUTF8(g_bytes.data(), n, &n, uc(s.utf16), s.units, &err);
    emit(g_bytes.data(), U_SUCCESS(err) ? n : kWrong);
  };
}

// ---------------------------------------------------------------------------
// simdutf, when the build found it: each of its x86 kernels that this CPU
// runs, called on its own, in the two passes the runtime's callers make
// (its length function, then its conversion), and each pass alone. Its
// portable kernel is left out: ours has no goal against it.

// The kernels compared: ours and simdutf's for the same instruction set.
struct KernelPair {
  const char *ours;
  const char *peer;
};
constexpr KernelPair kKernelPairs[] = {{"avx512", "icelake"}, {"avx2", "haswell"}, {"sse41", "westmere"}};

std::string peer_contender(const char *name) { return std::string("simdutf_") + name; }

#ifdef KRT_BENCH_SIMDUTF

const simdutf::implementation *peer_kernel(const char *name) {
  const simdutf::implementation *impl = simdutf::get_available_implementations()[name];
  return impl != nullptr && impl->supported_by_runtime_system() ? impl : nullptr;
}

// simdutf's AVX2 and AVX-512 code returns with the upper halves of the YMM
// registers dirty, and SSE code that runs after it (our SSE kernels, ICU)
// then runs several times slower. Clearing them after each of its calls,
// where the CPU has AVX, keeps every contender's figure its own. An
// instruction rather than the intrinsic, so that it inlines into code built
// without AVX.
inline void clear_upper_halves(bool cpu_has_avx) {
  if (cpu_has_avx) asm volatile("vzeroupper");
}

auto peer_to_utf16_converter(const simdutf::implementation *impl) {
  bool avx = __builtin_cpu_supports("avx");
  return [impl, avx](const Slice &s, auto &&emit) {
    size_t n = impl->utf16_length_from_utf8(s.utf8, static_cast<size_t>(s.bytes));
    clear_upper_halves(avx);
    size_t written = impl->convert_utf8_to_utf16le(s.utf8, static_cast<size_t>(s.bytes), g_units.data());
    clear_upper_halves(avx);
    emit(g_units.data(), n == written ? static_cast<int64_t>(written) : kWrong);
  };
}
auto peer_to_utf16_counting(const simdutf::implementation *impl) {
  bool avx = __builtin_cpu_supports("avx");
  return [impl, avx](const Slice &s, auto &&emit) {
    size_t n = impl->utf16_length_from_utf8(s.utf8, static_cast<size_t>(s.bytes));
    clear_upper_halves(avx);
    emit(nullptr, static_cast<int64_t>(n));
  };
}
auto peer_to_utf16_converting(const simdutf::implementation *impl) {
  bool avx = __builtin_cpu_supports("avx");
  return [impl, avx](const Slice &s, auto &&emit) {
    size_t written = impl->convert_utf8_to_utf16le(s.utf8, static_cast<size_t>(s.bytes), g_units.data());
    clear_upper_halves(avx);
    emit(g_units.data(), static_cast<int64_t>(written));
  };
}
const char16_t *c16(const RtChar *s) { return reinterpret_cast<const char16_t *>(s); }
auto peer_to_utf8_converter(const simdutf::implementation *impl) {
  bool avx = __builtin_cpu_supports("avx");
  return [impl, avx](const Slice &s, auto &&emit) {
    size_t n = impl->utf8_length_from_utf16le(c16(s.utf16), static_cast<size_t>(s.units));
    clear_upper_halves(avx);
    size_t written = impl->convert_utf16le_to_utf8(c16(s.utf16), static_cast<size_t>(s.units), g_bytes.data());
    clear_upper_halves(avx);
    emit(g_bytes.data(), n == written ? static_cast<int64_t>(written) : kWrong);
  };
}
auto peer_to_utf8_counting(const simdutf::implementation *impl) {
  bool avx = __builtin_cpu_supports("avx");
  return [impl, avx](const Slice &s, auto &&emit) {
    size_t n = impl->utf8_length_from_utf16le(c16(s.utf16), static_cast<size_t>(s.units));
    clear_upper_halves(avx);
    emit(nullptr, static_cast<int64_t>(n));
  };
}
auto peer_to_utf8_converting(const simdutf::implementation *impl) {
  bool avx = __builtin_cpu_supports("avx");
  return [impl, avx](const Slice &s, auto &&emit) {
    size_t written = impl->convert_utf16le_to_utf8(c16(s.utf16), static_cast<size_t>(s.units), g_bytes.data());
    clear_upper_halves(avx);
    emit(g_bytes.data(), static_cast<int64_t>(written));
  };
}

bool peer_runs(const char *name) { return peer_kernel(name) != nullptr; }

// Both passes of each of simdutf's kernels that this CPU runs.
void add_peer_two_pass(const std::string &group, const SliceSet &set, Way way) {
  for (const KernelPair &pair : kKernelPairs) {
    const simdutf::implementation *impl = peer_kernel(pair.peer);
    if (impl == nullptr) continue;
    if (way == Way::kToUtf16) add_converter(group + peer_contender(pair.peer), set, way, peer_to_utf16_converter(impl));
    else add_converter(group + peer_contender(pair.peer), set, way, peer_to_utf8_converter(impl));
  }
}

// One pass alone of one of simdutf's kernels: its length function or its
// conversion.
void add_peer_pass(const std::string &group, const SliceSet &set, Way way, Pass pass, const char *name) {
  const simdutf::implementation *impl = peer_kernel(name);
  if (impl == nullptr) return;
  const std::string who = group + peer_contender(name);
  if (way == Way::kToUtf16) {
    if (pass == Pass::kCounting) add_converter(who, set, way, peer_to_utf16_counting(impl));
    else add_converter(who, set, way, peer_to_utf16_converting(impl));
  } else {
    if (pass == Pass::kCounting) add_converter(who, set, way, peer_to_utf8_counting(impl));
    else add_converter(who, set, way, peer_to_utf8_converting(impl));
  }
}

void print_peer_kernels() {
  printf("simdutf %s kernels runnable here:", SIMDUTF_VERSION);
  for (const KernelPair &pair : kKernelPairs)
    if (peer_runs(pair.peer)) printf(" %s", pair.peer);
  printf("\n");
}

#else  // a build without simdutf leaves its rows out

bool peer_runs(const char *) { return false; }
void add_peer_two_pass(const std::string &, const SliceSet &, Way) {}
void add_peer_pass(const std::string &, const SliceSet &, Way, Pass, const char *) {}
void print_peer_kernels() { printf("simdutf: not in this build, its rows are left out\n"); }

#endif

// The pairs whose two kernels both run here.
std::vector<KernelPair> runnable_pairs() {
  std::vector<KernelPair> pairs;
  for (const KernelPair &pair : kKernelPairs)
    if (kernel_named(pair.ours) != nullptr && peer_runs(pair.peer)) pairs.push_back(pair);
  return pairs;
}

// ---------------------------------------------------------------------------

void register_utf8_to_utf16(const Text &t) {
  const std::string group = std::string("utf8_to_utf16/") + t.kind + "/";
  const char *src = t.utf8.c_str();
  const int32_t len = static_cast<int32_t>(t.utf8.size());
  const int64_t in = len;
  const SliceSet &whole = t.whole;

  // What the program-arguments module and console input run.
  add_converter(group + "runtime_strbuf", whole, Way::kToUtf16, strbuf_converter());
  add_converter(group + "runtime_multibyte", whole, Way::kToUtf16, multibyte_to_utf16_converter());
  for (const TextKernel *k : runnable_kernels())
    add_converter(group + kernel_contender(k), whole, Way::kToUtf16, kernel_to_utf16_converter(k));
  add_peer_two_pass(group, whole, Way::kToUtf16);
  add(group + "icu", in, [src, len](benchmark::State &state) {
    for (auto _ : state) {
      UErrorCode err = U_ZERO_ERROR;
      int32_t n = 0;
      u_strFromUTF8(reinterpret_cast<UChar *>(g_units.data()), static_cast<int32_t>(g_units.size()), &n, src, len, &err);
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  });
  add_converter(group + "icu_two_pass", whole, Way::kToUtf16, icu_to_utf16_two_pass_converter());
  add(group + "iconv", in, [src, len](benchmark::State &state) {
    iconv_t cd = open_iconv("UTF-16LE", "UTF-8");
    for (auto _ : state)
      benchmark::DoNotOptimize(run_iconv(cd, src, static_cast<size_t>(len), g_units.data(), 2 * g_units.size()));
    iconv_close(cd);
  });
  add(group + "glib", in, [src, len](benchmark::State &state) {
    for (auto _ : state) {
      glong n = 0;
      gunichar2 *out = g_utf8_to_utf16(src, len, nullptr, &n, nullptr);
      benchmark::DoNotOptimize(out);
      g_free(out);
    }
  });
  add(group + "memcpy", in, [src, len](benchmark::State &state) {
    for (auto _ : state) {
      memcpy(g_bytes.data(), src, static_cast<size_t>(len));
      benchmark::ClobberMemory();
    }
  });

  // The one-pass peers give the same text before any is timed.
  const std::u16string &want = t.utf16;
  const size_t units = want.size();
  auto units_equal = [&](const void *p, size_t n) { return n == units && memcmp(p, want.data(), 2 * n) == 0; };
  int32_t n = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar *>(g_units.data()), static_cast<int32_t>(g_units.size()), &n, src, len, &err);
  fail_unless(U_SUCCESS(err) && units_equal(g_units.data(), static_cast<size_t>(n)), group + "icu");
  iconv_t cd = open_iconv("UTF-16LE", "UTF-8");
  long bytes = run_iconv(cd, src, static_cast<size_t>(len), g_units.data(), 2 * g_units.size());
  iconv_close(cd);
  fail_unless(bytes >= 0 && units_equal(g_units.data(), static_cast<size_t>(bytes) / 2), group + "iconv");
  glong gn = 0;
  gunichar2 *g = g_utf8_to_utf16(src, len, nullptr, &gn, nullptr);
  fail_unless(g != nullptr && units_equal(g, static_cast<size_t>(gn)), group + "glib");
  g_free(g);
}

void register_utf16_to_utf8(const Text &t) {
  const std::string group = std::string("utf16_to_utf8/") + t.kind + "/";
  const std::u16string *text = &t.utf16;
  const int32_t units = static_cast<int32_t>(t.utf16.size());
  const int64_t in = 2 * int64_t{units};
  const SliceSet &whole = t.whole;

  // What console output runs.
  add_converter(group + "runtime_host", whole, Way::kToUtf8, host_converter());
  add_converter(group + "runtime_multibyte", whole, Way::kToUtf8, utf16_to_multibyte_converter());
  for (const TextKernel *k : runnable_kernels())
    add_converter(group + kernel_contender(k), whole, Way::kToUtf8, kernel_to_utf8_converter(k));
  add_peer_two_pass(group, whole, Way::kToUtf8);
  add(group + "icu", in, [text, units](benchmark::State &state) {
    for (auto _ : state) {
      UErrorCode err = U_ZERO_ERROR;
      int32_t n = 0;
      u_strToUTF8(g_bytes.data(), static_cast<int32_t>(g_bytes.size()), &n, uc(*text), units, &err);
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  });
  add_converter(group + "icu_two_pass", whole, Way::kToUtf8, icu_to_utf8_two_pass_converter());
  add(group + "iconv", in, [text, in](benchmark::State &state) {
    iconv_t cd = open_iconv("UTF-8", "UTF-16LE");
    for (auto _ : state)
      benchmark::DoNotOptimize(run_iconv(cd, text->data(), static_cast<size_t>(in), g_bytes.data(), g_bytes.size()));
    iconv_close(cd);
  });
  add(group + "glib", in, [text, units](benchmark::State &state) {
    for (auto _ : state) {
      glong n = 0;
      gchar *out = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(text->data()), units, nullptr, &n, nullptr);
      benchmark::DoNotOptimize(out);
      g_free(out);
    }
  });
  add(group + "memcpy", in, [text, in](benchmark::State &state) {
    for (auto _ : state) {
      memcpy(g_bytes.data(), text->data(), static_cast<size_t>(in));
      benchmark::ClobberMemory();
    }
  });

  const std::string &want = t.utf8;
  auto bytes_equal = [&](const void *p, size_t n) { return n == want.size() && memcmp(p, want.data(), n) == 0; };
  int32_t n = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(g_bytes.data(), static_cast<int32_t>(g_bytes.size()), &n, uc(t.utf16), units, &err);
  fail_unless(U_SUCCESS(err) && bytes_equal(g_bytes.data(), static_cast<size_t>(n)), group + "icu");
  iconv_t cd = open_iconv("UTF-8", "UTF-16LE");
  long bytes = run_iconv(cd, t.utf16.data(), static_cast<size_t>(in), g_bytes.data(), g_bytes.size());
  iconv_close(cd);
  fail_unless(bytes >= 0 && bytes_equal(g_bytes.data(), static_cast<size_t>(bytes)), group + "iconv");
  glong gn = 0;
  gchar *g = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(t.utf16.data()), units, nullptr, &gn, nullptr);
  fail_unless(g != nullptr && bytes_equal(g, static_cast<size_t>(gn)), group + "glib");
  g_free(g);
}

// Each pass alone, for every pair of kernels: the counting pass against
// simdutf's length function, the converting pass into a destination of the
// counted size against its conversion.
void register_pass(const Text &t, Way way, Pass pass) {
  const std::string group = std::string(way == Way::kToUtf16 ? "utf8_to_utf16_" : "utf16_to_utf8_") +
                            (pass == Pass::kCounting ? "counting/" : "converting/") + t.kind + "/";
  for (const KernelPair &pair : runnable_pairs()) {
    const TextKernel *k = kernel_named(pair.ours);
    const std::string name = group + kernel_contender(k);
    if (way == Way::kToUtf16) {
      if (pass == Pass::kCounting) add_converter(name, t.whole, way, kernel_to_utf16_counting(k));
      else add_converter(name, t.whole, way, kernel_to_utf16_converting(k));
    } else {
      if (pass == Pass::kCounting) add_converter(name, t.whole, way, kernel_to_utf8_counting(k));
      else add_converter(name, t.whole, way, kernel_to_utf8_converting(k));
    }
  }
  for (const KernelPair &pair : runnable_pairs()) add_peer_pass(group, t.whole, way, pass, pair.peer);
}

void register_latin1(const Text &t) {
  const std::u16string *text = &t.utf16;
  const std::string *latin1 = &t.latin1;
  const int32_t units = static_cast<int32_t>(t.utf16.size());

  std::string group = std::string("utf16_to_latin1/") + t.kind + "/";
  add(group + "runtime_multibyte", 2 * int64_t{units}, [text, units](benchmark::State &state) {
    for (auto _ : state) {
      int32_t n = utf16_to_multibyte(CODEPAGE_LATIN1, rt(*text), units, nullptr, 0);
      benchmark::DoNotOptimize(utf16_to_multibyte(CODEPAGE_LATIN1, rt(*text), units, g_bytes.data(), n));
      benchmark::ClobberMemory();
    }
  });
  add(group + "icu", 2 * int64_t{units}, [text, units](benchmark::State &state) {
    UConverter *cnv = open_latin1();
    for (auto _ : state) {
      UErrorCode err = U_ZERO_ERROR;
      benchmark::DoNotOptimize(
          ucnv_fromUChars(cnv, g_bytes.data(), static_cast<int32_t>(g_bytes.size()), uc(*text), units, &err));
      benchmark::ClobberMemory();
    }
    ucnv_close(cnv);
  });
  add(group + "icu_two_pass", 2 * int64_t{units}, [text, units](benchmark::State &state) {
    UConverter *cnv = open_latin1();
    for (auto _ : state) {
      UErrorCode err = U_ZERO_ERROR;
      int32_t n = ucnv_fromUChars(cnv, nullptr, 0, uc(*text), units, &err);
      err = U_ZERO_ERROR;
      benchmark::DoNotOptimize(ucnv_fromUChars(cnv, g_bytes.data(), n, uc(*text), units, &err));
      benchmark::ClobberMemory();
    }
    ucnv_close(cnv);
  });
  add(group + "iconv", 2 * int64_t{units}, [text, units](benchmark::State &state) {
    iconv_t cd = open_iconv("ISO-8859-1", "UTF-16LE");
    for (auto _ : state)
      benchmark::DoNotOptimize(run_iconv(cd, text->data(), 2 * static_cast<size_t>(units), g_bytes.data(), g_bytes.size()));
    iconv_close(cd);
  });
  add(group + "memcpy", 2 * int64_t{units}, [text, units](benchmark::State &state) {
    for (auto _ : state) {
      memcpy(g_bytes.data(), text->data(), 2 * static_cast<size_t>(units));
      benchmark::ClobberMemory();
    }
  });

  group = std::string("latin1_to_utf16/") + t.kind + "/";
  add(group + "runtime_multibyte", units, [latin1, units](benchmark::State &state) {
    RtChar *d = reinterpret_cast<RtChar *>(g_units.data());
    for (auto _ : state) {
      int32_t n = multibyte_to_utf16(CODEPAGE_LATIN1, latin1->data(), units, nullptr, 0);
      benchmark::DoNotOptimize(multibyte_to_utf16(CODEPAGE_LATIN1, latin1->data(), units, d, n));
      benchmark::ClobberMemory();
    }
  });
  add(group + "icu", units, [latin1, units](benchmark::State &state) {
    UConverter *cnv = open_latin1();
    for (auto _ : state) {
      UErrorCode err = U_ZERO_ERROR;
      benchmark::DoNotOptimize(ucnv_toUChars(cnv, reinterpret_cast<UChar *>(g_units.data()),
                                             static_cast<int32_t>(g_units.size()), latin1->data(), units, &err));
      benchmark::ClobberMemory();
    }
    ucnv_close(cnv);
  });
  add(group + "icu_two_pass", units, [latin1, units](benchmark::State &state) {
    UConverter *cnv = open_latin1();
    for (auto _ : state) {
      UErrorCode err = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(cnv, nullptr, 0, latin1->data(), units, &err);
      err = U_ZERO_ERROR;
      benchmark::DoNotOptimize(
          ucnv_toUChars(cnv, reinterpret_cast<UChar *>(g_units.data()), n, latin1->data(), units, &err));
      benchmark::ClobberMemory();
    }
    ucnv_close(cnv);
  });
  add(group + "iconv", units, [latin1, units](benchmark::State &state) {
    iconv_t cd = open_iconv("UTF-16LE", "ISO-8859-1");
    for (auto _ : state)
      benchmark::DoNotOptimize(
          run_iconv(cd, latin1->data(), static_cast<size_t>(units), g_units.data(), 2 * g_units.size()));
    iconv_close(cd);
  });
  add(group + "memcpy", units, [latin1, units](benchmark::State &state) {
    for (auto _ : state) {
      memcpy(g_bytes.data(), latin1->data(), static_cast<size_t>(units));
      benchmark::ClobberMemory();
    }
  });

  int32_t n = utf16_to_multibyte(CODEPAGE_LATIN1, rt(t.utf16), units, nullptr, 0);
  fail_unless(n == units && utf16_to_multibyte(CODEPAGE_LATIN1, rt(t.utf16), units, g_bytes.data(), n) == n &&
                  memcmp(g_bytes.data(), t.latin1.data(), t.latin1.size()) == 0,
              std::string("runtime Latin-1 of ") + t.kind);
  fail_unless(multibyte_to_utf16(CODEPAGE_LATIN1, t.latin1.data(), units, reinterpret_cast<RtChar *>(g_units.data()),
                                 units) == units &&
                  memcmp(g_units.data(), t.utf16.data(), 2 * t.utf16.size()) == 0,
              std::string("runtime Latin-1 back of ") + t.kind);
  UConverter *cnv = open_latin1();
  UErrorCode err = U_ZERO_ERROR;
  n = ucnv_fromUChars(cnv, g_bytes.data(), static_cast<int32_t>(g_bytes.size()), uc(t.utf16), units, &err);
  fail_unless(U_SUCCESS(err) && n == units && memcmp(g_bytes.data(), t.latin1.data(), t.latin1.size()) == 0,
              std::string("ICU Latin-1 of ") + t.kind);
  ucnv_close(cnv);
}


// ---------------------------------------------------------------------------
// Short texts, the runtime's everyday work (arguments, input lines, map
// keys): batches of 1024 different slices of each corpus, each at most 8, 32
// or 128 bytes of UTF-8, converted one call a slice; the figures are per
// call. The runtime's routines stand beside the same steps run on the SSE2
// kernel's table directly (sse2_*: what they cost before the kernel was
// picked at run time, so the pick must cost nothing), each kernel's two
// passes, simdutf's and ICU's two passes.

constexpr int kSlicesPerBatch = 1024;
constexpr size_t kShortSizes[] = {8, 32, 128};

// kSlicesPerBatch slices spread evenly over the corpus, each from a
// character boundary to the last boundary within `max_bytes` bytes, copied
// with their terminators; their UTF-16 is decoded here, independently of
// the runtime. The set is filled where it stays, since the slices point
// into its storage.
void fill_slices(SliceSet &set, const std::string &corpus, size_t max_bytes) {
  auto inside_character = [&](size_t at) {
    return at < corpus.size() && (static_cast<unsigned char>(corpus[at]) & 0xC0) == 0x80;
  };
  std::vector<size_t> bytes, units;
  const size_t stride = corpus.size() / kSlicesPerBatch;
  for (size_t k = 0; k < kSlicesPerBatch; ++k) {
    size_t start = k * stride;
    while (inside_character(start)) ++start;
    size_t end = std::min(start + max_bytes, corpus.size());
    while (inside_character(end)) --end;
    fail_unless(end > start, "a short slice of " + std::to_string(max_bytes) + " bytes");
    const std::string piece = corpus.substr(start, end - start);
    const std::u16string piece_units = corpus::to_utf16(piece);
    set.utf8 += piece;
    set.utf8 += '\0';
    set.utf16 += piece_units;
    set.utf16 += u'\0';
    bytes.push_back(piece.size());
    units.push_back(piece_units.size());
  }
  // The storage is complete: point into it.
  const char *at8 = set.utf8.c_str();
  const RtChar *at16 = rt(set.utf16);
  for (size_t k = 0; k < bytes.size(); ++k) {
    set.slices.push_back({at8, static_cast<int32_t>(bytes[k]), at16, static_cast<int32_t>(units[k])});
    at8 += bytes[k] + 1;
    at16 += units[k] + 1;
    set.utf8_bytes += static_cast<int64_t>(bytes[k]);
    set.utf16_bytes += 2 * static_cast<int64_t>(units[k]);
  }
}

std::string short_input(const char *kind, size_t size) { return std::string(kind) + "_" + std::to_string(size); }

// One batch of short slices and the name of its input.
struct ShortBatch {
  std::string input;
  SliceSet set;
};

std::vector<std::unique_ptr<ShortBatch>> &short_batches() {
  static std::vector<std::unique_ptr<ShortBatch>> all;
  return all;
}

void register_short(const ShortBatch &batch, Way way, const TextKernel *sse2) {
  const SliceSet &set = batch.set;
  if (way == Way::kToUtf8) {
    const std::string group = "short_utf16_to_utf8/" + batch.input + "/";
    add_converter(group + "runtime_host", set, Way::kToUtf8, host_converter());
    add_converter(group + "runtime_multibyte", set, Way::kToUtf8, utf16_to_multibyte_converter());
    if (sse2 != nullptr) {
      add_converter(group + "sse2_host", set, Way::kToUtf8, kernel_host_converter(sse2));
      add_converter(group + "sse2_multibyte", set, Way::kToUtf8, kernel_multibyte_converter(sse2));
    }
    for (const TextKernel *k : runnable_kernels())
      add_converter(group + kernel_contender(k), set, Way::kToUtf8, kernel_to_utf8_converter(k));
    add_peer_two_pass(group, set, Way::kToUtf8);
    add_converter(group + "icu_two_pass", set, Way::kToUtf8, icu_to_utf8_two_pass_converter());
    return;
  }
  const std::string group = "short_utf8_to_utf16/" + batch.input + "/";
  add_converter(group + "runtime_strbuf", set, Way::kToUtf16, strbuf_converter());
  add_converter(group + "runtime_multibyte", set, Way::kToUtf16, multibyte_to_utf16_converter());
  if (sse2 != nullptr) {
    add_converter(group + "sse2_strbuf", set, Way::kToUtf16, kernel_strbuf_converter(sse2));
    add_converter(group + "sse2_multibyte", set, Way::kToUtf16, kernel_to_utf16_converter(sse2));
  }
  for (const TextKernel *k : runnable_kernels())
    add_converter(group + kernel_contender(k), set, Way::kToUtf16, kernel_to_utf16_converter(k));
  add_peer_two_pass(group, set, Way::kToUtf16);
  add_converter(group + "icu_two_pass", set, Way::kToUtf16, icu_to_utf16_two_pass_converter());
}

// ---------------------------------------------------------------------------
// The string engine: a text of about 1 MB built from 100 000 appends of the
// words of the English corpus, then assigned to a variable. Every contender
// keeps its storage from one iteration to the next, as the runtime's buffer
// and string variable do.

constexpr int kAppends = 100000;

struct Pieces {
  std::vector<char16_t> units;  // each word and its space, terminated
  std::vector<char> bytes;      // the same in UTF-8, terminated
  std::vector<size_t> unit_at, byte_at;
  int64_t total_units = 0;
};

Pieces make_pieces(const std::string &english) {
  Pieces p;
  size_t from = 0;
  for (int k = 0; k < kAppends; ++k) {
    size_t end = english.find(' ', from);
    if (end == std::string::npos) {  // start over
      from = 0;
      end = english.find(' ');
    }
    std::string word = english.substr(from, end + 1 - from);
    from = end + 1;
    p.unit_at.push_back(p.units.size());
    p.byte_at.push_back(p.bytes.size());
    for (char c : word) p.units.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    p.units.push_back(0);
    p.bytes.insert(p.bytes.end(), word.begin(), word.end());
    p.bytes.push_back(0);
    p.total_units += static_cast<int64_t>(word.size());
  }
  return p;
}

void register_string_engine(const std::string &english) {
  static Pieces p = make_pieces(english);
  static std::vector<const RtChar *> words;
  static std::vector<const char *> words8;
  for (int k = 0; k < kAppends; ++k) {
    words.push_back(reinterpret_cast<const RtChar *>(p.units.data() + p.unit_at[static_cast<size_t>(k)]));
    words8.push_back(p.bytes.data() + p.byte_at[static_cast<size_t>(k)]);
  }
  const int64_t in = 2 * p.total_units;  // the UTF-16 text built

  add("string_build/100k_appends/runtime", in, [](benchmark::State &state) {
    StringVar var = nullptr;
    for (auto _ : state) {
      int32_t start = strbuf_position();
      for (const RtChar *w : words) strbuf_append(w);
      strvar_assign_from_buffer(&var, start);
      benchmark::DoNotOptimize(var);
    }
    free(var);
  });
  add("string_build/100k_appends/std_u16string", in, [](benchmark::State &state) {
    std::u16string built, assigned;
    for (auto _ : state) {
      built.clear();
      for (const RtChar *w : words) built.append(reinterpret_cast<const char16_t *>(w));
      assigned = built;
      benchmark::DoNotOptimize(assigned.data());
    }
  });
  add("string_build/100k_appends/glib_gstring", in, [](benchmark::State &state) {
    GString *built = g_string_new(nullptr);
    GString *assigned = g_string_new(nullptr);
    for (auto _ : state) {
      g_string_truncate(built, 0);
      for (const char *w : words8) g_string_append(built, w);
      g_string_assign(assigned, built->str);
      benchmark::DoNotOptimize(assigned->str);
    }
    g_string_free(built, TRUE);
    g_string_free(assigned, TRUE);
  });

  StringVar var = nullptr;
  int32_t start = strbuf_position();
  for (const RtChar *w : words) strbuf_append(w);
  strvar_assign_from_buffer(&var, start);
  fail_unless(rt_strlen(var) == p.total_units, "runtime string building");
  free(var);
}


// ---------------------------------------------------------------------------
// The goals against simdutf and ICU, as tables: a row per corpus (or per
// corpus and short size), a column per direction and pair of kernels, only
// for the kernels this CPU runs. "8>16" is UTF-8 to UTF-16, "16>8" the way
// back.

const char *const kWays[][2] = {{"utf8_to_utf16", "8>16"}, {"utf16_to_utf8", "16>8"}};

std::vector<std::string> corpus_rows() {
  std::vector<std::string> rows;
  for (const corpus::KindName &k : corpus::kKinds) rows.push_back(k.name);
  return rows;
}

std::vector<bench::TargetTable> target_tables() {
  std::vector<bench::TargetTable> tables;
  const std::vector<KernelPair> pairs = runnable_pairs();

  // Both passes, each of our kernels at least as fast as simdutf's for the
  // same instruction set.
  bench::TargetTable both{"Both passes against simdutf, 1 MiB corpora: its time / ours (goal 1.00x)", corpus_rows(),
                          {}};
  for (const auto &way : kWays)
    for (const KernelPair &pair : pairs)
      both.columns.push_back({std::string(way[1]) + " " + pair.ours + "/" + pair.peer, way[0],
                              kernel_contender(pair.ours), peer_contender(pair.peer), 1.0, {}});
  if (!both.columns.empty()) tables.push_back(both);

  // Each pass alone on AVX-512: the counting pass against simdutf's length
  // function, the converting pass against its conversion.
  if (kernel_named("avx512") != nullptr && peer_runs("icelake")) {
    bench::TargetTable passes{"Each pass alone, avx512 against simdutf icelake, 1 MiB corpora: its time / ours (goal 1.00x)",
                              corpus_rows(),
                              {}};
    for (const auto &way : kWays)
      for (const char *pass : {"counting", "converting"})
        passes.columns.push_back({std::string(way[1]) + " " + pass, std::string(way[0]) + "_" + pass,
                                  kernel_contender("avx512"), peer_contender("icelake"), 1.0, {}});
    tables.push_back(passes);
  }

  // Short texts, both passes per call: simdutf's kernels at 32 and 128
  // bytes (at 8 bytes for information), ICU's two passes at every size.
  std::vector<std::string> rows, longer_rows;
  for (const corpus::KindName &k : corpus::kKinds)
    for (size_t size : kShortSizes) {
      rows.push_back(short_input(k.name, size));
      if (size >= 32) longer_rows.push_back(rows.back());
    }
  bench::TargetTable short_texts{
      "Short texts, both passes per call: the peer's time / ours (goal 1.00x; in parentheses, not a goal)", rows, {}};
  for (const auto &way : kWays) {
    const std::string family = std::string("short_") + way[0];
    for (const KernelPair &pair : pairs)
      if (strcmp(pair.ours, "sse41") != 0)
        short_texts.columns.push_back({std::string(way[1]) + " " + pair.ours + "/" + pair.peer, family,
                                       kernel_contender(pair.ours), peer_contender(pair.peer), 1.0, longer_rows});
    for (const char *ours : {"avx512", "avx2"})
      if (kernel_named(ours) != nullptr)
        short_texts.columns.push_back({std::string(way[1]) + " " + ours + "/ICU", family, kernel_contender(ours),
                                       "icu_two_pass", 1.0, {}});
  }
  if (!short_texts.columns.empty()) tables.push_back(short_texts);
  return tables;
}

}  // namespace

int main(int argc, char **argv) {
  strbuf_init();
  printf("Text kernel of the public routines: %s; runnable here:", text_active_kernel()->name);
  for (const TextKernel *k : runnable_kernels()) printf(" %s", k->name);
  printf("\n");
  print_peer_kernels();
  for (const corpus::KindName &k : corpus::kKinds) {
    Text t;
    t.kind = k.name;
    t.utf8 = corpus::make_utf8(k.kind, kCorpusBytes);
    t.utf16 = corpus::to_utf16(t.utf8);
    if (corpus::is_latin1(k.kind)) t.latin1 = corpus::to_latin1(t.utf16);
    texts().push_back(std::move(t));
  }
  // Every text in place: the slices point into them.
  for (Text &t : texts()) t.whole = whole_corpus(t);
  for (const Text &t : texts()) register_utf8_to_utf16(t);
  for (const Text &t : texts()) register_utf16_to_utf8(t);
  for (Way way : {Way::kToUtf16, Way::kToUtf8})
    for (Pass pass : {Pass::kCounting, Pass::kConverting})
      for (const Text &t : texts()) register_pass(t, way, pass);
  for (const Text &t : texts())
    if (!t.latin1.empty()) register_latin1(t);
  register_string_engine(texts()[0].utf8);
  const TextKernel *sse2 = kernel_named("sse2");
  for (const Text &t : texts())
    for (size_t size : kShortSizes) {
      short_batches().push_back(std::make_unique<ShortBatch>());
      short_batches().back()->input = short_input(t.kind, size);
      fill_slices(short_batches().back()->set, t.utf8, size);
    }
  for (Way way : {Way::kToUtf16, Way::kToUtf8})
    for (const auto &batch : short_batches()) register_short(*batch, way, sse2);

  // Both passes at least twice as fast as ICU's two passes on every corpus,
  // and 8 GB/s of ASCII input, for each way the runtime's callers convert.
  std::vector<bench::Target> targets;
  // Both passes with the fastest kernel against ICU's two passes, per corpus
  // (the dense mixes with the goals of their kind).
  struct PerCorpus {
    const char *kind;
    double to_utf16, to_utf8;
  };
  const PerCorpus goals[] = {{"ascii", 16, 9},       {"latin", 7, 13},        {"cjk", 5, 6.5},
                             {"emoji", 2.5, 2},      {"latin_dense", 7, 13},  {"cjk_dense", 5, 6.5},
                             {"emoji_dense", 2.5, 2}};
  for (const PerCorpus &g : goals) {
    targets.push_back({std::string("utf8_to_utf16/") + g.kind + "/", "runtime_multibyte", "icu_two_pass", g.to_utf16});
    targets.push_back({std::string("utf16_to_utf8/") + g.kind + "/", "runtime_multibyte", "icu_two_pass", g.to_utf8});
  }
  // Where the AVX-512 kernel runs: half of what the best AVX-512 transcoders
  // reach on these corpora.
  if (kernel_named("avx512") != nullptr) {
    targets.push_back({"utf8_to_utf16/latin/", "runtime_multibyte", "icu_two_pass", 11});
    targets.push_back({"utf8_to_utf16/emoji/", "runtime_multibyte", "icu_two_pass", 5});
    targets.push_back({"utf16_to_utf8/emoji/", "runtime_multibyte", "icu_two_pass", 5});
  }
  // Short texts: the run-time pick of the kernel costs nothing (at most 5 %
  // over the SSE2 kernel called directly), and twice ICU's speed.
  const char *const short_ways[][3] = {{"short_utf8_to_utf16/", "runtime_strbuf", "sse2_strbuf"},
                                       {"short_utf8_to_utf16/", "runtime_multibyte", "sse2_multibyte"},
                                       {"short_utf16_to_utf8/", "runtime_host", "sse2_host"},
                                       {"short_utf16_to_utf8/", "runtime_multibyte", "sse2_multibyte"}};
  for (const auto &way : short_ways) {
    targets.push_back({way[0], way[1], way[2], 1 / 1.05});
    targets.push_back({way[0], way[1], "icu_two_pass", 2.0});
  }
  const char *const ways[][2] = {{"utf8_to_utf16/", "runtime_strbuf"}, {"utf8_to_utf16/", "runtime_multibyte"},
                                 {"utf16_to_utf8/", "runtime_host"}, {"utf16_to_utf8/", "runtime_multibyte"}};
  for (const auto &way : ways) targets.push_back({way[0], way[1], "icu_two_pass", 2.0});
  for (const auto &way : ways) targets.push_back({std::string(way[0]) + "ascii/", way[1], "", 8.0});
  targets.push_back({"utf16_to_latin1/", "runtime_multibyte", "icu_two_pass", 2.0});
  targets.push_back({"latin1_to_utf16/", "runtime_multibyte", "icu_two_pass", 2.0});
  int status = bench::run(argc, argv, targets, target_tables());
  strbuf_release();
  return status;
}

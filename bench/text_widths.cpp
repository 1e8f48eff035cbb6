// The text kernels' speed at this build's pointer width, with nothing but the
// runtime linked, so that the same source builds at 64 bits (preset bench)
// and at 32 bits (preset bench-i386). Each kernel this CPU runs converts each
// corpus both ways, both passes as callers run them: count, then convert into
// a destination of exactly that size. bench/text_widths.py runs the two
// builds side by side and prints the 32-bit figures against the 64-bit ones.
//
// Output, one line per case: <kernel> <8>16|16>8> <corpus> <GB/s of input>,
// the fastest of the rounds; the cases are interleaved within each round so
// that a slow moment of the machine touches every case alike.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/text_corpus.h"
#include "text/textconv_internal.h"

namespace {

constexpr size_t kCorpusBytes = 1 << 20;
constexpr double kMinSeconds = 0.02;  // one measurement: repeat for at least this long

// Memory for the corpora and destinations in 2 MiB pages where the kernel
// grants them: with small pages, a run of either build sometimes lands on
// pages whose address translations cost it half its speed on a virtual
// machine, and the two builds, in two processes, would be compared unfairly.
template <class T>
struct HugePages {
  using value_type = T;
  HugePages() = default;
  template <class U>
  HugePages(const HugePages<U> &) {}
  T *allocate(size_t n) {
    constexpr size_t kPage = size_t{2} << 20;
    const size_t bytes = (n * sizeof(T) + kPage - 1) / kPage * kPage;
    void *p = aligned_alloc(kPage, bytes);
    if (p == nullptr) abort();
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: small pages if refused
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t) { free(p); }
  template <class U>
  bool operator==(const HugePages<U> &) const {
    return true;
  }
};
using Bytes = std::basic_string<char, std::char_traits<char>, HugePages<char>>;
using Units = std::basic_string<char16_t, std::char_traits<char16_t>, HugePages<char16_t>>;

struct Corpus {
  const char *name;
  Bytes utf8;
  Units utf16;
};

struct Case {
  const TextKernel *kernel;
  bool to_utf16;  // else UTF-16 to UTF-8
  const Corpus *corpus;
  double best_gbs = 0;
};

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<RtChar, HugePages<RtChar>> g_units(2 * kCorpusBytes + 64);
std::vector<char, HugePages<char>> g_bytes(4 * kCorpusBytes + 64);

const uint8_t *bytes_of(const Bytes &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
const RtChar *units_of(const Units &s) { return reinterpret_cast<const RtChar *>(s.data()); }

// Both passes once; returns the count written.
int32_t both_passes(const Case &c) {
  if (c.to_utf16) {
    const int32_t length = static_cast<int32_t>(c.corpus->utf8.size());
    int32_t n = c.kernel->utf8_to_utf16_stopping(bytes_of(c.corpus->utf8), length, nullptr, 0);
    return c.kernel->utf8_to_utf16_stopping(bytes_of(c.corpus->utf8), length, g_units.data(), n);
  }
  const int32_t length = static_cast<int32_t>(c.corpus->utf16.size());
  int32_t n = c.kernel->utf16_to_utf8_stopping(units_of(c.corpus->utf16), length, nullptr, 0);
  return c.kernel->utf16_to_utf8_stopping(units_of(c.corpus->utf16), length, g_bytes.data(), n);
}

// Whether one run of the case gives the corpus's other encoding exactly, so
// that a broken build cannot report a speed.
bool converts_exactly(const Case &c) {
  const int32_t written = both_passes(c);
  if (c.to_utf16)
    return static_cast<size_t>(written) == c.corpus->utf16.size() &&
           memcmp(g_units.data(), c.corpus->utf16.data(), c.corpus->utf16.size() * 2) == 0;
  return static_cast<size_t>(written) == c.corpus->utf8.size() &&
         memcmp(g_bytes.data(), c.corpus->utf8.data(), c.corpus->utf8.size()) == 0;
}

double measure_gbs(const Case &c) {
  const size_t input_bytes = c.to_utf16 ? c.corpus->utf8.size() : c.corpus->utf16.size() * 2;
  size_t runs = 0;
  int64_t sink = 0;
  const double start = now_seconds();
  double elapsed = 0;
  do {
    sink += both_passes(c);
    ++runs;
    elapsed = now_seconds() - start;
  } while (elapsed < kMinSeconds);
  if (sink == 0 && input_bytes != 0) abort();  // keeps the calls; an empty result here is a fault
  return static_cast<double>(input_bytes * runs) / elapsed * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7;
  if (argc == 3 && strcmp(argv[1], "--rounds") == 0) rounds = atoi(argv[2]);
  if (rounds < 1) {
    fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
    return 2;
  }
  std::vector<Corpus> corpora;
  for (const corpus::KindName &k : corpus::kKinds) {
    const std::string utf8 = corpus::make_utf8(k.kind, kCorpusBytes);
    const std::u16string utf16 = corpus::to_utf16(utf8);
    Corpus c{k.name, Bytes(utf8.begin(), utf8.end()), Units(utf16.begin(), utf16.end())};
    corpora.push_back(std::move(c));
  }
  int count = 0;
  const TextKernel *const *kernels = text_runnable_kernels(&count);
  std::vector<Case> cases;
  for (int i = 0; i < count; ++i)
    for (bool to_utf16 : {true, false})
      for (const Corpus &c : corpora) cases.push_back({kernels[i], to_utf16, &c});
  for (const Case &c : cases) {
    if (!converts_exactly(c)) {
      fprintf(stderr, "%s %s %s: wrong result\n", c.kernel->name, c.to_utf16 ? "8>16" : "16>8", c.corpus->name);
      return 1;
    }
  }
  for (int r = 0; r < rounds; ++r)
    for (Case &c : cases) {
      const double gbs = measure_gbs(c);
      if (gbs > c.best_gbs) c.best_gbs = gbs;
    }
  printf("# %zu-bit build\n", sizeof(void *) * 8);
  for (const Case &c : cases)
    printf("%s %s %s %.3f\n", c.kernel->name, c.to_utf16 ? "8>16" : "16>8", c.corpus->name, c.best_gbs);
  return 0;
}

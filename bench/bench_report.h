// The shared frame of every benchmark binary: runs the registered Google
// Benchmark cases with many short repetitions interleaved at random and
// prints, after the runs, the runtime's speed relative to each peer measured
// in the same run, and the targets. Ratios compare the fastest repetition of
// each case: on a shared machine other work only ever slows a repetition
// down, so the fastest is the steadiest estimate of what a contender costs.
//
// A case is named "<group>/<input>/<contender>". Contenders whose name starts
// with "runtime" are this library's; every other contender is a peer (ICU,
// iconv, GLib, the C++ library, memcpy ...). A ratio is peer time / runtime
// time: above 1 the runtime is faster.
#ifndef KRT_BENCH_REPORT_H
#define KRT_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A goal printed with its outcome: the runtime contender of every case whose
// name starts with `cases` is at least `at_least` times as fast as `peer`,
// or, with no peer, converts at least `at_least` GB/s of input.
struct Target {
  std::string cases;
  std::string runtime;
  std::string peer;  // empty: a throughput floor in GB/s
  double at_least;
};

// One column of a target table: in each row, the case
// "<family>/<row>/<runtime>" against "<family>/<row>/<peer>", peer time over
// runtime time, met when at least `at_least`. `goal_rows` lists the rows
// where the figure is a goal (empty: every row); elsewhere it is printed in
// parentheses, for information.
struct GoalColumn {
  std::string heading;
  std::string family;
  std::string runtime;
  std::string peer;
  double at_least;
  std::vector<std::string> goal_rows;
};

// Goals read at a glance: one row per input, one column per comparison,
// each cell the ratio of the fastest repetitions and "met" or "NOT met".
struct TargetTable {
  std::string title;
  std::vector<std::string> rows;  // the inputs, in order
  std::vector<GoalColumn> columns;
};

// Records the input size of the running case, for GB/s and the
// benchmark's own bytes_per_second.
void set_input_bytes(benchmark::State &state, int64_t bytes);

// Records that one iteration of the running case makes `calls` calls (a
// batch of short texts), so that its time is printed per call.
void set_calls_per_iteration(benchmark::State &state, int64_t calls);

// Parses the Google Benchmark flags (defaults: 10 interleaved repetitions of
// at least 0.01 s each, which the command line may override), runs every
// registered case and prints the ratio table, the targets and then the
// target tables. Returns the process exit status.
int run(int argc, char **argv, const std::vector<Target> &targets, const std::vector<TargetTable> &tables = {});

}  // namespace bench

#endif

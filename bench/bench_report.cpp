// Runs the registered benchmarks and prints the ratio tables and targets.
#include "bench_report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {
namespace {

// One entry per benchmark name, filled a repetition at a time by ReportRuns; best and median stay
// 0 until Finalize works them out from seconds.
struct Case {
  std::string name;  // group/input/contender
  int64_t family = 0;
  int64_t instance = 0;
  double input_bytes = 0;
  double calls = 1;             // calls per iteration
  std::vector<double> seconds;  // CPU time per iteration, one per repetition
  double best = 0;              // the fastest repetition: what ratios use
  double median = 0;
};

// Cuts at the last slash, so "pool_bulk/32B_x10000/runtime" gives "pool_bulk/32B_x10000". Cases
// that share this text are compared with each other.
std::string group_of(const std::string &name) {  // "group/input"
  size_t cut = name.rfind('/');
  return cut == std::string::npos ? name : name.substr(0, cut);
}
std::string contender_of(const std::string &name) {
  size_t cut = name.rfind('/');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}
std::string family_of(const std::string &name) { return name.substr(0, name.find('/')); }
// A name with one slash, or none, makes first equal last and has no input part, hence the empty
// string.
std::string input_of(const std::string &name) {  // between the family and the contender
  size_t first = name.find('/'), last = name.rfind('/');
  return first == last ? std::string() : name.substr(first + 1, last - first - 1);
}
// A prefix test, so "runtime_no_look" and "runtime_inline" count too: they get rows of their own
// in the ratio tables instead of peer columns.
bool is_runtime(const std::string &contender) { return contender.rfind("runtime", 0) == 0; }

// Collects every repetition quietly (a progress count when stderr is a
// terminal) and prints the summary when the runs are over.
class SummaryReporter : public benchmark::BenchmarkReporter {
 public:
  SummaryReporter(const std::vector<Target> &targets, const std::vector<TargetTable> &tables)
      : targets_(targets), tables_(tables) {}

  bool ReportContext(const Context &context) override {
    PrintBasicContext(&GetErrorStream(), context);
    return true;
  }

  // With interleaved repetitions the runs of one case may arrive spread over several calls, so
  // samples are gathered by name and nothing is computed before Finalize.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // Skips the library's aggregate rows (mean, median, deviation), which would otherwise be
      // taken for samples.
      if (run.run_type != Run::RT_Iteration) continue;
      // function_name lacks the suffixes the library adds for settings such as a minimum time, so
      // the contender stays the last part of the name.
      const std::string &name = run.run_name.function_name;
      if (run.error_occurred) {
        fprintf(stderr, "\n%s: %s\n", name.c_str(), run.error_message.c_str());
        // Leaving before cases_ is touched means an entry exists only once it has a sample;
        // Finalize relies on this when it takes s.front().
        continue;
      }
      Case &c = cases_[name];
      c.name = name;
      c.family = run.family_index;
      c.instance = run.per_family_instance_index;
      auto bytes = run.counters.find("input_bytes");
      if (bytes != run.counters.end()) c.input_bytes = bytes->second.value;
      auto calls = run.counters.find("calls_per_iteration");
      if (calls != run.counters.end()) c.calls = calls->second.value;
      // The accumulated time covers all iterations of the run, so the division gives seconds for
      // one.
      c.seconds.push_back(run.cpu_accumulated_time / static_cast<double>(run.iterations));
      ++runs_;
      if (progress_) fprintf(stderr, "\rmeasured %d runs", runs_);
    }
  }

  void Finalize() override {
    if (progress_) fprintf(stderr, "\n");
    std::vector<Case *> ordered;
    for (auto &entry : cases_) {
      Case &c = entry.second;
      std::vector<double> s = c.seconds;
      std::sort(s.begin(), s.end());
      c.best = s.front();
      // With 10 samples this is the mean of s[4] and s[5]; with 3 it is s[1].
      c.median = s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
      // Pointers into a std::map stay valid, and no case is added after this point.
      ordered.push_back(&c);
    }
    // Restores registration order, since the map iterates by name. The printing below depends on
    // it: headings and tables change when the group or family differs from that of the case
    // before.
    std::sort(ordered.begin(), ordered.end(), [](const Case *a, const Case *b) {
      return a->family != b->family ? a->family < b->family : a->instance < b->instance;
    });
    print_cases(ordered);
    print_ratios(ordered);
    print_targets(ordered);
    for (const TargetTable &table : tables_) print_target_table(table);
  }

 private:
  // Returns null for a case that was filtered out or had no successful run; callers print a dash
  // or skip it.
  const Case *find(const std::string &name) const {
    auto at = cases_.find(name);
    return at == cases_.end() ? nullptr : &at->second;
  }

  // Decimal gigabytes. A case that never called set_input_bytes shows 0.00.
  static double gigabytes_per_second(const Case &c) { return c.input_bytes / c.best / 1e9; }

  // Batches of short texts are printed in ns per call, the rest in us per
  // iteration.
  void print_cases(const std::vector<Case *> &ordered) const {
    printf("\nCPU time per operation: the fastest of the interleaved repetitions, which\n"
           "the ratios use, and their median; GB/s of input at the fastest.\n");
    std::string group;
    for (const Case *c : ordered) {
      bool per_call = c->calls > 1;
      // Seconds to the printed unit: an iteration of 2 us making 100 calls has scale 1e7 and
      // prints as 20 ns per call.
      double scale = per_call ? 1e9 / c->calls : 1e6;
      if (group_of(c->name) != group) {
        group = group_of(c->name);
        // The unit comes from the group's first case while scale is set per case, so contenders of
        // one group should agree on whether they set a call count.
        printf("\n%-44s %12s %12s %9s\n", group.c_str(), per_call ? "ns/call" : "us/op", "median", "GB/s");
      }
      printf("  %-42s %12.2f %12.2f %9.2f\n", contender_of(c->name).c_str(), c->best * scale, c->median * scale,
             gigabytes_per_second(*c));
    }
  }

  // One markdown table per family: a row for each runtime contender of each
  // input, a column for each peer of the family.
  void print_ratios(const std::vector<Case *> &ordered) const {
    printf("\nRatios: peer time / runtime time (above 1 the runtime is faster).\n");
    size_t k = 0;
    while (k < ordered.size()) {
      std::string family = family_of(ordered[k]->name);
      size_t end = k;
      std::vector<std::string> peers;
      // Takes only neighbouring cases of the family. One registered in separate stretches, as
      // pool_bulk is for 32 and 48 bytes with pool_churn between, gets a table for each stretch.
      while (end < ordered.size() && family_of(ordered[end]->name) == family) {
        std::string who = contender_of(ordered[end]->name);
        if (!is_runtime(who) && std::find(peers.begin(), peers.end(), who) == peers.end()) peers.push_back(who);
        ++end;
      }
      printf("\n| %s | runtime | GB/s |", family.c_str());
      for (const std::string &p : peers) printf(" %s |", p.c_str());
      printf("\n|---|---|---:|");
      for (size_t p = 0; p < peers.size(); ++p) printf("---:|");
      printf("\n");
      for (size_t i = k; i < end; ++i) {
        const Case &c = *ordered[i];
        if (!is_runtime(contender_of(c.name))) continue;
        printf("| %s | %s | %.2f |", input_of(c.name).c_str(), contender_of(c.name).c_str(), gigabytes_per_second(c));
        for (const std::string &p : peers) {
          const Case *peer = find(group_of(c.name) + "/" + p);
          if (peer == nullptr) printf(" - |");
          else printf(" %.2fx |", peer->best / c.best);
        }
        printf("\n");
      }
      // end is at least k + 1, because the case at k matches its own family, so the loop always
      // advances.
      k = end;
    }
  }

  void print_targets(const std::vector<Case *> &ordered) const {
    if (targets_.empty()) return;
    printf("\nTargets\n");
    for (const Target &t : targets_) {
      bool any = false;
      for (const Case *c : ordered) {
        // The case text is a prefix, so "pool_" covers both pool_bulk and pool_churn, but the
        // contender must match whole: "runtime" does not select "runtime_inline".
        if (c->name.rfind(t.cases, 0) != 0 || contender_of(c->name) != t.runtime) continue;
        any = true;
        double value;
        std::string goal;
        // Without a peer the goal is an absolute throughput instead of a ratio.
        if (t.peer.empty()) {
          value = gigabytes_per_second(*c);
          goal = "GB/s";
        } else {
          const Case *peer = find(group_of(c->name) + "/" + t.peer);
          // any is already set here, so "[no case]" means that no runtime case matched, not that a
          // peer is absent.
          if (peer == nullptr) continue;
          value = peer->best / c->best;
          goal = "x " + t.peer;
        }
        printf("  %-9s %s: %.2f %s (goal %.2f)\n", value >= t.at_least ? "[met]" : "[NOT met]", c->name.c_str(), value,
               goal.c_str(), t.at_least);
      }
      if (!any) printf("  [no case] %s*/%s\n", t.cases.c_str(), t.runtime.c_str());
    }
  }

  // A plain-text table that is also markdown: the columns padded to their
  // widest cell, then how many of the goals are met. Rows with no case
  // measured (a filtered run) are left out.
  void print_target_table(const TargetTable &table) const {
    std::vector<std::vector<std::string>> cells;  // [row][column], column 0 the input
    std::vector<std::string> head = {"input"};
    for (const GoalColumn &col : table.columns) head.push_back(col.heading);
    int goals = 0, met = 0;
    for (const std::string &row : table.rows) {
      std::vector<std::string> line = {row};
      bool measured = false;
      for (const GoalColumn &col : table.columns) {
        // The row text must equal the whole input part of the case name, since the lookup is
        // exact.
        const Case *ours = find(col.family + "/" + row + "/" + col.runtime);
        const Case *peer = find(col.family + "/" + row + "/" + col.peer);
        char text[48];
        if (ours == nullptr || peer == nullptr) {
          snprintf(text, sizeof text, "-");
        } else {
          measured = true;
          // Shown rounded down, so that a figure shown at the goal meets it.
          double ratio = peer->best / ours->best, shown = std::floor(ratio * 100) / 100;
          // An empty goal_rows makes the goal apply to every row. Rows outside a given list show
          // their ratio in brackets and are not counted.
          bool is_goal = col.goal_rows.empty() ||
                         std::find(col.goal_rows.begin(), col.goal_rows.end(), row) != col.goal_rows.end();
          if (is_goal) {
            ++goals;
            // The unrounded ratio decides, and the comparison adds 1 or 0.
            met += ratio >= col.at_least;
            snprintf(text, sizeof text, "%.2fx %s", shown, ratio >= col.at_least ? "met" : "NOT met");
          } else {
            snprintf(text, sizeof text, "(%.2fx)", shown);
          }
        }
        line.push_back(text);
      }
      if (measured) cells.push_back(line);
    }
    std::vector<size_t> width(head.size());
    for (size_t k = 0; k < head.size(); ++k) {
      width[k] = head[k].size();
      // Each line holds one cell per heading, a dash where nothing was measured, so indexing by k
      // stays in range.
      for (const auto &line : cells) width[k] = std::max(width[k], line[k].size());
    }
    auto print_line = [&](const std::vector<std::string> &line) {
      printf("|");
      for (size_t k = 0; k < line.size(); ++k)
        printf(k == 0 ? " %-*s |" : " %*s |", static_cast<int>(width[k]), line[k].c_str());
      printf("\n");
    };
    printf("\n%s\n\n", table.title.c_str());
    print_line(head);
    printf("|");
    // A cell takes its width plus two spaces. For width 5 that is 7 characters, matched here by 6
    // dashes and a final colon (right-aligned) or dash.
    for (size_t k = 0; k < head.size(); ++k) printf("%s%s|", std::string(width[k] + 1, '-').c_str(), k ? ":" : "-");
    printf("\n");
    for (const auto &line : cells) print_line(line);
    printf("\n%d of %d goals met%s\n", met, goals, goals == 0 ? " (no case measured)" : "");
  }

  std::vector<Target> targets_;
  std::vector<TargetTable> tables_;
  std::map<std::string, Case> cases_;
  int runs_ = 0;
  bool progress_ = isatty(2) != 0;  // a count of the runs on a terminal
};

}  // namespace

// Call it after the timing loop, when iterations() has the full count for the library's own rate.
// The plain counter keeps the bytes of a single iteration, which ReportRuns reads back.
void set_input_bytes(benchmark::State &state, int64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["input_bytes"] = benchmark::Counter(static_cast<double>(bytes));
}

void set_calls_per_iteration(benchmark::State &state, int64_t calls) {
  state.counters["calls_per_iteration"] = benchmark::Counter(static_cast<double>(calls));
}

// Returns 1 only for unrecognised arguments; a missed goal is printed but does not change the exit
// status.
int run(int argc, char **argv, const std::vector<Target> &targets, const std::vector<TargetTable> &tables) {
  // Defaults first, so that the same flags given on the command line win.
  std::vector<char *> args = {argv[0]};
  // Writable arrays, because the argument vector holds char pointers and string literals are
  // const.
  static char repetitions[] = "--benchmark_repetitions=10";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  // A case with its own MinTime, such as the map lookups at 0.2 s, keeps that instead.
  static char min_time[] = "--benchmark_min_time=0.01";
  args.push_back(repetitions);
  args.push_back(interleave);
  args.push_back(min_time);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // Counted before the closing null pointer is added, as argc excludes it.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  // Removes the flags it knows and lowers count, so what is left after the program name is
  // unrecognised.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SummaryReporter reporter(targets, tables);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

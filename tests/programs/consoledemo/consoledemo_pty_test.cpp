// consoledemo run end to end on real pseudo-terminals: the exact bytes that
// reach the terminal (the terminal's echo of the typed line included), the
// terminal settings at the prompt, after the line and after exit, and how the
// program ends. Every run sleeps through the program's 18 s of pauses, so the
// runs of all selected tests start together when the suite starts, each driven
// by its own thread, and each test then checks the runs it owns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/console_support.h"
#include "support/process.h"

namespace {

// ---- The byte stream the program must write -----------------------------------

const char kBanner[] = "Feel the Power of Kestrelon!";
const char kPrompt[] = "Please enter your name:   ";

std::string locate(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "f";
}

std::string colour(int foreground, int background) {
  // ECMA-48 colour index of each console colour number.
  static const int index[16] = {0, 4, 2, 6, 1, 5, 0, 7, 0, 4, 2, 6, 1, 5, 3, 7};
  return "\x1b[" + std::to_string(30 + index[foreground]) + ";" + std::to_string(40 + index[background]) + "m";
}

const char kClear[] = "\x1b[2J";

// What the program writes up to and including its prompt.
std::string stream_to_prompt() { return locate(12, 18) + kPrompt; }

// What it writes after reading `name`: greeting and banner, then (unless it is
// interrupted in the first pause) the three colour screens and the fifteen
// repaints.
std::string stream_after_prompt(const std::string &name, bool whole) {
  std::string s = kClear + locate(10, 24) + "Welcome " + name + "\n" + locate(12, 24) + kBanner + "\n";
  if (!whole) return s;
  s += kClear;
  for (int i = 0; i <= 15; ++i) s += colour(0, i) + locate(i + 4, 24) + kBanner;
  s += colour(0, 0) + kClear;
  for (int i = 0; i <= 15; ++i) s += colour(i, 0) + locate(i + 4, 24) + kBanner;
  for (int b = 1; b <= 15; ++b) {
    s += colour(b, b) + kClear;
    for (int i = 0; i <= 15; ++i) s += colour(i, b) + locate(i + 4, 24) + kBanner;
  }
  return s;
}

// Output processing of the terminal (ONLCR): each LF reaches it as CR LF.
std::string as_displayed(const std::string &stream) {
  std::string s;
  for (char c : stream) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

// The terminal's echo of typed keys in the start-up settings: the bytes as
// typed, Enter (CR, read as LF) as CR LF.
std::string echo_of(const std::string &keys) { return as_displayed(keys.substr(0, keys.find('\r')) + "\n"); }

// ---- The runs -------------------------------------------------------------------

enum class Input { kTerminal, kPipe, kNull };
enum class Output { kTerminal, kBrokenPipe, kClosed, kFullDisk };

struct RunCase {
  const char *test;   // the test that checks this run
  const char *label;  // how a failure names the run
  Input input;
  Output output;
  std::string keys;   // typed on the terminal (Input::kTerminal)
  std::string piped;  // on the pipe (Input::kPipe)
  std::string name;   // the name the greeting shows
  bool interrupt;     // Ctrl-C typed during the first pause
};

const RunCase kRuns[] = {
    {"PlainName", "Ann typed", Input::kTerminal, Output::kTerminal, "Ann\r", "", "Ann", false},
    {"NonAsciiName", "non-ASCII name typed", Input::kTerminal, Output::kTerminal,
     "Zo\xC3\xAB \xC5\x81\xC3\xB3""d\xC5\xBA \xE2\x82\xAC\r", "", "Zo\xC3\xAB \xC5\x81\xC3\xB3""d\xC5\xBA \xE2\x82\xAC",
     false},
    {"EmptyLine", "Enter alone", Input::kTerminal, Output::kTerminal, "\r", "", "", false},
    {"PipedInput", "standard input from a pipe", Input::kPipe, Output::kTerminal, "", "Bob\nnot read\n", "Bob",
     false},
    {"NullInput", "standard input from /dev/null", Input::kNull, Output::kTerminal, "", "", "", false},
    {"CtrlCInTheFirstPause", "Ctrl-C after the greeting", Input::kTerminal, Output::kTerminal, "Ann\r", "", "Ann",
     true},
    {"OutputErrors", "standard output a pipe nobody reads", Input::kTerminal, Output::kBrokenPipe, "Ann\r", "", "Ann",
     false},
    {"OutputErrors", "standard output closed", Input::kTerminal, Output::kClosed, "Ann\r", "", "Ann", false},
    {"OutputErrors", "standard output /dev/full", Input::kTerminal, Output::kFullDisk, "Ann\r", "", "Ann", false},
};

struct RunResult {
  std::string failure;  // the first step that did not happen, or empty
  bool have_prompt_settings = false;
  termios at_prompt = {};
  bool have_line_settings = false;
  termios after_line = {};
  termios after_exit = {};
  int status = -1;
  std::string transcript;  // every byte that reached the terminal
};

// consoledemo as a child process on its own pseudo-terminal, which is its
// controlling terminal and its standard error, and its standard input and
// output unless the run says otherwise.
class DemoOnPty {
 public:
  DemoOnPty() = default;
  DemoOnPty(const DemoOnPty &) = delete;
  DemoOnPty &operator=(const DemoOnPty &) = delete;
  ~DemoOnPty() {
    if (pid_ > 0 && !exited_) kill_now();
    if (job_reports_ >= 0) close(job_reports_);
    if (job_commands_ >= 0) close(job_commands_);
  }

  bool start(const RunCase &run_case, const termios &startup) {
    if (!pty_.open(startup)) return false;
    std::vector<std::string> command = program_command(CONSOLEDEMO, {});
    std::vector<char *> argv;
    for (std::string &word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    int input = -1, output = -1;
    std::lock_guard<std::mutex> hold(descriptor_lock());
    if (run_case.input == Input::kPipe) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return false;
      bool written =
          write(ends[1], run_case.piped.data(), run_case.piped.size()) == static_cast<ssize_t>(run_case.piped.size());
      close(ends[1]);
      input = ends[0];
      if (!written) return false;
    } else if (run_case.input == Input::kNull) {
      input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (run_case.output == Output::kBrokenPipe) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return false;
      close(ends[0]);
      output = ends[1];
    } else if (run_case.output == Output::kFullDisk) {
      output = open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      setsid();
      ioctl(pty_.slave, TIOCSCTTY, 0);
      dup2(input >= 0 ? input : pty_.slave, 0);
      if (run_case.output == Output::kTerminal) dup2(pty_.slave, 1);
      else if (run_case.output == Output::kClosed) close(1);
      else dup2(output, 1);
      dup2(pty_.slave, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (input >= 0) close(input);
    if (output >= 0) close(output);
    return pid_ > 0;
  }

  // consoledemo as a job under a small shell, so that job control is real:
  // the shell leads a session on the pty (its controlling terminal) and runs
  // the program in a process group of its own, in the foreground, on all
  // three standard streams. It reports each change of the job's state (its
  // wait status), takes the terminal back while the job is stopped, as a
  // shell does, and continues it when told (continue_job). It ends with the
  // job's exit status. A job whose shell were outside its session would be
  // in an orphaned process group, where the kernel discards stop signals.
  bool start_job(const termios &startup) {
    if (!pty_.open(startup)) return false;
    std::vector<std::string> command = program_command(CONSOLEDEMO, {});
    std::vector<char *> argv;
    for (std::string &word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    int reports[2], commands[2];
    std::lock_guard<std::mutex> hold(descriptor_lock());
    if (pipe2(reports, O_CLOEXEC) != 0) return false;
    // A socket, so that a command sent after the shell has ended fails
    // without SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(reports[0]);
      close(commands[1]);
      run_job_shell(pty_.slave, argv.data(), reports[1], commands[0]);
    }
    close(reports[1]);
    close(commands[0]);
    fcntl(reports[0], F_SETFL, O_NONBLOCK);
    job_reports_ = reports[0];
    job_commands_ = commands[1];
    return pid_ > 0 && pump_until([&] { return job_pid_ > 0; }, 10 * time_scale());
  }

  // The next state change of the job (a wait status), or false when none
  // comes within `seconds`.
  bool next_job_state(int *status, double seconds) {
    if (!pump_until([&] { return !job_states_.empty(); }, seconds)) return false;
    *status = job_states_.front();
    job_states_.erase(job_states_.begin());
    return true;
  }

  // Continues the stopped job: in the foreground (`fg`, the terminal given
  // to it first) or in the background (`bg`, the shell keeps the terminal).
  void continue_job(bool foreground) {
    char how = foreground ? 'f' : 'b';
    ssize_t sent = send(job_commands_, &how, 1, MSG_NOSIGNAL);
    (void)sent;
  }

  pid_t job_pid() const { return job_pid_; }

  // Bytes that have reached the terminal so far.
  size_t transcript_size() const { return transcript_.size(); }

  // Reads the terminal until `done` holds; false when the time runs out or
  // the program has ended first.
  bool pump_until(const std::function<bool()> &done, double seconds) {
    double deadline = now_seconds() + seconds;
    for (;;) {
      if (done()) return true;
      if (exited_ || now_seconds() > deadline) return false;
      read_available(20);
      read_job_reports();
      reap(WNOHANG);
    }
  }

  bool wait_for_text(const std::string &text, double seconds) {
    return pump_until([&] { return transcript_.find(text) != std::string::npos; }, seconds);
  }

  bool wait_for_settings(const termios &want, double seconds) {
    return pump_until([&] { return same_settings(settings(), want); }, seconds);
  }

  termios settings() const { return pty_.settings(); }
  void type(const std::string &keys) { pty_.type(keys); }

  // The wait status; a program still running after `seconds` is killed.
  int wait_exit(double seconds) {
    if (!pump_until([&] { return exited_; }, seconds)) kill_now();
    return status_;
  }

  void kill_now() {
    if (pid_ <= 0 || exited_) return;
    if (job_pid_ > 0) kill(job_pid_, SIGKILL);
    kill(pid_, SIGKILL);
    reap(0);
  }

  // Everything that reached the terminal: once no descriptor of the slave is
  // left open, the master reads what is still queued and then fails.
  std::string finish() {
    pty_.close_slave();
    double deadline = now_seconds() + 10 * time_scale();
    while (now_seconds() < deadline && read_available(200) != 0) {
    }
    return transcript_;
  }

 private:
  // Reads what the master has within timeout_ms: >0 bytes read, -1 nothing
  // yet, 0 the other side is gone.
  int read_available(int timeout_ms) {
    pollfd p = {pty_.master, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready <= 0) return -1;
    char chunk[4096];
    ssize_t n = read(pty_.master, chunk, sizeof chunk);
    if (n > 0) {
      transcript_.append(chunk, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (n < 0 && errno == EINTR) return -1;
    return 0;
  }

  void reap(int flags) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
    }
  }

  // The job shell, in the forked child: only async-signal-safe calls.
  [[noreturn]] static void run_job_shell(int terminal, char *const *argv, int reports, int commands) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      // Taking the foreground from the background needs SIGTTOU held off.
      sigset_t ttou, before;
      sigemptyset(&ttou);
      sigaddset(&ttou, SIGTTOU);
      sigprocmask(SIG_BLOCK, &ttou, &before);
      tcsetpgrp(terminal, getpid());
      sigprocmask(SIG_SETMASK, &before, nullptr);
      dup2(terminal, 0);
      dup2(terminal, 1);
      dup2(terminal, 2);
      execv(argv[0], argv);
      _exit(127);
    }
    if (job < 0) _exit(126);
    setpgid(job, job);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &ignore, nullptr);  // the shell takes the terminal back from the background
    auto report = [reports](int value) {
      ssize_t written = write(reports, &value, sizeof value);
      (void)written;
    };
    report(job);
    for (;;) {
      int status = 0;
      if (waitpid(job, &status, WNOHANG | WUNTRACED | WCONTINUED) == job) {
        if (WIFSTOPPED(status)) tcsetpgrp(terminal, getpgrp());
        report(status);
        if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
      }
      pollfd p = {commands, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char how;
      if (read(commands, &how, 1) != 1) {
        commands = -1;  // the test is gone; poll now only waits
        continue;
      }
      if (how == 'f') tcsetpgrp(terminal, job);
      kill(-job, SIGCONT);
    }
  }

  void read_job_reports() {
    if (job_reports_ < 0) return;
    int value;
    while (read(job_reports_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      if (job_pid_ <= 0)
        job_pid_ = value;
      else
        job_states_.push_back(value);
    }
  }

  PtyPair pty_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string transcript_;
  int job_reports_ = -1;   // read end of the job shell's state reports
  int job_commands_ = -1;  // write end of its commands
  pid_t job_pid_ = -1;
  std::vector<int> job_states_;  // wait statuses not yet taken
};

// Drives one run from start to exit and records what it observed.
RunResult drive(const RunCase &run_case, const termios &startup) {
  RunResult r;
  DemoOnPty run;
  if (!run.start(run_case, startup)) {
    r.failure = "could not start consoledemo";
    return r;
  }
  const double step = 20 * time_scale();
  auto give_up = [&](const char *what) {
    r.failure = what;
    run.kill_now();
  };
  if (run_case.output != Output::kTerminal) {
    // Nothing to watch on the terminal: the line is typed ahead.
    if (run_case.input == Input::kTerminal) run.type(run_case.keys);
  } else if (!run.wait_for_text(as_displayed(stream_to_prompt()), step)) {
    give_up("no prompt");
  } else {
    if (run_case.input == Input::kTerminal) run.wait_for_settings(startup, step);
    r.at_prompt = run.settings();
    r.have_prompt_settings = true;
    if (run_case.input == Input::kTerminal) run.type(run_case.keys);
    if (!run.wait_for_text(as_displayed(locate(10, 24) + "Welcome " + run_case.name + "\n"), step)) {
      give_up("no greeting");
    } else {
      r.after_line = run.settings();
      r.have_line_settings = true;
      if (run_case.interrupt) {
        if (run.wait_for_text(as_displayed(locate(12, 24) + kBanner + "\n"), step)) run.type("\x03");
        else give_up("no banner");
      }
    }
  }
  r.status = run.wait_exit(18 + 30 * time_scale());
  r.after_exit = run.settings();
  r.transcript = run.finish();
  return r;
}

// A suite whose runs all start when the suite starts (each run spends
// seconds in the program's pauses, so they overlap) and whose tests then
// check their own runs. Derived supplies check(case, result).
template <typename Derived, typename Case, typename Result>
class ParallelRunSuite : public ::testing::Test {
 protected:
  // Starts the runs of every test of this suite that is going to run.
  template <size_t N>
  static void start_runs(const Case (&cases)[N], Result (*drive)(const Case &, const termios &)) {
    // A child must never get a pty as descriptor 0, 1 or 2 by accident.
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
    }
    startup_ = interactive_settings();
    const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    for (int i = 0; i < suite->total_test_count(); ++i) {
      const ::testing::TestInfo *info = suite->GetTestInfo(i);
      if (!info->should_run()) continue;
      for (const Case &c : cases) {
        if (info->name() != std::string(c.test)) continue;
        runs_.push_back({&c, std::async(std::launch::async, drive, std::cref(c), startup_)});
      }
    }
  }

  static void TearDownTestSuite() {
    runs_.clear();  // waits for any run not yet collected
  }

  // Checks every run of the test.
  static void check_runs_of(const char *test) {
    int found = 0;
    for (auto &[c, pending] : runs_) {
      if (std::string(c->test) != test) continue;
      ++found;
      SCOPED_TRACE(c->label);
      Derived::check(*c, pending.get());
    }
    EXPECT_GT(found, 0) << "no run started for " << test;
  }

  struct PendingRun {
    const Case *run_case;
    std::future<Result> result;
  };
  static inline std::vector<PendingRun> runs_;
  static inline termios startup_ = {};
};

class ConsoledemoOnPty : public ParallelRunSuite<ConsoledemoOnPty, RunCase, RunResult> {
 protected:
  static void SetUpTestSuite() { start_runs(kRuns, drive); }

 private:
  friend ParallelRunSuite;
  static void check(const RunCase &run_case, const RunResult &r) {
    const termios &startup = startup_;
    EXPECT_EQ(r.failure, "");
    bool terminal_input = run_case.input == Input::kTerminal;
    if (run_case.output == Output::kTerminal) {
      ASSERT_TRUE(r.have_prompt_settings);
      EXPECT_TRUE(same_settings(r.at_prompt, startup))
          << "at the prompt the start-up settings are in force: " << describe_settings(r.at_prompt);
      if (r.have_line_settings) {
        termios want = terminal_input ? raw_settings_from(startup) : startup;
        EXPECT_TRUE(same_settings(r.after_line, want))
            << "after the line: " << describe_settings(r.after_line) << "\nwant " << describe_settings(want);
      }
      std::string echo = terminal_input ? echo_of(run_case.keys) : "";
      std::string want = as_displayed(stream_to_prompt()) + echo +
                         as_displayed(stream_after_prompt(run_case.name, !run_case.interrupt));
      EXPECT_EQ(first_difference(r.transcript, want), "");
    } else {
      // The keys were typed ahead: echoed if they arrived before raw mode.
      EXPECT_TRUE(r.transcript.empty() || r.transcript == echo_of(run_case.keys)) << visible(r.transcript);
    }
    EXPECT_TRUE(same_settings(r.after_exit, startup))
        << "after exit the start-up settings are back: " << describe_settings(r.after_exit);
    if (run_case.interrupt) {
      ASSERT_TRUE(WIFSIGNALED(r.status)) << "wait status " << r.status;
      EXPECT_EQ(WTERMSIG(r.status), SIGINT);
    } else {
      ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
      EXPECT_EQ(WEXITSTATUS(r.status), 0);
    }
  }
};

TEST_F(ConsoledemoOnPty, PlainName) { check_runs_of("PlainName"); }
TEST_F(ConsoledemoOnPty, NonAsciiName) { check_runs_of("NonAsciiName"); }
TEST_F(ConsoledemoOnPty, EmptyLine) { check_runs_of("EmptyLine"); }
TEST_F(ConsoledemoOnPty, PipedInput) { check_runs_of("PipedInput"); }
TEST_F(ConsoledemoOnPty, NullInput) { check_runs_of("NullInput"); }
TEST_F(ConsoledemoOnPty, CtrlCInTheFirstPause) { check_runs_of("CtrlCInTheFirstPause"); }
TEST_F(ConsoledemoOnPty, OutputErrors) { check_runs_of("OutputErrors"); }

// ---- Job control: Ctrl-Z, fg and bg -------------------------------------------

// A run of consoledemo as a job that is stopped once and continued.
struct JobRunCase {
  const char *test;
  const char *label;
  bool typed;             // stopped by Ctrl-Z on the terminal, else by kill(SIGTSTP)
  bool at_prompt;         // stopped while the line is read, else in the first pause
  bool background_first;  // continued with bg, and only then with fg
};

const JobRunCase kJobRuns[] = {
    {"StopWhilePainting", "Ctrl-Z in the first pause, fg", true, false, false},
    {"StopWhilePainting", "SIGTSTP in the first pause, fg", false, false, false},
    {"StopWhilePainting", "Ctrl-Z in the first pause, bg, fg", true, false, true},
    {"StopWhileReadingTheLine", "Ctrl-Z at the prompt, fg", true, true, false},
};

struct JobRunResult {
  std::string failure;  // the first step that did not happen, or empty
  int stop_status = -1;
  termios while_stopped = {};
  termios in_background = {};  // after bg, once the job had written more
  bool settings_after_fg_came = false;
  termios after_fg = {};
  termios after_line = {};
  termios after_exit = {};
  int status = -1;
  std::string transcript;
};

const char kTypedName[] = "Ann\r";

JobRunResult drive_job(const JobRunCase &job_case, const termios &startup) {
  JobRunResult r;
  DemoOnPty run;
  if (!run.start_job(startup)) {
    r.failure = "could not start consoledemo under the job shell";
    return r;
  }
  const double step = 20 * time_scale();
  const termios raw = raw_settings_from(startup);
  auto fail = [&](const char *what) {
    if (r.failure.empty()) r.failure = what;
    run.kill_now();
  };
  auto stop = [&] {
    if (job_case.typed)
      run.type("\x1a");
    else
      kill(run.job_pid(), SIGTSTP);
    if (!run.next_job_state(&r.stop_status, step)) return false;
    r.while_stopped = run.settings();
    return true;
  };
  auto continued = [&](bool foreground) {
    run.continue_job(foreground);
    int status = 0;
    return run.next_job_state(&status, step) && WIFCONTINUED(status);
  };
  if (!run.wait_for_text(as_displayed(stream_to_prompt()), step) || !run.wait_for_settings(startup, step)) {
    fail("no prompt in the start-up settings");
  } else if (job_case.at_prompt) {
    if (!stop()) {
      fail("the job did not stop at the prompt");
    } else if (!continued(true)) {
      fail("the job was not continued");
    } else {
      r.after_fg = run.settings();
      r.settings_after_fg_came = true;
      // Raw settings applied on the way back would end the resumed read at
      // once, with nothing (VMIN 0): the greeting would lack the name, and
      // the terminal would not echo it.
      run.type(kTypedName);
      if (!run.wait_for_text(as_displayed(locate(10, 24) + "Welcome Ann\n"), step)) fail("no greeting with the name");
      run.wait_for_settings(raw, step);
      r.after_line = run.settings();
    }
  } else {
    run.type(kTypedName);
    if (!run.wait_for_text(as_displayed(locate(12, 24) + kBanner + "\n"), step)) {
      fail("no banner");
    } else if (!stop()) {
      fail("the job did not stop in the first pause");
    } else {
      if (job_case.background_first) {
        size_t written = run.transcript_size();
        if (!continued(false)) fail("the job was not continued in the background");
        // Its pause cut short, it paints on from the background.
        else if (!run.pump_until([&] { return run.transcript_size() > written; }, step)) fail("no output after bg");
        r.in_background = run.settings();
      }
      // A job that bg has continued gets fg's SIGCONT while it runs, which
      // is no change of state for its shell to report.
      if (job_case.background_first)
        run.continue_job(true);
      else if (!continued(true))
        fail("the job was not continued in the foreground");
      r.settings_after_fg_came = run.wait_for_settings(raw, step);
      r.after_fg = run.settings();
    }
  }
  r.status = run.wait_exit(18 + 30 * time_scale());
  r.after_exit = run.settings();
  r.transcript = run.finish();
  return r;
}

class ConsoledemoJobControl : public ParallelRunSuite<ConsoledemoJobControl, JobRunCase, JobRunResult> {
 protected:
  static void SetUpTestSuite() { start_runs(kJobRuns, drive_job); }

 private:
  friend ParallelRunSuite;
  static void check(const JobRunCase &job_case, const JobRunResult &r) {
    const termios &startup = startup_;
    const termios raw = raw_settings_from(startup);
    EXPECT_EQ(r.failure, "");
    ASSERT_TRUE(WIFSTOPPED(r.stop_status)) << "wait status " << r.stop_status;
    // qemu-user stops an emulated program with SIGSTOP.
    if (build_emulator()[0] == 0) {
      EXPECT_EQ(WSTOPSIG(r.stop_status), SIGTSTP);
    }
    EXPECT_TRUE(same_settings(r.while_stopped, startup))
        << "stopped with the start-up settings back: " << describe_settings(r.while_stopped);
    if (job_case.background_first) {
      EXPECT_TRUE(same_settings(r.in_background, startup))
          << "continued in the background, it leaves the terminal alone: " << describe_settings(r.in_background);
    }
    termios want_after_fg = job_case.at_prompt ? startup : raw;
    EXPECT_TRUE(r.settings_after_fg_came);
    EXPECT_TRUE(same_settings(r.after_fg, want_after_fg))
        << "after fg: " << describe_settings(r.after_fg) << "\nwant " << describe_settings(want_after_fg);
    std::string want = as_displayed(stream_to_prompt());
    if (job_case.at_prompt) {
      EXPECT_TRUE(same_settings(r.after_line, raw)) << "after the line: " << describe_settings(r.after_line);
      want += "^Z";  // echoed by the terminal, then the line typed after fg
    }
    want += echo_of(kTypedName) + as_displayed(stream_after_prompt("Ann", true));
    EXPECT_EQ(first_difference(r.transcript, want), "");
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_TRUE(same_settings(r.after_exit, startup))
        << "after exit the start-up settings are back: " << describe_settings(r.after_exit);
  }
};

TEST_F(ConsoledemoJobControl, StopWhilePainting) { check_runs_of("StopWhilePainting"); }
TEST_F(ConsoledemoJobControl, StopWhileReadingTheLine) { check_runs_of("StopWhileReadingTheLine"); }

}  // namespace

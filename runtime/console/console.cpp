// Console: terminal settings on descriptor 0, escape sequences and text on
// standard output, line input, delays.
#include "console/console.h"

#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwchar>

#include "core/memblock.h"
#include "core/out_of_memory.h"
#include "text/textconv.h"

namespace {

// ---- Module state -------------------------------------------------------

termios console_saved_settings;  // descriptor 0 as console_init found it
termios console_raw_settings;    // what console_open applies; zero until then
int32_t console_escapes;         // non-zero: locate and clear write sequences
int32_t console_is_open;         // 1 between console_open and console_close

// console_saved_settings holds what tcgetattr read. A signal handler reads the
// flag and then the record, so the flag is lock-free and set only after the
// record is complete.
std::atomic<int> settings_held{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

// console_open has built console_raw_settings at least once.
bool raw_settings_built;

// Which settings the program has put in force on descriptor 0: the start-up
// ones (before console_open, while a line is read, after console_end) or the
// raw ones. A job-control stop puts the start-up settings back; the
// continuation applies these again. Set before the settings are applied, so
// that a handler running in between applies what is about to be in force.
enum : int { kStartupInForce, kRawInForce };
std::atomic<int> settings_in_force{kStartupInForce};

// Colour numbers 0-15 to ECMA-48 colour indices 0-7. Numbers 8-15 repeat 0-7
// (no bright attribute is written), except that 6 shows black and 14 yellow.
constexpr int32_t console_colour_table[16] = {0, 4, 2, 6, 1, 5, 0, 7, 0, 4, 2, 6, 1, 5, 3, 7};

// LF "EOF" LF: the text of every call after the one that met end of input.
constexpr RtChar kEndOfInputText[] = {0x0A, 'E', 'O', 'F', 0x0A, 0};

// The line block starts at and grows by this many bytes.
constexpr int32_t kLineStep = 1024;

// Longest line block ever asked for. Every three bytes of UTF-8, well-formed
// or not, decode to at least one unit, so a line of 3 GiB or more cannot fit
// the temporary buffer's 2 GiB bound whatever it holds; at 32 bits the block
// length must also stay within a NativeInt. A line that reaches it ends the
// process through the out-of-memory exit before any length could wrap.
constexpr int64_t kLineBlockMaxWide = STRBUF_MAX_BYTES / 2 * 3;
constexpr int64_t kLineBlockMaxNative = (NATIVEINT_MAX - BLOCK_HEADER_SIZE) / kLineStep * kLineStep;
constexpr NativeInt kLineBlockMax = static_cast<NativeInt>(
    kLineBlockMaxWide < kLineBlockMaxNative ? kLineBlockMaxWide : kLineBlockMaxNative);

// ---- Terminal settings ----------------------------------------------------

// Applies a settings record to descriptor 0. Nothing is applied when no
// settings were captured: the record would be zeros read from nowhere.
// Async-signal-safe.
void apply_settings(const termios *settings) {
  if (settings_held.load() != 0) tcsetattr(0, TCSANOW, settings);
}

// Applies the settings the program has in force, when the process is in the
// terminal's foreground process group: a job continued in the background
// must leave the terminal to the shell (and a change from there would stop
// it again with SIGTTOU). Async-signal-safe.
void apply_settings_in_force_if_foreground() {
  if (settings_held.load() == 0) return;
  pid_t foreground = tcgetpgrp(0);
  if (foreground == -1 || foreground != getpgrp()) return;
  apply_settings(settings_in_force.load() == kRawInForce ? &console_raw_settings : &console_saved_settings);
}

// Delivers `signal_number`, blocked while its handler runs, with its default
// action: the handler's own disposition is swapped for SIG_DFL, the signal
// raised (it stays pending) and unblocked. An ending signal never comes back
// from here; a stop signal comes back once the process is continued, and the
// handler `ours` is then put back.
void deliver_with_default_action(int signal_number, const struct sigaction *ours) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal_number);
  sigprocmask(SIG_UNBLOCK, &own, nullptr);
  if (ours != nullptr) sigaction(signal_number, ours, nullptr);
}

// Puts the start-up settings back on descriptor 0, then ends the process with
// the same signal through its default action. Only async-signal-safe calls.
extern "C" void restore_terminal_and_reraise(int signal_number) {
  int saved_errno = errno;
  apply_settings(&console_saved_settings);
  deliver_with_default_action(signal_number, nullptr);
  errno = saved_errno;
}

// SIGTSTP (Ctrl-Z): the shell gets the terminal back in its start-up
// settings, then the process stops as it would have by default. Once it is
// continued in the foreground, the settings in force when it stopped come
// back (also when the stop was discarded, as in an orphaned process group).
extern "C" void restore_terminal_and_stop(int signal_number) {
  int saved_errno = errno;
  struct sigaction ours;
  sigaction(signal_number, nullptr, &ours);
  apply_settings(&console_saved_settings);
  deliver_with_default_action(signal_number, &ours);
  apply_settings_in_force_if_foreground();
  errno = saved_errno;
}

// SIGCONT: `fg` continues a stopped job, or one that `bg` continued in the
// background, with a signal of its own; either way the terminal is the
// process's again only if it is in the foreground.
extern "C" void reapply_terminal_settings(int) {
  int saved_errno = errno;
  apply_settings_in_force_if_foreground();
  errno = saved_errno;
}

// Signals whose default action would leave the terminal in the wrong
// settings: the ending ones (it would stay raw) and the job-control pair
// (stopped raw; continued with whatever the shell left). Each is handled only
// if it had its default action at console_init; an ignored signal stays
// ignored. Interrupted reads resume after a stop and a continuation.
struct TakenSignal {
  int number;
  void (*handler)(int);
  int flags;
};
constexpr TakenSignal kTakenSignals[] = {
    {SIGINT, restore_terminal_and_reraise, 0},  {SIGTERM, restore_terminal_and_reraise, 0},
    {SIGHUP, restore_terminal_and_reraise, 0},  {SIGQUIT, restore_terminal_and_reraise, 0},
    {SIGTSTP, restore_terminal_and_stop, SA_RESTART}, {SIGCONT, reapply_terminal_settings, SA_RESTART},
};
constexpr int kTakenSignalCount = sizeof kTakenSignals / sizeof kTakenSignals[0];
struct sigaction previous_action[kTakenSignalCount];
bool handler_installed[kTakenSignalCount];
struct sigaction previous_pipe_action;
bool pipe_ignored;

void install_signal_handlers() {
  sigset_t all_taken;
  sigemptyset(&all_taken);
  // One handler at a time touches the terminal: the others wait until it is done.
  for (const TakenSignal &taken : kTakenSignals) sigaddset(&all_taken, taken.number);
  for (int i = 0; i < kTakenSignalCount; ++i) {
    if (handler_installed[i]) continue;
    struct sigaction current;
    if (sigaction(kTakenSignals[i].number, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction handler = {};
    handler.sa_handler = kTakenSignals[i].handler;
    handler.sa_mask = all_taken;
    handler.sa_flags = kTakenSignals[i].flags;
    if (sigaction(kTakenSignals[i].number, &handler, &previous_action[i]) == 0) handler_installed[i] = true;
  }
}

// Output goes to whatever standard output is; when that is a pipe nobody reads
// any more, writes fail with EPIPE like any other output error instead of
// killing the program between two sequences.
void ignore_broken_pipes() {
  if (pipe_ignored) return;
  struct sigaction current;
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &previous_pipe_action) == 0) pipe_ignored = true;
}

void give_back_signals() {
  for (int i = 0; i < kTakenSignalCount; ++i) {
    if (!handler_installed[i]) continue;
    sigaction(kTakenSignals[i].number, &previous_action[i], nullptr);
    handler_installed[i] = false;
  }
  if (pipe_ignored) {
    sigaction(SIGPIPE, &previous_pipe_action, nullptr);
    pipe_ignored = false;
  }
}

// ---- Line input -------------------------------------------------------------

// The line block grown by one step. The block is given back before the
// out-of-memory exit so that the end hooks run with that memory free.
char *grow_line(char *line, NativeInt length) {
  if (length > kLineBlockMax - kLineStep) {
    block_free(line);
    rt_out_of_memory("a console input line beyond the temporary string buffer's bound");
  }
  char *grown = static_cast<char *>(block_resize(line, length + kLineStep));
  if (grown == nullptr) {
    block_free(line);
    rt_out_of_memory("a console input line");
  }
  return grown;
}

// Reads bytes up to LF or end of input and decodes them into the buffer.
void read_line(int32_t start) {
  char *line = static_cast<char *>(block_alloc(kLineStep));
  if (line == nullptr) rt_out_of_memory("a console input line");
  int32_t room = kLineStep;
  NativeInt length = 0;
  // The text ends at the first zero byte; what follows it up to the LF is
  // read and dropped, so endless input without LF (/dev/zero) needs no memory.
  bool storing = true;
  for (;;) {
    int c = getc(stdin);
    if (c == EOF) break;
    // Growing before the LF test keeps room for the terminator below.
    if (storing && room == 0) {
      line = grow_line(line, length);
      room = kLineStep;
    }
    if (c == '\n') break;
    if (!storing) continue;
    if (c == 0) {
      storing = false;
      continue;
    }
    line[length++] = static_cast<char>(c);
    --room;
  }
  if (room == 0) line = grow_line(line, length);  // end of input with the block full
  line[length] = 0;
  host_utf8_to_strbuf(line, start);
  block_free(line);
}

}  // namespace

// ---- Lifecycle -------------------------------------------------------------

void console_init(void) {
  fwide(stdin, -1);
  fwide(stdout, -1);
  fwide(stderr, -1);
  // The state a program starts with, also when a host initialises twice.
  console_raw_settings = termios();
  raw_settings_built = false;
  console_is_open = 0;
  console_escapes = 0;
  settings_in_force.store(kStartupInForce);
  settings_held.store(0);
  if (tcgetattr(0, &console_saved_settings) == 0) {
    settings_held.store(1);
    install_signal_handlers();
  }
  ignore_broken_pipes();
}

void console_end(void) {
  settings_in_force.store(kStartupInForce);
  apply_settings(&console_saved_settings);
  give_back_signals();
}

int32_t console_open(void) {
  console_is_open = 1;
  console_raw_settings = console_saved_settings;
  console_raw_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // Reads return at once with whatever bytes are waiting.
  console_raw_settings.c_cc[VTIME] = 0;
  console_raw_settings.c_cc[VMIN] = 0;
  raw_settings_built = true;
  settings_in_force.store(kRawInForce);
  apply_settings(&console_raw_settings);
  return 1;
}

void console_close(void) { console_is_open = 0; }

// ---- Output -----------------------------------------------------------------

void console_set_title(RtConstString title) { (void)title; }

void console_set_escapes(int32_t value) { console_escapes = value; }

void console_locate(int32_t x, int32_t y) {
  if (console_escapes == 0) return;
  printf("\x1b[%d;%df", y, x);
  fflush(stdout);
}

void console_clear(void) {
  if (console_escapes == 0) return;
  printf("\x1b[2J");
  fflush(stdout);
}

void console_colour(int32_t foreground, int32_t background) {
  if (static_cast<uint32_t>(background) > 15) return;
  if (static_cast<uint32_t>(foreground) > 15) return;
  printf("\x1b[%d;%dm", console_colour_table[foreground] + 30, console_colour_table[background] + 40);
  fflush(stdout);
}

void console_print(RtConstString text) {
  if (text != nullptr) {
    HostString host = str_to_host_utf8(text);
    printf("%s", host);
    host_string_free(host);
  }
  fflush(stdout);
}

void console_print_line(RtConstString text) {
  if (text == nullptr) {
    putchar('\n');
  } else {
    HostString host = str_to_host_utf8(text);
    puts(host);
    host_string_free(host);
  }
  fflush(stdout);
}

int delay_ms(int32_t milliseconds) {
  timespec request;
  request.tv_sec = milliseconds / 1000;
  request.tv_nsec = (milliseconds % 1000) * 1000000L;
  return nanosleep(&request, &request);
}

// ---- Input --------------------------------------------------------------------

void console_input(int32_t start) {
  settings_in_force.store(kStartupInForce);
  apply_settings(&console_saved_settings);
  if (feof(stdin)) {
    rt_strcopy(strbuf_reserve(5, start), kEndOfInputText);
  } else {
    read_line(start);
  }
  // A console that was never opened has no raw settings to go back to.
  if (raw_settings_built) {
    settings_in_force.store(kRawInForce);
    apply_settings(&console_raw_settings);
  } else {
    apply_settings(&console_saved_settings);
  }
}

// Out-of-memory exit: the diagnostic line, the exit hook and the exit status.
// Only async-signal-safe calls after the shortage: no allocation, no stdio.
#include "core/out_of_memory.h"
#include "core/out_of_memory_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The exit's state: the path it names the program by, the hook it runs and
// whether an exit is already under way.
const char *program_path = nullptr;
ModuleHook exit_hook = nullptr;
std::atomic<int> out_of_memory_entered{0};

void write_all(int fd, const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// The name diagnostics start with, as Unix tools do: the last part of the
// program path the frame handed over, or the C library's short invocation
// name when no frame is running (tests, library users).
const char *program_name() {
  if (program_path == nullptr || *program_path == '\0') return program_invocation_short_name;
  const char *slash = strrchr(program_path, '/');
  return slash != nullptr ? slash + 1 : program_path;
}

}  // namespace

void rt_out_of_memory_set_program_path(const char *path) { program_path = path; }

ModuleHook rt_exit_hook(void) { return exit_hook; }

ModuleHook rt_set_exit_hook(ModuleHook hook) {
  ModuleHook previous = exit_hook;
  exit_hook = hook;
  return previous;
}

void rt_out_of_memory(const char *what) {
  write_all(2, program_name());
  write_all(2, ": out of memory: cannot allocate ");
  write_all(2, what != nullptr ? what : "memory");
  write_all(2, "\n");
  // A second shortage inside an end hook must not run the hooks again.
  if (out_of_memory_entered++ == 0 && exit_hook != nullptr) exit_hook();
  _exit(RT_EXIT_OUT_OF_MEMORY);
}

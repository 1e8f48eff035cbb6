// Program frame: the start sequence and the end sequence. The out-of-memory
// exit below it (core/out_of_memory.cpp) gets the program's name and end hooks
// from here.
#include "core/frame.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "core/out_of_memory_internal.h"
#include "core/rtstring.h"

ProgramState program_state;

namespace {

// The frame's saved stack position: program_end jumps back here so that it is
// valid from any call depth of the body. No runtime frame between the two has
// destructors to skip (plain records, no exceptions).
std::jmp_buf frame_stack;
bool frame_active = false;

}  // namespace

void program_run(const ProgramFrame *frame, int argc, char **argv) {
  memset(&program_state, 0, sizeof program_state);
  if (frame->globals != nullptr) memset(frame->globals, 0, frame->globals_size);
  program_state.argc = argc;
  program_state.argv = argv;
  program_state.saved_stack = &frame_stack;
  rt_out_of_memory_set_program_path(argv != nullptr && argc > 0 ? argv[0] : nullptr);
  rt_set_exit_hook(frame->run_end_hooks);

  if (setjmp(frame_stack) != 0) {
    // program_end has run the hooks and released the buffer.
    frame_active = false;
    exit(static_cast<int>(program_state.exit_code));
  }
  frame_active = true;

  strbuf_init();
  for (int32_t i = 0; i < frame->initialiser_count; ++i) frame->initialisers[i]();
  if (frame->body != nullptr) frame->body();
  program_end();
}

void program_end(void) {
  ModuleHook end_hooks = rt_exit_hook();
  if (end_hooks != nullptr) end_hooks();
  strbuf_release();
  if (frame_active) std::longjmp(frame_stack, 1);
  exit(static_cast<int>(program_state.exit_code));
}

// How each program ends once its output is flushed and checked: _exit, not
// exit. exit() would run the C library's handlers and flush stdio, which
// find nothing left to do, and touch pages of code that no run needs.
#pragma once

#include <unistd.h>

#ifdef PIPES_COVERAGE
extern "C" void __gcov_dump();  // the coverage build's counts, which exit() would write
#endif

namespace runtime {

[[noreturn]] inline void end(int status) {
#ifdef PIPES_COVERAGE
  __gcov_dump();
#endif
  _exit(status);
}

}  // namespace runtime

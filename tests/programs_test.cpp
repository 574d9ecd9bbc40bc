// What holds for all four programs alike.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

TEST(Programs, RunExactlyUnderATightDataLimit) {
  if (PIPES_SANITIZED) GTEST_SKIP() << "the sanitizers' own memory is past any such limit";
  // The C library's start-up copies a long library path (500 folders, about
  // 10 KB), which it allocates before main.
  std::string folders;
  for (int i = 0; i < 500; ++i) {
    folders += i == 0 ? "/no/lib" : ":/no/lib";
    folders += std::to_string(i);
  }
  // The limit is 1 << 20 = 1048576 bytes, with the shift done in rlim_t. Each launch below starts
  // as a copy of this one, so all four programs get the same environment and the same limit.
  const support::Launch tight{.env = std::vector<std::string>{"LD_LIBRARY_PATH=" + folders},
                              .limits = {{RLIMIT_DATA, rlim_t{1} << 20}}};
  support::TempDir dir;
  const auto launch = [&](const std::string& name) {
    support::Launch l = tight;
    l.program = support::program(name);
    l.cwd = dir.path();
    return l;
  };

  support::write_file(dir / "input", "Hello from Go!");
  support::Launch stdinreader = launch("stdinreader");
  const support::Fd input = support::open_or_fail(dir / "input", O_RDONLY);
  // The launch borrows the descriptor while input keeps owning it, so input must stay open until
  // the loop has run this program.
  stdinreader.fds = {{0, input.get()}};
  support::Launch pipe = launch("pipe");
  // Replaces the temporary folder that the lambda set, and has to happen before the table copies
  // this launch.
  pipe.cwd = PIPES_PROGRAM_DIR;

  const struct {
    const char* name;
    support::Launch launch;
    const char* out;
    int status;
  } cases[] = {
      {"stdinreader", stdinreader, "starting C program!\nC Program received: Hello from Go!\n", 0},
      {"pipe", pipe, "starting C program!\nC Program received: Hello from Go!\n", 0},
      // my_pipe a regular file: the reader does not wait, the writer refuses it.
      {"fiforeader", launch("fiforeader"), "Data read from the named pipe: Hello from Go!\n", 0},
      {"fifowriter", launch("fifowriter"),
       "Error opening named pipe for writing: open my_pipe: not a named pipe\n", 1},
  };
  // Has to be in place before the loop starts the two my_pipe programs, which run in this folder.
  support::write_file(dir / "my_pipe", "Hello from Go!");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = support::run(c.launch);
    // The fifowriter row expects its message on standard output, together with status 1.
    EXPECT_EQ(r.outcome(), support::exited(c.status, c.out));
  }
}

}  // namespace

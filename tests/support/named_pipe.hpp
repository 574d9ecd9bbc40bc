// What the named-pipe tests share: a fresh folder for my_pipe and the two
// programs launched in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "process.hpp"

namespace support {

inline const std::string message = "Hello from the writer program!";
inline const std::string result_line = "Data read from the named pipe: " + message + "\n";

class NamedPipe : public testing::Test {
 protected:
  std::string fifo() const { return dir / "my_pipe"; }

  void make_fifo(mode_t mode = 0644) {
    ASSERT_EQ(mkfifo(fifo().c_str(), mode), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(fifo().c_str(), mode), 0);  // whatever our umask took away
  }

  // Runs in the folder; as nobody when asked, from a copy that nobody can reach.
  Launch launch(const std::string& name, Launch launch = {}) {
    launch.program = launch.unprivileged && geteuid() == 0 ? reachable_copy(name) : program(name);
    if (launch.cwd.empty()) launch.cwd = dir.path();
    return launch;
  }
  Launch writer(Launch l = {}) { return launch("fifowriter", std::move(l)); }
  Launch reader(Launch l = {}) { return launch("fiforeader", std::move(l)); }

  // A character device of the test's own in the folder, with no driver
  // behind it (0:0, which any user may make): its open fails with ENXIO, so
  // no device is set to work, whatever a fault would open. Returns its path.
  std::string make_device() {
    const std::string device = dir / "device";
    std::filesystem::remove(device);
    EXPECT_EQ(mknod(device.c_str(), S_IFCHR | 0666, 0), 0) << std::strerror(errno);
    return device;
  }

  TempDir dir;

 private:
  std::string reachable_copy(const std::string& name) {
    const std::string copy = bin / name;
    if (access(copy.c_str(), X_OK) != 0) {
      std::filesystem::copy_file(program(name), copy);
      chmod(copy.c_str(), 0755);
    }
    return copy;
  }

  TempDir bin;
};

}  // namespace support

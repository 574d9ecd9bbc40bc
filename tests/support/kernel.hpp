// What the test support and the stand-in child both read straight from the
// kernel, in one form.
#pragma once

#include <sys/stat.h>

#include <string>

namespace support {

// The kernel's own layout of a signal action (rt_sigaction), which reaches
// the two signals that the C library reserves for itself (32 and 33).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// "device:inode", which tells whether two descriptors lead to the same file.
inline std::string file_identity(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace support

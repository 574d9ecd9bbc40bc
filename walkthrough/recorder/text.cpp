/*
 * Turns the tracer's binary records into lines of text, gathered in a fixed buffer and written to
 * a descriptor when it fills or is flushed. write() takes one record at a time and, for a call,
 * sends the arguments, the extra values and the result through a short-lived helper. Two tables in
 * Paths outlive a record: names learnt from opens, which later descriptors of the same inode
 * reuse, and exec records waiting for the execve that they complete. Records therefore have to
 * arrive in order, an exec before its call's return and an open before the calls that use it.
 */
#include "text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "calls.hpp"

namespace text {

// Text longer than the room left is split across flushes. What remains in the buffer goes out at a
// later flush, so the last lines need a flush of their own.
void Out::put(std::string_view text) {
  while (!text.empty()) {
    // The result can be dropped here because failed_ remembers a failure. The flush empties the
    // buffer even then, so the loop still ends.
    if (used_ == sizeof(buffer_)) (void)flush();
    const std::size_t n = std::min(text.size(), sizeof(buffer_) - used_);
    std::memcpy(buffer_ + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

void Out::number(std::int64_t value) {
  // The longest value, the most negative 64-bit number, takes 20 characters, so to_chars has room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Out::hex(std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value, 16).ptr;
  put("0x");
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Out::time(std::uint64_t ns) {
  number(static_cast<std::int64_t>(ns / 1000000000));
  char digits[10];
  std::uint64_t rest = ns % 1000000000;
  // Filling from the right keeps the leading zeros of the fraction: 1500000042 ns becomes
  // 1.500000042, and 5 ns becomes 0.000000005.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  digits[9] = 0;
  put('.');
  put(std::string_view(digits, 9));
}

// Any byte survives: printable ASCII as itself, the rest escaped.
void Out::quoted(std::string_view bytes, bool cut) {
  static constexpr char digits[] = "0123456789abcdef";
  put('"');
  for (const char c : bytes) {
    // A plain char may be negative, which would break both the range test and the index into
    // digits below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        put("\\\"");
        continue;
      case '\\':
        put("\\\\");
        continue;
      case '\n':
        put("\\n");
        continue;
      case '\t':
        put("\\t");
        continue;
      default:
        break;
    }
    if (byte >= 0x20 && byte < 0x7f) {
      put(c);
    } else {
      // There are always two hex digits, so byte 7 is \x07 and a digit that follows in the data
      // stays apart from the escape. The array has no terminator; its length is passed instead.
      const char escape[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
      put(std::string_view(escape, 4));
    }
  }
  put('"');
  // The dots stand outside the quotes, so they cannot be taken for data.
  if (cut) put("...");
}

bool Out::flush() {
  std::size_t done = 0;
  while (done < used_ && !failed_) {
    const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
    // A signal that interrupts the write before it moved a byte is no failure; the same bytes are
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 counts as a failure too, or the loop could spin without progress.
    if (n <= 0) {
      failed_ = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The buffer is emptied on failure as well, losing its text. As failed_ is not reset here, later
  // flushes write nothing and return false.
  used_ = 0;
  return !failed_;
}

std::string_view kind_word(unsigned kind) {
  // The position is the object_kind value, from K_NONE at 0 to K_OTHER at 11, so a change to that
  // enum has to be made here in the same order.
  static constexpr std::array<std::string_view, 12> words{
      "-", "pipe", "fifo", "socket", "file", "dir", "tty", "chr", "blk", "anon", "link", "other"};
  return kind < words.size() ? words[kind] : "other";
}

std::string_view errno_name(int number) {
  switch (number) {  // the kernel's own, which no C library names
    case 512:
      return "ERESTARTSYS";
    case 513:
      return "ERESTARTNOINTR";
    case 514:
      return "ERESTARTNOHAND";
    case 516:
      return "ERESTART_RESTARTBLOCK";
    default:
      break;
  }
  const char* name = strerrorname_np(number);
  // A number the C library does not know gives a null name, returned as an empty view; result()
  // then prints the number alone.
  return name ? std::string_view(name) : std::string_view();
}

namespace {

constexpr std::uint32_t o_direct = 040000;
constexpr std::uint64_t at_fdcwd = 0xffffff9c;

// Kinds whose name is a place in the file system. Pipes, sockets and anonymous inodes have none,
// so no name is looked up in or added to the known paths for them.
bool has_path(unsigned kind) {
  return kind == K_FILE || kind == K_DIR || kind == K_FIFO || kind == K_TTY || kind == K_CHR ||
         kind == K_BLK || kind == K_LINK;
}

std::string_view socket_type(unsigned type) {
  switch (type) {
    case 1:
      return "stream";
    case 2:
      return "dgram";
    case 3:
      return "raw";
    case 5:
      return "seqpacket";
    default:
      // An empty word makes object() leave out the "/type" part.
      return "";
  }
}

// The parts of a path the kernel walked, leaf first, turned round.
std::string joined_path(const char* parts, std::size_t length, bool cut) {
  std::string out;
  std::size_t end = length;
  std::size_t at = 0;
  std::array<std::pair<std::size_t, std::size_t>, 48> found{};
  std::size_t count = 0;
  while (at < end && count < found.size()) {
    const std::size_t part = strnlen(parts + at, end - at);
    // An empty part marks the end of the parts, even when length reaches further.
    if (part == 0) break;
    found[count++] = {at, part};
    at += part + 1;
  }
  // The parts run from leaf to root, so the ones cut off belong at the front: "c", "b" with cut
  // set gives ".../b/c".
  if (cut) out.append(3, '.');
  // Walks the parts backwards: "c", "b", "a" are found at offsets 0, 2 and 4 and come out as
  // "/a/b/c".
  for (std::size_t i = count; i > 0; --i) {
    out.push_back('/');
    out.append(parts + found[i - 1].first, found[i - 1].second);
  }
  // No parts at all means the walk ended at the root.
  if (out.empty()) out.push_back('/');
  return out;
}

std::string proc_link(std::uint32_t tid, int fd, std::uint64_t ino) {
  char target[4096];
  const std::string path = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
  struct stat st {};
  // By the time a record is written the task may have closed this descriptor and reused its
  // number, so the link is believed only while the inode number still matches.
  if (stat(path.c_str(), &st) != 0 || st.st_ino != ino) return {};
  const ssize_t n = readlink(path.c_str(), target, sizeof(target));
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

// Writes a descriptor as number, kind, inode and quoted path, such as 3@file:1234:"/etc/hosts" or
// 5@socket/stream:77. One that is not open is just 5@-.
void object(Out& out, const fd_obj& o, std::string_view path) {
  out.number(o.fd);
  out.put('@');
  if (o.kind == K_NONE) {
    out.put('-');
    return;
  }
  out.put(kind_word(o.kind));
  if (o.kind == K_SOCKET && !socket_type(o.stype).empty()) {
    out.put('/');
    out.put(socket_type(o.stype));
  }
  if (o.flags & o_direct) out.put("+direct");
  out.put(':');
  out.number(static_cast<std::int64_t>(o.ino));
  if (!path.empty()) {
    out.put(':');
    out.quoted(path);
  }
}

// Lives for the writing of one record and holds references, so the record, the output and Paths
// must outlast it. The call pointer is used without a check; write() creates this after its own
// null test.
struct Writing {
  Out& out;
  const record& r;
  Paths& paths;
  const calls::Call* call;

  std::string path_of(const fd_obj& o) {
    // Anonymous inodes share one inode: only /proc tells them apart.
    if (o.kind == K_ANON) return proc_link(r.tid, o.fd, o.ino);
    if (!has_path(o.kind)) return {};
    // Inode numbers repeat from one device to the next, so the device is part of the key.
    const auto key = std::make_pair(o.dev, o.ino);
    if (const auto found = paths.known.find(key); found != paths.known.end()) {
      return found->second;
    }
    // Not known from an open: what /proc shows, while it is still the same object.
    std::string link = proc_link(r.tid, o.fd, o.ino);
    // An empty answer is not stored, so a later record of the same object can try again.
    if (!link.empty()) paths.known.emplace(key, link);
    return link;
  }

  void fd(const fd_obj& o) { object(out, o, path_of(o)); }

  const fd_obj* role(unsigned which) const {
    // The first match wins. The NFD bound keeps the loop inside the array whatever count the
    // record carries.
    for (unsigned i = 0; i < r.nfd && i < NFD; ++i) {
      if (r.fd[i].role == which) return &r.fd[i];
    }
    return nullptr;
  }

  void integer(std::uint64_t value) {
    const auto as_signed = static_cast<std::int64_t>(value);
    // Values from -2^31 to 2^32 - 1 are written in decimal, which covers both signed and unsigned
    // 32-bit arguments; others, such as most user-space addresses, in hex. So -100 stays -100, and
    // 0xffffffff is written as 4294967295.
    if (as_signed >= -(std::int64_t{1} << 31) && as_signed < (std::int64_t{1} << 32)) {
      out.number(as_signed);
    } else {
      out.hex(value);
    }
  }

  std::string_view s0() const { return {r.s0, std::min<std::size_t>(r.len0, S0)}; }

  void strings(const char* from, std::size_t length) {
    out.put('[');
    std::size_t at = 0;
    bool first = true;
    while (at < length) {
      // The strings lie end to end with a zero after each: "ls", "-l" take 6 bytes and give
      // ["ls","-l"]. An empty string has length 0 but still moves the position by one, so it is
      // kept as "". The bound covers a last string without its zero.
      const std::size_t part = strnlen(from + at, length - at);
      if (!first) out.put(',');
      out.quoted(std::string_view(from + at, part));
      first = false;
      at += part + 1;
    }
    out.put(']');
  }

  void list_of(unsigned which) {
    out.put('[');
    bool first = true;
    for (unsigned i = 0; i < r.nfd && i < NFD; ++i) {
      if (r.fd[i].role != which) continue;
      if (!first) out.put(',');
      fd(r.fd[i]);
      first = false;
    }
    out.put(']');
  }

  void more() {
    out.put('[');
    const auto* list = reinterpret_cast<const fd_obj*>(r.s1);
    // Here s1 holds descriptors, not text. Sixteen of them at 32 bytes each take 512 of its 1024
    // bytes.
    for (unsigned i = 0; i < r.nmore && i < 16; ++i) {
      if (i) out.put(',');
      fd(list[i]);
    }
    out.put(']');
  }

  void key(std::string_view name) {
    out.put(' ');
    out.put(name);
    out.put('=');
  }

  // Tries the most telling form first: a decoded descriptor, then captured text, then the lists
  // that stand for a pointer, and last the bare value. A case that does not apply falls through,
  // so each argument still gets exactly one form.
  void argument(unsigned i) {
    const int nr = r.nr;
    if (const fd_obj* o = role(ROLE_ARG0 + i)) {
      fd(*o);
      return;
    }
    // A successful exec's path and argv are the new program's, told with it.
    const bool loaded = call->text == calls::Text::exec && r.ret == 0;
    if (call->text_arg == static_cast<int>(i) && call->text != calls::Text::none && !loaded) {
      // A failed call that moves bytes and captured none has nothing to quote, so its buffer's
      // address is written instead. A read that returned 0 still shows "", and a path argument is
      // quoted even when empty.
      if (r.len0 || call->text != calls::Text::bytes || r.ret >= 0) {
        out.quoted(s0(), r.trunc0 != 0);
        return;
      }
    }
    // The argument is a pointer to an array the kernel fills on success, so the new ends are shown
    // in its place; after a failure the address is written.
    if ((nr == __NR_pipe || nr == __NR_pipe2) && i == 0 && r.ret == 0) {
      list_of(ROLE_LIST);
      return;
    }
    if (nr == __NR_socketpair && i == 3 && r.ret == 0) {
      list_of(ROLE_LIST);
      return;
    }
    if ((nr == __NR_execve && i == 1) || (nr == __NR_execveat && i == 2)) {
      // A failed exec carries its argv in its own s1. After a success exec() writes the argv from
      // the stored record, and here the pointer is written.
      if (r.ret < 0 && r.type == REC_CALL) {
        strings(r.s1, r.len1);
        return;
      }
    }
    integer(r.args[i]);
  }

  // The slots of extra mean something different for each call, so each case reads its own. Where a
  // value might not have been captured, a return value, a flag slot or a nonzero test guards it.
  void extras() {
    const int nr = r.nr;
    const auto* e = r.extra;
    switch (nr) {
      case __NR_readv:
      case __NR_writev:
      case __NR_preadv:
      case __NR_pwritev:
      case __NR_preadv2:
      case __NR_pwritev2:
      case __NR_vmsplice:
      case __NR_sendmsg:
      case __NR_recvmsg:
      case __NR_sendmmsg:
      case __NR_recvmmsg: {
        const bool message =
            nr == __NR_sendmsg || nr == __NR_recvmsg || nr == __NR_sendmmsg || nr == __NR_recvmmsg;
        if (r.type != REC_CALL) break;
        key("iov");
        out.put('[');
        // For a message call slots 1 to 3 hold lengths, as slot 4 and slot 5 are used below; the
        // other calls have lengths in slots 1 to 4. Slot 0 is the full count: a readv of 6 buffers
        // lists four lengths and then ",...".
        const std::uint64_t count = std::min<std::uint64_t>(e[0], message ? 3 : 4);
        for (std::uint64_t i = 0; i < count; ++i) {
          if (i) out.put(',');
          out.number(static_cast<std::int64_t>(e[1 + i]));
        }
        if (e[0] > count) out.put(",...");
        out.put(']');
        key("data");
        out.quoted(s0(), r.trunc0 != 0);
        if (message) {
          key("msg_flags");
          // One slot packs two values, the flags in the low 32 bits and the control length in the
          // high ones: 0x1400000040 gives 0x40 and 20.
          out.hex(e[4] & 0xffffffff);
          key("controllen");
          out.number(static_cast<std::int64_t>(e[4] >> 32));
          if (r.nmore) {
            key("rights");
            more();
          }
          if (nr == __NR_sendmmsg || nr == __NR_recvmmsg) {
            key("msg_len");
            out.number(static_cast<std::int64_t>(e[5]));
          }
        }
        break;
      }
      case __NR_openat2:
        key("how");
        out.put('[');
        out.hex(e[0]);
        out.put(',');
        out.hex(e[1]);
        out.put(',');
        out.hex(e[2]);
        out.put(']');
        break;
      case __NR_newfstatat:
        if (r.ret == 0 && e[0]) {
          key("st_mode");
          out.hex(e[0]);
        }
        break;
      case __NR_ioctl:
        // The kernel takes the request as a 32-bit number, so the upper half of the register is
        // ignored.
        if ((r.args[1] & 0xffffffff) == 0x5421) {
          key("on");
          out.number(static_cast<std::int64_t>(e[0]));
        }
        break;
      case __NR_chdir:
      case __NR_fchdir:
        if (r.ret == 0 && r.len1) {
          key("cwd");
          out.quoted(joined_path(r.s1, r.len1, r.trunc1 != 0));
        }
        break;
      case __NR_clone:
        if (const fd_obj* o = role(ROLE_LIST)) {
          key("pidfd");
          fd(*o);
        }
        break;
      case __NR_clone3:
        key("flags");
        out.hex(e[0]);
        key("exit_signal");
        out.number(static_cast<std::int64_t>(e[1]));
        key("stack");
        out.hex(e[2]);
        key("stack_size");
        out.hex(e[3]);
        key("tls");
        out.hex(e[4]);
        key("child_tid");
        out.hex(e[5]);
        if (const fd_obj* o = role(ROLE_LIST)) {
          key("pidfd");
          fd(*o);
        }
        break;
      case __NR_dup2:
      case __NR_dup3:
        // A target that was not open had nothing to replace, so the key is left out.
        if (const fd_obj* o = role(ROLE_BEFORE); o && o->kind != K_NONE) {
          key("replaced");
          fd(*o);
        }
        break;
      case __NR_wait4:
        // Slot 1 tells whether a status was captured. Testing the status itself would hide a child
        // that exited with 0.
        if (e[1]) {
          key("status");
          out.hex(e[0]);
        }
        break;
      case __NR_waitid:
        if (e[5]) {
          key("si");
          out.put('[');
          for (int i = 0; i < 5; ++i) {
            if (i) out.put(',');
            out.number(static_cast<std::int32_t>(e[i]));
          }
          out.put(']');
        }
        break;
      case __NR_rt_sigaction:
        // Bit 1 of slot 2 says that the new action was captured, bit 2 the old one; a value of 3
        // writes both. Each is four 8-byte words, so the old one starts at byte 32 of s0.
        for (const unsigned which : {1u, 2u}) {
          if (!(e[2] & which)) continue;
          key(which == 1 ? "act" : "old");
          std::uint64_t words[4];
          std::memcpy(words, r.s0 + (which == 1 ? 0 : 32), sizeof(words));
          out.put('[');
          for (int i = 0; i < 4; ++i) {
            if (i) out.put(',');
            out.hex(words[i]);
          }
          out.put(']');
        }
        break;
      case __NR_rt_sigprocmask:
        if (e[1]) {
          key("set");
          out.hex(e[0]);
        }
        if (e[3]) {
          key("old");
          out.hex(e[2]);
        }
        break;
      case __NR_fstat:
        if (r.ret == 0 && e[0]) {
          key("st_mode");
          out.hex(e[0]);
        }
        break;
      case __NR_execve:
      case __NR_execveat:
        if (r.type == REC_CALL && r.ret < 0) {
          key("envc");
          out.number(static_cast<std::int64_t>(e[2]));
        }
        // Returns at once for a failed call, so envc is not written twice.
        exec();
        break;
      default:
        break;
    }
    // With no text argument to claim them, bytes in s0 beside an anonymous-inode result are that
    // object's name.
    if (r.type == REC_CALL && r.ret >= 0 && r.len0 && call->text == calls::Text::none &&
        role(ROLE_RESULT) && role(ROLE_RESULT)->kind == K_ANON) {
      key("name");
      out.quoted(s0());
    }
  }

  void exec() {
    if (r.type != REC_CALL || r.ret != 0) return;
    const auto found = paths.execs.find(r.pid);
    // Without a stored exec record the line simply lacks these keys.
    if (found == paths.execs.end()) return;
    const record& loaded = found->second;
    key("file");
    out.quoted(std::string_view(loaded.s0, std::min<std::size_t>(loaded.len0, S0)),
               loaded.trunc0 != 0);
    key("argv");
    strings(loaded.s1, std::min<std::size_t>(loaded.len1, S1));
    if (loaded.trunc1) out.put("...");
    key("envc");
    out.number(static_cast<std::int64_t>(loaded.extra[1]));
    if (loaded.extra[0] != loaded.tid) {
      key("old");
      out.number(static_cast<std::int64_t>(loaded.extra[0]));
    }
    // Must come last, as loaded refers into this entry. Removing it also keeps a later exec of the
    // same process from picking up old values.
    paths.execs.erase(found);
  }

  void result() {
    out.put(" = ");
    if (r.type == REC_BEGUN || (call->interest & I_NO_RETURN)) {
      out.put('?');
      return;
    }
    // Linux returns errors as -4095 to -1; a value further below zero is a real result and goes on
    // to the code below. A return of -2 is written as "-2 ENOENT".
    if (r.ret < 0 && r.ret >= -4095) {
      const int number = static_cast<int>(-r.ret);
      out.number(r.ret);
      const std::string_view name = errno_name(number);
      if (!name.empty()) {
        out.put(' ');
        out.put(name);
      }
      return;
    }
    if (const fd_obj* o = role(ROLE_RESULT)) {
      fd_obj made = *o;
      if ((made.kind != K_NONE) && r.len1 && has_path(made.kind) &&
          (call->text == calls::Text::path)) {
        std::string path = joined_path(r.s1, r.len1, r.trunc1 != 0);
        // An open's path replaces an older one, since an inode number can be reused or reached by
        // another name. It has to be stored before fd(made), which finds the path through this
        // table.
        paths.known[std::make_pair(made.dev, made.ino)] = path;
      }
      fd(made);
      return;
    }
    integer(static_cast<std::uint64_t>(r.ret));
  }
};

// Starts a line with time, process and thread. The kind brings its own trailing space or "=", so
// the caller can go straight on.
void head(Out& out, const record& r, std::string_view kind) {
  out.time(r.start);
  out.put(' ');
  out.number(r.pid);
  out.put(' ');
  out.number(r.tid);
  out.put(' ');
  out.put(kind);
}

}  // namespace

void write(Out& out, const record& r, Paths& paths) {
  switch (r.type) {
    case REC_EXEC:
      // Produces no line: the record waits under its process id until exec() takes it for the
      // execve's own line.
      paths.execs[r.pid] = r;
      return;
    case REC_SIGNAL:
      head(out, r, "signal ");
      out.number(r.nr);
      out.put(" code=");
      out.number(static_cast<std::int32_t>(r.extra[0]));
      out.put(" pid=");
      out.number(static_cast<std::int32_t>(r.extra[1]));
      out.put(" uid=");
      out.number(static_cast<std::int32_t>(r.extra[2]));
      out.put(" status=");
      out.number(static_cast<std::int32_t>(r.extra[3]));
      out.put(" handler=");
      out.hex(r.extra[4]);
      out.put('\n');
      return;
    case REC_EXIT:
      head(out, r, "exit status=");
      // Keeps the low 32 bits, so that a negative value is not written with sixteen hex digits.
      out.hex(static_cast<std::uint64_t>(r.ret) & 0xffffffff);
      out.put(" group=");
      out.number(static_cast<std::int64_t>(r.extra[0]));
      out.put('\n');
      return;
    case REC_CALL:
    case REC_BEGUN:
      break;
    default:
      return;
  }
  const calls::Call* call = calls::find(r.nr);
  // A call missing from the table is still written, with its number and raw return but no
  // arguments, as nothing says how many it takes.
  if (call == nullptr) {
    head(out, r, r.type == REC_CALL ? "call " : "begun ");
    out.put("syscall_");
    out.number(r.nr);
    if (r.type == REC_CALL) {
      out.put(" = ");
      out.number(r.ret);
    } else {
      out.put(" = ?");
    }
    out.put('\n');
    return;
  }
  Writing w{out, r, paths, call};
  head(out, r, r.type == REC_CALL ? "call " : "begun ");
  out.put(call->name);
  for (unsigned i = 0; i < call->args && i < 6; ++i) {
    out.put(' ');
    w.argument(i);
  }
  w.extras();
  if (r.type == REC_BEGUN && r.state) {
    out.put(" state=");
    out.put(static_cast<char>(r.state));
    if (r.len1) {
      out.put(" wchan=");
      out.quoted(std::string_view(r.s1, std::min<std::size_t>(r.len1, S1)));
    }
  }
  // Follows the arguments, so a path learnt from this call's result first serves the records after
  // it.
  w.result();
  // A call that never returned has no duration to give.
  if (r.type == REC_CALL && !(call->interest & I_NO_RETURN)) {
    out.put(" took=");
    out.time(r.end - r.start);
  }
  out.put('\n');
}

void write_given(Out& out, int fd, const fd_obj& object_of, std::string_view path,
                 std::string_view mode, int shares) {
  out.put("given ");
  // The copy lets the line carry the caller's descriptor number while the object passed in stays
  // as it was.
  fd_obj o = object_of;
  o.fd = fd;
  object(out, o, path);
  out.put(" mode=");
  out.put(mode);
  out.put(" shares=");
  // A negative number means that there is none to name and is written as "-"; 0 is a valid one and
  // is printed.
  if (shares < 0) {
    out.put('-');
  } else {
    out.number(shares);
  }
  out.put('\n');
}

}  // namespace text

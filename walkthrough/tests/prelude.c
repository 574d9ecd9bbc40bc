/* The helpers every program that programs.py makes begins with. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wunused-function" /* not every program uses every helper */

static char buf[1 << 17];
static char *self;

/* A result other than the one worked out beforehand: said on standard error
   (the trace shows it, wherever that leads now), and this process ends. */
static void wrong(const char *call, long got, int line)
{
  dprintf(2, "check failed at line %d: %s = %ld (%s)\n", line, call, got, strerror(errno));
  _exit(99);
}

static void is(long got, long want, const char *call, int line)
{
  if (got != want)
    wrong(call, got, line);
}

static void fails(long got, int err, const char *call, int line)
{
  if (got != -1 || errno != err)
    wrong(call, got, line);
}
#define IS(call, want) is((long)(call), (want), #call, __LINE__)
#define FAILS(call, err) fails((long)(call), (err), #call, __LINE__)

static void make_pipe(int flags, int r, int w, int line)
{
  int p[2];
  is(pipe2(p, flags), 0, "pipe2", line);
  is(p[0], r, "pipe2's reading end", line);
  is(p[1], w, "pipe2's writing end", line);
}
#define PIPE(flags, r, w) make_pipe((flags), (r), (w), __LINE__)

static void make_pair(int type, int a, int b, int line)
{
  int s[2];
  is(socketpair(AF_UNIX, type, 0, s), 0, "socketpair", line);
  is(s[0], a, "socketpair's first end", line);
  is(s[1], b, "socketpair's second end", line);
}
#define PAIR(type, a, b) make_pair((type), (a), (b), __LINE__)

/* One byte that carries descriptor a, and b unless it is -1 (SCM_RIGHTS). */
static void send_fds(int sock, int a, int b, int line)
{
  int fds[2] = {a, b};
  size_t n = b < 0 ? 1 : 2;
  char control[CMSG_SPACE(sizeof fds)];
  struct iovec data = {buf, 1};
  struct msghdr m = {.msg_iov = &data, .msg_iovlen = 1, .msg_control = control,
                     .msg_controllen = CMSG_SPACE(n * sizeof(int))};
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(n * sizeof(int));
  memcpy(CMSG_DATA(c), fds, n * sizeof(int));
  is(sendmsg(sock, &m, 0), 1, "sendmsg", line);
}
#define SEND(sock, a, b) send_fds((sock), (a), (b), __LINE__)

static void recv_fds(int sock, int flags, int a, int b, int line)
{
  int fds[2] = {-1, -1};
  char control[CMSG_SPACE(sizeof fds)];
  struct iovec data = {buf, 1};
  struct msghdr m = {.msg_iov = &data, .msg_iovlen = 1, .msg_control = control,
                     .msg_controllen = sizeof control};
  is(recvmsg(sock, &m, flags), 1, "recvmsg", line);
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  if (c)
    memcpy(fds, CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
  is(fds[0], a, "the first descriptor received", line);
  is(fds[1], b, "the second descriptor received", line);
}
#define RECV(sock, flags, a, b) recv_fds((sock), (flags), (a), (b), __LINE__)

static void on_go(int sig)
{
  (void)sig;
}

static void setup(void)
{
  struct sigaction go = {.sa_handler = on_go};
  sigset_t usr1;
  signal(SIGPIPE, SIG_IGN); /* a write with no reader fails with EPIPE */
  sigaction(SIGUSR1, &go, 0);
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, 0);
}

/* Until the harness has seen every other process and thread wait in its
   last call: it sends SIGUSR1 then. */
static void barrier(void)
{
  sigset_t none;
  sigemptyset(&none);
  sigsuspend(&none);
}

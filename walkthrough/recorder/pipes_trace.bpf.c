// SPDX-License-Identifier: MIT
/* The kernel side of pipes-trace: the system calls of one command and its
 * descendants, with the object behind every descriptor they name or make,
 * read from the task's own file table as the call enters or returns.
 *
 * Raw tracepoints only: kprobes are not built into every kernel, and
 * fentry and LSM programs are refused on some even for root. */
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "record.h"
#include <asm/unistd_64.h>

char LICENSE[] SEC("license") = "Dual MIT/GPL";

#define PIPEFS_MAGIC 0x50495045
#define ANON_INODE_FS_MAGIC 0x09041934
#define PID_FS_MAGIC 0x50494446
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define AT_FDCWD -100
#define CLONE_PIDFD 0x1000
#define SOL_SOCKET 1
#define SCM_RIGHTS 1
#define FIONBIO 0x5421
#define PATH_PARTS 40

/* Set by the loader once the command is stopped: nothing more is recorded. */
int stopped = 0;

/* A record wakes the loader only once the ring buffer holds this much: a
 * wake-up is an interrupt sent to another CPU, which in a virtual machine
 * costs more than the rest of the record, so the loader reads the buffer
 * on a short timer and is woken early only where a burst could fill it. */
const volatile __u64 wake_at = RING_DEFAULT / 4;
#define RB_NO_WAKEUP 1
#define RB_FORCE_WAKEUP 2
#define RB_AVAIL_DATA 0

/* One bit for each thread group the map `traced` holds, by its id (pid_max
 * is at most 2^22): every call of every process on the machine passes the
 * tracepoints, and a bit costs it far less than a hash lookup. */
#define GROUP_WORDS (1 << 16)
__u64 groups[GROUP_WORDS] = {};

static __always_inline int followed(__u32 tgid)
{
	__u64 word = groups[(tgid >> 6) & (GROUP_WORDS - 1)];
	return (word >> (tgid & 63)) & 1;
}

static __always_inline void follow(__u32 tgid, int on)
{
	__u64 *word = &groups[(tgid >> 6) & (GROUP_WORDS - 1)];
	__u64 bit = 1ULL << (tgid & 63);
	if (on)
		__sync_fetch_and_or(word, bit);
	else
		__sync_fetch_and_and(word, ~bit);
}

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, RING_DEFAULT);
} events SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, 16384);
	__type(key, __u32);   /* thread group */
	__type(value, __u32); /* enum traced_state */
} traced SEC(".maps");

/* The call each thread is inside, kept with the thread itself: cheaper
 * than a hash by its id, updated at every entry and cleared at every
 * return, and it stays with a thread whose exec gives it the leader's id. */
struct {
	__uint(type, BPF_MAP_TYPE_TASK_STORAGE);
	__uint(map_flags, BPF_F_NO_PREALLOC);
	__type(key, int);
	__type(value, struct pending);
} inside SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__uint(max_entries, NR_CALLS);
	__type(key, __u32);
	__type(value, __u32); /* enum interest */
} interest SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, struct record);
} scratch SEC(".maps");

/* Records the ring buffer had no room for. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, __u64);
} lost SEC(".maps");

static __always_inline __u32 *traced_state(__u32 tgid)
{
	return bpf_map_lookup_elem(&traced, &tgid);
}

static __always_inline struct record *fresh(__u8 type)
{
	__u32 zero = 0;
	struct record *r = bpf_map_lookup_elem(&scratch, &zero);
	if (!r)
		return NULL;
	__builtin_memset(r, 0, REC_HEAD);
	r->type = type;
	return r;
}

static __always_inline void emit(struct record *r)
{
	__u64 size = REC_HEAD;
	if (r->len1 || r->nmore)
		size = REC_HEAD + S0 + (r->nmore ? r->nmore * sizeof(struct fd_obj) : r->len1);
	else if (r->len0)
		size = REC_HEAD + r->len0;
	if (size > sizeof(struct record))
		size = sizeof(struct record);
	r->size = (__u16)size;
	__u64 wake = bpf_ringbuf_query(&events, RB_AVAIL_DATA) >= wake_at ? RB_FORCE_WAKEUP
									   : RB_NO_WAKEUP;
	if (bpf_ringbuf_output(&events, r, size, wake) != 0) {
		__u32 zero = 0;
		__u64 *count = bpf_map_lookup_elem(&lost, &zero);
		if (count)
			__sync_fetch_and_add(count, 1);
	}
}

/* --- Descriptors ------------------------------------------------------------------ */

/* The helpers below that many calls share are functions of their own, not
 * inlined: the verifier's time grows with the program's length, and it is
 * paid at every start (90 ms for the inlined sys_exit program, 13 ms so). */

/* Kernel objects are read by plain loads where the verifier knows their
 * type (the current task's, and what bpf_rdonly_cast names): a helper
 * call for each field cost more than the rest of a record. */
extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym;
#define kernel_cast(pointer, type) \
	((type *)bpf_rdonly_cast((void *)(pointer), bpf_core_type_id_kernel(type)))

/* The open file behind one of the current task's descriptors. */
static __always_inline struct file *file_of(int fd)
{
	if (fd < 0)
		return NULL;
	struct fdtable *fdt = bpf_get_current_task_btf()->files->fdt;
	if (!fdt || (unsigned int)fd >= fdt->max_fds)
		return NULL;
	struct file *file = NULL;
	bpf_probe_read_kernel(&file, sizeof(file), &fdt->fd[fd]);
	return file ? kernel_cast(file, struct file) : NULL;
}

static __always_inline int is_terminal(unsigned int major)
{
	/* /dev/tty*, /dev/console and the pseudo-terminals' slaves */
	return major == 4 || major == 5 || (major >= 136 && major <= 143);
}

/* The object behind a descriptor: kind, inode, status flags. A global
 * function, which the verifier goes through once, not once for each of
 * the thirty places that call it (7 of the 17 ms it spent on sys_exit). */
__noinline int decode(int fd, __u8 role, struct fd_obj *out)
{
	if (!out)
		return 0;
	out->fd = fd;
	out->role = role;
	out->kind = K_NONE;
	struct file *file = file_of(fd);
	if (!file)
		return 0;
	struct inode *inode = file->f_inode;
	if (!inode)
		return 0;
	__u16 mode = inode->i_mode;
	struct super_block *sb = inode->i_sb;
	unsigned long magic = sb->s_magic;
	out->mode = mode;
	out->ino = inode->i_ino;
	out->dev = sb->s_dev;
	out->flags = file->f_flags;
	switch (mode & S_IFMT) {
	case S_IFIFO:
		out->kind = magic == PIPEFS_MAGIC ? K_PIPE : K_FIFO;
		break;
	case S_IFSOCK: {
		struct socket *sock = kernel_cast(file->private_data, struct socket);
		out->kind = K_SOCKET;
		out->stype = (__u8)sock->type;
		break;
	}
	case S_IFCHR: {
		unsigned int major = inode->i_rdev >> 20;
		out->major = (__u16)major;
		out->kind = is_terminal(major) ? K_TTY : K_CHR;
		break;
	}
	case S_IFBLK:
		out->kind = K_BLK;
		break;
	case S_IFDIR:
		out->kind = K_DIR;
		break;
	case S_IFLNK:
		out->kind = K_LINK;
		break;
	case S_IFREG:
		out->kind = K_FILE;
		break;
	default:
		out->kind = K_OTHER;
	}
	if (magic == ANON_INODE_FS_MAGIC || magic == PID_FS_MAGIC)
		out->kind = K_ANON;
	return 0;
}

static __always_inline void add_fd(struct record *r, int fd, __u8 role)
{
	__u8 n = r->nfd;
	if (n >= NFD)
		return;
	decode(fd, role, &r->fd[n]);
	r->nfd = n + 1;
}

/* The name of an anonymous inode ("[eventfd]"), into s0 where s0 is free. */
static __noinline void anon_name(struct record *r, int fd)
{
	struct file *file = file_of(fd);
	if (!file || r->len0)
		return;
	const unsigned char *name = file->f_path.dentry->d_name.name;
	long n = bpf_probe_read_kernel_str(r->s0, 64, name);
	if (n > 1)
		r->len0 = (__u16)(n - 1);
}

/* A path as the kernel has it, leaf first, each part ended by a NUL, in
 * s1: the loader turns it round. Mounts are crossed to the root of all. */
static __noinline void path_of(struct record *r, struct dentry *dentry, struct vfsmount *vfsmnt)
{
	struct mount *mnt = kernel_cast(container_of(vfsmnt, struct mount, mnt), struct mount);
	struct dentry *root = mnt->mnt.mnt_root;
	__u32 at = 0;
	for (int i = 0; i < PATH_PARTS; i++) {
		if (dentry == root) {
			struct mount *parent = mnt->mnt_parent;
			if (parent == mnt)
				break;
			dentry = mnt->mnt_mountpoint;
			mnt = parent;
			root = mnt->mnt.mnt_root;
			continue;
		}
		struct dentry *up = dentry->d_parent;
		if (up == dentry)
			break;
		__u32 off = at;
		if (off > S1 - 256) {
			r->trunc1 = 1;
			break;
		}
		const unsigned char *name = dentry->d_name.name;
		long n = bpf_probe_read_kernel_str(&r->s1[off], 255, name);
		if (n <= 0)
			break;
		at += (__u32)n;
		dentry = up;
	}
	r->len1 = (__u16)(at ? at : 1);
	if (!at)
		r->s1[0] = 0; /* the root itself: no part */
}

static __always_inline void path_of_fd(struct record *r, int fd)
{
	struct file *file = file_of(fd);
	if (!file)
		return;
	path_of(r, file->f_path.dentry, file->f_path.mnt);
}

static __noinline void user_string(struct record *r, const void *from)
{
	long n = bpf_probe_read_user_str(r->s0, S0, from);
	if (n > 0) {
		r->len0 = (__u16)(n - 1);
		r->trunc0 = n == S0;
	}
}

/* The bytes a read or write moved, or the first of them; not a regular
 * file's, which no one waits on, and which a build reads by the megabyte. */
static __noinline void user_bytes(struct record *r, const void *from, __s64 count)
{
	if (count <= 0 || !from)
		return;
	__u8 kind = r->fd[0].kind;
	if (r->nfd && (kind == K_FILE || kind == K_DIR || kind == K_BLK)) {
		r->trunc0 = 1;
		return;
	}
	__u32 n = count > S0 ? S0 : (__u32)count;
	if (n > S0)
		n = S0;
	if (bpf_probe_read_user(r->s0, n & (S0 - 1 + S0), from) == 0) {
		r->len0 = (__u16)n;
		r->trunc0 = count > S0;
	}
}

/* --- Calls as they enter --------------------------------------------------------- */

/* A call's six arguments, as the kernel saved the caller's registers: one
 * read of them all, not one for each. */
static __always_inline void args_of(struct pt_regs *regs, __u64 *args)
{
	struct pt_regs saved;
	if (bpf_probe_read_kernel(&saved, sizeof(saved), regs) != 0)
		__builtin_memset(&saved, 0, sizeof(saved));
	args[0] = saved.di;
	args[1] = saved.si;
	args[2] = saved.dx;
	args[3] = saved.r10;
	args[4] = saved.r8;
	args[5] = saved.r9;
}

SEC("raw_tp/sys_enter")
int BPF_PROG(pipes_enter, struct pt_regs *regs, long id)
{
	__u64 pid_tgid = bpf_get_current_pid_tgid();
	__u32 tgid = pid_tgid >> 32;
	if (!followed(tgid))
		return 0;
	__u32 *state = traced_state(tgid);
	if (!state || stopped)
		return 0;
	__u32 nr = (__u32)id;
	if (*state == T_ARMED && nr != __NR_execve && nr != __NR_execveat)
		return 0;
	__u32 *how = bpf_map_lookup_elem(&interest, &nr);
	if (!how || !(*how & I_RECORD))
		return 0;
	if (*how & I_NO_RETURN) {
		struct record *r = fresh(REC_CALL);
		if (!r)
			return 0;
		r->nr = (__s32)nr;
		r->pid = tgid;
		r->tid = (__u32)pid_tgid;
		r->start = r->end = bpf_ktime_get_ns();
		args_of(regs, r->args);
		emit(r);
		return 0;
	}
	struct pending *p = bpf_task_storage_get(&inside, bpf_get_current_task_btf(), 0,
						 BPF_LOCAL_STORAGE_GET_F_CREATE);
	if (!p)
		return 0;
	p->nr = (__s32)nr;
	p->pid = tgid;
	p->start = bpf_ktime_get_ns();
	args_of(regs, p->args);
	p->before.fd = -1;
	if (*how & I_FD0_BEFORE)
		decode((int)p->args[0], ROLE_ARG0, &p->before);
	else if (*how & I_FD1_BEFORE)
		decode((int)p->args[1], ROLE_BEFORE, &p->before);
	p->inside = 1;
	return 0;
}

/* --- Calls as they return -------------------------------------------------------- */

static __noinline void read_ints(struct record *r, const void *from, int count, int role)
{
	int fds[2] = {-1, -1};
	if (bpf_probe_read_user(fds, sizeof(fds), from) != 0)
		return;
	for (int i = 0; i < 2 && i < count; i++)
		add_fd(r, fds[i], (__u8)role);
}

/* SCM_RIGHTS descriptors of a message, decoded from the table that holds
 * them (the sender's as it sends, the receiver's as it has received). */
static __noinline void rights(struct record *r, __u64 control, __u64 length)
{
	struct {
		__u64 len;
		__s32 level;
		__s32 type;
	} head;
	__u64 at = 0;
	for (int m = 0; m < 2; m++) {
		if (at + sizeof(head) > length)
			return;
		if (bpf_probe_read_user(&head, sizeof(head), (void *)(control + at)) != 0)
			return;
		if (head.len < sizeof(head))
			return;
		if (head.level == SOL_SOCKET && head.type == SCM_RIGHTS) {
			int fds[16];
			__u64 n = (head.len - sizeof(head)) / sizeof(int);
			if (n > 16)
				n = 16;
			__builtin_memset(fds, 0xff, sizeof(fds));
			bpf_probe_read_user(fds, sizeof(fds), (void *)(control + at + sizeof(head)));
			struct fd_obj *more = (struct fd_obj *)r->s1;
			for (int i = 0; i < 16; i++) {
				if (i >= (int)n)
					break;
				__u8 k = r->nmore;
				if (k >= 16)
					break;
				decode(fds[i], ROLE_LIST, &more[k & 15]);
				r->nmore = k + 1;
			}
		}
		at += (head.len + 7) & ~7ULL;
	}
}

struct iovec_user {
	__u64 base;
	__u64 len;
};

static __always_inline void read_iov(struct iovec_user *iov, __u64 at, __u64 count)
{
	for (int i = 0; i < 4; i++) {
		if (i >= (int)count)
			break;
		bpf_probe_read_user(&iov[i], sizeof(iov[i]), (void *)(at + i * sizeof(iov[i])));
	}
}

/* A struct msghdr: the first iov's bytes, the lengths, the descriptors passed. */
static __noinline void message(struct record *r, __u64 msg, __s64 moved, int received)
{
	struct {
		__u64 name;
		__u32 namelen;
		__u32 pad;
		__u64 iov;
		__u64 iovlen;
		__u64 control;
		__u64 controllen;
		__s32 flags;
	} m;
	if (bpf_probe_read_user(&m, sizeof(m), (void *)msg) != 0)
		return;
	struct iovec_user iov[4];
	__builtin_memset(iov, 0, sizeof(iov));
	read_iov(iov, m.iov, m.iovlen);
	r->extra[0] = m.iovlen;
	r->extra[1] = iov[0].len;
	r->extra[2] = iov[1].len;
	r->extra[3] = iov[2].len;
	r->extra[4] = (__u64)(__u32)m.flags | (m.controllen << 32);
	__s64 first = moved < (__s64)iov[0].len ? moved : (__s64)iov[0].len;
	user_bytes(r, (void *)iov[0].base, first);
	if (m.control && m.controllen)
		rights(r, m.control, m.controllen);
	(void)received;
}

static __noinline void vector(struct record *r, __u64 at, __u64 count, __s64 moved)
{
	struct iovec_user iov[4];
	__builtin_memset(iov, 0, sizeof(iov));
	read_iov(iov, at, count);
	r->extra[0] = count;
	r->extra[1] = iov[0].len;
	r->extra[2] = iov[1].len;
	r->extra[3] = iov[2].len;
	r->extra[4] = iov[3].len;
	__s64 first = moved < (__s64)iov[0].len ? moved : (__s64)iov[0].len;
	user_bytes(r, (void *)iov[0].base, first);
}

/* argv of a failed exec, whose memory is still the caller's. */
static __noinline void argv_of(struct record *r, __u64 argv)
{
	__u32 at = 0;
	for (int i = 0; i < 16; i++) {
		__u64 word = 0;
		if (bpf_probe_read_user(&word, sizeof(word), (void *)(argv + i * 8)) != 0 || !word)
			break;
		__u32 off = at;
		if (off > S1 - 128) {
			r->trunc1 = 1;
			break;
		}
		long n = bpf_probe_read_user_str(&r->s1[off], 127, (void *)word);
		if (n <= 0)
			break;
		at += (__u32)n;
	}
	r->len1 = (__u16)at;
}

/* How many entries an envp has, as strace says of it. */
static __noinline __u64 count_of(__u64 vector)
{
	__u64 n = 0;
	for (int i = 0; i < 512; i++) {
		__u64 word = 0;
		if (!vector || bpf_probe_read_user(&word, sizeof(word), (void *)(vector + i * 8)) != 0 ||
		    !word)
			break;
		n++;
	}
	return n;
}

static __always_inline void returned(struct record *r, struct pending *p,
				     __s64 ret)
{
	__u64 *a = r->args;
	int ok = ret >= 0;
	switch (p->nr) {
	case __NR_pipe:
	case __NR_pipe2:
		if (ok)
			read_ints(r, (void *)a[0], 2, ROLE_LIST);
		break;
	case __NR_socketpair:
		if (ok)
			read_ints(r, (void *)a[3], 2, ROLE_LIST);
		break;
	case __NR_open:
	case __NR_creat:
		user_string(r, (void *)a[0]);
		if (ok) {
			add_fd(r, (int)ret, ROLE_RESULT);
			path_of_fd(r, (int)ret);
		}
		break;
	case __NR_openat:
	case __NR_openat2:
		if ((int)a[0] != AT_FDCWD)
			add_fd(r, (int)a[0], ROLE_ARG0);
		user_string(r, (void *)a[1]);
		if (p->nr == __NR_openat2) {
			__u64 how[3] = {};
			bpf_probe_read_user(how, sizeof(how), (void *)a[2]);
			r->extra[0] = how[0];
			r->extra[1] = how[1];
			r->extra[2] = how[2];
		}
		if (ok) {
			add_fd(r, (int)ret, ROLE_RESULT);
			path_of_fd(r, (int)ret);
		}
		break;
	case __NR_mknodat:
	case __NR_mkdirat:
	case __NR_unlinkat:
		if ((int)a[0] != AT_FDCWD)
			add_fd(r, (int)a[0], ROLE_ARG0);
		user_string(r, (void *)a[1]);
		break;
	case __NR_mknod:
	case __NR_chdir:
		user_string(r, (void *)a[0]);
		if (p->nr == __NR_chdir && ok) {
			struct fs_struct *fs = bpf_get_current_task_btf()->fs;
			path_of(r, fs->pwd.dentry, fs->pwd.mnt);
		}
		break;
	case __NR_fchdir:
		add_fd(r, (int)a[0], ROLE_ARG0);
		if (ok) {
			struct fs_struct *fs = bpf_get_current_task_btf()->fs;
			path_of(r, fs->pwd.dentry, fs->pwd.mnt);
		}
		break;
	case __NR_newfstatat:
		if ((int)a[0] != AT_FDCWD)
			add_fd(r, (int)a[0], ROLE_ARG0);
		user_string(r, (void *)a[1]);
		if (ok) { /* "" with AT_EMPTY_PATH: what the descriptor leads to */
			__u32 st_mode = 0;
			bpf_probe_read_user(&st_mode, sizeof(st_mode), (void *)(a[2] + 24));
			r->extra[0] = st_mode;
		}
		break;
	case __NR_dup:
	case __NR_dup2:
	case __NR_dup3:
		add_fd(r, (int)a[0], ROLE_ARG0);
		if (ok)
			add_fd(r, (int)ret, ROLE_RESULT);
		if (p->before.fd >= 0 && r->nfd < NFD) {
			r->fd[r->nfd & (NFD - 1)] = p->before;
			r->nfd++;
		}
		break;
	case __NR_fcntl:
		add_fd(r, (int)a[0], ROLE_ARG0);
		if (ok && (a[1] == 0 || a[1] == 1030)) /* F_DUPFD, F_DUPFD_CLOEXEC */
			add_fd(r, (int)ret, ROLE_RESULT);
		break;
	case __NR_ioctl:
		add_fd(r, (int)a[0], ROLE_ARG0);
		if ((__u32)a[1] == FIONBIO) {
			int on = 0;
			bpf_probe_read_user(&on, sizeof(on), (void *)a[2]);
			r->extra[0] = (__u32)on;
		}
		break;
	case __NR_read:
	case __NR_pread64:
	case __NR_recvfrom:
		add_fd(r, (int)a[0], ROLE_ARG0);
		user_bytes(r, (void *)a[1], ret);
		break;
	case __NR_write:
	case __NR_pwrite64:
	case __NR_sendto:
		add_fd(r, (int)a[0], ROLE_ARG0);
		user_bytes(r, (void *)a[1], ok ? ret : (__s64)a[2]);
		break;
	case __NR_readv:
	case __NR_preadv:
	case __NR_preadv2:
		add_fd(r, (int)a[0], ROLE_ARG0);
		vector(r, a[1], a[2], ret);
		break;
	case __NR_writev:
	case __NR_pwritev:
	case __NR_pwritev2:
		add_fd(r, (int)a[0], ROLE_ARG0);
		vector(r, a[1], a[2], ok ? ret : 1 << 30);
		break;
	case __NR_sendmsg:
	case __NR_recvmsg:
		add_fd(r, (int)a[0], ROLE_ARG0);
		message(r, a[1], ok ? ret : 0, p->nr == __NR_recvmsg);
		break;
	case __NR_sendmmsg:
	case __NR_recvmmsg:
		/* The first message of the vector: its header comes first. */
		add_fd(r, (int)a[0], ROLE_ARG0);
		if (ok && ret > 0) {
			__u32 len = 0;
			bpf_probe_read_user(&len, sizeof(len), (void *)(a[1] + 56));
			r->extra[5] = len;
			message(r, a[1], len, p->nr == __NR_recvmmsg);
		}
		break;
	case __NR_splice:
	case __NR_copy_file_range:
		add_fd(r, (int)a[0], ROLE_ARG0);
		add_fd(r, (int)a[2], ROLE_ARG0 + 2);
		break;
	case __NR_tee:
	case __NR_sendfile:
		add_fd(r, (int)a[0], ROLE_ARG0);
		add_fd(r, (int)a[1], ROLE_ARG0 + 1);
		break;
	case __NR_vmsplice:
		add_fd(r, (int)a[0], ROLE_ARG0);
		vector(r, a[1], a[2], ret);
		break;
	case __NR_close:
		if (p->before.fd >= 0)
			r->fd[0] = p->before, r->nfd = 1;
		break;
	case __NR_clone:
		if (ok && (a[0] & CLONE_PIDFD))
			read_ints(r, (void *)a[2], 1, ROLE_LIST);
		break;
	case __NR_clone3: {
		__u64 args[8] = {};
		bpf_probe_read_user(args, sizeof(args), (void *)a[0]);
		r->extra[0] = args[0]; /* flags */
		r->extra[1] = args[4]; /* exit_signal */
		r->extra[2] = args[5]; /* stack */
		r->extra[3] = args[6]; /* stack_size */
		r->extra[4] = args[7]; /* tls */
		r->extra[5] = args[2]; /* child_tid */
		if (ok && (args[0] & CLONE_PIDFD))
			read_ints(r, (void *)args[1], 1, ROLE_LIST);
		break;
	}
	case __NR_execve:
	case __NR_execveat:
		/* A successful exec is told by sched_process_exec, the new
		 * program's own memory; a failed one's arguments are still here. */
		if (!ok) {
			int at = p->nr == __NR_execveat;
			if (at && (int)a[0] != AT_FDCWD)
				add_fd(r, (int)a[0], ROLE_ARG0);
			user_string(r, (void *)a[at]);
			argv_of(r, a[at + 1]);
			r->extra[2] = count_of(a[at + 2]);
		}
		break;
	case __NR_wait4: {
		int status = 0;
		if (ok && a[1] && bpf_probe_read_user(&status, sizeof(status), (void *)a[1]) == 0)
			r->extra[0] = (__u32)status, r->extra[1] = 1;
		break;
	}
	case __NR_waitid: {
		int info[7] = {};
		if (ok && a[2] && bpf_probe_read_user(info, sizeof(info), (void *)a[2]) == 0) {
			r->extra[0] = (__u32)info[0]; /* si_signo */
			r->extra[1] = (__u32)info[2]; /* si_code */
			r->extra[2] = (__u32)info[4]; /* si_pid */
			r->extra[3] = (__u32)info[5]; /* si_uid */
			r->extra[4] = (__u32)info[6]; /* si_status */
			r->extra[5] = 1;
		}
		break;
	}
	case __NR_rt_sigaction: {
		/* The new action and the old, whole: handler, flags, restorer, mask. */
		if (a[1] && bpf_probe_read_user(r->s0, 32, (void *)a[1]) == 0)
			r->extra[2] |= 1;
		if (ok && a[2] && bpf_probe_read_user(&r->s0[32], 32, (void *)a[2]) == 0)
			r->extra[2] |= 2;
		r->len0 = 64;
		break;
	}
	case __NR_rt_sigprocmask: {
		__u64 set = 0;
		if (a[1] && bpf_probe_read_user(&set, sizeof(set), (void *)a[1]) == 0)
			r->extra[0] = set, r->extra[1] = 1;
		if (ok && a[2] && bpf_probe_read_user(&set, sizeof(set), (void *)a[2]) == 0)
			r->extra[2] = set, r->extra[3] = 1;
		break;
	}
	case __NR_fstat: {
		__u32 st_mode = 0;
		add_fd(r, (int)a[0], ROLE_ARG0);
		if (ok && bpf_probe_read_user(&st_mode, sizeof(st_mode), (void *)(a[1] + 24)) == 0)
			r->extra[0] = st_mode;
		break;
	}
	case __NR_kill:
	case __NR_tkill:
	case __NR_tgkill:
	case __NR_unshare:
	case __NR_close_range:
	case __NR_fork:
	case __NR_vfork:
	case __NR_restart_syscall:
	case __NR_rt_sigreturn:
	case __NR_nanosleep:
	case __NR_clock_nanosleep:
	case __NR_pause:
	case __NR_rt_sigsuspend:
	case __NR_rt_sigtimedwait:
	case __NR_poll:
	case __NR_ppoll:
	case __NR_select:
	case __NR_pselect6:
		break;
	case __NR_pidfd_open:
	case __NR_pidfd_getfd:
	case __NR_socket:
	case __NR_accept:
	case __NR_accept4:
	case __NR_eventfd2:
	case __NR_epoll_create1:
	case __NR_signalfd4:
	case __NR_timerfd_create:
	case __NR_memfd_create:
		if (p->nr == __NR_pidfd_getfd || p->nr == __NR_accept || p->nr == __NR_accept4)
			add_fd(r, (int)a[0], ROLE_ARG0);
		if (ok) {
			add_fd(r, (int)ret, ROLE_RESULT);
			anon_name(r, (int)ret);
		}
		break;
	default:
		/* Calls whose first argument is a descriptor. */
		add_fd(r, (int)a[0], ROLE_ARG0);
	}
}

SEC("raw_tp/sys_exit")
int BPF_PROG(pipes_leave, struct pt_regs *regs, long ret)
{
	__u64 pid_tgid = bpf_get_current_pid_tgid();
	__u32 tid = (__u32)pid_tgid;
	if (!followed(pid_tgid >> 32))
		return 0;
	struct pending *p = bpf_task_storage_get(&inside, bpf_get_current_task_btf(), 0, 0);
	if (!p || !p->inside)
		return 0;
	if (stopped)
		return 0; /* left as it is: at the stop, what it sleeps in */
	p->inside = 0;
	struct record *r = fresh(REC_CALL);
	if (!r)
		return 0;
	r->nr = p->nr;
	r->pid = pid_tgid >> 32;
	r->tid = tid;
	r->start = p->start;
	r->end = bpf_ktime_get_ns();
	r->ret = ret;
	for (int i = 0; i < 6; i++)
		r->args[i] = p->args[i];
	returned(r, p, ret);
	emit(r);
	return 0;
}

/* --- Processes --------------------------------------------------------------------- */

SEC("raw_tp/sched_process_fork")
int BPF_PROG(pipes_fork, struct task_struct *parent, struct task_struct *child)
{
	__u32 parent_tgid = BPF_CORE_READ(parent, tgid);
	if (!followed(parent_tgid))
		return 0;
	__u32 *state = traced_state(parent_tgid);
	if (!state || *state != T_RECORDING)
		return 0;
	__u32 tgid = BPF_CORE_READ(child, tgid);
	__u32 recording = T_RECORDING;
	bpf_map_update_elem(&traced, &tgid, &recording, BPF_NOEXIST);
	follow(tgid, 1);
	return 0;
}

SEC("raw_tp/sched_process_exec")
int BPF_PROG(pipes_exec, struct task_struct *task, pid_t old_pid, struct linux_binprm *bprm)
{
	__u32 tgid = BPF_CORE_READ(task, tgid);
	__u32 *state = traced_state(tgid);
	if (!state || stopped)
		return 0;
	*state = T_RECORDING;
	__u32 tid = BPF_CORE_READ(task, pid);
	struct record *r = fresh(REC_EXEC);
	if (!r)
		return 0;
	r->pid = tgid;
	r->tid = tid;
	r->start = r->end = bpf_ktime_get_ns();
	r->extra[0] = (__u32)old_pid;
	r->extra[1] = (__u32)BPF_CORE_READ(bprm, envc);
	const char *filename = BPF_CORE_READ(bprm, filename);
	long n = bpf_probe_read_kernel_str(r->s0, S0, filename);
	if (n > 0)
		r->len0 = (__u16)(n - 1), r->trunc0 = n == S0;
	/* The new program's argv, just copied onto its stack. */
	struct mm_struct *mm = BPF_CORE_READ(task, mm);
	__u64 from = BPF_CORE_READ(mm, arg_start);
	__u64 to = BPF_CORE_READ(mm, arg_end);
	__u64 size = to > from ? to - from : 0;
	if (size > S1 - 1) {
		size = S1 - 1;
		r->trunc1 = 1;
	}
	if (size && bpf_probe_read_user(r->s1, size & (S1 - 1), (void *)from) == 0)
		r->len1 = (__u16)size;
	emit(r);
	return 0;
}

SEC("raw_tp/sched_process_exit")
int BPF_PROG(pipes_exit, struct task_struct *task, bool group_dead)
{
	__u32 tgid = BPF_CORE_READ(task, tgid);
	__u32 *state = traced_state(tgid);
	if (!state)
		return 0;
	__u32 tid = BPF_CORE_READ(task, pid);
	if (stopped) {
		if (group_dead) {
			bpf_map_delete_elem(&traced, &tgid);
			follow(tgid, 0);
		}
		return 0;
	}
	int recording = *state == T_RECORDING;
	/* The task that ends is the current one. */
	struct pending *p = bpf_task_storage_get(&inside, bpf_get_current_task_btf(), 0, 0);
	if (p && p->inside && recording) {
		/* It ends inside a call, which never returns. */
		struct record *r = fresh(REC_BEGUN);
		if (r) {
			r->nr = p->nr;
			r->pid = tgid;
			r->tid = tid;
			r->start = p->start;
			r->end = bpf_ktime_get_ns();
			for (int i = 0; i < 6; i++)
				r->args[i] = p->args[i];
			if (p->before.fd >= 0)
				r->fd[0] = p->before, r->nfd = 1;
			emit(r);
		}
	}
	if (p)
		p->inside = 0;
	struct record *r = fresh(REC_EXIT);
	if (r) {
		r->pid = tgid;
		r->tid = tid;
		r->start = r->end = bpf_ktime_get_ns();
		r->ret = BPF_CORE_READ(task, exit_code);
		r->extra[0] = group_dead;
		emit(r);
	}
	if (group_dead) {
		bpf_map_delete_elem(&traced, &tgid);
		follow(tgid, 0);
	}
	return 0;
}

SEC("raw_tp/signal_deliver")
int BPF_PROG(pipes_signal, int sig, struct kernel_siginfo *info, struct k_sigaction *ka)
{
	__u64 pid_tgid = bpf_get_current_pid_tgid();
	__u32 tgid = pid_tgid >> 32;
	if (!followed(tgid))
		return 0;
	__u32 *state = traced_state(tgid);
	if (!state || *state != T_RECORDING || stopped)
		return 0;
	struct record *r = fresh(REC_SIGNAL);
	if (!r)
		return 0;
	r->nr = sig;
	r->pid = tgid;
	r->tid = (__u32)pid_tgid;
	r->start = r->end = bpf_ktime_get_ns();
	if (info) {
		int raw[7] = {};
		bpf_probe_read_kernel(raw, sizeof(raw), info);
		r->extra[0] = (__u32)raw[2]; /* si_code */
		r->extra[1] = (__u32)raw[4]; /* si_pid */
		r->extra[2] = (__u32)raw[5]; /* si_uid */
		r->extra[3] = (__u32)raw[6]; /* si_status */
	}
	r->extra[4] = (__u64)BPF_CORE_READ(ka, sa.sa_handler);
	r->extra[5] = 1;
	emit(r);
	return 0;
}

/* What the BPF program hands its loader through the ring buffer: one
 * record for each call that returned, each call that never will, each
 * signal delivered, each exec and each end of a task. Shared by the BPF C
 * and the C++ loader, so only fixed-size integer types. */
#ifndef PIPES_TRACE_RECORD_H
#define PIPES_TRACE_RECORD_H

enum record_type {
	REC_CALL = 1,  /* a call that returned */
	REC_BEGUN = 2, /* a call its task never returned from: it ended inside it */
	REC_SIGNAL = 3,
	REC_EXIT = 4,
	REC_EXEC = 5, /* the program an exec loaded: merged into its execve */
};

/* What a descriptor leads to, as the kernel's own objects say. */
enum object_kind {
	K_NONE = 0, /* not open */
	K_PIPE,
	K_FIFO,
	K_SOCKET,
	K_FILE,
	K_DIR,
	K_TTY,
	K_CHR,
	K_BLK,
	K_ANON, /* an anonymous inode: pidfd, eventfd, epoll... */
	K_LINK,
	K_OTHER,
};

/* Which of a call's values a decoded descriptor is. */
enum fd_role {
	ROLE_ARG0 = 0, /* ...ROLE_ARG0 + 5: that argument */
	ROLE_RESULT = 6,
	ROLE_LIST = 7,   /* the ends of a new pipe or socket pair, a pidfd handed back */
	ROLE_BEFORE = 8, /* what the second argument was before the call (dup2's target) */
};

struct fd_obj {
	__s32 fd;
	__u8 kind;  /* enum object_kind */
	__u8 stype; /* a socket's type: SOCK_STREAM... */
	__u8 role;  /* enum fd_role */
	__u8 name_len;
	__u32 flags; /* the open file's status flags (O_DIRECT, O_NONBLOCK, the access mode) */
	__u16 mode;  /* the inode's type and permissions */
	__u16 major;
	__u32 dev;
	__u64 ino;
};

#define NFD 4
#define S0 256  /* a path argument, the bytes a read or write moved, an exec's file */
#define S1 1024 /* a path the kernel resolved, leaf first; an exec's argv; more descriptors */
#define MORE_FDS (S1 / sizeof(struct fd_obj))
#define RING_DEFAULT (64u << 20)

/* The bytes a record takes in the ring buffer: its head, then s0 or s1 as used. */
#define REC_HEAD 272

struct record {
	__u16 size;
	__u8 type; /* enum record_type */
	__u8 nfd;
	__s32 nr; /* the call's number (x86-64); the signal's for REC_SIGNAL */
	__u32 pid; /* the thread group */
	__u32 tid;
	__u16 len0;   /* bytes in s0 */
	__u16 len1;   /* bytes in s1 */
	__u8 trunc0;  /* s0 was cut short */
	__u8 trunc1;  /* s1 was cut short */
	__u8 nmore;   /* descriptors in s1 in place of text */
	__u8 state;   /* REC_BEGUN at the stop: the task's state letter */
	__u64 start;  /* ns, CLOCK_MONOTONIC */
	__u64 end;
	__s64 ret;
	__u64 args[6];
	__u64 extra[6]; /* what the call wrote back: a status, a handler, the iov lengths... */
	struct fd_obj fd[NFD];
	char s0[S0];
	char s1[S1];
};

/* A call begun and not yet returned, by thread: at the stop, what each
 * task still sleeps in. */
struct pending {
	__s32 nr;
	__u32 pid;
	__u64 start;
	__u64 args[6];
	struct fd_obj before; /* a descriptor the call takes away: close's, dup2's target */
};

/* What the loader asks for each call number. */
enum interest {
	I_RECORD = 1,
	I_FD0_BEFORE = 2, /* the first argument is gone at the return: decode it at entry */
	I_FD1_BEFORE = 4, /* the second argument is replaced: decode what it was at entry */
	I_NO_RETURN = 8,  /* exit, exit_group: recorded at entry, never returns */
};

#define NR_CALLS 512

/* The traced thread groups' states. */
enum traced_state {
	T_ARMED = 1,     /* the command, before its exec: only its execve is recorded */
	T_RECORDING = 2,
};

#endif

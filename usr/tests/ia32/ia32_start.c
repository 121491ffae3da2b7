/* A static i386 program, started by exec as any 32-bit program is: it
 * checks the state it starts in (registers, selectors, the stack's
 * alignment and place, the auxiliary vector's values) and prints what the
 * starting program must compare: its arguments, environment, the types
 * of its auxiliary vector in order and a few facts. Each failed check
 * prints "FAIL: ..."; the exit status is the number of failures.
 *
 * Built freestanding (no C library exists for it here): system calls go
 * through INT 0x80, or through the vDSO's __kernel_vsyscall where the
 * check is about that entry. */
#include "ia32_lib.h"

/* The registers _start found, stored before anything changed them. */
struct entry_state {
	u32 ax, bx, cx, dx, si, di, bp, sp, flags;
	u32 cs, ss, ds, es, fs, gs;
};
struct entry_state entry;
/* Written before the crash of "--crash", for the core file. */
volatile char ia32_core_marker[32] = "ia32-core-marker";

extern char __ehdr_start[];
void _start(void);
void ia32_main(u32 *sp);

asm(".text\n"
    ".globl _start\n"
    "_start:\n"
    "	mov %eax, entry\n"
    "	mov %ebx, entry+4\n"
    "	mov %ecx, entry+8\n"
    "	mov %edx, entry+12\n"
    "	mov %esi, entry+16\n"
    "	mov %edi, entry+20\n"
    "	mov %ebp, entry+24\n"
    "	mov %esp, entry+28\n"
    "	pushf\n"
    "	popl entry+32\n"
    "	movl %cs, %eax\n	mov %eax, entry+36\n"
    "	movl %ss, %eax\n	mov %eax, entry+40\n"
    "	movl %ds, %eax\n	mov %eax, entry+44\n"
    "	movl %es, %eax\n	mov %eax, entry+48\n"
    "	movl %fs, %eax\n	mov %eax, entry+52\n"
    "	movl %gs, %eax\n	mov %eax, entry+56\n"
    "	mov %esp, %eax\n"
    "	and $-16, %esp\n"
    "	sub $12, %esp\n"
    "	push %eax\n"
    "	call ia32_main\n"
    "	hlt\n");

static void check_entry(void)
{
	const struct entry_state *e = &entry;

	/* The new image starts with every general register clear: the
	 * accumulator holds exec's result, 0. */
	CHECK(!e->ax && !e->bx && !e->cx && !e->dx && !e->si && !e->di && !e->bp, "registers at entry not clear");
	CHECK((e->sp & 15) == 0, "stack at argc not 16-byte aligned");
	if ((e->flags & 0xfd7) != 0x202) {
		out_str("FAIL: flags at entry ");
		out_hex(e->flags);
		out_str(", not IF and bit 1 alone\n");
		ia32_failures++;
	}
	CHECK(e->cs == 0x23, "code selector not 0x23");
	CHECK(e->ss == 0x2b && e->ds == 0x2b && e->es == 0x2b, "data selectors not 0x2b");
	CHECK(e->fs == 0 && e->gs == 0, "fs or gs not null");
}

/* The 32-bit calls a C library's start-up and stdio reach first: memory
 * maps (mmap2, the old mmap with its record, munmap, mprotect, brk), the
 * stat64 family, pread64 with its offset split over two registers, the
 * clock with 64-bit and with 32-bit time, and vhangup. */
static void check_calls(const char *self)
{
	enum {
		NR_open = 5, NR_close = 6, NR_waitpid = 7, NR_lseek = 19, NR_clone = 120, NR_mmap = 90, NR_munmap = 91, NR_mprotect = 125,
		NR_pread64 = 180, NR_stat64 = 195, NR_lstat64 = 196, NR_fstat64 = 197, NR_clock_gettime32 = 265,
		NR_clock_getres_time32 = 266, NR_clock_gettime64 = 403,
	};
	struct {
		u32 addr, len, prot, flags, fd, offset;
	} old = {0, 4096, 3, 0x22, 0xffffffffu, 0};
	struct {
		unsigned long long dev;
		u32 pad0, ino32, mode, nlink, uid, gid;
		unsigned long long rdev;
		u32 pad3;
		long long size;
		u32 blksize;
		unsigned long long blocks;
		u32 times[6];
		unsigned long long ino;
	} __attribute__((packed)) st, lst, fst;
	struct {
		long long sec, nsec;
	} ts = {-1, -1};
	char head[4] = {0};
	u32 brk0, brk1;
	s32 fd, size;

	u8 *m = (u8 *)sys32(SYS32_mmap2, 0, 8192, 3, 0x22, 0xffffffffu, 0);
	CHECK((u32)m < 0xfffff000u && !((u32)m & 4095), "mmap2 of anonymous memory");
	if ((u32)m < 0xfffff000u) {
		m[0] = 1, m[8191] = 2;
		CHECK(sys32(NR_mprotect, (u32)m, 4096, 1, 0, 0, 0) == 0, "mprotect");
		CHECK(sys32(NR_munmap, (u32)m, 8192, 0, 0, 0, 0) == 0, "munmap");
	}
	m = (u8 *)sys32(NR_mmap, (u32)&old, 0, 0, 0, 0, 0);
	CHECK((u32)m < 0xfffff000u, "old mmap from its record");
	sys32(NR_munmap, (u32)m, 4096, 0, 0, 0, 0);
	old.offset = 4097;
	CHECK(sys32(NR_mmap, (u32)&old, 0, 0, 0, 0, 0) == -22, "old mmap of a partial-page offset not -EINVAL");

	brk0 = (u32)sys32(SYS32_brk, 0, 0, 0, 0, 0, 0);
	brk1 = (u32)sys32(SYS32_brk, brk0 + 8192, 0, 0, 0, 0, 0);
	CHECK(brk0 && brk1 == brk0 + 8192, "brk did not move");

	CHECK(sys32(NR_stat64, (u32)self, (u32)&st, 0, 0, 0, 0) == 0, "stat64");
	CHECK((st.mode & 0170000) == 0100000 && st.ino == st.ino32 && st.nlink >= 1, "stat64 record");
	fd = sys32(NR_open, (u32)self, 0, 0, 0, 0, 0);
	CHECK(fd >= 0, "open");
	CHECK(sys32(NR_fstat64, (u32)fd, (u32)&fst, 0, 0, 0, 0) == 0, "fstat64");
	size = sys32(NR_lseek, (u32)fd, 0, 2, 0, 0, 0);
	CHECK(fst.size == size && fst.ino == st.ino && fst.dev == st.dev && fst.blocks * 512 >= (u32)size,
	      "fstat64 differs from stat64 or the file's size");
	/* Offset 0, then 4 GiB: only the high register says which. */
	CHECK(sys32(NR_pread64, (u32)fd, (u32)head, 4, 0, 0, 0) == 4 && head[0] == 0x7f && head[1] == 'E',
	      "pread64 at 0");
	CHECK(sys32(NR_pread64, (u32)fd, (u32)head, 4, 0, 1, 0) == 0, "pread64 at 4 GiB did not read past the end");
	sys32(NR_close, (u32)fd, 0, 0, 0, 0, 0);
	CHECK(sys32(NR_lstat64, (u32) "/proc/self/exe", (u32)&lst, 0, 0, 0, 0) == 0 &&
		      (lst.mode & 0170000) == 0120000,
	      "lstat64 of a symbolic link not the link");
	CHECK(sys32(NR_stat64, (u32) "/proc/self/exe", (u32)&lst, 0, 0, 0, 0) == 0 && lst.ino == st.ino,
	      "stat64 through a symbolic link not its target");

	CHECK(sys32(NR_clock_gettime64, 1, (u32)&ts, 0, 0, 0, 0) == 0 && ts.sec >= 0 && ts.nsec >= 0 &&
		      ts.nsec < 1000000000,
	      "clock_gettime with 64-bit time");
	/* clone as fork does it: the child's exit status comes back. */
	s32 pid = sys32(NR_clone, 17 /* SIGCHLD */, 0, 0, 0, 0, 0), status = 0;
	if (pid == 0)
		sys32(SYS32_exit_group, 7, 0, 0, 0, 0, 0);
	CHECK(pid > 0 && sys32(NR_waitpid, (u32)pid, (u32)&status, 0, 0, 0, 0) == pid && status == 0x700,
	      "clone of a child that exits with 7");

	/* The same clock with 32-bit seconds, between two 64-bit readings (a
	 * bound in seconds would depend on how fast the host runs the clone),
	 * and its resolution. */
	s32 ts32[2] = {-1, -1}, res32[2] = {-1, -1};
	struct {
		long long sec, nsec;
	} after = {-1, -1};
	CHECK(sys32(NR_clock_gettime32, 1, (u32)ts32, 0, 0, 0, 0) == 0 &&
		      sys32(NR_clock_gettime64, 1, (u32)&after, 0, 0, 0, 0) == 0 && ts32[0] >= ts.sec &&
		      ts32[0] <= after.sec && ts32[1] >= 0 && ts32[1] < 1000000000,
	      "clock_gettime with 32-bit time");
	CHECK(sys32(NR_clock_getres_time32, 1, (u32)res32, 0, 0, 0, 0) == 0 && res32[0] == 0 && res32[1] > 0,
	      "clock_getres with 32-bit time");

	/* vhangup in a child of its own session, which has no terminal to
	 * hang up: 0 with the capability, -EPERM once the child has given up
	 * root. The exit status says which step failed. */
	enum { NR_setsid = 66, NR_vhangup = 111, NR_setuid32 = 213 };
	pid = sys32(NR_clone, 17 /* SIGCHLD */, 0, 0, 0, 0, 0);
	if (pid == 0) {
		u32 code = 0;

		if (sys32(NR_setsid, 0, 0, 0, 0, 0, 0) < 0)
			code = 1;
		else if (sys32(NR_vhangup, 0, 0, 0, 0, 0, 0) != 0)
			code = 2;
		else if (sys32(NR_setuid32, 65534, 0, 0, 0, 0, 0) != 0)
			code = 3;
		else if (sys32(NR_vhangup, 0, 0, 0, 0, 0, 0) != -1 /* EPERM */)
			code = 4;
		sys32(SYS32_exit_group, code, 0, 0, 0, 0, 0);
	}
	status = -1;
	CHECK(pid > 0 && sys32(NR_waitpid, (u32)pid, (u32)&status, 0, 0, 0, 0) == pid && status == 0,
	      "vhangup: 0 with the capability, -EPERM without");
}

/* The 32-bit numbers of the calls below. */
enum {
	NR32_restart_syscall = 0, NR32_fork = 2, NR32_read = 3, NR32_open = 5, NR32_close = 6, NR32_unlink = 10,
	NR32_nice = 34, NR32_pipe = 42, NR32_times = 43, NR32_olduname = 59, NR32_setrlimit = 75,
	NR32_old_getrlimit = 76, NR32_getrusage = 77, NR32_truncate = 92, NR32_ftruncate = 93,
	NR32_getpriority = 96, NR32_uname = 109, NR32_wait4 = 114, NR32_sysinfo = 116, NR32_llseek = 140,
	NR32_readv = 145, NR32_writev = 146, NR32_sched_rr_get_interval_time32 = 161, NR32_getrlimit = 191,
	NR32_truncate64 = 193, NR32_ftruncate64 = 194, NR32_fstat64 = 197, NR32_mq_unlink = 278,
	NR32_waitid = 284, NR32_timerfd_create = 322, NR32_timerfd_settime32 = 325,
	NR32_timerfd_gettime32 = 326, NR32_preadv = 333, NR32_pwritev = 334, NR32_prlimit64 = 340,
	NR32_clock_adjtime32 = 343, NR32_preadv2 = 378, NR32_pwritev2 = 379, NR32_clock_adjtime = 405,
	NR32_process_madvise = 440, NR32_futex_waitv = 449,
};

static long long fsize64(s32 fd)
{
	struct {
		u32 w[11];
		long long size;
		u32 rest[11];
	} __attribute__((packed)) st;

	return sys32(NR32_fstat64, (u32)fd, (u32)&st, 0, 0, 0, 0) ? -1 : st.size;
}

/* uname's three layouts, _llseek, the vector calls with 32-bit iovecs and
 * split positions, the truncate family, wait4 and waitid with 32-bit
 * records, the usage, times, sysinfo and limit records, nice, timerfd and
 * the round-robin slice with 32-bit time; and for calls with 64-bit
 * layouts, that the 32-bit table reaches them. */
static void check_more_calls(const char *self)
{
	static char name[390];
	s32 fd, tmp, p[2], status, pid;

	/* uname without the domain name, olduname in 9-byte fields. */
	CHECK(sys32(NR32_uname, (u32)name, 0, 0, 0, 0, 0) == 0 && str_eq(name, "Korvu") &&
		      str_eq(name + 4 * 65, "x86_64"),
	      "uname record");
	for (int i = 0; i < 45; i++)
		name[i] = 'x';
	CHECK(sys32(NR32_olduname, (u32)name, 0, 0, 0, 0, 0) == 0 && str_eq(name, "Korvu") && !name[8] &&
		      !name[17] && !name[44] && str_eq(name + 36, "x86_64"),
	      "olduname record");
	CHECK(sys32(NR32_uname, 0, 0, 0, 0, 0, 0) == -14 && sys32(NR32_olduname, 0, 0, 0, 0, 0, 0) == -14,
	      "uname of NULL not -EFAULT");

	/* _llseek: the high word alone moves past 4 GiB. */
	long long pos = -1;
	fd = sys32(NR32_open, (u32)self, 0100000 /* O_LARGEFILE */, 0, 0, 0, 0);
	CHECK(sys32(NR32_llseek, (u32)fd, 1, 0, (u32)&pos, 0, 0) == 0 && pos == 0x100000000ll,
	      "_llseek to 4 GiB");
	CHECK(sys32(NR32_llseek, (u32)fd, 0, 4, (u32)&pos, 1, 0) == 0 && pos == 0x100000004ll,
	      "_llseek from the current position");
	CHECK(sys32(NR32_llseek, (u32)fd, 0, 0, (u32)&pos, 5, 0) == -22, "_llseek whence 5 not -EINVAL");
	CHECK(sys32(NR32_llseek, 999, 0, 0, (u32)&pos, 0, 0) == -9, "_llseek of a bad descriptor not -EBADF");
	CHECK(sys32(NR32_llseek, (u32)fd, 0, 16, 0xfffff000u, 0, 0) == -14, "_llseek to a bad pointer not -EFAULT");

	/* preadv at 16 (the store above moved the position anyway) and at
	 * 4 GiB + 16; preadv2 with position -1 reads at the file position. */
	char a[2], b[3];
	struct {
		u32 base, len;
	} iov[2] = {{(u32)a, 2}, {(u32)b, 3}};
	CHECK(sys32(NR32_preadv, (u32)fd, (u32)iov, 2, 1, 0, 0) == 5 && a[0] == 'E' && a[1] == 'L' && b[0] == 'F',
	      "preadv at 1 into two 32-bit segments");
	CHECK(sys32(NR32_preadv, (u32)fd, (u32)iov, 2, 1, 1, 0) == 0, "preadv at 4 GiB + 1 read");
	sys32(NR32_llseek, (u32)fd, 0, 2, (u32)&pos, 0, 0);
	CHECK(sys32(NR32_preadv2, (u32)fd, (u32)iov, 2, 0xffffffffu, 0xffffffffu, 0) == 5 && b[2] == 0x01 &&
		      sys32(NR32_llseek, (u32)fd, 0, 0, (u32)&pos, 1, 0) == 0 && pos == 7,
	      "preadv2 at the file position");
	sys32(NR32_close, (u32)fd, 0, 0, 0, 0, 0);

	/* readv and writev through a pipe, three 32-bit segments. */
	char w1[] = "ab", w2[] = "cde", r1[4] = {0}, r2[4] = {0};
	struct {
		u32 base, len;
	} wv[3] = {{(u32)w1, 2}, {0, 0}, {(u32)w2, 3}}, rv[2] = {{(u32)r1, 3}, {(u32)r2, 3}};
	CHECK(sys32(NR32_pipe, (u32)p, 0, 0, 0, 0, 0) == 0, "pipe");
	CHECK(sys32(NR32_writev, (u32)p[1], (u32)wv, 3, 0, 0, 0) == 5, "writev of three segments");
	CHECK(sys32(NR32_readv, (u32)p[0], (u32)rv, 2, 0, 0, 0) == 5 && str_eq(r1, "abc") && str_eq(r2, "de"),
	      "readv into two segments");
	CHECK(sys32(NR32_readv, (u32)p[0], (u32)rv, 1025, 0, 0, 0) == -22, "readv of 1025 segments not -EINVAL");
	sys32(NR32_close, (u32)p[0], 0, 0, 0, 0, 0);
	sys32(NR32_close, (u32)p[1], 0, 0, 0, 0, 0);

	/* pwritev at 4 GiB + 1 and pwritev2 at the position; the truncate
	 * family: a signed 32-bit length, and 64-bit ones in two words. */
	const char *t = "/tmp/ia32_start.t";
	tmp = sys32(NR32_open, (u32)t, 0102 /* O_RDWR|O_CREAT */ | 0100000, 0600, 0, 0, 0);
	CHECK(tmp >= 0, "open of a new file");
	CHECK(sys32(NR32_pwritev, (u32)tmp, (u32)wv, 3, 1, 1, 0) == 5 && fsize64(tmp) == 0x100000006ll,
	      "pwritev at 4 GiB + 1");
	CHECK(sys32(NR32_pwritev2, (u32)tmp, (u32)wv, 1, 0xffffffffu, 0xffffffffu, 0) == 2 &&
		      sys32(NR32_llseek, (u32)tmp, 0, 0, (u32)&pos, 1, 0) == 0 && pos == 2,
	      "pwritev2 at the file position");
	CHECK(sys32(NR32_ftruncate, (u32)tmp, 100, 0, 0, 0, 0) == 0 && fsize64(tmp) == 100, "ftruncate to 100");
	CHECK(sys32(NR32_ftruncate, (u32)tmp, 0xffffffffu, 0, 0, 0, 0) == -22, "ftruncate to -1 not -EINVAL");
	CHECK(sys32(NR32_truncate, (u32)t, 50, 0, 0, 0, 0) == 0 && fsize64(tmp) == 50, "truncate to 50");
	CHECK(sys32(NR32_ftruncate64, (u32)tmp, 7, 1, 0, 0, 0) == 0 && fsize64(tmp) == 0x100000007ll,
	      "ftruncate64 to 4 GiB + 7");
	CHECK(sys32(NR32_truncate64, (u32)t, 9, 0, 0, 0, 0) == 0 && fsize64(tmp) == 9, "truncate64 to 9");
	sys32(NR32_close, (u32)tmp, 0, 0, 0, 0, 0);
	sys32(NR32_unlink, (u32)t, 0, 0, 0, 0, 0);

	/* wait4 and waitid of children that exit with 3 and 4. */
	struct {
		s32 utime[2], stime[2], rest[14];
	} ru;
	s32 si[32];
	for (int i = 0; i < 18; i++)
		((s32 *)&ru)[i] = -1;
	pid = sys32(NR32_fork, 0, 0, 0, 0, 0, 0);
	if (pid == 0)
		sys32(SYS32_exit_group, 3, 0, 0, 0, 0, 0);
	CHECK(pid > 0 && sys32(NR32_wait4, (u32)pid, (u32)&status, 0, (u32)&ru, 0, 0) == pid && status == 0x300 &&
		      ru.utime[1] >= 0 && ru.utime[1] < 1000000 && ru.rest[4] >= 0,
	      "wait4 with a 32-bit usage record");
	CHECK(sys32(NR32_wait4, 0xffffffffu, (u32)&status, 1 /* WNOHANG */, 0, 0, 0) == -10,
	      "wait4 without children not -ECHILD");
	pid = sys32(NR32_fork, 0, 0, 0, 0, 0, 0);
	if (pid == 0)
		sys32(SYS32_exit_group, 4, 0, 0, 0, 0, 0);
	for (int i = 0; i < 32; i++)
		si[i] = -1;
	CHECK(pid > 0 && sys32(NR32_waitid, 1 /* P_PID */, (u32)pid, (u32)si, 4 /* WEXITED */, (u32)&ru, 0) == 0 &&
		      si[0] == 17 && si[1] == 0 && si[2] == 1 /* CLD_EXITED */ && si[3] == pid && si[5] == 4,
	      "waitid with a 32-bit child-signal record");

	/* Usage, times and sysinfo in their 32-bit records. */
	CHECK(sys32(NR32_getrusage, 0, (u32)&ru, 0, 0, 0, 0) == 0 && ru.utime[1] >= 0 && ru.utime[1] < 1000000,
	      "getrusage");
	CHECK(sys32(NR32_getrusage, 5, (u32)&ru, 0, 0, 0, 0) == -22, "getrusage of who 5 not -EINVAL");
	s32 tms[5] = {-1, -1, -1, -1, 0x5a5a5a5a};
	CHECK(sys32(NR32_times, (u32)tms, 0, 0, 0, 0, 0) != -14 && tms[0] >= 0 && tms[2] >= 0 && tms[4] == 0x5a5a5a5a,
	      "times record of 16 bytes");
	u32 info[17];
	for (int i = 0; i < 17; i++)
		info[i] = 0xa5a5a5a5u;
	CHECK(sys32(NR32_sysinfo, (u32)info, 0, 0, 0, 0, 0) == 0 && info[4] && info[5] <= info[4] &&
		      (info[10] & 0xffff) >= 1 && info[13] >= 1 && !info[14] && !info[15] && info[16] == 0xa5a5a5a5u,
	      "sysinfo record of 64 bytes");

	/* Limits: unlimited reads as 0xffffffff, or 0x7fffffff for the oldest
	 * form, and 0xffffffff written back is unlimited again. */
	u32 lim[3] = {0, 0, 0x5a5a5a5au};
	unsigned long long lim64[2];
	CHECK(sys32(NR32_getrlimit, 9 /* RLIMIT_AS */, (u32)lim, 0, 0, 0, 0) == 0 && lim[0] == 0xffffffffu &&
		      lim[1] == 0xffffffffu && lim[2] == 0x5a5a5a5au,
	      "getrlimit of an unlimited limit");
	CHECK(sys32(NR32_old_getrlimit, 9, (u32)lim, 0, 0, 0, 0) == 0 && lim[0] == 0x7fffffffu && lim[1] == 0x7fffffffu,
	      "old_getrlimit of an unlimited limit");
	CHECK(sys32(NR32_getrlimit, 16, (u32)lim, 0, 0, 0, 0) == -22, "getrlimit of resource 16 not -EINVAL");
	lim[0] = 4096, lim[1] = 0xffffffffu;
	CHECK(sys32(NR32_setrlimit, 9, (u32)lim, 0, 0, 0, 0) == 0 &&
		      sys32(NR32_prlimit64, 0, 9, 0, (u32)lim64, 0, 0) == 0 && lim64[0] == 4096 && lim64[1] == ~0ull,
	      "setrlimit with 0xffffffff not unlimited");
	lim[0] = 0xffffffffu;
	sys32(NR32_setrlimit, 9, (u32)lim, 0, 0, 0, 0);

	/* nice moves the priority getpriority reads (20 - nice). */
	s32 before = sys32(NR32_getpriority, 0, 0, 0, 0, 0, 0);
	CHECK(sys32(NR32_nice, 1, 0, 0, 0, 0, 0) == 0 && sys32(NR32_getpriority, 0, 0, 0, 0, 0, 0) == before - 1,
	      "nice 1");

	/* timerfd and the round-robin slice with 32-bit seconds. */
	s32 its[4] = {0, 0, 5, 0}, got[4] = {-1, -1, -1, -1}, slice[2] = {-1, -1};
	fd = sys32(NR32_timerfd_create, 1, 0, 0, 0, 0, 0);
	CHECK(fd >= 0 && sys32(NR32_timerfd_settime32, (u32)fd, 0, (u32)its, 0, 0, 0) == 0 &&
		      sys32(NR32_timerfd_gettime32, (u32)fd, (u32)got, 0, 0, 0, 0) == 0 && got[0] == 0 && got[1] == 0 &&
		      got[2] >= 0 && got[2] <= 5 && (got[2] || got[3]) && got[3] >= 0 && got[3] < 1000000000,
	      "timerfd_settime32 and timerfd_gettime32");
	sys32(NR32_close, (u32)fd, 0, 0, 0, 0, 0);
	CHECK(sys32(NR32_sched_rr_get_interval_time32, 0, (u32)slice, 0, 0, 0, 0) == 0 && slice[0] >= 0 &&
		      slice[1] >= 0 && slice[1] < 1000000000,
	      "sched_rr_get_interval_time32");

	/* The rest reach their bodies: each answers with its own error (a
	 * clock number that names no clock, with a timex record of zeros). */
	static u32 timex[64];
	const struct {
		u32 nr, a, b, c, d, e;
		s32 want;
		const char *what;
	} reach[] = {
		{NR32_restart_syscall, 0, 0, 0, 0, 0, -4, "restart_syscall"},
		{NR32_mq_unlink, (u32) "ia32-none", 0, 0, 0, 0, -2, "mq_unlink"},
		{NR32_futex_waitv, 0, 0, 0, 0, 0, -22, "futex_waitv"},
		{NR32_clock_adjtime, 100, (u32)timex, 0, 0, 0, -22, "clock_adjtime"},
		{NR32_clock_adjtime32, 100, (u32)timex, 0, 0, 0, -22, "clock_adjtime32"},
		{NR32_process_madvise, 0xffffffffu, 0, 0, 0, 0, -9, "process_madvise"},
		/* kexec_load: a 32-bit loader must name an architecture; then
		 * its segment array is read. */
		{283, 0, 0, 0, 0, 0, -22, "kexec_load without an architecture"},
		{283, 0, 1, 0, 3 << 16, 0, -14, "kexec_load of an unreadable segment array"},
	};
	for (u32 i = 0; i < sizeof(reach) / sizeof(reach[0]); i++) {
		s32 got_err = sys32(reach[i].nr, reach[i].a, reach[i].b, reach[i].c, reach[i].d, reach[i].e, 0);

		if (got_err != reach[i].want) {
			out_str("FAIL: ");
			out_str(reach[i].what);
			out_str(" returned -");
			out_num((u32)-got_err);
			out_str("\n");
			ia32_failures++;
		}
	}
}

enum {
	NR32_write = 4, NR32_old_select = 82, NR32_socketcall = 102, NR32_select = 142, NR32_dup2 = 63,
	NR32_pselect6_time32 = 308, NR32_ppoll_time32 = 309, NR32_recvmmsg_time32 = 337, NR32_sendmmsg = 345,
	NR32_socketpair = 360, NR32_sendto = 369, NR32_sendmsg = 370, NR32_recvfrom = 371, NR32_recvmsg = 372,
	NR32_pselect6_time64 = 413, NR32_ppoll_time64 = 414, NR32_recvmmsg_time64 = 417,
};

/* The 32-bit message header and control-message header. */
struct msghdr32 {
	u32 name;
	s32 namelen;
	u32 iov, iovlen, control, controllen, flags;
};
struct cmsg32 {
	u32 len;
	s32 level, type;
	s32 fd;
};
struct mmsghdr32 {
	struct msghdr32 hdr;
	u32 len;
};

/* select and poll with 32-bit sets and time-outs, and the socket calls
 * with 32-bit message headers and control messages, directly and
 * through socketcall. A word after each set and time-out must stay as it
 * was: the 64-bit layouts would write over it. */
static void check_io_calls(void)
{
	const u32 canary = 0x5a5a5a5au;
	s32 p[2], fd;
	char c = 'x';

	CHECK(sys32(NR32_pipe, (u32)p, 0, 0, 0, 0, 0) == 0, "pipe");
	/* Above 31 and below 64: the second 32-bit word of the sets. */
	CHECK(sys32(NR32_dup2, (u32)p[0], 40, 0, 0, 0, 0) == 40, "dup2 to 40");
	fd = 40;
	sys32(NR32_write, (u32)p[1], (u32)&c, 1, 0, 0, 0);

	u32 in[3] = {0, 1u << (fd - 32), canary}, tv[3] = {0, 0, canary};
	CHECK(sys32(NR32_select, (u32)fd + 1, (u32)in, 0, 0, (u32)tv, 0) == 1 && in[1] == 1u << (fd - 32) &&
		      in[2] == canary && tv[2] == canary,
	      "select of a readable pipe in 32-bit sets");
	u32 out[2] = {1u << p[1], canary};
	in[0] = 1u << p[0], in[1] = 0;
	CHECK(sys32(NR32_select, (u32)p[1] + 1, (u32)in, (u32)out, 0, (u32)tv, 0) == 2 && in[0] == 1u << p[0] &&
		      out[0] == 1u << p[1] && out[1] == canary,
	      "select of a set shorter than a 64-bit word");
	struct {
		u32 n, in, out, ex, tv;
	} sel = {(u32)fd + 1, (u32)in, 0, 0, (u32)tv};
	in[0] = 0, in[1] = 1u << (fd - 32);
	CHECK(sys32(NR32_old_select, (u32)&sel, 0, 0, 0, 0, 0) == 1 && in[1] == 1u << (fd - 32), "old_select");
	in[0] = 1u << 30, in[1] = 0;
	CHECK(sys32(NR32_select, 31, (u32)in, 0, 0, (u32)tv, 0) == -9 && in[0] == 1u << 30,
	      "select of a closed descriptor not -EBADF, or the set changed");

	/* pselect6 with 32-bit and 64-bit time, a signal mask in the pack. */
	u32 mask[2] = {0, 0}, pack[2] = {(u32)mask, 8};
	s32 ts32[3] = {0, 0, (s32)canary};
	s32 ts64[5] = {0, 0, 0, 0, (s32)canary};
	in[0] = 0, in[1] = 1u << (fd - 32);
	CHECK(sys32(NR32_pselect6_time32, (u32)fd + 1, (u32)in, 0, 0, (u32)ts32, (u32)pack) == 1 &&
		      ts32[2] == (s32)canary,
	      "pselect6 with 32-bit time");
	in[1] = 1u << (fd - 32);
	CHECK(sys32(NR32_pselect6_time64, (u32)fd + 1, (u32)in, 0, 0, (u32)ts64, (u32)pack) == 1, "pselect6 with 64-bit time");
	pack[1] = 4;
	CHECK(sys32(NR32_pselect6_time32, (u32)fd + 1, (u32)in, 0, 0, (u32)ts32, (u32)pack) == -22,
	      "pselect6 with a 4-byte mask not -EINVAL");

	/* ppoll: ready at once, then an empty pipe for 10 ms, the time left
	 * written back in the caller's layout. */
	struct {
		s32 fd;
		short events, revents;
	} pfd = {fd, 1 /* POLLIN */, 0};
	CHECK(sys32(NR32_ppoll_time32, (u32)&pfd, 1, (u32)ts32, 0, 8, 0) == 1 && pfd.revents == 1,
	      "ppoll with 32-bit time");
	pfd.revents = 0;
	CHECK(sys32(NR32_ppoll_time64, (u32)&pfd, 1, (u32)ts64, (u32)mask, 8, 0) == 1 && pfd.revents == 1,
	      "ppoll with 64-bit time");
	sys32(NR32_read, (u32)p[0], (u32)&c, 1, 0, 0, 0);
	ts32[0] = 0, ts32[1] = 10000000;
	CHECK(sys32(NR32_ppoll_time32, (u32)&pfd, 1, (u32)ts32, 0, 8, 0) == 0 && ts32[0] == 0 && ts32[1] >= 0 &&
		      ts32[1] < 10000000 && ts32[2] == (s32)canary,
	      "ppoll time-out with the time left in 32-bit fields");
	tv[0] = 0, tv[1] = 10000, in[0] = 1u << p[0], in[1] = 0;
	CHECK(sys32(NR32_select, (u32)p[0] + 1, (u32)in, 0, 0, (u32)tv, 0) == 0 && in[0] == 0 && tv[0] == 0 &&
		      tv[1] < 10000 && tv[2] == canary,
	      "select time-out with the time left in 32-bit fields");
	sys32(NR32_close, 40, 0, 0, 0, 0, 0);
	sys32(NR32_close, (u32)p[1], 0, 0, 0, 0, 0);

	/* A descriptor passed with SCM_RIGHTS in a 32-bit control message. */
	s32 sv[2] = {-1, -1};
	u32 sp_args[4] = {1 /* AF_UNIX */, 2 /* SOCK_DGRAM */, 0, (u32)sv};
	CHECK(sys32(NR32_socketcall, 8 /* socketpair */, (u32)sp_args, 0, 0, 0, 0) == 0 && sv[0] >= 0 && sv[1] >= 0,
	      "socketcall socketpair");
	char data[4] = "hi", got[8] = {0};
	u32 iov[2] = {(u32)data, 2}, riov[2] = {(u32)got, sizeof(got)};
	struct cmsg32 cm = {16, 1 /* SOL_SOCKET */, 1 /* SCM_RIGHTS */, p[0]}, rcm = {0, 0, 0, -1};
	struct msghdr32 mh = {0, 0, (u32)iov, 1, (u32)&cm, 16, 0};
	struct msghdr32 rh = {0, 0, (u32)riov, 1, (u32)&rcm, 16, 0};
	CHECK(sys32(NR32_sendmsg, (u32)sv[0], (u32)&mh, 0, 0, 0, 0) == 2, "sendmsg with a 32-bit control message");
	CHECK(sys32(NR32_recvmsg, (u32)sv[1], (u32)&rh, 0, 0, 0, 0) == 2 && str_eq(got, "hi") && rh.controllen == 16 &&
		      rh.flags == 0 && rcm.len == 16 && rcm.level == 1 && rcm.type == 1 && rcm.fd >= 0 &&
		      sys32(221 /* fcntl64 */, (u32)rcm.fd, 1 /* F_GETFD */, 0, 0, 0, 0) == 0,
	      "recvmsg of a descriptor in a 32-bit control message");
	sys32(NR32_close, (u32)p[0], 0, 0, 0, 0, 0);
	if (rcm.fd >= 0)
		sys32(NR32_close, (u32)rcm.fd, 0, 0, 0, 0, 0);

	/* The message calls through socketcall, and recvfrom. */
	u32 sm_args[3] = {(u32)sv[0], (u32)&mh, 0}, rm_args[3] = {(u32)sv[1], (u32)&rh, 0};
	mh.control = 0, mh.controllen = 0, rh.controllen = 16;
	got[0] = 0;
	CHECK(sys32(NR32_socketcall, 16 /* sendmsg */, (u32)sm_args, 0, 0, 0, 0) == 2 &&
		      sys32(NR32_socketcall, 17 /* recvmsg */, (u32)rm_args, 0, 0, 0, 0) == 2 && str_eq(got, "hi") &&
		      rh.controllen == 0,
	      "socketcall sendmsg and recvmsg");
	CHECK(sys32(NR32_sendto, (u32)sv[0], (u32) "xyz", 3, 0, 0, 0) == 3 &&
		      sys32(NR32_recvfrom, (u32)sv[1], (u32)got, sizeof(got), 0, 0, 0) == 3 && got[2] == 'z',
	      "sendto and recvfrom");
	u32 bad[1] = {0};
	CHECK(sys32(NR32_socketcall, 0, (u32)bad, 0, 0, 0, 0) == -22 && sys32(NR32_socketcall, 21, (u32)bad, 0, 0, 0, 0) == -22,
	      "socketcall 0 and 21 not -EINVAL");

	/* Two messages at once, in 32-byte 32-bit entries. */
	struct mmsghdr32 mm[2] = {{{0, 0, (u32)iov, 1, 0, 0, 0}, 0}, {{0, 0, (u32)iov, 1, 0, 0, 0}, 0}};
	struct mmsghdr32 rm[2] = {{{0, 0, (u32)riov, 1, 0, 0, 0}, 0}, {{0, 0, (u32)riov, 1, 0, 0, 0}, 0}};
	CHECK(sys32(NR32_sendmmsg, (u32)sv[0], (u32)mm, 2, 0, 0, 0) == 2 && mm[0].len == 2 && mm[1].len == 2,
	      "sendmmsg of two 32-bit entries");
	CHECK(sys32(NR32_recvmmsg_time64, (u32)sv[1], (u32)rm, 2, 0x40 /* MSG_DONTWAIT */, 0, 0) == 2 && rm[0].len == 2 &&
		      rm[1].len == 2,
	      "recvmmsg of two 32-bit entries");
	CHECK(sys32(NR32_recvmmsg_time32, (u32)sv[1], (u32)rm, 2, 0x40, 0, 0) == -11, "recvmmsg of nothing not -EAGAIN");
	sys32(NR32_close, (u32)sv[0], 0, 0, 0, 0, 0);
	sys32(NR32_close, (u32)sv[1], 0, 0, 0, 0, 0);
}

enum {
	NR32_sysfs = 135, NR32_rt_sigtimedwait_time32 = 177, NR32_sendfile = 187, NR32_timer_create = 259,
	NR32_timer_settime32 = 260, NR32_timer_delete = 263, NR32_mq_open = 277, NR32_mq_notify = 281,
	NR32_mq_getsetattr = 282, NR32_signalfd = 321, NR32_signalfd4 = 327, NR32_epoll_create1 = 329,
	NR32_rt_sigtimedwait_time64 = 421, NR32_epoll_pwait2 = 441,
};

/* Signals waited for and read with 32-bit records, a timer made from a
 * 32-bit event record, message queues with 32-bit attributes, sendfile
 * with a 32-bit offset. */
static void check_signal_calls(const char *self)
{
	u32 usr1[2] = {1u << 9, 0}, usr2[2] = {1u << 11, 0};
	s32 si[32], ts32[2] = {0, 0}, ts64[4] = {0, 0, 0, 0};
	s32 pid = sys32(SYS32_getpid, 0, 0, 0, 0, 0, 0);

	sys32(SYS32_rt_sigprocmask, 0 /* SIG_BLOCK */, (u32)usr1, 0, 8, 0, 0);
	sys32(SYS32_rt_sigprocmask, 0, (u32)usr2, 0, 8, 0, 0);
	sys32(SYS32_kill, (u32)pid, 10, 0, 0, 0, 0);
	for (int i = 0; i < 32; i++)
		si[i] = -1;
	CHECK(sys32(NR32_rt_sigtimedwait_time32, (u32)usr1, (u32)si, (u32)ts32, 8, 0, 0) == 10 && si[0] == 10 &&
		      si[2] == 0 /* SI_USER */ && si[3] == pid && si[4] == 0,
	      "rt_sigtimedwait with a 32-bit record");
	ts64[2] = 1000000;
	CHECK(sys32(NR32_rt_sigtimedwait_time64, (u32)usr1, (u32)si, (u32)ts64, 8, 0, 0) == -11,
	      "rt_sigtimedwait of nothing not -EAGAIN");

	/* A timer's signal carries the 32-bit value of its event record. */
	s32 ev[16] = {0x1234, 10 /* SIGUSR1 */, 0 /* SIGEV_SIGNAL */}, id = -1;
	s32 its[4] = {0, 0, 0, 1000000};
	CHECK(sys32(NR32_timer_create, 1, (u32)ev, (u32)&id, 0, 0, 0) == 0 && id >= 0, "timer_create");
	CHECK(sys32(NR32_timer_settime32, (u32)id, 0, (u32)its, 0, 0, 0) == 0, "timer_settime32");
	ts32[0] = 5;
	CHECK(sys32(NR32_rt_sigtimedwait_time32, (u32)usr1, (u32)si, (u32)ts32, 8, 0, 0) == 10 &&
		      si[2] == -2 /* SI_TIMER */ && si[3] == id && si[5] == 0x1234,
	      "timer signal with the event's 32-bit value");
	sys32(NR32_timer_delete, (u32)id, 0, 0, 0, 0, 0);

	/* signalfd4 and signalfd read the 128-byte record. */
	u32 rec[32];
	s32 sfd = sys32(NR32_signalfd4, 0xffffffffu, (u32)usr2, 8, 0, 0, 0);
	sys32(SYS32_kill, (u32)pid, 12, 0, 0, 0, 0);
	CHECK(sfd >= 0 && sys32(NR32_read, (u32)sfd, (u32)rec, sizeof(rec), 0, 0, 0) == 128 && rec[0] == 12 &&
		      rec[3] == (u32)pid,
	      "signalfd4 record");
	CHECK(sys32(NR32_signalfd, (u32)sfd, (u32)usr1, 8, 0, 0, 0) == sfd, "signalfd changing the mask");
	sys32(NR32_close, (u32)sfd, 0, 0, 0, 0, 0);
	s32 efd = sys32(NR32_epoll_create1, 0, 0, 0, 0, 0, 0);
	u32 events[3];
	ts64[2] = 0;
	CHECK(efd >= 0 && sys32(NR32_epoll_pwait2, (u32)efd, (u32)events, 1, (u32)ts64, (u32)usr1, 8) == 0,
	      "epoll_pwait2");
	sys32(NR32_close, (u32)efd, 0, 0, 0, 0, 0);

	/* A message queue made and read back with 32-bit attributes. */
	s32 attr[8] = {0, 4, 16, 0}, old[9];
	for (int i = 0; i < 9; i++)
		old[i] = -1;
	s32 q = sys32(NR32_mq_open, (u32) "ia32q", 0102 /* O_RDWR|O_CREAT */, 0600, (u32)attr, 0, 0);
	CHECK(q >= 0 && sys32(NR32_mq_getsetattr, (u32)q, 0, (u32)old, 0, 0, 0) == 0 && old[0] == 0 && old[1] == 4 &&
		      old[2] == 16 && old[3] == 0 && old[8] == -1,
	      "mq_open and mq_getsetattr with 32-bit attributes");
	CHECK(sys32(NR32_mq_notify, (u32)q, (u32)ev, 0, 0, 0, 0) == 0 && sys32(NR32_mq_notify, (u32)q, 0, 0, 0, 0, 0) == 0,
	      "mq_notify with a 32-bit event");
	sys32(NR32_close, (u32)q, 0, 0, 0, 0, 0);
	sys32(NR32_mq_unlink, (u32) "ia32q", 0, 0, 0, 0, 0);

	/* sendfile from offset 1 moves the 32-bit offset. */
	s32 p[2], off = 1, fd = sys32(NR32_open, (u32)self, 0, 0, 0, 0, 0);
	char buf[4] = {0};
	sys32(NR32_pipe, (u32)p, 0, 0, 0, 0, 0);
	CHECK(sys32(NR32_sendfile, (u32)p[1], (u32)fd, (u32)&off, 3, 0, 0) == 3 && off == 4 &&
		      sys32(NR32_read, (u32)p[0], (u32)buf, 3, 0, 0, 0) == 3 && str_eq(buf, "ELF"),
	      "sendfile with a 32-bit offset");
	off = 0x7fffffff;
	CHECK(sys32(NR32_sendfile, (u32)p[1], (u32)fd, (u32)&off, 3, 0, 0) == -75, "sendfile at 2 GiB - 1 not -EOVERFLOW");
	sys32(NR32_close, (u32)fd, 0, 0, 0, 0, 0);
	sys32(NR32_close, (u32)p[0], 0, 0, 0, 0, 0);
	sys32(NR32_close, (u32)p[1], 0, 0, 0, 0, 0);
	CHECK(sys32(NR32_sysfs, 3, 0, 0, 0, 0, 0) > 0, "sysfs count of file-system types");
}

/* The 32-bit vDSO's clocks against the system calls: each reading lies
 * between two calls' readings; clocks and arguments the vDSO cannot serve
 * go to the system call through __kernel_vsyscall. */
static void check_vdso_clocks(const u8 *vdso)
{
	typedef int (*gettime_fn)(int, void *);
	typedef int (*gettimeofday_fn)(void *, void *);
	typedef s32 (*time_fn)(s32 *);
	typedef int (*getcpu_fn)(u32 *, u32 *, void *);
	gettime_fn gettime = (gettime_fn)elf32_dynsym(vdso, "__vdso_clock_gettime");
	gettime_fn gettime64 = (gettime_fn)elf32_dynsym(vdso, "__vdso_clock_gettime64");
	gettime_fn getres = (gettime_fn)elf32_dynsym(vdso, "__vdso_clock_getres");
	gettimeofday_fn gtod = (gettimeofday_fn)elf32_dynsym(vdso, "__vdso_gettimeofday");
	time_fn vtime = (time_fn)elf32_dynsym(vdso, "__vdso_time");
	getcpu_fn getcpu = (getcpu_fn)elf32_dynsym(vdso, "__vdso_getcpu");

	CHECK(gettime && gettime64 && getres && gtod && vtime && getcpu, "a clock function missing from the vDSO");
	if (!(gettime && gettime64 && getres && gtod && vtime && getcpu))
		return;

	/* Monotonic with 32-bit and with 64-bit seconds, realtime too: the
	 * readings in order between two system calls' (none is bounded by a
	 * time, which a loaded host may stretch). */
	for (int clock = 0; clock < 2; clock++) {
		s32 a[2], v[2], b[2];
		long long v64[2] = {-1, -1};

		sys32(265, (u32)clock, (u32)a, 0, 0, 0, 0);
		CHECK(gettime(clock, v) == 0, "vDSO clock_gettime");
		CHECK(gettime64(clock, v64) == 0, "vDSO clock_gettime64");
		sys32(265, (u32)clock, (u32)b, 0, 0, 0, 0);
		long long na = a[0] * 1000000000ll + a[1], nv = v[0] * 1000000000ll + v[1], nb = b[0] * 1000000000ll + b[1];
		long long nv64 = v64[0] * 1000000000ll + v64[1];
		CHECK(na <= nv && nv <= nv64 && nv64 <= nb && v[1] >= 0 && v[1] < 1000000000 && v64[1] >= 0 &&
			      v64[1] < 1000000000,
		      "vDSO clock_gettime outside the calls' readings");
	}
	/* Served by the system call: the process's CPU clock, and an id
	 * that names no clock. */
	s32 t[2] = {-1, -1};
	CHECK(gettime(2 /* CLOCK_PROCESS_CPUTIME_ID */, t) == 0 && t[1] >= 0 && t[1] < 1000000000,
	      "vDSO clock_gettime of the process clock");
	CHECK(gettime(16, t) == -22 && gettime64(100, t) == -22, "vDSO clock_gettime of no clock not -EINVAL");

	/* gettimeofday, time and the resolutions. */
	s32 tv[2] = {-1, -1}, tz[2] = {-1, -1}, tv_a[2], tv_b[2], stored = 0;
	/* time reads the coarse seconds, gettimeofday the fine clock: each
	 * is held against its own system call. */
	sys32(78 /* gettimeofday */, (u32)tv_a, 0, 0, 0, 0, 0);
	s32 before = sys32(13 /* time */, 0, 0, 0, 0, 0, 0);
	s32 g = gtod(tv, tz), vt = vtime(&stored), vt0 = vtime(0);
	s32 after = sys32(13, 0, 0, 0, 0, 0, 0);
	sys32(78, (u32)tv_b, 0, 0, 0, 0, 0);
	long long ua = tv_a[0] * 1000000ll + tv_a[1], ub = tv_b[0] * 1000000ll + tv_b[1], u = tv[0] * 1000000ll + tv[1];
	CHECK(g == 0 && ua <= u && u <= ub && tv[1] >= 0 && tv[1] < 1000000 && tz[0] == 0, "vDSO gettimeofday");
	CHECK(gtod(0, 0) == 0, "vDSO gettimeofday without records");
	CHECK(vt >= before && vt <= vt0 && vt0 <= after && stored == vt, "vDSO time");
	s32 r[2] = {-1, -1}, rs[2] = {-1, -1};
	CHECK(getres(1, r) == 0 && sys32(266, 1, (u32)rs, 0, 0, 0, 0) == 0 && r[0] == rs[0] && r[1] == rs[1],
	      "vDSO clock_getres differs from the call's");
	CHECK(getres(6 /* CLOCK_MONOTONIC_COARSE */, r) == 0 && r[0] == 0 && r[1] == 4000000,
	      "vDSO clock_getres of a coarse clock");
	CHECK(getres(16, r) == -22, "vDSO clock_getres of no clock not -EINVAL");
	u32 cpu = ~0u, node = ~0u;
	CHECK(getcpu(&cpu, &node, 0) == 0 && cpu < 64 && node < 64, "vDSO getcpu");
}

/* A 32-bit tracer: the child stops itself, the 32-bit register record
 * and user area show its state, a 4-byte peek reads its memory. */
static volatile u32 ia32_peek_word = 0x600dcafe;

static void check_ptrace(void)
{
	enum { NR_ptrace = 26, NR_waitpid = 7 };
	s32 status = 0, pid = sys32(NR32_fork, 0, 0, 0, 0, 0, 0);
	u32 regs[17], eip = 0, word = 0;

	if (pid == 0) {
		sys32(NR_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0, 0, 0);
		sys32(SYS32_kill, (u32)sys32(SYS32_getpid, 0, 0, 0, 0, 0, 0), 19 /* SIGSTOP */, 0, 0, 0, 0);
		sys32(SYS32_exit_group, 5, 0, 0, 0, 0, 0);
	}
	CHECK(pid > 0 && sys32(NR_waitpid, (u32)pid, (u32)&status, 0, 0, 0, 0) == pid && (status & 0xffff) == 0x137f,
	      "traced child not stopped by SIGSTOP");
	for (int i = 0; i < 17; i++)
		regs[i] = 0xdeadbeef;
	CHECK(sys32(NR_ptrace, 12 /* PTRACE_GETREGS */, (u32)pid, 0, (u32)regs, 0, 0) == 0 && regs[11] == 37 &&
		      regs[6] == 0 && regs[13] == 0x23 && regs[16] == 0x2b,
	      "PTRACE_GETREGS record of 17 32-bit words");
	CHECK(sys32(NR_ptrace, 3 /* PTRACE_PEEKUSR */, (u32)pid, 12 * 4, (u32)&eip, 0, 0) == 0 && eip == regs[12],
	      "PTRACE_PEEKUSR of eip");
	CHECK(sys32(NR_ptrace, 2 /* PTRACE_PEEKDATA */, (u32)pid, (u32)&ia32_peek_word, (u32)&word, 0, 0) == 0 &&
		      word == 0x600dcafe,
	      "PTRACE_PEEKDATA of a 4-byte word");
	CHECK(sys32(NR_ptrace, 7 /* PTRACE_CONT */, (u32)pid, 0, 0, 0, 0) == 0 &&
		      sys32(NR_waitpid, (u32)pid, (u32)&status, 0, 0, 0, 0) == pid && status == 0x500,
	      "PTRACE_CONT to the child's exit");
}

void ia32_main(u32 *sp)
{
	u32 argc = sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	char **p;
	u32 *aux;
	u32 at[64] = {0};
	u32 pers = (u32)sys32(SYS32_personality, 0xffffffffu, 0, 0, 0, 0, 0);

	/* "--exec PATH ARGS...": run PATH through the 32-bit execve with
	 * ARGS and one environment string, before printing anything. */
	if (argc >= 3 && str_eq(argv[1], "--exec")) {
		char *env[] = {"E=1", 0};
		s32 ret = sys32(SYS32_execve, (u32)argv[2], (u32)(argv + 3), (u32)env, 0, 0, 0);

		out_str("FAIL: execve returned ");
		out_num((u32)-ret);
		out_str("\n");
		sys32(SYS32_exit_group, 1, 0, 0, 0, 0, 0);
	}

	/* "--crash": a marker in the data, then a fault at address 8, for
	 * the core file the caller reads. */
	if (argc >= 2 && str_eq(argv[1], "--crash")) {
		/* Through a volatile pointer: the compiler cannot see the fault. */
		static volatile int *volatile bad = (volatile int *)8;

		ia32_core_marker[0] = 'I';
		*bad = 0;
		sys32(SYS32_exit_group, 1, 0, 0, 0, 0, 0);
	}

	check_entry();

	out_str("argc=");
	out_num(argc);
	out_str("\n");
	for (u32 i = 0; i < argc; i++) {
		out_str("argv=");
		out_str(argv[i]);
		out_str("\n");
	}
	for (p = envp; *p; p++) {
		out_str("envp=");
		out_str(*p);
		out_str("\n");
	}
	/* The auxiliary vector: 32-bit (type, value) pairs after envp's NULL. */
	aux = (u32 *)(p + 1);
	out_str("auxv=");
	for (u32 *a = aux;; a += 2) {
		if (a[0] < 64)
			at[a[0]] = a[1];
		out_num(a[0]);
		if (!a[0])
			break;
		out_str(",");
	}
	out_str("\n");

	CHECK(at[AT_PAGESZ] == 4096, "AT_PAGESZ not 4096");
	CHECK(at[AT_PHENT] == 32, "AT_PHENT not 32");
	CHECK(at[AT_ENTRY] == (u32)_start, "AT_ENTRY not _start");
	CHECK(at[AT_PHDR] == (u32)__ehdr_start + ((u32 *)__ehdr_start)[7], "AT_PHDR not the program headers");
	CHECK(at[AT_PHNUM] == *(unsigned short *)(__ehdr_start + 44), "AT_PHNUM not e_phnum");
	CHECK(at[AT_BASE] == 0, "AT_BASE not 0 without an interpreter");
	CHECK(at[AT_CLKTCK] == 100, "AT_CLKTCK not 100");
	CHECK(at[AT_MINSIGSTKSZ] >= 1024, "AT_MINSIGSTKSZ missing or small");
	CHECK(at[AT_PLATFORM] && str_eq((const char *)at[AT_PLATFORM], "i686"), "AT_PLATFORM not i686");
	CHECK(at[AT_RANDOM] > (u32)sp, "AT_RANDOM not above the vector");
	CHECK((u32)sp < 0xffffe000u, "stack above the 32-bit user space");
	out_str("execfn=");
	out_str(at[AT_EXECFN] ? (const char *)at[AT_EXECFN] : "(none)");
	out_str("\n");

	/* The vDSO: an ELF image of the 32-bit class whose entry point
	 * reaches the same calls as INT 0x80. */
	if (at[AT_SYSINFO_EHDR]) {
		const unsigned char *vdso = (const unsigned char *)at[AT_SYSINFO_EHDR];

		CHECK(vdso[0] == 0x7f && vdso[1] == 'E' && vdso[4] == 1, "AT_SYSINFO_EHDR not a 32-bit ELF image");
		CHECK(at[AT_SYSINFO] > at[AT_SYSINFO_EHDR] && at[AT_SYSINFO] < at[AT_SYSINFO_EHDR] + 0x2000,
		      "AT_SYSINFO outside the vDSO");
		CHECK(vsys32(at[AT_SYSINFO], SYS32_getpid) == sys32(SYS32_getpid, 0, 0, 0, 0, 0, 0),
		      "getpid through __kernel_vsyscall differs");
		check_vdso_clocks(vdso);
		out_str("vdso=1\n");
	} else {
		CHECK(!at[AT_SYSINFO], "AT_SYSINFO without AT_SYSINFO_EHDR");
		out_str("vdso=0\n");
	}

	if (at[AT_EXECFN]) {
		check_calls((const char *)at[AT_EXECFN]);
		check_more_calls((const char *)at[AT_EXECFN]);
		check_io_calls();
		check_signal_calls((const char *)at[AT_EXECFN]);
		check_ptrace();
	}

	/* Without a stack header every readable page is executable. */
	out_str((pers & 0x0400000) ? "read_implies_exec=1\n" : "read_implies_exec=0\n");
	if (pers & 0x08000000) {
		CHECK(entry.sp < 0xc0000000u, "stack above 3 GiB with ADDR_LIMIT_3GB");
		CHECK(!at[AT_SYSINFO_EHDR] || at[AT_SYSINFO_EHDR] < 0xc0000000u, "vDSO above 3 GiB with ADDR_LIMIT_3GB");
	}

	sys32(SYS32_exit_group, ia32_failures, 0, 0, 0, 0, 0);
}

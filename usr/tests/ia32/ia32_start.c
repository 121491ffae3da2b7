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
 * stat64 family, pread64 with its offset split over two registers, and
 * the clock with 64-bit and with 32-bit time. */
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

	/* The same clock with 32-bit seconds, and its resolution. */
	s32 ts32[2] = {-1, -1}, res32[2] = {-1, -1};
	CHECK(sys32(NR_clock_gettime32, 1, (u32)ts32, 0, 0, 0, 0) == 0 && ts32[0] - (s32)ts.sec >= 0 &&
		      ts32[0] - (s32)ts.sec <= 1 && ts32[1] >= 0 && ts32[1] < 1000000000,
	      "clock_gettime with 32-bit time");
	CHECK(sys32(NR_clock_getres_time32, 1, (u32)res32, 0, 0, 0, 0) == 0 && res32[0] == 0 && res32[1] > 0,
	      "clock_getres with 32-bit time");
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
		out_str("vdso=1\n");
	} else {
		CHECK(!at[AT_SYSINFO], "AT_SYSINFO without AT_SYSINFO_EHDR");
		out_str("vdso=0\n");
	}

	if (at[AT_EXECFN])
		check_calls((const char *)at[AT_EXECFN]);

	/* Without a stack header every readable page is executable. */
	out_str((pers & 0x0400000) ? "read_implies_exec=1\n" : "read_implies_exec=0\n");
	if (pers & 0x08000000) {
		CHECK(entry.sp < 0xc0000000u, "stack above 3 GiB with ADDR_LIMIT_3GB");
		CHECK(!at[AT_SYSINFO_EHDR] || at[AT_SYSINFO_EHDR] < 0xc0000000u, "vDSO above 3 GiB with ADDR_LIMIT_3GB");
	}

	sys32(SYS32_exit_group, ia32_failures, 0, 0, 0, 0, 0);
}

/* Signal frames of a 32-bit program: actions installed through the 32-bit
 * calls get the 32-bit frames. Each check raises a signal with known
 * values in every register and looks at what the handler sees (its
 * arguments, the saved registers, mask and alternate stack, the
 * floating-point area and its legacy header) and at what comes back after
 * the signal return (the registers and mask the frame held, changed by
 * the handler where it changed them). Covered: the real-time frame with
 * the vDSO's return stub and with the program's own restorer, the legacy
 * frame, the alternate stack and its overflow, and calls made by SYSENTER
 * or SYSCALL that a signal interrupts, one of them restarted.
 *
 * Run without a 32-bit vDSO (and with an executable stack), the frames
 * return through the code they carry themselves; the fast calls, which
 * need the vDSO's landing pad, are left out then. Prints "FAIL: ..." for
 * each failed check and ends with "ia32_signals: done (vdso N)"; the exit
 * status is the number of failures. */
#include "ia32_lib.h"

enum { SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SIGALRM = 14, SIGRT40 = 40 };
enum { SA_SIGINFO = 4, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000, SA_RESTORER = 0x04000000, SA_NODEFER = 0x40000000 };
enum { SYS32_fork = 2, SYS32_read = 3, SYS32_waitpid = 7, SYS32_pipe = 42, SYS32_setitimer = 104 };

struct sigcontext32 {
	u32 gs, fs, es, ds, di, si, bp, sp, bx, dx, cx, ax;
	u32 trapno, err, ip, cs, flags, sp_at_signal, ss, fpstate, oldmask, cr2;
};

struct ucontext32 {
	u32 uc_flags, uc_link, ss_sp;
	s32 ss_flags;
	u32 ss_size;
	struct sigcontext32 mc;
	u32 sigmask[2];
};

struct siginfo32 {
	s32 si_signo, si_errno, si_code;
	s32 si_pid;
	u32 si_uid;
	u32 pad[27];
};

struct sigaction32 {
	u32 handler, flags, restorer, mask[2];
};

struct stack32 {
	u32 ss_sp;
	s32 ss_flags;
	u32 ss_size;
};

/* The registers a call is made with and comes back with. */
struct regs {
	u32 ax, bx, cx, dx, si, di, bp, flags;
};
struct regs rin, rout;
u32 call_target;
u32 want_cw = 0x27f, got_cw;
u32 xmm_in[4] = {0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00}, xmm_out[4];

void call_regs(u32 entry);
void entry_int80(void);
void entry_sysenter(void);
void entry_syscall(void);
void rt_restorer(void);

/* Loads rin (DF from its flags, x87 control word and XMM0 as above),
 * calls entry, stores rout. */
asm(".text\n"
    ".globl call_regs, entry_int80, entry_sysenter, entry_syscall, rt_restorer\n"
    "call_regs:\n"
    "	push %ebp\n	push %ebx\n	push %esi\n	push %edi\n"
    "	mov 20(%esp), %eax\n"
    "	mov %eax, call_target\n"
    "	fldcw want_cw\n"
    "	movdqu xmm_in, %xmm0\n"
    "	mov rin+4, %ebx\n	mov rin+8, %ecx\n	mov rin+12, %edx\n"
    "	mov rin+16, %esi\n	mov rin+20, %edi\n	mov rin+24, %ebp\n"
    "	testl $0x400, rin+28\n"
    "	jz 1f\n"
    "	std\n"
    "1:	mov rin, %eax\n"
    "	call *call_target\n"
    "	pushf\n"
    "	popl rout+28\n"
    "	cld\n"
    "	mov %eax, rout\n	mov %ebx, rout+4\n	mov %ecx, rout+8\n	mov %edx, rout+12\n"
    "	mov %esi, rout+16\n	mov %edi, rout+20\n	mov %ebp, rout+24\n"
    "	fnstcw got_cw\n"
    "	movdqu %xmm0, xmm_out\n"
    "	fninit\n"
    "	pop %edi\n	pop %esi\n	pop %ebx\n	pop %ebp\n"
    "	ret\n"
    "entry_int80:\n"
    "	int $0x80\n"
    "	ret\n"
    /* As the vDSO's entry would: the kernel returns to its landing pad,
     * which takes the three words back and returns to the caller. */
    "entry_sysenter:\n"
    "	push %ecx\n	push %edx\n	push %ebp\n"
    "	mov %esp, %ebp\n"
    "	sysenter\n"
    "	ud2\n"
    "entry_syscall:\n"
    "	push %ecx\n	push %edx\n	push %ebp\n"
    "	mov %ecx, %ebp\n"
    "	syscall\n"
    "	ud2\n"
    "rt_restorer:\n"
    "	mov $173, %eax\n"
    "	int $0x80\n");

/* What the last handler saw. */
struct seen {
	int runs;
	int sig;
	u32 arg_addr; /* where its first argument lay: ESP + 4 at entry */
	u32 eflags;
	u32 cw, xmm0[4];
	u32 blocked[2];
	struct siginfo32 si;
	struct ucontext32 uc;
	struct sigcontext32 sc;
	u32 pretcode;
	u8 retcode[8];
	u16 fp_magic;
	s32 altstack_flags;
} seen;

/* Changes the handler makes to the frame, applied after recording it. */
u32 change_di, change_cw;
int pipe_fds[2];

static u32 read_flags(void)
{
	u32 f;

	asm volatile("pushf\n\tpop %0" : "=r"(f));
	return f;
}

static void read_fpu(void)
{
	u16 cw;

	asm volatile("fnstcw %0\n\tmovdqu %%xmm0, %1" : "=m"(cw), "=m"(seen.xmm0));
	seen.cw = cw;
}

/* The frame the handler was entered on: its return address lies just
 * below the first argument. Laundered, so that the compiler makes no
 * assumption about what lies beyond the argument. */
static u8 *frame_of(int *first_arg)
{
	u32 f = (u32)first_arg - 4;

	asm("" : "+r"(f));
	return (u8 *)f;
}

static void record_common(int *sig_slot, struct sigcontext32 *sc)
{
	struct stack32 old;

	seen.runs++;
	seen.sig = *sig_slot;
	seen.arg_addr = (u32)sig_slot;
	seen.eflags = read_flags();
	read_fpu();
	sys32(SYS32_rt_sigprocmask, 0, 0, (u32)seen.blocked, 8, 0, 0);
	sys32(SYS32_sigaltstack, 0, (u32)&old, 0, 0, 0, 0);
	seen.altstack_flags = old.ss_flags;
	seen.sc = *sc;
	seen.pretcode = *(u32 *)frame_of(sig_slot);
	if (sc->fpstate) {
		/* The legacy header: the control word first, the magic at 110. */
		seen.fp_magic = *(u16 *)(sc->fpstate + 110);
		if (change_cw)
			*(u32 *)sc->fpstate = change_cw;
	}
	if (change_di)
		sc->di = change_di;
}

void h_rt(int sig, struct siginfo32 *si, struct ucontext32 *uc)
{
	u8 *frame = frame_of(&sig);

	seen.si = *si;
	seen.uc = *uc;
	for (int i = 0; i < 8; i++)
		seen.retcode[i] = frame[260 + i];
	record_common(&sig, &uc->mc);
}

void h_old(int sig)
{
	u8 *frame = frame_of(&sig);

	for (int i = 0; i < 8; i++)
		seen.retcode[i] = frame[724 + i];
	seen.uc.sigmask[1] = *(u32 *)(frame + 720); /* extramask */
	record_common(&sig, (struct sigcontext32 *)(frame + 8));
}

/* Raises its own signal again, from on the alternate stack. */
void h_nest(int sig)
{
	sys32(SYS32_kill, (u32)sys32(SYS32_getpid, 0, 0, 0, 0, 0, 0), (u32)sig, 0, 0, 0, 0);
}

/* Writes the byte the interrupted read waits for. */
void h_alarm(int sig)
{
	seen.runs++;
	sys32(SYS32_write, (u32)pipe_fds[1], (u32) "x", 1, 0, 0, 0);
}

static int set_action(int sig, void *handler, u32 flags, void *restorer)
{
	struct sigaction32 sa = {(u32)handler, flags, (u32)restorer, {0, 0}};

	return sys32(SYS32_rt_sigaction, (u32)sig, (u32)&sa, 0, 8, 0, 0);
}

static void raise_with(u32 entry, int sig, u32 flags)
{
	u32 pid = (u32)sys32(SYS32_getpid, 0, 0, 0, 0, 0, 0);

	seen.runs = 0;
	rin = (struct regs){SYS32_kill, pid, (u32)sig, 0x33333333, 0x44444444, 0x55555555, 0x66666666, flags};
	call_regs(entry);
}

static u32 vdso_base, vsyscall_entry;

/* The registers after the return are the ones the call was made with,
 * EAX holding kill's 0, EDI the handler's change, DF as it was. */
static void check_back(const char *what)
{
	CHECK(seen.runs == 1, "handler did not run once");
	CHECK(rout.ax == 0 && rout.bx == rin.bx && rout.cx == rin.cx && rout.dx == rin.dx && rout.si == rin.si &&
		      rout.bp == rin.bp,
	      "registers after the signal return differ");
	CHECK(rout.di == (change_di ? change_di : rin.di), "EDI not as the frame said");
	CHECK((rout.flags & 0x400) == (rin.flags & 0x400), "DF not restored");
	CHECK(got_cw == (change_cw ? change_cw : want_cw), "x87 control word not as the frame's legacy header said");
	CHECK(xmm_out[0] == xmm_in[0] && xmm_out[3] == xmm_in[3], "XMM0 not restored");
	/* The handler starts clean: DF clear, a fresh x87 and SSE state. */
	CHECK(!(seen.eflags & 0x400), "DF set in the handler");
	CHECK(seen.cw == 0x37f && !seen.xmm0[0] && !seen.xmm0[3], "handler's FPU state not the initial one");
	CHECK(((seen.arg_addr) & 15) == 0, "ESP + 4 not 16-byte aligned in the handler");
	CHECK(seen.sig == SIGUSR1, "signal number argument");
	CHECK(seen.sc.bx == rin.bx && seen.sc.dx == rin.dx && seen.sc.si == rin.si && seen.sc.di == rin.di &&
		      seen.sc.bp == rin.bp,
	      "saved registers differ from the interrupted ones");
	CHECK(seen.sc.cs == 0x23 && seen.sc.ss == 0x2b && seen.sc.ds == 0x2b && seen.sc.es == 0x2b,
	      "saved selectors");
	CHECK((seen.sc.flags & 0x400) == (rin.flags & 0x400), "saved flags: DF not as interrupted");
	CHECK(seen.sc.sp == seen.sc.sp_at_signal, "sp_at_signal differs from sp");
	CHECK(seen.sc.fpstate && seen.fp_magic == 0, "no floating-point area or its magic not 0");
	/* SIGUSR1 is blocked while its handler runs, and not after. */
	CHECK(seen.blocked[0] & (1u << (SIGUSR1 - 1)), "signal not blocked in its handler");
	(void)what;
}

static void check_rt_frame(int restorer_own)
{
	u32 pid = (u32)sys32(SYS32_getpid, 0, 0, 0, 0, 0, 0);

	CHECK(set_action(SIGUSR1, h_rt, SA_SIGINFO | (restorer_own ? SA_RESTORER : 0), restorer_own ? rt_restorer : 0) == 0,
	      "rt_sigaction");
	change_di = 0x77777777;
	change_cw = 0x0f7f;
	raise_with((u32)entry_int80, SIGUSR1, 0x400);
	check_back("rt");
	CHECK(seen.si.si_signo == SIGUSR1 && seen.si.si_code == 0 && (u32)seen.si.si_pid == pid,
	      "siginfo: number, SI_USER, sender");
	CHECK(seen.uc.uc_link == 0 && seen.uc.ss_flags == 2 && seen.uc.ss_sp == 0 && seen.uc.ss_size == 0,
	      "uc_link and uc_stack without an alternate stack");
	CHECK(seen.uc.sigmask[0] == 0 && seen.uc.sigmask[1] == 0, "uc_sigmask not the mask before the signal");
	if (restorer_own)
		CHECK(seen.pretcode == (u32)rt_restorer, "pretcode not the given restorer");
	else if (vdso_base)
		CHECK(seen.pretcode > vdso_base && seen.pretcode < vdso_base + 0x2000, "pretcode not in the vDSO");
	else
		CHECK(seen.pretcode == seen.arg_addr - 4 + 260 && seen.retcode[0] == 0xb8 && seen.retcode[1] == 173 &&
			      seen.retcode[5] == 0xcd && seen.retcode[6] == 0x80,
		      "pretcode not the frame's own code");
	change_di = change_cw = 0;
}

static void check_legacy_frame(void)
{
	struct sigaction32 old;
	struct {
		u32 handler, mask, flags, restorer;
	} osa = {(u32)h_old, 0, 0, 0};
	u32 set[2] = {0, 1u << (SIGRT40 - 33)}, now[2];

	/* An old-style action, with signal 40 blocked so that the upper
	 * mask word has something to carry. */
	CHECK(sys32(SYS32_sigaction, SIGUSR1, (u32)&osa, 0, 0, 0, 0) == 0, "sigaction");
	sys32(SYS32_rt_sigprocmask, 2, (u32)set, 0, 8, 0, 0);
	change_di = 0x12345678;
	raise_with((u32)entry_int80, SIGUSR1, 0);
	check_back("legacy");
	CHECK(seen.sc.oldmask == 0 && seen.uc.sigmask[1] == set[1], "oldmask and extramask");
	if (vdso_base)
		CHECK(seen.pretcode > vdso_base && seen.pretcode < vdso_base + 0x2000, "pretcode not in the vDSO");
	else
		CHECK(seen.pretcode == seen.arg_addr - 4 + 724 && seen.retcode[0] == 0x58 && seen.retcode[2] == 119 &&
			      seen.retcode[6] == 0xcd,
		      "pretcode not the frame's own code");
	sys32(SYS32_rt_sigprocmask, 2, 0, (u32)now, 8, 0, 0);
	CHECK(now[0] == 0 && now[1] == set[1], "mask after sigreturn not the frame's");
	now[1] = 0;
	sys32(SYS32_rt_sigprocmask, 2, (u32)now, 0, 8, 0, 0);
	/* The old action reads back in the old record. */
	CHECK(sys32(SYS32_sigaction, SIGUSR1, 0, (u32)&old, 0, 0, 0) == 0 && old.handler == (u32)h_old,
	      "old action read back");
	change_di = 0;
}

static u8 altstack[16384] __attribute__((aligned(16)));

static void check_altstack(void)
{
	struct stack32 ss = {(u32)altstack, 0, sizeof(altstack)}, off = {0, 2, 0};

	/* The program's own restorer: the stack lies in data that never
	 * executes, where the frame's own code could not run. */
	CHECK(sys32(SYS32_sigaltstack, (u32)&ss, 0, 0, 0, 0, 0) == 0, "sigaltstack");
	CHECK(set_action(SIGUSR1, h_rt, SA_SIGINFO | SA_ONSTACK | SA_RESTORER, rt_restorer) == 0, "rt_sigaction");
	raise_with((u32)entry_int80, SIGUSR1, 0);
	check_back("altstack");
	CHECK(seen.arg_addr > (u32)altstack && seen.arg_addr < (u32)altstack + sizeof(altstack),
	      "handler not on the alternate stack");
	CHECK(seen.uc.ss_sp == (u32)altstack && seen.uc.ss_size == sizeof(altstack) && seen.uc.ss_flags == 0,
	      "uc_stack not the alternate stack as set");
	CHECK(seen.altstack_flags == 1, "sigaltstack in the handler does not say SS_ONSTACK");
	CHECK(sys32(SYS32_sigaltstack, (u32)&off, 0, 0, 0, 0, 0) == 0, "sigaltstack off");

	/* The smallest alternate stack, and a handler that raises its own
	 * signal again on it: a frame that no longer fits above the stack's
	 * base is not written, and the child gets SIGSEGV. */
	s32 pid = sys32(SYS32_fork, 0, 0, 0, 0, 0, 0);
	if (pid == 0) {
		struct stack32 small = {(u32)altstack, 0, 2048};

		sys32(SYS32_sigaltstack, (u32)&small, 0, 0, 0, 0, 0);
		set_action(SIGUSR1, h_nest, SA_ONSTACK | SA_NODEFER | SA_RESTORER, rt_restorer);
		h_nest(SIGUSR1);
		sys32(SYS32_exit_group, 0, 0, 0, 0, 0, 0);
	}
	s32 status = 0;
	CHECK(pid > 0 && sys32(SYS32_waitpid, (u32)pid, (u32)&status, 0, 0, 0, 0) == pid, "waitpid");
	CHECK((status & 0x7f) == SIGSEGV, "overflowing the alternate stack did not end in SIGSEGV");
}

static int is_intel(void)
{
	u32 b, c, d;

	asm volatile("cpuid" : "=b"(b), "=c"(c), "=d"(d) : "a"(0));
	return b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e;
}

/* A fast call's return goes to the vDSO's landing pad; a signal changes
 * the saved ip, so the return is by IRET, to the handler, and then back
 * to the landing pad with every register as the frame gave it. */
static void check_fast(void)
{
	u32 entry = is_intel() ? (u32)entry_sysenter : (u32)entry_syscall;
	struct {
		u32 interval[2], value[2];
	} it = {{0, 0}, {0, 20000}};
	char byte = 0;

	CHECK(set_action(SIGUSR1, h_rt, SA_SIGINFO, 0) == 0, "rt_sigaction");
	change_di = 0x0badcafe;
	raise_with(entry, SIGUSR1, 0);
	check_back("fast");
	CHECK(seen.sc.ip == vsyscall_entry + 5, "saved ip not the landing pad");
	CHECK(seen.sc.ax == 0, "saved EAX not the call's result");
	change_di = 0;

	/* A read that waits on an empty pipe; the alarm's handler writes the
	 * byte. Interrupted, the call restarts (SA_RESTART) by INT 0x80 at
	 * the landing pad less two; either way it returns that byte. */
	CHECK(sys32(SYS32_pipe, (u32)pipe_fds, 0, 0, 0, 0, 0) == 0, "pipe");
	CHECK(set_action(SIGALRM, h_alarm, SA_RESTART, 0) == 0, "rt_sigaction SIGALRM");
	seen.runs = 0;
	CHECK(sys32(SYS32_setitimer, 0, (u32)&it, 0, 0, 0, 0) == 0, "setitimer");
	rin = (struct regs){SYS32_read, (u32)pipe_fds[0], (u32)&byte, 1, 0x44444444, 0x55555555, 0x66666666, 0};
	call_regs(entry);
	CHECK(rout.ax == 1 && byte == 'x', "restarted read did not return the byte");
	CHECK(seen.runs == 1, "alarm handler did not run once");
	CHECK(rout.si == rin.si && rout.di == rin.di && rout.bp == rin.bp, "registers after the restarted read");
}

void _start(void);
void ia32_main(u32 *sp);

asm(".text\n"
    ".globl _start\n"
    "_start:\n"
    "	mov %esp, %eax\n"
    "	and $-16, %esp\n"
    "	sub $12, %esp\n"
    "	push %eax\n"
    "	call ia32_main\n"
    "	hlt\n");

void ia32_main(u32 *sp)
{
	u32 argc = sp[0];
	u32 *p = sp + 1 + argc + 1;

	while (*p)
		p++;
	for (u32 *a = p + 1; a[0]; a += 2) {
		if (a[0] == AT_SYSINFO_EHDR)
			vdso_base = a[1];
		if (a[0] == AT_SYSINFO)
			vsyscall_entry = a[1];
	}

	check_rt_frame(0);
	check_rt_frame(1);
	check_legacy_frame();
	check_altstack();
	if (vdso_base)
		check_fast();
	out_str("ia32_signals: done (vdso ");
	out_num(vdso_base != 0);
	out_str(")\n");
	sys32(SYS32_exit_group, ia32_failures, 0, 0, 0, 0, 0);
}

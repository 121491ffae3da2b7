/* 32-bit system calls made from 32-bit code through every entry: INT 0x80,
 * the 32-bit vDSO's __kernel_vsyscall, SYSENTER (Intel processors) and
 * SYSCALL (the others), each as the vDSO makes them, with ECX, EDX and EBP
 * saved on the stack and the return at the vDSO's landing pad.
 *
 * This program is 64-bit: it drops the 64-bit vDSO, maps the 32-bit one
 * on request, and runs each call in compatibility mode on a stack below
 * 4 GiB, switching there with a far jump through selector 0x23 and back
 * with one through 0x33. It is linked below 4 GiB, so its
 * code and data are reachable from 32-bit code.
 *
 * Booted with "ia32_emulation=0 vdso32=2 ia32_expect=off": the 32-bit
 * SYSCALL fails with -ENOSYS and leaves every other register alone, INT
 * 0x80 is no gate, the 32-bit image is off for 32-bit programs (it
 * can still be mapped on request), and exec refuses a 32-bit program. The program never reads the clock: the C library would
 * look for the 64-bit vDSO it has dropped. */
#define _GNU_SOURCE
#include <elf.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "utest.h"

struct regs32 {
	uint32_t ax, bx, cx, dx, si, di, bp;
};

/* Read and written by the switch below, around each 32-bit call. The
 * switch jumps through a far pointer rather than returning through one:
 * the emulator reads a far return's stack as the kernel would, which
 * supervisor-mode access prevention refuses. */
struct regs32 ia32_regs;
struct {
	uint32_t offset;
	uint16_t selector;
} __attribute__((packed)) ia32_far = {0, 0x23};
uint32_t ia32_vsyscall;
uint64_t ia32_saved_rsp;

void ia32_run(uint32_t code, uint32_t stack_top);
extern char c32_int80[], c32_vsyscall[], c32_sysenter[], c32_syscall[];

asm(".text\n"
    ".globl ia32_run\n"
    "ia32_run:\n"
    "	push %rbx\n	push %rbp\n	push %r12\n	push %r13\n	push %r14\n	push %r15\n"
    "	mov %rsp, ia32_saved_rsp(%rip)\n"
    "	mov %rsi, %rsp\n"
    "	mov %edi, ia32_far(%rip)\n"
    "	mov ia32_regs+4(%rip), %ebx\n"
    "	mov ia32_regs+8(%rip), %ecx\n"
    "	mov ia32_regs+12(%rip), %edx\n"
    "	mov ia32_regs+16(%rip), %esi\n"
    "	mov ia32_regs+20(%rip), %edi\n"
    "	mov ia32_regs+24(%rip), %ebp\n"
    "	mov ia32_regs(%rip), %eax\n"
    "	ljmpl *ia32_far(%rip)\n"
    "ia32_back:\n"
    "	mov %eax, ia32_regs(%rip)\n"
    "	mov %ebx, ia32_regs+4(%rip)\n"
    "	mov %ecx, ia32_regs+8(%rip)\n"
    "	mov %edx, ia32_regs+12(%rip)\n"
    "	mov %esi, ia32_regs+16(%rip)\n"
    "	mov %edi, ia32_regs+20(%rip)\n"
    "	mov %ebp, ia32_regs+24(%rip)\n"
    "	mov ia32_saved_rsp(%rip), %rsp\n"
    "	pop %r15\n	pop %r14\n	pop %r13\n	pop %r12\n	pop %rbp\n	pop %rbx\n"
    "	ret\n"
    ".code32\n"
    ".globl c32_int80, c32_vsyscall, c32_sysenter, c32_syscall\n"
    "c32_int80:\n"
    "	int $0x80\n"
    "	ljmp $0x33, $ia32_back\n"
    "c32_vsyscall:\n"
    "	call *ia32_vsyscall\n"
    "	ljmp $0x33, $ia32_back\n"
    "c32_sysenter:\n"
    "	call 1f\n"
    "	ljmp $0x33, $ia32_back\n"
    "1:	push %ecx\n	push %edx\n	push %ebp\n"
    "	mov %esp, %ebp\n"
    "	sysenter\n"
    "	ud2\n"
    "c32_syscall:\n"
    "	call 2f\n"
    "	ljmp $0x33, $ia32_back\n"
    "2:	push %ecx\n	push %edx\n	push %ebp\n"
    "	mov %ecx, %ebp\n"
    "	syscall\n"
    /* Reached only when 32-bit calls are off: SYSRETL comes straight back
     * here instead of at the vDSO's landing pad. */
    "	pop %ebp\n	pop %edx\n	pop %ecx\n"
    "	ret\n"
    ".code64\n");

static uint32_t stack32;

static struct regs32 call32(const char *code, uint32_t nr, uint32_t bx, uint32_t cx, uint32_t dx, uint32_t si,
			    uint32_t di, uint32_t bp)
{
	ia32_regs = (struct regs32){nr, bx, cx, dx, si, di, bp};
	ia32_run((uint32_t)(uintptr_t)code, stack32);
	return ia32_regs;
}

/* __kernel_vsyscall of the 32-bit image at base, from its dynamic
 * symbols; 0 when the image is not a 32-bit vDSO naming it. */
static uint32_t vdso32_sym(uintptr_t base, const char *name)
{
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)base;
	const Elf32_Phdr *ph = (const Elf32_Phdr *)(base + eh->e_phoff);
	const Elf32_Dyn *dyn = NULL;
	const Elf32_Sym *sym = NULL;
	const uint32_t *hash = NULL;
	const char *str = NULL;

	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_ident[EI_CLASS] != ELFCLASS32 || eh->e_machine != EM_386)
		return 0;
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const Elf32_Dyn *)(base + ph[i].p_offset);
	for (; dyn && dyn->d_tag != DT_NULL; dyn++) {
		if (dyn->d_tag == DT_SYMTAB)
			sym = (const Elf32_Sym *)(base + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_STRTAB)
			str = (const char *)(base + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_HASH)
			hash = (const uint32_t *)(base + dyn->d_un.d_ptr);
	}
	if (!sym || !str || !hash)
		return 0;
	for (uint32_t i = 0; i < hash[1]; i++)
		if (sym[i].st_shndx != SHN_UNDEF && strcmp(str + sym[i].st_name, name) == 0)
			return (uint32_t)(base + sym[i].st_value);
	return 0;
}

static int is_intel(void)
{
	uint32_t a = 0, b, c, d;

	__asm__ volatile("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
	return b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e; /* "GenuineIntel" */
}

/* Numbers of the 32-bit calls used here. */
enum {
	NR32_open = 5,
	NR32_close = 6,
	NR32_unassigned = 17,
	NR32_lseek = 19,
	NR32_getpid = 20,
	NR32_openat = 295,
	NR32_copy_file_range = 377
};

static char path_in[] = "/tmp/ia32_in";

/* Offsets of copy_file_range, 64-bit values wherever the call comes from. */
static int64_t off_in, off_out;

struct entry {
	const char *name;
	const char *code;
};

/* The registers a call gives back: the result in EAX and every argument
 * register as it went in. */
static void check_regs(const struct entry *e, const char *what, struct regs32 got, struct regs32 sent, long ax)
{
	if (got.ax != (uint32_t)ax || got.bx != sent.bx || got.cx != sent.cx || got.dx != sent.dx ||
	    got.si != sent.si || got.di != sent.di || got.bp != sent.bp) {
		fprintf(stderr,
			"ia32_entries: %s %s: ax %x (want %x) bx %x/%x cx %x/%x dx %x/%x si %x/%x di %x/%x bp %x/%x\n",
			e->name, what, got.ax, (uint32_t)ax, got.bx, sent.bx, got.cx, sent.cx, got.dx, sent.dx,
			got.si, sent.si, got.di, sent.di, got.bp, sent.bp);
		utest_failures++;
	}
}

static void check_entry(const struct entry *e, int fd_in, int fd_out)
{
	struct regs32 sent = {NR32_getpid, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
	char buf[16] = {0};

	check_regs(e, "getpid", call32(e->code, sent.ax, sent.bx, sent.cx, sent.dx, sent.si, sent.di, sent.bp), sent,
		   getpid());

	/* Errors come back as small negative numbers. */
	sent = (struct regs32){NR32_close, 0x7ffffff0, 1, 2, 3, 4, 5};
	check_regs(e, "close", call32(e->code, sent.ax, sent.bx, sent.cx, sent.dx, sent.si, sent.di, sent.bp), sent,
		   -EBADF);
	sent.ax = NR32_unassigned;
	check_regs(e, "number 17", call32(e->code, sent.ax, sent.bx, sent.cx, sent.dx, sent.si, sent.di, sent.bp),
		   sent, -ENOSYS);

	/* Six arguments: two descriptors, two offset pointers, a length and
	 * flags, which must be 0: the sixth reached the call only if a copy
	 * with flags 0 succeeds and one with flags 1 is refused. */
	off_in = 2;
	off_out = 1;
	sent = (struct regs32){NR32_copy_file_range, (uint32_t)fd_in, (uint32_t)(uintptr_t)&off_in, (uint32_t)fd_out,
			       (uint32_t)(uintptr_t)&off_out, 5, 1};
	check_regs(e, "copy_file_range flags 1",
		   call32(e->code, sent.ax, sent.bx, sent.cx, sent.dx, sent.si, sent.di, sent.bp), sent, -EINVAL);
	sent.bp = 0;
	check_regs(e, "copy_file_range", call32(e->code, sent.ax, sent.bx, sent.cx, sent.dx, sent.si, sent.di, sent.bp),
		   sent, 5);
	CHECK_EQ(off_in, 7);
	CHECK_EQ(off_out, 6);
	CHECK_EQ(pread(fd_out, buf, sizeof(buf) - 1, 0), 6);
	if (strcmp(buf, "-23456")) {
		fprintf(stderr, "ia32_entries: %s: copied \"%s\"\n", e->name, buf);
		utest_failures++;
	}
	CHECK_EQ(ftruncate(fd_out, 0), 0);
	CHECK_EQ(pwrite(fd_out, "-", 1, 0), 1);

	/* open and openat (AT_FDCWD is -100), then lseek with a negative
	 * offset from the end of the 10-byte file, and close. */
	const uint32_t nrs[] = {NR32_open, NR32_openat};
	for (unsigned i = 0; i < 2; i++) {
		struct regs32 got = i ? call32(e->code, NR32_openat, (uint32_t)-100, (uint32_t)(uintptr_t)path_in, O_RDONLY, 0, 0, 0)
				      : call32(e->code, NR32_open, (uint32_t)(uintptr_t)path_in, O_RDONLY, 0, 0, 0, 0);
		int fd = (int)got.ax;

		if (fd < 0) {
			fprintf(stderr, "ia32_entries: %s: call %u gave %d\n", e->name, nrs[i], fd);
			utest_failures++;
			continue;
		}
		CHECK_EQ((int32_t)call32(e->code, NR32_lseek, (uint32_t)fd, (uint32_t)-3, SEEK_END, 0, 0, 0).ax, 7);
		CHECK_EQ((int32_t)call32(e->code, NR32_close, (uint32_t)fd, 0, 0, 0, 0, 0).ax, 0);
	}
}

/* With 32-bit calls off: SYSCALL answers -ENOSYS at once, and INT 0x80
 * raises a fault (there is no gate), so a child makes that one. */
static void check_off(void)
{
	struct regs32 sent = {NR32_getpid, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
	const struct entry sc = {"syscall (off)", c32_syscall};
	int status;
	pid_t pid;

	if (!is_intel())
		check_regs(&sc, "getpid", call32(sc.code, sent.ax, sent.bx, sent.cx, sent.dx, sent.si, sent.di, sent.bp),
			   sent, -ENOSYS);
	pid = fork();
	if (pid == 0) {
		call32(c32_int80, NR32_getpid, 0, 0, 0, 0, 0, 0);
		_exit(0);
	}
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);

	/* No format takes a 32-bit program: exec refuses it each time (the
	 * boot's log says why, once). */
	for (int i = 0; i < 2; i++) {
		char *const argv[] = {"ia32_start", NULL};

		CHECK_ERR(execve("/bin/ia32_start", argv, argv + 1), ENOEXEC);
	}
}

int main(void)
{
	const uintptr_t hint = 0x20000000;
	uintptr_t ehdr = getauxval(AT_SYSINFO_EHDR);
	const char *expect = getenv("ia32_expect");
	void *stack;
	int fd_in, fd_out;

	/* Only one vDSO fits an address space: the 64-bit one and its data
	 * pages make way for the 32-bit image. */
	if (ehdr)
		CHECK_EQ(munmap((void *)(ehdr - 4 * 4096), 4 * 4096 + 8192), 0);
	CHECK_EQ(syscall(SYS_arch_prctl, 0x2002 /* map the 32-bit vDSO */, hint), 8192);
	CHECK_ERR(syscall(SYS_arch_prctl, 0x2002, hint), EEXIST);
	ia32_vsyscall = vdso32_sym(hint + 4 * 4096, "__kernel_vsyscall");
	CHECK(ia32_vsyscall != 0);

	stack = mmap(NULL, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	CHECK(stack != MAP_FAILED);
	if (stack == MAP_FAILED || !ia32_vsyscall)
		return utest_result();
	stack32 = (uint32_t)(uintptr_t)stack + 65536 - 64;

	/* "abi.vsyscall32" says whether 32-bit programs get the image: 0 after
	 * "vdso32=2" (the off boot), 1 by default; it takes 0 and 1 only. */
	utest_need_proc();
	const int vdso32 = expect && strcmp(expect, "off") == 0 ? 0 : 1;
	int fd = open("/proc/sys/abi/vsyscall32", O_RDWR);
	char word[8] = {0};
	CHECK(fd >= 0);
	CHECK_EQ(pread(fd, word, sizeof(word) - 1, 0), 2);
	CHECK_EQ(word[0], '0' + vdso32);
	CHECK_ERR(pwrite(fd, "2\n", 2, 0), EINVAL);
	CHECK_EQ(pwrite(fd, vdso32 ? "0\n" : "1\n", 2, 0), 2);
	CHECK_EQ(pread(fd, word, sizeof(word) - 1, 0), 2);
	CHECK_EQ(word[0], '0' + !vdso32);
	CHECK_EQ(pwrite(fd, vdso32 ? "1\n" : "0\n", 2, 0), 2);
	close(fd);

	if (expect && strcmp(expect, "off") == 0) {
		check_off();
		printf("ia32_entries: 32-bit calls off: %d failures\n", utest_failures);
		utest_drain_output();
		return utest_result();
	}

	fd_in = open(path_in, O_RDWR | O_CREAT | O_TRUNC, 0600);
	fd_out = open("/tmp/ia32_out", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd_in >= 0 && fd_out >= 0);
	CHECK_EQ(write(fd_in, "0123456789", 10), 10);
	CHECK_EQ(write(fd_out, "-", 1), 1);

	const struct entry entries[] = {
		{"int80", c32_int80},
		{"vsyscall", c32_vsyscall},
		{is_intel() ? "sysenter" : "syscall", is_intel() ? c32_sysenter : c32_syscall},
	};
	for (unsigned i = 0; i < sizeof(entries) / sizeof(entries[0]); i++)
		check_entry(&entries[i], fd_in, fd_out);

	unlink("/tmp/ia32_in");
	unlink("/tmp/ia32_out");

	/* A 32-bit program's signals through this processor's fast entry:
	 * it checks its frames itself and exits with its failure count. */
	pid_t pid = fork();
	if (pid == 0) {
		char *const argv[] = {"ia32_signals", NULL};

		execve("/bin/ia32_signals", argv, argv + 1);
		_exit(127);
	}
	int status;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	printf("ia32_entries: int80, vsyscall and %s: %d failures\n", entries[2].name, utest_failures);
	utest_drain_output();
	return utest_result();
}

/* SGDT, SIDT, SMSW, SLDT and STR under user-mode instruction prevention:
 * the kernel stores fixed dummy results where each instruction's operand
 * says and goes on after it, in 64-bit and 32-bit code.
 *
 * The operands take every addressing form the emulation must evaluate:
 * RIP-relative, base with scaled index, an FS or GS override (which adds
 * that base), a DS or ES override in 64-bit code (ignored), segment bases
 * and a byte-granular limit in 32-bit code, and 16-bit addressing (from
 * 32-bit code with the address-size prefix: no 16-bit code segment can be
 * made) whose default segment follows the first register, BX+SI taking
 * DS and BP+SI SS. What cannot be emulated gets the ordinary signal, with the
 * instruction pointer left on the instruction: two segment overrides, an
 * address past the segment limit, and the register forms of 0F 01 /0 and
 * /1, which are other instructions. A store to an unmapped address is a
 * SIGSEGV with SEGV_MAPERR at that address.
 *
 * The 32-bit code is entered with a far jump through the compatibility-mode
 * selector and leaves by HLT, whose fault the
 * SIGSEGV handler (on the alternate stack) reads the registers from.
 *
 * The emulation's messages share one limit of five per two minutes; this
 * program emulates more than three instructions, so exactly five of its
 * messages are in the kernel log. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <uapi/korvu/ldt.h>

#include "utest.h"

#define ARCH_SET_GS 0x1001
#define DUMMY_GDT 0xfffffffffffe0000ULL
#define DUMMY_IDT 0xffffffffffff0000ULL
#define DUMMY_MSW 0x80050033U

/* The LDT's one entry: a byte-granular data segment of 256 bytes. */
#define LDT_DATA32 0
#define LDT_SEL(n) ((n) << 3 | 4 | 3)
#define USER32_CS 0x23

/* What the last signal saw. */
static sigjmp_buf sig_jmp;
static volatile int sig_no, sig_code;
static volatile uintptr_t sig_addr, sig_ip, sig_ax, sig_cx;

static void on_signal(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;

	sig_no = sig;
	sig_code = si->si_code;
	sig_addr = (uintptr_t)si->si_addr;
	sig_ip = uc->uc_mcontext.gregs[REG_RIP];
	sig_ax = uc->uc_mcontext.gregs[REG_RAX];
	sig_cx = uc->uc_mcontext.gregs[REG_RCX];
	siglongjmp(sig_jmp, 1);
}

/* Low data that 32-bit code reaches: the program is linked below
 * 4 GiB. Each buffer is filled with 0xAA before a test, so a store's
 * extent shows. */
static unsigned char buf[64], buf32[64], data32[512];

static uint64_t load64(const unsigned char *p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}

static uint32_t load32(const unsigned char *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

static uint16_t load16(const unsigned char *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return v;
}

/* A table store at p: the limit 0, the base, then an untouched byte. */
static void check_table(const unsigned char *p, uint64_t base, int base_size)
{
	CHECK_EQ(load16(p), 0);
	if (base_size == 8)
		CHECK_EQ(load64(p + 2), base);
	else
		CHECK_EQ(load32(p + 2), (uint32_t)base);
	CHECK_EQ(p[2 + base_size], 0xaa);
}

static int has_umip(void)
{
	static char info[1 << 16];
	int fd = open("/proc/cpuinfo", O_RDONLY), n;

	if (fd < 0)
		return 0;
	n = read(fd, info, sizeof(info) - 1);
	close(fd);
	info[n < 0 ? 0 : n] = 0;
	return strstr(info, " umip") != NULL;
}

static void test_64bit_results(void)
{
	uint64_t r;
	uint16_t w;

	memset(buf, 0xaa, sizeof(buf));
	asm volatile("sgdt %0" : "=m"(*(unsigned char(*)[10])buf));
	check_table(buf, DUMMY_GDT, 8);

	memset(buf, 0xaa, sizeof(buf));
	asm volatile("sidt %0" : "=m"(*(unsigned char(*)[10])buf));
	check_table(buf, DUMMY_IDT, 8);

	/* A 64-bit register takes all eight bytes; a 32-bit one its low
	 * four, and the instruction after it runs. */
	r = ~0ULL;
	asm volatile("smsw %q0" : "+r"(r));
	CHECK_EQ(r, DUMMY_MSW);
	r = 0x1234567811111111ULL;
	asm volatile("smsw %k0\n\tadd $1, %0" : "+r"(r));
	CHECK_EQ((uint32_t)r, DUMMY_MSW + 1);

	/* To memory SMSW, SLDT and STR store two bytes. */
	memset(buf, 0xaa, sizeof(buf));
	asm volatile("smsw %0" : "=m"(*(uint16_t *)buf));
	CHECK_EQ(load16(buf), (uint16_t)DUMMY_MSW);
	CHECK_EQ(buf[2], 0xaa);
	memset(buf, 0xaa, sizeof(buf));
	asm volatile("str %0" : "=m"(*(uint16_t *)buf));
	CHECK_EQ(load16(buf), 0x40);
	CHECK_EQ(buf[2], 0xaa);
	r = ~0ULL;
	asm volatile("str %k0" : "+r"(r));
	CHECK_EQ((uint32_t)r, 0x40);

	/* No LDT yet. */
	w = 0xffff;
	asm volatile("sldt %0" : "=m"(w));
	CHECK_EQ(w, 0);
}

static void test_64bit_addressing(void)
{
	static unsigned char gs_area[64];

	/* RIP-relative: the operand is the next instruction plus the
	 * displacement. */
	memset(buf32, 0xaa, sizeof(buf32));
	asm volatile("sgdt buf32+8(%%rip)" ::: "memory");
	check_table(buf32 + 8, DUMMY_GDT, 8);

	/* Base plus index times scale plus displacement. */
	memset(buf, 0xaa, sizeof(buf));
	asm volatile("sidt 4(%0,%1,2)" ::"r"(buf), "r"(8L) : "memory");
	check_table(buf + 20, DUMMY_IDT, 8);

	/* A GS override adds the GS base. */
	memset(gs_area, 0xaa, sizeof(gs_area));
	CHECK_EQ(syscall(SYS_arch_prctl, ARCH_SET_GS, (unsigned long)gs_area), 0);
	asm volatile("sgdt %%gs:16" ::: "memory");
	CHECK_EQ(syscall(SYS_arch_prctl, ARCH_SET_GS, 0UL), 0);
	check_table(gs_area + 16, DUMMY_GDT, 8);
}

/* The faulting instructions, each at a label for the expected ip. */
extern char ins_two_overrides[], ins_unmapped[], ins_sgdt_reg[], ins_sidt_reg[];
asm(".text\n"
    "umip_two_overrides:\n"
    "ins_two_overrides:\n"
    "	.byte 0x64, 0x65\n"
    "	sgdt (%rdi)\n"
    "	ret\n"
    "umip_unmapped:\n"
    "ins_unmapped:\n"
    "	sgdt (%rdi)\n"
    "	ret\n"
    "umip_sgdt_reg:\n"
    "ins_sgdt_reg:\n"
    "	.byte 0x0f, 0x01, 0xc0\n"
    "	ret\n"
    "umip_sidt_reg:\n"
    "ins_sidt_reg:\n"
    "	.byte 0x0f, 0x01, 0xc8\n"
    "	ret\n");
void umip_two_overrides(void *p);
void umip_unmapped(void *p);
void umip_sgdt_reg(void *p);
void umip_sidt_reg(void *p);

/* Runs fn(p) and reports whether it raised a signal. */
static int raises(void (*fn)(void *), void *p)
{
	sig_no = 0;
	if (sigsetjmp(sig_jmp, 1))
		return 1;
	fn(p);
	return 0;
}

static void test_64bit_refusals(void)
{
	/* Two overrides leave the address unresolved: the ordinary
	 * general-protection signal, on the instruction. */
	memset(buf, 0xaa, sizeof(buf));
	CHECK(raises(umip_two_overrides, buf));
	CHECK_EQ(sig_no, SIGSEGV);
	CHECK_EQ(sig_code, SI_KERNEL);
	CHECK_EQ(sig_ip, (uintptr_t)ins_two_overrides);
	CHECK_EQ(buf[0], 0xaa);

	/* A store to an unmapped page is that page's fault. */
	void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	munmap(page, 4096);
	CHECK(raises(umip_unmapped, (char *)page + 8));
	CHECK_EQ(sig_no, SIGSEGV);
	CHECK_EQ(sig_code, SEGV_MAPERR);
	CHECK_EQ(sig_addr, (uintptr_t)page + 8);
	CHECK_EQ(sig_ip, (uintptr_t)ins_unmapped);

	/* Register forms of /0 and /1 are other instructions, never SGDT or
	 * SIDT: they fault as they would without the emulation. */
	CHECK(raises(umip_sgdt_reg, NULL));
	CHECK(sig_no == SIGILL || sig_no == SIGSEGV);
	CHECK_EQ(sig_ip, (uintptr_t)ins_sgdt_reg);
	CHECK(raises(umip_sidt_reg, NULL));
	CHECK(sig_no == SIGILL || sig_no == SIGSEGV);
	CHECK_EQ(sig_ip, (uintptr_t)ins_sidt_reg);
}

/* 32-bit code, entered through far_ptr and left by HLT. The
 * registers the code reads are loaded from seg_regs first. */
struct {
	uint32_t offset;
	uint16_t selector;
} __attribute__((packed)) far_ptr;
struct {
	uint64_t ax, bx, bp, si;
	uint16_t ds, es;
} seg_regs;

extern char c32_code[], c32_hlt[], c32_over_limit[], c32_addr16[], c32_addr16_hlt[], c32_addr16_ss[];
void far_enter(void);
asm(".text\n"
    "far_enter:\n"
    "	push %rbx\n	push %rbp\n"
    "	mov seg_regs+32(%rip), %ax\n	mov %ax, %ds\n"
    "	mov seg_regs+34(%rip), %ax\n	mov %ax, %es\n"
    "	mov seg_regs(%rip), %rax\n"
    "	mov seg_regs+8(%rip), %rbx\n"
    "	mov seg_regs+16(%rip), %rbp\n"
    "	mov seg_regs+24(%rip), %rsi\n"
    "	ljmpl *far_ptr(%rip)\n"
    ".code32\n"
    "c32_code:\n"
    "	smsw %eax\n"
    "	sgdt (%ebx)\n"
    "	sidt 16(%ebx)\n"
    "	str %ecx\n"
    "	sgdt %es:0x10\n"
    "c32_hlt:\n"
    "	hlt\n"
    "c32_over_limit:\n"
    "	sgdt %es:0x100\n"
    "	hlt\n"
    "c32_addr16:\n"
    "	smsw %ax\n"
    "	smsw (%bx,%si)\n"
    "c32_addr16_hlt:\n"
    "	hlt\n"
    "c32_addr16_ss:\n"
    "	smsw (%bp,%si)\n"
    "	hlt\n"
    ".code64\n");

/* Enters the far code at offset off of selector sel; returns when the
 * signal handler has seen it fault. */
static void run_far(uint16_t sel, uint32_t off)
{
	unsigned short ds, es;

	asm volatile("mov %%ds, %0\n\tmov %%es, %1" : "=r"(ds), "=r"(es));
	far_ptr.offset = off;
	far_ptr.selector = sel;
	sig_no = 0;
	if (!sigsetjmp(sig_jmp, 1))
		far_enter();
	asm volatile("mov %0, %%ds\n\tmov %1, %%es" ::"r"(ds), "r"(es));
}

static int set_ldt(int entry, uint32_t base, uint32_t limit, int seg_32bit, int contents)
{
	struct user_desc d = {
		.entry_number = entry,
		.base_addr = base,
		.limit = limit,
		.seg_32bit = seg_32bit,
		.contents = contents,
	};
	return syscall(SYS_modify_ldt, 1, &d, sizeof(d));
}

/* An ES override is ignored in 64-bit code, even with ES holding a
 * segment of nonzero base (the LDT's first entry). */
static void test_64bit_es_ignored(void)
{
	unsigned short es_saved, es_sel = LDT_SEL(LDT_DATA32);

	asm volatile("mov %%es, %0" : "=r"(es_saved));
	memset(buf, 0xaa, sizeof(buf));
	asm volatile("mov %w0, %%es\n\t"
		     "sgdt %%es:%1\n\t"
		     "mov %w2, %%es"
		     : "+r"(es_sel), "=m"(*(unsigned char(*)[10])buf)
		     : "r"(es_saved));
	check_table(buf, DUMMY_GDT, 8);
}

static void test_compat(void)
{
	uint16_t w = 0xffff;

	CHECK_EQ(set_ldt(LDT_DATA32, (uint32_t)(uintptr_t)data32, 0xff, 1, MODIFY_LDT_CONTENTS_DATA), 0);

	/* With an LDT, SLDT names its slot. */
	asm volatile("sldt %0" : "=m"(w));
	CHECK_EQ(w, 0x50);
	test_64bit_es_ignored();

	/* 32-bit code: tables of 6 bytes, a 32-bit register, and an ES
	 * override through the segment's base. */
	memset(buf32, 0xaa, sizeof(buf32));
	memset(data32, 0xaa, sizeof(data32));
	seg_regs = (typeof(seg_regs)){.ax = ~0ULL, .bx = (uintptr_t)buf32, .ds = 0x2b, .es = LDT_SEL(LDT_DATA32)};
	run_far(USER32_CS, (uint32_t)(uintptr_t)c32_code);
	CHECK_EQ(sig_no, SIGSEGV);
	CHECK_EQ(sig_ip, (uintptr_t)c32_hlt);
	CHECK_EQ((uint32_t)sig_ax, DUMMY_MSW);
	CHECK_EQ((uint32_t)sig_cx, 0x40);
	check_table(buf32, DUMMY_GDT, 4);
	check_table(buf32 + 16, DUMMY_IDT, 4);
	check_table(data32 + 0x10, DUMMY_GDT, 4);

	/* An operand starting past the byte-granular limit of 0xFF: not
	 * emulated. */
	memset(data32, 0xaa, sizeof(data32));
	run_far(USER32_CS, (uint32_t)(uintptr_t)c32_over_limit);
	CHECK_EQ(sig_no, SIGSEGV);
	CHECK_EQ(sig_code, SI_KERNEL);
	CHECK_EQ(sig_ip, (uintptr_t)c32_over_limit);
	CHECK_EQ(data32[0x100], 0xaa);

	/* A 16-bit register takes two bytes. 16-bit addressing: BX+SI is in
	 * DS (the LDT segment), BP+SI in SS, whose base is 0, so that store
	 * meets the unmapped page at BP+SI itself. */
	memset(data32, 0xaa, sizeof(data32));
	seg_regs = (typeof(seg_regs)){.ax = 0x12345678, .bx = 0x40, .bp = 0x100, .si = 0x20,
				      .ds = LDT_SEL(LDT_DATA32), .es = 0x2b};
	run_far(USER32_CS, (uint32_t)(uintptr_t)c32_addr16);
	CHECK_EQ(sig_no, SIGSEGV);
	CHECK_EQ(sig_ip, (uintptr_t)c32_addr16_hlt);
	CHECK_EQ((uint32_t)sig_ax, 0x12340033);
	CHECK_EQ(load16(data32 + 0x60), 0x0033);
	CHECK_EQ(data32[0x62], 0xaa);

	run_far(USER32_CS, (uint32_t)(uintptr_t)c32_addr16_ss);
	CHECK_EQ(sig_no, SIGSEGV);
	CHECK_EQ(sig_code, SEGV_MAPERR);
	CHECK_EQ(sig_addr, 0x120);
	CHECK_EQ(sig_ip, (uintptr_t)c32_addr16_ss);
}

/* Five messages in all, however many instructions were emulated. */
static void test_messages_limited(void)
{
	static char log[1 << 20], needle[64], comm[32];
	int fd = open("/proc/self/comm", O_RDONLY), n, count = 0;

	n = fd < 0 ? -1 : read(fd, comm, sizeof(comm) - 1);
	if (fd >= 0)
		close(fd);
	CHECK(n > 0);
	comm[n > 0 ? n - 1 : 0] = 0;
	snprintf(needle, sizeof(needle), "umip: %s[%d] ip:", comm, getpid());
	n = klogctl(3, log, sizeof(log) - 1);
	CHECK(n > 0);
	log[n < 0 ? 0 : n] = 0;
	for (const char *p = log; (p = strstr(p, needle)); p += strlen(needle))
		count++;
	CHECK_EQ(count, 5);
	CHECK(strstr(log, "SGDT instruction cannot be used by applications.") != NULL);
}

int main(void)
{
	static char altstack[65536];
	stack_t ss = {.ss_sp = altstack, .ss_size = sizeof(altstack)};
	struct sigaction sa = {.sa_sigaction = on_signal, .sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER};

	utest_need_proc();
	if (!has_umip()) {
		printf("umip: the processor has no UMIP, nothing to emulate\n");
		return 0;
	}
	CHECK_EQ(sigaltstack(&ss, NULL), 0);
	sigaction(SIGSEGV, &sa, NULL);
	sigaction(SIGILL, &sa, NULL);

	test_64bit_results();
	test_64bit_addressing();
	test_64bit_refusals();
	test_compat();
	test_messages_limited();
	return utest_result();
}

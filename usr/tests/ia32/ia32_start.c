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

void ia32_main(u32 *sp)
{
	u32 argc = sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	char **p;
	u32 *aux;
	u32 at[64] = {0};
	u32 pers = (u32)sys32(SYS32_personality, 0xffffffffu, 0, 0, 0, 0, 0);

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

	/* Without a stack header every readable page is executable. */
	out_str((pers & 0x0400000) ? "read_implies_exec=1\n" : "read_implies_exec=0\n");
	if (pers & 0x08000000) {
		CHECK(entry.sp < 0xc0000000u, "stack above 3 GiB with ADDR_LIMIT_3GB");
		CHECK(!at[AT_SYSINFO_EHDR] || at[AT_SYSINFO_EHDR] < 0xc0000000u, "vDSO above 3 GiB with ADDR_LIMIT_3GB");
	}

	sys32(SYS32_exit_group, ia32_failures, 0, 0, 0, 0, 0);
}

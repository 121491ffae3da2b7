/* A fault's signal names the exact address that faulted, whatever the
 * kind of access and wherever the address lies: si_addr, si_code, and the
 * cr2 and trap number of the saved context agree with the access. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <ucontext.h>

#include "utest.h"

/* Runs a table of bad accesses, recovering from each fault to go on with the next. For each case
   main sets a jump point, touch makes the access, and on_fault copies the signal's details into
   the statics and jumps back to main, which compares them with the table. The handler must be
   installed and the jump point set before touch runs. */
static sigjmp_buf back;
static volatile siginfo_t seen;
static volatile unsigned long seen_cr2, seen_trapno;

static void on_fault(int sig, siginfo_t *info, void *uc)
{
	seen = *info;
	seen_cr2 = ((ucontext_t *)uc)->uc_mcontext.gregs[REG_CR2];
	seen_trapno = ((ucontext_t *)uc)->uc_mcontext.gregs[REG_TRAPNO];
	/* Returning normally would restart the faulting instruction, which would fault again without
	   end. */
	siglongjmp(back, 1);
}

enum access { READ1, READ8, WRITE1, WRITE4, EXEC, READ16, STRING };

static void touch(enum access how, uintptr_t addr)
{
	switch (how) {
	case READ1:
		(void)*(volatile uint8_t *)addr;
		break;
	case READ8:
		(void)*(volatile uint64_t *)addr;
		break;
	case WRITE1:
		*(volatile uint8_t *)addr = 1;
		break;
	case WRITE4:
		*(volatile uint32_t *)addr = 1;
		break;
	case EXEC:
		((void (*)(void))addr)();
		break;
	case READ16:
		/* movdqu accepts unaligned addresses; an aligned load at 8 would raise a general
		   protection fault instead of a page fault. */
		__asm__ volatile("movdqu (%0), %%xmm0" : : "r"(addr) : "xmm0", "memory");
		break;
	case STRING: {
		unsigned long n = 32;

		/* The first of the 32 stores already faults, so the reported address is the start of the
		   string. */
		__asm__ volatile("rep stosb" : "+D"(addr), "+c"(n) : "a"(0) : "memory");
		break;
	}
	}
}

int main(void)
{
	long page = sysconf(_SC_PAGESIZE);
	char *none = mmap(NULL, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *ro = mmap(NULL, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *gone = mmap(NULL, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	struct sigaction sa;

	CHECK(none != MAP_FAILED && ro != MAP_FAILED && gone != MAP_FAILED);
	/* Unmapping a page just obtained leaves a page-aligned address with nothing mapped there. */
	CHECK_EQ(munmap(gone, page), 0);
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	CHECK_EQ(sigaction(SIGSEGV, &sa, NULL), 0);

	/* SEGV_MAPERR means no mapping holds the address, SEGV_ACCERR that one does but forbids the
	   access. Offsets such as 0x777 show that the exact byte is reported, not the page start. */
	const struct {
		const char *what;
		enum access how;
		uintptr_t addr;
		int code;
	} cases[] = {
		{"read of byte 8", READ1, 0x8, SEGV_MAPERR},
		{"8-byte read at 8", READ8, 0x8, SEGV_MAPERR},
		{"write at 8", WRITE1, 0x8, SEGV_MAPERR},
		{"write at 0x10", WRITE4, 0x10, SEGV_MAPERR},
		{"read at 0xfff", READ1, 0xfff, SEGV_MAPERR},
		{"jump to 0x9000", EXEC, 0x9000, SEGV_MAPERR},
		{"16-byte load at 8", READ16, 0x8, SEGV_MAPERR},
		{"string store at 8", STRING, 0x8, SEGV_MAPERR},
		{"read inside an unmapped page", READ1, (uintptr_t)gone + 0x345, SEGV_MAPERR},
		{"read of a no-access page", READ8, (uintptr_t)none + 0x123, SEGV_ACCERR},
		{"write to a read-only page", WRITE4, (uintptr_t)ro + 0x777, SEGV_ACCERR},
		{"jump into a no-access page", EXEC, (uintptr_t)none + 0x40, SEGV_ACCERR},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset((void *)&seen, 0, sizeof(seen));
		/* Falling through touch means the access did not fault, which counts as a failure. */
		if (!sigsetjmp(back, 1)) {
			touch(cases[i].how, cases[i].addr);
			fprintf(stderr, "%s: no fault\n", cases[i].what);
			utest_failures++;
			continue;
		}
		/* Trap 14 is the x86 page fault. */
		if ((uintptr_t)seen.si_addr != cases[i].addr || seen.si_code != cases[i].code ||
		    seen.si_signo != SIGSEGV || seen_cr2 != cases[i].addr || seen_trapno != 14) {
			fprintf(stderr, "%s: si_addr %p code %d cr2 %#lx trap %lu, want %#lx code %d\n", cases[i].what,
				seen.si_addr, seen.si_code, seen_cr2, seen_trapno, (unsigned long)cases[i].addr,
				cases[i].code);
			utest_failures++;
		}
	}
	return utest_result();
}

/* User-mode benchmarks, run as /init of the benchmark initramfs under
 * "-icount shift=0", where the time-stamp counter counts executed guest
 * instructions: each figure is instructions per operation, the loop's own
 * instructions taken off. */
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static inline unsigned long long rdtsc(void)
{
	unsigned int lo, hi;

	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi)::"memory");
	return ((unsigned long long)hi << 32) | lo;
}

/* A system call by number with no arguments, straight from here. */
static inline long raw_syscall0(long nr)
{
	long ret;

	__asm__ volatile("syscall" : "=a"(ret) : "a"(nr) : "rcx", "r11", "memory");
	return ret;
}

/* No call has this number: the kernel's entry and exit and nothing else. */
#define NR_NONE 1000

static void op_empty(void) { __asm__ volatile("" ::: "memory"); }
static void op_null_syscall(void) { raw_syscall0(NR_NONE); }
static void op_getpid(void) { raw_syscall0(SYS_getpid); }

static void op_fork_exit_wait(void)
{
	pid_t pid = fork();

	if (pid == 0)
		_exit(0);
	if (pid < 0 || waitpid(pid, NULL, 0) != pid) {
		printf("bench: fork_exit_wait failed\n");
		exit(1);
	}
}

/* clock_gettime(CLOCK_MONOTONIC) through the vDSO and through the call. */
typedef int (*gettime_fn)(int, struct timespec *);
static gettime_fn vdso_clock_gettime;

/* The vDSO's function by name, from its dynamic symbol table. */
static void *vdso_lookup(const char *name)
{
	uintptr_t base = getauxval(AT_SYSINFO_EHDR);
	const Elf64_Sym *sym = NULL;
	const char *str = NULL;
	unsigned long nsyms = 0;

	if (!base)
		return NULL;
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)base;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_DYNAMIC)
			continue;
		for (const Elf64_Dyn *d = (const Elf64_Dyn *)(base + ph[i].p_offset); d->d_tag; d++) {
			if (d->d_tag == DT_SYMTAB)
				sym = (const Elf64_Sym *)(base + d->d_un.d_ptr);
			else if (d->d_tag == DT_STRTAB)
				str = (const char *)(base + d->d_un.d_ptr);
			else if (d->d_tag == DT_HASH)
				nsyms = ((const Elf64_Word *)(base + d->d_un.d_ptr))[1];
		}
	}
	for (unsigned long i = 0; sym && str && i < nsyms; i++)
		if (sym[i].st_shndx && strcmp(str + sym[i].st_name, name) == 0)
			return (void *)(base + sym[i].st_value);
	return NULL;
}

static void op_clock_gettime_vdso(void)
{
	struct timespec ts;

	vdso_clock_gettime(CLOCK_MONOTONIC, &ts);
}

static void op_clock_gettime_syscall(void)
{
	struct timespec ts;
	long ret;

	__asm__ volatile("syscall"
			 : "=a"(ret)
			 : "a"((long)SYS_clock_gettime), "D"((long)CLOCK_MONOTONIC), "S"(&ts)
			 : "rcx", "r11", "memory");
}

/* The fewest instructions of 20 rounds of n operations, per operation:
 * rounds short enough that most see no timer interrupt. */
static double measure(void (*op)(void), int n)
{
	unsigned long long best = ~0ULL;

	for (int round = 0; round < 20; round++) {
		unsigned long long t0 = rdtsc();
		for (int i = 0; i < n; i++)
			op();
		unsigned long long t = rdtsc() - t0;
		if (t < best)
			best = t;
	}
	return (double)best / n;
}

int main(void)
{
	static const struct {
		const char *name;
		void (*op)(void);
		int n;
	} cases[] = {
		{"null_syscall", op_null_syscall, 500},
		{"getpid", op_getpid, 500},
		{"fork_exit_wait", op_fork_exit_wait, 10},
		{"clock_gettime_vdso", op_clock_gettime_vdso, 500},
		{"clock_gettime_syscall", op_clock_gettime_syscall, 500},
	};
	double loop = measure(op_empty, 500);

	if (raw_syscall0(NR_NONE) != -38) {
		printf("bench: call %d is not unassigned\n", NR_NONE);
		return 1;
	}
	vdso_clock_gettime = (gettime_fn)vdso_lookup("__vdso_clock_gettime");
	if (!vdso_clock_gettime) {
		printf("bench: no vDSO clock_gettime\n");
		return 1;
	}
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		printf("bench: %s: %.0f instructions/op\n", cases[i].name, measure(cases[i].op, cases[i].n) - loop);
	printf("bench: summary: %u cases\n", (unsigned)(sizeof(cases) / sizeof(cases[0])));
	return 0;
}

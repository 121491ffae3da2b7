/* User-mode benchmarks, run as /init of the benchmark initramfs under
 * "-icount shift=0", where the time-stamp counter counts executed guest
 * instructions: each figure is instructions per operation, the loop's own
 * instructions taken off. */
#include <elf.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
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

/* Threads: creating and joining one that does nothing, and a wake of a
 * futex nobody waits on (the cost of every uncontended unlock that finds
 * the waiters bit set by a waiter already gone). */
static void *thread_empty(void *arg) { return arg; }

static void op_pthread_create_join(void)
{
	pthread_t th;

	if (pthread_create(&th, NULL, thread_empty, NULL) || pthread_join(th, NULL)) {
		printf("bench: pthread_create_join failed\n");
		exit(1);
	}
}

#define FUTEX_WAKE_PRIVATE 129 /* FUTEX_WAKE | FUTEX_PRIVATE_FLAG */

static int futex_word;

static void op_futex_wake_no_waiter(void)
{
	long ret;

	__asm__ volatile("syscall"
			 : "=a"(ret)
			 : "a"((long)SYS_futex), "D"(&futex_word), "S"((long)FUTEX_WAKE_PRIVATE), "d"(1L)
			 : "rcx", "r11", "memory");
}

/* A round trip between two threads through a mutex and a condition
 * variable: the turn goes to the partner and comes back. */
static pthread_mutex_t pp_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pp_cond = PTHREAD_COND_INITIALIZER;
static int pp_turn; /* 1: the partner's */
static int pp_stop;
static pthread_t pp_thread;

static void *pp_partner(void *arg)
{
	pthread_mutex_lock(&pp_lock);
	for (;;) {
		while (pp_turn != 1 && !pp_stop)
			pthread_cond_wait(&pp_cond, &pp_lock);
		if (pp_stop)
			break;
		pp_turn = 0;
		pthread_cond_signal(&pp_cond);
	}
	pthread_mutex_unlock(&pp_lock);
	return arg;
}

static void op_mutex_condvar_roundtrip(void)
{
	pthread_mutex_lock(&pp_lock);
	pp_turn = 1;
	pthread_cond_signal(&pp_cond);
	while (pp_turn != 0)
		pthread_cond_wait(&pp_cond, &pp_lock);
	pthread_mutex_unlock(&pp_lock);
}

static int pp_start(void)
{
	pp_turn = 0;
	pp_stop = 0;
	return pthread_create(&pp_thread, NULL, pp_partner, NULL);
}

static void pp_end(void)
{
	pthread_mutex_lock(&pp_lock);
	pp_stop = 1;
	pthread_cond_signal(&pp_cond);
	pthread_mutex_unlock(&pp_lock);
	pthread_join(pp_thread, NULL);
}

/* The same round trip between two processes through two pipes: a byte
 * there, a byte back. */
static int pipe_to[2], pipe_from[2];
static pid_t pipe_child;

static void op_pipe_roundtrip(void)
{
	char c = 1;

	if (write(pipe_to[1], &c, 1) != 1 || read(pipe_from[0], &c, 1) != 1) {
		printf("bench: pipe_roundtrip failed\n");
		exit(1);
	}
}

static int pipe_start(void)
{
	char c;

	if (pipe(pipe_to) || pipe(pipe_from))
		return -1;
	pipe_child = fork();
	if (pipe_child < 0)
		return -1;
	if (pipe_child == 0) {
		close(pipe_to[1]);
		close(pipe_from[0]);
		while (read(pipe_to[0], &c, 1) == 1)
			if (write(pipe_from[1], &c, 1) != 1)
				break;
		_exit(0);
	}
	close(pipe_to[0]);
	close(pipe_from[1]);
	return 0;
}

static void pipe_end(void)
{
	close(pipe_to[1]);
	close(pipe_from[0]);
	waitpid(pipe_child, NULL, 0);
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
	/* With several processors only the cases between threads or
	 * processes run, their names marked with the count. */
	static const struct {
		const char *name;
		void (*op)(void);
		int n;
		int (*start)(void);
		void (*end)(void);
		int several_cpus;
	} cases[] = {
		{"null_syscall", op_null_syscall, 500, NULL, NULL, 0},
		{"getpid", op_getpid, 500, NULL, NULL, 0},
		{"fork_exit_wait", op_fork_exit_wait, 10, NULL, NULL, 0},
		{"clock_gettime_vdso", op_clock_gettime_vdso, 500, NULL, NULL, 0},
		{"clock_gettime_syscall", op_clock_gettime_syscall, 500, NULL, NULL, 0},
		{"pthread_create_join", op_pthread_create_join, 20, NULL, NULL, 1},
		{"futex_wake_no_waiter", op_futex_wake_no_waiter, 500, NULL, NULL, 0},
		{"pipe_roundtrip", op_pipe_roundtrip, 200, pipe_start, pipe_end, 1},
		{"mutex_condvar_roundtrip", op_mutex_condvar_roundtrip, 200, pp_start, pp_end, 1},
	};
	double loop = measure(op_empty, 500);
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	unsigned ran = 0;

	if (raw_syscall0(NR_NONE) != -38) {
		printf("bench: call %d is not unassigned\n", NR_NONE);
		return 1;
	}
	vdso_clock_gettime = (gettime_fn)vdso_lookup("__vdso_clock_gettime");
	if (!vdso_clock_gettime) {
		printf("bench: no vDSO clock_gettime\n");
		return 1;
	}
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		double figure;

		if (cpus > 1 && !cases[i].several_cpus)
			continue;
		if (cases[i].start && cases[i].start()) {
			printf("bench: %s failed to start\n", cases[i].name);
			return 1;
		}
		figure = measure(cases[i].op, cases[i].n) - loop;
		if (cases[i].end)
			cases[i].end();
		if (cpus > 1)
			printf("bench: %s_smp%ld: %.0f instructions/op\n", cases[i].name, cpus, figure);
		else
			printf("bench: %s: %.0f instructions/op\n", cases[i].name, figure);
		ran++;
	}
	printf("bench: summary: %u cases\n", ran);
	/* The exit stops the kernel: the console must have sent the last
	 * lines first, which on several processors it may still be doing. */
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	usleep(100000);
	return 0;
}

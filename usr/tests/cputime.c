/* CPU-time clocks and timers: the process and thread clocks advance while
 * the program computes, their resolutions and errors are as documented, a
 * sleep on another process's clock lasts until that process has used the
 * time, POSIX timers on the process clock fire (at once when already due),
 * and RLIMIT_CPU sends SIGXCPU each second past the soft limit and SIGKILL
 * at the hard one. Waits for signals are bounded by generous deadlines; no
 * check puts an upper bound on elapsed time. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

/* The encoding of CPU-time clock ids: ~pid above three bits, 4 for a
 * thread, then 0 profiling, 1 virtual, 2 run time. */
#define CPUCLOCK(pid, thread, which) ((clockid_t)((~(unsigned)(pid) << 3) | ((thread) ? 4 : 0) | (which)))
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2

#define DEADLINE_NS (20 * 1000000000LL)

static long long ns_of(const struct timespec *t) { return t->tv_sec * 1000000000LL + t->tv_nsec; }

static long long read_clock(clockid_t c)
{
	struct timespec t = {0, 0};

	CHECK_EQ(clock_gettime(c, &t), 0);
	return ns_of(&t);
}

static void spin(long long cpu_ns)
{
	long long end = read_clock(CLOCK_THREAD_CPUTIME_ID) + cpu_ns;

	while (read_clock(CLOCK_THREAD_CPUTIME_ID) < end)
		for (volatile int i = 0; i < 10000; i++)
			;
}

static volatile sig_atomic_t usr1s, xcpus;

static void on_signal(int sig)
{
	if (sig == SIGUSR1)
		usr1s++;
	else if (sig == SIGXCPU) {
		xcpus++;
		/* Tells the parent; write is safe in a handler. */
		char c = 'x';
		if (write(3, &c, 1) != 1)
			_exit(100);
	}
}

static void check_clocks(void)
{
	pid_t self = getpid();
	const clockid_t advancing[] = {
		CLOCK_PROCESS_CPUTIME_ID,
		CLOCK_THREAD_CPUTIME_ID,
		CPUCLOCK(0, 0, CPUCLOCK_SCHED),
		CPUCLOCK(self, 0, CPUCLOCK_SCHED),
		CPUCLOCK(self, 1, CPUCLOCK_SCHED),
		CPUCLOCK(0, 0, CPUCLOCK_PROF),
		CPUCLOCK(0, 1, CPUCLOCK_PROF),
	};
	long long before[sizeof(advancing) / sizeof(advancing[0])];

	for (unsigned i = 0; i < sizeof(advancing) / sizeof(advancing[0]); i++)
		before[i] = read_clock(advancing[i]);
	/* Long enough for several ticks of user time. */
	spin(100 * 1000000LL);
	for (unsigned i = 0; i < sizeof(advancing) / sizeof(advancing[0]); i++) {
		long long after = read_clock(advancing[i]);
		if (after <= before[i])
			fprintf(stderr, "clock %d did not advance: %lld -> %lld\n", advancing[i], before[i], after);
		CHECK(after > before[i]);
	}
	/* The run-time clock is exact: at least the 100 ms spun. */
	CHECK(read_clock(CLOCK_THREAD_CPUTIME_ID) - before[1] >= 100 * 1000000LL);

	struct timespec res;
	CHECK_EQ(clock_getres(CLOCK_PROCESS_CPUTIME_ID, &res), 0);
	CHECK_EQ(ns_of(&res), 1);
	CHECK_EQ(clock_getres(CLOCK_THREAD_CPUTIME_ID, &res), 0);
	CHECK_EQ(ns_of(&res), 1);
	CHECK_EQ(clock_getres(CPUCLOCK(0, 0, CPUCLOCK_PROF), &res), 0);
	CHECK_EQ(ns_of(&res), 4000000);
	CHECK_EQ(clock_getres(CPUCLOCK(0, 1, CPUCLOCK_VIRT), &res), 0);
	CHECK_EQ(ns_of(&res), 4000000);

	/* CPU clocks cannot be set; a clock of nobody is no clock. */
	struct timespec t = {1, 0};
	CHECK_ERR(clock_settime(CPUCLOCK(0, 0, CPUCLOCK_SCHED), &t), EPERM);
	CHECK_ERR(clock_gettime(CPUCLOCK(0x3ffffff, 0, CPUCLOCK_SCHED), &t), EINVAL);
	CHECK_ERR(clock_settime(CPUCLOCK(0x3ffffff, 0, CPUCLOCK_SCHED), &t), EINVAL);
	/* Which 3 is no CPU clock. */
	CHECK_ERR(clock_gettime(CPUCLOCK(0, 0, 3), &t), EINVAL);
	/* The caller's own thread clock does not advance while it sleeps. */
	struct timespec d = {0, 1000000};
	CHECK_EQ(clock_nanosleep(CPUCLOCK(0, 1, CPUCLOCK_SCHED), 0, &d, NULL), EINVAL);
	CHECK_EQ(clock_nanosleep(CPUCLOCK(syscall(SYS_gettid), 1, CPUCLOCK_SCHED), 0, &d, NULL), EINVAL);
}

/* A sleep on a busy child's process clock ends once the child has run
 * for the time asked. */
static void check_sleep_on_other_clock(void)
{
	pid_t child = fork();

	if (child == 0) {
		for (;;)
			for (volatile int i = 0; i < 10000; i++)
				;
	}
	CHECK(child > 0);
	if (child <= 0)
		return;

	clockid_t c;
	CHECK_EQ(clock_getcpuclockid(child, &c), 0);
	struct timespec d = {0, 200 * 1000000L};
	CHECK_EQ(clock_nanosleep(c, 0, &d, NULL), 0);
	CHECK(read_clock(c) >= 200 * 1000000LL);

	/* Stopped, the child's clock stands still: a signal ends the sleep
	 * with EINTR and the time still left. */
	kill(child, SIGSTOP);
	waitpid(child, NULL, WUNTRACED);
	pid_t parent = getpid(), poker = fork();
	if (poker == 0) {
		/* Again and again, in case one comes before the sleep. */
		for (;;) {
			usleep(100000);
			kill(parent, SIGUSR1);
		}
	}
	struct timespec rem = {0, 0}, ten = {10, 0};
	usr1s = 0;
	CHECK_EQ(clock_nanosleep(c, 0, &ten, &rem), EINTR);
	CHECK(usr1s >= 1);
	CHECK(ns_of(&rem) > 0 && ns_of(&rem) <= 10 * 1000000000LL);
	kill(poker, SIGKILL);
	waitpid(poker, NULL, 0);

	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
}

/* Spins until *count reaches want or the deadline passes. */
static int spin_until(volatile sig_atomic_t *count, int want)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long end = ns_of(&now) + DEADLINE_NS;

	while (*count < want) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (ns_of(&now) >= end)
			return 0;
		for (volatile int i = 0; i < 10000; i++)
			;
	}
	return 1;
}

static void check_timers(void)
{
	struct sigevent sev = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR1};
	struct itimerspec its = {{0, 0}, {0, 30 * 1000000L}}, cur;
	timer_t timer;

	/* One shot on the process clock. */
	CHECK_EQ(timer_create(CLOCK_PROCESS_CPUTIME_ID, &sev, &timer), 0);
	usr1s = 0;
	CHECK_EQ(timer_settime(timer, 0, &its, NULL), 0);
	CHECK_EQ(timer_gettime(timer, &cur), 0);
	CHECK(ns_of(&cur.it_value) > 0 && ns_of(&cur.it_value) <= 30 * 1000000LL);
	CHECK(spin_until(&usr1s, 1));
	CHECK_EQ(timer_gettime(timer, &cur), 0);
	CHECK_EQ(ns_of(&cur.it_value), 0);

	/* Periodic: keeps firing while the process runs. */
	its.it_interval.tv_nsec = 10 * 1000000L;
	usr1s = 0;
	CHECK_EQ(timer_settime(timer, 0, &its, NULL), 0);
	CHECK(spin_until(&usr1s, 3));
	CHECK_EQ(timer_gettime(timer, &cur), 0);
	CHECK_EQ(ns_of(&cur.it_interval), 10 * 1000000LL);

	/* An absolute expiry already reached fires at once (a fresh timer,
	 * so that no earlier signal of it can be pending). */
	CHECK_EQ(timer_delete(timer), 0);
	CHECK_EQ(timer_create(CLOCK_PROCESS_CPUTIME_ID, &sev, &timer), 0);
	sigset_t set, pending;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, NULL);
	struct itimerspec past = {{0, 0}, {0, 1}};
	CHECK_EQ(timer_settime(timer, TIMER_ABSTIME, &past, NULL), 0);
	sigpending(&pending);
	CHECK(sigismember(&pending, SIGUSR1));
	siginfo_t si;
	struct timespec zero = {0, 0};
	CHECK_EQ(sigtimedwait(&set, &si, &zero), SIGUSR1);
	CHECK_EQ(si.si_code, SI_TIMER);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	CHECK_EQ(timer_delete(timer), 0);

	/* On the thread clock too, through its fixed id. */
	CHECK_EQ(timer_create(CLOCK_THREAD_CPUTIME_ID, &sev, &timer), 0);
	its.it_interval.tv_nsec = 0;
	usr1s = 0;
	CHECK_EQ(timer_settime(timer, 0, &its, NULL), 0);
	CHECK(spin_until(&usr1s, 1));
	CHECK_EQ(timer_delete(timer), 0);

	/* No timer on a clock of nobody. */
	CHECK_ERR(timer_create(CPUCLOCK(0x3ffffff, 0, CPUCLOCK_SCHED), &sev, &timer), EINVAL);
}

/* With soft 1 s and hard 2 s, SIGXCPU after 1 s of CPU time, then SIGKILL
 * at 2 s. */
static void check_rlimit_cpu(void)
{
	int fds[2];

	CHECK_EQ(pipe(fds), 0);
	pid_t child = fork();

	if (child == 0) {
		struct rlimit rl = {1, 2};

		close(fds[0]);
		if (dup2(fds[1], 3) != 3)
			_exit(101);
		if (setrlimit(RLIMIT_CPU, &rl))
			_exit(102);
		for (;;)
			for (volatile int i = 0; i < 10000; i++)
				;
	}
	CHECK(child > 0);
	close(fds[1]);
	if (child <= 0)
		return;

	/* Generous: two seconds of CPU on a slow, shared machine. */
	int status = 0;
	for (int i = 0; i < 1200; i++) {
		if (waitpid(child, &status, WNOHANG) == child)
			break;
		usleep(100000);
		if (i == 1199) {
			fprintf(stderr, "child still running after 120 s\n");
			kill(child, SIGKILL);
			waitpid(child, &status, 0);
			utest_failures++;
		}
	}
	CHECK(WIFSIGNALED(status));
	CHECK_EQ(WTERMSIG(status), SIGKILL);

	char buf[8];
	ssize_t n = read(fds[0], buf, sizeof(buf));
	CHECK_EQ(n, 1);
	close(fds[0]);
}

int main(void)
{
	struct sigaction sa = {.sa_handler = on_signal};

	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, NULL);
	sigaction(SIGXCPU, &sa, NULL);

	check_clocks();
	check_sleep_on_other_clock();
	check_timers();
	check_rlimit_cpu();
	return utest_result();
}

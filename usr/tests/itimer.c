/* Interval timers and alarm: ITIMER_REAL sends SIGALRM and re-arms with
 * its interval, getitimer reports the time left, alarm returns the seconds
 * left rounded, ITIMER_VIRTUAL and ITIMER_PROF fire on a busy loop, and
 * bad arguments are refused. Every wait for a signal is bounded by a
 * generous deadline; no check puts an upper bound on elapsed time. */
#define _GNU_SOURCE
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

/* How long a wait for an expected signal may take on a loaded machine. */
#define DEADLINE_NS (10 * 1000000000LL)

static volatile sig_atomic_t alarms, vtalarms, profs;

static void on_signal(int sig)
{
	if (sig == SIGALRM)
		alarms++;
	else if (sig == SIGVTALRM)
		vtalarms++;
	else if (sig == SIGPROF)
		profs++;
}

static long long mono_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long tv_us(const struct timeval *tv) { return tv->tv_sec * 1000000LL + tv->tv_usec; }

/* Waits (sleeping, or spinning when busy) until *count reaches want or the
 * deadline passes; true when it did. */
static int wait_count(volatile sig_atomic_t *count, int want, int busy)
{
	long long end = mono_ns() + DEADLINE_NS;

	while (*count < want && mono_ns() < end) {
		if (!busy) {
			struct timespec t = {0, 1000000};
			nanosleep(&t, NULL);
			continue;
		}
		/* Mostly in user mode, so that user time grows too. */
		for (volatile int i = 0; i < 100000; i++)
			;
	}
	return *count >= want;
}

static void set_timer(int which, long value_us, long interval_us)
{
	struct itimerval v = {{interval_us / 1000000, interval_us % 1000000}, {value_us / 1000000, value_us % 1000000}};

	CHECK_EQ(setitimer(which, &v, NULL), 0);
}

static void check_real(void)
{
	struct itimerval cur, old;

	/* One shot: one SIGALRM, then nothing is left. */
	alarms = 0;
	set_timer(ITIMER_REAL, 20000, 0);
	CHECK(wait_count(&alarms, 1, 0));
	/* The timer's callback sends the signal and only then ends; until it
	 * has, the timer still counts as active and reads 1 us, which the
	 * handler may see on another processor. Allow it a second to end. */
	for (int i = 0; i < 1000; i++) {
		CHECK_EQ(getitimer(ITIMER_REAL, &cur), 0);
		if (tv_us(&cur.it_value) != 1)
			break;
		usleep(1000);
	}
	CHECK_EQ(tv_us(&cur.it_value), 0);
	CHECK_EQ(tv_us(&cur.it_interval), 0);

	/* Periodic: the interval re-arms it each time the signal is taken. */
	alarms = 0;
	set_timer(ITIMER_REAL, 20000, 10000);
	CHECK(wait_count(&alarms, 4, 0));
	CHECK_EQ(getitimer(ITIMER_REAL, &cur), 0);
	CHECK_EQ(tv_us(&cur.it_interval), 10000);
	CHECK(tv_us(&cur.it_value) <= 10000);

	/* Disarming reports the old setting. */
	struct itimerval zero = {{0, 0}, {0, 0}};
	CHECK_EQ(setitimer(ITIMER_REAL, &zero, &old), 0);
	CHECK_EQ(tv_us(&old.it_interval), 10000);
	CHECK(tv_us(&old.it_value) <= 10000);
	CHECK_EQ(getitimer(ITIMER_REAL, &cur), 0);
	CHECK_EQ(tv_us(&cur.it_value), 0);
	CHECK_EQ(tv_us(&cur.it_interval), 0);

	/* The time left counts down from the value set. */
	set_timer(ITIMER_REAL, 30000000, 0);
	CHECK_EQ(getitimer(ITIMER_REAL, &cur), 0);
	CHECK(tv_us(&cur.it_value) > 0);
	CHECK(tv_us(&cur.it_value) <= 30000000);
	CHECK_EQ(setitimer(ITIMER_REAL, &zero, &old), 0);
	CHECK(tv_us(&old.it_value) > 0 && tv_us(&old.it_value) <= 30000000);

	/* A periodic timer whose signal stays blocked stops at its first
	 * expiry (getitimer then reads nothing left) and goes on from the
	 * moment the signal is taken. */
	sigset_t set;
	siginfo_t si;
	struct timespec none = {0, 0}, wait = {5, 0}, ms100 = {0, 100000000};
	sigemptyset(&set);
	sigaddset(&set, SIGALRM);
	sigprocmask(SIG_BLOCK, &set, NULL);
	set_timer(ITIMER_REAL, 1000, 1000);
	nanosleep(&ms100, NULL);
	CHECK_EQ(getitimer(ITIMER_REAL, &cur), 0);
	CHECK_EQ(tv_us(&cur.it_value), 0);
	CHECK_EQ(tv_us(&cur.it_interval), 1000);
	CHECK_EQ(sigtimedwait(&set, &si, &none), SIGALRM);
	CHECK_EQ(sigtimedwait(&set, &si, &wait), SIGALRM);
	CHECK_EQ(setitimer(ITIMER_REAL, &zero, NULL), 0);
	sigtimedwait(&set, &si, &none);
	sigprocmask(SIG_UNBLOCK, &set, NULL);

	/* A NULL new value disarms and still reports the old setting. */
	set_timer(ITIMER_REAL, 30000000, 0);
	CHECK_EQ(syscall(SYS_setitimer, ITIMER_REAL, NULL, &old), 0);
	CHECK(tv_us(&old.it_value) > 0);
	CHECK_EQ(getitimer(ITIMER_REAL, &cur), 0);
	CHECK_EQ(tv_us(&cur.it_value), 0);
}

/* The C library builds alarm on setitimer and rounds differently: the
 * kernel's own call is used. */
static long sys_alarm(unsigned int seconds) { return syscall(SYS_alarm, seconds); }

static void check_alarm(void)
{
	sys_alarm(0);
	CHECK_EQ(sys_alarm(5), 0);
	/* 4.99... s left rounds up. */
	CHECK_EQ(sys_alarm(0), 5);
	CHECK_EQ(sys_alarm(0), 0);

	/* Under a second left is still reported as one. */
	set_timer(ITIMER_REAL, 200000, 0);
	CHECK_EQ(sys_alarm(0), 1);
	/* 1.4 s rounds down, 1.9 s up. */
	set_timer(ITIMER_REAL, 1400000, 0);
	CHECK_EQ(sys_alarm(0), 1);
	set_timer(ITIMER_REAL, 1900000, 0);
	CHECK_EQ(sys_alarm(0), 2);

	/* The alarm itself arrives. */
	alarms = 0;
	sys_alarm(1);
	CHECK(wait_count(&alarms, 1, 0));
	CHECK_EQ(sys_alarm(0), 0);
}

static void check_cpu_timers(void)
{
	struct itimerval cur;

	/* One tick is added, so 10 ms reads back as at most 14 ms. */
	set_timer(ITIMER_VIRTUAL, 10000, 0);
	CHECK_EQ(getitimer(ITIMER_VIRTUAL, &cur), 0);
	CHECK(tv_us(&cur.it_value) > 0);
	CHECK(tv_us(&cur.it_value) <= 14000);

	vtalarms = 0;
	set_timer(ITIMER_VIRTUAL, 30000, 0);
	CHECK(wait_count(&vtalarms, 1, 1));
	CHECK_EQ(getitimer(ITIMER_VIRTUAL, &cur), 0);
	CHECK_EQ(tv_us(&cur.it_value), 0);

	/* Periodic profiling timer: fires again and again while busy. */
	profs = 0;
	set_timer(ITIMER_PROF, 20000, 20000);
	CHECK(wait_count(&profs, 3, 1));
	CHECK_EQ(getitimer(ITIMER_PROF, &cur), 0);
	CHECK_EQ(tv_us(&cur.it_interval), 20000);
	CHECK(tv_us(&cur.it_value) > 0);
	set_timer(ITIMER_PROF, 0, 0);
	CHECK_EQ(getitimer(ITIMER_PROF, &cur), 0);
	CHECK_EQ(tv_us(&cur.it_value), 0);
	CHECK_EQ(tv_us(&cur.it_interval), 0);
}

static void check_errors(void)
{
	struct itimerval v = {{0, 0}, {0, 1000000}}, cur;

	CHECK_ERR(setitimer(ITIMER_REAL, &v, NULL), EINVAL);
	v.it_value.tv_usec = 0;
	v.it_interval.tv_sec = -1;
	CHECK_ERR(setitimer(ITIMER_PROF, &v, NULL), EINVAL);
	v.it_interval.tv_sec = 0;
	CHECK_ERR(setitimer(3, &v, NULL), EINVAL);
	CHECK_ERR(getitimer(3, &cur), EINVAL);
	CHECK_ERR(syscall(SYS_setitimer, ITIMER_REAL, (void *)8, NULL), EFAULT);
	CHECK_ERR(syscall(SYS_getitimer, ITIMER_REAL, (void *)8), EFAULT);
}

int main(void)
{
	struct sigaction sa = {.sa_handler = on_signal};

	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, NULL);
	sigaction(SIGVTALRM, &sa, NULL);
	sigaction(SIGPROF, &sa, NULL);

	check_real();
	check_alarm();
	check_cpu_timers();
	check_errors();
	return utest_result();
}

/* SA_SIGINFO handlers see who sent a signal and how: the sender's process
 * and user IDs, the code of kill, tgkill and sigqueue, a queued value,
 * and the faulting address of a segmentation fault. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "sigtest.h"
#include "utest.h"

static sigjmp_buf fault_return;
static volatile int *volatile unmapped = (int *)16;

static void on_fault(int sig, siginfo_t *si, void *uc)
{
	record(sig, si, uc);
	siglongjmp(fault_return, 1);
}

static int send_kill(void) { return kill(getpid(), SIGUSR1); }
static int send_tgkill(void) { return syscall(SYS_tgkill, getpid(), gettid(), SIGUSR1); }
static int send_queue_int(void) { return sigqueue(getpid(), SIGUSR1, (union sigval){.sival_int = 0x5a5a1234}); }
static int send_queue_ptr(void) { return sigqueue(getpid(), SIGUSR1, (union sigval){.sival_ptr = (void *)&seen}); }

/* A record that claims to come from the kernel may not be queued to
 * another process; to the caller itself it may. */
static long queue_forged(pid_t pid, int code)
{
	siginfo_t si;

	memset(&si, 0, sizeof(si));
	si.si_signo = SIGUSR1;
	si.si_code = code;
	si.si_pid = getpid();
	si.si_uid = getuid();
	return syscall(SYS_rt_sigqueueinfo, pid, SIGUSR1, &si);
}

int main(void)
{
	static const struct {
		const char *name;
		int (*send)(void);
		int code;
		intptr_t value; /* checked when not 0 */
	} self_cases[] = {
		{"kill", send_kill, SI_USER, 0},
		{"tgkill", send_tgkill, SI_TKILL, 0},
		{"sigqueue int", send_queue_int, SI_QUEUE, 0x5a5a1234},
		{"sigqueue ptr", send_queue_ptr, SI_QUEUE, (intptr_t)&seen},
	};

	CHECK_EQ(set_action(SIGUSR1, record, 0), 0);
	for (unsigned i = 0; i < sizeof(self_cases) / sizeof(self_cases[0]); i++) {
		memset(&seen, 0, sizeof(seen));
		handled = 0;
		CHECK_EQ(self_cases[i].send(), 0);
		if (handled != 1 || seen.si_code != self_cases[i].code)
			fprintf(stderr, "case %s\n", self_cases[i].name);
		CHECK_EQ(handled, 1);
		CHECK_EQ(seen.si_signo, SIGUSR1);
		CHECK_EQ(seen.si_code, self_cases[i].code);
		CHECK_EQ(seen.si_pid, getpid());
		CHECK_EQ(seen.si_uid, getuid());
		if (self_cases[i].value == 0x5a5a1234)
			CHECK_EQ(seen.si_value.sival_int, 0x5a5a1234);
		else if (self_cases[i].value)
			CHECK_EQ((intptr_t)seen.si_value.sival_ptr, self_cases[i].value);
	}

	/* From a child, while blocked: the record names the child, which has
	 * exited by the time the signal is taken. */
	sigset_t usr1 = sigset_of(SIGUSR1), old;
	CHECK_EQ(sigprocmask(SIG_BLOCK, &usr1, &old), 0);
	pid_t child = fork();
	if (child == 0)
		_exit(kill(getppid(), SIGUSR1) == 0 ? 0 : 1);
	CHECK_EQ(reap(child), 0);
	handled = 0;
	CHECK_EQ(sigprocmask(SIG_SETMASK, &old, NULL), 0);
	CHECK_EQ(handled, 1);
	CHECK_EQ(seen.si_code, SI_USER);
	CHECK_EQ(seen.si_pid, child);

	/* A forged kernel code is refused for another process, accepted for
	 * the caller itself, and its fields arrive as written. */
	child = fork();
	if (child == 0) {
		pause();
		_exit(0);
	}
	CHECK_ERR(queue_forged(child, SI_KERNEL), EPERM);
	CHECK_ERR(queue_forged(child, SI_USER), EPERM);
	kill(child, SIGKILL);
	reap(child);
	handled = 0;
	CHECK_EQ(queue_forged(getpid(), SI_KERNEL), 0);
	CHECK_EQ(handled, 1);
	CHECK_EQ(seen.si_code, SI_KERNEL);

	/* A fault: the handler sees the address that faulted. */
	CHECK_EQ(set_action(SIGSEGV, on_fault, 0), 0);
	handled = 0;
	if (!sigsetjmp(fault_return, 1))
		*unmapped = 1;
	CHECK_EQ(handled, 1);
	CHECK_EQ(seen.si_signo, SIGSEGV);
	CHECK_EQ(seen.si_code, SEGV_MAPERR);
	CHECK_EQ((uintptr_t)seen.si_addr, 16);
	return utest_result();
}

/* A signal sent to a process group while its leader forks reaches every
 * process of the group: each child was either copied after the leader
 * took the signal (its copy of the leader's count shows it) or receives
 * the signal itself, never neither and never both. Each round sends one
 * signal at a different point of the leader's forking. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdatomic.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sigtest.h"
#include "utest.h"

#define ROUNDS 40
#define MAX_CHILDREN 64

struct round {
	atomic_int forked; /* children the leader has made */
	atomic_int stop;   /* the signal went: the leader makes no more */
	atomic_int hits;   /* the leader's count, -1 until it ends */
};

static volatile sig_atomic_t hits;

static void count(int sig)
{
	(void)sig;
	hits++;
}

/* Forks until told to stop; each child waits for the round's end on the
 * gate, then exits with its count. The leader leaves its count in the
 * round and exits with 0 when it took the signal once. The C library's
 * fork blocks every signal around the call, and a signal that comes
 * while it is blocked and before the call has begun rightly stays the
 * leader's alone (a new process starts with nothing pending, and its
 * copy was made before the leader took it): the leader forks by the call
 * itself, open to the signal throughout. */
static void leader(struct round *r, int gate)
{
	setpgid(0, 0);
	for (int n = 0; n < MAX_CHILDREN && !atomic_load(&r->stop); n++) {
		pid_t pid = (pid_t)syscall(SYS_fork);

		if (pid == 0) {
			char c;

			while (read(gate, &c, 1) < 0 && errno == EINTR)
				;
			_exit(hits);
		}
		if (pid < 0)
			_exit(100);
		atomic_fetch_add(&r->forked, 1);
	}
	/* A sender held back (a loaded host stalls its processor) can find
	 * the leader done with its forks: the signal still comes. */
	while (!atomic_load(&r->stop))
		sched_yield();
	/* The signal is pending once the sender's kill has returned, but the
	 * interrupt that makes a leader running in user mode take it may not
	 * have reached it yet: a system call takes it on its way out. */
	sched_yield();
	atomic_store(&r->hits, hits);
	_exit(hits == 1 ? 0 : 101);
}

/* One round: 0 when every process of the group took the signal once. */
static int run_round(struct round *r, int after)
{
	int gate[2], status, bad = 0, children = 0;
	pid_t lead, pid;

	atomic_store(&r->forked, 0);
	atomic_store(&r->stop, 0);
	atomic_store(&r->hits, -1);
	if (pipe(gate))
		return 1;
	lead = fork();
	if (lead == 0) {
		close(gate[1]);
		leader(r, gate[0]);
	}
	close(gate[0]);
	setpgid(lead, lead);
	while (atomic_load(&r->forked) < after)
		;
	CHECK_EQ(kill(-lead, SIGUSR1), 0);
	atomic_store(&r->stop, 1);
	status = reap(lead);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		fprintf(stderr, "round after %d forks: leader status %#x, took the signal %d times, %d children\n",
			after, status, atomic_load(&r->hits), atomic_load(&r->forked));
		bad++;
	}
	/* The leader is gone: no more children come. Let them go. */
	close(gate[1]);
	while ((pid = wait(&status)) > 0) {
		children++;
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
			fprintf(stderr, "round after %d forks: child %d of %d: status %#x, took the signal %d times\n",
				after, pid, atomic_load(&r->forked), status, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
			bad++;
		}
	}
	CHECK_EQ(children, atomic_load(&r->forked));
	return bad;
}

int main(void)
{
	struct round *r = mmap(NULL, sizeof(*r), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	int failed = 0;

	CHECK(r != MAP_FAILED);
	/* The group's children outlive their leader: this process reaps them. */
	CHECK_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
	set_disposition(SIGUSR1, count);
	CHECK_EQ(sigprocmask(SIG_SETMASK, &(sigset_t){0}, NULL), 0);
	for (int i = 0; i < ROUNDS; i++)
		failed += run_round(r, 1 + i % 16) != 0;
	if (failed)
		fprintf(stderr, "%d of %d rounds lost the signal for some process\n", failed, ROUNDS);
	CHECK_EQ(failed, 0);
	return utest_result();
}

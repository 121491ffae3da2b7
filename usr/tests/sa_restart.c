/* A handler interrupting a blocking read: with SA_RESTART the read goes
 * on and returns the data, without it the read fails with EINTR. Waits
 * that end on any signal (pause) fail with EINTR even under SA_RESTART,
 * and a stop and continue with no handler restarts a read and a timed
 * poll unseen. */
#define _GNU_SOURCE
#include <poll.h>

#include "sigtest.h"
#include "utest.h"

int main(void)
{
	static const struct {
		int flags;
		long result; /* of the read */
		int err;
	} cases[] = {
		{SA_RESTART, 1, 0},
		{0, -1, EINTR},
	};
	int p[2];
	char c;

	/* The byte comes only after many signals, so that some of them
	 * arrive while the read waits. */
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(pipe(p), 0);
		CHECK_EQ(set_action(SIGUSR1, record, cases[i].flags), 0);
		handled = 0;
		pid_t poker = signal_parent_every(20, SIGUSR1);
		pid_t writer = fork();
		if (writer == 0) {
			msleep(500);
			_exit(write(p[1], "x", 1) == 1 ? 0 : 1);
		}
		errno = 0;
		long r = read(p[0], &c, 1);
		if (r != cases[i].result)
			fprintf(stderr, "case flags %#x\n", cases[i].flags);
		CHECK_EQ(r, cases[i].result);
		CHECK_EQ(errno, cases[i].err);
		CHECK(handled >= 1);
		stop_child(poker);
		CHECK_EQ(reap(writer), 0);
		close(p[0]);
		close(p[1]);
	}

	/* pause ends with EINTR whatever the action says. */
	CHECK_EQ(set_action(SIGUSR1, record, SA_RESTART), 0);
	handled = 0;
	pid_t child = signal_parent_every(20, SIGUSR1);
	CHECK_ERR(pause(), EINTR);
	CHECK(handled >= 1);
	stop_child(child);

	/* Stopped and continued with no handler: a poll with a timeout and
	 * a read in the stopped child finish as if nothing happened, the
	 * poll at its first deadline. */
	CHECK_EQ(pipe(p), 0);
	/* The child says when its poll has ended, so that a slow host cannot
	 * make the parent's byte arrive before the poll's deadline. */
	int timed_out[2];
	CHECK_EQ(pipe(timed_out), 0);
	child = fork();
	if (child == 0) {
		struct pollfd pfd = {.fd = p[0], .events = POLLIN};
		long long start = now_ms();
		if (poll(&pfd, 1, 300) != 0 || now_ms() - start < 300)
			_exit(2);
		if (write(timed_out[1], "t", 1) != 1)
			_exit(4);
		_exit(read(p[0], &c, 1) == 1 && c == 'y' ? 0 : 3);
	}
	close(timed_out[1]);
	/* The wait status of a stop by SIGSTOP. */
	const int STOPPED_BY_SIGSTOP = SIGSTOP << 8 | 0x7f;
	int status;
	for (int round = 0; round < 2; round++) {
		msleep(100);
		CHECK_EQ(kill(child, SIGSTOP), 0);
		CHECK_EQ(waitpid(child, &status, WUNTRACED), child);
		CHECK_EQ(status, STOPPED_BY_SIGSTOP);
		CHECK_EQ(kill(child, SIGCONT), 0);
	}
	msleep(300);
	CHECK_EQ(kill(child, SIGSTOP), 0);
	CHECK_EQ(waitpid(child, &status, WUNTRACED), child);
	CHECK_EQ(kill(child, SIGCONT), 0);
	CHECK_EQ(read(timed_out[0], &c, 1), 1);
	close(timed_out[0]);
	CHECK_EQ(write(p[1], "y", 1), 1);
	CHECK_EQ(reap(child), 0);
	return utest_result();
}

/* Signal files: child-exit records with the child's pid and status, the
 * fields of real-time signals, several records per read, a new set that
 * wakes a blocked reader, the kill and stop signals never read, fdinfo,
 * readiness under poll and epoll, and the errors of the calls. */
#define _GNU_SOURCE
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "evtest.h"
#include "utest.h"

_Static_assert(sizeof(struct signalfd_siginfo) == 128, "signalfd record");

static int sfd_for(int fd, int sig, int flags)
{
	sigset_t set = sigset_of(sig);

	return signalfd(fd, &set, flags);
}

static void check_child_records(void)
{
	sigset_t chld = sigset_of(SIGCHLD);
	struct signalfd_siginfo si;

	CHECK_EQ(sigprocmask(SIG_BLOCK, &chld, NULL), 0);
	int fd = sfd_for(-1, SIGCHLD, SFD_CLOEXEC);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);

	/* An exit status, then a death by signal. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(7);
	memset(&si, 0xaa, sizeof(si));
	CHECK_EQ(read(fd, &si, sizeof(si)), sizeof(si));
	CHECK_EQ(si.ssi_signo, SIGCHLD);
	CHECK_EQ(si.ssi_code, CLD_EXITED);
	CHECK_EQ(si.ssi_pid, pid);
	CHECK_EQ(si.ssi_uid, getuid());
	CHECK_EQ(si.ssi_status, 7);
	CHECK_EQ(si.ssi_errno, 0);
	CHECK_EQ(si.ssi_fd, 0);
	CHECK_EQ(si.ssi_addr, 0);
	static const unsigned char zero[28];
	CHECK(memcmp(si.__pad, zero, sizeof(zero)) == 0);
	CHECK_EQ(reap(pid), 7 << 8);

	pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	kill(pid, SIGTERM);
	CHECK_EQ(read(fd, &si, sizeof(si)), sizeof(si));
	CHECK_EQ(si.ssi_code, CLD_KILLED);
	CHECK_EQ(si.ssi_pid, pid);
	CHECK_EQ(si.ssi_status, SIGTERM);
	reap(pid);
	close(fd);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &chld, NULL), 0);
}

static void check_records(void)
{
	sigset_t set;
	struct signalfd_siginfo si[4];
	char buf[512];

	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	sigaddset(&set, SIGRTMIN);
	sigaddset(&set, SIGKILL);
	sigaddset(&set, SIGSTOP);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &set, NULL), 0);
	int fd = signalfd(-1, &set, SFD_NONBLOCK);
	CHECK(fd >= 0);

	/* The fdinfo shows what is wanted: the kill and stop signals never
	 * are. */
	char info[256];
	CHECK(read_fdinfo(fd, info, sizeof(info)) > 0);
	unsigned long long want = (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGUSR2 - 1)) | (1ULL << (SIGRTMIN - 1));
	char line[64];
	snprintf(line, sizeof(line), "sigmask:\t%016llx\n", want);
	CHECK(strstr(info, line) != NULL);

	CHECK_ERR(read(fd, si, sizeof(si[0])), EAGAIN);
	CHECK_ERR(read(fd, si, 127), EINVAL);

	/* A real-time signal with a value: in both ssi_int and ssi_ptr. */
	union sigval val = {.sival_ptr = (void *)0x1234567890abcdefULL};
	CHECK_EQ(sigqueue(getpid(), SIGRTMIN, val), 0);
	CHECK_EQ(read(fd, si, sizeof(si[0])), 128);
	CHECK_EQ(si[0].ssi_signo, SIGRTMIN);
	CHECK_EQ(si[0].ssi_code, SI_QUEUE);
	CHECK_EQ(si[0].ssi_pid, getpid());
	CHECK_EQ(si[0].ssi_ptr, 0x1234567890abcdefULL);
	CHECK_EQ((uint32_t)si[0].ssi_int, 0x90abcdefU);

	/* A 200-byte buffer takes one record; three pending and room for
	 * four give three at once. */
	kill(getpid(), SIGUSR1);
	kill(getpid(), SIGUSR2);
	CHECK_EQ(read(fd, buf, 200), 128);
	CHECK_EQ(read(fd, buf, 200), 128);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 0), 0);
	kill(getpid(), SIGUSR1);
	kill(getpid(), SIGUSR2);
	CHECK_EQ(sigqueue(getpid(), SIGRTMIN, val), 0);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(read(fd, buf, sizeof(buf)), 384);
	CHECK_EQ(poll(&p, 1, 0), 0);

	/* The kill signal asked for is not read: it would end the process,
	 * so a child shows it. */
	pid_t pid = fork();
	if (pid == 0) {
		struct signalfd_siginfo s;
		int f = sfd_for(-1, SIGKILL, 0);
		read(f, &s, sizeof(s));
		_exit(0);
	}
	CHECK_EQ(wait_sleeping(pid), 0);
	kill(pid, SIGKILL);
	int status = reap(pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

	/* epoll on the file. */
	int ep = epoll_create1(0);
	struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 5};
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	kill(getpid(), SIGUSR2);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 1);
	CHECK_EQ(ev.data.u64, 5);
	CHECK_EQ(read(fd, buf, sizeof(buf)), 128);
	close(ep);
	close(fd);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &set, NULL), 0);
}

static int blocked_fd;
static struct signalfd_siginfo blocked_got;
static volatile pid_t blocked_tid;

static void *blocked_reader(void *arg)
{
	blocked_tid = syscall(SYS_gettid);
	if (read(blocked_fd, &blocked_got, sizeof(blocked_got)) != sizeof(blocked_got))
		blocked_got.ssi_signo = 0;
	return NULL;
}

/* A new set for an existing file keeps the descriptor and wakes a reader
 * blocked in it, which then takes a signal of the new set. */
static void check_update(void)
{
	sigset_t both = sigset_of(SIGUSR1);
	sigaddset(&both, SIGUSR2);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &both, NULL), 0);
	blocked_fd = sfd_for(-1, SIGUSR2, 0);

	pthread_t th;
	CHECK_EQ(pthread_create(&th, NULL, blocked_reader, NULL), 0);
	/* The thread is asleep in its read once it sleeps at all. */
	while (!blocked_tid)
		msleep(1);
	CHECK_EQ(wait_thread_sleeping(blocked_tid), 0);
	kill(getpid(), SIGUSR1);
	CHECK_EQ(sfd_for(blocked_fd, SIGUSR1, 0), blocked_fd);
	CHECK_EQ(pthread_join(th, NULL), 0);
	CHECK_EQ(blocked_got.ssi_signo, SIGUSR1);
	close(blocked_fd);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &both, NULL), 0);
}

/* An epoll item hooked on the queue of a process's signal handlers
 * unhooks when that process ends and its handlers go: the instance and
 * the file stay usable. */
static void check_handlers_gone(void)
{
	int fd = sfd_for(-1, SIGUSR1, SFD_NONBLOCK), ep = epoll_create1(0);
	struct epoll_event ev = {.events = EPOLLIN};

	pid_t pid = fork();
	if (pid == 0)
		_exit(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : 1);
	CHECK_EQ(reap(pid), 0);
	/* New processes take over the freed records. */
	for (int i = 0; i < 8; i++) {
		pid = fork();
		if (pid == 0)
			_exit(0);
		reap(pid);
	}
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL), 0);
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
	close(ep);
	close(fd);
}

static void check_errors(void)
{
	sigset_t set = sigset_of(SIGUSR1);
	int p[2];

	CHECK_ERR(signalfd(-1, &set, 0x1), EINVAL);
	CHECK_ERR(signalfd(-1, &set, O_APPEND), EINVAL);
	CHECK_ERR(syscall(SYS_signalfd4, -1, &set, 4, 0), EINVAL);
	CHECK_ERR(syscall(SYS_signalfd4, -1, &set, 16, 0), EINVAL);
	CHECK_ERR(syscall(SYS_signalfd4, -1, (void *)8, 8, 0), EFAULT);
	CHECK_ERR(signalfd(999, &set, 0), EBADF);
	CHECK_EQ(pipe(p), 0);
	CHECK_ERR(signalfd(p[0], &set, 0), EINVAL);
	close(p[0]);
	close(p[1]);
	int old = syscall(SYS_signalfd, -1, &set, 8);
	CHECK(old >= 0);
	char link[64];
	CHECK_EQ(strcmp(fd_link(old, link, sizeof(link)), "anon_inode:[signalfd]"), 0);
	close(old);
}

int main(void)
{
	check_child_records();
	check_records();
	check_update();
	check_handlers_gone();
	check_errors();
	return utest_result();
}

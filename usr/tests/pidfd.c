/* Process descriptors: pidfd_open and its errors, polling for exit (a
 * zombie reads readable, a reaped process readable and hung up, under
 * poll and epoll), pidfd_send_signal with its scopes and records, to an
 * exited process, pidfd_getfd with its access rule, clone with
 * CLONE_PIDFD and waitid on a pidfd, fdinfo, stat, and the namespace
 * ioctls. */
#define _GNU_SOURCE
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <uapi/korvu/pidfd.h>

#include "evtest.h"
#include "utest.h"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x1000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

static int pidfd_open(pid_t pid, unsigned int flags) { return syscall(SYS_pidfd_open, pid, flags); }

static int pidfd_send_signal(int fd, int sig, siginfo_t *info, unsigned int flags)
{
	return syscall(SYS_pidfd_send_signal, fd, sig, info, flags);
}

static int pidfd_getfd(int pidfd, int fd, unsigned int flags) { return syscall(SYS_pidfd_getfd, pidfd, fd, flags); }

static short poll_now(int fd, int timeout)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};

	return poll(&p, 1, timeout) < 0 ? -1 : p.revents;
}

/* A child that exits with code once something is written to the pipe. */
static pid_t spawn_waiting(int *go, int code)
{
	int p[2];

	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(p[1]);
		read(p[0], &c, 1);
		_exit(code);
	}
	close(p[0]);
	*go = p[1];
	return pid;
}

static void check_open_and_poll(void)
{
	char buf[128];
	int go;

	CHECK_ERR(pidfd_open(getpid(), 1), EINVAL);
	CHECK_ERR(pidfd_open(-1, 0), EINVAL);
	CHECK_ERR(pidfd_open(0, 0), EINVAL);
	CHECK_ERR(pidfd_open(0x3fffffff, 0), ESRCH);
	int self = pidfd_open(getpid(), PIDFD_NONBLOCK | PIDFD_THREAD);
	CHECK(self >= 0);
	CHECK_EQ(fcntl(self, F_GETFD), FD_CLOEXEC);
	CHECK(fcntl(self, F_GETFL) & O_NONBLOCK);
	CHECK_EQ(strcmp(fd_link(self, buf, sizeof(buf)), "anon_inode:[pidfd]"), 0);
	/* Only permission bits are shown, and none can be changed: the
	 * inode is immutable, which attribute changes check first. */
	struct stat st;
	CHECK_EQ(fstat(self, &st), 0);
	CHECK_EQ(st.st_mode, 0700);
	CHECK_ERR(fchmod(self, 0600), EPERM);
	CHECK_ERR(fchown(self, 1, 1), EPERM);
	/* Two opens of one process: one inode. */
	int again = pidfd_open(getpid(), 0);
	struct stat st2;
	CHECK_EQ(fstat(again, &st2), 0);
	CHECK_EQ(st.st_ino, st2.st_ino);
	close(again);
	close(self);

	/* Running: nothing. Exited, not reaped: readable. Reaped: hung up. */
	pid_t pid = spawn_waiting(&go, 0);
	int fd = pidfd_open(pid, 0);
	int ep = epoll_create1(0);
	struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 9};
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
	CHECK_EQ(poll_now(fd, 0), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	snprintf(buf, sizeof(buf), "Pid:\t%d\nNSpid:\t%d\n", pid, pid);
	char info[256];
	CHECK(read_fdinfo(fd, info, sizeof(info)) > 0);
	CHECK(strstr(info, buf) != NULL);
	write(go, "x", 1);
	CHECK_EQ(poll_now(fd, -1), POLLIN);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
	CHECK_EQ(ev.data.u64, 9);
	CHECK_EQ(poll_now(fd, 0), POLLIN);
	CHECK_EQ(reap(pid), 0);
	CHECK_EQ(poll_now(fd, 0), POLLIN | POLLHUP);
	CHECK(read_fdinfo(fd, info, sizeof(info)) > 0);
	CHECK(strstr(info, "Pid:\t-1\nNSpid:\t-1\n") != NULL);

	/* Signals to a process that is gone. */
	CHECK_ERR(pidfd_send_signal(fd, SIGUSR1, NULL, 0), ESRCH);
	CHECK_ERR(pidfd_open(pid, 0), ESRCH);
	close(fd);
	close(go);
	close(ep);
}

static volatile sig_atomic_t got_usr1;
static siginfo_t got_info;

static void on_usr1(int sig, siginfo_t *si, void *uc)
{
	got_usr1++;
	got_info = *si;
}

static void check_send_signal(void)
{
	struct sigaction sa = {.sa_sigaction = on_usr1, .sa_flags = SA_SIGINFO};
	sigaction(SIGUSR1, &sa, NULL);

	int self = pidfd_open(getpid(), 0);
	/* Without a record: as from kill. */
	CHECK_EQ(pidfd_send_signal(self, SIGUSR1, NULL, 0), 0);
	CHECK_EQ(got_usr1, 1);
	CHECK_EQ(got_info.si_code, SI_USER);
	CHECK_EQ(got_info.si_pid, getpid());
	/* With one, to itself: any code; the number must match. */
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	si.si_signo = SIGUSR1;
	si.si_code = SI_QUEUE;
	si.si_value.sival_int = 42;
	CHECK_EQ(pidfd_send_signal(self, SIGUSR1, &si, 0), 0);
	CHECK_EQ(got_usr1, 2);
	CHECK_EQ(got_info.si_value.sival_int, 42);
	CHECK_ERR(pidfd_send_signal(self, SIGUSR2, &si, 0), EINVAL);
	/* Scopes: one at most. */
	CHECK_ERR(pidfd_send_signal(self, SIGUSR1, NULL, 0x3), EINVAL);
	CHECK_ERR(pidfd_send_signal(self, SIGUSR1, NULL, 0x8), EINVAL);
	CHECK_EQ(pidfd_send_signal(self, SIGUSR1, NULL, PIDFD_SIGNAL_THREAD_GROUP), 0);
	CHECK_EQ(got_usr1, 3);
	CHECK_EQ(pidfd_send_signal(self, SIGUSR1, NULL, PIDFD_SIGNAL_THREAD), 0);
	CHECK_EQ(got_usr1, 4);
	CHECK_EQ(got_info.si_code, SI_TKILL);
	/* Not a descriptor of a process. */
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_ERR(pidfd_send_signal(p[0], SIGUSR1, NULL, 0), EBADF);
	CHECK_ERR(pidfd_send_signal(999, SIGUSR1, NULL, 0), EBADF);
	close(p[0]);
	close(p[1]);
	/* A process directory of /proc serves as well. */
	int dir = open("/proc/self", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(pidfd_send_signal(dir, SIGUSR1, NULL, 0), 0);
	CHECK_EQ(got_usr1, 5);
	close(dir);

	/* To another process: forged codes are refused, a real-time
	 * record is not. */
	int go;
	pid_t pid = spawn_waiting(&go, 0);
	int fd = pidfd_open(pid, 0);
	si.si_code = SI_USER;
	CHECK_ERR(pidfd_send_signal(fd, SIGUSR1, &si, 0), EPERM);
	si.si_code = SI_TKILL;
	CHECK_ERR(pidfd_send_signal(fd, SIGUSR1, &si, 0), EPERM);
	CHECK_EQ(pidfd_send_signal(fd, SIGTERM, NULL, 0), 0);
	int status = reap(pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
	close(fd);
	close(go);
	close(self);
}

static void check_getfd(void)
{
	int go, data[2];

	CHECK_EQ(pipe(data), 0);
	pid_t pid = spawn_waiting(&go, 0);
	int fd = pidfd_open(pid, 0);

	/* The child's copy of the pipe's write end, close-on-exec here. */
	int w = pidfd_getfd(fd, data[1], 0);
	CHECK(w >= 0);
	CHECK_EQ(fcntl(w, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(write(w, "q", 1), 1);
	char c = 0;
	CHECK_EQ(read(data[0], &c, 1), 1);
	CHECK_EQ(c, 'q');
	close(w);
	CHECK_ERR(pidfd_getfd(fd, 900, 0), EBADF);
	CHECK_ERR(pidfd_getfd(fd, data[1], 1), EINVAL);
	CHECK_ERR(pidfd_getfd(data[0], data[1], 0), EBADF);

	/* Without the right to trace the process: refused. */
	pid_t helper = fork();
	if (helper == 0) {
		if (setuid(65534))
			_exit(10);
		_exit(pidfd_getfd(fd, data[1], 0) == -1 && errno == EPERM ? 0 : 11);
	}
	int status = reap(helper);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* An exited process: gone. */
	write(go, "x", 1);
	CHECK_EQ(poll_now(fd, -1), POLLIN);
	CHECK_ERR(pidfd_getfd(fd, data[1], 0), ESRCH);
	reap(pid);
	close(fd);
	close(go);
	close(data[0]);
	close(data[1]);
}

static void check_clone_and_waitid(void)
{
	int pidfd = -1;
	long pid = syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, 0, &pidfd, 0, 0);

	if (pid == 0)
		_exit(5);
	CHECK(pid > 0);
	CHECK(pidfd >= 0);
	CHECK_EQ(fcntl(pidfd, F_GETFD), FD_CLOEXEC);
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	CHECK_EQ(waitid(P_PIDFD, pidfd, &si, WEXITED), 0);
	CHECK_EQ(si.si_pid, pid);
	CHECK_EQ(si.si_code, CLD_EXITED);
	CHECK_EQ(si.si_status, 5);
	close(pidfd);

	/* CLONE_PIDFD with the parent-tid pointer aliasing it is refused by
	 * clone3 only; a bad pointer is a fault. */
	CHECK_ERR(syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, 0, (void *)8, 0, 0), EFAULT);

	/* A non-blocking descriptor makes a non-blocking wait. */
	int go;
	pid_t kid = spawn_waiting(&go, 3);
	int nb = pidfd_open(kid, PIDFD_NONBLOCK);
	CHECK_ERR(waitid(P_PIDFD, nb, &si, WEXITED), EAGAIN);
	write(go, "x", 1);
	int blocking = pidfd_open(kid, 0);
	CHECK_EQ(waitid(P_PIDFD, blocking, &si, WEXITED), 0);
	CHECK_EQ(si.si_status, 3);
	CHECK_ERR(waitid(P_PIDFD, -1, &si, WEXITED), EINVAL);
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_ERR(waitid(P_PIDFD, p[0], &si, WEXITED), EBADF);
	close(p[0]);
	close(p[1]);
	close(nb);
	close(blocking);
	close(go);
}

static void check_namespace_ioctls(void)
{
	char a[64], b[64];
	int self = pidfd_open(getpid(), 0);
	int uts = ioctl(self, PIDFD_GET_UTS_NAMESPACE, 0);

	CHECK(uts >= 0);
	CHECK_EQ(fcntl(uts, F_GETFD), FD_CLOEXEC);
	readlink("/proc/self/ns/uts", a, sizeof(a));
	CHECK_EQ(strcmp(fd_link(uts, b, sizeof(b)), "uts:[4026531838]"), 0);
	close(uts);
	int user = ioctl(self, PIDFD_GET_USER_NAMESPACE, 0);
	CHECK_EQ(strcmp(fd_link(user, b, sizeof(b)), "user:[4026531837]"), 0);
	close(user);
	int pidns = ioctl(self, PIDFD_GET_PID_NAMESPACE, 0);
	CHECK_EQ(strcmp(fd_link(pidns, b, sizeof(b)), "pid:[4026531836]"), 0);
	close(pidns);
	CHECK_ERR(ioctl(self, PIDFD_GET_UTS_NAMESPACE, 1), EINVAL);
	CHECK_ERR(ioctl(self, PIDFD_GET_NET_NAMESPACE, 0), EOPNOTSUPP);
	CHECK_ERR(ioctl(self, 0xFF42, 0), ENOTTY);

	/* A process the caller may not look into. */
	int go;
	pid_t pid = spawn_waiting(&go, 0);
	int fd = pidfd_open(pid, 0);
	pid_t helper = fork();
	if (helper == 0) {
		if (setuid(65534))
			_exit(10);
		_exit(ioctl(fd, PIDFD_GET_UTS_NAMESPACE, 0) == -1 && errno == EACCES ? 0 : 11);
	}
	int status = reap(helper);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* A zombie whose namespaces are gone. */
	write(go, "x", 1);
	CHECK_EQ(poll_now(fd, -1), POLLIN);
	CHECK_ERR(ioctl(fd, PIDFD_GET_UTS_NAMESPACE, 0), ESRCH);
	reap(pid);
	close(fd);
	close(go);
	close(self);
}

int main(void)
{
	check_open_and_poll();
	check_send_signal();
	check_getfd();
	check_clone_and_waitid();
	check_namespace_ioctls();
	return utest_result();
}

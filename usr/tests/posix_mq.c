/* POSIX message queues: priorities, buffer and message sizes, O_NONBLOCK,
 * time-outs, a blocked sender whose message goes in once room is made,
 * mq_notify with SIGEV_SIGNAL (once, on the first message, only without
 * a waiting receiver, one registrant at a time), thread notification
 * (the cookie on a netlink socket, and the C library's thread), the queue file's status
 * line, the attributes call, names, and the fs/mqueue sysctls. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "utest.h"

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static mqd_t open_queue(const char *name, long maxmsg, long msgsize, int flags)
{
	struct mq_attr a = {0};

	a.mq_maxmsg = maxmsg;
	a.mq_msgsize = msgsize;
	return mq_open(name, O_CREAT | O_EXCL | O_RDWR | flags, 0600, &a);
}

static void wait_sleeping(pid_t pid)
{
	struct timespec d = {0, 10 * 1000 * 1000};
	char path[64], line[256];

	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	for (int i = 0; i < 1000; i++) {
		FILE *f = fopen(path, "r");
		char *p = NULL;

		if (f) {
			p = fgets(line, sizeof(line), f);
			fclose(f);
		}
		if (p && (p = strrchr(line, ')')) && p[2] == 'S')
			return;
		nanosleep(&d, NULL);
	}
	CHECK(0);
}

static void priorities(void)
{
	mqd_t q = open_queue("/prio", 10, 16, 0);
	unsigned int prio;
	char buf[16];

	CHECK(q >= 0);
	CHECK_EQ(mq_send(q, "a5", 3, 5), 0);
	CHECK_EQ(mq_send(q, "b9", 3, 9), 0);
	CHECK_EQ(mq_send(q, "c5", 3, 5), 0);
	CHECK_EQ(mq_send(q, "d0", 3, 0), 0);
	static const char *order[] = {"b9", "a5", "c5", "d0"};
	static const unsigned int prios[] = {9, 5, 5, 0};
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(mq_receive(q, buf, sizeof(buf), &prio), 3);
		CHECK_EQ(strcmp(buf, order[i]), 0);
		CHECK_EQ(prio, prios[i]);
	}
	CHECK_ERR(mq_send(q, "x", 1, 32768), EINVAL);
	CHECK_EQ(mq_send(q, "x", 1, 32767), 0);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), &prio), 1);
	CHECK_EQ(prio, 32767);

	/* Sizes: a buffer one short of the message size, a message too
	 * long. */
	CHECK_EQ(mq_send(q, "s", 1, 0), 0);
	CHECK_ERR(mq_receive(q, buf, 15, NULL), EMSGSIZE);
	CHECK_ERR(mq_send(q, "0123456789abcdefg", 17, 0), EMSGSIZE);
	CHECK_EQ(mq_receive(q, buf, 16, NULL), 1);
	CHECK_EQ(mq_close(q), 0);
	CHECK_EQ(mq_unlink("/prio"), 0);
	CHECK_ERR(mq_unlink("/prio"), ENOENT);
}

static void nonblocking_and_timeouts(void)
{
	mqd_t q = open_queue("/nb", 2, 8, O_NONBLOCK);
	struct timespec abs;
	struct mq_attr a;
	char buf[8];
	double t0;

	CHECK(q >= 0);
	CHECK_ERR(mq_receive(q, buf, 8, NULL), EAGAIN);
	CHECK_EQ(mq_send(q, "1", 1, 0), 0);
	CHECK_EQ(mq_send(q, "2", 1, 0), 0);
	CHECK_ERR(mq_send(q, "3", 1, 0), EAGAIN);

	CHECK_EQ(mq_getattr(q, &a), 0);
	CHECK_EQ(a.mq_flags, O_NONBLOCK);
	CHECK_EQ(a.mq_maxmsg, 2);
	CHECK_EQ(a.mq_msgsize, 8);
	CHECK_EQ(a.mq_curmsgs, 2);
	/* Only the non-blocking flag changes. */
	struct mq_attr n = {0};
	n.mq_maxmsg = 99;
	CHECK_EQ(mq_setattr(q, &n, &a), 0);
	CHECK_EQ(mq_getattr(q, &a), 0);
	CHECK_EQ(a.mq_flags, 0);
	CHECK_EQ(a.mq_maxmsg, 2);
	n.mq_flags = O_NONBLOCK | O_APPEND;
	CHECK_ERR(mq_setattr(q, &n, NULL), EINVAL);

	/* Blocking now: a full queue times out on the real-time clock. */
	clock_gettime(CLOCK_REALTIME, &abs);
	abs.tv_nsec += 200 * 1000 * 1000;
	if (abs.tv_nsec >= 1000000000) {
		abs.tv_sec++;
		abs.tv_nsec -= 1000000000;
	}
	t0 = now();
	CHECK_ERR(mq_timedsend(q, "3", 1, 0, &abs), ETIMEDOUT);
	CHECK(now() - t0 >= 0.15);
	struct timespec bad = {0, 1000000000};
	CHECK_ERR(mq_timedsend(q, "3", 1, 0, &bad), EINVAL);

	/* A blocked sender: its message goes in when a receive makes room. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(mq_send(q, "3", 1, 7) == 0 ? 0 : 1);
	wait_sleeping(pid);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 1);
	CHECK_EQ(buf[0], '1');
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	unsigned int prio;
	CHECK_EQ(mq_receive(q, buf, 8, &prio), 1);
	CHECK_EQ(buf[0], '3');
	CHECK_EQ(prio, 7);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 1);
	CHECK_EQ(buf[0], '2');

	/* An empty queue times out too. */
	clock_gettime(CLOCK_REALTIME, &abs);
	CHECK_ERR(mq_timedreceive(q, buf, 8, NULL, &abs), ETIMEDOUT);
	CHECK_EQ(mq_close(q), 0);
	CHECK_EQ(mq_unlink("/nb"), 0);
}

static volatile sig_atomic_t got_signal, got_code, got_value, got_pid;

static void on_signal(int sig, siginfo_t *si, void *ctx)
{
	(void)ctx;
	got_signal = sig;
	got_code = si->si_code;
	got_value = si->si_value.sival_int;
	got_pid = si->si_pid;
}

static void notification(void)
{
	mqd_t q = open_queue("/notify", 4, 8, 0);
	struct sigevent ev = {0};
	struct sigaction sa = {0};
	char buf[8];
	int status;

	CHECK(q >= 0);
	sa.sa_sigaction = on_signal;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGUSR1, &sa, NULL);

	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGUSR1;
	ev.sigev_value.sival_int = 4242;
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_ERR(mq_notify(q, &ev), EBUSY);

	/* Another process is refused while the registration stands. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(mq_notify(q, &ev) == -1 && errno == EBUSY ? 0 : 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* The first message fires it, once. */
	CHECK_EQ(mq_send(q, "m1", 2, 0), 0);
	for (int i = 0; i < 100 && !got_signal; i++)
		usleep(10000);
	CHECK_EQ(got_signal, SIGUSR1);
	CHECK_EQ(got_code, SI_MESGQ);
	CHECK_EQ(got_value, 4242);
	CHECK_EQ(got_pid, getpid());
	got_signal = 0;
	CHECK_EQ(mq_send(q, "m2", 2, 0), 0);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 2);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 2);
	CHECK_EQ(mq_send(q, "m3", 2, 0), 0);
	usleep(20000);
	CHECK_EQ(got_signal, 0);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 2);

	/* A message handed to a waiting receiver does not fire it. */
	CHECK_EQ(mq_notify(q, &ev), 0);
	pid = fork();
	if (pid == 0) {
		char b[8];

		_exit(mq_receive(q, b, 8, NULL) == 2 ? 0 : 1);
	}
	wait_sleeping(pid);
	CHECK_EQ(mq_send(q, "m4", 2, 0), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	usleep(20000);
	CHECK_EQ(got_signal, 0);
	/* Unregistered by a NULL record; then free for another. */
	CHECK_EQ(mq_notify(q, NULL), 0);
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(mq_notify(q, NULL), 0);

	/* Signal number 0: accepted, consumed, nothing sent. */
	ev.sigev_signo = 0;
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(mq_send(q, "m5", 2, 0), 0);
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(mq_notify(q, NULL), 0);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 2);

	ev.sigev_notify = 7;
	CHECK_ERR(mq_notify(q, &ev), EINVAL);
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = 65;
	CHECK_ERR(mq_notify(q, &ev), EINVAL);
	ev.sigev_signo = SIGUSR1;
	CHECK_ERR(mq_notify(0, &ev), EBADF);
	CHECK_EQ(mq_close(q), 0);
	CHECK_EQ(mq_unlink("/notify"), 0);
}

/* Thread notification at the system-call level: the cookie named by
 * sigev_value arrives on the netlink socket named by sigev_signo as one
 * 32-byte datagram whose last byte says what happened. */
static int raw_notify(mqd_t q, int sock, const unsigned char *cookie)
{
	struct sigevent ev = {0};

	ev.sigev_notify = SIGEV_THREAD;
	ev.sigev_signo = sock;
	ev.sigev_value.sival_ptr = (void *)cookie;
	return syscall(SYS_mq_notify, q, &ev);
}

static void check_cookie(int sock, const unsigned char *sent, int code)
{
	unsigned char got[64];

	memset(got, 0xee, sizeof(got));
	CHECK_EQ(recv(sock, got, sizeof(got), 0), 32);
	CHECK_EQ(memcmp(got, sent, 31), 0);
	CHECK_EQ(got[31], code);
}

static void thread_cookies(void)
{
	mqd_t q = open_queue("/cookie", 4, 8, 0);
	int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0);
	unsigned char cookie[32];
	char buf[8];

	CHECK(q >= 0);
	CHECK(sock >= 0);
	for (int i = 0; i < 32; i++)
		cookie[i] = (unsigned char)(0xa0 + i);

	/* Fired by the first message, once. */
	CHECK_EQ(raw_notify(q, sock, cookie), 0);
	CHECK_ERR(raw_notify(q, sock, cookie), EBUSY);
	CHECK_EQ(mq_send(q, "t1", 2, 0), 0);
	check_cookie(sock, cookie, 1);
	CHECK_EQ(mq_send(q, "t2", 2, 0), 0);
	CHECK_ERR(recv(sock, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 2);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 2);

	/* Removed by a NULL record, and by closing the queue's descriptor:
	 * the waiting side hears of it either way. */
	CHECK_EQ(raw_notify(q, sock, cookie), 0);
	CHECK_EQ(mq_notify(q, NULL), 0);
	check_cookie(sock, cookie, 2);
	mqd_t q2 = mq_open("/cookie", O_RDWR);
	CHECK(q2 >= 0);
	CHECK_EQ(raw_notify(q2, sock, cookie), 0);
	CHECK_EQ(mq_close(q2), 0);
	check_cookie(sock, cookie, 2);
	CHECK_EQ(mq_send(q, "t3", 2, 0), 0);
	CHECK_ERR(recv(sock, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 2);

	/* What names no netlink socket, or no readable cookie, registers
	 * nothing: the queue is free afterwards. */
	int pipefd[2];
	CHECK_EQ(pipe(pipefd), 0);
	int udp = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_ERR(raw_notify(q, 999, cookie), EBADF);
	CHECK_ERR(raw_notify(q, pipefd[0], cookie), ENOTSOCK);
	CHECK_ERR(raw_notify(q, udp, cookie), EINVAL);
	CHECK_ERR(raw_notify(q, sock, (const unsigned char *)8), EFAULT);
	CHECK_ERR(raw_notify(-1, sock, cookie), EBADF);
	CHECK_EQ(raw_notify(q, sock, cookie), 0);
	CHECK_EQ(mq_notify(q, NULL), 0);
	check_cookie(sock, cookie, 2);
	CHECK_ERR(recv(sock, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	close(pipefd[0]);
	close(pipefd[1]);
	close(udp);
	close(sock);
	CHECK_EQ(mq_close(q), 0);
	CHECK_EQ(mq_unlink("/cookie"), 0);
}

static sem_t thread_called;
static volatile int thread_value;

static void on_message(union sigval v)
{
	thread_value = v.sival_int;
	sem_post(&thread_called);
}

/* Through the C library: the function runs in a thread of its own with
 * the registered value. Only registrations that succeed are made here: the
 * library's error path cancels its detached helper thread, which may have
 * exited and unmapped itself by then. */
static void thread_notification(void)
{
	mqd_t q = open_queue("/thread", 4, 8, 0);
	struct sigevent ev = {0};
	struct timespec deadline;
	char buf[8];

	CHECK(q >= 0);
	CHECK_EQ(sem_init(&thread_called, 0, 0), 0);
	ev.sigev_notify = SIGEV_THREAD;
	ev.sigev_notify_function = on_message;
	ev.sigev_value.sival_int = 777;
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(mq_send(q, "th", 2, 0), 0);
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += 60;
	CHECK_EQ(sem_timedwait(&thread_called, &deadline), 0);
	CHECK_EQ(thread_value, 777);
	CHECK_EQ(mq_receive(q, buf, 8, NULL), 2);
	/* Consumed: the queue takes a new registration. */
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(mq_notify(q, NULL), 0);
	CHECK_EQ(mq_close(q), 0);
	CHECK_EQ(mq_unlink("/thread"), 0);
}

/* The queue file system and each queue's status line. */
static void status_file(void)
{
	mqd_t q = open_queue("/status", 4, 8, 0);
	char line[128] = "";
	struct sigevent ev = {0};
	FILE *f;

	CHECK(q >= 0);
	mkdir("/dev/mqueue", 0755);
	CHECK_EQ(mount("mqueue", "/dev/mqueue", "mqueue", 0, NULL), 0);
	f = fopen("/dev/mqueue/status", "r");
	CHECK(f != NULL);
	if (f) {
		CHECK(fgets(line, sizeof(line), f) != NULL);
		fclose(f);
	}
	CHECK_EQ(strcmp(line, "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"), 0);

	CHECK_EQ(mq_send(q, "hello", 5, 0), 0);
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGUSR2;
	CHECK_EQ(mq_notify(q, &ev), 0);
	f = fopen("/dev/mqueue/status", "r");
	if (f) {
		CHECK(fgets(line, sizeof(line), f) != NULL);
		fclose(f);
	}
	char want[128];
	snprintf(want, sizeof(want), "QSIZE:5          NOTIFY:0     SIGNO:%-5d NOTIFY_PID:%-6d\n", SIGUSR2, getpid());
	CHECK_EQ(strcmp(line, want), 0);
	/* Closing the registrant's descriptor ends the registration. */
	CHECK_EQ(mq_close(q), 0);
	q = mq_open("/status", O_RDONLY);
	CHECK(q >= 0);
	f = fopen("/dev/mqueue/status", "r");
	if (f) {
		CHECK(fgets(line, sizeof(line), f) != NULL);
		fclose(f);
	}
	CHECK(strstr(line, "NOTIFY_PID:0 ") != NULL);
	/* The queue's file lives while open, its name goes at unlink. */
	CHECK_EQ(unlink("/dev/mqueue/status"), 0);
	CHECK_ERR(access("/dev/mqueue/status", F_OK), ENOENT);
	CHECK_EQ(mq_close(q), 0);
	CHECK_EQ(umount("/dev/mqueue"), 0);
}

static void names_and_limits(void)
{
	struct mq_attr a = {0};
	mqd_t q;

	CHECK_ERR(mq_open("/absent", O_RDWR), ENOENT);
	CHECK_ERR(mq_open("/a/b", O_CREAT | O_RDWR, 0600, NULL), EACCES);
	q = mq_open("/names", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q >= 0);
	CHECK_EQ(mq_getattr(q, &a), 0);
	CHECK_EQ(a.mq_maxmsg, 10);
	CHECK_EQ(a.mq_msgsize, 8192);
	CHECK_ERR(mq_open("/names", O_CREAT | O_EXCL | O_RDWR, 0600, NULL), EEXIST);
	CHECK_ERR(mq_open("/names", O_WRONLY | O_RDWR), EINVAL);
	/* A descriptor opened for writing only cannot receive. */
	mqd_t w = mq_open("/names", O_WRONLY);
	char buf[8192];
	CHECK_ERR(mq_receive(w, buf, sizeof(buf), NULL), EBADF);
	mq_close(w);
	CHECK_EQ(mq_close(q), 0);
	CHECK_EQ(mq_unlink("/names"), 0);

	/* Bad attributes. */
	a.mq_maxmsg = 0;
	a.mq_msgsize = 8;
	CHECK_ERR(mq_open("/bad", O_CREAT | O_RDWR, 0600, &a), EINVAL);
	a.mq_maxmsg = 4;
	a.mq_msgsize = -1;
	CHECK_ERR(mq_open("/bad", O_CREAT | O_RDWR, 0600, &a), EINVAL);
	/* Above msg_max, but the resource capability allows up to 65536. */
	a.mq_maxmsg = 11;
	a.mq_msgsize = 8;
	q = mq_open("/root11", O_CREAT | O_RDWR, 0600, &a);
	CHECK(q >= 0);
	mq_close(q);
	mq_unlink("/root11");
	a.mq_maxmsg = 65537;
	CHECK_ERR(mq_open("/bad", O_CREAT | O_RDWR, 0600, &a), EINVAL);

	/* The sysctls' bounds. */
	int fd = open("/proc/sys/fs/mqueue/msgsize_max", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "129\n", 4), 4);
	close(fd);
	fd = open("/proc/sys/fs/mqueue/msgsize_max", O_WRONLY);
	CHECK_ERR(write(fd, "127\n", 4), EINVAL);
	close(fd);
	fd = open("/proc/sys/fs/mqueue/msgsize_max", O_WRONLY);
	CHECK_EQ(write(fd, "8192\n", 5), 5);
	close(fd);
	fd = open("/proc/sys/fs/mqueue/queues_max", O_RDONLY);
	char v[16] = "";
	CHECK(read(fd, v, sizeof(v) - 1) > 0);
	close(fd);
	CHECK_EQ(strcmp(v, "256\n"), 0);
}

int main(void)
{
	utest_need_proc();
	priorities();
	nonblocking_and_timeouts();
	notification();
	thread_cookies();
	thread_notification();
	status_file();
	names_and_limits();
	return utest_result();
}

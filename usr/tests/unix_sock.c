/* Local sockets: the three kinds of socket pair and their message
 * boundaries, names in the file system and in the abstract space, the
 * receive flags, a closed peer's EPIPE and SIGPIPE, a full backlog, the
 * buffer-size option, readiness through poll, select and epoll,
 * sendfile and splice into a socket, and the count limit under the highest
 * open-file limit. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

static socklen_t path_addr(struct sockaddr_un *sun, const char *path)
{
	memset(sun, 0, sizeof(*sun));
	sun->sun_family = AF_UNIX;
	strcpy(sun->sun_path, path);
	return offsetof(struct sockaddr_un, sun_path) + strlen(path) + 1;
}

/* An abstract name: a leading zero byte, then the name's bytes (no
 * terminator counts). */
static socklen_t abstract_addr(struct sockaddr_un *sun, const char *name)
{
	memset(sun, 0, sizeof(*sun));
	sun->sun_family = AF_UNIX;
	memcpy(sun->sun_path + 1, name, strlen(name));
	return offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name);
}

/* A stream pair joins writes; datagram and sequenced-packet pairs keep
 * each message whole and apart. */
static void check_pairs(void)
{
	static const struct {
		int type;
		int keeps_boundaries;
	} kinds[] = { { SOCK_STREAM, 0 }, { SOCK_DGRAM, 1 }, { SOCK_SEQPACKET, 1 } };

	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		int sv[2];
		char buf[64];

		CHECK_EQ(socketpair(AF_UNIX, kinds[i].type, 0, sv), 0);
		CHECK_EQ(write(sv[0], "abc", 3), 3);
		CHECK_EQ(write(sv[0], "defg", 4), 4);
		/* Both directions work. */
		CHECK_EQ(write(sv[1], "Z", 1), 1);
		CHECK_EQ(read(sv[0], buf, sizeof(buf)), 1);
		if (kinds[i].keeps_boundaries) {
			CHECK_EQ(read(sv[1], buf, sizeof(buf)), 3);
			CHECK(!memcmp(buf, "abc", 3));
			CHECK_EQ(read(sv[1], buf, sizeof(buf)), 4);
			CHECK(!memcmp(buf, "defg", 4));
		} else {
			CHECK_EQ(read(sv[1], buf, sizeof(buf)), 7);
			CHECK(!memcmp(buf, "abcdefg", 7));
		}
		int type = -1;
		socklen_t len = sizeof(type);
		CHECK_EQ(getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &type, &len), 0);
		CHECK_EQ(type, kinds[i].type);
		struct stat st;
		CHECK_EQ(fstat(sv[0], &st), 0);
		CHECK(S_ISSOCK(st.st_mode));
		/* The peer's close reads as end of file. */
		close(sv[0]);
		if (kinds[i].type != SOCK_DGRAM)
			CHECK_EQ(read(sv[1], buf, sizeof(buf)), 0);
		close(sv[1]);
	}
	int sv[2];
	/* A raw local socket is a datagram socket; protocol 1 is the same as 0. */
	CHECK_EQ(socketpair(AF_UNIX, SOCK_RAW, 1, sv), 0);
	int type = -1;
	socklen_t len = sizeof(type);
	CHECK_EQ(getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &type, &len), 0);
	CHECK_EQ(type, SOCK_DGRAM);
	close(sv[0]);
	close(sv[1]);
	CHECK_ERR(socketpair(AF_UNIX, SOCK_RDM, 0, sv), ESOCKTNOSUPPORT);
	CHECK_ERR(socketpair(AF_UNIX, SOCK_STREAM, 2, sv), EPROTONOSUPPORT);
	CHECK_ERR(socket(1000, SOCK_STREAM, 0), EAFNOSUPPORT);
	CHECK_ERR(socket(AF_UNIX, SOCK_STREAM | 0x10000000, 0), EINVAL);
	/* A file that is no socket. */
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_ERR(listen(p[0], 1), ENOTSOCK);
	CHECK_ERR(getsockopt(p[0], SOL_SOCKET, SO_TYPE, &type, &len), ENOTSOCK);
	close(p[0]);
	close(p[1]);
}

/* A listener on a path: the path becomes a socket file, a second bind
 * to it fails, accept gives a connected socket whose names match, and the
 * path alone (no listener) refuses connections. */
static void check_path_names(void)
{
	struct sockaddr_un sun, got;
	socklen_t len = path_addr(&sun, "/tmp/unix_sock.l"), glen;
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	struct stat st;

	unlink(sun.sun_path);
	CHECK_EQ(bind(l, (struct sockaddr *)&sun, len), 0);
	CHECK_EQ(stat(sun.sun_path, &st), 0);
	CHECK(S_ISSOCK(st.st_mode));
	int l2 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_ERR(bind(l2, (struct sockaddr *)&sun, len), EADDRINUSE);
	/* A socket already bound cannot take a second name. */
	struct sockaddr_un other;
	socklen_t olen = path_addr(&other, "/tmp/unix_sock.other");
	CHECK_ERR(bind(l, (struct sockaddr *)&other, olen), EINVAL);
	/* Not listening yet: refused. */
	int c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_ERR(connect(c, (struct sockaddr *)&sun, len), ECONNREFUSED);
	close(c);
	CHECK_EQ(listen(l, 4), 0);
	c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_EQ(connect(c, (struct sockaddr *)&sun, len), 0);
	CHECK_ERR(connect(c, (struct sockaddr *)&sun, len), EISCONN);
	glen = sizeof(got);
	int a = accept(l, (struct sockaddr *)&got, &glen);
	CHECK(a >= 0);
	/* The connecting socket had no name. */
	CHECK_EQ(glen, offsetof(struct sockaddr_un, sun_path));
	glen = sizeof(got);
	CHECK_EQ(getpeername(c, (struct sockaddr *)&got, &glen), 0);
	CHECK_EQ(glen, len);
	CHECK(!strcmp(got.sun_path, sun.sun_path));
	glen = sizeof(got);
	CHECK_EQ(getsockname(a, (struct sockaddr *)&got, &glen), 0);
	CHECK(!strcmp(got.sun_path, sun.sun_path));
	CHECK_EQ(write(c, "hi", 2), 2);
	char buf[8];
	CHECK_EQ(read(a, buf, sizeof(buf)), 2);
	close(a);
	close(c);
	close(l);
	close(l2);
	/* The file stays after close, with nobody listening on it. */
	c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_ERR(connect(c, (struct sockaddr *)&sun, len), ECONNREFUSED);
	CHECK_EQ(unlink(sun.sun_path), 0);
	CHECK_ERR(connect(c, (struct sockaddr *)&sun, len), ENOENT);
	/* A plain file is no socket. */
	int f = open("/tmp/unix_sock.f", O_CREAT | O_WRONLY, 0600);
	close(f);
	len = path_addr(&sun, "/tmp/unix_sock.f");
	CHECK_ERR(connect(c, (struct sockaddr *)&sun, len), ECONNREFUSED);
	unlink("/tmp/unix_sock.f");
	/* Wrong family and a short address. */
	sun.sun_family = AF_INET;
	CHECK_ERR(connect(c, (struct sockaddr *)&sun, len), EINVAL);
	CHECK_ERR(bind(c, (struct sockaddr *)&sun, 1), EINVAL);
	close(c);
}

/* Abstract names need no file, are freed by the last close, and the
 * automatic name is a zero byte and five hexadecimal digits. */
static void check_abstract_names(void)
{
	struct sockaddr_un sun, got;
	socklen_t len = abstract_addr(&sun, "unix_sock.abs"), glen;
	int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);

	CHECK_EQ(bind(l, (struct sockaddr *)&sun, len), 0);
	CHECK_EQ(listen(l, 2), 0);
	int l2 = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK_ERR(bind(l2, (struct sockaddr *)&sun, len), EADDRINUSE);
	glen = sizeof(got);
	CHECK_EQ(getsockname(l, (struct sockaddr *)&got, &glen), 0);
	CHECK_EQ(glen, len);
	CHECK(!memcmp(got.sun_path, sun.sun_path, len - offsetof(struct sockaddr_un, sun_path)));
	int c = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK_EQ(connect(c, (struct sockaddr *)&sun, len), 0);
	int a = accept(l, NULL, NULL);
	CHECK(a >= 0);
	close(a);
	close(c);
	close(l);
	/* Freed with its socket. */
	CHECK_EQ(bind(l2, (struct sockaddr *)&sun, len), 0);
	close(l2);

	/* Autobind: only the family. */
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_EQ(bind(s, (struct sockaddr *)&sun, sizeof(sa_family_t)), 0);
	glen = sizeof(got);
	CHECK_EQ(getsockname(s, (struct sockaddr *)&got, &glen), 0);
	CHECK_EQ(glen, offsetof(struct sockaddr_un, sun_path) + 6);
	CHECK_EQ(got.sun_path[0], 0);
	for (int i = 1; i < 6; i++)
		CHECK(strchr("0123456789abcdef", got.sun_path[i]) && got.sun_path[i]);
	/* A datagram reaches it by that name, and the sender is named too. */
	int d = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_EQ(sendto(d, "x", 1, 0, (struct sockaddr *)&got, glen), 1);
	struct sockaddr_un from;
	socklen_t flen = sizeof(from);
	char c1;
	CHECK_EQ(recvfrom(s, &c1, 1, 0, (struct sockaddr *)&from, &flen), 1);
	/* The sender had no name, so none is reported: sending does not bind
	 * a datagram socket unless it passes credentials. */
	CHECK_EQ(flen, 0);
	close(d);
	close(s);
}

/* MSG_PEEK leaves the data, MSG_DONTWAIT does not wait, MSG_WAITALL
 * waits for all it asks, MSG_TRUNC reports a datagram's real length. */
static void check_recv_flags(void)
{
	int sv[2];
	char buf[16];

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	CHECK_ERR(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(send(sv[0], "peek", 4, 0), 4);
	CHECK_EQ(recv(sv[1], buf, 2, MSG_PEEK), 2);
	CHECK(!memcmp(buf, "pe", 2));
	CHECK_EQ(recv(sv[1], buf, sizeof(buf), MSG_PEEK), 4);
	CHECK_EQ(recv(sv[1], buf, sizeof(buf), 0), 4);
	CHECK(!memcmp(buf, "peek", 4));
	/* WAITALL: the child writes two halves a little apart. */
	pid_t pid = fork();
	if (pid == 0) {
		write(sv[0], "12345", 5);
		usleep(50000);
		write(sv[0], "67890", 5);
		_exit(0);
	}
	CHECK_EQ(recv(sv[1], buf, 10, MSG_WAITALL), 10);
	CHECK(!memcmp(buf, "1234567890", 10));
	waitpid(pid, NULL, 0);
	close(sv[0]);
	close(sv[1]);

	static const int types[] = { SOCK_DGRAM, SOCK_SEQPACKET };
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(socketpair(AF_UNIX, types[i], 0, sv), 0);
		CHECK_EQ(send(sv[0], "0123456789", 10, 0), 10);
		struct iovec iov = { buf, 4 };
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1 };
		/* Peeking a part sets MSG_TRUNC and leaves the message. */
		CHECK_EQ(recvmsg(sv[1], &mh, MSG_PEEK), 4);
		CHECK(mh.msg_flags & MSG_TRUNC);
		mh.msg_flags = 0;
		CHECK_EQ(recvmsg(sv[1], &mh, MSG_TRUNC), 10);
		CHECK(mh.msg_flags & MSG_TRUNC);
		CHECK(!memcmp(buf, "0123", 4));
		/* The rest of a cut message is gone. */
		CHECK_ERR(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
		/* A zero-length message is a message. */
		CHECK_EQ(send(sv[0], "", 0, 0), 0);
		CHECK_EQ(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), 0);
		close(sv[0]);
		close(sv[1]);
	}
}

static volatile sig_atomic_t sigpipes;
static void on_sigpipe(int sig)
{
	(void)sig;
	sigpipes++;
}

/* Writing to a stream or sequenced-packet socket whose peer closed fails
 * with EPIPE; a stream socket also raises SIGPIPE, unless MSG_NOSIGNAL.
 * shutdown does the same for the shut direction. */
static void check_epipe(void)
{
	static const struct {
		int type;
		int sigpipe;
	} kinds[] = { { SOCK_STREAM, 1 }, { SOCK_SEQPACKET, 0 } };
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_sigpipe;
	sigaction(SIGPIPE, &sa, NULL);
	for (int i = 0; i < 2; i++) {
		int sv[2], want = kinds[i].sigpipe;
		CHECK_EQ(socketpair(AF_UNIX, kinds[i].type, 0, sv), 0);
		close(sv[1]);
		sigpipes = 0;
		CHECK_ERR(send(sv[0], "x", 1, 0), EPIPE);
		CHECK_EQ(sigpipes, want);
		CHECK_ERR(send(sv[0], "x", 1, MSG_NOSIGNAL), EPIPE);
		CHECK_EQ(sigpipes, want);
		close(sv[0]);

		CHECK_EQ(socketpair(AF_UNIX, kinds[i].type, 0, sv), 0);
		CHECK_EQ(shutdown(sv[0], SHUT_WR), 0);
		CHECK_ERR(write(sv[0], "x", 1), EPIPE);
		CHECK_EQ(sigpipes, 2 * want);
		char c;
		CHECK_EQ(read(sv[1], &c, 1), 0);
		/* The other direction still works. */
		CHECK_EQ(write(sv[1], "y", 1), 1);
		CHECK_EQ(read(sv[0], &c, 1), 1);
		CHECK_ERR(shutdown(sv[0], 7), EINVAL);
		close(sv[0]);
		close(sv[1]);
	}
	/* By default SIGPIPE kills the writer. */
	int sv[2];
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	close(sv[1]);
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGPIPE, SIG_DFL);
		write(sv[0], "x", 1);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
	close(sv[0]);
	signal(SIGPIPE, SIG_DFL);
}

/* A listener whose backlog is full makes non-blocking connects fail with
 * EAGAIN; one accept makes room again. */
static void check_backlog(void)
{
	struct sockaddr_un sun;
	socklen_t len = abstract_addr(&sun, "unix_sock.backlog");
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	int c[8], n = 0, err = 0;

	CHECK_EQ(bind(l, (struct sockaddr *)&sun, len), 0);
	CHECK_EQ(listen(l, 1), 0);
	for (n = 0; n < 8; n++) {
		c[n] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
		if (connect(c[n], (struct sockaddr *)&sun, len)) {
			err = errno;
			break;
		}
	}
	CHECK_EQ(err, EAGAIN);
	/* Backlog 1 holds at least one and not many more. */
	CHECK(n >= 1 && n <= 2);
	int a = accept(l, NULL, NULL);
	CHECK(a >= 0);
	CHECK_EQ(connect(c[n], (struct sockaddr *)&sun, len), 0);
	close(a);
	for (int i = 0; i <= n && i < 8; i++)
		close(c[i]);
	close(l);
	/* A datagram receiver's full queue: EAGAIN for a non-blocking sender. */
	int sv[2];
	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	int sent = 0;
	while (sent < 100000 && send(sv[0], "q", 1, MSG_DONTWAIT) == 1)
		sent++;
	CHECK_EQ(errno, EAGAIN);
	CHECK(sent > 0 && sent < 100000);
	close(sv[0]);
	close(sv[1]);
}

/* SO_RCVBUF and SO_SNDBUF keep twice what is asked (for bookkeeping),
 * within a floor. */
static void check_bufsize(void)
{
	int s = socket(AF_UNIX, SOCK_STREAM, 0), v;
	socklen_t len = sizeof(v);

	v = 65536;
	CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)), 0);
	CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
	CHECK_EQ(v, 131072);
	v = 40000;
	CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)), 0);
	CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
	CHECK_EQ(v, 80000);
	/* A tiny request is raised to the floor. */
	v = 1;
	CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)), 0);
	CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
	CHECK(v >= 2048 && v < 65536);
	/* A short option value. */
	CHECK_ERR(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, 2), EINVAL);
	CHECK_ERR(setsockopt(s, SOL_SOCKET, 12345, &v, sizeof(v)), ENOPROTOOPT);
	close(s);
}

/* Readiness: poll and select see data and hang-up; epoll sees a
 * listener become readable when a connection is queued. */
static void check_readiness(void)
{
	int sv[2];
	struct pollfd pfd;

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	pfd.fd = sv[1];
	pfd.events = POLLIN | POLLOUT;
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, POLLOUT);
	write(sv[0], "x", 1);
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, POLLIN | POLLOUT);
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(sv[1], &rd);
	struct timeval tv = { 0, 0 };
	CHECK_EQ(select(sv[1] + 1, &rd, NULL, NULL, &tv), 1);
	close(sv[0]);
	pfd.events = POLLIN | POLLRDHUP;
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK((pfd.revents & (POLLIN | POLLHUP | POLLRDHUP)) == (POLLIN | POLLHUP | POLLRDHUP));
	close(sv[1]);

	struct sockaddr_un sun;
	socklen_t len = abstract_addr(&sun, "unix_sock.epoll");
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_EQ(bind(l, (struct sockaddr *)&sun, len), 0);
	CHECK_EQ(listen(l, 4), 0);
	int ep = epoll_create1(0);
	struct epoll_event ev = { .events = EPOLLIN, .data.u32 = 77 };
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	pid_t pid = fork();
	if (pid == 0) {
		usleep(50000);
		int c = socket(AF_UNIX, SOCK_STREAM, 0);
		_exit(connect(c, (struct sockaddr *)&sun, len) ? 1 : 0);
	}
	/* Woken by the connection, not by the time limit. */
	CHECK_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
	CHECK_EQ(ev.data.u32, 77);
	CHECK(ev.events & EPOLLIN);
	int a = accept4(l, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
	CHECK(a >= 0);
	CHECK(fcntl(a, F_GETFD) & FD_CLOEXEC);
	CHECK(fcntl(a, F_GETFL) & O_NONBLOCK);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* The accepted socket sees its peer's exit. */
	ev.events = EPOLLIN | EPOLLRDHUP;
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, a, &ev), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 1000), 1);
	CHECK(ev.events & EPOLLRDHUP);
	close(a);
	close(ep);
	close(l);
}

/* sendfile and splice write into a socket; splice reads out of one. */
static void check_zero_copy(void)
{
	int sv[2], p[2];
	char buf[32];
	int f = open("/tmp/unix_sock.data", O_CREAT | O_RDWR | O_TRUNC, 0600);

	CHECK_EQ(write(f, "file-contents", 13), 13);
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	off_t off = 5;
	CHECK_EQ(sendfile(sv[0], f, &off, 100), 8);
	CHECK_EQ(off, 13);
	CHECK_EQ(read(sv[1], buf, sizeof(buf)), 8);
	CHECK(!memcmp(buf, "contents", 8));
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(write(p[1], "piped", 5), 5);
	CHECK_EQ(splice(p[0], NULL, sv[0], NULL, 5, 0), 5);
	CHECK_EQ(read(sv[1], buf, sizeof(buf)), 5);
	CHECK(!memcmp(buf, "piped", 5));
	CHECK_EQ(write(sv[0], "back", 4), 4);
	CHECK_EQ(splice(sv[1], NULL, p[1], NULL, 4, 0), 4);
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 4);
	CHECK(!memcmp(buf, "back", 4));
	close(p[0]);
	close(p[1]);
	close(sv[0]);
	close(sv[1]);
	close(f);
	unlink("/tmp/unix_sock.data");
}

/* Out-of-band bytes of a stream, the queue-size ioctls and the peek
 * offset. */
static void check_oob_and_queues(void)
{
	int sv[2], n, at;
	char buf[128];

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	memset(buf, 'a', 100);
	buf[99] = 'U';
	CHECK_EQ(send(sv[0], buf, 100, MSG_OOB), 100);
	CHECK_EQ(ioctl(sv[1], FIONREAD, &n), 0);
	CHECK(n >= 99);
	CHECK_EQ(ioctl(sv[0], TIOCOUTQ, &n), 0);
	CHECK(n > 0);
	CHECK_EQ(ioctl(sv[1], SIOCATMARK, &at), 0);
	CHECK_EQ(at, 0);
	/* In-band reads stop before the urgent byte. */
	CHECK_EQ(recv(sv[1], buf, sizeof(buf), 0), 99);
	CHECK_EQ(ioctl(sv[1], SIOCATMARK, &at), 0);
	CHECK_EQ(at, 1);
	CHECK_EQ(recv(sv[1], buf, 1, MSG_OOB), 1);
	CHECK_EQ(buf[0], 'U');
	CHECK_ERR(recv(sv[1], buf, 1, MSG_OOB), EINVAL);
	CHECK_ERR(send(sv[0], buf, 0, MSG_OOB), EOPNOTSUPP);
	CHECK_ERR(recv(sv[1], buf, 1, MSG_DONTWAIT), EAGAIN);

	/* The peek offset: peeks start there and move it on; a read moves
	 * it back. */
	int off = 3;
	CHECK_EQ(setsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off)), 0);
	CHECK_EQ(send(sv[0], "0123456789", 10, 0), 10);
	CHECK_EQ(recv(sv[1], buf, 2, MSG_PEEK), 2);
	CHECK(!memcmp(buf, "34", 2));
	CHECK_EQ(recv(sv[1], buf, 2, MSG_PEEK), 2);
	CHECK(!memcmp(buf, "56", 2));
	CHECK_EQ(recv(sv[1], buf, 4, 0), 4);
	CHECK(!memcmp(buf, "0123", 4));
	CHECK_EQ(recv(sv[1], buf, 1, MSG_PEEK), 1);
	CHECK_EQ(buf[0], '7');
	close(sv[0]);
	close(sv[1]);

	/* Datagram queue size is the first message's; at-mark is for
	 * streams only. */
	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	CHECK_EQ(send(sv[0], "abc", 3, 0), 3);
	CHECK_EQ(send(sv[0], "defgh", 5, 0), 5);
	CHECK_EQ(ioctl(sv[1], FIONREAD, &n), 0);
	CHECK_EQ(n, 3);
	CHECK_ERR(ioctl(sv[1], SIOCATMARK, &at), EOPNOTSUPP);
	CHECK_ERR(send(sv[0], "x", 1, MSG_OOB), EOPNOTSUPP);
	close(sv[0]);
	close(sv[1]);
}

static volatile sig_atomic_t sigurgs;

static void on_sigurg(int sig)
{
	(void)sig;
	sigurgs++;
}

/* Urgent data signals the receiving socket's owner, but only when whoever
 * named that owner may signal it: a root process named by an unprivileged
 * user's F_SETOWN gets no SIGURG. */
static void check_sigurg_owner(void)
{
	struct sigaction sa = { .sa_handler = on_sigurg };
	int sv[2], p[2], status;
	pid_t parent = getpid(), pid;
	char c;

	CHECK_EQ(sigaction(SIGURG, &sa, NULL), 0);
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	CHECK_EQ(fcntl(sv[1], F_SETOWN, parent), 0);
	sigurgs = 0;
	CHECK_EQ(send(sv[0], "u", 1, MSG_OOB), 1);
	CHECK_EQ(sigurgs, 1);

	CHECK_EQ(pipe(p), 0);
	pid = fork();
	if (pid == 0) {
		if (setuid(1234))
			_exit(1);
		if (fcntl(sv[1], F_SETOWN, parent))
			_exit(2);
		_exit(write(p[1], "r", 1) == 1 ? 0 : 3);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK_EQ(fcntl(sv[1], F_GETOWN), parent);
	sigurgs = 0;
	CHECK_EQ(send(sv[0], "v", 1, MSG_OOB), 1);
	CHECK_EQ(sigurgs, 0);

	sa.sa_handler = SIG_DFL;
	sigaction(SIGURG, &sa, NULL);
	close(p[0]);
	close(p[1]);
	close(sv[0]);
	close(sv[1]);
}

/* Datagram associations: a receiver connected to another sender refuses
 * others, a connected sender whose peer closed is refused, connecting to
 * AF_UNSPEC dissolves; abstract names are per type; unconnected sockets
 * have no peer name. */
static void check_dgram_and_types(void)
{
	struct sockaddr_un a, b, got;
	socklen_t alen = abstract_addr(&a, "unix_sock.da"), blen = abstract_addr(&b, "unix_sock.db"), glen;
	int ra = socket(AF_UNIX, SOCK_DGRAM, 0), rb = socket(AF_UNIX, SOCK_DGRAM, 0);
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);

	CHECK_EQ(bind(ra, (struct sockaddr *)&a, alen), 0);
	CHECK_EQ(bind(rb, (struct sockaddr *)&b, blen), 0);
	/* ra talks only to rb now. */
	CHECK_EQ(connect(ra, (struct sockaddr *)&b, blen), 0);
	CHECK_ERR(sendto(s, "x", 1, 0, (struct sockaddr *)&a, alen), EPERM);
	CHECK_ERR(connect(s, (struct sockaddr *)&a, alen), EPERM);
	CHECK_EQ(sendto(rb, "y", 1, 0, (struct sockaddr *)&a, alen), 1);
	char c;
	CHECK_EQ(recv(ra, &c, 1, 0), 1);
	struct sockaddr unspec = { .sa_family = AF_UNSPEC };
	CHECK_EQ(connect(ra, &unspec, sizeof(unspec)), 0);
	CHECK_EQ(sendto(s, "z", 1, 0, (struct sockaddr *)&a, alen), 1);
	CHECK_EQ(recv(ra, &c, 1, 0), 1);
	CHECK_EQ(c, 'z');
	/* A connected sender whose peer goes. */
	CHECK_EQ(connect(s, (struct sockaddr *)&b, blen), 0);
	close(rb);
	CHECK_ERR(send(s, "w", 1, 0), ECONNREFUSED);
	CHECK_ERR(send(s, "w", 1, 0), ENOTCONN);
	close(s);
	close(ra);

	/* One abstract name, two types: each binds, neither is found by
	 * the other type. */
	struct sockaddr_un n;
	socklen_t nlen = abstract_addr(&n, "unix_sock.types");
	int st = socket(AF_UNIX, SOCK_STREAM, 0), sq = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK_EQ(bind(st, (struct sockaddr *)&n, nlen), 0);
	CHECK_EQ(bind(sq, (struct sockaddr *)&n, nlen), 0);
	CHECK_EQ(listen(sq, 1), 0);
	int c1 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_ERR(connect(c1, (struct sockaddr *)&n, nlen), ECONNREFUSED);
	CHECK_ERR(getpeername(c1, (struct sockaddr *)&got, &(socklen_t){ sizeof(got) }), ENOTCONN);
	glen = sizeof(got);
	CHECK_EQ(getsockname(c1, (struct sockaddr *)&got, &glen), 0);
	CHECK_EQ(glen, sizeof(sa_family_t));
	CHECK_EQ(got.sun_family, AF_UNIX);
	/* A datagram socket cannot listen. */
	int d = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_ERR(listen(d, 1), EOPNOTSUPP);
	/* Listening needs a name. */
	CHECK_ERR(listen(c1, 1), EINVAL);
	close(d);
	close(c1);
	close(st);
	close(sq);
}

/* Local sockets are limited to twice the open-file limit, which init
 * raises as far as it goes (LONG_MAX): the double is no overflow that
 * refuses every socket. */
static void check_highest_file_limit(void)
{
	char old[64];
	int sv[2];

	CHECK(utest_read_file("/proc/sys/fs/file-max", old, sizeof(old)) > 0);
	CHECK_EQ(utest_write_file("/proc/sys/fs/file-max", "9223372036854775807"), 0);
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	close(fd);
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	close(sv[0]);
	close(sv[1]);
	CHECK_EQ(utest_write_file("/proc/sys/fs/file-max", old), 0);
}

int main(void)
{
	check_pairs();
	check_path_names();
	check_abstract_names();
	check_recv_flags();
	check_epipe();
	check_backlog();
	check_bufsize();
	check_readiness();
	check_zero_copy();
	check_oob_and_queues();
	check_sigurg_owner();
	check_dgram_and_types();
	check_highest_file_limit();
	return utest_result();
}

/* Local sockets carrying files and credentials: descriptors passed to
 * another process, a control buffer too small for them, files closed by
 * their sender while in flight, the collector freeing sockets that only
 * their own queues keep alive, the peer's credentials and the credentials
 * attached to each message, and the /proc/net/unix listing. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

/* Sends n descriptors with one data byte. */
static ssize_t send_fds(int sock, const int *fds, int n)
{
	char data = 'F';
	struct iovec iov = { &data, 1 };
	union {
		char buf[CMSG_SPACE(sizeof(int) * 300)];
		struct cmsghdr align;
	} u;
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = u.buf,
			     .msg_controllen = CMSG_SPACE(sizeof(int) * n) };
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);

	memset(u.buf, 0, sizeof(u.buf));
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(int) * n);
	memcpy(CMSG_DATA(cm), fds, sizeof(int) * n);
	/* The system call itself: the C library refuses control buffers
	 * over 1024 bytes. */
	return syscall(SYS_sendmsg, sock, &mh, 0);
}

/* Receives one byte and up to room descriptors into fds; returns how many
 * came, or -1; *flags gets the message flags. */
static int recv_fds(int sock, int *fds, int room, int *flags)
{
	char data;
	struct iovec iov = { &data, 1 };
	union {
		char buf[CMSG_SPACE(sizeof(int) * 16)];
		struct cmsghdr align;
	} u;
	/* Exactly room descriptors fit (CMSG_SPACE would round up). */
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = u.buf,
			     .msg_controllen = CMSG_LEN(sizeof(int) * room) };

	if (recvmsg(sock, &mh, 0) != 1)
		return -1;
	*flags = mh.msg_flags;
	int n = 0;
	for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
		if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
			continue;
		int k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		memcpy(fds + n, CMSG_DATA(cm), sizeof(int) * k);
		n += k;
	}
	return n;
}

/* The sockets /proc/net/unix lists, after its header line. */
static int unix_sockets_listed(void)
{
	FILE *f = fopen("/proc/net/unix", "r");
	char line[256];
	int n = -1;

	if (!f)
		return -1;
	if (fgets(line, sizeof(line), f) &&
	    !strcmp(line, "Num       RefCount Protocol Flags    Type St Inode Path\n"))
		for (n = 0; fgets(line, sizeof(line), f);)
			n++;
	fclose(f);
	return n;
}

/* The collector runs when a local socket is released while descriptors
 * are in flight, in a worker: each pass releases a socket to start it,
 * then waits until the listing comes to want sockets, giving it up to ten
 * seconds. */
static int wait_listed(int want)
{
	int n = -1;

	for (int i = 0; i < 200 && n != want; i++) {
		close(socket(AF_UNIX, SOCK_DGRAM, 0));
		if (i)
			usleep(50000);
		n = unix_sockets_listed();
	}
	if (n != want) {
		FILE *f = fopen("/proc/net/unix", "r");
		char line[256];

		fprintf(stderr, "/proc/net/unix, %d sockets where %d were wanted:\n", n, want);
		while (f && fgets(line, sizeof(line), f))
			fputs(line, stderr);
		if (f)
			fclose(f);
	}
	return n;
}

/* A child opens a file and a pipe and passes them; the parent uses them
 * and shares the file's offset with the child. */
static void check_rights_across_fork(void)
{
	int sv[2], fds[4], flags;

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int p[2], f = open("/tmp/unix_scm.f", O_CREAT | O_RDWR | O_TRUNC, 0600);
		if (f < 0 || pipe(p) || write(f, "0123456789", 10) != 10 || lseek(f, 4, SEEK_SET) != 4)
			_exit(1);
		int pass[2] = { f, p[1] };
		if (send_fds(sv[1], pass, 2) != 1)
			_exit(2);
		close(f);
		close(p[1]);
		char c;
		/* The parent writes through the passed pipe end. */
		if (read(p[0], &c, 1) != 1 || c != 'P')
			_exit(3);
		_exit(0);
	}
	memset(fds, -1, sizeof(fds));
	CHECK_EQ(recv_fds(sv[0], fds, 4, &flags), 2);
	CHECK_EQ(flags & MSG_CTRUNC, 0);
	char buf[8];
	/* The offset the child left is shared. */
	CHECK_EQ(read(fds[0], buf, 2), 2);
	CHECK(!memcmp(buf, "45", 2));
	CHECK_EQ(write(fds[1], "P", 1), 1);
	/* Received descriptors are new and open. */
	CHECK(fds[0] != sv[0] && fds[0] != sv[1] && fcntl(fds[0], F_GETFD) >= 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fds[0]);
	close(fds[1]);
	close(sv[0]);
	close(sv[1]);
	unlink("/tmp/unix_scm.f");
}

/* Too small a control buffer: the message carries what fits, MSG_CTRUNC
 * is set, and the descriptors that did not fit are closed rather than
 * leaked into the receiver's table. */
static void check_ctrunc(void)
{
	static const int types[] = { SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET };

	for (int t = 0; t < 3; t++) {
		int sv[2], p[2], got[16], flags;

		CHECK_EQ(socketpair(AF_UNIX, types[t], 0, sv), 0);
		CHECK_EQ(pipe(p), 0);
		int three[3] = { p[1], p[1], p[1] };
		CHECK_EQ(send_fds(sv[0], three, 3), 1);
		close(p[1]);
		int before = fcntl(0, F_DUPFD, 0);
		close(before);
		CHECK_EQ(recv_fds(sv[1], got, 1, &flags), 1);
		CHECK(flags & MSG_CTRUNC);
		/* The one received is the lowest free descriptor; the next
		 * two were not installed. */
		CHECK_EQ(got[0], before);
		CHECK_ERR(fcntl(before + 1, F_GETFD), EBADF);
		CHECK_ERR(fcntl(before + 2, F_GETFD), EBADF);
		close(got[0]);
		/* Every copy of the write end is gone: end of file. */
		char c;
		CHECK_EQ(read(p[0], &c, 1), 0);
		close(p[0]);
		close(sv[0]);
		close(sv[1]);
	}
	/* No control buffer at all. */
	int sv[2], p[2];
	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(send_fds(sv[0], &p[1], 1), 1);
	close(p[1]);
	char c;
	struct iovec iov = { &c, 1 };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1 };
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 1);
	CHECK(mh.msg_flags & MSG_CTRUNC);
	CHECK_EQ(read(p[0], &c, 1), 0);
	close(p[0]);
	close(sv[0]);
	close(sv[1]);
}

/* A passed file lives while in flight though its sender closed it, and
 * dies with the receiving socket when nobody takes it. */
static void check_in_flight(void)
{
	int sv[2], p[2], got[4], flags;
	char c;

	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(send_fds(sv[0], &p[1], 1), 1);
	close(p[1]);
	/* In flight the write end is still open: no end of file. */
	struct pollfd pfd = { p[0], POLLIN, 0 };
	CHECK_EQ(poll(&pfd, 1, 0), 0);
	CHECK_EQ(recv_fds(sv[1], got, 4, &flags), 1);
	CHECK_EQ(write(got[0], "w", 1), 1);
	CHECK_EQ(read(p[0], &c, 1), 1);
	close(got[0]);
	CHECK_EQ(read(p[0], &c, 1), 0);
	close(p[0]);

	/* Never received: closing the receiver releases it. */
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(send_fds(sv[0], &p[1], 1), 1);
	close(p[1]);
	close(sv[1]);
	pfd.fd = p[0];
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(read(p[0], &c, 1), 0);
	close(p[0]);
	close(sv[0]);

	/* Limits: more than 253 descriptors in one message, and a
	 * descriptor that is not open. */
	int many[300];
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	for (int i = 0; i < 300; i++)
		many[i] = sv[0];
	CHECK_ERR(send_fds(sv[0], many, 254), EINVAL);
	CHECK_EQ(send_fds(sv[0], many, 253), 1);
	int bad = 999;
	CHECK_ERR(send_fds(sv[0], &bad, 1), EBADF);
	close(sv[0]);
	close(sv[1]);
}

/* Sockets that only messages in their own queues keep alive (a socket
 * sent to itself; two sockets sent to each other) are freed by the
 * collector once their descriptors are closed. */
static void check_collector(void)
{
	int base = unix_sockets_listed();
	int a[2], b[2];

	CHECK(base >= 0);
	/* Self-sent: b[1] travels in its own receive queue. */
	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, a), 0);
	CHECK_EQ(send_fds(a[0], &a[1], 1), 1);
	CHECK_EQ(unix_sockets_listed(), base + 2);
	close(a[0]);
	close(a[1]);
	CHECK_EQ(wait_listed(base), base);

	/* A cycle of two stream pairs, each receiver holding the other. */
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
	CHECK_EQ(send_fds(a[0], &b[1], 1), 1);
	CHECK_EQ(send_fds(b[0], &a[1], 1), 1);
	CHECK_EQ(unix_sockets_listed(), base + 4);
	close(a[0]);
	close(b[0]);
	close(a[1]);
	close(b[1]);
	CHECK_EQ(wait_listed(base), base);

	/* A listener holding an embryo that carries the listener itself. */
	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	memcpy(sun.sun_path + 1, "unix_scm.gc", 11);
	socklen_t len = offsetof(struct sockaddr_un, sun_path) + 12;
	int l = socket(AF_UNIX, SOCK_STREAM, 0), c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_EQ(bind(l, (struct sockaddr *)&sun, len), 0);
	CHECK_EQ(listen(l, 1), 0);
	CHECK_EQ(connect(c, (struct sockaddr *)&sun, len), 0);
	CHECK_EQ(send_fds(c, &l, 1), 1);
	CHECK_EQ(unix_sockets_listed(), base + 3);
	close(l);
	close(c);
	CHECK_EQ(wait_listed(base), base);

	/* A socket still reachable from an open descriptor is not taken. */
	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, a), 0);
	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, b), 0);
	CHECK_EQ(send_fds(a[0], &b[0], 1), 1);
	close(b[0]);
	close(a[0]);
	CHECK_EQ(wait_listed(base + 3), base + 3);
	int got[2], flags;
	CHECK_EQ(recv_fds(a[1], got, 2, &flags), 1);
	CHECK_EQ(write(got[0], "alive", 5), 5);
	char buf[8];
	CHECK_EQ(read(b[1], buf, sizeof(buf)), 5);
	close(got[0]);
	close(a[1]);
	close(b[1]);
	CHECK_EQ(wait_listed(base), base);
}

/* The listing: a bound listener shows its path and flags, an abstract
 * name shows with "@", a connected pair shows state 03. */
static void check_listing(void)
{
	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	int d = socket(AF_UNIX, SOCK_DGRAM, 0);
	char line[256];
	int seen_path = 0, seen_abstract = 0;

	strcpy(sun.sun_path, "/tmp/unix_scm.sock");
	unlink(sun.sun_path);
	CHECK_EQ(bind(l, (struct sockaddr *)&sun, sizeof(sun)), 0);
	CHECK_EQ(listen(l, 5), 0);
	memset(sun.sun_path, 0, sizeof(sun.sun_path));
	memcpy(sun.sun_path + 1, "unix_scm\0abs", 12);
	CHECK_EQ(bind(d, (struct sockaddr *)&sun, offsetof(struct sockaddr_un, sun_path) + 13), 0);
	struct stat st;
	CHECK_EQ(fstat(l, &st), 0);
	FILE *f = fopen("/proc/net/unix", "r");
	CHECK(f != NULL);
	while (f && fgets(line, sizeof(line), f)) {
		unsigned long ino;
		unsigned refs, proto, flags, type, state;
		char path[128] = "";
		/* The address may be hidden: any word. */
		if (sscanf(line, "%*s %x %x %x %x %x %lu %127s", &refs, &proto, &flags, &type, &state, &ino, path) < 6)
			continue;
		if (!strcmp(path, "/tmp/unix_scm.sock")) {
			seen_path++;
			CHECK_EQ(flags, 0x10000);
			CHECK_EQ(type, SOCK_SEQPACKET);
			CHECK_EQ(state, 1);
			CHECK_EQ(ino, st.st_ino);
			CHECK_EQ(proto, 0);
		}
		if (!strcmp(path, "@unix_scm@abs")) {
			seen_abstract++;
			CHECK_EQ(type, SOCK_DGRAM);
			CHECK_EQ(flags, 0);
		}
	}
	if (f)
		fclose(f);
	CHECK_EQ(seen_path, 1);
	CHECK_EQ(seen_abstract, 1);
	close(l);
	close(d);
	unlink("/tmp/unix_scm.sock");
}

/* SO_PEERCRED: a pair names its creator; a connection names, on each
 * side, the process at the other end (the listener's at listen time). */
static void check_peercred(void)
{
	struct ucred cr;
	socklen_t len = sizeof(cr);
	int sv[2];

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	CHECK_EQ(getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &cr, &len), 0);
	CHECK_EQ(len, sizeof(cr));
	CHECK_EQ(cr.pid, getpid());
	CHECK_EQ(cr.uid, getuid());
	CHECK_EQ(cr.gid, getgid());
	close(sv[0]);
	close(sv[1]);

	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	memcpy(sun.sun_path + 1, "unix_scm.cred", 13);
	socklen_t alen = offsetof(struct sockaddr_un, sun_path) + 14;
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_EQ(bind(l, (struct sockaddr *)&sun, alen), 0);
	CHECK_EQ(listen(l, 1), 0);
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		/* An unprivileged user, so the ids differ from the listener's. */
		if (setgid(4321) || setuid(1234))
			_exit(1);
		int c = socket(AF_UNIX, SOCK_STREAM, 0);
		if (connect(c, (struct sockaddr *)&sun, alen))
			_exit(2);
		struct ucred pc;
		socklen_t pl = sizeof(pc);
		if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &pc, &pl) || pc.pid != parent || pc.uid != 0)
			_exit(3);
		char x;
		read(c, &x, 1);
		_exit(0);
	}
	int a = accept(l, NULL, NULL);
	CHECK(a >= 0);
	len = sizeof(cr);
	CHECK_EQ(getsockopt(a, SOL_SOCKET, SO_PEERCRED, &cr, &len), 0);
	CHECK_EQ(cr.pid, pid);
	CHECK_EQ(cr.uid, 1234);
	CHECK_EQ(cr.gid, 4321);
	close(a);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(l);
	/* An unconnected socket has no peer. */
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	len = sizeof(cr);
	CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &len), 0);
	CHECK_EQ(cr.pid, 0);
	close(s);
}

/* The credentials a message carries when the receiver asks for them. */
static int recv_creds(int sock, struct ucred *cr, struct sockaddr_un *from, socklen_t *fromlen)
{
	/* One byte a call: a stream may join messages of equal credentials. */
	char data;
	struct iovec iov = { &data, 1 };
	union {
		char buf[CMSG_SPACE(sizeof(struct ucred))];
		struct cmsghdr align;
	} u;
	struct msghdr mh = { .msg_name = from, .msg_namelen = from ? *fromlen : 0, .msg_iov = &iov,
			     .msg_iovlen = 1, .msg_control = u.buf, .msg_controllen = sizeof(u.buf) };

	if (recvmsg(sock, &mh, 0) < 0)
		return -1;
	if (fromlen)
		*fromlen = mh.msg_namelen;
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	if (!cm || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_CREDENTIALS ||
	    cm->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
		return 0;
	memcpy(cr, CMSG_DATA(cm), sizeof(*cr));
	return 1;
}

static ssize_t send_creds(int sock, const struct ucred *cr)
{
	union {
		char buf[CMSG_SPACE(sizeof(struct ucred))];
		struct cmsghdr align;
	} u;
	struct iovec iov = { "c", 1 };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = u.buf,
			     .msg_controllen = sizeof(u.buf) };
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);

	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_CREDENTIALS;
	cm->cmsg_len = CMSG_LEN(sizeof(*cr));
	memcpy(CMSG_DATA(cm), cr, sizeof(*cr));
	return sendmsg(sock, &mh, 0);
}

/* SO_PASSCRED: every message then carries its sender's credentials; a
 * sender may state its own but not another process's unless privileged;
 * an unbound datagram sender asking for credentials is given a name. */
static void check_passcred(void)
{
	static const int types[] = { SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET };
	int on = 1;

	for (int t = 0; t < 3; t++) {
		int sv[2];
		struct ucred cr;

		CHECK_EQ(socketpair(AF_UNIX, types[t], 0, sv), 0);
		CHECK_EQ(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
		int v = 0;
		socklen_t vl = sizeof(v);
		CHECK_EQ(getsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &v, &vl), 0);
		CHECK_EQ(v, 1);
		pid_t pid = fork();
		if (pid == 0) {
			if (setgid(777) || setuid(888))
				_exit(1);
			struct ucred mine = { getpid(), 888, 777 };
			if (write(sv[0], "x", 1) != 1 || send_creds(sv[0], &mine) != 1)
				_exit(2);
			/* Another process's id needs privilege. */
			struct ucred other = { 1, 888, 777 };
			errno = 0;
			if (send_creds(sv[0], &other) != -1 || errno != EPERM)
				_exit(3);
			_exit(0);
		}
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		memset(&cr, 0, sizeof(cr));
		CHECK_EQ(recv_creds(sv[1], &cr, NULL, NULL), 1);
		CHECK_EQ(cr.pid, pid);
		CHECK_EQ(cr.uid, 888);
		CHECK_EQ(cr.gid, 777);
		CHECK_EQ(recv_creds(sv[1], &cr, NULL, NULL), 1);
		CHECK_EQ(cr.pid, pid);
		/* The parent's own, stated explicitly with privilege. */
		struct ucred root = { getpid(), 0, 0 };
		CHECK_EQ(send_creds(sv[0], &root), 1);
		CHECK_EQ(recv_creds(sv[1], &cr, NULL, NULL), 1);
		CHECK_EQ(cr.pid, getpid());
		CHECK_EQ(cr.uid, 0);
		close(sv[0]);
		close(sv[1]);
	}

	/* A datagram receiver with the option, a sender without a name. */
	int r = socket(AF_UNIX, SOCK_DGRAM, 0), s = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un sun = { .sun_family = AF_UNIX }, from;
	memcpy(sun.sun_path + 1, "unix_scm.pc", 11);
	socklen_t len = offsetof(struct sockaddr_un, sun_path) + 12, flen = sizeof(from);
	CHECK_EQ(bind(r, (struct sockaddr *)&sun, len), 0);
	CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
	CHECK_EQ(sendto(s, "n", 1, 0, (struct sockaddr *)&sun, len), 1);
	struct ucred cr;
	/* The receiver did not ask: no credentials, but the sender is named. */
	CHECK_EQ(recv_creds(r, &cr, &from, &flen), 0);
	CHECK_EQ(flen, offsetof(struct sockaddr_un, sun_path) + 6);
	CHECK_EQ(from.sun_path[0], 0);
	close(s);
	close(r);
}

/* MSG_CMSG_CLOEXEC marks received descriptors close-on-exec; the batch
 * calls send and receive several datagrams at once. */
static void check_cloexec_and_batches(void)
{
	int sv[2], p[2];
	char data;
	struct iovec iov = { &data, 1 };
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} u;

	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	CHECK_EQ(pipe(p), 0);
	for (int cloexec = 0; cloexec < 2; cloexec++) {
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = u.buf,
				     .msg_controllen = sizeof(u.buf) };
		CHECK_EQ(send_fds(sv[0], &p[1], 1), 1);
		CHECK_EQ(recvmsg(sv[1], &mh, cloexec ? MSG_CMSG_CLOEXEC : 0), 1);
		struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
		CHECK(cm && cm->cmsg_type == SCM_RIGHTS);
		if (!cm)
			continue;
		int fd;
		memcpy(&fd, CMSG_DATA(cm), sizeof(fd));
		CHECK_EQ(!!(fcntl(fd, F_GETFD) & FD_CLOEXEC), cloexec);
		close(fd);
	}
	close(p[0]);
	close(p[1]);

	struct mmsghdr out[3], in[4];
	struct iovec oiov[3], iiov[4];
	char obuf[3][4] = { "one", "two", "six" }, ibuf[4][8];
	memset(out, 0, sizeof(out));
	memset(in, 0, sizeof(in));
	for (int i = 0; i < 3; i++) {
		oiov[i] = (struct iovec){ obuf[i], 3 };
		out[i].msg_hdr.msg_iov = &oiov[i];
		out[i].msg_hdr.msg_iovlen = 1;
	}
	for (int i = 0; i < 4; i++) {
		iiov[i] = (struct iovec){ ibuf[i], sizeof(ibuf[i]) };
		in[i].msg_hdr.msg_iov = &iiov[i];
		in[i].msg_hdr.msg_iovlen = 1;
	}
	CHECK_EQ(sendmmsg(sv[0], out, 3, 0), 3);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(out[i].msg_len, 3);
	/* Three are queued: a non-blocking batch of four takes three. */
	CHECK_EQ(recvmmsg(sv[1], in, 4, MSG_DONTWAIT, NULL), 3);
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(in[i].msg_len, 3);
		CHECK(!memcmp(ibuf[i], obuf[i], 3));
	}
	CHECK_ERR(recvmmsg(sv[1], in, 4, MSG_DONTWAIT, NULL), EAGAIN);
	close(sv[0]);
	close(sv[1]);
}

/* A peek that is satisfied by one stream buffer stops there: it neither
 * returns nor duplicates the files of the buffer behind it. */
static void check_peek_stops_at_its_size(void)
{
	int sv[2], p[2], got[4], flags;
	char buf[8];
	struct iovec iov = { buf, 3 };
	union {
		char buf[CMSG_SPACE(sizeof(int) * 4)];
		struct cmsghdr align;
	} u;
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = u.buf,
			     .msg_controllen = sizeof(u.buf) };

	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	/* Non-blocking: a stray copy of the writer fails the last read
	 * instead of hanging it. */
	CHECK_EQ(pipe2(p, O_NONBLOCK), 0);
	CHECK_EQ(write(sv[0], "abc", 3), 3);
	CHECK_EQ(send_fds(sv[0], &p[1], 1), 1);
	close(p[1]);
	CHECK_EQ(recvmsg(sv[1], &mh, MSG_PEEK), 3);
	CHECK(!memcmp(buf, "abc", 3));
	CHECK_EQ(mh.msg_controllen, 0);
	CHECK_EQ(read(sv[1], buf, 3), 3);
	CHECK_EQ(recv_fds(sv[1], got, 4, &flags), 1);
	close(got[0]);
	/* The pipe's only writer was the one received. */
	CHECK_EQ(read(p[0], buf, 1), 0);
	close(p[0]);
	close(sv[0]);
	close(sv[1]);
}

int main(void)
{
	utest_need_proc();
	check_rights_across_fork();
	check_ctrunc();
	check_in_flight();
	check_collector();
	check_listing();
	check_peercred();
	check_passcred();
	check_cloexec_and_batches();
	check_peek_stops_at_its_size();
	return utest_result();
}

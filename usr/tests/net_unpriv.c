/* What an unprivileged user (uid 65534) can ask of the network stack
 * without harming the kernel: each case is a short sequence of calls that
 * once faulted, warned or left a lock held, and now gives its plain
 * result. The "any user" cases run in a network namespace that root made
 * for them (so that they see only their own loopback); the "user
 * namespace" ones make their own user and network namespaces first, as
 * any user may. A case runs in a child of its own; a fault in the kernel
 * shows as an oops or warning in the log, which fails the boot, or as a
 * child that never comes back. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define NOBODY 65534

static int lo_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	int rc;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags |= IFF_UP;
	if (!rc)
		rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
	close(fd);
	return rc;
}

static struct sockaddr_in lo4(unsigned short port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	return a;
}

static int readable(int fd, int ms)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	return poll(&p, 1, ms) == 1;
}

/* A connected pair of TCP sockets over IPv4 loopback: *cli and *srv. */
static void tcp_pair(int *cli, int *srv)
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = lo4(0);
	socklen_t len = sizeof(a);

	CHECK_EQ(bind(l, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(listen(l, 4), 0);
	CHECK_EQ(getsockname(l, (struct sockaddr *)&a, &len), 0);
	*cli = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(connect(*cli, (struct sockaddr *)&a, sizeof(a)), 0);
	*srv = accept(l, NULL, NULL);
	CHECK(*srv >= 0);
	close(l);
}

/* A receive on a UDP socket shut for reading ends at once with 0 and
 * names nobody; the datagram pointer it once used was never set. */
static void udp_recv_after_shut_rd(void)
{
	for (int family = AF_INET; family; family = family == AF_INET ? AF_INET6 : 0) {
		int s = socket(family, SOCK_DGRAM, 0);
		struct sockaddr_storage sa;
		socklen_t len = sizeof(sa);
		char buf[64];

		CHECK(s >= 0);
		/* An unconnected socket says ENOTCONN but is shut all the same. */
		CHECK_ERR(shutdown(s, SHUT_RD), ENOTCONN);
		for (int i = 0; i < 3; i++) {
			len = sizeof(sa);
			CHECK_EQ(recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&sa, &len), 0);
			CHECK_EQ(recvfrom(s, buf, sizeof(buf), MSG_PEEK, NULL, NULL), 0);
		}
		close(s);
	}
}

/* A second dump request while one runs is refused with EBUSY and leaves
 * the first intact: a peeking, truncating read then gives its first
 * part, and the rest of the dump still reads to its end. */
static void rtnl_second_dump_then_peek(void)
{
	static const unsigned short types[] = {RTM_GETROUTE, RTM_GETADDR, RTM_GETLINK};

	for (unsigned t = 0; t < sizeof(types) / sizeof(types[0]); t++) {
		int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
		struct {
			struct nlmsghdr h;
			struct rtgenmsg g;
		} req = {
			.h = {.nlmsg_len = sizeof(req), .nlmsg_type = types[t], .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP,
			      .nlmsg_seq = 1},
			.g = {.rtgen_family = AF_UNSPEC},
		};
		static char buf[65536];
		int n, done = 0, busy = 0;

		CHECK(fd >= 0);
		CHECK_EQ(send(fd, &req, sizeof(req), 0), (int)sizeof(req));
		req.h.nlmsg_seq = 2;
		CHECK_EQ(send(fd, &req, sizeof(req), 0), (int)sizeof(req));
		CHECK(recv(fd, buf, 16, MSG_PEEK | MSG_TRUNC) > 0);
		CHECK(recv(fd, buf, 16, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT) > 0);
		while (!done && readable(fd, 2000) && (n = recv(fd, buf, sizeof(buf), 0)) > 0) {
			for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
				if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == 2)
					busy = ((struct nlmsgerr *)NLMSG_DATA(h))->error == -EBUSY;
				if (h->nlmsg_type == NLMSG_DONE && h->nlmsg_seq == 1)
					done = 1;
			}
		}
		CHECK(done);
		CHECK(busy);
		close(fd);
	}
}

/* A UDP receiver asking for reply options hears a datagram sent with a
 * record-route (or timestamp) option and gets those options back,
 * ready for a reply. */
static void udp_retopts_record_route(void)
{
	static const unsigned char opts[][8] = {
		{7, 7, 4, 0, 0, 0, 0, 1},	  /* record route, one slot, then a no-op */
		{68, 8, 5, 0, 0, 0, 0, 0},	  /* timestamps only, one slot */
	};

	for (unsigned i = 0; i < sizeof(opts) / sizeof(opts[0]); i++) {
		int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0), one = 1;
		struct sockaddr_in a = lo4(0);
		socklen_t len = sizeof(a);
		char data[8], control[256];
		struct iovec iov = {data, sizeof(data)};
		struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};

		CHECK_EQ(bind(rx, (struct sockaddr *)&a, sizeof(a)), 0);
		CHECK_EQ(getsockname(rx, (struct sockaddr *)&a, &len), 0);
		CHECK_EQ(setsockopt(rx, IPPROTO_IP, IP_RETOPTS, &one, sizeof(one)), 0);
		CHECK_EQ(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, opts[i], sizeof(opts[i])), 0);
		CHECK_EQ(sendto(tx, "o", 1, 0, (struct sockaddr *)&a, sizeof(a)), 1);
		CHECK(readable(rx, 2000));
		CHECK_EQ(recvmsg(rx, &m, 0), 1);
		int found = 0;
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
			if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RETOPTS && c->cmsg_len > CMSG_LEN(0))
				found = 1;
		CHECK(found);
		close(tx);
		close(rx);
	}
}

/* Zero-copy sends of consecutive pieces of one page, held back by a cork
 * so that each piece joins the one before in the same buffer and page
 * fragment, with and without urgent data, and with and without the
 * socket's zero-copy setting: the receiver reads every byte in order. */
static void tcp_zerocopy_oob(void)
{
	static char page[4096] __attribute__((aligned(4096)));
	char got[sizeof(page)];

	for (unsigned i = 0; i < sizeof(page); i++)
		page[i] = (char)('a' + i % 23);
	for (int mode = 0; mode < 4; mode++) {
		int cli, srv, one = 1, zerocopy = mode & 1, oob = mode & 2 ? MSG_OOB : 0;
		const int piece = 100, pieces = 8;

		tcp_pair(&cli, &srv);
		CHECK_EQ(setsockopt(srv, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one)), 0);
		if (zerocopy)
			CHECK_EQ(setsockopt(cli, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)), 0);
		CHECK_EQ(setsockopt(cli, IPPROTO_TCP, TCP_CORK, &one, sizeof(one)), 0);
		for (int p = 0; p < pieces; p++)
			CHECK_EQ(send(cli, page + p * piece, piece, MSG_ZEROCOPY | (p == 1 ? oob : 0)), piece);
		int zero = 0;
		CHECK_EQ(setsockopt(cli, IPPROTO_TCP, TCP_CORK, &zero, sizeof(zero)), 0);
		int len = 0, n;
		while (len < piece * pieces && readable(srv, 2000) && (n = recv(srv, got + len, sizeof(got) - len, 0)) > 0)
			len += n;
		CHECK_EQ(len, piece * pieces);
		CHECK(memcmp(got, page, piece * pieces) == 0);
		close(cli);
		close(srv);
	}
}

struct ucase {
	const char *name;
	int own_userns; /* 1: the case makes its own user and network namespaces */
	void (*body)(void);
};

static const struct ucase cases[] = {
	{"udp_recv_after_shut_rd", 0, udp_recv_after_shut_rd},
	{"rtnl_second_dump_then_peek", 0, rtnl_second_dump_then_peek},
	{"udp_retopts_record_route", 0, udp_retopts_record_route},
	{"tcp_zerocopy_oob", 0, tcp_zerocopy_oob},
};

static int run_case(const struct ucase *c)
{
	pid_t pid = fork();

	if (pid == 0) {
		if (!c->own_userns && (unshare(CLONE_NEWNET) || lo_up()))
			_exit(100);
		if (setgid(NOBODY) || setuid(NOBODY))
			_exit(101);
		if (c->own_userns && (unshare(CLONE_NEWUSER | CLONE_NEWNET) || lo_up()))
			_exit(102);
		c->body();
		_exit(utest_result());
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return status;
}

int main(void)
{
	/* net_unpriv_only=NAME on the kernel command line runs one case alone. */
	const char *only = getenv("net_unpriv_only");

	utest_need_proc();
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (only && strcmp(only, cases[i].name))
			continue;
		int status = run_case(&cases[i]);
		int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		if (!ok)
			fprintf(stderr, "net_unpriv: %s: status %#x\n", cases[i].name, status);
		else
			fprintf(stderr, "net_unpriv: %s: ok\n", cases[i].name);
		CHECK(ok);
	}
	return utest_result();
}

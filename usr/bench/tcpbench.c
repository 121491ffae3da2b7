/* TCP's benchmark, run as /init under "-icount shift=0", where the
 * time-stamp counter counts guest instructions: a 1-byte ping-pong round
 * trip and a 64 MiB bulk transfer (instructions per KiB), each over TCP on
 * loopback (127.0.0.1 and ::1), over a local stream socket pair for
 * comparison, and over TCP between two network namespaces joined by a
 * netkit pair. Every figure
 * counts both ends (the partner is a second process on the one
 * processor). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "icount.h"

#define ROUND_TRIPS 2000
#define BULK_BYTES (64u << 20)
#define CHUNK (64u << 10)
#define PORT 5555

static char chunk[CHUNK];

static void fail(const char *what)
{
	printf("bench: %s failed (errno %d)\n", what, errno);
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	exit(1);
}

/* An interface up, and given an IPv4 address with a /24 mask when addr
 * is not 0 (network order). */
static void if_up(const char *name, unsigned int addr)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;

	if (fd < 0)
		fail("interface socket");
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, name);
	if (addr) {
		struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = addr;
		if (ioctl(fd, SIOCSIFADDR, &ifr))
			fail("interface address");
		sin->sin_addr.s_addr = htonl(0xffffff00);
		if (ioctl(fd, SIOCSIFNETMASK, &ifr))
			fail("interface mask");
	}
	if (ioctl(fd, SIOCGIFFLAGS, &ifr))
		fail("interface flags");
	ifr.ifr_flags |= IFF_UP;
	if (ioctl(fd, SIOCSIFFLAGS, &ifr))
		fail("interface up");
	close(fd);
}

static void full_write(int fd, const char *buf, size_t len)
{
	while (len) {
		ssize_t n = write(fd, buf, len);
		if (n <= 0)
			fail("write");
		buf += n;
		len -= (size_t)n;
	}
}

/* The partner's side: echo every byte back, or take the bulk and answer
 * with one byte once it all arrived. */
static void partner(int fd, int bulk)
{
	static char buf[CHUNK];

	if (!bulk) {
		for (;;) {
			if (read(fd, buf, 1) != 1 || write(fd, buf, 1) != 1)
				_exit(0);
		}
	}
	for (;;) {
		size_t got = 0;
		while (got < BULK_BYTES) {
			ssize_t n = read(fd, buf, sizeof(buf));
			if (n <= 0)
				_exit(0);
			got += (size_t)n;
		}
		if (write(fd, buf, 1) != 1)
			_exit(0);
	}
}

static uint64_t round_trips(int fd)
{
	char c = 'x';
	uint64_t t0 = rdtsc();

	for (int i = 0; i < ROUND_TRIPS; i++)
		if (write(fd, &c, 1) != 1 || read(fd, &c, 1) != 1)
			fail("round trip");
	return (rdtsc() - t0) / ROUND_TRIPS;
}

static uint64_t bulk(int fd)
{
	char c;
	uint64_t t0 = rdtsc();

	for (size_t sent = 0; sent < BULK_BYTES; sent += CHUNK)
		full_write(fd, chunk, CHUNK);
	if (read(fd, &c, 1) != 1)
		fail("bulk answer");
	return (rdtsc() - t0) / (BULK_BYTES >> 10);
}

/* A connected pair of the kind asked for, the partner running on the
 * second end in a child; the child of a namespace case listens on addr
 * in its own namespace, made ready by ready(). */
struct pair {
	int fd;
	pid_t child;
};

static void nodelay(int fd)
{
	int one = 1;
	if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)))
		fail("TCP_NODELAY");
}

/* An address of PORT: the IPv4 address addr (network order), or ::1
 * when addr is 0; its length. */
static socklen_t tcp_addr(unsigned int addr, struct sockaddr_storage *ss)
{
	memset(ss, 0, sizeof(*ss));
	if (!addr) {
		struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)ss;
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons(PORT);
		sin6->sin6_addr = in6addr_loopback;
		return sizeof(*sin6);
	}
	struct sockaddr_in *sin = (struct sockaddr_in *)ss;
	sin->sin_family = AF_INET;
	sin->sin_port = htons(PORT);
	sin->sin_addr.s_addr = addr;
	return sizeof(*sin);
}

static int tcp_listener(unsigned int addr)
{
	struct sockaddr_storage ss;
	socklen_t len = tcp_addr(addr, &ss);
	int one = 1, fd = socket(ss.ss_family, SOCK_STREAM, 0);

	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) ||
	    bind(fd, (struct sockaddr *)&ss, len) || listen(fd, 4))
		fail("listen");
	return fd;
}

static int tcp_connect(unsigned int addr)
{
	struct sockaddr_storage ss;
	socklen_t len = tcp_addr(addr, &ss);
	int fd = socket(ss.ss_family, SOCK_STREAM, 0);

	if (fd < 0 || connect(fd, (struct sockaddr *)&ss, len))
		fail("connect");
	nodelay(fd);
	return fd;
}

/* TCP on loopback: 127.0.0.1 (addr INADDR_LOOPBACK), or ::1 (addr 0). */
static struct pair tcp_pair(unsigned int addr, int is_bulk)
{
	int l = tcp_listener(addr);
	struct pair p;

	p.child = fork();
	if (p.child < 0)
		fail("fork");
	if (p.child == 0) {
		int c = accept(l, NULL, NULL);
		if (c < 0)
			_exit(1);
		nodelay(c);
		close(l);
		partner(c, is_bulk);
	}
	p.fd = tcp_connect(addr);
	close(l);
	return p;
}

static struct pair unix_pair(int is_bulk)
{
	int sv[2];
	struct pair p;

	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
		fail("socketpair");
	p.child = fork();
	if (p.child < 0)
		fail("fork");
	if (p.child == 0) {
		close(sv[0]);
		partner(sv[1], is_bulk);
	}
	close(sv[1]);
	p.fd = sv[0];
	return p;
}

static void pair_end(struct pair *p)
{
	close(p->fd);
	kill(p->child, SIGKILL);
	waitpid(p->child, NULL, 0);
}

/* The netkit link: this namespace's end nk0 (10.0.0.1), its peer nk1
 * created straight into the namespace of process peer_pid. */
static void netkit_create(pid_t peer_pid)
{
	struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifm;
		char attrs[512];
	} r;
	char ack[512];
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct nlattr *nest[3];

	if (fd < 0)
		fail("netlink socket");
	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r.nlh.nlmsg_type = RTM_NEWLINK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
#define PUT(type, data, len)                                                                          \
	do {                                                                                          \
		struct nlattr *a_ = (struct nlattr *)((char *)&r + NLMSG_ALIGN(r.nlh.nlmsg_len));     \
		a_->nla_type = (type);                                                                \
		a_->nla_len = NLA_HDRLEN + (len);                                                     \
		memcpy((char *)a_ + NLA_HDRLEN, (data), (len));                                       \
		r.nlh.nlmsg_len = NLMSG_ALIGN(r.nlh.nlmsg_len) + NLA_ALIGN(a_->nla_len);              \
	} while (0)
#define NEST(i, type)                                                                                 \
	do {                                                                                          \
		nest[i] = (struct nlattr *)((char *)&r + NLMSG_ALIGN(r.nlh.nlmsg_len));               \
		PUT((type), "", 0);                                                                   \
	} while (0)
#define END(i) (nest[i]->nla_len = (unsigned short)((char *)&r + r.nlh.nlmsg_len - (char *)nest[i]))
	PUT(IFLA_IFNAME, "nk0", 4);
	NEST(0, IFLA_LINKINFO);
	PUT(IFLA_INFO_KIND, "netkit", 7);
	NEST(1, IFLA_INFO_DATA);
	NEST(2, IFLA_NETKIT_PEER_INFO);
	{
		struct ifinfomsg ifm = {0};
		memcpy((char *)&r + r.nlh.nlmsg_len, &ifm, sizeof(ifm));
		r.nlh.nlmsg_len += sizeof(ifm);
	}
	PUT(IFLA_IFNAME, "nk1", 4);
	{
		unsigned int pid = (unsigned int)peer_pid;
		PUT(IFLA_NET_NS_PID, &pid, 4);
	}
	END(2);
	END(1);
	END(0);
	if (send(fd, &r, r.nlh.nlmsg_len, 0) != (ssize_t)r.nlh.nlmsg_len)
		fail("netkit request");
	ssize_t n = recv(fd, ack, sizeof(ack), 0);
	const struct nlmsghdr *h = (const struct nlmsghdr *)ack;
	if (n < (ssize_t)NLMSG_LENGTH(sizeof(struct nlmsgerr)) || h->nlmsg_type != NLMSG_ERROR)
		fail("netkit answer");
	const struct nlmsgerr *e = NLMSG_DATA(h);
	if (e->error) {
		errno = -e->error;
		fail("netkit creation");
	}
	close(fd);
}

/* The namespace case's partner: a child in a namespace of its own whose
 * netkit end nk1 is 10.0.0.2; it tells the parent when it listens. */
static struct pair netkit_pair(int is_bulk)
{
	int go[2], ready[2];
	struct pair p;
	char c;

	if (pipe(go) || pipe(ready))
		fail("pipe");
	p.child = fork();
	if (p.child < 0)
		fail("fork");
	if (p.child == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(1);
		if (write(ready[1], "n", 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(1);
		if_up("lo", 0);
		if_up("nk1", htonl(0x0a000002));
		int l = tcp_listener(htonl(0x0a000002));
		if (write(ready[1], "l", 1) != 1)
			_exit(1);
		int s = accept(l, NULL, NULL);
		if (s < 0)
			_exit(1);
		nodelay(s);
		partner(s, is_bulk);
	}
	if (read(ready[0], &c, 1) != 1)
		fail("namespace");
	netkit_create(p.child);
	if_up("nk0", htonl(0x0a000001));
	if (write(go[1], "g", 1) != 1 || read(ready[0], &c, 1) != 1)
		fail("partner listen");
	p.fd = tcp_connect(htonl(0x0a000002));
	close(go[0]);
	close(go[1]);
	close(ready[0]);
	close(ready[1]);
	return p;
}

static void del_netkit(void)
{
	/* Removing one end removes the pair; the next case makes a new one. */
	struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifm;
		char attrs[64];
	} r;
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	char ack[256];

	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r.nlh.nlmsg_type = RTM_DELLINK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	PUT(IFLA_IFNAME, "nk0", 4);
	if (fd < 0 || send(fd, &r, r.nlh.nlmsg_len, 0) != (ssize_t)r.nlh.nlmsg_len || recv(fd, ack, sizeof(ack), 0) <= 0)
		fail("netkit removal");
	close(fd);
}

int main(void)
{
	static const struct {
		const char *name;
		/* 0 TCP on loopback, 1 local stream pair, 2 TCP over netkit,
		 * 3 TCP on IPv6's loopback */
		int kind;
		int is_bulk;
	} cases[] = {
		{"tcp_loopback_round_trip_1", 0, 0},
		{"unix_stream_round_trip_1", 1, 0},
		{"tcp_netkit_round_trip_1", 2, 0},
		{"tcp_loopback_bulk_64m_per_kib", 0, 1},
		{"unix_stream_bulk_64m_per_kib", 1, 1},
		{"tcp_netkit_bulk_64m_per_kib", 2, 1},
		{"tcp6_loopback_round_trip_1", 3, 0},
		{"tcp6_loopback_bulk_64m_per_kib", 3, 1},
	};
	uint64_t figure[8];

	memset(chunk, 'b', sizeof(chunk));
	if_up("lo", 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct pair p = cases[i].kind == 0   ? tcp_pair(htonl(INADDR_LOOPBACK), cases[i].is_bulk)
				: cases[i].kind == 1 ? unix_pair(cases[i].is_bulk)
				: cases[i].kind == 2 ? netkit_pair(cases[i].is_bulk)
						     : tcp_pair(0, cases[i].is_bulk);
		figure[i] = cases[i].is_bulk ? bulk(p.fd) : round_trips(p.fd);
		pair_end(&p);
		if (cases[i].kind == 2)
			del_netkit();
		printf("bench: %s: %llu instructions/%s\n", cases[i].name, (unsigned long long)figure[i],
		       cases[i].is_bulk ? "KiB" : "op");
	}
	/* The goals: TCP against the local pair, netkit against loopback,
	 * IPv6's loopback against IPv4's. */
	printf("bench: ratio_tcp_unix_round_trip: %.2f (goal <= 3)\n", (double)figure[0] / (double)figure[1]);
	printf("bench: ratio_tcp_unix_bulk: %.2f (goal <= 2)\n", (double)figure[3] / (double)figure[4]);
	printf("bench: ratio_netkit_loopback_round_trip: %.2f (goal <= 1.3)\n", (double)figure[2] / (double)figure[0]);
	printf("bench: ratio_netkit_loopback_bulk: %.2f (goal <= 1.3)\n", (double)figure[5] / (double)figure[3]);
	printf("bench: ratio_tcp6_tcp4_round_trip: %.2f (goal <= 1.15)\n", (double)figure[6] / (double)figure[0]);
	printf("bench: ratio_tcp6_tcp4_bulk: %.2f\n", (double)figure[7] / (double)figure[3]);
	printf("bench: summary: %u cases\n", (unsigned)(sizeof(cases) / sizeof(cases[0])));
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	usleep(100000);
	return 0;
}

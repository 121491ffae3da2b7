/* IPv6 sockets across namespaces and the IPv6 address ioctls. Link-local
 * addresses on a netkit pair between two namespaces: UDP and TCP reach
 * fe80::2 when the scope id names this end's device, each side sees the
 * other's address scoped to its own device, no scope id is refused with
 * EINVAL and a scope id of another device (or of none) fails; a bind to a
 * link-local address needs the scope id of the device that has it. The
 * address ioctls on an AF_INET6 socket: SIOCSIFADDR adds an address that
 * /proc/net/if_inet6 then lists with its device, prefix length and flags,
 * SIOCDIFADDR removes it, SIOCSIFDSTADDR works on tunnels only, and each
 * refuses bad requests and callers without the right. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define UDP_PORT 7100
#define TCP_PORT 7101

/* include/uapi's struct in6_ifreq: that header's in6_addr is also the C
 * library's, so the record is repeated here, with its size checked. */
struct in6_ifreq {
	struct in6_addr ifr6_addr;
	unsigned int ifr6_prefixlen;
	int ifr6_ifindex;
};
_Static_assert(sizeof(struct in6_ifreq) == 24, "in6_ifreq");

static struct sockaddr_in6 sa6(const char *text, int port, unsigned int scope)
{
	struct sockaddr_in6 s;
	memset(&s, 0, sizeof(s));
	s.sin6_family = AF_INET6;
	s.sin6_port = htons(port);
	s.sin6_scope_id = scope;
	CHECK_EQ(inet_pton(AF_INET6, text, &s.sin6_addr), 1);
	return s;
}

static int is_addr(const struct sockaddr_in6 *s, const char *text)
{
	struct in6_addr a;
	return inet_pton(AF_INET6, text, &a) == 1 && !memcmp(&a, &s->sin6_addr, sizeof(a));
}

/* An end of the link: duplicate detection off (the address is new, and
 * the test need not wait for it), addr on dev, dev up. */
static void ll_end_up(const char *dev, const char *addr)
{
	char path[96], cmd[96];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/accept_dad", dev);
	CHECK_EQ(utest_write_file(path, "0"), 0);
	snprintf(cmd, sizeof(cmd), "addr add %s dev %s", addr, dev);
	CHECK_EQ(ip_cmd(cmd), 0);
	snprintf(cmd, sizeof(cmd), "link set %s up", dev);
	CHECK_EQ(ip_cmd(cmd), 0);
	CHECK_EQ(ipv6_addr_settle(addr), 0);
}

/* The far side: fe80::2 on ll1. Answers each UDP datagram with "ok" when
 * its source was fe80::1 scoped to ll1, "bad" otherwise; echoes the first
 * TCP connection's bytes back after checking its peer the same way; ends
 * when told 'q'. */
static void far_side(int to_near, int from_near)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	ll_end_up("ll1", "fe80::2/64");
	unsigned int ll1 = if_nametoindex("ll1");
	int u = socket(AF_INET6, SOCK_DGRAM, 0), l = socket(AF_INET6, SOCK_STREAM, 0), one = 1;
	CHECK(u >= 0 && l >= 0);
	/* Answers come from fe80::2: the link has other addresses of this
	 * end to choose from. */
	struct sockaddr_in6 me = sa6("fe80::2", UDP_PORT, ll1), any = sa6("::", TCP_PORT, 0);
	CHECK_EQ(bind(u, (struct sockaddr *)&me, sizeof(me)), 0);
	CHECK_EQ(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
	CHECK_EQ(bind(l, (struct sockaddr *)&any, sizeof(any)), 0);
	CHECK_EQ(listen(l, 4), 0);
	CHECK_EQ(write(to_near, "r", 1), 1);

	for (;;) {
		struct pollfd pfd[3] = {{u, POLLIN, 0}, {l, POLLIN, 0}, {from_near, POLLIN, 0}};
		if (poll(pfd, 3, 30000) <= 0) {
			CHECK(!"the near side went quiet");
			break;
		}
		if (pfd[2].revents) {
			CHECK_EQ(wait_byte(from_near), 'q');
			break;
		}
		struct sockaddr_in6 from;
		socklen_t flen = sizeof(from);
		char buf[64];
		if (pfd[0].revents) {
			ssize_t n = recvfrom(u, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
			if (n <= 0) {
				/* An error the near side's closed port sent back. */
				CHECK_EQ(errno, ECONNREFUSED);
				continue;
			}
			int good = is_addr(&from, "fe80::1") && from.sin6_scope_id == ll1;
			if (!good) {
				char text[64];
				inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof(text));
				fprintf(stderr, "far side: datagram from %s scope %u (ll1 is %u)\n", text, from.sin6_scope_id,
					ll1);
			}
			CHECK_EQ(sendto(u, good ? "ok" : "bad", good ? 2 : 3, 0, (struct sockaddr *)&from, flen),
				 good ? 2 : 3);
		}
		if (pfd[1].revents) {
			int c = accept(l, (struct sockaddr *)&from, &flen);
			CHECK(c >= 0);
			if (c < 0)
				continue;
			CHECK(is_addr(&from, "fe80::1"));
			CHECK_EQ(from.sin6_scope_id, ll1);
			ssize_t n = read(c, buf, sizeof(buf));
			CHECK(n > 0);
			if (n > 0)
				CHECK_EQ(write(c, buf, n), n);
			close(c);
		}
	}
	close(u);
	close(l);
}

/* A reply within two seconds, or -1 with ETIMEDOUT. */
static ssize_t reply_within(int fd, char *buf, int len, struct sockaddr_in6 *from)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	socklen_t flen = sizeof(*from);
	if (poll(&pfd, 1, 2000) != 1) {
		errno = ETIMEDOUT;
		return -1;
	}
	return recvfrom(fd, buf, len, MSG_DONTWAIT, (struct sockaddr *)from, &flen);
}

static void test_link_local(void)
{
	struct nk_pair p;
	nk_pair_start_named(&p, far_side, "ll0", "ll1", NETKIT_L3);
	ll_end_up("ll0", "fe80::1/64");
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 'r');
	unsigned int ll0 = if_nametoindex("ll0"), lo = if_nametoindex("lo");
	CHECK(ll0 > 0 && lo > 0);

	/* Which scope ids reach fe80::2: this end's device's. A connection
	 * (of either kind) without one is refused; one to an interface that
	 * does not exist finds no route. A datagram sent without a scope id
	 * takes whatever link route the lookup finds, so only connect() is
	 * judged there. */
	static const struct {
		const char *name;
		int scope; /* 1: ll0's index, 0: none, -2: no device's */
		int err;   /* 0: it works; else the error, or -1 for any */
	} cases[] = {
		{"scoped to the link", 1, 0},
		{"no scope id", 0, EINVAL},
		{"scoped to no device", -2, -1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned int scope = cases[i].scope == 1 ? ll0 : cases[i].scope == 0 ? 0 : 999;
		struct sockaddr_in6 to = sa6("fe80::2", UDP_PORT, scope), from;
		char buf[16] = {0};

		/* UDP: a datagram and its answer, which comes from fe80::2
		 * scoped to ll0. */
		int u = socket(AF_INET6, SOCK_DGRAM, 0);
		CHECK(u >= 0);
		if (!cases[i].err) {
			/* From fe80::1, which the far side checks: the link has
			 * other addresses of this end to choose from. */
			struct sockaddr_in6 me = sa6("fe80::1", 0, ll0);
			CHECK_EQ(bind(u, (struct sockaddr *)&me, sizeof(me)), 0);
		}
		errno = 0;
		ssize_t sent = cases[i].scope ? sendto(u, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)) : -1;
		if (!cases[i].scope) {
			/* not judged: see above */
		} else if (!cases[i].err) {
			CHECK_EQ(sent, 1);
			ssize_t n = reply_within(u, buf, sizeof(buf) - 1, &from);
			if (n != 2 || strcmp(buf, "ok"))
				fprintf(stderr, "udp %s: reply %zd '%s' (errno %d)\n", cases[i].name, n, buf, errno);
			CHECK_EQ(n, 2);
			CHECK(!strcmp(buf, "ok"));
			CHECK(is_addr(&from, "fe80::2"));
			CHECK_EQ(from.sin6_scope_id, ll0);
		} else {
			if (sent != -1 || (cases[i].err > 0 && errno != cases[i].err))
				fprintf(stderr, "udp %s: sendto gave %zd errno %d\n", cases[i].name, sent, errno);
			CHECK_EQ(sent, -1);
			if (cases[i].err > 0)
				CHECK_EQ(errno, cases[i].err);
		}
		/* A connected datagram socket takes the same scope rules. */
		errno = 0;
		int r = connect(u, (struct sockaddr *)&to, sizeof(to));
		if (!cases[i].err) {
			CHECK_EQ(r, 0);
		} else {
			CHECK_EQ(r, -1);
			if (cases[i].err > 0)
				CHECK_EQ(errno, cases[i].err);
		}
		close(u);

		/* TCP: a connection whose peer is fe80::2 scoped to ll0, and an
		 * echo through it. */
		int t = socket(AF_INET6, SOCK_STREAM, 0);
		CHECK(t >= 0);
		/* A connection that hangs fails within three seconds. */
		struct timeval limit = {3, 0};
		CHECK_EQ(setsockopt(t, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)), 0);
		if (!cases[i].err) {
			struct sockaddr_in6 me = sa6("fe80::1", 0, ll0);
			CHECK_EQ(bind(t, (struct sockaddr *)&me, sizeof(me)), 0);
		}
		to.sin6_port = htons(TCP_PORT);
		errno = 0;
		r = connect(t, (struct sockaddr *)&to, sizeof(to));
		if (!cases[i].err) {
			if (r)
				fprintf(stderr, "tcp %s: connect gave errno %d\n", cases[i].name, errno);
			CHECK_EQ(r, 0);
			struct sockaddr_in6 peer;
			socklen_t plen = sizeof(peer);
			CHECK_EQ(getpeername(t, (struct sockaddr *)&peer, &plen), 0);
			CHECK(is_addr(&peer, "fe80::2"));
			CHECK_EQ(peer.sin6_scope_id, ll0);
			CHECK_EQ(write(t, "echo", 4), 4);
			memset(buf, 0, sizeof(buf));
			struct pollfd pfd = {t, POLLIN, 0};
			CHECK_EQ(poll(&pfd, 1, 2000), 1);
			CHECK_EQ(read(t, buf, sizeof(buf) - 1), 4);
			CHECK(!strcmp(buf, "echo"));
		} else {
			if (r != -1 || (cases[i].err > 0 && errno != cases[i].err))
				fprintf(stderr, "tcp %s: connect gave %d errno %d\n", cases[i].name, r, errno);
			CHECK_EQ(r, -1);
			if (cases[i].err > 0)
				CHECK_EQ(errno, cases[i].err);
		}
		close(t);
	}

	/* A bind to fe80::1 needs the scope id of the device that has it. */
	static const struct {
		int scope; /* as above */
		int err;
	} binds[] = {{1, 0}, {0, EINVAL}, {-1, EADDRNOTAVAIL}, {-2, ENODEV}};
	for (unsigned i = 0; i < sizeof(binds) / sizeof(binds[0]); i++) {
		unsigned int scope = binds[i].scope == 1 ? ll0 : binds[i].scope == 0 ? 0 : binds[i].scope == -1 ? lo : 999;
		struct sockaddr_in6 me = sa6("fe80::1", 0, scope);
		int u = socket(AF_INET6, SOCK_DGRAM, 0);
		if (binds[i].err)
			CHECK_ERR(bind(u, (struct sockaddr *)&me, sizeof(me)), binds[i].err);
		else
			CHECK_EQ(bind(u, (struct sockaddr *)&me, sizeof(me)), 0);
		close(u);
	}

	CHECK_EQ(write(p.to_peer, "q", 1), 1);
	nk_pair_end(&p);
}

/* The flags of the /proc/net/if_inet6 line of hex, with its index, prefix
 * length and device checked; -1 when there is no line. */
static int if_inet6_entry(const char *hex, unsigned int index, unsigned int plen, const char *dev)
{
	static char text[8192];
	if (utest_read_file("/proc/net/if_inet6", text, sizeof(text)) < 0)
		return -1;
	for (char *l = strtok(text, "\n"); l; l = strtok(NULL, "\n")) {
		char addr[40], name[20];
		unsigned int idx, len, scope, flags;
		if (sscanf(l, "%39s %x %x %x %x %19s", addr, &idx, &len, &scope, &flags, name) != 6 || strcmp(addr, hex))
			continue;
		CHECK_EQ(idx, index);
		CHECK_EQ(len, plen);
		CHECK_EQ(scope, 0);
		CHECK(!strcmp(name, dev));
		return (int)flags;
	}
	return -1;
}

static int addr_ioctl(int fd, unsigned long cmd, const char *addr, unsigned int plen, int index)
{
	struct in6_ifreq r;
	memset(&r, 0, sizeof(r));
	CHECK_EQ(inet_pton(AF_INET6, addr, &r.ifr6_addr), 1);
	r.ifr6_prefixlen = plen;
	r.ifr6_ifindex = index;
	return ioctl(fd, cmd, &r);
}

static void test_address_ioctls(void)
{
	const char *hex = "20010db8007700000000000000000001";
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	int lo = (int)if_nametoindex("lo");
	CHECK(fd >= 0 && lo > 0);

	CHECK_EQ(if_inet6_entry(hex, lo, 64, "lo"), -1);
	CHECK_EQ(addr_ioctl(fd, SIOCSIFADDR, "2001:db8:77::1", 64, lo), 0);
	/* Permanent (0x80); loopback skips duplicate detection. */
	CHECK_EQ(if_inet6_entry(hex, lo, 64, "lo") & 0x80, 0x80);

	static const struct {
		const char *name;
		unsigned long cmd;
		const char *addr;
		unsigned int plen;
		int index; /* 0: lo's */
		int err;
	} refused[] = {
		{"add twice", SIOCSIFADDR, "2001:db8:77::1", 64, 0, EEXIST},
		{"add, prefix too long", SIOCSIFADDR, "2001:db8:77::2", 129, 0, EINVAL},
		{"add on no device", SIOCSIFADDR, "2001:db8:77::2", 64, 999, ENODEV},
		{"delete another prefix length", SIOCDIFADDR, "2001:db8:77::1", 48, 0, EADDRNOTAVAIL},
		{"delete an absent address", SIOCDIFADDR, "2001:db8:77::2", 64, 0, EADDRNOTAVAIL},
		{"delete on no device", SIOCDIFADDR, "2001:db8:77::1", 64, 999, ENODEV},
		{"peer of no tunnel", SIOCSIFDSTADDR, "::192.0.2.1", 0, 0, ENODEV},
		{"peer on no device", SIOCSIFDSTADDR, "::192.0.2.1", 0, 999, ENODEV},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		errno = 0;
		int r = addr_ioctl(fd, refused[i].cmd, refused[i].addr, refused[i].plen,
				   refused[i].index ? refused[i].index : lo);
		if (r != -1 || errno != refused[i].err)
			fprintf(stderr, "%s: %d errno %d, wanted %d\n", refused[i].name, r, errno, refused[i].err);
		CHECK_EQ(r, -1);
		CHECK_EQ(errno, refused[i].err);
	}
	/* The refusals changed nothing. */
	CHECK(if_inet6_entry(hex, lo, 64, "lo") >= 0);
	CHECK_EQ(if_inet6_entry("20010db8007700000000000000000002", lo, 64, "lo"), -1);

	/* Without the right to administer the network, neither change. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(65534))
			_exit(100);
		int bad = 0;
		errno = 0;
		bad += addr_ioctl(fd, SIOCSIFADDR, "2001:db8:77::3", 64, lo) != -1 || errno != EPERM;
		errno = 0;
		bad += addr_ioctl(fd, SIOCDIFADDR, "2001:db8:77::1", 64, lo) != -1 || errno != EPERM;
		_exit(bad);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(if_inet6_entry(hex, lo, 64, "lo") >= 0);

	CHECK_EQ(addr_ioctl(fd, SIOCDIFADDR, "2001:db8:77::1", 64, lo), 0);
	CHECK_EQ(if_inet6_entry(hex, lo, 64, "lo"), -1);
	close(fd);
}

static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_address_ioctls();
	test_link_local();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

/* UDP over IPv6 in a fresh network namespace, on loopback: an echo over
 * ::1 with the peer's name; bad destinations refused; a short read
 * truncates; a dual-stack socket bound to :: hears an IPv4 peer as
 * ::ffff:127.0.0.1 and answers it, and holds the port against IPv4;
 * with IPV6_V6ONLY the port is IPv4's to take and IPv4 traffic stays
 * away while IPv6 binds of the port still clash; 60 KB datagrams cut
 * into fragments on a 1500-byte loopback arrive whole; a send with a segment size reaches a plain reader as
 * datagrams of that size, and too many segments or no checksums are
 * refused; UDP-Lite over IPv6 carries a partly covered datagram, keeps
 * out one covered less than the reader asks, and says once that it is
 * deprecated; a connected socket hears only its peer; the counters of
 * /proc/net/snmp6 and sockstat6 move, and /proc/net/udp6 lists each
 * socket with its addresses, state and queue. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <assert.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/udp.h>

#include "nltest.h"
#include "utest.h"

static struct sockaddr_in6 sa6(const char *text, unsigned short port)
{
	struct sockaddr_in6 a = {.sin6_family = AF_INET6, .sin6_port = htons(port)};
	CHECK_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
	return a;
}

static struct sockaddr_in sa4(const char *text, unsigned short port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	CHECK_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1);
	return a;
}

static unsigned short local_port(int fd)
{
	struct sockaddr_storage ss;
	socklen_t len = sizeof(ss);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&ss, &len), 0);
	return ntohs(ss.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&ss)->sin6_port
					      : ((struct sockaddr_in *)&ss)->sin_port);
}

/* A socket of the family bound to text:port (port 0: any). */
static int bound(int family, const char *text, unsigned short port)
{
	int fd = socket(family, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	int err;
	if (family == AF_INET6) {
		struct sockaddr_in6 a = sa6(text, port);
		err = bind(fd, (struct sockaddr *)&a, sizeof(a));
	} else {
		struct sockaddr_in a = sa4(text, port);
		err = bind(fd, (struct sockaddr *)&a, sizeof(a));
	}
	CHECK_EQ(err, 0);
	return fd;
}

static int readable(int fd, int ms)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	return poll(&p, 1, ms) == 1;
}

/* A counter of /proc/net/snmp6 ("Udp6InDatagrams" ...), -1 if absent. */
static long snmp6(const char *name)
{
	static char buf[16384];
	CHECK(utest_read_file("/proc/net/snmp6", buf, sizeof(buf)) > 0);
	size_t n = strlen(name);
	for (char *p = buf; (p = strstr(p, name)); p += n)
		if ((p == buf || p[-1] == '\n') && (p[n] == ' ' || p[n] == '\t'))
			return strtol(p + n, NULL, 10);
	return -1;
}

static int sockstat6_udp(void)
{
	static char buf[1024];
	CHECK(utest_read_file("/proc/net/sockstat6", buf, sizeof(buf)) > 0);
	const char *p = strstr(buf, "UDP6: inuse ");
	CHECK(p != NULL);
	return p ? atoi(p + strlen("UDP6: inuse ")) : -1;
}

static void test_echo(void)
{
	const long in0 = snmp6("Udp6InDatagrams"), out0 = snmp6("Udp6OutDatagrams");
	const int inuse0 = sockstat6_udp();
	int srv = bound(AF_INET6, "::1", 0), cli = bound(AF_INET6, "::1", 0);
	CHECK_EQ(sockstat6_udp(), inuse0 + 2);
	struct sockaddr_in6 to = sa6("::1", local_port(srv));

	CHECK_EQ(sendto(cli, "ping", 4, 0, (struct sockaddr *)&to, sizeof(to)), 4);
	char buf[64];
	struct sockaddr_in6 from;
	socklen_t flen = sizeof(from);
	CHECK(readable(srv, 2000));
	CHECK_EQ(recvfrom(srv, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen), 4);
	CHECK(!memcmp(buf, "ping", 4));
	CHECK_EQ(flen, sizeof(struct sockaddr_in6));
	CHECK_EQ(from.sin6_family, AF_INET6);
	CHECK(IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));
	CHECK_EQ(ntohs(from.sin6_port), local_port(cli));
	CHECK_EQ(from.sin6_scope_id, 0);

	CHECK_EQ(sendto(srv, "pong", 4, 0, (struct sockaddr *)&from, flen), 4);
	CHECK(readable(cli, 2000));
	CHECK_EQ(recv(cli, buf, sizeof(buf), 0), 4);
	CHECK(!memcmp(buf, "pong", 4));
	CHECK(snmp6("Udp6InDatagrams") >= in0 + 2);
	CHECK(snmp6("Udp6OutDatagrams") >= out0 + 2);

	/* A short buffer takes the head and says it was cut; MSG_TRUNC
	 * reports the whole length. */
	char big[100];
	memset(big, 'x', sizeof(big));
	CHECK_EQ(sendto(cli, big, 100, 0, (struct sockaddr *)&to, sizeof(to)), 100);
	CHECK_EQ(sendto(cli, big, 100, 0, (struct sockaddr *)&to, sizeof(to)), 100);
	struct iovec iov = {.iov_base = buf, .iov_len = 10};
	struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1};
	CHECK(readable(srv, 2000));
	CHECK_EQ(recvmsg(srv, &m, 0), 10);
	CHECK(m.msg_flags & MSG_TRUNC);
	CHECK(readable(srv, 2000));
	CHECK_EQ(recv(srv, buf, 10, MSG_TRUNC), 100);

	close(srv);
	close(cli);
	CHECK_EQ(sockstat6_udp(), inuse0);
}

static void test_bad_destinations(void)
{
	int fd = bound(AF_INET6, "::1", 0);
	struct sockaddr_in6 to = sa6("::1", 9);
	static const struct {
		socklen_t len;
		unsigned short port;
		int family, err;
	} cases[] = {
		{23, 9, AF_INET6, EINVAL},		      /* shorter than the first IPv6 form */
		{sizeof(struct sockaddr_in6), 0, AF_INET6, EINVAL}, /* port 0 */
		{1, 9, AF_INET6, EINVAL},		      /* no family even */
		{sizeof(struct sockaddr_in6), 9, AF_APPLETALK, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		to.sin6_port = htons(cases[i].port);
		to.sin6_family = cases[i].family;
		errno = 0;
		CHECK_EQ(sendto(fd, "x", 1, 0, (struct sockaddr *)&to, cases[i].len), -1);
		CHECK_EQ(errno, cases[i].err);
	}
	/* Unconnected and no name: nowhere to send. */
	CHECK_ERR(send(fd, "x", 1, 0), EDESTADDRREQ);
	close(fd);
}

static void test_dual_stack(void)
{
	int off = 0;
	int srv = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(srv >= 0);
	CHECK_EQ(setsockopt(srv, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)), 0);
	struct sockaddr_in6 any = sa6("::", 0);
	CHECK_EQ(bind(srv, (struct sockaddr *)&any, sizeof(any)), 0);
	const unsigned short port = local_port(srv);

	/* The dual-stack socket holds the port for IPv4 as well. */
	int v4 = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in same = sa4("0.0.0.0", port);
	CHECK_ERR(bind(v4, (struct sockaddr *)&same, sizeof(same)), EADDRINUSE);
	close(v4);

	int cli = bound(AF_INET, "127.0.0.1", 0);
	struct sockaddr_in to = sa4("127.0.0.1", port);
	CHECK_EQ(sendto(cli, "four", 4, 0, (struct sockaddr *)&to, sizeof(to)), 4);

	char buf[64], text[INET6_ADDRSTRLEN];
	struct sockaddr_in6 from;
	socklen_t flen = sizeof(from);
	CHECK(readable(srv, 2000));
	CHECK_EQ(recvfrom(srv, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen), 4);
	CHECK_EQ(from.sin6_family, AF_INET6);
	CHECK(inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof(text)) != NULL);
	CHECK(!strcmp(text, "::ffff:127.0.0.1"));
	CHECK_EQ(ntohs(from.sin6_port), local_port(cli));

	/* The answer to the mapped name leaves over IPv4. */
	CHECK_EQ(sendto(srv, "back", 4, 0, (struct sockaddr *)&from, flen), 4);
	struct sockaddr_in from4;
	socklen_t f4len = sizeof(from4);
	CHECK(readable(cli, 2000));
	CHECK_EQ(recvfrom(cli, buf, sizeof(buf), 0, (struct sockaddr *)&from4, &f4len), 4);
	CHECK(!memcmp(buf, "back", 4));
	CHECK_EQ(ntohs(from4.sin_port), port);
	CHECK_EQ(from4.sin_addr.s_addr, htonl(0x7f000001));
	close(cli);
	close(srv);
}

static void test_v6only(void)
{
	int on = 1;
	int srv = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(srv >= 0);
	CHECK_EQ(setsockopt(srv, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
	struct sockaddr_in6 any = sa6("::", 0);
	CHECK_EQ(bind(srv, (struct sockaddr *)&any, sizeof(any)), 0);
	const unsigned short port = local_port(srv);

	/* IPv4 may take the same port, and its traffic goes there alone. */
	int v4 = bound(AF_INET, "0.0.0.0", port);
	int cli = bound(AF_INET, "127.0.0.1", 0);
	struct sockaddr_in to = sa4("127.0.0.1", port);
	CHECK_EQ(sendto(cli, "v4", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	char buf[16];
	CHECK(readable(v4, 2000));
	CHECK_EQ(recv(v4, buf, sizeof(buf), 0), 2);
	CHECK(!readable(srv, 200));

	/* IPv6 itself is still held: by the wildcard, and a specific
	 * address first holds the port against a later wildcard. */
	int again = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_EQ(setsockopt(again, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
	struct sockaddr_in6 same = sa6("::", port);
	CHECK_ERR(bind(again, (struct sockaddr *)&same, sizeof(same)), EADDRINUSE);
	close(again);
	int lo6 = bound(AF_INET6, "::1", 0);
	int wild = socket(AF_INET6, SOCK_DGRAM, 0);
	struct sockaddr_in6 wild_same = sa6("::", local_port(lo6));
	CHECK_ERR(bind(wild, (struct sockaddr *)&wild_same, sizeof(wild_same)), EADDRINUSE);
	close(wild);
	close(lo6);

	/* An IPv6-only socket has no IPv4 path. */
	struct sockaddr_in6 mapped = sa6("::ffff:127.0.0.1", port);
	CHECK_ERR(sendto(srv, "x", 1, 0, (struct sockaddr *)&mapped, sizeof(mapped)), ENETUNREACH);
	close(cli);
	close(v4);
	close(srv);
}

/* 60 KB datagrams on a loopback of 1500 bytes: cut into fragments on the
 * way out, put together on the way in. */
static void test_fragments(void)
{
	enum { LEN = 60000, ROUNDS = 3 };
	static unsigned char out[LEN], in[LEN + 1];
	CHECK_EQ(ip_cmd("link set lo mtu 1500"), 0);
	const long creates0 = snmp6("Ip6FragCreates"), reasm0 = snmp6("Ip6ReasmOKs");

	int srv = bound(AF_INET6, "::1", 0), cli = bound(AF_INET6, "::1", 0);
	int rcvbuf = 1 << 20;
	CHECK_EQ(setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
	struct sockaddr_in6 to = sa6("::1", local_port(srv));
	for (int r = 0; r < ROUNDS; r++) {
		for (int i = 0; i < LEN; i++)
			out[i] = (unsigned char)(i * 7 + r);
		CHECK_EQ(sendto(cli, out, LEN, 0, (struct sockaddr *)&to, sizeof(to)), LEN);
		CHECK(readable(srv, 2000));
		CHECK_EQ(recv(srv, in, sizeof(in), 0), LEN);
		CHECK(!memcmp(in, out, LEN));
	}
	CHECK(snmp6("Ip6FragCreates") >= creates0 + ROUNDS * 41);
	CHECK_EQ(snmp6("Ip6ReasmOKs"), reasm0 + ROUNDS);
	close(cli);
	close(srv);
	CHECK_EQ(ip_cmd("link set lo mtu 65536"), 0);
}

static void test_segments(void)
{
	static char data[64001], in[2000];
	int srv = bound(AF_INET6, "::1", 0), cli = bound(AF_INET6, "::1", 0);
	struct sockaddr_in6 to = sa6("::1", local_port(srv));
	int seg = 1000, one = 1;

	CHECK_EQ(setsockopt(cli, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
	CHECK_EQ(sendto(cli, data, 2500, 0, (struct sockaddr *)&to, sizeof(to)), 2500);
	static const int sizes[] = {1000, 1000, 500};
	for (int i = 0; i < 3; i++) {
		CHECK(readable(srv, 2000));
		CHECK_EQ(recv(srv, in, sizeof(in), MSG_DONTWAIT), sizes[i]);
	}
	CHECK(!readable(srv, 100));

	seg = 500;
	CHECK_EQ(setsockopt(cli, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
	CHECK_ERR(sendto(cli, data, 500 * 128 + 1, 0, (struct sockaddr *)&to, sizeof(to)), EINVAL);
	CHECK_EQ(setsockopt(cli, SOL_UDP, UDP_NO_CHECK6_TX, &one, sizeof(one)), 0);
	CHECK_ERR(sendto(cli, data, 1000, 0, (struct sockaddr *)&to, sizeof(to)), EINVAL);
	close(cli);
	close(srv);
}

static int lite_socket(unsigned short port)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE);
	CHECK(fd >= 0);
	struct sockaddr_in6 a = sa6("::1", port);
	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	return fd;
}

static void test_udplite(void)
{
	static const char notice[] = "UDPLite6: UDP-Lite is deprecated";
	const int notices0 = utest_kmsg_count(notice);
	const long lite_in0 = snmp6("UdpLite6InDatagrams"), lite_err0 = snmp6("UdpLite6InErrors");
	int srv = lite_socket(0), cli = lite_socket(0);
	/* The notice came with the first such socket of the boot, if not
	 * before. */
	CHECK_EQ(utest_kmsg_count(notice), notices0 ? notices0 : 1);
	struct sockaddr_in6 to = sa6("::1", local_port(srv));
	char data[100], in[200];
	memset(data, 'l', sizeof(data));

	/* 8 bytes of header and 12 of data covered. */
	int cov = 20;
	CHECK_EQ(setsockopt(cli, SOL_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof(cov)), 0);
	CHECK_EQ(sendto(cli, data, sizeof(data), 0, (struct sockaddr *)&to, sizeof(to)), (int)sizeof(data));
	CHECK(readable(srv, 2000));
	CHECK_EQ(recv(srv, in, sizeof(in), MSG_DONTWAIT), (int)sizeof(data));

	/* A reader that wants 40 bytes covered does not get 20. */
	cov = 40;
	CHECK_EQ(setsockopt(srv, SOL_UDPLITE, UDPLITE_RECV_CSCOV, &cov, sizeof(cov)), 0);
	CHECK_EQ(sendto(cli, data, sizeof(data), 0, (struct sockaddr *)&to, sizeof(to)), (int)sizeof(data));
	CHECK(!readable(srv, 200));
	CHECK_EQ(snmp6("UdpLite6InErrors"), lite_err0 + 1);
	CHECK_EQ(snmp6("UdpLite6InDatagrams"), lite_in0 + 1);
	close(cli);
	close(srv);
	CHECK_EQ(utest_kmsg_count(notice), notices0 ? notices0 : 1);
}

/* The line of a socket in a /proc/net/udp6-format file, by a field of
 * it (" ADDR:PORT "): 1 when found, with the line in line. */
static int udp6_line(const char *file, const char *field, char *line, int size)
{
	static char buf[16384];
	CHECK(utest_read_file(file, buf, sizeof(buf)) > 0);
	for (char *p = strchr(buf, '\n'); p && p[1]; p = strchr(p + 1, '\n')) {
		char *end = strchr(p + 1, '\n');
		int n = end ? (int)(end - p - 1) : (int)strlen(p + 1);
		if (n < size && memmem(p + 1, n, field, strlen(field))) {
			memcpy(line, p + 1, n);
			line[n] = 0;
			return 1;
		}
	}
	return 0;
}

static void test_proc_udp6(void)
{
	static char buf[8192];
	char local[64], remote[64], line[512];
	int fd = bound(AF_INET6, "::1", 0);
	const unsigned short port = local_port(fd);

	CHECK(utest_read_file("/proc/net/udp6", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "  sl  local_address                         remote_address                        st "
			    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n",
		       163));

	/* ::1 as four 32-bit words in host order and its port, no peer,
	 * closed state 07, nothing queued. */
	snprintf(local, sizeof(local), " 00000000000000000000000001000000:%04X ", port);
	CHECK(udp6_line("/proc/net/udp6", local, line, sizeof(line)));
	CHECK(strstr(line, " 00000000000000000000000000000000:0000 07 00000000:00000000 ") != NULL);

	/* A queued datagram shows in rx_queue; a connected socket's peer
	 * in remote_address, with state 01. */
	int cli = bound(AF_INET6, "::1", 0);
	struct sockaddr_in6 to = sa6("::1", port);
	CHECK_EQ(connect(cli, (struct sockaddr *)&to, sizeof(to)), 0);
	CHECK_EQ(send(cli, "queued", 6, 0), 6);
	CHECK(readable(fd, 2000));
	CHECK(udp6_line("/proc/net/udp6", local, line, sizeof(line)));
	CHECK(strstr(line, " 07 00000000:00000000 ") == NULL);
	snprintf(local, sizeof(local), " 00000000000000000000000001000000:%04X ", local_port(cli));
	snprintf(remote, sizeof(remote), " 00000000000000000000000001000000:%04X 01 ", port);
	CHECK(udp6_line("/proc/net/udp6", local, line, sizeof(line)));
	CHECK(strstr(line, remote) != NULL);

	/* UDP's sockets are not UDP-Lite's. */
	CHECK(!udp6_line("/proc/net/udplite6", local, line, sizeof(line)));
	close(cli);
	close(fd);
}

/* A connected socket sends without a name, hears only its peer and
 * names it with getpeername. */
static void test_connected(void)
{
	int srv = bound(AF_INET6, "::1", 0), other = bound(AF_INET6, "::1", 0);
	int cli = bound(AF_INET6, "::1", 0);
	struct sockaddr_in6 to = sa6("::1", local_port(srv)), peer;
	socklen_t plen = sizeof(peer);

	CHECK_EQ(connect(cli, (struct sockaddr *)&to, sizeof(to)), 0);
	CHECK_EQ(getpeername(cli, (struct sockaddr *)&peer, &plen), 0);
	CHECK_EQ(ntohs(peer.sin6_port), local_port(srv));
	CHECK_EQ(send(cli, "c", 1, 0), 1);
	CHECK(readable(srv, 2000));
	char buf[8];
	struct sockaddr_in6 from;
	socklen_t flen = sizeof(from);
	CHECK_EQ(recvfrom(srv, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen), 1);

	/* A datagram from another socket does not reach the connected one. */
	struct sockaddr_in6 back = sa6("::1", local_port(cli));
	CHECK_EQ(sendto(other, "x", 1, 0, (struct sockaddr *)&back, sizeof(back)), 1);
	CHECK(!readable(cli, 200));
	CHECK_EQ(sendto(srv, "y", 1, 0, (struct sockaddr *)&from, flen), 1);
	CHECK(readable(cli, 2000));
	CHECK_EQ(recv(cli, buf, sizeof(buf), 0), 1);
	CHECK_EQ(buf[0], 'y');
	close(cli);
	close(other);
	close(srv);
}

/* Whether the device's multicast route (ff00::/8) is in place, waiting up
 * to two seconds: address configuration adds it once the link is up with
 * its carrier, which may come after "ip link set up" returns. */
static int multicast_route_on(const char *dev)
{
	static char buf[16384];

	for (int tries = 0; tries < 100; tries++) {
		CHECK(utest_read_file("/proc/net/ipv6_route", buf, sizeof(buf)) >= 0);
		for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n"))
			if (!strncmp(line, "ff000000000000000000000000000000 08 ", 36) && strstr(line, dev))
				return 1;
		usleep(20000);
	}
	return 0;
}

/* Whether dev has a link-local address past duplicate detection, waiting
 * up to five seconds: a datagram to a link-scope group needs one as its
 * source (EADDRNOTAVAIL without), and address configuration adds it only
 * once the pair has its carrier, tentative at first. */
static int link_local_usable(const char *dev)
{
	static char buf[16384];

	for (int tries = 0; tries < 250; tries++) {
		CHECK(utest_read_file("/proc/net/if_inet6", buf, sizeof(buf)) >= 0);
		for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
			unsigned int idx, plen, scope, flags;
			char name[32];

			if (strncmp(line, "fe80", 4) || strlen(line) < 33 ||
			    sscanf(line + 33, "%x %x %x %x %31s", &idx, &plen, &scope, &flags, name) != 5)
				continue;
			if (!strcmp(name, dev) && !(flags & IFA_F_TENTATIVE))
				return 1;
		}
		usleep(20000);
	}
	return 0;
}

/* A datagram to a group that a socket of this host joined on a device
 * comes back to it as a local copy, unless the sender turned
 * IPV6_MULTICAST_LOOP off; a group nobody joined here brings none. */
static void test_multicast_loop(void)
{
	CHECK_EQ(nk_create_pair("nkm0", "nkm1", NETKIT_L3), 0);
	CHECK_EQ(ip_cmd("link set nkm0 up"), 0);
	CHECK_EQ(ip_cmd("link set nkm1 up"), 0);
	const int ifindex = (int)if_nametoindex("nkm0");
	CHECK(ifindex > 0);
	CHECK(multicast_route_on("nkm0"));
	CHECK(link_local_usable("nkm0"));
	int rfd = bound(AF_INET6, "::", 0), sfd = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(sfd >= 0);
	const unsigned short port = local_port(rfd);
	struct ipv6_mreq mreq = {.ipv6mr_interface = (unsigned int)ifindex};
	CHECK_EQ(inet_pton(AF_INET6, "ff02::4242", &mreq.ipv6mr_multiaddr), 1);
	CHECK_EQ(setsockopt(rfd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)), 0);
	CHECK_EQ(setsockopt(sfd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)), 0);

	struct sockaddr_in6 to = sa6("ff02::4242", port);
	to.sin6_scope_id = (unsigned int)ifindex;
	char buf[16];
	CHECK_EQ(sendto(sfd, "loop", 4, 0, (struct sockaddr *)&to, sizeof(to)), 4);
	CHECK(readable(rfd, 2000));
	CHECK_EQ(recv(rfd, buf, sizeof(buf), MSG_DONTWAIT), 4);

	int off = 0;
	CHECK_EQ(setsockopt(sfd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off)), 0);
	CHECK_EQ(sendto(sfd, "none", 4, 0, (struct sockaddr *)&to, sizeof(to)), 4);
	CHECK(!readable(rfd, 300));

	int on = 1;
	struct sockaddr_in6 other = sa6("ff02::4343", port);
	other.sin6_scope_id = (unsigned int)ifindex;
	CHECK_EQ(setsockopt(sfd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof(on)), 0);
	CHECK_EQ(sendto(sfd, "none", 4, 0, (struct sockaddr *)&other, sizeof(other)), 4);
	CHECK(!readable(rfd, 300));
	close(sfd);
	close(rfd);
	CHECK_EQ(ip_cmd("link del nkm0"), 0);
}

static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_echo();
	test_bad_destinations();
	test_dual_stack();
	test_v6only();
	test_fragments();
	test_segments();
	test_udplite();
	test_connected();
	test_proc_udp6();
	test_multicast_loop();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

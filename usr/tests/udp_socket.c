/* UDP sockets in a fresh network namespace with loopback up: binding
 * (explicit, automatic within the ephemeral range, conflicts), connect
 * and disconnect, send errors, truncation, peeking and zero-length
 * datagrams, corking, SO_REUSEPORT spreading flows over four sockets, the
 * IP_PKTINFO/IP_TTL/IP_TOS control messages both ways, receive-buffer
 * overflow counted as "drops" in /proc/net/udp, broadcast with and without
 * SO_BROADCAST, datagrams between two namespaces joined by a netkit
 * pair with routes, and multicast over that pair (the IGMPv3 reports of
 * a join and a leave seen by a raw IGMP socket on the other side,
 * /proc/net/igmp, delivery only to the joined socket), datagrams sent
 * with a segment size over that pair; busybox's ifconfig and "ip link
 * set" on loopback; ICMP port unreachable reported to the sender;
 * UDP-Lite sockets. */
#define _GNU_SOURCE
#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/errqueue.h>
#include <uapi/korvu/udp.h>

#include "nltest.h"
#include "utest.h"

#define LOOPBACK htonl(0x7f000001)

static int udp_socket(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(fd >= 0);
	return fd;
}

static struct sockaddr_in addr_of(unsigned int ip, unsigned short port)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = ip;
	a.sin_port = htons(port);
	return a;
}

static unsigned short local_port(int fd)
{
	struct sockaddr_in a;
	socklen_t len = sizeof(a);

	CHECK_EQ(getsockname(fd, (struct sockaddr *)&a, &len), 0);
	return ntohs(a.sin_port);
}

/* A socket bound to 127.0.0.1 on an automatic port. */
static int bound_socket(unsigned short *port)
{
	int fd = udp_socket();
	struct sockaddr_in a = addr_of(LOOPBACK, 0);

	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	*port = local_port(fd);
	return fd;
}

/* A receive that waits at most two seconds. */
static int recv_wait(int fd, void *buf, int len, int flags, struct sockaddr_in *from)
{
	return recv_within(fd, buf, len, flags, from, 2000);
}

/* busybox's ifconfig and "ip link set" make their ioctls on an AF_INET
 * datagram socket: loopback goes up, changes MTU and name, and ifconfig
 * reports each state. */
static void test_busybox_link(void)
{
	char out[2048];
	const char *show[] = {"ifconfig", "lo", NULL};
	const char *up[] = {"ip", "link", "set", "lo", "up", NULL};
	const char *down[] = {"ip", "link", "set", "lo", "down", NULL};
	const char *mtu[] = {"ip", "link", "set", "lo", "mtu", "1500", NULL};
	const char *mtu_back[] = {"ifconfig", "lo", "mtu", "65536", NULL};
	const char *rename[] = {"ip", "link", "set", "lo", "name", "lo7", NULL};
	const char *show7[] = {"ifconfig", "lo7", NULL};
	const char *rename_back[] = {"ip", "link", "set", "lo7", "name", "lo", NULL};

	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strncmp(out, "lo ", 3) == 0);
	CHECK(strstr(out, " UP ") == NULL);
	CHECK_EQ(busybox_run(up, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "UP LOOPBACK RUNNING") != NULL);
	CHECK(strstr(out, "inet addr:127.0.0.1") != NULL);
	CHECK(strstr(out, "MTU:65536") != NULL);
	CHECK_EQ(busybox_run(mtu, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "MTU:1500") != NULL);
	CHECK_EQ(busybox_run(mtu_back, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "MTU:65536") != NULL);
	CHECK_EQ(busybox_run(down, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(rename, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(show7, out, sizeof(out)), 0);
	CHECK(strncmp(out, "lo7 ", 4) == 0);
	CHECK(busybox_run(show, out, sizeof(out)) != 0);
	CHECK_EQ(busybox_run(rename_back, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(up, out, sizeof(out)), 0);
	CHECK_EQ(busybox_run(show, out, sizeof(out)), 0);
	CHECK(strstr(out, "UP LOOPBACK RUNNING") != NULL);
}

static void test_bind_connect(void)
{
	unsigned short p1, p2;
	int a = bound_socket(&p1), b = bound_socket(&p2);

	/* Automatic ports are distinct and from the default ephemeral range. */
	CHECK(p1 != p2);
	CHECK(p1 >= 32768 && p1 <= 60999);
	CHECK(p2 >= 32768 && p2 <= 60999);

	/* The same address and port again is refused, with SO_REUSEADDR on
	 * both it is shared. */
	int c = udp_socket();
	struct sockaddr_in at1 = addr_of(LOOPBACK, p1);
	CHECK_ERR(bind(c, (struct sockaddr *)&at1, sizeof(at1)), EADDRINUSE);
	close(c);

	/* A second bind of a bound socket is refused. */
	struct sockaddr_in any = addr_of(0, 0);
	CHECK_ERR(bind(a, (struct sockaddr *)&any, sizeof(any)), EINVAL);

	/* Sending on an unconnected socket without address; a port of 0; a
	 * datagram over 65,535 bytes; the out-of-band flag. */
	CHECK_ERR(send(a, "x", 1, 0), EDESTADDRREQ);
	struct sockaddr_in port0 = addr_of(LOOPBACK, 0);
	CHECK_ERR(sendto(a, "x", 1, 0, (struct sockaddr *)&port0, sizeof(port0)), EINVAL);
	static char big[65536];
	struct sockaddr_in tob = addr_of(LOOPBACK, p2);
	CHECK_ERR(sendto(a, big, sizeof(big), 0, (struct sockaddr *)&tob, sizeof(tob)), EMSGSIZE);
	CHECK_ERR(sendto(a, "x", 1, MSG_OOB, (struct sockaddr *)&tob, sizeof(tob)), EOPNOTSUPP);
	struct sockaddr_in shortaddr = addr_of(LOOPBACK, p2);
	CHECK_ERR(sendto(a, "x", 1, 0, (struct sockaddr *)&shortaddr, 8), EINVAL);

	/* A connected socket sends without address and hears only its peer. */
	CHECK_EQ(connect(a, (struct sockaddr *)&tob, sizeof(tob)), 0);
	struct sockaddr_in peer;
	socklen_t plen = sizeof(peer);
	CHECK_EQ(getpeername(a, (struct sockaddr *)&peer, &plen), 0);
	CHECK_EQ(ntohs(peer.sin_port), p2);
	CHECK_EQ(send(a, "hello", 5, 0), 5);
	char buf[64];
	struct sockaddr_in from;
	CHECK_EQ(recv_wait(b, buf, sizeof(buf), 0, &from), 5);
	CHECK(memcmp(buf, "hello", 5) == 0);
	CHECK_EQ(ntohs(from.sin_port), p1);
	CHECK_EQ(from.sin_addr.s_addr, LOOPBACK);

	unsigned short p3;
	int d = bound_socket(&p3);
	struct sockaddr_in toa = addr_of(LOOPBACK, p1);
	CHECK_EQ(sendto(d, "stranger", 8, 0, (struct sockaddr *)&toa, sizeof(toa)), 8);
	CHECK_EQ(sendto(b, "peer", 4, 0, (struct sockaddr *)&toa, sizeof(toa)), 4);
	CHECK_EQ(recv_wait(a, buf, sizeof(buf), 0, NULL), 4);
	CHECK(memcmp(buf, "peer", 4) == 0);
	CHECK_ERR(recv(a, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);

	/* Disconnecting a socket whose port was given to bind keeps the port
	 * (rehashed with the wildcard peer); one whose port was chosen by bind
	 * gives it up but keeps its bound address. */
	struct sockaddr_in unspec;
	memset(&unspec, 0, sizeof(unspec));
	unspec.sin_family = AF_UNSPEC;
	int k = udp_socket();
	struct sockaddr_in fixed = addr_of(LOOPBACK, 40123);
	CHECK_EQ(bind(k, (struct sockaddr *)&fixed, sizeof(fixed)), 0);
	CHECK_EQ(connect(k, (struct sockaddr *)&tob, sizeof(tob)), 0);
	CHECK_EQ(connect(k, (struct sockaddr *)&unspec, sizeof(unspec)), 0);
	plen = sizeof(peer);
	CHECK_ERR(getpeername(k, (struct sockaddr *)&peer, &plen), ENOTCONN);
	CHECK_EQ(local_port(k), 40123);
	CHECK_EQ(sendto(d, "again", 5, 0, (struct sockaddr *)&fixed, sizeof(fixed)), 5);
	CHECK_EQ(recv_wait(k, buf, sizeof(buf), 0, NULL), 5);
	close(k);
	CHECK_EQ(connect(a, (struct sockaddr *)&unspec, sizeof(unspec)), 0);
	CHECK_EQ(local_port(a), 0);
	struct sockaddr_in name;
	socklen_t nlen = sizeof(name);
	CHECK_EQ(getsockname(a, (struct sockaddr *)&name, &nlen), 0);
	CHECK_EQ(name.sin_addr.s_addr, LOOPBACK);

	/* A socket that only connected got its port from the range and
	 * loses it when it disconnects. */
	int e = udp_socket();
	CHECK_EQ(connect(e, (struct sockaddr *)&tob, sizeof(tob)), 0);
	unsigned short pe = local_port(e);
	CHECK(pe >= 32768 && pe <= 60999);
	CHECK_EQ(connect(e, (struct sockaddr *)&unspec, sizeof(unspec)), 0);
	CHECK_EQ(local_port(e), 0);

	close(a);
	close(b);
	close(d);
	close(e);
}

/* Truncation, peeking, zero-length datagrams, the queue ioctls. */
static void test_datagram_reads(void)
{
	unsigned short ps, pr;
	int s = bound_socket(&ps), r = bound_socket(&pr);
	struct sockaddr_in to = addr_of(LOOPBACK, pr);
	char data[100], buf[128];
	int n;

	for (int i = 0; i < 100; i++)
		data[i] = (char)i;
	CHECK_EQ(sendto(s, data, 100, 0, (struct sockaddr *)&to, sizeof(to)), 100);
	struct pollfd pfd = {r, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 2000), 1);
	CHECK_EQ(ioctl(r, FIONREAD, &n), 0);
	CHECK_EQ(n, 100);
	/* Peeking twice sees the same datagram. */
	CHECK_EQ(recv(r, buf, 10, MSG_PEEK), 10);
	CHECK_EQ(recv(r, buf, sizeof(buf), MSG_PEEK), 100);
	CHECK(memcmp(buf, data, 100) == 0);
	/* A short buffer gets the start and MSG_TRUNC; with MSG_TRUNC the call
	 * returns the whole length. */
	struct iovec iov = {buf, 60};
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	CHECK_EQ(recvmsg(r, &msg, 0), 60);
	CHECK(msg.msg_flags & MSG_TRUNC);
	CHECK(memcmp(buf, data, 60) == 0);
	CHECK_EQ(sendto(s, data, 100, 0, (struct sockaddr *)&to, sizeof(to)), 100);
	CHECK_EQ(recv_wait(r, buf, 60, MSG_TRUNC, NULL), 100);

	/* A zero-length datagram is a datagram: it is counted, read as 0 bytes
	 * with its source, and leaves the queue empty. */
	CHECK_EQ(sendto(s, "", 0, 0, (struct sockaddr *)&to, sizeof(to)), 0);
	CHECK_EQ(poll(&pfd, 1, 2000), 1);
	CHECK_EQ(ioctl(r, FIONREAD, &n), 0);
	CHECK_EQ(n, 0);
	struct sockaddr_in from;
	CHECK_EQ(recv_wait(r, buf, sizeof(buf), 0, &from), 0);
	CHECK_EQ(ntohs(from.sin_port), ps);
	CHECK_ERR(recv(r, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(poll(&pfd, 1, 0), 0);

	/* Two pieces with MSG_MORE and a last one make one datagram; so do
	 * pieces sent while UDP_CORK is on, released when it goes off. */
	CHECK_EQ(sendto(s, "ab", 2, MSG_MORE, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_EQ(sendto(s, "cd", 2, MSG_MORE, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_EQ(sendto(s, "ef", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_EQ(recv_wait(r, buf, sizeof(buf), 0, NULL), 6);
	CHECK(memcmp(buf, "abcdef", 6) == 0);
	int one = 1, zero = 0;
	CHECK_EQ(setsockopt(s, SOL_UDP, UDP_CORK, &one, sizeof(one)), 0);
	CHECK_EQ(sendto(s, "12", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_EQ(sendto(s, "34", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_ERR(recv(r, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(setsockopt(s, SOL_UDP, UDP_CORK, &zero, sizeof(zero)), 0);
	CHECK_EQ(recv_wait(r, buf, sizeof(buf), 0, NULL), 4);
	CHECK(memcmp(buf, "1234", 4) == 0);

	/* UDP-level options: the UDP-Lite ones are not UDP's, an unknown
	 * encapsulation is refused, short values are refused. */
	CHECK_ERR(setsockopt(s, SOL_UDP, UDPLITE_SEND_CSCOV, &one, sizeof(one)), ENOPROTOOPT);
	CHECK_ERR(setsockopt(s, SOL_UDP, UDP_ENCAP, &one, sizeof(one)), ENOPROTOOPT);
	CHECK_ERR(setsockopt(s, SOL_UDP, UDP_CORK, &one, 2), EINVAL);
	int seg = 1400, got = 0;
	socklen_t glen = sizeof(got);
	CHECK_EQ(setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
	CHECK_EQ(getsockopt(s, SOL_UDP, UDP_SEGMENT, &got, &glen), 0);
	CHECK_EQ(got, 1400);
	seg = 70000;
	CHECK_ERR(setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), EINVAL);

	/* With a segment size, data no larger than one segment is an ordinary
	 * datagram; more than 128 segments' worth is refused, and so is any
	 * segmented send without transmit checksums. */
	static char seg_data[64001];
	seg = 1400;
	CHECK_EQ(setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
	CHECK_EQ(sendto(s, seg_data, 1000, 0, (struct sockaddr *)&to, sizeof(to)), 1000);
	CHECK_EQ(recv_wait(r, seg_data, sizeof(seg_data), 0, NULL), 1000);
	seg = 500;
	CHECK_EQ(setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
	CHECK_ERR(sendto(s, seg_data, 500 * 128 + 1, 0, (struct sockaddr *)&to, sizeof(to)), EINVAL);
	CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_NO_CHECK, &one, sizeof(one)), 0);
	CHECK_ERR(sendto(s, seg_data, 1000, 0, (struct sockaddr *)&to, sizeof(to)), EINVAL);
	/* Cut into segments on the way, the reader gets datagrams of the
	 * segment size. */
	CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_NO_CHECK, &zero, sizeof(zero)), 0);
	CHECK_EQ(sendto(s, seg_data, 1000, 0, (struct sockaddr *)&to, sizeof(to)), 1000);
	CHECK_EQ(recv_wait(r, seg_data, sizeof(seg_data), 0, NULL), 500);
	CHECK_EQ(recv_wait(r, seg_data, sizeof(seg_data), 0, NULL), 500);
	close(s);
	close(r);
}

/* Four sockets sharing a port spread 64 flows: each gets some, the same
 * flow always meets the same socket. */
static void test_reuseport(void)
{
	int group[4], one = 1, counts[4] = {0};
	unsigned short port = 0;

	for (int i = 0; i < 4; i++) {
		group[i] = udp_socket();
		CHECK_EQ(setsockopt(group[i], SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)), 0);
		struct sockaddr_in a = addr_of(LOOPBACK, port);
		CHECK_EQ(bind(group[i], (struct sockaddr *)&a, sizeof(a)), 0);
		if (!port)
			port = local_port(group[i]);
	}
	/* Without SO_REUSEPORT the port stays closed to others. */
	int outsider = udp_socket();
	struct sockaddr_in a = addr_of(LOOPBACK, port);
	CHECK_ERR(bind(outsider, (struct sockaddr *)&a, sizeof(a)), EADDRINUSE);
	close(outsider);

	for (int f = 0; f < 64; f++) {
		unsigned short sp;
		int s = bound_socket(&sp);
		int owner = -1;

		for (int k = 0; k < 2; k++) {
			CHECK_EQ(sendto(s, &f, sizeof(f), 0, (struct sockaddr *)&a, sizeof(a)), sizeof(f));
			struct pollfd pfds[4];
			for (int i = 0; i < 4; i++)
				pfds[i] = (struct pollfd){group[i], POLLIN, 0};
			CHECK_EQ(poll(pfds, 4, 1000), 1);
			for (int i = 0; i < 4; i++) {
				int v;
				if (!(pfds[i].revents & POLLIN))
					continue;
				CHECK_EQ(recv(group[i], &v, sizeof(v), 0), sizeof(v));
				CHECK_EQ(v, f);
				if (k == 0) {
					owner = i;
					counts[i]++;
				} else {
					CHECK_EQ(i, owner);
				}
			}
		}
		close(s);
	}
	for (int i = 0; i < 4; i++) {
		if (counts[i] == 0)
			fprintf(stderr, "reuseport: socket %d got no flow (%d %d %d %d)\n", i, counts[0], counts[1],
				counts[2], counts[3]);
		CHECK(counts[i] > 0);
		close(group[i]);
	}
}

/* The receiver's IP_PKTINFO, IP_TTL and IP_TOS messages report what the
 * sender set by option and by control message. */
struct cmsg_seen {
	int ttl;
	int tos;
	int ifindex;
	unsigned int spec_dst;
	unsigned int addr;
};

static int recv_with_cmsgs(int fd, struct cmsg_seen *seen, struct sockaddr_in *from)
{
	char buf[64];
	union {
		char space[256];
		struct cmsghdr align;
	} ctl;
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr msg;

	memset(&msg, 0, sizeof(msg));
	memset(seen, 0xff, sizeof(*seen));
	msg.msg_name = from;
	msg.msg_namelen = sizeof(*from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl.space;
	msg.msg_controllen = sizeof(ctl.space);
	struct pollfd pfd = {fd, POLLIN, 0};
	if (poll(&pfd, 1, 2000) != 1)
		return -1;
	int n = recvmsg(fd, &msg, MSG_DONTWAIT);
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != IPPROTO_IP)
			continue;
		if (c->cmsg_type == IP_TTL)
			memcpy(&seen->ttl, CMSG_DATA(c), sizeof(int));
		else if (c->cmsg_type == IP_TOS)
			seen->tos = *(unsigned char *)CMSG_DATA(c);
		else if (c->cmsg_type == IP_PKTINFO) {
			struct in_pktinfo pi;
			memcpy(&pi, CMSG_DATA(c), sizeof(pi));
			seen->ifindex = pi.ipi_ifindex;
			seen->spec_dst = pi.ipi_spec_dst.s_addr;
			seen->addr = pi.ipi_addr.s_addr;
		}
	}
	return n;
}

static int send_with_cmsg(int fd, const struct sockaddr_in *to, int type, const void *val, int len)
{
	union {
		char space[CMSG_SPACE(sizeof(struct in_pktinfo))];
		struct cmsghdr align;
	} ctl;
	struct iovec iov = {"c", 1};
	struct msghdr msg;

	memset(&msg, 0, sizeof(msg));
	memset(&ctl, 0, sizeof(ctl));
	msg.msg_name = (void *)to;
	msg.msg_namelen = sizeof(*to);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl.space;
	msg.msg_controllen = CMSG_SPACE(len);
	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = IPPROTO_IP;
	c->cmsg_type = type;
	c->cmsg_len = CMSG_LEN(len);
	memcpy(CMSG_DATA(c), val, len);
	return sendmsg(fd, &msg, 0);
}

static void test_control_messages(void)
{
	unsigned short ps, pr;
	int s = bound_socket(&ps), r = bound_socket(&pr), one = 1;
	struct sockaddr_in to = addr_of(LOOPBACK, pr), from;
	struct cmsg_seen seen;

	CHECK_EQ(setsockopt(r, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(r, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(r, IPPROTO_IP, IP_RECVTOS, &one, sizeof(one)), 0);

	/* The defaults: TTL 64, TOS 0, arrived on loopback for 127.0.0.1. */
	CHECK_EQ(sendto(s, "d", 1, 0, (struct sockaddr *)&to, sizeof(to)), 1);
	CHECK_EQ(recv_with_cmsgs(r, &seen, &from), 1);
	CHECK_EQ(seen.ttl, 64);
	CHECK_EQ(seen.tos, 0);
	CHECK_EQ(seen.ifindex, 1);
	CHECK_EQ(seen.addr, LOOPBACK);
	CHECK_EQ(seen.spec_dst, LOOPBACK);

	/* Socket options of the sender. */
	int ttl = 33, tos = 0x28;
	CHECK_EQ(setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)), 0);
	CHECK_EQ(setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
	CHECK_EQ(sendto(s, "o", 1, 0, (struct sockaddr *)&to, sizeof(to)), 1);
	CHECK_EQ(recv_with_cmsgs(r, &seen, &from), 1);
	CHECK_EQ(seen.ttl, 33);
	CHECK_EQ(seen.tos, 0x28);

	/* Per-call control messages override them for one datagram. */
	int cttl = 7, ctos = 0x10;
	CHECK_EQ(send_with_cmsg(s, &to, IP_TTL, &cttl, sizeof(cttl)), 1);
	CHECK_EQ(recv_with_cmsgs(r, &seen, &from), 1);
	CHECK_EQ(seen.ttl, 7);
	CHECK_EQ(seen.tos, 0x28);
	CHECK_EQ(send_with_cmsg(s, &to, IP_TOS, &ctos, sizeof(ctos)), 1);
	CHECK_EQ(recv_with_cmsgs(r, &seen, &from), 1);
	CHECK_EQ(seen.ttl, 33);
	CHECK_EQ(seen.tos, 0x10);
	/* A TTL of 0 or above 255 is refused. */
	int bad = 256;
	CHECK_ERR(send_with_cmsg(s, &to, IP_TTL, &bad, sizeof(bad)), EINVAL);

	/* IP_PKTINFO on send picks the source address of the datagram. */
	struct in_pktinfo pi;
	memset(&pi, 0, sizeof(pi));
	pi.ipi_spec_dst.s_addr = htonl(0x7f000002);
	CHECK_EQ(send_with_cmsg(s, &to, IP_PKTINFO, &pi, sizeof(pi)), 1);
	CHECK_EQ(recv_with_cmsgs(r, &seen, &from), 1);
	CHECK_EQ(from.sin_addr.s_addr, htonl(0x7f000002));
	CHECK_EQ(ntohs(from.sin_port), ps);
	close(s);
	close(r);
}

/* The /proc/net/udp line of a local port: its fields, or 0 when the
 * port is not listed. */
struct udp_line {
	unsigned int laddr, lport, raddr, rport, state, tx, rx, drops;
};

/* The same from a file of that format ("udp" or "udplite"). */
static int find_line_in(const char *path, unsigned short port, struct udp_line *l)
{
	FILE *f = fopen(path, "r");
	char line[256];
	int found = 0;

	CHECK(f != NULL);
	if (!f)
		return 0;
	CHECK(fgets(line, sizeof(line), f) != NULL);
	CHECK(strncmp(line, "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops",
		      115) == 0);
	CHECK_EQ(strlen(line), 128);
	while (fgets(line, sizeof(line), f)) {
		unsigned int sl;
		struct udp_line cur;
		char *last = strrchr(line, ' ');

		CHECK_EQ(strlen(line), 128);
		if (sscanf(line, " %u: %X:%X %X:%X %X %X:%X", &sl, &cur.laddr, &cur.lport, &cur.raddr, &cur.rport,
			   &cur.state, &cur.tx, &cur.rx) != 8)
			continue;
		/* Drops is the last number before the padding. */
		while (last && last > line && last[-1] == ' ')
			last--;
		char *p = last;
		while (p > line && p[-1] != ' ')
			p--;
		cur.drops = strtoul(p, NULL, 10);
		if (cur.lport == port) {
			*l = cur;
			found = 1;
		}
	}
	fclose(f);
	return found;
}

static int find_udp_line(unsigned short port, struct udp_line *l) { return find_line_in("/proc/net/udp", port, l); }

static void test_proc_drops(void)
{
	unsigned short ps, pr;
	int s = bound_socket(&ps), r = bound_socket(&pr);
	int rcvbuf = 4096;
	struct sockaddr_in to = addr_of(LOOPBACK, pr);
	struct udp_line l;
	static char payload[1000];
	int sent = 200, got = 0;

	CHECK_EQ(setsockopt(r, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
	CHECK_EQ(connect(s, (struct sockaddr *)&to, sizeof(to)), 0);

	CHECK(find_udp_line(pr, &l));
	CHECK_EQ(l.laddr, 0x0100007f);
	CHECK_EQ(l.state, 7);
	CHECK_EQ(l.drops, 0);
	CHECK(find_udp_line(ps, &l));
	CHECK_EQ(l.state, 1);
	CHECK_EQ(l.raddr, 0x0100007f);
	CHECK_EQ(l.rport, pr);

	for (int i = 0; i < sent; i++)
		CHECK_EQ(send(s, payload, sizeof(payload), 0), sizeof(payload));
	CHECK(find_udp_line(pr, &l));
	CHECK(l.rx > 0);
	while (recv(r, payload, sizeof(payload), MSG_DONTWAIT) == (int)sizeof(payload))
		got++;
	CHECK(got > 0 && got < sent);
	CHECK(find_udp_line(pr, &l));
	CHECK_EQ(l.drops, (unsigned int)(sent - got));
	CHECK_EQ(l.rx, 0);
	close(s);
	close(r);
	CHECK(!find_udp_line(pr, &l));
}

/* Broadcast to loopback's broadcast address reaches every socket of the
 * port, but only from a socket that asked for SO_BROADCAST; a port of
 * more than ten sockets is walked by address slots instead, and still
 * every socket hears it once. */
static void test_broadcast(int n)
{
	int rx[12], one = 1;
	unsigned short port = 0;

	for (int i = 0; i < n; i++) {
		rx[i] = udp_socket();
		CHECK_EQ(setsockopt(rx[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
		struct sockaddr_in a = addr_of(0, port);
		CHECK_EQ(bind(rx[i], (struct sockaddr *)&a, sizeof(a)), 0);
		if (!port)
			port = local_port(rx[i]);
	}
	int s = udp_socket();
	struct sockaddr_in bc = addr_of(htonl(0x7fffffff), port);
	CHECK_ERR(sendto(s, "b", 1, 0, (struct sockaddr *)&bc, sizeof(bc)), EACCES);
	CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)), 0);
	CHECK_EQ(sendto(s, "b", 1, 0, (struct sockaddr *)&bc, sizeof(bc)), 1);
	for (int i = 0; i < n; i++) {
		char c = 0;
		CHECK_EQ(recv_wait(rx[i], &c, 1, 0, NULL), 1);
		CHECK_EQ(c, 'b');
		CHECK_ERR(recv(rx[i], &c, 1, MSG_DONTWAIT), EAGAIN);
		close(rx[i]);
	}
	close(s);
}

/* Two namespaces joined by a netkit pair, each with a host address and a
 * route to the other's network: a datagram goes over and the echo comes
 * back with the far address as its source. */
static void netkit_far_side(int to_host, int from_host)
{
	(void)from_host;
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	nk_end_up("nk0", "10.77.2.1/32", "10.77.1.0/24");
	int fd = udp_socket();
	struct sockaddr_in a = addr_of(htonl(0x0a4d0201), 7000);
	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	/* Each namespace lists its own sockets. */
	struct udp_line l;
	CHECK(find_udp_line(7000, &l));
	CHECK_EQ(l.laddr, 0x01024d0a);
	CHECK_EQ(write(to_host, "s", 1), 1);
	char buf[64];
	struct sockaddr_in from;
	socklen_t flen = sizeof(from);
	struct pollfd pfd = {fd, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	int n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
	CHECK_EQ(n, 4);
	CHECK_EQ(from.sin_addr.s_addr, htonl(0x0a4d0101));
	if (n > 0)
		CHECK_EQ(sendto(fd, buf, n, 0, (struct sockaddr *)&from, flen), n);
	close(fd);
}

static void test_netns_netkit(void)
{
	struct nk_pair p;

	nk_pair_start(&p, netkit_far_side);
	nk_end_up("nka", "10.77.1.1/32", "10.77.2.0/24");
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 's');

	struct udp_line l;
	CHECK(!find_udp_line(7000, &l));
	int fd = udp_socket();
	struct sockaddr_in to = addr_of(htonl(0x0a4d0201), 7000), from;
	socklen_t flen = sizeof(from);
	char buf[16];
	CHECK_EQ(sendto(fd, "ping", 4, 0, (struct sockaddr *)&to, sizeof(to)), 4);
	struct pollfd pfd = {fd, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen), 4);
	CHECK(memcmp(buf, "ping", 4) == 0);
	CHECK_EQ(from.sin_addr.s_addr, htonl(0x0a4d0201));
	CHECK_EQ(ntohs(from.sin_port), 7000);
	close(fd);

	nk_pair_end(&p);
}

/* A datagram to a port nobody has comes back as port unreachable: the
 * connected sender's next receive fails with ECONNREFUSED once; an
 * unconnected sender with IP_RECVERR finds the report, with the datagram
 * and the address it went to, on its error queue. */
static void test_refused(void)
{
	unsigned short port;
	char buf[16];
	int gone = bound_socket(&port);
	close(gone);
	struct sockaddr_in to = addr_of(LOOPBACK, port);

	int c = udp_socket();
	CHECK_EQ(connect(c, (struct sockaddr *)&to, sizeof(to)), 0);
	CHECK_EQ(send(c, "x", 1, 0), 1);
	struct pollfd pfd = {c, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 2000), 1);
	CHECK(pfd.revents & POLLERR);
	CHECK_ERR(recv(c, buf, sizeof(buf), MSG_DONTWAIT), ECONNREFUSED);
	CHECK_ERR(recv(c, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	close(c);

	int u = udp_socket(), on = 1;
	CHECK_EQ(setsockopt(u, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
	CHECK_EQ(sendto(u, "yz", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	pfd.fd = u;
	pfd.events = 0;
	CHECK_EQ(poll(&pfd, 1, 2000), 1);
	unsigned char control[256];
	struct sockaddr_in offender;
	struct iovec iov = {.iov_base = buf, .iov_len = sizeof(buf)};
	struct msghdr msg = {.msg_name = &offender, .msg_namelen = sizeof(offender), .msg_iov = &iov,
			     .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
	CHECK_EQ(recvmsg(u, &msg, MSG_ERRQUEUE), 2);
	CHECK(memcmp(buf, "yz", 2) == 0);
	CHECK_EQ(offender.sin_addr.s_addr, LOOPBACK);
	CHECK_EQ(ntohs(offender.sin_port), port);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
	CHECK(cm && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR);
	if (cm) {
		struct sock_extended_err ee;
		memcpy(&ee, CMSG_DATA(cm), sizeof(ee));
		CHECK_EQ(ee.ee_errno, ECONNREFUSED);
		CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP);
		CHECK_EQ(ee.ee_type, 3);
		CHECK_EQ(ee.ee_code, 3);
	}
	close(u);
}

/* UDP-Lite: sockets of a table of their own (a UDP socket on the same
 * port does not conflict), listed in /proc/net/udplite and sockstat; a
 * datagram whose checksum covers only its first bytes arrives whole and
 * is counted on the UdpLite lines; the deprecation notice comes once. */
static void test_udplite(void)
{
	int r = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE), s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
	CHECK(r >= 0 && s >= 0);
	struct sockaddr_in a = addr_of(LOOPBACK, 0);
	CHECK_EQ(bind(r, (struct sockaddr *)&a, sizeof(a)), 0);
	unsigned short port = local_port(r);
	int u = udp_socket();
	a = addr_of(LOOPBACK, port);
	CHECK_EQ(bind(u, (struct sockaddr *)&a, sizeof(a)), 0);

	struct udp_line l;
	CHECK(find_line_in("/proc/net/udplite", port, &l));
	CHECK_EQ(l.laddr, 0x0100007f);
	static char text[4096];
	FILE *f = fopen("/proc/net/sockstat", "r");
	CHECK(f != NULL);
	if (f) {
		text[fread(text, 1, sizeof(text) - 1, f)] = 0;
		fclose(f);
	}
	/* Only bound sockets are in use. */
	CHECK(strstr(text, "\nUDP: inuse 1 mem ") != NULL);
	CHECK(strstr(text, "\nUDPLITE: inuse 1\n") != NULL);

	/* Coverage: the header and 4 bytes. */
	int cov = 12;
	CHECK_EQ(setsockopt(s, IPPROTO_UDPLITE, 10 /* UDPLITE_SEND_CSCOV */, &cov, sizeof(cov)), 0);
	CHECK_ERR(setsockopt(u, IPPROTO_UDPLITE, 10, &cov, sizeof(cov)), ENOPROTOOPT);
	char out[100], in[128];
	for (int i = 0; i < (int)sizeof(out); i++)
		out[i] = (char)(i * 3 + 1);
	CHECK_EQ(sendto(s, out, sizeof(out), 0, (struct sockaddr *)&a, sizeof(a)), (int)sizeof(out));
	CHECK_EQ(recv_wait(r, in, sizeof(in), 0, NULL), (int)sizeof(out));
	CHECK(memcmp(in, out, sizeof(out)) == 0);
	CHECK_ERR(recv(u, in, sizeof(in), MSG_DONTWAIT), EAGAIN);
	close(u);
	close(s);
	close(r);
	f = fopen("/proc/net/snmp", "r");
	CHECK(f != NULL);
	if (f) {
		text[fread(text, 1, sizeof(text) - 1, f)] = 0;
		fclose(f);
	}
	char *names = strstr(text, "\nUdpLite:"), *values = names ? strstr(names + 1, "\nUdpLite:") : NULL;
	unsigned long in_dg = 0, noports = 0, inerr = 0, out_dg = 0;
	CHECK(values && sscanf(values, "\nUdpLite: %lu %lu %lu %lu", &in_dg, &noports, &inerr, &out_dg) == 4);
	CHECK_EQ(in_dg, 1);
	CHECK_EQ(out_dg, 1);
	CHECK_EQ(inerr, 0);

	CHECK_EQ(utest_kmsg_count("UDPLite: UDP-Lite is deprecated"), 1);
}

/* Datagrams sent with a segment size cross an MTU-1500 netkit pair: a
 * plain reader gets one datagram per segment, the last one shorter; a
 * reader that asked for UDP_GRO gets them whole with the segment size in
 * a control message. */
#define SEG_SIZE 1400
#define SEG_TOTAL 3000
static unsigned char seg_byte(int i) { return (unsigned char)(i * 7 + 1); }

static void segment_far_side(int to_host, int from_host)
{
	(void)from_host;
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	nk_end_up("nk0", "10.77.2.1/32", "10.77.1.0/24");
	int plain = udp_socket(), whole = udp_socket(), one = 1;
	struct sockaddr_in a = addr_of(htonl(0x0a4d0201), 7002);
	CHECK_EQ(bind(plain, (struct sockaddr *)&a, sizeof(a)), 0);
	a.sin_port = htons(7003);
	CHECK_EQ(bind(whole, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(setsockopt(whole, SOL_UDP, UDP_GRO, &one, sizeof(one)), 0);
	CHECK_EQ(write(to_host, "s", 1), 1);

	static unsigned char buf[65536];
	const int want[] = {SEG_SIZE, SEG_SIZE, SEG_TOTAL - 2 * SEG_SIZE};
	for (int i = 0, off = 0; i < 3; off += want[i], i++) {
		int n = recv_wait(plain, buf, sizeof(buf), 0, NULL);
		CHECK_EQ(n, want[i]);
		for (int j = 0; j < n && j < want[i]; j++)
			if (buf[j] != seg_byte(off + j)) {
				CHECK_EQ(buf[j], seg_byte(off + j));
				break;
			}
	}
	CHECK_ERR(recv(plain, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);

	union {
		char space[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} ctl;
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl.space;
	msg.msg_controllen = sizeof(ctl.space);
	struct pollfd pfd = {whole, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(recvmsg(whole, &msg, MSG_DONTWAIT), SEG_TOTAL);
	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	CHECK(c != NULL && c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO);
	int gso = 0;
	if (c)
		memcpy(&gso, CMSG_DATA(c), sizeof(gso));
	CHECK_EQ(gso, SEG_SIZE);
	CHECK(buf[SEG_TOTAL - 1] == seg_byte(SEG_TOTAL - 1));
	close(plain);
	close(whole);
}

static void test_segment_netkit(void)
{
	struct nk_pair p;

	nk_pair_start(&p, segment_far_side);
	nk_end_up("nka", "10.77.1.1/32", "10.77.2.0/24");
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 's');

	static unsigned char data[SEG_TOTAL];
	for (int i = 0; i < SEG_TOTAL; i++)
		data[i] = seg_byte(i);
	int fd = udp_socket(), seg = SEG_SIZE;
	struct sockaddr_in to = addr_of(htonl(0x0a4d0201), 7002);
	CHECK_EQ(setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
	CHECK_EQ(sendto(fd, data, SEG_TOTAL, 0, (struct sockaddr *)&to, sizeof(to)), SEG_TOTAL);

	/* The second send gives its segment size in a control message. */
	seg = 0;
	CHECK_EQ(setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
	union {
		char space[CMSG_SPACE(sizeof(unsigned short))];
		struct cmsghdr align;
	} ctl;
	memset(&ctl, 0, sizeof(ctl));
	to.sin_port = htons(7003);
	struct iovec iov = {data, SEG_TOTAL};
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl.space;
	msg.msg_controllen = sizeof(ctl.space);
	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_UDP;
	c->cmsg_type = UDP_SEGMENT;
	c->cmsg_len = CMSG_LEN(sizeof(unsigned short));
	unsigned short gso = SEG_SIZE;
	memcpy(CMSG_DATA(c), &gso, sizeof(gso));
	CHECK_EQ(sendmsg(fd, &msg, 0), SEG_TOTAL);
	close(fd);
	nk_pair_end(&p);
}

#define MC_GROUP htonl(0xef4d0001) /* 239.77.0.1 */
#define MC_PORT 7001
#define MC_DATAGRAMS 4

/* The type of the first record for MC_GROUP in an IGMPv3 report read from
 * a raw IGMP socket within two seconds, or -1. */
static int igmp_record_type(int raw)
{
	unsigned char buf[1500];

	for (int tries = 0; tries < 8; tries++) {
		int n = recv_wait(raw, buf, sizeof(buf), 0, NULL);
		if (n < 0)
			return -1;
		int ihl = (buf[0] & 15) * 4;
		if (n < ihl + 8 || buf[ihl] != 0x22)
			continue;
		int ngrec = buf[ihl + 6] << 8 | buf[ihl + 7], off = ihl + 8;
		for (int i = 0; i < ngrec && off + 8 <= n; i++) {
			uint32_t mca;
			memcpy(&mca, buf + off + 4, 4);
			if (mca == MC_GROUP)
				return buf[off];
			off += 8 + 4 * (buf[off + 2] << 8 | buf[off + 3]);
		}
	}
	return -1;
}

/* The far side joins the group on its end of the pair; a second socket on
 * the port that takes only its own groups gets nothing. */
static void multicast_far_side(int to_host, int from_host)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(ip_cmd("addr add 10.77.2.1/32 dev nk0"), 0);
	CHECK_EQ(ip_cmd("link set nk0 up"), 0);
	CHECK_EQ(wait_byte(from_host), 'r'); /* the host listens for reports */
	int joined = udp_socket(), other = udp_socket(), one = 1, zero = 0;
	struct sockaddr_in a = addr_of(INADDR_ANY, MC_PORT);
	for (int i = 0; i < 2; i++) {
		int fd = i ? other : joined;
		CHECK_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
		CHECK_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero)), 0);
		CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	}
	struct ip_mreqn m = {.imr_multiaddr = {MC_GROUP}, .imr_ifindex = (int)if_nametoindex("nk0")};
	CHECK_EQ(setsockopt(joined, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
	CHECK_ERR(setsockopt(joined, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), EADDRINUSE);

	char text[4096] = "";
	FILE *f = fopen("/proc/net/igmp", "r");
	CHECK(f != NULL);
	if (f) {
		size_t n = fread(text, 1, sizeof(text) - 1, f);
		text[n] = 0;
		fclose(f);
	}
	CHECK(strstr(text, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n") == text);
	CHECK(strstr(text, "nk0       :     2      V3\n") != NULL);
	CHECK(strstr(text, "\t\t\t\t01004DEF     1 ") != NULL);

	CHECK_EQ(write(to_host, "j", 1), 1);
	/* Several datagrams: from the second on, the joined socket's cached
	 * input route lets early demultiplexing find it ahead of routing,
	 * and the multicast source is checked there. */
	char c = 0;
	for (int i = 0; i < MC_DATAGRAMS; i++) {
		c = 0;
		CHECK_EQ(recv_wait(joined, &c, 1, 0, NULL), 1);
		CHECK_EQ(c, 'm' + i);
	}
	CHECK_ERR(recv(other, &c, 1, MSG_DONTWAIT), EAGAIN);
	close(other);
	close(joined); /* closing leaves the group */
	CHECK_EQ(write(to_host, "l", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'e');
}

/* Over a layer-3 pair, and over a layer-2 one, whose frames come in as
 * link-layer multicast. */
static void test_multicast_netkit(int l2)
{
	struct nk_pair p;

	nk_pair_start_mode(&p, multicast_far_side, l2);
	nk_end_up("nka", "10.77.1.1/32", "10.77.2.0/24");
	nk_pair_go(&p);

	/* Reports go to 224.0.0.22, which this side joins to hear them. */
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
	CHECK(raw >= 0);
	struct ip_mreqn m = {.imr_multiaddr = {htonl(0xe0000016)}, .imr_ifindex = (int)if_nametoindex("nka")};
	CHECK_EQ(setsockopt(raw, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
	CHECK_EQ(write(p.to_peer, "r", 1), 1);
	CHECK_EQ(igmp_record_type(raw), 4); /* change to exclude: any source */
	CHECK_EQ(wait_byte(p.from_peer), 'j');

	int tx = udp_socket();
	struct ip_mreqn out = {.imr_ifindex = (int)if_nametoindex("nka")};
	CHECK_EQ(setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out)), 0);
	struct sockaddr_in to = addr_of(MC_GROUP, MC_PORT);
	for (int i = 0; i < MC_DATAGRAMS; i++) {
		char c = (char)('m' + i);
		CHECK_EQ(sendto(tx, &c, 1, 0, (struct sockaddr *)&to, sizeof(to)), 1);
	}
	close(tx);

	CHECK_EQ(wait_byte(p.from_peer), 'l');
	int type;
	while ((type = igmp_record_type(raw)) == 4)
		; /* the join's retransmissions */
	CHECK_EQ(type, 3); /* change to include, nothing listed: left */
	close(raw);
	CHECK_EQ(write(p.to_peer, "e", 1), 1);
	nk_pair_end(&p);
}

static void run_tests(void)
{
	test_busybox_link();
	test_bind_connect();
	test_datagram_reads();
	test_reuseport();
	test_control_messages();
	test_proc_drops();
	test_broadcast(3);
	test_broadcast(12);
	test_netns_netkit();
	test_refused();
	test_udplite();
	test_multicast_netkit(0);
	test_multicast_netkit(1);
	test_segment_netkit();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

/* What an unprivileged user (uid 65534) can ask of the network stack
 * without harming the kernel: each case is a short sequence of calls that
 * once faulted, warned or left a lock held, and now gives its plain
 * result. The "any user" cases run in a network namespace that root made
 * for them (so that they see only their own loopback); the "user
 * namespace" ones make their own user and network namespaces first, as
 * any user may. A case runs in a child of its own; a fault in the kernel
 * shows as an oops or warning in the log, which fails the boot, or as a
 * child that never comes back. The program runs again alone on the test
 * image (boot.net_unpriv.test_image), whose lock checker sees the
 * locks these paths take. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <assert.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/udp.h>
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

/* A user and a network namespace of the caller's own, in which the
 * caller is root, as "unshare -r" makes them: a program it executes there
 * keeps the namespace's capabilities only as its root. The caller became
 * the user by setuid, which leaves it not dumpable and its /proc files
 * out of its reach: it is made dumpable again first. */
static int own_userns(void)
{
	if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) || unshare(CLONE_NEWUSER | CLONE_NEWNET))
		return -1;
	if (utest_write_file("/proc/self/setgroups", "deny") || utest_write_file("/proc/self/uid_map", "0 65534 1") ||
	    utest_write_file("/proc/self/gid_map", "0 65534 1"))
		return -1;
	return lo_up();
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

/* A connection whose server end shut both ways, written to by the
 * client: the server's socket answers the data with a reset from inside
 * its receive path, through the namespace's control socket, and the
 * client, which had the server's FIN, sees EPIPE. */
static void tcp_reset_from_receive(void)
{
	int cli, srv;
	char buf[64];

	tcp_pair(&cli, &srv);
	CHECK_EQ(shutdown(srv, SHUT_RDWR), 0);
	CHECK(readable(cli, 2000));
	CHECK_EQ(recv(cli, buf, sizeof(buf), 0), 0); /* the server's FIN */
	CHECK_EQ(send(cli, "late", 4, MSG_NOSIGNAL), 4);
	/* The reset arrives; a write after it fails. */
	int err = 0;
	for (int i = 0; i < 100 && !err; i++) {
		struct pollfd p = {.fd = cli, .events = POLLIN};
		poll(&p, 1, 20);
		socklen_t len = sizeof(err);
		CHECK_EQ(getsockopt(cli, SOL_SOCKET, SO_ERROR, &err, &len), 0);
	}
	CHECK_EQ(err, EPIPE); /* reset in CLOSE_WAIT */
	close(cli);
	close(srv);
}

/* Segmented UDP sends over loopback with small segment sizes, IPv4 and
 * IPv6, from one buffer, a gathered send and three sends joined by
 * MSG_MORE: a reader gets datagrams of the segment size, the last one
 * shorter, with every byte in place. */
static void udp_segment_small(void)
{
	static const int sizes[] = {1, 8, 9, 100};

	for (int family = AF_INET; family; family = family == AF_INET ? AF_INET6 : 0) {
		struct sockaddr_storage at;
		socklen_t alen = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
		int rx = socket(family, SOCK_DGRAM, 0), tx = socket(family, SOCK_DGRAM, 0);

		memset(&at, 0, sizeof(at));
		if (family == AF_INET6)
			*(struct sockaddr_in6 *)&at = (struct sockaddr_in6){.sin6_family = AF_INET6, .sin6_addr = IN6ADDR_LOOPBACK_INIT};
		else
			*(struct sockaddr_in *)&at = lo4(0);
		CHECK_EQ(bind(rx, (struct sockaddr *)&at, alen), 0);
		CHECK_EQ(getsockname(rx, (struct sockaddr *)&at, &alen), 0);
		CHECK_EQ(connect(tx, (struct sockaddr *)&at, alen), 0);
		for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
			int gso = sizes[i], total = gso * 5 + gso / 2 + 1;
			char data[1024], got[1024];

			for (int k = 0; k < total; k++)
				data[k] = (char)(k * 7 + i);
			CHECK_EQ(setsockopt(tx, IPPROTO_UDP, UDP_SEGMENT, &gso, sizeof(gso)), 0);
			for (int how = 0; how < 3; how++) {
				/* One buffer, the same bytes in three pieces, and
				 * three sends joined by MSG_MORE. */
				struct iovec iov[3] = {{data, (size_t)total}};
				int n = 1;
				if (how) {
					iov[0].iov_len = 3;
					iov[1] = (struct iovec){data + 3, (size_t)(total - 5)};
					iov[2] = (struct iovec){data + total - 2, 2};
					n = 3;
				}
				if (how == 2) {
					for (int k = 0; k < 3; k++)
						CHECK_EQ(send(tx, iov[k].iov_base, iov[k].iov_len, k < 2 ? MSG_MORE : 0),
							 (int)iov[k].iov_len);
				} else {
					struct msghdr m = {.msg_iov = iov, .msg_iovlen = n};
					CHECK_EQ(sendmsg(tx, &m, 0), total);
				}
				int off = 0, len;
				while (off < total && readable(rx, 2000) && (len = recv(rx, got + off, gso, 0)) > 0) {
					CHECK(len == gso || off + len == total);
					off += len;
				}
				CHECK_EQ(off, total);
				CHECK(memcmp(got, data, total) == 0);
			}
		}
		close(tx);
		close(rx);
	}
}

/* A segmented IPv6 send whose packets carry an extension header (here
 * a destination-options header) cannot have its checksum left to the
 * device, so it cannot be segmented: the send fails with EIO and
 * nothing is sent; without the header the same send goes out. */
static void udp6_segment_with_options(void)
{
	static const unsigned char dstopts[8] = {0, 0, 1, 4, 0, 0, 0, 0}; /* one PadN option */
	int rx = socket(AF_INET6, SOCK_DGRAM, 0), tx = socket(AF_INET6, SOCK_DGRAM, 0), gso = 8;
	struct sockaddr_in6 at = {.sin6_family = AF_INET6, .sin6_addr = IN6ADDR_LOOPBACK_INIT};
	socklen_t alen = sizeof(at);
	char data[64] = {0}, got[64];

	CHECK_EQ(bind(rx, (struct sockaddr *)&at, alen), 0);
	CHECK_EQ(getsockname(rx, (struct sockaddr *)&at, &alen), 0);
	CHECK_EQ(connect(tx, (struct sockaddr *)&at, alen), 0);
	CHECK_EQ(setsockopt(tx, IPPROTO_UDP, UDP_SEGMENT, &gso, sizeof(gso)), 0);
	CHECK_EQ(setsockopt(tx, IPPROTO_IPV6, IPV6_DSTOPTS, dstopts, sizeof(dstopts)), 0);
	CHECK_ERR(send(tx, data, sizeof(data), 0), EIO);
	CHECK(!readable(rx, 100));
	/* One segment's worth needs no segmentation and goes out. */
	CHECK_EQ(send(tx, data, 8, 0), 8);
	CHECK(readable(rx, 2000));
	CHECK_EQ(recv(rx, got, sizeof(got), 0), 8);
	CHECK_EQ(setsockopt(tx, IPPROTO_IPV6, IPV6_DSTOPTS, NULL, 0), 0);
	CHECK_EQ(send(tx, data, sizeof(data), 0), (int)sizeof(data));
	for (int i = 0; i < (int)sizeof(data) / gso; i++) {
		CHECK(readable(rx, 2000));
		CHECK_EQ(recv(rx, got, sizeof(got), 0), gso);
	}
	close(tx);
	close(rx);
}

/* A route request naming the IP or IP6 encapsulation kind with an empty
 * encapsulation attribute, to add or to delete, in either family, is
 * refused as an unsupported kind (this tree registers neither). */
static void route_empty_encap(void)
{
	static const unsigned short kinds[] = {2, 4}; /* IP, IP6 */
	static const unsigned short cmds[] = {RTM_NEWROUTE, RTM_DELROUTE};
	int fd = nl_route_socket(0);

	for (int family = AF_INET; family; family = family == AF_INET ? AF_INET6 : 0)
		for (unsigned k = 0; k < 2; k++)
			for (unsigned c = 0; c < 2; c++) {
				static char buf[256] __attribute__((aligned(8)));
				struct nlmsghdr *h = (struct nlmsghdr *)buf;
				struct rtmsg *r = NLMSG_DATA(h);
				char err[128];
				unsigned char dst[16] = {family == AF_INET ? 198 : 0x20, family == AF_INET ? 51 : 0x01,
							 family == AF_INET ? 100 : 0x0d, family == AF_INET ? 0 : 0xb8};
				int oif = (int)if_nametoindex("lo");

				memset(buf, 0, sizeof(buf));
				h->nlmsg_len = NLMSG_LENGTH(sizeof(*r));
				h->nlmsg_type = cmds[c];
				h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (c ? 0 : NLM_F_CREATE);
				*r = (struct rtmsg){.rtm_family = (unsigned char)family, .rtm_dst_len = 24,
						    .rtm_table = RT_TABLE_MAIN, .rtm_protocol = RTPROT_BOOT,
						    .rtm_scope = RT_SCOPE_LINK, .rtm_type = RTN_UNICAST};
				nl_put_attr(h, RTA_DST, dst, family == AF_INET ? 4 : 16);
				nl_put_attr(h, RTA_OIF, &oif, sizeof(oif));
				nl_put_attr(h, RTA_ENCAP_TYPE, &kinds[k], sizeof(kinds[k]));
				nl_put_attr(h, RTA_ENCAP | NLA_F_NESTED, NULL, 0);
				int rc = nl_request_msg(fd, h, err, sizeof(err));
				if (rc != -EOPNOTSUPP)
					fprintf(stderr, "family %d kind %u cmd %u: %d %s\n", family, kinds[k], cmds[c], rc, err);
				CHECK_EQ(rc, -EOPNOTSUPP);
			}
	close(fd);
}

/* A counter of the TcpExt lines of /proc/net/netstat, -1 if absent. */
static long tcp_ext(const char *name)
{
	static char buf[16384];
	char *names, *values;

	if (utest_read_file("/proc/net/netstat", buf, sizeof(buf)) <= 0 || !(names = strstr(buf, "TcpExt:")) ||
	    !(values = strstr(names + 1, "TcpExt:")))
		return -1;
	char *n = names + 7, *v = values + 7;
	while (*n && *n != '\n') {
		while (*n == ' ')
			n++;
		while (*v == ' ')
			v++;
		size_t len = strcspn(n, " \n");
		if (len == strlen(name) && !strncmp(n, name, len))
			return strtol(v, NULL, 10);
		n += len;
		v += strcspn(v, " \n");
	}
	return -1;
}

/* The pages TCP has charged, from /proc/net/sockstat's "TCP:" line. */
static long tcp_mem_pages(void)
{
	char buf[1024];
	const char *p;

	if (utest_read_file("/proc/net/sockstat", buf, sizeof(buf)) <= 0 || !(p = strstr(buf, "TCP:")) ||
	    !(p = strstr(p, " mem ")))
		return -1;
	return strtol(p + 5, NULL, 10);
}

/* Fast open over loopback in each family: the first connection fetches
 * a cookie, the next ones carry their data in the SYN, which the server
 * takes before the handshake ends (the passive counter moves) and reads
 * whole. Closing them all gives back every page of send memory the
 * SYN's data was charged. */
static void tcp_fastopen_syn_data(void)
{
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/tcp_fastopen", "3"), 0);
	long pages = tcp_mem_pages();
	for (int family = AF_INET; family; family = family == AF_INET ? AF_INET6 : 0) {
		struct sockaddr_storage at;
		socklen_t alen = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
		int l = socket(family, SOCK_STREAM, 0), qlen = 16;

		memset(&at, 0, sizeof(at));
		if (family == AF_INET6)
			*(struct sockaddr_in6 *)&at = (struct sockaddr_in6){.sin6_family = AF_INET6, .sin6_addr = IN6ADDR_LOOPBACK_INIT};
		else
			*(struct sockaddr_in *)&at = lo4(0);
		CHECK_EQ(bind(l, (struct sockaddr *)&at, alen), 0);
		CHECK_EQ(getsockname(l, (struct sockaddr *)&at, &alen), 0);
		CHECK_EQ(setsockopt(l, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)), 0);
		CHECK_EQ(listen(l, 16), 0);
		long passive = tcp_ext("TCPFastOpenPassive");
		for (int i = 0; i < 20; i++) {
			static char data[3000];
			char got[sizeof(data)];
			int c = socket(family, SOCK_STREAM, 0);

			memset(data, 'a' + i, sizeof(data));
			CHECK_EQ(sendto(c, data, sizeof(data), MSG_FASTOPEN, (struct sockaddr *)&at, alen), (int)sizeof(data));
			int s = accept(l, NULL, NULL);
			CHECK(s >= 0);
			int len = 0, n;
			while (len < (int)sizeof(data) && readable(s, 2000) && (n = recv(s, got + len, sizeof(got) - len, 0)) > 0)
				len += n;
			CHECK_EQ(len, (int)sizeof(data));
			CHECK(memcmp(got, data, sizeof(data)) == 0);
			close(c);
			close(s);
		}
		/* Data that cannot be read from the caller: the SYN goes out
		 * without it, and the send says EFAULT or that nothing was
		 * taken yet. */
		int c = socket(family, SOCK_STREAM, 0);
		errno = 0;
		int sent = (int)sendto(c, (void *)16, 1000, MSG_FASTOPEN, (struct sockaddr *)&at, alen);
		CHECK(sent == -1 && (errno == EFAULT || errno == EINPROGRESS));
		int s = accept(l, NULL, NULL);
		CHECK(s >= 0);
		close(c);
		close(s);
		long taken = tcp_ext("TCPFastOpenPassive") - passive;
		if (taken < 19)
			fprintf(stderr, "  family %d: %ld of 19 SYNs taken with their data\n", family, taken);
		CHECK(taken >= 19);
		close(l);
	}
	/* The closed connections' memory comes back (time-wait sockets
	 * hold none). */
	long now = tcp_mem_pages();
	for (int i = 0; i < 100 && now > pages; i++) {
		usleep(20000);
		now = tcp_mem_pages();
	}
	CHECK_EQ(now, pages);
}

/* Splicing into a TCP socket from a pipe filled four ways: by vmsplice
 * of memory never written (the shared zero page) and of memory written
 * (perhaps pages of a large folio, whose references live in its head),
 * by a splice from a hole of a tmpfs file, and by one from another TCP
 * connection (the packets' own memory, copied into a large page
 * fragment); the receiver reads every byte as the source held it. */
static void tcp_splice_sources(void)
{
	for (int how = 0; how < 4; how++) {
		int cli, srv, p[2];
		const int size = 8192;
		char *mem = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		volatile char sink = 0;

		CHECK(mem != MAP_FAILED);
		tcp_pair(&cli, &srv);
		CHECK_EQ(pipe(p), 0);
		if (how == 3) {
			int a, b;
			static char fill[8192];
			tcp_pair(&a, &b);
			memset(fill, 's', sizeof(fill));
			for (int sent = 0; sent < size; sent += 1000)
				CHECK_EQ(send(a, fill, size - sent < 1000 ? size - sent : 1000, 0),
					 size - sent < 1000 ? size - sent : 1000);
			int in = 0;
			while (in < size && readable(b, 2000)) {
				ssize_t n = splice(b, NULL, p[1], NULL, size - in, 0);
				if (n <= 0)
					break;
				in += (int)n;
			}
			CHECK_EQ(in, size);
			close(a);
			close(b);
		} else if (how == 2) {
			int z = memfd_create("hole", 0);
			CHECK(z >= 0);
			CHECK_EQ(ftruncate(z, size), 0);
			loff_t off = 0;
			CHECK_EQ(splice(z, &off, p[1], NULL, size, 0), size);
			close(z);
		} else {
			for (int i = 0; i < size; i += 4096) {
				if (how)
					mem[i] = 1;
				else
					sink += mem[i];
			}
			struct iovec iov = {mem, (size_t)size};
			CHECK_EQ(vmsplice(p[1], &iov, 1, 0), size);
		}
		CHECK_EQ(splice(p[0], NULL, cli, NULL, size, 0), size);
		int len = 0, n;
		static char got[8192];
		while (len < size && readable(srv, 2000) && (n = recv(srv, got + len, size - len, 0)) > 0)
			len += n;
		CHECK_EQ(len, size);
		/* And every byte is the source's: zeros from the zero page and
		 * the hole, the written marks, the other connection's data. */
		int wrong = 0;
		for (int i = 0; i < len; i++)
			wrong += got[i] != (how == 3 ? 's' : how == 1 && i % 4096 == 0);
		CHECK_EQ(wrong, 0);
		(void)sink;
		close(p[0]);
		close(p[1]);
		close(cli);
		close(srv);
		munmap(mem, size);
	}
}

/* A zero-copy send on a TCP connection of either family is
 * acknowledged on the socket's error queue, which an empty read finds
 * empty (EAGAIN), then holds the completion of the send. */
static void tcp_error_queue_both_families(void)
{
	for (int family = AF_INET; family; family = family == AF_INET ? AF_INET6 : 0) {
		struct sockaddr_storage at;
		socklen_t alen = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
		int l = socket(family, SOCK_STREAM, 0), one = 1;
		char control[128], buf[4096];

		memset(&at, 0, sizeof(at));
		if (family == AF_INET6)
			*(struct sockaddr_in6 *)&at = (struct sockaddr_in6){.sin6_family = AF_INET6, .sin6_addr = IN6ADDR_LOOPBACK_INIT};
		else
			*(struct sockaddr_in *)&at = lo4(0);
		CHECK_EQ(bind(l, (struct sockaddr *)&at, alen), 0);
		CHECK_EQ(getsockname(l, (struct sockaddr *)&at, &alen), 0);
		CHECK_EQ(listen(l, 1), 0);
		int c = socket(family, SOCK_STREAM, 0);
		CHECK_EQ(connect(c, (struct sockaddr *)&at, alen), 0);
		int srv = accept(l, NULL, NULL);
		CHECK(srv >= 0);
		struct msghdr m = {.msg_control = control, .msg_controllen = sizeof(control)};
		CHECK_ERR(recvmsg(c, &m, MSG_ERRQUEUE | MSG_DONTWAIT), EAGAIN);
		CHECK_EQ(setsockopt(c, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)), 0);
		memset(buf, 'q', sizeof(buf));
		CHECK_EQ(send(c, buf, sizeof(buf), MSG_ZEROCOPY), (int)sizeof(buf));
		int len = 0, n;
		while (len < (int)sizeof(buf) && readable(srv, 2000) && (n = recv(srv, buf, sizeof(buf), 0)) > 0)
			len += n;
		CHECK_EQ(len, (int)sizeof(buf));
		int got = -1;
		for (int i = 0; i < 100 && got < 0; i++) {
			m.msg_controllen = sizeof(control);
			got = (int)recvmsg(c, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
			if (got < 0)
				usleep(10000);
		}
		CHECK_EQ(got, 0);
		CHECK(CMSG_FIRSTHDR(&m) != NULL);
		close(c);
		close(srv);
		close(l);
	}
}

/* Adds 2001:db8:2::/64 with two paths through link-local gateways on
 * lo: the acknowledgement's error. */
static int add_two_path_route(void)
{
	static char buf[512] __attribute__((aligned(8)));
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	struct rtmsg *r = NLMSG_DATA(h);

	memset(buf, 0, sizeof(buf));
	h->nlmsg_len = NLMSG_LENGTH(sizeof(*r));
	h->nlmsg_type = RTM_NEWROUTE;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	*r = (struct rtmsg){.rtm_family = AF_INET6, .rtm_dst_len = 64, .rtm_table = RT_TABLE_MAIN,
			    .rtm_protocol = RTPROT_BOOT, .rtm_scope = RT_SCOPE_UNIVERSE, .rtm_type = RTN_UNICAST};
	struct in6_addr dst;
	unsigned char mp[128];
	int len = 0, lo = (int)if_nametoindex("lo");
	char err[128];

	CHECK_EQ(inet_pton(AF_INET6, "2001:db8:2::", &dst), 1);
	nl_put_attr(h, RTA_DST, &dst, 16);
	for (int i = 0; i < 2; i++) {
		struct rtnexthop *nh = (struct rtnexthop *)(mp + len);
		struct nlattr *gw = (struct nlattr *)(mp + len + sizeof(*nh));
		memset(nh, 0, sizeof(*nh));
		nh->rtnh_ifindex = lo;
		nh->rtnh_flags = RTNH_F_ONLINK;
		gw->nla_type = RTA_GATEWAY;
		gw->nla_len = NLA_HDRLEN + 16;
		CHECK_EQ(inet_pton(AF_INET6, i ? "fe80::2" : "fe80::1", (char *)gw + NLA_HDRLEN), 1);
		nh->rtnh_len = sizeof(*nh) + NLA_ALIGN(gw->nla_len);
		len += RTNH_ALIGN(nh->rtnh_len);
	}
	nl_put_attr(h, RTA_MULTIPATH, mp, (unsigned short)len);
	int fd = nl_route_socket(0);
	int rc = nl_request_msg(fd, h, err, sizeof(err));
	if (rc)
		fprintf(stderr, "two-path route: %d %s\n", rc, err);
	close(fd);
	return rc;
}

/* Deleting a cached IPv6 route through the old ioctl, where none is
 * cached, succeeds with nothing to do, under a route of one path and one
 * of two paths; the routing lock is free afterwards (the next requests
 * answer). */
static void ipv6_delete_cached_route(void)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	struct in6_rtmsg rt;

	CHECK_EQ(ip_cmd("-6 route add 2001:db8:1::/64 dev lo"), 0);
	CHECK_EQ(add_two_path_route(), 0);
	static const char *const dsts[] = {"::1", "2001:db8:1::1", "2001:db8:2::1"};
	for (unsigned i = 0; i < sizeof(dsts) / sizeof(dsts[0]); i++) {
		memset(&rt, 0, sizeof(rt));
		CHECK_EQ(inet_pton(AF_INET6, dsts[i], &rt.rtmsg_dst), 1);
		rt.rtmsg_dst_len = 128;
		rt.rtmsg_flags = RTF_UP | RTF_CACHE;
		rt.rtmsg_metric = 1;
		CHECK_EQ(ioctl(fd, SIOCDELRT, &rt), 0);
	}
	CHECK_EQ(ip_cmd("-6 route del 2001:db8:1::/64"), 0);
	CHECK_EQ(ip_cmd("-6 route del 2001:db8:2::/64"), 0);
	close(fd);
}

/* Raw receivers asking for the original destination hear a packet whose
 * transport bytes lie outside the linear part (a large frame sent
 * through a packet socket keeps only its link header linear), by peeking
 * (which shares the packet) and by reading; the port words it reports
 * are the packet's first four transport bytes. */
static void raw_origdstaddr_paged(void)
{
	int rx[2], one = 1;
	int tx = socket(AF_PACKET, SOCK_RAW, 0);
	static unsigned char frame[6000];
	struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_protocol = htons(0x0800),
				 .sll_ifindex = (int)if_nametoindex("lo"), .sll_halen = 6};

	CHECK(tx >= 0);
	/* A frame from 127.0.0.1 to 127.0.0.1 arriving on lo is let in. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/route_localnet", "1"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/accept_local", "1"), 0);
	for (int i = 0; i < 2; i++) {
		rx[i] = socket(AF_INET, SOCK_RAW, 253);
		CHECK(rx[i] >= 0);
		CHECK_EQ(setsockopt(rx[i], IPPROTO_IP, IP_RECVORIGDSTADDR, &one, sizeof(one)), 0);
	}
	/* An Ethernet header (loopback ignores its addresses), then IPv4. */
	memset(frame, 0, sizeof(frame));
	frame[12] = 0x08;
	unsigned char *ip = frame + 14;
	unsigned tot = sizeof(frame) - 14;
	ip[0] = 0x45;
	ip[2] = (unsigned char)(tot >> 8);
	ip[3] = (unsigned char)tot;
	ip[8] = 64;
	ip[9] = 253;
	ip[12] = 127, ip[15] = 1;
	ip[16] = 127, ip[19] = 1;
	unsigned sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (unsigned)(ip[i] << 8 | ip[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	ip[10] = (unsigned char)(~sum >> 8);
	ip[11] = (unsigned char)~sum;
	ip[20] = 0x12, ip[21] = 0x34, ip[22] = 0x56, ip[23] = 0x78;
	CHECK_EQ(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)), (int)sizeof(frame));
	for (int i = 0; i < 2; i++) {
		for (int peek = 1; peek >= 0; peek--) {
			static char data[8192];
			char control[128];
			struct iovec iov = {data, sizeof(data)};
			struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
					   .msg_controllen = sizeof(control)};

			CHECK(readable(rx[i], 2000));
			CHECK_EQ(recvmsg(rx[i], &m, peek ? MSG_PEEK : 0), (int)tot);
			int found = 0;
			for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
				if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVORIGDSTADDR)
					continue;
				struct sockaddr_in sin;
				memcpy(&sin, CMSG_DATA(c), sizeof(sin));
				CHECK_EQ(sin.sin_port, htons(0x5678));
				CHECK_EQ(sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
				found = 1;
			}
			CHECK(found);
		}
		close(rx[i]);
	}
	close(tx);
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
	{"tcp_reset_from_receive", 0, tcp_reset_from_receive},
	{"tcp_splice_sources", 0, tcp_splice_sources},
	{"tcp_error_queue_both_families", 0, tcp_error_queue_both_families},
	{"udp_segment_small", 0, udp_segment_small},
	{"ipv6_delete_cached_route", 1, ipv6_delete_cached_route},
	{"raw_origdstaddr_paged", 1, raw_origdstaddr_paged},
	{"udp6_segment_with_options", 1, udp6_segment_with_options},
	{"route_empty_encap", 1, route_empty_encap},
	{"tcp_fastopen_syn_data", 1, tcp_fastopen_syn_data},
};

static int run_case(const struct ucase *c)
{
	pid_t pid = fork();

	if (pid == 0) {
		/* The case counts only its own failures, not the earlier cases'. */
		utest_failures = 0;
		if (!c->own_userns && (unshare(CLONE_NEWNET) || lo_up()))
			_exit(100);
		if (setgid(NOBODY) || setuid(NOBODY))
			_exit(101);
		if (c->own_userns && own_userns())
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
	utest_drain_output();
	return utest_result();
}

/* Packet sockets in a namespace of their own: the errors of creation,
 * binding, addresses, ioctls and options; a user without CAP_NET_RAW is
 * refused; loopback frames seen in both directions with their link
 * addresses; an IPv4 frame a packet socket sends on lo reaches IPv4's
 * input, let in to 127.0.0.1 only with route_localnet and accept_local;
 * over an L3 netkit pair, what this side sends is seen as
 * outgoing on its end, a frame sent from a packet socket reaches the
 * peer's packet sockets, as do the frames of a transmit ring, and a
 * hash fanout group on the peer spreads the flows over its members,
 * each flow whole on one member; busybox arping's request reaches the
 * peer as a broadcast; a version-3 receive ring hands a partly filled
 * block over when its timer retires it, never an empty one, hands a
 * block over when the next record does not fit, and freezes while the
 * user holds every block; a full receive buffer counts drops; a socket
 * whose device goes away reports index -1; /proc/net/packet lists the
 * sockets in creation order; a datagram socket sees the protocol behind
 * stacked VLAN tags and the outer tag left in the frame; a rollover
 * group moves a full member's share to another member; a group with the
 * defragment flag gets fragments whole; a virtio-net header comes
 * before each packet read and sent. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/virtio_net.h>

#include "nltest.h"
#include "utest.h"

#define ETH_P_ALL_BE htons(0x0003)
#define ETH_P_IP_BE htons(0x0800)
#define HOST_ADDR "10.77.1.1"
#define PEER_ADDR "10.77.2.1"
#define FLOWS 16
#define PER_FLOW 3

static int packet_socket(int type, unsigned short proto_be)
{
	int fd = socket(AF_PACKET, type, proto_be);
	CHECK(fd >= 0);
	return fd;
}

static struct sockaddr_ll ll_addr(int ifindex, unsigned short proto_be)
{
	struct sockaddr_ll a;

	memset(&a, 0, sizeof(a));
	a.sll_family = AF_PACKET;
	a.sll_ifindex = ifindex;
	a.sll_protocol = proto_be;
	return a;
}

static int bind_ll(int fd, int ifindex, unsigned short proto_be)
{
	struct sockaddr_ll a = ll_addr(ifindex, proto_be);

	return bind(fd, (struct sockaddr *)&a, sizeof(a));
}

/* Everything queued on fd now: a read that would wait ends it. */
static int drain(int fd, void (*each)(const unsigned char *, int, const struct sockaddr_ll *, void *), void *ctx)
{
	unsigned char buf[2048];
	int n = 0;

	for (;;) {
		struct sockaddr_ll from;
		socklen_t alen = sizeof(from);
		ssize_t len = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
		if (len < 0) {
			CHECK_EQ(errno, EAGAIN);
			return n;
		}
		CHECK_EQ(alen, sizeof(from));
		if (each)
			each(buf, (int)len, &from, ctx);
		n++;
	}
}

/* A user without CAP_NET_RAW gets EPERM for every type. */
static void test_no_capability(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		utest_failures = 0;
		if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
			_exit(100);
		CHECK_ERR(socket(AF_PACKET, SOCK_RAW, ETH_P_ALL_BE), EPERM);
		CHECK_ERR(socket(AF_PACKET, SOCK_DGRAM, 0), EPERM);
		CHECK_ERR(socket(AF_PACKET, SOCK_PACKET, 0), EPERM);
		_exit(utest_result());
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void test_errors(void)
{
	int lo = (int)if_nametoindex("lo");
	int raw = packet_socket(SOCK_RAW, 0);
	int dgram = packet_socket(SOCK_DGRAM, 0);
	int spkt = packet_socket(SOCK_PACKET, 0);
	struct sockaddr_ll a = ll_addr(lo, ETH_P_ALL_BE);
	struct sockaddr_storage ss;
	socklen_t sl = sizeof(ss);
	int v;

	CHECK_ERR(socket(AF_PACKET, SOCK_STREAM, 0), ESOCKTNOSUPPORT);
	CHECK_ERR(socket(AF_PACKET, SOCK_SEQPACKET, 0), ESOCKTNOSUPPORT);

	/* Binding: length, family, index. */
	CHECK_ERR(bind(raw, (struct sockaddr *)&a, sizeof(a) - 1), EINVAL);
	a.sll_family = AF_INET;
	CHECK_ERR(bind(raw, (struct sockaddr *)&a, sizeof(a)), EINVAL);
	a = ll_addr(99999, ETH_P_ALL_BE);
	CHECK_ERR(bind(raw, (struct sockaddr *)&a, sizeof(a)), ENODEV);
	struct sockaddr sa = {.sa_family = AF_PACKET};
	strcpy(sa.sa_data, "lo");
	CHECK_ERR(bind(spkt, &sa, sizeof(sa) - 1), EINVAL);
	strcpy(sa.sa_data, "nosuchdev");
	CHECK_ERR(bind(spkt, &sa, sizeof(sa)), ENODEV);
	strcpy(sa.sa_data, "lo");
	CHECK_EQ(bind(spkt, &sa, sizeof(sa)), 0);

	/* Names: no peer; an unbound socket has index 0 and no address. */
	CHECK_ERR(getpeername(raw, (struct sockaddr *)&ss, &sl), EOPNOTSUPP);
	sl = sizeof(ss);
	CHECK_EQ(getsockname(raw, (struct sockaddr *)&ss, &sl), 0);
	CHECK_EQ(sl, 12);
	CHECK_EQ(((struct sockaddr_ll *)&ss)->sll_ifindex, 0);
	/* Bound to loopback: its 6-byte address and type 772. */
	CHECK_EQ(bind_ll(raw, lo, ETH_P_ALL_BE), 0);
	CHECK_EQ(bind_ll(raw, lo, ETH_P_ALL_BE), 0);
	sl = sizeof(ss);
	CHECK_EQ(getsockname(raw, (struct sockaddr *)&ss, &sl), 0);
	CHECK_EQ(sl, 18);
	CHECK_EQ(((struct sockaddr_ll *)&ss)->sll_ifindex, lo);
	CHECK_EQ(((struct sockaddr_ll *)&ss)->sll_hatype, 772);
	CHECK_EQ(((struct sockaddr_ll *)&ss)->sll_protocol, ETH_P_ALL_BE);
	sl = sizeof(ss);
	CHECK_EQ(getsockname(spkt, (struct sockaddr *)&ss, &sl), 0);
	CHECK_EQ(sl, 16);
	CHECK(strcmp(((struct sockaddr *)&ss)->sa_data, "lo") == 0);

	/* Ioctls: queue sizes answer, unknown requests do not. */
	CHECK_EQ(ioctl(raw, TIOCINQ, &v), 0);
	CHECK_EQ(ioctl(raw, TIOCOUTQ, &v), 0);
	CHECK_ERR(ioctl(raw, 0x1234, &v), ENOTTY);

	/* Sending: nowhere to send without a device, a short address. */
	char frame[64] = {0};
	CHECK_ERR(send(dgram, frame, sizeof(frame), 0), ENXIO);
	a = ll_addr(lo, ETH_P_IP_BE);
	CHECK_ERR(sendto(raw, frame, sizeof(frame), 0, (struct sockaddr *)&a, 19), EINVAL);
	a.sll_halen = 9;
	CHECK_ERR(sendto(dgram, frame, sizeof(frame), 0, (struct sockaddr *)&a, sizeof(a)), EINVAL);
	CHECK_ERR(sendto(spkt, frame, sizeof(frame), 0, NULL, 0), ENOTCONN);

	/* Options. */
	struct {
		int fd, opt, val, len, err;
	} set_cases[] = {
		{raw, PACKET_VNET_HDR_SZ, 20, 4, EINVAL},
		{raw, PACKET_VNET_HDR_SZ, 12, 4, 0},
		{raw, PACKET_VNET_HDR_SZ, 0, 4, 0},
		{dgram, PACKET_VNET_HDR, 1, 4, EINVAL},
		{dgram, PACKET_VNET_HDR_SZ, 10, 4, EINVAL},
		{raw, PACKET_VERSION, 3, 4, EINVAL},
		{raw, PACKET_VERSION, TPACKET_V2, 2, EINVAL},
		{raw, PACKET_RESERVE, -1, 4, EINVAL},
		{raw, PACKET_IGNORE_OUTGOING, 2, 4, EINVAL},
		{raw, 99, 0, 4, ENOPROTOOPT},
		{raw, PACKET_AUXDATA, 1, 4, 0},
		{raw, PACKET_ORIGDEV, 1, 8, 0},
	};
	for (unsigned int i = 0; i < sizeof(set_cases) / sizeof(set_cases[0]); i++) {
		long long val[2] = {set_cases[i].val, 0};
#define SET_CASE setsockopt(set_cases[i].fd, SOL_PACKET, set_cases[i].opt, val, (socklen_t)set_cases[i].len)
		if (set_cases[i].err)
			CHECK_ERR(SET_CASE, set_cases[i].err);
		else
			CHECK_EQ(SET_CASE, 0);
#undef SET_CASE
	}
	/* The old form has no options of its own. */
	CHECK_ERR(setsockopt(spkt, SOL_PACKET, PACKET_AUXDATA, &v, sizeof(v)), EOPNOTSUPP);
	socklen_t ol = sizeof(v);
	v = TPACKET_V3;
	CHECK_EQ(getsockopt(raw, SOL_PACKET, PACKET_HDRLEN, &v, &ol), 0);
	CHECK_EQ(v, 48);
	ol = sizeof(v);
	v = 9;
	CHECK_ERR(getsockopt(raw, SOL_PACKET, PACKET_HDRLEN, &v, &ol), EINVAL);
	ol = sizeof(v);
	CHECK_EQ(getsockopt(raw, SOL_PACKET, PACKET_AUXDATA, &v, &ol), 0);
	CHECK_EQ(v, 1);
	CHECK_ERR(getsockopt(raw, SOL_PACKET, PACKET_ROLLOVER_STATS, &v, &ol), EINVAL);

	/* Memberships: 15 bytes are short; an address longer than the
	 * device's is refused; adding twice needs two drops. */
	struct packet_mreq mr = {.mr_ifindex = lo, .mr_type = PACKET_MR_PROMISC};
	CHECK_ERR(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, 15), EINVAL);
	mr.mr_alen = 9;
	CHECK_ERR(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), EINVAL);
	mr.mr_alen = 0;
	mr.mr_ifindex = 99999;
	CHECK_ERR(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), ENODEV);
	mr.mr_ifindex = lo;
	CHECK_EQ(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK_EQ(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK_EQ(setsockopt(raw, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK_EQ(setsockopt(raw, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK_EQ(setsockopt(raw, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);

	close(raw);
	close(dgram);
	close(spkt);
}

struct seen {
	int outgoing, host, ifindex_ok, udp_ok;
	int ifindex;
};

static void count_lo(const unsigned char *buf, int len, const struct sockaddr_ll *from, void *ctx)
{
	struct seen *s = ctx;

	if (from->sll_pkttype == PACKET_OUTGOING)
		s->outgoing++;
	else if (from->sll_pkttype == PACKET_HOST)
		s->host++;
	if (from->sll_ifindex == s->ifindex && from->sll_halen == 6 && from->sll_hatype == 772)
		s->ifindex_ok++;
	/* Ethernet header, then IPv4 carrying UDP to port 7777. */
	if (len >= 14 + 28 && buf[12] == 0x08 && buf[13] == 0x00 && buf[14 + 9] == 17 && buf[14 + 22] == 0x1e &&
	    buf[14 + 23] == 0x61)
		s->udp_ok++;
}

/* A datagram to 127.0.0.1 passes loopback twice: out and back in. */
static void test_loopback(void)
{
	int lo = (int)if_nametoindex("lo");
	int raw = packet_socket(SOCK_RAW, 0);
	int dgram = packet_socket(SOCK_DGRAM, ETH_P_ALL_BE);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(7777), .sin_addr.s_addr = htonl(0x7f000001)};
	struct seen s = {.ifindex = lo};
	struct tpacket_stats st;
	socklen_t sl = sizeof(st);

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	/* A listener, so that no port-unreachable error joins the frames. */
	int listener = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_EQ(bind(listener, (struct sockaddr *)&to, sizeof(to)), 0);
	CHECK_EQ(bind_ll(raw, lo, ETH_P_ALL_BE), 0);
	CHECK_EQ(sendto(u, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to)), 5);
	CHECK_EQ(drain(raw, count_lo, &s), 2);
	CHECK_EQ(s.outgoing, 1);
	CHECK_EQ(s.host, 1);
	CHECK_EQ(s.ifindex_ok, 2);
	CHECK_EQ(s.udp_ok, 2);
	CHECK_EQ(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl), 0);
	CHECK_EQ(st.tp_packets, 2);
	CHECK_EQ(st.tp_drops, 0);
	CHECK_EQ(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl), 0);
	CHECK_EQ(st.tp_packets, 0);

	/* A receive buffer of its minimum holds a few frames; the rest are
	 * counted as drops, and every frame as a packet. */
	int tiny = packet_socket(SOCK_RAW, 0);
	int one = 1;
	CHECK_EQ(setsockopt(tiny, SOL_SOCKET, SO_RCVBUF, &one, sizeof(one)), 0);
	CHECK_EQ(bind_ll(tiny, lo, ETH_P_ALL_BE), 0);
	for (int i = 0; i < 20; i++)
		CHECK_EQ(sendto(u, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to)), 5);
	int queued = drain(tiny, NULL, NULL);
	CHECK(queued > 0 && queued < 40);
	CHECK_EQ(getsockopt(tiny, SOL_PACKET, PACKET_STATISTICS, &st, &sl), 0);
	CHECK_EQ(st.tp_drops, 40 - queued);
	CHECK_EQ(st.tp_packets, 40);
	close(tiny);
	drain(raw, NULL, NULL);
	drain(dgram, NULL, NULL);
	CHECK_EQ(sendto(u, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to)), 5);

	/* The datagram socket of every device sees both copies from the IP
	 * header; a short read is truncated, MSG_TRUNC gives the length. */
	unsigned char buf[8];
	ssize_t n = recv(dgram, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK_EQ(n, 8);
	CHECK_EQ(buf[0], 0x45);
	n = recv(dgram, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
	CHECK_EQ(n, 33);
	drain(raw, NULL, NULL);

	/* A frame sent on loopback by the raw socket comes back in, and the
	 * socket that sent it does not see its own outgoing copy. */
	unsigned char frame[60] = {0};
	frame[12] = 0x88;
	frame[13] = 0xb5;
	memcpy(frame + 14, "packet-socket", 13);
	struct sockaddr_ll a = ll_addr(lo, htons(0x88b5));
	CHECK_EQ(sendto(raw, frame, sizeof(frame), 0, (struct sockaddr *)&a, sizeof(a)), (ssize_t)sizeof(frame));
	struct sockaddr_ll from;
	socklen_t alen = sizeof(from);
	unsigned char in[128];
	n = recvfrom(raw, in, sizeof(in), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
	CHECK_EQ(n, (ssize_t)sizeof(frame));
	CHECK_EQ(from.sll_pkttype, PACKET_HOST);
	CHECK_EQ(from.sll_protocol, htons(0x88b5));
	CHECK(n > 27 && memcmp(in + 14, "packet-socket", 13) == 0);
	CHECK_EQ(drain(raw, NULL, NULL), 0);

	close(raw);
	close(dgram);
	close(u);
	close(listener);
}

/* The sum over processors of column col of /proc/net/stat/rt_cache. */
static long long rt_cache_stat(int col)
{
	static char buf[8192];
	long long sum = 0;

	CHECK(utest_read_file("/proc/net/stat/rt_cache", buf, sizeof(buf)) > 0);
	for (char *line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
		char *p = line + 1;
		for (int i = 0; i < col; i++)
			strtoull(p, &p, 16);
		sum += (long long)strtoull(p, NULL, 16);
	}
	return sum;
}

#define IN_MARTIAN_DST 6
#define IN_MARTIAN_SRC 7

/* An IPv4 frame a packet socket sends on lo arrives without a route and
 * takes the whole input path: IPv4 counts it, and its input route lets
 * 127.0.0.1 in as destination only with route_localnet, and as source
 * (our own address) only with accept_local too. */
static void test_lo_ipv4(void)
{
	static const struct {
		const char *what, *localnet, *accept_local;
		int delivered, martian_dst, martian_src;
	} cases[] = {
		{"loopback destination", "0", "0", 0, 1, 0},
		{"own source", "1", "0", 0, 0, 1},
		{"both allowed", "1", "1", 1, 0, 0},
	};
	int lo = (int)if_nametoindex("lo");
	int raw = packet_socket(SOCK_RAW, 0);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(7778), .sin_addr.s_addr = htonl(0x7f000001)};
	struct sockaddr_ll to = ll_addr(lo, ETH_P_IP_BE);
	unsigned char udp[8 + 8] = {0, 9, 0x1e, 0x62, 0, 16, 0, 0, 'l', 'o', '-', 'f', 'r', 'a', 'm', 'e'};
	unsigned char frame[64], in[32];

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(bind(u, (struct sockaddr *)&at, sizeof(at)), 0);
	int n = ipv4_lo_frame(frame, at.sin_addr.s_addr, at.sin_addr.s_addr, IPPROTO_UDP, 1, 0, udp, sizeof(udp));
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/route_localnet", cases[i].localnet), 0);
		CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/accept_local", cases[i].accept_local), 0);
		long long rx = net_stat_of("/proc/net/snmp", "Ip", "InReceives"), dst = rt_cache_stat(IN_MARTIAN_DST),
			  src = rt_cache_stat(IN_MARTIAN_SRC);
		CHECK_EQ(sendto(raw, frame, n, 0, (struct sockaddr *)&to, sizeof(to)), n);
		struct pollfd pfd = {u, POLLIN, 0};
		CHECK_EQ(poll(&pfd, 1, cases[i].delivered ? 2000 : 200), cases[i].delivered);
		if (cases[i].delivered) {
			CHECK_EQ(recv(u, in, sizeof(in), MSG_DONTWAIT), 8);
			CHECK(memcmp(in, "lo-frame", 8) == 0);
		}
		rx = net_stat_of("/proc/net/snmp", "Ip", "InReceives") - rx;
		dst = rt_cache_stat(IN_MARTIAN_DST) - dst;
		src = rt_cache_stat(IN_MARTIAN_SRC) - src;
		if (rx != 1 || dst != cases[i].martian_dst || src != cases[i].martian_src)
			fprintf(stderr, "lo_ipv4: %s\n", cases[i].what);
		CHECK_EQ(rx, 1);
		CHECK_EQ(dst, cases[i].martian_dst);
		CHECK_EQ(src, cases[i].martian_src);
	}
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/route_localnet", "0"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/accept_local", "0"), 0);
	close(raw);
	close(u);
}


struct vlan_seen {
	int pkttype;
	unsigned short proto;
	unsigned char data[16];
	struct tpacket_auxdata aux;
	int have_aux;
};

/* One datagram read with its address and auxiliary data. */
static int recv_aux(int fd, struct vlan_seen *v)
{
	union {
		char buf[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
		struct cmsghdr align;
	} ctl;
	struct sockaddr_ll from;
	struct iovec iov = {.iov_base = v->data, .iov_len = sizeof(v->data)};
	struct msghdr m = {.msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &iov, .msg_iovlen = 1,
			   .msg_control = ctl.buf, .msg_controllen = sizeof(ctl.buf)};

	memset(v, 0, sizeof(*v));
	if (recvmsg(fd, &m, MSG_DONTWAIT) < 0)
		return -1;
	v->pkttype = from.sll_pkttype;
	v->proto = ntohs(from.sll_protocol);
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
		if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
			memcpy(&v->aux, CMSG_DATA(c), sizeof(v->aux));
			v->have_aux = 1;
		}
	return 0;
}

/* A frame with two stacked 802.1Q tags sent on loopback: a datagram socket
 * reports the protocol behind the tags in the frame and the outer of them
 * in its auxiliary data. Loopback is no Ethernet device, so what it sends
 * has its network header right after the link header, tags included. On
 * the way in the device core takes the outer tag out and, with no VLAN
 * device for it, treats the frame as another host's: the inner tag is the
 * one left in the frame. */
static void test_vlan(void)
{
	int lo = (int)if_nametoindex("lo");
	int raw = packet_socket(SOCK_RAW, 0);
	int dg = packet_socket(SOCK_DGRAM, 0);
	int one = 1;
	unsigned char frame[60] = {0};
	static const unsigned char tags[] = {0x81, 0x00, 0x01, 0x23, 0x81, 0x00, 0x04, 0x56, 0x88, 0xb5};
	struct {
		int pkttype;
		unsigned short tci;
		unsigned int len;
		const unsigned char *data;
	} want[] = {
		{PACKET_OUTGOING, 0x0123, 60 - 14, tags + 2},
		{PACKET_OTHERHOST, 0x0456, 60 - 18, tags + 6},
	};

	memcpy(frame + 12, tags, sizeof(tags));
	memcpy(frame + 22, "vlan-tagged", 11);
	CHECK_EQ(setsockopt(dg, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)), 0);
	CHECK_EQ(bind_ll(dg, lo, ETH_P_ALL_BE), 0);
	struct sockaddr_ll a = ll_addr(lo, htons(0x8100));
	CHECK_EQ(sendto(raw, frame, sizeof(frame), 0, (struct sockaddr *)&a, sizeof(a)), (ssize_t)sizeof(frame));

	for (unsigned int i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		struct vlan_seen v;

		CHECK_EQ(recv_aux(dg, &v), 0);
		CHECK_EQ(v.pkttype, want[i].pkttype);
		CHECK_EQ(v.proto, 0x88b5);
		CHECK(v.have_aux);
		CHECK_EQ(v.aux.tp_status, TP_STATUS_USER | TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID);
		CHECK_EQ(v.aux.tp_vlan_tci, want[i].tci);
		CHECK_EQ(v.aux.tp_vlan_tpid, 0x8100);
		CHECK_EQ(v.aux.tp_len, want[i].len);
		CHECK(memcmp(v.data, want[i].data, 4) == 0);
	}
	struct vlan_seen v;
	CHECK_EQ(recv_aux(dg, &v), -1);
	close(raw);
	close(dg);
}

/* A load-balancing group with rollover over two members, one of them with
 * the smallest receive buffer: once that one is short of room its share
 * goes to the other, no frame is lost, and its rollover count says so. */
static void test_rollover(void)
{
	int lo = (int)if_nametoindex("lo");
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(7780), .sin_addr.s_addr = htonl(0x7f000001)};
	int listener = socket(AF_INET, SOCK_DGRAM, 0);
	int m[2], one = 1;
	int fo = 11 | (PACKET_FANOUT_LB | PACKET_FANOUT_FLAG_ROLLOVER) << 16;

	CHECK_EQ(bind(listener, (struct sockaddr *)&to, sizeof(to)), 0);
	for (int i = 0; i < 2; i++) {
		m[i] = packet_socket(SOCK_RAW, 0);
		CHECK_EQ(bind_ll(m[i], lo, ETH_P_ALL_BE), 0);
		CHECK_EQ(setsockopt(m[i], SOL_PACKET, PACKET_FANOUT, &fo, sizeof(fo)), 0);
	}
	CHECK_EQ(setsockopt(m[0], SOL_SOCKET, SO_RCVBUF, &one, sizeof(one)), 0);
	struct tpacket_rollover_stats rs;
	socklen_t rl = sizeof(rs);
	CHECK_EQ(getsockopt(m[0], SOL_PACKET, PACKET_ROLLOVER_STATS, &rs, &rl), 0);
	CHECK_EQ(rl, sizeof(rs));
	CHECK_EQ(rs.tp_all, 0);

	for (int i = 0; i < 20; i++)
		CHECK_EQ(sendto(u, "roll", 4, 0, (struct sockaddr *)&to, sizeof(to)), 4);
	int got0 = drain(m[0], NULL, NULL), got1 = drain(m[1], NULL, NULL);
	CHECK_EQ(got0 + got1, 40);
	CHECK(got1 > 20);
	rl = sizeof(rs);
	CHECK_EQ(getsockopt(m[0], SOL_PACKET, PACKET_ROLLOVER_STATS, &rs, &rl), 0);
	CHECK(rs.tp_all > 0);
	CHECK_EQ(rs.tp_failed, 0);
	struct tpacket_stats st;
	socklen_t sl = sizeof(st);
	CHECK_EQ(getsockopt(m[0], SOL_PACKET, PACKET_STATISTICS, &st, &sl), 0);
	CHECK_EQ(st.tp_drops, 0);
	close(m[0]);
	close(m[1]);
	close(u);
	close(listener);
}

/* Counts fragments and whole datagrams of the IPv4 identification in
 * ctx[0]: ctx[1] whole ones of the full length, ctx[2] fragments. */
static void count_defrag(const unsigned char *buf, int len, const struct sockaddr_ll *from, void *ctx)
{
	int *c = ctx;
	(void)from;
	if (len < 20 || buf[9] != IPPROTO_UDP || (buf[4] << 8 | buf[5]) != c[0])
		return;
	int frag = (buf[6] & 0x3f) || buf[7];
	if (frag)
		c[2]++;
	else if (len == 20 + 24 && (buf[2] << 8 | buf[3]) == 20 + 24)
		c[1]++;
}

/* A fanout group with the defragment flag gets an IPv4 datagram sent in
 * two fragments once, reassembled; a group without it gets both pieces.
 * Both groups skip what this host sends, so each sees only lo's input. */
static void test_fanout_defrag(void)
{
	int lo = (int)if_nametoindex("lo");
	int groups[2];
	const int flags[2] = {PACKET_FANOUT_FLAG_DEFRAG, 0};
	for (int i = 0; i < 2; i++) {
		groups[i] = packet_socket(SOCK_DGRAM, ETH_P_IP_BE);
		CHECK_EQ(bind_ll(groups[i], lo, ETH_P_IP_BE), 0);
		int fo = (21 + i) | (PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_IGNORE_OUTGOING | flags[i]) << 16;
		CHECK_EQ(setsockopt(groups[i], SOL_PACKET, PACKET_FANOUT, &fo, sizeof(fo)), 0);
	}

	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP), on = 1;
	CHECK(raw >= 0);
	CHECK_EQ(setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)), 0);
	/* 8 bytes of UDP header and 16 of data: 16 bytes, then 8 at 16. */
	unsigned char dgram[24] = {0x1f, 0x90, 0x1f, 0x91, 0, 24, 0, 0, 'w', 'h', 'o', 'l', 'e', ' ', 'd', 'a',
				   't', 'a', 'g', 'r', 'a', 'm', '!', '!'};
	const unsigned short id = 0x4d2e;
	const struct {
		int off, len, mf;
	} pieces[] = {{0, 16, 1}, {16, 8, 0}};
	for (unsigned int i = 0; i < sizeof(pieces) / sizeof(pieces[0]); i++) {
		unsigned char pkt[20 + 16] = {0};
		pkt[0] = 0x45;
		pkt[2] = 0;
		pkt[3] = (unsigned char)(20 + pieces[i].len);
		pkt[4] = id >> 8;
		pkt[5] = id & 0xff;
		unsigned short fo = (unsigned short)((pieces[i].off >> 3) | (pieces[i].mf ? 0x2000 : 0));
		pkt[6] = fo >> 8;
		pkt[7] = fo & 0xff;
		pkt[8] = 64;
		pkt[9] = IPPROTO_UDP;
		unsigned int lo_addr = htonl(0x7f000001);
		memcpy(pkt + 12, &lo_addr, 4);
		memcpy(pkt + 16, &lo_addr, 4);
		memcpy(pkt + 20, dgram + pieces[i].off, pieces[i].len);
		struct sockaddr_in to = {.sin_family = AF_INET, .sin_addr.s_addr = lo_addr};
		CHECK_EQ(sendto(raw, pkt, 20 + pieces[i].len, 0, (struct sockaddr *)&to, sizeof(to)),
			 20 + pieces[i].len);
	}
	int whole[3] = {id, 0, 0}, pieces_seen[3] = {id, 0, 0};
	drain(groups[0], count_defrag, whole);
	drain(groups[1], count_defrag, pieces_seen);
	CHECK_EQ(whole[1], 1);
	CHECK_EQ(whole[2], 0);
	CHECK_EQ(pieces_seen[1], 0);
	CHECK_EQ(pieces_seen[2], 2);
	close(raw);
	close(groups[0]);
	close(groups[1]);
}

/* A raw socket with a virtio-net header: a read shorter than the header
 * is refused (and loses its packet), a read gets the header first and
 * counts it; a send gives the header first, whose sizes are checked. */
static void test_vnet(void)
{
	int lo = (int)if_nametoindex("lo");
	int s = packet_socket(SOCK_RAW, 0);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(7781), .sin_addr.s_addr = htonl(0x7f000001)};
	int listener = socket(AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	unsigned char buf[128];

	CHECK_EQ(bind(listener, (struct sockaddr *)&to, sizeof(to)), 0);
	CHECK_EQ(setsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)), 0);
	CHECK_EQ(bind_ll(s, lo, ETH_P_ALL_BE), 0);
	CHECK_EQ(sendto(u, "vnet", 4, 0, (struct sockaddr *)&to, sizeof(to)), 4);
	CHECK_ERR(recv(s, buf, 9, MSG_DONTWAIT), EINVAL);
	struct virtio_net_hdr h;
	CHECK_EQ(recv(s, buf, sizeof(buf), MSG_DONTWAIT), 10 + 14 + 20 + 8 + 4);
	memcpy(&h, buf, sizeof(h));
	CHECK_EQ(h.gso_type, VIRTIO_NET_HDR_GSO_NONE);
	CHECK_EQ(h.gso_size, 0);
	CHECK_EQ(h.hdr_len, 0);
	CHECK(memcmp(buf + 10 + 14 + 28, "vnet", 4) == 0);
	/* Loopback leaves UDP's checksum to finish: it starts at UDP, 14 +
	 * 20 bytes in, and is 6 bytes into it. */
	CHECK_EQ(h.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
	CHECK_EQ(h.csum_start, 34);
	CHECK_EQ(h.csum_offset, 6);
	CHECK_EQ(recv(s, buf, sizeof(buf), MSG_DONTWAIT), -1);

	/* Sending: the header, then the frame. */
	unsigned char msg[10 + 60] = {0};
	msg[10 + 12] = 0x88;
	msg[10 + 13] = 0xb5;
	struct sockaddr_ll a = ll_addr(lo, htons(0x88b5));
	struct {
		struct virtio_net_hdr h;
		size_t len;
		int err;
	} cases[] = {
		{{0}, sizeof(msg), 0},
		{{0}, 9, EINVAL},
		{{.hdr_len = 61}, sizeof(msg), EINVAL},
		/* A checksum past the headers' end makes them longer: 52
		 * bytes, which a 50-byte frame does not hold. */
		{{.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM, .hdr_len = 14, .csum_start = 34, .csum_offset = 16}, sizeof(msg), 0},
		{{.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM, .hdr_len = 14, .csum_start = 34, .csum_offset = 16}, 10 + 50,
		 EINVAL},
		{{.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4, .gso_size = 8}, sizeof(msg), EINVAL},
		{{.gso_type = 9, .gso_size = 8}, sizeof(msg), EINVAL},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memcpy(msg, &cases[i].h, sizeof(cases[i].h));
		errno = 0;
		ssize_t n = sendto(s, msg, cases[i].len, 0, (struct sockaddr *)&a, sizeof(a));
		if (cases[i].err ? n != -1 || errno != cases[i].err : n != (ssize_t)cases[i].len) {
			fprintf(stderr, "vnet send case %u: %zd errno %d\n", i, n, errno);
			utest_failures++;
		}
	}
	close(s);
	close(u);
	close(listener);
}

/* ---- rings ---- */

static int set_ring(int fd, int opt, unsigned int bsize, unsigned int bnr, unsigned int fsize, unsigned int fnr,
		    unsigned int tov, unsigned int priv)
{
	struct tpacket_req3 r = {.tp_block_size = bsize, .tp_block_nr = bnr, .tp_frame_size = fsize,
				 .tp_frame_nr = fnr, .tp_retire_blk_tov = tov, .tp_sizeof_priv = priv};

	return setsockopt(fd, SOL_PACKET, opt, &r, sizeof(r));
}

static void set_version(int fd, int v) { CHECK_EQ(setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof(v)), 0); }

/* Which requests are refused, and what a ring forbids while it exists. */
static void test_ring_setup(void)
{
	struct {
		int version;
		unsigned int bsize, bnr, fsize, fnr, priv;
		int err;
	} cases[] = {
		{TPACKET_V2, 4096, 4, 2048, 8, 0, 0},
		{TPACKET_V2, 4096, 4, 2048, 7, 0, EINVAL},
		{TPACKET_V2, 4096, 4, 2056, 4, 0, EINVAL},
		{TPACKET_V2, 4096, 4, 48, 340, 0, EINVAL},
		{TPACKET_V2, 4000, 4, 2000, 8, 0, EINVAL},
		{TPACKET_V2, 0, 0, 2048, 8, 0, EINVAL},
		{TPACKET_V3, 4096, 2, 4096, 2, 4000, EINVAL},
		{TPACKET_V3, 4096, 2, 4096, 2, 3900, 0},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = packet_socket(SOCK_RAW, 0);

		set_version(fd, cases[i].version);
		errno = 0;
		int r = set_ring(fd, PACKET_RX_RING, cases[i].bsize, cases[i].bnr, cases[i].fsize, cases[i].fnr, 0,
				 cases[i].priv);
		if (cases[i].err ? r != -1 || errno != cases[i].err : r != 0) {
			fprintf(stderr, "ring case %u: %d errno %d\n", i, r, errno);
			utest_failures++;
		}
		close(fd);
	}

	int fd = packet_socket(SOCK_RAW, 0);
	set_version(fd, TPACKET_V2);
	CHECK_EQ(set_ring(fd, PACKET_RX_RING, 4096, 2, 2048, 4, 0, 0), 0);
	CHECK_EQ(set_ring(fd, PACKET_TX_RING, 8192, 1, 2048, 4, 0, 0), 0);
	CHECK_ERR(set_ring(fd, PACKET_RX_RING, 4096, 2, 2048, 4, 0, 0), EBUSY);
	int v = TPACKET_V3;
	CHECK_ERR(setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof(v)), EBUSY);
	v = 1;
	CHECK_EQ(setsockopt(fd, SOL_PACKET, PACKET_TX_HAS_OFF, &v, sizeof(v)), 0);
	socklen_t ol = sizeof(v);
	CHECK_EQ(getsockopt(fd, SOL_PACKET, PACKET_TX_HAS_OFF, &v, &ol), 0);
	CHECK_EQ(v, 0);
	/* One mapping of both rings, the receive ring first. */
	CHECK(mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
	CHECK_EQ(errno, EINVAL);
	CHECK(mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096) == MAP_FAILED);
	void *m = mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(m != MAP_FAILED);
	CHECK_ERR(set_ring(fd, PACKET_RX_RING, 0, 0, 0, 0, 0, 0), EBUSY);
	munmap(m, 16384);
	CHECK_EQ(set_ring(fd, PACKET_RX_RING, 0, 0, 0, 0, 0, 0), 0);
	close(fd);
}

/* The status of a block once the kernel has handed it over, or the
 * kernel's status if that takes more than five seconds. */
static uint32_t wait_block_user(struct tpacket_block_desc *b)
{
	volatile uint32_t *status = &b->hdr.bh1.block_status;

	for (int wait = 0; wait < 500 && !(*status & TP_STATUS_USER); wait++)
		usleep(10 * 1000);
	return *status;
}

/* A datagram on loopback makes two frames (out and in) in block 0 of a
 * version-3 ring with a 20 ms block time-out: the timer hands that block
 * over partly filled; the next block, still empty, stays the kernel's. */
static void test_v3_retire(void)
{
	int lo = (int)if_nametoindex("lo");
	int fd = packet_socket(SOCK_RAW, 0);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(7778), .sin_addr.s_addr = htonl(0x7f000001)};
	int listener = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK_EQ(bind(listener, (struct sockaddr *)&to, sizeof(to)), 0);
	unsigned char *ring = MAP_FAILED;
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	struct tpacket_block_desc *b0 = NULL, *b1 = NULL;
	/* A host stalled for the time-out between the two frames retires
	 * the block with the first alone: such a try is made again on a new
	 * ring, and the case is judged on one that held both. */
	for (int attempt = 0; attempt < 10; attempt++) {
		if (attempt) {
			munmap(ring, 4 * 4096);
			close(fd);
			fd = packet_socket(SOCK_RAW, 0);
			pfd.fd = fd;
		}
		set_version(fd, TPACKET_V3);
		CHECK_EQ(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8, 20, 16), 0);
		ring = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		CHECK(ring != MAP_FAILED);
		if (ring == MAP_FAILED)
			return;
		CHECK_EQ(bind_ll(fd, lo, ETH_P_ALL_BE), 0);
		CHECK_EQ(sendto(u, "v3", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
		CHECK_EQ(poll(&pfd, 1, 5000), 1);
		b0 = (struct tpacket_block_desc *)ring;
		b1 = (struct tpacket_block_desc *)(ring + 4096);
		if (b0->hdr.bh1.num_pkts == 2)
			break;
		/* The listener's copy of the try goes with it. */
		char drop[4];
		while (recv(listener, drop, sizeof(drop), MSG_DONTWAIT) > 0)
			;
	}
	CHECK_EQ(b0->hdr.bh1.block_status, TP_STATUS_USER | TP_STATUS_BLK_TMO);
	CHECK_EQ(b0->hdr.bh1.num_pkts, 2);
	CHECK_EQ(b0->hdr.bh1.seq_num, 1);
	CHECK_EQ(b0->version, TPACKET_V3);
	CHECK_EQ(b0->offset_to_priv, 48);
	CHECK_EQ(b0->hdr.bh1.offset_to_first_pkt, 48 + 16);

	/* The records: Ethernet, IPv4, UDP with 2 bytes; link header at 82. */
	struct tpacket3_hdr *p = (struct tpacket3_hdr *)(ring + b0->hdr.bh1.offset_to_first_pkt);
	int outgoing = 0;
	for (unsigned int i = 0; i < b0->hdr.bh1.num_pkts; i++) {
		struct sockaddr_ll *sll = (struct sockaddr_ll *)((unsigned char *)p + 48);

		CHECK_EQ(p->tp_len, 14 + 20 + 8 + 2);
		CHECK_EQ(p->tp_snaplen, 14 + 20 + 8 + 2);
		CHECK_EQ(p->tp_mac, 82);
		CHECK_EQ(p->tp_net, 96);
		CHECK(p->tp_status & TP_STATUS_USER);
		CHECK_EQ(sll->sll_ifindex, lo);
		outgoing += sll->sll_pkttype == PACKET_OUTGOING;
		if (i + 1 < b0->hdr.bh1.num_pkts) {
			CHECK_EQ(p->tp_next_offset, 128);
			p = (struct tpacket3_hdr *)((unsigned char *)p + p->tp_next_offset);
		} else {
			CHECK_EQ(p->tp_next_offset, 0);
		}
	}
	CHECK_EQ(outgoing, 1);
	b0->hdr.bh1.block_status = TP_STATUS_KERNEL;

	/* Quiet: the active block, empty, is never handed over. */
	usleep(100 * 1000);
	CHECK_EQ(b1->hdr.bh1.block_status, TP_STATUS_KERNEL);
	CHECK_EQ(poll(&pfd, 1, 0), 0);

	/* Traffic again lands in block 1, sequence 2. */
	CHECK_EQ(sendto(u, "v3", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_EQ(b1->hdr.bh1.block_status, TP_STATUS_USER | TP_STATUS_BLK_TMO);
	CHECK_EQ(b1->hdr.bh1.seq_num, 2);
	struct tpacket_stats_v3 st;
	socklen_t sl = sizeof(st);
	CHECK_EQ(getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl), 0);
	CHECK_EQ(sl, sizeof(st));
	CHECK_EQ(st.tp_packets, 4);
	CHECK_EQ(st.tp_drops, 0);
	munmap(ring, 4 * 4096);
	close(fd);

	/* Two blocks, both kept by the user: the ring freezes and drops
	 * until a block comes back, then receives into it. */
	fd = packet_socket(SOCK_RAW, 0);
	set_version(fd, TPACKET_V3);
	CHECK_EQ(set_ring(fd, PACKET_RX_RING, 4096, 2, 2048, 4, 20, 0), 0);
	ring = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(ring != MAP_FAILED);
	if (ring == MAP_FAILED)
		return;
	CHECK_EQ(bind_ll(fd, lo, ETH_P_ALL_BE), 0);
	b0 = (struct tpacket_block_desc *)ring;
	b1 = (struct tpacket_block_desc *)(ring + 4096);
	pfd.fd = fd;
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(sendto(u, "v3", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
		CHECK_EQ(wait_block_user(i ? b1 : b0), TP_STATUS_USER | TP_STATUS_BLK_TMO);
	}
	/* Delivery on loopback is done when the send returns: both frames
	 * dropped. The block given back then says drops happened, as long
	 * as the statistics were not read. */
	CHECK_EQ(sendto(u, "v3", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	b0->hdr.bh1.block_status = TP_STATUS_KERNEL;
	CHECK_EQ(sendto(u, "v3", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_EQ(wait_block_user(b0), TP_STATUS_USER | TP_STATUS_BLK_TMO | TP_STATUS_LOSING);
	CHECK_EQ(b0->hdr.bh1.seq_num, 3);
	CHECK_EQ(b0->hdr.bh1.num_pkts, 2);
	/* Handing block 0 over found block 1 still held: a second freeze. */
	sl = sizeof(st);
	CHECK_EQ(getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl), 0);
	CHECK_EQ(st.tp_freeze_q_cnt, 2);
	CHECK_EQ(st.tp_drops, 2);
	CHECK_EQ(st.tp_packets, 8);
	munmap(ring, 2 * 4096);
	close(fd);
	close(u);
	close(listener);
}

/* Blocks handed over because the next record does not fit: with a
 * 60-second time-out only fullness can close a block. A 44-byte frame
 * takes a 128-byte record (82 bytes to its link header); a record that
 * would end exactly at the block's end goes to the next block. */
static void test_v3_full(void)
{
	int lo = (int)if_nametoindex("lo");
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(7779), .sin_addr.s_addr = htonl(0x7f000001)};
	int listener = socket(AF_INET, SOCK_DGRAM, 0);
	struct {
		unsigned int priv, in_first;
	} cases[] = {
		{0, 31},  /* the 32nd record would pass the end */
		{72, 31}, /* the last record ends 8 bytes short of the end */
		{80, 30}, /* the 31st record would end exactly at the end */
	};

	CHECK_EQ(bind(listener, (struct sockaddr *)&to, sizeof(to)), 0);
	for (unsigned int c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		int fd = packet_socket(SOCK_RAW, 0);
		unsigned int first = 48 + cases[c].priv;

		set_version(fd, TPACKET_V3);
		CHECK_EQ(set_ring(fd, PACKET_RX_RING, 4096, 2, 2048, 4, 60000, cases[c].priv), 0);
		unsigned char *ring = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		CHECK(ring != MAP_FAILED);
		if (ring == MAP_FAILED)
			return;
		CHECK_EQ(bind_ll(fd, lo, ETH_P_ALL_BE), 0);
		struct tpacket_block_desc *b0 = (struct tpacket_block_desc *)ring;
		struct tpacket_block_desc *b1 = (struct tpacket_block_desc *)(ring + 4096);
		struct pollfd pfd = {.fd = fd, .events = POLLIN};

		/* Out and back in: two frames per datagram. */
		for (unsigned int i = 0; i < 16; i++)
			CHECK_EQ(sendto(u, "v3", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
		CHECK_EQ(poll(&pfd, 1, 0), 1);
		if (b0->hdr.bh1.block_status != TP_STATUS_USER || b0->hdr.bh1.num_pkts != cases[c].in_first ||
		    b0->hdr.bh1.blk_len != first + 128 * cases[c].in_first ||
		    b0->hdr.bh1.offset_to_first_pkt != first) {
			fprintf(stderr, "full case %u: status %#x, %u packets, length %u, first at %u\n", c,
				b0->hdr.bh1.block_status, b0->hdr.bh1.num_pkts, b0->hdr.bh1.blk_len,
				b0->hdr.bh1.offset_to_first_pkt);
			utest_failures++;
		}
		/* The records chain to the last, whose next offset is 0. */
		struct tpacket3_hdr *p = (struct tpacket3_hdr *)(ring + first);
		for (unsigned int i = 1; i < b0->hdr.bh1.num_pkts && i < cases[c].in_first; i++) {
			CHECK_EQ(p->tp_next_offset, 128);
			p = (struct tpacket3_hdr *)((unsigned char *)p + p->tp_next_offset);
		}
		CHECK_EQ(p->tp_next_offset, 0);
		/* The rest wait in block 1, still open and the kernel's. */
		CHECK_EQ(b1->hdr.bh1.block_status, TP_STATUS_KERNEL);
		CHECK_EQ(b1->hdr.bh1.seq_num, 2);
		CHECK_EQ(b1->hdr.bh1.num_pkts, 32 - cases[c].in_first);
		munmap(ring, 2 * 4096);
		close(fd);
	}
	close(u);
	close(listener);
}

/* ---- over a netkit pair ---- */

struct flows {
	int per_member[3][FLOWS];
	int raw_frames;
	int dgram_frames;
	int ring_frames;
	int udp;
};

static int udp_flow(const unsigned char *ip, int len)
{
	if (len < 28 || ip[0] != 0x45 || ip[9] != 17)
		return -1;
	int sport = ip[20] << 8 | ip[21];
	return sport >= 20000 && sport < 20000 + FLOWS ? sport - 20000 : -1;
}

static void peer_side(int to_host, int from_host)
{
	int nk0;
	int rx, fan[3];
	struct flows f;

	memset(&f, 0, sizeof(f));
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(ip_cmd("addr add " PEER_ADDR "/32 dev nk0"), 0);
	CHECK_EQ(ip_cmd("link set nk0 up"), 0);
	CHECK_EQ(ip_cmd("route add 10.77.1.0/24 dev nk0"), 0);
	nk0 = (int)if_nametoindex("nk0");

	rx = packet_socket(SOCK_DGRAM, 0);
	CHECK_EQ(bind_ll(rx, nk0, ETH_P_IP_BE), 0);
	int arp = packet_socket(SOCK_DGRAM, 0);
	CHECK_EQ(bind_ll(arp, nk0, htons(0x0806)), 0);
	/* Joining: a socket bound to no protocol cannot; the modes and flags
	 * of a group must match; a member cannot be bound again. */
	int unbound = packet_socket(SOCK_RAW, 0);
	int fo = 7 | PACKET_FANOUT_HASH << 16;
	CHECK_ERR(setsockopt(unbound, SOL_PACKET, PACKET_FANOUT, &fo, sizeof(fo)), EINVAL);
	for (int i = 0; i < 3; i++) {
		fan[i] = packet_socket(SOCK_DGRAM, 0);
		CHECK_EQ(bind_ll(fan[i], nk0, ETH_P_IP_BE), 0);
		CHECK_EQ(setsockopt(fan[i], SOL_PACKET, PACKET_FANOUT, &fo, sizeof(fo)), 0);
	}
	CHECK_ERR(setsockopt(fan[0], SOL_PACKET, PACKET_FANOUT, &fo, sizeof(fo)), EALREADY);
	CHECK_ERR(bind_ll(fan[0], nk0, ETH_P_ALL_BE), EINVAL);
	int other = packet_socket(SOCK_DGRAM, 0);
	CHECK_EQ(bind_ll(other, nk0, ETH_P_IP_BE), 0);
	int cpu = 7 | PACKET_FANOUT_CPU << 16;
	CHECK_ERR(setsockopt(other, SOL_PACKET, PACKET_FANOUT, &cpu, sizeof(cpu)), EINVAL);
	int roll = 8 | PACKET_FANOUT_ROLLOVER << 16 | PACKET_FANOUT_FLAG_ROLLOVER << 16;
	CHECK_ERR(setsockopt(other, SOL_PACKET, PACKET_FANOUT, &roll, sizeof(roll)), EINVAL);
	int ebpf = 9 | PACKET_FANOUT_EBPF << 16;
	CHECK_ERR(setsockopt(other, SOL_PACKET, PACKET_FANOUT, &ebpf, sizeof(ebpf)), EINVAL);
	struct fanout_args small = {.id = 10, .type_flags = PACKET_FANOUT_LB, .max_num_members = 1};
	CHECK_EQ(setsockopt(other, SOL_PACKET, PACKET_FANOUT, &small, sizeof(small)), 0);
	int third = packet_socket(SOCK_DGRAM, 0);
	CHECK_EQ(bind_ll(third, nk0, ETH_P_IP_BE), 0);
	CHECK_ERR(setsockopt(third, SOL_PACKET, PACKET_FANOUT, &small, sizeof(small)), ENOSPC);
	socklen_t ol = sizeof(fo);
	int got = 0;
	CHECK_EQ(getsockopt(fan[1], SOL_PACKET, PACKET_FANOUT, &got, &ol), 0);
	CHECK_EQ(got, fo);
	close(unbound);
	close(other);
	close(third);

	CHECK_EQ(write(to_host, "r", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'x');

	/* The frame the host's packet socket sent, and every datagram. */
	unsigned char buf[2048];
	struct sockaddr_ll from;
	socklen_t alen;
	for (;;) {
		alen = sizeof(from);
		ssize_t n = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
		if (n < 0)
			break;
		CHECK_EQ(from.sll_pkttype, PACKET_HOST);
		CHECK_EQ(from.sll_ifindex, nk0);
		if (n >= 24 && memcmp(buf + 20, "RAWF", 4) == 0)
			f.raw_frames++;
		else if (n >= 24 && memcmp(buf + 20, "DGRF", 4) == 0)
			f.dgram_frames++;
		else if (n >= 24 && memcmp(buf + 20, "TXR", 3) == 0 && buf[23] >= '0' && buf[23] <= '2')
			f.ring_frames |= 1 << (buf[23] - '0');
		else if (udp_flow(buf, (int)n) >= 0)
			f.udp++;
	}
	CHECK_EQ(f.raw_frames, 1);
	CHECK_EQ(f.dgram_frames, 1);
	CHECK_EQ(f.ring_frames, 7);
	CHECK_EQ(f.udp, FLOWS * PER_FLOW);

	int members_used = 0, total = 0;
	for (int m = 0; m < 3; m++) {
		int any = 0;
		for (;;) {
			ssize_t n = recv(fan[m], buf, sizeof(buf), MSG_DONTWAIT);
			if (n < 0)
				break;
			int fl = udp_flow(buf, (int)n);
			if (fl >= 0) {
				f.per_member[m][fl]++;
				total++;
				any = 1;
			}
		}
		members_used += any;
	}
	CHECK_EQ(total, FLOWS * PER_FLOW);
	CHECK(members_used >= 2);
	/* Each flow went whole to one member. */
	for (int fl = 0; fl < FLOWS; fl++) {
		int holders = 0;
		for (int m = 0; m < 3; m++)
			if (f.per_member[m][fl]) {
				holders++;
				CHECK_EQ(f.per_member[m][fl], PER_FLOW);
			}
		CHECK_EQ(holders, 1);
	}
	for (int i = 0; i < 3; i++)
		close(fan[i]);
	close(rx);

	/* arping's request: ARP over Ethernet and IPv4, asking for this
	 * side's address, sent to everyone. */
	alen = sizeof(from);
	ssize_t n = recvfrom(arp, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
	CHECK_EQ(n, 28);
	CHECK_EQ(from.sll_pkttype, PACKET_BROADCAST);
	CHECK_EQ(from.sll_protocol, htons(0x0806));
	if (n == 28) {
		unsigned char want_tip[4] = {10, 77, 2, 1}, want_sip[4] = {10, 77, 1, 1};

		CHECK_EQ(buf[7], 1);
		CHECK(memcmp(buf + 24, want_tip, 4) == 0);
		CHECK(memcmp(buf + 14, want_sip, 4) == 0);
	}
	close(arp);
}

struct tap {
	int outgoing;
	int ifindex;
	unsigned char peer_mac[6];
};

/* Netkit ends frame packets as Ethernet does: the IPv4 header follows
 * the 14-byte link header. */
static void count_outgoing(const unsigned char *buf, int len, const struct sockaddr_ll *from, void *ctx)
{
	struct tap *s = ctx;

	if (from->sll_pkttype == PACKET_OUTGOING && from->sll_ifindex == s->ifindex && len > 14 &&
	    udp_flow(buf + 14, len - 14) >= 0) {
		s->outgoing++;
		memcpy(s->peer_mac, buf, 6);
	}
}

static void test_netkit(void)
{
	struct nk_pair p;
	int nka, tap;

	nk_pair_start(&p, peer_side);
	CHECK_EQ(ip_cmd("addr add " HOST_ADDR "/24 dev nka"), 0);
	CHECK_EQ(ip_cmd("link set nka up"), 0);
	CHECK_EQ(ip_cmd("route add " PEER_ADDR "/32 dev nka"), 0);
	nka = (int)if_nametoindex("nka");
	tap = packet_socket(SOCK_RAW, 0);
	CHECK_EQ(bind_ll(tap, nka, ETH_P_ALL_BE), 0);
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 'r');

	/* Datagrams of FLOWS flows (source ports), PER_FLOW each. */
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(9)};
	inet_pton(AF_INET, PEER_ADDR, &to.sin_addr);
	for (int fl = 0; fl < FLOWS; fl++) {
		int u = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in me = {.sin_family = AF_INET, .sin_port = htons(20000 + fl)};
		CHECK_EQ(bind(u, (struct sockaddr *)&me, sizeof(me)), 0);
		for (int i = 0; i < PER_FLOW; i++)
			CHECK_EQ(sendto(u, "flow", 4, 0, (struct sockaddr *)&to, sizeof(to)), 4);
		close(u);
	}
	struct tap s = {.ifindex = nka};
	drain(tap, count_outgoing, &s);
	CHECK_EQ(s.outgoing, FLOWS * PER_FLOW);

	/* busybox arping sends its request from a datagram packet socket;
	 * nothing answers it here (exit status 1). */
	CHECK_EQ(ip_cmd("link set nka arp on"), 0);
	const char *arping[] = {"arping", "-c", "1", "-w", "1", "-I", "nka", PEER_ADDR, NULL};
	char out[512];
	CHECK_EQ(busybox_output(arping, out, sizeof(out)), 1);
	drain(tap, NULL, NULL);

	/* To the peer's address the datagrams went to: a whole frame from a
	 * raw socket, and a packet a datagram socket has the device frame. */
	unsigned char frame[14 + 40] = {0};
	memcpy(frame, s.peer_mac, 6);
	frame[12] = 0x08;
	frame[14] = 0x45;
	frame[14 + 3] = 40;
	memcpy(frame + 14 + 20, "RAWF", 4);
	int sender = packet_socket(SOCK_RAW, 0);
	struct sockaddr_ll a = ll_addr(nka, ETH_P_IP_BE);
	CHECK_EQ(sendto(sender, frame, sizeof(frame), 0, (struct sockaddr *)&a, sizeof(a)), (ssize_t)sizeof(frame));
	close(sender);
	sender = packet_socket(SOCK_DGRAM, 0);
	a.sll_halen = 6;
	memcpy(a.sll_addr, s.peer_mac, 6);
	memcpy(frame + 14 + 20, "DGRF", 4);
	CHECK_EQ(sendto(sender, frame + 14, 40, 0, (struct sockaddr *)&a, sizeof(a)), 40);
	close(sender);

	/* A transmit ring of four 2048-byte frames: three requested frames
	 * go out in one call and come back available; one too long for the
	 * device is marked wrong and fails the call. */
	int txs = packet_socket(SOCK_RAW, 0);
	set_version(txs, TPACKET_V2);
	CHECK_EQ(set_ring(txs, PACKET_TX_RING, 8192, 1, 2048, 4, 0, 0), 0);
	unsigned char *tx = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, txs, 0);
	CHECK(tx != MAP_FAILED);
	CHECK_EQ(bind_ll(txs, nka, ETH_P_IP_BE), 0);
	if (tx != MAP_FAILED) {
		for (int i = 0; i < 3; i++) {
			struct tpacket2_hdr *h = (struct tpacket2_hdr *)(tx + i * 2048);

			memcpy(frame + 14 + 20, "TXR", 3);
			frame[14 + 23] = (unsigned char)('0' + i);
			memcpy((unsigned char *)h + 32, frame, sizeof(frame));
			h->tp_len = sizeof(frame);
			h->tp_status = TP_STATUS_SEND_REQUEST;
		}
		CHECK_EQ(send(txs, NULL, 0, 0), 3 * (ssize_t)sizeof(frame));
		for (int i = 0; i < 4; i++)
			CHECK_EQ(((struct tpacket2_hdr *)(tx + i * 2048))->tp_status, TP_STATUS_AVAILABLE);
		struct tpacket2_hdr *h = (struct tpacket2_hdr *)(tx + 3 * 2048);
		h->tp_len = 1519;
		h->tp_status = TP_STATUS_SEND_REQUEST;
		CHECK_ERR(send(txs, NULL, 0, 0), EMSGSIZE);
		CHECK_EQ(h->tp_status, TP_STATUS_WRONG_FORMAT);
		CHECK_EQ(send(txs, NULL, 0, MSG_DONTWAIT), 0);
		munmap(tx, 8192);
	}
	close(txs);
	CHECK_EQ(write(p.to_peer, "x", 1), 1);

	/* The bound device going away leaves index -1 and no address; the
	 * socket then reports the device's loss. */
	nk_pair_end(&p);
	struct sockaddr_ll got;
	socklen_t gl = sizeof(got);
	CHECK_EQ(getsockname(tap, (struct sockaddr *)&got, &gl), 0);
	CHECK_EQ(got.sll_ifindex, -1);
	CHECK_EQ(got.sll_halen, 0);
	CHECK_EQ(got.sll_hatype, 0);
	int err = 0;
	socklen_t el = sizeof(err);
	CHECK_EQ(getsockopt(tap, SOL_SOCKET, SO_ERROR, &err, &el), 0);
	CHECK_EQ(err, ENETDOWN);
	close(tap);
}

/* Bound to a device that is down: bind succeeds, ENETDOWN is pending, and
 * the device coming up starts the hook. */
static void test_down_device(void)
{
	CHECK_EQ(ip_cmd("link add name pd0 type netkit"), 0);
	int idx = (int)if_nametoindex("pd0");
	int fd = packet_socket(SOCK_RAW, 0);
	int err = 0;
	socklen_t el = sizeof(err);

	CHECK_EQ(bind_ll(fd, idx, ETH_P_ALL_BE), 0);
	CHECK_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el), 0);
	CHECK_EQ(err, ENETDOWN);

	/* /proc/net/packet: this socket is the last one made, not running. */
	char line[256], last[256] = "";
	FILE *pf = fopen("/proc/net/packet", "r");
	CHECK(pf != NULL);
	if (pf) {
		CHECK(fgets(line, sizeof(line), pf) != NULL);
		CHECK(strcmp(line, "sk               RefCnt Type Proto  Iface R Rmem   User   Inode\n") == 0);
		while (fgets(line, sizeof(line), pf))
			strcpy(last, line);
		fclose(pf);
	}
	char want[64];
	snprintf(want, sizeof(want), " 3    0003   %-5d 0 ", idx);
	CHECK(strstr(last, want) != NULL);

	CHECK_EQ(ip_cmd("link set pd0 up"), 0);
	pf = fopen("/proc/net/packet", "r");
	CHECK(pf != NULL);
	if (pf) {
		while (fgets(line, sizeof(line), pf))
			strcpy(last, line);
		fclose(pf);
	}
	snprintf(want, sizeof(want), " 3    0003   %-5d 1 ", idx);
	CHECK(strstr(last, want) != NULL);
	close(fd);
	CHECK_EQ(ip_cmd("link del pd0"), 0);
}

static void run_tests(void)
{
	test_no_capability();
	test_errors();
	test_loopback();
	test_lo_ipv4();
	test_vlan();
	test_rollover();
	test_fanout_defrag();
	test_vnet();
	test_ring_setup();
	test_v3_retire();
	test_v3_full();
	test_netkit();
	test_down_device();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

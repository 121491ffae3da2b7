/* Raw IPv4 sockets over loopback: a datagram whose header the sender built
 * (IP_HDRINCL) reaches a raw receiver with that header completed but
 * otherwise intact, bad headers are refused, the kernel builds the header
 * of other sends, the ICMP type filter keeps filtered types away, and
 * /proc/net/raw lists the sockets. */
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <uapi/korvu/errqueue.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/ip.h>

#include "utest.h"

#define PROTO_TEST 253 /* the experimental protocol number: nothing else answers it */
#define LOOPBACK_HOST 0x7f000001u
#define LOOPBACK htonl(LOOPBACK_HOST)

static struct sockaddr_in loopback = {.sin_family = AF_INET};

static uint16_t csum(const void *data, size_t len)
{
	const uint8_t *p = data;
	uint32_t sum = 0;

	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += (uint32_t)p[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return htons((uint16_t)~sum);
}

static int raw_socket(int protocol)
{
	int fd = socket(AF_INET, SOCK_RAW, protocol);
	/* Waiting is bounded so that a lost datagram fails the test, not the boot. */
	struct timeval tv = {.tv_sec = 20};

	CHECK(fd >= 0);
	if (fd >= 0)
		CHECK_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
	return fd;
}

static int set_lo(unsigned long cmd, int flags_or_mtu)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	struct ifreq ifr;
	int rc;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	if (cmd == SIOCSIFFLAGS) {
		rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
		ifr.ifr_flags |= flags_or_mtu;
	} else {
		ifr.ifr_mtu = flags_or_mtu;
	}
	rc = ioctl(fd, cmd, &ifr);
	close(fd);
	return rc;
}

/* The next datagram of ICMP type type (or any, for -1) on fd, IP header
 * included: its length, or -1. */
static int recv_icmp(int fd, int type, uint8_t *buf, size_t len)
{
	for (;;) {
		ssize_t n = recv(fd, buf, len, 0);

		if (n < 0)
			return -1;
		const struct iphdr *ip = (const struct iphdr *)buf;
		if (type < 0 || (n >= ip->ihl * 4 + 8 && buf[ip->ihl * 4] == type))
			return (int)n;
	}
}

static void check_header(const uint8_t *buf, int n, int protocol)
{
	const struct iphdr *ip = (const struct iphdr *)buf;

	CHECK_EQ(ip->version, 4);
	CHECK_EQ(ntohs(ip->tot_len), n);
	CHECK_EQ(ip->protocol, protocol);
	CHECK_EQ(ip->saddr, LOOPBACK);
	CHECK_EQ(ip->daddr, LOOPBACK);
	CHECK_EQ(csum(buf, ip->ihl * 4), 0);
}

/* Fields in host order. */
struct hdrincl_case {
	const char *what;
	uint16_t id;
	uint16_t frag_off;
	uint32_t saddr;
	uint16_t want_id; /* 0xffff: one the kernel chose */
	uint32_t want_saddr;
};

/* The kernel fills in what the sender left zero and keeps the rest. */
static void hdrincl_send(void)
{
	static const struct hdrincl_case cases[] = {
		{"zero id, source, length and checksum", 0, 0, 0, 0xffff, LOOPBACK_HOST},
		{"zero id again", 0, 0, 0, 0xffff, LOOPBACK_HOST},
		{"id chosen by the sender", 0x4242, 0, 0, 0x4242, LOOPBACK_HOST},
		{"don't fragment: no id needed", 0, 0x4000, 0, 0, LOOPBACK_HOST},
		{"source chosen by the sender", 7, 0, 0x7f000007, 7, 0x7f000007},
	};
	int s = raw_socket(IPPROTO_RAW);
	int r = raw_socket(PROTO_TEST);
	int chosen[2], nchosen = 0;

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct hdrincl_case *c = &cases[i];
		uint8_t pkt[64], got[128];
		struct iphdr *ip = (struct iphdr *)pkt;
		static const char payload[] = "hdrincl payload, kept as sent";

		memset(pkt, 0, sizeof(pkt));
		ip->version = 4;
		ip->ihl = 5;
		ip->tos = 0x10;
		ip->ttl = 33;
		ip->protocol = PROTO_TEST;
		ip->id = htons(c->id);
		ip->frag_off = htons(c->frag_off);
		ip->saddr = htonl(c->saddr);
		ip->daddr = LOOPBACK;
		memcpy(pkt + 20, payload, sizeof(payload));
		size_t len = 20 + sizeof(payload);

		CHECK_EQ(sendto(s, pkt, len, 0, (struct sockaddr *)&loopback, sizeof(loopback)), len);
		ssize_t n = recv(r, got, sizeof(got), 0);
		const struct iphdr *g = (const struct iphdr *)got;
		if (n != (ssize_t)len) {
			fprintf(stderr, "%s: received %zd bytes, wanted %zu\n", c->what, n, len);
			utest_failures++;
			continue;
		}
		CHECK_EQ(ntohs(g->tot_len), len);
		CHECK_EQ(g->tos, 0x10);
		CHECK_EQ(g->ttl, 33);
		CHECK_EQ(g->protocol, PROTO_TEST);
		CHECK_EQ(ntohs(g->frag_off), c->frag_off);
		CHECK_EQ(ntohl(g->saddr), c->want_saddr);
		CHECK_EQ(csum(got, 20), 0);
		if (c->want_id == 0xffff && nchosen < 2)
			chosen[nchosen++] = ntohs(g->id);
		else
			CHECK_EQ(ntohs(g->id), c->want_id);
		CHECK(memcmp(got + 20, payload, sizeof(payload)) == 0);
	}
	/* Two datagrams to one destination never share an identification. */
	CHECK_EQ(nchosen, 2);
	if (nchosen == 2)
		CHECK(chosen[0] != chosen[1]);
	close(s);
	close(r);
}

/* Headers the kernel cannot send, and a header-included socket with IP
 * options. */
static void hdrincl_refused(void)
{
	static uint8_t big[65536];
	int s = raw_socket(IPPROTO_RAW);
	struct iphdr *ip = (struct iphdr *)big;

	memset(big, 0, 64);
	ip->version = 4;
	ip->ihl = 5;
	ip->protocol = PROTO_TEST;
	ip->daddr = LOOPBACK;

	CHECK_ERR(sendto(s, big, 19, 0, (struct sockaddr *)&loopback, sizeof(loopback)), EINVAL);
	ip->ihl = 4;
	CHECK_ERR(sendto(s, big, 20, 0, (struct sockaddr *)&loopback, sizeof(loopback)), EINVAL);
	ip->ihl = 6;
	CHECK_ERR(sendto(s, big, 22, 0, (struct sockaddr *)&loopback, sizeof(loopback)), EINVAL);
	ip->ihl = 5;
	CHECK_ERR(sendto(s, big, sizeof(big), 0, (struct sockaddr *)&loopback, sizeof(loopback)), EMSGSIZE);
	CHECK_ERR(sendto(s, big, 40, MSG_OOB, (struct sockaddr *)&loopback, sizeof(loopback)), EOPNOTSUPP);

	/* Longer than the device's MTU: refused, and reported on the error
	 * queue with the MTU. */
	int on = 1;
	CHECK_EQ(setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK_EQ(ioctl(s, SIOCGIFMTU, &ifr), 0);
	int mtu = ifr.ifr_mtu;
	CHECK_EQ(set_lo(SIOCSIFMTU, 1280), 0);
	CHECK_ERR(sendto(s, big, 1400, 0, (struct sockaddr *)&loopback, sizeof(loopback)), EMSGSIZE);
	/* The later programs of this boot find loopback as it was. */
	CHECK_EQ(set_lo(SIOCSIFMTU, mtu), 0);
	uint8_t data[64], control[256];
	struct iovec iov = {.iov_base = data, .iov_len = sizeof(data)};
	struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
	CHECK(recvmsg(s, &msg, MSG_ERRQUEUE) >= 0);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
	CHECK(cm && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR);
	if (cm) {
		struct sock_extended_err ee;
		memcpy(&ee, CMSG_DATA(cm), sizeof(ee));
		CHECK_EQ(ee.ee_errno, EMSGSIZE);
		CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL);
		CHECK_EQ(ee.ee_info, 1280);
	}

	/* Options cannot go into a header the sender built. */
	uint8_t nops[4] = {1, 1, 1, 1};
	CHECK_EQ(setsockopt(s, IPPROTO_IP, IP_OPTIONS, nops, sizeof(nops)), 0);
	CHECK_ERR(sendto(s, big, 40, 0, (struct sockaddr *)&loopback, sizeof(loopback)), EINVAL);
	close(s);
}

/* An echo request sent through a raw ICMP socket gets a kernel-built
 * header; a socket filtering type 8 never sees it, one without does. */
static void kernel_header_and_filter(void)
{
	int c = raw_socket(IPPROTO_ICMP);
	int a = raw_socket(IPPROTO_ICMP);
	int b = raw_socket(IPPROTO_ICMP);
	struct icmp_filter filt = {.data = 1u << ICMP_ECHO};
	uint8_t req[40], got[256];
	struct icmphdr *h = (struct icmphdr *)req;

	CHECK_EQ(setsockopt(a, SOL_RAW, ICMP_FILTER, &filt, sizeof(filt)), 0);
	struct icmp_filter back = {0};
	socklen_t blen = 8;
	CHECK_EQ(getsockopt(a, SOL_RAW, ICMP_FILTER, &back, &blen), 0);
	CHECK_EQ(blen, 4);
	CHECK_EQ(back.data, 1u << ICMP_ECHO);

	memset(req, 0x5a, sizeof(req));
	h->type = ICMP_ECHO;
	h->code = 0;
	h->checksum = 0;
	h->un.echo.id = htons(0x4b56);
	h->un.echo.sequence = htons(1);
	h->checksum = csum(req, sizeof(req));
	CHECK_EQ(sendto(c, req, sizeof(req), 0, (struct sockaddr *)&loopback, sizeof(loopback)), sizeof(req));

	struct pollfd pfd = {.fd = b, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 20000), 1);
	int inq = -1;
	CHECK_EQ(ioctl(b, FIONREAD, &inq), 0);
	CHECK_EQ(inq, 20 + sizeof(req));
	int n = recv_icmp(b, ICMP_ECHO, got, sizeof(got));
	CHECK_EQ(n, 20 + sizeof(req));
	if (n == 20 + (int)sizeof(req)) {
		const struct iphdr *ip = (const struct iphdr *)got;
		check_header(got, n, IPPROTO_ICMP);
		CHECK_EQ(ip->ihl, 5);
		CHECK_EQ(ip->ttl, 64);
		CHECK(memcmp(got + 20, req, sizeof(req)) == 0);
	}
	/* Delivery to every socket is one pass: a's copy was decided when
	 * b's was made. Replies (type 0) may reach a; requests may not. */
	for (;;) {
		ssize_t m = recv(a, got, sizeof(got), MSG_DONTWAIT);
		if (m < 0) {
			CHECK_EQ(errno, EAGAIN);
			break;
		}
		CHECK(got[20] != ICMP_ECHO);
	}

	/* A payload of another protocol behind a kernel-built header. */
	int t = raw_socket(PROTO_TEST);
	int r = raw_socket(PROTO_TEST);
	static const char payload[] = "behind a kernel-built header";
	CHECK_EQ(sendto(t, payload, sizeof(payload), 0, (struct sockaddr *)&loopback, sizeof(loopback)), sizeof(payload));
	n = recv_icmp(r, -1, got, sizeof(got));
	CHECK_EQ(n, 20 + sizeof(payload));
	if (n == 20 + (int)sizeof(payload)) {
		check_header(got, n, PROTO_TEST);
		CHECK(memcmp(got + 20, payload, sizeof(payload)) == 0);
	}
	close(t);
	close(r);
	close(a);
	close(b);
	close(c);
}

/* What a kernel-built-header send refuses. */
static void kernel_header_refused(void)
{
	static uint8_t big[65536];
	int s = raw_socket(PROTO_TEST);
	int icmp = raw_socket(IPPROTO_ICMP);
	struct sockaddr_in unspec = {.sin_family = AF_UNSPEC, .sin_addr.s_addr = LOOPBACK};
	struct sockaddr_in other = {.sin_family = AF_INET6, .sin_addr.s_addr = LOOPBACK};

	CHECK_ERR(sendto(s, big, sizeof(big), 0, (struct sockaddr *)&loopback, sizeof(loopback)), EMSGSIZE);
	CHECK_ERR(sendto(s, big, 8, MSG_OOB, (struct sockaddr *)&loopback, sizeof(loopback)), EOPNOTSUPP);
	CHECK_ERR(sendto(s, big, 8, 0, (struct sockaddr *)&loopback, 8), EINVAL);
	CHECK_ERR(sendto(s, big, 8, 0, (struct sockaddr *)&other, sizeof(other)), EAFNOSUPPORT);
	CHECK_ERR(send(s, big, 8, 0), EDESTADDRREQ);
	/* An ICMP message too short to carry its type and code. */
	CHECK_ERR(sendto(icmp, big, 1, 0, (struct sockaddr *)&loopback, sizeof(loopback)), EFAULT);
	/* Family 0 is taken for IPv4, with a note in the kernel log, once. */
	CHECK_EQ(sendto(s, big, 8, 0, (struct sockaddr *)&unspec, sizeof(unspec)), 8);
	CHECK_EQ(sendto(s, big, 8, 0, (struct sockaddr *)&unspec, sizeof(unspec)), 8);
	CHECK_EQ(utest_kmsg_count("raw_sendmsg: raw_socket forgot to set AF_INET. Fix it!"), 1);
	close(s);
	close(icmp);
}

/* A raw socket of protocol 17 gets a copy of a UDP datagram, headers
 * included, besides the UDP socket it is for. */
static void raw_sees_udp(void)
{
	static const char payload[] = "to the UDP socket and the raw one";
	int r = raw_socket(IPPROTO_UDP);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = loopback;
	socklen_t tolen = sizeof(to);
	uint8_t got[256];

	CHECK(u >= 0 && s >= 0);
	CHECK_EQ(bind(u, (struct sockaddr *)&loopback, sizeof(loopback)), 0);
	CHECK_EQ(getsockname(u, (struct sockaddr *)&to, &tolen), 0);
	CHECK_EQ(sendto(s, payload, sizeof(payload), 0, (struct sockaddr *)&to, sizeof(to)), sizeof(payload));
	CHECK_EQ(recv(u, got, sizeof(got), 0), sizeof(payload));
	CHECK(memcmp(got, payload, sizeof(payload)) == 0);
	int n = recv_icmp(r, -1, got, sizeof(got));
	CHECK_EQ(n, 20 + 8 + sizeof(payload));
	if (n == 20 + 8 + (int)sizeof(payload)) {
		check_header(got, n, IPPROTO_UDP);
		CHECK_EQ(got[22] << 8 | got[23], ntohs(to.sin_port));
		CHECK(memcmp(got + 28, payload, sizeof(payload)) == 0);
	}
	close(r);
	close(u);
	close(s);
}

/* /proc/net/raw: the header, then one line per raw socket of this
 * namespace with its addresses, protocol and state. */
static void proc_net_raw(void)
{
	static const char header[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
				     "timeout inode ref pointer drops\n";
	int bound = raw_socket(PROTO_TEST);
	int conn = raw_socket(PROTO_TEST);
	struct sockaddr_in peer = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(0x7f000002)};
	char buf[8192];

	CHECK_EQ(bind(bound, (struct sockaddr *)&loopback, sizeof(loopback)), 0);
	CHECK_EQ(connect(conn, (struct sockaddr *)&peer, sizeof(peer)), 0);

	int fd = open("/proc/net/raw", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK(strncmp(buf, header, strlen(header)) == 0);
	CHECK(strstr(buf, ": 0100007F:00FD 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 ") != NULL);
	CHECK(strstr(buf, ": 0100007F:00FD 0200007F:0000 01 ") != NULL);
	close(bound);
	close(conn);

	fd = open("/proc/net/raw", O_RDONLY);
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	CHECK(strstr(buf, ":00FD ") == NULL);
}

/* /proc/net/icmp lists ping sockets, each line padded to 127 columns. */
static void proc_net_icmp(void)
{
	char buf[4096];
	int fd = open("/proc/net/icmp", O_RDONLY);

	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n >= 128);
	buf[n > 0 ? n : 0] = 0;
	static const char start[] = "  sl  local_address rem_address   st tx_queue";
	CHECK(strncmp(buf, start, strlen(start)) == 0);
	CHECK(strchr(buf, '\n') == buf + 127);
}

int main(void)
{
	loopback.sin_addr.s_addr = LOOPBACK;
	utest_need_proc();
	CHECK_EQ(set_lo(SIOCSIFFLAGS, IFF_UP), 0);
	hdrincl_send();
	hdrincl_refused();
	kernel_header_and_filter();
	kernel_header_refused();
	raw_sees_udp();
	proc_net_raw();
	proc_net_icmp();
	return utest_result();
}

/* IPv6 flow labels and the IPv6 error queue, UDP over ::1 in a fresh
 * network namespace: a label leased through IPV6_FLOWLABEL_MGR is drawn
 * for the caller, sent with IPV6_FLOWINFO_SEND and seen by a receiver
 * that asked for IPV6_FLOWINFO; a label the sender does not hold is
 * refused; /proc/net/ip6_flowlabel lists the lease, the query reports
 * it, and a put leaves it lingering with no users. A connected socket
 * with IPV6_RECVERR learns of the unreachable port as ECONNREFUSED and
 * reads the ICMPv6 report from its error queue. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <uapi/korvu/errqueue.h>

#include "nltest.h"
#include "utest.h"

/* This system's option numbers and request record (the C library has
 * none of them). */
#define OPT_FLOWINFO 11
#define OPT_FLOWLABEL_MGR 32
#define OPT_FLOWINFO_SEND 33
#define OPT_RECVERR 25

struct flowlabel_req {
	struct in6_addr flr_dst;
	uint32_t flr_label;
	uint8_t flr_action;
	uint8_t flr_share;
	uint16_t flr_flags;
	uint16_t flr_expires;
	uint16_t flr_linger;
	uint32_t flr_pad;
};
_Static_assert(sizeof(struct flowlabel_req) == 32, "the request's size");

#define FL_A_GET 0
#define FL_A_PUT 1
#define FL_F_CREATE 1
#define FL_S_EXCL 1

static struct sockaddr_in6 loopback(unsigned short port, uint32_t flowinfo)
{
	struct sockaddr_in6 a = {0};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	a.sin6_addr = in6addr_loopback;
	a.sin6_flowinfo = htonl(flowinfo);
	return a;
}

static int udp6(void)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	return fd;
}

static int set_int(int fd, int opt, int v) { return setsockopt(fd, IPPROTO_IPV6, opt, &v, sizeof(v)); }

static int wait_readable(int fd, short events)
{
	struct pollfd p = {fd, events, 0};
	return poll(&p, 1, 2000);
}

/* The label of the one IPV6_FLOWINFO message of a datagram, or -1. */
static long recv_flowinfo(int fd)
{
	char data[64], control[128];
	struct iovec iov = {data, sizeof(data)};
	struct msghdr msg = {0};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	CHECK_EQ(wait_readable(fd, POLLIN), 1);
	if (recvmsg(fd, &msg, MSG_DONTWAIT) != 5)
		return -1;
	CHECK_EQ(memcmp(data, "hello", 5), 0);
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == OPT_FLOWINFO) {
			uint32_t v;
			memcpy(&v, CMSG_DATA(c), sizeof(v));
			return ntohl(v) & 0xfffff;
		}
	}
	return -1;
}

/* The /proc/net/ip6_flowlabel line of a label, or NULL. */
static const char *proc_line(char *buf, int size, uint32_t label)
{
	char key[16];
	snprintf(key, sizeof(key), "\n%05X ", label);
	if (utest_read_file("/proc/net/ip6_flowlabel", buf, size) < 0)
		return NULL;
	char *line = strstr(buf, key);
	if (!line)
		return NULL;
	line++;
	char *end = strchr(line, '\n');
	if (end)
		*end = 0;
	return line;
}

static void test_flow_label(void)
{
	int rx = udp6(), tx = udp6();
	struct sockaddr_in6 rx_addr = loopback(4711, 0);
	CHECK_EQ(bind(rx, (struct sockaddr *)&rx_addr, sizeof(rx_addr)), 0);
	CHECK_EQ(set_int(rx, OPT_FLOWINFO, 1), 0);

	struct flowlabel_req req = {0};
	req.flr_dst = in6addr_loopback;
	req.flr_action = FL_A_GET;
	req.flr_share = FL_S_EXCL;
	req.flr_flags = FL_F_CREATE;
	req.flr_linger = 10;
	req.flr_expires = 20;
	CHECK_EQ(setsockopt(tx, IPPROTO_IPV6, OPT_FLOWLABEL_MGR, &req, sizeof(req)), 0);
	const uint32_t label = ntohl(req.flr_label);
	CHECK(label != 0 && label <= 0xfffff);

	char buf[4096];
	const char *line = proc_line(buf, sizeof(buf), label);
	CHECK(line != NULL);
	if (line) {
		char want[128];
		/* Exclusive, no owner, one user, 10 s linger, then the expiry
		 * and ::1. */
		snprintf(want, sizeof(want), "%05X 1 0      1      10     ", label);
		CHECK_EQ(strncmp(line, want, strlen(want)), 0);
		CHECK(strstr(line, " 00000000000000000000000000000001 0") != NULL);
	}

	CHECK_EQ(set_int(tx, OPT_FLOWINFO_SEND, 1), 0);
	struct sockaddr_in6 to = loopback(4711, label);
	CHECK_EQ(sendto(tx, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to)), 5);
	CHECK_EQ(recv_flowinfo(rx), label);

	/* Restricted labels exist now: one the sender does not hold is
	 * refused. */
	struct sockaddr_in6 bad = loopback(4711, label ^ 0x1);
	CHECK_ERR(sendto(tx, "hello", 5, 0, (struct sockaddr *)&bad, sizeof(bad)), EINVAL);

	/* Connected with the label, the query reports it. */
	CHECK_EQ(connect(tx, (struct sockaddr *)&to, sizeof(to)), 0);
	CHECK_EQ(send(tx, "hello", 5, 0), 5);
	CHECK_EQ(recv_flowinfo(rx), label);
	struct flowlabel_req got = {0};
	socklen_t len = sizeof(got);
	CHECK_EQ(getsockopt(tx, IPPROTO_IPV6, OPT_FLOWLABEL_MGR, &got, &len), 0);
	CHECK_EQ(ntohl(got.flr_label), label);
	CHECK_EQ(got.flr_share, FL_S_EXCL);
	CHECK_EQ(got.flr_linger, 10);
	CHECK(memcmp(&got.flr_dst, &in6addr_loopback, 16) == 0);

	/* Given back, it lingers without users. */
	struct flowlabel_req put = req;
	put.flr_action = FL_A_PUT;
	CHECK_EQ(setsockopt(tx, IPPROTO_IPV6, OPT_FLOWLABEL_MGR, &put, sizeof(put)), 0);
	CHECK_ERR(setsockopt(tx, IPPROTO_IPV6, OPT_FLOWLABEL_MGR, &put, sizeof(put)), ESRCH);
	line = proc_line(buf, sizeof(buf), label);
	CHECK(line != NULL);
	if (line) {
		char want[64];
		snprintf(want, sizeof(want), "%05X 1 0      0      10     ", label);
		CHECK_EQ(strncmp(line, want, strlen(want)), 0);
	}
	close(tx);
	close(rx);
}

static void test_recverr(void)
{
	int fd = udp6();
	CHECK_EQ(set_int(fd, OPT_RECVERR, 1), 0);
	struct sockaddr_in6 to = loopback(4799, 0);
	CHECK_EQ(connect(fd, (struct sockaddr *)&to, sizeof(to)), 0);
	CHECK_EQ(send(fd, "hello", 5, 0), 5);

	/* The report arrives on the error queue and as the socket error. */
	CHECK_EQ(wait_readable(fd, POLLERR), 1);
	char data[64], control[256];
	struct sockaddr_in6 name = {0};
	struct iovec iov = {data, sizeof(data)};
	struct msghdr msg = {0};
	msg.msg_name = &name;
	msg.msg_namelen = sizeof(name);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	CHECK_EQ(recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT), 5);
	CHECK(msg.msg_flags & MSG_ERRQUEUE);
	CHECK_EQ(memcmp(data, "hello", 5), 0);
	CHECK_EQ(name.sin6_family, AF_INET6);
	CHECK_EQ(ntohs(name.sin6_port), 4799);
	CHECK(memcmp(&name.sin6_addr, &in6addr_loopback, 16) == 0);
	int records = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != OPT_RECVERR)
			continue;
		records++;
		struct sock_extended_err ee;
		struct sockaddr_in6 offender;
		CHECK_EQ(c->cmsg_len, CMSG_LEN(sizeof(ee) + sizeof(offender)));
		memcpy(&ee, CMSG_DATA(c), sizeof(ee));
		memcpy(&offender, CMSG_DATA(c) + sizeof(ee), sizeof(offender));
		CHECK_EQ(ee.ee_errno, ECONNREFUSED);
		CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP6);
		CHECK_EQ(ee.ee_type, 1);
		CHECK_EQ(ee.ee_code, 4);
		CHECK_EQ(offender.sin6_family, AF_INET6);
		CHECK(memcmp(&offender.sin6_addr, &in6addr_loopback, 16) == 0);
	}
	CHECK_EQ(records, 1);
	CHECK_ERR(recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT), EAGAIN);

	/* The pending error is reported once. */
	int err = 0;
	socklen_t len = sizeof(err);
	CHECK_EQ(send(fd, "hello", 5, 0), 5);
	CHECK_EQ(wait_readable(fd, POLLERR), 1);
	CHECK_ERR(recv(fd, data, sizeof(data), MSG_DONTWAIT), ECONNREFUSED);
	CHECK_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
	CHECK_EQ(err, 0);
	close(fd);
}

static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_flow_label();
	test_recverr();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

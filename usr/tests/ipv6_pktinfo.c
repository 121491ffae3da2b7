/* IPv6 UDP sockets over loopback in a fresh network namespace, and the
 * IPPROTO_IPV6 options and control messages between them: a receiver
 * asking for IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT and IPV6_RECVTCLASS gets
 * the destination, the arrival device, the hop limit and the class each
 * datagram came with, whether the sender set them as options or per
 * message; IPV6_PKTINFO sent with a datagram chooses its source among the
 * host's addresses and refuses one the host does not have, and set on
 * the socket names the device sends leave by; option values out of range
 * are refused and integer options read back in the caller's length. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "nltest.h"
#include "utest.h"

#define EXTRA_ADDR "2001:db8::5"

static struct sockaddr_in6 sa6(const char *text, unsigned short port)
{
	struct sockaddr_in6 a;

	memset(&a, 0, sizeof(a));
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	CHECK_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
	return a;
}

static int udp6(void)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);

	CHECK(fd >= 0);
	return fd;
}

static int set_int(int fd, int name, int val) { return setsockopt(fd, IPPROTO_IPV6, name, &val, sizeof(val)); }

/* A socket bound to addr on an automatic port; the port in *port. */
static int bound(const char *addr, unsigned short *port)
{
	int fd = udp6();
	struct sockaddr_in6 a = sa6(addr, 0);
	socklen_t len = sizeof(a);

	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&a, &len), 0);
	*port = ntohs(a.sin6_port);
	return fd;
}

/* What one received datagram carried besides its data. */
struct rx {
	int len;
	struct sockaddr_in6 from;
	int have_info, hlim, tclass;
	struct in6_pktinfo info;
	int flags;
};

static struct rx receive(int fd)
{
	struct rx r;
	char data[64], control[256];
	struct iovec iov = {data, sizeof(data)};
	struct msghdr msg;
	struct pollfd p = {fd, POLLIN, 0};

	memset(&r, 0, sizeof(r));
	r.len = -1;
	r.hlim = r.tclass = -1;
	memset(&msg, 0, sizeof(msg));
	msg.msg_name = &r.from;
	msg.msg_namelen = sizeof(r.from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	if (poll(&p, 1, 2000) != 1) {
		CHECK(!"a datagram arrives");
		return r;
	}
	r.len = (int)recvmsg(fd, &msg, 0);
	r.flags = msg.msg_flags;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != IPPROTO_IPV6)
			continue;
		if (c->cmsg_type == IPV6_PKTINFO && c->cmsg_len == CMSG_LEN(sizeof(r.info))) {
			memcpy(&r.info, CMSG_DATA(c), sizeof(r.info));
			r.have_info = 1;
		} else if (c->cmsg_type == IPV6_HOPLIMIT) {
			memcpy(&r.hlim, CMSG_DATA(c), sizeof(int));
		} else if (c->cmsg_type == IPV6_TCLASS) {
			memcpy(&r.tclass, CMSG_DATA(c), sizeof(int));
		}
	}
	return r;
}

/* Sends "hi" to [::1]:port with, when given, a source and a hop limit
 * as control messages; the send's result. */
static int send_with(int fd, unsigned short port, const char *src, int hlim)
{
	struct sockaddr_in6 to = sa6("::1", port);
	struct iovec iov = {"hi", 2};
	char control[CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
	struct msghdr msg;
	size_t used = 0;

	memset(control, 0, sizeof(control));
	memset(&msg, 0, sizeof(msg));
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	if (src) {
		struct in6_pktinfo info;
		memset(&info, 0, sizeof(info));
		CHECK_EQ(inet_pton(AF_INET6, src, &info.ipi6_addr), 1);
		c->cmsg_level = IPPROTO_IPV6;
		c->cmsg_type = IPV6_PKTINFO;
		c->cmsg_len = CMSG_LEN(sizeof(info));
		memcpy(CMSG_DATA(c), &info, sizeof(info));
		used += CMSG_SPACE(sizeof(info));
		c = (struct cmsghdr *)(control + used);
	}
	if (hlim >= 0) {
		c->cmsg_level = IPPROTO_IPV6;
		c->cmsg_type = IPV6_HOPLIMIT;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &hlim, sizeof(int));
		used += CMSG_SPACE(sizeof(int));
	}
	msg.msg_controllen = used;
	if (!used)
		msg.msg_control = NULL;
	return (int)sendmsg(fd, &msg, 0);
}

static int addr_is(const struct in6_addr *a, const char *text)
{
	struct in6_addr want;

	CHECK_EQ(inet_pton(AF_INET6, text, &want), 1);
	return memcmp(a, &want, sizeof(want)) == 0;
}

static void test_received_information(void)
{
	unsigned short port;
	int rfd = bound("::", &port), sfd = udp6();
	const int lo = (int)if_nametoindex("lo");

	CHECK(lo > 0);
	CHECK_EQ(set_int(rfd, IPV6_RECVPKTINFO, 1), 0);
	CHECK_EQ(set_int(rfd, IPV6_RECVHOPLIMIT, 1), 0);
	CHECK_EQ(set_int(rfd, IPV6_RECVTCLASS, 1), 0);

	// As socket options.
	CHECK_EQ(set_int(sfd, IPV6_TCLASS, 0x28), 0);
	CHECK_EQ(set_int(sfd, IPV6_UNICAST_HOPS, 9), 0);
	CHECK_EQ(send_with(sfd, port, NULL, -1), 2);
	struct rx r = receive(rfd);
	CHECK_EQ(r.len, 2);
	CHECK(r.have_info);
	CHECK(addr_is(&r.info.ipi6_addr, "::1"));
	CHECK_EQ(r.info.ipi6_ifindex, lo);
	CHECK_EQ(r.hlim, 9);
	CHECK_EQ(r.tclass, 0x28);
	CHECK_EQ(r.flags & MSG_CTRUNC, 0);

	// Per message, over the socket's setting.
	CHECK_EQ(send_with(sfd, port, NULL, 3), 2);
	r = receive(rfd);
	CHECK_EQ(r.hlim, 3);
	// -1 is the socket's again.
	CHECK_EQ(send_with(sfd, port, NULL, -1), 2);
	r = receive(rfd);
	CHECK_EQ(r.hlim, 9);
	// Without the socket's, the device's IPv6 setting.
	CHECK_EQ(set_int(sfd, IPV6_UNICAST_HOPS, -1), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/lo/hop_limit", "33"), 0);
	CHECK_EQ(send_with(sfd, port, NULL, -1), 2);
	r = receive(rfd);
	CHECK_EQ(r.hlim, 33);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv6/conf/lo/hop_limit", "64"), 0);
	CHECK_EQ(send_with(sfd, port, NULL, -1), 2);
	r = receive(rfd);
	CHECK_EQ(r.hlim, 64);
	CHECK_EQ(set_int(sfd, IPV6_UNICAST_HOPS, 9), 0);

	// Switched off, the messages stop.
	CHECK_EQ(set_int(rfd, IPV6_RECVPKTINFO, 0), 0);
	CHECK_EQ(set_int(rfd, IPV6_RECVHOPLIMIT, 0), 0);
	CHECK_EQ(set_int(rfd, IPV6_RECVTCLASS, 0), 0);
	CHECK_EQ(send_with(sfd, port, NULL, -1), 2);
	r = receive(rfd);
	CHECK_EQ(r.len, 2);
	CHECK(!r.have_info);
	CHECK_EQ(r.hlim, -1);
	CHECK_EQ(r.tclass, -1);
	close(sfd);
	close(rfd);
}

/* A dual-stack socket asking for IPV6_PKTINFO learns, of an IPv4
 * datagram, the mapped destination and the device it came in by. */
static void test_mapped_information(void)
{
	unsigned short port;
	int rfd = bound("::", &port), sfd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to;

	CHECK(sfd >= 0);
	memset(&to, 0, sizeof(to));
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	CHECK_EQ(set_int(rfd, IPV6_RECVPKTINFO, 1), 0);
	CHECK_EQ(sendto(sfd, "hi", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	struct rx r = receive(rfd);
	CHECK_EQ(r.len, 2);
	CHECK(r.have_info);
	CHECK(addr_is(&r.info.ipi6_addr, "::ffff:127.0.0.1"));
	CHECK_EQ(r.info.ipi6_ifindex, (int)if_nametoindex("lo"));
	close(sfd);
	close(rfd);
}

static void test_chosen_source(void)
{
	unsigned short port;
	int rfd = bound("::", &port), sfd = udp6();

	CHECK_EQ(set_int(rfd, IPV6_RECVPKTINFO, 1), 0);
	CHECK_EQ(send_with(sfd, port, EXTRA_ADDR, -1), 2);
	struct rx r = receive(rfd);
	CHECK_EQ(r.len, 2);
	CHECK(addr_is(&r.from.sin6_addr, EXTRA_ADDR));
	CHECK(addr_is(&r.info.ipi6_addr, "::1"));

	// An address this host does not have, or a link-local one without
	// its device.
	CHECK_ERR(send_with(sfd, port, "2001:db8::99", -1), EINVAL);
	CHECK_ERR(send_with(sfd, port, "fe80::1", -1), EINVAL);
	// A hop limit past 255.
	CHECK_ERR(send_with(sfd, port, NULL, 256), EINVAL);

	// As a socket option it names the device every send leaves by.
	int s2 = udp6();
	struct in6_pktinfo info;
	memset(&info, 0, sizeof(info));
	info.ipi6_ifindex = (int)if_nametoindex("lo");
	CHECK_EQ(setsockopt(s2, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info)), 0);
	CHECK_EQ(send_with(s2, port, NULL, -1), 2);
	r = receive(rfd);
	CHECK_EQ(r.len, 2);
	CHECK_EQ(r.info.ipi6_ifindex, info.ipi6_ifindex);
	CHECK_ERR(setsockopt(s2, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info) - 1), EINVAL);
	// Bound to a device, a socket may name no other.
	CHECK_EQ(setsockopt(s2, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
	info.ipi6_ifindex = 0;
	CHECK_ERR(setsockopt(s2, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info)), EINVAL);
	close(s2);
	close(sfd);
	close(rfd);
}

static void test_option_values(void)
{
	int fd = udp6();
	int val = 0;
	socklen_t len = sizeof(val);

	CHECK_ERR(set_int(fd, IPV6_UNICAST_HOPS, 256), EINVAL);
	CHECK_ERR(set_int(fd, IPV6_MULTICAST_HOPS, -2), EINVAL);
	CHECK_EQ(set_int(fd, IPV6_MULTICAST_HOPS, -1), 0);
	CHECK_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &val, &len), 0);
	CHECK_EQ(val, 1);
	CHECK_ERR(set_int(fd, IPV6_MTU, 1279), EINVAL);
	CHECK_EQ(set_int(fd, IPV6_MTU, 1280), 0);
	CHECK_ERR(set_int(fd, IPV6_ADDR_PREFERENCES, 3), EINVAL);
	CHECK_EQ(set_int(fd, IPV6_ADDR_PREFERENCES, 0x104), 0);
	val = 0;
	len = sizeof(val);
	CHECK_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_ADDR_PREFERENCES, &val, &len), 0);
	CHECK_EQ(val, 0x104);

	// One byte asked, one byte given.
	unsigned char byte = 0;
	CHECK_EQ(set_int(fd, IPV6_TCLASS, 0x5a), 0);
	len = 1;
	CHECK_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &byte, &len), 0);
	CHECK_EQ(len, 1);
	CHECK_EQ(byte, 0x5a);

	len = sizeof(val);
	CHECK_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &val, &len), 0);
	CHECK_EQ(val, 0);
	CHECK_EQ(set_int(fd, IPV6_V6ONLY, 1), 0);
	CHECK_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &val, &len), 0);
	CHECK_EQ(val, 1);
	// A bound socket keeps its choice.
	struct sockaddr_in6 a = sa6("::1", 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_ERR(set_int(fd, IPV6_V6ONLY, 0), EINVAL);
	// An unknown option of the level.
	CHECK_ERR(set_int(fd, 9999, 1), ENOPROTOOPT);
	close(fd);
}

static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(ip_cmd("-6 addr add " EXTRA_ADDR "/128 dev lo"), 0);
	CHECK_EQ(ipv6_addr_settle(EXTRA_ADDR), 0);
	test_received_information();
	test_mapped_information();
	test_chosen_source();
	test_option_values();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

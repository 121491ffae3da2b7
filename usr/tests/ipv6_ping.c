/* ICMPv6 echo over ::1 in a fresh network namespace: busybox ping6
 * gets three replies; a ping socket needs a group in
 * net.ipv4.ping_group_range, sends only echo requests, puts its bound
 * identifier into each and reads the matching reply; a raw ICMPv6
 * socket that passes only echo replies sees that reply; raw sockets' own
 * options and queue sizes read back; a header-included packet larger
 * than the device fails and leaves a local error on the error queue;
 * /proc/net/raw6 and /proc/net/icmp6 list the sockets; a multicast address added with IFA_F_MCAUTOJOIN is joined on
 * its device through the namespace's auto-join socket, and left again
 * when the address goes. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/errqueue.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

/* The kernel's option numbers (see <uapi/korvu/icmpv6.h>, in6.h). */
#define ICMPV6_FILTER_OPT 1
#define IPV6_CHECKSUM_OPT 7
#define IPV6_HDRINCL_OPT 36
#define SOL_RAW_LEVEL 255

struct echo {
	uint8_t type;
	uint8_t code;
	uint16_t sum;
	uint16_t id;
	uint16_t seq;
	char data[24];
};

static struct sockaddr_in6 loopback(void)
{
	struct sockaddr_in6 a;
	memset(&a, 0, sizeof(a));
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	return a;
}

static struct sockaddr_in6 addr6(const char *text)
{
	struct sockaddr_in6 a = loopback();
	CHECK_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
	return a;
}

static void timeout(int fd)
{
	struct timeval tv = {5, 0};
	CHECK_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
}

static int send_echo(int fd, const struct sockaddr_in6 *to, uint8_t type, uint8_t code, size_t len)
{
	static char buf[70000];
	struct echo e;
	memset(&e, 0, sizeof(e));
	e.type = type;
	e.code = code;
	e.id = htons(0x1234); /* the kernel puts the socket's own in */
	e.seq = htons(7);
	strcpy(e.data, "korvu ping6");
	memcpy(buf, &e, sizeof(e));
	return (int)sendto(fd, buf, len, 0, (const struct sockaddr *)to, sizeof(*to));
}

static void test_busybox_ping6(void)
{
	static char out[4096];
	const char *ping[] = {"ping6", "-c", "3", "::1", NULL};
	CHECK_EQ(busybox_run(ping, out, sizeof(out)), 0);
	CHECK(strstr(out, "3 packets transmitted, 3 packets received") != NULL);
}

static void test_ping_socket(void)
{
	/* Nobody's group is in the default range. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ping_group_range", "1 0"), 0);
	CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6), EACCES);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ping_group_range", "0 0"), 0);

	int p = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	CHECK(p >= 0);
	if (p < 0)
		return;
	timeout(p);
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	CHECK(raw >= 0);
	timeout(raw);
	/* Only echo replies pass the raw socket's filter. */
	uint32_t filt[8];
	memset(filt, 0xff, sizeof(filt));
	filt[129 >> 5] &= ~(1u << (129 & 31));
	CHECK_EQ(setsockopt(raw, IPPROTO_ICMPV6, ICMPV6_FILTER_OPT, filt, sizeof(filt)), 0);
	int v = 2;
	CHECK_ERR(setsockopt(raw, IPPROTO_IPV6, IPV6_CHECKSUM_OPT, &v, sizeof(v)), EINVAL);

	struct sockaddr_in6 lo = loopback();
	struct sockaddr_in6 bound = addr6("::");
	bound.sin6_port = htons(4242);
	CHECK_EQ(bind(p, (struct sockaddr *)&bound, sizeof(bound)), 0);

	/* Requests only, and only where an address can lead. */
	struct sockaddr_in6 ll = addr6("fe80::1");
	struct sockaddr_in6 mapped = addr6("::ffff:192.0.2.1");
	CHECK_ERR(send_echo(p, &lo, 129, 0, sizeof(struct echo)), EINVAL);
	CHECK_ERR(send_echo(p, &lo, 128, 1, sizeof(struct echo)), EINVAL);
	CHECK_ERR(send_echo(p, &ll, 128, 0, sizeof(struct echo)), EINVAL);
	CHECK_ERR(send_echo(p, &mapped, 128, 0, sizeof(struct echo)), EINVAL);
	CHECK_ERR(send_echo(p, &lo, 128, 0, 65536), EMSGSIZE);
	CHECK_ERR(send_echo(p, &lo, 128, 0, 4), EINVAL);

	CHECK_EQ(send_echo(p, &lo, 128, 0, sizeof(struct echo)), (int)sizeof(struct echo));
	struct echo r;
	struct sockaddr_in6 from;
	socklen_t fromlen = sizeof(from);
	memset(&r, 0, sizeof(r));
	CHECK_EQ(recvfrom(p, &r, sizeof(r), 0, (struct sockaddr *)&from, &fromlen), (int)sizeof(struct echo));
	CHECK_EQ(r.type, 129);
	CHECK_EQ(ntohs(r.id), 4242);
	CHECK_EQ(ntohs(r.seq), 7);
	CHECK(strcmp(r.data, "korvu ping6") == 0);
	CHECK_EQ(fromlen, sizeof(from));
	CHECK_EQ(from.sin6_family, AF_INET6);
	CHECK(IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));

	/* The raw socket saw the same reply, and nothing else. */
	memset(&r, 0, sizeof(r));
	CHECK_EQ(recv(raw, &r, sizeof(r), 0), (int)sizeof(struct echo));
	CHECK_EQ(r.type, 129);
	CHECK_EQ(ntohs(r.id), 4242);
	CHECK_ERR(recv(raw, &r, sizeof(r), MSG_DONTWAIT), EAGAIN);

	close(raw);
	close(p);
}

static int get_int(int fd, int level, int name)
{
	int v = -100;
	socklen_t len = sizeof(v);
	CHECK_EQ(getsockopt(fd, level, name, &v, &len), 0);
	CHECK_EQ(len, sizeof(v));
	return v;
}

static void test_raw_options(void)
{
	int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	int other = socket(AF_INET6, SOCK_RAW, 253);
	int any = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	CHECK(icmp >= 0 && other >= 0 && any >= 0);
	timeout(other);

	/* ICMPv6 sums at offset 2 always; others only when asked. */
	CHECK_EQ(get_int(icmp, IPPROTO_IPV6, IPV6_CHECKSUM_OPT), 2);
	CHECK_EQ(get_int(other, IPPROTO_IPV6, IPV6_CHECKSUM_OPT), -1);
	int v = 6;
	CHECK_EQ(setsockopt(other, SOL_RAW_LEVEL, IPV6_CHECKSUM_OPT, &v, sizeof(v)), 0);
	CHECK_EQ(get_int(other, SOL_RAW_LEVEL, IPV6_CHECKSUM_OPT), 6);
	CHECK_EQ(get_int(icmp, IPPROTO_IPV6, IPV6_HDRINCL_OPT), 0);
	CHECK_EQ(get_int(any, IPPROTO_IPV6, IPV6_HDRINCL_OPT), 1);

	/* The filter reads back as set, cut to the caller's room. */
	uint32_t filt[8], got[8];
	for (int i = 0; i < 8; i++)
		filt[i] = 0x01010101u * (unsigned)(i + 1);
	CHECK_EQ(setsockopt(icmp, IPPROTO_ICMPV6, ICMPV6_FILTER_OPT, filt, sizeof(filt)), 0);
	socklen_t len = sizeof(got);
	memset(got, 0, sizeof(got));
	CHECK_EQ(getsockopt(icmp, IPPROTO_ICMPV6, ICMPV6_FILTER_OPT, got, &len), 0);
	CHECK_EQ(len, sizeof(got));
	CHECK(memcmp(got, filt, sizeof(got)) == 0);
	len = 8;
	CHECK_EQ(getsockopt(icmp, IPPROTO_ICMPV6, ICMPV6_FILTER_OPT, got, &len), 0);
	CHECK_EQ(len, 8);
	CHECK_ERR(getsockopt(other, IPPROTO_ICMPV6, ICMPV6_FILTER_OPT, got, &len), EOPNOTSUPP);

	/* The queues' sizes: the next datagram's length, nothing unsent. */
	int n = -1;
	CHECK_EQ(ioctl(other, FIONREAD, &n), 0);
	CHECK_EQ(n, 0);
	struct sockaddr_in6 lo = loopback();
	char data[40] = "payload of a raw datagram";
	data[6] = data[7] = 0; /* the field the kernel fills */
	CHECK_EQ(sendto(other, data, sizeof(data), 0, (struct sockaddr *)&lo, sizeof(lo)), (int)sizeof(data));
	char buf[64];
	CHECK_EQ(recv(other, buf, sizeof(buf), MSG_PEEK), (int)sizeof(data));
	CHECK_EQ(ioctl(other, FIONREAD, &n), 0);
	CHECK_EQ(n, (int)sizeof(data));
	CHECK_EQ(ioctl(other, TIOCOUTQ, &n), 0);
	CHECK_EQ(n, 0);
	/* The sum the kernel wrote is no longer the zero sent. */
	CHECK_EQ(recv(other, buf, sizeof(buf), 0), (int)sizeof(data));
	CHECK(buf[6] || buf[7]);
	close(any);
	close(other);
	close(icmp);
}

static void test_local_error(void)
{
	static char big[70000];
	int any = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	CHECK(any >= 0);
	int one = 1;
	CHECK_EQ(setsockopt(any, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof(one)), 0);
	struct sockaddr_in6 lo = loopback();
	CHECK_ERR(sendto(any, big, 65537, 0, (struct sockaddr *)&lo, sizeof(lo)), EMSGSIZE);
	char cbuf[256];
	struct iovec iov = {big, 64};
	struct msghdr m;
	memset(&m, 0, sizeof(m));
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = cbuf;
	m.msg_controllen = sizeof(cbuf);
	CHECK(recvmsg(any, &m, MSG_ERRQUEUE) >= 0);
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	CHECK(c && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
	if (c) {
		struct sock_extended_err ee;
		memcpy(&ee, CMSG_DATA(c), sizeof(ee));
		CHECK_EQ(ee.ee_errno, EMSGSIZE);
		CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL);
		CHECK_EQ(ee.ee_info, 65536);
	}
	close(any);
}

static void test_proc_files(void)
{
	static char buf[8192];
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	int p = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	CHECK(raw >= 0 && p >= 0);
	struct sockaddr_in6 bound = addr6("::1");
	bound.sin6_port = htons(0x1092);
	CHECK_EQ(bind(p, (struct sockaddr *)&bound, sizeof(bound)), 0);
	/* The raw socket's protocol and the ping socket's identifier stand
	 * where a port would. */
	CHECK(utest_read_file("/proc/net/raw6", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "  sl  local_address", 19) == 0);
	CHECK(strstr(buf, "00000000000000000000000000000000:003A 00000000000000000000000000000000:0000 07 ") != NULL);
	CHECK(utest_read_file("/proc/net/icmp6", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "  sl  local_address", 19) == 0);
	CHECK(strstr(buf, "00000000000000000000000001000000:1092 ") != NULL);
	close(p);
	close(raw);
}

struct addr_req {
	struct nlmsghdr nlh;
	struct ifaddrmsg ifa;
	unsigned char attrs[64];
};

/* Adds or deletes ff05::4242/128 on lo with IFA_F_MCAUTOJOIN: the
 * acknowledgement's error. */
static int autojoin_addr(int fd, unsigned short type)
{
	struct addr_req r;
	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
	r.nlh.nlmsg_type = type;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE : 0);
	r.nlh.nlmsg_seq = 77;
	r.ifa.ifa_family = AF_INET6;
	r.ifa.ifa_prefixlen = 128;
	r.ifa.ifa_index = 1;
	struct in6_addr a;
	CHECK_EQ(inet_pton(AF_INET6, "ff05::4242", &a), 1);
	/* The attributes go behind the header, into the record's room. */
	struct nlmsghdr *nlh = (struct nlmsghdr *)(void *)&r;
	nl_put_attr(nlh, IFA_LOCAL, &a, sizeof(a));
	unsigned int flags = IFA_F_MCAUTOJOIN;
	nl_put_attr(nlh, IFA_FLAGS, &flags, sizeof(flags));
	char msg[256];
	return nl_request_msg(fd, nlh, msg, sizeof(msg));
}

static int joined_on_lo(void)
{
	static char buf[8192];
	CHECK(utest_read_file("/proc/net/igmp6", buf, sizeof(buf)) > 0);
	return strstr(buf, " lo              ff050000000000000000000000004242 ") != NULL;
}

static void test_autojoin(void)
{
	int fd = nl_route_socket(0);
	CHECK(fd >= 0);
	CHECK(!joined_on_lo());
	CHECK_EQ(autojoin_addr(fd, RTM_NEWADDR), 0);
	CHECK(joined_on_lo());
	CHECK_EQ(autojoin_addr(fd, RTM_DELADDR), 0);
	CHECK(!joined_on_lo());
	close(fd);
}

/* The code and sequence of the IPv4 extended echo reply this host gives
 * to a probe of its interface holding the IPv6 address text; -1 when no
 * reply came. */
static int probe_by_ipv6(const char *text, unsigned short *seq)
{
	unsigned char msg[40], buf[256];
	struct sockaddr_in to;
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);

	CHECK(fd >= 0);
	memset(msg, 0, sizeof(msg));
	msg[0] = 42;                      // extended echo request
	msg[4] = 0x12, msg[5] = 0x34;     // identifier
	msg[6] = 0x2a, msg[7] = 0x01;     // sequence 0x2a, L bit
	msg[8] = 2 << 4;                  // extension version 2
	msg[12] = 0, msg[13] = 4 + 4 + 16; // object: interface identification
	msg[14] = 3, msg[15] = 3;         // by address
	msg[16] = 0, msg[17] = 2;         // IPv6
	msg[18] = 16;
	CHECK_EQ(inet_pton(AF_INET6, text, msg + 20), 1);
	const unsigned short sum = inet_csum(msg, sizeof(msg));
	memcpy(msg + 2, &sum, 2);
	memset(&to, 0, sizeof(to));
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	CHECK_EQ(sendto(fd, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)), (int)sizeof(msg));
	// The raw socket sees the request come in too; only the reply counts.
	int code = -1;
	for (int i = 0; i < 4 && code < 0; i++) {
		struct timeval tv = {1, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		int n = (int)recv(fd, buf, sizeof(buf), 0);
		if (n < 0)
			break;
		const int ihl = (buf[0] & 0xf) * 4;
		if (n >= ihl + 8 && buf[ihl] == 43) {
			code = buf[ihl + 1];
			*seq = (unsigned short)(buf[ihl + 6] << 8 | buf[ihl + 7]);
		}
	}
	close(fd);
	return code;
}

/* An IPv4 extended echo asks about this host's interface by an IPv6
 * address: the device holding it is found (code 0; up, with IPv4 and
 * IPv6 addresses), an address no device holds is not (code 2). */
static void test_probe_by_ipv6_address(void)
{
	unsigned short seq = 0;

	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/icmp_echo_enable_probe", "1"), 0);
	CHECK_EQ(probe_by_ipv6("::1", &seq), 0);
	CHECK_EQ(seq, 0x2a00 | 0x04 | 0x02 | 0x01);
	CHECK_EQ(probe_by_ipv6("2001:db8::77", &seq), 2);
	CHECK_EQ(seq, 0x2a00);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/icmp_echo_enable_probe", "0"), 0);
}

static void body(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_busybox_ping6();
	test_ping_socket();
	test_raw_options();
	test_local_error();
	test_proc_files();
	test_autojoin();
	test_probe_by_ipv6_address();
}

int main(void)
{
	return utest_in_new_netns(body);
}

/* Forwarding between three namespaces, A - B - C, joined by two netkit
 * pairs, B routing between them: nothing passes while B's ip_forward is
 * 0; once it is 1, datagrams reach C with their TTL lowered by one and
 * pings come back lowered too; a datagram to a closed port of C fails the
 * connected sender with ECONNREFUSED (C's port-unreachable, forwarded);
 * one sent with TTL 1 comes back as a time-exceeded report from B on the
 * sender's error queue, for a UDP and for a ping socket alike; busybox
 * "traceroute -n" lists B, then C; B's /proc/net/snmp counts the
 * forwarded datagrams and its time-exceeded reports. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/errqueue.h>

#include "nltest.h"
#include "utest.h"

#define ECHO_PORT 7000
#define CLOSED_PORT 7001

static struct sockaddr_in addr_of(const char *a, int port)
{
	struct sockaddr_in s;
	memset(&s, 0, sizeof(s));
	s.sin_family = AF_INET;
	s.sin_port = htons(port);
	inet_pton(AF_INET, a, &s.sin_addr);
	return s;
}

/* An end namespace: its link up with addr, everything else through it. */
static void end_setup(const char *dev, const char *addr)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	nk_end_up(dev, addr, "default");
}

/* C: answers each datagram on ECHO_PORT with the TTL it arrived with,
 * until B says 'q'. */
static void side_c(int to_b, int from_b)
{
	end_setup("cb", "10.81.2.2/24");
	int s = socket(AF_INET, SOCK_DGRAM, 0), on = 1;
	CHECK(s >= 0);
	CHECK_EQ(setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)), 0);
	struct sockaddr_in a = addr_of("0.0.0.0", ECHO_PORT);
	CHECK_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(write(to_b, "r", 1), 1);

	for (;;) {
		struct pollfd pfd[2] = {{s, POLLIN, 0}, {from_b, POLLIN, 0}};
		CHECK(poll(pfd, 2, 30000) > 0);
		if (pfd[1].revents) {
			CHECK_EQ(wait_byte(from_b), 'q');
			break;
		}
		if (!pfd[0].revents)
			break;
		char buf[64], control[64], reply[32];
		struct sockaddr_in from;
		struct iovec iov = {.iov_base = buf, .iov_len = sizeof(buf)};
		struct msghdr msg = {.msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &iov,
				     .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
		CHECK(recvmsg(s, &msg, 0) > 0);
		int ttl = -1;
		for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
			if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TTL)
				memcpy(&ttl, CMSG_DATA(cm), sizeof(ttl));
		int n = snprintf(reply, sizeof(reply), "ttl=%d", ttl);
		CHECK_EQ(sendto(s, reply, n, 0, (struct sockaddr *)&from, sizeof(from)), n);
	}
	close(s);
}

/* The first report on s's error queue: its ICMP type and code and the
 * address of the host that sent it. */
static void error_report(int s, int *type, int *code, struct in_addr *offender)
{
	struct pollfd pfd = {s, 0, 0};
	unsigned char control[256];
	char buf[64];
	struct iovec iov = {.iov_base = buf, .iov_len = sizeof(buf)};
	struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
			     .msg_controllen = sizeof(control)};

	*type = *code = -1;
	offender->s_addr = 0;
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK(recvmsg(s, &msg, MSG_ERRQUEUE) >= 0);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
	CHECK(cm && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR);
	if (!cm)
		return;
	struct sock_extended_err ee;
	struct sockaddr_in from;
	memcpy(&ee, CMSG_DATA(cm), sizeof(ee));
	memcpy(&from, CMSG_DATA(cm) + sizeof(ee), sizeof(from));
	CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP);
	*type = ee.ee_type;
	*code = ee.ee_code;
	*offender = from.sin_addr;
}

/* A: drives the checks; asks B for forwarding with 'f'. */
static void side_a(int to_b, int from_b)
{
	static char out[4096];
	end_setup("ab", "10.81.1.2/24");
	CHECK_EQ(write(to_b, "s", 1), 1);
	CHECK_EQ(wait_byte(from_b), 'g');

	/* B does not forward yet: nothing comes back. */
	CHECK(system("ping -c 1 -W 1 10.81.2.2 >/dev/null 2>&1") != 0);
	CHECK_EQ(write(to_b, "f", 1), 1);
	CHECK_EQ(wait_byte(from_b), 'F');

	/* One hop each way: C sees 63, and so does A of C's reply. */
	const char *ping[] = {"ping", "-c", "1", "-W", "3", "10.81.2.2", NULL};
	CHECK_EQ(busybox_run(ping, out, sizeof(out)), 0);
	CHECK(strstr(out, " ttl=63 ") != NULL);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(u >= 0);
	struct sockaddr_in c = addr_of("10.81.2.2", ECHO_PORT);
	CHECK_EQ(connect(u, (struct sockaddr *)&c, sizeof(c)), 0);
	CHECK_EQ(send(u, "hello", 5, 0), 5);
	struct pollfd pfd = {u, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	char buf[64];
	ssize_t n = recv(u, buf, sizeof(buf) - 1, MSG_DONTWAIT);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK(!strcmp(buf, "ttl=63"));
	close(u);

	/* C's closed port: the connected sender learns it. */
	u = socket(AF_INET, SOCK_DGRAM, 0);
	c = addr_of("10.81.2.2", CLOSED_PORT);
	CHECK_EQ(connect(u, (struct sockaddr *)&c, sizeof(c)), 0);
	CHECK_EQ(send(u, "x", 1, 0), 1);
	pfd.fd = u;
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	CHECK_ERR(recv(u, buf, sizeof(buf), MSG_DONTWAIT), ECONNREFUSED);
	close(u);

	/* TTL 1 ends at B: time exceeded in transit, from B's address on
	 * A's side. */
	int one = 1, type, code;
	struct in_addr who;
	u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_EQ(setsockopt(u, IPPROTO_IP, IP_RECVERR, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(u, IPPROTO_IP, IP_TTL, &one, sizeof(one)), 0);
	c = addr_of("10.81.2.2", ECHO_PORT);
	CHECK_EQ(sendto(u, "y", 1, 0, (struct sockaddr *)&c, sizeof(c)), 1);
	error_report(u, &type, &code, &who);
	CHECK_EQ(type, 11);
	CHECK_EQ(code, 0);
	CHECK_EQ(who.s_addr, inet_addr("10.81.1.1"));
	close(u);

	/* The same for an echo request from a ping socket. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ping_group_range", "0 0"), 0);
	u = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(u >= 0);
	CHECK_EQ(setsockopt(u, IPPROTO_IP, IP_RECVERR, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(u, IPPROTO_IP, IP_TTL, &one, sizeof(one)), 0);
	unsigned char echo[8] = {8, 0, 0, 0, 0, 0, 0, 1};
	c.sin_port = 0;
	CHECK_EQ(sendto(u, echo, sizeof(echo), 0, (struct sockaddr *)&c, sizeof(c)), (ssize_t)sizeof(echo));
	error_report(u, &type, &code, &who);
	CHECK_EQ(type, 11);
	CHECK_EQ(who.s_addr, inet_addr("10.81.1.1"));
	close(u);

	const char *trace[] = {"traceroute", "-n", "-q", "1", "-w", "2", "-m", "4", "10.81.2.2", NULL};
	CHECK_EQ(busybox_run(trace, out, sizeof(out)), 0);
	if (!strstr(out, "\n 1  10.81.1.1  ") || !strstr(out, "\n 2  10.81.2.2  ") || strstr(out, "\n 3 "))
		fprintf(stderr, "traceroute:\n%s\n", out);
	CHECK(strstr(out, "\n 1  10.81.1.1  ") != NULL);
	CHECK(strstr(out, "\n 2  10.81.2.2  ") != NULL);
	CHECK(strstr(out, "\n 3 ") == NULL);
	CHECK_EQ(write(to_b, "e", 1), 1);
}

static void run_tests(void)
{
	struct nk_pair a, c;
	static char text[64];

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	nk_pair_start_named(&a, side_a, "ba", "ab", NETKIT_L3);
	nk_pair_start_named(&c, side_c, "bc", "cb", NETKIT_L3);
	CHECK_EQ(ip_cmd("addr add 10.81.1.1/24 dev ba"), 0);
	CHECK_EQ(ip_cmd("link set ba up"), 0);
	CHECK_EQ(ip_cmd("addr add 10.81.2.1/24 dev bc"), 0);
	CHECK_EQ(ip_cmd("link set bc up"), 0);
	CHECK_EQ(utest_read_file("/proc/sys/net/ipv4/ip_forward", text, sizeof(text)), 2);
	CHECK(!strcmp(text, "0\n"));

	nk_pair_go(&c);
	CHECK_EQ(wait_byte(c.from_peer), 'r');
	nk_pair_go(&a);
	CHECK_EQ(wait_byte(a.from_peer), 's');
	CHECK_EQ(write(a.to_peer, "g", 1), 1);
	CHECK_EQ(wait_byte(a.from_peer), 'f');
	CHECK_EQ(net_stat_of("/proc/net/snmp", "Ip", "Forwarding"), 2);
	CHECK_EQ(net_stat_of("/proc/net/snmp", "Ip", "ForwDatagrams"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ip_forward", "1"), 0);
	CHECK_EQ(net_stat_of("/proc/net/snmp", "Ip", "Forwarding"), 1);
	CHECK_EQ(utest_read_file("/proc/sys/net/ipv4/conf/ba/forwarding", text, sizeof(text)), 2);
	CHECK(!strcmp(text, "1\n"));
	CHECK_EQ(write(a.to_peer, "F", 1), 1);
	CHECK_EQ(wait_byte(a.from_peer), 'e');
	/* B counted what it passed on and the expiries it reported: two
	 * datagrams and the traceroute probe that ended at B. */
	CHECK(net_stat_of("/proc/net/snmp", "Ip", "ForwDatagrams") >= 6);
	CHECK(net_stat_of("/proc/net/snmp", "Icmp", "OutTimeExcds") >= 3);
	CHECK_EQ(write(c.to_peer, "q", 1), 1);
	nk_pair_end(&a);
	nk_pair_end(&c);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

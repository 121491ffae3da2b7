/* ICMP between two fresh namespaces joined by a netkit pair: the host
 * under test answers echo requests and paces its errors per host, and
 * learns from crafted messages that quote what it sent: "fragmentation
 * needed" lowers the path MTU, and a redirect from the current gateway
 * moves the next hop while one from another router is ignored. The
 * parent is the host under test (10.78.1.1 on nka, 192.0.2.0/24 via
 * 10.78.1.2); the child is its neighbour (10.78.1.2 and 192.0.2.5 on
 * nk0), which sends and crafts. What the host learned is read back with
 * RTM_GETROUTE (the MTU) and busybox "ip route get" (the next hop),
 * which prints no metrics. Loopback is exempt from the limits, hence the
 * pair. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/icmp.h>
#include <uapi/korvu/ip.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define HOST 0x0a4e0101u     /* 10.78.1.1, the host under test */
#define NEAR 0x0a4e0102u     /* 10.78.1.2, its neighbour and gateway */
#define OTHER 0x0a4e0109u    /* 10.78.1.9, a router that is not the gateway */
#define NEW_GW 0x0a4e0103u   /* 10.78.1.3, the next hop a redirect names */
#define FAR 0xc0000205u      /* 192.0.2.5, behind the gateway */
#define CLOSED_PORT 9

static struct sockaddr_in addr_of(uint32_t ip, unsigned short port)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(ip);
	a.sin_port = htons(port);
	return a;
}

/* Sends an ICMP message with a header of our own, so the source can be
 * any address of the neighbour or one it forges. */
static void send_icmp(int raw, uint32_t src, uint32_t dst, const void *icmp, int len)
{
	uint8_t pkt[1500];
	struct iphdr *ip = (struct iphdr *)pkt;

	memset(ip, 0, sizeof(*ip));
	ip->version = 4;
	ip->ihl = 5;
	ip->ttl = 64;
	ip->protocol = IPPROTO_ICMP;
	ip->tot_len = htons(sizeof(*ip) + len);
	ip->saddr = htonl(src);
	ip->daddr = htonl(dst);
	memcpy(pkt + sizeof(*ip), icmp, len);
	struct sockaddr_in to = addr_of(dst, 0);
	CHECK_EQ(sendto(raw, pkt, sizeof(*ip) + len, 0, (struct sockaddr *)&to, sizeof(to)), (int)(sizeof(*ip) + len));
}

static void send_echo(int raw, uint32_t src, uint16_t seq)
{
	uint8_t msg[8 + 16];
	struct icmphdr *h = (struct icmphdr *)msg;

	memset(msg, 0, sizeof(msg));
	h->type = ICMP_ECHO;
	h->un.echo.id = htons(0x4b56);
	h->un.echo.sequence = htons(seq);
	memcpy(msg + 8, "korvu-icmp-probe", 16);
	h->checksum = inet_csum(msg, sizeof(msg));
	send_icmp(raw, src, HOST, msg, sizeof(msg));
}

/* The next ICMP message the neighbour receives, IP header included; 0
 * when none comes within two seconds. */
static int recv_icmp(int raw, uint8_t *buf, int size)
{
	struct pollfd pfd = {raw, POLLIN, 0};

	if (poll(&pfd, 1, 2000) != 1)
		return 0;
	int n = recv(raw, buf, size, MSG_DONTWAIT);
	return n > 28 ? n : 0;
}

static const struct icmphdr *icmp_of(const uint8_t *pkt)
{
	return (const struct icmphdr *)(pkt + ((pkt[0] & 15) << 2));
}

static int is_reply(const uint8_t *pkt, uint16_t seq)
{
	const struct icmphdr *h = icmp_of(pkt);
	return h->type == ICMP_ECHOREPLY && h->un.echo.sequence == htons(seq);
}

/* Waits for the echo reply with this sequence number; counts the port
 * unreachables that arrive before it. The reply travels behind every
 * error the host sent earlier (one CPU, one path), so it marks the end. */
static int reply_after_unreachables(int raw, uint16_t seq, uint8_t *reply, int *len)
{
	uint8_t buf[1500];
	int unreach = 0, n;

	while ((n = recv_icmp(raw, buf, sizeof(buf))) > 0) {
		const struct icmphdr *h = icmp_of(buf);
		if (h->type == ICMP_DEST_UNREACH && h->code == ICMP_PORT_UNREACH)
			unreach++;
		if (is_reply(buf, seq)) {
			if (reply)
				memcpy(reply, buf, n);
			if (len)
				*len = n;
			return unreach;
		}
	}
	CHECK(!"echo reply");
	return unreach;
}

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void udp_to_closed_port(int udp, int count)
{
	struct sockaddr_in to = addr_of(HOST, CLOSED_PORT);

	for (int i = 0; i < count; i++)
		CHECK_EQ(sendto(udp, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)), 1);
}

/* The host's settings are its defaults: no /proc/sys/net/ipv4/icmp_*
 * files exist here to change them. Echo replies are outside the default
 * rate mask, so all ten come back; port unreachables are inside it, and
 * the per-host bucket (icmp_ratelimit 1000 ms, a burst of six) lets
 * exactly six of ten through, and one more once a second has refilled
 * it. */
static void test_echo_and_limits(int raw)
{
	uint8_t buf[1500];
	int replies = 0, n;

	for (int seq = 1; seq <= 10; seq++)
		send_echo(raw, NEAR, seq);
	while (replies < 10 && (n = recv_icmp(raw, buf, sizeof(buf))) > 0) {
		if (!is_reply(buf, replies + 1))
			continue;
		const struct iphdr *ip = (const struct iphdr *)buf;
		CHECK_EQ(ip->saddr, htonl(HOST));
		CHECK_EQ(ip->daddr, htonl(NEAR));
		CHECK_EQ(inet_csum(icmp_of(buf), n - 20), 0);
		CHECK(memcmp(buf + 28, "korvu-icmp-probe", 16) == 0);
		replies++;
	}
	CHECK_EQ(replies, 10);

	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(udp >= 0);
	long start = now_ms();
	udp_to_closed_port(udp, 10);
	send_echo(raw, NEAR, 100);
	int unreach = reply_after_unreachables(raw, 100, NULL, NULL);
	/* A bucket refills by one message per second: a run the host
	 * stretched past a second may have earned more. */
	long spent = now_ms() - start;
	if (spent < 1000)
		CHECK_EQ(unreach, 6);
	else
		CHECK(unreach >= 6 && unreach <= 6 + spent / 1000);

	usleep(1100 * 1000);
	udp_to_closed_port(udp, 1);
	send_echo(raw, NEAR, 101);
	CHECK_EQ(reply_after_unreachables(raw, 101, NULL, NULL), 1);
	close(udp);
}

/* "Fragmentation needed" quoting the host's own echo reply, as a router
 * on the path would send it. */
static void send_frag_needed(int raw, const uint8_t *quote, uint16_t mtu)
{
	uint8_t msg[8 + 28];
	struct icmphdr *h = (struct icmphdr *)msg;

	memset(msg, 0, sizeof(msg));
	h->type = ICMP_DEST_UNREACH;
	h->code = ICMP_FRAG_NEEDED;
	h->un.frag.mtu = htons(mtu);
	memcpy(msg + 8, quote, 28);
	h->checksum = inet_csum(msg, sizeof(msg));
	send_icmp(raw, NEAR, HOST, msg, sizeof(msg));
}

static void send_redirect(int raw, uint32_t from, const uint8_t *quote, uint32_t gw)
{
	uint8_t msg[8 + 28];
	struct icmphdr *h = (struct icmphdr *)msg;

	memset(msg, 0, sizeof(msg));
	h->type = ICMP_REDIRECT;
	h->code = ICMP_REDIR_HOST;
	h->un.gateway = htonl(gw);
	memcpy(msg + 8, quote, 28);
	h->checksum = inet_csum(msg, sizeof(msg));
	send_icmp(raw, from, HOST, msg, sizeof(msg));
}

/* The host's side of the checks between the neighbour's steps. */
static void route_get(const char *dst, const char *want)
{
	char out[512];
	const char *get[] = {"ip", "route", "get", dst, NULL};

	CHECK_EQ(busybox_run(get, out, sizeof(out)), 0);
	if (!strstr(out, want)) {
		fprintf(stderr, "ip route get %s: no \"%s\" in: %s\n", dst, want, out);
		CHECK(!"route");
	}
}

/* The host has handled a crafted message once the echo sent behind it
 * is answered: both go the same way through one CPU. */
static void settle(int raw, uint16_t seq)
{
	send_echo(raw, NEAR, seq);
	reply_after_unreachables(raw, seq, NULL, NULL);
}

/* The MTU RTM_GETROUTE reports for a destination: 0 when the answer
 * carries none (nothing learned). */
static unsigned int path_mtu(unsigned int dst)
{
	struct {
		struct nlmsghdr nlh;
		struct rtmsg rtm;
		unsigned char attrs[64];
	} q;
	static char buf[8192];
	struct sockaddr_nl to = {.nl_family = AF_NETLINK};
	unsigned int mtu = 0, daddr = htonl(dst);
	int fd = nl_route_socket(0);

	CHECK(fd >= 0);
	memset(&q, 0, sizeof(q));
	q.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
	q.nlh.nlmsg_type = RTM_GETROUTE;
	q.nlh.nlmsg_flags = NLM_F_REQUEST;
	q.nlh.nlmsg_seq = 1;
	q.rtm.rtm_family = AF_INET;
	q.rtm.rtm_dst_len = 32;
	nl_put_attr(&q.nlh, RTA_DST, &daddr, 4);
	CHECK_EQ(sendto(fd, &q, q.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)q.nlh.nlmsg_len);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n) && nlh->nlmsg_type == RTM_NEWROUTE);
	if (n > 0 && NLMSG_OK(nlh, n) && nlh->nlmsg_type == RTM_NEWROUTE) {
		const struct rtmsg *rtm = NLMSG_DATA(nlh);
		int len = (int)nlh->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(sizeof(*rtm));
		const struct nlattr *m = nl_find_attr(RTM_RTA(rtm), len, RTA_METRICS);
		const struct nlattr *x = m ? nl_find_attr((const char *)m + NLA_HDRLEN, m->nla_len - NLA_HDRLEN, RTAX_MTU) : NULL;
		if (x)
			memcpy(&mtu, (const char *)x + NLA_HDRLEN, 4);
	}
	close(fd);
	return mtu;
}

static void neighbour(int to_host, int from_host)
{
	/* Keeps every packet of this side on one CPU, so what the host sends
	 * back arrives in the order it was sent (a single-CPU boot refuses
	 * nothing that matters here). */
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	sched_setaffinity(0, sizeof(one), &one);

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(ip_cmd("addr add 10.78.1.2/24 dev nk0"), 0);
	CHECK_EQ(ip_cmd("addr add 192.0.2.5/32 dev nk0"), 0);
	CHECK_EQ(ip_cmd("link set nk0 up"), 0);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(raw >= 0);
	int on = 1;
	CHECK_EQ(setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)), 0);
	CHECK_EQ(write(to_host, "r", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'g');

	test_echo_and_limits(raw);

	uint8_t reply[1500];
	int len = 0;
	send_echo(raw, NEAR, 200);
	reply_after_unreachables(raw, 200, reply, &len);
	CHECK(len >= 28);
	send_frag_needed(raw, reply, 1400);
	settle(raw, 201);
	CHECK_EQ(write(to_host, "m", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'g');
	send_frag_needed(raw, reply, 1450);
	settle(raw, 202);
	CHECK_EQ(write(to_host, "M", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'g');

	/* The host's reply to 192.0.2.5 goes through its gateway, us. */
	send_echo(raw, FAR, 300);
	reply_after_unreachables(raw, 300, reply, &len);
	CHECK(len >= 28);
	CHECK_EQ(((const struct iphdr *)reply)->daddr, htonl(FAR));
	send_redirect(raw, OTHER, reply, NEW_GW);
	settle(raw, 301);
	CHECK_EQ(write(to_host, "x", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'g');
	send_redirect(raw, NEAR, reply, NEW_GW);
	settle(raw, 302);
	CHECK_EQ(write(to_host, "y", 1), 1);
	CHECK_EQ(wait_byte(from_host), 'g');
	close(raw);
}

static void host(void)
{
	struct nk_pair p;

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	nk_pair_start(&p, neighbour);
	CHECK_EQ(ip_cmd("addr add 10.78.1.1/24 dev nka"), 0);
	CHECK_EQ(ip_cmd("link set nka up"), 0);
	CHECK_EQ(ip_cmd("route add 192.0.2.0/24 via 10.78.1.2 dev nka"), 0);
	nk_pair_go(&p);
	int to_nb = p.to_peer, from_nb = p.from_peer;
	CHECK_EQ(wait_byte(from_nb), 'r');

	CHECK_EQ(path_mtu(NEAR), 0u);
	route_get("192.0.2.5", "via 10.78.1.2");
	CHECK_EQ(write(to_nb, "g", 1), 1);

	CHECK_EQ(wait_byte(from_nb), 'm');
	CHECK_EQ(path_mtu(NEAR), 1400u);
	/* Only the path to the quoted destination learned it. */
	CHECK_EQ(path_mtu(0x0a4e0107u), 0u);
	CHECK_EQ(write(to_nb, "g", 1), 1);
	/* A path MTU only goes down. */
	CHECK_EQ(wait_byte(from_nb), 'M');
	CHECK_EQ(path_mtu(NEAR), 1400u);
	CHECK_EQ(write(to_nb, "g", 1), 1);

	CHECK_EQ(wait_byte(from_nb), 'x');
	route_get("192.0.2.5", "via 10.78.1.2");
	CHECK_EQ(write(to_nb, "g", 1), 1);
	CHECK_EQ(wait_byte(from_nb), 'y');
	route_get("192.0.2.5", "via 10.78.1.3");
	route_get("192.0.2.6", "via 10.78.1.2");
	CHECK_EQ(write(to_nb, "g", 1), 1);

	nk_pair_end(&p);
}

static void run_tests(void)
{
	host();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

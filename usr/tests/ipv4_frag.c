/* IPv4 fragments and the IPv4 statistics files, in a fresh network
 * namespace with loopback up: the format of /proc/net/snmp, netstat and
 * sockstat; the fragment settings of /proc/sys/net/ipv4, per namespace;
 * crafted fragments sent as frames through a packet socket on lo
 * (duplicate, overlapping, left to time out) delivered or dropped and
 * counted; and a 60 KB datagram each way between two namespaces joined by
 * a netkit pair with an MTU of 1500, byte for byte. */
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/udp.h>

#include "nltest.h"
#include "utest.h"

#define LOOPBACK htonl(0x7f000001)
#define IP_MF 0x2000

static long long ip_stat(const char *name) { return net_stat_of("/proc/net/snmp", "Ip", name); }
static long long ipext_stat(const char *name) { return net_stat_of("/proc/net/netstat", "IpExt", name); }

static int count_words(const char *line)
{
	int n = 0;

	for (const char *p = line; *p && *p != '\n'; p++)
		if (*p == ' ')
			n++;
	return n;
}

/* The files of a fresh namespace: forwarding off and TTL 64 first, no
 * ICMP message lines, 131 extended TCP counters on each line. */
static void test_proc_files(void)
{
	static char buf[16384];

	CHECK(utest_read_file("/proc/net/snmp", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "Ip: Forwarding DefaultTTL InReceives InHdrErrors", 48));
	char *second = strchr(buf, '\n');
	CHECK(second && !strncmp(second + 1, "Ip: 2 64 ", 9));
	CHECK(strstr(buf, "\nIcmp: InMsgs InErrors InCsumErrors InDestUnreachs") != NULL);
	CHECK(strstr(buf, "IcmpMsg") == NULL);
	CHECK(strstr(buf, "\nUdpLite: InDatagrams NoPorts InErrors OutDatagrams") != NULL);
	CHECK(strstr(buf, " FragCreates OutTransmits\n") != NULL);
	CHECK_EQ(buf[strlen(buf) - 1], '\n');

	CHECK(utest_read_file("/proc/net/netstat", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "TcpExt: SyncookiesSent SyncookiesRecv", 37));
	CHECK_EQ(count_words(buf), 131);
	char *values = strchr(buf, '\n');
	CHECK(values && !strncmp(values + 1, "TcpExt: 0 ", 10));
	if (values)
		CHECK_EQ(count_words(values + 1), 131);
	CHECK(strstr(buf, "\nIpExt: InNoRoutes InTruncatedPkts") != NULL);
	CHECK(strstr(buf, " InCEPkts ReasmOverlaps\nIpExt:") != NULL);

	CHECK(utest_read_file("/proc/net/sockstat", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "sockets: used ", 14));
	CHECK(strstr(buf, "\nTCP: inuse 0 orphan ") != NULL);
	CHECK(strstr(buf, "\nUDP: inuse 0 mem ") != NULL);
	CHECK(strstr(buf, "\nUDPLITE: inuse 0\nRAW: inuse 0\nFRAG: inuse 0 memory 0\n") != NULL);

	/* An echo in and a reply out name their types. */
	CHECK_EQ(system("ping -c 1 -W 2 127.0.0.1 >/dev/null"), 0);
	CHECK(utest_read_file("/proc/net/snmp", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\nIcmpMsg: InType0 InType8 OutType0 OutType8\nIcmpMsg: 1 1 1 1\n") != NULL);
}

/* The fragment settings are each namespace's own. */
static void test_frag_settings(void)
{
	char buf[64];
	const struct {
		const char *name, *value;
	} files[] = {
		{"ipfrag_high_thresh", "4194304\n"},
		{"ipfrag_low_thresh", "3145728\n"},
		{"ipfrag_time", "30\n"},
		{"ipfrag_max_dist", "64\n"},
	};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[96];
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", files[i].name);
		CHECK(utest_read_file(path, buf, sizeof(buf)) > 0);
		CHECK(!strcmp(buf, files[i].value));
	}
	/* The upper mark may not go below the lower one. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ipfrag_high_thresh", "1000"), EINVAL);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ipfrag_max_dist", "-1"), EINVAL);
}

/* A UDP datagram of len bytes to port, as fragments cut by hand. */
static unsigned char dgram[3000];

static void make_datagram(unsigned short port, int len)
{
	struct udphdr *uh = (struct udphdr *)dgram;

	uh->source = htons(9);
	uh->dest = htons(port);
	uh->len = htons(len);
	uh->check = 0; /* none: the bytes alone decide */
	for (int i = 8; i < len; i++)
		dgram[i] = (unsigned char)(i * 5 + 3);
}

/* A fragment as a frame on lo: it arrives without a route, as from a
 * wire, and passes the whole input path. */
static void send_fragment(int pkt, unsigned short id, int off, int len, int mf)
{
	unsigned char frame[14 + 20 + 1600];
	struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_protocol = htons(0x0800)};
	int n = ipv4_lo_frame(frame, LOOPBACK, LOOPBACK, IPPROTO_UDP, id, (unsigned short)((off >> 3) | (mf ? IP_MF : 0)),
			      dgram + off, len);

	to.sll_ifindex = (int)if_nametoindex("lo");
	if (sendto(pkt, frame, n, 0, (struct sockaddr *)&to, sizeof(to)) != n)
		CHECK_EQ(errno, 0);
}

static void test_crafted_fragments(void)
{
	int raw = socket(AF_PACKET, SOCK_RAW, 0);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = LOOPBACK, .sin_port = htons(6100)};
	static unsigned char buf[4096];

	CHECK(raw >= 0 && u >= 0);
	/* Without a route, 127.0.0.1 is a martian from anywhere, even lo, as
	 * is one of our own addresses as source: both are allowed on lo. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/route_localnet", "1"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/accept_local", "1"), 0);
	CHECK_EQ(bind(u, (struct sockaddr *)&a, sizeof(a)), 0);
	make_datagram(6100, 2008);

	/* In reverse order with a duplicate: one datagram, byte for byte. */
	long long oks = ip_stat("ReasmOKs"), fails = ip_stat("ReasmFails"), reqds = ip_stat("ReasmReqds");
	send_fragment(raw, 1, 1000, 1008, 0);
	send_fragment(raw, 1, 1000, 1008, 0);
	send_fragment(raw, 1, 0, 1000, 1);
	CHECK_EQ(recv_within(u, buf, sizeof(buf), 0, NULL, 2000), 2000);
	CHECK(memcmp(buf, dgram + 8, 2000) == 0);
	CHECK_ERR(recv(u, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(ip_stat("ReasmOKs") - oks, 1);
	CHECK_EQ(ip_stat("ReasmFails") - fails, 0);
	CHECK_EQ(ip_stat("ReasmReqds") - reqds, 3);

	/* Overlapping pieces: the datagram is gone, counted as such. */
	long long overlaps = ipext_stat("ReasmOverlaps");
	fails = ip_stat("ReasmFails");
	send_fragment(raw, 2, 0, 1000, 1);
	send_fragment(raw, 2, 992, 1016, 0);
	send_fragment(raw, 2, 0, 1000, 1);
	CHECK_ERR(recv_within(u, buf, sizeof(buf), 0, NULL, 300), ETIMEDOUT);
	CHECK_EQ(ipext_stat("ReasmOverlaps") - overlaps, 1);
	CHECK_EQ(ip_stat("ReasmFails") - fails, 1);

	/* What came after the overlap waits in a queue of its own, seen in
	 * sockstat; with ipfrag_time at 1 it times out within seconds. */
	static char text[1024];
	CHECK(utest_read_file("/proc/net/sockstat", text, sizeof(text)) > 0);
	CHECK(strstr(text, "\nFRAG: inuse 1 memory ") != NULL);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ipfrag_time", "1"), 0);
	send_fragment(raw, 3, 0, 1000, 1);
	long long timeouts = ip_stat("ReasmTimeout");
	fails = ip_stat("ReasmFails");
	for (int i = 0; i < 100 && ip_stat("ReasmTimeout") - timeouts < 1; i++)
		usleep(50000);
	/* Queue 2's remains live on the old 30 s; queue 3 took 1 s. */
	CHECK_EQ(ip_stat("ReasmTimeout") - timeouts, 1);
	CHECK_EQ(ip_stat("ReasmFails") - fails, 1);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/ipfrag_time", "30"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/route_localnet", "0"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/conf/lo/accept_local", "0"), 0);
	close(raw);
	close(u);
}

/* 60 KB each way over MTU 1500. */
#define BIG 60000
static unsigned char big_out[BIG], big_in[BIG + 16];

static void fill_big(void)
{
	for (int i = 0; i < BIG; i++)
		big_out[i] = (unsigned char)(i ^ (i >> 8) ^ 0x5c);
}

static void netkit_far_side(int to_host, int from_host)
{
	(void)from_host;
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(ip_cmd("link set nk0 mtu 1500"), 0);
	nk_end_up("nk0", "10.78.2.1/32", "10.78.1.0/24");
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int size = 256 * 1024;
	CHECK_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(0x0a4e0201), .sin_port = htons(7100)};
	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(write(to_host, "s", 1), 1);

	struct sockaddr_in from;
	socklen_t flen = sizeof(from);
	struct pollfd pfd = {fd, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 10000), 1);
	int n = (int)recvfrom(fd, big_in, sizeof(big_in), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
	CHECK_EQ(n, BIG);
	fill_big();
	CHECK(n == BIG && memcmp(big_in, big_out, BIG) == 0);
	CHECK_EQ(ip_stat("ReasmOKs"), 1);
	if (n > 0)
		CHECK_EQ(sendto(fd, big_in, n, 0, (struct sockaddr *)&from, flen), n);
	close(fd);
}

static void test_netkit_60k(void)
{
	struct nk_pair p;

	fill_big();
	nk_pair_start(&p, netkit_far_side);
	CHECK_EQ(ip_cmd("link set nka mtu 1500"), 0);
	nk_end_up("nka", "10.78.1.1/32", "10.78.2.0/24");
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 's');

	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int size = 256 * 1024;
	CHECK_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
	long long fragoks = ip_stat("FragOKs"), creates = ip_stat("FragCreates"), oks = ip_stat("ReasmOKs");
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(0x0a4e0201), .sin_port = htons(7100)};
	CHECK_EQ(sendto(fd, big_out, BIG, 0, (struct sockaddr *)&to, sizeof(to)), BIG);
	memset(big_in, 0, sizeof(big_in));
	CHECK_EQ(recv_within(fd, big_in, sizeof(big_in), 0, NULL, 10000), BIG);
	CHECK(memcmp(big_in, big_out, BIG) == 0);
	/* 60,008 UDP bytes in pieces of 1,480: 41 fragments. */
	CHECK_EQ(ip_stat("FragOKs") - fragoks, 1);
	CHECK_EQ(ip_stat("FragCreates") - creates, 41);
	CHECK_EQ(ip_stat("ReasmOKs") - oks, 1);
	close(fd);
	nk_pair_end(&p);
}

static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_proc_files();
	test_frag_settings();
	test_crafted_fragments();
	test_netkit_60k();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

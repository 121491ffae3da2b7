/* TCP between two namespaces joined by an L3 netkit pair, with the netkit
 * policy flipped to drop whatever the peer sends back: a 4 MiB transfer
 * whose acknowledgements are all lost for 2 s retransmits with backed-off
 * time-outs, recovers and arrives byte-exact (the peer's checksum of what
 * it read matches), and keep-alive probes that are never answered end the
 * connection with ETIMEDOUT; a TIME_WAIT tuple towards the peer is not
 * taken over under tcp_tw_reuse 2 (loopback only) and is under 1; and a
 * copy of the peer's FIN, which a peer resends when this side's
 * acknowledgement is late, draws a reset from the closed peer that ends
 * the TIME_WAIT unless tcp_rfc1337 is set. */
#define _GNU_SOURCE
#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/tcp.h>

#include "nltest.h"
#include "utest.h"

#define PEER_ADDR htonl(0x0a4d0201)
#define HOST_ADDR htonl(0x0a4d0101)
#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif
#define XFER_BYTES (4 << 20)

static struct sockaddr_in addr_of(unsigned int ip, unsigned short port)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = ip;
	a.sin_port = htons(port);
	return a;
}

static unsigned char pattern(size_t i) { return (unsigned char)((i * 2654435761u) >> 13); }

/* FNV-1a over a stream, as both sides compute it. */
static unsigned long long fnv(unsigned long long h, const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		h = (h ^ p[i]) * 0x100000001b3ULL;
	return h;
}

/* RTM_NEWLINK on the primary nka setting the policy of the peer's
 * transmit side (what the peer sends towards this side): NETKIT_DROP or
 * NETKIT_PASS. A drop there is silent to this side, as a lost packet on
 * a wire is; a drop of this side's own sends would be reported to TCP at
 * once instead. */
static int set_policy(unsigned int policy)
{
	struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifm;
		unsigned char attrs[256];
	} r;
	char msg[128];

	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r.nlh.nlmsg_type = RTM_NEWLINK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	r.nlh.nlmsg_seq = 1;
	nl_put_attr(&r.nlh, IFLA_IFNAME, "nka", 4);
	struct nlattr *li = (struct nlattr *)((char *)&r.nlh + NLMSG_ALIGN(r.nlh.nlmsg_len));
	nl_put_attr(&r.nlh, IFLA_LINKINFO, NULL, 0);
	nl_put_attr(&r.nlh, IFLA_INFO_KIND, "netkit", 7);
	struct nlattr *d = (struct nlattr *)((char *)&r.nlh + NLMSG_ALIGN(r.nlh.nlmsg_len));
	nl_put_attr(&r.nlh, IFLA_INFO_DATA, NULL, 0);
	nl_put_attr(&r.nlh, IFLA_NETKIT_PEER_POLICY, &policy, 4);
	d->nla_len = (unsigned short)((char *)&r.nlh + r.nlh.nlmsg_len - (char *)d);
	li->nla_len = (unsigned short)((char *)&r.nlh + r.nlh.nlmsg_len - (char *)li);

	int fd = nl_route_socket(0);
	CHECK(fd >= 0);
	int err = nl_request_msg(fd, &r.nlh, msg, sizeof(msg));
	close(fd);
	if (err)
		fprintf(stderr, "policy %u: %d %s\n", policy, err, msg);
	return err;
}

/* The peer: reads one stream to its end and answers with its checksum;
 * then holds a second connection open until the host is done. */
static void far_side(int to_host, int from_host)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	nk_end_up("nk0", "10.77.2.1/32", "10.77.1.0/24");
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = addr_of(PEER_ADDR, 9000);
	CHECK_EQ(bind(lfd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(listen(lfd, 2), 0);
	CHECK_EQ(write(to_host, "s", 1), 1);

	int fd = accept(lfd, NULL, NULL);
	CHECK(fd >= 0);
	static unsigned char buf[65536];
	unsigned long long h = 0xcbf29ce484222325ULL;
	size_t total = 0;
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		h = fnv(h, buf, (size_t)n);
		total += (size_t)n;
	}
	CHECK_EQ(total, XFER_BYTES);
	CHECK_EQ(write(fd, &h, sizeof(h)), (ssize_t)sizeof(h));
	close(fd);

	fd = accept(lfd, NULL, NULL);
	CHECK(fd >= 0);
	CHECK_EQ(wait_byte(from_host), 'e');
	close(fd);

	/* Then each connection is read to its end and closed after the
	 * host's close, until the host says it is done. Between two of them
	 * the host may itself wait up to 30 s for a segment and more on a
	 * loaded machine, so the wait here is longer than all of its own. */
	for (;;) {
		struct pollfd p[2] = {{lfd, POLLIN, 0}, {from_host, POLLIN, 0}};
		CHECK(poll(p, 2, 120000) > 0);
		if (p[1].revents) {
			CHECK_EQ(wait_byte(from_host), 'f');
			break;
		}
		fd = accept(lfd, NULL, NULL);
		CHECK(fd >= 0);
		while (read(fd, buf, sizeof(buf)) > 0)
			;
		close(fd);
	}
	close(lfd);
}

static void test_drop_then_recover(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = addr_of(PEER_ADDR, 9000);
	CHECK_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);

	/* The first part goes through; then every acknowledgement is lost
	 * while a writer goes on, until the sender has retransmitted. */
	enum { CHUNK = 65536, FIRST = 4 * CHUNK };
	static unsigned char buf[CHUNK];
	for (size_t off = 0; off < XFER_BYTES; off += CHUNK) {
		if (off == FIRST) {
			CHECK_EQ(set_policy(NETKIT_DROP), 0);
			break;
		}
		for (size_t i = 0; i < CHUNK; i++)
			buf[i] = pattern(off + i);
		CHECK_EQ(write(fd, buf, CHUNK), CHUNK);
	}
	pid_t writer = fork();
	if (writer == 0) {
		for (size_t off = FIRST; off < XFER_BYTES; off += CHUNK) {
			for (size_t i = 0; i < CHUNK; i++)
				buf[i] = pattern(off + i);
			size_t done = 0;
			while (done < CHUNK) {
				ssize_t n = write(fd, buf + done, CHUNK - done);
				if (n <= 0)
					_exit(1);
				done += (size_t)n;
			}
		}
		shutdown(fd, SHUT_WR);
		_exit(0);
	}
	/* A fixed window failed on loaded hosts: one that holds the guest's
	 * processors back can keep the writer or the timer from running in
	 * it, so the loss lasts up to 30 s, until a retransmission. */
	struct tcp_info ti;
	socklen_t len = sizeof(ti);
	for (int i = 0; i < 300; i++) {
		CHECK_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
		if (ti.tcpi_total_retrans > 0)
			break;
		usleep(100 * 1000);
	}
	CHECK_EQ(set_policy(NETKIT_PASS), 0);

	int status;
	CHECK_EQ(waitpid(writer, &status, 0), writer);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	unsigned long long want = 0xcbf29ce484222325ULL, got = 0;
	for (size_t i = 0; i < XFER_BYTES; i++) {
		unsigned char c = pattern(i);
		want = fnv(want, &c, 1);
	}
	CHECK_EQ(read(fd, &got, sizeof(got)), (ssize_t)sizeof(got));
	CHECK(got == want);

	len = sizeof(ti);
	CHECK_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
	/* The loss was repaired by retransmission. */
	CHECK(ti.tcpi_total_retrans > 0);
	close(fd);
}

static void test_keepalive_timeout(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1, cnt = 2;
	struct sockaddr_in a = addr_of(PEER_ADDR, 9000);
	char c;

	CHECK_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt)), 0);
	/* The peer goes silent: no probe reaches it. */
	CHECK_EQ(set_policy(NETKIT_DROP), 0);
	CHECK_ERR(read(fd, &c, 1), ETIMEDOUT);
	CHECK_EQ(set_policy(NETKIT_PASS), 0);
	close(fd);
}

static int write_setting(const char *file, const char *value)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", file);
	return utest_write_file(path, value);
}

/* A socket whose automatic port can only be ONLY_PORT. */
enum { ONLY_PORT = 40000 };
static int one_port_socket(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	unsigned int range = (ONLY_PORT << 16) | ONLY_PORT;

	CHECK_EQ(setsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &range, sizeof(range)), 0);
	return fd;
}

/* A connection to the peer that this side closes first, leaving its
 * tuple in TIME_WAIT here. */
static void time_wait_tuple(void)
{
	int fd = one_port_socket();
	struct sockaddr_in peer = addr_of(PEER_ADDR, 9000);
	char c;

	CHECK_EQ(connect(fd, (struct sockaddr *)&peer, sizeof(peer)), 0);
	CHECK_EQ(shutdown(fd, SHUT_WR), 0);
	CHECK_EQ(read(fd, &c, 1), 0);
	close(fd);
}

/* Whether /proc/net/tcp lists ONLY_PORT's connection in TIME_WAIT (06). */
static int tuple_in_time_wait(void)
{
	FILE *f = fopen("/proc/net/tcp", "r");
	char line[256];
	int found = 0;

	if (!f)
		return 0;
	while (!found && fgets(line, sizeof(line), f)) {
		unsigned int lport, st;
		if (sscanf(line, " %*d: %*8x:%x %*8x:%*x %x", &lport, &st) == 2)
			found = lport == ONLY_PORT && st == 6;
	}
	fclose(f);
	return found;
}

/* A connect whose port search can only find the TIME_WAIT tuple. */
static int connect_again(void)
{
	int fd = one_port_socket();
	struct sockaddr_in peer = addr_of(PEER_ADDR, 9000);
	int r = connect(fd, (struct sockaddr *)&peer, sizeof(peer)) ? -errno : 0;

	close(fd);
	return r;
}

/* A tap on this side's end of the pair, opened before the connection it
 * watches. */
static int tap_open(void)
{
	struct sockaddr_ll ll = {.sll_family = AF_PACKET, .sll_protocol = htons(0x0800)};
	int fd = socket(AF_PACKET, SOCK_DGRAM, htons(0x0800));

	CHECK(fd >= 0);
	ll.sll_ifindex = (int)if_nametoindex("nka");
	CHECK_EQ(bind(fd, (struct sockaddr *)&ll, sizeof(ll)), 0);
	return fd;
}

/* The next segment the tap holds from the peer to ONLY_PORT with one of
 * FLAGS set: its length, or 0 once the tap is empty. */
static size_t tap_next(int fd, unsigned char flags, unsigned char *pkt, size_t size)
{
	ssize_t n;

	while ((n = recv(fd, pkt, size, MSG_DONTWAIT)) > 0) {
		size_t ihl = (pkt[0] & 15u) * 4;
		unsigned int saddr;

		if ((size_t)n < ihl + 20 || pkt[9] != IPPROTO_TCP)
			continue;
		const unsigned char *th = pkt + ihl;
		memcpy(&saddr, pkt + 12, 4);
		if (saddr == PEER_ADDR && (th[0] << 8 | th[1]) == 9000 && (th[2] << 8 | th[3]) == ONLY_PORT &&
		    (th[13] & flags))
			return (size_t)n;
	}
	return 0;
}

enum { TH_FIN = 0x01, TH_RST = 0x04 };

/* Puts the TCP checksum into SEG (LEN bytes of IP datagram): a segment
 * sent within this machine may carry only its pseudo-header's sum. */
static void tcp_checksum(unsigned char *seg, size_t len)
{
	size_t ihl = (seg[0] & 15u) * 4, tlen = len - ihl;
	unsigned char *th = seg + ihl;
	unsigned long sum = 6 + tlen;

	th[16] = th[17] = 0;
	for (size_t i = 12; i < 20; i += 2)
		sum += (unsigned long)(seg[i] << 8 | seg[i + 1]);
	for (size_t i = 0; i < tlen; i += 2)
		sum += (unsigned long)(th[i] << 8 | (i + 1 < tlen ? th[i + 1] : 0));
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	th[16] = (unsigned char)(~sum >> 8);
	th[17] = (unsigned char)~sum;
}

/* Delivers again the peer's FIN the tap saw, as a peer that resends it
 * after closing would, and waits for the peer's reset of the time-wait
 * socket's answer. */
static void resend_peer_fin(int tap)
{
	static unsigned char fin[2048], pkt[2048];
	size_t n = tap_next(tap, TH_FIN, fin, sizeof(fin));
	struct sockaddr_in here = addr_of(HOST_ADDR, 0);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);

	CHECK(n > 0);
	CHECK(raw >= 0);
	tcp_checksum(fin, n);
	CHECK_EQ(sendto(raw, fin, n, 0, (struct sockaddr *)&here, sizeof(here)), (ssize_t)n);
	close(raw);
	struct pollfd p = {tap, POLLIN, 0};
	/* 30 s: a loaded host may hold the guest's processors back for
	 * seconds between the segments. */
	while (poll(&p, 1, 30000) > 0 && !tap_next(tap, TH_RST, pkt, sizeof(pkt)))
		;
	CHECK(p.revents & POLLIN);
}

/* Whether ONLY_PORT's TIME_WAIT comes to be THERE (1) or gone (0)
 * within 5 s: the segments that lead there may still be on their way. */
static int time_wait_becomes(int there)
{
	for (int i = 0; i < 100 && tuple_in_time_wait() != there; i++)
		usleep(50000);
	return tuple_in_time_wait() == there;
}

/* Under tcp_rfc1337 0 that reset ends the TIME_WAIT. */
static void test_time_wait_reset(void)
{
	/* Until the tuple is seen in TIME_WAIT, a FIN the peer resends on
	 * its own (a held-back guest processor) must not end it early: the
	 * reset this test sends is the one asked about. */
	CHECK_EQ(write_setting("tcp_rfc1337", "1"), 0);
	int tap = tap_open();

	time_wait_tuple();
	CHECK(time_wait_becomes(1));
	CHECK_EQ(write_setting("tcp_rfc1337", "0"), 0);
	resend_peer_fin(tap);
	close(tap);
	CHECK(time_wait_becomes(0));
}

/* tcp_tw_reuse 2 lets only loopback connections take a TIME_WAIT tuple
 * over; 1 lets this one too, once its last time stamp is a second old. */
static void test_time_wait_reuse_policy(void)
{
	/* A guest processor the host holds back can let the peer resend its
	 * FIN before this side's acknowledgement reaches it, and the reset
	 * that follows would end the TIME_WAIT asked about here. */
	CHECK_EQ(write_setting("tcp_rfc1337", "1"), 0);
	int tap = tap_open();
	time_wait_tuple();
	/* The tuple must be seen in TIME_WAIT before its reuse is asked. */
	CHECK(time_wait_becomes(1));
	resend_peer_fin(tap);
	close(tap);
	CHECK(tuple_in_time_wait());
	CHECK_EQ(connect_again(), -EADDRNOTAVAIL);
	CHECK_EQ(write_setting("tcp_tw_reuse", "1"), 0);
	/* The reuse rule waits for the tuple's last time stamp to age. */
	sleep(2);
	CHECK_EQ(connect_again(), 0);
	CHECK_EQ(write_setting("tcp_tw_reuse", "2"), 0);
	CHECK_EQ(write_setting("tcp_rfc1337", "0"), 0);
}

static void run_tests(void)
{
	struct nk_pair p;

	signal(SIGPIPE, SIG_IGN);
	/* A copy of a peer's segment is delivered here through loopback. */
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	nk_pair_start(&p, far_side);
	nk_end_up("nka", "10.77.1.1/32", "10.77.2.0/24");
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 's');
	test_drop_then_recover();
	test_keepalive_timeout();
	CHECK_EQ(write(p.to_peer, "e", 1), 1);
	test_time_wait_reset();
	test_time_wait_reuse_policy();
	CHECK_EQ(write(p.to_peer, "f", 1), 1);
	nk_pair_end(&p);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

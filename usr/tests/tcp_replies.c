/* TCP's replies without a full socket, driven by segments written with a
 * raw socket (IP_HDRINCL) to 127.0.0.1 and the answers read back from it:
 * a closed port answers a SYN with RST|ACK acknowledging the SYN, data and
 * a FIN count once each in the acknowledgement (every reset with the
 * don't-fragment bit and identification 0), a segment with ACK gets a
 * RST at its acknowledgement number, and nothing answers a RST, a bad
 * checksum, a header cut short or a data offset under five words. A
 * TIME_WAIT socket answers a retransmitted FIN with an ACK carrying time
 * stamps; that ACK finds the peer's socket gone, and the reset it draws
 * frees the tuple at once. */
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

#include "nltest.h"
#include "utest.h"

#define LOOPBACK htonl(0x7f000001)
#define TH_FIN 0x01
#define TH_SYN 0x02
#define TH_RST 0x04
#define TH_PSH 0x08
#define TH_ACK 0x10

struct seg {
	unsigned char ip[20];
	unsigned char tcp[60];
	unsigned char data[64];
};

static unsigned short csum_add(unsigned int sum, const void *p, size_t len)
{
	const unsigned char *b = p;
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (unsigned int)(b[i] << 8 | b[i + 1]);
	if (len & 1)
		sum += (unsigned int)b[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)sum;
}

static void put16(unsigned char *p, unsigned int v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

static void put32(unsigned char *p, unsigned int v)
{
	put16(p, v >> 16);
	put16(p + 2, v);
}

static unsigned int get16(const unsigned char *p) { return (unsigned int)p[0] << 8 | p[1]; }
static unsigned int get32(const unsigned char *p) { return get16(p) << 16 | get16(p + 2); }

/* Writes a segment from 127.0.0.1:sport to 127.0.0.1:dport: tcp_len bytes
 * of header (as doff says, or fewer to cut it short), then data. */
static void send_seg(int raw, unsigned short sport, unsigned short dport, unsigned int seq, unsigned int ack,
		     unsigned int flags, int doff, int tcp_len, const char *data, int dlen, int bad_csum)
{
	unsigned char pkt[160];
	memset(pkt, 0, sizeof(pkt));
	unsigned char *ip = pkt, *th = pkt + 20;
	int total = 20 + tcp_len + dlen;

	ip[0] = 0x45;
	put16(ip + 2, (unsigned int)total);
	ip[8] = 64;
	ip[9] = IPPROTO_TCP;
	put32(ip + 12, 0x7f000001);
	put32(ip + 16, 0x7f000001);
	put16(th, sport);
	put16(th + 2, dport);
	put32(th + 4, seq);
	put32(th + 8, ack);
	if (tcp_len > 12)
		th[12] = (unsigned char)(doff << 4);
	if (tcp_len > 13)
		th[13] = (unsigned char)flags;
	if (tcp_len > 15)
		put16(th + 14, 65535);
	if (dlen)
		memcpy(th + tcp_len, data, (size_t)dlen);

	/* The pseudo header, then the segment. */
	unsigned char pseudo[12];
	memcpy(pseudo, ip + 12, 8);
	pseudo[8] = 0;
	pseudo[9] = IPPROTO_TCP;
	put16(pseudo + 10, (unsigned int)(tcp_len + dlen));
	if (tcp_len >= 18) {
		unsigned short s = csum_add(csum_add(0, pseudo, 12), th, (size_t)(tcp_len + dlen));
		put16(th + 16, (unsigned short)~s ^ (bad_csum ? 0x5a5a : 0));
	}
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_addr.s_addr = LOOPBACK};
	CHECK_EQ(sendto(raw, pkt, (size_t)total, 0, (struct sockaddr *)&to, sizeof(to)), total);
}

struct reply {
	unsigned int ip_frag, ip_id;
	unsigned int seq, ack, flags, win;
	int doff, has_ts;
	unsigned int tsval, tsecr;
};

/* Every time stamp a FIN carried, whichever reader it passed: a loaded
 * host can delay an acknowledgement past the retransmission timeout, and
 * a peer echoes the newest copy of a FIN it took. */
static struct {
	unsigned short from, to;
	unsigned int tsval;
} fins_seen[32];
static int n_fins_seen;

static int fin_sent_with(unsigned short from_port, unsigned short to_port, unsigned int tsval)
{
	for (int i = 0; i < n_fins_seen; i++)
		if (fins_seen[i].from == from_port && fins_seen[i].to == to_port && fins_seen[i].tsval == tsval)
			return 1;
	return 0;
}

/* The next segment from port from_port to port to_port within the wait,
 * skipping the raw socket's own injected ones; 0 when none came. */
static int recv_reply(int raw, unsigned short from_port, unsigned short to_port, struct reply *r, int wait_ms)
{
	unsigned char buf[256];

	for (;;) {
		struct pollfd p = {raw, POLLIN, 0};
		if (poll(&p, 1, wait_ms) != 1)
			return 0;
		ssize_t n = recv(raw, buf, sizeof(buf), 0);
		if (n < 40)
			continue;
		int ihl = (buf[0] & 15) * 4;
		const unsigned char *th = buf + ihl;
		struct reply got;
		memset(&got, 0, sizeof(got));
		got.ip_id = get16(buf + 4);
		got.ip_frag = get16(buf + 6);
		got.seq = get32(th + 4);
		got.ack = get32(th + 8);
		got.doff = th[12] >> 4;
		got.flags = th[13];
		got.win = get16(th + 14);
		for (int i = 20; i + 1 < got.doff * 4;) {
			int kind = th[i];
			if (kind == 0)
				break;
			if (kind == 1) {
				i++;
				continue;
			}
			if (kind == 8 && th[i + 1] == 10) {
				got.has_ts = 1;
				got.tsval = get32(th + i + 2);
				got.tsecr = get32(th + i + 6);
			}
			i += th[i + 1] ? th[i + 1] : 1;
		}
		if ((got.flags & TH_FIN) && got.has_ts && n_fins_seen < 32) {
			fins_seen[n_fins_seen].from = get16(th);
			fins_seen[n_fins_seen].to = get16(th + 2);
			fins_seen[n_fins_seen++].tsval = got.tsval;
		}
		if (get16(th) != from_port || get16(th + 2) != to_port)
			continue;
		*r = got;
		return 1;
	}
}

static int raw_tcp_socket(void)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_TCP), one = 1;

	CHECK(fd >= 0);
	CHECK_EQ(setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof(one)), 0);
	return fd;
}

/* A port nothing listens on. */
enum { CLOSED_PORT = 9, PEER_PORT = 40000 };

struct closed_case {
	const char *what;
	unsigned int flags;
	int doff, tcp_len, dlen, bad_csum;
	int answered;
	unsigned int want_seq, want_ack, want_flags;
};

static void test_closed_port(void)
{
	int raw = raw_tcp_socket();
	const unsigned int seq = 1000, ack = 777777;
	static const struct closed_case cases[] = {
		{"SYN", TH_SYN, 5, 20, 0, 0, 1, 0, seq + 1, TH_RST | TH_ACK},
		{"data and FIN, no ACK", TH_FIN | TH_PSH, 5, 20, 10, 0, 1, 0, seq + 11, TH_RST | TH_ACK},
		{"ACK", TH_ACK, 5, 20, 0, 0, 1, ack, 0, TH_RST},
		{"RST", TH_RST, 5, 20, 0, 0, 0, 0, 0, 0},
		{"RST|ACK", TH_RST | TH_ACK, 5, 20, 0, 0, 0, 0, 0, 0},
		{"bad checksum", TH_SYN, 5, 20, 0, 1, 0, 0, 0, 0},
		{"19-byte header", TH_SYN, 5, 19, 0, 0, 0, 0, 0, 0},
		{"data offset 4", TH_SYN, 4, 20, 0, 0, 0, 0, 0, 0},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct closed_case *c = &cases[i];
		struct reply r;
		send_seg(raw, PEER_PORT + (unsigned short)i, CLOSED_PORT, seq, ack, c->flags, c->doff, c->tcp_len,
			 "0123456789", c->dlen, c->bad_csum);
		int got = recv_reply(raw, CLOSED_PORT, PEER_PORT + (unsigned short)i, &r, c->answered ? 2000 : 200);
		if (got != c->answered) {
			fprintf(stderr, "%s: answered %d, wanted %d\n", c->what, got, c->answered);
			utest_failures++;
			continue;
		}
		if (!got)
			continue;
		/* Control-socket replies carry don't-fragment and identification
		 * 0. */
		if (r.ip_frag != 0x4000 || r.ip_id != 0) {
			fprintf(stderr, "%s: frag %#x id %u\n", c->what, r.ip_frag, r.ip_id);
			utest_failures++;
		}
		if (r.seq != c->want_seq || r.ack != c->want_ack || r.flags != c->want_flags || r.doff != 5) {
			fprintf(stderr, "%s: seq %u ack %u flags %#x doff %d\n", c->what, r.seq, r.ack, r.flags, r.doff);
			utest_failures++;
		}
	}
	close(raw);
}

/* Whether /proc/net/tcp lists a TIME_WAIT socket on the local port. */
static int time_wait_on(unsigned short port)
{
	char line[256];
	FILE *f = fopen("/proc/net/tcp", "r");
	int found = 0;

	while (f && fgets(line, sizeof(line), f)) {
		unsigned int lp, st;
		if (sscanf(line, " %*d: %*x:%x %*x:%*x %x", &lp, &st) == 2 && lp == port && st == 6)
			found = 1;
	}
	if (f)
		fclose(f);
	return found;
}

static void test_time_wait(void)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = LOOPBACK};
	socklen_t len = sizeof(a);
	char buf[4];

	CHECK_EQ(bind(lfd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(listen(lfd, 1), 0);
	CHECK_EQ(getsockname(lfd, (struct sockaddr *)&a, &len), 0);
	int cfd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(setsockopt(cfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
	CHECK_EQ(connect(cfd, (struct sockaddr *)&a, sizeof(a)), 0);
	struct sockaddr_in me;
	len = sizeof(me);
	CHECK_EQ(getsockname(cfd, (struct sockaddr *)&me, &len), 0);
	unsigned short cport = ntohs(me.sin_port), lport = ntohs(a.sin_port);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);

	/* The connecting side closes first and keeps the tuple. */
	int raw = raw_tcp_socket();
	close(cfd);
	CHECK_EQ(read(afd, buf, sizeof(buf)), 0);
	close(afd);
	struct reply fin, last;
	CHECK(recv_reply(raw, lport, cport, &fin, 2000));
	while (!(fin.flags & TH_FIN) && recv_reply(raw, lport, cport, &fin, 2000))
		;
	CHECK(fin.flags & TH_FIN);
	CHECK(fin.has_ts);
	while (recv_reply(raw, cport, lport, &last, 200))
		;
	CHECK(time_wait_on(cport));

	/* The peer's FIN again: the time-wait socket acknowledges it, with
	 * the time stamps the connection used. */
	send_seg(raw, lport, cport, fin.seq, fin.ack, TH_FIN | TH_ACK, 5, 20, NULL, 0, 0);
	struct reply ack;
	CHECK(recv_reply(raw, cport, lport, &ack, 2000));
	CHECK_EQ(ack.flags, TH_ACK);
	CHECK_EQ(ack.seq, fin.ack);
	CHECK_EQ(ack.ack, fin.seq + 1);
	CHECK(ack.has_ts);
	CHECK(fin_sent_with(lport, cport, ack.tsecr));

	/* That ACK reaches a port whose socket is gone, which answers with a
	 * reset at the expected sequence: the reset ends TIME_WAIT at once. */
	struct reply rst;
	CHECK(recv_reply(raw, lport, cport, &rst, 2000));
	/* Copies of the FIN sent before the acknowledgement arrived. */
	while ((rst.flags & TH_FIN) && recv_reply(raw, lport, cport, &rst, 2000))
		;
	CHECK_EQ(rst.flags, TH_RST);
	CHECK_EQ(rst.seq, fin.seq + 1);
	for (int i = 0; i < 100 && time_wait_on(cport); i++)
		usleep(10000);
	CHECK(!time_wait_on(cport));
	close(raw);
	close(lfd);
}

static void run_tests(void)
{
	signal(SIGPIPE, SIG_IGN);
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_closed_port();
	test_time_wait();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

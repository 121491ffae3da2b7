/* A packet-script harness for TCP's receive side: a real connection
 * over loopback in a fresh namespace, whose client side we then speak
 * for with segments of our own (a raw IPPROTO_TCP socket with
 * IP_HDRINCL), capturing the server's replies on the same raw socket.
 * The client socket stays open and silent: the server's ACKs of data it
 * never sent are dropped by it without a reply.
 *
 * Scripted: in-order data read back; out-of-order data answered by
 * duplicate ACKs carrying SACK blocks (newest first), then the holes
 * filled and the stream read back byte-exact; an in-window SYN and a
 * reset just past rcv_nxt answered by challenge ACKs, the connection
 * unharmed; a segment with an old time stamp dropped with a duplicate
 * ACK; a full receive buffer advertising a zero window and refusing
 * more; the exact reset ending the connection with ECONNRESET. */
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
#include <unistd.h>

#include "nltest.h"
#include "utest.h"

#define LOOPBACK 0x7f000001u
#define SERVER_PORT 5601
#define CLIENT_PORT 5602

/* A segment as the harness writes or reads it; numbers in host order. */
struct seg {
	uint16_t sport, dport;
	uint32_t seq, ack;
	uint8_t flags;
	uint16_t window;
	int has_ts;
	uint32_t tsval, tsecr;
	int nsack;
	uint32_t sack[4][2];
	int len;
	unsigned char data[2048];
};

enum { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

static uint32_t sum16(const unsigned char *p, int len, uint32_t sum)
{
	for (int i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)p[i] << 8 | p[i + 1];
	if (len & 1)
		sum += (uint32_t)p[len - 1] << 8;
	return sum;
}

static uint16_t fold(uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

static void put16(unsigned char *p, uint16_t v) { p[0] = v >> 8, p[1] = (unsigned char)v; }
static void put32(unsigned char *p, uint32_t v) { put16(p, v >> 16), put16(p + 2, (uint16_t)v); }
static uint16_t get16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t get32(const unsigned char *p) { return (uint32_t)get16(p) << 16 | get16(p + 2); }

/* Sends s from 127.0.0.1:sport to 127.0.0.1:dport, headers and all. */
static void inject(int raw, const struct seg *s)
{
	unsigned char pkt[2200];
	unsigned char *ip = pkt, *th = pkt + 20, *o = th + 20;
	int optlen = 0;

	memset(pkt, 0, 60);
	if (s->has_ts) {
		o[0] = 1, o[1] = 1, o[2] = 8, o[3] = 10;
		put32(o + 4, s->tsval);
		put32(o + 8, s->tsecr);
		optlen = 12;
	}
	const int tcplen = 20 + optlen + s->len;
	put16(th, s->sport);
	put16(th + 2, s->dport);
	put32(th + 4, s->seq);
	put32(th + 8, s->ack);
	th[12] = (unsigned char)(((20 + optlen) / 4) << 4);
	th[13] = s->flags;
	put16(th + 14, s->window);
	memcpy(th + 20 + optlen, s->data, (size_t)s->len);
	unsigned char pseudo[12];
	put32(pseudo, LOOPBACK);
	put32(pseudo + 4, LOOPBACK);
	pseudo[8] = 0, pseudo[9] = IPPROTO_TCP;
	put16(pseudo + 10, (uint16_t)tcplen);
	put16(th + 16, fold(sum16(th, tcplen, sum16(pseudo, 12, 0))));

	ip[0] = 0x45;
	put16(ip + 2, (uint16_t)(20 + tcplen));
	ip[8] = 64;
	ip[9] = IPPROTO_TCP;
	put32(ip + 12, LOOPBACK);
	put32(ip + 16, LOOPBACK);
	put16(ip + 10, fold(sum16(ip, 20, 0)));

	struct sockaddr_in to = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(LOOPBACK)};
	CHECK_EQ(sendto(raw, pkt, (size_t)(20 + tcplen), 0, (struct sockaddr *)&to, sizeof(to)), 20 + tcplen);
}

/* The next segment from sport to dport within ms milliseconds: 1, or 0
 * when none came. */
static int capture(int raw, uint16_t sport, uint16_t dport, struct seg *s, int ms)
{
	unsigned char pkt[4096];

	for (;;) {
		struct pollfd p = {.fd = raw, .events = POLLIN};
		if (poll(&p, 1, ms) != 1)
			return 0;
		ssize_t n = recv(raw, pkt, sizeof(pkt), 0);
		if (n < 40)
			continue;
		const unsigned char *th = pkt + (pkt[0] & 0xf) * 4;
		if (get16(th) != sport || get16(th + 2) != dport)
			continue;
		memset(s, 0, sizeof(*s));
		s->sport = sport, s->dport = dport;
		s->seq = get32(th + 4);
		s->ack = get32(th + 8);
		s->flags = th[13];
		s->window = get16(th + 14);
		const int doff = (th[12] >> 4) * 4;
		for (int i = 20; i < doff;) {
			const unsigned char kind = th[i];
			if (kind == 0)
				break;
			if (kind == 1) {
				i++;
				continue;
			}
			const int olen = th[i + 1];
			if (olen < 2)
				break;
			if (kind == 8 && olen == 10) {
				s->has_ts = 1;
				s->tsval = get32(th + i + 2);
				s->tsecr = get32(th + i + 6);
			} else if (kind == 5) {
				s->nsack = (olen - 2) / 8;
				for (int b = 0; b < s->nsack && b < 4; b++) {
					s->sack[b][0] = get32(th + i + 2 + 8 * b);
					s->sack[b][1] = get32(th + i + 6 + 8 * b);
				}
			}
			i += olen;
		}
		s->len = (int)(n - (th - pkt) - doff);
		return 1;
	}
}

/* The client side we speak for: its next sequence number, what it
 * acknowledges, its time-stamp clock and the server's last stamp. */
struct peer {
	int raw;
	uint32_t seq, ack, tsval, tsecr;
};

static void send_data(struct peer *p, uint32_t seq, const char *bytes, uint8_t flags, int ts_back)
{
	struct seg s;

	memset(&s, 0, sizeof(s));
	s.sport = CLIENT_PORT, s.dport = SERVER_PORT;
	s.seq = seq;
	s.ack = p->ack;
	s.flags = flags;
	s.window = 65535;
	s.has_ts = 1;
	/* Every segment a newer stamp, unless it is to look old. */
	p->tsval += 10;
	s.tsval = p->tsval - (uint32_t)ts_back;
	s.tsecr = p->tsecr;
	s.len = (int)strlen(bytes);
	memcpy(s.data, bytes, (size_t)s.len);
	inject(p->raw, &s);
}

/* The server's answer to what we just sent: the first segment within
 * 3 s; whatever follows within a quarter second (a delayed ACK, a
 * window update) is taken too, the last one in last. 0 when none. */
static int replies(struct peer *p, struct seg *first, struct seg *last)
{
	struct seg s;

	if (!capture(p->raw, SERVER_PORT, CLIENT_PORT, first, 3000))
		return 0;
	int n = 1;
	*last = *first;
	while (capture(p->raw, SERVER_PORT, CLIENT_PORT, &s, 250)) {
		*last = s;
		n++;
	}
	if (last->has_ts)
		p->tsecr = last->tsval;
	return n;
}

static int reply(struct peer *p, struct seg *r)
{
	static struct seg last;
	return replies(p, r, &last) > 0;
}

/* What the server socket holds to read, after waiting up to ms. */
static int read_some(int fd, char *buf, int size, int ms)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	if (poll(&p, 1, ms) != 1)
		return 0;
	int n = (int)recv(fd, buf, (size_t)size, MSG_DONTWAIT);
	return n < 0 ? -errno : n;
}

static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);

	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	CHECK(raw >= 0);
	int one = 1;
	CHECK_EQ(setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &one, sizeof(one)), 0);

	/* The real connection, a small receive buffer on the server. */
	int l = socket(AF_INET, SOCK_STREAM, 0);
	int rcvbuf = 4096;
	CHECK_EQ(setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
	struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(SERVER_PORT), .sin_addr.s_addr = htonl(LOOPBACK)};
	CHECK_EQ(bind(l, (struct sockaddr *)&sa, sizeof(sa)), 0);
	CHECK_EQ(listen(l, 4), 0);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in ca = {.sin_family = AF_INET, .sin_port = htons(CLIENT_PORT), .sin_addr.s_addr = htonl(LOOPBACK)};
	CHECK_EQ(bind(c, (struct sockaddr *)&ca, sizeof(ca)), 0);
	CHECK_EQ(connect(c, (struct sockaddr *)&sa, sizeof(sa)), 0);
	int a = accept(l, NULL, NULL);
	CHECK(a >= 0);

	/* The client's last handshake segment tells where both streams are. */
	struct peer p = {.raw = raw};
	struct seg s;
	int found = 0;
	while (capture(raw, CLIENT_PORT, SERVER_PORT, &s, 3000))
		if (!(s.flags & SYN) && (s.flags & ACK)) {
			found = 1;
			break;
		}
	CHECK(found && s.has_ts);
	if (!found || !s.has_ts)
		return;
	p.seq = s.seq, p.ack = s.ack, p.tsval = s.tsval, p.tsecr = s.tsecr;

	char buf[4096];
	struct seg r;

	/* In order: read back, acknowledged. */
	send_data(&p, p.seq, "abc", ACK | PSH, 0);
	CHECK_EQ(read_some(a, buf, sizeof(buf), 3000), 3);
	CHECK(!memcmp(buf, "abc", 3));
	p.seq += 3;
	CHECK(reply(&p, &r));
	CHECK_EQ(r.ack, p.seq);

	/* Out of order: each answered at once with a duplicate ACK whose
	 * SACK blocks say what is held, the newest first. */
	send_data(&p, p.seq + 10, "XYZ", ACK, 0);
	CHECK(reply(&p, &r));
	CHECK_EQ(r.ack, p.seq);
	CHECK_EQ(r.nsack, 1);
	CHECK_EQ(r.sack[0][0], p.seq + 10);
	CHECK_EQ(r.sack[0][1], p.seq + 13);
	send_data(&p, p.seq + 20, "UVW", ACK, 0);
	CHECK(reply(&p, &r));
	CHECK_EQ(r.ack, p.seq);
	CHECK_EQ(r.nsack, 2);
	CHECK_EQ(r.sack[0][0], p.seq + 20);
	CHECK_EQ(r.sack[1][0], p.seq + 10);
	CHECK_EQ(read_some(a, buf, sizeof(buf), 200), 0);
	/* The holes filled: all of it, in order, and no block left. */
	send_data(&p, p.seq + 13, "1234567", ACK, 0);
	CHECK(reply(&p, &r));
	CHECK_EQ(r.ack, p.seq);
	send_data(&p, p.seq, "0123456789", ACK | PSH, 0);
	CHECK(reply(&p, &r));
	CHECK_EQ(r.ack, p.seq + 23);
	CHECK_EQ(r.nsack, 0);
	int got = 0;
	while (got < 23) {
		int n = read_some(a, buf + got, sizeof(buf) - got, 3000);
		if (n <= 0)
			break;
		got += n;
	}
	CHECK_EQ(got, 23);
	CHECK(!memcmp(buf, "0123456789XYZ1234567UVW", 23));
	p.seq += 23;

	/* An in-window SYN: a challenge ACK, nothing else. */
	struct seg syn;
	memset(&syn, 0, sizeof(syn));
	syn.sport = CLIENT_PORT, syn.dport = SERVER_PORT;
	syn.seq = p.seq + 5;
	syn.flags = SYN;
	syn.window = 65535;
	inject(raw, &syn);
	CHECK(reply(&p, &r));
	CHECK_EQ(r.flags & (ACK | RST | SYN), ACK);
	CHECK_EQ(r.ack, p.seq);

	/* A reset one past rcv_nxt, after the half second that limits
	 * challenges: another challenge, and the connection lives on. */
	usleep(600 * 1000);
	struct seg rst = syn;
	rst.seq = p.seq + 1;
	rst.flags = RST;
	inject(raw, &rst);
	CHECK(reply(&p, &r));
	CHECK_EQ(r.flags & (ACK | RST), ACK);
	CHECK_EQ(r.ack, p.seq);
	send_data(&p, p.seq, "alive", ACK | PSH, 0);
	CHECK_EQ(read_some(a, buf, sizeof(buf), 3000), 5);
	p.seq += 5;
	CHECK(reply(&p, &r));
	CHECK_EQ(r.ack, p.seq);

	/* An old time stamp: dropped, with a duplicate ACK. */
	send_data(&p, p.seq, "replay", ACK | PSH, 1000);
	CHECK(reply(&p, &r));
	CHECK_EQ(r.ack, p.seq);
	CHECK_EQ(read_some(a, buf, sizeof(buf), 300), 0);

	/* A full receive buffer: the window closes to zero, and what comes
	 * beyond it is refused with an ACK of the same point. */
	static char chunk[1001];
	memset(chunk, 'z', 1000);
	uint32_t right = p.seq;
	int zero = 0;
	for (int i = 0; i < 64 && !zero; i++) {
		struct seg first;
		send_data(&p, right, chunk, ACK, 0);
		if (!replies(&p, &first, &r))
			break;
		right = r.ack;
		zero = r.window == 0;
	}
	CHECK(zero);
	send_data(&p, right, "more", ACK, 0);
	CHECK(reply(&p, &r));
	CHECK_EQ(r.ack, right);
	CHECK_EQ(r.window, 0);
	/* Reading makes room again: everything taken arrives intact. */
	uint32_t taken = right - p.seq;
	uint32_t read_total = 0;
	int bad = 0;
	for (;;) {
		int n = read_some(a, buf, sizeof(buf), 300);
		if (n <= 0)
			break;
		for (int i = 0; i < n; i++)
			bad += buf[i] != 'z';
		read_total += (uint32_t)n;
	}
	CHECK_EQ(read_total, taken);
	CHECK_EQ(bad, 0);
	p.seq = right;

	/* The exact reset ends it. */
	rst.seq = p.seq;
	inject(raw, &rst);
	CHECK_EQ(read_some(a, buf, sizeof(buf), 3000), -ECONNRESET);

	close(a);
	close(c);
	close(l);
	close(raw);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

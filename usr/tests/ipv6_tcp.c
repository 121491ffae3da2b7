/* TCP over IPv6 in a fresh network namespace: a connection over ::1
 * echoing data and closing in order; the errors connect gives for bad
 * destinations; a closed port refusing; a dual-stack listener on ::
 * taking an IPv4 client, seen as ::ffff:127.0.0.1, and refusing it with
 * IPV6_V6ONLY; a dual-stack socket connecting to a mapped address over
 * IPv4; connections answered by SYN cookies (tcp_syncookies=2) still
 * carrying data; the lines of /proc/net/tcp6 and the TCP6 count of
 * /proc/net/sockstat6. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nltest.h"
#include "utest.h"

static struct sockaddr_in6 a6(const char *text, unsigned short port)
{
	struct sockaddr_in6 a;

	memset(&a, 0, sizeof(a));
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	CHECK_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
	return a;
}

static int tcp6(void)
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	return fd;
}

/* A listener on text (port chosen by the stack); *a is its address. */
static int listener6(const char *text, struct sockaddr_in6 *a, int v6only)
{
	int l = tcp6();
	socklen_t len = sizeof(*a);

	*a = a6(text, 0);
	if (v6only >= 0)
		CHECK_EQ(setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)), 0);
	CHECK_EQ(bind(l, (struct sockaddr *)a, sizeof(*a)), 0);
	CHECK_EQ(listen(l, 8), 0);
	CHECK_EQ(getsockname(l, (struct sockaddr *)a, &len), 0);
	return l;
}

/* Data both ways over a connected pair. */
static void echo(int c, int s)
{
	char buf[16];

	CHECK_EQ(write(c, "ping6", 5), 5);
	CHECK_EQ(read(s, buf, sizeof(buf)), 5);
	CHECK(!memcmp(buf, "ping6", 5));
	CHECK_EQ(write(s, "pong6", 5), 5);
	CHECK_EQ(read(c, buf, sizeof(buf)), 5);
	CHECK(!memcmp(buf, "pong6", 5));
}

static int addr_is(const struct sockaddr_in6 *a, const char *text)
{
	struct in6_addr b;
	CHECK_EQ(inet_pton(AF_INET6, text, &b), 1);
	return a->sin6_family == AF_INET6 && !memcmp(&a->sin6_addr, &b, 16);
}

static void test_loopback_echo(void)
{
	struct sockaddr_in6 la, peer;
	socklen_t len = sizeof(peer);
	char buf[4];
	int l = listener6("::1", &la, -1);
	int c = tcp6();

	CHECK_EQ(connect(c, (struct sockaddr *)&la, sizeof(la)), 0);
	int s = accept(l, (struct sockaddr *)&peer, &len);
	CHECK(s >= 0);
	CHECK_EQ(len, (socklen_t)sizeof(peer));
	CHECK(addr_is(&peer, "::1"));
	echo(c, s);
	len = sizeof(peer);
	CHECK_EQ(getpeername(c, (struct sockaddr *)&peer, &len), 0);
	CHECK(addr_is(&peer, "::1"));
	CHECK_EQ(peer.sin6_port, la.sin6_port);
	/* An orderly close: the peer reads the end, then may still answer. */
	CHECK_EQ(shutdown(c, SHUT_WR), 0);
	CHECK_EQ(read(s, buf, sizeof(buf)), 0);
	CHECK_EQ(write(s, "bye", 3), 3);
	CHECK_EQ(read(c, buf, sizeof(buf)), 3);
	close(s);
	close(c);
	close(l);
}

static void test_connect_errors(void)
{
	static const struct {
		const char *addr;
		int len, err;
	} rows[] = {
		{"::1", 23, EINVAL},		  /* shorter than the RFC 2133 address */
		{"ff02::1", 28, ENETUNREACH},	  /* multicast */
		{"fe80::1", 28, EINVAL},	  /* link-local without an interface */
		{"::1", 28, ECONNREFUSED},	  /* nothing listens on the port */
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct sockaddr_in6 a = a6(rows[i].addr, 9);
		int c = tcp6();
		CHECK_ERR(connect(c, (struct sockaddr *)&a, rows[i].len), rows[i].err);
		close(c);
	}
}

static void test_dual_stack(void)
{
	struct sockaddr_in6 la, peer;
	struct sockaddr_in v4 = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	socklen_t len = sizeof(peer);

	/* IPv6-only off: the IPv4 client is seen as a mapped address. */
	int l = listener6("::", &la, 0);
	v4.sin_port = la.sin6_port;
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(connect(c, (struct sockaddr *)&v4, sizeof(v4)), 0);
	int s = accept(l, (struct sockaddr *)&peer, &len);
	CHECK(s >= 0);
	CHECK_EQ(len, (socklen_t)sizeof(peer));
	CHECK(addr_is(&peer, "::ffff:127.0.0.1"));
	len = sizeof(peer);
	CHECK_EQ(getsockname(s, (struct sockaddr *)&peer, &len), 0);
	CHECK(addr_is(&peer, "::ffff:127.0.0.1"));
	CHECK_EQ(peer.sin6_port, la.sin6_port);
	echo(c, s);
	close(s);
	close(c);
	close(l);

	/* IPv6-only on: IPv4 finds nobody there. */
	l = listener6("::", &la, 1);
	v4.sin_port = la.sin6_port;
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_ERR(connect(c, (struct sockaddr *)&v4, sizeof(v4)), ECONNREFUSED);
	close(c);
	/* ...while IPv6 clients still get in. */
	c = tcp6();
	struct sockaddr_in6 to = a6("::1", ntohs(la.sin6_port));
	CHECK_EQ(connect(c, (struct sockaddr *)&to, sizeof(to)), 0);
	close(c);
	close(l);
}

static void test_mapped_connect(void)
{
	struct sockaddr_in la = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	socklen_t len = sizeof(la);
	int l = socket(AF_INET, SOCK_STREAM, 0);

	CHECK_EQ(bind(l, (struct sockaddr *)&la, sizeof(la)), 0);
	CHECK_EQ(listen(l, 4), 0);
	CHECK_EQ(getsockname(l, (struct sockaddr *)&la, &len), 0);

	/* A dual-stack socket reaches the IPv4 listener through IPv4. */
	struct sockaddr_in6 to = a6("::ffff:127.0.0.1", ntohs(la.sin_port)), me;
	int c = tcp6();
	CHECK_EQ(connect(c, (struct sockaddr *)&to, sizeof(to)), 0);
	int s = accept(l, NULL, NULL);
	CHECK(s >= 0);
	len = sizeof(me);
	CHECK_EQ(getsockname(c, (struct sockaddr *)&me, &len), 0);
	CHECK(addr_is(&me, "::ffff:127.0.0.1"));
	echo(c, s);
	close(s);
	close(c);

	/* An IPv6-only socket has no IPv4 to go by. */
	int on = 1;
	c = tcp6();
	CHECK_EQ(setsockopt(c, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
	CHECK_ERR(connect(c, (struct sockaddr *)&to, sizeof(to)), ENETUNREACH);
	close(c);
	close(l);
}

static long long tcpext(const char *name) { return net_stat_of("/proc/net/netstat", "TcpExt", name); }

static void test_syncookies(void)
{
	struct sockaddr_in6 la;

	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/tcp_syncookies", "2"), 0);
	long long sent = tcpext("SyncookiesSent"), recv_ok = tcpext("SyncookiesRecv");
	int l = listener6("::1", &la, -1);
	for (int i = 0; i < 3; i++) {
		int c = tcp6();
		CHECK_EQ(connect(c, (struct sockaddr *)&la, sizeof(la)), 0);
		int s = accept(l, NULL, NULL);
		CHECK(s >= 0);
		echo(c, s);
		close(s);
		close(c);
	}
	CHECK_EQ(tcpext("SyncookiesSent"), sent + 3);
	CHECK_EQ(tcpext("SyncookiesRecv"), recv_ok + 3);
	close(l);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/tcp_syncookies", "1"), 0);
}

/* The line of /proc/net/tcp6 whose local address ends in port; its
 * fields in f. */
static int tcp6_line(const char *text, unsigned int port, char f[12][40])
{
	char want[8];
	const char *p = strchr(text, '\n');

	snprintf(want, sizeof(want), ":%04X ", port);
	while (p && *++p) {
		const char *q = strstr(p, want);
		const char *end = strchr(p, '\n');
		if (q && end && q < end && q - p < 50) {
			int n = sscanf(p, "%39s %39s %39s %39s %39s %39s %39s %39s %39s %39s %39s %39s", f[0], f[1], f[2],
				       f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]);
			return n;
		}
		p = end;
	}
	return 0;
}

static int tcp6_inuse(void)
{
	static char buf[1024];
	int n = -1;

	if (utest_read_file("/proc/net/sockstat6", buf, sizeof(buf)) > 0) {
		const char *p = strstr(buf, "TCP6: inuse ");
		if (p)
			n = atoi(p + 12);
	}
	return n;
}

static void test_proc(void)
{
	static char text[16384];
	char f[12][40];
	struct sockaddr_in6 la;
	int before = tcp6_inuse();
	int l = listener6("::1", &la, -1);
	int c[3];

	CHECK_EQ(tcp6_inuse(), before + 1);
	/* Three connections the listener has not accepted. */
	for (int i = 0; i < 3; i++) {
		c[i] = tcp6();
		CHECK_EQ(connect(c[i], (struct sockaddr *)&la, sizeof(la)), 0);
	}
	CHECK_EQ(tcp6_inuse(), before + 7);
	CHECK(utest_read_file("/proc/net/tcp6", text, sizeof(text)) > 0);
	CHECK(!strncmp(text,
		       "  sl  local_address                         remote_address                        st tx_queue "
		       "rx_queue tr tm->when retrnsmt   uid  timeout inode\n",
		       145));
	CHECK_EQ(tcp6_line(text, ntohs(la.sin6_port), f), 12);
	char want[64];
	snprintf(want, sizeof(want), "00000000000000000000000001000000:%04X", ntohs(la.sin6_port));
	CHECK(!strcmp(f[1], want));
	CHECK(!strcmp(f[2], "00000000000000000000000000000000:0000"));
	CHECK(!strcmp(f[3], "0A"));
	CHECK(!strcmp(f[4], "00000000:00000003"));
	for (int i = 0; i < 3; i++)
		close(c[i]);
	close(l);
}

static void run_tests(void)
{
	signal(SIGPIPE, SIG_IGN);
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_loopback_echo();
	test_connect_errors();
	test_dual_stack();
	test_mapped_connect();
	test_syncookies();
	test_proc();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

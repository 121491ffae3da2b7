/* TCP sockets over loopback in a fresh network namespace: a closed port
 * refuses (ECONNREFUSED), a transfer both ways arrives byte-exact, half-
 * close lets the other side go on sending, SO_LINGER 0 resets the peer,
 * TCP_NODELAY and TCP_CORK read back and corked data still arrives,
 * urgent data comes out of band, TCP_INFO describes the connection,
 * poll reports readiness, a full listener leaves connections pending,
 * an active closer's TIME_WAIT tuple is reused by a new connect, and the
 * namespace's settings read their defaults from /proc/sys/net/ipv4. */
#define _GNU_SOURCE
#include <assert.h>
#include <errno.h>
#include <fcntl.h>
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

#include <uapi/korvu/tcp.h>

#include "nltest.h"
#include "utest.h"

#define LOOPBACK htonl(0x7f000001)

static struct sockaddr_in addr_of(unsigned int ip, unsigned short port)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = ip;
	a.sin_port = htons(port);
	return a;
}

static int tcp_socket(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);

	CHECK(fd >= 0);
	return fd;
}

static unsigned short local_port(int fd)
{
	struct sockaddr_in a;
	socklen_t len = sizeof(a);

	CHECK_EQ(getsockname(fd, (struct sockaddr *)&a, &len), 0);
	return ntohs(a.sin_port);
}

/* A listener on 127.0.0.1 with an automatic port. */
static int listener(unsigned short *port, int backlog)
{
	int fd = tcp_socket();
	struct sockaddr_in a = addr_of(LOOPBACK, 0);

	CHECK_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(listen(fd, backlog), 0);
	*port = local_port(fd);
	return fd;
}

static int connect_to(unsigned short port)
{
	int fd = tcp_socket();
	struct sockaddr_in a = addr_of(LOOPBACK, port);

	CHECK_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	return fd;
}

/* A connected pair: *cfd the connecting side, the accepted side returned. */
static int pair(int *cfd)
{
	unsigned short port;
	int lfd = listener(&port, 4);

	*cfd = connect_to(port);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	close(lfd);
	return afd;
}

static int read_full(int fd, unsigned char *buf, size_t len)
{
	size_t got = 0;

	while (got < len) {
		ssize_t n = read(fd, buf + got, len - got);
		if (n <= 0)
			return (int)got;
		got += (size_t)n;
	}
	return (int)got;
}

static int write_full(int fd, const unsigned char *buf, size_t len)
{
	size_t done = 0;

	while (done < len) {
		ssize_t n = write(fd, buf + done, len - done);
		if (n <= 0)
			return (int)done;
		done += (size_t)n;
	}
	return (int)done;
}

static unsigned char pattern(size_t i, unsigned int seed) { return (unsigned char)((i * 131 + seed) ^ (i >> 9)); }

static void test_refused(void)
{
	unsigned short port;
	int lfd = listener(&port, 1);

	/* The port is free again once its listener is gone. */
	close(lfd);
	int fd = tcp_socket();
	struct sockaddr_in a = addr_of(LOOPBACK, port);
	CHECK_ERR(connect(fd, (struct sockaddr *)&a, sizeof(a)), ECONNREFUSED);
	close(fd);
}

/* 1 MiB each way at once: a child writes one side while this process
 * writes and reads the other. */
static void test_transfer(void)
{
	enum { LEN = 1 << 20 };
	int cfd, afd = pair(&cfd);
	unsigned char *buf = malloc(LEN);

	CHECK(buf != NULL);
	pid_t pid = fork();
	if (pid == 0) {
		for (size_t i = 0; i < LEN; i++)
			buf[i] = pattern(i, 7);
		_exit(write_full(afd, buf, LEN) == LEN ? 0 : 1);
	}
	for (size_t i = 0; i < LEN; i++)
		buf[i] = pattern(i, 3);
	pid_t pid2 = fork();
	if (pid2 == 0)
		_exit(write_full(cfd, buf, LEN) == LEN ? 0 : 1);

	unsigned char *in = malloc(LEN);
	CHECK(in != NULL);
	CHECK_EQ(read_full(cfd, in, LEN), LEN);
	size_t bad = 0;
	for (size_t i = 0; i < LEN; i++)
		bad += in[i] != pattern(i, 7);
	CHECK_EQ(bad, 0);
	CHECK_EQ(read_full(afd, in, LEN), LEN);
	for (size_t i = 0; i < LEN; i++)
		bad += in[i] != pattern(i, 3);
	CHECK_EQ(bad, 0);

	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(waitpid(pid2, &status, 0), pid2);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	struct sockaddr_in peer;
	socklen_t plen = sizeof(peer);
	CHECK_EQ(getpeername(afd, (struct sockaddr *)&peer, &plen), 0);
	CHECK_EQ(ntohs(peer.sin_port), local_port(cfd));
	free(in);
	free(buf);
	close(cfd);
	close(afd);
}

static void test_half_close(void)
{
	int cfd, afd = pair(&cfd);
	char buf[16];

	CHECK_EQ(write(cfd, "abc", 3), 3);
	CHECK_EQ(shutdown(cfd, SHUT_WR), 0);
	CHECK_EQ(read_full(afd, (unsigned char *)buf, 3), 3);
	/* The end of what the closer sends, and the other way still open. */
	CHECK_EQ(read(afd, buf, sizeof(buf)), 0);
	CHECK_EQ(write(afd, "reply", 5), 5);
	CHECK_EQ(read_full(cfd, (unsigned char *)buf, 5), 5);
	CHECK(memcmp(buf, "reply", 5) == 0);
	CHECK_ERR(send(cfd, "x", 1, MSG_NOSIGNAL), EPIPE);
	close(afd);
	CHECK_EQ(read(cfd, buf, sizeof(buf)), 0);
	close(cfd);
}

static void test_linger_zero(void)
{
	int cfd, afd = pair(&cfd);
	struct linger lg = {1, 0};
	char buf[4];

	CHECK_EQ(setsockopt(cfd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
	close(cfd);
	/* The reset leaves no TIME_WAIT behind and the reader sees it. */
	struct pollfd p = {afd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 5000), 1);
	CHECK_ERR(read(afd, buf, sizeof(buf)), ECONNRESET);
	close(afd);
}

static void test_nodelay_cork(void)
{
	int cfd, afd = pair(&cfd);
	int one = 1, zero = 0, val = -1;
	socklen_t len = sizeof(val);
	char buf[8];

	CHECK_EQ(setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
	CHECK_EQ(getsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &val, &len), 0);
	CHECK_EQ(val, 1);
	CHECK_EQ(setsockopt(cfd, IPPROTO_TCP, TCP_CORK, &one, sizeof(one)), 0);
	len = sizeof(val);
	CHECK_EQ(getsockopt(cfd, IPPROTO_TCP, TCP_CORK, &val, &len), 0);
	CHECK_EQ(val, 1);
	CHECK_EQ(write(cfd, "co", 2), 2);
	CHECK_EQ(write(cfd, "rk", 2), 2);
	/* Uncorking pushes what waited. */
	CHECK_EQ(setsockopt(cfd, IPPROTO_TCP, TCP_CORK, &zero, sizeof(zero)), 0);
	CHECK_EQ(read_full(afd, (unsigned char *)buf, 4), 4);
	CHECK(memcmp(buf, "cork", 4) == 0);
	close(cfd);
	close(afd);
}

static void test_urgent(void)
{
	int cfd, afd = pair(&cfd);
	char buf[8], c = 0;

	CHECK_EQ(send(cfd, "ab", 2, 0), 2);
	CHECK_EQ(send(cfd, "!", 1, MSG_OOB), 1);
	struct pollfd p = {afd, POLLPRI, 0};
	CHECK_EQ(poll(&p, 1, 5000), 1);
	CHECK(p.revents & POLLPRI);
	CHECK_EQ(recv(afd, &c, 1, MSG_OOB), 1);
	CHECK_EQ(c, '!');
	CHECK_EQ(read_full(afd, (unsigned char *)buf, 2), 2);
	CHECK(memcmp(buf, "ab", 2) == 0);
	close(cfd);
	close(afd);
}

static void test_info_and_poll(void)
{
	int cfd, afd = pair(&cfd);
	struct tcp_info ti;
	socklen_t len = sizeof(ti);
	char buf[64];

	struct pollfd p = {afd, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLOUT);
	memset(buf, 'i', sizeof(buf));
	CHECK_EQ(write(cfd, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	p.events = POLLIN;
	CHECK_EQ(poll(&p, 1, 5000), 1);
	CHECK_EQ(read_full(afd, (unsigned char *)buf, sizeof(buf)), (int)sizeof(buf));

	memset(&ti, 0, sizeof(ti));
	CHECK_EQ(getsockopt(cfd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
	CHECK_EQ(len, sizeof(ti));
	CHECK_EQ(ti.tcpi_state, 1); /* established */
	CHECK(ti.tcpi_options & TCPI_OPT_TIMESTAMPS);
	CHECK(ti.tcpi_options & TCPI_OPT_SACK);
	CHECK(ti.tcpi_rtt > 0);
	CHECK(ti.tcpi_bytes_acked >= sizeof(buf));
	CHECK_EQ(ti.tcpi_unacked, 0);
	close(cfd);
	/* The peer's close reads as the end, and poll says so. */
	p.events = POLLIN | POLLRDHUP;
	CHECK_EQ(poll(&p, 1, 5000), 1);
	CHECK(p.revents & POLLRDHUP);
	close(afd);
}

/* A listener whose queue is full leaves further handshakes unfinished;
 * accepting one lets a waiting one in. */
static void test_listener_overflow(void)
{
	unsigned short port;
	int lfd = listener(&port, 1);
	int fds[4];

	for (int i = 0; i < 4; i++) {
		fds[i] = tcp_socket();
		fcntl(fds[i], F_SETFL, O_NONBLOCK);
		struct sockaddr_in a = addr_of(LOOPBACK, port);
		int r = connect(fds[i], (struct sockaddr *)&a, sizeof(a));
		CHECK(r == 0 || errno == EINPROGRESS);
	}
	int accepted = 0;
	fcntl(lfd, F_SETFL, O_NONBLOCK);
	for (int round = 0; round < 200 && accepted < 4; round++) {
		struct pollfd p = {lfd, POLLIN, 0};
		if (poll(&p, 1, 100) == 1) {
			int afd = accept(lfd, NULL, NULL);
			if (afd >= 0) {
				accepted++;
				close(afd);
			}
		}
	}
	/* Every connection gets in eventually, by the SYN-ACK's retries. */
	CHECK_EQ(accepted, 4);
	for (int i = 0; i < 4; i++)
		close(fds[i]);
	close(lfd);
}

/* The side that closes first keeps the tuple in TIME_WAIT; a new connect
 * from the same port to the same peer takes it over. */
static void test_time_wait_reuse(void)
{
	unsigned short port;
	int lfd = listener(&port, 4), one = 1;
	struct sockaddr_in a = addr_of(LOOPBACK, port);
	char buf[4];

	int cfd = tcp_socket();
	CHECK_EQ(setsockopt(cfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
	CHECK_EQ(connect(cfd, (struct sockaddr *)&a, sizeof(a)), 0);
	unsigned short cport = local_port(cfd);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	close(cfd);
	CHECK_EQ(read(afd, buf, sizeof(buf)), 0);
	close(afd);

	int fd = tcp_socket();
	CHECK_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
	struct sockaddr_in me = addr_of(LOOPBACK, cport);
	CHECK_EQ(bind(fd, (struct sockaddr *)&me, sizeof(me)), 0);
	CHECK_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	CHECK_EQ(write(fd, "tw", 2), 2);
	CHECK_EQ(read_full(afd, (unsigned char *)buf, 2), 2);
	close(fd);
	close(afd);
	close(lfd);
}

/* A fresh namespace's defaults, and a write read back (times in
 * seconds). */
static void test_settings(void)
{
	static const struct {
		const char *file, *want;
	} rows[] = {
		{"tcp_tw_reuse", "2"},           {"tcp_fin_timeout", "60"},     {"tcp_keepalive_time", "7200"},
		{"tcp_keepalive_intvl", "75"},   {"tcp_keepalive_probes", "9"}, {"tcp_syn_retries", "6"},
		{"tcp_synack_retries", "5"},     {"tcp_syncookies", "1"},       {"tcp_sack", "1"},
		{"tcp_timestamps", "1"},         {"tcp_window_scaling", "1"},   {"tcp_ecn", "2"},
		{"tcp_base_mss", "1024"},        {"tcp_retries2", "15"},        {"tcp_notsent_lowat", "4294967295"},
		{"tcp_invalid_ratelimit", "500"}, {"tcp_rfc1337", "0"},         {"tcp_adv_win_scale", "1"},
		{"tcp_rto_min_us", "200000"},    {"tcp_comp_sack_nr", "44"},    {"tcp_child_ehash_entries", "0"},
	};
	char path[96], buf[64];

	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", rows[i].file);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		if (fd < 0)
			continue;
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		buf[n > 0 ? n : 0] = 0;
		if (n > 0 && buf[n - 1] == '\n')
			buf[n - 1] = 0;
		if (strcmp(buf, rows[i].want))
			fprintf(stderr, "%s: \"%s\", wanted \"%s\"\n", rows[i].file, buf, rows[i].want);
		CHECK(strcmp(buf, rows[i].want) == 0);
	}
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/tcp_fin_timeout", "30"), 0);
	int fd = open("/proc/sys/net/ipv4/tcp_fin_timeout", O_RDONLY);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n >= 2 && memcmp(buf, "30", 2) == 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/tcp_fin_timeout", "60"), 0);
}

static void run_tests(void)
{
	/* A write after the peer is gone is an error here, not a signal. */
	signal(SIGPIPE, SIG_IGN);
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_refused();
	test_transfer();
	test_half_close();
	test_linger_zero();
	test_nodelay_cork();
	test_urgent();
	test_info_and_poll();
	test_listener_overflow();
	test_time_wait_reuse();
	test_settings();
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

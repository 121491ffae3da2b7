/* Datagram sockets dissolving their association with connect(AF_UNSPEC),
 * for UDP, UDP-Lite and raw sockets of both families, in a fresh network
 * namespace on loopback: after the disconnect the socket names the
 * wildcard address again, hears a datagram from any peer, and one bound
 * to [::] hears IPv4 again. glibc's getaddrinfo relies on the first: it
 * ranks ::1 against 127.0.0.1 through one UDP socket that it connects to
 * each in turn, disconnecting in between. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nltest.h"
#include "utest.h"

#define PROTO_TEST 253 /* the experimental protocol number: nothing else answers it */

struct kind {
	const char *name;
	int type, protocol;
};

static const struct kind kinds[] = {
	{"udp", SOCK_DGRAM, 0},
	{"udplite", SOCK_DGRAM, IPPROTO_UDPLITE},
	{"raw", SOCK_RAW, PROTO_TEST},
};

/* A loopback address of the family at port. */
static struct sockaddr_storage addr(int family, const char *text, unsigned short port)
{
	struct sockaddr_storage ss;

	memset(&ss, 0, sizeof(ss));
	if (family == AF_INET6) {
		struct sockaddr_in6 *a = (struct sockaddr_in6 *)&ss;
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(port);
		CHECK_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1);
	} else {
		struct sockaddr_in *a = (struct sockaddr_in *)&ss;
		a->sin_family = AF_INET;
		a->sin_port = htons(port);
		CHECK_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1);
	}
	return ss;
}

static socklen_t addr_len(int family)
{
	return family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

static unsigned short port_of(const struct sockaddr_storage *ss)
{
	return ntohs(ss->ss_family == AF_INET6 ? ((const struct sockaddr_in6 *)ss)->sin6_port
					       : ((const struct sockaddr_in *)ss)->sin_port);
}

/* The local name as text, and its port in *port. */
static void local_name(int fd, char *text, int size, unsigned short *port)
{
	struct sockaddr_storage ss;
	socklen_t len = sizeof(ss);

	CHECK_EQ(getsockname(fd, (struct sockaddr *)&ss, &len), 0);
	const void *a = ss.ss_family == AF_INET6 ? (const void *)&((struct sockaddr_in6 *)&ss)->sin6_addr
						 : (const void *)&((struct sockaddr_in *)&ss)->sin_addr;
	CHECK(inet_ntop(ss.ss_family, a, text, size) != NULL);
	*port = port_of(&ss);
}

static int readable(int fd, int ms)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	return poll(&p, 1, ms) == 1;
}

/* Sends one byte from a fresh socket of the family and kind bound to
 * from_text to to_text:port; 0 when it went out. */
static int send_from(int family, const struct kind *k, const char *from_text, const char *to_text, unsigned short port)
{
	int fd = socket(family, k->type, k->protocol);
	struct sockaddr_storage from = addr(family, from_text, 0), to = addr(family, to_text, port);
	int rc = -1;

	CHECK(fd >= 0);
	if (bind(fd, (struct sockaddr *)&from, addr_len(family)) == 0 &&
	    sendto(fd, "d", 1, 0, (struct sockaddr *)&to, addr_len(family)) == 1)
		rc = 0;
	close(fd);
	return rc;
}

/* Drains what a socket holds, so that the next check sees only what
 * arrives after it. */
static void drain(int fd)
{
	char buf[256];
	while (readable(fd, 0) && recv(fd, buf, sizeof(buf), 0) >= 0)
		;
}

/* One kind in one family: bound to the wildcard address at a fixed port,
 * connected to the loopback address, then disconnected. */
static void check_disconnect(int family, const struct kind *k)
{
	const char *any = family == AF_INET6 ? "::" : "0.0.0.0";
	const char *lo = family == AF_INET6 ? "::1" : "127.0.0.1";
	const char *other = family == AF_INET6 ? "::1" : "127.0.0.2";
	unsigned short port = k->type == SOCK_RAW ? 0 : 5555;
	int fd = socket(family, k->type, k->protocol);
	char text[64];
	unsigned short got_port;

	fprintf(stderr, "dgram_disconnect: %s%s\n", k->name, family == AF_INET6 ? "6" : "");
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	struct sockaddr_storage here = addr(family, any, port);
	CHECK_EQ(bind(fd, (struct sockaddr *)&here, addr_len(family)), 0);

	/* A peer socket of its own, which the connected socket hears. */
	int peer = socket(family, k->type, k->protocol);
	struct sockaddr_storage peer_at = addr(family, lo, k->type == SOCK_RAW ? 0 : 5556);
	CHECK_EQ(bind(peer, (struct sockaddr *)&peer_at, addr_len(family)), 0);
	CHECK_EQ(connect(fd, (struct sockaddr *)&peer_at, addr_len(family)), 0);
	local_name(fd, text, sizeof(text), &got_port);
	CHECK(strcmp(text, lo) == 0);

	struct sockaddr_storage unspec;
	memset(&unspec, 0, sizeof(unspec));
	unspec.ss_family = AF_UNSPEC;
	CHECK_EQ(connect(fd, (struct sockaddr *)&unspec, sizeof(unspec)), 0);
	local_name(fd, text, sizeof(text), &got_port);
	if (strcmp(text, any))
		fprintf(stderr, "  local address after the disconnect: %s\n", text);
	CHECK(strcmp(text, any) == 0);
	if (port)
		CHECK_EQ(got_port, port);
	struct sockaddr_storage name;
	socklen_t nlen = sizeof(name);
	CHECK_ERR(getpeername(fd, (struct sockaddr *)&name, &nlen), ENOTCONN);

	/* A datagram from a source other than the old peer arrives. */
	drain(fd);
	CHECK_EQ(send_from(family, k, other, lo, port), 0);
	int heard = readable(fd, 2000);
	if (!heard)
		fprintf(stderr, "  nothing heard from another source after the disconnect\n");
	CHECK(heard);
	drain(fd);

	/* A dual-stack socket hears IPv4 again (raw sockets never do). */
	if (family == AF_INET6 && k->type != SOCK_RAW) {
		CHECK_EQ(send_from(AF_INET, k, "127.0.0.1", "127.0.0.1", port), 0);
		heard = readable(fd, 2000);
		if (!heard)
			fprintf(stderr, "  nothing heard over IPv4 after the disconnect\n");
		CHECK(heard);
	}
	close(peer);
	close(fd);
}

static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		check_disconnect(AF_INET, &kinds[i]);
		check_disconnect(AF_INET6, &kinds[i]);
	}
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}

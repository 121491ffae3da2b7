/* socket(AF_INET, ...) reaches the IPv4 family: a type whose switch list
 * holds a row serves the protocols of its rows (UDP for datagrams, ping
 * sockets, which refuse every group until the namespace's group range is
 * set, and raw sockets of any protocol) and refuses others; a type without
 * rows refuses every protocol; bad numbers are refused before any list is
 * looked at. An expected error of 0 means the socket is made. */
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utest.h"

struct socket_case {
	const char *what;
	int type;
	int protocol;
	int err;
};

static const struct socket_case cases[] = {
	{"datagram, any protocol", SOCK_DGRAM, 0, 0},
	{"datagram, UDP", SOCK_DGRAM, 17, 0},
	{"datagram, ping", SOCK_DGRAM, 1, EACCES},
	{"datagram, TCP", SOCK_DGRAM, 6, EPROTONOSUPPORT},
	{"stream, any protocol", SOCK_STREAM, 0, 0},
	{"stream, TCP", SOCK_STREAM, 6, 0},
	{"stream, UDP", SOCK_STREAM, 17, EPROTONOSUPPORT},
	{"raw, IPPROTO_RAW", SOCK_RAW, 255, 0},
	{"raw, ICMP", SOCK_RAW, 1, 0},
	{"raw, no protocol", SOCK_RAW, 0, EPROTONOSUPPORT},
	{"sequenced packets", SOCK_SEQPACKET, 0, ESOCKTNOSUPPORT},
	{"highest protocol number", SOCK_DGRAM, 262, EPROTONOSUPPORT},
	{"protocol past the last", SOCK_DGRAM, 263, EINVAL},
	{"negative protocol", SOCK_DGRAM, -1, EINVAL},
	{"type past the last", 11, 0, EINVAL},
};

int main(void)
{
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct socket_case *c = &cases[i];

		errno = 0;
		int fd = socket(AF_INET, c->type, c->protocol);
		if (fd >= 0)
			close(fd);
		if (c->err == 0 ? fd < 0 : fd != -1 || errno != c->err) {
			fprintf(stderr, "%s: socket gave %d errno %d, wanted errno %d\n", c->what, fd, errno, c->err);
			utest_failures++;
		}
	}
	/* The family itself is there: an unknown family still says so. */
	CHECK_ERR(socket(45, SOCK_DGRAM, 0), EAFNOSUPPORT);
	return utest_result();
}

/* The loopback device's state for the user programs that need it up:
 * they share a boot with others, so each puts it back as it found it;
 * and a connected TCP pair on it. */
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utest.h"

/* Sets the loopback device up or down; returns whether it was up. */
static inline int utest_loopback_set(int up)
{
	struct ifreq ifr;
	int s = socket(AF_INET, SOCK_DGRAM, 0), was;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
	was = !!(ifr.ifr_flags & IFF_UP);
	ifr.ifr_flags = up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP;
	CHECK_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
	close(s);
	return was;
}

/* A connected TCP pair on loopback: *a the connecting end, *b the
 * accepted one. */
static inline void tcp_pair(int *a, int *b)
{
	struct sockaddr_in sin;
	socklen_t len = sizeof(sin);
	int ls = socket(AF_INET, SOCK_STREAM, 0);

	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	CHECK_EQ(bind(ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
	CHECK_EQ(listen(ls, 1), 0);
	CHECK_EQ(getsockname(ls, (struct sockaddr *)&sin, &len), 0);
	*a = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(connect(*a, (struct sockaddr *)&sin, sizeof(sin)), 0);
	*b = accept(ls, NULL, NULL);
	CHECK(*b >= 0);
	close(ls);
}

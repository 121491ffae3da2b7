/* The loopback device's state for the user programs that need it up:
 * they share a boot with others, so each puts it back as it found it. */
#pragma once

#include <net/if.h>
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

/* Address-label messages of the routing protocol. */
#pragma once

#include <stdint.h>

struct ifaddrlblmsg {
	uint8_t ifal_family;
	uint8_t __ifal_reserved;
	uint8_t ifal_prefixlen;
	uint8_t ifal_flags;
	uint32_t ifal_index;
	uint32_t ifal_seq;
};

/* Numbering starts at 1, so 0 names no attribute and IFAL_MAX is 2. */
enum {
	IFAL_ADDRESS = 1,
	IFAL_LABEL = 2,
	__IFAL_MAX
};
#define IFAL_MAX (__IFAL_MAX - 1)

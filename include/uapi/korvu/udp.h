/* The UDP header; its fields are in network byte order. */
#pragma once

struct udphdr {
	unsigned short source;
	unsigned short dest;
	unsigned short len;
	unsigned short check;
};
static_assert(sizeof(struct udphdr) == 8);

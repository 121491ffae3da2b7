/* The TCP header; its fields are in network byte order, the flag bits
 * laid out for a little-endian machine. */
#pragma once

struct tcphdr {
	unsigned short source;
	unsigned short dest;
	unsigned int seq;
	unsigned int ack_seq;
	unsigned short res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
	unsigned short window;
	unsigned short check;
	unsigned short urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);

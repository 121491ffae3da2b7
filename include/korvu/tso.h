/* Building the segments of a large TCP or UDP packet in a driver that
 * cannot segment in hardware: one header copy and data chunk at a time. */
#pragma once

#include <korvu/skbuff.h>

/* A driver's cursor over one large packet. */
struct tso_t {
	int next_frag_idx;
	int size;
	void *data;
	u16 ip_id;
	u8 tlen;
	bool ipv6;
	u32 tcp_seq;
};

extern "C" {
/* Returns the bytes from data to the end of the transport header. */
int tso_start(struct sk_buff *skb, struct tso_t *tso);
void tso_build_hdr(const struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last);
void tso_build_data(const struct sk_buff *skb, struct tso_t *tso, int size);
}

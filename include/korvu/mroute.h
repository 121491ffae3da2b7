/* IPv4 multicast routing, as the rest of the stack meets it. */
#pragma once

struct sk_buff;

extern "C" {
int ip_mr_init(void);
/* The input handler of multicast routes that may be forwarded. */
int ip_mr_input(struct sk_buff *skb);
}

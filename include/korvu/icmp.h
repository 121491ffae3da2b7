/* ICMP errors sent by the rest of the IPv4 stack. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/types.h>

struct sk_buff;
struct ip_options;

#include <uapi/korvu/icmp.h>

/* Error messages quote the packet they report on. */
static inline bool icmp_is_err(int type)
{
	switch (type) {
	case ICMP_DEST_UNREACH:
	case ICMP_SOURCE_QUENCH:
	case ICMP_REDIRECT:
	case ICMP_TIME_EXCEEDED:
	case ICMP_PARAMETERPROB:
		return true;
	}
	return false;
}

extern "C" {
/* Sends an ICMP error of type and code about skb, with opt as the
 * received options to echo; skb stays the caller's. */
void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt);
}

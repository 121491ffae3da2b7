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

struct net;

extern "C" {
/* Counts one sent ICMP message of type. */
void icmp_out_count(struct net *net, unsigned char type);
/* The namespace-wide bucket: whether a limited message may go, and the
 * credits one that went takes. */
bool icmp_global_allow(struct net *net);
void icmp_global_consume(struct net *net);

/* Sends an ICMP error of type and code about skb, with opt as the
 * received options to echo; skb stays the caller's. */
void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt);
}

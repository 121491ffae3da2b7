/* ICMP: errors sent by the rest of the IPv4 stack, replies to requests,
 * the receive handler and its tables, and the rate limits. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/types.h>

struct sk_buff;
struct ip_options;

#include <korvu/inet_sock.h>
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
struct net_protocol;
struct sock_ee_data_rfc4884;

/* What a destination-unreachable code means to a transport. */
struct icmp_err {
	int errno;
	unsigned int fatal : 1;
};

/* A reply being built: the request, what of it is echoed, and the head
 * (ICMP header, for timestamps three times after it) sent before it. */
struct icmp_bxm {
	struct sk_buff *skb;
	int offset;
	int data_len;
	struct {
		struct icmphdr icmph;
		__be32 times[3];
	} data;
	int head_len;
	struct ip_options_data replyopts;
};

/* One row of the receive table: its handler (0 or a drop reason) and
 * whether the type is an error message. */
struct icmp_control {
	int (*handler)(struct sk_buff *skb);
	short error;
};

extern "C" {
extern const struct icmp_err icmp_err_convert[];
extern const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1];
extern const struct net_protocol icmp_protocol;

/* Counts one sent ICMP message of type. */
void icmp_out_count(struct net *net, unsigned char type);
/* The namespace-wide bucket: whether a limited message may go, and the
 * credits one that went takes. */
bool icmp_global_allow(struct net *net);
void icmp_global_consume(struct net *net);

/* Sends an ICMP error of type and code about skb, with opt as the
 * received options to echo; skb stays the caller's. */
void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt);
/* As __icmp_send, for devices: the error goes to the sender as it was
 * before address translation. */
void icmp_ndo_send(struct sk_buff *skb_in, int type, int code, __be32 info);
/* Sends the reply described by icmp_param to the sender of skb. */
void icmp_reply(struct icmp_bxm *icmp_param, struct sk_buff *skb);
/* Creates the per-CPU control sockets and the namespace defaults. */
int icmp_init(void);

/* The protocol-1 receive handler: 0 when consumed, 1 when dropped. */
int icmp_rcv(struct sk_buff *skb);
/* Errors about this host's own ICMP messages. */
int icmp_err(struct sk_buff *skb, u32 info);
/* Fills out for a socket error queue from the extension structure of
 * an ICMP error; see the receive path. */
void ip_icmp_error_rfc4884(const struct sk_buff *skb, struct sock_ee_data_rfc4884 *out, int thlen, int off);
}


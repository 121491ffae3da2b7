/* Text forms of IPv4 and IPv6 addresses, and checksum fix-ups after a
 * transport header's covered fields are rewritten. */
#pragma once

#include <arch/checksum.h>
#include <korvu/byteorder.h>
#include <korvu/types.h>

struct net;
struct sk_buff;
struct sockaddr;
struct __kernel_sockaddr_storage;

extern "C" {
/* Strict dotted-quad parse: 1 with out (network order) written, else 0
 * with out untouched. srclen -1 reads up to the NUL; delim -1 lets any
 * non-address character end the text. *end, when given, is where the
 * parse stopped. */
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
/* Lenient dotted-quad parse that never fails; missing parts are 0. */
__be32 in_aton(const char *str);
int inet_pton_with_scope(struct net *net, unsigned short af, const char *src, const char *port,
			 struct __kernel_sockaddr_storage *addr);
bool inet_addr_is_any(struct sockaddr *addr);

void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
			       bool pseudohdr);
void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr, bool ipv6);
}

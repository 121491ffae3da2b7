/* The RPL source routing header in its two forms: compressed as it
 * travels (every address sheds the leading bytes it shares with the
 * packet's destination) and expanded, n + 1 whole addresses, as the
 * receive path works on it. The caller sizes the output. */
#include <korvu/ipv6.h>
#include <korvu/string.h>

namespace {

constexpr int ADDR = sizeof(struct in6_addr);

/* The first byte index at which a and b differ; 15 when none does
 * before the last, so that one byte is always carried. */
u8 shared_bytes(const struct in6_addr *a, const struct in6_addr *b)
{
	int i = 0;
	while (i < ADDR - 1 && a->s6_addr[i] == b->s6_addr[i])
		i++;
	return (u8)i;
}

} // namespace

extern "C" {

void ipv6_rpl_addr_decompress(struct in6_addr *dst, const struct in6_addr *daddr, const void *post, unsigned char pfx)
{
	memcpy(dst->s6_addr, daddr->s6_addr, pfx);
	memcpy(&dst->s6_addr[pfx], post, ADDR - pfx);
}

void ipv6_rpl_addr_compress(void *dst, const struct in6_addr *addr, unsigned char pfx)
{
	memcpy(dst, &addr->s6_addr[pfx], ADDR - pfx);
}

void ipv6_rpl_srh_decompress(struct ipv6_rpl_sr_hdr *outhdr, const struct ipv6_rpl_sr_hdr *inhdr,
			     const struct in6_addr *daddr, unsigned char n)
{
	const u8 *in = inhdr->rpl_segdata;
	const int step = ADDR - inhdr->cmpri;

	outhdr->nexthdr = inhdr->nexthdr;
	outhdr->hdrlen = (u8)((n + 1) << 1);
	outhdr->type = inhdr->type;
	outhdr->segments_left = inhdr->segments_left;
	outhdr->cmpri = 0;
	outhdr->cmpre = 0;
	outhdr->pad = 0;
	outhdr->reserved = 0;
	memset(outhdr->reserved1, 0, sizeof(outhdr->reserved1));

	for (int i = 0; i < n; i++)
		ipv6_rpl_addr_decompress(&rpl_segaddr(outhdr)[i], daddr, in + i * step, inhdr->cmpri);
	ipv6_rpl_addr_decompress(&rpl_segaddr(outhdr)[n], daddr, in + n * step, inhdr->cmpre);
}

void ipv6_rpl_srh_compress(struct ipv6_rpl_sr_hdr *outhdr, const struct ipv6_rpl_sr_hdr *inhdr,
			   const struct in6_addr *daddr, unsigned char n)
{
	u8 cmpri = ADDR - 1;
	for (int i = 0; i < n; i++) {
		const u8 shared = shared_bytes(daddr, &rpl_segaddr(inhdr)[i]);
		if (shared < cmpri)
			cmpri = shared;
	}
	const u8 cmpre = shared_bytes(daddr, &rpl_segaddr(inhdr)[n]);

	const int seglen = n * (ADDR - cmpri) + (ADDR - cmpre);
	outhdr->hdrlen = (u8)(seglen >> 3);
	outhdr->pad = 0;
	if (seglen & 7) {
		outhdr->hdrlen++;
		outhdr->pad = (u8)(8 - (seglen & 7));
	}
	outhdr->nexthdr = inhdr->nexthdr;
	outhdr->type = inhdr->type;
	outhdr->segments_left = inhdr->segments_left;
	outhdr->cmpri = cmpri;
	outhdr->cmpre = cmpre;
	outhdr->reserved = 0;
	memset(outhdr->reserved1, 0, sizeof(outhdr->reserved1));

	u8 *out = outhdr->rpl_segdata;
	for (int i = 0; i < n; i++)
		ipv6_rpl_addr_compress(out + i * (ADDR - cmpri), &rpl_segaddr(inhdr)[i], cmpri);
	ipv6_rpl_addr_compress(out + n * (ADDR - cmpri), &rpl_segaddr(inhdr)[n], cmpre);
}

} // extern "C"

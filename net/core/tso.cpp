/* Segment building for drivers: headers are copied from the large packet
 * and patched per segment (IPv4 identification and length, IPv6 payload
 * length, TCP sequence and flags, UDP length); the cursor walks the data
 * of the linear part, then of each page fragment. */
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/tso.h>
#include <korvu/unaligned.h>
#include <uapi/korvu/if_ether.h>

/* Header fields by offset: IPv4 total length 2, identification 4; IPv6
 * payload length 4; TCP sequence 4, data offset 12, flags 13; UDP length 4. */
#define TCP_FLAGS_CLEARED_BUT_LAST (0x01 | 0x04 | 0x08) /* FIN, RST, PSH */
#define UDP_HLEN 8

/* Whether the network protocol below any VLAN tags is IPv6. */
static bool tso_is_ipv6(const struct sk_buff *skb)
{
	__be16 type = skb->protocol;
	int depth = skb->mac_len;

	if (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD)) {
		if (WARN_ON(depth > 0 && depth < 4))
			return false;
		if (!depth)
			depth = ETH_HLEN;
		for (int tags = 0; type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD); tags++) {
			if (tags == 8 || skb_copy_bits(skb, skb_mac_offset(skb) + depth + 2, &type, sizeof(type)) < 0)
				return false;
			depth += 4;
		}
	}
	return type == htons(ETH_P_IPV6);
}

static void tso_next_frag(const struct sk_buff *skb, struct tso_t *tso)
{
	const skb_frag_t *frag = &skb_shinfo(skb)->frags[tso->next_frag_idx];

	tso->size = skb_frag_size(frag);
	tso->data = (u8 *)page_address(skb_frag_page(frag)) + skb_frag_off(frag);
	tso->next_frag_idx++;
}

extern "C" {

int tso_start(struct sk_buff *skb, struct tso_t *tso)
{
	int tlen = (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
			   ? (skb_transport_header(skb)[12] >> 4) * 4
			   : UDP_HLEN;
	int hdr_len = skb_transport_offset(skb) + tlen;

	tso->tlen = tlen;
	tso->ip_id = get_unaligned_be16(skb_network_header(skb) + 4);
	tso->tcp_seq = tlen != UDP_HLEN ? get_unaligned_be32(skb_transport_header(skb) + 4) : 0;
	tso->next_frag_idx = 0;
	tso->ipv6 = tso_is_ipv6(skb);

	tso->size = skb_headlen(skb) - hdr_len;
	tso->data = skb->data + hdr_len;
	if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags)
		tso_next_frag(skb, tso);
	return hdr_len;
}

void tso_build_hdr(const struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last)
{
	int hdr_len = skb_transport_offset(skb) + tso->tlen;
	int mac_hdr_len = skb_network_offset(skb);
	u8 *h = (u8 *)hdr;

	memcpy(h, skb->data, hdr_len);
	if (!tso->ipv6) {
		u8 *iph = h + mac_hdr_len;

		put_unaligned_be16(tso->ip_id, iph + 4);
		put_unaligned_be16(size + hdr_len - mac_hdr_len, iph + 2);
		tso->ip_id++;
	} else {
		put_unaligned_be16(size + tso->tlen, h + mac_hdr_len + 4);
	}

	u8 *th = h + skb_transport_offset(skb);
	if (tso->tlen != UDP_HLEN) {
		put_unaligned_be32(tso->tcp_seq, th + 4);
		if (!is_last)
			th[13] &= ~TCP_FLAGS_CLEARED_BUT_LAST;
	} else {
		put_unaligned_be16(UDP_HLEN + size, th + 4);
	}
}

void tso_build_data(const struct sk_buff *skb, struct tso_t *tso, int size)
{
	tso->tcp_seq += size;
	tso->size -= size;
	tso->data = (u8 *)tso->data + size;
	if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags)
		tso_next_frag(skb, tso);
}

} // extern "C"

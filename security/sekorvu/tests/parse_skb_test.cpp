// The packet parser on the host: a table of IPv4 and IPv6 packets, whole,
// fragmented, truncated and malformed, with the addresses, ports,
// protocol and looked-up address each gives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host/log_capture.h>
#include <korvu/byteorder.h>
#include <korvu/hvk_audit.h>
#include <korvu/in.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/in6.h>

#include "../include/objsec.h"

namespace {

// Bytes not set here, such as total length and checksum, stay zero. A fragment word of 0x2000 is
// the more-fragments flag at offset 0, while 0x0010 is offset 16 in eight-byte units, so 128 bytes
// into the datagram.
std::vector<uint8_t> pkt_ipv4(uint8_t proto, uint8_t ihl, uint16_t frag, std::vector<uint8_t> payload)
{
	// The floor of 20 keeps the fixed writes up to byte 19 in bounds when ihl is too small: ihl 4
	// claims 16 bytes but still gets 20, and ihl 6 gets 24 with four zero option bytes.
	std::vector<uint8_t> p(ihl * 4 < 20 ? 20 : ihl * 4, 0);
	p[0] = 0x40 | ihl;
	p[6] = frag >> 8;
	p[7] = frag & 0xff;
	p[9] = proto;
	const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
	memcpy(&p[12], src, 4);
	memcpy(&p[16], dst, 4);
	p.insert(p.end(), payload.begin(), payload.end());
	return p;
}

std::vector<uint8_t> pkt_ipv6(uint8_t nexthdr, std::vector<uint8_t> payload)
{
	std::vector<uint8_t> p(40, 0);
	p[0] = 0x60;
	p[6] = nexthdr;
	// The source address fills bytes 8 to 23 and the destination bytes 24 to 39, so this is the
	// source's last byte.
	p[23] = 1;  /* ::1 */
	p[24] = 0xfe; /* fe80::2 */
	p[25] = 0x80;
	p[39] = 2;
	p.insert(p.end(), payload.begin(), payload.end());
	return p;
}

/* Ports 1234 -> 80, then padding to the given length. */
std::vector<uint8_t> pkt_ports(size_t len)
{
	std::vector<uint8_t> t(len, 0);
	if (len >= 4) {
		// Network byte order: 1234 is 0x04d2, stored as 04 then d2. Port 80 fits in the low byte,
		// so t[2] stays zero.
		t[0] = 1234 >> 8;
		t[1] = 1234 & 0xff;
		t[3] = 80;
	}
	return t;
}

/* An eight-byte hop-by-hop header in front of the payload. */
std::vector<uint8_t> hop_by_hop(uint8_t nexthdr, std::vector<uint8_t> payload)
{
	// The length byte counts eight-byte units after the first, so 0 means eight bytes in all. The
	// PadN option takes the other six: type, length 4 and four zeros.
	std::vector<uint8_t> h = {nexthdr, 0, 1, 4, 0, 0, 0, 0}; /* PadN over the rest */
	h.insert(h.end(), payload.begin(), payload.end());
	return h;
}

} // namespace

TEST(ParseSkb, AddressesPortsAndProtocolOfEachPacket)
{
	// The flag is static so that repeating the test in one process does not run skb_init() twice.
	static bool skb_ready;
	if (!skb_ready) {
		skb_init();
		skb_ready = true;
	}
	// src picks the address expected back: 1 for the source, 0 for the destination. When rc is an
	// error, has_ports and proto are not checked.
	const struct {
		const char *what;
		u16 family;
		std::vector<uint8_t> bytes;
		int src;
		int rc;
		bool has_ports;
		u8 proto;
	} cases[] = {
		{"TCP", AF_INET, pkt_ipv4(6, 5, 0, pkt_ports(20)), 1, 0, true, 6},
		{"UDP, destination", AF_INET, pkt_ipv4(17, 5, 0, pkt_ports(8)), 0, 0, true, 17},
		{"SCTP", AF_INET, pkt_ipv4(132, 5, 0, pkt_ports(12)), 1, 0, true, 132},
		{"DCCP", AF_INET, pkt_ipv4(33, 5, 0, pkt_ports(12)), 1, 0, true, 33},
		{"TCP with options", AF_INET, pkt_ipv4(6, 6, 0, pkt_ports(20)), 1, 0, true, 6},
		{"a later fragment", AF_INET, pkt_ipv4(6, 5, 0x0010, pkt_ports(20)), 1, 0, false, 6},
		{"the first fragment", AF_INET, pkt_ipv4(6, 5, 0x2000, pkt_ports(20)), 1, 0, true, 6},
		{"TCP header cut short", AF_INET, pkt_ipv4(6, 5, 0, pkt_ports(8)), 1, 0, false, 6},
		{"ICMP", AF_INET, pkt_ipv4(1, 5, 0, pkt_ports(8)), 1, 0, false, 1},
		{"header length below 20", AF_INET, pkt_ipv4(6, 4, 0, pkt_ports(20)), 1, -EINVAL, false, 0},
		{"IPv4 header cut short", AF_INET, std::vector<uint8_t>(12, 0x45), 1, -EINVAL, false, 0},
		{"IPv6 UDP", AF_INET6, pkt_ipv6(17, pkt_ports(8)), 1, 0, true, 17},
		{"IPv6 TCP, destination", AF_INET6, pkt_ipv6(6, pkt_ports(20)), 0, 0, true, 6},
		{"IPv6 UDP after a hop-by-hop header", AF_INET6, pkt_ipv6(0, hop_by_hop(17, pkt_ports(8))), 1, 0, true, 17},
		{"IPv6 header cut short", AF_INET6, std::vector<uint8_t>(20, 0x60), 1, -EINVAL, false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The longest packet in the table is 60 bytes, an IPv6 header and 20 bytes of TCP, so 256
		// leaves room.
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		skb_put_data(skb, c.bytes.data(), c.bytes.size());
		skb_reset_network_header(skb);
		struct hvk_network_audit net = {};
		net.family = c.family;
		struct common_audit_data ad = {};
		ad.type = HVK_AUDIT_DATA_NET;
		ad.u.net = &net;
		char *addr = nullptr;
		u8 proto = 0;
		LogCapture log;
		EXPECT_EQ(sekorvu_parse_skb(skb, &ad, &addr, c.src, &proto), c.rc);
		if (c.rc) {
			EXPECT_NE(log.text().find("SEKorvu: failure in sekorvu_parse_skb(), unable to parse packet"),
				  std::string::npos);
			kfree_skb(skb);
			continue;
		}
		EXPECT_EQ(proto, c.proto);
		// net starts zeroed, so a packet without readable ports must leave both at 0.
		EXPECT_EQ(ntohs(net.sport), c.has_ports ? 1234 : 0);
		EXPECT_EQ(ntohs(net.dport), c.has_ports ? 80 : 0);
		if (c.family == AF_INET) {
			EXPECT_EQ(ntohl(net.fam.v4.saddr), 0x0a000001u);
			EXPECT_EQ(ntohl(net.fam.v4.daddr), 0x0a000002u);
			// The pointers themselves are compared: addr must point into net, not at a copy or
			// into the packet.
			EXPECT_EQ(addr, reinterpret_cast<char *>(c.src ? &net.fam.v4.saddr : &net.fam.v4.daddr));
		} else {
			EXPECT_EQ(net.fam.v6.saddr.s6_addr[15], 1);
			EXPECT_EQ(net.fam.v6.daddr.s6_addr[0], 0xfe);
			EXPECT_EQ(addr, reinterpret_cast<char *>(c.src ? &net.fam.v6.saddr : &net.fam.v6.daddr));
		}
		kfree_skb(skb);
	}

	/* Other families have no address to look up. */
	struct hvk_network_audit net = {};
	net.family = AF_UNIX;
	struct common_audit_data ad = {};
	ad.u.net = &net;
	// Starting from a non-null pointer shows that the parser itself clears addr. The null skb and
	// proto must go unused for this family.
	char *addr = reinterpret_cast<char *>(&net);
	EXPECT_EQ(sekorvu_parse_skb(nullptr, &ad, &addr, 1, nullptr), 0);
	EXPECT_EQ(addr, nullptr);
}

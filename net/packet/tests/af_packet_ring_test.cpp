// Ring layout arithmetic of packet sockets: which ring requests a socket
// accepts for each version and reserve, and where a received packet's
// link and network headers land in its frame.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/string.h>
#include <uapi/korvu/socket.h>

#include "../internal.h"

namespace {

// A zeroed socket record of the given type, version and reserve.
struct fake_sock {
	// No constructor runs for these bytes. Beyond zeroes, just the fields set below hold
	// meaningful values, so locks and lists are not initialised and the record suits only
	// functions that do arithmetic on those fields.
	alignas(struct packet_sock) unsigned char mem[sizeof(struct packet_sock)];

	fake_sock(int type, enum tpacket_versions v, unsigned int reserve = 0)
	{
		memset(mem, 0, sizeof(mem));
		po()->sk.sk_type = (unsigned short)type;
		po()->tp_version = v;
		po()->tp_reserve = reserve;
		// Versions 1 and 2 share one header length here, and the offset table accordingly expects
		// the same 66 and 80 for both. The length must follow the version, because the macoff
		// bound below is computed from it.
		po()->tp_hdrlen = v == TPACKET_V3 ? TPACKET3_HDRLEN : TPACKET_HDRLEN;
	}
	struct packet_sock *po() { return reinterpret_cast<struct packet_sock *>(mem); }
};

struct req_case {
	const char *what;
	enum tpacket_versions version;
	unsigned int reserve;
	unsigned int bsize, bnr, fsize, fnr, priv;
	int err;
};

TEST(PacketRingReq, SizesAndCounts)
{
	// The rejected rows keep the other rules satisfied, so one rule decides each. The reserve rows
	// fix the header at 52 bytes: 52 + 12 is exactly 64, 52 + 13 is over. In the overflow row,
	// 2^30 / 64 frames times 2^30 blocks is 2^54, whose low 32 bits are 0, so the stated count of
	// 0 would match if the product wrapped.
	const req_case cases[] = {
		{"4 blocks of 2 frames need exactly 8 frames", TPACKET_V2, 0, 4096, 4, 2048, 8, 0, 0},
		{"7 frames of 8", TPACKET_V2, 0, 4096, 4, 2048, 7, 0, -EINVAL},
		{"9 frames of 8", TPACKET_V2, 0, 4096, 4, 2048, 9, 0, -EINVAL},
		{"frame size not a multiple of 16", TPACKET_V2, 0, 8192, 2, 2056, 6, 0, -EINVAL},
		{"frame below the header", TPACKET_V2, 0, 4096, 1, 48, 85, 0, -EINVAL},
		{"frame of exactly header and reserve, padded", TPACKET_V2, 12, 4096, 1, 64, 64, 0, 0},
		{"reserve pushes the minimum over the frame", TPACKET_V2, 13, 4096, 1, 64, 64, 0, -EINVAL},
		{"block not a multiple of the page", TPACKET_V1, 0, 6000, 2, 2000, 6, 0, -EINVAL},
		{"block size negative as signed", TPACKET_V1, 0, 0x80000000u, 1, 4096, 0x80000, 0, -EINVAL},
		{"frame larger than the block", TPACKET_V2, 0, 4096, 2, 8192, 0, 0, -EINVAL},
		{"version 3: header, private area and a frame fit", TPACKET_V3, 0, 4096, 2, 4096, 2, 3976, 0},
		{"version 3: private area of 4000 leaves no frame", TPACKET_V3, 0, 4096, 2, 4096, 2, 4000, -EINVAL},
		{"version 3: the private area is padded to 8", TPACKET_V3, 0, 4096, 2, 4096, 2, 3977, -EINVAL},
		{"frame count overflowing 32 bits", TPACKET_V2, 0, 1u << 30, 1u << 30, 64, 0, 0, -EINVAL},
	};
	for (const req_case &c : cases) {
		fake_sock s(SOCK_RAW, c.version, c.reserve);
		union tpacket_req_u req = {};

		// The version 3 request begins with the same four fields as the older one, so filling it
		// serves every version. The private size exists only in version 3 and is 0 in the other
		// rows.
		req.req3.tp_block_size = c.bsize;
		req.req3.tp_block_nr = c.bnr;
		req.req3.tp_frame_size = c.fsize;
		req.req3.tp_frame_nr = c.fnr;
		req.req3.tp_sizeof_priv = c.priv;
		EXPECT_EQ(packet_check_ring_req(s.po(), &req), c.err) << c.what;
	}
}

struct offset_case {
	const char *what;
	int type;
	enum tpacket_versions version;
	unsigned int reserve, maclen, vnet;
	unsigned int macoff, netoff;
};

TEST(PacketRingOffsets, LinkAndNetworkHeaders)
{
	// Worked for version 2 with Ethernet: 52 bytes of header plus at least 16 of link room is 68,
	// rounded up to 80 for netoff, and macoff is 80 - 14 = 66. Reserve and virtio-net bytes are
	// added after the rounding, so netoff need not be a multiple of 16: 80 + 10 gives 90.
	const offset_case cases[] = {
		{"version 2, Ethernet", SOCK_RAW, TPACKET_V2, 0, 14, 0, 66, 80},
		{"version 1, Ethernet", SOCK_RAW, TPACKET_V1, 0, 14, 0, 66, 80},
		{"version 3, Ethernet", SOCK_RAW, TPACKET_V3, 0, 14, 0, 82, 96},
		{"no link header: 16 bytes of room still", SOCK_RAW, TPACKET_V2, 0, 0, 0, 80, 80},
		{"a 22-byte link header", SOCK_RAW, TPACKET_V2, 0, 22, 0, 58, 80},
		{"a 30-byte link header takes the next 16", SOCK_RAW, TPACKET_V2, 0, 30, 0, 66, 96},
		{"reserve moves both", SOCK_RAW, TPACKET_V2, 8, 14, 0, 74, 88},
		{"virtio-net header below the link header", SOCK_RAW, TPACKET_V2, 0, 14, 10, 76, 90},
		{"the longer virtio-net header", SOCK_RAW, TPACKET_V3, 0, 14, 12, 94, 108},
		{"datagram: both at the network header", SOCK_DGRAM, TPACKET_V2, 0, 14, 0, 80, 80},
		{"datagram, version 3", SOCK_DGRAM, TPACKET_V3, 0, 14, 0, 96, 96},
		{"datagram with reserve", SOCK_DGRAM, TPACKET_V2, 4, 14, 0, 84, 84},
	};
	for (const offset_case &c : cases) {
		fake_sock s(c.type, c.version, c.reserve);
		unsigned int macoff = 0, netoff = 0;

		tpacket_frame_offsets(s.po(), c.maclen, c.vnet, &macoff, &netoff);
		EXPECT_EQ(macoff, c.macoff) << c.what;
		EXPECT_EQ(netoff, c.netoff) << c.what;
		// Datagram sockets are left out because both their offsets are equal, so the difference is
		// 0 whatever the link header's length.
		if (c.type == SOCK_RAW) {
			EXPECT_EQ(netoff - macoff, c.maclen) << c.what;
			// The frame header and address record stay clear of the data.
			EXPECT_GE(macoff, s.po()->tp_hdrlen + c.vnet) << c.what;
		}
	}
}

} // namespace

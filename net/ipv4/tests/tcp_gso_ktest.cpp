// In-kernel tests of TCP through software segmentation: a connection's
// multi-segment buffer leaves through a device without segmentation or
// checksum offload and arrives as wire-sized segments with consecutive
// sequence numbers and complete checksums, and the send memory the
// segments hold is all returned once they are freed.
#include "tcp_xmit_conn.h"

namespace tcp_gso_ktest {

using namespace tcp_xmit_conn;

KTEST(tcp_gso, device_without_offload_gets_segments)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	c.hold();
	struct tcp_sock *tp = c.tp;

	/* The route was set up with segmentation; the device then loses
	 * it, as a device whose offloads are switched off does. */
	KTEST_ASSERT(t, c.sk->sk_route_caps & NETIF_F_TSO);
	c.lo.lo->features &= ~(NETIF_F_GSO_MASK | NETIF_F_CSUM_MASK);

	const int wmem_before = sk_wmem_alloc_get(c.sk);
	struct sk_buff *skb = c.data(ISS, 5 * MSS, TCPHDR_ACK | TCPHDR_PSH);
	KTEST_ASSERT(t, skb);
	__skb_queue_tail(&c.sk->sk_write_queue, skb);
	tp->write_seq = ISS + 5 * MSS;
	tp->snd_wnd = tp->max_window = 1 << 20;
	c.sk->sk_pacing_rate = ~0UL;

	local_bh_disable();
	KTEST_EXPECT(t, !tcp_write_xmit(c.sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC));
	local_bh_enable();

	KTEST_ASSERT(t, wait_segments(5));
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 5);
	for (int i = 0; i < 5; i++) {
		const seen_segment &s = cap.seg[i];

		KTEST_EXPECT_EQ(t, s.len, 20 + MSS);
		KTEST_EXPECT(t, s.checksum_ok);
		KTEST_EXPECT_EQ(t, be32(s.hdr + 4), ISS + (u32)i * MSS);
		/* PSH stays with the last segment of the buffer. */
		KTEST_EXPECT_EQ(t, (s.hdr[13] & TCPHDR_PSH) != 0, i == 4);
	}
	KTEST_EXPECT_EQ(t, tp->packets_out, 5u);
	/* The clone that left was charged as one buffer and came back as
	 * five: nothing of it is still held. */
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(c.sk), wmem_before);
}

} // namespace tcp_gso_ktest

/* Packet rings: the receive and transmit rings a socket shares with its
 * user through one mapping, their set-up and tear-down, the ring receive
 * function, and the block core of version-3 receive rings with its retire
 * timer.
 *
 * Ownership of a frame (or of a version-3 block) passes between kernel and
 * user through its status word. Ring changes and mapping are serialised by
 * pg_vec_lock; the swap itself happens under the ring queue's lock, which
 * the receive side holds when it chooses a frame or places a record, and
 * the hook is off for the whole change. */
#include <korvu/errno.h>
#include <korvu/ethtool.h>
#include <korvu/filter.h>
#include <korvu/flow_dissector.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/if_vlan.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/socket.h>

#include "internal.h"

// Stores frames in memory that the user can map, and manages that memory. packet_set_ring checks a
// request, allocates blocks, stops reception, swaps the ring and chooses the matching receive
// function; packet_mmap then maps the blocks page by page. Versions 1 and 2 step a head index over
// frames of fixed size and mark slots being filled in a bitmap. Version 3 packs records of varying
// length into a current block, closed when the next record does not fit or when its timer finds it
// still current. tpacket_rcv reserves space under the queue's lock, copies outside it and
// publishes last.
static_assert(sizeof(struct tpacket_hdr) == 32);
static_assert(sizeof(struct tpacket2_hdr) == 32);
static_assert(sizeof(struct tpacket3_hdr) == 48);
static_assert(sizeof(struct tpacket_block_desc) == 48);
// Each sum is the version's header rounded up to 16 plus the 20-byte address that tpacket_rcv
// writes behind it: 32 + 20 = 52 and 48 + 20 = 68.
static_assert(TPACKET_HDRLEN == 52 && TPACKET2_HDRLEN == 52 && TPACKET3_HDRLEN == 68);
static_assert(offsetof(struct tpacket3_hdr, tp_status) == 20);

// One frame address seen as the header of each version. The socket's tp_version says which view is
// valid.
union tpacket_uhdr {
	struct tpacket_hdr *h1;
	struct tpacket2_hdr *h2;
	struct tpacket3_hdr *h3;
	void *raw;
};

/* ---- frames ---- */

static inline struct packet_pg_vec *pg_vec_header(struct pgv *pg_vec)
{
	// Steps back from the array to the structure around it, so it works only on arrays that
	// alloc_pg_vec handed out.
	return (struct packet_pg_vec *)((char *)pg_vec - offsetof(struct packet_pg_vec, pg_vec));
}

void packet_set_frame_status(struct packet_sock *po, void *frame, int status)
{
	union tpacket_uhdr h;

	h.raw = frame;
	switch (po->tp_version) {
	case TPACKET_V1:
		/* The 32-bit status sign-extended into the long word. */
		WRITE_ONCE(h.h1->tp_status, (unsigned long)(long)status);
		break;
	case TPACKET_V2:
		WRITE_ONCE(h.h2->tp_status, (u32)status);
		break;
	case TPACKET_V3:
		WRITE_ONCE(h.h3->tp_status, (u32)status);
		break;
	}
	// Makes the status visible before stores that follow. Whoever hands a frame over must order
	// its contents ahead of this call, as tpacket_rcv does with its own barrier.
	smp_wmb();
}

int packet_get_frame_status(const struct packet_sock *po, void *frame)
{
	union tpacket_uhdr h;

	smp_rmb();
	h.raw = frame;
	switch (po->tp_version) {
	case TPACKET_V1:
		return (int)READ_ONCE(h.h1->tp_status);
	case TPACKET_V2:
		return (int)READ_ONCE(h.h2->tp_status);
	case TPACKET_V3:
	default:
		return (int)READ_ONCE(h.h3->tp_status);
	}
}

// With 8 frames to a block, position 19 is frame 3 of block 2. The frame is returned only if its
// status equals the one asked for. The ring must exist, since a removed one has no blocks and 0
// frames per block.
static void *packet_lookup_frame(const struct packet_sock *po, const struct packet_ring_buffer *rb,
				 unsigned int position, int status)
{
	unsigned int pg_vec_pos = position / rb->frames_per_block;
	unsigned int frame_offset = position % rb->frames_per_block;
	char *h = rb->pg_vec[pg_vec_pos].buffer + frame_offset * rb->frame_size;

	if (status != packet_get_frame_status(po, h))
		return nullptr;
	return h;
}

void *packet_current_frame(struct packet_sock *po, struct packet_ring_buffer *rb, int status)
{
	return packet_lookup_frame(po, rb, rb->head, status);
}

void packet_increment_head(struct packet_ring_buffer *buff)
{
	// frame_max is the last index, not the count: in a ring of 8 frames the head goes from 7 back
	// to 0.
	buff->head = buff->head != buff->frame_max ? buff->head + 1 : 0;
}

/* ---- version-3 blocks ---- */

#define BLK_HDR_LEN ALIGN(sizeof(struct tpacket_block_desc), 8)

// Space taken at the start of a block before its first record: the 48-byte descriptor plus the
// user's private area rounded up to 8. A private size of 13 gives 48 + 16 = 64.
static inline unsigned int blk_plus_priv(unsigned int sz_of_priv) { return BLK_HDR_LEN + ALIGN(sz_of_priv, 8); }

static inline struct tpacket_block_desc *pblock_desc(const struct tpacket_kbdq_core *pkc, unsigned int bid)
{
	return (struct tpacket_block_desc *)pkc->pkbdq[bid].buffer;
}

static inline struct tpacket_block_desc *curr_pblock_desc(const struct tpacket_kbdq_core *pkc)
{
	return pblock_desc(pkc, pkc->kactive_blk_num);
}

static inline unsigned int next_blk_num(const struct tpacket_kbdq_core *pkc, unsigned int n)
{
	return n < pkc->knum_blocks - 1 ? n + 1 : 0;
}

static inline unsigned int prev_blk_num(const struct tpacket_kbdq_core *pkc)
{
	return pkc->kactive_blk_num ? pkc->kactive_blk_num - 1 : pkc->knum_blocks - 1;
}

static inline bool blk_in_use(const struct tpacket_block_desc *pbd)
{
	return READ_ONCE(pbd->hdr.bh1.block_status) & TP_STATUS_USER;
}

// The block number noted here lets the next expiry tell whether this block has been current for
// the whole period.
static void prb_refresh_timer(struct tpacket_kbdq_core *pkc)
{
	mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
	pkc->last_kactive_blk_num = pkc->kactive_blk_num;
}

// Makes a block current and empty. The caller must know that the user does not hold it: the
// block's status is not written here and is taken to read as the kernel's already. Arming the
// timer is part of opening.
static void prb_open_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd)
{
	struct timespec64 ts;
	struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;

	smp_rmb();
	h1->seq_num = pkc->knxt_seq_num++;
	h1->num_pkts = 0;
	h1->blk_len = blk_plus_priv(pkc->blk_sizeof_priv);
	ktime_get_real_ts64(&ts);
	h1->ts_first_pkt.ts_sec = (unsigned int)ts.tv_sec;
	h1->ts_first_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
	pkc->pkblk_start = (char *)pbd;
	// The first record goes right behind the descriptor and the private area, so blk_len starts
	// with their size and not with 0.
	pkc->nxt_offset = pkc->pkblk_start + h1->blk_len;
	h1->offset_to_first_pkt = h1->blk_len;
	pbd->offset_to_priv = BLK_HDR_LEN;
	pbd->version = pkc->version;
	// Aims at the spot of the first record, so that closing a block without records still writes
	// its end mark inside the block.
	pkc->prev = pkc->nxt_offset;
	pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
	pkc->reset_pending_on_curr_blk = 0;
	prb_refresh_timer(pkc);
	smp_wmb();
}

static void prb_close_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd, struct packet_sock *po,
			    unsigned int stat)
{
	u32 status = TP_STATUS_USER | stat;
	struct tpacket3_hdr *last_pkt;
	struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
	struct sock *sk = &po->sk;

	if (atomic_read(&po->tp_drops))
		status |= TP_STATUS_LOSING;
	last_pkt = (struct tpacket3_hdr *)pkc->prev;
	// Ends the chain. prb_fill_curr_block gave this record the distance to a successor that will
	// not come.
	last_pkt->tp_next_offset = 0;
	if (h1->num_pkts) {
		// The block's closing time is the last record's stamp; with no record to take it from, the
		// clock is read instead.
		h1->ts_last_pkt.ts_sec = last_pkt->tp_sec;
		h1->ts_last_pkt.ts_nsec = last_pkt->tp_nsec;
	} else {
		struct timespec64 ts;

		ktime_get_real_ts64(&ts);
		h1->ts_last_pkt.ts_sec = (unsigned int)ts.tv_sec;
		h1->ts_last_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
	}
	smp_wmb();
	// Hands the block to the user, so it comes last: the barrier keeps the counts, times and
	// records ahead of it. After this store the kernel must leave the block alone until the user
	// returns it.
	WRITE_ONCE(h1->block_status, status);
	sk->sk_data_ready(sk);
	// Moves on even if the next block is still the user's; prb_dispatch_next_block finds that out.
	pkc->kactive_blk_num = (unsigned short)next_blk_num(pkc, pkc->kactive_blk_num);
}

static void prb_wait_for_fills(struct tpacket_kbdq_core *pkc)
{
	// Readers of this lock are CPUs still copying into the block. Getting it for writing means
	// they have finished, and the caller's hold on the receive queue's lock keeps new ones from
	// starting.
	write_lock(&pkc->blk_fill_in_prog_lock);
	write_unlock(&pkc->blk_fill_in_prog_lock);
}

static void prb_retire_current_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po, unsigned int status)
{
	struct tpacket_block_desc *pbd = curr_pblock_desc(pkc);

	if (READ_ONCE(pbd->hdr.bh1.block_status) != TP_STATUS_KERNEL)
		return;
	// The timer has waited for the copies before it calls with the timeout status, so waiting is
	// left to the path where the block ran full.
	if (!(status & TP_STATUS_BLK_TMO))
		prb_wait_for_fills(pkc);
	prb_close_block(pkc, pbd, po, status);
}

static void prb_freeze_queue(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
	// No block is free. The mark makes the receive path and the timer test the current block again
	// and reopen it once the user has given it back.
	po->stats.stats3.tp_freeze_q_cnt++;
	pkc->reset_pending_on_curr_blk = 1;
}

/* The next block after a retire: none while the user still holds it. */
static char *prb_dispatch_next_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
	struct tpacket_block_desc *pbd = curr_pblock_desc(pkc);

	if (blk_in_use(pbd)) {
		prb_freeze_queue(pkc, po);
		return nullptr;
	}
	prb_open_block(pkc, pbd);
	return pkc->nxt_offset;
}

static void prb_retire_rx_blk_timer_expired(struct timer_list *t)
{
	struct packet_sock *po = from_timer(po, t, rx_ring.prb_bdqc.retire_blk_timer);
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	struct tpacket_block_desc *pbd;

	spin_lock(&po->sk.sk_receive_queue.lock);
	// Set while the ring is taken down. Leaving here without re-arming is what lets the timer end.
	if (unlikely(pkc->delete_blk_timer))
		goto out;
	pbd = curr_pblock_desc(pkc);
	if (pbd->hdr.bh1.num_pkts)
		prb_wait_for_fills(pkc);
	// A different number means the receive path changed blocks since the timer was last armed, so
	// the present block has not had its full time.
	if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
		if (!pkc->reset_pending_on_curr_blk) {
			/* An empty block is never handed over by time. */
			if (!pbd->hdr.bh1.num_pkts)
				goto refresh;
			prb_retire_current_block(pkc, po, TP_STATUS_BLK_TMO);
			// Opening a block has armed the timer already, so this path leaves past the refresh.
			// Without a free block it falls through and polls again one period later.
			if (prb_dispatch_next_block(pkc, po))
				goto out;
		} else if (!blk_in_use(pbd)) {
			prb_open_block(pkc, pbd);
			goto out;
		}
	}
refresh:
	prb_refresh_timer(pkc);
out:
	spin_unlock(&po->sk.sk_receive_queue.lock);
}

static void prb_fill_curr_block(char *curr, struct packet_sock *po, struct tpacket_block_desc *pbd,
				unsigned int len)
{
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	struct tpacket3_hdr *ppd = (struct tpacket3_hdr *)curr;
	struct sk_buff *skb = pkc->skb;

	// Records start on 8-byte boundaries: one of 101 bytes takes 104, and that is the offset to
	// its successor.
	ppd->tp_next_offset = ALIGN(len, 8);
	pbd->hdr.bh1.blk_len += ALIGN(len, 8);
	pbd->hdr.bh1.num_pkts += 1;
	pkc->prev = curr;
	pkc->nxt_offset += ALIGN(len, 8);
	// Taken under the receive queue's lock but kept beyond it: tpacket_rcv lets go after the frame
	// is copied. Until then the block cannot be closed.
	read_lock(&pkc->blk_fill_in_prog_lock);

	ppd->hv1.tp_padding = 0;
	if (skb_vlan_tag_present(skb)) {
		ppd->hv1.tp_vlan_tci = skb_vlan_tag_get(skb);
		ppd->hv1.tp_vlan_tpid = ntohs(skb->vlan_proto);
		ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	} else if (po->sk.sk_type == SOCK_DGRAM && eth_type_vlan(skb->protocol)) {
		ppd->hv1.tp_vlan_tci = vlan_get_tci(skb, skb->dev);
		ppd->hv1.tp_vlan_tpid = ntohs(skb->protocol);
		ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	} else {
		ppd->hv1.tp_vlan_tci = 0;
		ppd->hv1.tp_vlan_tpid = 0;
		// A plain store on purpose, since the memory may hold the status of an earlier use.
		// tpacket_rcv later adds its own bits with an or.
		ppd->tp_status = 0;
	}
	ppd->hv1.tp_rxhash = (pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) ? skb_get_hash(skb) : 0;
}

/* Where a record of len bytes goes; called with the receive queue's lock
 * held. On success the block's fill lock is held for reading. */
static void *__packet_lookup_frame_in_block(struct packet_sock *po, struct sk_buff *skb, unsigned int len)
{
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	struct tpacket_block_desc *pbd = curr_pblock_desc(pkc);
	char *curr, *end;

	// All blocks were full earlier. If the user has since returned this one it is opened here,
	// without waiting for the timer.
	if (pkc->reset_pending_on_curr_blk) {
		if (blk_in_use(pbd))
			return nullptr;
		prb_open_block(pkc, pbd);
	}
	smp_mb();
	curr = pkc->nxt_offset;
	pkc->skb = skb;
	end = (char *)pbd + pkc->kblk_size;
	// The comparison is strict, so a record that would end exactly at the block's end goes to the
	// next block.
	if (curr + ALIGN(len, 8) < end) {
		prb_fill_curr_block(curr, po, pbd, len);
		return curr;
	}
	// Status 0 marks a block closed because it was full, not by time. The order matters: closing
	// advances the block number that the dispatch then looks at.
	prb_retire_current_block(pkc, po, 0);
	curr = prb_dispatch_next_block(pkc, po);
	if (curr) {
		pbd = curr_pblock_desc(pkc);
		// No size test in a fresh block: this relies on tpacket_rcv having cut the record to
		// max_frame_len.
		prb_fill_curr_block(curr, po, pbd, len);
		return curr;
	}
	return nullptr;
}

// Estimates in milliseconds how long a block takes to fill at link speed. A 1 MiB block is 8 Mbit:
// at 1000 Mbit/s that gives 8 / 1 + 1 = 9, at 10000 it gives 8 / 10 + 1 = 1. A missing device, an
// unknown speed or one below 1000 gives 8.
static unsigned int prb_calc_retire_blk_tmo(struct packet_sock *po, int blk_size_in_bytes)
{
	struct ethtool_link_ksettings ecmd;
	struct net_device *dev;
	unsigned int mbits, div;
	int err;

	rtnl_lock();
	dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
	if (unlikely(!dev)) {
		rtnl_unlock();
		return 8;
	}
	err = __ethtool_get_link_ksettings(dev, &ecmd);
	rtnl_unlock();
	if (err || ecmd.base.speed < 1000 || ecmd.base.speed == (u32)SPEED_UNKNOWN)
		return 8;
	div = ecmd.base.speed / 1000;
	mbits = (unsigned int)(blk_size_in_bytes * 8) / (1024 * 1024);
	if (div)
		mbits /= div;
	return mbits + 1;
}

static void init_prb_bdqc(struct packet_sock *po, struct packet_ring_buffer *rb, struct pgv *pg_vec,
			  const struct tpacket_req3 *req3)
{
	struct tpacket_kbdq_core *p1 = &rb->prb_bdqc;
	unsigned int tov;

	memset(p1, 0, sizeof(*p1));
	p1->knxt_seq_num = 1;
	p1->pkbdq = pg_vec;
	p1->pkblk_start = pg_vec[0].buffer;
	p1->kblk_size = (int)req3->tp_block_size;
	p1->knum_blocks = req3->tp_block_nr;
	p1->hdrlen = po->tp_hdrlen;
	p1->version = (unsigned short)po->tp_version;
	po->stats.stats3.tp_freeze_q_cnt = 0;
	tov = req3->tp_retire_blk_tov ? req3->tp_retire_blk_tov
				      : prb_calc_retire_blk_tmo(po, (int)req3->tp_block_size);
	p1->retire_blk_tov = (unsigned short)tov;
	p1->tov_in_jiffies = msecs_to_jiffies(p1->retire_blk_tov);
	p1->blk_sizeof_priv = (unsigned short)req3->tp_sizeof_priv;
	rwlock_init(&p1->blk_fill_in_prog_lock);
	p1->max_frame_len = p1->kblk_size - blk_plus_priv(p1->blk_sizeof_priv);
	p1->feature_req_word = req3->tp_feature_req_word;
	timer_setup(&p1->retire_blk_timer, prb_retire_rx_blk_timer_expired, 0);
	p1->retire_blk_timer.expires = jiffies;
	// Opening block 0 arms the timer, so the timeout and the timer have to be set up before this
	// call.
	prb_open_block(p1, pblock_desc(p1, 0));
}

static void prb_shutdown_retire_blk_timer(struct packet_sock *po, struct sk_buff_head *rb_queue)
{
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;

	spin_lock_bh(&rb_queue->lock);
	// The flag goes first, under the lock the handler takes, so a handler that runs from now on
	// leaves without re-arming. The wait that follows must be outside the lock, or it would hang
	// on a handler trying to get it.
	pkc->delete_blk_timer = 1;
	spin_unlock_bh(&rb_queue->lock);
	timer_delete_sync(&pkc->retire_blk_timer);
}

/* ---- room and poll ---- */

bool __tpacket_has_room(const struct packet_sock *po, int pow_off)
{
	// Tests one slot, at the head or a fraction of the ring further on. With 8 frames, head 7 and
	// a shift of 2 it looks at 7 + 2 = 9, which wraps to frame 1.
	unsigned int len = po->rx_ring.frame_max + 1;
	unsigned int idx = po->rx_ring.head;

	if (pow_off)
		idx += len >> pow_off;
	if (idx >= len)
		idx -= len;
	return packet_lookup_frame(po, &po->rx_ring, idx, TP_STATUS_KERNEL) != nullptr;
}

bool __tpacket_v3_has_room(const struct packet_sock *po, int pow_off)
{
	const struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	unsigned int len = pkc->knum_blocks;
	unsigned int idx = pkc->kactive_blk_num;

	if (pow_off)
		idx += len >> pow_off;
	// One subtraction is enough to wrap, because the index is below len and the step added is no
	// larger than len.
	if (idx >= len)
		idx -= len;
	return !blk_in_use(pblock_desc(pkc, idx));
}

/* Whether the frame (or block) before the current one is the user's. */
bool packet_rx_ring_readable(struct packet_sock *po)
{
	struct packet_ring_buffer *rb = &po->rx_ring;

	if (po->tp_version == TPACKET_V3)
		return blk_in_use(pblock_desc(&rb->prb_bdqc, prev_blk_num(&rb->prb_bdqc)));
	// The lookup finds nothing when the previous frame is not the kernel's, which means it was
	// filled and not yet given back.
	return !packet_lookup_frame(po, rb, rb->head ? rb->head - 1 : rb->frame_max, TP_STATUS_KERNEL);
}

/* ---- ring receive ---- */

void tpacket_frame_offsets(const struct packet_sock *po, unsigned int maclen, unsigned int vnet_hdr_sz,
			   unsigned int *macoff, unsigned int *netoff)
{
	// With a header length of 52 and no reserve, SOCK_DGRAM data starts at 64 + 16 = 80. For a raw
	// socket with a 14-byte link header, 52 + 16 = 68 rounds up to 80 for the network header, and
	// the link header starts at 66.
	if (po->sk.sk_type == SOCK_DGRAM) {
		*macoff = *netoff = TPACKET_ALIGN(po->tp_hdrlen) + 16 + po->tp_reserve;
		return;
	}
	/* Room for at least 16 bytes of link header, so that the network
	 * header lands aligned whatever the device. */
	*netoff = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve + vnet_hdr_sz;
	*macoff = *netoff - maclen;
}

unsigned int tpacket_get_timestamp(struct sk_buff *skb, struct timespec64 *ts, unsigned int flags)
{
	struct skb_shared_hwtstamps *shhwtstamps = skb_hwtstamps(skb);

	// A hardware stamp wins if it was asked for and exists, then a software stamp on the real-time
	// clock. A return of 0 leaves ts unset, so the caller must supply a time.
	if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && shhwtstamps->hwtstamp) {
		*ts = ktime_to_timespec64(shhwtstamps->hwtstamp);
		return TP_STATUS_TS_RAW_HARDWARE;
	}
	if ((flags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp && skb->tstamp_type == SKB_CLOCK_REALTIME) {
		*ts = ktime_to_timespec64(skb->tstamp);
		return TP_STATUS_TS_SOFTWARE;
	}
	return 0;
}

extern "C" int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			   struct net_device *orig_dev)
{
	enum skb_drop_reason drop_reason = SKB_CONSUMED;
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	struct packet_sock *po = pkt_sk(sk);
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	struct sk_buff *copy_skb = nullptr;
	unsigned int snaplen, macoff, netoff, hdrlen;
	unsigned int status = TP_STATUS_USER;
	unsigned int slot_id = 0;
	unsigned int vnet_hdr_sz = 0;
	union tpacket_uhdr h;
	struct sockaddr_ll *sll;
	struct timespec64 ts;
	unsigned int ts_status;

	switch (packet_rcv_start(skb, dev, sk, &snaplen)) {
	case PACKET_RCV_DROP:
		goto drop;
	case PACKET_RCV_RESTORE:
		goto drop_n_restore;
	default:
		break;
	}

	// An early test without the lock. It can be out of date by the time a frame is chosen, so the
	// lookup under the lock has the last word.
	if (__packet_rcv_has_room(po, skb) == ROOM_NONE) {
		atomic_inc(&po->tp_drops);
		goto drop_n_restore;
	}

	if (skb->ip_summed == CHECKSUM_PARTIAL)
		status |= TP_STATUS_CSUMNOTREADY;
	else if (skb->pkt_type != PACKET_OUTGOING && skb_csum_unnecessary(skb))
		status |= TP_STATUS_CSUM_VALID;
	if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
		status |= TP_STATUS_GSO_TCP;
	if (sk->sk_type != SOCK_DGRAM)
		vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
	tpacket_frame_offsets(po, (unsigned int)skb_network_offset(skb), vnet_hdr_sz, &macoff, &netoff);
	// The frame headers hold both offsets in 16 bits, so a larger one could not be reported and
	// the frame is dropped.
	if (netoff > 0xffff) {
		atomic_inc(&po->tp_drops);
		goto drop_n_restore;
	}

	if (po->tp_version <= TPACKET_V2) {
		if (macoff + snaplen > po->rx_ring.frame_size) {
			// The frame does not fit its slot. If the user set a copy threshold and the socket has
			// memory left, the whole packet is also queued for an ordinary read; the ring still
			// gets the part that fits.
			if (READ_ONCE(po->copy_thresh) &&
			    atomic_read(&sk->sk_backlog.rmem_alloc) < READ_ONCE(sk->sk_rcvbuf)) {
				if (skb_shared(skb)) {
					copy_skb = skb_clone(skb, GFP_ATOMIC);
				} else {
					copy_skb = skb_get(skb);
					// Queue and receive path now share this very buffer, and the queued copy needs
					// the moved data pointer. Updating skb_head stops the restore at the end from
					// undoing it.
					skb_head = skb->data;
				}
				if (copy_skb) {
					memset(&PACKET_SKB_CB(copy_skb)->sa.ll, 0, sizeof(PACKET_SKB_CB(copy_skb)->sa.ll));
					skb_set_owner_r(copy_skb, sk);
				}
			}
			// With a frame size of 2048 and a start at 66, a snap length of 3000 becomes 1982. A
			// start beyond the frame makes this negative as an int, and then no data and no
			// virtual header are stored.
			snaplen = po->rx_ring.frame_size - macoff;
			if ((int)snaplen < 0) {
				snaplen = 0;
				vnet_hdr_sz = 0;
			}
		}
	} else if (macoff + snaplen > po->rx_ring.prb_bdqc.max_frame_len) {
		unsigned int nval = po->rx_ring.prb_bdqc.max_frame_len - macoff;

		if ((int)nval < 0) {
			nval = 0;
			macoff = po->rx_ring.prb_bdqc.max_frame_len;
			vnet_hdr_sz = 0;
		}
		pr_err_once("af_packet: tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, nval,
			    macoff);
		snaplen = nval;
	}

	// From here to the unlock a place is chosen and claimed; the copying comes after it, so
	// several CPUs can fill different frames at once.
	spin_lock(&sk->sk_receive_queue.lock);
	if (po->tp_version <= TPACKET_V2)
		h.raw = packet_current_frame(po, &po->rx_ring, TP_STATUS_KERNEL);
	else
		h.raw = __packet_lookup_frame_in_block(po, skb, macoff + snaplen);
	if (!h.raw)
		goto drop_n_account;

	if (po->tp_version <= TPACKET_V2) {
		slot_id = po->rx_ring.head;
		/* Another CPU is still filling the frame head wrapped onto. */
		if (test_bit(slot_id, po->rx_ring.rx_owner_map))
			goto drop_n_account;
		// The frame's status still says kernel until the copy is complete, so this bit is what
		// shows the slot as taken.
		__set_bit(slot_id, po->rx_ring.rx_owner_map);
	}

	if (vnet_hdr_sz &&
	    packet_vnet_hdr_from_skb(skb, (struct virtio_net_hdr *)((char *)h.raw + macoff - sizeof(struct virtio_net_hdr)))) {
		if (po->tp_version == TPACKET_V3)
			read_unlock(&po->rx_ring.prb_bdqc.blk_fill_in_prog_lock);
		goto drop_n_account;
	}

	if (po->tp_version <= TPACKET_V2) {
		packet_increment_head(&po->rx_ring);
		// Frames carry the mark until a read of PACKET_STATISTICS zeroes the drop count.
		if (atomic_read(&po->tp_drops))
			status |= TP_STATUS_LOSING;
	}
	po->stats.stats1.tp_packets++;
	if (copy_skb) {
		status |= TP_STATUS_COPY;
		copy_skb->tstamp_type = SKB_CLOCK_REALTIME;
		__skb_queue_tail(&sk->sk_receive_queue, copy_skb);
	}
	spin_unlock(&sk->sk_receive_queue.lock);

	skb_copy_bits(skb, 0, (char *)h.raw + macoff, (int)snaplen);

	// Software stamps are accepted whatever the user asked for, so a time taken nearer to arrival
	// is preferred to reading the clock now.
	ts_status = tpacket_get_timestamp(skb, &ts, READ_ONCE(po->tp_tstamp) | SOF_TIMESTAMPING_SOFTWARE);
	if (!ts_status)
		ktime_get_real_ts64(&ts);
	status |= ts_status;

	switch (po->tp_version) {
	case TPACKET_V1:
		h.h1->tp_len = skb->len;
		h.h1->tp_snaplen = snaplen;
		h.h1->tp_mac = (unsigned short)macoff;
		h.h1->tp_net = (unsigned short)netoff;
		h.h1->tp_sec = (unsigned int)ts.tv_sec;
		// Version 1 keeps microseconds; the other two keep nanoseconds.
		h.h1->tp_usec = (unsigned int)(ts.tv_nsec / NSEC_PER_USEC);
		hdrlen = sizeof(*h.h1);
		break;
	case TPACKET_V2:
		h.h2->tp_len = skb->len;
		h.h2->tp_snaplen = snaplen;
		h.h2->tp_mac = (u16)macoff;
		h.h2->tp_net = (u16)netoff;
		h.h2->tp_sec = (u32)ts.tv_sec;
		h.h2->tp_nsec = (u32)ts.tv_nsec;
		if (skb_vlan_tag_present(skb)) {
			h.h2->tp_vlan_tci = skb_vlan_tag_get(skb);
			h.h2->tp_vlan_tpid = ntohs(skb->vlan_proto);
			status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		} else if (sk->sk_type == SOCK_DGRAM && eth_type_vlan(skb->protocol)) {
			h.h2->tp_vlan_tci = vlan_get_tci(skb, skb->dev);
			h.h2->tp_vlan_tpid = ntohs(skb->protocol);
			status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		} else {
			h.h2->tp_vlan_tci = 0;
			h.h2->tp_vlan_tpid = 0;
		}
		memset(h.h2->tp_padding, 0, sizeof(h.h2->tp_padding));
		hdrlen = sizeof(*h.h2);
		break;
	case TPACKET_V3:
	default:
		/* The VLAN bits were set at placement. */
		h.h3->tp_status |= status;
		h.h3->tp_len = skb->len;
		h.h3->tp_snaplen = snaplen;
		h.h3->tp_mac = (u16)macoff;
		h.h3->tp_net = (u16)netoff;
		h.h3->tp_sec = (u32)ts.tv_sec;
		h.h3->tp_nsec = (u32)ts.tv_nsec;
		memset(h.h3->tp_padding, 0, sizeof(h.h3->tp_padding));
		hdrlen = sizeof(*h.h3);
		break;
	}

	// The sender's address sits between the frame header and the data, at the header size rounded
	// up: 32 bytes in for versions 1 and 2, 48 for version 3.
	sll = (struct sockaddr_ll *)((char *)h.raw + TPACKET_ALIGN(hdrlen));
	sll->sll_halen = (unsigned char)packet_parse_hwaddr(skb, dev, sll->sll_addr);
	sll->sll_family = AF_PACKET;
	sll->sll_hatype = dev->type;
	sll->sll_protocol = sk->sk_type == SOCK_DGRAM ? vlan_get_protocol_dgram(skb) : skb->protocol;
	sll->sll_pkttype = skb->pkt_type;
	sll->sll_ifindex = packet_sock_flag(po, PACKET_SOCK_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
	smp_mb();

	if (po->tp_version <= TPACKET_V2) {
		spin_lock(&sk->sk_receive_queue.lock);
		// Publishing is the last step, as the user may read or reuse the frame at once. The owner
		// bit is cleared under the same lock, so another CPU does not see one change without the
		// other.
		packet_set_frame_status(po, h.raw, (int)status);
		__clear_bit(slot_id, po->rx_ring.rx_owner_map);
		spin_unlock(&sk->sk_receive_queue.lock);
		sk->sk_data_ready(sk);
	} else {
		// Lets the block be closed. The reader is not woken here, since in version 3
		// prb_close_block does that for a whole block.
		read_unlock(&po->rx_ring.prb_bdqc.blk_fill_in_prog_lock);
	}

drop_n_restore:
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
drop:
	kfree_skb_reason(skb, drop_reason);
	return 0;

drop_n_account:
	spin_unlock(&sk->sk_receive_queue.lock);
	atomic_inc(&po->tp_drops);
	drop_reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
	// Wakes the reader on a drop too, because it is the reader who has to return frames before
	// more can be stored.
	sk->sk_data_ready(sk);
	if (copy_skb)
		kfree_skb_reason(copy_skb, drop_reason);
	goto drop_n_restore;
}

/* ---- ring memory ---- */

struct page *pgv_to_page(void *addr)
{
	// Blocks may come from either allocator. Pages of a vmalloc area are not physically adjacent,
	// so each has to be looked up by its own address.
	if (is_vmalloc_addr(addr))
		return vmalloc_to_page(addr);
	return virt_to_page(addr);
}

void free_pg_vec(struct pgv *pg_vec, unsigned int order, unsigned int len)
{
	struct packet_pg_vec *vec = pg_vec_header(pg_vec);
	unsigned int i;

	for (i = 0; i < len; i++) {
		// Empty slots are allowed, so alloc_pg_vec can use this to clean up after failing half
		// way.
		if (likely(pg_vec[i].buffer)) {
			if (is_vmalloc_addr(pg_vec[i].buffer))
				vfree(pg_vec[i].buffer);
			else
				free_pages((unsigned long)pg_vec[i].buffer, order);
			pg_vec[i].buffer = nullptr;
		}
	}
	kfree(vec->deferred);
	kfree(vec);
}

/* Packets built from a transmit ring's virtually contiguous blocks may
 * still sit in a device: the ring waits for them before going. */
static void packet_free_pg_vec_work(struct work_struct *work)
{
	struct packet_pg_vec_free *d = container_of(to_delayed_work(work), struct packet_pg_vec_free, work);
	struct sock *sk = d->sk;

	// One unit belongs to the socket itself, so more than 1 means that packets sent are still
	// unfinished. The work then queues itself again one tick later.
	if (refcount_read(&sk->sk_wmem_alloc) > 1) {
		queue_delayed_work(system_long_wq, &d->work, 1);
		return;
	}
	// This frees d as well, which is why sk was copied out of it at the start. The reference
	// dropped next was taken when the work was queued.
	free_pg_vec(d->vec->pg_vec, d->vec->order, d->vec->len);
	sock_put(sk);
}

static char *alloc_one_pg_vec_page(unsigned int order)
{
	gfp_t gfp_flags = GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;
	char *buffer;

	// Tries for physically adjacent pages without pressing the allocator, then for a virtual
	// mapping, and last for adjacent pages with the no-retry limit lifted. Either way the memory
	// is zeroed, so frames and blocks begin with the kernel's status.
	buffer = (char *)__get_free_pages(gfp_flags, order);
	if (buffer)
		return buffer;
	buffer = (char *)vzalloc((unsigned long)PAGE_SIZE << order);
	if (buffer)
		return buffer;
	gfp_flags &= ~__GFP_NORETRY;
	return (char *)__get_free_pages(gfp_flags, order);
}

static struct pgv *alloc_pg_vec(const struct tpacket_req *req, unsigned int order, bool tx)
{
	unsigned int block_nr = req->tp_block_nr;
	struct packet_pg_vec *vec;
	unsigned int i;

	vec = (struct packet_pg_vec *)kzalloc(sizeof(*vec) + block_nr * sizeof(struct pgv), GFP_KERNEL | __GFP_NOWARN);
	if (unlikely(!vec))
		return nullptr;
	vec->order = order;
	vec->len = block_nr;
	for (i = 0; i < block_nr; i++) {
		vec->pg_vec[i].buffer = alloc_one_pg_vec_page(order);
		if (unlikely(!vec->pg_vec[i].buffer))
			goto out_free;
		// Needed for a transmit ring once one of its blocks is virtually mapped. Allocating the
		// work item now means that taking the ring down later cannot fail for want of memory.
		if (tx && !vec->deferred && is_vmalloc_addr(vec->pg_vec[i].buffer)) {
			vec->deferred = (struct packet_pg_vec_free *)kzalloc(sizeof(*vec->deferred), GFP_KERNEL);
			if (!vec->deferred)
				goto out_free;
			vec->deferred->vec = vec;
			INIT_DELAYED_WORK(&vec->deferred->work, packet_free_pg_vec_work);
		}
	}
	return vec->pg_vec;

out_free:
	free_pg_vec(vec->pg_vec, order, block_nr);
	return nullptr;
}

unsigned int packet_read_pending(const struct packet_ring_buffer *rb)
{
	unsigned int __percpu *pending = rb->pending_refcnt;
	unsigned int refcnt = 0;
	unsigned int cpu;

	if (!pending)
		return 0;
	for_each_possible_cpu(cpu)
		refcnt += *per_cpu_ptr(pending, cpu);
	// Only the sum means anything. Unsigned wrap-around cancels out, so 1 on one CPU and UINT_MAX
	// on another add up to 0.
	return refcnt;
}

static unsigned int ring_hdrlen(enum tpacket_versions v)
{
	return v == TPACKET_V3 ? TPACKET3_HDRLEN : TPACKET_HDRLEN;
}

/* Checks a request's sizes for this socket; 0 or -EINVAL. */
int packet_check_ring_req(const struct packet_sock *po, const union tpacket_req_u *req_u)
{
	const struct tpacket_req *req = &req_u->req;
	unsigned int hdrlen = ring_hdrlen(po->tp_version);
	unsigned int min_frame_size = hdrlen + po->tp_reserve;
	u64 frames;

	if ((int)req->tp_block_size <= 0)
		return -EINVAL;
	if (req->tp_block_size % PAGE_SIZE)
		return -EINVAL;
	if (po->tp_version >= TPACKET_V3 &&
	    (u64)req->tp_block_size < (u64)blk_plus_priv(req_u->req3.tp_sizeof_priv) + min_frame_size)
		return -EINVAL;
	if (req->tp_frame_size < min_frame_size)
		return -EINVAL;
	if (req->tp_frame_size & (TPACKET_ALIGNMENT - 1))
		return -EINVAL;
	if (req->tp_block_size / req->tp_frame_size == 0)
		return -EINVAL;
	// The caller's frame count must match the sizes: blocks of 4096 with frames of 2048 hold 2
	// each, so 4 blocks need a count of 8. The product is taken in 64 bits, so a huge block count
	// cannot wrap into a match.
	frames = (u64)(req->tp_block_size / req->tp_frame_size) * req->tp_block_nr;
	if (frames > UINT_MAX || frames != req->tp_frame_nr)
		return -EINVAL;
	return 0;
}

// Installs a ring when the request has blocks and removes the present one when it has none. The
// caller holds the socket lock, and the call can sleep. With closing set, neither mappings nor
// unfinished packets hold it up.
int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring)
{
	struct pgv *pg_vec = nullptr;
	unsigned long *rx_owner_map = nullptr;
	struct packet_sock *po = pkt_sk(sk);
	struct packet_ring_buffer *rb;
	struct sk_buff_head *rb_queue;
	struct tpacket_req *req = &req_u->req;
	unsigned int order = 0;
	bool was_running;
	__be16 num;
	int err;

	rb = tx_ring ? &po->tx_ring : &po->rx_ring;
	rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;

	err = -EBUSY;
	if (!closing) {
		if (atomic_long_read(&po->mapped))
			goto out;
		if (packet_read_pending(rb))
			goto out;
	}

	if (req->tp_block_nr) {
		err = -EBUSY;
		// A ring is not replaced in one step; the old one has to be removed by a request with no
		// blocks first.
		if (unlikely(rb->pg_vec))
			goto out;
		po->tp_hdrlen = ring_hdrlen(po->tp_version);
		err = packet_check_ring_req(po, req_u);
		if (err)
			goto out;
		err = -ENOMEM;
		order = (unsigned int)get_order(req->tp_block_size);
		pg_vec = alloc_pg_vec(req, order, tx_ring);
		if (unlikely(!pg_vec))
			goto out;
		if (po->tp_version == TPACKET_V3) {
			if (!tx_ring) {
				init_prb_bdqc(po, rb, pg_vec, &req_u->req3);
			} else {
				const struct tpacket_req3 *req3 = &req_u->req3;

				err = -EINVAL;
				// These settings steer block closing on the receive side, so a transmit ring that
				// asks for them is refused.
				if (req3->tp_retire_blk_tov || req3->tp_sizeof_priv || req3->tp_feature_req_word)
					goto out_free_pg_vec;
			}
		} else if (!tx_ring) {
			rx_owner_map = bitmap_zalloc(req->tp_frame_nr, GFP_KERNEL | __GFP_NOWARN);
			err = -ENOMEM;
			if (!rx_owner_map)
				goto out_free_pg_vec;
		}
	} else {
		err = -EINVAL;
		if (unlikely(req->tp_frame_nr))
			goto out;
	}

	/* The hook stays off while the ring changes. */
	spin_lock(&po->bind_lock);
	was_running = packet_sock_flag(po, PACKET_SOCK_RUNNING);
	num = po->num;
	WRITE_ONCE(po->num, 0);
	if (was_running)
		__unregister_prot_hook(sk, false);
	spin_unlock(&po->bind_lock);
	// Waits until receive functions already running have finished, so none of them still uses the
	// old ring when it is swapped out.
	synchronize_net();

	err = -EBUSY;
	mutex_lock(&po->pg_vec_lock);
	// Looked at again because the earlier test was made without this mutex, and a mapping may have
	// been set up since.
	if (closing || (atomic_long_read(&po->mapped) == 0 && !(tx_ring && packet_read_pending(rb)))) {
		struct pgv *old = rb->pg_vec;
		unsigned int tmp;

		err = 0;
		spin_lock_bh(&rb_queue->lock);
		rb->pg_vec = pg_vec;
		// From here pg_vec names what is to be freed: the old ring after a swap, or the new one if
		// the swap was refused. The owner map changes places in the same way.
		pg_vec = old;
		if (po->tp_version <= TPACKET_V2 && !tx_ring) {
			unsigned long *m = rb->rx_owner_map;

			rb->rx_owner_map = rx_owner_map;
			rx_owner_map = m;
		}
		rb->frame_max = req->tp_frame_nr - 1;
		rb->head = 0;
		rb->frame_size = req->tp_frame_size;
		spin_unlock_bh(&rb_queue->lock);

		tmp = rb->pg_vec_order;
		rb->pg_vec_order = order;
		order = tmp;
		tmp = rb->pg_vec_len;
		rb->pg_vec_len = req->tp_block_nr;
		// The order and block count are exchanged too, so they describe the ring being freed
		// below. This writes the old block count into the caller's request.
		req->tp_block_nr = tmp;
		rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
		rb->frames_per_block = req->tp_frame_size ? req->tp_block_size / req->tp_frame_size : 0;
		// Looks at the receive ring even when the transmit ring changed, so the choice fits in
		// both cases. The hook is off, so no frame meets a half-changed pair.
		po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
		skb_queue_purge_reason(rb_queue, SKB_DROP_REASON_QUEUE_PURGE);
		if (atomic_long_read(&po->mapped))
			pr_err("af_packet: packet_mmap: vma is busy: %ld\n", atomic_long_read(&po->mapped));
	}
	mutex_unlock(&po->pg_vec_lock);

	spin_lock(&po->bind_lock);
	WRITE_ONCE(po->num, num);
	// The hook comes back only if it was on before. A socket whose ifindex has meanwhile become -1
	// is left off.
	if (was_running && po->ifindex != -1)
		__register_prot_hook(sk);
	spin_unlock(&po->bind_lock);

	/* What is freed below: the old ring, or the new one not installed. */
	if (pg_vec && po->tp_version == TPACKET_V3 && !tx_ring)
		prb_shutdown_retire_blk_timer(po, rb_queue);

out_free_pg_vec:
	if (pg_vec) {
		struct packet_pg_vec *vec = pg_vec_header(pg_vec);

		bitmap_free(rx_owner_map);
		// Cleared because the exit path below frees the map once more; that second call is for the
		// case where there is no ring to free.
		rx_owner_map = nullptr;
		// Packets in flight may still point into virtually mapped blocks, so freeing is left to
		// the work item. It holds a reference because the socket could otherwise go before the
		// ring does.
		if (closing && tx_ring && vec->deferred && refcount_read(&sk->sk_wmem_alloc) > 1) {
			sock_hold(sk);
			vec->deferred->sk = sk;
			queue_delayed_work(system_long_wq, &vec->deferred->work, 0);
		} else {
			free_pg_vec(pg_vec, order, req->tp_block_nr);
		}
	}
	bitmap_free(rx_owner_map);
out:
	return err;
}

/* Release tears both rings down, whatever maps them. */
void packet_release_rings(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	union tpacket_req_u req_u;

	lock_sock(sk);
	memset(&req_u, 0, sizeof(req_u));
	if (po->rx_ring.pg_vec)
		packet_set_ring(sk, &req_u, 1, 0);
	if (po->tx_ring.pg_vec)
		packet_set_ring(sk, &req_u, 1, 1);
	release_sock(sk);
}

/* ---- mapping ---- */

static void packet_mm_open(struct vm_area_struct *vma)
{
	struct socket *sock = sock_from_file(vma->vm_file);
	struct sock *sk = sock ? sock->sk : nullptr;

	// Runs when an existing mapping is duplicated or split, so mapped counts mappings and not
	// calls to mmap.
	if (sk)
		atomic_long_inc(&pkt_sk(sk)->mapped);
}

static void packet_mm_close(struct vm_area_struct *vma)
{
	struct socket *sock = sock_from_file(vma->vm_file);
	struct sock *sk = sock ? sock->sk : nullptr;

	if (sk)
		atomic_long_dec(&pkt_sk(sk)->mapped);
}

static const struct vm_operations_struct packet_mmap_ops = {
	.open = packet_mm_open,
	.close = packet_mm_close,
};

extern "C" int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	struct packet_ring_buffer *rings[] = {&po->rx_ring, &po->tx_ring};
	unsigned long size, expected_size = 0;
	unsigned long start;
	int err = -EINVAL;

	(void)file;
	if (vma->vm_pgoff)
		return -EINVAL;

	mutex_lock(&po->pg_vec_lock);
	// One mapping covers both rings and must match their total exactly. A receive ring of 4 blocks
	// of 2 pages with a transmit ring of 2 such blocks needs 12 pages.
	for (struct packet_ring_buffer *rb : rings)
		if (rb->pg_vec)
			expected_size += (unsigned long)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
	if (expected_size == 0)
		goto out;
	size = vma->vm_end - vma->vm_start;
	if (size != expected_size)
		goto out;

	start = vma->vm_start;
	// The order is fixed: receive ring first, transmit ring right behind it. The user finds the
	// transmit ring by adding the receive ring's size.
	for (struct packet_ring_buffer *rb : rings) {
		if (!rb->pg_vec)
			continue;
		for (unsigned int i = 0; i < rb->pg_vec_len; i++) {
			char *kaddr = rb->pg_vec[i].buffer;

			for (unsigned int pg_num = 0; pg_num < rb->pg_vec_pages; pg_num++) {
				err = vm_insert_page(vma, start, pgv_to_page(kaddr));
				if (unlikely(err))
					goto out;
				start += PAGE_SIZE;
				kaddr += PAGE_SIZE;
			}
		}
	}
	// The first mapping is counted by hand, since the open callback is not run for it. Holding the
	// mutex until now keeps packet_set_ring from swapping a ring while its pages are being
	// inserted.
	atomic_long_inc(&po->mapped);
	vma->vm_ops = &packet_mmap_ops;
	err = 0;
out:
	mutex_unlock(&po->pg_vec_lock);
	return err;
}

/* IPv6 reassembly over the shared fragment queues: the handler of the
 * fragment header. Queues are keyed by source, destination,
 * identification, the caller's purpose and, for link-local and multicast
 * destinations, the arrival interface. Each namespace has its own
 * directory with a memory budget and a lifetime; a queue that expires
 * with its first fragment answers with time-exceeded.
 *
 * Runs in soft-interrupt context; q->lock serialises a datagram's
 * fragments and its timer. */
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_frag.h>
#include <korvu/init.h>
#include <korvu/ipv6.h>
#include <korvu/jhash.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/l3mdev.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>

#include "ip6_input_internal.h"

// Takes in IPv6 fragments, parks them in a per-namespace queue and hands back a whole datagram
// once the last gap closes. The receive handler screens the header chain, finds the queue under
// RCU and adds the fragment under the queue lock; the fragment that completes the set becomes the
// buffer the datagram is rebuilt around. A timer handler takes the same lock and gives up on
// queues that stay incomplete. References released by killing a queue are counted in a local and
// dropped after the lock is released. Start-up fills the shared descriptor first, because the
// namespace directories are built on it.
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(struct inet_skb_parm),
	      "a queued fragment's run links must not overlay its IPv6 control block");
// Two 16-byte addresses and three 4-byte fields leave no room for padding, so equal keys have
// equal bytes and the hash can read the key as 11 whole words.
static_assert(sizeof(struct frag_v6_compare_key) == 44);

namespace {

constexpr u32 IP6_DEFRAG_LOCAL_DELIVER = 0;

/* The IPv6 queue record. */
struct frag_queue {
	// fq_of steps back from this member to the record around it, which relies on qsize covering
	// the whole frag_queue.
	struct inet_frag_queue q;
	// Interface index of the latest fragment. An index, not a pointer, so the device may disappear
	// while the queue waits; the timer looks it up again.
	int iif;
	// Offset from the network header of the byte that names the fragment header, taken from the
	// fragment at offset 0. Unset until INET_FRAG_FIRST_IN is.
	u16 nhoffset;
	/* ECN code points seen, one bit each. */
	u8 ecn;
};

struct ip6_frags_net {
	struct fqdir *fqdir;
	// Also the way back to the table at namespace exit, which may be a private copy to free.
	struct ctl_table_header *hdr;
};

unsigned int ip6_frags_net_id;
struct inet_frags ip6_frags;

struct ip6_frags_net *frags_net(const struct net *net)
{
	return (struct ip6_frags_net *)net_generic(net, ip6_frags_net_id);
}

struct frag_queue *fq_of(struct inet_frag_queue *q) { return container_of(q, struct frag_queue, q); }

// The low two traffic-class bits sit in bits 4 and 5 of flow_lbl[0]. Code point 3 gives 1 << 3 =
// 8, so OR-ing fragments together records which code points occurred.
u8 ip6_frag_ecn(const struct ipv6hdr *hdr) { return 1 << ((hdr->flow_lbl[0] >> 4) & 3); }

void ip6frag_init(struct inet_frag_queue *q, const void *a)
{
	// Copied because the key passed in lives on fq_find's stack.
	q->key.v6 = *(const struct frag_v6_compare_key *)a;
	fq_of(q)->ecn = 0;
}

u32 ip6frag_key_hashfn(const void *data, u32 len, u32 seed)
{
	(void)len;
	return jhash2((const u32 *)data, sizeof(struct frag_v6_compare_key) / sizeof(u32), seed);
}

/* Counted on the interface's record: the slave the datagram came in
 * through when the device is a layer-3 master. */
struct inet6_dev *reasm_idev(struct net *net, struct net_device *dev, int iif)
{
	// Needs the RCU read lock, which both callers in ip6_frag_reasm take. If the slave is gone,
	// the master's record is used.
	if (dev && netif_is_l3_master(dev)) {
		struct net_device *slave = dev_get_by_index_rcu(net, iif);
		if (slave)
			dev = slave;
	}
	return ip6_rcv_idev(dev);
}

void ip6_frag_expire(struct timer_list *t)
{
	struct inet_frag_queue *frag = from_timer(frag, t, timer);
	struct frag_queue *fq = fq_of(frag);
	struct net *net = fq->q.fqdir->net;
	struct sk_buff *head = nullptr;
	// Starts at one for the reference the timer itself holds; the claim may add those it releases.
	int refs = 1;

	rcu_read_lock();
	spin_lock(&fq->q.lock);
	if (!inet_frag_expire_claim(&fq->q, &refs))
		goto out;
	{
		// The inner block keeps the earlier goto from jumping over these initialisations, which
		// C++ forbids.
		struct net_device *dev = dev_get_by_index_rcu(net, fq->iif);
		if (!dev)
			goto out;
		struct inet6_dev *idev = ip6_rcv_idev(dev);
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_REASMFAILS);
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_REASMTIMEOUT);

		/* Without the first fragment nothing says whom to tell. */
		if (!(fq->q.flags & INET_FRAG_FIRST_IN))
			goto out;
		// From here the buffer belongs to this function, which frees it at the end whether or not
		// the message went out.
		head = inet_frag_pull_head(&fq->q);
		if (!head)
			goto out;
		head->dev = dev;
	}
	// The error is sent without the queue lock, but still inside the RCU section that keeps dev
	// valid.
	spin_unlock(&fq->q.lock);
	icmpv6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
	goto out_rcu_unlock;

out:
	spin_unlock(&fq->q.lock);
out_rcu_unlock:
	rcu_read_unlock();
	if (head)
		kfree_skb_reason(head, SKB_DROP_REASON_FRAG_REASM_TIMEOUT);
	// Comes last: dropping the final reference may free the queue, and the lock lives inside it.
	inet_frag_putn(&fq->q, refs);
}

struct frag_queue *fq_find(struct net *net, __be32 id, const struct ipv6hdr *hdr, int iif)
{
	struct frag_v6_compare_key key = {
		.saddr = hdr->saddr,
		.daddr = hdr->daddr,
		.user = IP6_DEFRAG_LOCAL_DELIVER,
		.id = id,
		.iif = (u32)iif,
	};
	/* Only scoped destinations are told apart by interface. */
	if (!(ipv6_addr_type(&hdr->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)))
		key.iif = 0;
	// A null result makes the receive handler count a failure and free the fragment.
	struct inet_frag_queue *q = inet_frag_find(frags_net(net)->fqdir, &key);
	return q ? fq_of(q) : nullptr;
}

/* Builds the datagram around skb, the fragment that completed it. 1, or
 * -1 when it could not be built. Caller holds the queue lock. */
int ip6_frag_reasm(struct frag_queue *fq, struct sk_buff *skb, struct sk_buff *prev_tail,
		   struct net_device *dev, int *refs)
{
	struct net *net = fq->q.fqdir->net;
	unsigned int nhoff;
	void *reasm_data;
	int payload_len;
	u8 ecn;

	// Done before any step that can fail, so the queue takes no further fragments whatever the
	// outcome.
	inet_frag_kill(&fq->q, refs);

	// The mask of code points seen is the index; 0xff marks a mix that must not be merged.
	ecn = ip_frag_ecn_table[fq->ecn];
	if (unlikely(ecn == 0xff))
		goto out_fail;

	reasm_data = inet_frag_reasm_prepare(&fq->q, skb, prev_tail);
	if (!reasm_data)
		goto out_oom;

	// With a 40-byte header, the 8-byte fragment header and 2000 bytes of data: 48 - 40 + 2000 - 8
	// = 2000. Other extension headers in front add their length, so a total can pass the limit
	// although every fragment's end was within it.
	payload_len = (int)(skb->data - skb_network_header(skb)) - (int)sizeof(struct ipv6hdr) + fq->q.len -
		      (int)sizeof(struct frag_hdr);
	if (payload_len > IPV6_MAXPLEN)
		goto out_oversize;

	/* The fragment header goes: the byte that named it names what it
	 * named, and everything in front moves up over it. */
	nhoff = fq->nhoffset;
	// Must precede the move, which overwrites the fragment header this byte is read from.
	skb_network_header(skb)[nhoff] = skb_transport_header(skb)[0];
	// If data starts 112 bytes into the buffer, the first 104 move up by 8 and cover the fragment
	// header. The header offsets below shift by the same 8, while nhoff stays right because it is
	// relative to the network header.
	memmove(skb->head + sizeof(struct frag_hdr), skb->head,
		(skb->data - skb->head) - sizeof(struct frag_hdr));
	if (skb_mac_header_was_set(skb))
		skb->mac_header += sizeof(struct frag_hdr);
	skb->network_header += sizeof(struct frag_hdr);
	skb_reset_transport_header(skb);

	inet_frag_reasm_finish(&fq->q, skb, reasm_data, true);

	skb->dev = dev;
	ipv6_hdr(skb)->payload_len = htons((u16)payload_len);
	ipv6_hdr(skb)->flow_lbl[0] |= (u8)(ecn << 4);
	IP6CB(skb)->nhoff = (u16)nhoff;
	IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
	IP6CB(skb)->frag_max_size = fq->q.max_size;

	// Each fragment's checksum had its headers subtracted on queueing. The final headers are added
	// back here, after their last edit, so the sum matches the bytes as they now stand.
	skb_postpush_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));

	rcu_read_lock();
	__IP6_INC_STATS(net, reasm_idev(net, dev, fq->iif), IPSTATS_MIB_REASMOKS);
	rcu_read_unlock();
	// The fragments now belong to the datagram; forgetting them keeps the queue's release from
	// freeing them again.
	fq->q.rb_fragments = RB_ROOT;
	fq->q.fragments_tail = nullptr;
	fq->q.last_run_head = nullptr;
	return 1;

out_oversize:
	if (net_ratelimit())
		pr_debug("IPv6: ip6_frag_reasm: payload len = %d\n", payload_len);
	goto out_fail;
out_oom:
	if (net_ratelimit())
		pr_debug("IPv6: ip6_frag_reasm: no memory for reassembly\n");
out_fail:
	rcu_read_lock();
	__IP6_INC_STATS(net, reasm_idev(net, dev, fq->iif), IPSTATS_MIB_REASMFAILS);
	rcu_read_unlock();
	inet_frag_kill(&fq->q, refs);
	return -1;
}

/* Adds skb to the queue; *prob_offset is set when the sender is to be
 * told of a bad field. Caller holds the queue lock. */
int ip6_frag_queue(struct frag_queue *fq, struct sk_buff *skb, const struct frag_hdr *fhdr, int nhoff,
		   u32 *prob_offset, int *refs)
{
	struct net *net = fq->q.fqdir->net;
	int offset, end, fragsize;
	struct sk_buff *prev_tail;
	struct net_device *dev;
	int err = -ENOENT;
	u8 ecn;

	// A fragment can find the queue and then wait for the lock while another one completes or
	// kills it.
	if (fq->q.flags & INET_FRAG_COMPLETE) {
		kfree_skb_reason(skb, SKB_DROP_REASON_DUP_FRAG);
		return err;
	}

	err = -EINVAL;
	// The offset counts 8-byte units above three low bits, so masking yields bytes directly:
	// 0x05a9 gives 1448 with the more-fragments bit set. A payload length of 1456 less the 8-byte
	// fragment header then puts end at 2896.
	offset = ntohs(fhdr->frag_off) & ~0x7;
	end = offset + (ntohs(ipv6_hdr(skb)->payload_len) -
			((const u8 *)(fhdr + 1) - (const u8 *)(ipv6_hdr(skb) + 1)));

	// The unsigned cast also catches a negative end, from a payload length shorter than the
	// headers. The buffer is not freed on this path or the alignment one: the caller still needs
	// it for the error message.
	if ((unsigned int)end > IPV6_MAXPLEN) {
		*prob_offset = (u32)((const u8 *)&fhdr->frag_off - skb_network_header(skb));
		return -1;
	}

	ecn = ip6_frag_ecn(ipv6_hdr(skb));

	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		const unsigned char *nh = skb_network_header(skb);
		// Removes everything up to the fragment data from the sum, so sums of several fragments
		// can be combined.
		skb->csum = csum_sub(skb->csum, csum_partial(nh, (u8 *)(fhdr + 1) - nh, 0));
	}

	const bool last = !(fhdr->frag_off & htons(IP6_MF));
	/* Every fragment but the last carries whole 8-byte units. */
	if (!last && (end & 0x7)) {
		*prob_offset = offsetof(struct ipv6hdr, payload_len);
		return -1;
	}
	// An end that contradicts what the queue knows, or a fragment with no data, costs the whole
	// queue and not just this buffer.
	if (!inet_frag_note_end(&fq->q, end, last) || end == offset)
		goto discard_fq;

	// Negative results are failures and positive ones are insertion verdicts, hence the two
	// separate exits.
	err = inet_frag_queue_cut_insert(&fq->q, skb, (unsigned int)((const u8 *)(fhdr + 1) - skb->data), offset, end,
					 &dev, &prev_tail);
	if (err < 0)
		goto discard_fq;
	if (err)
		goto insert_error;

	if (dev)
		fq->iif = dev->ifindex;
	inet_frag_note_queued(&fq->q, skb);
	fq->ecn |= ecn;

	// The network offset is negative once the headers are pulled: 48 bytes of headers and 1448 of
	// data give 1496, the packet's size on arrival. The largest becomes frag_max_size.
	fragsize = (int)(-skb_network_offset(skb) + skb->len);
	if (fragsize > fq->q.max_size)
		fq->q.max_size = (u16)fragsize;

	if (offset == 0) {
		fq->nhoffset = (u16)nhoff;
		fq->q.flags |= INET_FRAG_FIRST_IN;
	}

	if (inet_frag_all_in(&fq->q)) {
		/* Morphing the head must not release this buffer's route. */
		unsigned long orefdst = skb->_skb_refdst;

		skb->_skb_refdst = 0UL;
		err = ip6_frag_reasm(fq, skb, prev_tail, dev, refs);
		// Restored on failure as well, so the reference is not lost.
		skb->_skb_refdst = orefdst;
		return err;
	}

	// A parked fragment may wait for the queue's full lifetime and should not pin a route
	// meanwhile.
	skb_dst_drop(skb);
	return -EINPROGRESS;

insert_error:
	// An exact duplicate is dropped alone and the queue lives on; any other verdict falls through
	// and discards the queue.
	if (err == IPFRAG_DUP) {
		kfree_skb_reason(skb, SKB_DROP_REASON_DUP_FRAG);
		return -EINVAL;
	}
	err = -EINVAL;
	__IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_REASM_OVERLAPS);
discard_fq:
	inet_frag_kill(&fq->q, refs);
	__IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return err;
}

/* The upper-layer bytes a first fragment must carry. */
unsigned int upper_header_min(u8 nexthdr)
{
	switch (nexthdr) {
	case NEXTHDR_TCP:
		return 20;
	case NEXTHDR_UDP:
	case NEXTHDR_ICMP:
		return 8;
	default:
		// For other protocols, at least one byte must follow the header chain.
		return 1;
	}
}

struct ctl_table ip6_frags_ns_ctl_table[] = {
	{.procname = "ip6frag_high_thresh", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ip6frag_low_thresh", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ip6frag_time", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
};

/* Read by nothing: kept for the programs that set it. */
int ip6_frags_secret_interval_unused;

struct ctl_table ip6_frags_ctl_table[] = {
	{.procname = "ip6frag_secret_interval", .data = &ip6_frags_secret_interval_unused, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
};

struct ctl_table_header *ip6_frags_sysctl_hdr;

int ip6_frags_ns_sysctl_register(struct net *net)
{
	struct ip6_frags_net *fn = frags_net(net);
	struct ctl_table *table = ip6_frags_ns_ctl_table;

	if (!net_eq(net, &init_net)) {
		// The initial namespace uses the static table itself; others need a copy, since the data
		// pointers below differ per namespace.
		table = (struct ctl_table *)kmemdup(table, sizeof(ip6_frags_ns_ctl_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	// The two thresholds bound each other, so a write cannot put high below low or low above high.
	table[0].data = &fn->fqdir->high_thresh;
	table[0].extra1 = &fn->fqdir->low_thresh;
	table[1].data = &fn->fqdir->low_thresh;
	table[1].extra2 = &fn->fqdir->high_thresh;
	table[2].data = &fn->fqdir->timeout;

	fn->hdr = register_net_sysctl_sz(net, "net/ipv6", table, ARRAY_SIZE(ip6_frags_ns_ctl_table));
	if (!fn->hdr) {
		if (!net_eq(net, &init_net))
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

int ipv6_frags_init_net(struct net *net)
{
	struct ip6_frags_net *fn = frags_net(net);
	int res = fqdir_init(&fn->fqdir, &ip6_frags, net);

	if (res < 0)
		return res;
	// Set before the sysctl table is registered, so readers there never see the fields unset.
	fn->fqdir->high_thresh = 4 * 1024 * 1024;
	fn->fqdir->low_thresh = 3 * 1024 * 1024;
	fn->fqdir->timeout = 60 * HZ;

	res = ip6_frags_ns_sysctl_register(net);
	if (res < 0)
		fqdir_exit(fn->fqdir);
	return res;
}

void ipv6_frags_pre_exit_net(struct net *net) { fqdir_pre_exit(frags_net(net)->fqdir); }

void ipv6_frags_exit_net(struct net *net)
{
	struct ip6_frags_net *fn = frags_net(net);
	// Fetched first, because the header is not to be used after unregistering.
	const struct ctl_table *table = fn->hdr->ctl_table_arg;

	unregister_net_sysctl_table(fn->hdr);
	if (table != ip6_frags_ns_ctl_table)
		kfree(table);
	// Follows the unregistering because the table's entries point into this directory.
	fqdir_exit(fn->fqdir);
}

struct pernet_operations ip6_frags_ops = {
	.init = ipv6_frags_init_net,
	.pre_exit = ipv6_frags_pre_exit_net,
	.exit = ipv6_frags_exit_net,
	.id = &ip6_frags_net_id,
	.size = sizeof(struct ip6_frags_net),
};

const struct inet6_protocol frag_protocol = {
	.handler = ipv6_frag_rcv,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
	.secret = 0,
};

} // namespace

extern "C" {

int ipv6_frag_rcv(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct net *net = ip6_rcv_net(skb);
	const struct frag_hdr *fhdr;
	struct frag_queue *fq;
	u8 nexthdr;
	int iif;

	// The flag is set once a fragment header has been handled, so a second one in the same
	// datagram is refused.
	if (IP6CB(skb)->flags & IP6SKB_FRAGMENTED)
		goto fail_hdr;

	__IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_REASMREQDS);

	/* A jumbogram cannot carry a fragment header. */
	if (hdr->payload_len == 0)
		goto fail_hdr;
	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct frag_hdr)))
		goto fail_hdr;

	// The pull may have moved the header into a new buffer, leaving the earlier pointer stale.
	hdr = ipv6_hdr(skb);
	fhdr = (const struct frag_hdr *)skb_transport_header(skb);

	if (!(fhdr->frag_off & htons(IP6_OFFSET | IP6_MF))) {
		/* An atomic fragment is a whole datagram. */
		skb->transport_header += sizeof(struct frag_hdr);
		__IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_REASMOKS);
		// Here the fragment header stays in place, so the next-header byte is its own first byte.
		IP6CB(skb)->nhoff = (u16)((const u8 *)fhdr - skb_network_header(skb));
		IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
		IP6CB(skb)->frag_max_size = (u16)(ntohs(hdr->payload_len) + sizeof(struct ipv6hdr));
		return 1;
	}

	/* A first fragment must carry the whole header chain and the start
	 * of the upper layer. */
	{
		__be16 frag_off;
		nexthdr = hdr->nexthdr;
		const int offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + sizeof(struct ipv6hdr), &nexthdr,
						    &frag_off);
		// Both sides count from skb->data: a TCP header at offset 8 needs a length of at least 28.
		// Later fragments, and chains that cannot be walked, pass this test.
		if (offset >= 0 && !(frag_off & htons(IP6_OFFSET)) &&
		    (unsigned int)offset + upper_header_min(nexthdr) > skb->len) {
			__IP6_INC_STATS(net, ip6_rcv_idev(skb->dev), IPSTATS_MIB_INHDRERRORS);
			icmpv6_param_prob(skb, ICMPV6_HDR_INCOMP, 0);
			return -1;
		}
	}

	iif = skb->dev ? skb->dev->ifindex : 0;
	rcu_read_lock();
	fq = fq_find(net, fhdr->identification, hdr, iif);
	if (fq) {
		u32 prob_offset = 0;
		// Zero, as the lookup's result is used under RCU without a reference of its own; killing
		// the queue adds what it releases.
		int ret, refs = 0;

		spin_lock(&fq->q.lock);
		fq->iif = iif;
		ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff, &prob_offset, &refs);
		spin_unlock(&fq->q.lock);
		rcu_read_unlock();
		inet_frag_putn(&fq->q, refs);
		// Zero can mean no error because the offsets reported are never zero: 4 for the payload
		// length, and beyond the 40-byte header for the fragment offset.
		if (prob_offset) {
			__IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_INHDRERRORS);
			icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, (int)prob_offset);
		}
		return ret;
	}
	rcu_read_unlock();

	__IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -1;

fail_hdr:
	__IP6_INC_STATS(net, ip6_rcv_idev(skb->dev), IPSTATS_MIB_INHDRERRORS);
	icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, skb_network_header_len(skb));
	return -1;
}

struct fqdir *ip6_frags_dir(const struct net *net) { return frags_net(net)->fqdir; }

int ipv6_frag_init(void)
{
	ip6_frags.constructor = ip6frag_init;
	ip6_frags.destructor = nullptr;
	ip6_frags.qsize = sizeof(struct frag_queue);
	ip6_frags.frag_expire = ip6_frag_expire;
	ip6_frags.frags_cache_name = "ip6-frags";
	ip6_frags.rhash_params = {
		.key_len = sizeof(struct frag_v6_compare_key),
		.key_offset = offsetof(struct inet_frag_queue, key),
		.head_offset = offsetof(struct inet_frag_queue, node),
		.automatic_shrinking = true,
		.hashfn = ip6frag_key_hashfn,
	};
	int ret = inet_frags_init(&ip6_frags);
	if (ret)
		return ret;
	ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
	if (ret)
		goto err_protocol;
	ip6_frags_sysctl_hdr = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
	if (!ip6_frags_sysctl_hdr) {
		ret = -ENOMEM;
		goto err_sysctl;
	}
	// Runs the namespace set-up, which needs the descriptor initialised above. The labels below
	// undo the steps in reverse.
	ret = register_pernet_subsys(&ip6_frags_ops);
	if (ret)
		goto err_pernet;
	return 0;

err_pernet:
	unregister_net_sysctl_table(ip6_frags_sysctl_hdr);
err_sysctl:
	inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
err_protocol:
	inet_frags_fini(&ip6_frags);
	return ret;
}

void ipv6_frag_exit(void)
{
	unregister_net_sysctl_table(ip6_frags_sysctl_hdr);
	unregister_pernet_subsys(&ip6_frags_ops);
	inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
	// Last, since the namespace exits above still tear down directories built on this descriptor.
	inet_frags_fini(&ip6_frags);
}

} // extern "C"

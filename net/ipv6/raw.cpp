/* Raw IPv6 sockets: copies of every local packet of their protocol, the
 * transport header on, and sends of that protocol behind a header this
 * host builds or, in header-included mode, whole packets the caller
 * built. ICMPv6 sockets filter by message type; any socket may have the
 * kernel compute and verify a 16-bit sum at an offset of its payload.
 *
 * The table is IPv4's, one per family: delivery and error reports walk a
 * chain under RCU and give each matching socket its own clone; pending
 * frames and the sum written into them are under the socket lock. */
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/addrconf.h>
#include <korvu/l3mdev.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/protocol.h>
#include <korvu/raw.h>
#include <korvu/rculist.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

extern "C" {
/* Empty buckets are all-zero heads. */
struct raw_hashinfo raw_v6_hashinfo = {.lock = __SPIN_LOCK_UNLOCKED(raw_v6_hashinfo.lock), .ht = {}};
}

namespace {

/* The address length before sin6_scope_id. */
constexpr int kSin6LenRfc2133 = 24;

/* The mobility-header filter, or NULL. */
int (*mh_filter)(struct sock *sock, struct sk_buff *skb) __rcu;

const struct in6_addr *sk_daddr6(const struct sock *sk) { return (const struct in6_addr *)sk->sk_v6_daddr; }
const struct in6_addr *sk_rcv_saddr6(const struct sock *sk) { return (const struct in6_addr *)sk->sk_v6_rcv_saddr; }

/* Whether the ICMPv6 filter of sk blocks skb; a header too short to
 * read a type is blocked. */
bool icmpv6_filtered(struct sock *sk, const struct sk_buff *skb)
{
	// Room for a copy when the four bytes do not lie in one piece; otherwise the pointer leads
	// into the packet itself.
	u8 hdr[4];
	const u8 *icmp = (const u8 *)skb_header_pointer(skb, skb_transport_offset(skb), sizeof(hdr), hdr);

	if (!icmp)
		return true;
	const u8 type = icmp[0];
	// One bit per type, 32 to a word, and a set bit blocks. Type 135 is bit 7 of word 4, as 135 >>
	// 5 is 4 and 135 & 31 is 7. The zeroed filter of a new socket lets every type through.
	return (raw6_sk(sk)->filter.data[type >> 5] & (1u << (type & 31))) != 0;
}

/* < 0 ends the delivery, 0 delivers, > 0 skips the socket. */
int raw6_filter(struct sock *sk, struct sk_buff *skb, int nexthdr)
{
	switch (nexthdr) {
	case IPPROTO_ICMPV6:
		return icmpv6_filtered(sk, skb) ? 1 : 0;
	case NEXTHDR_MOBILITY: {
		// Needs the RCU read lock that raw6_local_deliver holds; rawv6_mh_filter_unregister waits
		// for such readers. With no filter registered the packet is delivered.
		auto *filter = rcu_dereference(mh_filter);
		return filter ? filter(sk, skb) : 0;
	}
	default:
		return 0;
	}
}

/* The sum over the pseudo-header a packet of sk's protocol needs. */
__sum16 pseudo_sum(const struct sock *sk, const struct sk_buff *skb, __wsum csum)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	// Expects skb->len to count from the transport header on. The protocol is the socket's own
	// number, cut to the eight bits the pseudo-header takes. A result of 0 with the payload's sum
	// passed in means that the packet verifies.
	return csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, (u8)inet_sk(sk)->inet_num, csum);
}

/* Whether the sum of a packet not yet verified fails; the pseudo-header
 * sum is in skb->csum. */
bool csum_bad(struct sk_buff *skb) { return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb); }

// Consumes the packet and counts the loss against the socket.
int drop_csum(struct sock *sk, struct sk_buff *skb)
{
	atomic_inc(&sk->sk_drops);
	kfree_skb_reason(skb, SKB_DROP_REASON_SKB_CSUM);
	return NET_RX_DROP;
}

/* One socket's share of an ICMPv6 error about a packet it sent. */
void rawv6_err(struct sock *sk, struct sk_buff *skb, u8 type, u8 code, int offset, __be32 info)
{
	const bool recverr = inet_test_bit(INET_FLAGS_RECVERR6, sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	int err;

	/* Only those that asked or are connected are told. */
	if (!recverr && sk->sk_state != TCP_ESTABLISHED)
		return;

	bool harderr = icmpv6_err_convert(type, code, &err) != 0;
	// For a packet that was too big, info carries the new MTU. The path MTU is updated in any
	// case, but the error counts as hard only for a socket that insists on path MTU discovery.
	if (type == ICMPV6_PKT_TOOBIG) {
		ip6_sk_update_pmtu(skb, sk, info);
		harderr = READ_ONCE(np->pmtudisc) == IPV6_PMTUDISC_DO;
	}
	// A redirect changes the route and is no failure, so nothing is reported to the socket.
	if (type == NDISC_REDIRECT) {
		ip6_sk_redirect(skb, sk);
		return;
	}
	if (recverr) {
		u8 *payload = skb->data;

		// skb->data is at the quoted IPv6 header. A header-included socket wrote that header and
		// gets the quote from there; the others get it from offset on, where their own payload
		// begins.
		if (!inet_test_bit(INET_FLAGS_HDRINCL, sk))
			payload += offset;
		ipv6_icmp_error(sk, skb, err, 0, ntohl(info), payload);
	}
	// A soft error on a connected socket without the error queue ends here unreported.
	if (recverr || harderr) {
		WRITE_ONCE(sk->sk_err, err);
		sk_error_report(sk);
	}
}

/* Takes the bytes routing and policy look at out of the message: an
 * ICMPv6 type and code, a mobility header's first four bytes. */
int rawv6_probe_proto_opt(struct raw_frag_vec *rfv, struct flowi6 *fl6)
{
	switch (fl6->flowi6_proto) {
	case IPPROTO_ICMPV6:
		// Copying moves the message on, so the two bytes are gone from it. They stay in rfv->hdr,
		// with hlen as their count, for raw6_getfrag to put out ahead of the rest.
		rfv->hlen = 2;
		if (memcpy_from_msg(rfv->hdr.c, rfv->msg, rfv->hlen))
			return -EFAULT;
		fl6->fl6_icmp_type = rfv->hdr.icmph.type;
		fl6->fl6_icmp_code = rfv->hdr.icmph.code;
		return 0;
	case NEXTHDR_MOBILITY:
		/* The mobility header type is byte 2; flows do not key on it
		 * yet, but the bytes must go out in order all the same. */
		rfv->hlen = 4;
		if (memcpy_from_msg(rfv->hdr.c, rfv->msg, rfv->hlen))
			return -EFAULT;
		return 0;
	default:
		return 0;
	}
}

/* Writes the sum at the socket's offset into the corked payload, then
 * sends it. */
int rawv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct raw6_sock *rp)
{
	struct sk_buff *skb;
	__wsum tmp_csum;
	__sum16 csum;
	int offset, total_len;

	// Without a sum to fill in, the frames go out as they were queued.
	if (!rp->checksum)
		return ip6_push_pending_frames(sk);

	// Runs under the socket lock, which keeps the queue and the cork unchanged from here to the
	// send. An empty queue is not an error.
	skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return 0;

	offset = (int)rp->offset;
	total_len = (int)inet_sk(sk)->cork.base.length;
	// The corked length includes the extension headers counted in opt_flen. They are neither part
	// of the sum nor of the caller's payload, from whose start the offset counts.
	if (inet6_sk(sk)->cork.opt)
		total_len -= inet6_sk(sk)->cork.opt->opt_flen;
	// The field takes two bytes and both must be inside the payload: with total_len 8, offset 6
	// passes and 7 does not. The frames are dropped on failure, or they would lead the next send.
	if (offset >= total_len - 1) {
		ip6_flush_pending_frames(sk);
		return -EINVAL;
	}

	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		tmp_csum = skb->csum;
	} else {
		struct sk_buff *csum_skb = nullptr;

		tmp_csum = 0;
		// The sum needs every frame, so the walk goes on after the frame with the field is found.
		// With frames of 1000 and 500 bytes and offset 1200, the first is passed over and leaves
		// 200, which falls in the second.
		skb_queue_walk(&sk->sk_write_queue, skb) {
			tmp_csum = csum_add(tmp_csum, skb->csum);
			if (csum_skb)
				continue;
			const int len = (int)skb->len - skb_transport_offset(skb);
			if (offset >= len) {
				offset -= len;
				continue;
			}
			csum_skb = skb;
		}
		skb = csum_skb;
	}

	// From here on the offset counts from skb->data, as the copy and store helpers expect, and no
	// longer from the transport header.
	offset += skb_transport_offset(skb);
	if (skb_copy_bits(skb, offset, &csum, 2))
		BUG();
	/* Whatever the caller left in the field is not part of the sum. */
	if (unlikely(csum))
		tmp_csum = csum_sub(tmp_csum, csum_unfold(csum));
	// Adds addresses, length and protocol to the payload's sum, and returns it folded and
	// complemented, ready for the field.
	csum = csum_ipv6_magic(fl6_saddr(fl6), fl6_daddr(fl6), total_len, fl6->flowi6_proto, tmp_csum);
	// In UDP a zero field means that no sum was computed. All ones has the same value in one's
	// complement arithmetic and is sent instead.
	if (csum == 0 && fl6->flowi6_proto == IPPROTO_UDP)
		csum = CSUM_MANGLED_0;
	if (skb_store_bits(skb, offset, &csum, 2))
		BUG();
	return ip6_push_pending_frames(sk);
}

/* ENOBUFS from below is a congestion sign only sockets that read their
 * error queue are told about. */
int mask_nobufs(const struct sock *sk, int err)
{
	return err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR6, sk) ? 0 : err;
}

/* Sends the caller's complete packet. *dstp passes to the packet once
 * one is built. */
int rawv6_send_hdrinc(struct sock *sk, struct msghdr *msg, size_t length, struct flowi6 *fl6,
		      struct dst_entry **dstp, unsigned int flags, const struct sockcm_cookie *sockc)
{
	struct net *net = sock_net(sk);
	struct rt6_info *rt = dst_rt6_info(*dstp);
	struct net_device *dev = rt->dst.dev;
	struct sk_buff *skb;
	int err;

	// This path does not fragment: with an MTU of 1500, 1500 bytes pass and 1501 are refused. The
	// refusal also goes to the socket as a local error that carries the MTU.
	if (length > dev->mtu) {
		ipv6_local_error(sk, EMSGSIZE, fl6, dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(struct ipv6hdr))
		return -EINVAL;
	// A probe ends after the length checks. *dstp is left set, so the caller still releases the
	// route.
	if (flags & MSG_PROBE)
		return 0;

	// Headroom for the link-layer header, which is put in front of the packet later.
	const unsigned int hlen = ll_reserved_space(dev);
	skb = sock_alloc_send_skb(sk, length + hlen + dev->needed_tailroom + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, (int)hlen);
	skb->protocol = htons(ETH_P_IPV6);
	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = sockc->mark;
	raw_set_delivery_time(skb, sockc->transmit_time, sk->sk_clockid);

	skb_put(skb, length);
	skb_reset_network_header(skb);
	// The caller's packet goes out with the sums the caller wrote; none is computed here.
	skb->ip_summed = CHECKSUM_NONE;
	__sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
	if (flags & MSG_CONFIRM)
		skb->dst_pending_confirm = 1;
	// Extension headers in the caller's packet are not parsed, so the transport header is simply
	// set to the start of the IPv6 header.
	skb->transport_header = skb->network_header;

	if (memcpy_from_msg(ipv6_hdr(skb), msg, (int)length)) {
		// The packet does not own the route yet, so freeing it leaves the caller's reference in
		// place.
		kfree_skb(skb);
		err = -EFAULT;
		goto error;
	}
	// From here the packet holds the route reference. Clearing *dstp keeps rawv6_sendmsg from
	// releasing it a second time.
	skb_dst_set(skb, &rt->dst);
	*dstp = nullptr;

	/* A device enslaved to a layer-3 master sends through the master. */
	skb = l3mdev_l3_out(dev, sk, skb, AF_INET6);
	// The master has taken the packet, which leaves nothing to send here and counts as success.
	if (unlikely(!skb))
		return 0;

	/* The route's device record may be needed after the packet left. */
	rcu_read_lock();
	IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTREQUESTS);
	err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dev, dst_output);
	// Positive results are transmit codes rather than errors; net_xmit_errno turns them into an
	// errno or 0.
	if (err > 0)
		err = net_xmit_errno(err);
	if (err)
		IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
	rcu_read_unlock();
	return mask_nobufs(sk, err);

error:
	// Both jumps here come before the route is handed to the packet, so rt is still held through
	// *dstp.
	IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
	return mask_nobufs(sk, err);
}

int rawv6_seticmpfilter(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
	if (optname != ICMPV6_FILTER)
		return -ENOPROTOOPT;
	return raw_set_filter(&raw6_sk(sk)->filter, sizeof(struct icmp6_filter), optval, optlen);
}

int rawv6_geticmpfilter(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	if (optname != ICMPV6_FILTER)
		return -ENOPROTOOPT;
	return raw_get_filter(&raw6_sk(sk)->filter, sizeof(struct icmp6_filter), optval, optlen);
}

int do_rawv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	struct raw6_sock *rp = raw6_sk(sk);
	int val;

	// Checked before the option is looked at, so a short value gives -EINVAL even for an unknown
	// option.
	if (optlen < sizeof(val))
		return -EINVAL;
	if (copy_from_sockptr(&val, optval, sizeof(val)))
		return -EFAULT;

	switch (optname) {
	case IPV6_HDRINCL:
		if (sk->sk_type != SOCK_RAW)
			return -EINVAL;
		inet_assign_bit(INET_FLAGS_HDRINCL, sk, val);
		return 0;
	case IPV6_CHECKSUM:
		/* ICMPv6 always carries its sum at offset 2. */
		if (inet_sk(sk)->inet_num == IPPROTO_ICMPV6 && level == IPPROTO_IPV6)
			return -EINVAL;
		/* A 16-bit field at an odd offset is not what anyone means. */
		if (val > 0 && (val & 1))
			return -EINVAL;
		// A negative value turns the sum off, and getsockopt then reports -1. Zero is a real
		// offset: the first two bytes of the payload.
		if (val < 0) {
			rp->checksum = 0;
		} else {
			rp->checksum = 1;
			rp->offset = (u32)val;
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int do_rawv6_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct raw6_sock *rp = raw6_sk(sk);
	int val, len;

	if (get_user(len, optlen))
		return -EFAULT;

	switch (optname) {
	case IPV6_HDRINCL:
		val = inet_test_bit(INET_FLAGS_HDRINCL, sk);
		break;
	case IPV6_CHECKSUM:
		val = rp->checksum ? (int)rp->offset : -1;
		break;
	default:
		return -ENOPROTOOPT;
	}

	// At most an int is copied. A caller with room for 2 bytes gets the first 2, and 2 is written
	// back as the length.
	len = (int)min_t(unsigned int, sizeof(int), (unsigned int)len);
	if (put_user(len, optlen) || copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}

int raw6_seq_show(struct seq_file *seq, void *v)
{
	// The token stands for the heading line and is not a socket, so it must be caught before the
	// cast.
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, IPV6_SEQ_DGRAM_HEADER);
		return 0;
	}
	auto *sp = (struct sock *)v;
	__ip6_dgram_sock_seq_show(seq, sp, inet_sk(sp)->inet_num, 0, sk_rmem_alloc_get(sp),
				  ((struct raw_iter_state *)seq->private_)->bucket);
	return 0;
}

const struct seq_operations raw6_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw6_seq_show,
};

// The table is shared by all namespaces; what is per namespace is the file, and each open file has
// its own iterator state.
int raw6_init_net(struct net *net)
{
	if (!proc_create_net_data("raw6", 0444, net->proc_net, &raw6_seq_ops, sizeof(struct raw_iter_state),
				  &raw_v6_hashinfo))
		return -ENOMEM;
	return 0;
}

void raw6_exit_net(struct net *net) { remove_proc_entry("raw6", net->proc_net); }

struct pernet_operations raw6_net_ops = {
	.init = raw6_init_net,
	.exit = raw6_exit_net,
	.id = nullptr,
	.size = 0,
};

struct inet_protosw rawv6_protosw = {
	.list = LIST_HEAD_INIT(rawv6_protosw.list),
	.type = SOCK_RAW,
	.protocol = IPPROTO_IP, /* any: the socket's own number */
	.prot = &rawv6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

} // namespace

extern "C" {

// Every condition must hold: namespace, protocol, peer, device and local address. An unset peer or
// local address in the socket matches any. loc_addr is this host's side, which is the destination
// of a received packet but the source of one quoted in an ICMPv6 error.
bool raw_v6_match(struct net *net, const struct sock *sk, unsigned short num, const struct in6_addr *loc_addr,
		  const struct in6_addr *rmt_addr, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || inet_sk(sk)->inet_num != num)
		return false;
	if (!ipv6_addr_any(sk_daddr6(sk)) && !ipv6_addr_equal(sk_daddr6(sk), rmt_addr))
		return false;
	if (!raw_sk_bound_dev_eq(net, READ_ONCE(sk->sk_bound_dev_if), dif, sdif))
		return false;
	if (ipv6_addr_any(sk_rcv_saddr6(sk)) || ipv6_addr_equal(sk_rcv_saddr6(sk), loc_addr))
		return true;
	// A socket bound to some other address can still get a multicast packet, if its memberships
	// admit this group and sender.
	return ipv6_addr_is_multicast(loc_addr) && inet6_mc_check(sk, loc_addr, rmt_addr);
}

// Returns whether any matching socket had room, even if its filter then refused the packet. The
// caller keeps skb, as the sockets are given clones.
bool raw6_local_deliver(struct sk_buff *skb, int nexthdr)
{
	struct net *net = dev_net(skb->dev);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	// The chain is picked by namespace and protocol, but others may hash to it too, so
	// raw_v6_match compares both again.
	struct hlist_head *head = &raw_v6_hashinfo.ht[raw_hashfunc(net, (u32)nexthdr)];
	const int dif = inet6_iif(skb);
	const int sdif = inet6_sdif(skb);
	bool delivered = false;
	struct sock *sk;

	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, head, sk_node) {
		if (!raw_v6_match(net, sk, (unsigned short)nexthdr, daddr, saddr, dif, sdif))
			continue;
		/* A full socket costs no clone. */
		if (atomic_read(&sk->sk_rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
			atomic_inc(&sk->sk_drops);
			continue;
		}
		delivered = true;
		const int filtered = raw6_filter(sk, skb, nexthdr);
		if (filtered < 0)
			break;
		if (filtered)
			continue;
		// The read lock forbids sleeping, hence GFP_ATOMIC. A failed clone costs this socket its
		// copy and the walk goes on.
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
		if (clone)
			rawv6_rcv(sk, clone);
	}
	rcu_read_unlock();
	return delivered;
}

void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info)
{
	struct net *net = dev_net(skb->dev);
	const int dif = skb->dev->ifindex;
	const int sdif = inet6_sdif(skb);
	struct hlist_head *head = &raw_v6_hashinfo.ht[raw_hashfunc(net, (u32)nexthdr)];
	struct sock *sk;

	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, head, sk_node) {
		// skb->data must be at the quoted IPv6 header, not at the ICMPv6 message around it.
		const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;

		/* The quoted header is of a packet this host sent. */
		if (!raw_v6_match(net, sk, (unsigned short)nexthdr, &hdr->saddr, &hdr->daddr, dif, sdif))
			continue;
		rawv6_err(sk, skb, type, code, inner_offset, info);
	}
	rcu_read_unlock();
}

// Last step of a receive: takes over the packet and either queues or frees it. The sum is verified
// here if the socket asked for one or has a packet filter attached, so that a filter does not run
// on a corrupt packet.
int rawv6_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason;

	if ((raw6_sk(sk)->checksum || rcu_access_pointer(sk->sk_filter)) && csum_bad(skb))
		return drop_csum(sk, skb);
	skb_dst_drop(skb);
	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		kfree_skb_reason(skb, reason);
		return NET_RX_DROP;
	}
	return 0;
}

int rawv6_rcv(struct sock *sk, struct sk_buff *skb)
{
	/* Until IPsec policies: no inbound policy refuses a packet. */
	nf_conntrack_put(skb->_nfct);
	// The reference was just dropped; clearing the field keeps the freeing of the packet from
	// dropping it again.
	skb->_nfct = 0;

	if (!raw6_sk(sk)->checksum)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		/* The device summed from the IPv6 header on. */
		skb_postpull_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
		// Zero means that payload and pseudo-header agree, so nobody has to sum the packet again.
		if (!pseudo_sum(sk, skb, skb->csum))
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	// Seeds skb->csum with the pseudo-header's part. A later check then just has to add the
	// packet's bytes.
	if (!skb_csum_unnecessary(skb))
		skb->csum = ~csum_unfold(pseudo_sum(sk, skb, 0));

	if (inet_test_bit(INET_FLAGS_HDRINCL, sk) && csum_bad(skb))
		return drop_csum(sk, skb);
	// The result can be ignored, as the clone has been queued or freed either way.
	rawv6_rcv_skb(sk, skb);
	return 0;
}

int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *addr = (struct sockaddr_in6 *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	__be32 v4addr = 0;
	int err;

	// The shorter form of the address, without sin6_scope_id, is accepted; the scope is read
	// further down only if the length covers it.
	if (addr_len < kSin6LenRfc2133 || addr->sin6_family != AF_INET6)
		return -EINVAL;
	const int addr_type = ipv6_addr_type(&addr->sin6_addr);
	/* Raw IPv6 sockets carry IPv6 only. */
	if (addr_type & IPV6_ADDR_MAPPED)
		return -EADDRNOTAVAIL;

	lock_sock(sk);
	err = -EINVAL;
	// A socket that is connected cannot be bound again.
	if (sk->sk_state != TCP_CLOSE)
		goto out;

	if (addr_type != IPV6_ADDR_ANY) {
		struct net_device *dev = nullptr;

		// Such an address means nothing without its interface. The scope id names it, or an
		// earlier binding to a device does; with neither, the bind fails with -EINVAL.
		if (ipv6_addr_needs_scope(&addr->sin6_addr)) {
			if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
				sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
			if (!sk->sk_bound_dev_if)
				goto out;
		}
		// Taken because dev is used without a reference of its own, up to the end of the address
		// check. Every way out below has to unlock.
		rcu_read_lock();
		if (sk->sk_bound_dev_if) {
			dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
			if (!dev) {
				rcu_read_unlock();
				err = -ENODEV;
				goto out;
			}
		}
		/* A specific address answers only IPv6. */
		v4addr = htonl(0x7f000006);
		if (!(addr_type & IPV6_ADDR_MULTICAST) && !ipv6_can_nonlocal_bind(net, sk) &&
		    !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
			rcu_read_unlock();
			err = -EADDRNOTAVAIL;
			goto out;
		}
		rcu_read_unlock();
	}

	inet->inet_rcv_saddr = v4addr;
	inet->inet_saddr = v4addr;
	memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
	// A multicast address selects what is received but cannot be the source of a packet, so the
	// sending address is left alone.
	if (!(addr_type & IPV6_ADDR_MULTICAST))
		np->saddr = addr->sin6_addr;
	err = 0;
out:
	release_sock(sk);
	return err;
}

int raw6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	return raw_getfrag(from, to, offset, len, odd, skb);
}

// Gathers destination, label, options and interface into a flow, looks up the route, then hands
// the packet to rawv6_send_hdrinc or appends it to the cork. Returns len on success. Three things
// may be held on the way and are given back at the end: the route, the flow label and the socket's
// options.
int rawv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct raw6_sock *rp = raw6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_txoptions *opt_to_free = nullptr;
	struct ipv6_txoptions opt_space;
	struct ipv6_txoptions *opt = nullptr;
	struct ip6_flowlabel *flowlabel = nullptr;
	struct dst_entry *dst = nullptr;
	const struct in6_addr *daddr;
	struct in6_addr *final_p, final;
	struct raw_frag_vec rfv;
	struct ipcm6_cookie ipc6;
	struct flowi6 fl6;
	const int addr_len = msg->msg_namelen;
	/* Read once: the mode must not change between the checks and the send. */
	const bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
	unsigned int proto;
	int err;

	// The byte count is returned as an int, so a greater length could not be reported.
	if (len > INT_MAX)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_mark = READ_ONCE(sk->sk_mark);
	fl6.flowi6_uid = sk->sk_uid;
	ipcm6_init_sk(&ipc6, sk);
	ipc6.sockc.mark = fl6.flowi6_mark;

	if (sin6) {
		if (addr_len < kSin6LenRfc2133)
			return -EINVAL;
		if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		/* The port field names the protocol. */
		proto = ntohs(sin6->sin6_port);
		// Zero stands for the socket's own protocol. A socket of protocol 58 accepts 0 or 58 and
		// refuses 17; an IPPROTO_RAW socket may name any number up to 255.
		if (!proto)
			proto = inet->inet_num;
		else if (proto != inet->inet_num && inet->inet_num != IPPROTO_RAW)
			return -EINVAL;
		if (proto > 255)
			return -EINVAL;

		daddr = &sin6->sin6_addr;
		if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) {
			fl6.flowlabel = sin6->sin6_flowinfo & IPV6_FLOWINFO_MASK;
			if (fl6.flowlabel & IPV6_FLOWLABEL_MASK) {
				// Holds a reference until fl6_sock_release at the end, or in the early return
				// after a failed control message.
				flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
				if (IS_ERR(flowlabel))
					return -EINVAL;
			}
		}
		/* The connected peer's own copy keeps its route cache valid. */
		if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, sk_daddr6(sk)))
			daddr = sk_daddr6(sk);
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
		    ipv6_addr_needs_scope(daddr))
			fl6.flowi6_oif = (int)sin6->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		proto = inet->inet_num;
		daddr = sk_daddr6(sk);
		fl6.flowlabel = np->flow_label;
	}

	// The interface is settled in steps: the scope id first, then the bound device. Control
	// messages are read after that, and the multicast or unicast default fills in if it is still
	// 0.
	if (fl6.flowi6_oif == 0)
		fl6.flowi6_oif = sk->sk_bound_dev_if;

	if (msg->msg_controllen) {
		opt = &opt_space;
		memset(opt, 0, sizeof(*opt));
		opt->tot_len = sizeof(*opt);
		ipc6.opt = opt;
		err = ip6_datagram_send_ctl(net, sk, msg, &fl6, &ipc6);
		if (err < 0) {
			fl6_sock_release(flowlabel);
			return err;
		}
		// A control message can set a label as well; it is looked up here if the address brought
		// none.
		if ((fl6.flowlabel & IPV6_FLOWLABEL_MASK) && !flowlabel) {
			flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
			if (IS_ERR(flowlabel))
				return -EINVAL;
		}
		// Control messages without any header options leave the choice to the options set on the
		// socket.
		if (!(opt->opt_nflen | opt->opt_flen))
			opt = nullptr;
	}
	if (!opt) {
		opt = txopt_get(np);
		// Remembered apart from opt, which may point at opt_space after the merging below, while
		// the reference taken here must still be dropped.
		opt_to_free = opt;
	}
	if (flowlabel)
		opt = fl6_merge_options(&opt_space, flowlabel, opt);
	if (opt)
		opt = __ipv6_fixup_options(&opt_space, opt);

	fl6.flowi6_proto = (u8)proto;
	fl6.flowi6_mark = ipc6.sockc.mark;

	// In header-included mode the message starts with the caller's IPv6 header, so its first bytes
	// are no ICMPv6 type and code.
	if (!hdrincl) {
		rfv.msg = msg;
		rfv.hlen = 0;
		err = rawv6_probe_proto_opt(&rfv, &fl6);
		if (err)
			goto out;
	}

	if (!ipv6_addr_any(daddr))
		memcpy(fl6.daddr, daddr, 16);
	else
		fl6.daddr[15] = 0x1; /* :: means this host */
	// A source already in the flow, as from a control message, goes before the bound address.
	if (ipv6_addr_any(fl6_saddr(&fl6)) && !ipv6_addr_any(&np->saddr))
		memcpy(fl6.saddr, &np->saddr, 16);

	final_p = fl6_update_dst(&fl6, opt, &final);

	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(fl6_daddr(&fl6)))
		fl6.flowi6_oif = READ_ONCE(np->mcast_oif);
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = READ_ONCE(np->ucast_oif);
	security_sk_classify_flow(sk, &fl6.__fl_common);

	if (hdrincl)
		fl6.flowi6_flags |= FLOWI_FLAG_KNOWN_NH;
	// Negative means that the caller chose no class for this packet; the hop limit below works
	// alike.
	if (ipc6.tclass < 0)
		ipc6.tclass = np->tclass;
	fl6.flowlabel = ip6_make_flowinfo((unsigned int)ipc6.tclass, fl6.flowlabel);

	dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		// dst holds an error code and not a route, so it must not reach dst_release.
		dst = nullptr;
		goto out;
	}
	if (ipc6.hlimit < 0)
		ipc6.hlimit = (s16)ip6_sk_dst_hoplimit(np, &fl6, dst);

	if (msg->msg_flags & MSG_CONFIRM) {
		if ((msg->msg_flags & MSG_PROBE) && dst->ops->confirm_neigh)
			dst->ops->confirm_neigh(dst, fl6_daddr(&fl6));
		// An empty probe has done its work once the neighbour is confirmed, and no packet follows.
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto done;
		}
	}

	if (hdrincl) {
		// Sets dst to null once the packet owns the route, which leaves nothing for the release
		// below to drop.
		err = rawv6_send_hdrinc(sk, msg, len, &fl6, &dst, msg->msg_flags, &ipc6.sockc);
	} else {
		ipc6.opt = opt;
		// Appending and pushing share one hold of the lock, so another sender's data cannot slip
		// in between. With MSG_MORE the frames stay corked and a later send without it pushes them
		// all.
		lock_sock(sk);
		err = ip6_append_data(sk, raw6_getfrag, &rfv, len, 0, &ipc6, &fl6, dst_rt6_info(dst),
				      msg->msg_flags);
		if (err)
			ip6_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = rawv6_push_pending_frames(sk, &fl6, rp);
		release_sock(sk);
	}
done:
	dst_release(dst);
out:
	fl6_sock_release(flowlabel);
	txopt_put(opt_to_free);
	return err < 0 ? err : (int)len;
}

int rawv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct sk_buff *skb;
	size_t copied;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	// The error queue and a pending path MTU notice are answered before, and instead of, waiting
	// for a packet.
	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error(sk, msg, (int)len, addr_len);
	if (np->rxopt.bits.rxpmtu && READ_ONCE(np->rxpmtu))
		return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);

	skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		return err;

	copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}

	if (skb_csum_unnecessary(skb)) {
		err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	} else if (msg->msg_flags & MSG_TRUNC) {
		/* Only part is copied: the sum is checked over all of it first. */
		if (__skb_checksum_complete(skb))
			goto csum_copy_err;
		err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	} else {
		// Copies and sums in one pass, so the data is in the caller's buffer before a bad sum is
		// known. -EINVAL stands for that case, other errors for a failed copy.
		err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
		if (err == -EINVAL)
			goto csum_copy_err;
	}
	if (err)
		goto out_free;

	if (sin6) {
		const struct in6_addr *src = &ipv6_hdr(skb)->saddr;

		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = 0;
		sin6->sin6_addr = *src;
		sin6->sin6_flowinfo = 0;
		sin6->sin6_scope_id = ipv6_addr_needs_scope(src) ? (u32)inet6_iif(skb) : 0;
		*addr_len = sizeof(*sin6);
	}
	sock_recv_cmsgs(msg, sk, skb);
	if (np->rxopt.all)
		ip6_datagram_recv_ctl(sk, msg, skb);
	// With MSG_TRUNC the caller learns the full size: a packet of 1500 bytes read into 100 returns
	// 1500, without the flag 100. msg_flags tells of the cut either way.
	err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
out_free:
	skb_free_datagram(sk, skb);
	return err;

csum_copy_err:
	// Takes the bad packet off the queue, or a read that peeks would meet it again.
	skb_kill_datagram(sk, skb, flags);
	/* A blocking reader sees an ordinary-looking failure. */
	return (flags & MSG_DONTWAIT) ? -EAGAIN : -EHOSTUNREACH;
}

int rawv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	switch (level) {
	case SOL_RAW:
		break;
	case IPPROTO_ICMPV6:
		if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
			return -EOPNOTSUPP;
		return rawv6_seticmpfilter(sk, optname, optval, optlen);
	case IPPROTO_IPV6:
		// These two options belong to raw sockets and are handled here at this level as well as at
		// SOL_RAW; the rest of the level goes to the general IPv6 code. rawv6_getsockopt sorts
		// them the same way.
		if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
			break;
		[[fallthrough]];
	default:
		return ipv6_setsockopt(sk, level, optname, optval, optlen);
	}
	return do_rawv6_setsockopt(sk, level, optname, optval, optlen);
}

int rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	switch (level) {
	case SOL_RAW:
		break;
	case IPPROTO_ICMPV6:
		if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
			return -EOPNOTSUPP;
		return rawv6_geticmpfilter(sk, optname, optval, optlen);
	case IPPROTO_IPV6:
		if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
			break;
		[[fallthrough]];
	default:
		return ipv6_getsockopt(sk, level, optname, optval, optlen);
	}
	return do_rawv6_getsockopt(sk, optname, optval, optlen);
}

int rawv6_ioctl(struct sock *sk, int cmd, int *karg)
{
	switch (cmd) {
	case SIOCOUTQ:
	case SIOCINQ:
		return raw_ioctl(sk, cmd, karg);
	default:
		/* Until IPv6 multicast routing: no other command is known. */
		return -ENOIOCTLCMD;
	}
}

void rawv6_close(struct sock *sk, long timeout)
{
	(void)timeout;
	if (inet_sk(sk)->inet_num == IPPROTO_RAW)
		ip6_ra_control(sk, -1);
	/* Until IPv6 multicast routing: a socket holds no routing state. */
	sk_common_release(sk);
}

// Frees the frames that MSG_MORE left corked and no later send pushed.
void raw6_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip6_flush_pending_frames(sk);
	release_sock(sk);
}

int rawv6_init_sk(struct sock *sk)
{
	struct raw6_sock *rp = raw6_sk(sk);

	/* As for IPv4: the protocol number is fixed at creation, so a
	 * disconnect leaves the socket hashed. */
	sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	// All bits clear, so a new socket receives every ICMPv6 type until it sets a filter.
	memset(&rp->filter, 0, sizeof(rp->filter));
	rp->checksum = 0;
	rp->offset = 0;
	// These two protocols start with the sum on: at byte 2 of an ICMPv6 message and byte 4 of a
	// mobility header. Other sockets start with it off.
	switch (inet_sk(sk)->inet_num) {
	case IPPROTO_ICMPV6:
		rp->checksum = 1;
		rp->offset = 2;
		break;
	case NEXTHDR_MOBILITY:
		rp->checksum = 1;
		rp->offset = 4;
		break;
	default:
		break;
	}
	return 0;
}

int rawv6_mh_filter_register(int (*filter)(struct sock *sock, struct sk_buff *skb))
{
	// There is one slot, so a second registration replaces the first. The filter must be ready to
	// run before this line, since delivery may call it at once.
	rcu_assign_pointer(mh_filter, filter);
	return 0;
}

int rawv6_mh_filter_unregister(int (*filter)(struct sock *sock, struct sk_buff *skb))
{
	(void)filter;
	RCU_INIT_POINTER(mh_filter, nullptr);
	// Waits for deliveries that fetched the filter before it was cleared, so its code may go once
	// this returns.
	synchronize_rcu();
	return 0;
}

const struct proto_ops inet6_sockraw_ops = {
	.family = PF_INET6,
	.owner = nullptr,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet6_getname,
	.poll = datagram_poll,
	.ioctl = inet6_ioctl,
	.compat_ioctl = inet6_compat_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
};

struct proto rawv6_prot = {
	.close = rawv6_close,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = __udp_disconnect,
	.ioctl = rawv6_ioctl,
	.init = rawv6_init_sk,
	.destroy = raw6_destroy,
	.setsockopt = rawv6_setsockopt,
	.getsockopt = rawv6_getsockopt,
	.compat_ioctl = compat_rawv6_ioctl,
	.sendmsg = rawv6_sendmsg,
	.recvmsg = rawv6_recvmsg,
	.bind = rawv6_bind,
	.backlog_rcv = rawv6_rcv_skb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(struct raw6_sock),
	.ipv6_pinfo_offset = offsetof(struct raw6_sock, inet6),
	/* Only the filter is ever copied to or from user memory. */
	.useroffset = offsetof(struct raw6_sock, filter),
	.usersize = sizeof(struct icmp6_filter),
	.h = {.raw_hash = &raw_v6_hashinfo},
	.name = "RAWv6",
	.diag_destroy = raw_abort,
};

int rawv6_init(void) { return inet6_register_protosw(&rawv6_protosw); }

void rawv6_exit(void) { inet6_unregister_protosw(&rawv6_protosw); }

int raw6_proc_init(void) { return register_pernet_subsys(&raw6_net_ops); }

void raw6_proc_exit(void) { unregister_pernet_subsys(&raw6_net_ops); }

} // extern "C"

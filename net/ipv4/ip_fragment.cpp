/* IPv4 reassembly over the shared fragment queues.
 *
 * Queues are keyed by source, destination, identification, protocol, the
 * caller's purpose and the receiving device's L3 master. Each namespace
 * has one directory (net->ipv4.fqdir) with a memory budget and a lifetime
 * for its queues. A per-source counter in the peer record spots fragments
 * that arrive after too many others from the same source and restarts
 * their datagram. Expiry answers with time-exceeded when the first
 * fragment was seen.
 *
 * Runs in soft-interrupt context; q->lock serialises a datagram's
 * fragments and its timer. */
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/inet_frag.h>
#include <korvu/inetpeer.h>
#include <korvu/init.h>
#include <korvu/ip.h>
#include <korvu/jhash.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/route.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/if_ether.h>

/* The IPv4 queue record. */
struct ipq {
	struct inet_frag_queue q;
	/* ECN code points seen, as IPFRAG_ECN_* bits. */
	u8 ecn;
	/* Largest fragment (header and payload) that carried DF. */
	u16 max_df_size;
	int iif;
	unsigned int rid;
	struct inet_peer *peer;
};

/* The bytes a queue is charged with, whatever its record's size. */
constexpr unsigned int IPQ_CHARGE = 200;
static_assert(sizeof(struct ipq) <= IPQ_CHARGE);

#define IPFRAG_ECN_NOT_ECT 0x01
#define IPFRAG_ECN_ECT_1 0x02
#define IPFRAG_ECN_ECT_0 0x04
#define IPFRAG_ECN_CE 0x08

static u8 ip4_frag_ecn(u8 tos) { return 1 << (tos & 3); }

static struct inet_frags ip4_frags;

static struct ipq *ipq_of(struct inet_frag_queue *q) { return container_of(q, struct ipq, q); }

static void ip4_frag_init(struct inet_frag_queue *q, const void *a)
{
	struct ipq *qp = ipq_of(q);
	struct net *net = q->fqdir->net;
	const struct frag_v4_compare_key *key = (const struct frag_v4_compare_key *)a;

	q->key.v4 = *key;
	qp->ecn = 0;
	qp->peer = nullptr;
	if (q->fqdir->max_dist) {
		/* Lookups hand out the record without a reference (it is
		 * freed after a grace period): the queue takes its own, which
		 * also keeps the record from being reclaimed meanwhile. */
		struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, key->saddr, key->vif);

		if (peer && refcount_inc_not_zero(&peer->refcnt))
			qp->peer = peer;
	}
}

static void ip4_frag_free(struct inet_frag_queue *q)
{
	struct ipq *qp = ipq_of(q);

	if (qp->peer)
		inet_putpeer(qp->peer);
}

static void ipq_put(struct ipq *ipq, int refs) { inet_frag_putn(&ipq->q, refs); }

static void ipq_kill(struct ipq *ipq, int *refs) { inet_frag_kill(&ipq->q, refs); }

/* Connection tracking and packet sockets reassemble for others: a
 * datagram not addressed to this host expires silently for them. */
static bool frag_expire_skip_icmp(u32 user)
{
	return user == IP_DEFRAG_AF_PACKET ||
	       (user >= IP_DEFRAG_CONNTRACK_IN && user <= __IP_DEFRAG_CONNTRACK_IN_END) ||
	       (user >= IP_DEFRAG_CONNTRACK_BRIDGE_IN && user <= __IP_DEFRAG_CONNTRACK_BRIDGE_IN);
}

static void ip_expire(struct timer_list *t)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_FRAG_REASM_TIMEOUT;
	struct inet_frag_queue *frag = from_timer(frag, t, timer);
	struct ipq *qp = ipq_of(frag);
	struct net *net = qp->q.fqdir->net;
	struct sk_buff *head = nullptr;
	const struct iphdr *iph;
	int refs = 1;

	rcu_read_lock();
	spin_lock(&qp->q.lock);
	if (!inet_frag_expire_claim(&qp->q, &refs))
		goto out;
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	__IP_INC_STATS(net, IPSTATS_MIB_REASMTIMEOUT);

	if (!(qp->q.flags & INET_FRAG_FIRST_IN))
		goto out;
	head = inet_frag_pull_head(&qp->q);
	if (!head)
		goto out;
	head->dev = dev_get_by_index_rcu(net, qp->iif);
	if (!head->dev)
		goto out;

	/* Routed again as input: the error must leave as a reply would. */
	iph = ip_hdr(head);
	if (ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos & IPTOS_RT_MASK, head->dev))
		goto out;
	if (frag_expire_skip_icmp(qp->q.key.v4.user) && skb_rtable(head)->rt_type != RTN_LOCAL)
		goto out;

	spin_unlock(&qp->q.lock);
	__icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0, &IPCB(head)->opt);
	goto out_rcu_unlock;

out:
	spin_unlock(&qp->q.lock);
out_rcu_unlock:
	rcu_read_unlock();
	if (head)
		kfree_skb_reason(head, reason);
	ipq_put(qp, refs);
}

static struct ipq *ip_find(struct net *net, const struct iphdr *iph, u32 user, int vif)
{
	struct frag_v4_compare_key key = {
		.saddr = iph->saddr,
		.daddr = iph->daddr,
		.user = user,
		.vif = (u32)vif,
		.id = iph->id,
		.protocol = iph->protocol,
	};
	struct inet_frag_queue *q = inet_frag_find(net->ipv4.fqdir, &key);

	return q ? ipq_of(q) : nullptr;
}

/* Whether too many fragments came from this source since the queue's
 * last one. */
static bool ip_frag_too_far(struct ipq *qp)
{
	struct inet_peer *peer = qp->peer;
	unsigned int max = qp->q.fqdir->max_dist;
	unsigned int start, end;

	if (!peer || !max)
		return false;
	start = qp->rid;
	end = (unsigned int)atomic_inc_return(&peer->rid);
	qp->rid = end;
	return qp->q.fragments_tail && (end - start) > max;
}

static int ip_frag_reinit(struct ipq *qp)
{
	unsigned int sum_truesize;

	if (!mod_timer(&qp->q.timer, jiffies + qp->q.fqdir->timeout)) {
		/* The timer was firing: it now holds a reference again. */
		refcount_inc(&qp->q.refcnt);
		return -ETIMEDOUT;
	}
	sum_truesize = inet_frag_rbtree_purge(&qp->q.rb_fragments, SKB_DROP_REASON_FRAG_TOO_FAR);
	sub_frag_mem_limit(qp->q.fqdir, sum_truesize);

	qp->q.flags = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.rb_fragments = RB_ROOT;
	qp->q.fragments_tail = nullptr;
	qp->q.last_run_head = nullptr;
	qp->iif = 0;
	qp->ecn = 0;
	return 0;
}

static bool ip_frag_coalesce_ok(const struct ipq *qp) { return qp->q.key.v4.user == IP_DEFRAG_LOCAL_DELIVER; }

/* Builds the datagram around skb, the fragment that completed it.
 * Caller holds the queue lock. */
static int ip_frag_reasm(struct ipq *qp, struct sk_buff *skb, struct sk_buff *prev_tail, struct net_device *dev,
			 int *refs)
{
	struct net *net = qp->q.fqdir->net;
	struct iphdr *iph;
	void *reasm_data;
	unsigned int len;
	int err;
	u8 ecn;

	ipq_kill(qp, refs);

	ecn = ip_frag_ecn_table[qp->ecn];
	if (unlikely(ecn == 0xff)) {
		err = -EINVAL;
		goto out_fail;
	}

	reasm_data = inet_frag_reasm_prepare(&qp->q, skb, prev_tail);
	if (!reasm_data)
		goto out_nomem;

	len = ip_hdrlen(skb) + qp->q.len;
	err = -E2BIG;
	if (len > 65535)
		goto out_oversize;

	inet_frag_reasm_finish(&qp->q, skb, reasm_data, ip_frag_coalesce_ok(qp));

	skb->dev = dev;
	IPCB(skb)->frag_max_size = max(qp->max_df_size, qp->q.max_size);

	iph = ip_hdr(skb);
	iph->tot_len = htons(len);
	iph->tos |= ecn;

	/* The largest fragment carried DF: forwarding must not cut the
	 * datagram into pieces larger than it was sent in. */
	if (qp->max_df_size == qp->q.max_size) {
		IPCB(skb)->flags |= IPSKB_FRAG_PMTU;
		iph->frag_off = htons(IP_DF);
	} else {
		iph->frag_off = 0;
	}
	ip_send_check(iph);

	__IP_INC_STATS(net, IPSTATS_MIB_REASMOKS);
	qp->q.rb_fragments = RB_ROOT;
	qp->q.fragments_tail = nullptr;
	qp->q.last_run_head = nullptr;
	return 0;

out_nomem:
	if (net_ratelimit())
		pr_debug("IPv4: queue_glue: no memory for gluing queue %p\n", qp);
	err = -ENOMEM;
	goto out_fail;
out_oversize:
	if (net_ratelimit())
		pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->q.key.v4.saddr);
out_fail:
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	return err;
}

/* Adds skb to the queue. Caller holds the queue lock. */
static int ip_frag_queue(struct ipq *qp, struct sk_buff *skb, int *refs)
{
	struct net *net = qp->q.fqdir->net;
	int ihl, end, flags, offset;
	struct sk_buff *prev_tail;
	struct net_device *dev;
	unsigned int fragsize;
	int err = -ENOENT;
	u8 ecn;

	if (qp->q.flags & INET_FRAG_COMPLETE) {
		kfree_skb_reason(skb, SKB_DROP_REASON_DUP_FRAG);
		return err;
	}

	if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp))) {
		__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
		err = ip_frag_reinit(qp);
		if (unlikely(err)) {
			ipq_kill(qp, refs);
			kfree_skb(skb);
			return err;
		}
	}

	ecn = ip4_frag_ecn(ip_hdr(skb)->tos);
	offset = ntohs(ip_hdr(skb)->frag_off);
	flags = offset & ~IP_OFFSET;
	offset &= IP_OFFSET;
	offset <<= 3;
	ihl = ip_hdrlen(skb);

	end = offset + (int)skb->len - skb_network_offset(skb) - ihl;
	err = -EINVAL;

	const bool last = !(flags & IP_MF);
	/* A fragment but the last is cut to whole 8-byte units. */
	if (!last && (end & 7)) {
		end &= ~7;
		if (skb->ip_summed != CHECKSUM_UNNECESSARY)
			skb->ip_summed = CHECKSUM_NONE;
	}
	if (!inet_frag_note_end(&qp->q, end, last) || end == offset)
		goto discard_qp;

	err = inet_frag_queue_cut_insert(&qp->q, skb, (unsigned int)(skb_network_offset(skb) + ihl), offset, end, &dev,
					 &prev_tail);
	if (err < 0)
		goto discard_qp;
	if (err)
		goto insert_error;

	if (dev)
		qp->iif = dev->ifindex;

	inet_frag_note_queued(&qp->q, skb);
	qp->ecn |= ecn;
	if (offset == 0)
		qp->q.flags |= INET_FRAG_FIRST_IN;

	fragsize = skb->len + ihl;
	if (fragsize > qp->q.max_size)
		qp->q.max_size = (u16)fragsize;
	if ((ip_hdr(skb)->frag_off & htons(IP_DF)) && fragsize > qp->max_df_size)
		qp->max_df_size = (u16)fragsize;

	if (inet_frag_all_in(&qp->q)) {
		/* Morphing the head must not release this buffer's route. */
		unsigned long orefdst = skb->_skb_refdst;

		skb->_skb_refdst = 0UL;
		err = ip_frag_reasm(qp, skb, prev_tail, dev, refs);
		skb->_skb_refdst = orefdst;
		if (err)
			inet_frag_kill(&qp->q, refs);
		return err;
	}

	skb_dst_drop(skb);
	skb_orphan(skb);
	return -EINPROGRESS;

insert_error:
	if (err == IPFRAG_DUP) {
		kfree_skb_reason(skb, SKB_DROP_REASON_DUP_FRAG);
		return -EINVAL;
	}
	err = -EINVAL;
	__IP_INC_STATS(net, IPSTATS_MIB_REASM_OVERLAPS);
discard_qp:
	inet_frag_kill(&qp->q, refs);
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return err;
}

extern "C" {

int ip_defrag(struct net *net, struct sk_buff *skb, u32 user)
{
	struct net_device *dev = skb->dev ? skb->dev : skb_dst(skb)->dev;
	struct ipq *qp;
	int vif;

	__IP_INC_STATS(net, IPSTATS_MIB_REASMREQDS);

	rcu_read_lock();
	vif = l3mdev_master_ifindex_rcu(dev);
	qp = ip_find(net, ip_hdr(skb), user, vif);
	if (qp) {
		int ret, refs = 0;

		spin_lock(&qp->q.lock);
		ret = ip_frag_queue(qp, skb, &refs);
		spin_unlock(&qp->q.lock);
		rcu_read_unlock();
		ipq_put(qp, refs);
		return ret;
	}
	rcu_read_unlock();

	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -ENOMEM;
}

struct sk_buff *ip_check_defrag(struct net *net, struct sk_buff *skb, u32 user)
{
	struct iphdr iph;
	int netoff;
	u32 len;

	if (skb->protocol != htons(ETH_P_IP))
		return skb;

	netoff = skb_network_offset(skb);
	if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
		return skb;
	if (iph.ihl < 5 || iph.version != 4)
		return skb;
	len = ntohs(iph.tot_len);
	if (skb->len < netoff + len || len < (iph.ihl * 4u))
		return skb;

	if (ip_is_fragment(&iph)) {
		skb = skb_share_check(skb, GFP_ATOMIC);
		if (skb) {
			if (!pskb_may_pull(skb, netoff + iph.ihl * 4)) {
				kfree_skb(skb);
				return nullptr;
			}
			if (pskb_trim_rcsum(skb, netoff + len)) {
				kfree_skb(skb);
				return nullptr;
			}
			memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
			if (ip_defrag(net, skb, user))
				return nullptr;
			skb_clear_hash(skb);
		}
	}
	return skb;
}

} // extern "C"

static struct ctl_table ip4_frags_ns_ctl_table[] = {
	{.procname = "ipfrag_high_thresh", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ipfrag_low_thresh", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ipfrag_time", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "ipfrag_max_dist", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
};

/* Read by nothing: kept for the programs that set it. */
static int ip4_frags_secret_interval_unused;

static struct ctl_table ip4_frags_ctl_table[] = {
	{.procname = "ipfrag_secret_interval", .data = &ip4_frags_secret_interval_unused, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
};

static int ip4_frags_ns_ctl_register(struct net *net)
{
	struct ctl_table *table = ip4_frags_ns_ctl_table;
	struct ctl_table_header *hdr;

	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)kmemdup(table, sizeof(ip4_frags_ns_ctl_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	table[0].data = &net->ipv4.fqdir->high_thresh;
	table[0].extra1 = &net->ipv4.fqdir->low_thresh;
	table[1].data = &net->ipv4.fqdir->low_thresh;
	table[1].extra2 = &net->ipv4.fqdir->high_thresh;
	table[2].data = &net->ipv4.fqdir->timeout;
	table[3].data = &net->ipv4.fqdir->max_dist;

	hdr = register_net_sysctl_sz(net, "net/ipv4", table, ARRAY_SIZE(ip4_frags_ns_ctl_table));
	if (!hdr) {
		if (!net_eq(net, &init_net))
			kfree(table);
		return -ENOMEM;
	}
	net->ipv4.frags_hdr = hdr;
	return 0;
}

static void ip4_frags_ns_ctl_unregister(struct net *net)
{
	const struct ctl_table *table = net->ipv4.frags_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.frags_hdr);
	if (table != ip4_frags_ns_ctl_table)
		kfree(table);
}

static int ipv4_frags_init_net(struct net *net)
{
	int res = fqdir_init(&net->ipv4.fqdir, &ip4_frags, net);

	if (res < 0)
		return res;
	/* Fragments may take 4 MiB of a namespace's memory; the lower mark
	 * only bounds the upper one in the settings. */
	net->ipv4.fqdir->high_thresh = 4 * 1024 * 1024;
	net->ipv4.fqdir->low_thresh = 3 * 1024 * 1024;
	net->ipv4.fqdir->timeout = 30 * HZ;
	/* Fragments of a datagram may be reordered by at most 64 fragments
	 * of the same source before the datagram restarts. */
	net->ipv4.fqdir->max_dist = 64;

	res = ip4_frags_ns_ctl_register(net);
	if (res < 0)
		fqdir_exit(net->ipv4.fqdir);
	return res;
}

static void ipv4_frags_pre_exit_net(struct net *net) { fqdir_pre_exit(net->ipv4.fqdir); }

static void ipv4_frags_exit_net(struct net *net)
{
	ip4_frags_ns_ctl_unregister(net);
	fqdir_exit(net->ipv4.fqdir);
}

static struct pernet_operations ip4_frags_ops = {
	.init = ipv4_frags_init_net,
	.pre_exit = ipv4_frags_pre_exit_net,
	.exit = ipv4_frags_exit_net,
};

static u32 ip4_key_hashfn(const void *data, u32 len, u32 seed)
{
	(void)len;
	return jhash2((const u32 *)data, sizeof(struct frag_v4_compare_key) / sizeof(u32), seed);
}

extern "C" void __init ipfrag_init(void)
{
	ip4_frags.constructor = ip4_frag_init;
	ip4_frags.destructor = ip4_frag_free;
	ip4_frags.qsize = IPQ_CHARGE;
	ip4_frags.frag_expire = ip_expire;
	ip4_frags.frags_cache_name = "ip4-frags";
	ip4_frags.rhash_params = {
		.key_len = sizeof(struct frag_v4_compare_key),
		.key_offset = offsetof(struct inet_frag_queue, key),
		.head_offset = offsetof(struct inet_frag_queue, node),
		.automatic_shrinking = true,
		.hashfn = ip4_key_hashfn,
	};
	if (inet_frags_init(&ip4_frags))
		panic("IP: failed to allocate ip4_frags cache\n");
	if (!register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table))
		pr_warn("IPv4: could not register the fragment settings\n");
	if (register_pernet_subsys(&ip4_frags_ops))
		pr_crit("IPv4: could not set up the fragment queues of namespaces\n");
}

/* Route information records: a route request checked and made into a
 * fib_info that every route identical apart from its prefix shares, with
 * its nexthops resolved.
 *
 * Three global hashes find records: by content (fib_info_hash, for
 * sharing), by preferred source (fib_info_laddrhash, for address removal)
 * and, per nexthop, by device (fib_info_devhash, for device events). They
 * change under fib_info_lock with bottom halves off; every writer also
 * holds rtnl_mutex. Lookups follow RCU links and test fib_dead: a record
 * and its nexthops are freed only after a grace period. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fib_metrics.h>
#include <korvu/guard.h>
#include <korvu/inetdevice.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/ip_fib.h>
#include <korvu/route.h>
#include <korvu/lwtunnel.h>
#include <korvu/netlink.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"

DEFINE_SPINLOCK(fib_info_lock);
// This table and fib_info_laddrhash share one size, a power of two, and stay null until the first
// fib_create_info that needs a new record.
static struct hlist_head *fib_info_hash;
static struct hlist_head *fib_info_laddrhash;
static unsigned int fib_info_hash_size;
static unsigned int fib_info_hash_bits;
// Linked records, not nexthops; fib_create_info doubles the tables once this reaches their size.
static unsigned int fib_info_cnt;
struct hlist_head fib_info_devhash[FIB_INFO_DEVHASH_SIZE];

extern "C" {

// Indexed by route type. A nonzero error is what a lookup hitting such a route returns, and
// fib_create_info then resolves no nexthop. The scope is the lowest value a request may carry:
// RTN_LOCAL needs RT_SCOPE_HOST (254), so a request with link scope (253) is refused.
const struct fib_prop fib_props[__RTN_MAX] = {
	[RTN_UNSPEC] = {0, RT_SCOPE_NOWHERE},
	[RTN_UNICAST] = {0, RT_SCOPE_UNIVERSE},
	[RTN_LOCAL] = {0, RT_SCOPE_HOST},
	[RTN_BROADCAST] = {0, RT_SCOPE_LINK},
	[RTN_ANYCAST] = {0, RT_SCOPE_LINK},
	[RTN_MULTICAST] = {0, RT_SCOPE_UNIVERSE},
	[RTN_BLACKHOLE] = {-EINVAL, RT_SCOPE_UNIVERSE},
	[RTN_UNREACHABLE] = {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
	[RTN_PROHIBIT] = {-EACCES, RT_SCOPE_UNIVERSE},
	[RTN_THROW] = {-EAGAIN, RT_SCOPE_UNIVERSE},
	[RTN_NAT] = {-EINVAL, RT_SCOPE_NOWHERE},
	[RTN_XRESOLVE] = {-EINVAL, RT_SCOPE_NOWHERE},
};

} // extern "C"

// Multiplicative hash that keeps the top eight bits, so the result lies in 0 to 255.
static inline u32 fib_hash8(u32 v) { return (v * 0x61C88647U) >> 24; }

// Mixes in the namespace because the same ifindex can exist in several. Users of a bucket must
// still compare the device itself.
struct hlist_head *fib_info_devhash_bucket(const struct net_device *dev)
{
	u32 val = net_hash_mix(dev_net(dev)) ^ (u32)dev->ifindex;

	return &fib_info_devhash[fib_hash8(val)];
}

// Folds higher bits into the slot number. With 16 slots the mask is 15, and 0x80 gives 0x80 ^ 0x01
// = 0x81, so slot 1 instead of 0. The table must exist: a size of 0 would make the mask all ones.
static unsigned int fib_info_hashfn_result(u32 val)
{
	unsigned int mask = fib_info_hash_size - 1;

	return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

// The part of the hash that can be computed from a request as well as from a record;
// fib_find_info_nh and fib_info_hashfn must feed it the same way.
static unsigned int fib_info_hashfn_1(int init_val, u8 protocol, u8 scope, u32 prefsrc, u32 priority)
{
	unsigned int val = init_val;

	val ^= (protocol << 8) | scope;
	val ^= prefsrc;
	val ^= priority;
	return val;
}

// The nexthop devices are part of the hash, so it must be taken after fib_check_nh has settled
// fib_nh_oif, and the hashed fields must not change while the record is linked. Gateways and
// metrics are left out; fib_find_info compares those.
static unsigned int fib_info_hashfn(struct fib_info *fi)
{
	unsigned int val = fib_info_hashfn_1(fi->fib_nhs, fi->fib_protocol, fi->fib_scope, (__force u32)fi->fib_prefsrc,
					     fi->fib_priority);

	if (fi->nh) {
		// With a nexthop object and fib_nhs 0 this equals the hash in fib_find_info_nh, which
		// starts from the hashed id instead: XOR does not care about order.
		val ^= fib_hash8(fi->nh->id);
	} else {
		for (int i = 0; i < fi->fib_nhs; i++)
			val ^= fib_hash8((u32)fi->fib_nh[i].fib_nh_oif);
	}
	return fib_info_hashfn_result(val);
}

// Takes the slot from the top bits of the product: with 16 slots fib_info_hash_bits is 4 and the
// shift by 28 leaves 0 to 15. The bits must be nonzero, as a shift by 32 is undefined.
static struct hlist_head *fib_info_laddrhash_bucket(const struct net *net, __be32 val)
{
	u32 slot = (((__force u32)val ^ net_hash_mix(net)) * 0x61C88647U) >> (32 - fib_info_hash_bits);

	return &fib_info_laddrhash[slot];
}

// Entry point for code outside this file, which may ask before any record has made the tables;
// nullptr then means there is nothing to walk.
struct hlist_head *fib_info_laddr_bucket(const struct net *net, __be32 local)
{
	if (!fib_info_laddrhash)
		return nullptr;
	return fib_info_laddrhash_bucket(net, local);
}

/* Releases the cached route entries of one slot; a route entry starts
 * with its destination entry. */
static void rt_fibinfo_free(struct rtable __rcu **rtp)
{
	struct dst_entry *dst = (struct dst_entry *)rcu_dereference_protected(*rtp, 1);

	if (!dst)
		return;
	dst_dev_put(dst);
	dst_release_immediate(dst);
}

extern "C" {

// Gives back what the nexthop owns: device reference, encapsulation state, cached routes and
// exceptions. Pointers are cleared as they go. It also has to cope with a half-built nexthop,
// since fib_create_info frees failed records through the same path, hence the test on the per-CPU
// array.
void fib_nh_common_release(struct fib_nh_common *nhc)
{
	dev_put(nhc->nhc_dev);
	nhc->nhc_dev = nullptr;
	lwtstate_put(nhc->nhc_lwtstate);
	nhc->nhc_lwtstate = nullptr;
	if (nhc->nhc_pcpu_rth_output) {
		unsigned int cpu;

		// Goes over possible rather than online CPUs, because a CPU now offline may have left a
		// cached route in its slot.
		for_each_possible_cpu(cpu)
			rt_fibinfo_free(per_cpu_ptr(nhc->nhc_pcpu_rth_output, cpu));
		free_percpu(nhc->nhc_pcpu_rth_output);
		nhc->nhc_pcpu_rth_output = nullptr;
	}
	rt_fibinfo_free(&nhc->nhc_rth_input);
	free_nh_exceptions(nhc);
}

void fib_nh_release(struct net *net, struct fib_nh *fib_nh)
{
	// Pairs with the increment in fib_nh_init, which likewise counts only a nonzero realm.
	if (fib_nh->nh_tclassid)
		net->ipv4.fib_num_tclassid_users--;
	fib_nh_common_release(&fib_nh->nh_common);
}

} // extern "C"

// Last step of a record's life, run once the grace period is over. A record holds either one
// reference on a shared nexthop object or its own array of nexthops, never both to be released.
static void free_fib_info_rcu(struct rcu_head *head)
{
	struct fib_info *fi = container_of(head, struct fib_info, rcu);

	if (fi->nh) {
		nexthop_put(fi->nh);
	} else {
		for (int i = 0; i < fi->fib_nhs; i++)
			fib_nh_release(fi->fib_net, &fi->fib_nh[i]);
	}
	ip_fib_metrics_put(fi->fib_metrics);
	kfree(fi);
}

extern "C" {

// Frees through RCU, so readers that still see the record can finish. The caller must have set
// fib_dead first; a record still alive is reported and left alone.
void free_fib_info(struct fib_info *fi)
{
	if (fi->fib_dead == 0) {
		pr_warn("Freeing alive fib_info %p\n", fi);
		return;
	}
	call_rcu(&fi->rcu, free_fib_info_rcu);
}

// Drops one route's hold on a record. The last one unlinks it from every hash under the lock,
// marks it dead and then drops the client reference that fib_create_info set up. Lookups holding
// their own client reference keep the memory until they put it. A null fi is accepted and does
// nothing.
void fib_release_info(struct fib_info *fi)
{
	{
		Guard<spinlock_t, Bh> g(&fib_info_lock);
		if (fi && refcount_dec_and_test(&fi->fib_treeref)) {
			hlist_del(&fi->fib_hash);
			fib_info_cnt--;
			// Mirrors the linking in fib_create_info: a record without a preferred source was
			// never put in that hash.
			if (fi->fib_prefsrc)
				hlist_del(&fi->fib_lhash);
			if (fi->nh) {
				list_del(&fi->nh_list);
			} else {
				for (int i = 0; i < fi->fib_nhs; i++) {
					struct fib_nh *nh = &fi->fib_nh[i];

					// Nexthops without a device, such as that of a blackhole route, were never
					// hashed by device.
					if (!nh->fib_nh_dev)
						continue;
					hlist_del(&nh->nh_hash);
				}
			}
			// Set before the lock is released, and before the put below, because free_fib_info
			// refuses a record that is not dead.
			WRITE_ONCE(fi->fib_dead, 1);
		} else {
			return;
		}
	}
	fib_info_put(fi);
}

int ipv6_addr_cmp(const struct in6_addr *a1, const struct in6_addr *a2) { return memcmp(a1, a2, sizeof(*a1)); }

} // extern "C"

// True when the nexthops differ. They are compared by position, so the same set in another order
// counts as different. Both records must have the same fib_nhs, which fib_find_info checks first.
static bool nh_comp(struct fib_info *fi, struct fib_info *ofi)
{
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		struct fib_nh *onh = &ofi->fib_nh[i];

		if (nh->fib_nh_oif != onh->fib_nh_oif || nh->fib_nh_gw_family != onh->fib_nh_gw_family ||
		    nh->fib_nh_scope != onh->fib_nh_scope || nh->fib_nh_weight != onh->fib_nh_weight ||
		    nh->nh_tclassid != onh->nh_tclassid ||
		    lwtunnel_cmp_encap(nh->fib_nh_lws, onh->fib_nh_lws) ||
		    ((nh->fib_nh_flags ^ onh->fib_nh_flags) & ~RTNH_COMPARE_MASK))
			return true;
		if (nh->fib_nh_gw_family == AF_INET && nh->fib_nh_gw4 != onh->fib_nh_gw4)
			return true;
		if (nh->fib_nh_gw_family == AF_INET6 && ipv6_addr_cmp(&nh->fib_nh_gw6, &onh->fib_nh_gw6))
			return true;
	}
	return false;
}

// Looks for a record to share straight from the request, before one is allocated. It applies to
// requests naming a nexthop object and carrying no metrics, which is the condition fib_create_info
// tests before the call.
static struct fib_info *fib_find_info_nh(struct net *net, const struct fib_config *cfg)
{
	if (!fib_info_hash_size)
		return nullptr;
	unsigned int hash = fib_info_hashfn_1(fib_hash8(cfg->fc_nh_id), cfg->fc_protocol, cfg->fc_scope,
					      (__force u32)cfg->fc_prefsrc, cfg->fc_priority);
	hash = fib_info_hashfn_result(hash);
	struct fib_info *fi;

	hlist_for_each_entry(fi, &fib_info_hash[hash], fib_hash) {
		if (!net_eq(fi->fib_net, net))
			continue;
		if (!fi->nh || fi->nh->id != cfg->fc_nh_id)
			continue;
		if (cfg->fc_protocol == fi->fib_protocol && cfg->fc_scope == fi->fib_scope &&
		    cfg->fc_prefsrc == fi->fib_prefsrc && cfg->fc_priority == fi->fib_priority &&
		    cfg->fc_type == fi->fib_type && cfg->fc_table == fi->fib_tb_id &&
		    !((cfg->fc_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK))
			return fi;
	}
	return nullptr;
}

// Finds a linked record equal to the finished but unlinked nfi. The hash table must already exist.
// The cheap tests come first, and the nexthop arrays are compared just when neither record uses a
// nexthop object.
static struct fib_info *fib_find_info(struct fib_info *nfi)
{
	unsigned int hash = fib_info_hashfn(nfi);
	struct fib_info *fi;

	hlist_for_each_entry(fi, &fib_info_hash[hash], fib_hash) {
		if (!net_eq(fi->fib_net, nfi->fib_net))
			continue;
		if (fi->fib_nhs != nfi->fib_nhs)
			continue;
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
		    nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
		    nfi->fib_type == fi->fib_type && nfi->fib_tb_id == fi->fib_tb_id &&
		    memcmp(nfi->fib_metrics->metrics, fi->fib_metrics->metrics, sizeof(u32) * RTAX_MAX) == 0 &&
		    !((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) &&
		    nfi->nh == fi->nh && (nfi->nh || !nh_comp(fi, nfi)))
			return fi;
	}
	return nullptr;
}

/* Entries of a multipath array; -EINVAL for an empty or untidy one. */
static int fib_count_nexthops(struct rtnexthop *rtnh, int remaining, struct netlink_ext_ack *extack)
{
	// Zero stands for both an empty array and one with trailing bytes; fib_create_info turns it
	// into -EINVAL. Two 8-byte entries in 20 bytes leave 4 over, so the result is 0 and not 2.
	int nhs = 0;

	while (remaining >= (int)sizeof(*rtnh) && RTNH_OK(rtnh, remaining)) {
		nhs++;
		int step = RTNH_ALIGN(rtnh->rtnh_len);
		remaining -= step;
		rtnh = RTNH_NEXT(rtnh);
	}
	// Alignment of the last entry may take remaining below zero, which is fine; only a positive
	// rest is leftover data.
	if (remaining > 0) {
		NL_SET_ERR_MSG(extack, "Invalid nexthop configuration - extra data after nexthops");
		nhs = 0;
	}
	return nhs;
}

static int rtnh_attrlen(const struct rtnexthop *rtnh) { return rtnh->rtnh_len - RTNH_LENGTH(0); }

static struct nlattr *rtnh_attrs(struct rtnexthop *rtnh) { return (struct nlattr *)RTNH_DATA(rtnh); }

extern "C" {

/* Decodes RTA_VIA into a gateway family and address. */
int fib_gw_from_via(struct fib_config *cfg, struct nlattr *nla, struct netlink_ext_ack *extack)
{
	// Length of the address alone, after the family field. It is signed so that an attribute too
	// short for the header comes out negative.
	int alen = nla_len(nla) - (int)offsetof(struct rtvia, rtvia_addr);
	struct rtvia *via;

	if (alen < 0) {
		NL_SET_ERR_MSG(extack, "Invalid attribute length for RTA_VIA");
		return -EINVAL;
	}
	via = (struct rtvia *)nla_data(nla);
	switch (via->rtvia_family) {
	case AF_INET:
		// The length must fit the family exactly, because the memcpy below reads that many bytes.
		if (alen != (int)sizeof(__be32)) {
			NL_SET_ERR_MSG(extack, "Invalid IPv4 address in RTA_VIA");
			return -EINVAL;
		}
		cfg->fc_gw_family = AF_INET;
		memcpy(&cfg->fc_gw4, via->rtvia_addr, sizeof(__be32));
		break;
	case AF_INET6:
		if (alen != (int)sizeof(struct in6_addr)) {
			NL_SET_ERR_MSG(extack, "Invalid IPv6 address in RTA_VIA");
			return -EINVAL;
		}
		cfg->fc_gw_family = AF_INET6;
		memcpy(&cfg->fc_gw6, via->rtvia_addr, sizeof(cfg->fc_gw6));
		break;
	default:
		NL_SET_ERR_MSG(extack, "Unsupported address family in RTA_VIA");
		return -EINVAL;
	}
	return 0;
}

} // extern "C"

// Bits for the which result of fib_rtnh_gw_flow. They record that an attribute was present even if
// its value is zero, which cfg alone cannot show.
enum { RTNH_HAS_GATEWAY = 1, RTNH_HAS_VIA = 2, RTNH_HAS_FLOW = 4 };

/* The gateway (RTA_GATEWAY or RTA_VIA) and realm of one multipath entry,
 * into cfg; *which says which of them the entry carries. */
static int fib_rtnh_gw_flow(struct rtnexthop *rtnh, struct fib_config *cfg, unsigned int *which,
			    struct netlink_ext_ack *extack)
{
	// Signed, so that an entry with no attributes after its header ends here with which still 0.
	int attrlen = rtnh_attrlen(rtnh);
	struct nlattr *attrs, *nla, *nlav;

	*which = 0;
	if (attrlen <= 0)
		return 0;
	attrs = rtnh_attrs(rtnh);
	nla = nla_find(attrs, attrlen, RTA_GATEWAY);
	nlav = nla_find(attrs, attrlen, RTA_VIA);
	if (nla && nlav) {
		NL_SET_ERR_MSG(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
		return -EINVAL;
	}
	if (nla) {
		if (nla_len(nla) < (int)sizeof(__be32)) {
			NL_SET_ERR_MSG(extack, "Invalid IPv4 address in RTA_GATEWAY");
			return -EINVAL;
		}
		cfg->fc_gw4 = nla_get_in_addr(nla);
		if (cfg->fc_gw4)
			cfg->fc_gw_family = AF_INET;
		*which |= RTNH_HAS_GATEWAY;
	} else if (nlav) {
		int err = fib_gw_from_via(cfg, nlav, extack);

		if (err)
			return err;
		*which |= RTNH_HAS_VIA;
	}
	nla = nla_find(attrs, attrlen, RTA_FLOW);
	if (nla) {
		if (nla_len(nla) < (int)sizeof(u32)) {
			NL_SET_ERR_MSG(extack, "Invalid RTA_FLOW");
			return -EINVAL;
		}
		cfg->fc_flow = nla_get_u32(nla);
		*which |= RTNH_HAS_FLOW;
	}
	return 0;
}

extern "C" {

// Sets up the parts of a nexthop that need allocation. nhc_family must be set beforehand, since it
// is passed on to the tunnel builder. On failure the per-CPU array is freed and its pointer
// cleared, so a later fib_nh_common_release does not free it twice.
int fib_nh_common_init(struct net *net, struct fib_nh_common *nhc, struct nlattr *encap, u16 encap_type, void *cfg,
		       gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	int err;

	nhc->nhc_pcpu_rth_output = (struct rtable __rcu * __percpu *)__alloc_percpu_gfp(sizeof(struct rtable *),
											  alignof(struct rtable *), gfp_flags);
	if (!nhc->nhc_pcpu_rth_output)
		return -ENOMEM;
	if (encap) {
		struct lwtunnel_state *lwtstate;

		// Attributes of an encapsulation cannot be read without knowing its type.
		if (encap_type == LWTUNNEL_ENCAP_NONE) {
			NL_SET_ERR_MSG(extack, "LWT encap type not specified");
			err = -EINVAL;
			goto lwt_failure;
		}
		err = lwtunnel_build_state(net, encap_type, encap, nhc->nhc_family, cfg, &lwtstate, extack);
		if (err)
			goto lwt_failure;
		nhc->nhc_lwtstate = lwtstate_get(lwtstate);
	}
	return 0;

lwt_failure:
	free_percpu(nhc->nhc_pcpu_rth_output);
	nhc->nhc_pcpu_rth_output = nullptr;
	return err;
}

// Copies one nexthop's request into nh without resolving it: device pointer and scope are filled
// later by fib_check_nh. nh must start zeroed, as fields for an absent gateway are not written.
int fib_nh_init(struct net *net, struct fib_nh *nh, struct fib_config *cfg, int nh_weight,
		struct netlink_ext_ack *extack)
{
	int err;

	nh->fib_nh_family = AF_INET;
	err = fib_nh_common_init(net, &nh->nh_common, cfg->fc_encap, cfg->fc_encap_type, cfg, GFP_KERNEL, extack);
	if (err)
		return err;
	nh->fib_nh_oif = cfg->fc_oif;
	nh->fib_nh_gw_family = cfg->fc_gw_family;
	if (cfg->fc_gw_family == AF_INET)
		nh->fib_nh_gw4 = cfg->fc_gw4;
	else if (cfg->fc_gw_family == AF_INET6)
		nh->fib_nh_gw6 = cfg->fc_gw6;
	// The low eight bits are the nexthop's own flags; the higher ones belong to the route.
	nh->fib_nh_flags = cfg->fc_flags & 0xFF;
	nh->nh_tclassid = cfg->fc_flow;
	// Counted after the last step that can fail and together with nh_tclassid, which
	// fib_nh_release uses to decide whether to count down.
	if (nh->nh_tclassid)
		net->ipv4.fib_num_tclassid_users++;
	nh->fib_nh_weight = nh_weight;
	return 0;
}

// Fills the nexthops of fi from a multipath array whose entries were counted by
// fib_count_nexthops. Each entry is turned into a small request of its own for fib_nh_init.
// Entries set up before an error stay in fi, and the caller releases them by freeing the record.
int fib_get_nhs(struct fib_info *fi, struct rtnexthop *rtnh, int remaining, struct fib_config *cfg,
		struct netlink_ext_ack *extack)
{
	struct net *net = fi->fib_net;
	struct fib_config fib_cfg;
	int ret;

	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		unsigned int which;
		int attrlen;

		// Cleared for every entry, so that a gateway or realm from the previous one does not carry
		// over.
		memset(&fib_cfg, 0, sizeof(fib_cfg));
		if (remaining < (int)sizeof(*rtnh) || !RTNH_OK(rtnh, remaining)) {
			NL_SET_ERR_MSG(extack, "Invalid nexthop configuration - extra data after nexthop");
			return -EINVAL;
		}
		if (rtnh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
			NL_SET_ERR_MSG(extack, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN");
			return -EINVAL;
		}
		// Route flags come from the request and the low byte from the entry, so each nexthop can
		// have its own, for instance onlink.
		fib_cfg.fc_flags = (cfg->fc_flags & ~0xFFU) | rtnh->rtnh_flags;
		fib_cfg.fc_oif = rtnh->rtnh_ifindex;

		ret = fib_rtnh_gw_flow(rtnh, &fib_cfg, &which, extack);
		if (ret)
			return ret;
		attrlen = rtnh_attrlen(rtnh);
		if (attrlen > 0) {
			struct nlattr *attrs = rtnh_attrs(rtnh);
			struct nlattr *nla;

			fib_cfg.fc_encap = nla_find(attrs, attrlen, RTA_ENCAP);
			nla = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
			if (nla)
				fib_cfg.fc_encap_type = nla_get_u16(nla);
		}

		// The wire format holds the weight less one: rtnh_hops 0 is weight 1 and 255 is weight
		// 256.
		ret = fib_nh_init(net, nh, &fib_cfg, rtnh->rtnh_hops + 1, extack);
		if (ret)
			return ret;
		remaining -= RTNH_ALIGN(rtnh->rtnh_len);
		rtnh = RTNH_NEXT(rtnh);
	}

	// A request may give device, gateway and realm outside the array too; they then have to agree
	// with the first entry.
	struct fib_nh *nh = &fi->fib_nh[0];

	if (cfg->fc_oif && nh->fib_nh_oif != cfg->fc_oif) {
		NL_SET_ERR_MSG(extack, "Nexthop device index does not match RTA_OIF");
		return -EINVAL;
	}
	if (cfg->fc_gw_family) {
		if (cfg->fc_gw_family != nh->fib_nh_gw_family ||
		    (cfg->fc_gw_family == AF_INET && nh->fib_nh_gw4 != cfg->fc_gw4) ||
		    (cfg->fc_gw_family == AF_INET6 && ipv6_addr_cmp(&nh->fib_nh_gw6, &cfg->fc_gw6))) {
			NL_SET_ERR_MSG(extack, "Nexthop gateway does not match RTA_GATEWAY or RTA_VIA");
			return -EINVAL;
		}
	}
	if (cfg->fc_flow && nh->nh_tclassid != cfg->fc_flow) {
		NL_SET_ERR_MSG(extack, "Nexthop class id does not match RTA_FLOW");
		return -EINVAL;
	}
	return 0;
}

} // extern "C"

/* Whether a request's encapsulation differs from a nexthop's; a request
 * that cannot be built is taken as no difference. */
static int fib_encap_match(struct net *net, u16 encap_type, struct nlattr *encap, const struct fib_nh *nh,
			   const struct fib_config *cfg, struct netlink_ext_ack *extack)
{
	// Built just for the comparison and freed again; the nexthop's own state is not touched.
	struct lwtunnel_state *lwtstate;
	int ret, result = 0;

	if (encap_type == LWTUNNEL_ENCAP_NONE)
		return 0;
	ret = lwtunnel_build_state(net, encap_type, encap, AF_INET, cfg, &lwtstate, extack);
	if (!ret) {
		result = lwtunnel_cmp_encap(lwtstate, nh->fib_nh_lws);
		lwtstate_free(lwtstate);
	}
	return result;
}

extern "C" {

// Tells whether a record fits a request, usually one to delete a route: 0 for a match, 1 for none,
// negative for a malformed array. Only what the request states is compared, so one with neither
// priority nor nexthop matches any record.
int fib_nh_match(struct net *net, struct fib_config *cfg, struct fib_info *fi, struct netlink_ext_ack *extack)
{
	struct rtnexthop *rtnh;
	int remaining;

	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;
	// A request naming a nexthop object is settled by the id alone.
	if (cfg->fc_nh_id) {
		if (fi->nh && cfg->fc_nh_id == fi->nh->id)
			return 0;
		return 1;
	}
	// The record uses a nexthop object but the request does not name it: device, gateway or
	// multipath details cannot match.
	if (fi->nh) {
		if (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_mp)
			return 1;
		return 0;
	}
	// A single device or gateway is compared with the first nexthop only.
	if (cfg->fc_oif || cfg->fc_gw_family) {
		struct fib_nh *nh = fib_info_nh(fi, 0);

		if (cfg->fc_encap) {
			if (fib_encap_match(net, cfg->fc_encap_type, cfg->fc_encap, nh, cfg, extack))
				return 1;
		}
		if (cfg->fc_flow && cfg->fc_flow != nh->nh_tclassid)
			return 1;
		if ((cfg->fc_oif && cfg->fc_oif != nh->fib_nh_oif) ||
		    (cfg->fc_gw_family && cfg->fc_gw_family != nh->fib_nh_gw_family))
			return 1;
		if (cfg->fc_gw_family == AF_INET && cfg->fc_gw4 != nh->fib_nh_gw4)
			return 1;
		if (cfg->fc_gw_family == AF_INET6 && ipv6_addr_cmp(&cfg->fc_gw6, &nh->fib_nh_gw6))
			return 1;
		return 0;
	}
	if (!cfg->fc_mp)
		return 0;

	rtnh = cfg->fc_mp;
	remaining = cfg->fc_mp_len;
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];

		// The array ran out before the record's nexthops did.
		if (remaining < (int)sizeof(*rtnh) || !RTNH_OK(rtnh, remaining))
			return -EINVAL;
		if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->fib_nh_oif)
			return 1;
		struct fib_config cfg2;
		unsigned int which;
		int err;

		memset(&cfg2, 0, sizeof(cfg2));
		err = fib_rtnh_gw_flow(rtnh, &cfg2, &which, extack);
		if (err)
			return err;
		// Tests presence rather than value, so an explicit RTA_GATEWAY of zero is still compared
		// and an entry without a gateway leaves it open.
		if (which & RTNH_HAS_GATEWAY) {
			if (nh->fib_nh_gw_family != AF_INET || cfg2.fc_gw4 != nh->fib_nh_gw4)
				return 1;
		} else if (which & RTNH_HAS_VIA) {
			switch (nh->fib_nh_gw_family) {
			case AF_INET:
				if (cfg2.fc_gw_family != AF_INET || cfg2.fc_gw4 != nh->fib_nh_gw4)
					return 1;
				break;
			case AF_INET6:
				if (cfg2.fc_gw_family != AF_INET6 || ipv6_addr_cmp(&cfg2.fc_gw6, &nh->fib_nh_gw6))
					return 1;
				break;
			}
		}
		if ((which & RTNH_HAS_FLOW) && cfg2.fc_flow != nh->nh_tclassid)
			return 1;
		remaining -= RTNH_ALIGN(rtnh->rtnh_len);
		rtnh = RTNH_NEXT(rtnh);
	}
	return 0;
}

// Checks each metric in the request against the record; metrics the request leaves out are not
// looked at, and none at all matches.
bool fib_metrics_match(struct fib_config *cfg, struct fib_info *fi)
{
	struct nlattr *nla;
	int remaining;

	if (!cfg->fc_mx)
		return true;
	nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 fi_val, val;

		// Type 0 is skipped; metric types start at 1, which is why the array is indexed with type
		// - 1.
		if (!type)
			continue;
		if (type > RTAX_MAX)
			return false;
		// Congestion control arrives as a name but is stored as a key, so the name is translated
		// before comparing.
		if (type == RTAX_CC_ALGO) {
			char tmp[TCP_CA_NAME_MAX];
			bool ecn_ca = false;

			nla_strscpy(tmp, nla, sizeof(tmp));
			val = tcp_ca_get_key_by_name(tmp, &ecn_ca);
		} else {
			if (nla_len(nla) != sizeof(u32))
				return false;
			val = nla_get_u32(nla);
		}
		fi_val = fi->fib_metrics->metrics[type - 1];
		// This bit is set internally for an algorithm that needs ECN, not by the user, so it must
		// not spoil the comparison.
		if (type == RTAX_FEATURES)
			fi_val &= ~DST_FEATURE_ECN_CA;
		if (fi_val != val)
			return false;
	}
	return true;
}

} // extern "C"

/* The device of a nexthop with an IPv4 gateway: onlink, or found by
 * looking the gateway up. Caller holds rtnl_mutex. */
static int fib_check_nh_v4_gw(struct net *net, struct fib_nh *nh, u32 table, u8 scope,
			      struct netlink_ext_ack *extack)
{
	struct net_device *dev;
	struct fib_result res;
	int err = 0;

	if (nh->fib_nh_flags & RTNH_F_ONLINK) {
		unsigned int addr_type;

		// The gateway is itself link scope, so the route must have a wider one, meaning a smaller
		// number than 253.
		if (scope >= RT_SCOPE_LINK) {
			NL_SET_ERR_MSG(extack, "Nexthop has invalid scope");
			return -EINVAL;
		}
		dev = __dev_get_by_index(net, nh->fib_nh_oif);
		if (!dev) {
			NL_SET_ERR_MSG(extack, "Nexthop device required for onlink");
			return -ENODEV;
		}
		if (!(dev->flags & IFF_UP)) {
			NL_SET_ERR_MSG(extack, "Nexthop device is not up");
			return -ENETDOWN;
		}
		// The gateway must be an ordinary unicast address as seen from this device, not a local or
		// broadcast one.
		addr_type = inet_addr_type_dev_table(net, dev, nh->fib_nh_gw4);
		if (addr_type != RTN_UNICAST) {
			NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
			return -EINVAL;
		}
		if (!netif_carrier_ok(dev))
			nh->fib_nh_flags |= RTNH_F_LINKDOWN;
		nh->fib_nh_dev = dev;
		dev_hold(dev);
		nh->fib_nh_scope = RT_SCOPE_LINK;
		return 0;
	}

	rcu_read_lock();
	{
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = nh->fib_nh_gw4;
		// The gateway must be reached by a route closer than the new one. Universe scope 0 gives
		// 1, which is raised to link scope 253; a link scope route gives 254, so just host scope
		// routes will do.
		fl4.flowi4_scope = (u8)(scope + 1);
		fl4.flowi4_oif = nh->fib_nh_oif;
		fl4.flowi4_iif = LOOPBACK_IFINDEX;
		if (fl4.flowi4_scope < RT_SCOPE_LINK)
			fl4.flowi4_scope = RT_SCOPE_LINK;

		struct fib_table *tbl = nullptr;
		if (table && table != RT_TABLE_MAIN)
			tbl = fib_get_table(net, table);
		// Link state is ignored so that a route can be added while the carrier is down; the flag
		// set further down records that.
		if (tbl)
			err = fib_table_lookup(tbl, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF);
		/* A gateway the named table does not reach may still be
		 * reachable through the rules or main. */
		if (!tbl || err)
			err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
		if (err) {
			NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
			goto out;
		}
	}
	err = -EINVAL;
	if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
		NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
		goto out;
	}
	// Takes over what the lookup found: the scope at which the gateway is reached and the device,
	// which may have been left open in the request.
	nh->fib_nh_scope = res.scope;
	nh->fib_nh_oif = res.nhc->nhc_oif;
	nh->fib_nh_dev = dev = res.nhc->nhc_dev;
	if (!dev) {
		NL_SET_ERR_MSG(extack, "No egress device for nexthop gateway");
		goto out;
	}
	// Taken inside the RCU section, before the device found by the lookup could go away. If the
	// device is down, the error path keeps this reference in nh, and freeing the record drops it.
	dev_hold(dev);
	if (!netif_carrier_ok(dev))
		nh->fib_nh_flags |= RTNH_F_LINKDOWN;
	err = (dev->flags & IFF_UP) ? 0 : -ENETDOWN;
out:
	rcu_read_unlock();
	return err;
}

/* An IPv6 gateway is resolved by IPv6 as it would resolve one of its own
 * routes; only the device it leads through is kept. */
static int fib_check_nh_v6_gw(struct net *net, struct fib_nh *nh, u32 table, struct netlink_ext_ack *extack)
{
	struct fib6_config cfg = {};
	struct fib6_nh fib6_nh = {};

	cfg.fc_table = table;
	cfg.fc_gateway = nh->fib_nh_gw6;
	cfg.fc_ifindex = nh->fib_nh_oif;
	cfg.fc_flags = nh->fib_nh_flags | RTF_GATEWAY;
	const int err = ipv6_stub->fib6_nh_init(net, &fib6_nh, &cfg, GFP_KERNEL, extack);
	if (err)
		return err;
	nh->fib_nh_dev = fib6_nh.fib_nh_dev;
	// The temporary IPv6 nexthop has its own hold on the device, given up by the release below, so
	// ours has to be taken first.
	dev_hold(nh->fib_nh_dev);
	nh->fib_nh_oif = nh->fib_nh_dev->ifindex;
	nh->fib_nh_scope = RT_SCOPE_LINK;
	ipv6_stub->fib6_nh_release(&fib6_nh);
	return 0;
}

// Resolves a nexthop that is directly on a device. The device needs IPv4 configuration (an
// in_device) and must be up. Its scope becomes host, because no further hop lies between it and
// the destination.
static int fib_check_nh_nongw(struct net *net, struct fib_nh *nh, struct netlink_ext_ack *extack)
{
	struct in_device *in_dev;
	int err;

	if (nh->fib_nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
		NL_SET_ERR_MSG(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
		return -EINVAL;
	}
	rcu_read_lock();
	err = -ENODEV;
	in_dev = inetdev_by_index(net, nh->fib_nh_oif);
	if (!in_dev)
		goto out;
	err = -ENETDOWN;
	if (!(in_dev->dev->flags & IFF_UP)) {
		NL_SET_ERR_MSG(extack, "Device for nexthop is not up");
		goto out;
	}
	nh->fib_nh_dev = in_dev->dev;
	dev_hold(nh->fib_nh_dev);
	nh->fib_nh_scope = RT_SCOPE_HOST;
	if (!netif_carrier_ok(nh->fib_nh_dev))
		nh->fib_nh_flags |= RTNH_F_LINKDOWN;
	err = 0;
out:
	rcu_read_unlock();
	return err;
}

extern "C" {

// Fills in device, index and scope of one nexthop. On success fib_nh_dev carries a reference,
// which fib_nh_common_release drops. Caller holds rtnl_mutex.
int fib_check_nh(struct net *net, struct fib_nh *nh, u32 table, u8 scope, struct netlink_ext_ack *extack)
{
	if (nh->fib_nh_gw_family == AF_INET)
		return fib_check_nh_v4_gw(net, nh, table, scope, extack);
	if (nh->fib_nh_gw_family == AF_INET6)
		return fib_check_nh_v6_gw(net, nh, table, extack);
	return fib_check_nh_nongw(net, nh, extack);
}

// Picks the source address for a nexthop and caches it with the current address generation. A
// nexthop not embedded in an IPv4 fib_nh has nowhere to cache it, so it is chosen afresh on each
// call.
__be32 fib_info_update_nhc_saddr(struct net *net, struct fib_nh_common *nhc, unsigned char scope)
{
	struct fib_nh *nh;
	__be32 saddr;

	if (nhc->nhc_family != AF_INET)
		return inet_select_addr(nhc->nhc_dev, 0, scope);
	nh = container_of(nhc, struct fib_nh, nh_common);
	saddr = inet_select_addr(nh->fib_nh_dev, nh->fib_nh_gw4, scope);
	WRITE_ONCE(nh->nh_saddr, saddr);
	WRITE_ONCE(nh->nh_saddr_genid, atomic_read(&net->ipv4.dev_addr_genid));
	return saddr;
}

// Tries the route's preferred source, then the cached address, then a new selection. The cache
// counts as current while its generation equals dev_addr_genid, so raising that counter makes all
// cached addresses stale at once.
__be32 fib_result_prefsrc(struct net *net, struct fib_result *res)
{
	struct fib_nh_common *nhc = res->nhc;

	if (res->fi->fib_prefsrc)
		return res->fi->fib_prefsrc;
	if (nhc->nhc_family == AF_INET) {
		struct fib_nh *nh = container_of(nhc, struct fib_nh, nh_common);

		if (READ_ONCE(nh->nh_saddr_genid) == atomic_read(&net->ipv4.dev_addr_genid))
			return READ_ONCE(nh->nh_saddr);
	}
	return fib_info_update_nhc_saddr(net, nhc, res->fi->fib_scope);
}

} // extern "C"

// A preferred source must be a local address. A local route whose destination is that same address
// is let through unasked, since the address is not in the table until this route is added.
static bool fib_valid_prefsrc(struct fib_config *cfg, __be32 fib_prefsrc)
{
	if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fib_prefsrc != cfg->fc_dst) {
		u32 tb_id = cfg->fc_table;
		unsigned int rc;

		// Local addresses of the main table's routes are kept in the local table. Any other table
		// is asked first, with local as the second choice.
		if (tb_id == RT_TABLE_MAIN)
			tb_id = RT_TABLE_LOCAL;
		rc = inet_addr_type_table(cfg->fc_nlinfo.nl_net, fib_prefsrc, tb_id);
		if (rc != RTN_LOCAL && tb_id != RT_TABLE_LOCAL)
			rc = inet_addr_type_table(cfg->fc_nlinfo.nl_net, fib_prefsrc, RT_TABLE_LOCAL);
		if (rc != RTN_LOCAL)
			return false;
	}
	return true;
}

/* Doubles the hashes (16 the first time); a failed allocation keeps the
 * old ones. */
static void fib_info_hash_grow(void)
{
	// Sizes run 16, 32, 64 and so on; the masks and the bit count rely on a power of two.
	unsigned int new_size = fib_info_hash_size ? fib_info_hash_size << 1 : 16;
	size_t bytes = new_size * sizeof(struct hlist_head);
	auto *new_info_hash = (struct hlist_head *)kvzalloc(bytes, GFP_KERNEL);
	auto *new_laddrhash = (struct hlist_head *)kvzalloc(bytes, GFP_KERNEL);

	// One of the two may have succeeded, so both are freed. Longer chains are the only cost,
	// except the first time, when fib_create_info finds the size still 0 and gives up.
	if (!new_info_hash || !new_laddrhash) {
		kvfree(new_info_hash);
		kvfree(new_laddrhash);
		return;
	}

	struct hlist_head *old_info_hash, *old_laddrhash;
	unsigned int old_size;
	{
		Guard<spinlock_t, Bh> g(&fib_info_lock);
		old_info_hash = fib_info_hash;
		old_laddrhash = fib_info_laddrhash;
		old_size = fib_info_hash_size;

		// The new tables and sizes are set before the loop because the hash functions used in it
		// read these globals.
		fib_info_hash = new_info_hash;
		fib_info_laddrhash = new_laddrhash;
		fib_info_hash_size = new_size;
		fib_info_hash_bits = __builtin_ctz(new_size);

		for (unsigned int i = 0; i < old_size; i++) {
			struct hlist_node *n;
			struct fib_info *fi;

			// The safe form is needed: adding the record to its new chain overwrites the link the
			// walk would follow. On the first call old_size is 0 and nothing is moved.
			hlist_for_each_entry_safe(fi, n, &old_info_hash[i], fib_hash)
				hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
			hlist_for_each_entry_safe(fi, n, &old_laddrhash[i], fib_lhash)
				hlist_add_head(&fi->fib_lhash, fib_info_laddrhash_bucket(fi->fib_net, fi->fib_prefsrc));
		}
	}
	kvfree(old_info_hash);
	kvfree(old_laddrhash);
}

unsigned int fib_info_hash_size_now(void) { return fib_info_hash_size; }
unsigned int fib_info_count_now(void) { return fib_info_cnt; }

extern "C" {

// Returns a record with one tree reference for the caller, shared if an equal one exists, or an
// ERR_PTR. The request is checked, copied into a new record and its nexthops resolved, and only
// then is an equal record searched for, because resolving can change device and flags. Caller
// holds rtnl_mutex, so nothing can link a twin between search and insertion.
struct fib_info *fib_create_info(struct fib_config *cfg, struct netlink_ext_ack *extack)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct fib_info *fi = nullptr;
	struct nexthop *nh = nullptr;
	struct fib_info *ofi;
	int nhs = 1;
	int err = -EINVAL;

	// Must come first, as the type indexes fib_props below.
	if (cfg->fc_type > RTN_MAX)
		goto err_inval;

	if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
		NL_SET_ERR_MSG(extack, "Invalid scope");
		goto err_inval;
	}
	if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
		NL_SET_ERR_MSG(extack, "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
		goto err_inval;
	}

	if (cfg->fc_nh_id) {
		if (!cfg->fc_mx) {
			fi = fib_find_info_nh(net, cfg);
			if (fi) {
				refcount_inc(&fi->fib_treeref);
				return fi;
			}
		}
		nh = nexthop_find_by_id(net, cfg->fc_nh_id);
		if (!nh) {
			NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
			goto err_inval;
		}
		// The nexthops live in the shared object, so the record needs no array of its own.
		nhs = 0;
	}

	if (cfg->fc_mp) {
		nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len, extack);
		if (nhs == 0)
			goto err_inval;
	}

	// Grows at one record per slot on average. A failed growth is fatal just when there is no
	// table at all.
	if (fib_info_cnt >= fib_info_hash_size)
		fib_info_hash_grow();
	if (!fib_info_hash_size)
		return (struct fib_info *)ERR_PTR(-ENOBUFS);

	fi = (struct fib_info *)kzalloc(sizeof(*fi) + nhs * sizeof(struct fib_nh), GFP_KERNEL);
	if (!fi)
		return (struct fib_info *)ERR_PTR(-ENOBUFS);
	fi->fib_metrics = ip_fib_metrics_init(cfg->fc_mx, cfg->fc_mx_len, extack);
	// Freed directly: with no valid metrics and no nexthops yet, free_fib_info_rcu would try to
	// release an error pointer.
	if (IS_ERR(fi->fib_metrics)) {
		err = PTR_ERR(fi->fib_metrics);
		kfree(fi);
		return (struct fib_info *)ERR_PTR(err);
	}

	fi->fib_net = net;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_scope = cfg->fc_scope;
	fi->fib_flags = cfg->fc_flags;
	fi->fib_priority = cfg->fc_priority;
	fi->fib_prefsrc = cfg->fc_prefsrc;
	fi->fib_type = cfg->fc_type;
	fi->fib_tb_id = cfg->fc_table;
	fi->fib_nhs = nhs;
	INIT_HLIST_NODE(&fi->fib_hash);
	INIT_HLIST_NODE(&fi->fib_lhash);
	INIT_LIST_HEAD(&fi->nh_list);

	if (nh) {
		// The object may be on its way out, in which case no reference is given. fi->nh is set
		// only with a reference held, so the failure path puts exactly what was taken.
		if (!nexthop_get(nh)) {
			NL_SET_ERR_MSG(extack, "Nexthop has been deleted");
			err = -EINVAL;
		} else {
			err = 0;
			fi->nh = nh;
		}
	} else {
		for (int i = 0; i < fi->fib_nhs; i++)
			fi->fib_nh[i].nh_parent = fi;
		if (cfg->fc_mp)
			err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg, extack);
		else
			err = fib_nh_init(net, fi->fib_nh, cfg, 1, extack);
	}
	if (err != 0)
		goto failure;

	// Types that just return an error, such as blackhole, have nothing to resolve and go straight
	// to sharing.
	if (fib_props[cfg->fc_type].error) {
		if (cfg->fc_gw_family || cfg->fc_oif || cfg->fc_mp) {
			NL_SET_ERR_MSG(extack, "Gateway, device and multipath can not be specified for this route type");
			goto err_inval_fi;
		}
		goto link_it;
	}
	switch (cfg->fc_type) {
	case RTN_UNICAST:
	case RTN_LOCAL:
	case RTN_BROADCAST:
	case RTN_ANYCAST:
	case RTN_MULTICAST:
		break;
	default:
		NL_SET_ERR_MSG(extack, "Invalid route type");
		goto err_inval_fi;
	}
	if (cfg->fc_scope > RT_SCOPE_HOST) {
		NL_SET_ERR_MSG(extack, "Invalid scope");
		goto err_inval_fi;
	}

	if (fi->nh) {
		err = fib_check_nexthop(fi->nh, cfg->fc_scope, extack);
		if (err)
			goto failure;
	} else if (cfg->fc_scope == RT_SCOPE_HOST) {
		struct fib_nh *nh0 = fi->fib_nh;

		if (nhs != 1) {
			NL_SET_ERR_MSG(extack, "Route with host scope can not have multiple nexthops");
			goto err_inval_fi;
		}
		if (nh0->fib_nh_gw_family) {
			NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
			goto err_inval_fi;
		}
		// A host scope route ends on this machine, so nothing lies beyond it. The device is looked
		// up by index without requiring it to be up, and dev_get_by_index returns it with a
		// reference.
		nh0->fib_nh_scope = RT_SCOPE_NOWHERE;
		nh0->fib_nh_dev = dev_get_by_index(net, nh0->fib_nh_oif);
		err = -ENODEV;
		if (!nh0->fib_nh_dev)
			goto failure;
	} else {
		int linkdown = 0;

		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];

			err = fib_check_nh(cfg->fc_nlinfo.nl_net, nexthop_nh, cfg->fc_table, cfg->fc_scope, extack);
			if (err != 0)
				goto failure;
			if (nexthop_nh->fib_nh_flags & RTNH_F_LINKDOWN)
				linkdown++;
		}
		// The route as a whole is down only if each of its nexthops is: with two nexthops and one
		// carrier lost the flag stays off.
		if (linkdown == fi->fib_nhs)
			fi->fib_flags |= RTNH_F_LINKDOWN;
	}

	if (fi->fib_prefsrc && !fib_valid_prefsrc(cfg, fi->fib_prefsrc)) {
		NL_SET_ERR_MSG(extack, "Invalid prefsrc address");
		goto err_inval_fi;
	}

	if (!fi->nh) {
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];

			fib_info_update_nhc_saddr(net, &nexthop_nh->nh_common, fi->fib_scope);
			if (nexthop_nh->fib_nh_gw_family == AF_INET6)
				fi->fib_nh_is_v6 = true;
		}
		// Done once all nexthops have their weights and flags, which decide each one's share of
		// the traffic.
		fib_rebalance(fi);
	}

link_it:
	ofi = fib_find_info(fi);
	if (ofi) {
		/* The copy was never linked: mark it dead so that the
		 * normal release path frees it. */
		fi->fib_dead = 1;
		free_fib_info(fi);
		refcount_inc(&ofi->fib_treeref);
		return ofi;
	}

	refcount_set(&fi->fib_treeref, 1);
	// One client reference stands for all tree references together; fib_release_info drops it when
	// the last of them goes.
	refcount_set(&fi->fib_clntref, 1);
	{
		// Links the finished record into all hashes in one locked step, so that device and address
		// events find it in each or in none. fib_release_info must undo the same set.
		Guard<spinlock_t, Bh> g(&fib_info_lock);
		fib_info_cnt++;
		hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
		if (fi->fib_prefsrc)
			hlist_add_head(&fi->fib_lhash, fib_info_laddrhash_bucket(net, fi->fib_prefsrc));
		if (fi->nh) {
			list_add(&fi->nh_list, &nh->fi_list);
		} else {
			for (int i = 0; i < fi->fib_nhs; i++) {
				struct fib_nh *nexthop_nh = &fi->fib_nh[i];

				// Error routes skipped resolution and have no device to be hashed by.
				if (!nexthop_nh->fib_nh_dev)
					continue;
				hlist_add_head(&nexthop_nh->nh_hash, fib_info_devhash_bucket(nexthop_nh->fib_nh_dev));
			}
		}
	}
	return fi;

err_inval_fi:
	err = -EINVAL;
failure:
	if (fi) {
		// The record was never linked, so marking it dead is enough for free_fib_info to accept it
		// and release whatever the nexthops already hold.
		fi->fib_dead = 1;
		free_fib_info(fi);
	}
	return (struct fib_info *)ERR_PTR(err);

err_inval:
	return (struct fib_info *)ERR_PTR(-EINVAL);
}

} // extern "C"

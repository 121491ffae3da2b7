// In-kernel tests of route encapsulations: kinds register once per slot
// and leave only with their own record; requested kinds are checked (and
// multipath next hops one by one) with the messages a user sees; states
// are built through their kind and freed through it when their last route
// goes; reporting leaves no partial attribute; comparing different kinds
// never asks a kind; the hooks refuse nesting past the limit, packets
// without a route and kinds without the hook.
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/lwtunnel.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/socket.h>

namespace lwtunnel_ktest {

namespace {

/* Kinds nobody else registers here. */
constexpr unsigned int kind_a = LWTUNNEL_ENCAP_ILA;
constexpr unsigned int kind_b = LWTUNNEL_ENCAP_RPL;

// Plain counters shared by the tests; registering kinds does not reset them, so a test zeroes the
// one it checks just before the calls it counts.
int destroyed, cmps, outputs;
unsigned int recursion_seen;

// Builds for both records but stamps kind_a whichever one led here; a test that wants a kind_b
// state rewrites the type afterwards. On failure *ts is left untouched.
int kt_build(struct net *net, struct nlattr *encap, unsigned int family, const void *cfg,
	     struct lwtunnel_state **ts, struct netlink_ext_ack *extack)
{
	if (nla_len(encap) != sizeof(u32))
		return -EINVAL;
	struct lwtunnel_state *s = lwtunnel_state_alloc(sizeof(u32));
	if (!s)
		return -ENOMEM;
	s->type = kind_a;
	memcpy(s->data, nla_data(encap), sizeof(u32));
	// This first reference belongs to whoever asked for the build and is given up with
	// lwtstate_put() or by handing the state to a route.
	atomic_set(&s->refcnt, 1);
	*ts = s;
	return 0;
}

// Counts the call and frees nothing itself.
void kt_destroy(struct lwtunnel_state *s) { destroyed++; }

int kt_fill(struct sk_buff *skb, struct lwtunnel_state *s) { return nla_put(skb, 1, sizeof(u32), s->data); }

int kt_size(struct lwtunnel_state *s) { return sizeof(u32); }

// memcmp() may return any nonzero value for a difference; folding it to 1 lets the tests expect an
// exact result.
int kt_cmp(struct lwtunnel_state *a, struct lwtunnel_state *b)
{
	cmps++;
	return memcmp(a->data, b->data, sizeof(u32)) != 0;
}

// Consumes the packet, so a test must not touch or free it once the hook has run.
int kt_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	outputs++;
	// Sampled inside the hook, where the raised nesting count can be seen; the test compares it
	// with the depth it read beforehand.
	recursion_seen = this_cpu_ptr(&softnet_data)->xmit.recursion;
	kfree_skb(skb);
	return 0;
}

const struct lwtunnel_encap_ops ops_a = {
	.build_state = kt_build,
	.destroy_state = kt_destroy,
	.output = kt_output,
	.fill_encap = kt_fill,
	.get_encap_size = kt_size,
	.cmp_encap = kt_cmp,
};
/* A kind with nothing but a state builder. */
const struct lwtunnel_encap_ops ops_b = {
	.build_state = kt_build,
};

// The value directly follows the 4-byte header, so nla_data() on the header finds it.
struct u32_attr {
	struct nlattr h;
	u32 v;
};

// The length covers header and value, 4 + 4 = 8, leaving the 4-byte payload that kt_build()
// insists on.
struct u32_attr u32_attr_of(int type, u32 v) { return {{NLA_HDRLEN + sizeof(u32), (u16)type}, v}; }

bool register_kinds(struct ktest *t)
{
	return lwtunnel_encap_add_ops(&ops_a, kind_a) == 0 && lwtunnel_encap_add_ops(&ops_b, kind_b) == 0;
}

// Call it after the last state is put, since states are freed through the record in their slot.
// Each removal must name the record that was registered there.
void unregister_kinds(void)
{
	lwtunnel_encap_del_ops(&ops_a, kind_a);
	lwtunnel_encap_del_ops(&ops_b, kind_b);
}

// Returns null on any error, otherwise a state whose one reference the caller owns. The attribute
// can live on the stack because kt_build() copies its value.
struct lwtunnel_state *build(u32 v)
{
	struct u32_attr a = u32_attr_of(RTA_ENCAP, v);
	struct lwtunnel_state *s = nullptr;
	return lwtunnel_build_state(&init_net, kind_a, &a.h, AF_INET, nullptr, &s, nullptr) ? nullptr : s;
}

} // namespace

KTEST(lwtunnel, registry_slots)
{
	KTEST_EXPECT_EQ(t, lwtunnel_encap_add_ops(&ops_a, LWTUNNEL_ENCAP_MAX + 1), -ERANGE);
	KTEST_ASSERT_EQ(t, lwtunnel_encap_add_ops(&ops_a, kind_a), 0);
	// A taken slot answers -1, distinct from the -ERANGE of a kind outside the table.
	KTEST_EXPECT_EQ(t, lwtunnel_encap_add_ops(&ops_b, kind_a), -1);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&ops_b, kind_a), -1);
	/* The slot still holds the first kind. */
	struct lwtunnel_state *s = build(5);
	KTEST_EXPECT(t, s != nullptr);
	// Must precede the removal below: the state is freed through the record still in the slot.
	lwtstate_put(s);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&ops_a, 0), -ERANGE);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&ops_a, LWTUNNEL_ENCAP_MAX + 1), -ERANGE);
	KTEST_EXPECT_EQ(t, lwtunnel_encap_del_ops(&ops_a, kind_a), 0);
	KTEST_EXPECT(t, build(5) == nullptr);
}

KTEST(lwtunnel, requested_kinds)
{
	static const struct {
		u16 type;
		int ret;
		const char *msg;
	} cases[] = {
		{0, -EINVAL, "Unknown lwt encapsulation type"},
		{LWTUNNEL_ENCAP_MAX + 1, -EINVAL, "Unknown lwt encapsulation type"},
		/* No module is requested for XFRM. */
		{LWTUNNEL_ENCAP_XFRM, -EOPNOTSUPP, "lwt encapsulation type not supported"},
		{kind_a, 0, nullptr},
	};

	KTEST_ASSERT(t, register_kinds(t));
	rtnl_lock();
	for (const auto &c : cases) {
		// Cleared for each case, so a message left by an earlier refusal cannot satisfy or spoil
		// the next check.
		struct netlink_ext_ack extack = {};
		KTEST_EXPECT_EQ(t, lwtunnel_valid_encap_type(c.type, &extack), c.ret);
		KTEST_EXPECT(t, c.msg ? extack._msg && !strcmp(extack._msg, c.msg) : !extack._msg);
	}
	rtnl_unlock();
	unregister_kinds();
}

/* Two next hops, the second carrying an encapsulation kind attribute of
 * the given payload length. */
KTEST(lwtunnel, multipath_next_hops)
{
	// The first case uses a registered kind, so its refusal can come only from the length: one
	// byte cannot hold a 16-bit kind.
	static const struct {
		int encap_len;
		u16 kind;
		int ret;
		const char *msg;
	} cases[] = {
		{1, kind_a, -EINVAL, "Invalid RTA_ENCAP_TYPE"},
		{2, kind_a, 0, nullptr},
		{2, LWTUNNEL_ENCAP_XFRM, -EOPNOTSUPP, "lwt encapsulation type not supported"},
	};

	KTEST_ASSERT(t, register_kinds(t));
	rtnl_lock();
	for (const auto &c : cases) {
		alignas(4) u8 buf[64] = {};
		auto *first = (struct rtnexthop *)buf;
		// A bare header without attributes: the check has to step over this hop to reach the
		// second.
		first->rtnh_len = sizeof(struct rtnexthop);
		auto *second = (struct rtnexthop *)(buf + sizeof(struct rtnexthop));
		auto *attr = (struct nlattr *)(second + 1);
		attr->nla_len = (u16)(NLA_HDRLEN + c.encap_len);
		attr->nla_type = RTA_ENCAP_TYPE;
		memcpy(attr + 1, &c.kind, c.encap_len < 2 ? c.encap_len : 2);
		// The attribute length excludes padding but the hop length includes it. For a 2-byte kind
		// the attribute is 4 + 2 = 6, padded to 8, so this hop is 8 + 8 = 16 and both together are
		// 24 of the 64 bytes.
		second->rtnh_len = (u16)(sizeof(struct rtnexthop) + NLA_ALIGN(attr->nla_len));
		int len = (int)(first->rtnh_len + second->rtnh_len);

		struct netlink_ext_ack extack = {};
		// The pointer is typed as an attribute, but the bytes behind it are read as a run of next
		// hops.
		KTEST_EXPECT_EQ(t, lwtunnel_valid_encap_type_attr((struct nlattr *)buf, len, &extack), c.ret);
		KTEST_EXPECT(t, c.msg ? extack._msg && !strcmp(extack._msg, c.msg) : !extack._msg);
	}
	rtnl_unlock();
	unregister_kinds();
}

KTEST(lwtunnel, states_build_and_free_through_their_kind)
{
	KTEST_ASSERT(t, register_kinds(t));
	struct netlink_ext_ack extack = {};
	struct lwtunnel_state *s = nullptr;
	struct u32_attr a = u32_attr_of(RTA_ENCAP, 7);
	KTEST_EXPECT_EQ(t, lwtunnel_build_state(&init_net, 0, &a.h, AF_INET, nullptr, &s, &extack), -EINVAL);
	// The comparison is case-sensitive: building says "LWT" where the type check says "lwt".
	KTEST_EXPECT(t, extack._msg && !strcmp(extack._msg, "Unknown LWT encapsulation type"));
	KTEST_EXPECT(t, extack.bad_attr == &a.h);
	extack = {};
	KTEST_EXPECT_EQ(t, lwtunnel_build_state(&init_net, LWTUNNEL_ENCAP_BPF, &a.h, AF_INET, nullptr, &s, &extack),
			-EOPNOTSUPP);
	KTEST_EXPECT(t, extack._msg && !strcmp(extack._msg, "LWT encapsulation type not supported"));

	/* A route holding the state drops it when it is destroyed. */
	s = build(7);
	KTEST_ASSERT(t, s);
	destroyed = 0;
	// Static, so the slab cache made on the first run is found and reused on a later one.
	static struct dst_ops ops = {.family = 98};
	if (!ops.kmem_cachep)
		ops.kmem_cachep = kmem_cache_create("kt_lwt_dst", sizeof(struct dst_entry), 0, 0, nullptr);
	KTEST_ASSERT(t, ops.kmem_cachep);
	// These ops prepare no entry counter, so the entry is requested uncounted.
	auto *dst = (struct dst_entry *)dst_alloc(&ops, nullptr, 0, DST_NOCOUNT);
	KTEST_ASSERT(t, dst);
	// The count goes from 1 to 2 here and back to 1 with the put, so nothing is destroyed until
	// the route lets go of its own reference.
	dst->lwtstate = lwtstate_get(s);
	lwtstate_put(s);
	KTEST_EXPECT_EQ(t, destroyed, 0);
	// The immediate form finishes the teardown before returning, which the check on the next line
	// depends on.
	dst_release_immediate(dst);
	KTEST_EXPECT_EQ(t, destroyed, 1);
	unregister_kinds();
}

KTEST(lwtunnel, fill_size_and_compare)
{
	KTEST_ASSERT(t, register_kinds(t));
	struct lwtunnel_state *s = build(9), *same = build(9), *other = build(10);
	KTEST_ASSERT(t, s && same && other);
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb);

	KTEST_EXPECT_EQ(t, lwtunnel_fill_encap(skb, nullptr, RTA_ENCAP, RTA_ENCAP_TYPE), 0);
	KTEST_EXPECT_EQ(t, skb->len, 0u);
	KTEST_EXPECT_EQ(t, lwtunnel_fill_encap(skb, s, RTA_ENCAP, RTA_ENCAP_TYPE), 0);
	/* The nest with its one attribute, then the 16-bit kind. */
	KTEST_EXPECT_EQ(t, skb->len, (unsigned int)(NLA_HDRLEN + nla_total_size(4) + nla_total_size(2)));
	auto *type = (struct nlattr *)(skb->data + NLA_HDRLEN + nla_total_size(4));
	KTEST_EXPECT_EQ(t, type->nla_type, RTA_ENCAP_TYPE);
	KTEST_EXPECT_EQ(t, nla_get_u16(type), (u16)kind_a);

	/* A kind that cannot describe itself adds nothing. */
	unsigned int before = skb->len;
	// Changing the type sends later calls to ops_b, which has no fill, size or compare hook.
	s->type = kind_b;
	KTEST_EXPECT_EQ(t, lwtunnel_fill_encap(skb, s, RTA_ENCAP, RTA_ENCAP_TYPE), 0);
	KTEST_EXPECT_EQ(t, skb->len, before);
	KTEST_EXPECT_EQ(t, lwtunnel_get_encap_size(s), 0);
	/* Different kinds differ without asking either. */
	cmps = 0;
	// Both hold the value 9, so only the type can make them differ.
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(s, same), 1);
	KTEST_EXPECT_EQ(t, cmps, 0);
	// Restored because the size and compare checks below, and the final put, must go through
	// ops_a.
	s->type = kind_a;

	/* No room for the nest. */
	skb_put(skb, skb_tailroom(skb) - 2);
	before = skb->len;
	// Two bytes of tailroom cannot take even the 4-byte nest header.
	KTEST_EXPECT_EQ(t, lwtunnel_fill_encap(skb, s, RTA_ENCAP, RTA_ENCAP_TYPE), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, skb->len, before);
	kfree_skb(skb);

	// The kind reports its bare 4 bytes and the caller adds the attribute header, giving 8.
	KTEST_EXPECT_EQ(t, lwtunnel_get_encap_size(s), nla_total_size(4));
	KTEST_EXPECT_EQ(t, lwtunnel_get_encap_size(nullptr), 0);
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(s, nullptr), 1);
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(s, same), 0);
	KTEST_EXPECT_EQ(t, lwtunnel_cmp_encap(s, other), 1);
	// Only the last two comparisons reached kt_cmp(); those with a null state were settled without
	// it.
	KTEST_EXPECT_EQ(t, cmps, 2);
	lwtstate_put(s);
	lwtstate_put(same);
	lwtstate_put(other);
	unregister_kinds();
}

KTEST(lwtunnel, output_hook)
{
	KTEST_ASSERT(t, register_kinds(t));
	static struct dst_ops ops = {.family = 97};
	if (!ops.kmem_cachep)
		ops.kmem_cachep = kmem_cache_create("kt_lwt_out", sizeof(struct dst_entry), 0, 0, nullptr);
	KTEST_ASSERT(t, ops.kmem_cachep);
	auto *dst = (struct dst_entry *)dst_alloc(&ops, nullptr, 0, DST_NOCOUNT);
	KTEST_ASSERT(t, dst);
	// The route takes over the reference from build(), so there is no separate put; releasing the
	// route frees the state.
	dst->lwtstate = build(1);
	KTEST_ASSERT(t, dst->lwtstate);

	/* No route on the packet. */
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	// The test frees none of the packets it passes to a hook, counting on them being consumed on
	// refusal too.
	KTEST_EXPECT_EQ(t, lwtunnel_output(&init_net, nullptr, skb), -EINVAL);

	/* The kind's output runs one level deeper. */
	outputs = 0;
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	// The packet borrows the route without a reference, so freeing it leaves the route alive for
	// the next packet and for the release at the end.
	skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
	local_bh_disable();
	// The count is per processor; with bottom halves off the task cannot move between finding it
	// and reading it.
	unsigned int depth = this_cpu_ptr(&softnet_data)->xmit.recursion;
	local_bh_enable();
	KTEST_EXPECT_EQ(t, lwtunnel_output(&init_net, nullptr, skb), 0);
	KTEST_EXPECT_EQ(t, outputs, 1);
	KTEST_EXPECT_EQ(t, recursion_seen, depth + 1);

	/* A kind without the hook. */
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
	// ops_a has an output hook but no xmit hook, so the same route that just worked is refused
	// here.
	KTEST_EXPECT_EQ(t, lwtunnel_xmit(skb), -EOPNOTSUPP);

	/* Nested past the limit on this processor. */
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
	local_bh_disable();
	// Adding the limit plus one exceeds it even from a depth of 0. Bottom halves stay off until
	// the same amount is subtracted, so raise, call and restore all use one processor's count.
	this_cpu_ptr(&softnet_data)->xmit.recursion += XMIT_RECURSION_LIMIT + 1;
	KTEST_EXPECT_EQ(t, lwtunnel_output(&init_net, nullptr, skb), -ENETDOWN);
	this_cpu_ptr(&softnet_data)->xmit.recursion -= XMIT_RECURSION_LIMIT + 1;
	local_bh_enable();
	// Still 1 from the earlier success: the refused calls never reached kt_output().
	KTEST_EXPECT_EQ(t, outputs, 1);

	// Has to come before unregistering, as it drops the last reference to the state and frees it
	// through kind_a.
	dst_release_immediate(dst);
	unregister_kinds();
}

} // namespace lwtunnel_ktest

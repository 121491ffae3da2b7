/* The registry of route encapsulation kinds and the dispatch to them. The
 * kind table is read under RCU on every packet; kinds come and go with a
 * compare-and-exchange and a grace-period wait. */
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/lwtunnel.h>
#include <korvu/module.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>

// Lets kinds of route encapsulation plug in callbacks that build, free, compare, dump and run
// per-route tunnel state. One array indexed by kind links it all: registration fills or empties a
// slot, and the other functions look the slot up by the type stored in the state or given in the
// request. Configuration checks the type first, then builds a state, which holds a module
// reference until it is freed. Packets reach the same callbacks through a shared dispatcher that
// follows the state hanging off the packet's route.
static const struct lwtunnel_encap_ops __rcu *lwtun_encaps[LWTUNNEL_ENCAP_MAX + 1];

// Guards each array index taken from a request or a state. The array has LWTUNNEL_ENCAP_MAX + 1
// slots, so the maximum itself is a valid index.
static bool lwt_kind_valid(unsigned int type) { return type != LWTUNNEL_ENCAP_NONE && type <= LWTUNNEL_ENCAP_MAX; }

/* The name a kind's module is requested by; the always-present kinds and
 * XFRM have none. */
static const char *lwtunnel_encap_str(unsigned int encap_type)
{
	switch (encap_type) {
	case LWTUNNEL_ENCAP_MPLS:
		return "MPLS";
	case LWTUNNEL_ENCAP_ILA:
		return "ILA";
	case LWTUNNEL_ENCAP_SEG6:
		return "SEG6";
	case LWTUNNEL_ENCAP_BPF:
		return "BPF";
	case LWTUNNEL_ENCAP_SEG6_LOCAL:
		return "SEG6LOCAL";
	case LWTUNNEL_ENCAP_RPL:
		return "RPL";
	case LWTUNNEL_ENCAP_IOAM6:
		return "IOAM6";
	case LWTUNNEL_ENCAP_IP6:
	case LWTUNNEL_ENCAP_IP:
		// lwtunnel_valid_encap_type filters these two kinds out before asking for a name, so
		// arriving here means a caller skipped that check.
		WARN_ON(1);
		return nullptr;
	default:
		return nullptr;
	}
}

// The caller must hold the RCU read lock for as long as it uses the result, and must have checked
// type, which is used as an index unchecked.
static const struct lwtunnel_encap_ops *lwt_ops(unsigned int type) { return rcu_dereference(lwtun_encaps[type]); }

extern "C" {

int lwtunnel_encap_add_ops(const struct lwtunnel_encap_ops *ops, unsigned int num)
{
	if (num > LWTUNNEL_ENCAP_MAX)
		return -ERANGE;
	const struct lwtunnel_encap_ops *none = nullptr;
	// The slot is taken only while empty: a second registration of the same kind gets -1 and the
	// first stays in place.
	return !cmpxchg((const struct lwtunnel_encap_ops **)&lwtun_encaps[num], none, ops) ? 0 : -1;
}

int lwtunnel_encap_del_ops(const struct lwtunnel_encap_ops *ops, unsigned int encap_type)
{
	if (!lwt_kind_valid(encap_type))
		return -ERANGE;
	// The slot is cleared only if it still holds these very ops, so one kind cannot remove
	// another's registration.
	int ret = (cmpxchg((const struct lwtunnel_encap_ops **)&lwtun_encaps[encap_type], ops, nullptr) == ops) ? 0
														 : -1;
	// Dispatchers that fetched the pointer before the exchange may still be inside its callbacks;
	// they must finish before the caller lets ops go away.
	synchronize_net();
	return ret;
}

struct lwtunnel_state *lwtunnel_state_alloc(int encap_len)
{
	// The kind's private data, encap_len zeroed bytes, follows the header in the same block. The
	// allocation does not sleep and may return null.
	return (struct lwtunnel_state *)kzalloc(sizeof(struct lwtunnel_state) + encap_len, GFP_ATOMIC);
}

int lwtunnel_build_state(struct net *net, u16 encap_type, struct nlattr *encap, unsigned int family, const void *cfg,
			 struct lwtunnel_state **lws, struct netlink_ext_ack *extack)
{
	if (!lwt_kind_valid(encap_type)) {
		NL_SET_ERR_MSG_ATTR(extack, encap, "Unknown LWT encapsulation type");
		return -EINVAL;
	}

	rcu_read_lock();
	const struct lwtunnel_encap_ops *ops = lwt_ops(encap_type);
	// The reference must be taken before the read lock is dropped, or the module could unload in
	// between. After that build_state runs outside the read section.
	bool usable = ops && ops->build_state && try_module_get(ops->owner);
	rcu_read_unlock();
	if (!usable) {
		NL_SET_ERR_MSG_ATTR(extack, encap, "LWT encapsulation type not supported");
		return -EOPNOTSUPP;
	}
	/* The module reference pins ops; the state keeps it until freed. */
	int ret = ops->build_state(net, encap, family, cfg, lws, extack);
	// No state was built that could give the reference back through lwtstate_free, so it is
	// dropped here.
	if (ret)
		module_put(ops->owner);
	return ret;
}

void lwtstate_free(struct lwtunnel_state *lws)
{
	const struct lwtunnel_encap_ops *ops = rcu_access_pointer(lwtun_encaps[lws->type]);

	if (ops && ops->destroy_state) {
		ops->destroy_state(lws);
		// A kind with its own teardown may have readers still looking at the state, so the memory
		// goes only after a grace period.
		kfree_rcu(lws, rcu);
	} else {
		kfree(lws);
	}
	// Comes last because destroy_state is code of the module this reference pins.
	if (ops)
		module_put(ops->owner);
}

int lwtunnel_valid_encap_type(u16 encap_type, struct netlink_ext_ack *extack)
{
	if (!lwt_kind_valid(encap_type)) {
		NL_SET_ERR_MSG(extack, "Unknown lwt encapsulation type");
		return -EINVAL;
	}

	bool present = rcu_access_pointer(lwtun_encaps[encap_type]) != nullptr;
	/* IP and IP6 are never loaded on demand: the tunnel core registers
	 * them at start-up, and a tree without it simply lacks them. */
	const bool loadable = encap_type != LWTUNNEL_ENCAP_IP && encap_type != LWTUNNEL_ENCAP_IP6;
	const char *name = present || !loadable ? nullptr : lwtunnel_encap_str(encap_type);
	if (name) {
		// Loading sleeps, and the module's start-up may need this lock itself. Callers must hold
		// it on entry and recheck whatever they read under it, since others can run meanwhile.
		__rtnl_unlock();
		__request_module(true, "rtnl-lwt-%s", name);
		rtnl_lock();
		// The request's own result is ignored; only a filled slot counts as success.
		present = rcu_access_pointer(lwtun_encaps[encap_type]) != nullptr;
	}
	if (!present) {
		NL_SET_ERR_MSG(extack, "lwt encapsulation type not supported");
		return -EOPNOTSUPP;
	}
	return 0;
}

int lwtunnel_valid_encap_type_attr(struct nlattr *attr, int remaining, struct netlink_ext_ack *extack)
{
	auto *rtnh = (struct rtnexthop *)attr;

	// The int cast keeps the comparison signed: the aligned step below can take remaining under
	// zero, which must end the walk. With an 8-byte header and rtnh_len 21, attrlen is 13 and the
	// step is 24.
	while (remaining >= (int)sizeof(*rtnh) && RTNH_OK(rtnh, remaining)) {
		int attrlen = rtnh->rtnh_len - (int)sizeof(*rtnh);

		if (attrlen > 0) {
			struct nlattr *nla_entype = nla_find((struct nlattr *)RTNH_DATA(rtnh), attrlen, RTA_ENCAP_TYPE);
			if (nla_entype) {
				if (nla_len(nla_entype) < (int)sizeof(u16)) {
					NL_SET_ERR_MSG(extack, "Invalid RTA_ENCAP_TYPE");
					return -EINVAL;
				}
				// Every refusal becomes -EOPNOTSUPP here, even the -EINVAL given for an unknown
				// type.
				if (lwtunnel_valid_encap_type(nla_get_u16(nla_entype), extack))
					return -EOPNOTSUPP;
			}
		}
		remaining -= RTNH_ALIGN(rtnh->rtnh_len);
		rtnh = RTNH_NEXT(rtnh);
	}
	return 0;
}

int lwtunnel_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwtstate, int encap_attr, int encap_type_attr)
{
	if (!lwtstate || !lwt_kind_valid(lwtstate->type))
		return 0;

	struct nlattr *nest = nla_nest_start_noflag(skb, encap_attr);
	if (!nest)
		return -EMSGSIZE;

	// Stays in place when the kind is unregistered or has no fill_encap, which the end of the
	// function turns into success without the attribute.
	int ret = -EOPNOTSUPP;
	rcu_read_lock();
	const struct lwtunnel_encap_ops *ops = lwt_ops(lwtstate->type);
	if (ops && ops->fill_encap)
		ret = ops->fill_encap(skb, lwtstate);
	rcu_read_unlock();

	if (!ret) {
		nla_nest_end(skb, nest);
		ret = nla_put_u16(skb, encap_type_attr, lwtstate->type);
		if (!ret)
			return 0;
	}
	// Trims the message back to before the nest, so a failure never leaves half an encapsulation
	// behind.
	nla_nest_cancel(skb, nest);
	/* A kind that cannot describe itself: the route is shown without. */
	return ret == -EOPNOTSUPP ? 0 : ret;
}

int lwtunnel_get_encap_size(struct lwtunnel_state *lwtstate)
{
	int ret = 0;

	if (!lwtstate || !lwt_kind_valid(lwtstate->type))
		return 0;
	rcu_read_lock();
	const struct lwtunnel_encap_ops *ops = lwt_ops(lwtstate->type);
	// Adds attribute header and padding: 5 bytes of payload become 4 + 5, rounded up to 12. The
	// separate type attribute is not counted.
	if (ops && ops->get_encap_size)
		ret = nla_total_size(ops->get_encap_size(lwtstate));
	rcu_read_unlock();
	return ret;
}

int lwtunnel_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b)
{
	int ret = 0;

	if (!a && !b)
		return 0;
	// Zero means equal, as in memcmp. Two states of one kind without a cmp_encap also count as
	// equal.
	if (!a || !b || a->type != b->type)
		return 1;
	if (!lwt_kind_valid(a->type))
		return 0;
	rcu_read_lock();
	const struct lwtunnel_encap_ops *ops = lwt_ops(a->type);
	if (ops && ops->cmp_encap)
		ret = ops->cmp_encap(a, b);
	rcu_read_unlock();
	return ret;
}

} // extern "C"

enum class lwt_hook { output, input, xmit };

/* One dispatch for the three hooks; the receive one runs in softirq
 * already, so only the others turn bottom halves off. */
static int lwtunnel_dispatch(lwt_hook hook, const char *name, struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int ret;
	bool tx = hook != lwt_hook::input;

	if (tx)
		local_bh_disable();
	// The depth counter belongs to the processor, so bottom halves are off before it is read. It
	// stops routes whose encapsulation leads back into a tunnel from exhausting the stack.
	if (dev_xmit_recursion()) {
		if (net_ratelimit())
			pr_crit("%s(): recursion limit reached on datapath\n", name);
		ret = -ENETDOWN;
		goto drop;
	}
	{
		// The inner block ends the scope of these locals before the labels, since C++ forbids a
		// goto past an initialisation into its scope.
		struct dst_entry *dst = skb_dst(skb);
		if (!dst) {
			ret = -EINVAL;
			goto drop;
		}
		struct lwtunnel_state *lwtstate = dst->lwtstate;
		ret = -EOPNOTSUPP;
		if (lwtstate && lwt_kind_valid(lwtstate->type)) {
			rcu_read_lock();
			const struct lwtunnel_encap_ops *ops = lwt_ops(lwtstate->type);
			int (*out)(struct net *, struct sock *, struct sk_buff *) = ops ? ops->output : nullptr;
			int (*in)(struct sk_buff *) = ops ? (hook == lwt_hook::input ? ops->input : ops->xmit) : nullptr;
			// The output hook has its own signature, hence two pointers; in holds the input or
			// xmit hook and is ignored for output.
			if (hook == lwt_hook::output ? out != nullptr : in != nullptr) {
				dev_xmit_recursion_inc();
				ret = hook == lwt_hook::output ? out(net, sk, skb) : in(skb);
				dev_xmit_recursion_dec();
			}
			rcu_read_unlock();
		}
		// Any other result, errors included, means the hook has consumed the packet. A hook
		// returning -EOPNOTSUPP must leave it alone, as it is freed below.
		if (ret != -EOPNOTSUPP)
			goto out;
	}
drop:
	kfree_skb(skb);
out:
	if (tx)
		local_bh_enable();
	return ret;
}

extern "C" {

int lwtunnel_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	return lwtunnel_dispatch(lwt_hook::output, "lwtunnel_output", net, sk, skb);
}

int lwtunnel_xmit(struct sk_buff *skb) { return lwtunnel_dispatch(lwt_hook::xmit, "lwtunnel_xmit", nullptr, nullptr, skb); }

int lwtunnel_input(struct sk_buff *skb)
{
	return lwtunnel_dispatch(lwt_hook::input, "lwtunnel_input", nullptr, nullptr, skb);
}

} // extern "C"

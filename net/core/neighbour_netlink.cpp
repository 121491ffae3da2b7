/* Neighbour entries over routing netlink: RTM_NEWNEIGH, RTM_DELNEIGH and
 * RTM_GETNEIGH with its dump, the notifications of RTNLGRP_NEIGH, and the
 * table messages RTM_GETNEIGHTBL and RTM_SETNEIGHTBL.
 *
 * Requests other than the neighbour dump run under the routing-netlink
 * lock; the dump walks the tables under RCU (proxy buckets under the
 * table's read lock), so a resumed dump may repeat or miss entries near
 * where it stopped. Notifications are built with atomic allocations. */
#include <korvu/neighbour.h>

#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/rtnetlink.h>

// Attribute rules shared by the add, get and dump parsers. For the binary addresses the length is
// an upper bound, so the handlers still have to check that an address is long enough for its table
// or device. NDA_FLAGS_EXT is refused if it has any bit outside NTF_EXT_MANAGED. Attributes from
// NDA_NH_ID onward are validated strictly even by the lenient parser.
static const struct nla_policy nda_policy[NDA_MAX + 1] = {
	[NDA_UNSPEC] = {.type = NLA_UNSPEC, .validation_type = 0, .len = 0, .strict_start_type = NDA_NH_ID},
	[NDA_DST] = {.type = NLA_BINARY, .validation_type = 0, .len = MAX_ADDR_LEN},
	[NDA_LLADDR] = {.type = NLA_BINARY, .validation_type = 0, .len = MAX_ADDR_LEN},
	[NDA_CACHEINFO] = {.type = NLA_UNSPEC, .validation_type = 0, .len = sizeof(struct nda_cacheinfo)},
	[NDA_PROBES] = {.type = NLA_U32},
	[NDA_VLAN] = {.type = NLA_U16},
	[NDA_PORT] = {.type = NLA_U16},
	[NDA_VNI] = {.type = NLA_U32},
	[NDA_IFINDEX] = {.type = NLA_U32},
	[NDA_MASTER] = {.type = NLA_U32},
	[NDA_LINK_NETNSID] = {},
	[NDA_SRC_VNI] = {},
	[NDA_PROTOCOL] = {.type = NLA_U8},
	[NDA_NH_ID] = {.type = NLA_U32},
	[NDA_FDB_EXT_ATTRS] = {.type = NLA_NESTED},
	[NDA_FLAGS_EXT] = {.type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .len = 0, .mask = NTF_EXT_MANAGED},
	[NDA_NDM_STATE_MASK] = {},
	[NDA_NDM_FLAGS_MASK] = {},
};

// An upper bound for neigh_fill_info: two addresses at their greatest length, the cache record,
// the probe count, the extended flags and the protocol byte. An attribute added there needs its
// room added here, or the warning in __neigh_notify can fire.
static size_t neigh_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) +
	       nla_total_size(sizeof(struct nda_cacheinfo)) + nla_total_size(4) + nla_total_size(4) +
	       nla_total_size(1);
}

// Smaller than the neighbour size because pneigh_fill_info sends no link-layer address, cache
// record or probe count.
static size_t pneigh_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(4) +
	       nla_total_size(1);
}

/* Ticks of 1/100 s, in the 32 bits the record carries. */
static u32 neigh_age(unsigned long now, unsigned long then)
{
	// For 250 ticks this gives 250 * 4000000 / 10000000 = 100, one second. The product is formed
	// in 64 bits so that it does not overflow before the division, and the fraction is cut off.
	return (u32)(((u64)(now - then) * 4000000) / 10000000);
}

// The caller must be in an RCU read section, as neigh_dump_info is, and may use the result only
// there.
static struct net_device *neigh_dev_master(struct net_device *dev)
{
	return netdev_master_upper_dev_get_rcu(dev);
}

extern "C" {

// Appends one message to skb, whole or not at all: when room runs out the partial message is
// cancelled and -EMSGSIZE returned. The dump depends on this, since it sends the same entry again
// in the next buffer.
int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type, unsigned int flags)
{
	u32 neigh_flags, neigh_flags_ext;
	unsigned long now = jiffies;
	struct nda_cacheinfo ci;
	struct nlmsghdr *nlh;
	struct ndmsg *ndm;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ndm), flags);
	if (!nlh)
		return -EMSGSIZE;

	// The entry keeps both flag groups in one word. The low eight bits go into the header, and the
	// bits from NTF_EXT_SHIFT up go into NDA_FLAGS_EXT, the reverse of the merge in neigh_add.
	neigh_flags_ext = neigh->flags >> NTF_EXT_SHIFT;
	neigh_flags = neigh->flags & 0xff;

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = neigh->ops->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = neigh_flags;
	ndm->ndm_type = neigh->type;
	ndm->ndm_ifindex = neigh->dev->ifindex;

	if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->primary_key))
		goto nla_put_failure;

	// State, address and times are read under one hold of the entry lock so that they describe the
	// same moment.
	read_lock_bh(&neigh->lock);
	ndm->ndm_state = neigh->nud_state;
	if (neigh->nud_state & NUD_VALID) {
		char haddr[MAX_ADDR_LEN];
		unsigned int seqc;

		// The hardware address has a sequence lock of its own. It is copied to the stack and read
		// again if a writer interfered, so the message cannot carry half of an old address and
		// half of a new one.
		do {
			seqc = read_seqbegin(&neigh->ha_lock);
			memcpy(haddr, neigh->ha, neigh->dev->addr_len);
		} while (read_seqretry(&neigh->ha_lock, seqc));
		if (nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, haddr) < 0) {
			read_unlock_bh(&neigh->lock);
			goto nla_put_failure;
		}
	}
	ci.ndm_used = neigh_age(now, neigh->used);
	ci.ndm_confirmed = neigh_age(now, neigh->confirmed);
	ci.ndm_updated = neigh_age(now, neigh->updated);
	// One is taken off for the reference the table itself holds, leaving the number of other
	// users.
	ci.ndm_refcnt = refcount_read(&neigh->refcnt) - 1;
	read_unlock_bh(&neigh->lock);

	if (nla_put_u32(skb, NDA_PROBES, atomic_read(&neigh->probes)) ||
	    nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
		goto nla_put_failure;
	// Zero stands for no protocol and is left out; extended flags are likewise sent only when some
	// are set.
	if (neigh->protocol && nla_put_u8(skb, NDA_PROTOCOL, neigh->protocol))
		goto nla_put_failure;
	if (neigh_flags_ext && nla_put_u32(skb, NDA_FLAGS_EXT, neigh_flags_ext))
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The proxy counterpart of neigh_fill_info, with the same whole-or-nothing result. NTF_PROXY is
// always added so that the receiver can tell the two kinds apart, and an entry without a device
// reports index 0.
int pneigh_fill_info(struct sk_buff *skb, struct pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned int flags,
		     struct neigh_table *tbl)
{
	u32 neigh_flags_ext = pn->flags >> NTF_EXT_SHIFT;
	struct nlmsghdr *nlh;
	struct ndmsg *ndm;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ndm), flags);
	if (!nlh)
		return -EMSGSIZE;

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = tbl->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = (pn->flags & 0xff) | NTF_PROXY;
	ndm->ndm_type = RTN_UNICAST;
	ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
	ndm->ndm_state = NUD_NONE;

	if (nla_put(skb, NDA_DST, tbl->key_len, pn->key))
		goto nla_put_failure;
	if (pn->protocol && nla_put_u8(skb, NDA_PROTOCOL, pn->protocol))
		goto nla_put_failure;
	if (neigh_flags_ext && nla_put_u32(skb, NDA_FLAGS_EXT, neigh_flags_ext))
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Called from removal paths that hold the table lock, hence the atomic allocation. It returns
// nothing: if the message cannot be built, the error is set on the sockets of the group, which
// tells listeners that they missed something.
void __neigh_notify(struct neighbour *n, int type, int flags, u32 pid)
{
	struct net *net = dev_net(n->dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	/* Before the namespace's routing socket exists nobody can listen. */
	if (!net->rtnl)
		return;
	rcu_read_lock();
	skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = neigh_fill_info(skb, n, pid, 0, type, flags);
	if (err < 0) {
		/* The size above is computed to be enough. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
	rcu_read_unlock();
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
	rcu_read_unlock();
}

} // extern "C"

// Reads a slot by index, which must be below NEIGH_NR_TABLES. The routing-netlink lock or RCU is
// needed, and the result may be null.
static struct neigh_table *neigh_table_of(int index) { return rcu_dereference_rtnl(neigh_tables[index]); }

extern "C" {

// Creates or changes an entry. Proxy requests branch off to the proxy table and end there; the
// others look the entry up, create it if allowed, and pass address, state and flags to
// __neigh_update. Both the lookup and the creation path hold exactly one reference, which is
// released at the end.
int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	int flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NDA_MAX + 1];
	struct net_device *dev = nullptr;
	struct neigh_table *tbl;
	struct neighbour *neigh;
	struct ndmsg *ndm;
	u8 protocol = 0;
	void *dst, *lladdr;
	u32 ndm_flags;
	int err;

	ASSERT_RTNL();
	err = nlmsg_parse_deprecated(nlh, sizeof(*ndm), tb, NDA_MAX, nda_policy, extack);
	if (err < 0)
		goto out;

	// Preset for the checks that follow: several only set a message and jump to out.
	err = -EINVAL;
	if (!tb[NDA_DST]) {
		NL_SET_ERR_MSG(extack, "Network address not specified");
		goto out;
	}

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm_flags = ndm->ndm_flags;
	// The extended flags are moved above the header's eight bits so that the tests below can use
	// one word for both groups.
	if (tb[NDA_FLAGS_EXT])
		ndm_flags |= nla_get_u32(tb[NDA_FLAGS_EXT]) << NTF_EXT_SHIFT;
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
		// The address goes on to __neigh_update as a bare pointer without a length, so too short
		// an attribute has to be refused here. A longer one is accepted.
		if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len) {
			NL_SET_ERR_MSG(extack, "Invalid link address");
			goto out;
		}
	}

	tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;

	// The lookup and the copy in ___neigh_create use key_len bytes whatever the attribute's
	// length, so a shorter one would be read past its end.
	if (nla_len(tb[NDA_DST]) < (int)tbl->key_len) {
		NL_SET_ERR_MSG(extack, "Invalid network address");
		goto out;
	}

	dst = nla_data(tb[NDA_DST]);
	lladdr = tb[NDA_LLADDR] ? nla_data(tb[NDA_LLADDR]) : nullptr;
	if (tb[NDA_PROTOCOL])
		protocol = nla_get_u8(tb[NDA_PROTOCOL]);

	// A proxy entry needs no device, which is why this comes before the device check. The last
	// argument of pneigh_lookup asks for creation. An existing entry has its flags and permanence
	// overwritten, but keeps its protocol if the request names none.
	if (ndm_flags & NTF_PROXY) {
		struct pneigh_entry *pn;

		if (ndm_flags & NTF_MANAGED) {
			NL_SET_ERR_MSG(extack, "Invalid NTF_* flag combination");
			goto out;
		}
		err = -ENOBUFS;
		pn = pneigh_lookup(tbl, net, dst, dev, 1);
		if (pn) {
			pn->flags = ndm_flags;
			pn->permanent = !!(ndm->ndm_state & NUD_PERMANENT);
			if (protocol)
				pn->protocol = protocol;
			err = 0;
		}
		goto out;
	}

	if (!dev) {
		NL_SET_ERR_MSG(extack, "Device not specified");
		goto out;
	}

	if (tbl->allow_add && !tbl->allow_add(dev, extack)) {
		err = -EINVAL;
		goto out;
	}

	neigh = neigh_lookup(tbl, dst, dev);
	if (!neigh) {
		bool ndm_permanent = ndm->ndm_state & NUD_PERMANENT;
		// Such entries are neither counted in gc_entries nor put on gc_list when created, so they
		// take no room under the thresholds and the forced collector does not meet them.
		bool exempt_from_gc = ndm_permanent || ndm_flags & NTF_EXT_LEARNED;

		if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
			err = -ENOENT;
			goto out;
		}
		if (ndm_permanent && (ndm_flags & NTF_MANAGED)) {
			NL_SET_ERR_MSG(extack, "Invalid NTF_* flag for permanent entry");
			err = -EINVAL;
			goto out;
		}

		// Only these two flags are stored at creation; the rest of the request takes effect
		// through the update below. The reference is requested so that this path ends like the
		// lookup path.
		neigh = ___neigh_create(tbl, dst, dev, ndm_flags & (NTF_EXT_LEARNED | NTF_MANAGED), exempt_from_gc,
					true);
		if (IS_ERR(neigh)) {
			err = PTR_ERR(neigh);
			goto out;
		}
	} else {
		// NLM_F_EXCL asks for a new entry only, so an existing one is an error, and the lookup's
		// reference has to be returned before leaving.
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			err = -EEXIST;
			neigh_release(neigh);
			goto out;
		}
		// Without NLM_F_REPLACE an existing entry is updated without the override permissions. A
		// newly created entry keeps them, as there is nothing in it to protect.
		if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
			flags &= ~(NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
	}

	if (protocol)
		neigh->protocol = protocol;
	if (ndm_flags & NTF_EXT_LEARNED)
		flags |= NEIGH_UPDATE_F_EXT_LEARNED;
	if (ndm_flags & NTF_ROUTER)
		flags |= NEIGH_UPDATE_F_ISROUTER;
	if (ndm_flags & NTF_MANAGED)
		flags |= NEIGH_UPDATE_F_MANAGED;
	if (ndm_flags & NTF_USE)
		flags |= NEIGH_UPDATE_F_USE;

	err = __neigh_update(neigh, (const u8 *)lladdr, ndm->ndm_state, flags, NETLINK_CB(skb).portid, extack);
	// Both flags ask for the entry to be used at once, as if for a send. The null packet means
	// there is nothing to queue.
	if (!err && ndm_flags & (NTF_USE | NTF_MANAGED))
		neigh_event_send(neigh, nullptr);
	neigh_release(neigh);
out:
	return err;
}

// Marks the entry failed and then tries to unlink it. Proxy entries go to pneigh_delete instead.
// The result is that of the update, so an entry that stays linked because others hold it does not
// turn into an error.
int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct net_device *dev = nullptr;
	struct neigh_table *tbl;
	struct neighbour *neigh;
	struct nlattr *dst_attr;
	struct ndmsg *ndm;
	int err = -EINVAL;

	ASSERT_RTNL();
	if (nlmsg_len(nlh) < (int)sizeof(*ndm))
		goto out;

	dst_attr = nlmsg_find_attr(nlh, sizeof(*ndm), NDA_DST);
	if (!dst_attr) {
		NL_SET_ERR_MSG(extack, "Network address not specified");
		goto out;
	}

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
	}

	tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;

	if (nla_len(dst_attr) < (int)tbl->key_len) {
		NL_SET_ERR_MSG(extack, "Invalid network address");
		goto out;
	}

	if (ndm->ndm_flags & NTF_PROXY) {
		err = pneigh_delete(tbl, net, nla_data(dst_attr), dev);
		goto out;
	}

	// An ordinary entry is identified by address and device together, so this ends with the preset
	// -EINVAL. A proxy request has already been handled and may come without a device.
	if (!dev)
		goto out;

	neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
	if (!neigh) {
		err = -ENOENT;
		goto out;
	}

	// If another user holds the entry it cannot be unlinked below. In the failed state it becomes
	// something both collectors remove once it is no longer held.
	err = __neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
			     NETLINK_CB(skb).portid, extack);
	{
		// neigh_del unlinks only at a count of one, so the lookup's own reference has to go before
		// neigh_remove_one is called.
		Guard<rwlock_t, Write, Bh> g(&tbl->lock);
		neigh_release(neigh);
		neigh_remove_one(neigh, tbl);
	}
out:
	return err;
}

} // extern "C"

// Checks a get request strictly and hands back its parts. On success *dst points into the request
// itself and is valid only as long as that message. It is left untouched if the address is absent,
// which is why neigh_get sets it to null beforehand.
static int neigh_valid_get_req(const struct nlmsghdr *nlh, struct neigh_table **tbl, void **dst, int *dev_idx,
			       u8 *ndm_flags, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NDA_MAX + 1];
	struct ndmsg *ndm;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ndm))) {
		NL_SET_ERR_MSG(extack, "Invalid header for neighbor get request");
		return -EINVAL;
	}

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for neighbor get request");
		return -EINVAL;
	}
	// NTF_PROXY is the one flag a get request may carry, as it chooses which kind of entry is
	// looked up.
	if (ndm->ndm_flags & ~NTF_PROXY) {
		NL_SET_ERR_MSG(extack, "Invalid flags in header for neighbor get request");
		return -EINVAL;
	}

	err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(*ndm)), nlmsg_attrlen(nlh, sizeof(*ndm)),
			  nda_policy, NL_VALIDATE_DEPRECATED_STRICT, extack);
	if (err < 0)
		return err;

	*ndm_flags = ndm->ndm_flags;
	*dev_idx = ndm->ndm_ifindex;
	*tbl = neigh_find_table(ndm->ndm_family);
	if (!*tbl) {
		NL_SET_ERR_MSG(extack, "Unsupported family in header for neighbor get request");
		return -EAFNOSUPPORT;
	}

	for (int i = 0; i <= NDA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case NDA_DST:
			// The length must match exactly here, while neigh_add and neigh_delete accept a longer
			// address.
			if (nla_len(tb[i]) != (int)(*tbl)->key_len) {
				NL_SET_ERR_MSG(extack, "Invalid network address in neighbor get request");
				return -EINVAL;
			}
			*dst = nla_data(tb[i]);
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in neighbor get request");
			return -EINVAL;
		}
	}
	return 0;
}

// Sends one proxy entry to the asker. The buffer is freed here if filling fails; after that it is
// rtnl_unicast that takes it over. The allocation may sleep, so no spinlock may be held by the
// caller.
static int pneigh_get_reply(struct net *net, struct pneigh_entry *neigh, u32 pid, u32 seq, struct neigh_table *tbl)
{
	struct sk_buff *skb = nlmsg_new(pneigh_nlmsg_size(), GFP_KERNEL);
	int err;

	if (!skb)
		return -ENOBUFS;
	err = pneigh_fill_info(skb, neigh, pid, seq, RTM_NEWNEIGH, 0, tbl);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, pid);
}

// Does the same for an ordinary entry. The caller keeps its reference to neigh during the call and
// releases it afterwards.
static int neigh_get_reply(struct net *net, struct neighbour *neigh, u32 pid, u32 seq)
{
	struct sk_buff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_KERNEL);
	int err;

	if (!skb)
		return -ENOBUFS;
	err = neigh_fill_info(skb, neigh, pid, seq, RTM_NEWNEIGH, 0);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, pid);
}

// Answers a request for a single entry, found by address plus device or, for a proxy, by address
// and an optional device. The device index is resolved before the address is required, so an
// unknown index is reported first.
extern "C" int neigh_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct net_device *dev = nullptr;
	struct neigh_table *tbl = nullptr;
	struct neighbour *neigh;
	void *dst = nullptr;
	u8 ndm_flags = 0;
	int dev_idx = 0;
	int err;

	err = neigh_valid_get_req(nlh, &tbl, &dst, &dev_idx, &ndm_flags, extack);
	if (err < 0)
		return err;

	if (dev_idx) {
		dev = __dev_get_by_index(net, dev_idx);
		if (!dev) {
			NL_SET_ERR_MSG(extack, "Unknown device ifindex");
			return -ENODEV;
		}
	}
	if (!dst) {
		NL_SET_ERR_MSG(extack, "Network address not specified");
		return -EINVAL;
	}

	if (ndm_flags & NTF_PROXY) {
		// The final 0 makes this a pure search; unlike the call in neigh_add it creates nothing.
		struct pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 0);

		if (!pn) {
			NL_SET_ERR_MSG(extack, "Proxy neighbour entry not found");
			return -ENOENT;
		}
		return pneigh_get_reply(net, pn, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, tbl);
	}

	if (!dev) {
		NL_SET_ERR_MSG(extack, "No device specified");
		return -EINVAL;
	}
	neigh = neigh_lookup(tbl, dst, dev);
	if (!neigh) {
		NL_SET_ERR_MSG(extack, "Neighbour entry not found");
		return -ENOENT;
	}
	err = neigh_get_reply(net, neigh, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq);
	neigh_release(neigh);
	return err;
}

// Zero in a field means no filtering by it, so a zeroed filter lets everything through.
struct neigh_dump_filter {
	int master_idx;
	int dev_idx;
};

// True means the entry is to be left out. An entry without a device counts as having no master, so
// it passes for -1 and fails for a particular index.
static bool neigh_master_filtered(struct net_device *dev, int master_idx)
{
	struct net_device *master;

	if (!master_idx)
		return false;
	master = dev ? neigh_dev_master(dev) : nullptr;
	/* -1 asks for devices without a master. */
	if (master_idx == -1)
		return !!master;
	return !master || master->ifindex != master_idx;
}

// An entry without a device, which a proxy entry can be, matches no particular index.
static bool neigh_ifindex_filtered(struct net_device *dev, int filter_idx)
{
	return filter_idx && (!dev || dev->ifindex != filter_idx);
}

// Continues at the bucket in args[1] and the chain position in args[2], and stores both again when
// the buffer is full. The caller provides the RCU read section that keeps the hash table and its
// entries in memory.
static int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb,
			    struct neigh_dump_filter *filter)
{
	struct net *net = sock_net(skb->sk);
	int rc, h, s_h = cb->args[1];
	int idx, s_idx = idx = cb->args[2];
	struct neigh_hash_table *nht;
	unsigned int flags = NLM_F_MULTI;

	// Tells the receiver that the answer is only a part of the table.
	if (filter->dev_idx || filter->master_idx)
		flags |= NLM_F_DUMP_FILTERED;

	nht = rcu_dereference(tbl->nht);
	for (h = s_h; h < (1 << nht->hash_shift); h++) {
		struct neighbour *n;

		// The saved position applies only to the bucket where the dump stopped. After stopping at
		// bucket 5, position 3, the next call skips positions 0 to 2 there and begins bucket 6 at
		// its head.
		if (h > s_h)
			s_idx = 0;
		for (n = rcu_dereference(nht->hash_buckets[h]), idx = 0; n; n = rcu_dereference(n->next)) {
			// Entries that are skipped or filtered still advance idx, so a position means a place
			// in the chain and not a number of entries sent.
			if (idx < s_idx || !net_eq(dev_net(n->dev), net))
				goto next;
			if (neigh_ifindex_filtered(n->dev, filter->dev_idx) ||
			    neigh_master_filtered(n->dev, filter->master_idx))
				goto next;
			if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					    flags) < 0) {
				rc = -EMSGSIZE;
				goto out;
			}
		next:
			idx++;
		}
	}
	rc = 0;
out:
	cb->args[1] = h;
	cb->args[2] = idx;
	return rc;
}

// Works like neigh_dump_table, but keeps its place in args[3] and args[4] and holds the table's
// read lock, as the proxy chains are followed through plain pointers.
static int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb,
			     struct neigh_dump_filter *filter)
{
	struct net *net = sock_net(skb->sk);
	int rc, h, s_h = cb->args[3];
	int idx, s_idx = idx = cb->args[4];
	unsigned int flags = NLM_F_MULTI;

	if (filter->dev_idx || filter->master_idx)
		flags |= NLM_F_DUMP_FILTERED;

	read_lock_bh(&tbl->lock);
	for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
		struct pneigh_entry *n;

		if (h > s_h)
			s_idx = 0;
		for (n = tbl->phash_buckets[h], idx = 0; n; n = n->next) {
			if (idx < s_idx || pneigh_net(n) != net)
				goto next;
			if (neigh_ifindex_filtered(n->dev, filter->dev_idx) ||
			    neigh_master_filtered(n->dev, filter->master_idx))
				goto next;
			if (pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					     flags, tbl) < 0) {
				read_unlock_bh(&tbl->lock);
				rc = -EMSGSIZE;
				goto out;
			}
		next:
			idx++;
		}
	}
	read_unlock_bh(&tbl->lock);
	rc = 0;
out:
	cb->args[3] = h;
	cb->args[4] = idx;
	return rc;
}

// Reads the filter from the request. In strict mode every header field apart from family and the
// proxy flag must be zero and unknown attributes are refused; otherwise the header is not examined
// and such attributes are ignored.
static int neigh_valid_dump_req(const struct nlmsghdr *nlh, bool strict_check, struct neigh_dump_filter *filter,
				struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NDA_MAX + 1];
	int err;

	if (strict_check) {
		struct ndmsg *ndm;

		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ndm))) {
			NL_SET_ERR_MSG(extack, "Invalid header for neighbor dump request");
			return -EINVAL;
		}
		ndm = (struct ndmsg *)nlmsg_data(nlh);
		if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_ifindex || ndm->ndm_state || ndm->ndm_type) {
			NL_SET_ERR_MSG(extack, "Invalid values in header for neighbor dump request");
			return -EINVAL;
		}
		if (ndm->ndm_flags & ~NTF_PROXY) {
			NL_SET_ERR_MSG(extack, "Invalid flags in header for neighbor dump request");
			return -EINVAL;
		}
		err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(struct ndmsg)),
				  nlmsg_attrlen(nlh, sizeof(struct ndmsg)), nda_policy,
				  NL_VALIDATE_DEPRECATED_STRICT, extack);
	} else {
		err = nlmsg_parse_deprecated(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nda_policy, extack);
	}
	if (err < 0)
		return err;

	for (int i = 0; i <= NDA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case NDA_IFINDEX:
			filter->dev_idx = nla_get_u32(tb[i]);
			break;
		case NDA_MASTER:
			// The field is signed, so an attribute of 0xffffffff becomes the -1 that
			// neigh_master_filtered takes as a request for devices without a master.
			filter->master_idx = nla_get_u32(tb[i]);
			break;
		default:
			if (strict_check) {
				NL_SET_ERR_MSG(extack, "Unsupported attribute in neighbor dump request");
				return -EINVAL;
			}
		}
	}
	return 0;
}

// Dumps the tables in slot order, one kind of entry per request. The slot is kept in args[0] and
// the place within the table in the other arguments, so that each call goes on where the buffer
// filled up.
extern "C" int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct neigh_dump_filter filter = {};
	struct neigh_table *tbl;
	int t, family, s_t;
	int proxy = 0;
	int err;

	family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	/* A whole header flagged for proxies only asks for proxy entries. */
	if (nlmsg_len(nlh) >= (int)sizeof(struct ndmsg) && ((struct ndmsg *)nlmsg_data(nlh))->ndm_flags == NTF_PROXY)
		proxy = 1;

	err = neigh_valid_dump_req(nlh, cb->strict_check, &filter, cb->extack);
	// Without strict checking a request that does not parse is still answered, with whatever
	// filter has been gathered.
	if (err < 0 && cb->strict_check)
		return err;
	err = 0;

	s_t = cb->args[0];
	rcu_read_lock();
	for (t = 0; t < NEIGH_NR_TABLES; t++) {
		tbl = rcu_dereference(neigh_tables[t]);
		if (!tbl)
			continue;
		if (t < s_t || (family && tbl->family != family))
			continue;
		// The positions belong to the table where the last call stopped. They are cleared for a
		// later one, which would otherwise skip its first entries.
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		if (proxy)
			err = pneigh_dump_table(tbl, skb, cb, &filter);
		else
			err = neigh_dump_table(tbl, skb, cb, &filter);
		if (err < 0)
			break;
	}
	rcu_read_unlock();
	// After a break this is the table that ran out of room. After a full pass it equals
	// NEIGH_NR_TABLES, so a further call skips every table and adds nothing.
	cb->args[0] = t;
	return err;
}

/* The table messages. */

static const struct nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
	[NDTA_UNSPEC] = {},
	[NDTA_NAME] = {.type = NLA_STRING},
	[NDTA_THRESH1] = {.type = NLA_U32},
	[NDTA_THRESH2] = {.type = NLA_U32},
	[NDTA_THRESH3] = {.type = NLA_U32},
	[NDTA_CONFIG] = {},
	[NDTA_PARMS] = {.type = NLA_NESTED},
	[NDTA_STATS] = {},
	[NDTA_GC_INTERVAL] = {.type = NLA_U64},
	[NDTA_PAD] = {},
};

// Times travel as 64-bit milliseconds and counts as 32-bit values. Fields without a type, such as
// the reference count and the current reachable time, are reported but have no case in
// neightbl_set. The probe interval must be at least 1, since neigh_managed_work requeues itself
// after that delay.
static const struct nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
	[NDTPA_UNSPEC] = {},
	[NDTPA_IFINDEX] = {.type = NLA_U32},
	[NDTPA_REFCNT] = {},
	[NDTPA_REACHABLE_TIME] = {},
	[NDTPA_BASE_REACHABLE_TIME] = {.type = NLA_U64},
	[NDTPA_RETRANS_TIME] = {.type = NLA_U64},
	[NDTPA_GC_STALETIME] = {.type = NLA_U64},
	[NDTPA_DELAY_PROBE_TIME] = {.type = NLA_U64},
	[NDTPA_QUEUE_LEN] = {.type = NLA_U32},
	[NDTPA_APP_PROBES] = {.type = NLA_U32},
	[NDTPA_UCAST_PROBES] = {.type = NLA_U32},
	[NDTPA_MCAST_PROBES] = {.type = NLA_U32},
	[NDTPA_ANYCAST_DELAY] = {.type = NLA_U64},
	[NDTPA_PROXY_DELAY] = {.type = NLA_U64},
	[NDTPA_PROXY_QLEN] = {.type = NLA_U32},
	[NDTPA_LOCKTIME] = {.type = NLA_U64},
	[NDTPA_QUEUE_LENBYTES] = {.type = NLA_U32},
	[NDTPA_MCAST_REPROBES] = {.type = NLA_U32},
	[NDTPA_PAD] = {},
	[NDTPA_INTERVAL_PROBE_TIME_MS] = {.type = NLA_U64, .validation_type = NLA_VALIDATE_MIN, .len = 0,
					  .min = 1, .max = 0},
};

/* Milliseconds from jiffies in 32 bits, sent as 64. */
static int nla_put_ms(struct sk_buff *skb, int type, unsigned long j)
{
	// With HZ at 250 a tick counts 4 ms, so 7500 jiffies become 30000. The whole-number division
	// is exact only when HZ divides 1000.
	u64 ms = (u32)(j * (MSEC_PER_SEC / HZ));

	return nla_put_u64_64bit(skb, type, ms, NDTPA_PAD);
}

// Uses the low 32 bits of the attribute, the same range nla_put_ms sends.
static unsigned long nla_get_ms_jiffies(const struct nlattr *nla)
{
	return msecs_to_jiffies((u32)nla_get_u64(nla));
}

// Adds one parameter set as a nested attribute. Success returns a length and not zero, so callers
// have to test for a negative result. If room runs out the nest is removed again.
static int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
	struct nlattr *nest = nla_nest_start_noflag(skb, NDTA_PARMS);

	if (!nest)
		return -ENOBUFS;

	// The default set has no device and is sent without an index. The queue limit is stored in
	// bytes only; the packet count is derived by dividing by the true size of an Ethernet frame,
	// so it is rounded down.
	if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, parms->dev->ifindex)) ||
	    nla_put_u32(skb, NDTPA_REFCNT, refcount_read(&parms->refcnt)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, NEIGH_VAR(parms, QUEUE_LEN_BYTES)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LEN, NEIGH_VAR(parms, QUEUE_LEN_BYTES) / SKB_TRUESIZE_ETH_FRAME) ||
	    nla_put_u32(skb, NDTPA_PROXY_QLEN, NEIGH_VAR(parms, PROXY_QLEN)) ||
	    nla_put_u32(skb, NDTPA_APP_PROBES, NEIGH_VAR(parms, APP_PROBES)) ||
	    nla_put_u32(skb, NDTPA_UCAST_PROBES, NEIGH_VAR(parms, UCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_PROBES, NEIGH_VAR(parms, MCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_REPROBES, NEIGH_VAR(parms, MCAST_REPROBES)) ||
	    nla_put_ms(skb, NDTPA_REACHABLE_TIME, parms->reachable_time) ||
	    nla_put_ms(skb, NDTPA_BASE_REACHABLE_TIME, NEIGH_VAR(parms, BASE_REACHABLE_TIME)) ||
	    nla_put_ms(skb, NDTPA_GC_STALETIME, NEIGH_VAR(parms, GC_STALETIME)) ||
	    nla_put_ms(skb, NDTPA_DELAY_PROBE_TIME, NEIGH_VAR(parms, DELAY_PROBE_TIME)) ||
	    nla_put_ms(skb, NDTPA_RETRANS_TIME, NEIGH_VAR(parms, RETRANS_TIME)) ||
	    nla_put_ms(skb, NDTPA_ANYCAST_DELAY, NEIGH_VAR(parms, ANYCAST_DELAY)) ||
	    nla_put_ms(skb, NDTPA_PROXY_DELAY, NEIGH_VAR(parms, PROXY_DELAY)) ||
	    nla_put_ms(skb, NDTPA_LOCKTIME, NEIGH_VAR(parms, LOCKTIME)) ||
	    nla_put_ms(skb, NDTPA_INTERVAL_PROBE_TIME_MS, NEIGH_VAR(parms, INTERVAL_PROBE_TIME_MS)))
		goto nla_put_failure;
	return nla_nest_end(skb, nest);

nla_put_failure:
	nla_nest_cancel(skb, nest);
	return -EMSGSIZE;
}

// Builds the message that describes a whole table: name, thresholds, configuration, summed
// statistics and the default parameter set. Sets of individual devices are sent separately by
// neightbl_fill_param_info.
extern "C" int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type,
				  int flags)
{
	struct nlmsghdr *nlh;
	struct ndtmsg *ndtmsg;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ndtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;

	ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);

	// neightbl_set changes thresholds and parameters under the write lock, so holding the lock for
	// reading keeps one message consistent. Every exit after this point has to release it.
	read_lock_bh(&tbl->lock);
	ndtmsg->ndtm_family = tbl->family;
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;

	if (nla_put_string(skb, NDTA_NAME, tbl->id) || nla_put_ms(skb, NDTA_GC_INTERVAL, tbl->gc_interval) ||
	    nla_put_u32(skb, NDTA_THRESH1, tbl->gc_thresh1) || nla_put_u32(skb, NDTA_THRESH2, tbl->gc_thresh2) ||
	    nla_put_u32(skb, NDTA_THRESH3, tbl->gc_thresh3))
		goto nla_put_failure;
	{
		unsigned long now = jiffies;
		long flush_delta = now - tbl->last_flush;
		long rand_delta = now - tbl->last_rand;
		struct neigh_hash_table *nht;
		struct ndt_config ndc = {
			.ndtc_key_len = (u16)tbl->key_len,
			.ndtc_entry_size = (u16)tbl->entry_size,
			.ndtc_entries = (u32)atomic_read(&tbl->entries),
			.ndtc_last_flush = jiffies_to_msecs(flush_delta),
			.ndtc_last_rand = jiffies_to_msecs(rand_delta),
			.ndtc_hash_rnd = 0,
			.ndtc_hash_mask = 0,
			.ndtc_hash_chain_gc = 0,
			.ndtc_proxy_qlen = tbl->proxy_queue.qlen,
		};

		rcu_read_lock();
		nht = rcu_dereference(tbl->nht);
		ndc.ndtc_hash_rnd = nht->hash_rnd[0];
		// Turns the shift into a mask: 3 gives 8 buckets and a mask of 7.
		ndc.ndtc_hash_mask = ((1 << nht->hash_shift) - 1);
		rcu_read_unlock();

		if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
			goto nla_put_failure;
	}
	{
		struct ndt_stats ndst = {};
		unsigned int cpu;

		// The counters are kept per CPU and may change while being added up, so the totals are a
		// close snapshot. All possible CPUs are visited so that counts made on one now offline are
		// not lost.
		for_each_possible_cpu(cpu) {
			struct neigh_statistics *st = per_cpu_ptr(tbl->stats, cpu);

			ndst.ndts_allocs += READ_ONCE(st->allocs);
			ndst.ndts_destroys += READ_ONCE(st->destroys);
			ndst.ndts_hash_grows += READ_ONCE(st->hash_grows);
			ndst.ndts_res_failed += READ_ONCE(st->res_failed);
			ndst.ndts_lookups += READ_ONCE(st->lookups);
			ndst.ndts_hits += READ_ONCE(st->hits);
			ndst.ndts_rcv_probes_mcast += READ_ONCE(st->rcv_probes_mcast);
			ndst.ndts_rcv_probes_ucast += READ_ONCE(st->rcv_probes_ucast);
			ndst.ndts_periodic_gc_runs += READ_ONCE(st->periodic_gc_runs);
			ndst.ndts_forced_gc_runs += READ_ONCE(st->forced_gc_runs);
			ndst.ndts_table_fulls += READ_ONCE(st->table_fulls);
		}
		// The padding attribute lets the record of 64-bit counters be aligned in the message.
		if (nla_put_64bit(skb, NDTA_STATS, sizeof(ndst), &ndst, NDTA_PAD))
			goto nla_put_failure;
	}

	if (neightbl_fill_parms(skb, &tbl->parms) < 0)
		goto nla_put_failure;

	read_unlock_bh(&tbl->lock);
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	read_unlock_bh(&tbl->lock);
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Describes a single parameter set. Only the family and table name go with it, which is enough for
// the receiver to tell where the set belongs.
static int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl, struct neigh_parms *parms,
				    u32 pid, u32 seq, int type, unsigned int flags)
{
	struct ndtmsg *ndtmsg;
	struct nlmsghdr *nlh;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ndtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;

	ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);

	read_lock_bh(&tbl->lock);
	ndtmsg->ndtm_family = tbl->family;
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;

	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0)
		goto errout;

	read_unlock_bh(&tbl->lock);
	nlmsg_end(skb, nlh);
	return 0;
errout:
	read_unlock_bh(&tbl->lock);
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

/* The set of the device with that index in net, or the default set for
 * index 0 asked from the initial namespace. Table lock held. */
static struct neigh_parms *lookup_neigh_parms(struct neigh_table *tbl, struct net *net, int ifindex)
{
	struct neigh_parms *p;

	list_for_each_entry(p, &tbl->parms_list, list) {
		// A device index is unique only within its namespace, so both are compared. Index 0 from
		// another namespace finds nothing, which keeps the default set out of its reach.
		if ((p->dev && p->dev->ifindex == ifindex && net_eq(p->net, net)) ||
		    (!p->dev && !ifindex && net_eq(net, &init_net)))
			return p;
	}
	return nullptr;
}

/* A value written through netlink or sysctl counts as set on that set. */
static void neigh_var_set(struct neigh_parms *p, int index, int val)
{
	set_bit(index, p->data_state);
	p->data[index] = val;
}

// Finds the table by name, changes one parameter set if the request has a nested block for it,
// then the table-wide thresholds and interval. All of this happens under one write lock.
extern "C" int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct neigh_table *tbl = nullptr;
	struct nlattr *tb[NDTA_MAX + 1];
	struct ndtmsg *ndtmsg;
	int err, tidx;

	err = nlmsg_parse_deprecated(nlh, sizeof(*ndtmsg), tb, NDTA_MAX, nl_neightbl_policy, extack);
	if (err < 0)
		goto errout;

	if (!tb[NDTA_NAME]) {
		err = -EINVAL;
		goto errout;
	}

	ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
	for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
		tbl = neigh_table_of(tidx);
		if (!tbl)
			continue;
		// Family 0 accepts any table, leaving the name to decide.
		if (ndtmsg->ndtm_family && tbl->family != ndtmsg->ndtm_family)
			continue;
		if (nla_strcmp(tb[NDTA_NAME], tbl->id) == 0)
			break;
	}
	// The index shows whether the search succeeded. tbl does not, as it may still point at the
	// last table tried.
	if (tidx >= NEIGH_NR_TABLES)
		return -ENOENT;

	{
		// The guard gives the lock back at the end of the block and on each of the early returns
		// inside it.
		Guard<rwlock_t, Write, Bh> g(&tbl->lock);

		if (tb[NDTA_PARMS]) {
			struct nlattr *tbp[NDTPA_MAX + 1];
			struct neigh_parms *p;
			int ifindex = 0;

			err = nla_parse_nested_deprecated(tbp, NDTPA_MAX, tb[NDTA_PARMS], nl_ntbl_parm_policy, extack);
			if (err < 0)
				return err;

			// Without an index the request means the default set, which lookup_neigh_parms grants
			// only to the initial namespace.
			if (tbp[NDTPA_IFINDEX])
				ifindex = nla_get_u32(tbp[NDTPA_IFINDEX]);

			p = lookup_neigh_parms(tbl, net, ifindex);
			if (!p)
				return -ENOENT;

			for (int i = 1; i <= NDTPA_MAX; i++) {
				if (!tbp[i])
					continue;
				switch (i) {
				case NDTPA_QUEUE_LEN:
					// A limit in packets is stored as bytes, in the same variable that
					// NDTPA_QUEUE_LENBYTES sets. If a request carries both, the attribute with the
					// higher number is handled later and wins.
					neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES,
						      nla_get_u32(tbp[i]) * SKB_TRUESIZE_ETH_FRAME);
					break;
				case NDTPA_QUEUE_LENBYTES:
					neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, nla_get_u32(tbp[i]));
					break;
				case NDTPA_PROXY_QLEN:
					neigh_var_set(p, NEIGH_VAR_PROXY_QLEN, nla_get_u32(tbp[i]));
					break;
				case NDTPA_APP_PROBES:
					neigh_var_set(p, NEIGH_VAR_APP_PROBES, nla_get_u32(tbp[i]));
					break;
				case NDTPA_UCAST_PROBES:
					neigh_var_set(p, NEIGH_VAR_UCAST_PROBES, nla_get_u32(tbp[i]));
					break;
				case NDTPA_MCAST_PROBES:
					neigh_var_set(p, NEIGH_VAR_MCAST_PROBES, nla_get_u32(tbp[i]));
					break;
				case NDTPA_MCAST_REPROBES:
					neigh_var_set(p, NEIGH_VAR_MCAST_REPROBES, nla_get_u32(tbp[i]));
					break;
				case NDTPA_BASE_REACHABLE_TIME:
					neigh_var_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, nla_get_ms_jiffies(tbp[i]));
					/* The new base takes effect at the next confirmation. */
					p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
					break;
				case NDTPA_GC_STALETIME:
					neigh_var_set(p, NEIGH_VAR_GC_STALETIME, nla_get_ms_jiffies(tbp[i]));
					break;
				case NDTPA_DELAY_PROBE_TIME:
					neigh_var_set(p, NEIGH_VAR_DELAY_PROBE_TIME, nla_get_ms_jiffies(tbp[i]));
					// The listeners are called with the table lock held and bottom halves off, so
					// they must not sleep.
					call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
					break;
				case NDTPA_INTERVAL_PROBE_TIME_MS:
					neigh_var_set(p, NEIGH_VAR_INTERVAL_PROBE_TIME_MS, nla_get_ms_jiffies(tbp[i]));
					break;
				case NDTPA_RETRANS_TIME:
					neigh_var_set(p, NEIGH_VAR_RETRANS_TIME, nla_get_ms_jiffies(tbp[i]));
					break;
				case NDTPA_ANYCAST_DELAY:
					neigh_var_set(p, NEIGH_VAR_ANYCAST_DELAY, nla_get_ms_jiffies(tbp[i]));
					break;
				case NDTPA_PROXY_DELAY:
					neigh_var_set(p, NEIGH_VAR_PROXY_DELAY, nla_get_ms_jiffies(tbp[i]));
					break;
				case NDTPA_LOCKTIME:
					neigh_var_set(p, NEIGH_VAR_LOCKTIME, nla_get_ms_jiffies(tbp[i]));
					break;
				}
			}
		}

		// These values belong to the whole table, which the namespaces share, so only the initial
		// one may change them.
		if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) &&
		    !net_eq(net, &init_net))
			return -ENOENT;

		// neigh_alloc and the collectors read the thresholds without necessarily holding the table
		// lock, hence the marked writes.
		if (tb[NDTA_THRESH1])
			WRITE_ONCE(tbl->gc_thresh1, nla_get_u32(tb[NDTA_THRESH1]));
		if (tb[NDTA_THRESH2])
			WRITE_ONCE(tbl->gc_thresh2, nla_get_u32(tb[NDTA_THRESH2]));
		if (tb[NDTA_THRESH3])
			WRITE_ONCE(tbl->gc_thresh3, nla_get_u32(tb[NDTA_THRESH3]));
		if (tb[NDTA_GC_INTERVAL])
			WRITE_ONCE(tbl->gc_interval, nla_get_ms_jiffies(tb[NDTA_GC_INTERVAL]));
		err = 0;
	}
errout:
	return err;
}

// A strict table dump takes no filter beyond the family, so zero padding is required and nothing
// may follow the header.
static int neightbl_valid_dump_info(const struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct ndtmsg *ndtm;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ndtm))) {
		NL_SET_ERR_MSG(extack, "Invalid header for neighbor table dump request");
		return -EINVAL;
	}
	ndtm = (struct ndtmsg *)nlmsg_data(nlh);
	if (ndtm->ndtm_pad1 || ndtm->ndtm_pad2) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for neighbor table dump request");
		return -EINVAL;
	}
	if (nlmsg_attrlen(nlh, sizeof(*ndtm))) {
		NL_SET_ERR_MSG(extack, "Invalid data after header in neighbor table dump request");
		return -EINVAL;
	}
	return 0;
}

// Sends, for each matching table, one message about the table and then one for each device set in
// the asker's namespace. The table slot and the number of sets passed are kept in args[0] and
// args[1] between calls.
extern "C" int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	int family, tidx, nidx = 0;
	int tbl_skip = cb->args[0];
	int neigh_skip = cb->args[1];
	struct neigh_table *tbl;

	if (cb->strict_check) {
		int err = neightbl_valid_dump_info(nlh, cb->extack);

		if (err < 0)
			return err;
	}

	// Only the leading family field is read, so a request with the short general header works when
	// strict checking is off.
	family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;

	for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
		struct neigh_parms *p;

		tbl = neigh_table_of(tidx);
		if (!tbl)
			continue;
		if (tidx < tbl_skip || (family && tbl->family != family))
			continue;

		// A dump that stopped among a table's sets comes back through here, so the table message
		// is sent again before the remaining sets.
		if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
				       NLM_F_MULTI) < 0)
			break;

		nidx = 0;
		// Starts behind the default set, which the table message already contains and which
		// neigh_table_init placed on the list first.
		for (p = list_next_entry(&tbl->parms, list); &p->list != &tbl->parms_list; p = list_next_entry(p, list)) {
			// Sets of other namespaces are passed over without being counted, so nidx is a
			// position among the asker's own sets.
			if (!net_eq(p->net, net))
				continue;
			if (nidx < neigh_skip)
				goto next;
			if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq,
						     RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
				goto out;
		next:
			nidx++;
		}
		// The saved position belongs to the resumed table only; later tables start at their first
		// set.
		neigh_skip = 0;
	}
out:
	cb->args[0] = tidx;
	cb->args[1] = nidx;
	// A nonzero length makes netlink call again for more, and a call that adds nothing ends the
	// dump.
	return skb->len;
}

// Registered for PF_UNSPEC, so the handlers find the table themselves from the family in the
// message. Only the neighbour dump is flagged to run without the routing-netlink lock, as it
// enters RCU itself; the table dump enters no such section around its slot reads and depends on
// that lock.
static const struct rtnl_msg_handler neigh_rtnl_msg_handlers[] = {
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_NEWNEIGH, .doit = neigh_add, .dumpit = nullptr,
	 .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_DELNEIGH, .doit = neigh_delete, .dumpit = nullptr,
	 .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_GETNEIGH, .doit = neigh_get,
	 .dumpit = neigh_dump_info, .flags = RTNL_FLAG_DUMP_UNLOCKED},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_GETNEIGHTBL, .doit = nullptr,
	 .dumpit = neightbl_dump_info, .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_SETNEIGHTBL, .doit = neightbl_set, .dumpit = nullptr,
	 .flags = 0},
};

extern "C" int __init neigh_init(void)
{
	__rtnl_register_many(neigh_rtnl_msg_handlers, ARRAY_SIZE(neigh_rtnl_msg_handlers));
	return 0;
}
subsys_initcall(neigh_init);

/* IPv4 address messages of routing netlink: creating, updating, deleting
 * and listing addresses, and the notifications of changes. */
#include <korvu/errno.h>
#include <korvu/igmp.h>
#include <korvu/in.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/neighbour.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/xarray.h>
#include <uapi/korvu/socket.h>

// Turns netlink requests into changes of a device's address list and turns addresses back into
// messages. A new-address request is parsed into a fresh record, which is either inserted or, if
// the same address exists, used only for its metric, protocol and lifetimes. Deletion walks the
// list for the first entry that fits the attributes given. Both run under the routing-netlink
// lock, while dumps run under RCU and keep their place in the callback's args between calls. Dumps
// and notifications share inet_fill_ifaddr, so they describe an address in the same form.
static_assert(sizeof(struct ifaddrmsg) == 8);
static_assert(sizeof(struct ifa_cacheinfo) == 16);

namespace {


// Boot time in ticks: the counter starts five minutes short of wrapping.
constexpr unsigned long INITIAL_JIFFIES = (unsigned long)(unsigned int)(-300 * HZ);

// Converts ticks to hundredths of a second since boot. Taking off the starting value first makes a
// stamp made at boot come out as 0; with HZ at 1000, 5000 ticks later gives 500.
u32 cstamp_delta(unsigned long cstamp) { return (u32)(((cstamp - INITIAL_JIFFIES) * 100UL) / HZ); }

} // namespace

// Adds one whole message or none: if any attribute does not fit, the message is cancelled and
// -EMSGSIZE returned, which the dump takes as a full buffer. Zero addresses, an empty label, and a
// zero protocol or metric are left out.
extern "C" int inet_fill_ifaddr(struct sk_buff *skb, const struct in_ifaddr *ifa, const struct inet_fill_args *args)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->event, sizeof(struct ifaddrmsg), args->flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	// Read once, so that the header, the lifetime choice and IFA_FLAGS all show the same value
	// even if the flags change meanwhile.
	u32 flags = READ_ONCE(ifa->ifa_flags);
	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	// The header field has room for the low eight bits only; the full value travels in IFA_FLAGS.
	ifm->ifa_flags = (u8)flags;
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = ifa->ifa_dev->dev->ifindex;

	u32 preferred = READ_ONCE(ifa->ifa_preferred_lft), valid = READ_ONCE(ifa->ifa_valid_lft);
	unsigned long tstamp = READ_ONCE(ifa->ifa_tstamp);
	// The stored lifetimes count from tstamp, so the time gone by is taken off to give what is
	// left. With 100 preferred and 300 valid, 120 seconds later the message says 0 and 180.
	// Infinite values are not reduced.
	if (flags & IFA_F_PERMANENT) {
		preferred = valid = INFINITY_LIFE_TIME;
	} else if (preferred != INFINITY_LIFE_TIME) {
		long tval = (long)((jiffies - tstamp) / HZ);
		preferred = preferred > tval ? preferred - tval : 0;
		if (valid != INFINITY_LIFE_TIME)
			valid = valid > tval ? valid - tval : 0;
	}
	struct ifa_cacheinfo ci = {.ifa_prefered = preferred,
				   .ifa_valid = valid,
				   .cstamp = cstamp_delta(READ_ONCE(ifa->ifa_cstamp)),
				   .tstamp = cstamp_delta(tstamp)};

	// The chain stops at the first attribute that fails. A negative netnsid means the request
	// named no other namespace, and the attribute is left out.
	if ((args->netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, args->netnsid)) ||
	    (ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
	    (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
	    (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
	    (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
	    (ifa->ifa_proto && nla_put_u8(skb, IFA_PROTO, ifa->ifa_proto)) ||
	    nla_put_u32(skb, IFA_FLAGS, flags) ||
	    (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority)) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

extern "C" void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	struct inet_fill_args fillargs = {
		.portid = portid, .seq = nlh ? nlh->nlmsg_seq : 0, .event = event, .flags = 0, .netnsid = -1, .ifindex = 0};
	struct net *net = dev_net(ifa->ifa_dev->dev);
	int err = -ENOBUFS;
	// Room for the largest notification: header 8, three addresses 24, a 16-byte label 20,
	// protocol, flags and metric 8 each, and cache info 20, which makes 96. A new attribute in
	// inet_fill_ifaddr needs this number raised, or the fill fails with -EMSGSIZE.
	struct sk_buff *skb = nlmsg_new(96, GFP_KERNEL);
	if (skb) {
		err = inet_fill_ifaddr(skb, ifa, &fillargs);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			// nlh is the request that caused the change, or null when there was none. The buffer
			// belongs to rtnl_notify from here, so the function returns at once.
			rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
			return;
		}
	}
	rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}


namespace {

// The parsers rely on these sizes: the numeric attributes are read without further length checks,
// and IFA_CACHEINFO is copied whole. The label limit leaves one byte of IFNAMSIZ for the
// terminator.
const struct nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
	[IFA_UNSPEC] = {},
	[IFA_ADDRESS] = {.type = NLA_U32},
	[IFA_LOCAL] = {.type = NLA_U32},
	[IFA_LABEL] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	[IFA_BROADCAST] = {.type = NLA_U32},
	[IFA_ANYCAST] = {},
	[IFA_CACHEINFO] = {.len = sizeof(struct ifa_cacheinfo)},
	[IFA_MULTICAST] = {},
	[IFA_FLAGS] = {.type = NLA_U32},
	[IFA_RT_PRIORITY] = {.type = NLA_U32},
	[IFA_TARGET_NETNSID] = {.type = NLA_S32},
	[IFA_PROTO] = {.type = NLA_U8},
};

// The result of a parsed request. The lifetimes, in seconds, stay outside the record because
// set_ifa_lifetime has to apply them, either to this record or to the existing address it matches.
struct parsed_ifa {
	struct in_ifaddr *ifa;
	u32 valid_lft;
	u32 prefered_lft;
};

// The header and the attributes of a change request, parsed leniently.
int parse_request(const struct nlmsghdr *nlh, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	return nlmsg_parse_deprecated(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy, extack);
}

// On success the caller owns out->ifa and must insert or free it. On failure nothing is left
// allocated and out->ifa is not set, so it must not be touched.
int rtm_to_ifaddr(struct net *net, struct nlmsghdr *nlh, struct parsed_ifa *out, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFA_MAX + 1];
	int err = parse_request(nlh, tb, extack);
	if (err < 0)
		return err;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	// Checked before inet_make_mask uses the length, as an IPv4 prefix has at most 32 bits.
	if (ifm->ifa_prefixlen > 32) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid prefix length");
		return -EINVAL;
	}
	if (!tb[IFA_LOCAL]) {
		NL_SET_ERR_MSG(extack, "ipv4: Local address is not supplied");
		return -EINVAL;
	}
	struct net_device *dev = __dev_get_by_index(net, ifm->ifa_index);
	if (!dev) {
		NL_SET_ERR_MSG(extack, "ipv4: Device not found");
		return -ENODEV;
	}
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -ENOBUFS;
	struct in_ifaddr *ifa = inet_alloc_ifa(in_dev);
	if (!ifa)
		return -ENOBUFS;
	// From now on writes to "default" no longer reach this device.
	bitmap_fill(in_dev->cnf.state, IPV4_DEVCONF_MAX);
	bitmap_fill(in_dev->arp_parms->data_state, NEIGH_VAR_DATA_MAX);

	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	// The attribute carries all 32 bits and wins over the header's eight-bit field, which serves
	// callers that do not send it.
	ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
	// Without a separate peer the address and the local address are the same. On a point-to-point
	// link IFA_ADDRESS names the far end.
	ifa->ifa_address = tb[IFA_ADDRESS] ? nla_get_u32(tb[IFA_ADDRESS]) : ifa->ifa_local;
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strscpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	if (tb[IFA_RT_PRIORITY])
		ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
	if (tb[IFA_PROTO])
		ifa->ifa_proto = nla_get_u8(tb[IFA_PROTO]);

	out->valid_lft = out->prefered_lft = INFINITY_LIFE_TIME;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		// An address has to be valid for some time and cannot be preferred for longer than it is
		// valid: 0 valid, or 200 preferred with 100 valid, is refused. The record is already
		// allocated by now, so this exit has to free it.
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
			NL_SET_ERR_MSG(extack, "ipv4: address lifetime invalid");
			inet_free_ifa(ifa);
			return -EINVAL;
		}
		out->valid_lft = ci.ifa_valid;
		out->prefered_lft = ci.ifa_prefered;
	}
	out->ifa = ifa;
	return 0;
}

struct in_ifaddr *find_matching_ifa(const struct in_ifaddr *ifa)
{
	struct in_ifaddr *ifa1;
	if (!ifa->ifa_local)
		return nullptr;
	in_dev_for_each_ifa_rtnl(ifa1, ifa->ifa_dev) {
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
		    ifa1->ifa_local == ifa->ifa_local)
			return ifa1;
	}
	return nullptr;
}

/* Joins or leaves the address's group on its device through the
 * namespace's auto-join socket. */
int ip_mc_autojoin_config(struct net *net, bool join, const struct in_ifaddr *ifa)
{
	struct ip_mreqn mreq = {};
	struct sock *sk = net->ipv4.mc_autojoin_sk;
	int ret;

	ASSERT_RTNL();
	mreq.imr_multiaddr.s_addr = ifa->ifa_address;
	mreq.imr_ifindex = ifa->ifa_dev->dev->ifindex;
	// Joining and leaving change the socket's membership list, so they need the socket locked.
	lock_sock(sk);
	ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	release_sock(sk);
	return ret;
}

} // namespace

extern "C" int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct parsed_ifa p;
	ASSERT_RTNL();
	int err = rtm_to_ifaddr(net, nlh, &p, extack);
	if (err < 0)
		return err;
	struct in_ifaddr *ifa = p.ifa;
	struct in_ifaddr *ifa_existing = find_matching_ifa(ifa);
	if (!ifa_existing) {
		// Comes before the insertion, so the address enters the list with its lifetimes already in
		// place.
		set_ifa_lifetime(ifa, p.valid_lft, p.prefered_lft);
		// The group is joined first, so that a failure can still be undone by freeing a record
		// that is on no list.
		if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
			err = ip_mc_autojoin_config(net, true, ifa);
			if (err < 0) {
				NL_SET_ERR_MSG(extack, "ipv4: Multicast auto join failed");
				inet_free_ifa(ifa);
				return err;
			}
		}
		// The insertion takes over the record, whatever it returns, so it is not freed here.
		return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid, extack);
	}
	// These two values are saved because the parsed record is freed before the flags decide
	// whether they are used.
	u32 new_metric = ifa->ifa_rt_priority;
	u8 new_proto = ifa->ifa_proto;
	inet_free_ifa(ifa);
	// Only a request with NLM_F_REPLACE and without NLM_F_EXCL may change an existing address.
	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
		NL_SET_ERR_MSG(extack, "ipv4: Address already assigned");
		return -EEXIST;
	}
	/* The prefix route carries the metric. */
	if (new_metric != ifa_existing->ifa_rt_priority)
		fib_modify_prefix_metric(ifa_existing, new_metric);
	// Stored only after the route update above, which compares against and still sees the old
	// metric in the record.
	ifa_existing->ifa_rt_priority = new_metric;
	ifa_existing->ifa_proto = new_proto;
	set_ifa_lifetime(ifa_existing, p.valid_lft, p.prefered_lft);
	// The new lifetimes may run out earlier than those the timer was last set for, so it has to be
	// started afresh.
	devinet_restart_lifetimes();
	rtmsg_ifa(RTM_NEWADDR, ifa_existing, nlh, NETLINK_CB(skb).portid);
	return 0;
}

extern "C" int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	ASSERT_RTNL();
	int err = parse_request(nlh, tb, extack);
	if (err < 0)
		return err;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	struct net_device *dev = __dev_get_by_index(net, ifm->ifa_index);
	struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
	if (!in_dev) {
		NL_SET_ERR_MSG(extack, "ipv4: Device not found");
		return -ENODEV;
	}
	// Walks the links rather than the entries, because the deletion has to rewrite the link that
	// leads to the entry.
	struct in_ifaddr __rcu **ifap = &in_dev->ifa_list;
	struct in_ifaddr *ifa;
	while ((ifa = rtnl_dereference(*ifap)) != nullptr) {
		// An attribute that is absent matches everything, so a request with none deletes the
		// device's first address. IFA_ADDRESS is compared by subnet and also needs the header's
		// prefix length to agree.
		if ((!tb[IFA_LOCAL] || nla_get_u32(tb[IFA_LOCAL]) == ifa->ifa_local) &&
		    (!tb[IFA_LABEL] || !nla_strcmp(tb[IFA_LABEL], ifa->ifa_label)) &&
		    (!tb[IFA_ADDRESS] ||
		     (ifm->ifa_prefixlen == ifa->ifa_prefixlen && inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))) {
			/* A group address leaves its auto-join membership;
			 * that it had none is no error. */
			if (ipv4_is_multicast(ifa->ifa_address))
				ip_mc_autojoin_config(net, false, ifa);
			__inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
			// Returns after a single deletion, as ifa and ifap may no longer be used once the
			// entry is gone.
			return 0;
		}
		ifap = &ifa->ifa_next;
	}
	NL_SET_ERR_MSG(extack, "ipv4: Address not found");
	return -EADDRNOTAVAIL;
}

namespace {

// For strict callers only. It fills in the device filter and, if a namespace is named, hands back
// a reference to it: a netnsid of 0 or more on return tells the caller to drop that reference,
// even when an error is returned.
int inet_valid_dump_ifaddr_req(const struct nlmsghdr *nlh, struct inet_fill_args *fillargs, struct net **tgt_net,
			       struct sock *sk, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[IFA_MAX + 1];
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid header for address dump request");
		return -EINVAL;
	}
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for address dump request");
		return -EINVAL;
	}
	fillargs->ifindex = ifm->ifa_index;
	if (fillargs->ifindex) {
		// Tells the reader that the answer is only a part of all addresses, both in the closing
		// message and in each address message.
		cb->answer_flags |= NLM_F_DUMP_FILTERED;
		fillargs->flags |= NLM_F_DUMP_FILTERED;
	}
	int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(*ifm)), nlmsg_attrlen(nlh, sizeof(*ifm)),
			      ifa_ipv4_policy, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= IFA_MAX; ++i) {
		if (!tb[i])
			continue;
		if (i != IFA_TARGET_NETNSID) {
			NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in dump request");
			return -EINVAL;
		}
		fillargs->netnsid = nla_get_s32(tb[i]);
		struct net *net = rtnl_get_net_ns_capable(sk, fillargs->netnsid);
		if (IS_ERR(net)) {
			// No reference was obtained, so the id is reset to keep the caller from putting a
			// namespace it does not hold.
			fillargs->netnsid = -1;
			NL_SET_ERR_MSG(extack, "ipv4: Invalid target network namespace id");
			return PTR_ERR(net);
		}
		*tgt_net = net;
	}
	return 0;
}

// One message per address of the device from index *s_ip_idx on; a full
// buffer leaves *s_ip_idx on the address that did not fit.
int in_dev_dump_addr(struct in_device *in_dev, struct sk_buff *skb, struct netlink_callback *cb, long *s_ip_idx,
		     const struct inet_fill_args *fillargs)
{
	struct in_ifaddr *ifa;
	long ip_idx = 0;
	int err = 0;
	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		// Skips the addresses sent by an earlier call. The place is kept as a count, since a
		// pointer could not be held across calls.
		if (ip_idx < *s_ip_idx) {
			ip_idx++;
			continue;
		}
		// Noted before the fill, because the tail moves past the new message once it is written.
		auto *msg = (struct nlmsghdr *)skb_tail_pointer(skb);
		err = inet_fill_ifaddr(skb, ifa, fillargs);
		if (err < 0)
			break;
		// The first message after an address change says the dump was
		// interrupted.
		if (cb->prev_seq && cb->seq != cb->prev_seq)
			msg->nlmsg_flags |= NLM_F_DUMP_INTR;
		// Stored after each message, so a change of sequence is flagged once and later messages
		// compare against the new value.
		cb->prev_seq = cb->seq;
		ip_idx++;
	}
	*s_ip_idx = err < 0 ? ip_idx : 0;
	return err;
}

} // namespace

extern "C" int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct inet_fill_args fillargs = {.portid = NETLINK_CB(cb->skb).portid,
					  .seq = nlh->nlmsg_seq,
					  .event = RTM_NEWADDR,
					  .flags = NLM_F_MULTI,
					  .netnsid = -1,
					  .ifindex = 0};
	struct net *net = sock_net(skb->sk);
	struct net *tgt_net = net;
	// args[0]: the device index to resume at; args[1]: the address;
	// args[2]: a filtered dump is complete.
	long *s_ifindex = &cb->args[0];
	long *s_ip_idx = &cb->args[1];
	int err = 0;

	if (cb->args[2])
		return 0;
	rcu_read_lock();
	if (cb->strict_check) {
		err = inet_valid_dump_ifaddr_req(nlh, &fillargs, &tgt_net, skb->sk, cb);
		if (err < 0)
			goto done;
		// A filtered dump reads one device and never touches the device index in args[0].
		if (fillargs.ifindex) {
			struct net_device *dev = dev_get_by_index_rcu(tgt_net, fillargs.ifindex);
			if (!dev) {
				err = -ENODEV;
				goto done;
			}
			struct in_device *in_dev = __in_dev_get_rcu(dev);
			if (in_dev)
				err = in_dev_dump_addr(in_dev, skb, cb, s_ip_idx, &fillargs);
			// Set only when the device was finished. After a full buffer it stays 0, and the next
			// call goes on from the saved address index.
			if (err >= 0)
				cb->args[2] = 1;
			goto done;
		}
	}
	{
		// Changes whenever either counter does, which lets in_dev_dump_addr notice a change
		// between two calls.
		cb->seq = (unsigned int)atomic_read(&tgt_net->ipv4.dev_addr_genid) + tgt_net->dev_base_seq;
		// Zero in prev_seq means that nothing was sent yet, so a sum that happens to be 0 is
		// replaced to keep the comparison working.
		if (!cb->seq)
			cb->seq = 0x80000000U;
		unsigned long ifindex;
		void *entry;
		xa_for_each_start(&tgt_net->dev_by_index, ifindex, entry, (unsigned long)*s_ifindex) {
			auto *dev = static_cast<struct net_device *>(entry);
			struct in_device *in_dev = __in_dev_get_rcu(dev);
			if (!in_dev)
				continue;
			// Resets the address index to 0 when a device is finished, so the next one starts at
			// its first address.
			err = in_dev_dump_addr(in_dev, skb, cb, s_ip_idx, &fillargs);
			if (err < 0) {
				*s_ifindex = (long)ifindex;
				break;
			}
		}
		// Puts the starting index past the devices, so the next call adds nothing and its length
		// of 0 ends the dump.
		if (err >= 0)
			*s_ifindex = LONG_MAX;
	}
done:
	if (err < 0 && skb->len)
		err = skb->len; // full: the next call goes on from the saved place
	rcu_read_unlock();
	// Also reached from the error exits, which is why the id has to show truthfully whether a
	// reference is held.
	if (fillargs.netnsid >= 0)
		put_net(tgt_net);
	return err < 0 ? err : skb->len;
}

extern "C" void devinet_netlink_init(void)
{
	// The two changing requests get no unlocked flag and depend on the caller's routing-netlink
	// lock, which they assert. Listing has only a dump handler.
	rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, 0);
	rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, 0);
	rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, RTNL_FLAG_DUMP_UNLOCKED);
}

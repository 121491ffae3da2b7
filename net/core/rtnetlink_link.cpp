/* Link messages of routing netlink: one device described as an ifinfomsg
 * and its IFLA_ attributes, the single and dump forms of RTM_GETLINK,
 * RTM_SETLINK, and the RTM_NEWLINK/RTM_DELLINK notices on RTNLGRP_LINK.
 *
 * Every message is written by rtnl_fill_ifinfo into a buffer sized by
 * if_nlmsg_size, an upper estimate: a fill that does not fit means the
 * estimate is wrong, which is warned about, and listeners that miss a
 * notice get an error on their socket instead so they can dump again.
 * Everything runs under the routing-netlink lock; the parts of a device
 * that change without it (its master, its alternative names) are read
 * under RCU.
 */
#include <korvu/errno.h>
#include <korvu/net.h>
#include <korvu/sock.h>
#include <uapi/korvu/if.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/notifier.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/xarray.h>
#include <uapi/korvu/if_link.h>

namespace {

// Wraps the table in a struct because a function cannot return a bare array, which is what
// build_ifla_policy needs to do to fill it at compile time.
struct IflaPolicy {
	struct nla_policy p[IFLA_MAX + 1];
};

// Builds the table that the link requests in this code are parsed against. Entries are indexed by
// attribute number, so the order of the calls does not matter, and a number without a call keeps a
// zeroed entry. NLA_REJECT marks attributes that are reported by rtnl_fill_ifinfo but may not be
// sent in a request.
constexpr IflaPolicy build_ifla_policy()
{
	IflaPolicy t{};
	auto set = [&t](int type, u8 kind, u16 len = 0) {
		t.p[type].type = kind;
		t.p[type].len = len;
	};
	auto bounded = [&t](int type, u8 kind, u8 validation, s16 min, s16 max) {
		t.p[type].type = kind;
		t.p[type].validation_type = validation;
		/* Both halves at once: a constant expression may not leave the
		 * other one unset. */
		t.p[type].min = min;
		t.p[type].max = max;
	};
	// The 0 passed as maximum is not a limit: with NLA_VALIDATE_MIN only the minimum is compared.
	auto at_least = [&bounded](int type, u8 kind, s16 min) { bounded(type, kind, NLA_VALIDATE_MIN, min, 0); };

	set(IFLA_ADDRESS, NLA_BINARY, MAX_ADDR_LEN);
	set(IFLA_BROADCAST, NLA_BINARY, MAX_ADDR_LEN);
	set(IFLA_IFNAME, NLA_STRING, IFNAMSIZ - 1);
	set(IFLA_MTU, NLA_U32);
	set(IFLA_LINK, NLA_U32);
	set(IFLA_MASTER, NLA_U32);
	set(IFLA_CARRIER, NLA_U8);
	// The bounds are s16 fields, so 32767 is the highest maximum that can be written here. A
	// longer queue is refused while parsing.
	bounded(IFLA_TXQLEN, NLA_U32, NLA_VALIDATE_RANGE, 0, 32767);
	set(IFLA_WEIGHT, NLA_U32);
	set(IFLA_OPERSTATE, NLA_U8);
	set(IFLA_LINKMODE, NLA_U8);
	set(IFLA_LINKINFO, NLA_NESTED);
	set(IFLA_NET_NS_PID, NLA_U32);
	set(IFLA_NET_NS_FD, NLA_U32);
	set(IFLA_IFALIAS, NLA_BINARY, IFALIASZ - 1);
	set(IFLA_VFINFO_LIST, NLA_NESTED);
	set(IFLA_VF_PORTS, NLA_NESTED);
	set(IFLA_PORT_SELF, NLA_NESTED);
	set(IFLA_AF_SPEC, NLA_NESTED);
	set(IFLA_EXT_MASK, NLA_U32);
	set(IFLA_PROMISCUITY, NLA_U32);
	set(IFLA_NUM_TX_QUEUES, NLA_U32);
	set(IFLA_NUM_RX_QUEUES, NLA_U32);
	set(IFLA_GSO_MAX_SEGS, NLA_U32);
	// A value of 256 is refused and 257 is the first one accepted; the IPv4 limit below has the
	// same floor.
	at_least(IFLA_GSO_MAX_SIZE, NLA_U32, 257);
	set(IFLA_PHYS_PORT_ID, NLA_BINARY, MAX_ADDR_LEN);
	set(IFLA_CARRIER_CHANGES, NLA_U32);
	set(IFLA_PHYS_SWITCH_ID, NLA_BINARY, MAX_ADDR_LEN);
	set(IFLA_LINK_NETNSID, NLA_S32);
	set(IFLA_PROTO_DOWN, NLA_U8);
	set(IFLA_XDP, NLA_NESTED);
	set(IFLA_EVENT, NLA_U32);
	set(IFLA_GROUP, NLA_U32);
	set(IFLA_TARGET_NETNSID, NLA_S32);
	set(IFLA_CARRIER_UP_COUNT, NLA_U32);
	set(IFLA_CARRIER_DOWN_COUNT, NLA_U32);
	// Index 0 has to be refused here, because do_setlink passes 0 on to mean that no particular
	// index was asked for.
	at_least(IFLA_NEW_IFINDEX, NLA_S32, 1);
	set(IFLA_MIN_MTU, NLA_U32);
	set(IFLA_MAX_MTU, NLA_U32);
	set(IFLA_PROP_LIST, NLA_NESTED);
	set(IFLA_ALT_IFNAME, NLA_STRING, 127);
	set(IFLA_PERM_ADDRESS, NLA_REJECT);
	set(IFLA_PROTO_DOWN_REASON, NLA_NESTED);
	set(IFLA_PARENT_DEV_NAME, NLA_NUL_STRING);
	set(IFLA_GRO_MAX_SIZE, NLA_U32);
	set(IFLA_TSO_MAX_SIZE, NLA_REJECT);
	set(IFLA_TSO_MAX_SEGS, NLA_REJECT);
	set(IFLA_ALLMULTI, NLA_REJECT);
	at_least(IFLA_GSO_IPV4_MAX_SIZE, NLA_U32, 257);
	set(IFLA_GRO_IPV4_MAX_SIZE, NLA_U32);
	set(IFLA_MAP, NLA_UNSPEC, sizeof(struct rtnl_link_ifmap));
	return t;
}

constexpr IflaPolicy ifla = build_ifla_policy();
// A plain pointer to the array inside the struct, in the form the parse functions take.
const struct nla_policy *const ifla_policy = ifla.p;

// The entries go by position, so their order must follow the IFLA_INFO_ numbers: kind, data,
// statistics, then the master's kind and data. The empty ones carry no type to check.
const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
	{},
	{.type = NLA_STRING},
	{.type = NLA_NESTED},
	{},
	{.type = NLA_STRING},
	{.type = NLA_NESTED},
};

/* The fixed part: header, ifinfomsg, and every attribute of fixed size. */
constexpr size_t if_nlmsg_fixed = 1152;

/* Puts an attribute or leaves the message. */
#define PUT(expr)                                                                                      \
	do {                                                                                           \
		if (expr)                                                                              \
			goto nla_put_failure;                                                          \
	} while (0)

/* Closes a nest just opened, leaving it empty. */
static int put_empty_nest(struct sk_buff *skb, struct nlattr *nest)
{
	// Callers pass the result of nla_nest_start straight in, so a null here means that the buffer
	// had no room for the nest header.
	if (!nest)
		return -EMSGSIZE;
	nla_nest_end(skb, nest);
	return 0;
}

// Writes the counters twice, first as 64-bit values and then as the older 32-bit structure. The
// second is derived from the first, so both describe the same moment and the device is asked only
// once.
int rtnl_fill_stats(struct sk_buff *skb, struct net_device *dev)
{
	struct rtnl_link_stats64 *sp;
	struct rtnl_link_stats *s;
	struct nlattr *attr;

	// The 64-bit form may insert an IFLA_PAD attribute first, so that the counters can be written
	// in place through an aligned pointer.
	attr = nla_reserve_64bit(skb, IFLA_STATS64, sizeof(struct rtnl_link_stats64), IFLA_PAD);
	if (!attr)
		return -EMSGSIZE;
	// The pointer stays valid across the next reservation, which only extends the message within
	// the same buffer.
	sp = (struct rtnl_link_stats64 *)nla_data(attr);
	dev_get_stats(dev, sp);

	attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
	if (!attr)
		return -EMSGSIZE;
	s = (struct rtnl_link_stats *)nla_data(attr);
	/* The first 24 counters, each cut to its low 32 bits. */
	const u64 *from = (const u64 *)sp;
	u32 *to = (u32 *)s;
	// Works only while both structures list their counters in the same order. A counter of
	// 4294967301 (2^32 + 5) is told as 5 in the 32-bit form.
	for (size_t i = 0; i < sizeof(*s) / sizeof(u32); i++)
		to[i] = (u32)from[i];
	return 0;
}

// Nests the alternative names. The caller holds RCU for the walk. A device without such names gets
// no nest at all, and a name that does not fit removes the nest again before the error is
// returned.
int rtnl_fill_prop_list(struct sk_buff *skb, struct net_device *dev)
{
	struct netdev_name_node *name_node;
	struct nlattr *prop_list;
	int n = 0;

	prop_list = nla_nest_start(skb, IFLA_PROP_LIST);
	if (!prop_list)
		return -EMSGSIZE;
	netdev_for_each_altname(dev, name_node) {
		if (nla_put_string(skb, IFLA_ALT_IFNAME, name_node->name)) {
			nla_nest_cancel(skb, prop_list);
			return -EMSGSIZE;
		}
		n++;
	}
	if (n)
		nla_nest_end(skb, prop_list);
	else
		nla_nest_cancel(skb, prop_list);
	return 0;
}

// Adds the physical port id, port name and switch id, each only if the device can tell it.
// -EOPNOTSUPP means there is nothing to tell and is passed over; any other error becomes -EMSGSIZE
// and ends the message.
int rtnl_fill_phys_ids(struct sk_buff *skb, struct net_device *dev)
{
	struct netdev_phys_item_id ppid;
	char name[IFNAMSIZ];
	int err;

	err = dev_get_phys_port_id(dev, &ppid);
	if (!err && nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id))
		return -EMSGSIZE;
	if (err && err != -EOPNOTSUPP)
		return -EMSGSIZE;
	err = dev_get_phys_port_name(dev, name, sizeof(name));
	if (!err && nla_put_string(skb, IFLA_PHYS_PORT_NAME, name))
		return -EMSGSIZE;
	if (err && err != -EOPNOTSUPP)
		return -EMSGSIZE;
	err = dev_get_port_parent_id(dev, &ppid, false);
	if (!err && nla_put(skb, IFLA_PHYS_SWITCH_ID, ppid.id_len, ppid.id))
		return -EMSGSIZE;
	if (err && err != -EOPNOTSUPP)
		return -EMSGSIZE;
	return 0;
}

/* The kind's nest: its name, statistics and data, then the master kind's
 * share for this port. Caller holds RCU for the master. */
int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	struct net_device *master = netdev_master_upper_dev_get_rcu((struct net_device *)dev);
	const struct rtnl_link_ops *m_ops = master ? master->rtnl_link_ops : nullptr;
	struct nlattr *linkinfo, *data;
	int err = -EMSGSIZE;

	// The nest is needed if either side has something to say: a device without a kind of its own
	// can still be a port of a master that has one.
	if (!ops && !m_ops)
		return 0;
	linkinfo = nla_nest_start_noflag(skb, IFLA_LINKINFO);
	if (!linkinfo)
		return -EMSGSIZE;
	if (ops) {
		if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
			goto err_cancel;
		if (ops->fill_xstats) {
			err = ops->fill_xstats(skb, dev);
			if (err < 0)
				goto err_cancel;
		}
		if (ops->fill_info) {
			data = nla_nest_start_noflag(skb, IFLA_INFO_DATA);
			// Set again because err may hold the success value of fill_xstats by now, and a
			// missing nest must not be returned as success.
			err = -EMSGSIZE;
			if (!data)
				goto err_cancel;
			err = ops->fill_info(skb, dev);
			if (err < 0) {
				nla_nest_cancel(skb, data);
				goto err_cancel;
			}
			nla_nest_end(skb, data);
		}
	}
	// The master's callback receives both devices, since what it describes is this port's part in
	// the master.
	if (m_ops) {
		err = -EMSGSIZE;
		if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, m_ops->kind) < 0)
			goto err_cancel;
		if (m_ops->fill_slave_info) {
			data = nla_nest_start_noflag(skb, IFLA_INFO_SLAVE_DATA);
			if (!data)
				goto err_cancel;
			err = m_ops->fill_slave_info(skb, master, dev);
			if (err < 0) {
				nla_nest_cancel(skb, data);
				goto err_cancel;
			}
			nla_nest_end(skb, data);
		}
	}
	nla_nest_end(skb, linkinfo);
	return 0;
err_cancel:
	// Cancelling the outer nest takes everything written since it was opened with it, so no
	// half-described kind stays in the message.
	nla_nest_cancel(skb, linkinfo);
	return err;
}

/* The link's namespace, when its kind keeps the link in another one;
 * then IFLA_LINK is always told. Caller holds RCU. */
int rtnl_fill_link_netnsid(struct sk_buff *skb, const struct net_device *dev, struct net *src_net, gfp_t gfp)
{
	bool put_iflink = false;

	if (dev->rtnl_link_ops && dev->rtnl_link_ops->get_link_net) {
		struct net *link_net = dev->rtnl_link_ops->get_link_net(dev);

		if (!net_eq(dev_net(dev), link_net)) {
			// The id is looked up in src_net, because it has to make sense to the reader of the
			// message and not to the device's own namespace. It may be allocated here, hence the
			// allocation flags.
			int id = peernet2id_alloc(src_net, link_net, gfp);

			if (nla_put_s32(skb, IFLA_LINK_NETNSID, id))
				return -EMSGSIZE;
			put_iflink = true;
		}
	}
	// An index equal to the device's own normally means that there is no lower link. Across
	// namespaces that test fails: device 5 may sit on another device 5 elsewhere, so put_iflink
	// forces the attribute.
	if (put_iflink || dev_get_iflink(dev) != dev->ifindex)
		if (nla_put_u32(skb, IFLA_LINK, dev_get_iflink(dev)))
			return -EMSGSIZE;
	return 0;
}

/* One nest per family that describes the device. Caller holds RCU. */
int rtnl_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask)
{
	const struct rtnl_af_ops *af_ops = nullptr;
	struct nlattr *af_spec;

	af_spec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
	if (!af_spec)
		return -EMSGSIZE;
	// Starting from null, rtnl_af_next yields the first family and then each following one, until
	// it returns null at the list's end.
	while ((af_ops = rtnl_af_next(af_ops))) {
		struct nlattr *af;
		int err;

		if (!af_ops->fill_link_af)
			continue;
		af = nla_nest_start_noflag(skb, af_ops->family);
		// Errors leave the nests open, as rtnl_fill_ifinfo then drops the whole message.
		if (!af)
			return -EMSGSIZE;
		err = af_ops->fill_link_af(skb, dev, ext_filter_mask);
		/* A family with nothing to say leaves no nest. */
		if (err == -ENODATA)
			nla_nest_cancel(skb, af);
		else if (err < 0)
			return -EMSGSIZE;
		else
			nla_nest_end(skb, af);
	}
	nla_nest_end(skb, af_spec);
	return 0;
}

/* Room for the kind's nest. Caller holds RCU. */
size_t rtnl_link_get_size(const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	struct net_device *master;
	size_t size = 0;

	if (ops && ops->kind) {
		// 8 bytes for the outer nest and 8 plus the rounded length for the name. For a kind of
		// four letters this gives 16 + 4 = 20: the name attribute takes 12, a header of 4 and five
		// bytes padded to 8.
		size += 16 + 4 * (strlen(ops->kind) / 4);
		if (ops->get_size)
			size += 8 + ops->get_size(dev);
		if (ops->get_xstats_size)
			size += (ops->get_xstats_size(dev) + 4 + 3) & ~(size_t)3;
	}
	master = netdev_master_upper_dev_get_rcu((struct net_device *)dev);
	if (master && master->rtnl_link_ops) {
		const struct rtnl_link_ops *m_ops = master->rtnl_link_ops;

		// The same name arithmetic for the master's kind, without the 8 bytes for the outer nest.
		size += 8 + 4 * (strlen(m_ops->kind) / 4);
		if (m_ops->get_slave_size)
			size += 8 + m_ops->get_slave_size(master, dev);
	}
	return size;
}

// Room for IFLA_AF_SPEC: 8 bytes for the outer nest and, per family that can tell its size, 8 more
// plus that size. The caller holds RCU for the walk. A family that fills a nest in
// rtnl_fill_link_af needs get_link_af_size too, or its part is not counted.
size_t rtnl_link_get_af_size(const struct net_device *dev, u32 ext_filter_mask)
{
	const struct rtnl_af_ops *af_ops = nullptr;
	size_t size = 8; /* IFLA_AF_SPEC */

	while ((af_ops = rtnl_af_next(af_ops)))
		if (af_ops->get_link_af_size)
			size += 8 + af_ops->get_link_af_size(dev, ext_filter_mask);
	return size;
}

// Tells whether any byte of the permanent address is set. An all-zero one counts as unknown and is
// left out of the message, as is that of a device with addr_len 0.
bool perm_addr_set(const struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->addr_len; i++)
		if (dev->perm_addr[i])
			return true;
	return false;
}

/* Strict requests may not carry what a query does not use. */
int rtnl_valid_getlink_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			   struct netlink_ext_ack *extack)
{
	struct ifinfomsg *ifm;
	int err;

	// Both the strict and the lenient path need a full ifinfomsg, as rtnl_getlink reads its index
	// afterwards.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
		NL_SET_ERR_MSG(extack, "Invalid header for get link");
		return -EINVAL;
	}
	// Sockets that did not ask for strict checking get the lenient parse, and unused header fields
	// or attributes do not fail their request.
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for get link request");
		return -EINVAL;
	}
	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);
	if (err)
		return err;
	// Only what selects the device, its namespace or the amount of detail is accepted; any other
	// attribute present is an error rather than silently ignored.
	for (int i = 0; i <= IFLA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case IFLA_IFNAME:
		case IFLA_ALT_IFNAME:
		case IFLA_EXT_MASK:
		case IFLA_TARGET_NETNSID:
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in get link request");
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

extern "C" {

// Makes the tables usable outside this unit: the property-list requests check their attributes
// against the same rules as the requests handled here.
const struct nla_policy *const rtnl_ifla_policy = ifla_policy;
const struct nla_policy *const rtnl_ifla_info_policy = ifla_info_policy;

// Must grow together with rtnl_fill_ifinfo: an attribute added there and not counted here makes
// the fill fail with -EMSGSIZE and a warning. It takes RCU itself and does not need the
// routing-netlink lock, so rtnl_calcit can use it during a plain RCU walk.
size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
	size_t size = if_nlmsg_fixed;
	struct netdev_name_node *name_node;
	int altnames = 0;

	if (ext_filter_mask & RTEXT_FILTER_VF)
		size += 4;
	rcu_read_lock();
	size += rtnl_link_get_size(dev);
	size += rtnl_link_get_af_size(dev, ext_filter_mask);
	netdev_for_each_altname((struct net_device *)dev, name_node) altnames++;
	rcu_read_unlock();
	// 4 bytes for the nest and 132 per name, which is a header of 4 and up to 127 characters with
	// their terminator. Two names add 4 + 264 = 268, whatever their real length.
	if (altnames)
		size += 4 + 132 * altnames;
	size += 4; /* IFLA_DEVLINK_PORT */
	return size;
}

// A device without an alias, or one whose alias cannot be read, adds nothing and counts as
// success; only a lack of room is an error.
int nla_put_ifalias(struct sk_buff *skb, struct net_device *dev)
{
	char buf[IFALIASZ];
	int ret;

	ret = dev_get_alias(dev, buf, sizeof(buf));
	return ret > 0 ? nla_put_string(skb, IFLA_IFALIAS, buf) : 0;
}

// Writes one complete message or nothing. Optional parts are switched off by value: a negative
// tgt_netnsid, a null new_nsid, a zero new_ifindex, or IFLA_EVENT_NONE. src_net is the namespace
// whose ids the reader understands. All failures come back as -EMSGSIZE, which a dump takes as a
// full buffer and the single-message callers as a wrong size estimate.
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, struct net *src_net, int type, u32 pid, u32 seq,
		     u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid, int new_ifindex,
		     int tgt_netnsid, gfp_t gfp)
{
	char devname[IFNAMSIZ];
	struct ifinfomsg *ifm;
	struct nlmsghdr *nlh;
	struct nlattr *nest;
	struct net_device *upper_dev;

	ASSERT_RTNL();
	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ifm), flags);
	if (!nlh)
		return -EMSGSIZE;
	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = AF_UNSPEC;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;

	// Tells the reader that the device lives in the namespace it asked for by id, and not in its
	// own.
	if (tgt_netnsid >= 0)
		PUT(nla_put_u32(skb, IFLA_TARGET_NETNSID, tgt_netnsid));

	// The name is copied out first, so the attribute is built from a private copy and not from the
	// field a rename writes to.
	netdev_copy_name(dev, devname);
	PUT(nla_put_string(skb, IFLA_IFNAME, devname));
	PUT(nla_put_u32(skb, IFLA_TXQLEN, READ_ONCE(dev->tx_queue_len)));
	// A device that is not running is reported as down, whatever state was last stored in
	// operstate.
	PUT(nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? READ_ONCE(dev->operstate) : IF_OPER_DOWN));
	PUT(nla_put_u8(skb, IFLA_LINKMODE, READ_ONCE(dev->link_mode)));
	PUT(nla_put_u32(skb, IFLA_MTU, READ_ONCE(dev->mtu)));
	PUT(nla_put_u32(skb, IFLA_MIN_MTU, READ_ONCE(dev->min_mtu)));
	PUT(nla_put_u32(skb, IFLA_MAX_MTU, READ_ONCE(dev->max_mtu)));
	PUT(nla_put_u32(skb, IFLA_GROUP, READ_ONCE(dev->group)));
	PUT(nla_put_u32(skb, IFLA_PROMISCUITY, READ_ONCE(dev->promiscuity)));
	PUT(nla_put_u32(skb, IFLA_ALLMULTI, READ_ONCE(dev->allmulti)));
	PUT(nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues));
	PUT(nla_put_u32(skb, IFLA_GSO_MAX_SEGS, READ_ONCE(dev->gso_max_segs)));
	PUT(nla_put_u32(skb, IFLA_GSO_MAX_SIZE, READ_ONCE(dev->gso_max_size)));
	PUT(nla_put_u32(skb, IFLA_GRO_MAX_SIZE, READ_ONCE(dev->gro_max_size)));
	PUT(nla_put_u32(skb, IFLA_GSO_IPV4_MAX_SIZE, READ_ONCE(dev->gso_ipv4_max_size)));
	PUT(nla_put_u32(skb, IFLA_GRO_IPV4_MAX_SIZE, READ_ONCE(dev->gro_ipv4_max_size)));
	PUT(nla_put_u32(skb, IFLA_TSO_MAX_SIZE, READ_ONCE(dev->tso_max_size)));
	PUT(nla_put_u32(skb, IFLA_TSO_MAX_SEGS, READ_ONCE(dev->tso_max_segs)));
	PUT(nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues));

	// The lock covers both the lookup and the reading of the index, since the master may be
	// unlinked without the routing-netlink lock. It must be dropped by hand before leaving, as the
	// shared exit does not release it.
	rcu_read_lock();
	upper_dev = netdev_master_upper_dev_get_rcu(dev);
	if (upper_dev && nla_put_u32(skb, IFLA_MASTER, upper_dev->ifindex)) {
		rcu_read_unlock();
		goto nla_put_failure;
	}
	rcu_read_unlock();
	PUT(nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)));
	PUT(nla_put_ifalias(skb, dev));
	// There is no stored total: the number of changes is the sum of the up and down counts that
	// follow.
	PUT(nla_put_u32(skb, IFLA_CARRIER_CHANGES,
			atomic_read(&dev->carrier_up_count) + atomic_read(&dev->carrier_down_count)));
	PUT(nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, atomic_read(&dev->carrier_up_count)));
	PUT(nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, atomic_read(&dev->carrier_down_count)));
	PUT(nla_put_u8(skb, IFLA_PROTO_DOWN, READ_ONCE(dev->proto_down)));
	// The nest is present only while at least one reason bit is set, so its absence means that no
	// reason is active.
	if (u32 reason = READ_ONCE(dev->proto_down_reason)) {
		nest = nla_nest_start(skb, IFLA_PROTO_DOWN_REASON);
		if (!nest || nla_put_u32(skb, IFLA_PROTO_DOWN_REASON_VALUE, reason))
			goto nla_put_failure;
		nla_nest_end(skb, nest);
	}

	if (event != IFLA_EVENT_NONE)
		PUT(nla_put_u32(skb, IFLA_EVENT, event));
	// Devices without link-layer addresses, with addr_len 0, carry neither attribute.
	if (dev->addr_len) {
		PUT(nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr));
		PUT(nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast));
	}
	PUT(rtnl_fill_phys_ids(skb, dev));
	PUT(rtnl_fill_stats(skb, dev));

	/* Until generic and driver XDP: nothing is ever attached. */
	nest = nla_nest_start_noflag(skb, IFLA_XDP);
	if (!nest || nla_put_u8(skb, IFLA_XDP_ATTACHED, XDP_ATTACHED_NONE))
		goto nla_put_failure;
	nla_nest_end(skb, nest);

	rcu_read_lock();
	if (rtnl_link_fill(skb, dev)) {
		rcu_read_unlock();
		goto nla_put_failure;
	}
	rcu_read_unlock();

	if (new_nsid)
		PUT(nla_put_u32(skb, IFLA_NEW_NETNSID, *new_nsid));
	if (new_ifindex)
		PUT(nla_put_u32(skb, IFLA_NEW_IFINDEX, new_ifindex));
	if (perm_addr_set(dev))
		PUT(nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->perm_addr));

	rcu_read_lock();
	// Within the RCU section nothing may sleep, so an id that has to be allocated is allocated
	// with GFP_ATOMIC, not with the caller's flags.
	if (rtnl_fill_link_netnsid(skb, dev, src_net, GFP_ATOMIC) ||
	    rtnl_fill_link_af(skb, dev, ext_filter_mask)) {
		rcu_read_unlock();
		goto nla_put_failure;
	}
	rcu_read_unlock();

	{
		struct rtnl_link_ifmap map = {};

		map.mem_start = READ_ONCE(dev->mem_start);
		map.mem_end = READ_ONCE(dev->mem_end);
		map.base_addr = READ_ONCE(dev->base_addr);
		map.irq = READ_ONCE(dev->irq);
		map.dma = READ_ONCE(dev->dma);
		map.port = READ_ONCE(dev->if_port);
		// Aligned in the same way as the 64-bit statistics, because the structure holds 64-bit
		// addresses.
		PUT(nla_put_64bit(skb, IFLA_MAP, sizeof(map), &map, IFLA_PAD));
	}
	rcu_read_lock();
	if (rtnl_fill_prop_list(skb, dev)) {
		rcu_read_unlock();
		goto nla_put_failure;
	}
	rcu_read_unlock();

	if (dev->dev.parent) {
		PUT(nla_put_string(skb, IFLA_PARENT_DEV_NAME, dev_name(dev->dev.parent)));
		if (dev->dev.parent->bus)
			PUT(nla_put_string(skb, IFLA_PARENT_DEV_BUS_NAME, dev->dev.parent->bus->name));
	}
	/* Until devlink ports and DPLL pins: both nests stay empty. */
	PUT(put_empty_nest(skb, nla_nest_start(skb, IFLA_DEVLINK_PORT)));
	PUT(put_empty_nest(skb, nla_nest_start(skb, IFLA_DPLL_PIN)));

	nlmsg_end(skb, nlh);
	return 0;

// Cuts the buffer back to where this message began. In a dump the messages already complete stay
// intact and are still delivered.
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Answers for one device: check the request, find the namespace and the device, allocate by
// estimate, fill, and send to the asking port. The reply is an RTM_NEWLINK that carries the
// request's sequence number, so the caller can match the two.
int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	struct net_device *dev = nullptr;
	struct ifinfomsg *ifm;
	struct sk_buff *nskb;
	u32 ext_filter_mask = 0;
	int err;

	struct net *tgt_net = net;
	// -1 stands for no target namespace and makes the fill leave out IFLA_TARGET_NETNSID.
	int netnsid = -1;

	err = rtnl_valid_getlink_req(skb, nlh, tb, extack);
	if (err < 0)
		return err;
	err = rtnl_ensure_unique_netns(tb, extack, true);
	if (err < 0)
		return err;
	if (tb[IFLA_TARGET_NETNSID]) {
		netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
		tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, netnsid);
		if (IS_ERR(tgt_net))
			return (int)PTR_ERR(tgt_net);
	}
	if (tb[IFLA_EXT_MASK])
		ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	dev = rtnl_dev_select(tgt_net, ifm, tb);
	if (IS_ERR(dev)) {
		err = (int)PTR_ERR(dev);
		goto out;
	}

	err = -ENOBUFS;
	nskb = netlink_alloc_large_skb(nlmsg_total_size(if_nlmsg_size(dev, ext_filter_mask)), 0);
	if (!nskb)
		goto out;
	/* Pending carrier work first, so the reply tells the current state. */
	linkwatch_sync_dev(dev);
	err = rtnl_fill_ifinfo(nskb, dev, net, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
			       ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
	if (err < 0) {
		// The buffer was sized for this very device, so a message that does not fit points at
		// if_nlmsg_size and not at the request.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
	} else {
		err = rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
	}
out:
	if (tgt_net != net)
		put_net(tgt_net);
	return err;
}

// Writes as many devices as fit and is called again for the rest. The state between calls is the
// next index in cb->args[0] and the sequence in cb->prev_seq; the request is parsed afresh on each
// call. Returning 0 means that the walk is complete, and -EMSGSIZE that a device did not fit,
// which rtnl_dumpit turns into the length written so far.
int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	unsigned long ifindex;
	struct nlattr *tb[IFLA_MAX + 1];
	struct net_device *dev;
	u32 ext_filter_mask = 0;
	int master_idx = 0;
	unsigned int flags = NLM_F_MULTI;
	int err, hdrlen;

	if (cb->strict_check) {
		struct ifinfomsg *ifm;

		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
			NL_SET_ERR_MSG(extack, "Invalid header for link dump");
			return -EINVAL;
		}
		ifm = (struct ifinfomsg *)nlmsg_data(nlh);
		if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
			NL_SET_ERR_MSG(extack, "Invalid values in header for link dump request");
			return -EINVAL;
		}
		// A strict caller that names one device would otherwise receive all of them and take that
		// for an answer.
		if (ifm->ifi_index) {
			NL_SET_ERR_MSG(extack, "Filter by device index not supported for link dumps");
			return -EINVAL;
		}
		err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);
		if (err < 0)
			return err;
		for (int i = 0; i <= IFLA_MAX; i++) {
			if (!tb[i])
				continue;
			switch (i) {
			case IFLA_TARGET_NETNSID:
			case IFLA_EXT_MASK:
			case IFLA_MASTER:
			case IFLA_LINKINFO:
				break;
			default:
				NL_SET_ERR_MSG(extack, "Unsupported attribute in link dump request");
				return -EINVAL;
			}
		}
	} else {
		/* Old callers send a bare family byte. */
		hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
									: (int)sizeof(struct ifinfomsg);
		// Lenient callers are never refused for bad attributes. The table is cleared instead, so
		// that they get an unfiltered dump and no half-parsed entry is read below.
		if (nlmsg_parse_deprecated(nlh, hdrlen, tb, IFLA_MAX, ifla_policy, extack) < 0)
			memset(tb, 0, sizeof(tb));
	}
	struct net *tgt_net = net;
	int netnsid = -1;
	const struct rtnl_link_ops *kind_ops = nullptr;

	if (tb[IFLA_TARGET_NETNSID]) {
		netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
		tgt_net = rtnl_get_net_ns_capable(skb->sk, netnsid);
		if (IS_ERR(tgt_net)) {
			NL_SET_ERR_MSG(extack, "Invalid target network namespace id");
			return (int)PTR_ERR(tgt_net);
		}
	}
	if (tb[IFLA_EXT_MASK])
		ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
	if (tb[IFLA_MASTER])
		master_idx = (int)nla_get_u32(tb[IFLA_MASTER]);
	if (tb[IFLA_LINKINFO]) {
		struct nlattr *linkinfo[IFLA_INFO_MAX + 1];

		/* A kind that is not registered filters nothing. */
		if (nla_parse_nested_deprecated(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy,
						nullptr) >= 0 &&
		    linkinfo[IFLA_INFO_KIND]) {
			char kind[56];

			nla_strscpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
			kind_ops = rtnl_link_ops_get(kind);
		}
	}
	// The flag tells the reader that devices were left out on purpose. Without it a filter that
	// was ignored looks the same as one that was applied.
	if (master_idx || kind_ops)
		flags |= NLM_F_DUMP_FILTERED;

	err = 0;
	/* In index order from where the last pass stopped; a full buffer
	 * leaves the position on the device that did not fit. */
	void *entry;

	dev = nullptr;
	// Starts at the stored index or the next one in use, so a device removed between two calls
	// does not disturb the position.
	xa_for_each_start(&tgt_net->dev_by_index, ifindex, entry, (unsigned long)cb->args[0]) {
		dev = (struct net_device *)entry;
		struct net_device *master = netdev_master_upper_dev_get(dev);

		// A master index of 0 filters nothing, -1 keeps only devices without a master, and for
		// example 7 keeps only the ports of device 7.
		if ((master_idx == -1 && master) ||
		    (master_idx && master_idx != -1 && (!master || master->ifindex != master_idx)))
			continue;
		if (kind_ops && dev->rtnl_link_ops != kind_ops)
			continue;
		err = rtnl_fill_ifinfo(skb, dev, net, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, 0,
				       flags, ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
		if (err < 0)
			break;
	}
	// The entry is null only when the walk ran to its end. The position is then put past every
	// device, so another call finds none and returns 0. After a break it stays on the device that
	// failed.
	if (!entry)
		ifindex = ULONG_MAX;
	cb->args[0] = (long)ifindex;
	cb->seq = tgt_net->dev_base_seq;
	// The sequence differs when the devices changed between two buffers. Marking the first message
	// tells the reader that the dump may be inconsistent and should be repeated.
	if (cb->prev_seq && cb->seq != cb->prev_seq && skb->len) {
		struct nlmsghdr *first = (struct nlmsghdr *)skb->data;

		first->nlmsg_flags |= NLM_F_DUMP_INTR;
	}
	cb->prev_seq = cb->seq;
	if (tgt_net != net)
		put_net(tgt_net);
	return err;
}

/* The largest message a link dump of this namespace may need. */
u32 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct net_device *dev;
	size_t min_ifinfo_dump_size = 0;

	rcu_read_lock();
	// The dispatcher calls this under RCU without the routing-netlink lock, before the dump
	// starts. A device may thus grow or appear afterwards; the result is a minimum size for the
	// buffers and not a promise.
	for_each_netdev_rcu(net, dev) min_ifinfo_dump_size = max(min_ifinfo_dump_size, if_nlmsg_size(dev, 0));
	rcu_read_unlock();
	return (u32)nlmsg_total_size(min_ifinfo_dump_size);
}

// Builds a notice without sending it, so a caller can describe a device first and send the message
// later with rtmsg_ifinfo_send. On failure it returns null, having already put the error on the
// sockets that listen for links.
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event,
				       gfp_t flags, int *new_nsid, int new_ifindex, u32 portid,
				       const struct nlmsghdr *nlh)
{
	struct net *net = dev_net(dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;
	u32 seq = 0;

	skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
	if (!skb)
		goto errout;
	// Port and sequence number are kept only if the request asked for an echo, which lets the
	// requester recognise the notice as its own. In all other cases both are 0, as for a change
	// made by the kernel.
	if (nlh && (nlh->nlmsg_flags & NLM_F_ECHO))
		seq = nlh->nlmsg_seq;
	else
		portid = 0;
	err = rtnl_fill_ifinfo(skb, dev, net, type, portid, seq, change, 0, 0, event, new_nsid, new_ifindex, -1,
			       flags);
	if (err < 0) {
		/* The size estimate was too small. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	return skb;
errout:
	// Reached with -ENOBUFS when the allocation failed and with the fill's error otherwise.
	rtnl_set_sk_err(net, RTNLGRP_LINK, err);
	return nullptr;
}

// Hands the buffer over to rtnl_notify; the caller must not use it afterwards. The device serves
// only to find the namespace whose listeners are told.
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
		       const struct nlmsghdr *nlh)
{
	struct net *net = dev_net(dev);

	rtnl_notify(skb, net, portid, RTNLGRP_LINK, nlh, flags);
}

static void rtmsg_ifinfo_event(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
			       int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh)
{
	struct sk_buff *skb;

	/* Devices being set up or torn down say nothing. */
	if (dev->reg_state != NETREG_REGISTERED)
		return;
	skb = rtmsg_ifinfo_build_skb(type, dev, change, event, flags, new_nsid, new_ifindex, portid, nlh);
	if (skb)
		rtmsg_ifinfo_send(skb, dev, flags, portid, nlh);
}

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid,
		  const struct nlmsghdr *nlh)
{
	rtmsg_ifinfo_event(type, dev, change, IFLA_EVENT_NONE, flags, nullptr, 0, portid, nlh);
}

// The form for a device that moves: the notice also carries the id of its new namespace and its
// index there. No request is passed, so it cannot be an echo.
void rtmsg_ifinfo_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
			 int new_ifindex)
{
	rtmsg_ifinfo_event(type, dev, change, IFLA_EVENT_NONE, flags, new_nsid, new_ifindex, 0, nullptr);
}

// Names the cause of a notice where listeners can be told one. Events such as a new MTU or name
// map to IFLA_EVENT_NONE, and the message then has no IFLA_EVENT; the changed value itself is in
// the attributes.
static int rtnl_get_event(unsigned long event)
{
	switch (event) {
	case NETDEV_REBOOT:
		return IFLA_EVENT_REBOOT;
	case NETDEV_FEAT_CHANGE:
		return IFLA_EVENT_FEATURES;
	case NETDEV_BONDING_FAILOVER:
		return IFLA_EVENT_BONDING_FAILOVER;
	case NETDEV_NOTIFY_PEERS:
		return IFLA_EVENT_NOTIFY_PEERS;
	case NETDEV_RESEND_IGMP:
		return IFLA_EVENT_IGMP_RESEND;
	case NETDEV_CHANGEINFODATA:
		return IFLA_EVENT_BONDING_OPTIONS;
	default:
		return IFLA_EVENT_NONE;
	}
}

// Turns the listed device events into RTM_NEWLINK notices, so that code changing a device need not
// send one itself. Events not listed send nothing from here. The result is NOTIFY_DONE in either
// case, so this listener cannot veto a change.
int rtnetlink_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct netdev_notifier_info *)ptr)->dev;

	switch (event) {
	case NETDEV_REBOOT:
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGEADDR:
	case NETDEV_CHANGENAME:
	case NETDEV_FEAT_CHANGE:
	case NETDEV_BONDING_FAILOVER:
	case NETDEV_POST_TYPE_CHANGE:
	case NETDEV_NOTIFY_PEERS:
	case NETDEV_CHANGEUPPER:
	case NETDEV_RESEND_IGMP:
	case NETDEV_CHANGEINFODATA:
	case NETDEV_CHANGELOWERSTATE:
	case NETDEV_CHANGE_TX_QUEUE_LEN:
		rtmsg_ifinfo_event(RTM_NEWLINK, dev, 0, rtnl_get_event(event), GFP_KERNEL, nullptr, 0, 0, nullptr);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

/* ---- changes ---- */

struct net_device *rtnl_dev_get(struct net *net, struct nlattr *tb[])
{
	// Large enough for an alternative name of 127 characters and its terminator. A primary name is
	// cut to IFNAMSIZ, and it wins if both attributes are present.
	char ifname[128];

	if (tb[IFLA_IFNAME])
		nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else if (tb[IFLA_ALT_IFNAME])
		nla_strscpy(ifname, tb[IFLA_ALT_IFNAME], sizeof(ifname));
	else
		return nullptr;
	return __dev_get_by_name(net, ifname);
}

// Common first step of the change requests: lenient parsing, then the check on the namespace
// attributes. The error text about the header is added only when the message is in fact too short;
// other parse errors keep the text the parser gave.
int rtnl_parse_link_request(const struct nlmsghdr *nlh, struct nlattr **tb, bool netns_id_only,
			    struct netlink_ext_ack *extack)
{
	int err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, extack);

	if (err < 0) {
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifinfomsg)))
			NL_SET_ERR_MSG(extack, "Invalid header length");
		return err;
	}
	return rtnl_ensure_unique_netns(tb, extack, netns_id_only);
}

// A positive index wins over a name, which leaves a name sent along with it free to mean a rename.
// Nothing to select by gives -EINVAL, a device that does not exist -ENODEV; it never returns null,
// so callers test with IS_ERR.
struct net_device *rtnl_dev_select(struct net *net, const struct ifinfomsg *ifm, struct nlattr **tb)
{
	struct net_device *dev;

	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(net, ifm->ifi_index);
	else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
		dev = rtnl_dev_get(net, tb);
	else
		return (struct net_device *)ERR_PTR(-EINVAL);
	return dev ? dev : (struct net_device *)ERR_PTR(-ENODEV);
}

// Stores the state without a lock and announces it only if this call made the change. Nothing
// happens when the state is already the wanted one.
void netdev_set_operstate(struct net_device *dev, int newstate)
{
	unsigned int old = READ_ONCE(dev->operstate);

	for (;;) {
		unsigned int seen;

		if (old == (unsigned int)newstate)
			return;
		// If another writer got in between, seen holds its value and the loop compares again. Had
		// that writer stored the same new state, the next round returns and leaves the
		// announcement to it.
		seen = cmpxchg(&dev->operstate, old, (unsigned int)newstate);
		if (seen == old)
			break;
		old = seen;
	}
	netdev_state_change(dev);
}

void set_operstate(struct net_device *dev, unsigned char transition)
{
	unsigned int operstate = READ_ONCE(dev->operstate);

	switch (transition) {
	case IF_OPER_UP:
		// Going up is allowed only from dormant, testing or unknown, and only when the device is
		// neither dormant nor under test by its own state bits. A request for up on a device that
		// is down changes nothing.
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_TESTING || operstate == IF_OPER_UNKNOWN) &&
		    !netif_dormant(dev) && !test_bit(__LINK_STATE_TESTING, &dev->state))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_TESTING:
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = transition;
		break;
	}
	netdev_set_operstate(dev, (int)operstate);
}

// Moves a device to another master; index 0 only takes it out of the present one. The old master
// lets go before the new one is looked up, so a failure after that point leaves the device without
// a master.
int do_set_master(struct net_device *dev, int ifindex, struct netlink_ext_ack *extack)
{
	struct net_device *upper_dev = netdev_master_upper_dev_get(dev);
	int err;

	if (upper_dev) {
		// Already a port of that master: success without leaving and joining again.
		if (upper_dev->ifindex == ifindex)
			return 0;
		if (!upper_dev->netdev_ops->ndo_del_slave)
			return -EOPNOTSUPP;
		err = upper_dev->netdev_ops->ndo_del_slave(upper_dev, dev);
		if (err)
			return err;
	}
	if (!ifindex)
		return 0;
	upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
	if (!upper_dev)
		return -EINVAL;
	if (!upper_dev->netdev_ops->ndo_add_slave)
		return -EOPNOTSUPP;
	return upper_dev->netdev_ops->ndo_add_slave(upper_dev, dev, extack);
}

/* Status bits of a change: something changed, and a notice is due. */
enum : int {
	// The second value contains the first bit, so a change that calls for a notice is also marked
	// as a change. The exit of do_setlink tests for both bits before it announces anything.
	DO_SETLINK_MODIFIED = 1,
	DO_SETLINK_NOTIFY = 3,
};

/* A size limit set when it changes; one within the legacy size is the
 * IPv4 limit too. */
static int set_size_limit(unsigned int *limit, unsigned int *ipv4_limit, const struct nlattr *attr)
{
	u32 size = nla_get_u32(attr);

	// An unchanged limit returns early and leaves the IPv4 limit as it is, even if the two differ.
	if (*limit == size)
		return 0;
	WRITE_ONCE(*limit, size);
	if (ipv4_limit && size <= GSO_LEGACY_MAX_SIZE)
		WRITE_ONCE(*ipv4_limit, size);
	return DO_SETLINK_MODIFIED;
}

// Applies the attributes present one after another and stops at the first error. Nothing is rolled
// back: earlier changes stay, and status records them so that the exit can announce and warn.
// Callers run validate_linkmsg first and hold the routing-netlink lock. The order matters in
// places, as the move to another namespace comes first and everything after it acts on the device
// there.
int do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
	       struct netlink_ext_ack *extack, struct nlattr **tb, int status)
{
	char ifname[IFNAMSIZ] = "";
	int err = 0;

	if (tb[IFLA_IFNAME])
		nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);

	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD] || tb[IFLA_TARGET_NETNSID]) {
		/* The mover must administer the target too. */
		struct net *net = rtnl_link_get_net_capable(skb, dev_net(dev), tb, CAP_NET_ADMIN);

		if (IS_ERR(net)) {
			err = (int)PTR_ERR(net);
			goto errout;
		}
		// The wanted name goes along with the move, and null or 0 stand for a name or index that
		// was not given. The reference on the target is needed only for this call.
		err = __dev_change_net_namespace(dev, net, ifname[0] ? ifname : nullptr,
						 tb[IFLA_NEW_IFINDEX] ? (int)nla_get_u32(tb[IFLA_NEW_IFINDEX]) : 0);
		put_net(net);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_MAP]) {
		err = -EOPNOTSUPP;
		if (!dev->netdev_ops->ndo_set_config)
			goto errout;
		err = -ENODEV;
		if (!netif_device_present(dev))
			goto errout;
		struct rtnl_link_ifmap u_map;
		struct ifmap k_map;

		// Copied out because attribute data is aligned to four bytes only, while the structure has
		// 64-bit fields. The fields are then moved one by one, as the kernel's structure uses
		// narrower types.
		memcpy(&u_map, nla_data(tb[IFLA_MAP]), sizeof(u_map));
		memset(&k_map, 0, sizeof(k_map));
		k_map.mem_start = (unsigned long)u_map.mem_start;
		k_map.mem_end = (unsigned long)u_map.mem_end;
		k_map.base_addr = (unsigned short)u_map.base_addr;
		k_map.irq = (unsigned char)u_map.irq;
		k_map.dma = u_map.dma;
		k_map.port = u_map.port;
		err = dev->netdev_ops->ndo_set_config(dev, &k_map);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_ADDRESS]) {
		// Room for the family field of 2 bytes and the longer of the address and a whole sockaddr.
		// An address of 6 bytes gives 16 + 2 = 18, one of 32 bytes gives 34.
		size_t len = max_t(size_t, dev->addr_len, sizeof(struct sockaddr)) + 2;
		auto *sa = (struct sockaddr *)kzalloc(len, GFP_KERNEL);

		if (!sa) {
			err = -ENOMEM;
			goto errout;
		}
		sa->sa_family = dev->type;
		// Copies no more than was sent. If that is shorter than the device's address, the
		// remaining bytes are the zeros from kzalloc.
		memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), min_t(size_t, dev->addr_len, nla_len(tb[IFLA_ADDRESS])));
		err = dev_set_mac_address_user(dev, sa, extack);
		kfree(sa);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_MTU]) {
		err = dev_set_mtu_ext(dev, (int)nla_get_u32(tb[IFLA_MTU]), extack);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_GROUP]) {
		dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
		status |= DO_SETLINK_NOTIFY;
	}
	/* A name selects the device when no index did; with an index it renames. */
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_IFALIAS]) {
		err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), nla_len(tb[IFLA_IFALIAS]));
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_BROADCAST]) {
		nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
		// The event reaches rtnetlink_event, which sends the notice; this is why status is not
		// touched here.
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	}
	if (ifm->ifi_flags || ifm->ifi_change) {
		unsigned int flags = ifm->ifi_flags;

		// Only the bits named in ifi_change are taken from the request. With flags 0x1, change 0x1
		// and current flags 0x1002 the result is 0x1003. A change mask of 0 means that the flags
		// are taken as a whole.
		if (ifm->ifi_change)
			flags = (flags & ifm->ifi_change) | (dev_get_flags(dev) & ~ifm->ifi_change);
		err = dev_change_flags(dev, flags, extack);
		if (err < 0)
			goto errout;
	}
	if (tb[IFLA_MASTER]) {
		err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]), extack);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_CARRIER]) {
		err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]) != 0);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_TXQLEN]) {
		err = dev_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_GSO_MAX_SIZE])
		status |= set_size_limit(&dev->gso_max_size, &dev->gso_ipv4_max_size, tb[IFLA_GSO_MAX_SIZE]);
	if (tb[IFLA_GSO_MAX_SEGS]) {
		u32 segs = nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);

		if (dev->gso_max_segs != segs) {
			WRITE_ONCE(dev->gso_max_segs, (u16)segs);
			status |= DO_SETLINK_MODIFIED;
		}
	}
	if (tb[IFLA_GRO_MAX_SIZE])
		status |= set_size_limit(&dev->gro_max_size, &dev->gro_ipv4_max_size, tb[IFLA_GRO_MAX_SIZE]);
	// Comes after the general limits, so an IPv4 limit given explicitly overrides the one
	// set_size_limit derived from them in the same request.
	if (tb[IFLA_GSO_IPV4_MAX_SIZE])
		status |= set_size_limit(&dev->gso_ipv4_max_size, nullptr, tb[IFLA_GSO_IPV4_MAX_SIZE]);
	if (tb[IFLA_GRO_IPV4_MAX_SIZE])
		status |= set_size_limit(&dev->gro_ipv4_max_size, nullptr, tb[IFLA_GRO_IPV4_MAX_SIZE]);
	// No status bit is needed, as netdev_set_operstate announces the change itself.
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE]) {
		unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);

		if (dev->link_mode != value) {
			WRITE_ONCE(dev->link_mode, value);
			status |= DO_SETLINK_NOTIFY;
		}
	}
	if (tb[IFLA_VFINFO_LIST] || tb[IFLA_VF_PORTS] || tb[IFLA_PORT_SELF]) {
		/* Until virtual functions: no driver here has any. */
		err = -EOPNOTSUPP;
		goto errout;
	}
	if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
		if (!dev->change_proto_down) {
			NL_SET_ERR_MSG(extack, "Protodown not supported by device");
			err = -EOPNOTSUPP;
			goto errout;
		}
		// Reasons are handled before the state, so one request can clear the last reason and then
		// switch protodown off. In the other order it would fail with -EBUSY.
		if (tb[IFLA_PROTO_DOWN_REASON]) {
			struct nlattr *pdreason[IFLA_PROTO_DOWN_REASON_MAX + 1];
			static const struct nla_policy reason_policy[] = {
				{},
				{.type = NLA_U32},
				{.type = NLA_U32},
			};
			unsigned long mask = 0;

			err = nla_parse_nested_deprecated(pdreason, IFLA_PROTO_DOWN_REASON_MAX,
							  tb[IFLA_PROTO_DOWN_REASON], reason_policy, extack);
			if (err < 0)
				goto errout;
			if (!pdreason[IFLA_PROTO_DOWN_REASON_VALUE]) {
				NL_SET_ERR_MSG(extack, "Invalid protodown reason value");
				err = -EINVAL;
				goto errout;
			}
			// The value is required but the mask is optional and passed on as 0 when absent.
			if (pdreason[IFLA_PROTO_DOWN_REASON_MASK])
				mask = nla_get_u32(pdreason[IFLA_PROTO_DOWN_REASON_MASK]);
			dev_change_proto_down_reason(dev, mask, nla_get_u32(pdreason[IFLA_PROTO_DOWN_REASON_VALUE]));
		}
		if (tb[IFLA_PROTO_DOWN]) {
			bool proto_down = nla_get_u8(tb[IFLA_PROTO_DOWN]);

			if (!proto_down && dev->proto_down_reason) {
				NL_SET_ERR_MSG(extack, "Cannot clear protodown, active reasons");
				err = -EBUSY;
				goto errout;
			}
			err = dev_change_proto_down(dev, proto_down);
			if (err)
				goto errout;
		}
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_AF_SPEC]) {
		struct nlattr *af;
		int rem;

		nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
			/* validate_linkmsg saw every family registered. */
			const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));

			err = af_ops->set_link_af(dev, af, extack);
			if (err < 0)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	if (tb[IFLA_XDP]) {
		/* Until generic and driver XDP: no program can be attached. */
		if (nla_len(tb[IFLA_XDP]) > 0) {
			err = -EOPNOTSUPP;
			goto errout;
		}
	}

errout:
	// Successful requests come through here as well. The notice covers what was applied even if a
	// later attribute failed, and the warning, limited in rate, appears only for such a partial
	// failure.
	if (status & DO_SETLINK_MODIFIED) {
		if ((status & DO_SETLINK_NOTIFY) == DO_SETLINK_NOTIFY)
			netdev_state_change(dev);
		if (err < 0 && net_ratelimit())
			pr_warn("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
				dev->name);
	}
	return err;
}

// Changes an existing device and never creates one. Since do_setlink starts with a status of 0,
// only what this request changes can cause a notice.
int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	struct net_device *dev = nullptr;
	struct ifinfomsg *ifm;
	int err;

	err = rtnl_parse_link_request(nlh, tb, false, extack);
	if (err < 0)
		return err;
	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	dev = rtnl_dev_select(net, ifm, tb);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	// Must come before do_setlink, which uses each address family it looks up without testing for
	// null.
	err = validate_linkmsg(dev, tb, extack);
	if (err < 0)
		return err;
	return do_setlink(skb, dev, ifm, extack, tb, 0);
}

} // extern "C"

static struct notifier_block rtnetlink_dev_notifier = {
	.notifier_call = rtnetlink_event,
};

// All are registered without a family and serve as the fallback for requests that name one. None
// has an unlocked flag, so each handler runs with the routing-netlink lock held. The flag on
// RTM_GETLINK makes rtnl_dumpit return the last data first, and the end of the dump then follows
// in a message of its own.
static const struct rtnl_msg_handler rtnetlink_link_handlers[] = {
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_GETLINK, .doit = rtnl_getlink,
	 .dumpit = rtnl_dump_ifinfo, .flags = RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_SETLINK, .doit = rtnl_setlink, .dumpit = nullptr,
	 .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_NEWLINK, .doit = rtnl_newlink, .dumpit = nullptr,
	 .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_DELLINK, .doit = rtnl_dellink, .dumpit = nullptr,
	 .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_NEWLINKPROP, .doit = rtnl_newlinkprop,
	 .dumpit = nullptr, .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_DELLINKPROP, .doit = rtnl_dellinkprop,
	 .dumpit = nullptr, .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_GETSTATS, .doit = rtnl_stats_get,
	 .dumpit = rtnl_stats_dump, .flags = 0},
	{.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_SETSTATS, .doit = rtnl_stats_set,
	 .dumpit = nullptr, .flags = 0},
};

// Called by rtnetlink_init after the per-namespace sockets are set up, because a device event
// sends its notice through net->rtnl as soon as the notifier is registered.
extern "C" void rtnetlink_link_init(void)
{
	register_netdevice_notifier(&rtnetlink_dev_notifier);
	rtnl_register_many(rtnetlink_link_handlers);
}

#undef PUT

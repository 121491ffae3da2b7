/* The address-label policy table of each namespace: rows of prefix,
 * optional device and label, kept longest prefix first (device rows
 * before device-independent ones of the same length), so that the first
 * match is the best one. Source selection prefers a source whose label
 * is the destination's.
 *
 * Readers walk the list under RCU; writers hold the table's spin lock and
 * free removed rows after a grace period. The routing-netlink handlers
 * need no routing-netlink lock. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addrlabel.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

namespace {

/* The only type bits a row may be restricted to. */
constexpr int kLabelTypes = IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK;

/* The rows every namespace starts with (RFC 6724's policy table and the
 * older prefixes), in the order they are added. */
struct init_row {
	struct in6_addr prefix;
	int prefixlen;
	u32 label;
};
// The rows are added with ifindex 0 through ip6addrlbl_add, which sorts by length, so the order
// here matters only between rows of equal length. The zero-length row matches any address and ends
// up last.
constexpr struct init_row ip6addrlbl_init_table[] = {
	{{}, 0, 1},
	{{{{0xfc}}}, 7, 5},
	{{{{0xfe, 0xc0}}}, 10, 11},
	{{{{0x20, 0x02}}}, 16, 2},
	{{{{0x3f, 0xfe}}}, 16, 12},
	{{{{0x20, 0x01}}}, 32, 6},
	{{{{0x20, 0x01, 0x00, 0x10}}}, 28, 7},
	{{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}}}, 96, 4},
	{{}, 96, 3},
	{{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 128, 0},
};

// NLA_UNSPEC makes len a minimum, so an address that is present has at least 16 bytes and a label
// at least 4, and the handlers can read them without checking sizes.
const struct nla_policy ifal_policy[IFAL_MAX + 1] = {
	[0] = {},
	[IFAL_ADDRESS] = {.type = NLA_UNSPEC, .len = sizeof(struct in6_addr)},
	[IFAL_LABEL] = {.type = NLA_UNSPEC, .len = sizeof(u32)},
};

// A zero ifindex or addrtype in the row means no restriction. addrtype is compared for equality,
// so the caller must pass a type already masked with kLabelTypes; a leftover scope bit would stop
// a restricted row from matching.
bool ip6addrlbl_match(const struct ip6addrlbl_entry *p, const struct in6_addr *addr, int addrtype, int ifindex)
{
	if (p->ifindex && p->ifindex != ifindex)
		return false;
	if (p->addrtype && p->addrtype != addrtype)
		return false;
	return ipv6_prefix_equal(addr, &p->prefix, (unsigned int)p->prefixlen);
}

/* Unlinks the row of prefix/prefixlen on ifindex; caller holds the lock. */
int __ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
	struct ip6addrlbl_entry *p;
	struct hlist_node *n;

	hlist_for_each_entry_safe(p, n, &net->ipv6.ip6addrlbl_table.head, list) {
		if (p->prefixlen == prefixlen && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, prefix)) {
			hlist_del_rcu(&p->list);
			kfree_rcu(p, rcu);
			return 0;
		}
	}
	return -ESRCH;
}

int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex, u32 label,
		   int replace)
{
	struct ip6addrlbl_entry *newp = ip6addrlbl_alloc(prefix, prefixlen, ifindex, label);
	if (IS_ERR(newp))
		return (int)PTR_ERR(newp);
	spin_lock(&net->ipv6.ip6addrlbl_table.lock);
	int ret = __ip6addrlbl_add(net, newp, replace);
	spin_unlock(&net->ipv6.ip6addrlbl_table.lock);
	// A refused row was never linked, so no reader can have it and it is freed without a grace
	// period.
	if (ret)
		kfree(newp);
	return ret;
}

// Rows store their prefix with the bits past prefixlen cleared, so the given prefix is cut the
// same way before comparing: removing 2001:db8::1/32 finds the row 2001:db8::/32. Returns -ESRCH
// when no row has this prefix, length and device.
int ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
	struct in6_addr prefix_buf;

	ipv6_addr_prefix(&prefix_buf, prefix, prefixlen);
	spin_lock(&net->ipv6.ip6addrlbl_table.lock);
	int ret = __ip6addrlbl_del(net, &prefix_buf, prefixlen, ifindex);
	spin_unlock(&net->ipv6.ip6addrlbl_table.lock);
	return ret;
}

void ip6addrlbl_putmsg(struct nlmsghdr *nlh, int prefixlen, int ifindex, u32 lseq)
{
	auto *ifal = (struct ifaddrlblmsg *)nlmsg_data(nlh);
	ifal->ifal_family = AF_INET6;
	ifal->__ifal_reserved = 0;
	ifal->ifal_prefixlen = (u8)prefixlen;
	ifal->ifal_flags = 0;
	ifal->ifal_index = (u32)ifindex;
	ifal->ifal_seq = lseq;
}

// Writes one row as a complete message or nothing: if an attribute does not fit, the begun message
// is cut off again and -EMSGSIZE tells a dump to go on in a new buffer.
int ip6addrlbl_fill(struct sk_buff *skb, const struct ip6addrlbl_entry *p, u32 lseq, u32 portid, u32 seq,
		    int event, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrlblmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	ip6addrlbl_putmsg(nlh, p->prefixlen, p->ifindex, lseq);
	if (nla_put(skb, IFAL_ADDRESS, 16, &p->prefix) < 0 || nla_put_u32(skb, IFAL_LABEL, p->label) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Payload for one row: the aligned header plus 20 bytes for the address attribute and 8 for the
// label, both including a 4-byte attribute header. It must grow with any attribute ip6addrlbl_fill
// gains, or the reply to a get request no longer fits.
size_t ip6addrlbl_msgsize(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrlblmsg)) + nla_total_size(16) + nla_total_size(4);
}

bool device_exists(struct net *net, int ifindex)
{
	rcu_read_lock();
	const bool found = dev_get_by_index_rcu(net, ifindex) != nullptr;
	rcu_read_unlock();
	return found;
}

// Runs for strict sockets only. A dump takes no filter, so a non-zero field other than the family,
// or data behind the header, is refused rather than ignored.
int ip6addrlbl_valid_dump_req(const struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrlblmsg))) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid header for address label dump request");
		return -EINVAL;
	}
	const auto *ifal = (const struct ifaddrlblmsg *)nlmsg_data(nlh);
	if (ifal->__ifal_reserved || ifal->ifal_prefixlen || ifal->ifal_flags || ifal->ifal_index ||
	    ifal->ifal_seq) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for address label dump request");
		return -EINVAL;
	}
	if (nlmsg_attrlen(nlh, sizeof(struct ifaddrlblmsg))) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid data after header for address label dump request");
		return -EINVAL;
	}
	return 0;
}

// Without strict checking the header values are left to ip6addrlbl_get and extra attributes pass.
// A strict socket may set only family, prefix length and index, which ip6addrlbl_get checks
// itself, and only the address attribute.
int ip6addrlbl_valid_get_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			     struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrlblmsg))) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid header for addrlabel get request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy, extack);

	const auto *ifal = (const struct ifaddrlblmsg *)nlmsg_data(nlh);
	if (ifal->__ifal_reserved || ifal->ifal_flags || ifal->ifal_seq) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for addrlabel get request");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy, extack);
	if (err)
		return err;
	for (int i = 0; i <= IFAL_MAX; i++) {
		if (tb[i] && i != IFAL_ADDRESS) {
			NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in addrlabel get request");
			return -EINVAL;
		}
	}
	return 0;
}

struct pernet_operations ipv6_addr_label_ops = {
	.init = ip6addrlbl_net_init,
	.exit = ip6addrlbl_net_exit,
};

const struct rtnl_msg_handler ipv6_adddr_label_rtnl_msg_handlers[] = {
	{.owner = nullptr, .protocol = PF_INET6, .msgtype = RTM_NEWADDRLABEL, .doit = ip6addrlbl_newdel,
	 .dumpit = nullptr, .flags = RTNL_FLAG_DOIT_UNLOCKED},
	{.owner = nullptr, .protocol = PF_INET6, .msgtype = RTM_DELADDRLABEL, .doit = ip6addrlbl_newdel,
	 .dumpit = nullptr, .flags = RTNL_FLAG_DOIT_UNLOCKED},
	{.owner = nullptr, .protocol = PF_INET6, .msgtype = RTM_GETADDRLABEL, .doit = ip6addrlbl_get,
	 .dumpit = ip6addrlbl_dump, .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

} // namespace

extern "C" {

// Returns the first match, which the list order makes the most specific. The caller must be in an
// RCU read section, use the row only inside it, and have masked type with kLabelTypes.
struct ip6addrlbl_entry *__ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
	struct ip6addrlbl_entry *p;

	hlist_for_each_entry_rcu(p, &net->ipv6.ip6addrlbl_table.head, list) {
		if (ip6addrlbl_match(p, addr, type, ifindex))
			return p;
	}
	return nullptr;
}

// The label is copied out inside the RCU section, as the row may be freed right after it.
// IPV6_ADDR_LABEL_DEFAULT tells the caller that no row matched.
u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
	type &= kLabelTypes;
	rcu_read_lock();
	const struct ip6addrlbl_entry *p = __ipv6_addr_label(net, addr, type, ifindex);
	const u32 label = p ? p->label : (u32)IPV6_ADDR_LABEL_DEFAULT;
	rcu_read_unlock();
	return label;
}

// Builds an unlinked row or returns an ERR_PTR. prefixlen must be within 0 to 128, as
// ip6addrlbl_newdel checks. The type restriction is kept only where the prefix covers exactly that
// kind of address.
struct ip6addrlbl_entry *ip6addrlbl_alloc(const struct in6_addr *prefix, int prefixlen, int ifindex, u32 label)
{
	int addrtype = ipv6_addr_type(prefix) & kLabelTypes;

	switch (addrtype) {
	case IPV6_ADDR_MAPPED:
		if (prefixlen > 96)
			return (struct ip6addrlbl_entry *)ERR_PTR(-EINVAL);
		// Shorter than 96 bits, the prefix no longer holds the whole ffff mark: ::ffff:0:0 with
		// length 64 is stored as ::/64 and also covers addresses such as ::1, so limiting it to
		// mapped ones would be wrong.
		if (prefixlen < 96)
			addrtype = 0;
		break;
	case IPV6_ADDR_COMPATv4:
		if (prefixlen != 96)
			addrtype = 0;
		break;
	case IPV6_ADDR_LOOPBACK:
		if (prefixlen != 128)
			addrtype = 0;
		break;
	}

	auto *newp = (struct ip6addrlbl_entry *)kmalloc(sizeof(struct ip6addrlbl_entry), GFP_KERNEL);
	if (!newp)
		return (struct ip6addrlbl_entry *)ERR_PTR(-ENOMEM);
	ipv6_addr_prefix(&newp->prefix, prefix, prefixlen);
	newp->prefixlen = prefixlen;
	newp->ifindex = ifindex;
	newp->addrtype = addrtype;
	newp->label = label;
	INIT_HLIST_NODE(&newp->list);
	return newp;
}

// Caller holds the table lock. On success the table owns newp; on -EEXIST the caller still does
// and must free it.
int __ip6addrlbl_add(struct net *net, struct ip6addrlbl_entry *newp, int replace)
{
	struct ip6addrlbl_entry *last = nullptr, *p;
	struct hlist_node *n;
	int ret = 0;

	// An empty list is handled apart, as the walk would leave last null.
	if (hlist_empty(&net->ipv6.ip6addrlbl_table.head)) {
		hlist_add_head_rcu(&newp->list, &net->ipv6.ip6addrlbl_table.head);
		goto out;
	}
	hlist_for_each_entry_safe(p, n, &net->ipv6.ip6addrlbl_table.head, list) {
		if (p->prefixlen == newp->prefixlen && p->ifindex == newp->ifindex &&
		    ipv6_addr_equal(&p->prefix, &newp->prefix)) {
			if (!replace)
				return -EEXIST;
			/* In the old row's place, so the order stays. */
			hlist_add_before_rcu(&newp->list, &p->list);
			hlist_del_rcu(&p->list);
			kfree_rcu(p, rcu);
			goto out;
		}
		// With rows of length 128, 96 and 0 in the list, a new /64 row passes the first two and
		// goes in front of the 0 row. At equal length it passes device rows and stops at the first
		// row without a device.
		if ((p->prefixlen < newp->prefixlen) || (p->prefixlen == newp->prefixlen && !p->ifindex)) {
			hlist_add_before_rcu(&newp->list, &p->list);
			goto out;
		}
		last = p;
	}
	hlist_add_behind_rcu(&newp->list, &last->list);
out:
	// Replies carry this counter in ifal_seq, so user space can tell that rows were added or
	// replaced between two messages.
	if (!ret)
		net->ipv6.ip6addrlbl_table.seq++;
	return ret;
}

int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrlblmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	err = nlmsg_parse_deprecated(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy, extack);
	if (err < 0)
		return err;

	const auto *ifal = (const struct ifaddrlblmsg *)nlmsg_data(nlh);
	// ifal_prefixlen is a byte and could hold up to 255; past 128 it would run over the end of the
	// address.
	if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen > 128)
		return -EINVAL;
	if (!tb[IFAL_ADDRESS])
		return -EINVAL;
	const auto *pfx = (const struct in6_addr *)nla_data(tb[IFAL_ADDRESS]);
	if (!tb[IFAL_LABEL])
		return -EINVAL;
	const u32 label = nla_get_u32(tb[IFAL_LABEL]);
	// This value is what ipv6_addr_label returns for no match, so no row may carry it.
	if (label == IPV6_ADDR_LABEL_DEFAULT)
		return -EINVAL;

	switch (nlh->nlmsg_type) {
	case RTM_NEWADDRLABEL:
		// Only adding requires the device to exist; rows of a device that has gone can still be
		// removed.
		if (ifal->ifal_index && !device_exists(net, (int)ifal->ifal_index))
			return -EINVAL;
		return ip6addrlbl_add(net, pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index, label,
				      nlh->nlmsg_flags & NLM_F_REPLACE);
	case RTM_DELADDRLABEL:
		return ip6addrlbl_del(net, pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index);
	}
	return -EOPNOTSUPP;
}

int ip6addrlbl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	int err;

	err = ip6addrlbl_valid_get_req(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;

	const auto *ifal = (const struct ifaddrlblmsg *)nlmsg_data(nlh);
	// A get request asks for the best row for one whole address, hence exactly 128.
	if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen != 128)
		return -EINVAL;
	if (ifal->ifal_index && !device_exists(net, (int)ifal->ifal_index))
		return -EINVAL;
	if (!tb[IFAL_ADDRESS])
		return -EINVAL;
	const auto *addr = (const struct in6_addr *)nla_data(tb[IFAL_ADDRESS]);

	struct sk_buff *skb = nlmsg_new(ip6addrlbl_msgsize(), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;

	err = -ESRCH;
	rcu_read_lock();
	const struct ip6addrlbl_entry *p =
		__ipv6_addr_label(net, addr, ipv6_addr_type(addr) & kLabelTypes, (int)ifal->ifal_index);
	const u32 lseq = READ_ONCE(net->ipv6.ip6addrlbl_table.seq);
	if (p)
		err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
	rcu_read_unlock();

	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	// rtnl_unicast takes over skb, so it is freed here only on the failure path above.
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// Resumes by position: args[0] counts the rows already passed. If the sixth row does not fit, idx
// stays 5, and the next call skips five rows and starts with that one.
int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	struct ip6addrlbl_entry *p;
	int idx = 0, s_idx = (int)cb->args[0];
	int err = 0;

	if (cb->strict_check) {
		err = ip6addrlbl_valid_dump_req(nlh, cb->extack);
		if (err < 0)
			return err;
	}

	rcu_read_lock();
	const u32 lseq = READ_ONCE(net->ipv6.ip6addrlbl_table.seq);
	hlist_for_each_entry_rcu(p, &net->ipv6.ip6addrlbl_table.head, list) {
		if (idx >= s_idx) {
			err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq,
					      RTM_NEWADDRLABEL, NLM_F_MULTI);
			if (err < 0)
				break;
		}
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return err;
}

int ip6addrlbl_net_init(struct net *net)
{
	struct ip6addrlbl_entry *p;
	struct hlist_node *n;
	int err = 0;

	spin_lock_init(&net->ipv6.ip6addrlbl_table.lock);
	INIT_HLIST_HEAD(&net->ipv6.ip6addrlbl_table.head);

	for (const auto &row : ip6addrlbl_init_table) {
		err = ip6addrlbl_add(net, &row.prefix, row.prefixlen, 0, row.label, 0);
		if (err)
			goto err_ip6addrlbl_add;
	}
	return 0;

err_ip6addrlbl_add:
	// Rows added before the failure are taken out here, as the exit hook is not run for a
	// namespace whose init failed.
	hlist_for_each_entry_safe(p, n, &net->ipv6.ip6addrlbl_table.head, list) {
		hlist_del_rcu(&p->list);
		kfree_rcu(p, rcu);
	}
	return err;
}

void ip6addrlbl_net_exit(struct net *net)
{
	struct ip6addrlbl_entry *p;
	struct hlist_node *n;

	spin_lock(&net->ipv6.ip6addrlbl_table.lock);
	hlist_for_each_entry_safe(p, n, &net->ipv6.ip6addrlbl_table.head, list) {
		hlist_del_rcu(&p->list);
		kfree_rcu(p, rcu);
	}
	spin_unlock(&net->ipv6.ip6addrlbl_table.lock);
}

int ipv6_addr_label_init(void) { return register_pernet_subsys(&ipv6_addr_label_ops); }

void ipv6_addr_label_cleanup(void) { unregister_pernet_subsys(&ipv6_addr_label_ops); }

int ipv6_addr_label_rtnl_register(void) { return rtnl_register_many(ipv6_adddr_label_rtnl_msg_handlers); }

} // extern "C"

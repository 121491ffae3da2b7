/* The IPv4 configuration files under /proc/sys/net/ipv4/conf: one
 * directory per record ("all", "default", each device) and
 * "ip_forward". */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/neighbour.h>
#include <korvu/route.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/netconf.h>

namespace {

// The entries of a record's directory, in file order, and one past the
// last for the registration's end.
struct devinet_sysctl_table {
	// Null in the template; __devinet_sysctl_register sets it in each copy, so that unregistering
	// can hand the same registration back.
	struct ctl_table_header *sysctl_header;
	// Must stay allocated while its files are registered, which is why the array and its header
	// share one block and are freed together.
	struct ctl_table devinet_vars[IPV4_DEVCONF_MAX];
};

/* The index a record goes by in netconf messages. */
int netconf_index(struct net *net, struct ipv4_devconf *cnf)
{
	// The two shared records are ruled out first, because container_of below gives a real
	// in_device only for a record embedded in one.
	if (cnf == net->ipv4.devconf_dflt)
		return NETCONFA_IFINDEX_DEFAULT;
	if (cnf == net->ipv4.devconf_all)
		return NETCONFA_IFINDEX_ALL;
	return container_of(cnf, struct in_device, cnf)->dev->ifindex;
}

// Declared ahead because the table below names these handlers, while their bodies follow it.
int devinet_conf_proc(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ipv4_doint_and_flush(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int devinet_sysctl_forward(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

// Only the offset into it matters: entry n is IPV4_DEVCONF_entries + n.
const char IPV4_DEVCONF_entries[IPV4_DEVCONF_MAX + 1] = {};

// Builds an unbound file. The handlers read data, extra1 and extra2 without a null check, so an
// entry must be bound to a record before it is registered.
constexpr struct ctl_table entry(const char *name, int attr, unsigned short mode,
				 int (*handler)(const struct ctl_table *, int, void *, size_t *, loff_t *))
{
	// extra1 holds the entry number until the table is bound to a record.
	return {.procname = name,
		.data = nullptr,
		.maxlen = sizeof(int),
		.mode = mode,
		.proc_handler = handler,
		.poll = nullptr,
		.extra1 = (void *)(IPV4_DEVCONF_entries + attr),
		.extra2 = nullptr};
}

// RW("arp_filter", ARPFILTER) becomes entry("arp_filter", IPV4_DEVCONF_ARPFILTER, 0644,
// devinet_conf_proc): the file name and the attribute are given apart because they can differ.
#define RW(name, attr) entry(name, IPV4_DEVCONF_##attr, 0644, devinet_conf_proc)
// These files flush the routes on a changed value, but their handler neither sets a state bit nor
// passes a new "default" on to devices.
#define FLUSH(name, attr) entry(name, IPV4_DEVCONF_##attr, 0644, ipv4_doint_and_flush)

// A template that is never registered itself; each record gets its own bound copy. Only
// mc_forwarding has mode 0444, so it can be read but not written here.
const struct devinet_sysctl_table devinet_sysctl = {
	.sysctl_header = nullptr,
	.devinet_vars = {
		entry("forwarding", IPV4_DEVCONF_FORWARDING, 0644, devinet_sysctl_forward),
		entry("mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, 0444, devinet_conf_proc),
		RW("bc_forwarding", BC_FORWARDING),
		RW("accept_redirects", ACCEPT_REDIRECTS),
		RW("secure_redirects", SECURE_REDIRECTS),
		RW("shared_media", SHARED_MEDIA),
		RW("rp_filter", RP_FILTER),
		RW("send_redirects", SEND_REDIRECTS),
		RW("accept_source_route", ACCEPT_SOURCE_ROUTE),
		RW("accept_local", ACCEPT_LOCAL),
		RW("src_valid_mark", SRC_VMARK),
		RW("proxy_arp", PROXY_ARP),
		RW("medium_id", MEDIUM_ID),
		RW("bootp_relay", BOOTP_RELAY),
		RW("log_martians", LOG_MARTIANS),
		RW("tag", TAG),
		RW("arp_filter", ARPFILTER),
		RW("arp_announce", ARP_ANNOUNCE),
		RW("arp_ignore", ARP_IGNORE),
		RW("arp_accept", ARP_ACCEPT),
		RW("arp_notify", ARP_NOTIFY),
		RW("arp_evict_nocarrier", ARP_EVICT_NOCARRIER),
		RW("proxy_arp_pvlan", PROXY_ARP_PVLAN),
		RW("force_igmp_version", FORCE_IGMP_VERSION),
		RW("igmpv2_unsolicited_report_interval", IGMPV2_UNSOLICITED_REPORT_INTERVAL),
		RW("igmpv3_unsolicited_report_interval", IGMPV3_UNSOLICITED_REPORT_INTERVAL),
		RW("ignore_routes_with_linkdown", IGNORE_ROUTES_WITH_LINKDOWN),
		RW("drop_gratuitous_arp", DROP_GRATUITOUS_ARP),
		FLUSH("disable_xfrm", NOXFRM),
		FLUSH("disable_policy", NOPOLICY),
		FLUSH("promote_secondaries", PROMOTE_SECONDARIES),
		FLUSH("route_localnet", ROUTE_LOCALNET),
		FLUSH("drop_unicast_in_l2_multicast", DROP_UNICAST_IN_L2_MULTICAST),
	},
};

// The entry number (1-based) of a file bound to a record.
int entry_of(const struct ctl_table *ctl, const struct ipv4_devconf *cnf)
{
	// Undoes the binding: data points at cnf->data[n - 1], so a file on data[2] gives 3. Valid
	// only for the record the file is bound to.
	return (int)((const int *)ctl->data - cnf->data) + 1;
}

void flush_routes(struct net *net)
{
	rt_cache_flush(net);
}

int devinet_conf_proc(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
	auto *net = static_cast<struct net *>(ctl->extra2);
	// Taken before proc_dointvec, which overwrites the int in place; the flush and the message
	// below depend on both values.
	int old_value = *(int *)ctl->data;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	int i = entry_of(ctl, cnf);
	int new_value = *(int *)ctl->data;
	// Set even when the value did not change: writing 0 over 0 on a device still makes later
	// writes to "default" pass it by. Entries count from 1, bits from 0.
	set_bit(i - 1, cnf->state);
	if (cnf == net->ipv4.devconf_dflt) {
		// Devices that never set the entry follow "default".
		struct net_device *dev;
		// No rtnl_mutex is held here, so RCU keeps the device list and each in_device valid during
		// the walk.
		rcu_read_lock();
		for_each_netdev_rcu(net, dev) {
			struct in_device *in_dev = __in_dev_get_rcu(dev);
			if (in_dev && !test_bit(i - 1, in_dev->cnf.state))
				WRITE_ONCE(in_dev->cnf.data[i - 1], new_value);
		}
		rcu_read_unlock();
	}
	// Switching accept_local from 1 to 0 flushes, from 0 to 1 does not; bc_forwarding flushes in
	// both directions.
	if ((i == IPV4_DEVCONF_ACCEPT_LOCAL && old_value && !new_value) ||
	    (i == IPV4_DEVCONF_BC_FORWARDING && new_value != old_value))
		flush_routes(net);
	if (new_value != old_value) {
		// Just three entries have a netconf type of their own; for the others type is 0 and no
		// message is sent.
		int type = i == IPV4_DEVCONF_RP_FILTER		       ? NETCONFA_RP_FILTER
			   : i == IPV4_DEVCONF_PROXY_ARP	       ? NETCONFA_PROXY_NEIGH
			   : i == IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN ? NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN
									   : 0;
		if (type)
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, type, netconf_index(net, cnf), cnf);
	}
	return ret;
}

int ipv4_doint_and_flush(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old_value = *(int *)ctl->data;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	// Writing 1 over 1 changes nothing, so it costs no flush.
	if (write && !ret && *(int *)ctl->data != old_value)
		flush_routes(static_cast<struct net *>(ctl->extra2));
	return ret;
}

// Called with rtnl_mutex held and the new value already stored in "all"; this brings "default" and
// the devices into line. Redirects go the other way: on = 1 sets accept_redirects of "all" to 0.
void set_forwarding_all(struct net *net, int on)
{
	IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
	IPV4_DEVCONF((*net->ipv4.devconf_dflt), FORWARDING) = on;
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
				    net->ipv4.devconf_all);
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
				    net->ipv4.devconf_dflt);
	struct net_device *dev;
	for_each_netdev(net, dev) {
		// LRO merges received packets, which must not happen to packets that are sent on, so it
		// goes off before the device starts forwarding. Nothing here turns it back on.
		if (on)
			dev_disable_lro(dev);
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		if (in_dev) {
			IN_DEV_CONF_GET(in_dev, FORWARDING) = on;
			set_bit(IPV4_DEVCONF_FORWARDING - 1, in_dev->cnf.state);
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
		}
	}
}

int devinet_sysctl_forward(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
	auto *net = static_cast<struct net *>(ctl->extra2);
	int *valp = (int *)ctl->data;
	int val = *valp;
	// Kept with the old value so that a write that cannot get the lock can be undone and run again
	// from the start.
	loff_t pos = *ppos;
	// Checked before proc_dointvec so that a refused write leaves the value untouched; reads need
	// no capability.
	if (write && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (!write || ret || *valp == val)
		return ret;
	// "default" belongs to no device, so a message is enough: no lock, device walk or flush.
	if (cnf == net->ipv4.devconf_dflt) {
		inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
		return ret;
	}
	// Unregistering these files waits for writers under the lock, so a
	// writer never waits for it: the call runs again instead.
	if (!rtnl_trylock()) {
		*valp = val;
		*ppos = pos;
		// The restart is handled on the signal path back to user space, and this flag sends the
		// task there with no signal pending. Without the restored value the second run would see
		// no change and stop early.
		set_thread_flag(TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	// Compares the address of the int, not the file, so ip_forward and the "forwarding" file of
	// "all" both come here.
	if (valp == &IPV4_DEVCONF_ALL(net, FORWARDING)) {
		set_forwarding_all(net, *valp);
	} else {
		auto *in_dev = container_of(cnf, struct in_device, cnf);
		if (*valp)
			dev_disable_lro(in_dev->dev);
		inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, in_dev->dev->ifindex, cnf);
	}
	rtnl_unlock();
	flush_routes(net);
	return ret;
}

} // namespace

extern "C" {

int __devinet_sysctl_register(struct net *net, char *dev_name, int ifindex, struct ipv4_devconf *p)
{
	auto *t = static_cast<struct devinet_sysctl_table *>(
		kmemdup(&devinet_sysctl, sizeof(devinet_sysctl), GFP_KERNEL_ACCOUNT));
	if (!t)
		return -ENOMEM;
	for (auto &v : t->devinet_vars) {
		// Entry 3 carries IPV4_DEVCONF_entries + 3 and so gets &p->data[2]. This must come before
		// the next line, which overwrites the number.
		v.data = &p->data[(const char *)v.extra1 - IPV4_DEVCONF_entries - 1];
		v.extra1 = p;
		v.extra2 = net;
	}
	char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
	snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
	t->sysctl_header = register_net_sysctl_sz(net, path, t->devinet_vars, ARRAY_SIZE(t->devinet_vars));
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOMEM;
	}
	// Stored only once the files exist; a null here tells __devinet_sysctl_unregister that there
	// is nothing to remove.
	p->sysctl = t;
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
	return 0;
}

void __devinet_sysctl_unregister(struct net *net, struct ipv4_devconf *cnf, int ifindex)
{
	auto *t = static_cast<struct devinet_sysctl_table *>(cnf->sysctl);
	if (t) {
		cnf->sysctl = nullptr;
		// Waits for handlers still running in these files, so the table may be freed only
		// afterwards.
		unregister_net_sysctl_table(t->sysctl_header);
		kfree(t);
	}
	inet_netconf_notify_devconf(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

int devinet_sysctl_register(struct in_device *idev)
{
	struct net_device *dev = idev->dev;
	// Such a device would claim the directory of one of the shared records.
	if (!strcmp(dev->name, "all") || !strcmp(dev->name, "default"))
		return -EINVAL;
	int err = neigh_sysctl_register(dev, idev->arp_parms, nullptr);
	if (err)
		return err;
	err = __devinet_sysctl_register(dev_net(dev), dev->name, dev->ifindex, &idev->cnf);
	// Takes the neighbour files back, so that a failure leaves neither set registered.
	if (err)
		neigh_sysctl_unregister(idev->arp_parms);
	return err;
}

void devinet_sysctl_unregister(struct in_device *idev)
{
	struct net_device *dev = idev->dev;
	__devinet_sysctl_unregister(dev_net(dev), &idev->cnf, dev->ifindex);
	neigh_sysctl_unregister(idev->arp_parms);
}

int devinet_sysctl_net_init(struct net *net)
{
	char all[] = "all", dflt[] = "default";
	int err = __devinet_sysctl_register(net, all, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all);
	if (err)
		return err;
	err = __devinet_sysctl_register(net, dflt, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt);
	if (err)
		goto err_dflt;
	{
		auto *fwd = static_cast<struct ctl_table *>(kzalloc(sizeof(struct ctl_table), GFP_KERNEL));
		if (!fwd) {
			err = -ENOMEM;
			goto err_fwd;
		}
		*fwd = entry("ip_forward", 0, 0644, devinet_sysctl_forward);
		// Set directly, so the entry number 0 given above is never turned into an index.
		fwd->data = &IPV4_DEVCONF_ALL(net, FORWARDING);
		fwd->extra1 = net->ipv4.devconf_all;
		fwd->extra2 = net;
		net->ipv4.forw_hdr = register_net_sysctl_sz(net, "net/ipv4", fwd, 1);
		if (!net->ipv4.forw_hdr) {
			kfree(fwd);
			err = -ENOMEM;
			goto err_fwd;
		}
		net->ipv4.forw_tbl = fwd;
	}
	return 0;
// The labels fall through, undoing "default" and then "all", the reverse of the order they were
// registered in.
err_fwd:
	__devinet_sysctl_unregister(net, net->ipv4.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
err_dflt:
	__devinet_sysctl_unregister(net, net->ipv4.devconf_all, NETCONFA_IFINDEX_ALL);
	return err;
}

void devinet_sysctl_net_exit(struct net *net)
{
	// Must come before the kfree below, as a handler could otherwise still be using the table.
	unregister_net_sysctl_table(net->ipv4.forw_hdr);
	kfree(net->ipv4.forw_tbl);
	net->ipv4.forw_hdr = nullptr;
	net->ipv4.forw_tbl = nullptr;
	__devinet_sysctl_unregister(net, net->ipv4.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
	__devinet_sysctl_unregister(net, net->ipv4.devconf_all, NETCONFA_IFINDEX_ALL);
}

} // extern "C"

/* The IPv6 configuration files under /proc/sys/net/ipv6/conf: one
 * directory per record ("all", "default", each device), the built-in
 * records new namespaces start from, and the files whose writes do more
 * than store the value. */
#include <korvu/addrconf.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inet.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/netconf.h>
#include <uapi/korvu/rtnetlink.h>

#include "addrconf_internal.h"

namespace {

// Builds a record at compile time. Fields not named here stay zero through c{}, so forwarding and
// disable_ipv6 start off. Values multiplied by HZ are in jiffies, while the temporary-address
// lifetimes are plain seconds: 7 * 86400 = 604800.
constexpr struct ipv6_devconf devconf_defaults(int accept_dad)
{
	struct ipv6_devconf c{};
	c.hop_limit = 64;
	c.mtu6 = IPV6_MIN_MTU;
	c.accept_ra = 1;
	c.accept_redirects = 1;
	c.autoconf = 1;
	c.dad_transmits = 1;
	c.rtr_solicits = -1; /* no limit */
	c.rtr_solicit_interval = 4 * HZ;
	c.rtr_solicit_max_interval = 3600 * HZ;
	c.rtr_solicit_delay = HZ;
	c.mldv1_unsolicited_report_interval = 10 * HZ;
	c.mldv2_unsolicited_report_interval = HZ;
	c.temp_valid_lft = 7 * 86400;
	c.temp_prefered_lft = 86400;
	c.regen_min_advance = 2;
	c.regen_max_retry = 3;
	c.max_desync_factor = 600;
	c.max_addresses = 16;
	c.accept_ra_defrtr = 1;
	c.ra_defrtr_metric = 1024;
	c.accept_ra_min_hop_limit = 1;
	c.accept_ra_pinfo = 1;
	c.accept_ra_rtr_pref = 1;
	c.rtr_probe_interval = 60 * HZ;
	c.accept_dad = accept_dad;
	c.suppress_frag_ndisc = 1;
	c.accept_ra_mtu = 1;
	c.enhanced_dad = 1;
	c.addr_gen_mode = IN6_ADDR_GEN_MODE_EUI64;
	c.ioam6_id = 0xffff;
	c.ioam6_id_wide = 0xffffffff;
	c.ndisc_evict_nocarrier = 1;
	return c;
}

/* Bounds of the rows; the table is built at compile time, so they are
 * its own. */
const int minus_one = -1;
const int int_zero = 0;
const int int_one = 1;
const int int_two = 2;
const int int_255 = 255;
// Kept apart from the int constants because proc_douintvec_minmax and proc_dou8vec_minmax read
// their bounds as unsigned int, while proc_dointvec_minmax reads int. A row stores the pointer, so
// a bound needs static storage.
const unsigned int u_zero = 0;
const unsigned int u_one = 1;
const unsigned int u16_max = 0xffff;

int addrconf_sysctl_forward(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int addrconf_sysctl_mtu(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int addrconf_sysctl_disable(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int addrconf_sysctl_disable_policy(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
int addrconf_sysctl_proxy_ndp(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int addrconf_sysctl_addr_gen_mode(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				  loff_t *ppos);
int addrconf_sysctl_stable_secret(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				  loff_t *ppos);
int addrconf_sysctl_ignore_routes_with_linkdown(const struct ctl_table *ctl, int write, void *buffer,
						size_t *lenp, loff_t *ppos);

} // namespace

extern "C" {
// The two records differ in accept_dad alone: 0 here, 1 in the one below. constinit makes the
// build fail if either would need a constructor at run time.
constinit struct ipv6_devconf ipv6_devconf = devconf_defaults(0);
constinit struct ipv6_devconf ipv6_devconf_dflt = devconf_defaults(1);
}

namespace {

using handler_t = int (*)(const struct ctl_table *, int, void *, size_t *, loff_t *);

/* A row over a field of the built-in "all" record; registration moves
 * it onto the record it publishes. */
constexpr struct ctl_table row(const char *name, void *data, int maxlen, handler_t handler,
			       unsigned short mode = 0644, const void *min = nullptr, const void *max = nullptr)
{
	return {.procname = name,
		.data = data,
		.maxlen = maxlen,
		.mode = mode,
		.proc_handler = handler,
		.poll = nullptr,
		.extra1 = const_cast<void *>(min),
		.extra2 = const_cast<void *>(max)};
}

// Expands to two arguments of row(), the address and the size, so the length follows the field's
// type: a one-byte field gives maxlen 1, an int gives 4.
#define F(field) &ipv6_devconf.field, (int)sizeof(ipv6_devconf.field)
#define INT(name, field) row(name, F(field), proc_dointvec)
#define SECS(name, field) row(name, F(field), proc_dointvec_jiffies)
#define MSECS(name, field) row(name, F(field), proc_dointvec_ms_jiffies)
#define U8(name, field) row(name, F(field), proc_dou8vec_minmax, 0644, &u_zero, &u_one)

// A row whose handler calls ctl_idev() or ctl_net() must leave both bounds null, since
// registration puts the device and the namespace into those two slots. Rows with a bound keep it
// and carry neither.
constinit const struct ctl_table addrconf_sysctl[] = {
	row("forwarding", F(forwarding), addrconf_sysctl_forward),
	row("hop_limit", F(hop_limit), proc_dointvec_minmax, 0644, &int_one, &int_255),
	row("mtu", F(mtu6), addrconf_sysctl_mtu),
	INT("accept_ra", accept_ra),
	INT("accept_redirects", accept_redirects),
	INT("autoconf", autoconf),
	INT("dad_transmits", dad_transmits),
	row("router_solicitations", F(rtr_solicits), proc_dointvec_minmax, 0644, &minus_one),
	SECS("router_solicitation_interval", rtr_solicit_interval),
	SECS("router_solicitation_max_interval", rtr_solicit_max_interval),
	SECS("router_solicitation_delay", rtr_solicit_delay),
	INT("force_mld_version", force_mld_version),
	MSECS("mldv1_unsolicited_report_interval", mldv1_unsolicited_report_interval),
	MSECS("mldv2_unsolicited_report_interval", mldv2_unsolicited_report_interval),
	INT("use_tempaddr", use_tempaddr),
	INT("temp_valid_lft", temp_valid_lft),
	INT("temp_prefered_lft", temp_prefered_lft),
	INT("regen_min_advance", regen_min_advance),
	INT("regen_max_retry", regen_max_retry),
	INT("max_desync_factor", max_desync_factor),
	INT("max_addresses", max_addresses),
	INT("accept_ra_defrtr", accept_ra_defrtr),
	row("ra_defrtr_metric", F(ra_defrtr_metric), proc_douintvec_minmax, 0644, &u_one),
	INT("accept_ra_min_hop_limit", accept_ra_min_hop_limit),
	INT("accept_ra_min_lft", accept_ra_min_lft),
	INT("accept_ra_pinfo", accept_ra_pinfo),
	U8("ra_honor_pio_life", ra_honor_pio_life),
	U8("ra_honor_pio_pflag", ra_honor_pio_pflag),
	INT("accept_ra_rtr_pref", accept_ra_rtr_pref),
	SECS("router_probe_interval", rtr_probe_interval),
	INT("accept_ra_rt_info_min_plen", accept_ra_rt_info_min_plen),
	INT("accept_ra_rt_info_max_plen", accept_ra_rt_info_max_plen),
	row("proxy_ndp", F(proxy_ndp), addrconf_sysctl_proxy_ndp),
	INT("accept_source_route", accept_source_route),
	INT("optimistic_dad", optimistic_dad),
	INT("use_optimistic", use_optimistic),
	row("mc_forwarding", F(mc_forwarding), proc_dointvec, 0444),
	row("disable_ipv6", F(disable_ipv6), addrconf_sysctl_disable),
	INT("accept_dad", accept_dad),
	INT("force_tllao", force_tllao),
	INT("ndisc_notify", ndisc_notify),
	INT("suppress_frag_ndisc", suppress_frag_ndisc),
	INT("accept_ra_from_local", accept_ra_from_local),
	INT("accept_ra_mtu", accept_ra_mtu),
	row("stable_secret", F(stable_secret), addrconf_sysctl_stable_secret, 0600),
	INT("use_oif_addrs_only", use_oif_addrs_only),
	row("ignore_routes_with_linkdown", F(ignore_routes_with_linkdown),
	    addrconf_sysctl_ignore_routes_with_linkdown),
	INT("drop_unicast_in_l2_multicast", drop_unicast_in_l2_multicast),
	INT("drop_unsolicited_na", drop_unsolicited_na),
	INT("keep_addr_on_down", keep_addr_on_down),
	INT("seg6_enabled", seg6_enabled),
	INT("seg6_require_hmac", seg6_require_hmac),
	INT("enhanced_dad", enhanced_dad),
	row("addr_gen_mode", F(addr_gen_mode), addrconf_sysctl_addr_gen_mode),
	row("disable_policy", F(disable_policy), addrconf_sysctl_disable_policy),
	row("ndisc_tclass", F(ndisc_tclass), proc_dointvec_minmax, 0644, &int_zero, &int_255),
	row("rpl_seg_enabled", F(rpl_seg_enabled), proc_dointvec_minmax, 0644, &int_zero, &int_one),
	U8("ioam6_enabled", ioam6_enabled),
	row("ioam6_id", F(ioam6_id), proc_douintvec_minmax, 0644, &u_zero, &u16_max),
	row("ioam6_id_wide", F(ioam6_id_wide), proc_douintvec),
	U8("ndisc_evict_nocarrier", ndisc_evict_nocarrier),
	row("accept_untracked_na", F(accept_untracked_na), proc_dointvec_minmax, 0644, &int_zero, &int_two),
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(ARRAY_SIZE(addrconf_sysctl) == 62);

#undef U8
#undef MSECS
#undef SECS
#undef INT
#undef F

/* Unregistering these files waits for writers under the lock, so a
 * writer never waits for it: the call runs again instead. */
int restart_write(void)
{
	// -ERESTARTNOINTR is acted upon in the signal path on the way back to user space. Marking a
	// signal as pending sends the task through that path; without it the code could reach the
	// caller as a plain error.
	set_thread_flag(TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// Valid just for rows registered without bounds; elsewhere these slots point to numbers. The
// device is null where registration was given none, so callers rule out "all" and "default", or
// test for null, before using it.
struct inet6_dev *ctl_idev(const struct ctl_table *ctl) { return static_cast<struct inet6_dev *>(ctl->extra1); }
struct net *ctl_net(const struct ctl_table *ctl) { return static_cast<struct net *>(ctl->extra2); }

/* Whether field p (a pointer into some record) lies in record r. */
bool in_record(const void *p, const struct ipv6_devconf *r)
{
	// The range is half open: r + 1 is the first byte past the record. Any field's address will
	// do, so is_dflt() and is_all() serve every row without knowing which field it shows.
	const char *c = static_cast<const char *>(p);
	return c >= reinterpret_cast<const char *>(r) && c < reinterpret_cast<const char *>(r + 1);
}

bool is_dflt(const struct ctl_table *ctl) { return in_record(ctl->data, ctl_net(ctl)->ipv6.devconf_dflt); }
bool is_all(const struct ctl_table *ctl) { return in_record(ctl->data, ctl_net(ctl)->ipv6.devconf_all); }

// Compares on and off, not the numbers: 0 to 2 is a toggle, 1 to 2 is not.
bool toggled(int a, int b) { return !a != !b; }

/* An int file parsed into a local copy: the stored value changes only
 * once the caller holds the lock. */
int parse_local(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos, int *val)
{
	// The table entry is copied because the registered one is shared by concurrent readers and
	// writers. Loading val with the stored value first lets reads print it, and a write that
	// succeeds without supplying a number hands back the old value rather than garbage.
	struct ctl_table lctl = *ctl;
	*val = *static_cast<int *>(ctl->data);
	lctl.data = val;
	return proc_dointvec(&lctl, write, buffer, lenp, ppos);
}

void notify(struct net *net, int type, int ifindex, struct ipv6_devconf *cnf)
{
	inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, type, ifindex, cnf);
}

// Joins or leaves the anycast address of ifp's subnet, which is the prefix with its host bits
// zero: for a /64 the upper 64 bits stay and the lower 64 are cleared. Both directions pass the
// same tests, so an address skipped on joining is skipped on leaving too.
void addrconf_join_anycast(struct inet6_ifaddr *ifp, bool join)
{
	struct in6_addr addr;

	// A /127 or /128 leaves no room for a separate subnet anycast address.
	if (ifp->prefix_len >= 127)
		return;
	ipv6_addr_prefix(&addr, &ifp->addr, (int)ifp->prefix_len);
	// A prefix of nothing but zeros, as with prefix length 0, would give the unspecified address.
	if (ipv6_addr_any(&addr))
		return;
	if (join)
		__ipv6_dev_ac_inc(ifp->idev, &addr);
	else
		__ipv6_dev_ac_dec(ifp->idev, &addr);
}

// Stores newf and applies it according to the record p lies in. "default" just stores and
// announces; "all" also overwrites "default" and every device that has an IPv6 record; a device's
// own file changes that device. Returns the restart code, with nothing stored, if the lock is
// taken.
int addrconf_fixup_forwarding(const struct ctl_table *ctl, int *p, int newf)
{
	struct net *net = ctl_net(ctl);

	if (!rtnl_trylock())
		return restart_write();
	const int old = *p;
	// Must come before dev_forward_change(), which takes the direction from the stored value and
	// not from an argument.
	WRITE_ONCE(*p, newf);
	if (p == &net->ipv6.devconf_dflt->forwarding) {
		if (toggled(old, newf))
			notify(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt);
		rtnl_unlock();
		return 0;
	}
	if (p == &net->ipv6.devconf_all->forwarding) {
		const int old_dflt = net->ipv6.devconf_dflt->forwarding;
		WRITE_ONCE(net->ipv6.devconf_dflt->forwarding, newf);
		if (toggled(old_dflt, newf))
			notify(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt);
		struct net_device *dev;
		for_each_netdev (net, dev) {
			struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
			if (!idev)
				continue;
			// Each device is compared with its own old value, not with that of "all". Writing 1
			// with one device at 0 and another at 2 stores 1 in both but runs the change for the
			// first alone.
			const bool changed = toggled(idev->cnf.forwarding, newf);
			WRITE_ONCE(idev->cnf.forwarding, newf);
			if (changed)
				dev_forward_change(idev);
		}
		if (toggled(old, newf))
			notify(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
	} else if (toggled(old, newf)) {
		dev_forward_change(ctl_idev(ctl));
	}
	rtnl_unlock();
	// Reached for "all" and device files, after the lock is dropped. It depends on newf being
	// nonzero, not on a toggle, so writing 1 over 1 purges again.
	if (newf)
		rt6_purge_dflt_routers(net);
	return 0;
}

int addrconf_sysctl_forward(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Parsing moves *ppos. When the lock is busy the whole call runs again, so the position is put
	// back to let the second pass read the same input from the start. The other handlers that
	// parse before locking do likewise.
	const loff_t pos = *ppos;
	int val;
	int ret = parse_local(ctl, write, buffer, lenp, ppos, &val);
	if (write && !ret)
		ret = addrconf_fixup_forwarding(ctl, static_cast<int *>(ctl->data), val);
	if (ret == -ERESTARTNOINTR)
		*ppos = pos;
	return ret;
}

// Limits the value to between IPV6_MIN_MTU and the device's current MTU, or INT_MAX where there is
// no device. The limits go into a copy of the entry because the registered one holds the device
// and namespace in these slots, which proc_dointvec_minmax would take for pointers to numbers. The
// locals need to live just as long as the call.
int addrconf_sysctl_mtu(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct inet6_dev *idev = ctl_idev(ctl);
	const int min_mtu = IPV6_MIN_MTU;
	const int max_mtu = idev ? (int)READ_ONCE(idev->dev->mtu) : INT_MAX;
	struct ctl_table lctl = *ctl;

	lctl.extra1 = const_cast<int *>(&min_mtu);
	lctl.extra2 = const_cast<int *>(&max_mtu);
	return proc_dointvec_minmax(&lctl, write, buffer, lenp, ppos);
}

int addrconf_disable_ipv6(const struct ctl_table *ctl, int *p, int newf)
{
	struct net *net = ctl_net(ctl);

	/* Devices copy "default" only when they are made: nothing to
	 * apply, so no lock either. */
	if (p == &net->ipv6.devconf_dflt->disable_ipv6) {
		WRITE_ONCE(*p, newf);
		return 0;
	}
	// From here on devices may be brought up or down, which needs the RTNL lock.
	if (!rtnl_trylock())
		return restart_write();
	const int old = *p;
	WRITE_ONCE(*p, newf);
	if (p == &net->ipv6.devconf_all->disable_ipv6) {
		WRITE_ONCE(net->ipv6.devconf_dflt->disable_ipv6, newf);
		struct net_device *dev;
		for_each_netdev (net, dev) {
			struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
			if (!idev)
				continue;
			const bool changed = toggled(idev->cnf.disable_ipv6, newf);
			// Stored before dev_disable_change(), which reads this field to choose between taking
			// IPv6 down and bringing it up. Devices already in the wanted state are left alone.
			WRITE_ONCE(idev->cnf.disable_ipv6, newf);
			if (changed)
				dev_disable_change(idev);
		}
	} else if (toggled(old, newf)) {
		dev_disable_change(ctl_idev(ctl));
	}
	rtnl_unlock();
	return 0;
}

int addrconf_sysctl_disable(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	const loff_t pos = *ppos;
	int val;
	int ret = parse_local(ctl, write, buffer, lenp, ppos, &val);
	if (write && !ret)
		ret = addrconf_disable_ipv6(ctl, static_cast<int *>(ctl->data), val);
	if (ret == -ERESTARTNOINTR)
		*ppos = pos;
	return ret;
}

// For "all", this marks the routes of every device with an IPv6 record but leaves "default" and
// the devices' own disable_policy fields as they are, unlike the forwarding and disable_ipv6
// files. A device's file stores its field and marks its routes.
int addrconf_disable_policy(const struct ctl_table *ctl, int *p, int val)
{
	struct net *net = ctl_net(ctl);

	if (p == &net->ipv6.devconf_dflt->disable_policy) {
		WRITE_ONCE(*p, val);
		return 0;
	}
	if (!rtnl_trylock())
		return restart_write();
	WRITE_ONCE(*p, val);
	if (p == &net->ipv6.devconf_all->disable_policy) {
		struct net_device *dev;
		for_each_netdev (net, dev) {
			struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
			if (idev)
				addrconf_disable_policy_idev(idev, val);
		}
	} else {
		addrconf_disable_policy_idev(ctl_idev(ctl), val);
	}
	rtnl_unlock();
	return 0;
}

int addrconf_sysctl_disable_policy(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	const loff_t pos = *ppos;
	int val;
	int ret = parse_local(ctl, write, buffer, lenp, ppos, &val);
	// Writing the number already stored ends here, sparing the lock and the walk over addresses
	// and CPUs.
	if (write && !ret && val != *static_cast<int *>(ctl->data))
		ret = addrconf_disable_policy(ctl, static_cast<int *>(ctl->data), val);
	if (ret == -ERESTARTNOINTR)
		*ppos = pos;
	return ret;
}

/* The index a record goes by in netconf messages. */
int netconf_index(const struct ctl_table *ctl)
{
	// The two shared records are ruled out first because they need not have a device to take an
	// index from.
	if (is_dflt(ctl))
		return NETCONFA_IFINDEX_DEFAULT;
	if (is_all(ctl))
		return NETCONFA_IFINDEX_ALL;
	return ctl_idev(ctl)->dev->ifindex;
}

struct ipv6_devconf *ctl_record(const struct ctl_table *ctl)
{
	struct net *net = ctl_net(ctl);
	if (is_dflt(ctl))
		return net->ipv6.devconf_dflt;
	if (is_all(ctl))
		return net->ipv6.devconf_all;
	return &ctl_idev(ctl)->cnf;
}

int addrconf_sysctl_proxy_ndp(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = static_cast<int *>(ctl->data);
	const int old = *valp;
	const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	// Tests the number itself, not on versus off: a move from 1 to 2 counts as a change here,
	// though toggled() would ignore it.
	if (write && *valp != old) {
		if (!rtnl_trylock())
			return restart_write();
		notify(ctl_net(ctl), NETCONFA_PROXY_NEIGH, netconf_index(ctl), ctl_record(ctl));
		rtnl_unlock();
	}
	return ret;
}

// Follows the same three cases as the forwarding file, but a change has no further action here
// than its netconf message. Messages go out on toggles alone: with "all" going from 0 to 1, a
// device already at 1 gets none, while one at 0 gets its own message.
int addrconf_fixup_linkdown(const struct ctl_table *ctl, int *p, int newf)
{
	struct net *net = ctl_net(ctl);
	constexpr int type = NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN;

	if (!rtnl_trylock())
		return restart_write();
	const int old = *p;
	WRITE_ONCE(*p, newf);
	if (p == &net->ipv6.devconf_dflt->ignore_routes_with_linkdown) {
		if (toggled(old, newf))
			notify(net, type, NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt);
	} else if (p == &net->ipv6.devconf_all->ignore_routes_with_linkdown) {
		// Later devices copy "default", so it follows "all"; no message is sent for it on this
		// path.
		WRITE_ONCE(net->ipv6.devconf_dflt->ignore_routes_with_linkdown, newf);
		struct net_device *dev;
		for_each_netdev (net, dev) {
			struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
			if (!idev)
				continue;
			const bool changed = toggled(idev->cnf.ignore_routes_with_linkdown, newf);
			WRITE_ONCE(idev->cnf.ignore_routes_with_linkdown, newf);
			if (changed)
				notify(dev_net(dev), type, dev->ifindex, &idev->cnf);
		}
		if (toggled(old, newf))
			notify(net, type, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
	} else if (toggled(old, newf)) {
		notify(net, type, ctl_idev(ctl)->dev->ifindex, &ctl_idev(ctl)->cnf);
	}
	rtnl_unlock();
	return 0;
}

int addrconf_sysctl_ignore_routes_with_linkdown(const struct ctl_table *ctl, int write, void *buffer,
						size_t *lenp, loff_t *ppos)
{
	const loff_t pos = *ppos;
	int val;
	int ret = parse_local(ctl, write, buffer, lenp, ppos, &val);
	if (write && !ret)
		ret = addrconf_fixup_linkdown(ctl, static_cast<int *>(ctl->data), val);
	if (ret == -ERESTARTNOINTR)
		*ppos = pos;
	return ret;
}

// mode is unsigned, so one comparison covers the range and IN6_ADDR_GEN_MODE_RANDOM is the highest
// value accepted.
int check_addr_gen_mode(u32 mode) { return mode > IN6_ADDR_GEN_MODE_RANDOM ? -EINVAL : 0; }

// Stable-privacy mode needs a secret to derive addresses from. Either the device's own or that of
// "default" will do; other modes pass without one.
int check_stable_privacy(struct inet6_dev *idev, struct net *net, u32 mode)
{
	if (mode != IN6_ADDR_GEN_MODE_STABLE_PRIVACY)
		return 0;
	if (!idev->cnf.stable_secret.initialized && !net->ipv6.devconf_dflt->stable_secret.initialized)
		return -EINVAL;
	return 0;
}

// The early return keeps a repeated write of the same mode from running address setup again.
// Called with the RTNL lock held.
void set_addr_gen_mode(struct inet6_dev *idev, u32 mode)
{
	if (idev->cnf.addr_gen_mode == mode)
		return;
	WRITE_ONCE(idev->cnf.addr_gen_mode, mode);
	addrconf_init_auto_addrs(idev->dev);
}

int addrconf_sysctl_addr_gen_mode(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	struct inet6_dev *idev = ctl_idev(ctl);
	struct net *net = ctl_net(ctl);
	struct ctl_table lctl = *ctl;
	u32 mode = *static_cast<u32 *>(ctl->data);

	lctl.data = &mode;
	lctl.maxlen = sizeof(mode);
	// Taken before any input is parsed, so a restart finds *ppos untouched and nothing needs
	// restoring. Reads take the lock as well.
	if (!rtnl_trylock())
		return restart_write();
	int ret = proc_douintvec(&lctl, write, buffer, lenp, ppos);
	if (!write || ret)
		goto out;
	if (check_addr_gen_mode(mode) < 0) {
		ret = -EINVAL;
		goto out;
	}
	// A device file needs a secret for stable privacy and then sets up its addresses; "all" passes
	// the mode to "default" and the devices. "default" matches neither branch and is merely stored
	// below.
	if (idev) {
		if (check_stable_privacy(idev, net, mode) < 0) {
			ret = -EINVAL;
			goto out;
		}
		set_addr_gen_mode(idev, mode);
	} else if (is_all(ctl)) {
		WRITE_ONCE(net->ipv6.devconf_dflt->addr_gen_mode, mode);
		struct net_device *dev;
		for_each_netdev (net, dev) {
			struct inet6_dev *i = __in6_dev_get_rtnl(dev);
			if (i)
				set_addr_gen_mode(i, mode);
		}
	}
	// For a device this repeats what set_addr_gen_mode() stored; for "all" and "default" it is the
	// store itself. Rejected input jumps past it.
	WRITE_ONCE(*static_cast<u32 *>(ctl->data), mode);
out:
	rtnl_unlock();
	return ret;
}

// Shows and takes the secret as IPv6 address text, by way of a string on the stack. Reading fails
// with -EIO until a secret has been set. Setting one also switches to stable-privacy mode: on the
// device written to, or, for "default", on every device with an IPv6 record.
int addrconf_sysctl_stable_secret(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	auto *secret = static_cast<struct ipv6_stable_secret *>(ctl->data);
	struct net *net = ctl_net(ctl);
	char str[46]; /* the longest address text and its NUL */
	struct ctl_table lctl = *ctl;
	struct in6_addr addr;
	int err;

	/* "all" has nothing to hand down: new devices copy "default". */
	if (is_all(ctl))
		return -EIO;
	lctl.maxlen = sizeof(str);
	lctl.data = str;
	if (!rtnl_trylock())
		return restart_write();
	if (!write && !secret->initialized) {
		err = -EIO;
		goto out;
	}
	// %pI6 prints eight groups of four digits with seven colons, 39 characters, so it fits in the
	// 46 bytes. On a write, proc_dostring then puts the user's text in the same buffer.
	err = snprintf(str, sizeof(str), "%pI6", &secret->secret);
	if (err >= (int)sizeof(str)) {
		err = -EIO;
		goto out;
	}
	err = proc_dostring(&lctl, write, buffer, lenp, ppos);
	if (err || !write)
		goto out;
	// Parsed into a local, so malformed text leaves the earlier secret and its initialized mark as
	// they were. A length of -1 means the text runs to its NUL.
	if (in6_pton(str, -1, addr.s6_addr, -1, nullptr) != 1) {
		err = -EIO;
		goto out;
	}
	secret->initialized = true;
	secret->secret = addr;
	if (is_dflt(ctl)) {
		struct net_device *dev;
		for_each_netdev (net, dev) {
			struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
			// Just the mode is stored; unlike set_addr_gen_mode(), this does not start address
			// setup.
			if (idev)
				WRITE_ONCE(idev->cnf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
		}
	} else {
		WRITE_ONCE(ctl_idev(ctl)->cnf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
	}
out:
	rtnl_unlock();
	return err;
}

/* Per-CPU copies carry the mark in their dst flags. */
void rt6_set_nopolicy(struct rt6_info *rt, int val)
{
	if (!rt)
		return;
	if (val)
		rt->dst.flags |= DST_NOPOLICY;
	else
		rt->dst.flags &= ~DST_NOPOLICY;
}

} // namespace

extern "C" {

// Publishes record p as a directory of files. The rows are copied because each record needs its
// own data pointers. On success the copy belongs to the registration until
// __addrconf_sysctl_unregister() frees it; both failures return -ENOBUFS with nothing left
// allocated here.
int __addrconf_sysctl_register(struct net *net, char *dev_name, struct inet6_dev *idev, struct ipv6_devconf *p)
{
	auto *table = static_cast<struct ctl_table *>(kmemdup(addrconf_sysctl, sizeof(addrconf_sysctl),
							      GFP_KERNEL_ACCOUNT));
	if (!table)
		return -ENOBUFS;
	// The distance in bytes from the built-in record to p. A row pointing 8 bytes into
	// ipv6_devconf ends up 8 bytes into p; for ipv6_devconf itself the shift is 0.
	const ptrdiff_t shift = reinterpret_cast<char *>(p) - reinterpret_cast<char *>(&ipv6_devconf);
	for (size_t i = 0; i < ARRAY_SIZE(addrconf_sysctl); i++) {
		table[i].data = static_cast<char *>(table[i].data) + shift;
		// Both slots must be empty: router_solicitations has a lower bound alone, and filling its
		// empty upper slot would make the handler read the namespace as a number.
		if (!table[i].extra1 && !table[i].extra2) {
			table[i].extra1 = idev;
			table[i].extra2 = net;
		}
	}
	// sizeof counts the prefix's NUL, so there is room for the prefix, a name of up to IFNAMSIZ
	// bytes and the terminator.
	char path[sizeof("net/ipv6/conf/") + IFNAMSIZ];
	snprintf(path, sizeof(path), "net/ipv6/conf/%s", dev_name);
	p->sysctl_header = register_net_sysctl_sz(net, path, table, ARRAY_SIZE(addrconf_sysctl));
	if (!p->sysctl_header) {
		kfree(table);
		return -ENOBUFS;
	}
	int ifindex;
	// Told apart by name, because idev is read just in the last case and may be null for the two
	// shared records.
	if (!strcmp(dev_name, "all"))
		ifindex = NETCONFA_IFINDEX_ALL;
	else if (!strcmp(dev_name, "default"))
		ifindex = NETCONFA_IFINDEX_DEFAULT;
	else
		ifindex = idev->dev->ifindex;
	inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
	return 0;
}

void __addrconf_sysctl_unregister(struct net *net, struct ipv6_devconf *p, int ifindex)
{
	// A record that was never registered, or is already unregistered, has no header and is
	// skipped, without a message.
	if (!p->sysctl_header)
		return;
	// Fetched first, since unregistering gives up the header. The table is freed last because
	// running handlers may still use it until unregistering returns.
	const struct ctl_table *table = p->sysctl_header->ctl_table_arg;
	unregister_net_sysctl_table(p->sysctl_header);
	p->sysctl_header = nullptr;
	kfree(table);
	inet6_netconf_notify_devconf(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

// Registers the neighbour files first and then the IPv6 ones, taking the former back if the latter
// fail. A device named "all" or "default" is refused because its directory would collide with that
// of a shared record.
int addrconf_sysctl_register(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;

	if (!strcmp(dev->name, "all") || !strcmp(dev->name, "default"))
		return -EINVAL;
	int err = neigh_sysctl_register(dev, idev->nd_parms, &ndisc_ifinfo_sysctl_change);
	if (err)
		return err;
	err = __addrconf_sysctl_register(dev_net(dev), dev->name, idev, &idev->cnf);
	if (err) {
		neigh_sysctl_unregister(idev->nd_parms);
		return -ENOBUFS;
	}
	return 0;
}

void addrconf_sysctl_unregister(struct inet6_dev *idev)
{
	__addrconf_sysctl_unregister(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
	neigh_sysctl_unregister(idev->nd_parms);
}

// Brings a device in line with the forwarding value already stored in its record. Group and
// anycast memberships are counted, so callers must run this once per toggle; a second run in the
// same direction would unbalance the counts.
void dev_forward_change(struct inet6_dev *idev)
{
	if (!idev)
		return;
	struct net_device *dev = idev->dev;
	const bool fwd = idev->cnf.forwarding != 0;
	// Packets merged by large receive offload cannot be forwarded faithfully. Turning forwarding
	// off does not switch the offload back on here.
	if (fwd)
		dev_disable_lro(dev);
	if (dev->flags & IFF_MULTICAST) {
		const struct in6_addr *groups[] = {&in6addr_linklocal_allrouters, &in6addr_interfacelocal_allrouters,
						   &in6addr_sitelocal_allrouters};
		for (const struct in6_addr *g : groups) {
			if (fwd)
				ipv6_dev_mc_inc(dev, g);
			else
				ipv6_dev_mc_dec(dev, g);
		}
	}

	/* The anycast calls sleep and take other locks: walk a private
	 * list made under the device lock instead. */
	LIST_HEAD(tmp_addr_list);
	struct inet6_ifaddr *ifa;
	// Entries are linked through if_list_aux, leaving the device's own address list intact.
	// Tentative addresses are passed over.
	read_lock_bh(&idev->lock);
	list_for_each_entry (ifa, &idev->addr_list, if_list) {
		if (ifa->flags & IFA_F_TENTATIVE)
			continue;
		list_add_tail(&ifa->if_list_aux, &tmp_addr_list);
	}
	read_unlock_bh(&idev->lock);
	while (!list_empty(&tmp_addr_list)) {
		ifa = list_first_entry(&tmp_addr_list, struct inet6_ifaddr, if_list_aux);
		list_del(&ifa->if_list_aux);
		addrconf_join_anycast(ifa, fwd);
	}
	inet6_netconf_notify_devconf(dev_net(dev), RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

// Acts on the disable_ipv6 value already stored. Enabling replays NETDEV_UP through the notifier
// with a hand-made info, so the device goes through the same path as when it comes up.
void dev_disable_change(struct inet6_dev *idev)
{
	if (!idev || !idev->dev)
		return;
	struct netdev_notifier_info info = {};
	info.dev = idev->dev;
	if (idev->cnf.disable_ipv6)
		addrconf_ifdown(idev->dev, false);
	else
		addrconf_notify(nullptr, NETDEV_UP, &info);
}

// Marks the routes of a device's addresses as exempt from policy, or clears the mark. Locks nest
// from the device's list to the single address, with RCU innermost around the route. Addresses
// without a route are skipped.
void addrconf_disable_policy_idev(struct inet6_dev *idev, int val)
{
	struct inet6_ifaddr *ifa;

	read_lock_bh(&idev->lock);
	list_for_each_entry (ifa, &idev->addr_list, if_list) {
		spin_lock(&ifa->lock);
		if (ifa->rt) {
			struct fib6_info *f6i = ifa->rt;
			rcu_read_lock();
			f6i->dst_nopolicy = val ? 1 : 0;
			struct fib6_nh *nh = f6i->fib6_nh;
			// f6i->nh is tested first: a route using a shared nexthop object has no nexthop of its
			// own to look into. Existing per-CPU copies hold their own flags, so the change is
			// repeated in each one; a CPU's slot may be empty.
			if (!f6i->nh && nh->rt6i_pcpu) {
				unsigned int cpu;
				for_each_possible_cpu (cpu) {
					struct rt6_info **rtp = per_cpu_ptr(nh->rt6i_pcpu, cpu);
					rt6_set_nopolicy(*rtp, val);
				}
			}
			rcu_read_unlock();
		}
		spin_unlock(&ifa->lock);
	}
	read_unlock_bh(&idev->lock);
}

} // extern "C"

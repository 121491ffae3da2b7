/* The namespace-wide IPv6 settings under /proc/sys/net/ipv6, with the
 * route and icmp directories registered beside them, and the few global
 * ones of the initial namespace. */
#include <korvu/calipso.h>
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>

namespace {

// Each namespace gets its own heap copy of a template whose rows point into init_net, with the
// data pointers shifted to the same fields of that namespace. The copy is registered along with
// the tables built by the route and icmp code, and namespace exit unregisters and frees all of
// them. Two write handlers apply the shift backwards to find the namespace they report to netevent
// listeners. The rows for global settings are registered once, before the per-namespace
// operations.
const unsigned int u8_three = 3;
// An int, unlike its neighbours, because proc_dointvec_minmax reads its bounds as int.
const int flowlabel_reflect_max = 7;
const unsigned int hash_fields_max = 0xfff;
const unsigned int ioam6_id_max = 0xffffff;
// The largest 56-bit value, held as unsigned long because proc_doulongvec_minmax reads its bounds
// at that width.
const unsigned long ioam6_id_wide_max = (1UL << 56) - 1;
const unsigned int u8_two = 2;

/* The namespace a row of a relocated copy points into. */
struct net *row_net(const struct ctl_table *ctl, const void *init_field)
{
	// Takes the field's offset in init_net off the row's data pointer. With the field 0x900 bytes
	// into init_net, a row pointing at net + 0x900 gives net, so init_field must name the very
	// field the row was built from.
	return reinterpret_cast<struct net *>(static_cast<char *>(ctl->data) -
					      (static_cast<const char *>(init_field) -
					       reinterpret_cast<const char *>(&init_net)));
}

int proc_rt6_multipath_hash_policy(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	const int ret = proc_dou8vec_minmax(ctl, write, buffer, lenp, ppos);
	// Reads and rejected writes leave the setting alone, so listeners are told only of accepted
	// writes, including one that stores the same value again.
	if (write && !ret)
		call_netevent_notifiers(NETEVENT_IPV6_MPATH_HASH_UPDATE,
					row_net(ctl, &init_net.ipv6.sysctl.multipath_hash_policy));
	return ret;
}

int proc_rt6_multipath_hash_fields(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	const int ret = proc_douintvec_minmax(ctl, write, buffer, lenp, ppos);
	if (write && !ret)
		call_netevent_notifiers(NETEVENT_IPV6_MPATH_HASH_UPDATE,
					row_net(ctl, &init_net.ipv6.sysctl.multipath_hash_fields));
	return ret;
}

#define V6(field) (&init_net.ipv6.sysctl.field)
#define BOUNDS(lo, hi) .extra1 = const_cast<void *>((const void *)(lo)), .extra2 = const_cast<void *>((const void *)(hi))
// The length comes from the field itself, so the field's type must suit the handler: one byte for
// proc_dou8vec_minmax, an int for proc_dointvec.
#define ENTRY(name, field, handler, ...)                                                                   \
	{.procname = name, .data = V6(field), .maxlen = sizeof(init_net.ipv6.sysctl.field), .mode = 0644, \
	 .proc_handler = handler, ##__VA_ARGS__}
// With a null upper bound proc_dou8vec_minmax still stops at 255, the most a u8 holds; the null
// lower bound means 0.
#define U8(name, field, hi) ENTRY(name, field, proc_dou8vec_minmax, BOUNDS(nullptr, hi))
#define INT(name, field) ENTRY(name, field, proc_dointvec)

// Data pointers here must lie inside init_net, since ipv6_sysctl_net_init shifts every row alike;
// a row for a plain global would end up pointing at unrelated memory. The bounds are not shifted,
// so all namespaces share them.
const struct ctl_table ipv6_table_template[] = {
	U8("bindv6only", bindv6only, nullptr),
	U8("anycast_src_echo_reply", anycast_src_echo_reply, nullptr),
	U8("flowlabel_consistency", flowlabel_consistency, nullptr),
	U8("auto_flowlabels", auto_flowlabels, &u8_three),
	U8("fwmark_reflect", fwmark_reflect, nullptr),
	INT("idgen_retries", idgen_retries),
	ENTRY("idgen_delay", idgen_delay, proc_dointvec_jiffies),
	U8("flowlabel_state_ranges", flowlabel_state_ranges, nullptr),
	U8("ip_nonlocal_bind", ip_nonlocal_bind, nullptr),
	ENTRY("flowlabel_reflect", flowlabel_reflect, proc_dointvec_minmax,
	      BOUNDS(SYSCTL_ZERO, &flowlabel_reflect_max)),
	INT("max_dst_opts_number", max_dst_opts_cnt),
	INT("max_hbh_opts_number", max_hbh_opts_cnt),
	INT("max_dst_opts_length", max_dst_opts_len),
	INT("max_hbh_length", max_hbh_opts_len),
	ENTRY("fib_multipath_hash_policy", multipath_hash_policy, proc_rt6_multipath_hash_policy,
	      BOUNDS(SYSCTL_ZERO, &u8_three)),
	ENTRY("fib_multipath_hash_fields", multipath_hash_fields, proc_rt6_multipath_hash_fields,
	      BOUNDS(SYSCTL_ONE, &hash_fields_max)),
	INT("seg6_flowlabel", seg6_flowlabel),
	U8("fib_notify_on_flag_change", fib_notify_on_flag_change, &u8_two),
	ENTRY("ioam6_id", ioam6_id, proc_douintvec_minmax, BOUNDS(nullptr, &ioam6_id_max)),
	ENTRY("ioam6_id_wide", ioam6_id_wide, proc_doulongvec_minmax, BOUNDS(nullptr, &ioam6_id_wide_max)),
};
static_assert(ARRAY_SIZE(ipv6_table_template) == 20);

#undef INT
#undef U8
#undef ENTRY
#undef BOUNDS
#undef V6

// These rows point at plain globals, so they are registered uncopied and for init_net alone. Their
// mode allows writing despite the array's name; mld_qrv refuses values below 1.
struct ctl_table ipv6_rotable[] = {
	{.procname = "mld_max_msf", .data = &sysctl_mld_max_msf, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "mld_qrv", .data = &sysctl_mld_qrv, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE},
	{.procname = "calipso_cache_enable", .data = &calipso_cache_enabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "calipso_cache_bucket_size", .data = &calipso_cache_bucketsize, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
};

struct ctl_table_header *ip6_header;

int ipv6_sysctl_net_init(struct net *net)
{
	auto *ipv6_table = static_cast<struct ctl_table *>(
		kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL));
	if (!ipv6_table)
		return -ENOMEM;
	// Zero for init_net, whose copy keeps the template's addresses; for another namespace init_net
	// + 0x900 becomes net + 0x900.
	const ptrdiff_t shift = reinterpret_cast<char *>(net) - reinterpret_cast<char *>(&init_net);
	for (size_t i = 0; i < ARRAY_SIZE(ipv6_table_template); i++)
		ipv6_table[i].data = static_cast<char *>(ipv6_table[i].data) + shift;

	struct ctl_table *ipv6_route_table = ipv6_route_sysctl_init(net);
	if (!ipv6_route_table)
		goto out_ipv6_table;
	{
		// The inner block confines this variable, because C++ forbids the earlier goto
		// out_ipv6_table to jump past an initialisation into its scope.
		struct ctl_table *ipv6_icmp_table = ipv6_icmp_sysctl_init(net);
		if (!ipv6_icmp_table)
			goto out_ipv6_route_table;

		// Registration keeps a pointer to the table, not a copy, so the memory must outlive the
		// header.
		net->ipv6.sysctl_hdr =
			register_net_sysctl_sz(net, "net/ipv6", ipv6_table, ARRAY_SIZE(ipv6_table_template));
		if (!net->ipv6.sysctl_hdr)
			goto out_ipv6_icmp_table;
		net->ipv6.route_hdr = register_net_sysctl_sz(net, "net/ipv6/route", ipv6_route_table,
								    ipv6_route_sysctl_table_size(net));
		if (!net->ipv6.route_hdr)
			goto out_unregister_ipv6_table;
		net->ipv6.icmp_hdr = register_net_sysctl_sz(net, "net/ipv6/icmp", ipv6_icmp_table,
								   ipv6_icmp_sysctl_table_size());
		if (!net->ipv6.icmp_hdr)
			goto out_unregister_route_table;
		return 0;

// The labels fall through and undo the finished steps in reverse, freeing a table only once its
// header is gone.
out_unregister_route_table:
		unregister_net_sysctl_table(net->ipv6.route_hdr);
		net->ipv6.route_hdr = nullptr;
out_unregister_ipv6_table:
		unregister_net_sysctl_table(net->ipv6.sysctl_hdr);
		net->ipv6.sysctl_hdr = nullptr;
out_ipv6_icmp_table:
		kfree(ipv6_icmp_table);
	}
out_ipv6_route_table:
	kfree(ipv6_route_table);
out_ipv6_table:
	kfree(ipv6_table);
	return -ENOMEM;
}

void ipv6_sysctl_net_exit(struct net *net)
{
	// Init stores the table pointers nowhere but in the headers, which unregistering gives up, so
	// they are fetched first. The headers are not checked for null: this relies on init having
	// succeeded in full.
	const struct ctl_table *ipv6_table = net->ipv6.sysctl_hdr->ctl_table_arg;
	const struct ctl_table *ipv6_route_table = net->ipv6.route_hdr->ctl_table_arg;
	const struct ctl_table *ipv6_icmp_table = net->ipv6.icmp_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv6.icmp_hdr);
	unregister_net_sysctl_table(net->ipv6.route_hdr);
	unregister_net_sysctl_table(net->ipv6.sysctl_hdr);
	net->ipv6.icmp_hdr = nullptr;
	net->ipv6.route_hdr = nullptr;
	net->ipv6.sysctl_hdr = nullptr;
	kfree(ipv6_table);
	kfree(ipv6_route_table);
	kfree(ipv6_icmp_table);
}

struct pernet_operations ipv6_sysctl_net_ops = {
	.init = ipv6_sysctl_net_init,
	.exit = ipv6_sysctl_net_exit,
};

} // namespace

extern "C" {

int ipv6_sysctl_register(void)
{
	ip6_header = register_net_sysctl_sz(&init_net, "net/ipv6", ipv6_rotable, ARRAY_SIZE(ipv6_rotable));
	if (!ip6_header)
		return -ENOMEM;
	// Runs init at once for namespaces that already exist and later for each new one; if it fails,
	// the global rows are withdrawn too.
	const int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
	if (err) {
		unregister_net_sysctl_table(ip6_header);
		ip6_header = nullptr;
	}
	return err;
}

void ipv6_sysctl_unregister(void)
{
	unregister_pernet_subsys(&ipv6_sysctl_net_ops);
	unregister_net_sysctl_table(ip6_header);
	ip6_header = nullptr;
}

} // extern "C"

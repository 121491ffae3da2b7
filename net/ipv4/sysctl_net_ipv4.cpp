/* /proc/sys/net/ipv4: the settings of IPv4, TCP, UDP, ICMP, IGMP and the
 * FIB. A global table is registered once; every namespace gets the
 * per-namespace table, the initial one the table itself and the others a
 * copy whose value locations (and bounds that point into the namespace)
 * are moved to their own record. Entries whose value needs checking
 * against another, a translation or a notification have handlers here;
 * the rest use the generic bounded handlers. Values are single scalars
 * read without locks by their users, except the pairs below, which are
 * replaced whole: the local port range and the ping group range under
 * their sequence counters, the multipath seed pair by one 64-bit store. */
#include <korvu/cipso_ipv4.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inetpeer.h>
#include <korvu/ip.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/tcp.h>
#include <korvu/udp.h>
#include <korvu/unaligned.h>
#include <korvu/user_namespace.h>

#include "fib_trie_internal.h"

extern "C" {
// Publishes the IPv4 settings through two tables and supplies handlers for those that need more
// than a bounded store. Such a handler mostly points a temporary ctl_table at a local copy, lets a
// generic handler parse or print that copy, then checks it and only then changes the live setting.
// It finds its namespace from the address in the entry's data, so that address must point into the
// right record before a table is registered. The random seed below must be drawn before the
// per-namespace set-up runs, which stores it as the seed in use.
u32 proc_fib_multipath_hash_rand_seed;
int sysctl_tcp_low_latency;
}

namespace {

/* The texts of the congestion-control and upper-layer lists. */
constexpr int list_text_max = 2048;
/* Two keys of four 8-digit words, their separators and a newline. */
constexpr int fastopen_key_text = 2 * TCP_FASTOPEN_KEY_LENGTH * 2 + 10;

// The handlers read a bound through a void pointer as their own type, so a constant's type must
// suit the handler that uses it: unsigned int for the 8-bit and unsigned handlers, int for the
// signed ones, unsigned long for the long ones.
const unsigned int u8_thirty_one = 31;
const unsigned int u8_127 = 127;
const int int_255 = 255;
const int int_256 = 256;
const int mss_min = 48;
const int port_max = 65535;
const int win_scale_min = -31;
const int win_scale_max = 31;
const int one_day_secs = 86400;
const unsigned int probe_interval_max = 17179869;
const unsigned int child_ehash_max = 16777216;
const unsigned int child_udp_hash_max = 65536;
const unsigned int fib_sync_mem_min = 64 * 1024;
const unsigned int fib_sync_mem_max = 64 * 1024 * 1024;
// One below 4294967295, which as a gid_t is -1, the invalid group. It is an unsigned long because
// the ping group range is parsed as longs.
const unsigned long gid_max = 4294967294UL;
const unsigned int hash_fields_max = 4095;

// Yields addresses inside init_net; for another namespace they are right only after
// ipv4_sysctl_init_net has moved them.
#define V4(field) (&init_net.ipv4.field)
#define BOUNDS(lo, hi) .extra1 = const_cast<void *>((const void *)(lo)), .extra2 = const_cast<void *>((const void *)(hi))
// The length comes from the field itself, so an array field is handled as a vector of values;
// further arguments become extra initializers, such as BOUNDS.
#define ENTRY(name, field, handler, ...) \
	{.procname = name, .data = V4(field), .maxlen = sizeof(init_net.ipv4.field), .mode = 0644, \
	 .proc_handler = handler, ##__VA_ARGS__}
// The field must be one byte wide, as proc_dou8vec_minmax refuses other lengths. A null bound
// leaves that side at the limit of the type, 0 or 255.
#define U8(name, field, lo, hi) ENTRY(name, field, proc_dou8vec_minmax, BOUNDS(lo, hi))
#define INT(name, field) ENTRY(name, field, proc_dointvec)
// For an array field the same two bounds apply to each element.
#define INT_MINMAX(name, field, lo, hi) ENTRY(name, field, proc_dointvec_minmax, BOUNDS(lo, hi))

// Registered once, for init_net alone, so its addresses are used as they stand and are not moved.
struct ctl_table ipv4_table[] = {
	{.procname = "tcp_max_orphans", .data = &sysctl_tcp_max_orphans, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_threshold", .data = &inet_peer_threshold, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_minttl", .data = &inet_peer_minttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "inet_peer_maxttl", .data = &inet_peer_maxttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "tcp_mem", .data = &sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "tcp_low_latency", .data = &sysctl_tcp_low_latency, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "cipso_cache_enable", .data = &cipso_v4_cache_enabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "cipso_cache_bucket_size", .data = &cipso_v4_cache_bucketsize, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "cipso_rbm_optfmt", .data = &cipso_v4_rbm_optfmt, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "cipso_rbm_strictvalid", .data = &cipso_v4_rbm_strictvalid, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "tcp_available_ulp", .maxlen = list_text_max, .mode = 0444,
	 .proc_handler = proc_tcp_available_ulp},
	{.procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "fib_sync_mem", .data = &sysctl_fib_sync_mem, .maxlen = sizeof(sysctl_fib_sync_mem),
	 .mode = 0644, .proc_handler = proc_douintvec_minmax, BOUNDS(&fib_sync_mem_min, &fib_sync_mem_max)},
};

/* The namespace's time-wait bucket limit lives in its death row, apart
 * from its IPv4 record: set up by hand for each namespace. */
constexpr const char *tw_buckets_name = "tcp_max_tw_buckets";

// Both the live table of init_net and the template for the copies. An entry without data is
// treated as global and loses its write bits in a copy, except the time-wait limit, whose address
// is filled in later. A bound inside init_net is moved only if it is the upper one, extra2.
struct ctl_table ipv4_net_table[] = {
	/* Entries with handlers of their own. */
	{.procname = "ip_local_port_range", .data = V4(ip_local_ports.range),
	 .maxlen = sizeof(init_net.ipv4.ip_local_ports.range), .mode = 0644, .proc_handler = ipv4_local_port_range},
	{.procname = "ip_unprivileged_port_start", .data = V4(sysctl_ip_prot_sock), .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = ipv4_privileged_ports},
	{.procname = "ping_group_range", .data = V4(ping_group_range.range),
	 .maxlen = sizeof(init_net.ipv4.ping_group_range.range), .mode = 0644, .proc_handler = ipv4_ping_group_range},
	ENTRY("ip_forward_update_priority", sysctl_ip_fwd_update_priority, ipv4_fwd_update_priority,
	      BOUNDS(SYSCTL_ZERO, SYSCTL_ONE)),
	ENTRY("fib_multipath_hash_policy", sysctl_fib_multipath_hash_policy, proc_fib_multipath_hash_policy,
	      BOUNDS(SYSCTL_ZERO, SYSCTL_THREE)),
	ENTRY("fib_multipath_hash_fields", sysctl_fib_multipath_hash_fields, proc_fib_multipath_hash_fields,
	      BOUNDS(SYSCTL_ONE, &hash_fields_max)),
	ENTRY("fib_multipath_hash_seed", sysctl_fib_multipath_hash_seed, proc_fib_multipath_hash_seed),
	{.procname = "tcp_congestion_control", .data = V4(tcp_congestion_control), .maxlen = TCP_CA_NAME_MAX,
	 .mode = 0644, .proc_handler = proc_tcp_congestion_control},
	{.procname = "tcp_available_congestion_control", .maxlen = list_text_max, .mode = 0444,
	 .proc_handler = proc_tcp_available_congestion_control},
	{.procname = "tcp_allowed_congestion_control", .maxlen = list_text_max, .mode = 0644,
	 .proc_handler = proc_allowed_congestion_control},
	{.procname = "tcp_fastopen_key", .data = V4(tcp_fastopen_ctx), .maxlen = fastopen_key_text, .mode = 0600,
	 .proc_handler = proc_tcp_fastopen_key},
	ENTRY("tcp_fastopen_blackhole_timeout_sec", sysctl_tcp_fastopen_blackhole_timeout,
	      proc_tfo_blackhole_detect_timeout, BOUNDS(SYSCTL_ZERO, nullptr)),
	{.procname = "tcp_ehash_entries", .data = V4(sysctl_tcp_child_ehash_entries), .maxlen = sizeof(int),
	 .mode = 0444, .proc_handler = proc_tcp_ehash_entries},
	{.procname = "udp_hash_entries", .data = V4(sysctl_udp_child_hash_entries), .maxlen = sizeof(int),
	 .mode = 0444, .proc_handler = proc_udp_hash_entries},
	{.procname = "ip_local_reserved_ports", .data = V4(sysctl_local_reserved_ports), .maxlen = 65536,
	 .mode = 0644, .proc_handler = proc_do_large_bitmap},

	/* 8-bit switches. */
	U8("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all, SYSCTL_ZERO, SYSCTL_ONE),
	U8("icmp_echo_enable_probe", sysctl_icmp_echo_enable_probe, SYSCTL_ZERO, SYSCTL_ONE),
	U8("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts, SYSCTL_ZERO, SYSCTL_ONE),
	U8("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses, SYSCTL_ZERO, SYSCTL_ONE),
	U8("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr, SYSCTL_ZERO, SYSCTL_ONE),
	U8("raw_l3mdev_accept", sysctl_raw_l3mdev_accept, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_ecn_fallback", sysctl_tcp_ecn_fallback, SYSCTL_ZERO, SYSCTL_ONE),
	U8("nexthop_compat_mode", sysctl_nexthop_compat_mode, SYSCTL_ZERO, SYSCTL_ONE),
	U8("ip_autobind_reuse", sysctl_ip_autobind_reuse, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_l3mdev_accept", sysctl_tcp_l3mdev_accept, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_migrate_req", sysctl_tcp_migrate_req, SYSCTL_ZERO, SYSCTL_ONE),
	U8("fib_multipath_use_neigh", sysctl_fib_multipath_use_neigh, SYSCTL_ZERO, SYSCTL_ONE),
	U8("udp_l3mdev_accept", sysctl_udp_l3mdev_accept, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_no_ssthresh_metrics_save", sysctl_tcp_no_ssthresh_metrics_save, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_autocorking", sysctl_tcp_autocorking, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_backlog_ack_defer", sysctl_tcp_backlog_ack_defer, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_reflect_tos", sysctl_tcp_reflect_tos, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_plb_enabled", sysctl_tcp_plb_enabled, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_shrink_window", sysctl_tcp_shrink_window, SYSCTL_ZERO, SYSCTL_ONE),
	U8("tcp_ecn", sysctl_tcp_ecn, SYSCTL_ZERO, SYSCTL_TWO),
	U8("tcp_tw_reuse", sysctl_tcp_tw_reuse, SYSCTL_ZERO, SYSCTL_TWO),
	U8("fib_notify_on_flag_change", sysctl_fib_notify_on_flag_change, SYSCTL_ZERO, SYSCTL_TWO),
	U8("tcp_early_retrans", sysctl_tcp_early_retrans, SYSCTL_ZERO, SYSCTL_FOUR),

	/* 8-bit values with other bounds. */
	U8("ip_default_ttl", sysctl_ip_default_ttl, SYSCTL_ONE, nullptr),
	U8("tcp_syn_retries", sysctl_tcp_syn_retries, SYSCTL_ONE, &u8_127),
	U8("tcp_syn_linear_timeouts", sysctl_tcp_syn_linear_timeouts, SYSCTL_ZERO, &u8_127),
	U8("tcp_app_win", sysctl_tcp_app_win, SYSCTL_ZERO, &u8_thirty_one),
	U8("tcp_plb_idle_rehash_rounds", sysctl_tcp_plb_idle_rehash_rounds, nullptr, &u8_thirty_one),
	U8("tcp_plb_rehash_rounds", sysctl_tcp_plb_rehash_rounds, nullptr, &u8_thirty_one),
	U8("tcp_retries1", sysctl_tcp_retries1, nullptr, nullptr),
	U8("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, SYSCTL_ONE, nullptr),
	U8("tcp_pingpong_thresh", sysctl_tcp_pingpong_thresh, SYSCTL_ONE, nullptr),
	/* Kept in an int: the same 8-bit range. */
	INT_MINMAX("tcp_comp_sack_nr", sysctl_tcp_comp_sack_nr, SYSCTL_ZERO, &int_255),

	/* 8-bit values of any size. */
	U8("ip_dynaddr", sysctl_ip_dynaddr, nullptr, nullptr),
	U8("ip_early_demux", sysctl_ip_early_demux, nullptr, nullptr),
	U8("udp_early_demux", sysctl_udp_early_demux, nullptr, nullptr),
	U8("tcp_early_demux", sysctl_tcp_early_demux, nullptr, nullptr),
	U8("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc, nullptr, nullptr),
	U8("ip_forward_use_pmtu", sysctl_ip_fwd_use_pmtu, nullptr, nullptr),
	U8("ip_nonlocal_bind", sysctl_ip_nonlocal_bind, nullptr, nullptr),
	U8("fwmark_reflect", sysctl_fwmark_reflect, nullptr, nullptr),
	U8("tcp_fwmark_accept", sysctl_tcp_fwmark_accept, nullptr, nullptr),
	U8("tcp_mtu_probing", sysctl_tcp_mtu_probing, nullptr, nullptr),
	INT_MINMAX("igmp_link_local_mcast_reports", sysctl_igmp_llm_reports, SYSCTL_ZERO, &int_255),
	U8("tcp_keepalive_probes", sysctl_tcp_keepalive_probes, nullptr, nullptr),
	U8("tcp_synack_retries", sysctl_tcp_synack_retries, nullptr, nullptr),
	U8("tcp_syncookies", sysctl_tcp_syncookies, nullptr, nullptr),
	U8("tcp_retries2", sysctl_tcp_retries2, nullptr, nullptr),
	U8("tcp_orphan_retries", sysctl_tcp_orphan_retries, nullptr, nullptr),
	U8("tcp_sack", sysctl_tcp_sack, nullptr, nullptr),
	U8("tcp_window_scaling", sysctl_tcp_window_scaling, nullptr, nullptr),
	U8("tcp_timestamps", sysctl_tcp_timestamps, nullptr, nullptr),
	INT_MINMAX("tcp_recovery", sysctl_tcp_recovery, SYSCTL_ZERO, &int_255),
	U8("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, nullptr, nullptr),
	U8("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, nullptr, nullptr),
	U8("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, nullptr, nullptr),
	U8("tcp_stdurg", sysctl_tcp_stdurg, nullptr, nullptr),
	U8("tcp_rfc1337", sysctl_tcp_rfc1337, nullptr, nullptr),
	U8("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, nullptr, nullptr),
	U8("tcp_fack", sysctl_tcp_fack, nullptr, nullptr),
	U8("tcp_dsack", sysctl_tcp_dsack, nullptr, nullptr),
	U8("tcp_frto", sysctl_tcp_frto, nullptr, nullptr),
	U8("tcp_no_metrics_save", sysctl_tcp_nometrics_save, nullptr, nullptr),
	U8("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, nullptr, nullptr),
	U8("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, nullptr, nullptr),
	U8("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, nullptr, nullptr),
	U8("tcp_tso_rtt_log", sysctl_tcp_tso_rtt_log, nullptr, nullptr),
	U8("tcp_plb_suspend_rto_sec", sysctl_tcp_plb_suspend_rto_sec, nullptr, nullptr),

	/* Integers. */
	{.procname = tw_buckets_name, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	INT("icmp_ratemask", sysctl_icmp_ratemask),
	INT("igmp_max_memberships", sysctl_igmp_max_memberships),
	INT("igmp_max_msf", sysctl_igmp_max_msf),
	INT("tcp_base_mss", sysctl_tcp_base_mss),
	INT("tcp_probe_threshold", sysctl_tcp_probe_threshold),
	INT("tcp_max_syn_backlog", sysctl_max_syn_backlog),
	INT("tcp_fastopen", sysctl_tcp_fastopen),
	INT("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes),
	INT("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit),
	INT_MINMAX("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, SYSCTL_ZERO, nullptr),
	INT_MINMAX("icmp_msgs_burst", sysctl_icmp_msgs_burst, SYSCTL_ZERO, nullptr),
	INT_MINMAX("tcp_min_snd_mss", sysctl_tcp_min_snd_mss, &mss_min, &port_max),
	INT_MINMAX("tcp_mtu_probe_floor", sysctl_tcp_mtu_probe_floor, &mss_min, &port_max),
	INT_MINMAX("igmp_qrv", sysctl_igmp_qrv, SYSCTL_ONE, nullptr),
	/* Bounded by the namespace's own maximum: the copy moves the bound. */
	INT_MINMAX("tcp_reordering", sysctl_tcp_reordering, SYSCTL_ONE, V4(sysctl_tcp_max_reordering)),
	INT_MINMAX("tcp_max_reordering", sysctl_tcp_max_reordering, SYSCTL_ONE, nullptr),
	INT_MINMAX("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, &win_scale_min, &win_scale_max),
	INT_MINMAX("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, SYSCTL_ZERO, &one_day_secs),
	INT_MINMAX("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, SYSCTL_ZERO, SYSCTL_ONE_THOUSAND),
	INT_MINMAX("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, SYSCTL_ZERO, SYSCTL_ONE_THOUSAND),
	INT_MINMAX("tcp_plb_cong_thresh", sysctl_tcp_plb_cong_thresh, SYSCTL_ZERO, &int_256),
	INT_MINMAX("tcp_rto_min_us", sysctl_tcp_rto_min_us, SYSCTL_ONE, nullptr),
	INT_MINMAX("udp_rmem_min", sysctl_udp_rmem_min, SYSCTL_ONE, nullptr),
	INT_MINMAX("udp_wmem_min", sysctl_udp_wmem_min, SYSCTL_ONE, nullptr),
	INT_MINMAX("tcp_wmem", sysctl_tcp_wmem, SYSCTL_ONE, nullptr),
	INT_MINMAX("tcp_rmem", sysctl_tcp_rmem, SYSCTL_ONE, nullptr),

	/* Times: seconds or milliseconds outside, ticks inside. */
	ENTRY("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
	ENTRY("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
	ENTRY("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
	ENTRY("icmp_ratelimit", sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
	ENTRY("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),

	/* Unsigned values. */
	ENTRY("tcp_notsent_lowat", sysctl_tcp_notsent_lowat, proc_douintvec),
	ENTRY("tcp_probe_interval", sysctl_tcp_probe_interval, proc_douintvec_minmax,
	      BOUNDS(nullptr, &probe_interval_max)),
	ENTRY("tcp_child_ehash_entries", sysctl_tcp_child_ehash_entries, proc_douintvec_minmax,
	      BOUNDS(SYSCTL_ZERO, &child_ehash_max)),
	ENTRY("udp_child_hash_entries", sysctl_udp_child_hash_entries, proc_douintvec_minmax,
	      BOUNDS(SYSCTL_ZERO, &child_udp_hash_max)),
	ENTRY("tcp_comp_sack_delay_ns", sysctl_tcp_comp_sack_delay_ns, proc_doulongvec_minmax),
	ENTRY("tcp_comp_sack_slack_ns", sysctl_tcp_comp_sack_slack_ns, proc_doulongvec_minmax),
};

#undef INT_MINMAX
#undef INT
#undef U8
#undef ENTRY
#undef BOUNDS
#undef V4

// Passed at registration and used by the loops that adjust a table; the checks below stop the
// build when an entry is added or removed without updating the counts.
constexpr size_t ipv4_net_table_size = ARRAY_SIZE(ipv4_net_table);
static_assert(ARRAY_SIZE(ipv4_table) == 13);
static_assert(ipv4_net_table_size == 121);

struct ctl_table_header *ipv4_table_hdr;

/* The namespace whose IPv4 record holds the value of table, an entry of
 * a per-namespace table whose value is field. */
#define ENTRY_NET(table, field) container_of((table)->data, struct net, ipv4.field)

/* Sets the user seed and the seed in use (the start-up random one for 0)
 * in one store, so that hashing never sees half a change. */
void store_hash_seed(struct net *net, u32 user_seed)
{
	// With user_seed 5 the pair becomes 5 and 5; with 0 it becomes 0 and the random seed, so a
	// read still shows 0 while hashing uses the random value.
	decltype(net->ipv4.sysctl_fib_multipath_hash_seed) seed = {
		.user_seed = user_seed,
		.mp_seed = user_seed ? user_seed : proc_fib_multipath_hash_rand_seed,
	};
	// Going through memcpy turns the pair into one integer without aliasing trouble. The assertion
	// guards the single store: a pair of any other size could not be replaced whole this way.
	u64 whole;

	static_assert(sizeof(seed) == sizeof(u64));
	memcpy(&whole, &seed, sizeof(whole));
	WRITE_ONCE(*(u64 *)&net->ipv4.sysctl_fib_multipath_hash_seed, whole);
}

bool in_init_net(const void *p)
{
	// The range is half open: the address just past init_net does not count as inside.
	return (const char *)p >= (const char *)&init_net && (const char *)p < (const char *)(&init_net + 1);
}

} // namespace

extern "C" {

int ipv4_local_port_range(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The data address is that of the range within some namespace's record, which is how the
	// handler learns whose setting it serves.
	struct net *net = ENTRY_NET(table, ip_local_ports.range);
	int range[2];
	unsigned int seq;

	// Repeats if a writer was active in between, so the two ends come from the same update.
	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		range[0] = net->ipv4.ip_local_ports.range[0];
		range[1] = net->ipv4.ip_local_ports.range[1];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));

	// Parsing goes into the local copy, so a rejected write leaves the live range alone. The copy
	// already holds the current range, so a write with a single number keeps the upper end: over
	// 32768 60999, writing 40000 gives 40000 60999.
	struct ctl_table tmp = {
		.data = range,
		.maxlen = sizeof(range),
		.mode = table->mode,
		.extra1 = SYSCTL_ONE,
		.extra2 = const_cast<int *>(&port_max),
	};
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	// Reads are finished here, and a parse or bounds error goes back before anything is stored.
	if (!write || ret)
		return ret;
	// Keeps the range ordered and clear of the privileged ports. With an unprivileged start of
	// 1024, writing 1000 5000 fails because 1000 is below 1024. ipv4_privileged_ports checks the
	// same rule from the other side.
	if (range[1] < range[0] || range[0] < READ_ONCE(net->ipv4.sysctl_ip_prot_sock))
		return -EINVAL;
	// Only advice: a range with both ends even or both odd, such as 32768 61000, is still
	// accepted. The flag limits the message to once per namespace.
	if ((range[0] & 1) == (range[1] & 1) && !net->ipv4.ip_local_ports.warned) {
		net->ipv4.ip_local_ports.warned = true;
		printk_ratelimited(KERN_ERR "ip_local_port_range: prefer different parity for start/end values.\n");
	}
	// Bottom halves stay off while the sequence is odd; a reader in softirq on this CPU would
	// otherwise spin, waiting for a writer it has interrupted.
	write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
	net->ipv4.ip_local_ports.range[0] = range[0];
	net->ipv4.ip_local_ports.range[1] = range[1];
	write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
	return 0;
}

int ipv4_privileged_ports(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = ENTRY_NET(table, sysctl_ip_prot_sock);
	// The new value is parsed into a local, so it can be checked against the port range before
	// users of the setting see it.
	int port = READ_ONCE(net->ipv4.sysctl_ip_prot_sock);
	struct ctl_table tmp = {
		.data = &port,
		.maxlen = sizeof(port),
		.mode = table->mode,
		.extra1 = SYSCTL_ZERO,
		.extra2 = const_cast<int *>(&port_max),
	};
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	// Only the lower end matters here, but it is read under the same sequence counter that the
	// range's writer uses.
	unsigned int seq;
	int low;
	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		low = net->ipv4.ip_local_ports.range[0];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
	/* No automatic port may become privileged. */
	if (port > low)
		return -EINVAL;
	// Reached only when port is at most the range's lower end; equality is allowed, because this
	// is the first port that is not privileged.
	WRITE_ONCE(net->ipv4.sysctl_ip_prot_sock, port);
	return 0;
}

int ipv4_ping_group_range(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The range is kept as kernel group ids, while the text is in the ids of the caller's user
	// namespace; the handler translates in both directions.
	struct net *net = ENTRY_NET(table, ping_group_range.range);
	struct user_namespace *user_ns = current_user_ns();
	unsigned long urange[2];
	kgid_t low, high;
	unsigned int seq;

	// Takes both groups from one update, so a reader cannot mix an old lower end with a new upper
	// one.
	do {
		seq = read_seqbegin(&net->ipv4.ping_group_range.lock);
		low = net->ipv4.ping_group_range.range[0];
		high = net->ipv4.ping_group_range.range[1];
	} while (read_seqretry(&net->ipv4.ping_group_range.lock, seq));
	// The munged form yields the overflow group id for a group that has no mapping in the caller's
	// user namespace, so a read always has a number to show.
	urange[0] = from_kgid_munged(user_ns, low);
	urange[1] = from_kgid_munged(user_ns, high);

	struct ctl_table tmp = {
		.data = urange,
		.maxlen = sizeof(urange),
		.mode = table->mode,
		.extra1 = SYSCTL_LONG_ZERO,
		.extra2 = const_cast<unsigned long *>(&gid_max),
	};
	int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	// A group without a mapping in the writer's user namespace becomes an invalid id, and the
	// whole write is refused before the stored range changes.
	low = make_kgid(user_ns, (gid_t)urange[0]);
	high = make_kgid(user_ns, (gid_t)urange[1]);
	if (!gid_valid(low) || !gid_valid(high))
		return -EINVAL;
	// Order is checked twice, since a mapping need not preserve it: ids that ascend in the
	// caller's namespace may descend as kernel ids. Either case counts as an empty range and not
	// as an error.
	if (urange[1] < urange[0] || gid_lt(high, low)) {
		/* An empty range: nobody may open ping sockets. */
		low = make_kgid(&init_user_ns, 1);
		// With low 1 and high 0 no group can satisfy both ends. The ids are made in init_user_ns,
		// so the result does not depend on the writer's mappings.
		high = make_kgid(&init_user_ns, 0);
	}
	// Both ends change inside one write section, which makes the readers' retry loops see the old
	// pair or the new one.
	write_seqlock(&net->ipv4.ping_group_range.lock);
	net->ipv4.ping_group_range.range[0] = low;
	net->ipv4.ping_group_range.range[1] = high;
	write_sequnlock(&net->ipv4.ping_group_range.lock);
	return 0;
}

int ipv4_fwd_update_priority(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);
	// The generic handler has already stored the value in the namespace's record, so listeners
	// that look it up find the new one. Reads and failed writes notify nobody.
	if (write && !ret)
		call_netevent_notifiers(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE,
					ENTRY_NET(table, sysctl_ip_fwd_update_priority));
	return ret;
}

int proc_fib_multipath_hash_policy(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);
	// Raised after the store and only for a successful write, even one that repeats the old value.
	// The policy, the fields and the seed share this event, so a listener must look at the
	// settings to learn what changed.
	if (write && !ret)
		call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE,
					ENTRY_NET(table, sysctl_fib_multipath_hash_policy));
	return ret;
}

int proc_fib_multipath_hash_fields(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	// Uses the unsigned int handler, unlike the 8-bit policy above; the entry's bounds refuse 0,
	// so at least one field stays selected.
	int ret = proc_douintvec_minmax(table, write, buffer, lenp, ppos);
	if (write && !ret)
		call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE,
					ENTRY_NET(table, sysctl_fib_multipath_hash_fields));
	return ret;
}

int proc_fib_multipath_hash_seed(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = ENTRY_NET(table, sysctl_fib_multipath_hash_seed);
	auto *pair = &net->ipv4.sysctl_fib_multipath_hash_seed;
	// Only the user's half of the pair is shown. While the random seed is in use a read gives 0,
	// and the random value is not revealed.
	u32 user_seed = READ_ONCE(pair->user_seed);
	struct ctl_table tmp = {
		.data = &user_seed,
		.maxlen = sizeof(user_seed),
		.mode = table->mode,
	};
	int ret = proc_douintvec(&tmp, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;

	// Writing 0 goes back to the random seed. The store must come before the notification, so that
	// listeners compute with the new seed.
	store_hash_seed(net, user_seed);
	call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE, net);
	return 0;
}

int proc_tcp_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The entry's data serves only to find the namespace; the text itself passes through the local
	// name buffer.
	struct net *net = ENTRY_NET(table, tcp_congestion_control);
	char name[TCP_CA_NAME_MAX];
	struct ctl_table tmp = {
		.data = name,
		.maxlen = sizeof(name),
		.mode = table->mode,
	};

	// Fills the buffer first: a read prints this name, while a write replaces it with the caller's
	// text, cut to the buffer's size.
	tcp_get_default_congestion_control(net, name);
	int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	// Choosing the algorithm can fail after the text was read without trouble, so that result
	// replaces the handler's own.
	if (write && !ret)
		ret = tcp_set_default_congestion_control(net, name);
	return ret;
}

} // extern "C"

namespace {

/* Shows the text fill writes into a buffer of the entry's size. */
int show_list(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
	      void (*fill)(char *buf, size_t maxlen))
{
	// The text is built in a temporary heap buffer for each call, because these entries have no
	// stored string to point at.
	struct ctl_table tmp = {
		.data = kmalloc(list_text_max, GFP_USER),
		.maxlen = list_text_max,
		.mode = table->mode,
	};
	if (!tmp.data)
		return -ENOMEM;
	// The callback gets the buffer's full size and must leave a terminated string, which
	// proc_dostring then copies out from the caller's offset.
	fill((char *)tmp.data, list_text_max);
	int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	kfree(tmp.data);
	return ret;
}

} // namespace

extern "C" {

int proc_tcp_available_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	// The list is the same in each namespace: the callback takes no namespace argument.
	return show_list(table, write, buffer, lenp, ppos, tcp_get_available_congestion_control);
}

int proc_tcp_available_ulp(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return show_list(table, write, buffer, lenp, ppos, tcp_get_available_ulp);
}

int proc_allowed_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos)
{
	// Does not use show_list, because a write needs the text again after proc_dostring, before the
	// buffer is freed.
	struct ctl_table tmp = {
		.data = kmalloc(list_text_max, GFP_USER),
		.maxlen = list_text_max,
		.mode = table->mode,
	};
	if (!tmp.data)
		return -ENOMEM;
	char *text = (char *)tmp.data;
	// Taken without a namespace, so the list is global; for that reason ipv4_sysctl_init_net makes
	// the entry read-only in the tables of other namespaces.
	tcp_get_allowed_congestion_control(text, list_text_max);
	int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	// The setter gets the text the caller wrote, as proc_dostring has replaced the current list in
	// the same buffer by now.
	if (write && !ret)
		ret = tcp_set_allowed_congestion_control(text);
	kfree(text);
	return ret;
}

} // extern "C"

namespace {

/* One key as "%x-%x-%x-%x", all four words present, into its 16 bytes
 * (each word the little-endian reading of four of them). */
bool parse_fastopen_key(const char *text, u8 *key)
{
	u32 w[4];

	// Anything less than four words fails and leaves key untouched.
	if (sscanf(text, "%x-%x-%x-%x", &w[0], &w[1], &w[2], &w[3]) != 4)
		return false;
	// The byte order is fixed whatever the machine's own: the word 04030201 is stored as the bytes
	// 01 02 03 04. The read side uses the matching little-endian load, so a key prints as it was
	// written.
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(w[i], key + 4 * i);
	return true;
}

} // namespace

extern "C" {

int proc_tcp_fastopen_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = ENTRY_NET(table, tcp_fastopen_ctx);
	// Zeroed, so the buffer is a valid empty string before anything is put into it. From here on
	// each path must leave through out, which frees it.
	struct ctl_table tmp = {
		.data = kzalloc(fastopen_key_text, GFP_KERNEL),
		.maxlen = fastopen_key_text,
		.mode = table->mode,
	};
	char *text = (char *)tmp.data;
	u8 keys[TCP_FASTOPEN_KEY_BUF_LENGTH];
	int ret;

	if (!text)
		return -ENOMEM;
	if (write) {
		ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
		if (ret)
			goto out;
		// Splits the text at the first comma into two strings; without a comma backup stays null
		// and only a primary key is set.
		char *backup = strchr(text, ',');
		if (backup)
			*backup++ = 0;
		// Both keys are parsed before either is installed, so a malformed backup key does not
		// leave a new primary key behind.
		if (!parse_fastopen_key(text, keys) ||
		    (backup && !parse_fastopen_key(backup, keys + TCP_FASTOPEN_KEY_LENGTH))) {
			ret = -EINVAL;
			goto out;
		}
		// The null second argument means that the namespace's key is replaced and not that of a
		// single socket. Without a backup in the text, null is passed for it too.
		ret = tcp_fastopen_reset_cipher(net, nullptr, keys, backup ? keys + TCP_FASTOPEN_KEY_LENGTH : nullptr);
		goto out;
	}

	{
		// The getter fills 64-bit words, so the keys are fetched here and then copied to a byte
		// array. The zero start matters when no key is set, as the zeroes are what gets printed.
		u64 raw[TCP_FASTOPEN_KEY_BUF_LENGTH / sizeof(u64)] = {};
		int n = tcp_fastopen_get_cipher(net, nullptr, raw);
		int off = 0;

		/* No key set shows as one key of zeroes. */
		if (!n)
			n = 1;
		memcpy(keys, raw, sizeof(keys));
		for (int i = 0; i < n; i++) {
			const u8 *k = keys + i * TCP_FASTOPEN_KEY_LENGTH;
			// scnprintf returns the characters really written, so off stays inside the buffer. A
			// key takes 4 * 8 digits and 3 dashes, 35 characters; two keys with a comma take 71,
			// which fits.
			off += scnprintf(text + off, fastopen_key_text - off, "%s%08x-%08x-%08x-%08x", i ? "," : "",
					 get_unaligned_le32(k), get_unaligned_le32(k + 4), get_unaligned_le32(k + 8),
					 get_unaligned_le32(k + 12));
		}
		ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	}
// Success and failure meet here, for reads and writes alike, once the buffer exists.
out:
	kfree(text);
	return ret;
}

int proc_tfo_blackhole_detect_timeout(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	// A successful write also clears the namespace's count of times fast open was disabled, so the
	// new timeout starts without that past.
	if (write && !ret)
		atomic_set(&ENTRY_NET(table, sysctl_tcp_fastopen_blackhole_timeout)->ipv4.tfo_active_disable_times, 0);
	return ret;
}

} // extern "C"

namespace {

/* Shows entries, read only: negative when a child namespace shares the
 * global table. */
int show_hash_entries(const struct ctl_table *table, void *buffer, size_t *lenp, loff_t *ppos, int entries)
{
	// Points at the parameter, a copy on the stack, so printing needs no stored field for a size
	// that is computed at each read.
	struct ctl_table tmp = {
		.data = &entries,
		.maxlen = sizeof(entries),
		.mode = table->mode,
	};
	// Passes 0 for write whatever the caller asked, so this path can only print.
	return proc_dointvec(&tmp, 0, buffer, lenp, ppos);
}

} // namespace

extern "C" {

int proc_tcp_ehash_entries(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The entry names the child size setting only to locate the namespace; what is shown is the
	// size of the table in use.
	struct net *net = ENTRY_NET(table, sysctl_tcp_child_ehash_entries);
	struct inet_hashinfo *hinfo = net->ipv4.tcp_death_row->hashinfo;
	// The mask is the size less one: a mask of 65535 shows as 65536 entries.
	int entries = (int)(hinfo->ehash_mask + 1);

	if (write)
		return -EPERM;
	// Sharing is found by comparing pointers: a child namespace that still uses the global table
	// of 65536 entries shows -65536, one with its own table shows a positive size. init_net owns
	// the global table and is left out.
	if (!net_eq(net, &init_net) && hinfo == &tcp_hashinfo)
		entries = -entries;
	return show_hash_entries(table, buffer, lenp, ppos, entries);
}

int proc_udp_hash_entries(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = ENTRY_NET(table, sysctl_udp_child_hash_entries);
	// As for TCP, the mask is one less than the number of slots.
	int entries = (int)(net->ipv4.udp_table->mask + 1);

	if (write)
		return -EPERM;
	// The sign tells a shared table from one of the namespace's own, by the same rule as in
	// proc_tcp_ehash_entries.
	if (!net_eq(net, &init_net) && net->ipv4.udp_table == &udp_table)
		entries = -entries;
	return show_hash_entries(table, buffer, lenp, ppos, entries);
}

int ipv4_sysctl_init_net(struct net *net)
{
	// init_net keeps this static table, so the clean-up paths compare against it before they free
	// anything.
	struct ctl_table *table = ipv4_net_table;

	if (!net_eq(net, &init_net)) {
		// The distance between the two records. Added to an address inside init_net, it gives the
		// address of the same field in net.
		const ptrdiff_t move = (char *)net - (char *)&init_net;

		table = (struct ctl_table *)kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		// The copy must be fully adjusted before it is registered; an address left behind would
		// let this namespace read and change the settings of init_net.
		for (size_t i = 0; i < ipv4_net_table_size; i++) {
			if (table[i].data)
				table[i].data = (char *)table[i].data + move;
			else if (table[i].procname != tw_buckets_name)
				/* Global lists: read-only from a child namespace. */
				table[i].mode &= ~0222;
			// In this table only tcp_reordering has such a bound: its upper limit is the
			// namespace's own tcp_max_reordering. The shared constants lie outside init_net and
			// stay as they are.
			if (in_init_net(table[i].extra2))
				table[i].extra2 = (char *)table[i].extra2 + move;
		}
	}
	// Runs for init_net as well, and after the move above, because this address already belongs to
	// net and must not be shifted. The names are compared as pointers, which works because the
	// entry and the copy hold tw_buckets_name itself.
	for (size_t i = 0; i < ipv4_net_table_size; i++)
		if (table[i].procname == tw_buckets_name)
			table[i].data = &net->ipv4.tcp_death_row->sysctl_max_tw_buckets;

	net->ipv4.ipv4_hdr = register_net_sysctl_sz(net, "net/ipv4", table, ipv4_net_table_size);
	if (!net->ipv4.ipv4_hdr)
		goto err_reg;

	// One bit for each of the 65536 port numbers, 8192 bytes in all; zeroed, so no port starts out
	// reserved. The table entry holds the address of this pointer, which is why the bitmap can be
	// allocated after registration.
	net->ipv4.sysctl_local_reserved_ports = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
	if (!net->ipv4.sysctl_local_reserved_ports)
		goto err_ports;

	/* The user seed starts at 0: the start-up random one is in use. */
	store_hash_seed(net, 0);
	return 0;

// Falls through to err_reg: the table must be unregistered before its memory may go.
err_ports:
	unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
err_reg:
	// Frees only a copy; for init_net table is the static array.
	if (table != ipv4_net_table)
		kfree(table);
	return -ENOMEM;
}

void ipv4_sysctl_exit_net(struct net *net)
{
	// Fetched first, because the header that leads to the table is gone once it is unregistered.
	const struct ctl_table *table = net->ipv4.ipv4_hdr->ctl_table_arg;

	// Comes before both frees: once it returns no handler is still running on the table or on the
	// port bitmap.
	unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
	kfree(net->ipv4.sysctl_local_reserved_ports);
	// The static table of init_net was never allocated and must not be freed.
	if (table != ipv4_net_table)
		kfree(table);
}

} // extern "C"

namespace {

// Registering these runs init for the namespaces that exist already and later for each new one;
// exit undoes it when a namespace goes.
struct pernet_operations ipv4_sysctl_ops = {
	.init = ipv4_sysctl_init_net,
	.exit = ipv4_sysctl_exit_net,
};

} // namespace

// Registers the global table first, then the per-namespace set-up; if the second step fails the
// first is undone, so the caller gets either both or -ENOMEM.
extern "C" int sysctl_ipv4_init(void)
{
	ipv4_table_hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
	if (!ipv4_table_hdr)
		return -ENOMEM;
	// Must precede the registration below, which runs ipv4_sysctl_init_net at once for init_net
	// and copies this seed into its pair. Drawn later, it would leave that namespace hashing with
	// 0.
	proc_fib_multipath_hash_rand_seed = get_random_u32();
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(ipv4_table_hdr);
		return -ENOMEM;
	}
	return 0;
}

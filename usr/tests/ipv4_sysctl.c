/* The settings under /proc/sys/net/ipv4: the global ones in the initial
 * namespace only; every per-namespace one in a fresh namespace at its
 * initial value; the checks of the entries with handlers of their own
 * (port range against the first unprivileged port, ping groups, the
 * multipath seed, congestion control, fast-open keys, reserved ports,
 * read-only hash sizes) and the bounds of the generic ones, a bound
 * that follows the namespace's own maximum among them; ping sockets
 * refused until "ping_group_range" admits the caller's group; and TCP
 * connections with tcp_syncookies=2, answered by cookies. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nltest.h"
#include "utest.h"

/* Ends in a slash and is a literal, so names and formats can be joined to it at compile time. */
#define DIR "/proc/sys/net/ipv4/"

/* The text of setting name, its newline cut; "" when unreadable. */
static const char *get(const char *name)
{
	/* Static, so the returned text lasts until the next call of get(). */
	static char text[512];
	char path[128];

	snprintf(path, sizeof(path), DIR "%s", name);
	if (utest_read_file(path, text, sizeof(text)) < 0)
		return "";
	/* Without a newline strcspn gives the full length, and the terminator is merely written again. */
	text[strcspn(text, "\n")] = 0;
	return text;
}

/* Writes text to setting name: 0 or the errno. */
static int set(const char *name, const char *text)
{
	/* The callers compare the result with positive codes such as EINVAL and EACCES. */
	char path[128];

	snprintf(path, sizeof(path), DIR "%s", name);
	return utest_write_file(path, text);
}

/* Reads the setting once and prints both texts on a mismatch. The do-while makes it a single
   statement, which the unbraced loops below need. As want is evaluated after the reading, it must
   not itself come from get(). */
#define CHECK_GET(name, want)                                                          \
	do {                                                                           \
		const char *got_ = get(name);                                          \
		if (strcmp(got_, want))                                                \
			fprintf(stderr, "%s: \"%s\", wanted \"%s\"\n", name, got_, want); \
		CHECK(!strcmp(got_, want));                                            \
	} while (0)

/* In the table of refused writes, initial holds the text to be written instead of a starting
   value. */
struct value {
	const char *name;
	const char *initial;
};

/* Checked by main before the new namespace is entered, because these entries exist in the initial
   one alone. */
static const struct value globals[] = {
	{"inet_peer_minttl", "120"},
	{"inet_peer_maxttl", "600"},
	{"tcp_low_latency", "0"},
	{"cipso_cache_enable", "1"},
	{"cipso_cache_bucket_size", "10"},
	{"cipso_rbm_optfmt", "0"},
	{"cipso_rbm_strictvalid", "1"},
	{"fib_sync_mem", "524288"},
};

/* Initial values that do not depend on the machine. */
static const struct value initial[] = {
	{"ip_local_port_range", "32768\t60999"},
	{"ip_unprivileged_port_start", "1024"},
	{"ping_group_range", "1\t0"},
	{"ip_forward_update_priority", "1"},
	{"fib_multipath_hash_policy", "0"},
	{"fib_multipath_hash_fields", "7"},
	{"fib_multipath_hash_seed", "0"},
	{"tcp_fastopen_key", "00000000-00000000-00000000-00000000"},
	{"tcp_fastopen_blackhole_timeout_sec", "0"},
	{"icmp_echo_ignore_all", "0"},
	{"icmp_echo_enable_probe", "0"},
	{"icmp_echo_ignore_broadcasts", "1"},
	{"icmp_ignore_bogus_error_responses", "1"},
	{"icmp_errors_use_inbound_ifaddr", "0"},
	{"raw_l3mdev_accept", "1"},
	{"tcp_ecn_fallback", "1"},
	{"nexthop_compat_mode", "1"},
	{"ip_autobind_reuse", "0"},
	{"tcp_l3mdev_accept", "0"},
	{"tcp_migrate_req", "0"},
	{"fib_multipath_use_neigh", "0"},
	{"udp_l3mdev_accept", "0"},
	{"tcp_no_ssthresh_metrics_save", "1"},
	{"tcp_autocorking", "1"},
	{"tcp_backlog_ack_defer", "1"},
	{"tcp_reflect_tos", "0"},
	{"tcp_plb_enabled", "0"},
	{"tcp_shrink_window", "0"},
	{"tcp_ecn", "2"},
	{"tcp_tw_reuse", "2"},
	{"fib_notify_on_flag_change", "0"},
	{"tcp_early_retrans", "3"},
	{"ip_default_ttl", "64"},
	{"tcp_syn_retries", "6"},
	{"tcp_syn_linear_timeouts", "4"},
	{"tcp_app_win", "31"},
	{"tcp_plb_idle_rehash_rounds", "3"},
	{"tcp_plb_rehash_rounds", "12"},
	{"tcp_retries1", "3"},
	{"tcp_min_tso_segs", "2"},
	{"tcp_pingpong_thresh", "1"},
	{"tcp_comp_sack_nr", "44"},
	{"ip_dynaddr", "0"},
	{"ip_early_demux", "1"},
	{"udp_early_demux", "1"},
	{"tcp_early_demux", "1"},
	{"ip_no_pmtu_disc", "0"},
	{"ip_forward_use_pmtu", "0"},
	{"ip_nonlocal_bind", "0"},
	{"fwmark_reflect", "0"},
	{"tcp_fwmark_accept", "0"},
	{"tcp_mtu_probing", "0"},
	{"igmp_link_local_mcast_reports", "1"},
	{"tcp_keepalive_probes", "9"},
	{"tcp_synack_retries", "5"},
	{"tcp_syncookies", "1"},
	{"tcp_retries2", "15"},
	{"tcp_orphan_retries", "0"},
	{"tcp_sack", "1"},
	{"tcp_window_scaling", "1"},
	{"tcp_timestamps", "1"},
	{"tcp_recovery", "1"},
	{"tcp_thin_linear_timeouts", "0"},
	{"tcp_slow_start_after_idle", "1"},
	{"tcp_retrans_collapse", "1"},
	{"tcp_stdurg", "0"},
	{"tcp_rfc1337", "0"},
	{"tcp_abort_on_overflow", "0"},
	{"tcp_fack", "0"},
	{"tcp_dsack", "1"},
	{"tcp_frto", "2"},
	{"tcp_no_metrics_save", "0"},
	{"tcp_moderate_rcvbuf", "1"},
	{"tcp_tso_win_divisor", "3"},
	{"tcp_workaround_signed_windows", "0"},
	{"tcp_tso_rtt_log", "9"},
	{"tcp_plb_suspend_rto_sec", "60"},
	{"icmp_ratemask", "6168"},
	{"igmp_max_memberships", "20"},
	{"igmp_max_msf", "10"},
	{"tcp_base_mss", "1024"},
	{"tcp_probe_threshold", "8"},
	{"tcp_fastopen", "1"},
	{"tcp_limit_output_bytes", "1048576"},
	{"tcp_challenge_ack_limit", "2147483647"},
	{"icmp_msgs_per_sec", "1000"},
	{"icmp_msgs_burst", "50"},
	{"tcp_min_snd_mss", "48"},
	{"tcp_mtu_probe_floor", "48"},
	{"igmp_qrv", "2"},
	{"tcp_reordering", "3"},
	{"tcp_max_reordering", "300"},
	{"tcp_adv_win_scale", "1"},
	{"tcp_min_rtt_wlen", "300"},
	{"tcp_pacing_ss_ratio", "200"},
	{"tcp_pacing_ca_ratio", "120"},
	{"tcp_plb_cong_thresh", "128"},
	{"tcp_rto_min_us", "200000"},
	{"udp_rmem_min", "4096"},
	{"udp_wmem_min", "4096"},
	{"tcp_keepalive_time", "7200"},
	{"tcp_keepalive_intvl", "75"},
	{"tcp_fin_timeout", "60"},
	{"icmp_ratelimit", "1000"},
	{"tcp_invalid_ratelimit", "500"},
	{"tcp_notsent_lowat", "4294967295"},
	{"tcp_probe_interval", "600"},
	{"tcp_child_ehash_entries", "0"},
	{"udp_child_hash_entries", "0"},
	{"tcp_comp_sack_delay_ns", "1000000"},
	{"tcp_comp_sack_slack_ns", "100000"},
};

/* Writes refused by bounds or by the entry's own checks. */
static const struct value refused[] = {
	{"tcp_ecn", "3"},
	{"ip_default_ttl", "0"},
	{"ip_default_ttl", "256"},
	{"tcp_syn_retries", "128"},
	{"tcp_app_win", "32"},
	{"tcp_min_snd_mss", "47"},
	{"tcp_adv_win_scale", "-32"},
	{"tcp_pacing_ss_ratio", "1001"},
	{"tcp_probe_interval", "17179870"},
	{"tcp_reordering", "301"},
	{"ip_local_port_range", "2000 1000"},
	{"ip_local_port_range", "0 1000"},
	{"ip_local_port_range", "1000 65536"},
	{"ip_unprivileged_port_start", "40000"},
	{"ping_group_range", "0 4294967295"},
	{"fib_multipath_hash_fields", "0"},
	{"fib_multipath_hash_policy", "4"},
	{"tcp_fastopen_key", "1-2-3"},
	{"tcp_fastopen_key", "1-2-3-4,5-6"},
	{"tcp_congestion_control", "nosuch"},
	{"udp_child_hash_entries", "65537"},
};

/* Hash sizes read as negative in a child namespace; this gives the size itself. */
static int abs_of(int v) { return v < 0 ? -v : v; }

/* Must run before the other tests, which change some of the settings compared here. */
static void test_values(void)
{
	for (unsigned int i = 0; i < sizeof(initial) / sizeof(initial[0]); i++)
		CHECK_GET(initial[i].name, initial[i].initial);
	/* The global table belongs to the initial namespace. */
	CHECK(utest_read_file(DIR "tcp_mem", (char[64]){0}, 64) < 0);

	/* A child namespace shares the global hash tables: negative sizes;
	 * its limits follow from them. */
	int ehash = atoi(get("tcp_ehash_entries"));
	/* The sign marks a table shared with the parent namespace. An unreadable entry would give 0
	   and fail too. */
	CHECK(ehash < 0);
	CHECK(atoi(get("udp_hash_entries")) < 0);
	/* For a shared table of 16384 entries, reported as -16384, this expects 8192. */
	CHECK_EQ(atoi(get("tcp_max_tw_buckets")), abs_of(ehash) / 2);
	/* One per 128 entries, but at least 128: 65536 entries give 512, while 8192 give 64, raised to
	   128. */
	int backlog = abs_of(ehash) / 128;
	CHECK_EQ(atoi(get("tcp_max_syn_backlog")), backlog < 128 ? 128 : backlog);
	CHECK_EQ(set("tcp_ehash_entries", "1024"), EACCES);
	/* The congestion-control lists stay global: read-only here. */
	CHECK_EQ(set("tcp_allowed_congestion_control", "reno"), EACCES);
	CHECK(strstr(get("tcp_available_congestion_control"), "reno") != NULL);
	CHECK(strstr(get("tcp_available_congestion_control"), get("tcp_congestion_control")) != NULL);

	/* Some of these depend on settings still being at their initial values: 40000 is refused as
	   the first unprivileged port because the local range starts at 32768, and a reordering of 301
	   because the maximum is 300. */
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int err = set(refused[i].name, refused[i].initial);
		if (!err)
			fprintf(stderr, "%s took \"%s\"\n", refused[i].name, refused[i].initial);
		/* ENOENT is allowed for a name that is not found, such as the congestion control "nosuch";
		   either code passes for any entry. */
		CHECK(err == EINVAL || err == ENOENT);
	}
}

/* Port settings, multipath seed and reordering are put back after use. The ping range ends as the
   empty pair, which test_ping_sockets expects at its start. */
static void test_handlers(void)
{
	/* Equal parity is allowed, with a warning once per namespace. */
	static const char parity[] = "ip_local_port_range: prefer different parity for start/end values.";
	/* The kernel log may already hold this warning from elsewhere, so the difference is checked,
	   not the count. */
	int warned = utest_kmsg_count(parity);
	CHECK_EQ(set("ip_local_port_range", "1024 1024"), 0);
	CHECK_GET("ip_local_port_range", "1024\t1024");
	/* Both ends are even, as with 1024 1024 before, yet the count must rise by one in total. */
	CHECK_EQ(set("ip_local_port_range", "1026 1030"), 0);
	CHECK_EQ(utest_kmsg_count(parity) - warned, 1);
	CHECK_EQ(set("ip_local_port_range", "3000 4001"), 0);
	/* Accepted because the local range now starts at 3000, above the new limit. */
	CHECK_EQ(set("ip_unprivileged_port_start", "2000"), 0);
	/* The range is in order, but its start lies below the first unprivileged port, 2000. The
	   refused write must leave the old pair in place. */
	CHECK_EQ(set("ip_local_port_range", "1500 3000"), EINVAL);
	CHECK_GET("ip_local_port_range", "3000\t4001");
	/* One more than the start of the local range, so the same rule is tested from the other side. */
	CHECK_EQ(set("ip_unprivileged_port_start", "3001"), EINVAL);
	CHECK_EQ(set("ip_unprivileged_port_start", "1024"), 0);
	CHECK_EQ(set("ip_local_port_range", "32768 60999"), 0);

	/* An empty range admits nobody, as the pair 1 0. */
	CHECK_EQ(set("ping_group_range", "100 10"), 0);
	CHECK_GET("ping_group_range", "1\t0");

	CHECK_EQ(set("fib_multipath_hash_seed", "1234"), 0);
	CHECK_GET("fib_multipath_hash_seed", "1234");
	CHECK_EQ(set("fib_multipath_hash_seed", "0"), 0);
	CHECK_GET("fib_multipath_hash_seed", "0");

	CHECK_EQ(set("tcp_congestion_control", "reno"), 0);
	CHECK_GET("tcp_congestion_control", "reno");

	/* A key is four hexadecimal words; each is read back padded to eight digits. */
	CHECK_EQ(set("tcp_fastopen_key", "1-2-3-4"), 0);
	CHECK_GET("tcp_fastopen_key", "00000001-00000002-00000003-00000004");
	/* A comma separates two keys. Short words are padded as before, so abc reads back as 00000abc. */
	CHECK_EQ(set("tcp_fastopen_key", "deadbeef-0-abc-ffffffff,5-6-7-8"), 0);
	CHECK_GET("tcp_fastopen_key", "deadbeef-00000000-00000abc-ffffffff,00000005-00000006-00000007-00000008");

	CHECK_EQ(set("ip_local_reserved_ports", "8080,9000-9002"), 0);
	CHECK_GET("ip_local_reserved_ports", "8080,9000-9002");
	CHECK_EQ(set("ip_local_reserved_ports", ""), 0);

	/* The reordering bound is this namespace's own maximum. */
	CHECK_EQ(set("tcp_max_reordering", "500"), 0);
	/* 400 is above the initial maximum of 300, so it is accepted only because that was raised
	   first. */
	CHECK_EQ(set("tcp_reordering", "400"), 0);
	CHECK_GET("tcp_reordering", "400");
	/* Lowered before the maximum is, so that the value does not end up above its bound. */
	CHECK_EQ(set("tcp_reordering", "3"), 0);
	CHECK_EQ(set("tcp_max_reordering", "300"), 0);
}

/* An echo request to loopback through a ping socket, and its reply. */
static void test_ping_sockets(void)
{
	/* The range is still the empty pair 1 0, so no group is admitted, not even root's. */
	CHECK_ERR(socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), EACCES);
	/* Covers every valid group id; 4294967295 is the invalid one, and the table of refused writes
	   has it rejected. */
	CHECK_EQ(set("ping_group_range", "0 4294967294"), 0);
	CHECK_GET("ping_group_range", "0\t4294967294");

	int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(s >= 0);
	if (s < 0)
		return;
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	/* An ICMP echo request: type 8, code 0, then checksum and identifier left at 0 for the kernel
	   to fill in, sequence number 1, and the payload from byte 8 on. */
	unsigned char req[16] = {8, 0, 0, 0, 0, 0, 0, 1, 'p', 'i', 'n', 'g'}, reply[64];
	CHECK_EQ(sendto(s, req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)sizeof(req));
	struct pollfd pfd = {s, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 5000), 1);
	/* If the poll above timed out, MSG_DONTWAIT turns a missing reply into a failed check instead
	   of a hang. */
	CHECK_EQ(recv(s, reply, sizeof(reply), MSG_DONTWAIT), (ssize_t)sizeof(req));
	/* Type 0 is an echo reply. The payload must come back unchanged at the same offset. */
	CHECK_EQ(reply[0], 0);
	CHECK(!memcmp(reply + 8, "ping", 4));
	close(s);

	/* Closing the range again must take effect at once for new sockets. */
	CHECK_EQ(set("ping_group_range", "1 0"), 0);
	CHECK_ERR(socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), EACCES);
}

/* These counters run on from earlier traffic, so callers compare differences. */
static long long tcpext(const char *name) { return net_stat_of("/proc/net/netstat", "TcpExt", name); }

/* With cookies always on, every connection is answered by a cookie and
 * completes by one, and carries data both ways. */
static void test_syncookies(void)
{
	/* 2 answers each SYN with a cookie, whereas the initial 1 does so just when the listen queue
	   overflows. */
	CHECK_EQ(set("tcp_syncookies", "2"), 0);
	long long sent = tcpext("SyncookiesSent"), recv_ok = tcpext("SyncookiesRecv");
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	socklen_t len = sizeof(a);
	/* Port 0 lets the kernel choose a free one; getsockname then writes it into a, which the
	   clients connect to. */
	CHECK_EQ(bind(l, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(listen(l, 8), 0);
	CHECK_EQ(getsockname(l, (struct sockaddr *)&a, &len), 0);

	for (int i = 0; i < 3; i++) {
		int c = socket(AF_INET, SOCK_STREAM, 0);
		char buf[8];
		/* A single thread can connect before it accepts, because the kernel completes the
		   handshake and queues the connection on the listener. */
		CHECK_EQ(connect(c, (struct sockaddr *)&a, sizeof(a)), 0);
		int s = accept(l, NULL, NULL);
		CHECK(s >= 0);
		CHECK_EQ(write(c, "abc", 3), 3);
		CHECK_EQ(read(s, buf, sizeof(buf)), 3);
		CHECK_EQ(write(s, "xyz", 3), 3);
		CHECK_EQ(read(c, buf, sizeof(buf)), 3);
		CHECK(!memcmp(buf, "xyz", 3));
		close(s);
		close(c);
	}
	/* One cookie per connection, neither fewer nor more. SyncookiesRecv below counts the ones that
	   came back and were accepted. */
	CHECK_EQ(tcpext("SyncookiesSent"), sent + 3);
	CHECK_EQ(tcpext("SyncookiesRecv"), recv_ok + 3);
	close(l);
	CHECK_EQ(set("tcp_syncookies", "1"), 0);
}

/* Loopback has to be up for the echo request and the TCP connections, and the initial values have
   to be compared before test_handlers writes any. */
static void run_tests(void)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	test_values();
	test_handlers();
	test_ping_sockets();
	test_syncookies();
}

/* Entries found only in the initial namespace are checked here, before run_tests enters the new
   one. */
int main(void)
{
	utest_need_proc();
	for (unsigned int i = 0; i < sizeof(globals) / sizeof(globals[0]); i++)
		CHECK_GET(globals[i].name, globals[i].initial);
	/* The limits depend on the machine's memory, so just the tab between the numbers is looked
	   for. An unreadable entry gives "" and fails. */
	CHECK(strchr(get("tcp_mem"), '\t') != NULL);
	CHECK(strchr(get("udp_mem"), '\t') != NULL);
	return utest_in_new_netns(run_tests);
}

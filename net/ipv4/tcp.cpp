/* TCP's start-up and the defaults of a new TCP socket.
 *
 * tcp_init runs once from the family's start-up, before any TCP socket:
 * it makes the global table set (established, bind and listener hashes
 * and the bind-bucket caches), which lives for the life of the system,
 * the memory thresholds and the orphan limit, and registers the built-in
 * congestion control. Namespaces share the global tables.
 */
#include <korvu/errno.h>
#include <korvu/bitops.h>
#include <korvu/sched.h>
#include <korvu/nsproxy.h>
#include <korvu/mutex.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/large_hash.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/tcp.h>
#include <korvu/timer.h>

namespace {

unsigned long thash_entries;

/* The orphan count summed every 100 ms, so the limit is checked against
 * a cheap, slightly old value. */
struct timer_list tcp_orphan_timer;

constexpr unsigned long TCP_ORPHAN_TIMER_PERIOD = HZ / 10;

void tcp_init_mem(void)
{
	unsigned long limit = nr_free_buffer_pages() / 16;

	limit = max(limit, 128UL);
	sysctl_tcp_mem[0] = limit / 4 * 3;
	sysctl_tcp_mem[1] = limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
}

/* A namespace's connection table: the global one, or its own when the
 * creating task's namespace asks its children for one (falling back to
 * the global one when it cannot be had). */
struct inet_hashinfo *tcp_sk_hashinfo(struct net *net, unsigned int *entries)
{
	struct net *parent = current->nsproxy ? current->nsproxy->net_ns : nullptr;
	unsigned int want = 0;

	*entries = tcp_hashinfo.ehash_mask + 1;
	if (net == &init_net || !parent)
		return &tcp_hashinfo;
	want = READ_ONCE(parent->ipv4.sysctl_tcp_child_ehash_entries);
	if (!want)
		return &tcp_hashinfo;
	want = (unsigned int)__roundup_pow_of_two(want);
	struct inet_hashinfo *hinfo = inet_pernet_hashinfo_alloc(&tcp_hashinfo, want);
	if (!hinfo) {
		pr_warn("TCP: Failed to allocate TCP ehash (entries: %u) for a netns, fallback to the global one\n",
			want);
		return &tcp_hashinfo;
	}
	*entries = want;
	return hinfo;
}

/* Every namespace starts from the table's defaults, with the buffer
 * sizes and congestion control of the initial namespace. */
int tcp_sk_init(struct net *net)
{
	auto *dr = (struct inet_timewait_death_row *)kzalloc(sizeof(struct inet_timewait_death_row), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	unsigned int ehash_entries;
	refcount_set(&dr->tw_refcount, 1);
	dr->hashinfo = tcp_sk_hashinfo(net, &ehash_entries);
	dr->sysctl_max_tw_buckets = (int)(ehash_entries / 2);
	net->ipv4.tcp_death_row = dr;

	net->ipv4.sysctl_tcp_reordering = 3;
	net->ipv4.sysctl_tcp_rto_min_us = 200000;
	net->ipv4.sysctl_tcp_synack_retries = TCP_SYNACK_RETRIES;
	net->ipv4.sysctl_tcp_window_scaling = 1;
	net->ipv4.sysctl_tcp_sack = 1;
	net->ipv4.sysctl_tcp_dsack = 1;
	net->ipv4.sysctl_tcp_shrink_window = 0;
	net->ipv4.sysctl_tcp_workaround_signed_windows = 0;
	net->ipv4.sysctl_tcp_syncookies = 1;
	net->ipv4.sysctl_max_syn_backlog = (int)max(128U, ehash_entries / 128);
	net->ipv4.sysctl_tcp_fwmark_accept = 0;
	net->ipv4.sysctl_tcp_ecn = 2;
	net->ipv4.sysctl_tcp_abort_on_overflow = 0;
	net->ipv4.sysctl_tcp_app_win = 31;
	net->ipv4.sysctl_tcp_keepalive_time = 7200 * HZ;
	net->ipv4.sysctl_tcp_min_snd_mss = TCP_MIN_SND_MSS;
	net->ipv4.sysctl_tcp_fastopen = 1;
	net->ipv4.sysctl_tcp_tw_reuse = 2;
	net->ipv4.sysctl_tcp_rfc1337 = 0;
	net->ipv4.sysctl_tcp_reflect_tos = 0;
	net->ipv4.sysctl_tcp_adv_win_scale = 1;
	net->ipv4.sysctl_tcp_plb_enabled = 0;
	net->ipv4.sysctl_tcp_plb_idle_rehash_rounds = 3;
	net->ipv4.sysctl_tcp_plb_rehash_rounds = 12;
	net->ipv4.sysctl_tcp_plb_suspend_rto_sec = 60;
	net->ipv4.sysctl_tcp_plb_cong_thresh = 128;
	net->ipv4.sysctl_tcp_challenge_ack_limit = INT_MAX;
	net->ipv4.sysctl_tcp_min_rtt_wlen = 300;
	net->ipv4.sysctl_tcp_slow_start_after_idle = 1;
	net->ipv4.sysctl_tcp_max_reordering = 300;
	net->ipv4.sysctl_tcp_frto = 2;
	net->ipv4.sysctl_tcp_recovery = 1;
	net->ipv4.sysctl_tcp_pingpong_thresh = 1;
	net->ipv4.sysctl_tcp_backlog_ack_defer = 1;
	net->ipv4.sysctl_tcp_comp_sack_nr = 44;
	net->ipv4.sysctl_tcp_comp_sack_delay_ns = NSEC_PER_MSEC;
	net->ipv4.sysctl_tcp_comp_sack_slack_ns = 100 * NSEC_PER_USEC;
	net->ipv4.sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
	net->ipv4.sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
	net->ipv4.sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
	net->ipv4.sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
	net->ipv4.sysctl_tcp_syn_retries = TCP_SYN_RETRIES;
	net->ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;
	net->ipv4.sysctl_tcp_syncookies = 1;
	net->ipv4.sysctl_tcp_ecn = 2;
	net->ipv4.sysctl_tcp_fwmark_accept = 0;
	net->ipv4.sysctl_tcp_no_ssthresh_metrics_save = 1;
	net->ipv4.sysctl_tcp_fastopen_blackhole_timeout = 0;
	atomic_set(&net->ipv4.tfo_active_disable_times, 0);
	net->ipv4.sysctl_tcp_retrans_collapse = 1;
	net->ipv4.sysctl_tcp_ecn_fallback = 1;
	net->ipv4.sysctl_tcp_retries1 = 3;
	net->ipv4.sysctl_tcp_retries2 = 15;
	net->ipv4.sysctl_tcp_syn_linear_timeouts = 4;
	net->ipv4.sysctl_tcp_orphan_retries = 0;
	net->ipv4.sysctl_tcp_min_tso_segs = 2;
	net->ipv4.sysctl_tcp_tso_rtt_log = 9;
	net->ipv4.sysctl_tcp_tso_win_divisor = 3;
	net->ipv4.sysctl_tcp_limit_output_bytes = 1048576;
	net->ipv4.sysctl_tcp_pacing_ss_ratio = 200;
	net->ipv4.sysctl_tcp_pacing_ca_ratio = 120;
	net->ipv4.sysctl_tcp_autocorking = 1;
	net->ipv4.sysctl_tcp_notsent_lowat = UINT_MAX;
	net->ipv4.sysctl_tcp_mtu_probing = 0;
	net->ipv4.sysctl_tcp_base_mss = 1024;
	net->ipv4.sysctl_tcp_probe_threshold = 8;
	net->ipv4.sysctl_tcp_probe_interval = 600;
	net->ipv4.sysctl_tcp_mtu_probe_floor = 48;
	net->ipv4.sysctl_tcp_early_retrans = 3;
	net->ipv4.sysctl_tcp_thin_linear_timeouts = 0;
	net->ipv4.sysctl_tcp_stdurg = 0;
	net->ipv4.sysctl_tcp_moderate_rcvbuf = 1;
	net->ipv4.sysctl_tcp_invalid_ratelimit = HZ / 2;
	if (net != &init_net) {
		memcpy(net->ipv4.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_wmem, sizeof(init_net.ipv4.sysctl_tcp_wmem));
		memcpy(net->ipv4.sysctl_tcp_rmem, init_net.ipv4.sysctl_tcp_rmem, sizeof(init_net.ipv4.sysctl_tcp_rmem));
	}

	/* The initial namespace's default, or reno when its provider is
	 * going away. */
	const struct tcp_congestion_ops *ca = rcu_dereference_protected(init_net.ipv4.tcp_congestion_control, true);
	if (!ca || !try_module_get(ca->owner))
		ca = &tcp_reno;
	net->ipv4.tcp_congestion_control = ca;
	return 0;
}

void tcp_sk_exit(struct net *net)
{
	const struct tcp_congestion_ops *ca = rcu_dereference_protected(net->ipv4.tcp_congestion_control, true);
	if (ca)
		module_put(ca->owner);
}

/* Serialises the namespace clean-up worker and a failed creation's
 * unwinding over the shared table. */
DEFINE_MUTEX(tcp_exit_batch_mutex);

/* Time-wait sockets go first: they still point at their namespace's
 * death row. */
void tcp_sk_exit_batch(struct list_head *net_exit_list)
{
	struct net *net;

	Guard<struct mutex> guard(&tcp_exit_batch_mutex);
	tcp_twsk_purge(net_exit_list);
	list_for_each_entry(net, net_exit_list, exit_list)
	{
		struct inet_timewait_death_row *dr = net->ipv4.tcp_death_row;

		if (dr->hashinfo->pernet)
			inet_pernet_hashinfo_free(dr->hashinfo);
		WARN_ON_ONCE(!refcount_dec_and_test(&dr->tw_refcount));
		kfree(dr);
		net->ipv4.tcp_death_row = nullptr;
		tcp_fastopen_ctx_destroy(net);
	}
}

struct pernet_operations tcp_sk_ops = {
	.init = tcp_sk_init,
	.exit = tcp_sk_exit,
	.exit_batch = tcp_sk_exit_batch,
};

} // namespace

struct inet_hashinfo tcp_hashinfo;

extern "C" {

long sysctl_tcp_mem[3];
int sysctl_tcp_max_orphans;
int tcp_orphan_cache;
struct percpu_counter tcp_sockets_allocated;
DEFINE_PER_CPU(unsigned int, tcp_orphan_count);

void tcp_orphan_update(struct timer_list *)
{
	int sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(&tcp_orphan_count, cpu);
	WRITE_ONCE(tcp_orphan_cache, sum);
	mod_timer(&tcp_orphan_timer, jiffies + TCP_ORPHAN_TIMER_PERIOD);
}

int set_thash_entries(char *str)
{
	unsigned long entries;

	if (!str || kstrtoul(str, 0, &entries))
		return 0;
	thash_entries = entries;
	return 1;
}

u32 tcp_tskey_start(const struct sock *sk, bool next_seq)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return next_seq ? READ_ONCE(tp->write_seq) : READ_ONCE(tp->snd_una);
}

void tcp_init_sock(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const struct net *net = sock_net(sk);

	tp->out_of_order_queue = RB_ROOT;
	sk->tcp_rtx_queue = RB_ROOT;
	tcp_init_xmit_timers(sk);
	INIT_LIST_HEAD(&tp->tsq_node);
	INIT_LIST_HEAD(&tp->tsorted_sent_queue);

	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	icsk->icsk_rto_min = usecs_to_jiffies(READ_ONCE(net->ipv4.sysctl_tcp_rto_min_us));
	icsk->icsk_delack_max = TCP_DELACK_MAX;
	tp->rate_app_limited = 1;
	tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
	minmax_reset(&tp->rtt_min, (u32)jiffies, ~0U);
	tp->app_limited = ~0U;

	/* Until the peer tells otherwise: the default segment size, ten
	 * segments in flight, no slow-start threshold. */
	tp->mss_cache = TCP_MSS_DEFAULT;
	tcp_snd_cwnd_set(tp, TCP_INIT_CWND);
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_clamp = ~0U;
	tp->reordering = READ_ONCE(net->ipv4.sysctl_tcp_reordering);

	tcp_assign_congestion_control(sk);

	tp->rack.reo_wnd_steps = 1;
	tp->tsoffset = 0;

	sk->sk_write_space = sk_stream_write_space;
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	icsk->icsk_sync_mss = tcp_sync_mss;

	WRITE_ONCE(sk->sk_sndbuf, READ_ONCE(net->ipv4.sysctl_tcp_wmem[1]));
	WRITE_ONCE(sk->sk_rcvbuf, READ_ONCE(net->ipv4.sysctl_tcp_rmem[1]));
	/* Half of a buffer counts as payload until measured. */
	tp->scaling_ratio = 128;

	if (sk->sk_socket)
		set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
	percpu_counter_add_batch(&tcp_sockets_allocated, 1, 16);
	xa_init_flags(&sk->sk_user_frags, XA_FLAGS_ALLOC1);
}

void tcp_init(void)
{
	unsigned long limit;
	unsigned int i;

	BUG_ON(percpu_counter_init(&tcp_sockets_allocated, 0, GFP_KERNEL));

	timer_setup(&tcp_orphan_timer, tcp_orphan_update, TIMER_DEFERRABLE);
	mod_timer(&tcp_orphan_timer, jiffies + TCP_ORPHAN_TIMER_PERIOD);

	inet_hashinfo2_init(&tcp_hashinfo, "tcp_listen_portaddr_hash", thash_entries, 21, 0, 64 * 1024);
	tcp_hashinfo.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0,
							    SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	tcp_hashinfo.bind2_bucket_cachep = kmem_cache_create("tcp_bind2_bucket", sizeof(struct inet_bind2_bucket),
							     0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
							     nullptr);

	/* Sized from memory unless the boot parameter asked, and then
	 * without the cap. */
	tcp_hashinfo.ehash = (struct inet_ehash_bucket *)alloc_large_system_hash(
		"TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0, nullptr,
		&tcp_hashinfo.ehash_mask, 0, thash_entries ? 0 : 512 * 1024);
	for (i = 0; i <= tcp_hashinfo.ehash_mask; i++)
		INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);

	if (inet_ehash_locks_alloc(&tcp_hashinfo))
		panic("TCP: failed to alloc ehash_locks");

	unsigned int bhash_shift;
	tcp_hashinfo.bhash = (struct inet_bind_hashbucket *)alloc_large_system_hash(
		"TCP bind", 2 * sizeof(struct inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1, 17, 0,
		&bhash_shift, nullptr, 0, 64 * 1024);
	tcp_hashinfo.bhash_size = 1U << bhash_shift;
	tcp_hashinfo.bhash2 = tcp_hashinfo.bhash + tcp_hashinfo.bhash_size;
	/* Two loops, two lock classes: an address bucket is taken inside a
	 * port bucket. */
	for (i = 0; i < tcp_hashinfo.bhash_size; i++) {
		spin_lock_init(&tcp_hashinfo.bhash[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
	}
	for (i = 0; i < tcp_hashinfo.bhash_size; i++) {
		spin_lock_init(&tcp_hashinfo.bhash2[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash2[i].chain);
	}
	tcp_hashinfo.pernet = false;

	sysctl_tcp_max_orphans = (tcp_hashinfo.ehash_mask + 1) / 2;

	tcp_init_mem();
	/* A 128th of free memory bounds the default buffer maxima. */
	limit = nr_free_buffer_pages() << (PAGE_SHIFT - 7);
	init_net.ipv4.sysctl_tcp_wmem[0] = 4096;
	init_net.ipv4.sysctl_tcp_wmem[1] = 16384;
	init_net.ipv4.sysctl_tcp_wmem[2] = (int)max(65536UL, min(4UL * 1024 * 1024, limit));
	init_net.ipv4.sysctl_tcp_rmem[0] = 4096;
	init_net.ipv4.sysctl_tcp_rmem[1] = 131072;
	init_net.ipv4.sysctl_tcp_rmem[2] = (int)max(131072UL, min(6UL * 1024 * 1024, limit));

	pr_info("TCP: Hash tables configured (established %u bind %u)\n", tcp_hashinfo.ehash_mask + 1,
		tcp_hashinfo.bhash_size);

	tcp_metrics_init();
	BUG_ON(tcp_register_congestion_control(&tcp_reno) != 0);
	/* Reno is the only algorithm registered this early, so it is the
	 * initial namespace's default until the late start-up asks for
	 * cubic. */
	init_net.ipv4.tcp_congestion_control = &tcp_reno;
	if (register_pernet_subsys(&tcp_sk_ops))
		panic("Failed to create the TCP control socket.\n");
	tcp_tasklet_init();
	/* TCP over IPv4 is set up by the family's start-up right after this.
	 * Until Multipath TCP: there is nothing of it to set up. */
}

} // extern "C"

__setup("thash_entries=", set_thash_entries);

/* Network namespaces.
 *
 * A net holds everything networking keeps per namespace: its devices and
 * their hashes, its /proc/net tree, its socket tables and settings. Its
 * counted reference (ns.count) keeps it alive for users; a passive
 * reference (passive) keeps only the record, for kernel sockets and other
 * holders that must not keep a dying namespace alive.
 *
 * Per-namespace operations (pernet_operations) give every subsystem an
 * init and an exit routine that run for each namespace as it is made and
 * torn down.
 */
#pragma once
struct udp_table;
struct inet_timewait_death_row;
struct tcp_congestion_ops;
struct tcp_fastopen_context;

#include <korvu/idr.h>
#include <korvu/list.h>
#include <korvu/llist.h>
#include <korvu/notifier.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/ns_common.h>
#include <korvu/percpu.h>
#include <korvu/mutex.h>
#include <korvu/refcount.h>
#include <korvu/rwlock_types.h>
#include <korvu/seqlock.h>
#include <korvu/siphash.h>
#include <korvu/snmp.h>
#include <korvu/spinlock.h>
#include <korvu/sysctl.h>
#include <korvu/timer_types.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <korvu/workqueue.h>
#include <korvu/xarray.h>

struct proc_dir_entry;
struct rw_semaphore;
struct user_namespace;
struct ctl_table_header;
struct ctl_table;
struct sock;
struct net_device;
struct fib_table;
struct fib_rules_ops;
struct fib_notifier_ops;
struct nsproxy;
struct proc_ns_operations;
struct bpf_prog;
struct nf_hook_entries;

#define PROTO_INUSE_NR 64

/* No id is assigned to that peer namespace. */
#define NETNSA_NSID_NOT_ASSIGNED -1

/* Sockets in use, per CPU: all of them, and per protocol index. */
struct prot_inuse {
	int all;
	int val[PROTO_INUSE_NR];
};

struct netns_core {
	struct ctl_table_header *sysctl_hdr;
	int sysctl_somaxconn;
	int sysctl_optmem_max;
	u8 sysctl_txrehash;
	struct prot_inuse __percpu *prot_inuse;
	/* Receive steering for new queues of this namespace's devices; NULL
	 * until first written. */
	struct cpumask *rps_default_mask;
};

/* The local-socket table of one namespace: 256 buckets of unbound and
 * path-bound sockets, then 256 of abstract ones. */
#define UNIX_HASH_MOD (256 - 1)
#define UNIX_HASH_SIZE (256 * 2)
#define UNIX_HASH_BITS 8

struct unix_table {
	spinlock_t *locks;
	struct hlist_head *buckets;
};

struct netns_unix {
	struct unix_table table;
	int sysctl_max_dgram_qlen;
	struct ctl_table_header *ctl;
};

/* The namespace's packet sockets in creation order: changed under
 * sklist_lock, read under RCU. */
struct netns_packet {
	struct mutex sklist_lock;
	struct hlist_head sklist;
};

struct ipv4_devconf;
struct ip_ra_chain;

struct inet_peer_base;
struct fqdir;

/* The namespace's IPv4 configuration: the "all" and "default" records and
 * the "ip_forward" file. */
struct netns_ipv4 {
	struct inet_peer_base *peers;
	/* The reassembly queues and their settings' table. */
	struct fqdir *fqdir;
	struct ctl_table_header *frags_hdr;
	struct ipv4_devconf *devconf_all;
	struct ipv4_devconf *devconf_dflt;
	struct ctl_table_header *forw_hdr;
	struct ctl_table *forw_tbl;
	/* Moves on every address change, so that dumps see interruptions. */
	atomic_t dev_addr_genid;
	/* Routing tables by id AND 255; main and default also directly. */
	struct hlist_head *fib_table_hash;
	struct fib_table __rcu *fib_main;
	struct fib_table __rcu *fib_default;
	struct fib_rules_ops *rules_ops;
	bool fib_has_custom_rules;
	bool fib_has_custom_local_routes;
	bool fib_offload_disabled;
	int fib_num_tclassid_users;
	unsigned int fib_rules_require_fldissect;
	/* Moves on every change the FIB notifier consumers must replay. */
	unsigned int fib_seq;
	struct fib_notifier_ops *notifier_ops;
	/* The FIB-lookup kernel socket. */
	struct sock *fibnl;
	/* Route cache generation: raising it invalidates every cached
	 * route of the namespace. */
	atomic_t rt_genid;
	u8 sysctl_fib_multipath_use_neigh;
	/* 0: offload changes are silent; 1: announced; 2: only a change of
	 * the failed state is announced. */
	u8 sysctl_fib_notify_on_flag_change;
	u8 sysctl_fib_multipath_hash_policy;
	u32 sysctl_fib_multipath_hash_fields;
	/* The multipath hash seed: what was set, and what is in use. */
	/* Aligned so that one 64-bit store replaces the pair. */
	struct alignas(8) sysctl_fib_multipath_hash_seed {
		u32 user_seed;
		u32 mp_seed;
	} sysctl_fib_multipath_hash_seed;

	/* The packet path's settings, set by inet_init_net. */
	struct ip_ra_chain __rcu *ra_chain;
	/* Serialises changes of ra_chain. */
	struct mutex ra_mutex;
	/* The automatic port range; warned once the ends had the same
	 * parity. */
	struct {
		seqlock_t lock;
		int range[2];
		bool warned;
	} ip_local_ports;
	/* The UDP table this namespace binds its sockets in, and UDP's
	 * per-namespace settings. */
	struct udp_table *udp_table;
	int sysctl_udp_wmem_min;
	int sysctl_udp_rmem_min;
	u8 sysctl_udp_l3mdev_accept;
	/* The connection transports' table set and port settings: sockets
	 * bound to a VRF slave also match unbound ones; automatic binds may
	 * share a port with reuse sockets when the range is full; ports in
	 * the bitmap (NULL: none) are never chosen automatically. */
	struct inet_timewait_death_row *tcp_death_row;
	u8 sysctl_tcp_l3mdev_accept;
	u8 sysctl_ip_autobind_reuse;
	unsigned long *sysctl_local_reserved_ports;
	/* TCP's per-namespace defaults: the congestion control new
	 * connections get (a counted reference), the reordering degree
	 * assumed, the smallest retransmission time-out and the buffer
	 * sizes (minimum, default, maximum). */
	const struct tcp_congestion_ops __rcu *tcp_congestion_control;
	int sysctl_tcp_reordering;
	int sysctl_tcp_rto_min_us;
	int sysctl_tcp_wmem[3];
	int sysctl_tcp_rmem[3];
	/* How often a listener re-sends an unanswered SYN-ACK. */
	u8 sysctl_tcp_synack_retries;
	/* Whether cached slow-start thresholds are ignored; the namespace's
	 * fast-open cookie keys; the pause of active fast open after black
	 * holes (seconds, 0 off), how many were seen and when the last was. */
	u8 sysctl_tcp_no_ssthresh_metrics_save;
	struct tcp_fastopen_context __rcu *tcp_fastopen_ctx;
	unsigned int sysctl_tcp_fastopen_blackhole_timeout;
	atomic_t tfo_active_disable_times;
	unsigned long tfo_active_disable_stamp;
	/* Acknowledgement processing: the challenge-ACK budget per second
	 * (its limit, the second it was last drawn for and what is left),
	 * the minimum-RTT filter's window in seconds. */
	int sysctl_tcp_challenge_ack_limit;
	u32 tcp_challenge_timestamp;
	u32 tcp_challenge_count;
	int sysctl_tcp_min_rtt_wlen;
	/* Restart the window after idle; the most reordering assumed. */
	u8 sysctl_tcp_slow_start_after_idle;
	int sysctl_tcp_max_reordering;
	/* F-RTO after a timeout (0 off). */
	u8 sysctl_tcp_frto;
	/* Loss detection by RACK (flag 1). */
	int sysctl_tcp_recovery;
	/* When received data is acknowledged: the exchanges that make a
	 * connection interactive, whether an ACK due while a task holds the
	 * socket waits for its release, and how many ACKs with out-of-order
	 * data queued may be compressed, for how long at most and with what
	 * slack. */
	u8 sysctl_tcp_pingpong_thresh;
	u8 sysctl_tcp_backlog_ack_defer;
	int sysctl_tcp_comp_sack_nr;
	unsigned long sysctl_tcp_comp_sack_delay_ns;
	unsigned long sysctl_tcp_comp_sack_slack_ns;
	/* Retransmission: merge small queued segments into a resent one,
	 * drop a refused SYN's ECN request, the retries before the route is
	 * doubted and before giving up (established, orphaned), and the
	 * constant-interval SYN retries. */
	u8 sysctl_tcp_retrans_collapse;
	u8 sysctl_tcp_ecn_fallback;
	u8 sysctl_tcp_retries1;
	u8 sysctl_tcp_retries2;
	u8 sysctl_tcp_syn_linear_timeouts;
	u8 sysctl_tcp_orphan_retries;
	/* The transmit engine: the smallest TSO burst, the round-trip
	 * scale that shrinks bursts, the share of the window one deferred
	 * burst may wait for, the bytes one socket may have below the
	 * stack unpaced, the pacing ratios (percent) in slow start and
	 * after, auto-corking, the unsent-bytes mark of writability, MTU
	 * probing (0 off, 1 after a black hole, 2 always) with its start
	 * MSS, the search width and the interval (s) before a finished
	 * search starts again and its floor, tail loss probes (3 and 4
	 * enable them) and linear time-outs of thin streams. */
	u8 sysctl_tcp_min_tso_segs;
	u8 sysctl_tcp_tso_rtt_log;
	u8 sysctl_tcp_tso_win_divisor;
	int sysctl_tcp_limit_output_bytes;
	int sysctl_tcp_pacing_ss_ratio;
	int sysctl_tcp_pacing_ca_ratio;
	u8 sysctl_tcp_autocorking;
	unsigned int sysctl_tcp_notsent_lowat;
	u8 sysctl_tcp_mtu_probing;
	int sysctl_tcp_base_mss;
	int sysctl_tcp_probe_threshold;
	u32 sysctl_tcp_probe_interval;
	int sysctl_tcp_mtu_probe_floor;
	u8 sysctl_tcp_early_retrans;
	u8 sysctl_tcp_thin_linear_timeouts;
	struct {
		seqlock_t lock;
		kgid_t range[2];
	} ping_group_range;
	u8 sysctl_ip_default_ttl;
	u8 sysctl_ip_no_pmtu_disc;
	u8 sysctl_ip_fwd_update_priority;
	u8 sysctl_ip_nonlocal_bind;
	u8 sysctl_ip_dynaddr;
	u8 sysctl_ip_early_demux;
	u8 sysctl_tcp_early_demux;
	u8 sysctl_tcp_timestamps;
	/* What TCP offers and allows on its own connections: window
	 * scaling, selective acknowledgements, a shrinking offered window
	 * (scaled windows only) and windows capped for peers that take the
	 * field as signed. */
	u8 sysctl_tcp_window_scaling;
	u8 sysctl_tcp_sack;
	u8 sysctl_tcp_shrink_window;
	u8 sysctl_tcp_workaround_signed_windows;
	/* Duplicate segments are reported to the peer (D-SACK). */
	u8 sysctl_tcp_dsack;
	/* Socket defaults a connection's own option overrides: the life
	 * of an orphan in FIN-WAIT-2 (ticks), keepalive idle time, probe
	 * interval (ticks) and probe count, the SYN retries of a connect
	 * and the fast-open switches (bit 0 client, bit 1 server). */
	int sysctl_tcp_fin_timeout;
	int sysctl_tcp_keepalive_time;
	int sysctl_tcp_keepalive_intvl;
	u8 sysctl_tcp_keepalive_probes;
	u8 sysctl_tcp_syn_retries;
	/* Opening connections: SYN cookies (0 never, 1 on a full SYN
	 * queue, 2 always), the SYN-queue limit, a listener without a mark
	 * taking the SYN's, ECN (1 ask and accept, 2 accept only), a reset
	 * instead of a silent drop when the accept queue is full, the
	 * receive window's application reserve (as a shift), the smallest
	 * MSS sent and fast open (bit 0 client, bit 1 server). */
	u8 sysctl_tcp_syncookies;
	int sysctl_max_syn_backlog;
	u8 sysctl_tcp_fwmark_accept;
	u8 sysctl_tcp_ecn;
	u8 sysctl_tcp_abort_on_overflow;
	u8 sysctl_tcp_app_win;
	int sysctl_tcp_min_snd_mss;
	int sysctl_tcp_fastopen;
	/* Connection set-up and time-wait: reuse of time-wait tuples (2:
	 * loopback only), resets ignored in time-wait, the SYN's DSCP
	 * reflected, the size of a child namespace's own hash; and the
	 * window's overhead share and protective load balancing. */
	u8 sysctl_tcp_tw_reuse;
	u8 sysctl_tcp_rfc1337;
	u8 sysctl_tcp_reflect_tos;
	unsigned int sysctl_tcp_child_ehash_entries;
	u8 sysctl_tcp_nometrics_save;
	/* Kept for its setting only: nothing reads it. */
	u8 sysctl_tcp_fack;
	/* A closing listener's requests move to another of its group. */
	u8 sysctl_tcp_migrate_req;
	/* The size of the UDP hash a child namespace gets (0: the global
	 * one). */
	unsigned int sysctl_udp_child_hash_entries;
	/* net/ipv4 of this namespace. */
	struct ctl_table_header *ipv4_hdr;
	int sysctl_tcp_adv_win_scale;
	u8 sysctl_tcp_plb_enabled;
	u8 sysctl_tcp_plb_idle_rehash_rounds;
	u8 sysctl_tcp_plb_rehash_rounds;
	u8 sysctl_tcp_plb_suspend_rto_sec;
	int sysctl_tcp_plb_cong_thresh;
	/* The namespace-wide ICMP bucket: credit may go negative. */
	atomic_t icmp_global_credit;
	u32 icmp_global_stamp;
	int sysctl_icmp_msgs_per_sec;
	int sysctl_icmp_msgs_burst;
	int sysctl_icmp_ratelimit;
	int sysctl_icmp_ratemask;
	/* ICMP's answers and error sources, set by its namespace init. */
	u8 sysctl_icmp_echo_ignore_all;
	u8 sysctl_icmp_echo_enable_probe;
	u8 sysctl_icmp_echo_ignore_broadcasts;
	u8 sysctl_icmp_ignore_bogus_error_responses;
	u8 sysctl_icmp_errors_use_inbound_ifaddr;
	/* Replies without a socket carry the mark of what they answer. */
	u8 sysctl_fwmark_reflect;
	/* Learned path MTUs: the smallest taken from the network, and how
	 * long one lives (jiffies). */
	u32 ip_rt_min_pmtu;
	int ip_rt_mtu_expires;
	/* net/ipv4/route of this namespace. */
	struct ctl_table_header *route_hdr;
	u8 sysctl_udp_early_demux;
	u8 sysctl_nexthop_compat_mode;
	u8 sysctl_raw_l3mdev_accept;
	int sysctl_ip_prot_sock;
	int sysctl_igmp_max_memberships;
	int sysctl_igmp_max_msf;
	int sysctl_igmp_qrv;
	int sysctl_igmp_llm_reports;
	struct sock *mc_autojoin_sk; /* joins the groups of auto-join addresses */
	/* The smallest MSS a route advertises. */
	int ip_rt_min_advmss;
	/* Forwarding takes the route's MTU over a learned one. */
	u8 sysctl_ip_fwd_use_pmtu;
	/* Keys the choice of identification counter; zero until first
	 * used. */
	siphash_key_t ip_id_key;
	/* Receive side: the urgent pointer names the urgent byte itself
	 * (not the one after), receive-buffer auto-tuning, and the least
	 * interval (ticks) between replies to out-of-window segments. */
	u8 sysctl_tcp_stdurg;
	u8 sysctl_tcp_moderate_rcvbuf;
	int sysctl_tcp_invalid_ratelimit;
};

/* The namespace's next-hop objects. */
struct fib6_info;
struct fib6_table;
struct rt6_info;
struct rt6_statistics;
struct dst_ops;
struct inet_peer_base;
struct ipv6_devconf;
struct fib_notifier_ops;
struct fib_rules_ops;

/* The namespace's IPv6 routing state. */
struct netns_ipv6 {
	struct {
		int ip6_rt_gc_interval;
		/* 0: no message on hardware flag changes, 1: on any, 2:
		 * only when offload failure changes. */
		u8 fib_notify_on_flag_change;
		u32 multipath_hash_fields;
		/* IP6_AUTO_FLOW_LABEL_*; and whether automatic labels mark
		 * themselves as such (the top label bit). */
		u8 auto_flowlabels;
		u8 flowlabel_state_ranges;
		/* The route cache's tunables; times in jiffies. */
		int flush_delay;
		int ip6_rt_max_size;
		int ip6_rt_gc_min_interval;
		int ip6_rt_gc_timeout;
		int ip6_rt_gc_elasticity;
		int ip6_rt_mtu_expires;
		int ip6_rt_min_advmss;
		u8 multipath_hash_policy;
		u8 skip_notify_on_dev_down;
		/* Replies and errors carry the mark of the packet they answer. */
		u8 fwmark_reflect;
		/* Echo replies to an anycast address come from it. */
		u8 anycast_src_echo_reply;
		u8 bindv6only;
		u8 ip_nonlocal_bind;
		int icmpv6_time;
		u8 icmpv6_echo_ignore_all;
		u8 icmpv6_echo_ignore_multicast;
		u8 icmpv6_echo_ignore_anycast;
		u8 icmpv6_error_anycast_as_unicast;
		/* One bit per message type that is rate limited. */
		unsigned long icmpv6_ratemask[256 / (8 * sizeof(unsigned long))];
		unsigned long *icmpv6_ratemask_ptr;
		u8 flowlabel_consistency;
		int flowlabel_reflect;
		int idgen_retries;
		int idgen_delay;
		int max_dst_opts_cnt;
		int max_hbh_opts_cnt;
		int max_dst_opts_len;
		int max_hbh_opts_len;
		u32 ioam6_id;
		u64 ioam6_id_wide;
		/* Flow labels of segment-routing encapsulation: -1 zero, 0
		 * copied, 1 computed. */
		int seg6_flowlabel;
	} sysctl;
	/* The route cache: its operations (a copy of the template with the
	 * namespace's own entry count), the decaying age its collector
	 * uses, and the entries answered for no route, a prohibited one and
	 * a silent discard. */
	struct dst_ops *ip6_dst_ops;
	unsigned long ip6_rt_gc_expire;
	struct rt6_info *ip6_null_entry;
	struct rt6_info *ip6_prohibit_entry;
	struct rt6_info *ip6_blk_hole_entry;
	/* Per-destination state of ICMP rate limits. */
	struct inet_peer_base *peers;
	struct ctl_table_header *route_hdr;
	/* The net/ipv6 and net/ipv6/icmp directories beside route_hdr's. */
	struct ctl_table_header *sysctl_hdr;
	struct ctl_table_header *icmp_hdr;
	/* The "all" and "default" configuration records; NULL until
	 * address configuration starts in the namespace. */
	struct ipv6_devconf *devconf_all;
	struct ipv6_devconf *devconf_dflt;
	/* The raw ICMPv6 socket neighbour discovery sends on: it pays for
	 * the packets and gives their hop limit (NULL: 255). */
	struct sock *ndisc_sk;
	/* Every unicast address, IN6_ADDR_HSIZE buckets; writers under
	 * addrconf_hash_lock with bottom halves off, readers under RCU. */
	struct hlist_head *inet6_addr_lst;
	spinlock_t addrconf_hash_lock;
	/* Runs the address lifetime check. */
	struct delayed_work addr_chk_work;
	/* Whether any rule was ever configured (lookups skip the rules
	 * until then), and whether rules need the ports and protocol of
	 * received packets. */
	bool fib6_has_custom_rules;
	unsigned int fib6_rules_require_fldissect;
	/* The reject entry every empty tree root holds as its leaf. */
	struct fib6_info *fib6_null_entry;
	struct rt6_statistics *rt6_stats;
	struct timer_list ip6_fib_timer;
	/* FIB6_TABLE_HASHSZ buckets; tables are only ever added, at the
	 * head of a bucket under RCU. */
	struct hlist_head *fib_table_hash;
	/* Serialises adders of tables. */
	spinlock_t fib_table_hash_lock;
	struct fib6_table *fib6_main_tbl;
	struct fib6_table *fib6_local_tbl;
	/* Walkers of the trees, under fib6_walker_lock. */
	struct list_head fib6_walkers;
	rwlock_t fib6_walker_lock;
	spinlock_t fib6_gc_lock;
	unsigned long ip6_rt_last_gc;
	/* Routes whose lookups need the source address. */
	unsigned int fib6_routes_require_src;
	/* Serial numbers of tree changes; never 0 or negative. */
	atomic_t fib6_sernum;
	struct fib_notifier_ops *notifier_ops;
	/* Policy rules: the family's record. */
	struct fib_rules_ops *fib6_rules_ops;
	/* Address labels: rows longest prefix first, read under RCU and
	 * changed under lock; seq counts additions and replacements. */
	struct {
		struct hlist_head head;
		spinlock_t lock;
		u32 seq;
	} ip6addrlbl_table;
	/* /proc/net/dev_snmp6, the directory of the device counters. */
	struct proc_dir_entry *proc_net_devsnmp6;
	/* MLD's control socket and the one auto-join addresses join with;
	 * NULL while IPv6 raw sockets cannot be made. */
	struct sock *igmp_sk;
	/* Counts unicast address changes; with dev_base_seq it marks address
	 * dumps that a change interrupted. */
	atomic_t dev_addr_genid;
	/* Joins the groups of addresses made with IFA_F_MCAUTOJOIN. */
	struct sock *mc_autojoin_sk;
	/* Set once a flow label of this namespace was shared in a
	 * restricted mode or carried headers; senders check labels from
	 * then on. */
	u8 flowlabel_has_excl;
	/* The raw TCP socket resets and socket-less ACKs leave from. */
	struct sock *tcp_sk;
};

#define NH_DEV_HASHBITS 8
#define NH_DEV_HASHSIZE (1U << NH_DEV_HASHBITS)
struct netns_nexthop {
	/* Every object, by id. */
	struct rb_root rb_root;
	/* Single objects with a device, by the device's index. */
	struct hlist_head *devhash;
	/* Bumped on every change of the set, never 0; dumps watch it. */
	unsigned int seq;
	u32 last_id_allocated;
	struct blocking_notifier_head notifier_chain;
};

#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

/* The namespace's netfilter hook heads, each none while no hook is
 * registered at that point. */
struct netns_nf {
	struct proc_dir_entry *proc_netfilter;
	struct nf_hook_entries __rcu *hooks_ipv4[5];
	struct nf_hook_entries __rcu *hooks_ipv6[5];
	struct nf_hook_entries __rcu *hooks_arp[3];
	struct nf_hook_entries __rcu *hooks_bridge[5];
};

/* The generic per-namespace pointers; the header fills the first three
 * slots, so ids start at 3. */
struct net_generic {
	union {
		struct {
			unsigned int len;
			struct rcu_head rcu;
		} s;
		void *ptr[0];
	};
};
#define MIN_PERNET_OPS_ID ((sizeof(struct net_generic) + sizeof(void *) - 1) / sizeof(void *))

struct ucounts;

struct net {
	refcount_t passive;
	/* The families' policy-rule records, changed under rules_mod_lock
	 * and read under RCU. */
	struct list_head rules_ops;
	spinlock_t rules_mod_lock;
	unsigned int dev_base_seq;
	u32 ifindex;
	spinlock_t nsid_lock;
	atomic_t fnhe_genid;
	struct list_head list;
	/* In a batch being set up, torn down or visited by (un)registration. */
	struct list_head exit_list;
	struct llist_node defer_free_list;
	struct llist_node cleanup_list;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct idr netns_ids;
	struct ns_common ns;
	struct proc_dir_entry *proc_net;
	struct proc_dir_entry *proc_net_stat;
	struct list_head dev_base_head;
	struct hlist_head *dev_name_head;
	struct hlist_head *dev_index_head;
	struct xarray dev_by_index;
	/* Callbacks told of this namespace's devices alone. */
	struct raw_notifier_head netdev_chain;
	u32 hash_mix;
	u64 net_cookie;
	struct netns_core core;
	struct netns_unix unx;
	struct netns_packet packet;
	struct netns_ipv4 ipv4;
	struct netns_ipv6 ipv6;
	struct netns_nexthop nexthop;
	/* The IPv4 counters, made by ipv4_mib_init_net. */
	struct netns_mib mib;
	/* The namespace's tables under /proc/sys/net. */
	struct ctl_table_set sysctls;
	/* The socket-diagnostics netlink socket, once netlink exists. */
	struct sock *diag_nlsk;
	/* The routing, generic and uevent netlink kernel sockets. */
	struct sock *rtnl;
	struct sock *genl_sock;
	struct sock *uevent_sock;
	struct net_device *loopback_dev;
	struct net_generic __rcu *gen;
	/* Programs attached to the namespace's hooks. */
	struct netns_bpf {
		struct bpf_prog __rcu *flow_dissector;
	} bpf;
	struct netns_nf nf;
};

struct pernet_operations {
	struct list_head list;
	int (*init)(struct net *net);
	void (*pre_exit)(struct net *net);
	void (*exit)(struct net *net);
	void (*exit_batch)(struct list_head *net_exit_list);
	unsigned int *const id;
	const size_t size;
};

extern "C" {
extern struct net init_net;
extern const struct proc_ns_operations netns_operations;

extern struct list_head net_namespace_list;
extern struct rw_semaphore net_rwsem;
/* Held for writing, no namespace is made or destroyed. */
extern struct rw_semaphore pernet_ops_rwsem;

/* A new namespace for clone or unshare, or old with a reference when
 * flags ask for none; an error pointer on failure. */
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
struct net *get_net_ns_by_fd(int fd);
void net_drop_ns(void *p);
void net_ns_get_ownership(const struct net *net, kuid_t *uid, kgid_t *gid);
/* Returns once every namespace set-up and teardown under way is done. */
void net_ns_barrier(void);
void net_ns_init(void);
int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);
void __put_net(struct net *net);
void net_passive_dec(struct net *net);
struct net *get_net_ns(struct ns_common *ns);
struct net *get_net_ns_by_pid(int pid);
/* The network namespace the current task is in. */
struct net *current_net(void);
/* The id peer has in net, or NETNSA_NSID_NOT_ASSIGNED. */
int peernet2id(const struct net *net, struct net *peer);
bool peernet_has_id(const struct net *net, struct net *peer);
/* The peer's id in net, given one if it has none; -1 when either is dying
 * or no id is free. */
int peernet2id_alloc(struct net *net, struct net *peer, gfp_t gfp);
/* The peer with that id, with a counted reference, or NULL. */
struct net *get_net_ns_by_id(const struct net *net, int id);
/* Removes every id other namespaces gave the dying one, telling their
 * listeners, then its own table. */
void net_drop_ids(struct net *net);
struct nlmsghdr;
void rtnl_net_notifyid(struct net *net, int cmd, int id, u32 portid, const struct nlmsghdr *nlh, gfp_t gfp);
void rtnl_net_register(void);

/* The per-namespace sysctl tables: "net/..." paths. */
struct ctl_table_header *register_net_sysctl_sz(struct net *net, const char *path, struct ctl_table *table,
						size_t table_size);
void unregister_net_sysctl_table(struct ctl_table_header *header);
int net_sysctl_init(void);
}

static inline struct net *get_net(struct net *net)
{
	refcount_inc(&net->ns.count);
	return net;
}
/* A counted reference, unless the namespace is already dying. */
static inline struct net *maybe_get_net(struct net *net)
{
	if (!refcount_inc_not_zero(&net->ns.count))
		net = nullptr;
	return net;
}
static inline void put_net(struct net *net)
{
	if (refcount_dec_and_test(&net->ns.count))
		__put_net(net);
}
static inline bool check_net(const struct net *net) { return refcount_read(&net->ns.count) != 0; }
static inline bool net_eq(const struct net *net1, const struct net *net2) { return net1 == net2; }
static inline void net_passive_inc(struct net *net) { refcount_inc(&net->passive); }
static inline u32 net_hash_mix(const struct net *net) { return net->hash_mix; }

/* The IPv4 route cache generation: a cached route is valid while its
 * generation equals the namespace's. */
static inline int rt_genid_ipv4(const struct net *net) { return atomic_read(&net->ipv4.rt_genid); }
static inline void rt_genid_bump_ipv4(struct net *net) { atomic_inc(&net->ipv4.rt_genid); }

/* The pointer in slot id of the namespace's generic array. */
static inline void *net_generic(const struct net *net, unsigned int id)
{
	rcu_read_lock();
	struct net_generic *ng = rcu_dereference(net->gen);
	void *ptr = ng->ptr[id];
	rcu_read_unlock();
	return ptr;
}

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_continue_reverse(VAR) list_for_each_entry_continue_reverse(VAR, &net_namespace_list, list)

#define register_net_sysctl(net, path, table) register_net_sysctl_sz(net, path, table, ARRAY_SIZE(table))

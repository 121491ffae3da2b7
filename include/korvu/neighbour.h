/* Neighbour entries: a next hop's link-layer address as the link layer
 * reads it when it builds or caches a header, one table per protocol
 * family, with the reachability state machine that resolves and
 * re-confirms each entry. */
#pragma once

#include <korvu/bits.h>
#include <korvu/list.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/proc_fs.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rwlock.h>
#include <korvu/seqlock.h>
#include <korvu/skbuff.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/neighbour.h>

struct netlink_ext_ack;
struct ctl_table_header;

/* The states whose timer is armed and holds a reference. */
#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
/* The states whose link-layer address is usable. */
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
/* The states that may use the fast send method. */
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

/* Extended flags sit above the low byte of the wire flags. */
#define NTF_EXT_SHIFT 8
#define NTF_MANAGED (NTF_EXT_MANAGED << NTF_EXT_SHIFT)

/* How an update may change an entry. */
#define NEIGH_UPDATE_F_OVERRIDE 0x01
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x02
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x04
#define NEIGH_UPDATE_F_USE 0x08
#define NEIGH_UPDATE_F_MANAGED 0x10
#define NEIGH_UPDATE_F_EXT_LEARNED 0x20
#define NEIGH_UPDATE_F_ISROUTER 0x40
#define NEIGH_UPDATE_F_ADMIN 0x80

enum {
	NEIGH_VAR_MCAST_PROBES,
	NEIGH_VAR_UCAST_PROBES,
	NEIGH_VAR_APP_PROBES,
	NEIGH_VAR_MCAST_REPROBES,
	NEIGH_VAR_RETRANS_TIME,
	NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_PROBE_TIME,
	NEIGH_VAR_INTERVAL_PROBE_TIME_MS,
	NEIGH_VAR_GC_STALETIME,
	NEIGH_VAR_QUEUE_LEN_BYTES,
	NEIGH_VAR_PROXY_QLEN,
	NEIGH_VAR_ANYCAST_DELAY,
	NEIGH_VAR_PROXY_DELAY,
	NEIGH_VAR_LOCKTIME,
#define NEIGH_VAR_DATA_MAX (NEIGH_VAR_LOCKTIME + 1)
	/* Other views of the variables above, for the sysctl table only. */
	NEIGH_VAR_QUEUE_LEN,
	NEIGH_VAR_RETRANS_TIME_MS,
	NEIGH_VAR_BASE_REACHABLE_TIME_MS,
	NEIGH_VAR_GC_INTERVAL,
	NEIGH_VAR_GC_THRESH1,
	NEIGH_VAR_GC_THRESH2,
	NEIGH_VAR_GC_THRESH3,
	NEIGH_VAR_MAX
};
static_assert(NEIGH_VAR_DATA_MAX == 14 && NEIGH_VAR_MAX == 21);

struct neighbour;
struct neigh_table;

/* A parameter set: a table's default or one device's. */
struct neigh_parms {
	struct net *net;
	struct net_device *dev;
	netdevice_tracker dev_tracker;
	struct list_head list;
	int (*neigh_setup)(struct neighbour *n);
	struct neigh_table *tbl;
	/* The registered copy of the sysctl directory, if any. */
	void *sysctl_table;
	int dead;
	refcount_t refcnt;
	struct rcu_head callback_head;
	int reachable_time;
	u32 qlen;
	int data[NEIGH_VAR_DATA_MAX];
	DECLARE_BITMAP(data_state, NEIGH_VAR_DATA_MAX);
};

/* The packet unit of the queue-length views: the buffer of a full-size
 * Ethernet frame. */
constexpr int SKB_TRUESIZE_ETH_FRAME = 2090;

static inline int neigh_var(const struct neigh_parms *p, int index) { return p->data[index]; }
static inline struct net *neigh_parms_net(const struct neigh_parms *parms) { return parms->net; }
#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])

struct neigh_statistics {
	unsigned long allocs;
	unsigned long destroys;
	unsigned long hash_grows;
	unsigned long res_failed;
	unsigned long lookups;
	unsigned long hits;
	unsigned long rcv_probes_mcast;
	unsigned long rcv_probes_ucast;
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
	unsigned long unres_discards;
	unsigned long table_fulls;
};
#define NEIGH_CACHE_STAT_INC(tbl, field) this_cpu_inc((tbl)->stats->field)

/* The family's operations on its entries. */
struct neigh_ops {
	int family;
	void (*solicit)(struct neighbour *n, struct sk_buff *skb);
	void (*error_report)(struct neighbour *n, struct sk_buff *skb);
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	int (*connected_output)(struct neighbour *n, struct sk_buff *skb);
};

struct neighbour {
	struct neighbour __rcu *next;
	struct neigh_table *tbl;
	struct neigh_parms *parms;
	unsigned long confirmed;
	unsigned long updated;
	rwlock_t lock;
	refcount_t refcnt;
	unsigned int arp_queue_len_bytes;
	struct sk_buff_head arp_queue;
	struct timer_list timer;
	unsigned long used;
	atomic_t probes;
	u8 nud_state;
	u8 type;
	u8 dead;
	u8 protocol;
	u32 flags;
	seqlock_t ha_lock;
	unsigned char ha[ALIGN(MAX_ADDR_LEN, sizeof(unsigned long))] __aligned(8);
	struct hh_cache hh;
	/* Sends a packet to this next hop. */
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	const struct neigh_ops *ops;
	struct list_head gc_list;
	struct list_head managed_list;
	struct rcu_head rcu;
	struct net_device *dev;
	netdevice_tracker dev_tracker;
	u8 primary_key[0];
};

struct neigh_hash_table {
	struct neighbour __rcu **hash_buckets;
	unsigned int hash_shift;
	u32 hash_rnd[4];
	struct rcu_head rcu;
};

/* An address this host answers for, on one device or (dev NULL) on all
 * of the namespace's. */
struct pneigh_entry {
	struct pneigh_entry *next;
	struct net *net;
	struct net_device *dev;
	netdevice_tracker dev_tracker;
	u32 flags;
	u8 protocol;
	bool permanent;
	u32 key[];
};
#define PNEIGH_HASHMASK 0xF

static inline struct net *pneigh_net(const struct pneigh_entry *pneigh) { return pneigh->net; }

/* What a packet on the proxy queue carries in its control buffer. */
struct neighbour_cb {
	unsigned long sched_next;
	unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) ((struct neighbour_cb *)(skb)->cb)

/* One protocol family's table. */
struct neigh_table {
	int family;
	unsigned int entry_size;
	unsigned int key_len;
	__be16 protocol;
	u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
	bool (*key_eq)(const struct neighbour *n, const void *pkey);
	int (*constructor)(struct neighbour *n);
	int (*pconstructor)(struct pneigh_entry *n);
	void (*pdestructor)(struct pneigh_entry *n);
	void (*proxy_redo)(struct sk_buff *skb);
	int (*is_multicast)(const void *pkey);
	bool (*allow_add)(const struct net_device *dev, struct netlink_ext_ack *extack);
	const char *id;
	struct neigh_parms parms;
	struct list_head parms_list;
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush;
	struct delayed_work gc_work;
	struct delayed_work managed_work;
	struct timer_list proxy_timer;
	struct sk_buff_head proxy_queue;
	atomic_t entries;
	atomic_t gc_entries;
	struct list_head gc_list;
	struct list_head managed_list;
	rwlock_t lock;
	unsigned long last_rand;
	struct neigh_statistics __percpu *stats;
	struct neigh_hash_table __rcu *nht;
	struct pneigh_entry **phash_buckets;
	/* /proc/net/stat/<id> of the initial namespace. */
	struct proc_dir_entry *pde;
};

/* The private state of a family's entry listing: the namespace first. */
struct neigh_seq_state {
	struct seq_net_private p;
	struct neigh_table *tbl;
	struct neigh_hash_table *nht;
	void *(*neigh_sub_iter)(struct neigh_seq_state *state, struct neighbour *n, loff_t *pos);
	unsigned int bucket;
	unsigned int flags;
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH 0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004
};

enum {
	NEIGH_ARP_TABLE = 0,
	NEIGH_ND_TABLE = 1,
	NEIGH_DN_TABLE = 2,
	NEIGH_NR_TABLES,
	NEIGH_LINK_TABLE = NEIGH_NR_TABLES,
};

/* The network events and the redirect record sent with one. */
enum netevent_notif_type {
	NETEVENT_NEIGH_UPDATE = 1,
	NETEVENT_REDIRECT,
	NETEVENT_DELAY_PROBE_TIME_UPDATE,
	NETEVENT_IPV4_MPATH_HASH_UPDATE,
	NETEVENT_IPV6_MPATH_HASH_UPDATE,
	NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE,
};

struct dst_entry;
struct netevent_redirect {
	struct dst_entry *old;
	struct dst_entry *_new;
	struct neighbour *neigh;
	const void *daddr;
};

extern "C" {
extern struct neigh_table __rcu *neigh_tables[NEIGH_NR_TABLES];

void neigh_table_init(int index, struct neigh_table *tbl);
int neigh_table_clear(int index, struct neigh_table *tbl);
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *__neigh_lookup_noref(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *___neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, u32 flags,
				  bool exempt_from_gc, bool want_ref);
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref);
void neigh_destroy(struct neighbour *neigh);
bool neigh_remove_one(struct neighbour *neigh, struct neigh_table *tbl);
int neigh_forced_gc(struct neigh_table *tbl);
void neigh_mark_dead(struct neighbour *n);
void neigh_cleanup_and_release(struct neighbour *neigh);
struct neigh_table *neigh_find_table(int family);
void neigh_flush_dev(struct neigh_table *tbl, struct net_device *dev, bool skip_perm);
int __neigh_ifdown(struct neigh_table *tbl, struct net_device *dev, bool skip_perm);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
int neigh_carrier_down(struct neigh_table *tbl, struct net_device *dev);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
/* The table's collector and managed prober, queued by neigh_table_init. */
void neigh_periodic_work(struct work_struct *work);
void neigh_managed_work(struct work_struct *work);

int __neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
		   struct netlink_ext_ack *extack);
int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb, const bool immediate_ok);
int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_blackhole(struct neighbour *neigh, struct sk_buff *skb);
int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev);
void neigh_app_ns(struct neighbour *n);
void __neigh_set_probe_once(struct neighbour *neigh);
void neigh_timer_handler(struct timer_list *t);
void neigh_update_notify(struct neighbour *neigh, u32 nlmsg_pid);
void __neigh_notify(struct neighbour *n, int type, int flags, u32 pid);
int neigh_max_probes(const struct neighbour *n);
unsigned long neigh_rand_reach_time(unsigned long base);
void neigh_parms_destroy(struct neigh_parms *parms);
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
/* The device's set of the family's table, or NULL. Caller holds RCU. */
struct neigh_parms *neigh_get_dev_parms_rcu(struct net_device *dev, int family);

/* The sysctl directory of a set, and its handlers. */
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p,
			  int (*handler)(const struct ctl_table *, int, void *, size_t *, loff_t *));
void neigh_sysctl_unregister(struct neigh_parms *p);
int neigh_proc_dointvec(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
int neigh_proc_dointvec_userhz_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				       loff_t *ppos);
int neigh_proc_base_reachable_time(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				     struct net_device *dev);
struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				   struct net_device *dev, int creat);
int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *pkey, struct net_device *dev);
void pneigh_ifdown_and_unlock(struct neigh_table *tbl, struct net_device *dev, bool skip_perm);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);
void neigh_proxy_process(struct timer_list *t);
void pneigh_queue_purge(struct sk_buff_head *list, struct net *net, int family);

/* Text listings. */
struct seq_file;
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);
extern const struct seq_operations neigh_stat_seq_ops;

/* Routing-netlink messages of entries and tables. */
struct nlmsghdr;
struct netlink_callback;
int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type, unsigned int flags);
int pneigh_fill_info(struct sk_buff *skb, struct pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned int flags,
		     struct neigh_table *tbl);
int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int neigh_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb);
int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type, int flags);
int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb);
int neigh_init(void);

int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
}

static inline void neigh_hold(struct neighbour *n) { refcount_inc(&n->refcnt); }
static inline void neigh_release(struct neighbour *n)
{
	if (refcount_dec_and_test(&n->refcnt))
		neigh_destroy(n);
}
static inline void neigh_parms_put(struct neigh_parms *parms)
{
	if (refcount_dec_and_test(&parms->refcnt))
		neigh_parms_destroy(parms);
}

static inline struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	return __neigh_create(tbl, pkey, dev, true);
}

static inline struct neighbour *__neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
					       int creat)
{
	struct neighbour *n = neigh_lookup(tbl, pkey, dev);

	if (n || !creat)
		return n;
	n = neigh_create(tbl, pkey, dev);
	return IS_ERR(n) ? nullptr : n;
}

/* When a proxied request is answered: a random moment within the set's
 * proxy delay from now. */
static inline unsigned long neigh_proxy_delay(const struct neigh_parms *p)
{
	unsigned long delay = NEIGH_VAR(p, PROXY_DELAY);

	return delay ? jiffies + get_random_u32_below(delay) : jiffies;
}

static inline int neigh_parms_family(const struct neigh_parms *p) { return p->tbl->family; }

static inline void *neighbour_priv(const struct neighbour *n) { return (char *)n + n->tbl->entry_size; }

/* The neighbour's cached link-layer header in front of the data, copied
 * under its sequence lock until a consistent copy is read. */
static inline int neigh_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
{
	unsigned int hh_alen = 0;
	unsigned int seq;
	unsigned int hh_len;

	do {
		seq = read_seqbegin(&hh->hh_lock);
		hh_len = READ_ONCE(hh->hh_len);
		if (likely(hh_len <= HH_DATA_MOD)) {
			hh_alen = HH_DATA_MOD;
			if (likely(skb_headroom(skb) >= HH_DATA_MOD))
				memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
		} else {
			hh_alen = HH_DATA_ALIGN(hh_len);
			if (likely(skb_headroom(skb) >= hh_alen))
				memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
		}
	} while (read_seqretry(&hh->hh_lock, seq));

	if (WARN_ON_ONCE(skb_headroom(skb) < hh_alen)) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	__skb_push(skb, hh_len);
	return dev_queue_xmit(skb);
}

static inline int neigh_output(struct neighbour *n, struct sk_buff *skb, bool skip_cache)
{
	const struct hh_cache *hh = &n->hh;

	if (!skip_cache && (READ_ONCE(n->nud_state) & NUD_CONNECTED) && READ_ONCE(hh->hh_len))
		return neigh_hh_output(hh, skb);
	return n->output(n, skb);
}

static inline int neigh_event_send_probe(struct neighbour *neigh, struct sk_buff *skb, const bool immediate_ok)
{
	unsigned long now = jiffies;

	if (READ_ONCE(neigh->used) != now)
		WRITE_ONCE(neigh->used, now);
	if (!(READ_ONCE(neigh->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(neigh, skb, immediate_ok);
	return 0;
}
static inline int neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
	return neigh_event_send_probe(neigh, skb, true);
}

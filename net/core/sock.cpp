// Protocol sockets: allocation with their defaults, cloning for accepted
// connections, the final free (possibly after a grace period), protocol
// registration with the protocols' object caches and in-use indexes,
// /proc/net/protocols, and the small helpers every family shares.
//
// A socket is born with skc_refcnt 1 (2 for a clone) and sk_wmem_alloc 1
// (its own unit); it is destroyed only when both reached zero, so packets
// still in flight keep the record after close. proto_list_mutex guards the
// protocol list, the index bitmap and the /proc iteration.
#include <korvu/cgroup.h>
#include <korvu/bitmap.h>
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/filter.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/sprintf.h>
#include <korvu/ktime.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/pid.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/memcontrol.h>
#include <korvu/proc_fs.h>
#include <korvu/random.h>
#include <korvu/request_sock.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/inet_sock.h>
#include <korvu/sock.h>
#include <korvu/sock_diag.h>
#include <korvu/sock_reuseport.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/xfrm.h>
#include <trace/events/sock.h>

#undef pr_fmt
// Each pr_err, pr_crit and pr_debug below takes this as its format, so its text starts with "sock:
// ". The #undef first drops any definition that the headers brought in.
#define pr_fmt(fmt) "sock: " fmt

extern "C" {

__u32 sysctl_wmem_max = SK_WMEM_MAX;
__u32 sysctl_rmem_max = SK_RMEM_MAX;
// The two defaults are copied into a socket by sock_init_data_uid when it is set up, so changing
// them later affects new sockets only.
__u32 sysctl_wmem_default = SK_WMEM_MAX;
__u32 sysctl_rmem_default = SK_RMEM_MAX;
int sysctl_tstamp_allow_data = 1;
/* Busy reading and polling of network sockets, in microseconds; 0 off. */
unsigned int sysctl_net_busy_read;
unsigned int sysctl_net_busy_poll;

// Static keys start as a patched-out branch, so code that tests one pays almost nothing until the
// key is enabled.
DEFINE_STATIC_KEY_FALSE(memalloc_socks_key);
DEFINE_STATIC_KEY_FALSE(net_high_order_alloc_disable_key);

} // extern "C"

static DEFINE_MUTEX(proto_list_mutex);
static LIST_HEAD(proto_list);
// A set bit n means that slot n of each CPU's val[] array belongs to a registered protocol. Bits
// are taken in assign_proto_idx and given back in release_proto_idx.
static DECLARE_BITMAP(proto_inuse_idx, PROTO_INUSE_NR);

/* ---- in-use counters ---- */

extern "C" {

// Changes only the running CPU's slot, so no lock is needed. A socket may be added on one CPU and
// removed on another, which makes a single CPU's slot meaningless alone; only the sum counts.
void sock_prot_inuse_add(const struct net *net, const struct proto *prot, int val)
{
	this_cpu_add(net->core.prot_inuse->val[prot->inuse_idx], val);
}

void sock_inuse_add(const struct net *net, int val) { this_cpu_add(net->core.prot_inuse->all, val); }

// Sums the protocol's slot over all possible CPUs, including offline ones, which may still hold a
// share. With +3 on one CPU and -2 on another the result is 1. The slots are read one after
// another while others change them, so a passing negative sum is reported as 0.
int sock_prot_inuse_get(struct net *net, struct proto *prot)
{
	unsigned int cpu;
	int idx = prot->inuse_idx;
	int res = 0;

	for_each_possible_cpu(cpu)
		res += per_cpu_ptr(net->core.prot_inuse, cpu)->val[idx];
	return res >= 0 ? res : 0;
}

// Sums the total that sk_alloc, sk_clone_lock and sk_net_refcnt_upgrade raise and __sk_free
// lowers. Sockets without a full namespace reference are not in it.
int sock_inuse_get(struct net *net)
{
	unsigned int cpu;
	int res = 0;

	for_each_possible_cpu(cpu)
		res += per_cpu_ptr(net->core.prot_inuse, cpu)->all;
	return res;
}

} // extern "C"

/* ---- allocation ---- */

/* The range a clone does not copy, and the first link word of skc_node,
 * which readers of a lookup hash may still follow under RCU. */
static void sk_prot_clear_nulls(struct sock *sk, int size)
{
	// Two memsets leave exactly one pointer untouched between them. If the link sat at offset 104
	// and took 8 bytes, the first would clear bytes 0 to 103 and the second everything from 112 up
	// to size.
	memset(sk, 0, offsetof(struct sock, sk_node.next));
	memset((char *)&sk->sk_node.next + sizeof(sk->sk_node.next), 0,
	       size - offsetof(struct sock, sk_node.next) - sizeof(sk->sk_node.next));
}

extern "C" {

// Gets the raw record from the protocol's cache, or from kmalloc when it has none, then attaches
// the security blob and pins the owning module. sk_prot_free undoes the three. The failure labels
// undo only the steps already done, in reverse order.
struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int family)
{
	struct sock *sk;
	struct kmem_cache *slab = prot->slab;

	if (slab) {
		// The zero flag is kept from the allocator because it would wipe the whole object,
		// including the link word that a reader may still be following. The selective clearing
		// below does the job instead.
		sk = (struct sock *)kmem_cache_alloc(slab, priority & ~__GFP_ZERO);
		if (!sk)
			return sk;
		if (priority & __GFP_ZERO)
			sk_prot_clear_nulls(sk, prot->obj_size);
	} else {
		sk = (struct sock *)kmalloc(prot->obj_size, priority);
	}
	if (!sk)
		return nullptr;

	if (security_sk_alloc(sk, family, priority))
		goto out_free;
	// Each socket holds one reference on the module, so the protocol's code and cache cannot be
	// unloaded while a socket still uses them.
	if (!try_module_get(prot->owner))
		goto out_free_sec;
	return sk;

out_free_sec:
	security_sk_free(sk);
out_free:
	if (slab)
		kmem_cache_free(slab, sk);
	else
		kfree(sk);
	return nullptr;
}

} // extern "C"

// The caller passes the protocol the record was allocated from, since that decides between the
// cache and kfree. The cache and owner are read up front, and the module reference goes last: once
// it is dropped, the module, and the protocol structure with it, may disappear.
static void sk_prot_free(struct proto *prot, struct sock *sk)
{
	struct kmem_cache *slab = prot->slab;
	struct module *owner = prot->owner;

	cgroup_sk_free(&sk->sk_cgrp_data);
	mem_cgroup_sk_free(sk);
	security_sk_free(sk);
	if (slab)
		kmem_cache_free(slab, sk);
	else
		kfree(sk);
	module_put(owner);
}

// Sets up both halves of the socket lock: the spinlock, and the owned flag with the queue on which
// tasks wait for the owner. A clone needs this too, so that it starts unowned whatever state its
// parent is in.
static void sock_lock_init(struct sock *sk)
{
	spin_lock_init(&sk->sk_lock.slock);
	sk->sk_lock.owned = 0;
	init_waitqueue_head(&sk->sk_lock.wq);
}

extern "C" {

// Returns a zeroed record tied to its namespace, but not yet usable: sock_init_data must still set
// the queues, callbacks and sk_refcnt. Returns null when the allocation, the security hook or the
// module reference fails.
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern)
{
	struct sock *sk;

	sk = sk_prot_alloc(prot, priority | __GFP_ZERO, family);
	if (!sk)
		return nullptr;

	sk->sk_family = family;
	// sk_prot may be replaced during the socket's life; sk_prot_creator stays, so that
	// __sk_destruct returns the memory to the cache it came from.
	sk->sk_prot = sk->sk_prot_creator = prot;
	sk->sk_kern_sock = kern;
	sock_lock_init(sk);

	// A user socket keeps its namespace alive and is counted. A kernel socket takes only a passive
	// reference, which keeps the structure's memory but lets the namespace shut down. The flag is
	// remembered so that __sk_free and __sk_destruct release the matching kind.
	sk->sk_net_refcnt = kern ? 0 : 1;
	if (likely(sk->sk_net_refcnt)) {
		get_net(net);
		sock_inuse_add(net, 1);
	} else {
		net_passive_inc(net);
	}
	sock_net_set(sk, net);
	refcount_set(&sk->sk_wmem_alloc, 1);

	/* Until the network class and priority controllers: no class id or
	 * priority index is recorded, only the creator's groups. */
	sk->sk_memcg = nullptr;
	mem_cgroup_sk_alloc(sk);
	sk->sk_cgrp_data = (struct sock_cgroup_data){};
	cgroup_sk_alloc(&sk->sk_cgrp_data);
	sk_tx_queue_clear(sk);
	return sk;
}

} // extern "C"

extern "C" {

void sock_def_destruct(struct sock *sk) {}

// Gives a record from sk_alloc its working defaults and ties it to the given struct socket, if
// there is one. The protocol can override any of these fields afterwards, for example sk_destruct
// or the callbacks.
void sock_init_data_uid(struct socket *sock, struct sock *sk, kuid_t uid)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);

	sk->sk_send_head = nullptr;
	timer_setup(&sk->sk_timer, nullptr, 0);

	sk->sk_allocation = GFP_KERNEL;
	sk->sk_rcvbuf = READ_ONCE(sysctl_rmem_default);
	sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
	sk->sk_state = TCP_CLOSE;
	sk->sk_use_task_frag = true;
	sk->sk_socket = sock;

	sock_set_flag(sk, SOCK_ZAPPED);

	if (sock) {
		sk->sk_type = sock->type;
		// The link is made in both directions, and sleepers wait on the queue inside struct
		// socket. Without a struct socket there is nobody to wake, so sk_wq stays null until
		// sock_graft supplies one.
		RCU_INIT_POINTER(sk->sk_wq, &sock->wq);
		sock->sk = sk;
	} else {
		RCU_INIT_POINTER(sk->sk_wq, nullptr);
	}
	sk->sk_uid = uid;

	rwlock_init(&sk->sk_callback_lock);
	// The callbacks are set to working functions, so code that reports an event can call them
	// without a null test.
	sk->sk_state_change = sock_def_wakeup;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_destruct = sock_def_destruct;

	sk->sk_frag.page = nullptr;
	sk->sk_frag.offset = 0;
	// -1 turns the peek offset off; 0 would already be a valid offset.
	sk->sk_peek_off = -1;

	sk->sk_peer_pid = nullptr;
	sk->sk_peer_cred = nullptr;
	spin_lock_init(&sk->sk_peer_lock);

	sk->sk_write_pending = 0;
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;

	sk->sk_stamp = SK_DEFAULT_STAMP;
	atomic_set(&sk->sk_zckey, 0);
	sk->sk_napi_id = 0;
	sk->sk_ll_usec = READ_ONCE(sysctl_net_busy_read);

	// The largest unsigned long stands for no limit: taking the minimum with it leaves a rate
	// unchanged.
	sk->sk_max_pacing_rate = ~0UL;
	sk->sk_pacing_rate = ~0UL;
	WRITE_ONCE(sk->sk_pacing_shift, 10);
	sk->sk_incoming_cpu = -1;

	sk_rx_queue_clear(sk);
	/* The socket is visible to others only once this count is set. */
	smp_wmb();
	refcount_set(&sk->sk_refcnt, 1);
	atomic_set(&sk->sk_drops, 0);
}

void sock_init_data(struct socket *sock, struct sock *sk)
{
	// With a socket the owner is the inode's user. Without one it is user 0 of the user namespace
	// that owns the network namespace, so sk_alloc must already have stored the namespace in sk.
	kuid_t uid = sock ? SOCK_INODE(sock)->i_uid : make_kuid(sock_net(sk)->user_ns, 0);

	sock_init_data_uid(sock, sk, uid);
}

} // extern "C"

// Does the real teardown, either directly from sk_destruct or as an RCU callback, so it must not
// sleep. It releases what the socket still holds and frees the record last.
static void __sk_destruct(struct rcu_head *head)
{
	struct sock *sk = container_of(head, struct sock, sk_rcu);
	struct sk_filter *filter;

	// The protocol's destructor runs first, while the filter, the peer records and the namespace
	// are still there for it to use.
	if (sk->sk_destruct)
		sk->sk_destruct(sk);

	// The second argument states why a plain read is allowed: with write memory at zero nobody
	// else can change the filter.
	filter = rcu_dereference_protected(sk->sk_filter, refcount_read(&sk->sk_wmem_alloc) == 0);
	if (filter) {
		sk_filter_uncharge(sk, filter);
		RCU_INIT_POINTER(sk->sk_filter, nullptr);
	}

	// The two flags share one enable of the global timestamp key, so a socket with either or both
	// disables it just once. Families up to AF_UNIX never enabled it and are left out, as in
	// sk_clone_lock.
	if (sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE)) {
		sock_reset_flag(sk, SOCK_TIMESTAMP);
		sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
		if (sk->sk_family > AF_UNIX)
			net_disable_timestamp();
	}

	bpf_sk_storage_free(sk);

	if (atomic_read(&sk->sk_omem_alloc))
		pr_debug("%s: optmem leakage (%d bytes) detected\n", __func__, atomic_read(&sk->sk_omem_alloc));

	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
	}

	/* The peer records: nobody can look at them any more. */
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	put_pid(sk->sk_peer_pid);

	// The namespace is released after the work that may need it, and by the kind of reference that
	// was taken.
	if (likely(sk->sk_net_refcnt))
		put_net(sock_net(sk));
	else
		net_passive_dec(sock_net(sk));
	sk_prot_free(sk->sk_prot_creator, sk);
}

extern "C" {

// Chooses between freeing at once and freeing after a grace period. The delay is needed when
// lookups find the socket under RCU without a reference: they may still be reading the record.
// Membership in a reuseport group forces it, since the group's readers may have just picked this
// socket.
void sk_destruct(struct sock *sk)
{
	bool use_call_rcu = sock_flag(sk, SOCK_RCU_FREE);

	if (rcu_access_pointer(sk->sk_reuseport_cb)) {
		reuseport_detach_sock(sk);
		use_call_rcu = true;
	}
	if (use_call_rcu)
		call_rcu(&sk->sk_rcu, __sk_destruct);
	else
		__sk_destruct(&sk->sk_rcu);
}

} // extern "C"

extern "C" void __sk_free(struct sock *sk)
{
	// Matches the increment made when the full namespace reference was taken. It happens here,
	// before any grace period, so the count falls as soon as the socket is finished.
	if (likely(sk->sk_net_refcnt))
		sock_inuse_add(sock_net(sk), -1);

	// When somebody listens for destroyed TCP or UDP sockets, the broadcast takes the socket over
	// and destroys it after reporting it, so sk_destruct must not be called here as well.
	if (unlikely(sk_is_inet(sk) && sk->sk_type != SOCK_RAW && (sk_is_tcp(sk) || sk_is_udp(sk)) &&
		     sock_diag_has_destroy_listeners(sk)))
		sock_diag_broadcast_destroy(sk);
	else
		sk_destruct(sk);
}

extern "C" {

// With 768 bytes of packets in flight the count is 769; this call brings it to 768 and frees
// nothing. Either way the caller must not touch sk afterwards.
void sk_free(struct sock *sk)
{
	/* The socket's own unit of write memory: whoever takes the count to
	 * zero frees. */
	if (refcount_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}

void sock_put(struct sock *sk)
{
	if (refcount_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}

// A destructor for packets that hold a counted reference on their socket instead of a charge on
// its write memory.
void sock_efree(struct sk_buff *skb) { sock_put(skb->sk); }

// Turns a socket created as a kernel socket into one that keeps its namespace alive. The caller
// must know that the namespace is still live.
void sk_net_refcnt_upgrade(struct sock *sk)
{
	struct net *net = sock_net(sk);

	WARN_ON_ONCE(sk->sk_net_refcnt);
	// The full reference is taken before the passive one is dropped, so the namespace is held
	// throughout. The flag changes last, and from then on the free path releases the full
	// reference and the count.
	get_net(net);
	sock_inuse_add(net, 1);
	net_passive_dec(net);
	sk->sk_net_refcnt = 1;
}

} // extern "C"

static void sk_init_common(struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);
}

extern "C" {

// Copies a socket, usually a listener, into a new one for a connection. On success the clone comes
// back with its spinlock held, and the caller must unlock it; on failure the result is null and
// nothing is left held.
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority)
{
	// Read once, because the parent's protocol may be switched meanwhile, and the allocation, the
	// copy length and sk_prot_creator must all agree on the same one.
	struct proto *prot = READ_ONCE(sk->sk_prot);
	struct sk_filter *filter;
	bool is_charged = true;
	struct sock *newsk;

	newsk = sk_prot_alloc(prot, priority, sk->sk_family);
	if (!newsk)
		goto out;

	/* Everything but the range the head keeps for itself, and the blob. */
	{
		// The copy overwrites sk_security with the parent's pointer. The clone's own blob,
		// attached by sk_prot_alloc, is saved and put back; otherwise both sockets would free the
		// parent's blob and the clone's would leak.
		void *sec = newsk->sk_security;
		memcpy((void *)newsk, (const void *)sk, offsetof(struct sock, sk_dontcopy_begin));
		memcpy((char *)&newsk->sk_dontcopy_end, (const char *)&sk->sk_dontcopy_end,
		       prot->obj_size - offsetof(struct sock, sk_dontcopy_end));
		newsk->sk_security = sec;
	}
	security_sk_clone(sk, newsk);

	newsk->sk_prot_creator = prot;

	// The copy brought over the parent's flag and namespace pointer but no reference, so the clone
	// takes its own of the same kind.
	if (likely(newsk->sk_net_refcnt)) {
		get_net(sock_net(newsk));
		sock_inuse_add(sock_net(newsk), 1);
	} else {
		net_passive_inc(sock_net(newsk));
	}

	/* The clone is not in any hash yet. */
	newsk->sk_node.pprev = nullptr;
	sock_lock_init(newsk);
	// Locked before anyone can find it, so that packets arriving after it is hashed wait until the
	// caller has finished setting it up.
	bh_lock_sock(newsk);
	newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
	newsk->sk_backlog.len = 0;

	// The copied counters describe the parent's packets. The clone's queues are empty, so its
	// counts start from zero, with sk_wmem_alloc at 1 for the socket itself.
	atomic_set(&newsk->sk_rmem_alloc, 0);
	refcount_set(&newsk->sk_wmem_alloc, 1);
	atomic_set(&newsk->sk_omem_alloc, 0);
	sk_init_common(newsk);

	// The copied route pointer carries no reference. Keeping it would release the parent's route a
	// second time.
	newsk->sk_dst_cache = nullptr;
	newsk->sk_dst_pending_confirm = 0;
	newsk->sk_wmem_queued = 0;
	newsk->sk_forward_alloc = 0;
	newsk->sk_reserved_mem = 0;
	atomic_set(&newsk->sk_drops, 0);
	newsk->sk_send_head = nullptr;
	newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
	atomic_set(&newsk->sk_zckey, 0);

	sock_reset_flag(newsk, SOCK_DONE);
	newsk->sk_memcg = nullptr;
	// The group data is copied first and then given its own references, before the first failure
	// exit below, because sk_prot_free drops them on each path.
	newsk->sk_cgrp_data = sk->sk_cgrp_data;
	cgroup_sk_clone(&newsk->sk_cgrp_data);
	rwlock_init(&newsk->sk_callback_lock);

	// The read lock keeps the parent's filter from being freed between reading the pointer and
	// charging the clone for it.
	rcu_read_lock();
	filter = rcu_dereference(sk->sk_filter);
	if (filter != nullptr)
		/* Released through sk_free even when the charge fails. */
		is_charged = sk_filter_charge(newsk, filter);
	RCU_INIT_POINTER(newsk->sk_filter, filter);
	rcu_read_unlock();

	// When the charge failed, the policy copy is not even tried. Both failures free through
	// sk_free, not sock_put: sk_refcnt is not set yet, while sk_wmem_alloc is 1, so a single drop
	// reaches zero.
	if (unlikely(!is_charged || __xfrm_sk_clone_policy(newsk, sk))) {
		/* The filter was not charged: do not uncharge it. */
		if (!is_charged)
			RCU_INIT_POINTER(newsk->sk_filter, nullptr);
		sk_free_unlock_clone(newsk);
		newsk = nullptr;
		goto out;
	}
	RCU_INIT_POINTER(newsk->sk_reuseport_cb, nullptr);

	if (bpf_sk_storage_clone(sk, newsk)) {
		sk_free_unlock_clone(newsk);
		newsk = nullptr;
		goto out;
	}

	/* Data marked not to be inherited stays with the parent. */
	if ((unsigned long)newsk->sk_user_data & SK_USER_DATA_NOCOPY)
		RCU_INIT_POINTER(newsk->sk_user_data, nullptr);

	// Errors and priority belong to the parent. An error left here would be reported on a
	// connection that never had it.
	newsk->sk_err = 0;
	newsk->sk_err_soft = 0;
	newsk->sk_priority = 0;
	newsk->sk_incoming_cpu = raw_smp_processor_id();

	/* Before the clone is seen by others: two references, one for the
	 * caller and one for the hash it goes into. */
	smp_wmb();
	refcount_set(&newsk->sk_refcnt, 2);

	// The clone has no struct socket yet. sock_graft fills in both pointers when the connection is
	// accepted.
	newsk->sk_socket = nullptr;
	sk_tx_queue_clear(newsk);
	RCU_INIT_POINTER(newsk->sk_wq, nullptr);

	if (newsk->sk_prot->sockets_allocated)
		percpu_counter_add_batch(newsk->sk_prot->sockets_allocated, 1, 16);

	// The flags were copied, and __sk_destruct disables timestamps once for a socket that has
	// them, so the clone adds its own enable to keep the global count balanced.
	if (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE))
		if (newsk->sk_family > AF_UNIX)
			net_enable_timestamp();
out:
	return newsk;
}

void sk_free_unlock_clone(struct sock *sk)
{
	/* A destructor must not run on a half-made clone. */
	sk->sk_destruct = nullptr;
	// Unlocked first, because the lock lies inside the record that sk_free may release.
	bh_unlock_sock(sk);
	sk_free(sk);
}

// Cuts the socket off from its struct socket. Callbacks that look at sk_socket or sk_wq under the
// callback lock see either both pointers or neither, and a wakeup cannot reach a struct socket
// that is going away.
void sock_orphan(struct sock *sk)
{
	write_lock_bh(&sk->sk_callback_lock);
	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_socket = nullptr;
	RCU_INIT_POINTER(sk->sk_wq, nullptr);
	write_unlock_bh(&sk->sk_callback_lock);
}

// The counterpart of sock_orphan: joins an accepted socket to the struct socket made for it, which
// must not have one yet. The owner is taken from the new inode, replacing the one copied from the
// listener.
void sock_graft(struct sock *sk, struct socket *parent)
{
	WARN_ON(parent->sk);
	write_lock_bh(&sk->sk_callback_lock);
	rcu_assign_pointer(sk->sk_wq, &parent->wq);
	parent->sk = sk;
	sk->sk_socket = parent;
	sk->sk_uid = SOCK_INODE(parent)->i_uid;
	security_sock_graft(sk, parent);
	write_unlock_bh(&sk->sk_callback_lock);
}

void sk_common_release(struct sock *sk)
{
	// The protocol's own cleanup comes before unhash, so it can still use the socket's place in
	// the tables.
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);

	/* Out of the protocol's tables first, so that nothing new finds it. */
	sk->sk_prot->unhash(sk);

	if (sk->sk_socket)
		sk->sk_socket->sk = nullptr;
	sock_orphan(sk);
	// The pointers are cleared after the policies are dropped, because the record can outlive this
	// call while packets or other references hold it.
	xfrm_policy_delete(rcu_dereference_raw(sk->sk_policy[0]), 3);
	xfrm_policy_delete(rcu_dereference_raw(sk->sk_policy[1]), 4);
	RCU_INIT_POINTER(sk->sk_policy[0], nullptr);
	RCU_INIT_POINTER(sk->sk_policy[1], nullptr);
	// Drops the reference from sock_init_data_uid. It may be the last, so sk must not be used
	// after this.
	sock_put(sk);
}

/* ---- routes ---- */

void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	// Stays 1, meaning no segmentation, unless the device can handle the socket's segmentation
	// type below.
	u32 max_segs = 1;

	rcu_read_lock();
	sk->sk_route_caps = dst->dev->features;
	if (sk_is_tcp(sk))
		sk->sk_route_caps |= NETIF_F_GSO;
	if (sk->sk_route_caps & NETIF_F_GSO)
		sk->sk_route_caps |= NETIF_F_GSO_SOFTWARE;
	if (unlikely(sk->sk_gso_disabled))
		sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
	{
		// Shifts the socket's segmentation type to its place among the feature bits. Each bit it
		// needs must be present; a type of 0 needs none and passes.
		netdev_features_t feature = (netdev_features_t)sk->sk_gso_type << NETIF_F_GSO_SHIFT;

		if ((sk->sk_route_caps & feature) == feature) {
			// A route that adds headers, without an offload that can handle them, cannot take
			// oversized packets, so segmentation is turned off.
			if (dst->header_len && !dst_xfrm_offload_ok(dst)) {
				sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
			} else {
				sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
				/* A socket other than TCP stays below the 64 KiB
				 * datagram limit. */
				unsigned int max_size =
					sk->sk_family == AF_INET6 ? dst->dev->gso_max_size : dst->dev->gso_ipv4_max_size;
				// For a UDP socket on a device that allows 196608 bytes, the limit becomes 65536,
				// and the size stored below is 65536 - 257 = 65279.
				if (!sk_is_tcp(sk))
					max_size = min_t(unsigned int, max_size, 65536);
				sk->sk_gso_max_size = max_size - (257);
				max_segs = max_t(u32, dst->dev->gso_max_segs, 1);
			}
		}
	}
	sk->sk_gso_max_segs = max_segs;
	sk_tx_queue_clear(sk);
	sk->sk_dst_pending_confirm = 0;
	// The socket takes over the caller's reference on dst. The atomic exchange gives the old route
	// to exactly one caller, so it is released once even if another CPU changes the cache at the
	// same moment.
	struct dst_entry *old = (struct dst_entry *)xchg((void **)&sk->sk_dst_cache, (void *)dst);
	dst_release(old);
	rcu_read_unlock();
}

// For callers that own the socket: the cache is read and cleared with plain accesses. The returned
// route has no extra reference and stays valid only while the cache holds it. An obsolete route
// that its check rejects is dropped, and null tells the caller to look up a new one.
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = rcu_dereference_raw(sk->sk_dst_cache);

	if (dst && dst->obsolete && dst->ops->check(dst, cookie) == nullptr) {
		sk_tx_queue_clear(sk);
		sk->sk_dst_pending_confirm = 0;
		RCU_INIT_POINTER(sk->sk_dst_cache, nullptr);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

// For callers that do not own the socket. It works on a reference of its own, which the caller
// must release when a route is returned.
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = sk_dst_get(sk);

	if (dst && dst->obsolete && dst->ops->check(dst, cookie) == nullptr) {
		struct dst_entry *old = (struct dst_entry *)xchg((void **)&sk->sk_dst_cache, (void *)nullptr);

		// Two releases for two references: the one the cache held and the one sk_dst_get took. If
		// another CPU replaced the route meanwhile, old is that newer route, and the next lookup
		// fills the cache again.
		dst_release(old);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

bool sk_mc_loop(const struct sock *sk)
{
	/* Packets without a socket loop back. */
	if (!sk)
		return true;
	if (sk->sk_family == AF_INET)
		return inet_test_bit(INET_FLAGS_MC_LOOP, sk);
	if (sk->sk_family == AF_INET6)
		return inet_test_bit(INET_FLAGS_MC6_LOOP, sk);
	return true;
}

/* ---- timers ---- */

void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
	/* An armed timer holds one socket reference, taken before arming: a
	 * timer due at once may run, and put it, before mod_timer returns. */
	sock_hold(sk);
	// A nonzero result means the timer was already pending and already held a reference, so the
	// one just taken is surplus. The caller has its own reference, so this drop cannot be the
	// last.
	if (mod_timer(timer, expires))
		__sock_put(sk);
}

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
	// Only a timer that was still pending gives its reference back here. If the handler has
	// already started, it drops the reference itself.
	if (timer_delete(timer))
		__sock_put(sk);
}

void sk_stop_timer_sync(struct sock *sk, struct timer_list *timer)
{
	// Also waits for a running handler to finish, so the caller must not hold a lock that the
	// handler takes.
	if (timer_delete_sync(timer))
		__sock_put(sk);
}

/* ---- small helpers ---- */

void sk_send_sigurg(struct sock *sk)
{
	if (sk->sk_socket && sk->sk_socket->file)
		if (send_sigurg(sk->sk_socket->file))
			sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}

void __receive_sock(struct file *file)
{
	/* Until control groups classify sockets: there is no priority index
	 * or class id to re-record for the receiving task. */
}

void sk_error_report(struct sock *sk)
{
	sk->sk_error_report(sk);
	switch (sk->sk_family) {
	case AF_INET:
	case AF_INET6:
		trace_inet_sk_error_report(sk);
		break;
	default:
		break;
	}
}

// Ends a busy loop when data has arrived, when polling is off for this socket, or when its time is
// used up.
bool sk_busy_loop_end(void *p, unsigned long start_time)
{
	struct sock *sk = (struct sock *)p;

	if (!skb_queue_empty_lockless(&sk->sk_receive_queue))
		return true;
	unsigned long bp_usec = READ_ONCE(sk->sk_ll_usec);
	if (!bp_usec)
		return true;
	// Shifting nanoseconds by 10 divides by 1024, a cheap near-microsecond; start_time must be in
	// the same unit. The signed difference survives wraparound. With start 1000 and a budget of
	// 50, 1050 goes on and 1051 ends the loop.
	unsigned long now = (unsigned long)(ktime_get_ns() >> 10);
	return (long)(now - (start_time + bp_usec)) > 0;
}

// The callback lock keeps sock_orphan from detaching the struct socket between the test and the
// read. An orphaned socket reports the global root user.
kuid_t sock_i_uid(struct sock *sk)
{
	kuid_t uid;

	read_lock_bh(&sk->sk_callback_lock);
	uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
	read_unlock_bh(&sk->sk_callback_lock);
	return uid;
}

// Takes the lock without disabling bottom halves, so the caller must have done that; sock_i_ino
// does it for other callers. An orphaned socket gives 0.
unsigned long __sock_i_ino(struct sock *sk)
{
	unsigned long ino;

	read_lock(&sk->sk_callback_lock);
	ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
	read_unlock(&sk->sk_callback_lock);
	return ino;
}

unsigned long sock_i_ino(struct sock *sk)
{
	unsigned long ino;

	local_bh_disable();
	ino = __sock_i_ino(sk);
	local_bh_enable();
	return ino;
}

int sk_set_peek_off(struct sock *sk, int val)
{
	WRITE_ONCE(sk->sk_peek_off, val);
	return 0;
}

// Picks a new random transmit hash, so that later packets may take another path. It does so only
// for a socket that already has a hash and has rehashing set to 1.
bool sk_txhash_repath(struct sock *sk)
{
	if (!sk->sk_txhash || READ_ONCE(sk->sk_txrehash) != 1)
		return false;
	/* 0 means no hash at all. */
	WRITE_ONCE(sk->sk_txhash, get_random_u32() ?: 1);
	return true;
}

int sock_bind_add(struct sock *sk, struct sockaddr *addr, int addr_len)
{
	if (!sk->sk_prot->bind_add)
		return -EOPNOTSUPP;
	return sk->sk_prot->bind_add(sk, addr, addr_len);
}

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;

	// Read once, since the socket's protocol may be replaced while the call is made.
	return READ_ONCE(sk->sk_prot)->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;

	return READ_ONCE(sk->sk_prot)->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	int err;

	err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
	// addr_len stays 0 when the protocol wrote no address. On an error msg_namelen is left as it
	// was.
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

/* ---- default operations ---- */

int sock_no_bind(struct socket *sock, struct sockaddr *saddr, int len) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *sock, struct sockaddr *saddr, int len, int flags) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *sock1, struct socket *sock2) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *sock, struct socket *newsock, struct proto_accept_arg *arg)
{
	return -EOPNOTSUPP;
}
int sock_no_getname(struct socket *sock, struct sockaddr *saddr, int peer) { return -EOPNOTSUPP; }
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *sock, int backlog) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *sock, int how) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct socket *sock, struct msghdr *m, size_t len) { return -EOPNOTSUPP; }
int sock_no_sendmsg_locked(struct sock *sk, struct msghdr *m, size_t len) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct socket *sock, struct msghdr *m, size_t len, int flags) { return -EOPNOTSUPP; }
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma) { return -ENODEV; }

} // extern "C"

/* ---- protocol registration ---- */

static int assign_proto_idx(struct proto *prot)
{
	// The search returns PROTO_INUSE_NR when each bit is taken. That value stays in inuse_idx, and
	// release_proto_idx knows by it that there is no bit to clear. The caller holds
	// proto_list_mutex, so two protocols cannot choose the same bit.
	prot->inuse_idx = find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
	if (unlikely(prot->inuse_idx == PROTO_INUSE_NR)) {
		pr_err("PROTO_INUSE_NR exhausted\n");
		return -ENOSPC;
	}
	set_bit(prot->inuse_idx, proto_inuse_idx);
	return 0;
}

static void release_proto_idx(struct proto *prot)
{
	if (prot->inuse_idx != PROTO_INUSE_NR)
		clear_bit(prot->inuse_idx, proto_inuse_idx);
}

// Also serves a setup that stopped halfway, with a name but no cache. The pointers are cleared so
// that a second cleanup or a later registration finds nothing stale.
static void tw_prot_cleanup(struct timewait_sock_ops *twsk_prot)
{
	if (!twsk_prot)
		return;
	kfree(twsk_prot->twsk_slab_name);
	twsk_prot->twsk_slab_name = nullptr;
	kmem_cache_destroy(twsk_prot->twsk_slab);
	twsk_prot->twsk_slab = nullptr;
}

static int tw_prot_init(const struct proto *prot)
{
	struct timewait_sock_ops *twsk_prot = prot->twsk_prot;

	if (!twsk_prot)
		return 0;
	// The name is built per protocol, such as "tw_sock_TCP", and kept with the operations, because
	// tw_prot_cleanup has to free it.
	twsk_prot->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
	if (!twsk_prot->twsk_slab_name)
		return -ENOMEM;
	twsk_prot->twsk_slab = kmem_cache_create(twsk_prot->twsk_slab_name, twsk_prot->twsk_obj_size, 0,
						 SLAB_ACCOUNT | prot->slab_flags, nullptr);
	if (!twsk_prot->twsk_slab) {
		pr_crit("%s: Can't create timewait sock SLAB cache!\n", prot->name);
		return -ENOMEM;
	}
	return 0;
}

static void req_prot_cleanup(struct request_sock_ops *rsk_prot)
{
	if (!rsk_prot)
		return;
	kfree(rsk_prot->slab_name);
	rsk_prot->slab_name = nullptr;
	kmem_cache_destroy(rsk_prot->slab);
	rsk_prot->slab = nullptr;
}

// Works like tw_prot_init for the records of connections not yet accepted. On failure it leaves
// what it made to req_prot_cleanup, which proto_register calls.
static int req_prot_init(const struct proto *prot)
{
	struct request_sock_ops *rsk_prot = prot->rsk_prot;

	if (!rsk_prot)
		return 0;
	rsk_prot->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
	if (!rsk_prot->slab_name)
		return -ENOMEM;
	rsk_prot->slab = kmem_cache_create(rsk_prot->slab_name, rsk_prot->obj_size, 0, SLAB_ACCOUNT | prot->slab_flags,
					   nullptr);
	if (!rsk_prot->slab) {
		pr_crit("%s: Can't create request sock SLAB cache!\n", prot->name);
		return -ENOMEM;
	}
	return 0;
}

extern "C" {

// Creates the caches first and enters the protocol in the list last, so a reader of the list sees
// only complete entries. A protocol that counts its memory must also supply its limits and per-CPU
// counters; without them it is refused with -EINVAL.
int proto_register(struct proto *prot, int alloc_slab)
{
	int ret = -ENOBUFS;

	if (prot->memory_allocated && !prot->sysctl_mem) {
		pr_err("%s: missing sysctl_mem\n", prot->name);
		return -EINVAL;
	}
	if (prot->memory_allocated && !prot->per_cpu_fw_alloc) {
		pr_err("%s: missing per_cpu_fw_alloc\n", prot->name);
		return -EINVAL;
	}
	if (alloc_slab) {
		// Only the window given by useroffset and usersize may be copied to or from user space;
		// hardened copy checks reject the rest of the record.
		prot->slab = kmem_cache_create_usercopy(prot->name, prot->obj_size, 0,
							SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT | prot->slab_flags,
							prot->useroffset, prot->usersize, nullptr);
		if (prot->slab == nullptr) {
			pr_crit("%s: Can't create sock SLAB cache!\n", prot->name);
			goto out;
		}
		if (req_prot_init(prot))
			goto out_free_request_sock_slab;
		if (tw_prot_init(prot))
			goto out_free_timewait_sock_slab;
	}

	mutex_lock(&proto_list_mutex);
	ret = assign_proto_idx(prot);
	if (ret) {
		mutex_unlock(&proto_list_mutex);
		goto out_free_timewait_sock_slab;
	}
	list_add(&prot->node, &proto_list);
	mutex_unlock(&proto_list_mutex);
	return ret;

// The labels fall through, so a later failure undoes more. Without alloc_slab nothing was created
// here, and the caches are left alone.
out_free_timewait_sock_slab:
	if (alloc_slab)
		tw_prot_cleanup(prot->twsk_prot);
out_free_request_sock_slab:
	if (alloc_slab) {
		req_prot_cleanup(prot->rsk_prot);
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
out:
	// A full index table keeps its own code, -ENOSPC; cache failures come out as -ENOBUFS, the
	// value ret started with.
	return ret == -ENOSPC ? ret : (ret ? -ENOBUFS : 0);
}

void proto_unregister(struct proto *prot)
{
	// Leaves the list before the caches go, so /proc cannot show a protocol that is half torn
	// down. No socket of this protocol may remain, since its cache is destroyed next.
	mutex_lock(&proto_list_mutex);
	release_proto_idx(prot);
	list_del(&prot->node);
	mutex_unlock(&proto_list_mutex);

	kmem_cache_destroy(prot->slab);
	prot->slab = nullptr;
	req_prot_cleanup(prot->rsk_prot);
	tw_prot_cleanup(prot->twsk_prot);
}

int sock_load_diag_module(int family, int protocol)
{
	if (!protocol) {
		if (!sock_is_registered(family))
			return -ENOENT;
		// Asks for a module by alias. Family 2 with protocol 6 below gives
		// "net-pf-16-proto-4-type-2-6"; without a protocol the last part is left out.
		return request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, 4, family);
	}
	/* An IPv4 protocol without a receive handler has no diagnostics to
	 * load; the raw protocol number stands for every raw socket. */
	if (family == AF_INET && protocol != IPPROTO_RAW && protocol < MAX_INET_PROTOS &&
	    !rcu_access_pointer(inet_protos[protocol]))
		return -ENOENT;
	return request_module("net-pf-%d-proto-%d-type-%d-%d", PF_NETLINK, 4, family, protocol);
}

} // extern "C"

/* ---- /proc/net/protocols ---- */

static void *proto_seq_start(struct seq_file *seq, loff_t *pos)
{
	// The mutex is held from start to stop, so no protocol can come or go while a batch is
	// printed. Position 0 returns the list head itself, which proto_seq_show takes as the sign to
	// print the column titles.
	mutex_lock(&proto_list_mutex);
	return seq_list_start_head(&proto_list, *pos);
}

static void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos) { return seq_list_next(v, &proto_list, pos); }

static void proto_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&proto_list_mutex); }

static char proto_method_implemented(const void *method) { return method == nullptr ? 'n' : 'y'; }

static long sock_prot_memory_allocated(struct proto *proto)
{
	// -1 means the protocol keeps no memory count. A negative reading of a real count becomes 0,
	// so the two cannot be confused.
	if (!proto->memory_allocated)
		return -1L;
	long val = atomic_long_read(proto->memory_allocated);
	return val >= 0 ? val : 0;
}

static const char *sock_prot_memory_pressure(struct proto *proto)
{
	// "NI" marks a protocol without a pressure flag, as opposed to one whose flag is currently
	// off.
	return proto->memory_pressure != nullptr ? (READ_ONCE(*proto->memory_pressure) ? "yes" : "no") : "NI";
}

static void proto_seq_printf(struct seq_file *seq, struct proto *proto)
{
	// The 18 y/n columns follow the order of the two-letter titles in proto_seq_show, from "cl"
	// for close to "em" for enter_memory_pressure. Adding or moving one means changing the format,
	// the arguments and the titles together.
	seq_printf(seq,
		   "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
		   "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
		   proto->name, proto->obj_size, sock_prot_inuse_get(seq_file_net(seq), proto),
		   sock_prot_memory_allocated(proto), sock_prot_memory_pressure(proto), proto->max_header,
		   proto->slab == nullptr ? "no" : "yes", "kernel",
		   proto_method_implemented((void *)proto->close), proto_method_implemented((void *)proto->connect),
		   proto_method_implemented((void *)proto->disconnect), proto_method_implemented((void *)proto->accept),
		   proto_method_implemented((void *)proto->ioctl), proto_method_implemented((void *)proto->init),
		   proto_method_implemented((void *)proto->destroy), proto_method_implemented((void *)proto->shutdown),
		   proto_method_implemented((void *)proto->setsockopt),
		   proto_method_implemented((void *)proto->getsockopt), proto_method_implemented((void *)proto->sendmsg),
		   proto_method_implemented((void *)proto->recvmsg), proto_method_implemented((void *)proto->bind),
		   proto_method_implemented((void *)proto->backlog_rcv), proto_method_implemented((void *)proto->hash),
		   proto_method_implemented((void *)proto->unhash), proto_method_implemented((void *)proto->get_port),
		   proto_method_implemented((void *)proto->enter_memory_pressure));
}

static int proto_seq_show(struct seq_file *seq, void *v)
{
	// The head is not inside a struct proto, so it must be caught before list_entry turns the link
	// into its protocol.
	if (v == &proto_list)
		seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
			   "press", "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re bi br ha uh gp em\n");
	else
		proto_seq_printf(seq, list_entry((struct list_head *)v, struct proto, node));
	return 0;
}

static const struct seq_operations proto_seq_ops = {
	.start = proto_seq_start,
	.stop = proto_seq_stop,
	.next = proto_seq_next,
	.show = proto_seq_show,
};

static int proto_init_net(struct net *net)
{
	if (!proc_create_net("protocols", 0444, net->proc_net, &proto_seq_ops, sizeof(struct seq_net_private)))
		return -ENOMEM;
	return 0;
}

static void proto_exit_net(struct net *net) { remove_proc_entry("protocols", net->proc_net); }

static struct pernet_operations proto_net_ops = {
	.init = proto_init_net,
	.exit = proto_exit_net,
};

static int proto_init(void) { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_init);

static int sock_inuse_init_net(struct net *net)
{
	/* init_net's counters are static; other namespaces get their own. */
	if (net != &init_net) {
		net->core.prot_inuse = alloc_percpu(struct prot_inuse);
		if (net->core.prot_inuse == nullptr)
			return -ENOMEM;
	}
	return 0;
}

static void sock_inuse_exit_net(struct net *net)
{
	if (net != &init_net)
		free_percpu(net->core.prot_inuse);
}

static struct pernet_operations net_inuse_ops = {
	.init = sock_inuse_init_net,
	.exit = sock_inuse_exit_net,
};

static int net_inuse_init(void)
{
	// Sockets cannot be counted without these counters, so a failure this early stops the boot.
	if (register_pernet_subsys(&net_inuse_ops))
		panic("Cannot initialize net inuse counters");
	return 0;
}
// Core initcalls run before subsystem ones, so the counters are registered ahead of proto_net_ops.
// A new namespace therefore gets its counters before its protocols file, which reads them, and
// loses them after it.
core_initcall(net_inuse_init);

/* The field groups of struct sock lie in the order the hot paths touch
 * them; the compiler checks it here. */
static int sock_struct_check(void)
{
	static_assert(offsetof(struct sock, sk_drops) < offsetof(struct sock, sk_rx_dst));
	static_assert(offsetof(struct sock, sk_rx_dst) < offsetof(struct sock, sk_err));
	static_assert(offsetof(struct sock, sk_err) < offsetof(struct sock, sk_lock));
	static_assert(offsetof(struct sock, sk_lock) < offsetof(struct sock, sk_write_pending));
	static_assert(offsetof(struct sock, sk_write_pending) < offsetof(struct sock, sk_max_pacing_rate));
	return 0;
}
// The function does nothing at run time; registering it gives it a user, so the compiler does not
// warn that it is unused.
core_initcall(sock_struct_check);

/* Netlink sockets: the protocol table, binding and port ids, group
 * membership, unicast and broadcast delivery, kernel sockets and their
 * request loop, acknowledgements with extended reports, and dumps that
 * resume from recvmsg. */
#include <korvu/bitops.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/filter.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/spinlock.h>
#include <korvu/uaccess.h>
#include <korvu/wait.h>
#include <korvu/genetlink.h>
#include <korvu/jhash.h>
#include <korvu/module.h>
#include <korvu/netdevice.h>
#include <korvu/nospec.h>
#include <korvu/notifier.h>
#include <korvu/proc_fs.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/rhashtable.h>
#include <korvu/rtnetlink.h>
#include <korvu/rwlock.h>
#include <korvu/scm.h>
#include <korvu/seq_file.h>
#include <korvu/user_namespace.h>
#include <korvu/vmalloc.h>
#include <korvu/security.h>
#include <trace/events/netlink.h>
#include <uapi/korvu/if_arp.h>

namespace {

/* Option bits of a socket. */
enum : unsigned long {
	// These bits are tested by name in some places and by number through test_bit and set_bit in
	// others, so a value and its literals must change together: test_bit(3, &nlk->flags) reads
	// NETLINK_F_RECV_NO_ENOBUFS, 1UL << 3.
	NETLINK_F_KERNEL_SOCKET = 1UL << 0,
	NETLINK_F_RECV_PKTINFO = 1UL << 1,
	NETLINK_F_BROADCAST_SEND_ERROR = 1UL << 2,
	NETLINK_F_RECV_NO_ENOBUFS = 1UL << 3,
	NETLINK_F_LISTEN_ALL_NSID = 1UL << 4,
	NETLINK_F_CAP_ACK = 1UL << 5,
	NETLINK_F_EXT_ACK = 1UL << 6,
	NETLINK_F_STRICT_CHK = 1UL << 7,
};

/* Bit of netlink_sock::state. */
constexpr unsigned int NETLINK_S_CONGESTED = 0;

/* What a socket is hashed by; zero-filled so the padding compares equal. */
struct netlink_compare_arg {
	struct net *net;
	u32 portid;
};
// Stops right after portid, so tail padding is not part of the key: with 8-byte pointers 8 + 4 =
// 12 bytes. The length must stay a multiple of four because it is hashed in u32 words.
constexpr u16 netlink_compare_arg_len = offsetof(struct netlink_compare_arg, portid) + sizeof(u32);

struct netlink_sock {
	// Must stay the first member, because nlk_sk casts a struct sock pointer straight to
	// netlink_sock.
	struct sock sk;
	unsigned long flags;
	// The socket's own address, stored by netlink_insert under the socket lock and settled once
	// bound is set. Kernel sockets use 0.
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	// Number of bits set in groups. The socket is linked into the protocol's mc_list while this is
	// nonzero, which netlink_update_subscriptions takes care of.
	u32 subscriptions;
	// Size of groups in bits, zero until netlink_realloc_groups runs. It can lag behind the
	// table's group count, so a group number is checked against this value before its bit is
	// tested.
	u32 ngroups;
	unsigned long *groups;
	unsigned long state;
	// Largest read size offered to recvmsg so far, capped at 32448; netlink_dump tries to build
	// parts of this size.
	size_t max_recvmsg_len;
	// Senders that found no room sleep here in netlink_attachskb until the reader drains the
	// queue, the socket stops reporting ENOBUFS, or it is released.
	wait_queue_head_t wait;
	bool bound;
	bool cb_running;
	// State of the running dump: a positive value means the dump callback is to be called again,
	// zero or a negative error is the final result that goes into NLMSG_DONE.
	int dump_done_errno;
	struct netlink_callback cb;
	// Guards cb, cb_running and dump_done_errno. recvmsg reads cb_running without it as a hint,
	// and netlink_dump tests it again under the mutex.
	struct mutex nl_cb_mutex;
	// Input function of a kernel socket. When it is null, netlink_unicast_kernel refuses the
	// message with -ECONNREFUSED.
	void (*netlink_rcv)(struct sk_buff *skb);
	int (*netlink_bind)(struct net *net, int group);
	void (*netlink_unbind)(struct net *net, int group);
	void (*netlink_release)(struct sock *sk, unsigned long *groups);
	struct module *module;
	struct rhash_head node;
	struct rcu_head rcu;
	/* The hash key, kept beside the link since the table compares keys
	 * stored in the entry. */
	struct netlink_compare_arg key;
	/* Membership of the protocol's multicast list. */
	struct list_head mc_node;
};

/* Groups with at least one subscriber in any namespace; replaced whole
 * and freed after a grace period so has_listeners needs no lock. */
struct listeners {
	struct rcu_head rcu;
	// Group n is bit n - 1, the same numbering as in netlink_sock::groups.
	unsigned long masks[];
};

// One entry per protocol, indexed by sk_protocol and shared by the namespaces. The first kernel
// socket of a protocol fills in callbacks, module and flags, registered counts the kernel sockets,
// and the entry is emptied when that count returns to zero.
struct netlink_table {
	struct rhashtable hash;
	struct list_head mc_list;
	struct listeners __rcu *listeners;
	unsigned int flags;
	unsigned int groups;
	struct mutex *cb_mutex;
	struct module *module;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	void (*release)(struct sock *sk, unsigned long *groups);
	int registered;
};

inline struct netlink_sock *nlk_sk(const struct sock *sk) { return (struct netlink_sock *)sk; }

/*
 * Locking:
 *  - each protocol's hash table has its own lock; lookups run under RCU
 *    and take a socket reference, and a socket is freed only after a
 *    grace period that follows its removal;
 *  - nl_table_lock (a reader-writer lock, interrupts off) guards the
 *    multicast lists, group bitmaps, listener records and registrations.
 *    Writers take it through netlink_table_grab, which
 *    also waits until no table user (nl_table_users) walks a multicast
 *    list without the lock, as broadcasts do.
 */
struct netlink_table *nl_table;
DEFINE_RWLOCK(nl_table_lock);
atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
BLOCKING_NOTIFIER_HEAD(netlink_chain);

// The key length is fixed, so len is not used. jhash2 wants a count of u32 words: 12 bytes / 4 = 3
// with 8-byte pointers.
u32 netlink_hash(const void *data, u32 len, u32 seed)
{
	return jhash2((const u32 *)data, netlink_compare_arg_len / sizeof(u32), seed);
}

// A lookup compares key_len bytes at key_offset inside the entry with its argument, so a socket's
// key has to be filled in before insertion and left alone while the socket is hashed.
const struct rhashtable_params netlink_rhashtable_params = {
	.nelem_hint = 0,
	.key_len = netlink_compare_arg_len,
	.key_offset = offsetof(struct netlink_sock, key),
	.head_offset = offsetof(struct netlink_sock, node),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = true,
	.hashfn = netlink_hash,
};

// Rounds up to whole 64-bit words, so that bitmaps can be walked by unsigned long: 32 and 64
// groups both take 8 bytes, 65 groups take 16.
inline size_t nl_bitmap_bytes(unsigned int bits) { return (bits + 63) / 64 * sizeof(u64); }

bool netlink_is_kernel(const struct sock *sk) { return test_bit(0, &nlk_sk(sk)->flags); }

void netlink_compare_arg_init(struct netlink_compare_arg *arg, struct net *net, u32 portid)
{
	memset(arg, 0, sizeof(*arg));
	arg->net = net;
	arg->portid = portid;
}

/* Caller holds rcu_read_lock; no reference is taken. */
struct sock *__netlink_lookup(struct netlink_table *table, u32 portid, struct net *net)
{
	struct netlink_compare_arg arg;
	netlink_compare_arg_init(&arg, net, portid);
	auto *nlk = (struct netlink_sock *)rhashtable_lookup_fast(&table->hash, &arg, netlink_rhashtable_params);
	return nlk ? &nlk->sk : nullptr;
}

// Returns the socket with a reference that the caller drops with sock_put, or null. The protocol
// indexes nl_table unchecked and must be below MAX_LINKS.
struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
	rcu_read_lock();
	struct sock *sk = __netlink_lookup(&nl_table[protocol], portid, net);
	// RCU keeps the memory in place, but the last reference may already be gone. Such a socket
	// must not be revived, so it counts as not found.
	if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
		sk = nullptr;
	rcu_read_unlock();
	return sk;
}

} // namespace

extern "C" {

// May sleep while waiting, but returns with interrupts off: code between grab and ungrab must not
// sleep, which is why allocations made there use GFP_ATOMIC.
void netlink_table_grab(void)
{
	might_sleep();
	write_lock_irq(&nl_table_lock);
	if (atomic_read(&nl_table_users)) {
		DECLARE_WAITQUEUE(wait, current);
		add_wait_queue_exclusive(&nl_table_wait, &wait);
		for (;;) {
			// The state is set before the count is read. A wake-up that arrives between the test
			// and schedule then makes the task runnable again instead of being lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (atomic_read(&nl_table_users) == 0)
				break;
			// The lock is let go while sleeping, since schedule must not run with interrupts off.
			// The count is read again under the write lock, which keeps new users from entering.
			write_unlock_irq(&nl_table_lock);
			schedule();
			write_lock_irq(&nl_table_lock);
		}
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nl_table_wait, &wait);
	}
}

void netlink_table_ungrab(void)
{
	write_unlock_irq(&nl_table_lock);
	// Writers wait exclusively, so one wake-up reaches one of them. Waking here gives the next
	// waiting writer its turn.
	wake_up(&nl_table_wait);
}

} // extern "C"

namespace {

/* Makes the caller a table user: writers wait until it leaves. */
void netlink_lock_table(void)
{
	unsigned long flags;
	// The read lock is held just for the increment. It cannot be had while a writer owns the
	// table, and once counted, the user may go on without the lock and may sleep.
	read_lock_irqsave(&nl_table_lock, flags);
	atomic_inc(&nl_table_users);
	read_unlock_irqrestore(&nl_table_lock, flags);
}

void netlink_unlock_table(void)
{
	// Leaving needs no lock; the last user out wakes a writer waiting in netlink_table_grab.
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

/* Exclusive access for one scope. */
struct TableGrab {
	TableGrab() { netlink_table_grab(); }
	~TableGrab() { netlink_table_ungrab(); }
	TableGrab(const TableGrab &) = delete;
	TableGrab &operator=(const TableGrab &) = delete;
};

/* Publishes a port id; a socket gets one only once. */
int netlink_insert(struct sock *sk, u32 portid)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	int err;

	// The socket lock joins the test of bound and the publishing of the port into one step, so two
	// threads binding the same socket cannot both insert it.
	lock_sock(sk);
	// The answer for a socket that is already bound: success if it asks for the port it has,
	// -EBUSY for a different one.
	err = nlk->portid == portid ? 0 : -EBUSY;
	if (nlk->bound)
		goto err;

	nlk->portid = portid;
	netlink_compare_arg_init(&nlk->key, sock_net(sk), portid);
	// This reference belongs to the hash table. netlink_remove drops it, or the failure path below
	// when the insert does not succeed.
	sock_hold(sk);
	err = rhashtable_lookup_insert_fast(&table->hash, &nlk->node, netlink_rhashtable_params);
	// A port taken in this namespace becomes -EADDRINUSE, on which netlink_autobind tries again.
	// The table's own -EBUSY is renamed so that it is not mistaken for the "already bound" answer
	// above.
	if (unlikely(err)) {
		if (err == -EEXIST)
			err = -EADDRINUSE;
		else if (err == -EBUSY)
			err = -EOVERFLOW;
		memset(&nlk->key, 0, sizeof(nlk->key));
		sock_put(sk);
		goto err;
	}
	/* Lock-free readers that see bound also find the socket hashed. */
	smp_wmb();
	// Port 0 is that of kernel sockets, so bound stays false for them.
	WRITE_ONCE(nlk->bound, portid != 0);
err:
	release_sock(sk);
	return err;
}

void netlink_remove(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	// Removal fails for a socket that was never hashed, such as one closed before it was bound,
	// and then there is no table reference to drop. __sock_put does not free, so the caller must
	// still hold a reference of its own, as the warning checks.
	if (!rhashtable_remove_fast(&table->hash, &nlk->node, netlink_rhashtable_params)) {
		WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
		__sock_put(sk);
	}
}

/* The task's process id first, then negative ids counting down from a
 * random start. */
int netlink_autobind(struct socket *sock)
{
	// Next negative id to try, shared by the protocols and updated without a lock. If two threads
	// pick the same id, netlink_insert settles it with -EADDRINUSE. The initial -4096 means that
	// no random start has been drawn yet.
	static s32 rover = -4096;
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	s32 portid = task_tgid_vnr(current);
	bool ok;
	int err;

retry:
	cond_resched();
	rcu_read_lock();
	ok = !__netlink_lookup(table, portid, net);
	rcu_read_unlock();
	if (!ok) {
		/* Bind collision: search the negative ids. */
		if (rover == -4096)
			rover = S32_MIN + get_random_u32_below(-4096 - S32_MIN);
		else if (rover >= -4096)
			rover = -4097;
		// The random start lies between S32_MIN and -4097, because the offset stays below -4096 -
		// S32_MIN. A start of -5000 tries -5000, then -5001 and so on; as u32 port ids these are
		// large numbers, apart from process ids.
		portid = rover--;
		goto retry;
	}

	err = netlink_insert(sk, portid);
	// Another socket took the id after the lookup above. The same id is looked up again, now
	// collides, and the search moves on to a negative one.
	if (err == -EADDRINUSE)
		goto retry;
	/* Another thread bound this socket meanwhile. */
	if (err == -EBUSY)
		err = 0;
	return err;
}

/* ---- groups ---- */

/* Caller has the table grabbed. */
void netlink_update_listeners(struct sock *sk)
{
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	struct listeners *listeners = rcu_dereference_protected(tbl->listeners, 1);
	if (!listeners)
		return;
	// Builds each word anew as the OR of the members' bitmaps, which also clears groups whose last
	// subscriber has left. Members with a shorter bitmap add nothing to the higher words.
	for (unsigned int i = 0; i < nl_bitmap_bytes(tbl->groups) / sizeof(unsigned long); i++) {
		unsigned long mask = 0;
		struct netlink_sock *nlk;
		list_for_each_entry(nlk, &tbl->mc_list, mc_node)
			if (i < nl_bitmap_bytes(nlk->ngroups) / sizeof(unsigned long))
				mask |= nlk->groups[i];
		listeners->masks[i] = mask;
	}
}

/* Caller has the table grabbed. */
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (nlk->subscriptions && !subscriptions)
		list_del_init(&nlk->mc_node);
	else if (!nlk->subscriptions && subscriptions)
		list_add(&nlk->mc_node, &nl_table[sk->sk_protocol].mc_list);
	nlk->subscriptions = subscriptions;
}

/* Caller has the table grabbed. */
void netlink_update_socket_mc(struct netlink_sock *nlk, unsigned int group, int is_new)
{
	// Groups count from 1, so group 1 is bit 0. Taking the old bit off before adding the new one
	// keeps the count right on repeats: joining a group twice gives 1 - 1 + 1 = 1. is_new must be
	// 0 or 1, and the group must lie within ngroups.
	int old = test_bit(group - 1, nlk->groups);
	int subscriptions = nlk->subscriptions - old + is_new;
	if (is_new)
		__set_bit(group - 1, nlk->groups);
	else
		__clear_bit(group - 1, nlk->groups);
	netlink_update_subscriptions(&nlk->sk, subscriptions);
	netlink_update_listeners(&nlk->sk);
}

// Grows the socket's bitmap to the protocol's present group count and never shrinks it. Gives
// -ENOENT when the protocol has no registration left.
int netlink_realloc_groups(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	TableGrab g;
	unsigned int groups = nl_table[sk->sk_protocol].groups;
	if (!nl_table[sk->sk_protocol].registered)
		return -ENOENT;
	if (nlk->ngroups >= groups)
		return 0;
	auto *n = (unsigned long *)krealloc(nlk->groups, nl_bitmap_bytes(groups), GFP_ATOMIC);
	if (!n)
		return -ENOMEM;
	// krealloc leaves the added bytes undefined, and a stray bit would be a membership nobody
	// asked for. Growing from 32 to 100 groups goes from 8 to 16 bytes and clears the last 8.
	memset((char *)n + nl_bitmap_bytes(nlk->ngroups), 0, nl_bitmap_bytes(groups) - nl_bitmap_bytes(nlk->ngroups));
	nlk->groups = n;
	nlk->ngroups = groups;
	return 0;
}

// Allows the operation if the protocol opened it to unprivileged sockets through its flags, or if
// the caller has CAP_NET_ADMIN in the user namespace that owns the socket's network namespace.
bool netlink_allowed(const struct socket *sock, unsigned int flag)
{
	return (nl_table[sock->sk->sk_protocol].flags & flag) ||
	       ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

// group is a bit index and is itself left out: when the bind callback fails at bit 2 of mask 0x5,
// bit 0 is undone by unbinding group 1, and the group that failed is not touched.
void netlink_undo_bind(int group, long unsigned int groups, struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (!nlk->netlink_unbind)
		return;
	for (int undo = 0; undo < group; undo++)
		if (test_bit(undo, &groups))
			nlk->netlink_unbind(sock_net(sk), undo + 1);
}

// Runs when the last reference goes. By then deferred_put_nlk_sk has freed the group bitmap and
// cleared the pointer, which the last check relies on.
void netlink_sock_destruct(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
	WARN_ON(refcount_read(&sk->sk_wmem_alloc) > 1);
	WARN_ON(nlk->groups);
}

// Last step of a release, run after a grace period so that lookups still looking at the socket
// under RCU have ended. It drops the reference the socket was created with.
void deferred_put_nlk_sk(struct rcu_head *head)
{
	struct netlink_sock *nlk = container_of(head, struct netlink_sock, rcu);
	struct sock *sk = &nlk->sk;
	kfree(nlk->groups);
	nlk->groups = nullptr;
	sock_put(sk);
}

struct proto netlink_proto = {
	.obj_size = sizeof(struct netlink_sock),
	.owner = nullptr,
	.name = "NETLINK",
};

extern const struct proto_ops netlink_ops;

// Common part of user and kernel socket creation. It neither checks the protocol nor takes a
// module reference; both are left to the callers.
int __netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	sock->ops = &netlink_ops;
	struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	struct netlink_sock *nlk = nlk_sk(sk);
	mutex_init(&nlk->nl_cb_mutex);
	init_waitqueue_head(&nlk->wait);
	INIT_LIST_HEAD(&nlk->mc_node);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = protocol;
	return 0;
}

int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;
	// Keeps the index within the table under speculative execution too, since protocol comes from
	// user space and is used on nl_table below.
	protocol = array_index_nospec(protocol, MAX_LINKS);

	netlink_lock_table();
	if (!nl_table[protocol].registered) {
		// The table must be left while the module loads: registering a protocol grabs the table,
		// and the grab would wait for this user for ever. Whether the load helped is seen from
		// registered after entering again.
		netlink_unlock_table();
		request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
		netlink_lock_table();
	}
	int (*bind)(struct net *, int) = nullptr;
	void (*unbind)(struct net *, int) = nullptr;
	void (*release)(struct sock *, unsigned long *) = nullptr;
	struct module *module = nullptr;
	// The module reference is taken while the registration cannot change, so the callbacks copied
	// next belong to a module that stays until netlink_release puts it.
	bool ok = nl_table[protocol].registered && try_module_get(nl_table[protocol].module);
	if (ok) {
		module = nl_table[protocol].module;
		bind = nl_table[protocol].bind;
		unbind = nl_table[protocol].unbind;
		release = nl_table[protocol].release;
	}
	netlink_unlock_table();
	if (!ok)
		return -EPROTONOSUPPORT;

	int err = __netlink_create(net, sock, protocol, kern);
	if (err < 0) {
		module_put(module);
		return err;
	}
	sock_prot_inuse_add(net, &netlink_proto, 1);
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	nlk->module = module;
	nlk->netlink_bind = bind;
	nlk->netlink_unbind = unbind;
	nlk->netlink_release = release;
	return 0;
}

// The caller holds nl_cb_mutex and a dump is running. done is code of the dump's module and may
// still look at the request, so the module reference and the request buffer are given up after it.
void netlink_dump_finish(struct netlink_sock *nlk)
{
	struct netlink_callback *cb = &nlk->cb;
	if (cb->done)
		cb->done(cb);
	nlk->cb_running = false;
	module_put(cb->module);
	struct sk_buff *skb = cb->skb;
	cb->skb = nullptr;
	consume_skb(skb);
}

int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	// sock->sk is cleared further down, so a repeated release of the same socket does nothing.
	if (!sk)
		return 0;
	struct netlink_sock *nlk = nlk_sk(sk);

	// The socket is cut off from the outside first: unhashed, then off the multicast list, then
	// orphaned. No new message can find it by the time the callbacks run and its resources go.
	netlink_remove(sk);
	{
		TableGrab g;
		if (nlk->subscriptions) {
			netlink_update_subscriptions(sk, 0);
			netlink_update_listeners(sk);
		}
		// Counted before the unbind callbacks run and taken back after them, where the last such
		// socket wakes genl_sk_destructing_waitq.
		if (sk->sk_protocol == NETLINK_GENERIC)
			atomic_inc(&genl_sk_destructing_cnt);
	}

	sock_orphan(sk);
	sock->sk = nullptr;

	if (nlk->netlink_release)
		nlk->netlink_release(sk, nlk->groups);
	if (nlk->netlink_unbind && nlk->groups)
		for (unsigned int i = 0; i < nlk->ngroups; i++)
			if (test_bit(i, nlk->groups))
				nlk->netlink_unbind(sock_net(sk), i + 1);
	if (sk->sk_protocol == NETLINK_GENERIC && atomic_dec_return(&genl_sk_destructing_cnt) == 0)
		wake_up(&genl_sk_destructing_waitq);

	// Senders asleep in netlink_attachskb wake up, look the port up again and find the socket
	// gone.
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);

	// Listeners of the notifier chain are told which port id has gone. Kernel sockets and sockets
	// that never got a port are passed over.
	if (nlk->portid && nlk->bound) {
		struct netlink_notify n = {
			.net = sock_net(sk),
			.portid = nlk->portid,
			.protocol = sk->sk_protocol,
		};
		blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
	}

	{
		// Ends a dump the reader did not finish. The mutex makes this wait for a part that another
		// thread is still building.
		Guard<struct mutex> g(&nlk->nl_cb_mutex);
		if (nlk->cb_running)
			netlink_dump_finish(nlk);
	}

	module_put(nlk->module);

	if (netlink_is_kernel(sk)) {
		TableGrab g;
		struct netlink_table *tbl = &nl_table[sk->sk_protocol];
		BUG_ON(tbl->registered == 0);
		if (--tbl->registered == 0) {
			struct listeners *old = rcu_dereference_protected(tbl->listeners, 1);
			// netlink_has_listeners may be reading the record without the lock, so the pointer is
			// cleared first and the memory is freed after a grace period.
			RCU_INIT_POINTER(tbl->listeners, nullptr);
			kfree_rcu(old, rcu);
			tbl->module = nullptr;
			tbl->bind = nullptr;
			tbl->unbind = nullptr;
			tbl->release = nullptr;
			tbl->flags = 0;
		}
	}

	sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
	call_rcu(&nlk->rcu, deferred_put_nlk_sk);
	return 0;
}

// May be called again on a bound socket to replace its first 32 groups, provided nl_pid repeats
// the port id it has. Higher groups do not fit in nl_groups and are joined through
// NETLINK_ADD_MEMBERSHIP.
int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	if (addr_len < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	unsigned long groups = nladdr->nl_groups;

	if (groups) {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		int err = netlink_realloc_groups(sk);
		if (err)
			return err;
	}
	// Drops bits beyond the socket's bitmap; with no bitmap ngroups is 0 and the mask becomes (1
	// << 0) - 1 = 0. The test avoids shifting by the full width of a long, which is undefined.
	if (nlk->ngroups < BITS_PER_LONG)
		groups &= (1UL << nlk->ngroups) - 1;

	// Read once and kept, so that the port check here and the decision to insert further down go
	// by the same answer.
	bool bound = READ_ONCE(nlk->bound);
	if (bound) {
		/* Pairs with the barrier before bound is published. */
		smp_rmb();
		if (nladdr->nl_pid != nlk->portid)
			return -EINVAL;
	}

	if (nlk->netlink_bind && groups) {
		for (int group = 0; group < (int)nlk->ngroups && group < 32; group++) {
			if (!test_bit(group, &groups))
				continue;
			int err = nlk->netlink_bind(sock_net(sk), group + 1);
			if (!err)
				continue;
			netlink_undo_bind(group, groups, sk);
			return err;
		}
	}

	/* Table users keep a concurrent grab from changing registrations. */
	netlink_lock_table();
	if (!bound) {
		int err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
		if (err) {
			netlink_undo_bind(nlk->ngroups, groups, sk);
			netlink_unlock_table();
			return err;
		}
	}
	netlink_unlock_table();

	// Nothing asked for and nothing to clear. This also returns for a socket without a bitmap,
	// which the lines below would dereference.
	if (!groups && (nlk->groups == nullptr || !(u32)nlk->groups[0]))
		return 0;

	TableGrab g;
	// Replaces the low 32 groups in the count and leaves the higher ones counted. With 5
	// subscriptions, 2 of them in the low word, a new mask of 3 bits gives 5 + 3 - 2 = 6.
	unsigned int subs = nlk->subscriptions + hweight32(groups) - hweight32(nlk->groups[0] & 0xffffffffUL);
	nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | groups;
	netlink_update_subscriptions(sk, subs);
	netlink_update_listeners(sk);
	return 0;
}

// Records a default destination that sendmsg uses when it is given no address. A connected socket
// also refuses unicasts from other ports, see netlink_getsockbyportid. AF_UNSPEC undoes both.
int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	if (addr->sa_family == AF_UNSPEC) {
		WRITE_ONCE(sk->sk_state, NETLINK_UNCONNECTED);
		WRITE_ONCE(nlk->dst_portid, 0);
		WRITE_ONCE(nlk->dst_group, 0);
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
		return -EPERM;
	int err = 0;
	if (!READ_ONCE(nlk->bound))
		err = netlink_autobind(sock);
	if (err == 0) {
		WRITE_ONCE(sk->sk_state, NETLINK_CONNECTED);
		WRITE_ONCE(nlk->dst_portid, nladdr->nl_pid);
		// One destination group is kept, the lowest bit set: a mask of 0x6 gives group 2. An empty
		// mask gives 0, meaning no group.
		WRITE_ONCE(nlk->dst_group, ffs(nladdr->nl_groups));
	}
	return err;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int peer)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	if (peer) {
		nladdr->nl_pid = READ_ONCE(nlk->dst_portid);
		u32 g = READ_ONCE(nlk->dst_group);
		// Turns a group number back into a mask, so group 3 gives 1 << 2 = 4. A group above 32
		// cannot be shown in it and reads as 0.
		nladdr->nl_groups = g && g <= 32 ? 1U << (g - 1) : 0;
	} else {
		nladdr->nl_pid = READ_ONCE(nlk->portid);
		// Being a table user keeps netlink_realloc_groups from moving the bitmap while it is read.
		netlink_lock_table();
		nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
		netlink_unlock_table();
	}
	return sizeof(*nladdr);
}

int netlink_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) { return -ENOIOCTLCMD; }

/* ---- delivery ---- */

void netlink_overrun(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	// Bit 3 is NETLINK_F_RECV_NO_ENOBUFS; with it set, neither the error nor the congested state
	// is raised. Otherwise ENOBUFS is reported once on entering congestion, not for each lost
	// message. The drop is counted in both cases.
	if (!test_bit(3, &nlk->flags)) {
		if (!test_and_set_bit(NETLINK_S_CONGESTED, &nlk->state)) {
			WRITE_ONCE(sk->sk_err, ENOBUFS);
			sk_error_report(sk);
		}
	}
	atomic_inc(&sk->sk_drops);
}

void netlink_rcv_wake(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	// Congestion ends when the reader has emptied the queue, not as soon as there is some room,
	// and until then waiting senders are left asleep.
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NETLINK_S_CONGESTED, &nlk->state);
	if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
}

/* Frees a virtually mapped data area with its last reference, then the
 * receive charge. */
void netlink_skb_destructor(struct sk_buff *skb)
{
	// Clones share the data area, and dataref tells which of them is the last and frees it. head
	// is cleared so that the ordinary free path does not release the same memory again.
	if (is_vmalloc_addr(skb->head)) {
		if (!skb->cloned || !atomic_dec_return(&skb_shinfo(skb)->dataref))
			vfree_atomic(skb->head);
		skb->head = nullptr;
	}
	if (skb->sk)
		sock_rfree(skb);
}

// Charges the packet's truesize to the receiver; the destructor gives the charge back when the
// packet is freed. The packet must have no owner yet, or an earlier charge would be lost.
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	WARN_ON(skb->sk != nullptr);
	skb->sk = sk;
	skb->destructor = netlink_skb_destructor;
	atomic_add(skb->truesize, &sk->sk_backlog.rmem_alloc);
	sk_mem_charge(sk, skb->truesize);
}

// A protocol missing from this list stays invisible to the monitoring devices.
bool netlink_filter_tap(const struct sock *sk)
{
	switch (sk->sk_protocol) {
	case NETLINK_ROUTE:
	case NETLINK_USERSOCK:
	case NETLINK_SOCK_DIAG:
	case NETLINK_NFLOG:
	case NETLINK_XFRM:
	case NETLINK_FIB_LOOKUP:
	case NETLINK_NETFILTER:
	case NETLINK_GENERIC:
		return true;
	}
	return false;
}

/* Monitoring devices; each filters by its device's namespace. Changed
 * under netlink_tap_lock, read under RCU. */
LIST_HEAD(netlink_tap_all);
DEFINE_MUTEX(netlink_tap_lock);

int __netlink_deliver_tap_skb(struct sock *sk, struct sk_buff *skb, struct net_device *dev)
{
	int ret = -ENOMEM;
	dev_hold(dev);
	// A virtually mapped data area relies on netlink_skb_destructor to be freed, so the device
	// gets a full copy of it. Ordinary buffers are cloned.
	struct sk_buff *nskb = is_vmalloc_addr(skb->head) ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
	if (nskb) {
		if (nskb != skb && is_vmalloc_addr(skb->head)) {
			NETLINK_CB(nskb).portid = NETLINK_CB(skb).portid;
			NETLINK_CB(nskb).dst_group = NETLINK_CB(skb).dst_group;
			NETLINK_CB(nskb).creds = NETLINK_CB(skb).creds;
		}
		nskb->dev = dev;
		nskb->protocol = htons((u16)sk->sk_protocol);
		nskb->pkt_type = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
		skb_reset_network_header(nskb);
		ret = dev_queue_xmit(nskb);
		// Positive values are transmit codes rather than errors. They are converted so that
		// netlink_deliver_tap stops its walk for real failures.
		if (unlikely(ret > 0))
			ret = net_xmit_errno(ret);
	}
	dev_put(dev);
	return ret;
}

/* Copies a message handed to sk to the monitoring devices. */
void netlink_deliver_tap(struct sock *sk, struct sk_buff *skb)
{
	struct net *net = sock_net(sk);
	if (!netlink_filter_tap(sk))
		return;
	rcu_read_lock();
	struct netlink_tap *tmp;
	list_for_each_entry_rcu(tmp, &netlink_tap_all, list) {
		if (dev_net(tmp->dev) != net)
			continue;
		if (unlikely(__netlink_deliver_tap_skb(sk, skb, tmp->dev)))
			break;
	}
	rcu_read_unlock();
}

void netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, struct sk_buff *skb)
{
	if (!(netlink_is_kernel(dst) && netlink_is_kernel(src)))
		netlink_deliver_tap(dst, skb);
}

/* Queues a charged packet on a user socket. */
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	// Taken before queueing: a reader may receive and free the packet as soon as it is on the
	// queue. The monitors get their copy first for the same reason.
	int len = skb->len;
	netlink_deliver_tap(sk, skb);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk);
	return len;
}

// Runs the receiver's input function directly in the sender's context, so the request has been
// handled when this returns. The result is the message length whatever the function made of it.
// Uses up the packet and the socket reference.
int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	int ret = -ECONNREFUSED;
	if (nlk->netlink_rcv) {
		ret = skb->len;
		netlink_skb_set_owner_r(skb, sk);
		// Remembers the sending socket, whose option flags netlink_ack and
		// netlink_strict_get_check consult later.
		NETLINK_CB(skb).sk = ssk;
		netlink_deliver_tap_kernel(sk, ssk, skb);
		nlk->netlink_rcv(skb);
		consume_skb(skb);
	} else {
		kfree_skb(skb);
	}
	sock_put(sk);
	return ret;
}

/* Shrinks a buffer with much unused tail room to its data. */
struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation)
{
	if (is_vmalloc_addr(skb->head))
		return skb;
	int delta = skb->end - skb->tail;
	// Shrinks when at least half of truesize is unused tail room: with a truesize of 1000, 600
	// unused bytes are trimmed (1200 >= 1000) and 400 are left (800 < 1000).
	if (delta * 2 < (int)skb->truesize)
		return skb;
	// Another holder of the buffer must not see it resized, so a clone is resized instead. Without
	// memory for the clone, the original is used as it is.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, allocation);
		if (!nskb)
			return skb;
		consume_skb(skb);
		skb = nskb;
	}
	// The result is not needed: if the smaller buffer cannot be allocated, the packet keeps its
	// old one. The flags make the attempt give up early and quietly.
	pskb_expand_head(skb, 0, -delta, (allocation & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
	return skb;
}

struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
	struct sock *sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
	if (!sock)
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	/* A connected socket takes unicasts only from its peer. */
	struct netlink_sock *nlk = nlk_sk(sock);
	if (READ_ONCE(sock->sk_state) == NETLINK_CONNECTED && READ_ONCE(nlk->dst_portid) != nlk_sk(ssk)->portid) {
		sock_put(sock);
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	}
	return sock;
}

// State carried from one subscriber to the next. skb2 is the copy ready for delivery: cleared once
// queued or filtered out, kept when a receiver had no room so the next can take it. failure is set
// when no copy could be made, and later subscribers are then just marked as overrun.
// delivery_failure concerns sockets that asked for NETLINK_BROADCAST_ERROR.
struct netlink_broadcast_data {
	struct sock *exclude_sk;
	struct net *net;
	u32 portid;
	u32 group;
	int failure;
	int delivery_failure;
	int congested;
	int delivered;
	gfp_t allocation;
	struct sk_buff *skb, *skb2;
	int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
	void *tx_data;
};

/* Charges skb to sk when it has room and is not congested; a message
 * that finds the queue empty always fits. The charged total, or -1. */
int netlink_try_charge(struct sock *sk, struct sk_buff *skb)
{
	int rmem = atomic_add_return(skb->truesize, &sk->sk_backlog.rmem_alloc);
	// With a limit of 1000 and 600 already charged, a packet of 300 gives 900 and fits, while one
	// of 500 gives 1100 and does not.
	bool room = (rmem == (int)skb->truesize || rmem <= READ_ONCE(sk->sk_rcvbuf)) &&
		    !test_bit(NETLINK_S_CONGESTED, &nlk_sk(sk)->state);
	// The trial charge is taken back in either case, because netlink_skb_set_owner_r adds the same
	// amount itself.
	atomic_sub(skb->truesize, &sk->sk_backlog.rmem_alloc);
	if (!room)
		return -1;
	netlink_skb_set_owner_r(skb, sk);
	return rmem;
}

/* Charges and queues a broadcast copy: whether the socket is now more
 * than half full, or -1 when it has no room. */
int netlink_broadcast_deliver(struct sock *sk, struct sk_buff *skb)
{
	int rmem = netlink_try_charge(sk, skb);
	if (rmem < 0)
		return -1;
	__netlink_sendskb(sk, skb);
	return rmem > (sk->sk_rcvbuf >> 1);
}

void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (p->exclude_sk == sk)
		return;
	// Group 0 wraps round to a huge number in p->group - 1 and is turned away by the size check.
	// Skipping p->portid lets nlmsg_notify leave out the requester, who gets a unicast of its own.
	if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
		return;
	// A message from another namespace needs three things: the socket set NETLINK_LISTEN_ALL_NSID
	// (bit 4), its namespace has an id for the sender's, and its file was opened with
	// CAP_NET_BROADCAST over the sender's namespace.
	if (!net_eq(sock_net(sk), p->net)) {
		if (!test_bit(4, &nlk->flags))
			return;
		if (!peernet_has_id(sock_net(sk), p->net))
			return;
		if (!file_ns_capable(sk->sk_socket->file, p->net->user_ns, CAP_NET_BROADCAST))
			return;
	}
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}
	if (!p->skb2) {
		// While an earlier receiver still holds the original, a clone is needed. If nobody else
		// holds it, the original itself is handed out with one more reference.
		if (skb_shared(p->skb)) {
			p->skb2 = skb_clone(p->skb, p->allocation);
		} else {
			p->skb2 = skb_get(p->skb);
			/* The original is no longer anybody's receive charge. */
			skb_orphan(p->skb2);
		}
	}
	if (p->skb2 == nullptr) {
		netlink_overrun(sk);
		p->failure = 1;
		if (test_bit(2, &nlk->flags))
			p->delivery_failure = 1;
		return;
	}
	if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		return;
	}
	if (sk_filter(sk, p->skb2)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		return;
	}
	// The id of the sender's namespace as the receiver's namespace knows it. It can differ between
	// receivers, so it is written for each delivery.
	NETLINK_CB(p->skb2).nsid = peernet2id(sock_net(sk), p->net);
	NETLINK_CB(p->skb2).nsid_is_set = NETLINK_CB(p->skb2).nsid != NETNSA_NSID_NOT_ASSIGNED;
	int val = netlink_broadcast_deliver(sk, p->skb2);
	if (val < 0) {
		netlink_overrun(sk);
		if (test_bit(2, &nlk->flags))
			p->delivery_failure = 1;
	} else {
		p->congested |= val;
		p->delivered = 1;
		p->skb2 = nullptr;
	}
}

} // namespace

extern "C" {

// Works for kernel sockets and takes no table lock. Group 0 wraps round in group - 1, fails the
// range check and gives 0.
int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	BUG_ON(!netlink_is_kernel(sk));
	int res = 0;
	rcu_read_lock();
	struct listeners *listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
	if (listeners && group - 1 < nl_table[sk->sk_protocol].groups)
		res = test_bit(group - 1, listeners->masks);
	rcu_read_unlock();
	return res;
}

struct sk_buff *netlink_alloc_large_skb(unsigned int size, int broadcast)
{
	// Broadcasts stay in ordinary memory whatever their size: do_one_broadcast orphans the packet,
	// which runs its destructor, and for a virtually mapped area that would free the data about to
	// be delivered.
	if (size <= NLMSG_GOODSIZE || broadcast)
		return alloc_skb(size, GFP_KERNEL);
	// __build_skb is given the whole area, so the size must include the shared info placed at its
	// end.
	size = SKB_DATA_ALIGN(size) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	void *data = kvmalloc(size, GFP_KERNEL);
	if (!data)
		return nullptr;
	struct sk_buff *skb = __build_skb(data, size);
	if (!skb)
		kvfree(data);
	else if (is_vmalloc_addr(data))
		skb->destructor = netlink_skb_destructor;
	return skb;
}

// Returns 0 with the packet charged and the socket reference kept, 1 after a sleep with the
// reference dropped, so the caller has to look the socket up again, or a negative error with both
// packet and reference gone.
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (netlink_try_charge(sk, skb) >= 0)
		return 0;

	int rmem;
	if (!*timeo) {
		// A kernel sender cannot be made to wait, so the loss is reported to the receiver. A user
		// sender learns of it from -EAGAIN.
		if (!ssk || netlink_is_kernel(ssk))
			netlink_overrun(sk);
		sock_put(sk);
		kfree_skb(skb);
		return -EAGAIN;
	}

	DECLARE_WAITQUEUE(wait, current);
	// The task is marked sleeping and put on the queue before room is tested again, so space freed
	// in between wakes it. The time left goes back through timeo, and a retry does not start the
	// wait afresh.
	__set_current_state(TASK_INTERRUPTIBLE);
	add_wait_queue(&nlk->wait, &wait);
	rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
	if (((rmem && rmem + (int)skb->truesize > READ_ONCE(sk->sk_rcvbuf)) ||
	     test_bit(NETLINK_S_CONGESTED, &nlk->state)) &&
	    !sock_flag(sk, SOCK_DEAD))
		*timeo = schedule_timeout(*timeo);
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&nlk->wait, &wait);
	sock_put(sk);

	if (signal_pending(current)) {
		kfree_skb(skb);
		return sock_intr_errno(*timeo);
	}
	return 1;
}

int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	int len = __netlink_sendskb(sk, skb);
	sock_put(sk);
	return len;
}

// Takes back a successful netlink_attachskb: freeing the packet returns its charge, then the
// socket reference goes.
void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
	kfree_skb(skb);
	sock_put(sk);
}

// Uses up the packet on every path, failures included. Returns its length or a negative error.
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	skb = netlink_trim(skb, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
	long timeo = sock_sndtimeo(ssk, nonblock);
	for (;;) {
		struct sock *sk = netlink_getsockbyportid(ssk, portid);
		if (IS_ERR(sk)) {
			kfree_skb(skb);
			return PTR_ERR(sk);
		}
		if (netlink_is_kernel(sk))
			return netlink_unicast_kernel(sk, skb, ssk);

		// A message dropped by the receiver's filter is reported to the sender as delivered, by
		// its length.
		if (sk_filter(sk, skb)) {
			int len = skb->len;
			kfree_skb(skb);
			sock_put(sk);
			return len;
		}

		int err = netlink_attachskb(sk, skb, &timeo, ssk);
		// The socket may have been closed during the sleep, so the port is looked up anew, with
		// what remains of the timeout.
		if (err == 1)
			continue;
		if (err)
			return err;
		return netlink_sendskb(sk, skb);
	}
}

// Uses up the caller's reference to skb. Returns 0 if at least one socket got the message, -ESRCH
// if none did, and -ENOBUFS if a socket with NETLINK_BROADCAST_ERROR missed it, even when others
// received it.
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data)
{
	struct netlink_broadcast_data info = {};
	skb = netlink_trim(skb, allocation);
	info.exclude_sk = ssk;
	info.net = sock_net(ssk);
	info.portid = portid;
	info.group = group;
	info.allocation = allocation;
	info.skb = skb;
	info.tx_filter = filter;
	info.tx_data = filter_data;

	/* Walked as a table user: writers wait, and delivery may sleep in
	 * the socket filter. */
	netlink_lock_table();
	struct netlink_sock *nlk;
	list_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, mc_node)
		do_one_broadcast(&nlk->sk, &info);
	consume_skb(skb);
	netlink_unlock_table();

	if (info.delivery_failure) {
		kfree_skb(info.skb2);
		return -ENOBUFS;
	}
	consume_skb(info.skb2);
	if (info.delivered) {
		// A receiver's queue is more than half full, so readers get a chance to run, provided the
		// caller is allowed to sleep.
		if (info.congested && gfpflags_allow_blocking(allocation))
			yield();
		return 0;
	}
	return -ESRCH;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

// Raises an error on the members of a group in the sender's namespace, leaving out the sender and
// the given port. Returns 1 if an ENOBUFS was held back from at least one member that set
// NETLINK_NO_ENOBUFS.
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
	int ret = 0;
	unsigned long flags;
	/* The code arrives negative; sockets keep positive errors. */
	code = -code;
	read_lock_irqsave(&nl_table_lock, flags);
	struct netlink_sock *nlk;
	list_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, mc_node) {
		struct sock *sk = &nlk->sk;
		if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->portid == portid)
			continue;
		if (group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
			continue;
		if (code == ENOBUFS && test_bit(3, &nlk->flags)) {
			ret = 1;
			continue;
		}
		WRITE_ONCE(sk->sk_err, code);
		sk_error_report(sk);
	}
	read_unlock_irqrestore(&nl_table_lock, flags);
	return ret;
}

// The current task needs the capability, and so do the credentials the sending socket's file was
// opened with. The second test is left out when sendmsg was given an explicit address, which it
// marks with NETLINK_SKB_DST.
bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns, int cap)
{
	return ((nsp->flags & NETLINK_SKB_DST) || file_ns_capable(nsp->sk->sk_socket->file, user_ns, cap)) &&
	       ns_capable(user_ns, cap);
}

bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
	return __netlink_ns_capable(&NETLINK_CB(skb), user_ns, cap);
}

bool netlink_capable(const struct sk_buff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

bool netlink_net_capable(const struct sk_buff *skb, int cap)
{
	return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}

int netlink_add_tap(struct netlink_tap *nt)
{
	if (unlikely(nt->dev->type != ARPHRD_NETLINK))
		return -EINVAL;
	{
		Guard<struct mutex> g(&netlink_tap_lock);
		list_add_rcu(&nt->list, &netlink_tap_all);
	}
	__module_get(nt->module);
	return 0;
}

int netlink_remove_tap(struct netlink_tap *nt)
{
	bool found = false;
	{
		Guard<struct mutex> g(&netlink_tap_lock);
		struct netlink_tap *tmp;
		list_for_each_entry(tmp, &netlink_tap_all, list) {
			if (nt == tmp) {
				list_del_rcu(&nt->list);
				found = true;
				break;
			}
		}
	}
	if (!found) {
		pr_warn("__netlink_remove_tap: %p not found\n", nt);
		return -ENODEV;
	}
	module_put(nt->module);
	// Waits for walks in netlink_deliver_tap that may still be looking at the entry, so the caller
	// can free nt once this returns.
	synchronize_net();
	return 0;
}

// The caller has the table grabbed. The listener record is replaced when more words are needed:
// going from 32 to 64 groups fits the same 8 bytes, 65 needs 16. Sockets catch up later through
// netlink_realloc_groups.
int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	if (groups < 32)
		groups = 32;
	struct listeners *old = rcu_dereference_protected(tbl->listeners, 1);
	if (nl_bitmap_bytes(tbl->groups) < nl_bitmap_bytes(groups)) {
		auto *n = (struct listeners *)kzalloc(sizeof(struct listeners) + nl_bitmap_bytes(groups), GFP_ATOMIC);
		if (!n)
			return -ENOMEM;
		if (old)
			memcpy(n->masks, old->masks, nl_bitmap_bytes(tbl->groups));
		rcu_assign_pointer(tbl->listeners, n);
		if (old)
			kfree_rcu(old, rcu);
	}
	tbl->groups = groups;
	return 0;
}

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	TableGrab g;
	return __netlink_change_ngroups(sk, groups);
}

// Takes one group away from the protocol's members in whatever namespace they are, without calling
// their unbind callbacks. The caller has the table grabbed.
void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
	struct netlink_table *tbl = &nl_table[ksk->sk_protocol];
	struct netlink_sock *nlk, *tmp;
	/* Leaving the last group unlinks a socket from the list. */
	list_for_each_entry_safe(nlk, tmp, &tbl->mc_list, mc_node)
		if (group - 1 < nlk->ngroups)
			netlink_update_socket_mc(nlk, group, 0);
}

int netlink_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&netlink_chain, nb);
}

int netlink_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&netlink_chain, nb);
}

} // extern "C"

namespace {

// The destination comes from the given address or from an earlier connect, and an unbound socket
// gets a port id first so that replies can find it. The data is copied into one packet, which goes
// to the group, if there is one, and then to the destination port.
int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	u32 dst_portid, dst_group;
	u32 netlink_skb_flags = 0;
	struct scm_cookie scm;
	struct sk_buff *skb;
	int err;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (len == 0) {
		pr_warn_once("Zero length message leads to an empty skb\n");
		return -ENODATA;
	}
	err = scm_send(sock, msg, &scm, true);
	if (err < 0)
		return err;

	if (msg->msg_namelen) {
		auto *addr = (struct sockaddr_nl *)msg->msg_name;
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl) || addr->nl_family != AF_NETLINK)
			goto out;
		dst_portid = addr->nl_pid;
		dst_group = ffs(addr->nl_groups);
		err = -EPERM;
		if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
			goto out;
		netlink_skb_flags |= NETLINK_SKB_DST;
	} else {
		/* Pairs with the stores of connect. */
		dst_portid = READ_ONCE(nlk->dst_portid);
		dst_group = READ_ONCE(nlk->dst_group);
	}

	if (!READ_ONCE(nlk->bound)) {
		err = netlink_autobind(sock);
		if (err)
			goto out;
	} else {
		/* Pairs with the barrier before bound is published. */
		smp_rmb();
	}

	err = -EMSGSIZE;
	if (len > (size_t)sk->sk_sndbuf - 32)
		goto out;
	err = -ENOBUFS;
	skb = netlink_alloc_large_skb(len, dst_group);
	if (!skb)
		goto out;

	// Cleared as a whole, so that fields not set below, such as nsid_is_set, do not carry old
	// contents to the receiver.
	NETLINK_CB(skb) = {};
	NETLINK_CB(skb).portid = nlk->portid;
	NETLINK_CB(skb).dst_group = dst_group;
	NETLINK_CB(skb).creds = scm.creds;
	NETLINK_CB(skb).flags = netlink_skb_flags;

	if (memcpy_from_msg(skb_put(skb, len), msg, len)) {
		kfree_skb(skb);
		err = -EFAULT;
		goto out;
	}
	err = security_netlink_send(sk, skb);
	if (err) {
		kfree_skb(skb);
		goto out;
	}

	if (dst_group) {
		// netlink_broadcast uses up one reference, and the unicast below needs its own.
		refcount_inc(&skb->users);
		netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
	}
	// Also done after a broadcast, and this result is the one sendmsg returns. Port 0 reaches the
	// kernel socket of the protocol.
	err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
out:
	scm_destroy(&scm);
	return err;
}

int netlink_dump(struct sock *sk, bool lock_taken);

/* The sender's credentials as the receiver's user namespace sees them,
 * for a socket that asked for them. */
void netlink_cmsg_creds(struct socket *sock, struct msghdr *msg, const struct scm_creds *creds)
{
	if (!test_bit(SOCK_PASSCRED, &sock->flags))
		return;
	if (!msg->msg_control) {
		msg->msg_flags |= MSG_CTRUNC;
		return;
	}
	struct user_namespace *ns = current_user_ns();
	struct ucred ucreds = {
		.pid = creds->pid,
		.uid = from_kuid_munged(ns, creds->uid),
		.gid = from_kgid_munged(ns, creds->gid),
	};
	put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
}

int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		goto out;

	{
		/* Remember the largest read for sizing later dump parts. */
		size_t max = len < 32448 ? len : 32448;
		if (max > READ_ONCE(nlk->max_recvmsg_len))
			WRITE_ONCE(nlk->max_recvmsg_len, max);
	}
	{
		int copied = skb->len;
		if ((size_t)copied > len) {
			msg->msg_flags |= MSG_TRUNC;
			copied = len;
		}
		err = skb_copy_datagram_msg(skb, 0, msg, copied);
		if (msg->msg_name) {
			auto *addr = (struct sockaddr_nl *)msg->msg_name;
			u32 group = NETLINK_CB(skb).dst_group;
			addr->nl_family = AF_NETLINK;
			addr->nl_pad = 0;
			addr->nl_pid = NETLINK_CB(skb).portid;
			addr->nl_groups = group && group <= 32 ? 1U << (group - 1) : 0;
			msg->msg_namelen = sizeof(*addr);
		}
		if (test_bit(1, &nlk->flags)) {
			struct nl_pktinfo info = {NETLINK_CB(skb).dst_group};
			put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
		}
		if (test_bit(4, &nlk->flags) && NETLINK_CB(skb).nsid_is_set) {
			int nsid = NETLINK_CB(skb).nsid;
			put_cmsg(msg, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, sizeof(nsid), &nsid);
		}
		netlink_cmsg_creds(sock, msg, &NETLINK_CB(skb).creds);
		// With MSG_TRUNC the caller is told the full size rather than what was copied: a 100-byte
		// message read into 40 bytes returns 100.
		if (flags & MSG_TRUNC)
			copied = skb->len;
		skb_free_datagram(sk, skb);
		// Reading drives a dump: once the charge is down to half the limit, the next part is
		// built. A failure is left in sk_err for a later call, because this read already has data
		// to return.
		if (READ_ONCE(nlk->cb_running) && atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf / 2) {
			int ret = netlink_dump(sk, false);
			if (ret) {
				WRITE_ONCE(sk->sk_err, -ret);
				sk_error_report(sk);
			}
		}
		if (!err)
			err = copied;
	}
out:
	netlink_rcv_wake(sk);
	return err;
}

/* Option numbers that are plain flags, and their bits. */
constexpr struct {
	int opt;
	unsigned int bit;
} netlink_flag_opts[] = {
	{NETLINK_PKTINFO, 1},  {NETLINK_BROADCAST_ERROR, 2}, {NETLINK_NO_ENOBUFS, 3}, {NETLINK_LISTEN_ALL_NSID, 4},
	{NETLINK_CAP_ACK, 5},  {NETLINK_EXT_ACK, 6},	     {NETLINK_GET_STRICT_CHK, 7},
};

// Returns -1 for an option that is not a plain flag, which both option calls turn into
// -ENOPROTOOPT.
int netlink_flag_bit(int optname)
{
	for (const auto &o : netlink_flag_opts)
		if (o.opt == optname)
			return o.bit;
	return -1;
}

int netlink_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	unsigned int val = 0;
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// With a buffer shorter than an int, val stays 0: flag options are then switched off and
	// membership requests fail with -EINVAL.
	if (optlen >= sizeof(int) && copy_from_sockptr(&val, optval, sizeof(val)))
		return -EFAULT;

	switch (optname) {
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		int err = netlink_realloc_groups(sk);
		if (err)
			return err;
		// Groups count from 1, so 0 is refused. The bitmap was brought up to the protocol's group
		// count just before, which makes ngroups the right limit.
		if (!val || val - 1 >= nlk->ngroups)
			return -EINVAL;
		if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
			// The protocol is asked before the membership bit is set, so it can refuse the group
			// without anything to undo. On leaving, the bit goes first and the protocol is told
			// afterwards.
			err = nlk->netlink_bind(sock_net(sk), val);
			if (err)
				return err;
		}
		{
			TableGrab g;
			netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
		}
		if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
			nlk->netlink_unbind(sock_net(sk), val);
		return 0;
	}
	case NETLINK_NO_ENOBUFS:
		if (val) {
			set_bit(3, &nlk->flags);
			// With the option on, netlink_overrun no longer raises congestion, so a state left
			// from before is cleared and the senders waiting on it are woken.
			clear_bit(NETLINK_S_CONGESTED, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		} else {
			clear_bit(3, &nlk->flags);
		}
		return 0;
	case NETLINK_LISTEN_ALL_NSID:
		// The capability is needed to switch the option off as well as on. The bit itself is
		// changed by the common code below.
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_BROADCAST))
			return -EPERM;
		break;
	}
	int bit = netlink_flag_bit(optname);
	if (bit < 0)
		return -ENOPROTOOPT;
	if (val)
		set_bit(bit, &nlk->flags);
	else
		clear_bit(bit, &nlk->flags);
	return 0;
}

int netlink_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	int len;
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	if (optname == NETLINK_LIST_MEMBERSHIPS) {
		int err = 0;
		netlink_lock_table();
		// Copies as many whole u32 words as the buffer holds and then reports the full size, so a
		// caller with a short buffer can tell how much it needs: 40 groups take 5 bytes, rounded
		// up to 8.
		for (unsigned int pos = 0; pos * 8 < nlk->ngroups; pos += sizeof(u32)) {
			if ((int)(len - pos) < (int)sizeof(u32))
				break;
			// Picks one u32 out of the array of longs. With 8-byte longs, pos 4 reads groups[0] >>
			// 32, the upper half of the first word.
			u32 word = (u32)(nlk->groups[pos / sizeof(long)] >> (pos % sizeof(long) * 8));
			if (put_user(word, (u32 __user *)(optval + pos))) {
				err = -EFAULT;
				break;
			}
		}
		netlink_unlock_table();
		if (!err && put_user((int)ALIGN(BITS_TO_BYTES(nlk->ngroups), sizeof(u32)), optlen))
			err = -EFAULT;
		return err;
	}

	int bit = netlink_flag_bit(optname);
	if (bit < 0)
		return -ENOPROTOOPT;
	if (len < (int)sizeof(int))
		return -EINVAL;
	int val = test_bit(bit, &nlk->flags) ? 1 : 0;
	if (put_user((int)sizeof(int), optlen) || put_user(val, (int __user *)optval))
		return -EFAULT;
	return 0;
}

/* ---- acknowledgements ---- */

size_t netlink_ack_tlv_len(struct netlink_sock *nlk, int err, const struct netlink_ext_ack *extack)
{
	// Has to count the same attributes under the same conditions as netlink_ack_tlv_fill writes
	// them, since replies are allocated with this size and a short buffer makes the puts there
	// fail with a warning.
	size_t tlvlen = 0;
	if (!extack || !(nlk->flags & NETLINK_F_EXT_ACK))
		return 0;
	if (extack->_msg)
		tlvlen += nla_total_size(strlen(extack->_msg) + 1);
	if (extack->cookie_len)
		tlvlen += nla_total_size(extack->cookie_len);
	// A success carries at most a message and a cookie; the attributes below describe what was
	// wrong with a request.
	if (!err)
		return tlvlen;
	if (extack->bad_attr)
		tlvlen += nla_total_size(sizeof(u32));
	if (extack->policy)
		tlvlen += netlink_policy_dump_attr_size_estimate(extack->policy);
	if (extack->miss_type)
		tlvlen += nla_total_size(sizeof(u32));
	if (extack->miss_nest)
		tlvlen += nla_total_size(sizeof(u32));
	return tlvlen;
}

// The header and the byte just past the message are both outside. Offsets sent to user space are
// relative to nlh, so a pointer into other memory must not be turned into one.
bool nlmsg_ptr_inside(const struct nlmsghdr *nlh, const void *p)
{
	return (const u8 *)p >= (const u8 *)nlh + NLMSG_HDRLEN && (const u8 *)p < (const u8 *)nlh + nlh->nlmsg_len;
}

void netlink_ack_tlv_fill(struct sk_buff *skb, const struct nlmsghdr *nlh, int err,
			  const struct netlink_ext_ack *extack)
{
	if (extack->_msg)
		WARN_ON(nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg));
	if (extack->cookie_len)
		WARN_ON(nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
	if (!err)
		return;
	if (extack->bad_attr && !WARN_ON(!nlmsg_ptr_inside(nlh, extack->bad_attr)))
		WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_OFFS, (const u8 *)extack->bad_attr - (const u8 *)nlh));
	if (extack->policy)
		netlink_policy_dump_write_attr(skb, extack->policy, NLMSGERR_ATTR_POLICY);
	if (extack->miss_type)
		WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_MISS_TYPE, extack->miss_type));
	if (extack->miss_nest && !WARN_ON(!nlmsg_ptr_inside(nlh, extack->miss_nest)))
		WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_MISS_NEST, (const u8 *)extack->miss_nest - (const u8 *)nlh));
}

} // namespace

extern "C" {

struct tracepoint __tracepoint_netlink_extack = TRACEPOINT_INIT(netlink_extack);

void __probestub_netlink_extack(void *data, const char *msg) {}

// A null message is replaced by a fixed text, so probes get a string to read.
int __traceiter_netlink_extack(void *data, const char *msg)
{
	tracepoint_call(&__tracepoint_netlink_extack, msg ? msg : "(null)");
	return 0;
}

int register_trace_netlink_extack(netlink_extack_probe_t probe, void *data)
{
	return tracepoint_probe_register(&__tracepoint_netlink_extack, (void *)probe, data);
}

void unregister_trace_netlink_extack(netlink_extack_probe_t probe, void *data)
{
	tracepoint_probe_unregister(&__tracepoint_netlink_extack, (void *)probe, data);
}

void do_trace_netlink_extack(const char *msg) { trace_netlink_extack(msg); }

} // extern "C"

// Answers a request with NLMSG_ERROR, where an err of 0 is a plain acknowledgement. The request's
// payload is echoed on an error unless the socket set NETLINK_CAP_ACK; otherwise the reply has the
// request's header alone and says so with NLM_F_CAPPED.
extern "C" void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err,
			    const struct netlink_ext_ack *extack)
{
	// The socket that sent the request, whose options shape the reply. in_skb->sk is the kernel
	// socket that received it, and the reply is sent from there.
	struct sock *ssk = NETLINK_CB(in_skb).sk;
	struct netlink_sock *nlk = nlk_sk(ssk);
	size_t payload = sizeof(struct nlmsgerr);
	unsigned int flags = NLM_F_CAPPED;
	if (err && !(nlk->flags & NETLINK_F_CAP_ACK)) {
		payload += nlmsg_len(nlh);
		flags = 0;
	}
	size_t tlvlen = netlink_ack_tlv_len(nlk, err, extack);
	if (tlvlen)
		flags |= NLM_F_ACK_TLVS;

	struct sk_buff *skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
	struct nlmsghdr *rep;
	struct nlmsgerr *errmsg;
	if (!skb)
		goto err_skb;
	rep = nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, sizeof(*errmsg), flags);
	if (!rep)
		goto err_bad_put;
	errmsg = (struct nlmsgerr *)nlmsg_data(rep);
	errmsg->error = err;
	errmsg->msg = *nlh;
	if (!(flags & NLM_F_CAPPED)) {
		/* The request's payload follows its header in the reply. */
		if (nla_put_nohdr(skb, nlmsg_len(nlh), nlmsg_data(nlh)))
			goto err_bad_put;
	}
	if (tlvlen)
		netlink_ack_tlv_fill(skb, nlh, err, extack);
	nlmsg_end(skb, rep);
	netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
	return;

err_bad_put:
	kfree_skb(skb);
err_skb:
	// No reply could be built, so the requester gets ENOBUFS on its socket instead of waiting for
	// an answer.
	WRITE_ONCE(NETLINK_CB(in_skb).sk->sk_err, ENOBUFS);
	sk_error_report(NETLINK_CB(in_skb).sk);
}

// Hands the messages packed into one buffer to cb in turn. An error is answered even if no
// acknowledgement was asked for, while -EINTR suppresses the answer altogether, as
// __netlink_dump_start needs once its dump has begun.
extern "C" int netlink_rcv_skb(struct sk_buff *skb,
			       int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *))
{
	while (skb->len >= (unsigned)nlmsg_total_size(0)) {
		struct netlink_ext_ack extack = {};
		auto *nlh = (struct nlmsghdr *)skb->data;
		int err = 0;
		// With an impossible length the start of the next message is unknown, so the rest of the
		// buffer is ignored and no answer is sent.
		if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
			return 0;
		// Messages that are not requests, and control types below NLMSG_MIN_TYPE, are not passed
		// to cb but still get an acknowledgement if they ask for one.
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = cb(skb, nlh, &extack);
			if (err == -EINTR)
				goto skip;
		}
		if (nlh->nlmsg_flags & NLM_F_ACK || err)
			netlink_ack(skb, nlh, err, &extack);
	skip:
		// Messages start on aligned offsets, but the last one may lack its padding: a length of 21
		// is rounded up to 24 and cut back to 21 if no more bytes are left.
		unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}

extern "C" int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
			    gfp_t flags)
{
	int err = 0;
	if (group) {
		int exclude_portid = 0;
		if (report) {
			// The multicast and the unicast below use up one reference each. The requester's port
			// is excluded from the multicast so that it does not get the message twice.
			refcount_inc(&skb->users);
			exclude_portid = portid;
		}
		/* Listeners asking for the group of what they receive (the
		 * NETLINK_PKTINFO option) are told it from here. */
		NETLINK_CB(skb).dst_group = group;
		err = netlink_broadcast(sk, skb, exclude_portid, group, flags);
		if (err == -ESRCH)
			err = 0;
	}
	if (report) {
		int err2 = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
		// A multicast error takes precedence over the unicast's. The positive length of a
		// successful unicast becomes 0.
		if (!err)
			err = err2 > 0 ? 0 : err2;
	}
	return err;
}

extern "C" bool netlink_strict_get_check(struct sk_buff *skb)
{
	return nlk_sk(NETLINK_CB(skb).sk)->flags & NETLINK_F_STRICT_CHK;
}

/* ---- dumps ---- */

namespace {

// Builds one part of the running dump and queues it on the reader's socket. With lock_taken the
// caller already holds nl_cb_mutex; in both cases the mutex is released on return.
int netlink_dump(struct sock *sk, bool lock_taken)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_callback *cb = &nlk->cb;
	struct netlink_ext_ack extack = {};
	if (!lock_taken)
		mutex_lock(&nlk->nl_cb_mutex);
	if (!nlk->cb_running) {
		mutex_unlock(&nlk->nl_cb_mutex);
		return -EINVAL;
	}

	size_t alloc_min_size = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
	size_t alloc_size = alloc_min_size;
	struct sk_buff *skb = nullptr;
	// A larger part saves the reader some calls, so it is tried when an earlier read offered the
	// room, without reclaiming memory. If that fails, the minimum size is allocated in the
	// ordinary way.
	if (alloc_min_size < nlk->max_recvmsg_len) {
		alloc_size = nlk->max_recvmsg_len;
		skb = alloc_skb(alloc_size, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
	}
	if (!skb) {
		alloc_size = alloc_min_size;
		skb = alloc_skb(alloc_size, GFP_KERNEL);
	}
	if (!skb) {
		mutex_unlock(&nlk->nl_cb_mutex);
		return -ENOBUFS;
	}
	// The allocator may give more than was asked for. Reserving the surplus leaves the callback
	// exactly alloc_size to fill: with 4096 bytes of room for 4000 asked, 96 are set aside.
	skb_reserve(skb, skb_tailroom(skb) - alloc_size);
	NETLINK_CB(skb) = {};

	// The reader has to take what is queued first. The dump stays marked as running, so a later
	// read can continue it. With an empty queue the part is built even if it goes over the limit.
	if (atomic_read(&sk->sk_backlog.rmem_alloc) + (int)skb->truesize >= sk->sk_rcvbuf &&
	    !skb_queue_empty(&sk->sk_receive_queue)) {
		mutex_unlock(&nlk->nl_cb_mutex);
		kfree_skb(skb);
		return -ENOBUFS;
	}
	/* Charged now, so the dump callbacks see the socket they fill. */
	netlink_skb_set_owner_r(skb, sk);

	// Skipped when the callback has already finished and just the closing message was left over
	// for lack of room in the previous part.
	if (nlk->dump_done_errno > 0) {
		cb->extack = &extack;
		nlk->dump_done_errno = cb->dump(skb, cb);
		cb->extack = nullptr;
		// -EMSGSIZE with data in the buffer means that this part is full and more follows, so the
		// result is made positive. With an empty buffer it stays an error and ends the dump.
		if (nlk->dump_done_errno == -EMSGSIZE && skb->len)
			nlk->dump_done_errno = skb->len;
	}

	// Either more parts follow or the closing message does not fit any more. The part is sent as
	// it is, cb_running stays set, and recvmsg calls again when there is room.
	if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(sizeof(nlk->dump_done_errno))) {
		mutex_unlock(&nlk->nl_cb_mutex);
		if (sk_filter(sk, skb))
			kfree_skb(skb);
		else
			__netlink_sendskb(sk, skb);
		return 0;
	}

	/* Addressed to the requester's port, which C libraries match. */
	struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
					 sizeof(nlk->dump_done_errno), NLM_F_MULTI | cb->answer_flags);
	// The data's sequence number changed between two parts, so the reader is told that the dump
	// may be inconsistent.
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->prev_seq = cb->seq;
	memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));

	size_t tlvlen = netlink_ack_tlv_len(nlk, nlk->dump_done_errno, &extack);
	if (tlvlen) {
		nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
		if ((size_t)skb_tailroom(skb) >= tlvlen) {
			netlink_ack_tlv_fill(skb, cb->nlh, nlk->dump_done_errno, &extack);
			nlmsg_end(skb, nlh);
		}
	}

	if (sk_filter(sk, skb))
		kfree_skb(skb);
	else
		__netlink_sendskb(sk, skb);
	netlink_dump_finish(nlk);
	mutex_unlock(&nlk->nl_cb_mutex);
	return 0;
}

} // namespace

// Starts a dump for the socket that sent skb, found by its port id; the state lives in that
// socket, which can run one dump at a time. The first part is built here and recvmsg builds the
// others. Success is reported as -EINTR so that netlink_rcv_skb sends no acknowledgement.
extern "C" int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
				    struct netlink_dump_control *control)
{
	// Kept in cb->skb for the whole dump, because cb->nlh refers to the request.
	// netlink_dump_finish gives it back.
	refcount_inc(&skb->users);
	struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
	if (!sk) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	struct netlink_sock *nlk = nlk_sk(sk);
	mutex_lock(&nlk->nl_cb_mutex);
	int ret;
	if (nlk->cb_running) {
		ret = -EBUSY;
		goto error_unlock;
	}
	/* The callbacks' module stays while the dump runs. */
	if (!try_module_get(control->module)) {
		ret = -EPROTONOSUPPORT;
		goto error_unlock;
	}
	{
		struct netlink_callback *cb = &nlk->cb;
		memset(cb, 0, sizeof(*cb));
		cb->dump = control->dump;
		cb->done = control->done;
		cb->nlh = nlh;
		cb->data = control->data;
		cb->module = control->module;
		cb->min_dump_alloc = control->min_dump_alloc;
		cb->flags = control->flags;
		cb->skb = skb;
		cb->strict_check = nlk->flags & NETLINK_F_STRICT_CHK;
		if (control->start) {
			cb->extack = control->extack;
			ret = control->start(cb);
			cb->extack = nullptr;
			if (ret) {
				module_put(control->module);
				cb->skb = nullptr;
				goto error_unlock;
			}
		}
	}
	nlk->cb_running = true;
	// A positive start value makes netlink_dump call the dump callback for the first part.
	nlk->dump_done_errno = INT_MAX;
	// The mutex passes to netlink_dump, which releases it. If the first part fails, cb_running is
	// still set and the dump keeps its references until it finishes or the socket closes.
	ret = netlink_dump(sk, true);
	sock_put(sk);
	if (ret)
		return ret;
	return -EINTR;

	/* A dump already running keeps its callback record whole: only a
	 * start that failed had put this request into it. */
error_unlock:
	mutex_unlock(&nlk->nl_cb_mutex);
	sock_put(sk);
	kfree_skb(skb);
	return ret;
}

/* ---- kernel sockets ---- */

namespace {

// Messages to a kernel socket go to its input function in netlink_unicast_kernel and are not
// queued, so this must not be reached.
void netlink_data_ready(struct sock *) { BUG(); }

} // namespace

// Creates a protocol's kernel socket for one namespace, or returns null. The first one sets the
// callbacks, flags and group count of the protocol; those created later for other namespaces are
// merely counted, and their listener record is thrown away.
extern "C" struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
						struct netlink_kernel_cfg *cfg)
{
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	struct socket *sock;
	if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	if (__netlink_create(net, sock, unit, 1) < 0)
		goto out_sock_release_nosk;

	{
		struct sock *sk = sock->sk;
		struct netlink_sock *nlk = nlk_sk(sk);
		unsigned int groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
		auto *listeners = (struct listeners *)kzalloc(sizeof(struct listeners) + nl_bitmap_bytes(groups),
							      GFP_KERNEL);
		if (!listeners)
			goto out_sock_release;
		sk->sk_data_ready = netlink_data_ready;
		if (cfg && cfg->input)
			nlk->netlink_rcv = cfg->input;
		// Port 0 can be taken once per protocol and namespace, so a second kernel socket for the
		// same pair fails here.
		if (netlink_insert(sk, 0)) {
			kfree(listeners);
			goto out_sock_release;
		}
		// Set after the insert has succeeded. On the failure paths netlink_release then treats the
		// socket as an ordinary one and does not lower a registration count that was never raised.
		set_bit(0, &nlk->flags);

		TableGrab g;
		struct netlink_table *tbl = &nl_table[unit];
		if (!tbl->registered) {
			tbl->groups = groups;
			rcu_assign_pointer(tbl->listeners, listeners);
			tbl->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
			tbl->module = module;
			tbl->bind = cfg ? cfg->bind : nullptr;
			tbl->unbind = cfg ? cfg->unbind : nullptr;
			tbl->release = cfg ? cfg->release : nullptr;
			tbl->flags = cfg ? cfg->flags : 0;
			tbl->registered = 1;
		} else {
			kfree(listeners);
			tbl->registered++;
		}
		return sk;
	}

out_sock_release:
	netlink_release(sock);
out_sock_release_nosk:
	sock_release(sock);
	return nullptr;
}

extern "C" void netlink_kernel_release(struct sock *sk)
{
	if (!sk)
		return;
	struct socket *sock = sk->sk_socket;
	netlink_release(sock);
	sock_release(sock);
}

// On success the caller owns a reference and drops it with sock_put. Errors come back as ERR_PTR
// values, not as null.
extern "C" struct sock *netlink_getsockbyfilp(struct file *filp)
{
	struct socket *sock = sock_from_file(filp);
	if (!sock)
		return (struct sock *)ERR_PTR(-ENOTSOCK);
	struct sock *sk = sock->sk;
	if (!sk || sk->sk_family != AF_NETLINK)
		return (struct sock *)ERR_PTR(-EINVAL);
	sock_hold(sk);
	return sk;
}

namespace {

__poll_t netlink_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	return datagram_poll(file, sock, wait);
}

const struct proto_ops netlink_ops = {
	.family = PF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = netlink_poll,
	.ioctl = netlink_ioctl,
	.compat_ioctl = nullptr,
	.gettstamp = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = nullptr,
	.set_peek_off = nullptr,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = nullptr,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

const struct net_proto_family netlink_family_ops = {
	.family = PF_NETLINK,
	.create = netlink_create,
	.owner = nullptr,
};

/* ---- /proc/net/netlink ---- */

/* One protocol's table is walked at a time; link past the last protocol
 * means the walk is over and no table walk is held. */
struct nl_seq_iter {
	struct seq_net_private p;
	struct rhashtable_iter hti;
	int link;
};

static void netlink_walk_begin(struct nl_seq_iter *iter)
{
	rhashtable_walk_enter(&nl_table[iter->link].hash, &iter->hti);
	// Holds the RCU read lock until rhashtable_walk_stop, which keeps the socket found valid while
	// its line is printed.
	rhashtable_walk_start(&iter->hti);
}

static void netlink_walk_end(struct nl_seq_iter *iter)
{
	rhashtable_walk_stop(&iter->hti);
	rhashtable_walk_exit(&iter->hti);
}

/* The next socket of the file's namespace, table after table: NULL after
 * the last protocol's, or the walk's error. A resize met on the way only
 * repeats the step. */
void *__netlink_seq_next(struct seq_file *seq)
{
	auto *iter = (struct nl_seq_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct netlink_sock *nlk;

	do {
		for (;;) {
			nlk = (struct netlink_sock *)rhashtable_walk_next(&iter->hti);
			if (IS_ERR(nlk)) {
				if (PTR_ERR(nlk) == -EAGAIN)
					continue;
				return nlk;
			}
			if (nlk)
				break;
			netlink_walk_end(iter);
			// The finished table's walk has been closed just before, so at the end link equals
			// MAX_LINKS and netlink_seq_stop has nothing left to close.
			if (++iter->link >= MAX_LINKS)
				return nullptr;
			netlink_walk_begin(iter);
		}
	} while (!net_eq(sock_net(&nlk->sk), net));
	return nlk;
}

// Position 0 is the heading and position n the n-th socket. A new read starts over at the first
// protocol and steps forward n times.
void *netlink_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *iter = (struct nl_seq_iter *)seq->private_;
	void *obj = SEQ_START_TOKEN;

	iter->link = 0;
	netlink_walk_begin(iter);
	for (loff_t n = *pos; n > 0; n--) {
		obj = __netlink_seq_next(seq);
		if (IS_ERR_OR_NULL(obj))
			break;
	}
	return obj;
}

void *netlink_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return __netlink_seq_next(seq);
}

void netlink_seq_stop(struct seq_file *seq, void *v)
{
	auto *iter = (struct nl_seq_iter *)seq->private_;

	if (iter->link < MAX_LINKS)
		netlink_walk_end(iter);
}

int netlink_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk               Eth Pid        Groups   "
			      "Rmem     Wmem     Dump  Locks    Drops    Inode\n");
		return 0;
	}
	auto *nlk = (struct netlink_sock *)v;
	struct sock *s = &nlk->sk;
	// The group column shows the first 32 groups only; a socket without a bitmap shows 0.
	seq_printf(seq, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", s, s->sk_protocol, nlk->portid,
		   nlk->groups ? (u32)nlk->groups[0] : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
		   READ_ONCE(nlk->cb_running), refcount_read(&s->sk_refcnt), atomic_read(&s->sk_drops), __sock_i_ino(s));
	return 0;
}

const struct seq_operations netlink_seq_ops = {
	.start = netlink_seq_start,
	.stop = netlink_seq_stop,
	.next = netlink_seq_next,
	.show = netlink_seq_show,
};

int netlink_net_init(struct net *net)
{
	if (!proc_create_net("netlink", 0444, net->proc_net, &netlink_seq_ops, sizeof(struct nl_seq_iter)))
		return -ENOMEM;
	return 0;
}

void netlink_net_exit(struct net *net) { remove_proc_entry("netlink", net->proc_net); }

struct pernet_operations netlink_net_ops = {
	.init = netlink_net_init,
	.exit = netlink_net_exit,
};

/* The user-socket protocol has no kernel side but stays registered. */
int __init netlink_proto_init(void)
{
	int err = proto_register(&netlink_proto, 0);
	if (err)
		return err;
	// The table has to be complete before the socket family is registered further down, since
	// netlink_create indexes it at once.
	nl_table = (struct netlink_table *)kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL);
	if (!nl_table)
		panic("netlink_init: Cannot allocate nl_table\n");
	for (int i = 0; i < MAX_LINKS; i++) {
		if (rhashtable_init(&nl_table[i].hash, &netlink_rhashtable_params) < 0) {
			while (--i >= 0)
				rhashtable_destroy(&nl_table[i].hash);
			kfree(nl_table);
			panic("netlink_init: Cannot allocate nl_table\n");
		}
		INIT_LIST_HEAD(&nl_table[i].mc_list);
	}

	auto *listeners = (struct listeners *)kzalloc(sizeof(struct listeners) + nl_bitmap_bytes(32), GFP_KERNEL);
	if (!listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
	{
		TableGrab g;
		nl_table[NETLINK_USERSOCK].groups = 32;
		rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, listeners);
		nl_table[NETLINK_USERSOCK].module = nullptr;
		nl_table[NETLINK_USERSOCK].registered = 1;
		// Unprivileged processes may address each other on this protocol, while joining its groups
		// still needs CAP_NET_ADMIN.
		nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
	}

	err = sock_register(&netlink_family_ops);
	if (err)
		return err;
	err = register_pernet_subsys(&netlink_net_ops);
	if (err)
		return err;
	rtnetlink_init();
	return 0;
}

} // namespace

core_initcall(netlink_proto_init);

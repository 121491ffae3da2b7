// Audit records and their delivery, the audit netlink control protocol,
// the writers of record fields and the login identity of tasks.
//
// A producer builds a record directly in the netlink message that is
// finally sent (audit_log_start, audit_log_format, audit_log_end). Finished
// records wait on audit_queue; the one thread "kauditd" multicasts each to
// the readers of group 1 and then unicasts it to the registered daemon.
// Records the daemon could not take go to the retry queue; with no daemon
// they go to the kernel log and, when audit was switched on at boot, to the
// hold queue for a daemon that may still come.
//
// Locking:
//  - audit_cmd_mutex serialises every control message; its owner is read
//    without the lock, only compared with current.
//  - auditd_conn is published under auditd_conn_lock (interrupts off) and
//    read under RCU; a reader takes a namespace reference before it leaves
//    the read section, since a unicast may sleep.
//  - The three queues are the network layer's locked queues; kauditd is
//    their only consumer.
//  - The rate check and the lost-record throttle have private spin locks.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/file.h>
#include <korvu/freezer.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/path.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/tty.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>

#include "audit_internal.h"

#undef pr_fmt
// The pr_* messages below get this prefix; the panic() calls do not pass through it and spell it
// out themselves.
#define pr_fmt(fmt) "audit: " fmt

/* Room for the payload of a new record, and the netlink header before it. */
#define AUDIT_BUFSIZ 1024
// Upper bound on the text taken from one user message: audit_user_msg prints with it as a
// precision, so longer text is cut there.
#define AUDIT_MESSAGE_TEXT_MAX 8560
/* Longest backlog wait a daemon may ask for: ten times the default. */
#define AUDIT_BACKLOG_WAIT_TIME (60 * HZ)

/* The netlink header a record or request starts with. */
static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb) { return (struct nlmsghdr *)skb->data; }

/* The registered daemon. */
struct auditd_connection {
	// A counted reference. Because it is held, the address cannot be reused for another process,
	// and auditd_test_task may compare it by pointer.
	struct pid *pid;
	u32 portid;
	// A counted reference, dropped together with the pid in auditd_conn_free.
	struct net *net;
	// Defers the freeing until readers that may still hold the pointer have left their RCU read
	// sections.
	struct rcu_head rcu;
};

/* The kernel socket of the audit family in one network namespace. */
struct audit_net {
	// Created in audit_net_init and set back to null in audit_net_exit.
	struct sock *sk;
};

/* A control reply on its way to the requester. */
struct audit_reply {
	u32 portid;
	// A counted reference, so that the namespace outlives the requester until the reply thread has
	// sent the message.
	struct net *net;
	struct sk_buff *skb;
};

extern "C" {

// 0 is off and 1 is on. At 2 audit_do_config_change refuses every change, including one to this
// variable, so that state cannot be left through the control protocol.
u32 audit_enabled;
EXPORT_SYMBOL_GPL(audit_enabled);
// Set the first time auditing is switched on and not cleared when it is switched off again.
u32 audit_ever_enabled;
// The choice made by the "audit=" boot parameter. It also decides whether records without a daemon
// are kept on the hold queue or dropped after printing.
u32 audit_default;
// 0 until audit_init has run, then 1; -1 when the boot parameter switched auditing off.
// audit_log_start makes records only at 1.
int audit_initialized;
// What audit_panic does with a failure: nothing, a kernel log message, or a panic.
u32 audit_failure = AUDIT_FAIL_PRINTK;
// Records per second for audit_rate_check; 0 means no limit. It also turns on the throttle in
// audit_log_lost.
u32 audit_rate_limit;
// Queue length above which producers must wait; 0 means no limit. The retry and hold queues are
// each bounded by the same number.
u32 audit_backlog_limit = 64;
// The longest total wait, in jiffies, of one audit_log_start call while the backlog is too long.
u32 audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME;
// Sum of the jiffies producers really slept in audit_log_start; a status request can read it and
// set it back to zero.
atomic_t audit_backlog_wait_time_actual = ATOMIC_INIT(0);
atomic_t audit_lost = ATOMIC_INIT(0);
struct sk_buff_head audit_queue;
struct audit_ctl_mutex audit_cmd_mutex;

// Sender of the last noted signal to the daemon, stored by audit_signal_info and read back with
// AUDIT_SIGNAL_INFO. The initial values mean that no such signal has been seen.
pid_t audit_sig_pid = -1;
kuid_t audit_sig_uid = INVALID_UID;
u32 audit_sig_sid;

} // extern "C"

// Records a registered daemon could not take just now; kauditd tries them again before it turns to
// the main queue.
static struct sk_buff_head audit_retry_queue;
// Records waiting for a daemon to register. They are sent first on the next pass that finds one,
// as they are normally the oldest.
static struct sk_buff_head audit_hold_queue;
// kauditd sleeps here; producers wake it after queueing a record or when they find the backlog too
// long.
static DECLARE_WAIT_QUEUE_HEAD(kauditd_wait);
// Producers over the backlog limit sleep here as exclusive waiters, so one wake-up releases one of
// them instead of the whole crowd.
static DECLARE_WAIT_QUEUE_HEAD(audit_backlog_wait);
static struct task_struct *kauditd_task;
static struct kmem_cache *audit_buffer_cache;
static unsigned int audit_net_id;
static atomic_t audit_serial_counter = ATOMIC_INIT(0);
/* The login session counter: each login takes the next value. */
static atomic_t session_id = ATOMIC_INIT(0);

// Null while no daemon is registered. The object is not changed after publication: a new
// registration replaces the pointer, and the old object is freed after a grace period.
static struct auditd_connection __rcu *auditd_conn;
static DEFINE_SPINLOCK(auditd_conn_lock);

/* The feature flags: both off and unlocked at boot. */
static struct audit_features af = {
	.vers = AUDIT_FEATURE_VERSION,
	.mask = 0xffffffffU,
	.features = 0,
	.lock = 0,
};
// Indexed by feature number, so the order must match the feature constants.
static const char *const audit_feature_names[2] = {"only_unset_loginuid", "loginuid_immutable"};

/* The kernel's shared limit on rate-limited messages. */
static bool printk_ratelimit(void) { return __ratelimit(&printk_ratelimit_state); }

/* ---- the failure policy and lost records ---- */

extern "C" void audit_panic(const char *message)
{
	// Callers must be prepared for this to return: only the panic policy stops the machine, and
	// the other two leave the caller to go on without its record.
	switch (audit_failure) {
	case AUDIT_FAIL_SILENT:
		break;
	case AUDIT_FAIL_PRINTK:
		if (printk_ratelimit())
			pr_err("%s\n", message);
		break;
	case AUDIT_FAIL_PANIC:
		panic("audit: %s\n", message);
		break;
	}
}

/* Passes while fewer than audit_rate_limit records went out in the last
 * second. */
static bool audit_rate_check(void)
{
	// All three statics are shared by every producer and guarded by the lock below.
	static unsigned long last_check;
	static u32 messages;
	static DEFINE_SPINLOCK(lock);
	u32 limit = READ_ONCE(audit_rate_limit);
	bool pass = false;

	// Without a limit neither the lock nor the counter is touched.
	if (!limit)
		return true;
	unsigned long flags;
	spin_lock_irqsave(&lock, flags);
	// The window restarts only when the count has reached the limit, not on every tick of a
	// second. With a limit of 5, four calls pass here; the fifth passes only if more than a second
	// has gone by since last_check, and then restarts the count at 0. Otherwise it is refused.
	if (++messages < limit) {
		pass = true;
	} else if (time_after(jiffies, last_check + HZ)) {
		last_check = jiffies;
		messages = 0;
		pass = true;
	}
	// The interrupt-disabling variant is needed because records may be made in interrupt context,
	// which could otherwise deadlock on a lock its own processor holds.
	spin_unlock_irqrestore(&lock, flags);
	return pass;
}

extern "C" void audit_log_lost(const char *message)
{
	static unsigned long last_msg;
	static DEFINE_SPINLOCK(lock);
	bool print = false;

	// The count goes up even when the message below is suppressed, so audit_lost shows how much
	// was really lost.
	atomic_inc(&audit_lost);
	// Under the panic policy no loss may be swallowed by the throttle, since audit_panic has to be
	// reached. Without a rate limit there is no throttle here either.
	if (audit_failure == AUDIT_FAIL_PANIC || !audit_rate_limit) {
		print = true;
	} else {
		unsigned long flags;
		spin_lock_irqsave(&lock, flags);
		// With a rate limit set, a hundred losses within one second add 100 to audit_lost but call
		// audit_panic at most once.
		if (time_after(jiffies, last_msg + HZ)) {
			last_msg = jiffies;
			print = true;
		}
		spin_unlock_irqrestore(&lock, flags);
	}
	if (print) {
		if (printk_ratelimit())
			pr_warn("audit_lost=%u audit_rate_limit=%u audit_backlog_limit=%u\n",
				(unsigned int)atomic_read(&audit_lost), audit_rate_limit, audit_backlog_limit);
		audit_panic(message);
	}
}

// The counter is incremented first and then returned, so the first serial is 1. It wraps around
// after the full unsigned range.
extern "C" unsigned int audit_serial(void) { return (unsigned int)atomic_inc_return(&audit_serial_counter); }

extern "C" void audit_ctl_lock(void)
{
	mutex_lock(&audit_cmd_mutex.lock);
	// Set after taking the lock and cleared before releasing it, so the field names a task only
	// while that task holds the mutex.
	audit_cmd_mutex.owner = current;
}

extern "C" void audit_ctl_unlock(void)
{
	audit_cmd_mutex.owner = nullptr;
	mutex_unlock(&audit_cmd_mutex.lock);
}

// The lock-free read is enough because only the running task ever stores its own pointer here.
// Another task's lock or unlock can change the value, but never to or from current.
static bool audit_ctl_owner_current(void) { return READ_ONCE(audit_cmd_mutex.owner) == current; }

/* ---- the daemon connection ---- */

extern "C" int auditd_test_task(struct task_struct *task)
{
	int rc;

	rcu_read_lock();
	// The compare stays inside the read section, because the connection may be freed once it ends.
	struct auditd_connection *ac = rcu_dereference(auditd_conn);
	rc = ac && ac->pid == task_tgid(task);
	rcu_read_unlock();
	return rc;
}

/* The daemon's process id as the caller's pid namespace sees it, 0 when
 * none is registered. */
static pid_t auditd_pid_vnr(void)
{
	pid_t pid = 0;

	rcu_read_lock();
	struct auditd_connection *ac = rcu_dereference(auditd_conn);
	if (ac && ac->pid)
		pid = pid_vnr(ac->pid);
	rcu_read_unlock();
	return pid;
}

// Returns null for a null namespace and for one whose socket has been released or was never
// created.
static struct sock *audit_get_sk(const struct net *net)
{
	if (!net)
		return nullptr;
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	return aunet ? aunet->sk : nullptr;
}

extern "C" struct sock *audit_net_sock(const struct net *net) { return audit_get_sk(net); }

static void auditd_conn_free(struct rcu_head *rcu)
{
	struct auditd_connection *ac = container_of(rcu, struct auditd_connection, rcu);

	// Runs after the grace period and gives back the two references taken in auditd_set.
	put_pid(ac->pid);
	put_net(ac->net);
	kfree(ac);
}

static void kauditd_printk_skb(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	char *data = static_cast<char *>(nlmsg_data(nlh));

	// The payload is printed by length, taken from the message size less the netlink header, so it
	// needs no terminator. The type AUDIT_EOE is left out of the kernel log.
	if (nlh->nlmsg_type != AUDIT_EOE && printk_ratelimit())
		pr_notice("type=%d %.*s\n", nlh->nlmsg_type, (int)(skb->len - NLMSG_HDRLEN), data);
}

/* Whether a queue still has room under the backlog limit. */
static bool audit_queue_room(const struct sk_buff_head *q)
{
	// Strictly less, as the question is whether one more record fits: with a limit of 64 a queue
	// holding 63 accepts another, one holding 64 does not.
	return !audit_backlog_limit || skb_queue_len(q) < audit_backlog_limit;
}

// Error hook for the pass over the hold queue. It needs no room check, as the record has just come
// off this same queue, and it does not print, as the record was printed when it was first held.
static void kauditd_rehold_skb(struct sk_buff *skb, int error) { skb_queue_tail(&audit_hold_queue, skb); }

// Error hook that takes over the record: each path either queues it or frees it. -EAGAIN means the
// daemon exists but is slow, so the record goes to the retry queue; any other error sends it to
// the hold queue.
static void kauditd_hold_skb(struct sk_buff *skb, int error)
{
	/* It may never reach a daemon: the kernel log keeps it at least. */
	kauditd_printk_skb(skb);
	// Auditing was not asked for at boot, so no daemon is expected; the printed line is all that
	// remains of the record.
	if (!audit_default) {
		kfree_skb(skb);
		return;
	}
	if (error == -EAGAIN) {
		if (audit_queue_room(&audit_retry_queue)) {
			skb_queue_tail(&audit_retry_queue, skb);
			return;
		}
		audit_log_lost("kauditd retry queue overflow");
		kfree_skb(skb);
		return;
	}
	if (audit_queue_room(&audit_hold_queue)) {
		skb_queue_tail(&audit_hold_queue, skb);
		return;
	}
	audit_log_lost("kauditd hold queue overflow");
	kfree_skb(skb);
}

// Error hook for the main queue while a daemon is connected. The record is printed only when the
// retry queue is full, since otherwise the daemon should still get it.
static void kauditd_retry_skb(struct sk_buff *skb, int error)
{
	if (audit_queue_room(&audit_retry_queue)) {
		skb_queue_tail(&audit_retry_queue, skb);
		return;
	}
	kauditd_printk_skb(skb);
	audit_log_lost("kauditd retry queue overflow");
	kfree_skb(skb);
}

// Unregisters the daemon. With a non-null ac it acts only if that connection is still the
// published one; null means unconditionally. The argument is only compared and never dereferenced,
// so callers may pass a pointer they no longer protect.
extern "C" void auditd_reset(const struct auditd_connection *ac)
{
	unsigned long flags;
	struct sk_buff *skb;

	spin_lock_irqsave(&auditd_conn_lock, flags);
	struct auditd_connection *old = rcu_dereference_protected(auditd_conn, lockdep_is_held(&auditd_conn_lock));
	if (ac && ac != old) {
		/* A new daemon registered meanwhile: it stays. */
		spin_unlock_irqrestore(&auditd_conn_lock, flags);
		return;
	}
	// Cleared under the lock, so of two racing resets only one sees the old object and hands it to
	// call_rcu.
	rcu_assign_pointer(auditd_conn, nullptr);
	spin_unlock_irqrestore(&auditd_conn_lock, flags);

	// With no daemon left, the retry queue is emptied into the hold queue. The error passed must
	// not be -EAGAIN: kauditd_hold_skb would put the records back on the retry queue and this loop
	// would not end.
	if (old)
		call_rcu(&old->rcu, auditd_conn_free);
	/* The main queue stays: its records still go to the readers. */
	while ((skb = skb_dequeue(&audit_retry_queue)))
		kauditd_hold_skb(skb, -ECONNREFUSED);
}

/* Registers the daemon of pid, reached at portid in net. An acknowledgement
 * the request asked for is sent before the connection is published, so that
 * it precedes every record. */
static int auditd_set(struct pid *pid, u32 portid, struct net *net, struct sk_buff *skb, bool *ack)
{
	unsigned long flags;

	// Returns 0 or a negative error; on an error the old connection stays published and *ack is
	// untouched.
	if (!pid || !net)
		return -EINVAL;
	struct auditd_connection *ac_new =
		static_cast<struct auditd_connection *>(kzalloc(sizeof(struct auditd_connection), GFP_KERNEL));
	if (!ac_new)
		return -ENOMEM;
	// Both references belong to the connection from here on and are dropped in auditd_conn_free.
	ac_new->pid = get_pid(pid);
	ac_new->portid = portid;
	ac_new->net = get_net(net);

	// Clearing *ack tells audit_receive that the acknowledgement has gone out, so it does not send
	// a second one.
	if (*ack) {
		netlink_ack(skb, nlmsg_hdr(skb), 0, nullptr);
		*ack = false;
	}

	spin_lock_irqsave(&auditd_conn_lock, flags);
	struct auditd_connection *old = rcu_dereference_protected(auditd_conn, lockdep_is_held(&auditd_conn_lock));
	rcu_assign_pointer(auditd_conn, ac_new);
	spin_unlock_irqrestore(&auditd_conn_lock, flags);
	// The replaced connection is freed later, since kauditd or a producer may be reading it at
	// this moment.
	if (old)
		call_rcu(&old->rcu, auditd_conn_free);
	return 0;
}

/* Takes the daemon's namespace, socket and port, or fails with none
 * registered. */
static struct auditd_connection *auditd_get(struct net **net, struct sock **sk, u32 *portid)
{
	// On success the caller owns a reference to *net and must drop it with put_net. The returned
	// pointer is not protected after the read section and serves only as an identity for
	// auditd_reset.
	rcu_read_lock();
	struct auditd_connection *ac = rcu_dereference(auditd_conn);
	if (!ac) {
		rcu_read_unlock();
		return nullptr;
	}
	*net = get_net(ac->net);
	*sk = audit_get_sk(ac->net);
	*portid = ac->portid;
	rcu_read_unlock();
	return ac;
}

// Sends one message to the daemon and gives up the caller's reference to skb whatever the outcome.
// It may sleep.
static int auditd_send_unicast_skb(struct sk_buff *skb)
{
	struct net *net;
	struct sock *sk;
	u32 portid;

	struct auditd_connection *ac = auditd_get(&net, &sk, &portid);
	if (!ac) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	int rc = netlink_unicast(sk, skb, portid, 0);
	put_net(net);
	// A refused connection means nobody is listening on that port any more. Passing ac keeps a
	// daemon that registered during the send from being thrown out.
	if (rc == -ECONNREFUSED)
		auditd_reset(ac);
	return rc;
}

/* ---- the delivery thread ---- */

static void kauditd_send_multicast_skb(struct sk_buff *skb)
{
	// Readers are served in the initial network namespace only.
	struct sock *sk = audit_get_sk(&init_net);

	if (!sk || !netlink_has_listeners(sk, AUDIT_NLGRP_READLOG))
		return;
	/* A private copy: the unicast path rewrites the length field. */
	struct sk_buff *copy = skb_copy(skb, GFP_KERNEL);
	// A failed copy is not reported: readers miss this record, while the unicast path still has
	// the original.
	if (!copy)
		return;
	// Unlike the unicast form, this length includes the header. A record with 100 bytes of text
	// goes to the readers as 116 and to the daemon as 100.
	nlmsg_hdr(copy)->nlmsg_len = copy->len;
	netlink_broadcast(sk, copy, 0, AUDIT_NLGRP_READLOG, GFP_KERNEL);
}

// Sends the records now on a queue to one port. skb_hook sees each record before the send;
// err_hook takes ownership of those that cannot be delivered. The result is negative only for
// errors after which the callers unregister the daemon.
static int kauditd_send_queue(struct sock *sk, u32 portid, struct sk_buff_head *queue, unsigned int retry_limit,
			      void (*skb_hook)(struct sk_buff *), void (*err_hook)(struct sk_buff *, int))
{
	int rc = 0;
	unsigned int failed = 0;
	struct sk_buff *skb = nullptr;

	/* Records queued after this point wait for the next pass. */
	struct sk_buff *skb_tail = skb_peek_tail(queue);
	// Remembering the tail bounds the pass even when err_hook appends to the same queue. With
	// records A and B on the hold queue and a dead daemon, A is put back behind B, B is handled,
	// and the loop stops because B was the tail.
	while (skb != skb_tail && (skb = skb_dequeue(queue))) {
		if (skb_hook)
			skb_hook(skb);
		// Either there was no socket from the start or an earlier record of this pass failed for
		// good; the rest is handed on without another attempt.
		if (!sk) {
			if (err_hook)
				err_hook(skb, -ECONNREFUSED);
			continue;
		}
	retry:
		// netlink_unicast consumes one reference even when it fails. The extra one keeps the
		// record alive for a retry or for err_hook.
		skb_get(skb);
		rc = netlink_unicast(sk, skb, portid, 0);
		if (rc < 0) {
			// With a limit of 5, four failures lead back to retry and the fifth gives the record
			// up. A refused connection or a missing permission ends it at once, as repeating
			// cannot help.
			if (++failed >= retry_limit || rc == -ECONNREFUSED || rc == -EPERM) {
				sk = nullptr;
				if (err_hook)
					err_hook(skb, rc);
				else
					kfree_skb(skb);
				// A daemon that is merely slow must stay registered, so the error is hidden from
				// callers, which reset the connection on a negative result.
				if (rc == -EAGAIN)
					rc = 0;
				continue;
			}
			goto retry;
		}
		// Drops the extra reference; the receiver has its own. The failure count starts afresh for
		// the next record.
		consume_skb(skb);
		failed = 0;
	}
	return rc >= 0 ? 0 : rc;
}

// Each pass looks up the daemon anew, sends the hold queue, then the retry queue, then the main
// queue, so that older records tend to arrive first.
static int kauditd_thread(void *)
{
	set_freezable();
	while (!kthread_should_stop()) {
		struct net *net = nullptr;
		struct sock *sk = nullptr;
		u32 portid = 0;
		int rc;

		struct auditd_connection *ac = auditd_get(&net, &sk, &portid);
		if (ac) {
			// The two older queues get up to five attempts per record and no multicast hook,
			// because the readers were served when the records passed through the main queue.
			rc = kauditd_send_queue(sk, portid, &audit_hold_queue, 5, nullptr, kauditd_rehold_skb);
			if (rc < 0) {
				// Without a socket the main queue still runs: its records are multicast and then
				// go to kauditd_hold_skb. The retry queue is skipped, as auditd_reset has already
				// emptied it.
				sk = nullptr;
				auditd_reset(ac);
				goto main_queue;
			}
			rc = kauditd_send_queue(sk, portid, &audit_retry_queue, 5, nullptr, kauditd_hold_skb);
			if (rc < 0) {
				sk = nullptr;
				auditd_reset(ac);
			}
		}
	main_queue:
		// A limit of 1 gives each new record a single attempt, so one stalled record does not
		// delay the multicast of those behind it. The error hook is chosen before the call and
		// stays the same if the socket is lost during the pass.
		rc = kauditd_send_queue(sk, portid, &audit_queue, 1, kauditd_send_multicast_skb,
					sk ? kauditd_retry_skb : kauditd_hold_skb);
		if (ac && rc < 0)
			auditd_reset(ac);
		if (net)
			put_net(net);

		/* Each pass lets one waiting producer test the backlog again. */
		wake_up(&audit_backlog_wait);
		// New records on the main queue end the sleep, as does a stop request. The condition is
		// tested again before sleeping, so a record queued just now is not missed.
		wait_event_freezable(kauditd_wait, skb_queue_len(&audit_queue) || kthread_should_stop());
	}
	return 0;
}

/* ---- building records ---- */

extern "C" void audit_buffer_cache_init(void)
{
	// The check makes a second call harmless. With SLAB_PANIC the boot stops rather than going on
	// without the cache.
	if (!audit_buffer_cache)
		audit_buffer_cache = KMEM_CACHE(audit_buffer, SLAB_PANIC);
}

static void audit_buffer_free_all(struct audit_buffer *ab)
{
	if (!ab)
		return;
	// skb is null here when audit_log_end has moved the message to the queue or when its
	// allocation failed.
	kfree_skb(ab->skb);
	kmem_cache_free(audit_buffer_cache, ab);
}

extern "C" void audit_buffer_free(struct audit_buffer *ab) { audit_buffer_free_all(ab); }

// The text is not guaranteed to be the whole of a C string; use the length returned through len.
extern "C" const char *audit_buffer_text(const struct audit_buffer *ab, size_t *len)
{
	*len = ab->skb->len - NLMSG_HDRLEN;
	return static_cast<const char *>(nlmsg_data(nlmsg_hdr(ab->skb)));
}

static struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	auto *ab = static_cast<struct audit_buffer *>(kmem_cache_alloc(audit_buffer_cache, gfp_mask));
	if (!ab)
		return nullptr;
	ab->skb = nlmsg_new(AUDIT_BUFSIZ, gfp_mask);
	if (!ab->skb)
		goto err;
	// Port, sequence and payload length are zero for now: the text grows behind the header, and
	// audit_log_end fills in the final length.
	if (!nlmsg_put(ab->skb, 0, 0, type, 0, 0))
		goto err;
	ab->ctx = ctx;
	ab->gfp_mask = gfp_mask;
	return ab;
err:
	audit_buffer_free_all(ab);
	return nullptr;
}

// Opens a record and writes its stamp. A null result is normal, for example when the type is
// filtered out, and the format and end functions accept it. With a mask that allows blocking, the
// call may sleep for as long as audit_backlog_wait_time.
extern "C" struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	struct timespec64 t;
	unsigned int serial;

	if (audit_initialized != 1)
		return nullptr;
	if (unlikely(!audit_filter(type, AUDIT_FILTER_EXCLUDE)))
		return nullptr;

	/* The daemon must be able to drain the queue, and code under the
	 * control lock must not block: both skip the backlog wait. */
	if (!(auditd_test_task(current) || audit_ctl_owner_current())) {
		// The budget covers the whole loop, not one sleep. With 60 seconds, a producer woken after
		// 2 seconds and still over the limit has 58 left.
		long stime = audit_backlog_wait_time;

		while (audit_backlog_limit && skb_queue_len(&audit_queue) > audit_backlog_limit) {
			wake_up_interruptible(&kauditd_wait);
			// Callers that may not block, and those whose budget is used up, lose the record in
			// the branch below.
			if (gfpflags_allow_blocking(gfp_mask) && stime > 0) {
				DECLARE_WAITQUEUE(wait, current);

				// The task goes on the wait queue before its state changes, so a wake-up from
				// kauditd after that point can find it.
				add_wait_queue_exclusive(&audit_backlog_wait, &wait);
				set_current_state(TASK_UNINTERRUPTIBLE);
				long rtime = schedule_timeout(stime);
				// schedule_timeout returns the time left, so the difference is what was slept.
				atomic_add((int)(stime - rtime), &audit_backlog_wait_time_actual);
				remove_wait_queue(&audit_backlog_wait, &wait);
				stime = rtime;
			} else {
				if (audit_rate_check() && printk_ratelimit())
					pr_warn("audit_backlog=%d > audit_backlog_limit=%d\n",
						(int)skb_queue_len(&audit_queue), (int)audit_backlog_limit);
				audit_log_lost("backlog limit exceeded");
				return nullptr;
			}
		}
	}

	struct audit_buffer *ab = audit_buffer_alloc(ctx, gfp_mask, type);
	if (!ab) {
		audit_log_lost("out of memory in audit_log_start");
		return nullptr;
	}

	/* Every record of one audited event carries the event's stamp. */
	if (!ctx || !auditsc_get_stamp(ctx, &t, &serial)) {
		ktime_get_coarse_real_ts64(&t);
		serial = audit_serial();
	}
	// The context now has a record, so it no longer counts as a dummy; audit_log_path_denied, for
	// one, skips dummy contexts.
	if (ctx)
		ctx->dummy = 0;
	// Seconds, milliseconds and serial. A time of 12 s and 345678901 ns with serial 7 gives
	// "audit(12.345:7): ".
	audit_log_format(ab, "audit(%llu.%03lu:%u): ", (unsigned long long)t.tv_sec,
			 (unsigned long)(t.tv_nsec / 1000000), serial);
	return ab;
}
EXPORT_SYMBOL(audit_log_start);

/* Grows the record by extra bytes; the room now free, 0 on failure. */
static int audit_expand(struct audit_buffer *ab, int extra)
{
	struct sk_buff *skb = ab->skb;
	int oldtail = skb_tailroom(skb);
	// The buffer may move, so callers must fetch the tail pointer again after this call.
	int ret = pskb_expand_head(skb, 0, extra, ab->gfp_mask);

	if (ret < 0) {
		audit_log_lost("out of memory in audit_expand");
		return 0;
	}
	// Keeps the memory accounted to the message in step with its larger buffer.
	skb->truesize += skb_tailroom(skb) - oldtail;
	return skb_tailroom(skb);
}

// Appends formatted text. If the record cannot grow, this piece is left out entirely and the
// earlier text stays as it was.
extern "C" void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
	va_list args2;

	if (!ab)
		return;
	struct sk_buff *skb = ab->skb;
	int avail = skb_tailroom(skb);
	if (avail == 0) {
		avail = audit_expand(ab, AUDIT_BUFSIZ);
		if (!avail)
			return;
	}
	// The first vsnprintf uses up args, so a second attempt needs its own copy.
	va_copy(args2, args);
	int len = vsnprintf(reinterpret_cast<char *>(skb_tail_pointer(skb)), (size_t)avail, fmt, args);
	// vsnprintf returns the full length without the terminator, so equality already means
	// truncation. With 100 bytes free and 2000 characters of text, need is 1901, which exceeds the
	// usual step of 1024; afterwards at least 2001 bytes are free, enough for the text and its
	// terminator.
	if (len >= avail) {
		/* The text did not fit: grow to hold it and its terminator. */
		int need = 1 + len - avail;
		avail = audit_expand(ab, need > AUDIT_BUFSIZ ? need : AUDIT_BUFSIZ);
		if (!avail)
			goto out;
		len = vsnprintf(reinterpret_cast<char *>(skb_tail_pointer(skb)), (size_t)avail, fmt, args2);
	}
	// The terminator is written but not counted, so the next piece starts on top of it.
	if (len > 0)
		skb_put(skb, (unsigned int)len);
out:
	va_end(args2);
}

extern "C" void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	va_list args;

	if (!ab)
		return;
	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(audit_log_format);

// Finishes the record and frees the buffer in every case; ab must not be used afterwards. The
// sending itself is left to kauditd, so this does not wait for the daemon.
extern "C" void audit_log_end(struct audit_buffer *ab)
{
	if (!ab)
		return;
	if (audit_rate_check()) {
		struct sk_buff *skb = ab->skb;
		// The queue owns the message from here on. Clearing the pointer keeps
		// audit_buffer_free_all from releasing it as well.
		ab->skb = nullptr;
		/* The daemon reads the payload length here. */
		nlmsg_hdr(skb)->nlmsg_len = skb->len - NLMSG_HDRLEN;
		skb_queue_tail(&audit_queue, skb);
		wake_up_interruptible(&kauditd_wait);
	} else {
		// The message is still attached to the buffer and is freed with it below.
		audit_log_lost("rate limit exceeded");
	}
	audit_buffer_free_all(ab);
}
EXPORT_SYMBOL(audit_log_end);

extern "C" void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
{
	va_list args;

	struct audit_buffer *ab = audit_log_start(ctx, gfp_mask, type);
	if (ab) {
		va_start(args, fmt);
		audit_log_vformat(ab, fmt, args);
		va_end(args);
		audit_log_end(ab);
	}
}
EXPORT_SYMBOL(audit_log);

/* ---- field writers ---- */

extern "C" bool audit_string_contains_control(const char *string, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)string[i];
		if (c == '"' || c < 0x21 || c > 0x7e)
			return true;
	}
	return false;
}

extern "C" void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
	static const char hex[] = "0123456789ABCDEF";

	if (!ab)
		return;
	// Doubling a longer length would overflow size_t.
	if (len > (SIZE_MAX >> 1)) {
		audit_log_format(ab, "?");
		return;
	}
	struct sk_buff *skb = ab->skb;
	size_t new_len = len << 1;
	int avail = skb_tailroom(skb);
	// Equality also calls for growth, because the terminator needs one byte more. For 1500 input
	// bytes and 900 free, 3000 digits are needed: 2100 / 1024 + 1 is 3 steps, so the record grows
	// by 3072.
	if (new_len >= (size_t)avail) {
		/* Round up to whole steps of the record's growth. */
		size_t grow = AUDIT_BUFSIZ * ((new_len - (size_t)avail) / AUDIT_BUFSIZ + 1);
		avail = audit_expand(ab, (int)grow);
		if (!avail)
			return;
	}
	char *ptr = reinterpret_cast<char *>(skb_tail_pointer(skb));
	for (size_t i = 0; i < len; i++) {
		*ptr++ = hex[(buf[i] & 0xF0) >> 4];
		*ptr++ = hex[buf[i] & 0x0F];
	}
	*ptr = 0;
	// Counts the digits only; the terminator stays outside the record.
	skb_put(skb, (unsigned int)new_len);
}

extern "C" void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen)
{
	if (!ab)
		return;
	if (slen > SIZE_MAX - 3) {
		audit_log_format(ab, "?");
		return;
	}
	struct sk_buff *skb = ab->skb;
	// Two quotes and the terminator. The text abc needs 6 bytes of room, while the record grows by
	// 5.
	size_t new_len = slen + 3;
	int avail = skb_tailroom(skb);
	if (new_len > (size_t)avail) {
		avail = audit_expand(ab, (int)new_len);
		if (!avail)
			return;
	}
	char *ptr = reinterpret_cast<char *>(skb_tail_pointer(skb));
	*ptr++ = '"';
	memcpy(ptr, string, slen);
	ptr += slen;
	*ptr++ = '"';
	*ptr = 0;
	skb_put(skb, (unsigned int)(slen + 2));
}

// Readers can tell the two forms apart by the quotes: "myfile" is written quoted, whereas the name
// "my file" contains a space and becomes 6D792066696C65 without quotes.
extern "C" void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len)
{
	if (audit_string_contains_control(string, len))
		audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(string), len);
	else
		audit_log_n_string(ab, string, len);
}

extern "C" void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
	audit_log_n_untrustedstring(ab, string, strlen(string));
}

/* The longest path and room for " (deleted)". */
#define AUDIT_PATH_SCRATCH (PATH_MAX + 11)

extern "C" void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path)
{
	if (!ab)
		return;
	if (prefix)
		audit_log_format(ab, "%s", prefix);
	// The prefix is already written, so each failure below still supplies a value in place of the
	// path.
	char *pathname = static_cast<char *>(kmalloc(AUDIT_PATH_SCRATCH, ab->gfp_mask));
	if (!pathname) {
		audit_log_format(ab, "\"<no_memory>\"");
		return;
	}
	// d_path fills the buffer from its end and returns a pointer into it; therefore pathname, not
	// p, is what gets freed.
	char *p = d_path(path, pathname, AUDIT_PATH_SCRATCH);
	if (IS_ERR(p))
		audit_log_format(ab, "\"<too_long>\"");
	else
		audit_log_untrustedstring(ab, p);
	kfree(pathname);
}

extern "C" void audit_log_d_path_exe(struct audit_buffer *ab, struct mm_struct *mm)
{
	// Takes a reference to the executable's file, which keeps its path valid until the fput below.
	// A task without an address space, such as a kernel thread, gets "(null)".
	struct file *exe_file = mm ? get_mm_exe_file(mm) : nullptr;

	if (!exe_file) {
		audit_log_format(ab, " exe=(null)");
		return;
	}
	audit_log_d_path(ab, " exe=", &exe_file->f_path);
	fput(exe_file);
}

extern "C" void audit_log_key(struct audit_buffer *ab, const char *key)
{
	audit_log_format(ab, " key=");
	if (key)
		audit_log_untrustedstring(ab, key);
	else
		audit_log_format(ab, "(null)");
}

extern "C" kuid_t audit_get_loginuid(struct task_struct *tsk) { return tsk->loginuid; }

extern "C" unsigned int audit_get_sessionid(struct task_struct *tsk) { return tsk->sessionid; }

extern "C" void audit_log_session_info(struct audit_buffer *ab)
{
	unsigned int sessionid = audit_get_sessionid(current);
	// Login ids are logged as the initial user namespace sees them, so that records from different
	// namespaces can be compared.
	uid_t auid = from_kuid(&init_user_ns, audit_get_loginuid(current));

	audit_log_format(ab, "auid=%u ses=%u", auid, sessionid);
}

extern "C" int audit_log_task_context(struct audit_buffer *ab)
{
	u32 sid;
	char *ctx = nullptr;
	u32 len;

	security_current_getsecid_subj(&sid);
	// A zero id means that there is no security context to log; that is not an error.
	if (!sid)
		return 0;
	int error = security_secid_to_secctx(sid, &ctx, &len);
	if (error) {
		// -EINVAL is taken as having no context to print. Any other error goes through the failure
		// policy and is returned, which lets audit_log_config_change refuse the change.
		if (error != -EINVAL) {
			audit_panic("error in audit_log_task_context");
			return error;
		}
		return 0;
	}
	audit_log_format(ab, " subj=%s", ctx);
	security_release_secctx(ctx, len);
	return 0;
}
EXPORT_SYMBOL(audit_log_task_context);

// Returns a counted reference, or null without a terminal; pass the result to audit_put_tty after
// use.
extern "C" struct tty_struct *audit_get_tty(void)
{
	struct tty_struct *tty = nullptr;
	unsigned long flags;

	// The signal lock keeps the terminal from being changed between reading the pointer and taking
	// the reference.
	spin_lock_irqsave(&current->sighand->siglock, flags);
	if (current->signal)
		tty = tty_kref_get(current->signal->tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return tty;
}

extern "C" void audit_put_tty(struct tty_struct *tty) { tty_kref_put(tty); }

extern "C" void audit_log_task_info(struct audit_buffer *ab)
{
	const struct cred *cred;
	char comm[sizeof(current->comm)];

	if (!ab)
		return;
	cred = current_cred();
	struct tty_struct *tty = audit_get_tty();
	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(current->real_parent);
	// The parent may exit at any time, so its id is copied inside the read section. An absent
	// parent is logged as 0.
	pid_t ppid = pid_alive(current) && parent ? task_tgid_nr(parent) : 0;
	rcu_read_unlock();
	audit_log_format(ab,
			 " ppid=%d pid=%d auid=%u uid=%u gid=%u euid=%u suid=%u fsuid=%u egid=%u sgid=%u fsgid=%u"
			 " tty=%s ses=%u",
			 ppid, task_tgid_nr(current), from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
			 from_kuid(&init_user_ns, cred->euid), from_kuid(&init_user_ns, cred->suid),
			 from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->egid),
			 from_kgid(&init_user_ns, cred->sgid), from_kgid(&init_user_ns, cred->fsgid),
			 tty ? tty_name(tty) : "(none)", audit_get_sessionid(current));
	audit_put_tty(tty);
	audit_log_format(ab, " comm=");
	// A copy is taken because the name in the task can be changed while it is being formatted. It
	// goes through the untrusted writer, as the task can choose it freely.
	get_task_comm(comm, current);
	audit_log_untrustedstring(ab, comm);
	audit_log_d_path_exe(ab, current->mm);
	audit_log_task_context(ab);
}
EXPORT_SYMBOL(audit_log_task_info);

extern "C" void audit_log_path_denied(int type, const char *operation)
{
	// Only tasks whose context already takes part in auditing produce this record.
	if (!audit_enabled || !current->audit_context || current->audit_context->dummy)
		return;
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, type);
	if (!ab)
		return;
	audit_log_format(ab, "op=%s", operation);
	audit_log_task_info(ab);
	audit_log_format(ab, " res=0");
	audit_log_end(ab);
}

// Sets the login id and session of the current task. An invalid loginuid clears both. The attempt
// is logged whether or not it succeeds.
extern "C" int audit_set_loginuid(kuid_t loginuid)
{
	kuid_t oldloginuid = audit_get_loginuid(current);
	unsigned int oldsessionid = audit_get_sessionid(current);
	unsigned int sessionid = AUDIT_SID_UNSET;
	int rc = 0;

	/* A task with no login yet may set one; after that the features and
	 * the audit-control capability decide. */
	if (uid_valid(oldloginuid)) {
		// The immutable feature is tested first and holds even for holders of the capability. With
		// only_unset_loginuid a capable task may still clear its id, and can set a new one in a
		// second call because the old id is then invalid.
		if (af.features & AUDIT_FEATURE_TO_MASK(AUDIT_FEATURE_LOGINUID_IMMUTABLE))
			rc = -EPERM;
		else if (!capable(CAP_AUDIT_CONTROL))
			rc = -EPERM;
		else if ((af.features & AUDIT_FEATURE_TO_MASK(AUDIT_FEATURE_ONLY_UNSET_LOGINUID)) &&
			 uid_valid(loginuid))
			rc = -EPERM;
	}
	if (!rc) {
		if (uid_valid(loginuid)) {
			sessionid = (unsigned int)atomic_inc_return(&session_id);
			// The counter has come round to the value reserved for having no session, so the next
			// one is taken.
			if (unlikely(sessionid == AUDIT_SID_UNSET))
				sessionid = (unsigned int)atomic_inc_return(&session_id);
		}
		current->sessionid = sessionid;
		current->loginuid = loginuid;
	}

	if (audit_enabled) {
		struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_LOGIN);
		if (ab) {
			struct tty_struct *tty = audit_get_tty();

			audit_log_format(ab, "pid=%d uid=%u", task_tgid_nr(current),
					 from_kuid(&init_user_ns, current_uid()));
			audit_log_task_context(ab);
			// On a refusal auid shows the id that was asked for, ses is the unset value and res is
			// 0; the task itself keeps its old pair.
			audit_log_format(ab, " old-auid=%u auid=%u tty=%s old-ses=%u ses=%u res=%d",
					 from_kuid(&init_user_ns, oldloginuid), from_kuid(&init_user_ns, loginuid),
					 tty ? tty_name(tty) : "(none)", oldsessionid, sessionid, !rc);
			audit_put_tty(tty);
			audit_log_end(ab);
		}
	}
	return rc;
}

/* ---- the control protocol ---- */

static int audit_log_config_change(const char *function_name, u32 new_val, u32 old, int allow_changes)
{
	int rc = 0;

	// If no record can be started, 0 is returned, so a filtered or lost record does not block the
	// change. Only a failure to log the security context does.
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (unlikely(!ab))
		return rc;
	audit_log_format(ab, "op=set %s=%u old=%u ", function_name, new_val, old);
	audit_log_session_info(ab);
	rc = audit_log_task_context(ab);
	if (rc)
		allow_changes = 0;
	audit_log_format(ab, " res=%d", allow_changes);
	audit_log_end(ab);
	return rc;
}

static int audit_do_config_change(const char *function_name, u32 *to_change, u32 new_val)
{
	int allow_changes, rc = 0;
	u32 old = *to_change;

	// The record is written before the variable changes, so switching auditing off is itself
	// logged while it is still on.
	allow_changes = audit_enabled != 2;
	if (audit_enabled) {
		rc = audit_log_config_change(function_name, new_val, old, allow_changes);
		if (rc)
			allow_changes = 0;
	}
	if (allow_changes == 1)
		*to_change = new_val;
	else if (rc == 0)
		rc = -EPERM;
	return rc;
}

static int audit_set_enabled(u32 state)
{
	if (state > 2)
		return -EINVAL;
	int rc = audit_do_config_change("audit_enabled", &audit_enabled, state);
	if (!rc)
		audit_ever_enabled |= !!state;
	return rc;
}

static int audit_set_failure(u32 state)
{
	if (state != AUDIT_FAIL_SILENT && state != AUDIT_FAIL_PRINTK && state != AUDIT_FAIL_PANIC)
		return -EINVAL;
	return audit_do_config_change("audit_failure", &audit_failure, state);
}

// Decides by type and sender whether a message may be handled at all. Control requests need
// CAP_AUDIT_CONTROL in the initial pid namespace; user records need only CAP_AUDIT_WRITE.
static int audit_netlink_ok(struct sk_buff *skb, u16 msg_type)
{
	/* Outside the initial user namespace auditing looks absent. */
	if (current_user_ns() != &init_user_ns)
		return -ECONNREFUSED;

	switch (msg_type) {
	case AUDIT_LIST:
	case AUDIT_ADD:
	case AUDIT_DEL:
		return -EOPNOTSUPP;
	case AUDIT_GET:
	case AUDIT_SET:
	case AUDIT_GET_FEATURE:
	case AUDIT_SET_FEATURE:
	case AUDIT_LIST_RULES:
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
	case AUDIT_SIGNAL_INFO:
	case AUDIT_TTY_GET:
	case AUDIT_TTY_SET:
	case AUDIT_TRIM:
	case AUDIT_MAKE_EQUIV:
		/* The daemon's pid has no meaning in a child pid namespace. */
		if (task_active_pid_ns(current) != &init_pid_ns)
			return -EPERM;
		if (!netlink_capable(skb, CAP_AUDIT_CONTROL))
			return -EPERM;
		return 0;
	case AUDIT_USER:
		break;
	default:
		if ((msg_type >= AUDIT_FIRST_USER_MSG && msg_type <= AUDIT_LAST_USER_MSG) ||
		    (msg_type >= AUDIT_FIRST_USER_MSG2 && msg_type <= AUDIT_LAST_USER_MSG2))
			break;
		return -EINVAL;
	}
	if (!netlink_capable(skb, CAP_AUDIT_WRITE))
		return -EPERM;
	return 0;
}

// Opens a record and writes the sender's identity. *ab may come back null; the callers pass it on
// unchecked, which the format and end functions permit. AUDIT_USER_AVC records are made even while
// auditing is off.
static void audit_log_common_recv_msg(struct audit_context *context, struct audit_buffer **ab, u16 msg_type)
{
	if (!audit_enabled && msg_type != AUDIT_USER_AVC) {
		*ab = nullptr;
		return;
	}
	*ab = audit_log_start(context, GFP_KERNEL, msg_type);
	if (unlikely(!*ab))
		return;
	audit_log_format(*ab, "pid=%d uid=%u ", task_tgid_nr(current), from_kuid(&init_user_ns, current_uid()));
	audit_log_session_info(*ab);
	audit_log_task_context(*ab);
}

static void audit_log_feature_change(int which, u32 old_feature, u32 new_feature, u32 old_lock, u32 new_lock,
				     int res)
{
	if (audit_enabled == 0)
		return;
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_FEATURE_CHANGE);
	if (!ab)
		return;
	audit_log_task_info(ab);
	audit_log_format(ab, " feature=%s old=%u new=%u old_lock=%u new_lock=%u res=%d", audit_feature_names[which],
			 !!old_feature, !!new_feature, !!old_lock, !!new_lock, res);
	audit_log_end(ab);
}

/* One feature's bit before and after a request, and its lock's. */
struct audit_feature_change {
	u32 old_feature, new_feature, old_lock, new_lock;
};

static struct audit_feature_change audit_feature_compare(const struct audit_features *uaf, u32 feature)
{
	// Each member is either zero or the feature's bit. The new lock includes the existing one, so
	// a request cannot remove it.
	return {af.features & feature, uaf->features & feature, af.lock & feature, (uaf->lock | af.lock) & feature};
}

// Two passes make the request all or nothing with regard to locks: a locked second feature must
// not leave the first one already changed.
static int audit_set_feature(const struct audit_features *uaf)
{
	/* First refuse the whole request if a locked feature would change. */
	for (int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		u32 feature = AUDIT_FEATURE_TO_MASK(i);
		if (!(feature & uaf->mask))
			continue;
		struct audit_feature_change c = audit_feature_compare(uaf, feature);
		// Repeating the present value of a locked feature is allowed; only a real change is
		// refused.
		if (c.old_lock && c.new_feature != c.old_feature) {
			audit_log_feature_change(i, c.old_feature, c.new_feature, c.old_lock, c.new_lock, 0);
			return -EPERM;
		}
	}
	for (int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		u32 feature = AUDIT_FEATURE_TO_MASK(i);
		if (!(feature & uaf->mask))
			continue;
		struct audit_feature_change c = audit_feature_compare(uaf, feature);
		if (c.new_feature != c.old_feature)
			audit_log_feature_change(i, c.old_feature, c.new_feature, c.old_lock, c.new_lock, 1);
		if (c.new_feature)
			af.features |= feature;
		else
			af.features &= ~feature;
		/* A lock, once set, stays. */
		af.lock |= c.new_lock;
	}
	return 0;
}

// Returns a message owned by the caller, or null. With done set the type argument is replaced by
// NLMSG_DONE, and a size of zero leaves payload unread.
extern "C" struct sk_buff *audit_make_reply(int seq, int type, int done, int multi, const void *payload, int size)
{
	int t = done ? NLMSG_DONE : type;
	int flags = multi ? NLM_F_MULTI : 0;

	struct sk_buff *skb = nlmsg_new(size, GFP_KERNEL);
	if (!skb)
		return nullptr;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, (u32)seq, t, size, flags);
	if (!nlh) {
		kfree_skb(skb);
		return nullptr;
	}
	if (size)
		memcpy(nlmsg_data(nlh), payload, (size_t)size);
	return skb;
}

static int audit_send_reply_thread(void *arg)
{
	auto *reply = static_cast<struct audit_reply *>(arg);

	/* The reply must not overtake the acknowledgement of its request. */
	audit_ctl_lock();
	audit_ctl_unlock();
	netlink_unicast(audit_get_sk(reply->net), reply->skb, reply->portid, 0);
	put_net(reply->net);
	kfree(reply);
	return 0;
}

// Sends from a thread of its own, because a unicast may sleep and the caller holds the control
// lock. The payload is copied first, so callers may pass a local variable. Failures are silent:
// the requester simply gets no reply.
extern "C" void audit_send_reply(struct sk_buff *request_skb, int seq, int type, int done, int multi,
				 const void *payload, int size)
{
	struct audit_reply *reply = static_cast<struct audit_reply *>(kzalloc(sizeof(struct audit_reply), GFP_KERNEL));
	if (!reply)
		return;
	reply->skb = audit_make_reply(seq, type, done, multi, payload, size);
	if (!reply->skb)
		goto err;
	reply->net = get_net(sock_net(NETLINK_CB(request_skb).sk));
	reply->portid = NETLINK_CB(request_skb).portid;
	{
		// Once the thread runs it owns reply, its message and its namespace reference. The inner
		// braces keep tsk out of the scope of err, as C++ does not allow a goto past an
		// initialised variable.
		struct task_struct *tsk = kthread_run(audit_send_reply_thread, reply, "audit_send_reply");
		if (!IS_ERR(tsk))
			return;
	}
	kfree_skb(reply->skb);
	put_net(reply->net);
err:
	kfree(reply);
}

/* Asks the registered daemon whether it is still there; a daemon that is
 * gone is unregistered by the failing send. */
static int audit_replace(struct pid *pid)
{
	pid_t pvnr = pid_vnr(pid);
	struct sk_buff *skb = audit_make_reply(0, AUDIT_REPLACE, 0, 0, &pvnr, sizeof(pvnr));

	if (!skb)
		return -ENOMEM;
	return auditd_send_unicast_skb(skb);
}

// Registers the caller as the daemon when new_pid is its own process id, or unregisters the daemon
// when it is 0. A process cannot register another one.
static int audit_set_pid(struct sk_buff *skb, struct nlmsghdr *nlh, u32 new_pid, bool *ack)
{
	struct pid *req_pid = task_tgid(current);
	pid_t requesting_pid = task_tgid_vnr(current);

	if (new_pid && (pid_t)new_pid != requesting_pid)
		return -EINVAL;

	// The result is ignored on purpose of the next line: if the old daemon is gone, the send has
	// unregistered it, auditd_pid reads 0 and the newcomer is accepted.
	audit_replace(req_pid);
	pid_t auditd_pid = auditd_pid_vnr();
	if (auditd_pid) {
		if (new_pid) {
			audit_log_config_change("audit_pid", new_pid, (u32)auditd_pid, 0);
			return -EEXIST;
		}
		// Only the daemon itself may unregister while it is still alive.
		if (requesting_pid != auditd_pid) {
			audit_log_config_change("audit_pid", new_pid, (u32)auditd_pid, 0);
			return -EACCES;
		}
	}

	if (new_pid) {
		int err = auditd_set(req_pid, NETLINK_CB(skb).portid, sock_net(NETLINK_CB(skb).sk), skb, ack);
		if (audit_enabled)
			audit_log_config_change("audit_pid", new_pid, (u32)auditd_pid, !err);
		if (err)
			return err;
		/* Held records may flow now. */
		wake_up_interruptible(&kauditd_wait);
	} else {
		// Logged before the reset, while the outgoing daemon is still registered.
		if (audit_enabled)
			audit_log_config_change("audit_pid", new_pid, (u32)auditd_pid, 1);
		auditd_reset(nullptr);
	}
	return 0;
}

static int audit_get_status(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct audit_status s = {};

	s.enabled = audit_enabled;
	s.failure = audit_failure;
	s.pid = (u32)auditd_pid_vnr();
	s.rate_limit = audit_rate_limit;
	s.backlog_limit = audit_backlog_limit;
	s.lost = (u32)atomic_read(&audit_lost);
	s.backlog = skb_queue_len(&audit_queue);
	s.feature_bitmap = AUDIT_FEATURE_BITMAP_ALL;
	s.backlog_wait_time = audit_backlog_wait_time;
	s.backlog_wait_time_actual = (u32)atomic_read(&audit_backlog_wait_time_actual);
	audit_send_reply(skb, (int)nlh->nlmsg_seq, AUDIT_GET, 0, 0, &s, sizeof(s));
	return 0;
}

// Applies the parts of the request selected by the mask, in the order below, and stops at the
// first error. With a valid enabled value and a bad failure value, the first change stays in force
// although the request reports an error.
static int audit_set_status(struct sk_buff *skb, struct nlmsghdr *nlh, bool *ack)
{
	struct audit_status s = {};
	int err;
	size_t len = (size_t)nlmsg_len(nlh);

	// A shorter structure from an older sender leaves the remaining fields zero; a longer one is
	// cut to the part known here.
	memcpy(&s, nlmsg_data(nlh), len < sizeof(s) ? len : sizeof(s));
	if (s.mask & AUDIT_STATUS_ENABLED) {
		err = audit_set_enabled(s.enabled);
		if (err < 0)
			return err;
	}
	if (s.mask & AUDIT_STATUS_FAILURE) {
		err = audit_set_failure(s.failure);
		if (err < 0)
			return err;
	}
	if (s.mask & AUDIT_STATUS_PID) {
		err = audit_set_pid(skb, nlh, s.pid, ack);
		if (err < 0)
			return err;
	}
	if (s.mask & AUDIT_STATUS_RATE_LIMIT) {
		err = audit_do_config_change("audit_rate_limit", &audit_rate_limit, s.rate_limit);
		if (err < 0)
			return err;
	}
	if (s.mask & AUDIT_STATUS_BACKLOG_LIMIT) {
		err = audit_do_config_change("audit_backlog_limit", &audit_backlog_limit, s.backlog_limit);
		if (err < 0)
			return err;
	}
	if (s.mask & AUDIT_STATUS_BACKLOG_WAIT_TIME) {
		/* Older senders have no such field: their zero is no request. */
		if (nlh->nlmsg_len < sizeof(s))
			return -EINVAL;
		if (s.backlog_wait_time > 10 * AUDIT_BACKLOG_WAIT_TIME)
			return -EINVAL;
		err = audit_do_config_change("audit_backlog_wait_time", &audit_backlog_wait_time,
					     s.backlog_wait_time);
		if (err < 0)
			return err;
	}
	// The mask must hold this bit alone. The exchange reads and clears in one step, so a loss
	// counted at the same moment is not dropped, and the old count goes back to the sender as a
	// positive result.
	if (s.mask == AUDIT_STATUS_LOST) {
		u32 lost = (u32)atomic_xchg(&audit_lost, 0);
		audit_log_config_change("lost", 0, lost, 1);
		return (int)lost;
	}
	if (s.mask == AUDIT_STATUS_BACKLOG_WAIT_TIME_ACTUAL) {
		u32 actual = (u32)atomic_xchg(&audit_backlog_wait_time_actual, 0);
		audit_log_config_change("backlog_wait_time_actual", 0, actual, 1);
		return (int)actual;
	}
	return 0;
}

static int audit_user_msg(struct nlmsghdr *nlh, u16 msg_type)
{
	struct audit_buffer *ab;
	int data_len = nlmsg_len(nlh);
	char *str = static_cast<char *>(nlmsg_data(nlh));

	// Reported as success: a sender need not care whether auditing is on or whether a filter drops
	// its message.
	if (!audit_enabled && msg_type != AUDIT_USER_AVC)
		return 0;
	/* At least one character and its terminator. */
	if (data_len < 2)
		return -EINVAL;
	if (!audit_filter(msg_type, AUDIT_FILTER_USER))
		return 0;
	/* The sender's own pending input comes first. */
	if (msg_type == AUDIT_USER_TTY) {
		int err = tty_audit_push();
		if (err)
			return err;
	}
	// The null context gives the message a stamp of its own instead of tying it to the system call
	// that delivered it.
	audit_log_common_recv_msg(nullptr, &ab, msg_type);
	if (msg_type != AUDIT_USER_TTY) {
		// The last byte is overwritten so that the string is terminated whatever the sender
		// supplied.
		str[data_len - 1] = '\0';
		audit_log_format(ab, " msg='%.*s'", AUDIT_MESSAGE_TEXT_MAX, str);
	} else {
		audit_log_format(ab, " data=");
		// Terminal input may contain arbitrary bytes, so it goes by length, without one trailing
		// terminator: the six bytes of "hello" and its zero are logged as five.
		if (str[data_len - 1] == '\0')
			data_len--;
		audit_log_n_untrustedstring(ab, str, (size_t)data_len);
	}
	audit_log_end(ab);
	return 0;
}

static int audit_get_sig_info(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	char *ctx = nullptr;
	u32 len = 0;

	if (audit_sig_sid) {
		int err = security_secid_to_secctx(audit_sig_sid, &ctx, &len);
		if (err)
			return err;
	}
	// Two 32-bit words for the uid and pid, followed by the context without a terminator. A
	// context of 20 bytes makes a reply of 28.
	size_t size = 8 + len;
	auto *sig_data = static_cast<u32 *>(kmalloc(size, GFP_KERNEL));
	if (!sig_data) {
		if (ctx)
			security_release_secctx(ctx, len);
		return -ENOMEM;
	}
	sig_data[0] = from_kuid(&init_user_ns, audit_sig_uid);
	sig_data[1] = (u32)audit_sig_pid;
	if (ctx) {
		memcpy(sig_data + 2, ctx, len);
		security_release_secctx(ctx, len);
	}
	audit_send_reply(skb, (int)nlh->nlmsg_seq, AUDIT_SIGNAL_INFO, 0, 0, sig_data, (int)size);
	kfree(sig_data);
	return 0;
}

static int audit_tty_set(struct nlmsghdr *nlh)
{
	struct audit_tty_status s = {}, old = {};
	struct audit_buffer *ab;
	size_t len = (size_t)nlmsg_len(nlh);
	int err = 0;

	memcpy(&s, nlmsg_data(nlh), len < sizeof(s) ? len : sizeof(s));
	if ((s.enabled != 0 && s.enabled != 1) || (s.log_passwd != 0 && s.log_passwd != 1))
		err = -EINVAL;
	unsigned int t = READ_ONCE(current->signal->audit_tty);
	// Bit 0 is enabled and bit 1 is log_passwd, packed into one word so that both change together.
	// Enabled with password logging is stored as 3.
	if (!err)
		t = xchg(&current->signal->audit_tty, s.enabled | (s.log_passwd ? 2U : 0U));
	old.enabled = t & 1;
	old.log_passwd = !!(t & 2);
	// A refused request is logged too, with res=0 and the values that were asked for.
	audit_log_common_recv_msg(current->audit_context, &ab, AUDIT_CONFIG_CHANGE);
	audit_log_format(ab, " op=tty_set old-enabled=%d new-enabled=%d old-log_passwd=%d new-log_passwd=%d res=%d",
			 old.enabled, s.enabled, old.log_passwd, s.log_passwd, !err);
	audit_log_end(ab);
	return err;
}

// Handles one message under the control lock. 0 is success, a negative value an error, and a
// positive one the old count of a counter reset.
static int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh, bool *ack)
{
	u16 msg_type = nlh->nlmsg_type;
	u32 seq = nlh->nlmsg_seq;
	int data_len = nlmsg_len(nlh);
	void *data = nlmsg_data(nlh);
	struct audit_buffer *ab;

	int err = audit_netlink_ok(skb, msg_type);
	if (err)
		return err;

	switch (msg_type) {
	case AUDIT_GET:
		return audit_get_status(skb, nlh);
	case AUDIT_SET:
		return audit_set_status(skb, nlh, ack);
	case AUDIT_GET_FEATURE:
		audit_send_reply(skb, (int)seq, AUDIT_GET_FEATURE, 0, 0, &af, sizeof(af));
		return 0;
	case AUDIT_SET_FEATURE:
		if (data_len < (int)sizeof(struct audit_features))
			return -EINVAL;
		return audit_set_feature(static_cast<struct audit_features *>(data));
	case AUDIT_USER:
	case AUDIT_FIRST_USER_MSG ... AUDIT_LAST_USER_MSG:
	case AUDIT_FIRST_USER_MSG2 ... AUDIT_LAST_USER_MSG2:
		return audit_user_msg(nlh, msg_type);
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
		if (data_len < (int)sizeof(struct audit_rule_data))
			return -EINVAL;
		// In the locked state the refused attempt itself is put on record.
		if (audit_enabled == 2) {
			audit_log_common_recv_msg(current->audit_context, &ab, AUDIT_CONFIG_CHANGE);
			audit_log_format(ab, " op=%s audit_enabled=%d res=0",
					 msg_type == AUDIT_ADD_RULE ? "add_rule" : "remove_rule", audit_enabled);
			audit_log_end(ab);
			return -EPERM;
		}
		err = audit_rule_change(msg_type, (int)seq, data, (size_t)data_len);
		return err > 0 ? 0 : err;
	case AUDIT_LIST_RULES:
		err = audit_list_rules_send(skb, (int)seq);
		return err > 0 ? 0 : err;
	case AUDIT_TRIM:
		if (audit_enabled == 2)
			return -EPERM;
		audit_trim_trees();
		audit_log_common_recv_msg(current->audit_context, &ab, AUDIT_CONFIG_CHANGE);
		audit_log_format(ab, " op=trim res=1");
		audit_log_end(ab);
		return 0;
	case AUDIT_MAKE_EQUIV: {
		if (audit_enabled == 2)
			return -EPERM;
		if (data_len < 8)
			return -EINVAL;
		u32 sizes[2];
		// The payload starts with the two string lengths, and the strings follow back to back.
		// Sizes of 4 and 5 therefore need 8 + 9 bytes; the unpacking gets the remaining length so
		// that it can reject sizes beyond the message.
		memcpy(sizes, data, sizeof(sizes));
		void *bufp = static_cast<char *>(data) + sizeof(sizes);
		size_t msglen = (size_t)data_len - sizeof(sizes);
		char *old = audit_unpack_string(&bufp, &msglen, sizes[0]);
		if (IS_ERR(old))
			return (int)PTR_ERR(old);
		char *nw = audit_unpack_string(&bufp, &msglen, sizes[1]);
		if (IS_ERR(nw)) {
			kfree(old);
			return (int)PTR_ERR(nw);
		}
		err = audit_tag_tree(old, nw);
		audit_log_common_recv_msg(current->audit_context, &ab, AUDIT_CONFIG_CHANGE);
		audit_log_format(ab, " op=make_equiv old=");
		audit_log_untrustedstring(ab, old);
		audit_log_format(ab, " new=");
		audit_log_untrustedstring(ab, nw);
		audit_log_format(ab, " res=%d", !err);
		audit_log_end(ab);
		kfree(old);
		kfree(nw);
		return err > 0 ? 0 : err;
	}
	case AUDIT_SIGNAL_INFO:
		return audit_get_sig_info(skb, nlh);
	case AUDIT_TTY_GET: {
		unsigned int t = READ_ONCE(current->signal->audit_tty);
		struct audit_tty_status s = {.enabled = t & 1, .log_passwd = !!(t & 2)};

		audit_send_reply(skb, (int)seq, AUDIT_TTY_GET, 0, 0, &s, sizeof(s));
		return 0;
	}
	case AUDIT_TTY_SET:
		return audit_tty_set(nlh);
	default:
		return -EINVAL;
	}
}

// Input hook of the netlink socket. One buffer may carry several messages; each is handled and
// answered in turn under a single hold of the control lock.
static void audit_receive(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	int len = (int)skb->len;

	audit_ctl_lock();
	while (nlmsg_ok(nlh, len)) {
		bool ack = nlh->nlmsg_flags & NLM_F_ACK;
		int err = audit_receive_msg(skb, nlh, &ack);

		/* A positive count from a counter reset travels in the error
		 * field too. */
		if (ack || err)
			netlink_ack(skb, nlh, err, nullptr);
		nlh = nlmsg_next(nlh, &len);
	}
	audit_ctl_unlock();

	/* Records made under the control lock skipped the backlog wait; the
	 * sender pays for them here. */
	if (audit_backlog_limit && skb_queue_len(&audit_queue) > audit_backlog_limit) {
		DECLARE_WAITQUEUE(wait, current);

		wake_up_interruptible(&kauditd_wait);
		// A single bounded sleep without a loop: the sender is slowed down but goes on even if the
		// queue is still long.
		add_wait_queue_exclusive(&audit_backlog_wait, &wait);
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(audit_backlog_wait_time);
		remove_wait_queue(&audit_backlog_wait, &wait);
	}
}

static void audit_log_multicast(int group, const char *op, int err)
{
	const struct cred *cred;
	char comm[sizeof(current->comm)];

	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_EVENT_LISTENER);
	if (!ab)
		return;
	cred = current_cred();
	struct tty_struct *tty = audit_get_tty();
	audit_log_format(ab, "pid=%u uid=%u auid=%u tty=%s ses=%u", (u32)task_tgid_nr(current),
			 from_kuid(&init_user_ns, cred->uid), from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 tty ? tty_name(tty) : "(none)", audit_get_sessionid(current));
	audit_put_tty(tty);
	audit_log_task_context(ab);
	audit_log_format(ab, " comm=");
	get_task_comm(comm, current);
	audit_log_untrustedstring(ab, comm);
	audit_log_d_path_exe(ab, current->mm);
	audit_log_format(ab, " nl-mcgrp=%d op=%s res=%d", group, op, !err);
	audit_log_end(ab);
}

// The socket admits listeners without root rights, so this hook is where the read capability is
// demanded. Refused attempts are logged as well.
static int audit_multicast_bind(struct net *net, int group)
{
	int err = 0;

	if (!capable(CAP_AUDIT_READ))
		err = -EPERM;
	audit_log_multicast(group, "connect", err);
	return err;
}

static void audit_multicast_unbind(struct net *net, int group) { audit_log_multicast(group, "disconnect", 0); }

// Runs for each network namespace, so every one has its own audit socket.
static int audit_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = AUDIT_NLGRP_MAX,
		.flags = NL_CFG_F_NONROOT_RECV,
		.input = audit_receive,
		.cb_mutex = nullptr,
		.bind = audit_multicast_bind,
		.unbind = audit_multicast_unbind,
		.release = nullptr,
	};
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));

	aunet->sk = netlink_kernel_create(net, NETLINK_AUDIT, &cfg);
	if (!aunet->sk) {
		audit_panic("cannot initialize netlink socket in namespace");
		return -ENOMEM;
	}
	/* A stalled daemon makes a unicast fail instead of holding kauditd. */
	aunet->sk->sk_sndtimeo = HZ / 10;
	return 0;
}

static void audit_net_exit(struct net *net)
{
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));

	netlink_kernel_release(aunet->sk);
	aunet->sk = nullptr;
}

// With id and size set, the network layer allocates a struct audit_net for each namespace, which
// net_generic then finds by audit_net_id.
static struct pernet_operations audit_net_ops = {
	.init = audit_net_init,
	.exit = audit_net_exit,
	.id = &audit_net_id,
	.size = sizeof(struct audit_net),
};

// Notes who sends the daemon one of these four signals, so that it can ask for the sender later.
// The login id is preferred, because it still names the person after a change of user; the current
// uid serves when no login is set.
extern "C" int audit_signal_info(int sig, struct task_struct *t)
{
	if (auditd_test_task(t) && (sig == SIGTERM || sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2)) {
		audit_sig_pid = task_tgid_nr(current);
		kuid_t auid = audit_get_loginuid(current);
		audit_sig_uid = uid_valid(auid) ? auid : current_uid();
		security_current_getsecid_subj(&audit_sig_sid);
	}
	return audit_signal_info_syscall(t);
}

/* ---- start-up ---- */

static int __init audit_init(void)
{
	// The boot parameter has switched auditing off: no socket, no queues and no thread are
	// created.
	if (audit_initialized == -1)
		return 0;
	audit_buffer_cache_init();
	skb_queue_head_init(&audit_queue);
	skb_queue_head_init(&audit_retry_queue);
	skb_queue_head_init(&audit_hold_queue);
	mutex_init(&audit_cmd_mutex.lock);
	audit_cmd_mutex.owner = nullptr;

	pr_info("initializing netlink subsys (%s)\n", audit_default ? "enabled" : "disabled");
	register_pernet_subsys(&audit_net_ops);
	// Set only when the cache, the queues and the sockets exist, since audit_log_start lets
	// producers in from this point on.
	audit_initialized = 1;

	kauditd_task = kthread_run(kauditd_thread, nullptr, "kauditd");
	if (IS_ERR(kauditd_task)) {
		int err = (int)PTR_ERR(kauditd_task);
		panic("audit: failed to start the kauditd thread (%d)\n", err);
	}
	// The first record; it waits on the main queue until kauditd picks it up.
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "state=initialized audit_enabled=%u res=1", audit_enabled);
	return 0;
}
postcore_initcall(audit_init);

// Parses "audit=" before audit_init runs. Off and 0 disable auditing until reboot, on and 1 enable
// it, and anything else is reported and treated as on, so a typing error does not silently disable
// auditing.
static int __init audit_enable(char *str)
{
	if (!strcasecmp(str, "off") || !strcmp(str, "0")) {
		audit_default = 0;
	} else if (!strcasecmp(str, "on") || !strcmp(str, "1")) {
		audit_default = 1;
	} else {
		pr_err("audit: invalid 'audit' parameter value (%s)\n", str);
		audit_default = 1;
	}
	// audit_init and audit_log_start both test for this value, so a later request to enable
	// auditing still produces no records.
	if (audit_default == 0)
		audit_initialized = -1;
	int err = audit_set_enabled(audit_default);
	if (err)
		pr_err("audit: error setting audit state (%d)\n", err);
	pr_info("%s\n", audit_default ? "enabled (after initialization)" : "disabled (until reboot)");
	return 1;
}
__setup("audit=", audit_enable);

static int __init audit_backlog_limit_set(char *str)
{
	u32 audit_backlog_limit_arg;

	pr_info("audit_backlog_limit: ");
	// Base 0 accepts decimal, octal and hexadecimal, so 0x100 means 256. Text that cannot be
	// parsed leaves the default in place.
	if (kstrtouint(str, 0, &audit_backlog_limit_arg)) {
		pr_cont("using default of %u, unable to parse %s\n", audit_backlog_limit, str);
		return 1;
	}
	audit_backlog_limit = audit_backlog_limit_arg;
	pr_cont("%d\n", audit_backlog_limit);
	return 1;
}
__setup("audit_backlog_limit=", audit_backlog_limit_set);

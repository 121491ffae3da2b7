/* Leased IPv6 flow labels: one table for every namespace, a list of the
 * labels each socket holds, the get/put/renew requests of the socket
 * option, lingering and collection of labels nobody holds, and
 * /proc/net/ip6_flowlabel. */
#include <korvu/bottom_half.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/net_namespace.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/random.h>
#include <korvu/raw.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

namespace {

// Keeps label records in a hash table and counts their users; an entry on a socket's list stands
// for one user. A get request builds a candidate with fl_create, then either joins an existing
// record that may_share allows or publishes the candidate through fl_intern, and links the outcome
// to the socket. Dropping the last user leaves the record lingering until ip6_fl_gc or the
// namespace's exit unlinks it. ip6_fl_lock covers the table and the records' times, ip6_sk_fl_lock
// the sockets' lists, and the two are not held together. Readers rely on RCU.
constexpr unsigned int FL_HASH_MASK = 255;
/* Seconds: shorter times are raised to this; longer than the maximum
 * needs the administrator. */
constexpr unsigned long FL_MIN_LINGER = 6;
constexpr unsigned long FL_MAX_LINGER = 150;
constexpr int FL_MAX_SIZE = 4096;
constexpr int FL_MAX_PER_SOCK = 32;
/* The collector's next look while labels exist but none is waiting. */
constexpr unsigned long FL_GC_IDLE = 150;
/* Control messages behind a request may not exceed this. */
constexpr int FL_MAX_OPTLEN = 64 * 1024;

// Records in the table, lingering ones included. Atomic because mem_check reads it without the
// table's lock.
atomic_t fl_size = ATOMIC_INIT(0);
// Chains are changed under ip6_fl_lock and read under that lock or RCU. Namespaces share the
// buckets, so a search must compare fl_net as well as the label.
struct ip6_flowlabel __rcu *fl_ht[FL_HASH_MASK + 1];
DEFINE_SPINLOCK(ip6_fl_lock);
// One lock for the label lists of all sockets. Entries are unlinked under it, but fl_release is
// called after it is dropped.
DEFINE_SPINLOCK(ip6_sk_fl_lock);
// Armed by fl_release when a last user goes, and by the collector itself while records remain.
DEFINE_TIMER(ip6_fl_gc_timer, ip6_fl_gc);

/* The key's last user goes a second later, from a work item: records are
 * freed under the table's lock and from the collector's timer, where
 * rewriting the key's sites, which sleeps, cannot be done. */
void fl_key_dec(struct work_struct *) { static_branch_dec(&ipv6_flowlabel_exclusive); }
DECLARE_DELAYED_WORK(fl_key_work, fl_key_dec);

// The low eight bits of the label in host order: label 0x12345 goes to bucket 0x45, which is 69.
unsigned int fl_hash(__be32 label) { return ntohl(label) & FL_HASH_MASK; }

// The modes that restrict who may use a label. fl_create and fl_free both ask this, together with
// fl->opt, so neither share nor opt may change in between or the static key's count would drift.
bool fl_shared_exclusive(const struct ip6_flowlabel *fl)
{
	return fl->share == IPV6_FL_S_EXCL || fl->share == IPV6_FL_S_PROCESS || fl->share == IPV6_FL_S_USER;
}

/* Records made on their way out of the table: the key counted them when
 * they were made. */
void fl_free(struct ip6_flowlabel *fl)
{
	if (!fl)
		return;
	if (fl_shared_exclusive(fl) || fl->opt)
		__static_key_slow_dec_deferred(&ipv6_flowlabel_exclusive.key, &fl_key_work, HZ);
	// Readers may still be standing on the record and follow its next pointer, so the memory goes
	// after a grace period. call_rcu does not wait, which allows the call under a spinlock.
	call_rcu(&fl->rcu, fl_free_rcu);
}

/* Under ip6_fl_lock or RCU: the namespace's record of the label,
 * lingering or not. */
struct ip6_flowlabel *__fl_lookup(struct net *net, __be32 label)
{
	for (struct ip6_flowlabel *fl = rcu_dereference_check(fl_ht[fl_hash(label)], 1); fl;
	     fl = rcu_dereference_check(fl->next, 1))
		if (fl->label == label && fl->fl_net == net)
			return fl;
	return nullptr;
}

/* Seconds to jiffies, 0 when the caller may not ask for that long. */
unsigned long check_linger(unsigned long ttl)
{
	// A request of 0 is raised here as well, which leaves the result 0 free to mean refusal.
	if (ttl < FL_MIN_LINGER)
		return FL_MIN_LINGER * HZ;
	if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
		return 0;
	return ttl * HZ;
}

// The caller holds rcu_read_lock while it uses sfl, and must take a user of its own to keep
// sfl->fl beyond that.
#define for_each_sk_fl_rcu(np, sfl) \
	for (sfl = rcu_dereference((np)->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next))

/* Puts fl in the table; a record of the same label already there is
 * returned with a user taken instead. A label of 0 draws a free one. */
struct ip6_flowlabel *fl_intern(struct net *net, struct ip6_flowlabel *fl, __be32 label)
{
	fl->label = label & IPV6_FLOWLABEL_MASK;

	// Search and insertion share one critical section; otherwise two sockets could both miss a
	// label and insert it twice.
	Guard<spinlock_t, Bh> guard(&ip6_fl_lock);
	if (!label) {
		for (;;) {
			fl->label = htonl(get_random_u32()) & IPV6_FLOWLABEL_MASK;
			// 0 stands for no label, so it is drawn again, as is a label this namespace already
			// has.
			if (fl->label && !__fl_lookup(net, fl->label))
				break;
		}
	} else {
		struct ip6_flowlabel *lfl = __fl_lookup(net, fl->label);
		if (lfl) {
			// A plain increment will do even from 0, since records are unlinked under this same
			// lock. This is how a lingering record, which fl_lookup does not return, comes back
			// into use.
			atomic_inc(&lfl->users);
			return lfl;
		}
	}
	fl->lastuse = jiffies;
	// The record is linked to its successor before it is published, so a reader who finds it can
	// go on down the chain.
	fl->next = fl_ht[fl_hash(fl->label)];
	rcu_assign_pointer(fl_ht[fl_hash(fl->label)], fl);
	atomic_inc(&fl_size);
	return nullptr;
}

// Hands over the caller's user of fl to the list entry; flowlabel_put or fl6_free_socklist gives
// it back.
void fl_link(struct ipv6_pinfo *np, struct ipv6_fl_socklist *sfl, struct ip6_flowlabel *fl)
{
	Guard<spinlock_t, Bh> guard(&ip6_sk_fl_lock);
	sfl->fl = fl;
	sfl->next = np->ipv6_fl_list;
	rcu_assign_pointer(np->ipv6_fl_list, sfl);
}

/* Whether the socket may hold one more label: limits apply only once the
 * table holds a socket's worth. */
int mem_check(struct sock *sk)
{
	// With fewer than 32 records in the table room is above 4064 and the request passes without
	// counting the socket's labels.
	const int room = FL_MAX_SIZE - atomic_read(&fl_size);
	if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
		return 0;

	int count = 0;
	struct ipv6_fl_socklist *sfl;
	rcu_read_lock();
	for_each_sk_fl_rcu(inet6_sk(sk), sfl)
		count++;
	rcu_read_unlock();

	// A full table refuses everybody. Below that, CAP_NET_ADMIN lifts the limits: 32 labels per
	// socket, one label per socket once more than 2048 records exist, and no new ones beyond 3072.
	if (room <= 0 || ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) ||
			   room < FL_MAX_SIZE / 4) &&
			  !capable(CAP_NET_ADMIN)))
		return -ENOBUFS;
	return 0;
}

int flowlabel_put(struct sock *sk, const struct in6_flowlabel_req *freq)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	// Reflection is a mode of the socket with no record behind it, so there is no list entry to
	// remove.
	if (freq->flr_flags & IPV6_FL_F_REFLECT) {
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		if (!inet_test_bit(INET_FLAGS_REPFLOW, sk))
			return -ESRCH;
		np->flow_label = 0;
		inet_clear_bit(INET_FLAGS_REPFLOW, sk);
		return 0;
	}

	struct ipv6_fl_socklist *sfl = nullptr;
	{
		Guard<spinlock_t, Bh> guard(&ip6_sk_fl_lock);
		// Walks the links rather than the entries, so the head needs no special case. A label
		// taken twice is listed twice, and one put removes one entry.
		for (struct ipv6_fl_socklist __rcu **sflp = &np->ipv6_fl_list; *sflp; sflp = &(*sflp)->next) {
			if ((*sflp)->fl->label != freq->flr_label)
				continue;
			sfl = *sflp;
			// The socket must stop sending a label it gives up; the other bits of flow_label stay.
			if (freq->flr_label == (np->flow_label & IPV6_FLOWLABEL_MASK))
				np->flow_label &= ~IPV6_FLOWLABEL_MASK;
			*sflp = sfl->next;
			break;
		}
	}
	if (!sfl)
		return -ESRCH;
	fl_release(sfl->fl);
	// Lockless readers may still be on the entry, so it is freed after a grace period.
	kfree_rcu(sfl, rcu);
	return 0;
}

int flowlabel_renew(struct sock *sk, const struct in6_flowlabel_req *freq)
{
	struct net *net = sock_net(sk);
	struct ipv6_fl_socklist *sfl;

	rcu_read_lock();
	for_each_sk_fl_rcu(inet6_sk(sk), sfl) {
		if (sfl->fl->label == freq->flr_label) {
			// The socket's own user keeps the record, and RCU keeps the list entry, so no extra
			// user is taken here.
			const int err = fl6_renew(sfl->fl, freq->flr_linger, freq->flr_expires);
			rcu_read_unlock();
			return err;
		}
	}
	rcu_read_unlock();

	/* The administrator may renew a label of the namespace that no
	 * socket of theirs holds. */
	if (freq->flr_share == IPV6_FL_S_NONE && ns_capable(net->user_ns, CAP_NET_ADMIN)) {
		struct ip6_flowlabel *fl = fl_lookup(net, freq->flr_label);
		if (fl) {
			const int err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
			fl_release(fl);
			return err;
		}
	}
	return -ESRCH;
}

/* Whether a socket asking for fl may share the existing record fl1. */
int may_share(const struct ip6_flowlabel *fl1, const struct ip6_flowlabel *fl, const struct in6_flowlabel_req *freq)
{
	if (freq->flr_flags & IPV6_FL_F_EXCL)
		return -EEXIST;
	// An exclusive record admits nobody else, not even its creator a second time. Otherwise both
	// sides must ask for the same mode, and the process or user mode also needs the same owner.
	if (fl1->share == IPV6_FL_S_EXCL || fl1->share != fl->share ||
	    (fl1->share == IPV6_FL_S_PROCESS && fl1->owner.pid != fl->owner.pid) ||
	    (fl1->share == IPV6_FL_S_USER && !uid_eq(fl1->owner.uid, fl->owner.uid)))
		return -EPERM;
	return 0;
}

// The candidate fl is built first even if a record exists, because it validates the request and
// carries the mode, owner and times to compare. After that exactly one of fl and fl1 ends up
// linked to the socket, or neither on an error.
int flowlabel_get(struct sock *sk, struct in6_flowlabel_req *freq, sockptr_t optval, int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	int err;

	if (freq->flr_flags & IPV6_FL_F_REFLECT) {
		if (READ_ONCE(net->ipv6.sysctl.flowlabel_consistency)) {
			pr_info_ratelimited("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
			return -EPERM;
		}
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		inet_set_bit(INET_FLAGS_REPFLOW, sk);
		return 0;
	}

	if (freq->flr_label & ~IPV6_FLOWLABEL_MASK)
		return -EINVAL;
	if (READ_ONCE(net->ipv6.sysctl.flowlabel_state_ranges) && (freq->flr_label & IPV6_FLOWLABEL_STATELESS_FLAG))
		return -ERANGE;

	struct ip6_flowlabel *fl = fl_create(net, sk, freq, optval, optlen, &err);
	if (!fl)
		return err;
	// The result is checked later, so that a missing or forbidden label is reported before a lack
	// of memory.
	auto *sfl1 = (struct ipv6_fl_socklist *)kmalloc(sizeof(struct ipv6_fl_socklist), GFP_KERNEL);
	struct ip6_flowlabel *fl1 = nullptr;

	if (freq->flr_label) {
		struct ipv6_fl_socklist *sfl;
		err = -EEXIST;
		rcu_read_lock();
		for_each_sk_fl_rcu(np, sfl) {
			if (sfl->fl->label == freq->flr_label) {
				if (freq->flr_flags & IPV6_FL_F_EXCL) {
					rcu_read_unlock();
					goto done;
				}
				fl1 = sfl->fl;
				// Another thread may have just put the label and dropped its last user; the table
				// lookup below then decides.
				if (!atomic_inc_not_zero(&fl1->users))
					fl1 = nullptr;
				break;
			}
		}
		rcu_read_unlock();
		// A lingering record without users is not found here. With IPV6_FL_F_CREATE, fl_intern
		// picks it up again; without it the request ends in -ENOENT.
		if (!fl1)
			fl1 = fl_lookup(net, freq->flr_label);
	}

	if (!fl1) {
		err = -ENOENT;
		if (!(freq->flr_flags & IPV6_FL_F_CREATE))
			goto done;
		err = -ENOMEM;
		if (!sfl1)
			goto done;
		err = mem_check(sk);
		if (err)
			goto done;
		// Null means fl itself went into the table. Otherwise another record of that label was
		// there, and it must pass the same checks as one found above.
		fl1 = fl_intern(net, fl, freq->flr_label);
	}

	if (fl1) {
		/* An existing record: shared on the creator's terms, its times
		 * grown to the request's. */
		err = may_share(fl1, fl, freq);
		if (!err && !sfl1)
			err = -ENOMEM;
		if (err) {
			// Gives back the user taken by the lookup or by fl_intern.
			fl_release(fl1);
			goto done;
		}
		{
			// The collector and fl_release change these times too, so they are compared and raised
			// under the lock. They are not shortened here.
			Guard<spinlock_t, Bh> guard(&ip6_fl_lock);
			if (fl->linger > fl1->linger)
				fl1->linger = fl->linger;
			if (time_after(fl->expires, fl1->expires))
				fl1->expires = fl->expires;
		}
		fl_link(np, sfl1, fl1);
		// The candidate's own options go with it; the existing record's options stay in force.
		fl_free(fl);
		return 0;
	}

	if (!freq->flr_label) {
		/* The caller learns the label drawn; a fault there leaves the
		 * lease in place. */
		(void)copy_to_sockptr_offset(optval, offsetof(struct in6_flowlabel_req, flr_label), &fl->label,
					     sizeof(fl->label));
	}
	fl_link(np, sfl1, fl);
	return 0;

// The paths that come here have not put fl in the table, and sfl1 may be null, which kfree
// accepts.
done:
	fl_free(fl);
	kfree(sfl1);
	return err;
}

/* The /proc walk: the reading namespace's records in table order. */
struct ip6fl_iter_state {
	struct seq_net_private p;
	struct pid_namespace *pid_ns;
	// The bucket of the record last returned, from which ip6fl_get_next goes on when a chain ends.
	int bucket;
};

struct ip6_flowlabel *ip6fl_get_first(struct seq_file *seq)
{
	auto *state = (struct ip6fl_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	for (state->bucket = 0; state->bucket <= (int)FL_HASH_MASK; ++state->bucket) {
		for (struct ip6_flowlabel *fl = rcu_dereference(fl_ht[state->bucket]); fl; fl = rcu_dereference(fl->next))
			if (fl->fl_net == net)
				return fl;
	}
	return nullptr;
}

struct ip6_flowlabel *ip6fl_get_next(struct seq_file *seq, struct ip6_flowlabel *fl)
{
	auto *state = (struct ip6fl_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	for (fl = rcu_dereference(fl->next);;) {
		for (; fl; fl = rcu_dereference(fl->next))
			if (fl->fl_net == net)
				return fl;
		if (++state->bucket > (int)FL_HASH_MASK)
			return nullptr;
		fl = rcu_dereference(fl_ht[state->bucket]);
	}
}

struct ip6_flowlabel *ip6fl_get_idx(struct seq_file *seq, loff_t pos)
{
	struct ip6_flowlabel *fl = ip6fl_get_first(seq);
	// Each position is counted from the first record again, so records added or removed between
	// two reads can shift what a position names.
	while (fl && pos--)
		fl = ip6fl_get_next(seq, fl);
	return fl;
}

void *ip6fl_seq_start(struct seq_file *seq, loff_t *pos)
{
	((struct ip6fl_iter_state *)seq->private_)->pid_ns = task_active_pid_ns(current);
	// Held until ip6fl_seq_stop, since the records handed out between the calls carry no user.
	rcu_read_lock();
	// Position 0 is the heading line, so position 1 is the record at index 0.
	return *pos ? (void *)ip6fl_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *ip6fl_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return v == SEQ_START_TOKEN ? ip6fl_get_first(seq) : ip6fl_get_next(seq, (struct ip6_flowlabel *)v);
}

void ip6fl_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int ip6fl_seq_show(struct seq_file *seq, void *v)
{
	auto *state = (struct ip6fl_iter_state *)seq->private_;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
		return 0;
	}
	auto *fl = (struct ip6_flowlabel *)v;
	int owner = 0;
	if (fl->share == IPV6_FL_S_PROCESS)
		owner = pid_nr_ns(fl->owner.pid, state->pid_ns);
	else if (fl->share == IPV6_FL_S_USER)
		owner = (int)from_kuid_munged(seq_reader_user_ns(seq), fl->owner.uid);
	// The time left is cast to signed before the division, so an overdue record shows a negative
	// number instead of a huge one.
	seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", (unsigned int)ntohl(fl->label), fl->share,
		   owner, atomic_read(&fl->users), (long)(fl->linger / HZ), (long)(fl->expires - jiffies) / HZ,
		   &fl->dst, fl->opt ? fl->opt->opt_nflen : 0);
	return 0;
}

const struct seq_operations ip6fl_seq_ops = {
	.start = ip6fl_seq_start,
	.stop = ip6fl_seq_stop,
	.next = ip6fl_seq_next,
	.show = ip6fl_seq_show,
};

struct pernet_operations ip6_flowlabel_net_ops = {
	.init = ip6_flowlabel_proc_init,
	.exit = ip6_flowlabel_net_exit,
};

} // namespace

extern "C" {

// Counts the records that restrict their users or carry options: raised in fl_create, lowered
// through fl_free.
DEFINE_STATIC_KEY_FALSE(ipv6_flowlabel_exclusive);

void fl_free_rcu(struct rcu_head *head)
{
	struct ip6_flowlabel *fl = container_of(head, struct ip6_flowlabel, rcu);

	// Pairs with get_task_pid in fl_create. A uid owner holds no reference.
	if (fl->share == IPV6_FL_S_PROCESS)
		put_pid(fl->owner.pid);
	kfree(fl->opt);
	kfree(fl);
}

// Returns the record with a user taken, which the caller gives back with fl_release.
struct ip6_flowlabel *fl_lookup(struct net *net, __be32 label)
{
	rcu_read_lock();
	struct ip6_flowlabel *fl = __fl_lookup(net, label);
	// At 0 users the collector may be about to free the record, so it counts as absent.
	if (fl && !atomic_inc_not_zero(&fl->users))
		fl = nullptr;
	rcu_read_unlock();
	return fl;
}

// Searches the labels this socket holds, not the whole table. The record comes with a user taken,
// to be dropped with fl_release.
struct ip6_flowlabel *__fl6_sock_lookup(struct sock *sk, __be32 label)
{
	struct ipv6_fl_socklist *sfl;

	label &= IPV6_FLOWLABEL_MASK;
	rcu_read_lock();
	for_each_sk_fl_rcu(inet6_sk(sk), sfl) {
		struct ip6_flowlabel *fl = sfl->fl;
		if (fl->label == label && atomic_inc_not_zero(&fl->users)) {
			WRITE_ONCE(fl->lastuse, jiffies);
			rcu_read_unlock();
			return fl;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

// Gives back one user. The record stays in the table even at 0 users, so that the label is not
// handed out afresh while it lingers.
void fl_release(struct ip6_flowlabel *fl)
{
	Guard<spinlock_t, Bh> guard(&ip6_fl_lock);
	fl->lastuse = jiffies;
	if (atomic_dec_and_test(&fl->users)) {
		const unsigned long ttd = fl->lastuse + fl->linger;
		// Lingering counts from the last use and can extend the expiry. With a linger of 6 seconds
		// and an expiry at second 10, a release at second 7 moves the expiry to 13.
		if (time_after(ttd, fl->expires))
			fl->expires = ttd;
		// The timer is pulled forward if this record is due before the planned run, but not pushed
		// back.
		if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, fl->expires))
			mod_timer(&ip6_fl_gc_timer, fl->expires);
	}
}

// Times grow and are not cut. Both arguments are in seconds and are checked before the record is
// touched, so a refusal leaves it unchanged.
int fl6_renew(struct ip6_flowlabel *fl, unsigned long linger, unsigned long expires)
{
	linger = check_linger(linger);
	if (!linger)
		return -EPERM;
	expires = check_linger(expires);
	if (!expires)
		return -EPERM;

	Guard<spinlock_t, Bh> guard(&ip6_fl_lock);
	fl->lastuse = jiffies;
	if (linger > fl->linger)
		fl->linger = linger;
	// The expiry covers at least the linger time: asking for 20 seconds of linger and 10 of expiry
	// gives 20 for both.
	if (expires < fl->linger)
		expires = fl->linger;
	if (time_before(fl->expires, fl->lastuse + expires))
		fl->expires = fl->lastuse + expires;
	return 0;
}

struct ip6_flowlabel *fl_create(struct net *net, struct sock *sk, struct in6_flowlabel_req *freq, sockptr_t optval,
				int optlen, int *err_p)
{
	// Zero or less when the caller passed just the request, and then no options are read.
	const int olen = optlen - (int)CMSG_ALIGN(sizeof(*freq));
	int err = -EINVAL;

	if (olen > FL_MAX_OPTLEN)
		goto done_nofl;
	{
		err = -ENOMEM;
		auto *fl = (struct ip6_flowlabel *)kzalloc(sizeof(struct ip6_flowlabel), GFP_KERNEL);
		if (!fl)
			goto done_nofl;

		if (olen > 0) {
			fl->opt = (struct ipv6_txoptions *)kmalloc(sizeof(struct ipv6_txoptions) + olen, GFP_KERNEL);
			if (!fl->opt)
				goto done;
			// Clears the header alone; the copy below fills the olen bytes behind it.
			memset(fl->opt, 0, sizeof(*fl->opt));
			fl->opt->tot_len = (int)sizeof(*fl->opt) + olen;
			err = -EFAULT;
			if (copy_from_sockptr_offset(fl->opt + 1, optval, CMSG_ALIGN(sizeof(*freq)), olen))
				goto done;

			/* The headers the messages name point into the copy
			 * behind the record. */
			struct msghdr msg = {};
			msg.msg_control = fl->opt + 1;
			msg.msg_controllen = olen;
			struct flowi6 flowi6 = {};
			struct ipcm6_cookie ipc6 = {};
			ipc6.opt = fl->opt;
			err = ip6_datagram_send_ctl(net, sk, &msg, &flowi6, &ipc6);
			if (err)
				goto done;
			err = -EINVAL;
			// A label may carry headers counted in opt_nflen but none counted in opt_flen;
			// fl6_merge_options takes the latter from the sender.
			if (fl->opt->opt_flen)
				goto done;
			if (!fl->opt->opt_nflen) {
				// Messages that left no header are dropped, so that a non-null fl->opt means real
				// options, which is what the static key counts.
				kfree(fl->opt);
				fl->opt = nullptr;
			}
		}

		fl->fl_net = net;
		// fl6_renew raises expires by comparing it with the clock, so it starts at the present
		// rather than at the allocation's 0.
		fl->expires = jiffies;
		err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
		if (err)
			goto done;
		err = -EINVAL;
		if (ipv6_addr_any(&freq->flr_dst) || ipv6_addr_v4mapped(&freq->flr_dst))
			goto done;
		fl->dst = freq->flr_dst;
		atomic_set(&fl->users, 1);
		fl->share = freq->flr_share;
		switch (fl->share) {
		case IPV6_FL_S_EXCL:
		case IPV6_FL_S_ANY:
			break;
		case IPV6_FL_S_PROCESS:
			fl->owner.pid = get_task_pid(current, PIDTYPE_TGID);
			break;
		case IPV6_FL_S_USER:
			fl->owner.uid = current_euid();
			break;
		default:
			goto done;
		}
		// Comes after the last check that can fail: the error path frees with kfree and would not
		// lower the key again.
		if (fl_shared_exclusive(fl) || fl->opt) {
			WRITE_ONCE(net->ipv6.flowlabel_has_excl, 1);
			static_branch_inc(&ipv6_flowlabel_exclusive);
		}
		return fl;

done:
		// The record has not been published, and no owner reference is held on a failing path, so
		// no grace period or put_pid is needed.
		kfree(fl->opt);
		kfree(fl);
	}
done_nofl:
	*err_p = err;
	return nullptr;
}

void fl6_free_socklist(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!rcu_access_pointer(np->ipv6_fl_list))
		return;
	for (;;) {
		struct ipv6_fl_socklist *sfl;
		{
			// Takes one entry per round and drops the lock before fl_release, which takes the
			// table's lock.
			Guard<spinlock_t, Bh> guard(&ip6_sk_fl_lock);
			sfl = np->ipv6_fl_list;
			if (!sfl)
				return;
			np->ipv6_fl_list = sfl->next;
		}
		fl_release(sfl->fl);
		kfree_rcu(sfl, rcu);
	}
}

// The label supplies the headers counted in opt_nflen and the sender's fopt supplies dst1opt.
// opt_space is filled only when the two must be mixed; otherwise an existing set, or null, is
// returned. The result borrows its header pointers, so both sources must outlive it.
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct ip6_flowlabel *fl,
					 struct ipv6_txoptions *fopt)
{
	struct ipv6_txoptions *fl_opt = fl->opt;

	// The sender has nothing for the opt_flen part, so the label's options stand alone, even if
	// they are null.
	if (!fopt || !fopt->opt_flen)
		return fl_opt;
	if (fl_opt) {
		opt_space->hopopt = fl_opt->hopopt;
		opt_space->dst0opt = fl_opt->dst0opt;
		opt_space->srcrt = fl_opt->srcrt;
		opt_space->opt_nflen = fl_opt->opt_nflen;
	} else {
		// Nothing to strip from the sender's options, so they are used as they are.
		if (!fopt->opt_nflen)
			return fopt;
		opt_space->hopopt = nullptr;
		opt_space->dst0opt = nullptr;
		opt_space->srcrt = nullptr;
		opt_space->opt_nflen = 0;
	}
	opt_space->dst1opt = fopt->dst1opt;
	opt_space->opt_flen = fopt->opt_flen;
	opt_space->tot_len = fopt->tot_len;
	return opt_space;
}

int ipv6_flowlabel_opt(struct sock *sk, sockptr_t optval, int optlen)
{
	struct in6_flowlabel_req freq;

	// A longer optlen is accepted, because the control messages for a get follow the request.
	if (optlen < (int)sizeof(freq))
		return -EINVAL;
	if (copy_from_sockptr(&freq, optval, sizeof(freq)))
		return -EFAULT;
	switch (freq.flr_action) {
	case IPV6_FL_A_PUT:
		return flowlabel_put(sk, &freq);
	case IPV6_FL_A_RENEW:
		return flowlabel_renew(sk, &freq);
	case IPV6_FL_A_GET:
		return flowlabel_get(sk, &freq, optval, optlen);
	default:
		return -EINVAL;
	}
}

int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_fl_socklist *sfl;

	// Reports the label received from the peer, which needs no record on this socket's list.
	if (flags & IPV6_FL_F_REMOTE) {
		freq->flr_label = np->rcv_flowinfo & IPV6_FLOWLABEL_MASK;
		return 0;
	}
	if (inet_test_bit(INET_FLAGS_REPFLOW, sk)) {
		freq->flr_label = np->flow_label;
		return 0;
	}

	rcu_read_lock();
	for_each_sk_fl_rcu(np, sfl) {
		struct ip6_flowlabel *fl = sfl->fl;
		if (fl->label != (np->flow_label & IPV6_FLOWLABEL_MASK))
			continue;
		{
			// Keeps the times consistent with each other, since a renewal changes them under this
			// lock.
			Guard<spinlock_t, Bh> guard(&ip6_fl_lock);
			freq->flr_label = fl->label;
			freq->flr_dst = fl->dst;
			freq->flr_share = fl->share;
			freq->flr_expires = (u16)((fl->expires - jiffies) / HZ);
			freq->flr_linger = (u16)(fl->linger / HZ);
		}
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return -ENOENT;
}

// Unlinks the records whose time is up and sets the timer for the earliest of the rest. It holds
// the table's lock throughout, so fl_intern cannot revive a record while it is being judged.
void ip6_fl_gc(struct timer_list *)
{
	const unsigned long now = jiffies;
	unsigned long sched = 0;

	spin_lock(&ip6_fl_lock);
	for (unsigned int i = 0; i <= FL_HASH_MASK; i++) {
		struct ip6_flowlabel __rcu **flp = &fl_ht[i];
		struct ip6_flowlabel *fl;
		while ((fl = *flp) != nullptr) {
			if (!atomic_read(&fl->users)) {
				const unsigned long ttd = fl->lastuse + fl->linger;
				if (time_after(ttd, fl->expires))
					fl->expires = ttd;
				if (time_after_eq(now, fl->expires)) {
					*flp = fl->next;
					fl_free(fl);
					atomic_dec(&fl_size);
					// The link already names the next record, so flp must stay where it is or that
					// record would be skipped.
					continue;
				}
				if (!sched || time_before(fl->expires, sched))
					sched = fl->expires;
			}
			flp = &fl->next;
		}
	}
	if (!sched && atomic_read(&fl_size))
		sched = now + FL_GC_IDLE;
	// With an empty table the timer stays off until fl_release arms it again.
	if (sched)
		mod_timer(&ip6_fl_gc_timer, sched);
	spin_unlock(&ip6_fl_lock);
}

int ip6_flowlabel_proc_init(struct net *net)
{
	if (!proc_create_net("ip6_flowlabel", 0444, net->proc_net, &ip6fl_seq_ops, sizeof(struct ip6fl_iter_state)))
		return -ENOMEM;
	return 0;
}

void ip6_flowlabel_net_exit(struct net *net)
{
	{
		Guard<spinlock_t, Bh> guard(&ip6_fl_lock);
		for (unsigned int i = 0; i <= FL_HASH_MASK; i++) {
			struct ip6_flowlabel __rcu **flp = &fl_ht[i];
			struct ip6_flowlabel *fl;
			while ((fl = *flp) != nullptr) {
				// Unused records go at once without waiting out their linger time. Those with
				// users stay, as their holders still point to them.
				if (fl->fl_net == net && !atomic_read(&fl->users)) {
					*flp = fl->next;
					fl_free(fl);
					atomic_dec(&fl_size);
					continue;
				}
				flp = &fl->next;
			}
		}
	}
	remove_proc_entry("ip6_flowlabel", net->proc_net);
}

int ip6_flowlabel_init(void) { return register_pernet_subsys(&ip6_flowlabel_net_ops); }

void ip6_flowlabel_cleanup(void)
{
	__static_key_deferred_flush(&ipv6_flowlabel_exclusive, &fl_key_work);
	// Also waits for a collector run already in progress to finish.
	timer_delete_sync(&ip6_fl_gc_timer);
	unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}

} // extern "C"

// Per-namespace user counts: one record per (user namespace, global user)
// pair in use, charged along the chain of namespace creators up to the
// initial namespace, so that a limit anywhere on the chain stops a charge.
//
// ucounts_lock guards the hash table and the decision to free a record;
// the counters themselves are atomic and charged without it. It is taken
// with interrupts off because references go from contexts that run with
// them off (signal-queue release, credential release).
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/init.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/user_namespace.h>

#define UCOUNTS_HASHTABLE_BITS 10
#define UCOUNTS_HASHTABLE_SIZE (1 << UCOUNTS_HASHTABLE_BITS)

static struct hlist_head ucounts_hashtable[UCOUNTS_HASHTABLE_SIZE];
static DEFINE_SPINLOCK(ucounts_lock);

extern "C" {

struct ucounts init_ucounts = {
	.node = {},
	.ns = &init_user_ns,
	.uid = GLOBAL_ROOT_UID,
	.count = ATOMIC_INIT(1),
	.ucount = {},
	.rlimit = {},
};

}

static struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
	u64 key = (u64)(unsigned long)ns + __kuid_val(uid);

	return &ucounts_hashtable[(key * 0x61C8864680B583EBULL) >> (64 - UCOUNTS_HASHTABLE_BITS)];
}

/* Caller holds ucounts_lock. */
static struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
{
	struct ucounts *ucounts;

	hlist_for_each_entry(ucounts, hashent, node) {
		if (uid_eq(ucounts->uid, uid) && ucounts->ns == ns)
			return ucounts;
	}
	return nullptr;
}

/* The next level of a charge chain: the record the namespace's creator
 * was charged to; NULL above the initial namespace. */
static struct ucounts *ucounts_parent(struct ucounts *iter) { return iter->ns->ucounts; }

static long ucounts_ceiling_rlimit(struct ucounts *iter, enum rlimit_type type)
{
	return get_userns_rlimit_max(iter->ns, type);
}

extern "C" {

struct ucounts *get_ucounts(struct ucounts *ucounts)
{
	if (atomic_add_return(1, &ucounts->count) < 0) {
		put_ucounts(ucounts);
		return nullptr;
	}
	return ucounts;
}

void put_ucounts(struct ucounts *ucounts)
{
	unsigned long flags;

	if (atomic_dec_and_lock_irqsave(&ucounts->count, &ucounts_lock, flags)) {
		hlist_del_init(&ucounts->node);
		spin_unlock_irqrestore(&ucounts_lock, flags);
		put_user_ns(ucounts->ns);
		kfree(ucounts);
	}
}

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid)
{
	struct hlist_head *hashent = ucounts_hashentry(ns, uid);
	struct ucounts *ucounts, *new_ucounts;

	spin_lock_irq(&ucounts_lock);
	ucounts = find_ucounts(ns, uid, hashent);
	if (!ucounts) {
		spin_unlock_irq(&ucounts_lock);

		new_ucounts = (struct ucounts *)kzalloc(sizeof(*new_ucounts), GFP_KERNEL);
		if (!new_ucounts)
			return nullptr;
		new_ucounts->ns = ns;
		new_ucounts->uid = uid;
		atomic_set(&new_ucounts->count, 1);

		spin_lock_irq(&ucounts_lock);
		ucounts = find_ucounts(ns, uid, hashent);
		if (ucounts) {
			kfree(new_ucounts);
		} else {
			hlist_add_head(&new_ucounts->node, hashent);
			get_user_ns(new_ucounts->ns);
			spin_unlock_irq(&ucounts_lock);
			return new_ucounts;
		}
	}
	/* A count past INT_MAX wraps negative: refuse rather than overflow. */
	if (atomic_add_return(1, &ucounts->count) < 0) {
		spin_unlock_irq(&ucounts_lock);
		put_ucounts(ucounts);
		return nullptr;
	}
	spin_unlock_irq(&ucounts_lock);
	return ucounts;
}

}

/* Adds one to v unless it has reached max. */
static bool inc_below(atomic_long_t *v, long max)
{
	long c = atomic_long_read(v);

	do {
		if (c >= max)
			return false;
	} while (!atomic_long_try_cmpxchg(v, &c, c + 1));
	return true;
}

/* Subtracts one from v unless that would take it below zero. */
static void dec_not_below_zero(atomic_long_t *v)
{
	long c = atomic_long_read(v);

	do {
		if (WARN_ONCE(c <= 0, "ucount underflow\n"))
			return;
	} while (!atomic_long_try_cmpxchg(v, &c, c - 1));
}

extern "C" {

struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts, *iter, *bad;

	ucounts = alloc_ucounts(ns, uid);
	if (!ucounts)
		return nullptr;
	for (iter = ucounts; iter; iter = ucounts_parent(iter)) {
		long max = READ_ONCE(iter->ns->ucount_max[type]);

		if (!inc_below(&iter->ucount[type], max))
			goto fail;
	}
	return ucounts;
fail:
	bad = iter;
	for (iter = ucounts; iter != bad; iter = ucounts_parent(iter))
		atomic_long_dec(&iter->ucount[type]);
	put_ucounts(ucounts);
	return nullptr;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = ucounts_parent(iter))
		dec_not_below_zero(&iter->ucount[type]);
	put_ucounts(ucounts);
}

long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long ret = 0, max = LONG_MAX;

	for (struct ucounts *iter = ucounts; iter; iter = ucounts_parent(iter)) {
		long new_value = atomic_long_add_return(v, &iter->rlimit[type]);

		if (new_value < 0 || new_value > max)
			ret = LONG_MAX;
		else if (iter == ucounts)
			ret = new_value;
		max = ucounts_ceiling_rlimit(iter, type);
	}
	return ret;
}

bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long new_value = -1;

	for (struct ucounts *iter = ucounts; iter; iter = ucounts_parent(iter)) {
		long dec = atomic_long_sub_return(v, &iter->rlimit[type]);

		WARN_ON_ONCE(dec < 0);
		if (iter == ucounts)
			new_value = dec;
	}
	return new_value == 0;
}

}

/* Uncharges one from ucounts up to, not including, last, dropping the
 * references that the charge took at the levels it took them. */
static void do_dec_rlimit_put_ucounts(struct ucounts *ucounts, struct ucounts *last, enum rlimit_type type)
{
	struct ucounts *iter, *next;

	for (iter = ucounts; iter != last; iter = next) {
		long dec = atomic_long_sub_return(1, &iter->rlimit[type]);

		WARN_ON_ONCE(dec < 0);
		next = ucounts_parent(iter);
		if (dec == 0)
			put_ucounts(iter);
	}
}

extern "C" {

void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type)
{
	do_dec_rlimit_put_ucounts(ucounts, nullptr, type);
}

long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit)
{
	long max = LONG_MAX, ret = 0;
	struct ucounts *iter;

	for (iter = ucounts; iter; iter = ucounts_parent(iter)) {
		long new_value = atomic_long_add_return(1, &iter->rlimit[type]);

		if (new_value < 0 || new_value > max)
			goto dec_unwind;
		if (iter == ucounts)
			ret = new_value;
		if (!override_rlimit)
			max = ucounts_ceiling_rlimit(iter, type);
		/* The level's counter just left zero: from now on it holds a
		 * reference of its own. Without one the charge of this level
		 * is given back too, so that nothing stays charged. */
		if (new_value == 1 && !get_ucounts(iter))
			goto dec_unwind;
	}
	return ret;

dec_unwind:
	WARN_ON_ONCE(atomic_long_sub_return(1, &iter->rlimit[type]) < 0);
	do_dec_rlimit_put_ucounts(ucounts, iter, type);
	return 0;
}

bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit)
{
	long max = rlimit > LONG_MAX ? LONG_MAX : (long)rlimit;

	for (struct ucounts *iter = ucounts; iter; iter = ucounts_parent(iter)) {
		long val = get_rlimit_value(iter, type);

		if (val < 0 || val > max)
			return true;
		max = ucounts_ceiling_rlimit(iter, type);
	}
	return false;
}

}

static unsigned long ue_zero = 0;
static unsigned long ue_int_max = INT_MAX;

#define UCOUNT_ENTRY(name) \
	{name, nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, &ue_zero, &ue_int_max}

static const struct ctl_table user_table[UCOUNT_COUNTS] = {
	UCOUNT_ENTRY("max_user_namespaces"),   UCOUNT_ENTRY("max_pid_namespaces"),
	UCOUNT_ENTRY("max_uts_namespaces"),    UCOUNT_ENTRY("max_ipc_namespaces"),
	UCOUNT_ENTRY("max_net_namespaces"),    UCOUNT_ENTRY("max_mnt_namespaces"),
	UCOUNT_ENTRY("max_cgroup_namespaces"), UCOUNT_ENTRY("max_time_namespaces"),
	UCOUNT_ENTRY("max_inotify_instances"), UCOUNT_ENTRY("max_inotify_watches"),
	UCOUNT_ENTRY("max_fanotify_groups"),   UCOUNT_ENTRY("max_fanotify_marks"),
};

#undef UCOUNT_ENTRY

extern "C" {

/* Until per-namespace sysctl sets: the namespace's copy of the "user"
 * table, its entries pointing at the namespace's limits, is made and kept
 * but registered nowhere. */
bool setup_userns_sysctls(struct user_namespace *ns)
{
	auto *tbl = (struct ctl_table *)kmemdup(user_table, sizeof(user_table), GFP_KERNEL);

	if (!tbl)
		return false;
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		tbl[i].data = &ns->ucount_max[i];
	ns->sysctls = tbl;
	return true;
}

void retire_userns_sysctls(struct user_namespace *ns)
{
	kfree(ns->sysctls);
	ns->sysctls = nullptr;
}

int user_namespace_sysctl_init(void)
{
	static bool done;

	if (done)
		return 0;
	done = true;
	if (!setup_userns_sysctls(&init_user_ns))
		panic("user namespace sysctls");
	spin_lock_irq(&ucounts_lock);
	hlist_add_head(&init_ucounts.node, ucounts_hashentry(&init_user_ns, GLOBAL_ROOT_UID));
	spin_unlock_irq(&ucounts_lock);
	inc_rlimit_ucounts(&init_ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}
subsys_initcall(user_namespace_sysctl_init);

} // extern "C"

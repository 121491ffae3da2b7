/* Quota records and their cache.
 *
 * Every record that exists is on inuse_list and, while its identifier is
 * valid, in dquot_hash. A record nobody references is on releasing_dquots
 * (it may still need writing or releasing) until quota_release_workfn has
 * written and released it, then on free_dquots until the shrinker takes
 * it. dqput never does I/O: the last reference queues the release work,
 * which waits for a dquot_srcu grace period first, so charging paths that
 * read an inode's dquot pointers without a reference never see a record
 * freed under them. dq_list_lock covers the hash, the three lists, dirty
 * lists and the registry; dq_state_lock the quota_info flags (taken after
 * dq_list_lock); dq_data_lock the mem_dqinfo fields and the inode pointer
 * arrays. */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/memblock.h>
#include <korvu/module.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/stdarg.h>
#include <korvu/user_namespace.h>

#include "dquot_internal.h"

// Maps identifiers to cached quota records, moves those records to and from the quota file through
// the operations of a format, and frees them when memory is short. dqget finds or creates a record
// and has acquire_dquot activate it, dquot_mark_dquot_dirty notes changes, and dqput leaves the
// last reference to quota_release_workfn, which writes, releases and parks the record. The default
// callbacks serialise on the record's dq_lock; it is the outer lock, since dquot_commit takes
// dq_list_lock inside it. dquot_init must have run before records are looked up or dropped.
DEFINE_SPINLOCK(dq_list_lock);
DEFINE_SPINLOCK(dq_state_lock);
DEFINE_SRCU(dquot_srcu);
// invalidate_dquots sleeps here until it holds the last reference to a record; dqput does the
// waking.
DECLARE_WAIT_QUEUE_HEAD(dquot_ref_wq);
DECLARE_DELAYED_WORK(quota_release_work, quota_release_workfn);

extern "C" {
DEFINE_SPINLOCK(dq_data_lock);
struct dqstats dqstats;
}

static struct kmem_cache *dquot_cachep;
static struct hlist_head *dquot_hash;
static LIST_HEAD(inuse_list);
static LIST_HEAD(free_dquots);
static LIST_HEAD(releasing_dquots);
static struct quota_format_type *quota_formats;
static struct workqueue_struct *quota_unbound_wq;

// 512 buckets of one 8-byte pointer fill the single 4096-byte page that dquot_init allocates. A
// larger value needs a higher page order there as well.
constexpr unsigned int dq_hash_bits = 9;
constexpr unsigned int dq_hash_mask = (1u << dq_hash_bits) - 1;

static void check_type(int type) { BUG_ON(type < USRQUOTA || type > PRJQUOTA); }

extern "C" {

// Compares through the uid member whatever the type, as the uid, gid and projid of a kqid share
// storage.
bool qid_eq(struct kqid left, struct kqid right)
{
	check_type(left.type);
	if (left.type != right.type)
		return false;
	return left.uid.val == right.uid.val;
}

// Orders by type first, then by number: user 1000 sorts before group 5.
bool qid_lt(struct kqid left, struct kqid right)
{
	check_type(left.type);
	check_type(right.type);
	if (left.type != right.type)
		return left.type < right.type;
	return left.uid.val < right.uid.val;
}

bool qid_valid(struct kqid qid)
{
	check_type(qid.type);
	return qid.uid.val != INVALID_QID_VAL;
}

// Gives the identifier as numbered in the namespace "to", or the invalid value if it has no
// mapping there; dqget uses that to refuse such identifiers.
u32 from_kqid(struct user_namespace *to, struct kqid qid)
{
	switch (qid.type) {
	case USRQUOTA:
		return from_kuid(to, qid.uid);
	case GRPQUOTA:
		return from_kgid(to, qid.gid);
	case PRJQUOTA:
		return from_kprojid(to, qid.projid);
	}
	BUG();
}

// Unlike from_kqid, an identifier without a mapping comes back as the overflow ID, so the result
// suits display but not a validity test.
u32 from_kqid_munged(struct user_namespace *to, struct kqid qid)
{
	switch (qid.type) {
	case USRQUOTA:
		return from_kuid_munged(to, qid.uid);
	case GRPQUOTA:
		return from_kgid_munged(to, qid.gid);
	case PRJQUOTA:
		return from_kprojid_munged(to, qid.projid);
	}
	BUG();
}

// A number without a mapping in "from" yields an invalid identifier rather than an error, so
// callers check the result with qid_valid.
struct kqid make_kqid(struct user_namespace *from, enum quota_type type, u32 id)
{
	struct kqid q{};
	q.type = type;
	switch (type) {
	case USRQUOTA:
		q.uid = make_kuid(from, id);
		break;
	case GRPQUOTA:
		q.gid = make_kgid(from, id);
		break;
	case PRJQUOTA:
		q.projid = make_kprojid(from, id);
		break;
	default:
		BUG();
	}
	return q;
}

struct kqid make_kqid_uid(kuid_t uid)
{
	struct kqid q{};
	q.type = USRQUOTA;
	q.uid = uid;
	return q;
}

struct kqid make_kqid_gid(kgid_t gid)
{
	struct kqid q{};
	q.type = GRPQUOTA;
	q.gid = gid;
	return q;
}

struct kqid make_kqid_projid(kprojid_t projid)
{
	struct kqid q{};
	q.type = PRJQUOTA;
	q.projid = projid;
	return q;
}

void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
{
	// One static state serves all file systems: at most 10 messages in 5 seconds between them, the
	// rest dropped.
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (!__ratelimit(&rs))
		return;
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	printk(KERN_ERR "Quota error (device %s): %s: %pV\n", sb->s_id, func, &vaf);
	va_end(args);
}

int register_quota_format(struct quota_format_type *fmt)
{
	Guard<spinlock_t> g(&dq_list_lock);
	fmt->qf_next = quota_formats;
	quota_formats = fmt;
	return 0;
}

void unregister_quota_format(struct quota_format_type *fmt)
{
	Guard<spinlock_t> g(&dq_list_lock);
	// Walking the links rather than the entries lets the first format be unlinked like a later
	// one. An unregistered fmt leaves the list unchanged.
	for (struct quota_format_type **p = &quota_formats; *p; p = &(*p)->qf_next)
		if (*p == fmt) {
			*p = fmt->qf_next;
			return;
		}
}

} // extern "C"

// Returns the format with a reference on its module, to be dropped with put_quota_format. A module
// already on its way out refuses the reference and counts as not found.
static struct quota_format_type *lookup_format(int id)
{
	Guard<spinlock_t> g(&dq_list_lock);
	for (struct quota_format_type *f = quota_formats; f; f = f->qf_next)
		if (f->qf_fmt_id == id && try_module_get(f->qf_owner))
			return f;
	return nullptr;
}

struct quota_format_type *find_quota_format(int id)
{
	static const struct {
		int id;
		const char *module;
	} modules[] = {{QFMT_VFS_OLD, "quota_v1"}, {QFMT_VFS_V0, "quota_v2"}, {QFMT_VFS_V1, "quota_v2"}};
	if (struct quota_format_type *f = lookup_format(id))
		return f;
	// The outcome of the module request is not looked at; the second lookup decides. It runs
	// without dq_list_lock, as loading sleeps and the module's own registration takes that lock.
	for (const auto &m : modules)
		if (m.id == id) {
			request_module("%s", m.module);
			return lookup_format(id);
		}
	return nullptr;
}

void put_quota_format(struct quota_format_type *fmt) { module_put(fmt->qf_owner); }

// Hashes the number as seen in init_user_ns, so the bucket does not depend on the caller's
// namespace. The factor spreads equal numbers of different types. A product of 5130 folds to 5130
// + (5130 >> 9) = 5140, and the mask leaves bucket 20.
static unsigned int hashfn(const struct super_block *sb, struct kqid qid)
{
	u32 id = from_kqid(&init_user_ns, qid);
	int type = qid.type;
	u64 tmp = (((unsigned long)sb >> 6) ^ id) * (u64)(MAXQUOTAS - type);
	return ((u32)tmp + (u32)(tmp >> dq_hash_bits)) & dq_hash_mask;
}

static void insert_dquot_hash(struct dquot *dquot)
{
	hlist_add_head(&dquot->dq_hash, dquot_hash + hashfn(dquot->dq_sb, dquot->dq_id));
}

static struct dquot *find_dquot(unsigned int hashent, struct super_block *sb, struct kqid qid)
{
	struct dquot *dquot;
	hlist_for_each_entry(dquot, dquot_hash + hashent, dq_hash) if (dquot->dq_sb == sb && qid_eq(dquot->dq_id, qid)) return dquot;
	return nullptr;
}

/* Takes a count-0 record off its free or releasing list. */
static void remove_free_link(struct dquot *dquot)
{
	if (list_empty(&dquot->dq_free))
		return;
	list_del_init(&dquot->dq_free);
	// The flag tells the two lists apart: records awaiting release were never counted as free, so
	// the counter must not drop for them.
	if (test_and_clear_bit(DQB_RELEASING, &dquot->dq_flags))
		return;
	dqstats_dec(DQST_FREE_DQUOTS);
}

// Takes a reference with dq_list_lock held. A record at count 0 is first pulled off its list,
// which keeps the release work and the shrinker away from it.
void dqgrab_locked(struct dquot *dquot)
{
	if (!atomic_read(&dquot->dq_count))
		remove_free_link(dquot);
	atomic_inc(&dquot->dq_count);
}

static void remove_inuse(struct dquot *dquot)
{
	dqstats_dec(DQST_ALLOC_DQUOTS);
	list_del(&dquot->dq_inuse);
}

/* Unhashes and unlinks a count-0 record and destroys it; dq_list_lock held. */
static void remove_free_dquot(struct dquot *dquot)
{
	hlist_del_init(&dquot->dq_hash);
	remove_free_link(dquot);
	remove_inuse(dquot);
	// Runs under the dq_list_lock spinlock, so destroy_dquot must not sleep.
	dquot->dq_sb->dq_op->destroy_dquot(dquot);
}

// Returns whether the record was dirty. With DQUOT_NO_DIRTY_LIST the bit stands alone; otherwise
// bit and list link change together under dq_list_lock.
bool clear_dquot_dirty(struct dquot *dquot)
{
	if (sb_dqopt(dquot->dq_sb)->flags & DQUOT_NO_DIRTY_LIST)
		return test_and_clear_bit(DQB_DIRTY, &dquot->dq_flags);
	Guard<spinlock_t> g(&dq_list_lock);
	if (!test_and_clear_bit(DQB_DIRTY, &dquot->dq_flags))
		return false;
	list_del_init(&dquot->dq_dirty);
	return true;
}

int dquot_write_dquot(struct dquot *dquot)
{
	int ret = dquot->dq_sb->dq_op->write_dquot(dquot);
	if (ret < 0) {
		__quota_error(dquot->dq_sb, "dquot_write_dquot",
			      "Can't write quota structure (error %d). Quota may get out of sync!", ret);
		// A record that stayed dirty after a failed write would be retried by the release work
		// without end.
		clear_dquot_dirty(dquot);
	}
	return ret;
}

extern "C" {

void quota_release_workfn(struct work_struct *)
{
	LIST_HEAD(rls_head);
	{
		Guard<spinlock_t> g(&dq_list_lock);
		// Taking the whole batch before the grace period makes that one wait cover each record in
		// it; records dropped later go to the next run.
		list_replace_init(&releasing_dquots, &rls_head);
	}
	synchronize_srcu(&dquot_srcu);
	spin_lock(&dq_list_lock);
	// The lock is dropped around I/O, so each round starts again from the head. A record revived
	// meanwhile has been unlinked from rls_head by dqgrab_locked. A dirty, active record takes up
	// to three rounds: written, released, then moved to free_dquots.
	while (!list_empty(&rls_head)) {
		struct dquot *dquot = list_first_entry(&rls_head, struct dquot, dq_free);
		WARN_ON_ONCE(atomic_read(&dquot->dq_count));
		if (dquot_dirty(dquot)) {
			spin_unlock(&dq_list_lock);
			dquot_write_dquot(dquot);
			clear_dquot_dirty(dquot);
			spin_lock(&dq_list_lock);
			continue;
		}
		if (test_bit(DQB_ACTIVE, &dquot->dq_flags)) {
			spin_unlock(&dq_list_lock);
			dquot->dq_sb->dq_op->release_dquot(dquot);
			spin_lock(&dq_list_lock);
			continue;
		}
		remove_free_link(dquot);
		list_add_tail(&dquot->dq_free, &free_dquots);
		dqstats_inc(DQST_FREE_DQUOTS);
	}
	spin_unlock(&dq_list_lock);
}

void dqput(struct dquot *dquot)
{
	if (!dquot)
		return;
	dqstats_inc(DQST_DROPS);
	spin_lock(&dq_list_lock);
	if (atomic_read(&dquot->dq_count) > 1) {
		atomic_dec(&dquot->dq_count);
		// Only invalidate_dquots waits for a count of 1, and it runs for types being turned off,
		// so the wake-up is skipped while the type is active.
		if (!sb_has_quota_active(dquot->dq_sb, dquot->dq_id.type) && atomic_read(&dquot->dq_count) == 1)
			wake_up(&dquot_ref_wq);
		spin_unlock(&dq_list_lock);
		return;
	}
	WARN_ON_ONCE(!list_empty(&dquot->dq_free));
	// The record goes on the list before its count reaches 0, all under dq_list_lock, so a lookup
	// never meets a count-0 record that is on neither list.
	list_add_tail(&dquot->dq_free, &releasing_dquots);
	set_bit(DQB_RELEASING, &dquot->dq_flags);
	atomic_dec(&dquot->dq_count);
	spin_unlock(&dq_list_lock);
	// The delay of one jiffy gathers further drops into one run; queueing work that is already
	// pending does nothing.
	queue_delayed_work(quota_unbound_wq, &quota_release_work, 1);
}

struct dquot *dquot_alloc(struct super_block *, int)
{
	return static_cast<struct dquot *>(kmem_cache_zalloc(dquot_cachep, GFP_NOFS));
}

void dquot_destroy(struct dquot *dquot) { kmem_cache_free(dquot_cachep, dquot); }

// Returns a referenced, active record or an ERR_PTR: -EINVAL for an identifier that is invalid or
// unmapped in the file system's namespace, -ESRCH if the type is off, or the error of
// acquire_dquot. May sleep.
struct dquot *dqget(struct super_block *sb, struct kqid qid)
{
	unsigned int hashent = hashfn(sb, qid);
	struct dquot *dquot, *empty = nullptr;

	if (!qid_valid(qid) || from_kqid(sb->s_user_ns, qid) == INVALID_QID_VAL)
		return static_cast<struct dquot *>(ERR_PTR(-EINVAL));
	if (!sb_has_quota_active(sb, qid.type))
		return static_cast<struct dquot *>(ERR_PTR(-ESRCH));
	for (;;) {
		spin_lock(&dq_list_lock);
		spin_lock(&dq_state_lock);
		// Repeats the check above under the locks. dq_list_lock then stays held until the record
		// is hashed, so once the type is off no new record can slip in behind the scan of
		// invalidate_dquots.
		if (!sb_has_quota_active(sb, qid.type)) {
			spin_unlock(&dq_state_lock);
			spin_unlock(&dq_list_lock);
			dquot = static_cast<struct dquot *>(ERR_PTR(-ESRCH));
			goto out;
		}
		spin_unlock(&dq_state_lock);
		dquot = find_dquot(hashent, sb, qid);
		if (dquot) {
			dqgrab_locked(dquot);
			spin_unlock(&dq_list_lock);
			dqstats_inc(DQST_CACHE_HITS);
			dqstats_inc(DQST_LOOKUPS);
			break;
		}
		// Allocation may sleep, so it happens unlocked and the loop starts over: another task may
		// have added the same identifier meanwhile. In that case the spare is destroyed at "out".
		// A failed allocation is retried, never reported.
		if (!empty) {
			spin_unlock(&dq_list_lock);
			empty = sb->dq_op->alloc_dquot(sb, qid.type);
			if (!empty) {
				schedule();
				continue;
			}
			mutex_init(&empty->dq_lock);
			INIT_LIST_HEAD(&empty->dq_free);
			INIT_LIST_HEAD(&empty->dq_inuse);
			INIT_HLIST_NODE(&empty->dq_hash);
			INIT_LIST_HEAD(&empty->dq_dirty);
			spin_lock_init(&empty->dq_dqb_lock);
			empty->dq_sb = sb;
			empty->dq_id.type = qid.type;
			empty->dq_id.uid.val = INVALID_QID_VAL;
			atomic_set(&empty->dq_count, 1);
			continue;
		}
		dquot = empty;
		empty = nullptr;
		dquot->dq_id = qid;
		list_add_tail(&dquot->dq_inuse, &inuse_list);
		dqstats_inc(DQST_ALLOC_DQUOTS);
		insert_dquot_hash(dquot);
		spin_unlock(&dq_list_lock);
		dqstats_inc(DQST_LOOKUPS);
		break;
	}
	/* A release in progress finishes, or sees the new reference. */
	mutex_lock(&dquot->dq_lock);
	mutex_unlock(&dquot->dq_lock);
	// Still inactive means new, released, or failed earlier; each new caller tries the read again.
	if (!test_bit(DQB_ACTIVE, &dquot->dq_flags)) {
		int err = sb->dq_op->acquire_dquot(dquot);
		if (err < 0) {
			dqput(dquot);
			dquot = static_cast<struct dquot *>(ERR_PTR(err));
			goto out;
		}
	}
	WARN_ON_ONCE(hlist_unhashed(&dquot->dq_hash));
out:
	if (empty)
		sb->dq_op->destroy_dquot(empty);
	return dquot;
}

// Adds a reference to a record known to be active; unlike dqget it does no lookup and no I/O.
struct dquot *dqgrab(struct dquot *dquot)
{
	Guard<spinlock_t> g(&dq_list_lock);
	WARN_ON_ONCE(!test_bit(DQB_ACTIVE, &dquot->dq_flags));
	dqgrab_locked(dquot);
	return dquot;
}

// Reads the record unless an earlier attempt did, gives it a place in the file if it has none, and
// marks it active. A failure leaves it inactive, and DQB_READ spares a later attempt the read.
int dquot_acquire(struct dquot *dquot)
{
	int ret = 0, ret2 = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
	int type = dquot->dq_id.type;

	Guard<struct mutex> g(&dquot->dq_lock);
	// Keeps memory allocations of the format code from re-entering the file system while dq_lock
	// is held.
	unsigned int nofs = memalloc_nofs_save();
	if (!test_bit(DQB_READ, &dquot->dq_flags)) {
		ret = dqopt->ops[type]->read_dqblk(dquot);
		if (ret < 0)
			goto out;
	}
	set_bit(DQB_READ, &dquot->dq_flags);
	if (!test_bit(DQB_ACTIVE, &dquot->dq_flags) && !dquot->dq_off) {
		ret = dqopt->ops[type]->commit_dqblk(dquot);
		// The file info is written even if the commit failed, since the commit may have changed
		// it; the commit's error is the one returned.
		if (info_dirty(&dqopt->info[type]))
			ret2 = dqopt->ops[type]->write_file_info(dquot->dq_sb, type);
		if (ret < 0)
			goto out;
		if (ret2 < 0) {
			ret = ret2;
			goto out;
		}
	}
	// The contents must be visible before the bit, because DQB_ACTIVE is tested without dq_lock.
	smp_mb();
	set_bit(DQB_ACTIVE, &dquot->dq_flags);
out:
	memalloc_nofs_restore(nofs);
	return ret;
}

int dquot_commit(struct dquot *dquot)
{
	Guard<struct mutex> g(&dquot->dq_lock);
	// Cleared before the write, so a change made during it marks the record dirty again and is not
	// lost.
	if (!clear_dquot_dirty(dquot))
		return 0;
	/* An inactive record failed to read or initialise: never written. */
	if (!test_bit(DQB_ACTIVE, &dquot->dq_flags))
		return -EIO;
	unsigned int nofs = memalloc_nofs_save();
	int ret = sb_dqopt(dquot->dq_sb)->ops[dquot->dq_id.type]->commit_dqblk(dquot);
	memalloc_nofs_restore(nofs);
	return ret;
}

int dquot_release(struct dquot *dquot)
{
	int ret = 0, ret2 = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
	int type = dquot->dq_id.type;

	Guard<struct mutex> g(&dquot->dq_lock);
	// Someone took or changed the record before dq_lock was obtained, so it stays active.
	if (dquot_dirty(dquot) || atomic_read(&dquot->dq_count))
		return 0;
	unsigned int nofs = memalloc_nofs_save();
	if (dqopt->ops[type]->release_dqblk) {
		ret = dqopt->ops[type]->release_dqblk(dquot);
		if (info_dirty(&dqopt->info[type]))
			ret2 = dqopt->ops[type]->write_file_info(dquot->dq_sb, type);
		if (ret >= 0)
			ret = ret2;
	}
	// Cleared even after an error; otherwise quota_release_workfn would pick the same record again
	// and again.
	clear_bit(DQB_ACTIVE, &dquot->dq_flags);
	memalloc_nofs_restore(nofs);
	return ret;
}

// Returns 1 if the record was dirty already, 0 if it was not or is inactive. The unlocked test is
// a shortcut; the one under dq_list_lock decides who links it.
int dquot_mark_dquot_dirty(struct dquot *dquot)
{
	if (!test_bit(DQB_ACTIVE, &dquot->dq_flags))
		return 0;
	if (sb_dqopt(dquot->dq_sb)->flags & DQUOT_NO_DIRTY_LIST)
		return test_and_set_bit(DQB_DIRTY, &dquot->dq_flags) ? 1 : 0;
	if (dquot_dirty(dquot))
		return 1;
	Guard<spinlock_t> g(&dq_list_lock);
	if (test_and_set_bit(DQB_DIRTY, &dquot->dq_flags))
		return 1;
	list_add(&dquot->dq_dirty, &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_dirty_list);
	return 0;
}

int dquot_get_next_id(struct super_block *sb, struct kqid *qid)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	if (!sb_has_quota_active(sb, qid->type))
		return -ESRCH;
	if (!dqopt->ops[qid->type]->get_next_id)
		return -ENOSYS;
	return dqopt->ops[qid->type]->get_next_id(sb, qid);
}

// Default callbacks. The cache calls them through the super block's dq_op, so a file system can
// wrap or replace single ones.
const struct dquot_operations dquot_operations = {
	.write_dquot = dquot_commit,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
	.get_reserved_space = nullptr,
	.get_projid = nullptr,
	.get_inode_usage = nullptr,
	.get_next_id = dquot_get_next_id,
};

/* n × pressure / 100 without overflowing. */
unsigned long dqcache_shrink_scan_count(unsigned long n)
{
	// For n = 250 and a pressure of 50: 2 * 50 + (50 * 50) / 100 = 125.
	return (n / 100) * sysctl_vfs_cache_pressure + ((n % 100) * sysctl_vfs_cache_pressure) / 100;
}

} // extern "C"

static unsigned long dqcache_shrink_count(struct shrinker *, struct shrink_control *)
{
	s64 n = percpu_counter_read_positive(&dqstats.counter[DQST_FREE_DQUOTS]);
	return dqcache_shrink_scan_count(n > 0 ? (unsigned long)n : 0);
}

static unsigned long dqcache_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
	unsigned long freed = 0;
	Guard<spinlock_t> g(&dq_list_lock);
	// Free records are already written and released, so this needs no I/O. The release work
	// appends at the tail, so the longest unused go first.
	while (!list_empty(&free_dquots) && sc->nr_to_scan) {
		struct dquot *dquot = list_first_entry(&free_dquots, struct dquot, dq_free);
		remove_free_dquot(dquot);
		sc->nr_to_scan--;
		freed++;
	}
	return freed;
}

// Destroys the cached records of one type, sleeping until their users let go. The type must be
// switched off first: otherwise dqput sends no wake-up and dqget can add records behind the scan.
void invalidate_dquots(struct super_block *sb, int type)
{
restart:
	flush_delayed_work(&quota_release_work);
	spin_lock(&dq_list_lock);
	struct dquot *dquot, *tmp;
	list_for_each_entry_safe(dquot, tmp, &inuse_list, dq_inuse)
	{
		if (dquot->dq_sb != sb || dquot->dq_id.type != type)
			continue;
		if (atomic_read(&dquot->dq_count)) {
			// The extra reference keeps the record alive during the sleep; a count of 1 then means
			// it is the last. The list may have changed, hence the restart.
			atomic_inc(&dquot->dq_count);
			spin_unlock(&dq_list_lock);
			wait_event(dquot_ref_wq, atomic_read(&dquot->dq_count) == 1);
			dqput(dquot);
			goto restart;
		}
		// The release work still has to handle this one; the flush at the restart runs it.
		if (test_bit(DQB_RELEASING, &dquot->dq_flags)) {
			spin_unlock(&dq_list_lock);
			goto restart;
		}
		remove_free_dquot(dquot);
	}
	spin_unlock(&dq_list_lock);
}

// Calls fn, which may sleep, on each active record of the file system. A negative result ends the
// walk and is returned; otherwise the result of the last call is.
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv), unsigned long priv)
{
	struct dquot *dquot, *old = nullptr;
	int ret = 0;
	WARN_ON_ONCE(!rwsem_is_locked(&sb->s_umount));
	spin_lock(&dq_list_lock);
	list_for_each_entry(dquot, &inuse_list, dq_inuse)
	{
		if (!test_bit(DQB_ACTIVE, &dquot->dq_flags) || dquot->dq_sb != sb)
			continue;
		dqgrab_locked(dquot);
		spin_unlock(&dq_list_lock);
		// The previous record is dropped only now: its reference kept it on inuse_list while the
		// lock was released, so the walk could continue from it.
		dqput(old);
		old = dquot;
		// Waits out a release that began before the reference was taken; it may have deactivated
		// the record, hence the second test.
		mutex_lock(&dquot->dq_lock);
		mutex_unlock(&dquot->dq_lock);
		if (test_bit(DQB_ACTIVE, &dquot->dq_flags)) {
			ret = fn(dquot, priv);
			if (ret < 0) {
				dqput(old);
				return ret;
			}
		}
		spin_lock(&dq_list_lock);
	}
	spin_unlock(&dq_list_lock);
	dqput(old);
	return ret;
}

extern "C" int dquot_init(void)
{
	pr_notice("VFS: Disk quotas %s\n", "dquot_6.6.0");
	register_dqstats_sysctl();
	dquot_cachep = kmem_cache_create("dquot", sizeof(struct dquot), SMP_CACHE_BYTES,
					 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
	dquot_hash = static_cast<struct hlist_head *>((void *)__get_free_pages(GFP_KERNEL, 0));
	if (!dquot_hash)
		panic("Cannot create dquot hash table");
	for (int i = 0; i < _DQST_DQSTAT_LAST; i++)
		if (percpu_counter_init(&dqstats.counter[i], 0, GFP_KERNEL))
			panic("Cannot create dquot stat counters");
	for (unsigned int i = 0; i <= dq_hash_mask; i++)
		INIT_HLIST_HEAD(dquot_hash + i);
	pr_info("VFS: Dquot-cache hash table entries: %ld (order %ld, %ld bytes)\n", 512l, 0l, 4096l);
	struct shrinker *s = shrinker_alloc(0, "dquota-cache");
	if (!s)
		panic("Cannot allocate dquot shrinker");
	s->count_objects = dqcache_shrink_count;
	s->scan_objects = dqcache_shrink_scan;
	// Registered after the hash and the counters are set up, as its callbacks may run from here
	// on.
	shrinker_register(s);
	quota_unbound_wq = alloc_workqueue("quota_events_unbound", WQ_UNBOUND | WQ_MEM_RECLAIM, 512);
	if (!quota_unbound_wq)
		panic("Cannot create quota_unbound_wq\n");
	return 0;
}
fs_initcall(dquot_init);

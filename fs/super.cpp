// Superblocks: allocation with defaults, the search-or-create step every
// mount goes through, the passive and active reference counts, shutdown,
// iteration, and the per-instance shrinker of the dentry and inode caches.
//
// Locking:
// - sb_lock (spinlock) protects super_blocks, every type's fs_supers list,
//   every s_count and s_instances link. Never held while sleeping; walkers
//   pin the element they stand on with s_count before dropping it.
// - s_umount (rw_semaphore) is taken only with sb_lock dropped. Exclusive
//   for creating, reconfiguring and shutting an instance down.
// - SB_BORN, SB_DYING and SB_DEAD are published with release ordering and a
//   full barrier and waited for on the address of s_flags; an instance that
//   is neither born nor dying is still being filled by its creator.
// - s_active goes from 1 to 0 only under exclusive s_umount (decrement
//   unless one, increment unless zero elsewhere).
//
// Lifetime: the last active reference runs the type's kill_sb; the last
// passive reference unlinks the record, which is freed from a work item
// after an RCU grace period. A record that never got on the lists (lost a
// race, failed its set callback) is freed at once.
#include <korvu/backing-dev.h>
#include <korvu/barrier.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fscrypt.h>
#include <korvu/fsnotify.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/kernel.h>
#include <korvu/list_lru.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/wait_bit.h>
#include <korvu/workqueue.h>

extern "C" {
LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
int sysctl_vfs_cache_pressure = 100;
}

static atomic_long_t bdi_seq = ATOMIC_LONG_INIT(0);

/* Every member NULL: the table an instance has until its file system
 * installs its own. */
static const struct super_operations default_op = {};

static const char *const sb_writers_name[SB_FREEZE_LEVELS] = {
	"sb_writers",
	"sb_pagefaults",
	"sb_internal",
};

static inline bool super_flags(const struct super_block *sb, unsigned long flag)
{
	return smp_load_acquire(&sb->s_flags) & flag;
}

/* Publishes BORN, DYING or DEAD and wakes whoever waits for it. */
static void super_wake(struct super_block *sb, unsigned long flag)
{
	smp_store_release(&sb->s_flags, sb->s_flags | flag);
	smp_mb();
	wake_up_var(&sb->s_flags);
}

static void __super_lock(struct super_block *sb, bool excl)
{
	if (excl)
		down_write(&sb->s_umount);
	else
		down_read(&sb->s_umount);
}

static void super_unlock_excl(struct super_block *sb) { super_unlock(sb, true); }
static void super_unlock_shared(struct super_block *sb) { super_unlock(sb, false); }
static bool super_lock_excl(struct super_block *sb) { return super_lock(sb, true); }

extern "C" {

void super_unlock(struct super_block *sb, bool excl)
{
	if (excl)
		up_write(&sb->s_umount);
	else
		up_read(&sb->s_umount);
}

bool super_lock(struct super_block *sb, bool excl)
{
	/* Until it is born or dying, the creator holds s_umount and is still
	 * filling the instance in. */
	wait_var_event(&sb->s_flags, super_flags(sb, SB_BORN | SB_DYING));
	if (super_flags(sb, SB_DYING))
		return false;

	__super_lock(sb, excl);
	if (sb->s_flags & SB_DYING) {
		super_unlock(sb, excl);
		return false;
	}
	WARN_ON_ONCE(!(sb->s_flags & SB_BORN));
	return true;
}

bool super_trylock_shared(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		if (!(sb->s_flags & SB_DYING) && sb->s_root && (sb->s_flags & SB_BORN))
			return true;
		super_unlock_shared(sb);
	}
	return false;
}

} // extern "C"

static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	auto *sb = static_cast<struct super_block *>(shrink->private_data);

	/* Reclaim from inside the file system must not recurse into it. */
	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_STOP;
	if (!super_trylock_shared(sb))
		return SHRINK_STOP;

	unsigned long fs_objects = 0;
	if (sb->s_op->nr_cached_objects)
		fs_objects = sb->s_op->nr_cached_objects(sb, sc);
	unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
	unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
	unsigned long total_objects = dentries + inodes + fs_objects + 1;
	if (!total_objects)
		total_objects = 1;

	unsigned long nr = sc->nr_to_scan;
	dentries = mult_frac(nr, dentries, total_objects);
	inodes = mult_frac(nr, inodes, total_objects);
	fs_objects = mult_frac(nr, fs_objects, total_objects);

	/* Dentries first: pruning them unpins inodes for the next step. */
	sc->nr_to_scan = dentries + 1;
	unsigned long freed = prune_dcache_sb(sb, sc);
	sc->nr_to_scan = inodes + 1;
	freed += prune_icache_sb(sb, sc);
	if (fs_objects) {
		sc->nr_to_scan = fs_objects + 1;
		freed += sb->s_op->free_cached_objects(sb, sc);
	}

	super_unlock_shared(sb);
	return freed;
}

static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	auto *sb = static_cast<struct super_block *>(shrink->private_data);

	/* Runs without locks: an instance still being set up has nothing
	 * to look at yet. */
	if (!(sb->s_flags & SB_BORN))
		return 0;
	smp_rmb();

	unsigned long total = 0;
	if (sb->s_op && sb->s_op->nr_cached_objects)
		total = sb->s_op->nr_cached_objects(sb, sc);
	total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
	total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
	if (!total)
		return SHRINK_EMPTY;
	return mult_frac(total, (unsigned long)sysctl_vfs_cache_pressure, 100UL);
}

/* Frees what alloc_super set up; the record itself last. */
static void destroy_super_fields(struct super_block *s)
{
	security_sb_free(s);
	fsnotify_sb_free(s);
	if (s->s_user_ns)
		put_user_ns(s->s_user_ns);
	kfree(s->s_subtype);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	kfree(s);
}

static void destroy_super_work(struct work_struct *work)
{
	destroy_super_fields(container_of(work, struct super_block, destroy_work));
}

static void destroy_super_rcu(struct rcu_head *head)
{
	struct super_block *s = container_of(head, struct super_block, rcu);
	INIT_WORK(&s->destroy_work, destroy_super_work);
	schedule_work(&s->destroy_work);
}

/* A record that never became visible: nobody else can hold it. */
static void destroy_unused_super(struct super_block *s)
{
	if (!s)
		return;
	super_unlock_excl(s);
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	if (s->s_shrink)
		shrinker_free(s->s_shrink);
	destroy_super_fields(s);
}

/* A zeroed instance with its defaults, s_umount held for writing. */
static struct super_block *alloc_super(struct file_system_type *type, int flags,
				       struct user_namespace *user_ns)
{
	auto *s = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	if (!s)
		return nullptr;

	INIT_LIST_HEAD(&s->s_mounts);
	INIT_LIST_HEAD(&s->s_list);
	if (user_ns)
		s->s_user_ns = get_user_ns(user_ns);
	__init_rwsem(&s->s_umount, "&type->s_umount_key", &type->s_umount_key);
	down_write(&s->s_umount);
	init_rwsem(&s->s_dquot.dqio_sem);

	if (security_sb_alloc(s))
		goto fail;
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], &type->s_writers_key[i]))
			goto fail;

	s->s_bdi = &noop_backing_dev_info;
	s->s_flags = flags;
	if (s->s_user_ns != &init_user_ns)
		s->s_iflags |= SB_I_NODEV;
	INIT_HLIST_NODE(&s->s_instances);
	INIT_HLIST_BL_HEAD(&s->s_roots);
	mutex_init(&s->s_sync_lock);
	INIT_LIST_HEAD(&s->s_inodes);
	spin_lock_init(&s->s_inode_list_lock);
	INIT_LIST_HEAD(&s->s_inodes_wb);
	spin_lock_init(&s->s_inode_wblist_lock);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	__mutex_init(&s->s_vfs_rename_mutex, "&type->s_vfs_rename_key", &type->s_vfs_rename_key);
	s->s_maxbytes = S32_MAX;
	s->s_time_gran = 1000000000;
	s->s_time_min = S64_MIN;
	s->s_time_max = S64_MAX;
	s->s_op = &default_op;

	s->s_shrink = shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE, "sb-%s", type->name);
	if (!s->s_shrink)
		goto fail;
	s->s_shrink->scan_objects = super_cache_scan;
	s->s_shrink->count_objects = super_cache_count;
	s->s_shrink->batch = 1024;
	s->s_shrink->private_data = s;

	if (list_lru_init_memcg(&s->s_dentry_lru, s->s_shrink))
		goto fail;
	if (list_lru_init_memcg(&s->s_inode_lru, s->s_shrink))
		goto fail;
	return s;

fail:
	destroy_unused_super(s);
	return nullptr;
}

extern "C" {

void __put_super(struct super_block *s)
{
	if (!--s->s_count) {
		list_del_init(&s->s_list);
		/* Destroyed when the instance died, or never built. */
		WARN_ON(s->s_dentry_lru.node);
		WARN_ON(s->s_inode_lru.node);
		WARN_ON(!list_empty(&s->s_mounts));
		call_rcu(&s->rcu, destroy_super_rcu);
	}
}

void put_super(struct super_block *sb)
{
	spin_lock(&sb_lock);
	__put_super(sb);
	spin_unlock(&sb_lock);
}

} // extern "C"

/* Off its type's list: no search finds it again, and whoever waited in
 * grab_super retries. */
static void kill_super_notify(struct super_block *sb)
{
	if (super_flags(sb, SB_DEAD))
		return;
	spin_lock(&sb_lock);
	hlist_del_init(&sb->s_instances);
	spin_unlock(&sb_lock);
	super_wake(sb, SB_DEAD);
}

extern "C" {

void deactivate_locked_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;

	if (!atomic_dec_and_test(&s->s_active)) {
		super_unlock_excl(s);
		return;
	}
	shrinker_free(s->s_shrink);
	s->s_shrink = nullptr;
	fs->kill_sb(s);
	kill_super_notify(s);
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	put_filesystem(fs);
	put_super(s);
}

void deactivate_super(struct super_block *s)
{
	if (!atomic_add_unless(&s->s_active, -1, 1)) {
		__super_lock(s, true);
		deactivate_locked_super(s);
	}
}

} // extern "C"

/* Called with sb_lock held, which it drops. True with an active reference
 * and s_umount held exclusively; false once the instance is dead. */
static bool grab_super(struct super_block *sb)
{
	sb->s_count++;
	spin_unlock(&sb_lock);
	if (super_lock_excl(sb)) {
		if (atomic_inc_not_zero(&sb->s_active)) {
			put_super(sb);
			return true;
		}
		super_unlock_excl(sb);
	}
	wait_var_event(&sb->s_flags, super_flags(sb, SB_DEAD));
	put_super(sb);
	return false;
}

/* Makes a new instance findable. Called with sb_lock held, which it
 * drops. */
static struct super_block *publish_super(struct super_block *s, struct file_system_type *type)
{
	s->s_type = type;
	strscpy(s->s_id, type->name, sizeof(s->s_id));
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &type->fs_supers);
	spin_unlock(&sb_lock);
	get_filesystem(type);
	shrinker_register(s->s_shrink);
	return s;
}

static struct super_block *super_err(int err) { return static_cast<struct super_block *>(ERR_PTR(err)); }

extern "C" {

struct super_block *sget_fc(struct fs_context *fc,
			    int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *))
{
	struct super_block *s = nullptr, *old;
	struct user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
	int err;

	if (user_ns != &init_user_ns && !(fc->fs_type->fs_flags & FS_USERNS_MOUNT)) {
		errorfc(fc, "VFS: Mounting from non-initial user namespace is not allowed");
		return super_err(-EPERM);
	}

retry:
	spin_lock(&sb_lock);
	if (test) {
		hlist_for_each_entry(old, &fc->fs_type->fs_supers, s_instances) {
			if (test(old, fc))
				goto share_extant_sb;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(fc->fs_type, fc->sb_flags, user_ns);
		if (!s)
			return super_err(-ENOMEM);
		goto retry;
	}

	s->s_fs_info = fc->s_fs_info;
	err = set(s, fc);
	if (err) {
		/* The context keeps ownership of its private data. */
		s->s_fs_info = nullptr;
		spin_unlock(&sb_lock);
		destroy_unused_super(s);
		return super_err(err);
	}
	fc->s_fs_info = nullptr;
	s->s_iflags |= fc->s_iflags;
	return publish_super(s, fc->fs_type);

share_extant_sb:
	if (user_ns != old->s_user_ns || fc->exclusive) {
		spin_unlock(&sb_lock);
		destroy_unused_super(s);
		if (fc->exclusive)
			warnfc(fc, "reusing existing filesystem not allowed");
		else
			warnfc(fc, "reusing existing filesystem in another namespace not allowed");
		return super_err(-EBUSY);
	}
	if (!grab_super(old))
		goto retry;
	destroy_unused_super(s);
	return old;
}

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data)
{
	struct user_namespace *user_ns = current_user_ns();
	struct super_block *s = nullptr, *old;
	int err;

	/* Submounts belong to the initial namespace, whoever triggers them. */
	if (flags & SB_SUBMOUNT)
		user_ns = &init_user_ns;

retry:
	spin_lock(&sb_lock);
	if (test) {
		hlist_for_each_entry(old, &type->fs_supers, s_instances) {
			if (!test(old, data))
				continue;
			if (user_ns != old->s_user_ns) {
				spin_unlock(&sb_lock);
				destroy_unused_super(s);
				return super_err(-EBUSY);
			}
			if (!grab_super(old))
				goto retry;
			destroy_unused_super(s);
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(type, flags & ~SB_SUBMOUNT, user_ns);
		if (!s)
			return super_err(-ENOMEM);
		goto retry;
	}

	err = set(s, data);
	if (err) {
		spin_unlock(&sb_lock);
		destroy_unused_super(s);
		return super_err(err);
	}
	return publish_super(s, type);
}

int test_keyed_super(struct super_block *sb, struct fs_context *fc)
{
	return sb->s_fs_info == fc->s_fs_info;
}

int test_single_super(struct super_block *sb, struct fs_context *fc) { return 1; }

int test_bdev_super(struct super_block *sb, void *data)
{
	return !(sb->s_iflags & SB_I_RETIRED) && sb->s_dev == *static_cast<dev_t *>(data);
}

int set_bdev_super(struct super_block *sb, void *data)
{
	sb->s_dev = *static_cast<dev_t *>(data);
	return 0;
}

int super_s_dev_test(struct super_block *sb, struct fs_context *fc)
{
	return test_bdev_super(sb, fc->sget_key);
}

int super_s_dev_set(struct super_block *sb, struct fs_context *fc)
{
	return set_bdev_super(sb, fc->sget_key);
}

struct super_block *sget_dev(struct fs_context *fc, dev_t dev)
{
	fc->sget_key = &dev;
	return sget_fc(fc, super_s_dev_test, super_s_dev_set);
}

void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;

	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		sync_filesystem(sb);
		sb->s_flags &= ~SB_ACTIVE;
		cgroup_writeback_umount(sb);
		evict_inodes(sb);
		fsnotify_sb_delete(sb);
		security_sb_delete(sb);

		if (sb->s_dio_done_wq) {
			destroy_workqueue(sb->s_dio_done_wq);
			sb->s_dio_done_wq = nullptr;
		}
		if (sop->put_super)
			sop->put_super(sb);
		fscrypt_destroy_keyring(sb);

		if (!list_empty(&sb->s_inodes)) {
			pr_err("VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id,
			       sb->s_type->name);
			BUG();
		}
	}
	/* Still findable until kill_super_notify: a concurrent mount of the
	 * same instance waits for it to die instead of making a second. */
	super_wake(sb, SB_DYING);
	super_unlock_excl(sb);

	if (sb->s_bdi != &noop_backing_dev_info) {
		if (sb->s_iflags & SB_I_PERSB_BDI)
			bdi_unregister(sb->s_bdi);
		bdi_put(sb->s_bdi);
		sb->s_bdi = &noop_backing_dev_info;
	}
}

void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	/* Unfindable before the number is reused by another instance. */
	kill_super_notify(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

void kill_block_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;

	generic_shutdown_super(sb);
	if (bdev) {
		sync_blockdev(bdev);
		bdev_fput(sb->s_bdev_file);
	}
}

void retire_super(struct super_block *sb)
{
	WARN_ON(!sb->s_bdev);
	__super_lock(sb, true);
	if (sb->s_iflags & SB_I_PERSB_BDI) {
		bdi_unregister(sb->s_bdi);
		sb->s_iflags &= ~SB_I_PERSB_BDI;
	}
	sb->s_iflags |= SB_I_RETIRED;
	super_unlock_excl(sb);
}

} // extern "C"

/* One visit: with no lock, or with s_umount if the instance is usable. */
static void visit_super(struct super_block *sb, void (*f)(struct super_block *, void *), void *arg,
			int flags)
{
	if (flags & SUPER_ITER_UNLOCKED) {
		f(sb, arg);
		return;
	}
	bool excl = flags & SUPER_ITER_EXCL;
	if (super_lock(sb, excl)) {
		f(sb, arg);
		super_unlock(sb, excl);
	}
}

extern "C" {

void __iterate_supers(void (*f)(struct super_block *, void *), void *arg, int flags)
{
	struct super_block *sb, *p = nullptr;
	bool reverse = flags & SUPER_ITER_REVERSE;

	spin_lock(&sb_lock);
	for (sb = reverse ? list_last_entry(&super_blocks, struct super_block, s_list)
			  : list_first_entry(&super_blocks, struct super_block, s_list);
	     &sb->s_list != &super_blocks;
	     sb = reverse ? list_prev_entry(sb, s_list) : list_next_entry(sb, s_list)) {
		if (super_flags(sb, SB_DYING))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);

		visit_super(sb, f, arg, flags);

		spin_lock(&sb_lock);
		/* The previous one only: sb's link is needed to advance. */
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	__iterate_supers(f, arg, 0);
}

void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *),
			 void *arg)
{
	struct super_block *sb, *p = nullptr;

	spin_lock(&sb_lock);
	hlist_for_each_entry(sb, &type->fs_supers, s_instances) {
		if (super_flags(sb, SB_DYING))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);

		visit_super(sb, f, arg, 0);

		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

struct super_block *user_get_super(dev_t dev, bool excl)
{
	struct super_block *sb;

	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_dev != dev)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		if (super_lock(sb, excl))
			return sb;
		spin_lock(&sb_lock);
		__put_super(sb);
		break;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

void drop_super(struct super_block *sb)
{
	super_unlock_shared(sb);
	put_super(sb);
}

void drop_super_exclusive(struct super_block *sb)
{
	super_unlock_excl(sb);
	put_super(sb);
}

int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...)
{
	struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);
	if (!bdi)
		return -ENOMEM;

	va_list args;
	va_start(args, fmt);
	int err = bdi_register_va(bdi, fmt, args);
	va_end(args);
	if (err) {
		bdi_put(bdi);
		return err;
	}
	WARN_ON(sb->s_bdi != &noop_backing_dev_info);
	sb->s_bdi = bdi;
	sb->s_iflags |= SB_I_PERSB_BDI;
	return 0;
}

int super_setup_bdi(struct super_block *sb)
{
	return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name,
				    atomic_long_inc_return(&bdi_seq));
}

int sb_init_dio_done_wq(struct super_block *sb)
{
	struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
	if (!wq)
		return -ENOMEM;
	struct workqueue_struct *old = cmpxchg(&sb->s_dio_done_wq, nullptr, wq);
	/* Someone else installed one first. */
	if (old)
		destroy_workqueue(wq);
	return 0;
}

bool mount_capable(struct fs_context *fc)
{
	if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
		return capable(CAP_SYS_ADMIN);
	return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}

int vfs_get_tree(struct fs_context *fc)
{
	if (fc->root)
		return -EBUSY;

	int error = fc->ops->get_tree(fc);
	if (error < 0)
		return error;

	if (!fc->root) {
		pr_err("Filesystem %s get_tree() didn't set fc->root, returned %i\n",
		       fc->fs_type->name, error);
		BUG();
	}

	struct super_block *sb = fc->root->d_sb;
	WARN_ON(!sb->s_bdi);

	/* From here the shrinker, iterators and super_lock may use it. */
	super_wake(sb, SB_BORN);

	error = security_sb_set_mnt_opts(sb, fc->security, 0, nullptr);
	if (unlikely(error)) {
		fc_drop_locked(fc);
		return error;
	}

	WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n",
	     fc->fs_type->name, (long long)sb->s_maxbytes);
	return 0;
}

} // extern "C"

// Mount records, their references and the mount hash.
//
// A mount's reference count and writer count are split per CPU: taking
// and dropping them touches only the current CPU's share, and the sums are
// exact only under the conditions that make them matter (the mount_lock
// writer lock and a full barrier for the final reference, MNT_WRITE_HOLD
// for the writers).
//
// While a mount belongs to a namespace (mnt_ns non-NULL) its attachment
// holds a reference that is dropped only an RCU grace period after mnt_ns
// is cleared, so mntput can drop a reference without any lock. Outside a
// namespace the final drop is decided under mount_lock, paired with the
// barrier in __legitimize_mnt so that a lock-free walker either has its
// new reference counted or sees the sequence change.
//
// The final release (cleanup_mnt) may sleep, so it never runs under
// mount_lock or namespace_sem: it runs at once for internal mounts, as
// task work on the way back to user space, or from a work item.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fsnotify.h>
#include <korvu/fs_struct.h>
#include <korvu/gfp.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/kernfs.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/large_hash.h>
#include <korvu/memblock.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mnt_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/task_work.h>
#include <korvu/timekeeping.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>

#include <korvu/fs_pin.h>

#include "mount.h"

extern "C" {

DEFINE_SEQLOCK(mount_lock);
/* Serialises every change of a mount tree; readers walk a namespace. */
DECLARE_RWSEM(namespace_sem);
/* Advanced on every visible change of any namespace. */
u64 event;

static unsigned int m_hash_mask;
static unsigned int m_hash_shift;
static unsigned int mp_hash_mask;
static unsigned int mp_hash_shift;
static struct hlist_head *mount_hashtable;
static struct hlist_head *mountpoint_hashtable;
static struct kmem_cache *mnt_cache;

static DEFINE_IDA(mnt_id_ida);
static DEFINE_IDA(mnt_group_ida);
/* The first unique id handed out is 2^31 + 1, above every small id. */
static atomic64_t mnt_id_ctr = ATOMIC64_INIT(1ULL << 31);

static unsigned long mhash_entries;
static unsigned long mphash_entries;
static char *initramfs_options;

} // extern "C"

static int __init set_mhash_entries(char *str)
{
	return str && !kstrtoul(str, 0, &mhash_entries);
}
__setup("mhash_entries=", set_mhash_entries);

static int __init set_mphash_entries(char *str)
{
	return str && !kstrtoul(str, 0, &mphash_entries);
}
__setup("mphash_entries=", set_mphash_entries);

static int __init initramfs_options_setup(char *str)
{
	initramfs_options = str;
	return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)mnt / SMP_CACHE_BYTES;

	tmp += (unsigned long)dentry / SMP_CACHE_BYTES;
	tmp = tmp + (tmp >> m_hash_shift);
	return &mount_hashtable[tmp & m_hash_mask];
}

struct hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)dentry / SMP_CACHE_BYTES;

	tmp = tmp + (tmp >> mp_hash_shift);
	return &mountpoint_hashtable[tmp & mp_hash_mask];
}

int mnt_alloc_group_id(struct mount *mnt)
{
	int res = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);

	if (res < 0)
		return res;
	mnt->mnt_group_id = res;
	return 0;
}

extern "C" {

void mnt_release_group_id(struct mount *mnt)
{
	ida_free(&mnt_group_ida, mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

struct mount *alloc_vfsmnt(const char *name)
{
	struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
	int id;

	if (!mnt)
		return nullptr;
	id = ida_alloc(&mnt_id_ida, GFP_KERNEL);
	if (id < 0)
		goto out_free_cache;
	mnt->mnt_id = id;
	mnt->mnt_id_unique = atomic64_inc_return(&mnt_id_ctr);
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL_ACCOUNT);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
	if (!mnt->mnt_pcp)
		goto out_free_devname;
	this_cpu_add(mnt->mnt_pcp->mnt_count, 1);

	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_umounting);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	RB_CLEAR_NODE(&mnt->mnt_node);
	INIT_HLIST_NODE(&mnt->mnt_mp_list);
	INIT_HLIST_HEAD(&mnt->mnt_stuck_children);
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	return mnt;

out_free_devname:
	kfree_const(mnt->mnt_devname);
out_free_id:
	ida_free(&mnt_id_ida, mnt->mnt_id);
out_free_cache:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

static void free_vfsmnt(struct mount *mnt)
{
	mnt_idmap_put(mnt_idmap(&mnt->mnt));
	kfree_const(mnt->mnt_devname);
	free_percpu(mnt->mnt_pcp);
	kmem_cache_free(mnt_cache, mnt);
}

static void delayed_free_vfsmnt(struct rcu_head *head)
{
	free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

} // extern "C"

void free_vfsmnt_now(struct mount *mnt)
{
	ida_free(&mnt_id_ida, mnt->mnt_id);
	free_vfsmnt(mnt);
}

extern "C" {

int mnt_get_count(struct mount *mnt)
{
	int count = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
	return count;
}

unsigned int mnt_get_writers(struct mount *mnt)
{
	unsigned int count = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers;
	return count;
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		mnt_add_count(real_mount(mnt), 1);
	return mnt;
}

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct hlist_head *head = m_hash(mnt, dentry);
	struct mount *p;

	hlist_for_each_entry_rcu(p, head, mnt_hash)
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	return nullptr;
}

int __legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
	struct mount *mnt;

	if (read_seqretry(&mount_lock, seq))
		return 1;
	if (!bastard)
		return 0;
	mnt = real_mount(bastard);
	mnt_add_count(mnt, 1);
	smp_mb(); /* pairs with the barrier in mntput_no_expire */
	if (likely(!read_seqretry(&mount_lock, seq)))
		return 0;
	lock_mount_hash();
	if (unlikely(bastard->mnt_flags & (MNT_SYNC_UMOUNT | MNT_DOOMED))) {
		mnt_add_count(mnt, -1);
		unlock_mount_hash();
		return 1;
	}
	unlock_mount_hash();
	return -1;
}

struct vfsmount *lookup_mnt(const struct path *path)
{
	struct mount *child_mnt;
	struct vfsmount *m;
	unsigned seq;
	int res;

	rcu_read_lock();
	for (;;) {
		seq = read_seqbegin(&mount_lock);
		child_mnt = __lookup_mnt(path->mnt, path->dentry);
		m = child_mnt ? &child_mnt->mnt : nullptr;
		res = __legitimize_mnt(m, seq);
		if (!res)
			break;
		if (res < 0) {
			rcu_read_unlock();
			mntput(m);
			rcu_read_lock();
		}
	}
	rcu_read_unlock();
	return m;
}

bool path_is_mountpoint(const struct path *path)
{
	unsigned seq;
	bool res;

	if (!d_mountpoint(path->dentry))
		return false;
	rcu_read_lock();
	do {
		seq = read_seqbegin(&mount_lock);
		struct mount *m = __lookup_mnt(path->mnt, path->dentry);
		res = m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT);
	} while (read_seqretry(&mount_lock, seq));
	rcu_read_unlock();
	return res;
}

} // extern "C"

/* ---- release ---- */

static void mntput_in_list(struct mount *m)
{
	hlist_del(&m->mnt_umount);
	mntput(&m->mnt);
}

static void cleanup_mnt(struct mount *mnt)
{
	struct hlist_node *p;
	struct mount *m;

	/* Kernel users holding files on it let go first. */
	if (unlikely(mnt->mnt_pins.first))
		mnt_pin_kill(mnt);
	/* An unbalanced write-access pair would leave writers counted. */
	WARN_ON(mnt_get_writers(mnt));
	fsnotify_vfsmount_delete(&mnt->mnt);
	hlist_for_each_entry_safe(m, p, &mnt->mnt_stuck_children, mnt_umount)
		mntput_in_list(m);
	dput(mnt->mnt.mnt_root);
	deactivate_super(mnt->mnt.mnt_sb);
	ida_free(&mnt_id_ida, mnt->mnt_id);
	call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

static void __cleanup_mnt(struct rcu_head *head)
{
	cleanup_mnt(container_of(head, struct mount, mnt_rcu));
}

static LLIST_HEAD(delayed_mntput_list);

static void delayed_mntput(struct work_struct *unused)
{
	struct llist_node *node = llist_del_all(&delayed_mntput_list);

	while (node) {
		struct llist_node *next = node->next;

		cleanup_mnt(container_of(node, struct mount, mnt_llist));
		node = next;
	}
}
static DECLARE_DELAYED_WORK(delayed_mntput_work, delayed_mntput);

extern "C" {

void mntput_no_expire(struct mount *mnt)
{
	LIST_HEAD(list);
	int count;

	rcu_read_lock();
	if (likely(READ_ONCE(mnt->mnt_ns))) {
		/* The attachment holds a reference until a grace period
		 * after mnt_ns is cleared: this is not the last one. */
		mnt_add_count(mnt, -1);
		rcu_read_unlock();
		return;
	}
	lock_mount_hash();
	smp_mb(); /* pairs with the barrier in __legitimize_mnt */
	mnt_add_count(mnt, -1);
	count = mnt_get_count(mnt);
	if (count != 0) {
		WARN_ON(count < 0);
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	mnt->mnt.mnt_flags |= MNT_DOOMED;
	rcu_read_unlock();

	list_del(&mnt->mnt_instance);

	if (unlikely(!list_empty(&mnt->mnt_mounts))) {
		struct mount *p, *tmp;

		list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child) {
			/* The dentry put waits for the unlock below. */
			__put_mountpoint(unhash_mnt(p), &list);
			hlist_add_head(&p->mnt_umount, &mnt->mnt_stuck_children);
		}
	}
	unlock_mount_hash();
	shrink_dentry_list(&list);

	if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
		struct task_struct *task = current;

		if (likely(!(task->flags & PF_KTHREAD))) {
			init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
			if (!task_work_add(task, &mnt->mnt_rcu, TWA_RESUME))
				return;
		}
		if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
			schedule_delayed_work(&delayed_mntput_work, 1);
		return;
	}
	cleanup_mnt(mnt);
}

void mntput(struct vfsmount *mnt)
{
	if (mnt) {
		struct mount *m = real_mount(mnt);

		/* Used since it was marked: no longer a candidate for expiry. */
		if (unlikely(m->mnt_expiry_mark))
			WRITE_ONCE(m->mnt_expiry_mark, 0);
		mntput_no_expire(m);
	}
}

/* ---- write access ---- */

bool __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & SB_RDONLY);
}

static inline void mnt_inc_writers(struct mount *mnt) { this_cpu_inc(mnt->mnt_pcp->mnt_writers); }
static inline void mnt_dec_writers(struct mount *mnt) { this_cpu_dec(mnt->mnt_pcp->mnt_writers); }

int mnt_get_write_access(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int ret = 0;

	preempt_disable();
	mnt_inc_writers(mnt);
	/* The increment must be visible before MNT_WRITE_HOLD is read, so a
	 * read-only transition that set it either sees this writer or makes
	 * it wait. */
	smp_mb();
	while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD) {
		preempt_enable();
		cpu_relax();
		preempt_disable();
	}
	smp_rmb();
	if (READ_ONCE(m->mnt_sb->s_readonly_remount)) {
		ret = -EROFS;
	} else {
		smp_rmb();
		if (__mnt_is_readonly(m))
			ret = -EROFS;
	}
	if (ret)
		mnt_dec_writers(mnt);
	preempt_enable();
	return ret;
}

void mnt_put_write_access(struct vfsmount *mnt)
{
	preempt_disable();
	mnt_dec_writers(real_mount(mnt));
	preempt_enable();
}

int mnt_want_write(struct vfsmount *m)
{
	int ret;

	sb_start_write(m->mnt_sb);
	ret = mnt_get_write_access(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

void mnt_drop_write(struct vfsmount *mnt)
{
	mnt_put_write_access(mnt);
	sb_end_write(mnt->mnt_sb);
}

int mnt_get_write_access_file(struct file *file)
{
	if (file->f_mode & FM_WRITER) {
		/* The superblock may have turned read-only since the open. */
		if (__mnt_is_readonly(file->f_path.mnt))
			return -EROFS;
		return 0;
	}
	return mnt_get_write_access(file->f_path.mnt);
}

void mnt_put_write_access_file(struct file *file)
{
	if (!(file->f_mode & FM_WRITER))
		mnt_put_write_access(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
	struct super_block *sb = file_inode(file)->i_sb;
	int ret;

	sb_start_write(sb);
	ret = mnt_get_write_access_file(file);
	if (ret)
		sb_end_write(sb);
	return ret;
}

void mnt_drop_write_file(struct file *file)
{
	mnt_put_write_access_file(file);
	sb_end_write(file_inode(file)->i_sb);
}

} // extern "C"

/* Turns one mount read-only unless somebody is writing through it.
 * Caller holds the mount_lock writer lock. */
int mnt_make_readonly(struct mount *mnt)
{
	int ret = 0;

	mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
	/* Writers increment, then read MNT_WRITE_HOLD: after this barrier
	 * every writer that missed the flag is in the sum. */
	smp_mb();
	if (mnt_get_writers(mnt) > 0)
		ret = -EBUSY;
	else
		mnt->mnt.mnt_flags |= MNT_READONLY;
	/* MNT_READONLY must be visible before the hold is released. */
	smp_wmb();
	mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	return ret;
}

extern "C" {

int sb_prepare_remount_readonly(struct super_block *sb)
{
	struct mount *mnt;
	int err = 0;

	/* Files unlinked but still open would be written at their release. */
	if (atomic_long_read(&sb->s_remove_count))
		return -EBUSY;

	lock_mount_hash();
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
			mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
			smp_mb();
			if (mnt_get_writers(mnt) > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	if (!err && atomic_long_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err) {
		sb->s_readonly_remount = 1;
		smp_wmb();
	}
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
		mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	unlock_mount_hash();
	return err;
}

/* Writable file systems whose time stamps end within 30 years say so,
 * once per superblock. */
#define TIMESTAMP_MARGIN_SEC (30LL * 365 * 24 * 3600)

void mnt_warn_timestamp_expiry(const struct path *mountpoint, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;

	if (!__mnt_is_readonly(mnt) && !(sb->s_iflags & SB_I_TS_EXPIRY_WARNED) &&
	    ktime_get_real_seconds() + TIMESTAMP_MARGIN_SEC > sb->s_time_max) {
		char *buf = (char *)__get_free_page(GFP_KERNEL);
		const char *mntpath = "(unknown)";

		if (buf) {
			char *p = d_path(mountpoint, buf, PAGE_SIZE);

			if (!IS_ERR(p))
				mntpath = p;
		}
		pr_warn("%s filesystem being %s at %s supports timestamps until %ptTd (0x%llx)\n",
			sb->s_type->name, is_mounted(mnt) ? "remounted" : "mounted", mntpath,
			&sb->s_time_max, (unsigned long long)sb->s_time_max);
		sb->s_iflags |= SB_I_TS_EXPIRY_WARNED;
		if (buf)
			free_page((unsigned long)buf);
	}
}

bool mnt_may_suid(struct vfsmount *mnt)
{
	return !(mnt->mnt_flags & MNT_NOSUID) && our_mnt(mnt) &&
	       current_in_userns(mnt->mnt_sb->s_user_ns);
}

} // extern "C"

/* ---- start-up ---- */

/* Mounts the root file system and makes it the root of the initial
 * namespace, the root and working directory of the first task. */
static void __init init_mount_tree(void)
{
	struct vfsmount *mnt;
	struct mount *m;
	struct mnt_namespace *ns;
	struct path root;

	mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", initramfs_options);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");

	ns = alloc_mnt_ns(&init_user_ns, false);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");
	m = real_mount(mnt);
	ns->root = m;
	ns->nr_mounts = 1;
	mnt_add_to_ns(ns, m);
	init_task.nsproxy->mnt_ns = ns;
	refcount_inc(&ns->ns.count);

	/* Nothing may take the root of the initial namespace apart. */
	m->mnt.mnt_flags |= MNT_LOCKED;

	root.mnt = mnt;
	root.dentry = mnt->mnt_root;
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);

	mnt_ns_tree_add(ns);
}

void mnt_init_caches(void)
{
	if (mnt_cache)
		return;
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);

	mount_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift,
		&m_hash_mask, 0, 0);
	mountpoint_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, HASH_ZERO,
		&mp_hash_shift, &mp_hash_mask, 0, 0);
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");
}

struct kobject *fs_kobj;

extern "C" void __init mnt_init(void)
{
	mnt_init_caches();

	kernfs_init();
	int err = sysfs_init();
	if (err)
		printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		printk(KERN_WARNING "%s: kobj create error\n", __func__);

	shmem_init();
	init_rootfs();
	init_mount_tree();
}

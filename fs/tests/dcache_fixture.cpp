/*
 * Builds a super block by hand, with a root directory and a counting eviction hook, so that the
 * dentry and inode caches run without a mount. The super block's s_fs_info points back to its
 * test_sb, which is how an evicted inode reaches the counters. Teardown comes last, once callers
 * have dropped their own dentry references.
 */
#include "dcache_fixture.h"

#include <korvu/err.h>
#include <korvu/fsnotify.h>
#include <korvu/list_lru.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

namespace dcache_fixture {

static struct file_system_type test_type = {.name = "ktest-dcache"};

static struct dentry *test_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) { return nullptr; }

static const struct inode_operations test_dir_iops = {.lookup = test_lookup};

static void test_evict_inode(struct inode *inode)
{
	auto *t = (struct test_sb *)inode->i_sb->s_fs_info;
	t->evicted++;
	t->last_evicted_ino = inode->i_ino;
	clear_inode(inode);
}

static const struct super_operations test_sops = {.evict_inode = test_evict_inode};

struct test_sb *test_sb_create(void)
{
	struct test_sb *t = (struct test_sb *)kzalloc(sizeof(*t), GFP_KERNEL);
	struct super_block *sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
	if (!t || !sb)
		goto fail;

	sb->s_type = &test_type;
	sb->s_op = &test_sops;
	sb->s_user_ns = &init_user_ns;
	sb->s_flags = SB_ACTIVE;
	sb->s_blocksize_bits = 12;
	sb->s_time_gran = 1;
	sb->s_time_min = S64_MIN;
	sb->s_time_max = S64_MAX;
	sb->s_fs_info = t;
	strcpy(sb->s_id, "ktest");
	INIT_HLIST_BL_HEAD(&sb->s_roots);
	spin_lock_init(&sb->s_inode_list_lock);
	INIT_LIST_HEAD(&sb->s_inodes);
	mutex_init(&sb->s_vfs_rename_mutex);
	if (list_lru_init(&sb->s_dentry_lru))
		goto fail;
	if (list_lru_init(&sb->s_inode_lru))
		goto fail_lru;
	t->sb = sb;

	{
		struct inode *inode = test_inode(t, S_IFDIR | 0755);
		if (!inode)
			goto fail_root;
		t->root = d_make_root(inode);
		if (!t->root)
			goto fail_root;
	}
	return t;

// The labels fall through and undo the setup in reverse; kfree ignores null, so the last one also
// serves when just one allocation succeeded.
fail_root:
	list_lru_destroy(&sb->s_inode_lru);
fail_lru:
	list_lru_destroy(&sb->s_dentry_lru);
fail:
	kfree(sb);
	kfree(t);
	return nullptr;
}

void test_sb_destroy(struct test_sb *t)
{
	struct super_block *sb = t->sb;

	// Set only now, because the umount shrinker finds the root through s_root and drops the
	// reference held in t->root.
	sb->s_root = t->root;
	shrink_dcache_for_umount(sb);
	sb->s_flags &= ~SB_ACTIVE;
	evict_inodes(sb);
	fsnotify_sb_free(sb);
	/* Dentries and inodes are freed after a grace period. */
	rcu_barrier();
	list_lru_destroy(&sb->s_dentry_lru);
	list_lru_destroy(&sb->s_inode_lru);
	kfree(sb);
	kfree(t);
}

struct inode *test_inode(struct test_sb *t, umode_t mode)
{
	struct inode *inode = new_inode(t->sb);
	if (!inode)
		return nullptr;
	// The inode gets a number but is not hashed, so its last iput evicts it at once instead of
	// caching it.
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	if (S_ISDIR(mode)) {
		inode->i_op = &test_dir_iops;
		set_nlink(inode, 2);
	}
	return inode;
}

struct dentry *test_child(struct dentry *parent, const char *name, struct inode *inode)
{
	struct dentry *d = d_alloc_name(parent, name);
	if (!d) {
		// The inode reference is consumed on failure too, so callers can pass test_inode()
		// directly; iput accepts null.
		iput(inode);
		return nullptr;
	}
	d_add(d, inode);
	return d;
}

} // namespace dcache_fixture

// Pseudo file systems, pinned internal mounts and the removal of a cached
// tree, on ramfs and on small file systems of the test's own.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/string.h>
#include <uapi/korvu/fs.h>

#include "ramfs_fixture.h"

namespace libfs_ktest {

/* The names the removal callback saw, in order. */
static char removed[16][8];
// Counts every callback, even past the 16 names that fit, so an excess still shows in the total.
static int nremoved;

static void note_removal(struct dentry *d)
{
	if (nremoved < 16)
		strscpy(removed[nremoved], (const char *)d->d_name.name, sizeof(removed[0]));
	nremoved++;
}

// Gives the order in which a name was removed, or -1 if it was not seen. The -1 would pass a "less
// than" check, so callers must first make sure that the name is there.
static int position(const char *name)
{
	for (int i = 0; i < nremoved && i < 16; i++)
		if (!strcmp(removed[i], name))
			return i;
	return -1;
}

KTEST(libfs, recursive_removal_of_a_tree)
{
	struct vfsmount *mnt = ramfs_test_mount(nullptr);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *root = mnt->mnt_root;
	// The tree is top with a (holding x and y), b and f. The file keep lies beside it and must
	// survive.
	struct dentry *top = ramfs_test_mkdir(root, "top");
	KTEST_ASSERT(t, !IS_ERR(top));
	struct dentry *a = ramfs_test_mkdir(top, "a");
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(a, "x")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(a, "y")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(top, "b")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(top, "f")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, "keep")));
	// Two links for the directory itself and one for the subdirectory top; the file keep adds
	// none.
	KTEST_ASSERT_EQ(t, root->d_inode->i_nlink, 3u);
	struct inode *top_inode = top->d_inode;
	// The removal lets go of the dentry, so this extra reference keeps the inode readable for the
	// checks after it. The iput below gives it back.
	ihold(top_inode);

	// The record is static, so it has to be emptied before the callbacks start.
	nremoved = 0;
	simple_recursive_removal(top, note_removal);

	KTEST_EXPECT_EQ(t, nremoved, 6);
	static const char *const names[] = {"top", "a", "x", "y", "b", "f"};
	// This must precede the order checks, because a missing x would compare as -1 and pass them.
	for (const char *name : names)
		KTEST_EXPECT(t, position(name) >= 0);
	/* Children before their parents, the top entry last. */
	KTEST_EXPECT_LT(t, position("x"), position("a"));
	KTEST_EXPECT_LT(t, position("y"), position("a"));
	KTEST_EXPECT_EQ(t, position("top"), 5);

	// Losing top takes away the link that it gave the root, from 3 back to 2.
	KTEST_EXPECT_EQ(t, root->d_inode->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, top_inode->i_nlink, 0u);
	KTEST_EXPECT(t, IS_DEADDIR(top_inode));
	iput(top_inode);
	// The lookup gives null for an absent name, and dput accepts null.
	struct dentry *gone = ramfs_test_lookup(root, "top");
	KTEST_EXPECT(t, gone == nullptr);
	dput(gone);
	struct dentry *kept = ramfs_test_lookup(root, "keep");
	KTEST_EXPECT(t, kept != nullptr);
	dput(kept);
	kern_unmount(mnt);
}

KTEST(libfs, pinned_mount_lives_while_counted)
{
	// Takes a reference on the type, returned by put_filesystem at the end after the last mount is
	// released.
	struct file_system_type *type = get_fs_type("ramfs");
	KTEST_ASSERT(t, type != nullptr);
	struct vfsmount *pinned = nullptr;
	int count = 0;

	// The first pin mounts and sets the count to 1. The second finds pinned already set and only
	// raises the count, so the pointer must not change.
	KTEST_ASSERT_EQ(t, simple_pin_fs(type, &pinned, &count), 0);
	KTEST_ASSERT(t, pinned != nullptr);
	struct vfsmount *first = pinned;
	struct super_block *sb = pinned->mnt_sb;
	KTEST_EXPECT(t, atomic_read(&sb->s_active) > 0);
	KTEST_ASSERT_EQ(t, simple_pin_fs(type, &pinned, &count), 0);
	KTEST_EXPECT_EQ(t, pinned, first);
	KTEST_EXPECT_EQ(t, count, 2);

	simple_release_fs(&pinned, &count);
	KTEST_EXPECT_EQ(t, pinned, first);
	KTEST_EXPECT_EQ(t, count, 1);
	/* Still usable. */
	KTEST_EXPECT(t, !IS_ERR(ramfs_test_create(pinned->mnt_root, "still-here")));

	// The count falls from 1 to 0, so this release drops the mount and clears the pointer. The
	// next pin relies on that null to know it has to mount again.
	simple_release_fs(&pinned, &count);
	KTEST_EXPECT(t, pinned == nullptr);
	KTEST_EXPECT_EQ(t, count, 0);

	/* A later first user mounts a fresh instance. */
	KTEST_ASSERT_EQ(t, simple_pin_fs(type, &pinned, &count), 0);
	// The file was made in the first instance. Finding it here would mean that the old superblock
	// had been reused.
	struct dentry *old = ramfs_test_lookup(pinned->mnt_root, "still-here");
	KTEST_EXPECT(t, old == nullptr);
	dput(old);
	simple_release_fs(&pinned, &count);
	put_filesystem(type);
}

/* A file system filled from a table, the way small control trees are. */
static const struct file_operations table_fops = {};
// The fill callback receives only the superblock and the context, so the table reaches it through
// this variable. It must be set before the mount, which is when it is read.
static const struct tree_descr *table;

static int table_fill(struct super_block *sb, struct fs_context *fc) { return simple_fill_super(sb, 0x7461626c, table); }
static int table_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, table_fill); }
static const struct fs_context_operations table_ctx_ops = {.get_tree = table_get_tree};
// Mounting calls this first to install the operations. Their get_tree then runs table_get_tree,
// which creates a superblock and has table_fill populate it.
static int table_init(struct fs_context *fc)
{
	fc->ops = &table_ctx_ops;
	return 0;
}
static struct file_system_type table_type = {
	.name = "ktest_table",
	.init_fs_context = table_init,
	.kill_sb = kill_litter_super,
};

KTEST(libfs, fill_super_from_a_table)
{
	// An entry's index becomes its inode number. The root has number 1, so the first two slots are
	// nameless and skipped, and "a" at index 2 gets inode 2.
	static const struct tree_descr files[] = {
		{nullptr, nullptr, 0}, {nullptr, nullptr, 0}, {"a", &table_fops, 0640}, {"", nullptr, 0}, {"b", &table_fops, 0600},
	};
	table = files;
	struct vfsmount *mnt = vfs_kern_mount(&table_type, 0, "ktest_table", nullptr);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *root = mnt->mnt_root;
	KTEST_EXPECT_EQ(t, root->d_inode->i_ino, 1ul);
	KTEST_EXPECT_EQ(t, root->d_inode->i_mode, (umode_t)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, root->d_inode->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, root->d_sb->s_magic, 0x7461626cul);

	struct dentry *a = ramfs_test_lookup(root, "a");
	KTEST_ASSERT(t, a != nullptr);
	KTEST_EXPECT_EQ(t, a->d_inode->i_ino, 2ul);
	KTEST_EXPECT_EQ(t, a->d_inode->i_mode, (umode_t)(S_IFREG | 0640));
	KTEST_EXPECT_EQ(t, a->d_inode->i_fop, &table_fops);
	dput(a);
	/* The empty name ended the table. */
	struct dentry *b = ramfs_test_lookup(root, "b");
	KTEST_EXPECT(t, b == nullptr);
	dput(b);
	kern_unmount(mnt);
}

// init_pseudo gives a pointer, null on failure, while this hook must return 0 or an error code.
static int pseudo_init(struct fs_context *fc) { return init_pseudo(fc, 0x70736575) ? 0 : -ENOMEM; }
static struct file_system_type pseudo_type = {
	.name = "ktest_pseudo",
	.init_fs_context = pseudo_init,
	.kill_sb = kill_anon_super,
};

KTEST(libfs, pseudo_file_system_and_anonymous_inodes)
{
	struct vfsmount *mnt = kern_mount(&pseudo_type);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	KTEST_EXPECT(t, sb->s_flags & SB_NOUSER);
	KTEST_EXPECT_EQ(t, sb->s_magic, 0x70736575ul);
	KTEST_EXPECT_EQ(t, sb->s_op, &simple_super_operations);
	/* Nobody may search it. */
	KTEST_EXPECT_EQ(t, mnt->mnt_root->d_inode->i_mode, (umode_t)(S_IFDIR | 0600));

	struct inode *inode = alloc_anon_inode(sb);
	KTEST_ASSERT(t, !IS_ERR(inode));
	// Only permission bits are set: the mode carries no file type, unlike the root's above.
	KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)0600);
	KTEST_EXPECT(t, IS_PRIVATE(inode));
	// I_DIRTY is a mask of several bits. Comparing with the whole mask requires all of them, where
	// a plain truth test would accept one.
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY, (u32)I_DIRTY);
	KTEST_EXPECT(t, list_empty(&inode->i_sb_list)); /* not on the superblock's list */
	iput(inode);
	kern_unmount(mnt);
}

KTEST(libfs, empty_directory_inode)
{
	struct vfsmount *mnt = ramfs_test_mount(nullptr);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	// Never linked to a name. It borrows the mount's superblock, so it must be put before the
	// unmount.
	struct inode *inode = new_inode(mnt->mnt_sb);
	KTEST_ASSERT(t, inode != nullptr);

	make_empty_dir_inode(inode);
	KTEST_EXPECT(t, is_empty_dir_inode(inode));
	KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)(S_IFDIR | 0555));
	KTEST_EXPECT_EQ(t, inode->i_nlink, 2u);
	// The operations are called directly through the inode's table, and the root dentry only fills
	// the argument. The refusal in setattr comes without looking at the attributes, which are
	// null.
	KTEST_EXPECT_EQ(t, PTR_ERR(inode->i_op->lookup(inode, mnt->mnt_root, 0)), -ENOENT);
	KTEST_EXPECT_EQ(t, inode->i_op->setattr(&nop_mnt_idmap, mnt->mnt_root, nullptr), -EPERM);
	KTEST_EXPECT_EQ(t, inode->i_op->listxattr(mnt->mnt_root, nullptr, 0), (ssize_t)-EOPNOTSUPP);

	/* Listed, it holds the dots only; positions stop at 2. */
	struct file f = {};
	// The inode has no dentry to open, so the file is put together by hand: the path comes from
	// the mount's root, the inode and operations from the empty directory.
	f.f_path.mnt = mnt;
	f.f_path.dentry = mnt->mnt_root;
	f.f_inode = inode;
	f.f_mapping = inode->i_mapping;
	f.f_op = inode->i_fop;
	// The actor is handed only the dir_context, so the counter is kept in a struct around it and
	// found again with container_of.
	struct Dots {
		struct dir_context ctx;
		int n;
	} dots = {};
	dots.ctx.actor = [](struct dir_context *ctx, const char *, int, loff_t, u64, unsigned) {
		container_of(ctx, Dots, ctx)->n++;
		// Asks for more entries, so a third one would be counted and not cut off.
		return true;
	};
	KTEST_EXPECT_EQ(t, inode->i_fop->iterate_shared(&f, &dots.ctx), 0);
	KTEST_EXPECT_EQ(t, dots.n, 2);
	KTEST_EXPECT_EQ(t, dots.ctx.pos, (loff_t)2);
	// Position 1 lies between the two dots and is accepted; 3 is beyond the end at 2 and is
	// refused.
	KTEST_EXPECT_EQ(t, inode->i_fop->llseek(&f, 1, SEEK_SET), (loff_t)1);
	KTEST_EXPECT_EQ(t, inode->i_fop->llseek(&f, 3, SEEK_SET), (loff_t)-EINVAL);
	iput(inode);
	kern_unmount(mnt);
}

} // namespace libfs_ktest

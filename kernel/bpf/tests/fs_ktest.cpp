// In-kernel tests of the BPF file system's pre-loaded entries: with a
// pre-load module registered, every new mount holds a file for each link
// it hands over, named with a dot that users may not make, each keeping a
// reference of its link until the mount goes; a file that cannot be made
// drops its reference and ends the hand-over. Without the module a mount
// comes up empty.
#include <korvu/bpf.h>
#include <korvu/bpf_preload.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace bpf_fs_ktest {

static void link_dealloc(struct bpf_link *link) { kfree(link); }

static const struct bpf_link_ops link_ops = {.dealloc = link_dealloc};

static struct bpf_link *links[BPF_PRELOAD_LINKS];
static const char *names[BPF_PRELOAD_LINKS];
static int preload_calls;

static int test_preload(struct bpf_preload_info *objs)
{
	preload_calls++;
	for (int i = 0; i < BPF_PRELOAD_LINKS; i++) {
		strscpy(objs[i].link_name, names[i], sizeof(objs[i].link_name));
		objs[i].link = links[i];
	}
	return 0;
}

static struct bpf_preload_ops test_ops = {.preload = test_preload, .owner = nullptr};

static void set_ops(struct bpf_preload_ops *ops)
{
	mutex_lock(&bpf_preload_lock);
	bpf_preload_ops = ops;
	mutex_unlock(&bpf_preload_lock);
}

static struct vfsmount *mount_bpffs(void)
{
	struct file_system_type *type = get_fs_type("bpf");
	struct vfsmount *mnt;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	mnt = kern_mount(type);
	put_filesystem(type);
	return mnt;
}

/* The inode behind name in the mount's root, or NULL. */
static struct inode *entry(struct vfsmount *mnt, const char *name)
{
	struct dentry *d = lookup_one_len_unlocked(name, mnt->mnt_root, (int)strlen(name));
	struct inode *inode;

	if (IS_ERR(d))
		return nullptr;
	inode = d_inode(d);
	dput(d);
	return inode;
}

static s64 refs(struct bpf_link *link) { return atomic64_read(&link->refcnt); }

static void make_links(void)
{
	for (struct bpf_link *&link : links) {
		link = (struct bpf_link *)kzalloc(sizeof(*link), GFP_KERNEL);
		bpf_link_init(link, BPF_LINK_TYPE_ITER, &link_ops, nullptr);
	}
}

KTEST(bpf_fs, each_new_mount_holds_the_preloaded_links_until_it_goes)
{
	make_links();
	names[0] = "maps.debug";
	names[1] = "progs.debug";
	preload_calls = 0;
	set_ops(&test_ops);
	struct vfsmount *mnt = mount_bpffs();
	struct vfsmount *again = mount_bpffs();

	set_ops(nullptr);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_ASSERT(t, !IS_ERR(again));
	/* Two mounts, two hand-overs, a file and a reference each. */
	KTEST_EXPECT_EQ(t, preload_calls, 2);
	for (int i = 0; i < BPF_PRELOAD_LINKS; i++) {
		struct inode *inode = entry(mnt, names[i]);

		KTEST_ASSERT(t, inode != nullptr);
		KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)(S_IFREG | 0400));
		KTEST_EXPECT(t, inode->i_private == links[i]);
		KTEST_EXPECT_EQ(t, refs(links[i]), 3);
	}
	/* The root got its bits after the entries: a dotted name is the
	 * kernel's alone. */
	struct inode *root = d_inode(mnt->mnt_root);
	KTEST_EXPECT_EQ(t, root->i_mode & 07777, (umode_t)(S_ISVTX | 0777));
	struct dentry *d = lookup_one_len_unlocked("mine.debug", mnt->mnt_root, 10);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(d), -EPERM);
	if (!IS_ERR(d))
		dput(d);

	kern_unmount(again);
	kern_unmount(mnt);
	for (struct bpf_link *link : links) {
		KTEST_EXPECT_EQ(t, refs(link), 1);
		bpf_link_put(link);
	}
}

KTEST(bpf_fs, a_file_that_cannot_be_made_ends_the_handover_without_its_reference)
{
	make_links();
	/* The second name is taken by the first. */
	names[0] = names[1] = "iter.debug";
	set_ops(&test_ops);
	struct vfsmount *mnt = mount_bpffs();

	set_ops(nullptr);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct inode *inode = entry(mnt, "iter.debug");
	KTEST_ASSERT(t, inode != nullptr);
	KTEST_EXPECT(t, inode->i_private == links[0]);
	KTEST_EXPECT_EQ(t, refs(links[0]), 2);
	KTEST_EXPECT_EQ(t, refs(links[1]), 1);
	kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, refs(links[0]), 1);
	for (struct bpf_link *link : links)
		bpf_link_put(link);
}

KTEST(bpf_fs, without_a_preload_module_a_mount_is_empty)
{
	struct vfsmount *mnt = mount_bpffs();

	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_EXPECT(t, hlist_empty(&mnt->mnt_root->d_children));
	KTEST_EXPECT_EQ(t, d_inode(mnt->mnt_root)->i_mode & 07777, (umode_t)(S_ISVTX | 0777));
	kern_unmount(mnt);
}

} // namespace bpf_fs_ktest

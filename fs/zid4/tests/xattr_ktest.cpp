// Extended attributes and an access-control list set through the VFS and
// a real journal, on an NVMe namespace the host made (disk-boot.sh):
// nvme0n8 (1 KiB blocks) holds files f and g. Small values stay in the
// inode, a large one goes to a block that g then shares, names are listed,
// an access list changes the mode, a default list on the root reaches a
// file created there, and the host checks the image after the journal has
// put everything in place.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/posix_acl.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/xattr.h>
#include <korvu/zov2.h>

#include "../zid4.h"
#include "disk_nodes.h"

namespace zid4_xattr_ktest {
namespace {

using zid4_disk_nodes::device_node;
using zid4_disk_nodes::mount_node;
using zid4_disk_nodes::node_of;

struct dentry *child(struct super_block *sb, const char *name)
{
	struct dentry *d = lookup_one_unlocked(&nop_mnt_idmap, name, sb->s_root, (int)strlen(name));
	if (IS_ERR(d))
		return nullptr;
	if (!d_inode(d)) {
		dput(d);
		return nullptr;
	}
	return d;
}

} // namespace

KTEST_DESTRUCTIVE(zid4disk, attributes_and_acls_through_the_journal)
{
	const char *node = node_of("/dev/nvme0n8");
	if (!device_node(t, "/dev/nvme0n8", node))
		return;
	struct vfsmount *mnt = mount_node(node);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	KTEST_EXPECT(t, ZID4_SB(sb)->s_journal != nullptr);
	KTEST_EXPECT(t, ZID4_SB(sb)->s_ea_block_cache != nullptr);
	sb->s_flags &= ~SB_RDONLY;
	struct dentry *f = child(sb, "f"), *g = child(sb, "g");
	KTEST_EXPECT(t, f && g);
	char *big = (char *)kmalloc(600, GFP_KERNEL);
	char *buf = (char *)kmalloc(700, GFP_KERNEL);
	int set = 0;
	if (f && g && big && buf) {
		for (int i = 0; i < 600; i++)
			big[i] = (char)('a' + i % 26);
		struct {
			struct dentry *d;
			const char *name;
			const void *value;
			size_t size;
		} sets[] = {
			{f, "user.small", "1", 1},
			{f, "trusted.t", "trusted", 7},
			{f, "user.big", big, 600},
			{g, "user.big", big, 600},
		};
		for (auto &s : sets) {
			int err = vfs_setxattr(&nop_mnt_idmap, s.d, s.name, s.value, s.size, 0);
			KTEST_EXPECT_EQ(t, err, 0);
			set += !err;
		}
		KTEST_EXPECT_EQ(t, vfs_getxattr(&nop_mnt_idmap, f, "user.big", buf, 700), (ssize_t)600);
		KTEST_EXPECT(t, !memcmp(buf, big, 600));
		KTEST_EXPECT_EQ(t, vfs_getxattr(&nop_mnt_idmap, f, "user.small", buf, 1), (ssize_t)1);
		KTEST_EXPECT_EQ(t, vfs_getxattr(&nop_mnt_idmap, f, "user.none", buf, 700), (ssize_t)-ENODATA);
		KTEST_EXPECT_EQ(t, vfs_setxattr(&nop_mnt_idmap, f, "user.small", "2", 1, XATTR_CREATE), -EEXIST);
		/* "user.small", "trusted.t", "user.big". */
		KTEST_EXPECT_EQ(t, vfs_listxattr(f, buf, 700), (ssize_t)(11 + 10 + 9));
		zid4_fsblk_t shared = ZID4_I(d_inode(f))->i_file_acl;
		KTEST_EXPECT(t, shared != 0);
		KTEST_EXPECT_EQ(t, ZID4_I(d_inode(g))->i_file_acl, shared);

		/* An access list with one named user: the group bits follow
		 * its mask. */
		struct posix_acl *acl = posix_acl_alloc(5, GFP_KERNEL);
		short tags[] = {ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER};
		unsigned short perms[] = {6, 4, 4, 6, 0};
		for (int i = 0; i < 5; i++) {
			acl->a_entries[i].e_tag = tags[i];
			acl->a_entries[i].e_perm = perms[i];
		}
		acl->a_entries[1].e_uid = make_kuid(&init_user_ns, 1000);
		KTEST_EXPECT_EQ(t, vfs_set_acl(&nop_mnt_idmap, g, XATTR_NAME_POSIX_ACL_ACCESS, acl), 0);
		posix_acl_release(acl);
		KTEST_EXPECT_EQ(t, d_inode(g)->i_mode & 0777, 0660);
		forget_all_cached_acls(d_inode(g));
		acl = get_inode_acl(d_inode(g), ACL_TYPE_ACCESS);
		KTEST_EXPECT(t, !IS_ERR_OR_NULL(acl));
		if (!IS_ERR_OR_NULL(acl)) {
			KTEST_EXPECT_EQ(t, acl->a_count, 5u);
			posix_acl_release(acl);
		}

		/* A default list on the root reaches a file created in it. */
		acl = posix_acl_alloc(5, GFP_KERNEL);
		unsigned short dperms[] = {7, 5, 5, 5, 0};
		for (int i = 0; i < 5; i++) {
			acl->a_entries[i].e_tag = tags[i];
			acl->a_entries[i].e_perm = dperms[i];
		}
		acl->a_entries[1].e_uid = make_kuid(&init_user_ns, 1000);
		KTEST_EXPECT_EQ(t, vfs_set_acl(&nop_mnt_idmap, sb->s_root, XATTR_NAME_POSIX_ACL_DEFAULT, acl), 0);
		posix_acl_release(acl);
		struct inode *dir = d_inode(sb->s_root);
		inode_lock(dir);
		struct dentry *n = lookup_one(&nop_mnt_idmap, "n", sb->s_root, 1);
		KTEST_EXPECT(t, !IS_ERR(n));
		if (!IS_ERR(n)) {
			KTEST_EXPECT_EQ(t, vfs_create(&nop_mnt_idmap, dir, n, S_IFREG | 0644, true), 0);
			if (d_inode(n)) {
				KTEST_EXPECT_EQ(t, d_inode(n)->i_mode & 0777, 0640);
				forget_all_cached_acls(d_inode(n));
				acl = get_inode_acl(d_inode(n), ACL_TYPE_ACCESS);
				KTEST_EXPECT(t, !IS_ERR_OR_NULL(acl));
				if (!IS_ERR_OR_NULL(acl)) {
					KTEST_EXPECT_EQ(t, acl->a_count, 5u);
					posix_acl_release(acl);
				}
			}
			dput(n);
		}
		inode_unlock(dir);

		/* g goes: its share of the block is given back at eviction. */
		dput(g);
		g = nullptr;
		inode_lock_nested(dir, I_MUTEX_PARENT);
		struct dentry *gd = lookup_one(&nop_mnt_idmap, "g", sb->s_root, 1);
		KTEST_EXPECT(t, !IS_ERR(gd) && d_inode(gd));
		if (!IS_ERR(gd)) {
			KTEST_EXPECT_EQ(t, vfs_unlink(&nop_mnt_idmap, dir, gd, nullptr), 0);
			dput(gd);
		}
		inode_unlock(dir);
		KTEST_EXPECT_EQ(t, vfs_getxattr(&nop_mnt_idmap, f, "user.big", buf, 700), (ssize_t)600);
		pr_info("zid4disk: %d attributes and an access list set through the journal\n", set);
	}
	kfree(big);
	kfree(buf);
	if (f)
		dput(f);
	if (g)
		dput(g);
	/* Everything logged reaches its place, then the mount goes. */
	zov2_journal_flush(ZID4_SB(sb)->s_journal, 0);
	zid4_commit_super(sb);
	sb->s_flags |= SB_RDONLY;
	kern_unmount(mnt);
	init_unlink(node);
}

} // namespace zid4_xattr_ktest

// Bad inodes: every operation fails with -EIO, and a failed read of a
// new inode leaves nothing behind for the next lookup to find.
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/stat.h>

#include "testfs.h"

// Drives inodes of a private ktestfs mount into the bad state in two ways and checks what callers
// then meet. One test turns a live file's inode bad with make_bad_inode and calls the replaced
// operations straight from its table, so the error comes from the operation itself. The other
// begins reads with iget_locked, ends them with iget_failed, and looks the same number up again.
KTEST(bad_inode, every_operation_fails_with_eio)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *file = testfs_create(mnt->mnt_root, "victim");
	KTEST_ASSERT(t, !IS_ERR(file));
	struct inode *inode = file->d_inode;
	const struct inode_operations *iop;

	KTEST_EXPECT(t, !is_bad_inode(inode));
	// Set beforehand so that finding the flag clear later proves make_bad_inode removed it.
	inode->i_opflags |= IOP_XATTR;
	make_bad_inode(inode);
	// Fetched after make_bad_inode, which replaces the table; a pointer taken earlier would still
	// lead to the ktestfs operations.
	iop = inode->i_op;
	KTEST_EXPECT(t, is_bad_inode(inode));
	// Only the file type is left; the permission bits are gone.
	KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)S_IFREG);
	KTEST_EXPECT(t, !(inode->i_opflags & IOP_XATTR));

	// The root directory's inode is still good, so a second name can be created there to serve as
	// an argument.
	struct dentry *other = testfs_create(mnt->mnt_root, "other");
	KTEST_ASSERT(t, !IS_ERR(other));
	DEFINE_DELAYED_CALL(done);
	struct kstat st = {};
	struct path path = {.mnt = mnt, .dentry = file};
	char buf[8];

	KTEST_EXPECT_EQ(t, PTR_ERR(iop->lookup(inode, other, 0)), -EIO);
	KTEST_EXPECT_EQ(t, PTR_ERR(iop->get_link(file, inode, &done)), -EIO);
	KTEST_EXPECT_EQ(t, iop->permission(&nop_mnt_idmap, inode, 4), -EIO);
	KTEST_EXPECT_EQ(t, PTR_ERR(iop->get_inode_acl(inode, 0, false)), -EIO);
	KTEST_EXPECT_EQ(t, iop->readlink(file, buf, sizeof(buf)), -EIO);
	KTEST_EXPECT_EQ(t, iop->create(&nop_mnt_idmap, inode, other, 0644, false), -EIO);
	KTEST_EXPECT_EQ(t, iop->link(other, inode, other), -EIO);
	KTEST_EXPECT_EQ(t, iop->unlink(inode, other), -EIO);
	KTEST_EXPECT_EQ(t, iop->symlink(&nop_mnt_idmap, inode, other, "x"), -EIO);
	KTEST_EXPECT_EQ(t, iop->mkdir(&nop_mnt_idmap, inode, other, 0755), -EIO);
	KTEST_EXPECT_EQ(t, iop->rmdir(inode, other), -EIO);
	KTEST_EXPECT_EQ(t, iop->mknod(&nop_mnt_idmap, inode, other, S_IFCHR, 0), -EIO);
	KTEST_EXPECT_EQ(t, iop->rename(&nop_mnt_idmap, inode, file, inode, other, 0), -EIO);
	// The null arguments here and below work because a bad operation returns its error without
	// looking at them.
	KTEST_EXPECT_EQ(t, iop->setattr(&nop_mnt_idmap, file, nullptr), -EIO);
	KTEST_EXPECT_EQ(t, iop->getattr(&nop_mnt_idmap, &path, &st, 0, 0), -EIO);
	KTEST_EXPECT_EQ(t, iop->listxattr(file, buf, sizeof(buf)), (ssize_t)-EIO);
	KTEST_EXPECT_EQ(t, iop->fiemap(inode, nullptr, 0, 1), -EIO);
	KTEST_EXPECT_EQ(t, iop->update_time(inode, 0), -EIO);
	KTEST_EXPECT_EQ(t, iop->atomic_open(inode, other, nullptr, 0, 0), -EIO);
	KTEST_EXPECT_EQ(t, iop->tmpfile(&nop_mnt_idmap, inode, nullptr, 0), -EIO);
	KTEST_EXPECT_EQ(t, iop->set_acl(&nop_mnt_idmap, file, nullptr, 0), -EIO);
	/* These have no bad form: callers fall back to their defaults. */
	KTEST_EXPECT(t, iop->get_acl == nullptr && iop->fileattr_get == nullptr && iop->get_offset_ctx == nullptr);
	KTEST_EXPECT_EQ(t, inode->i_fop->open(inode, nullptr), -EIO);

	kern_unmount(mnt);
}

KTEST(bad_inode, failed_read_leaves_no_cached_inode)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	constexpr unsigned long ino = 4242;

	struct inode *first = iget_locked(sb, ino);
	KTEST_ASSERT(t, first != nullptr);
	KTEST_EXPECT(t, first->i_state & I_NEW);
	// Ends the read in place of unlock_new_inode and drops the reference, so first must not be
	// used afterwards.
	iget_failed(first);
	// ilookup never creates an inode, so a null result shows that the number is no longer hashed.
	KTEST_EXPECT(t, ilookup(sb, ino) == nullptr);

	/* The next lookup of the number starts afresh. */
	struct inode *second = iget_locked(sb, ino);
	KTEST_ASSERT(t, second != nullptr);
	KTEST_EXPECT(t, second->i_state & I_NEW);
	KTEST_EXPECT(t, !is_bad_inode(second));
	// This inode was never filled in either, so it is given up the same way before the unmount.
	iget_failed(second);
	kern_unmount(mnt);
}

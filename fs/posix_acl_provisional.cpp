// Inherited ACLs of new inodes.
//
/* Until POSIX ACLs: no inode can be given an ACL, so no directory hands
 * one down; every inode created where the file system takes over the
 * umask gets the caller's umask taken off its mode and is marked as having
 * no ACLs. The ACL code replaces this file with the full inheritance. */
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/posix_acl.h>

extern "C" {

int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl)
{
	*default_acl = nullptr;
	*acl = nullptr;
	if (S_ISLNK(*mode) || !(dir->i_sb->s_flags & SB_POSIXACL))
		return 0;
	*mode &= (umode_t)~current_umask();
	return 0;
}

int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);

	if (error)
		return error;
	inode->i_default_acl = default_acl;
	inode->i_acl = acl;
	return 0;
}

} // extern "C"

/* Until POSIX ACLs: no file system here stores access-control lists:
 * every inode reports none (-EAGAIN), so the mode bits decide; no
 * directory hands one down, so every inode created where the file system
 * takes over the umask gets the caller's umask taken off its mode and is
 * marked as having no ACLs. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/posix_acl.h>

extern "C" {

__weak void posix_acl_release(struct posix_acl *acl) {}

__weak int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask) { return -EAGAIN; }

__weak int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl)
{
	*default_acl = nullptr;
	*acl = nullptr;
	if (S_ISLNK(*mode) || !(dir->i_sb->s_flags & SB_POSIXACL))
		return 0;
	*mode &= (umode_t)~current_umask();
	return 0;
}

__weak int simple_acl_create(struct inode *dir, struct inode *inode)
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

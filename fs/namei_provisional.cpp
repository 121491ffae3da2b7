// Stand-ins for services the path walk calls before they exist.
//
// - finish_automount: grafting an automounted tree comes with automounts
//   and expiry; until then nothing is grafted and the trigger fails as a
//   remote object would.
// - check_acl: no file system here stores access-control lists yet, so
//   every inode reports none (-EAGAIN) and the mode bits decide; the ACL
//   code replaces it.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mount.h>

extern "C" {

__weak int finish_automount(struct vfsmount *m, const struct path *path)
{
	if (IS_ERR_OR_NULL(m))
		return PTR_ERR_OR_ZERO(m);
	mntput(m);
	mntput(m);
	return -EREMOTE;
}

__weak int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask) { return -EAGAIN; }

} // extern "C"

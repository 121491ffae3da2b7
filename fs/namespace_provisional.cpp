// Until automount points: a mount that a d_automount operation hands back
// is not grafted on the path; both its references are dropped and the
// walk fails with -EREMOTE.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/kernel_read_file.h>
#include <korvu/proc_ns.h>

#include "mount.h"

extern "C" {

__weak int finish_automount(struct vfsmount *m, const struct path *path)
{
	if (IS_ERR_OR_NULL(m))
		return PTR_ERR_OR_ZERO(m);
	mntput(m);
	mntput(m);
	return -EREMOTE;
}

} // extern "C"

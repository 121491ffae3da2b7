// Security hooks of the mount calls, of chroot and of whole-file reads.
//
// Provisional: no security module exists yet, so every hook allows (and
// adds no mount options to the tables). The capability checks are made
// where the calls ask for them. The security module framework replaces
// these.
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

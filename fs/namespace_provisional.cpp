// Security hooks of the mount calls, of chroot and of whole-file reads.
//
// Provisional: no security module exists yet, so every hook allows (and
// adds no mount options to the tables). The capability checks are made
// where the calls ask for them. The security module framework replaces
// these.
#include <korvu/compiler.h>
#include <korvu/kernel_read_file.h>
#include <korvu/proc_ns.h>

#include "mount.h"

extern "C" {

__weak int security_sb_mount(const char *dev_name, const struct path *path, const char *type,
			     unsigned long flags, void *data)
{
	return 0;
}

__weak int security_sb_kern_mount(const struct super_block *sb) { return 0; }

__weak int security_sb_umount(struct vfsmount *mnt, int flags) { return 0; }

__weak int security_sb_pivotroot(const struct path *old_path, const struct path *new_path) { return 0; }

__weak int security_path_chroot(const struct path *path) { return 0; }

__weak int security_kernel_read_file(struct file *file, enum kernel_read_file_id id, bool contents)
{
	return 0;
}

__weak int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id)
{
	return 0;
}

__weak int security_sb_show_options(struct seq_file *m, struct super_block *sb) { return 0; }


} // extern "C"

/* Until zid4's sysfs files: /sys/fs/zid4 and /proc/fs/zid4 are made at
 * start-up, and a mounted file system's directory under /sys/fs/zid4
 * holds no attributes. */
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/proc_fs.h>

#include "zid4.h"

const struct kobj_type zid4_sb_ktype = {.release = zid4_sb_release};

struct kobject *zid4_root;
struct proc_dir_entry *zid4_proc_root;

int zid4_init_sysfs(void)
{
	zid4_root = kobject_create_and_add("zid4", fs_kobj);
	if (!zid4_root)
		return -ENOMEM;
	/* Mounting goes on without proc files when this fails. */
	zid4_proc_root = proc_mkdir("fs/zid4", nullptr);
	return 0;
}

void zid4_exit_sysfs(void)
{
	kobject_put(zid4_root);
	zid4_root = nullptr;
	if (zid4_proc_root)
		remove_proc_subtree("fs/zid4", nullptr);
	zid4_proc_root = nullptr;
}

// Start-up of /proc.
//
// Provisional: stands in for the start-up of the proc mount until /proc
// can be mounted. It creates the caches, the standard top-level
// directories and /proc/sys; the file system type, "self", "thread-self",
// "mounts" and the network and terminal directories come with the mount.
#include <korvu/compiler.h>
#include <korvu/printk.h>

#include "internal.h"

extern "C" __weak void proc_root_init(void)
{
	proc_init_kmemcache();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_mkdir("bus", nullptr);
	if (proc_sys_init())
		pr_err("proc: /proc/sys could not be created\n");
}

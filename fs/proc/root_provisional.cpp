// Start-up of /proc.
//
// Provisional: stands in for the start-up of the proc mount until /proc
// can be mounted. It creates the caches, the standard top-level
// directories, the terminal directory and /proc/sys; the file system type,
// "self", "thread-self", "mounts" and the network directory come with the
// mount.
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
	proc_tty_init();
	if (proc_sys_init())
		pr_err("proc: /proc/sys could not be created\n");
}

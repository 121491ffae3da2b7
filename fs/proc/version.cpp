// /proc/version: the banner with the reader's own system name, release and
// version, around the build's user, host and tools.
#include <korvu/init.h>
#include <korvu/nsproxy.h>
#include <korvu/proc_fs.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/utsname.h>

#include "internal.h"

static int version_proc_show(struct seq_file *m, void *v)
{
	const struct new_utsname *uts = &current->nsproxy->uts_ns->name;

	/* The names change under uts_sem; hold it so a line is not half
	 * old, half new. */
	down_read(&uts_sem);
	seq_printf(m, korvu_proc_banner, uts->sysname, uts->release, uts->version);
	up_read(&uts_sem);
	return 0;
}

static int __init proc_version_init(void)
{
	struct proc_dir_entry *pde = proc_create_single("version", 0, nullptr, version_proc_show);

	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_version_init);

// /proc/loadavg: the three load averages, the runnable and total thread
// counts, and the last process number handed out in the reader's
// namespace.
#include <korvu/init.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/sched/loadavg.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>

#include "internal.h"

static int loadavg_proc_show(struct seq_file *m, void *v)
{
	unsigned long avnrun[3];

	/* Rounded to the second decimal: 10/2048 is about 0.005. */
	get_avenrun(avnrun, FIXED_1 / 200, 0);

	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
		   LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]), nr_running(),
		   nr_threads, (int)idr_get_cursor(&task_active_pid_ns(current)->idr) - 1);
	return 0;
}

static int __init proc_loadavg_init(void)
{
	struct proc_dir_entry *pde = proc_create_single("loadavg", 0, nullptr, loadavg_proc_show);

	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_loadavg_init);

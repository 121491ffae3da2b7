// Until scheduler statistics and time namespaces: their per-process
// files (patch_state, the ksm files, sched, autogroup, timens_offsets
// and timers).
//
// Each is weak. A show callback prints nothing; a file opens as an empty,
// read-only file. The real files replace them by name.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>

#include "internal.h"

static ssize_t provisional_read(struct file *, char *, size_t, loff_t *) { return 0; }

#define PROVISIONAL_SHOW(name)                                                                       \
	__weak int name(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) \
	{                                                                                            \
		return 0;                                                                            \
	}
#define PROVISIONAL_FILE(name) extern __weak const struct file_operations name = {.llseek = noop_llseek, .read = provisional_read}

extern "C" {

PROVISIONAL_SHOW(proc_pid_patch_state)
PROVISIONAL_SHOW(proc_pid_ksm_merging_pages)
PROVISIONAL_SHOW(proc_pid_ksm_stat)

PROVISIONAL_FILE(proc_pid_sched_operations);
PROVISIONAL_FILE(proc_pid_sched_autogroup_operations);
PROVISIONAL_FILE(proc_timens_offsets_operations);
PROVISIONAL_FILE(proc_timers_operations);

} // extern "C"

// Until I/O accounting, the OOM killer, scheduler statistics, NUMA
// policy, security modules, control groups and file locks: their
// per-process files (io, oom_score, sched, autogroup, numa_maps, the
// identifier maps, timers, attr, the control-group and resource-control
// rows, the network and terminal directories and the lock lines of
// fdinfo).
//
// Each is weak. A show callback prints nothing; a file opens as an empty,
// read-only file; a directory lists only its dots. The real files replace
// them by name.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>

#include "internal.h"

static ssize_t provisional_read(struct file *, char *, size_t, loff_t *) { return 0; }

static struct dentry *provisional_lookup(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int provisional_iterate(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

#define PROVISIONAL_SHOW(name)                                                                       \
	__weak int name(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) \
	{                                                                                            \
		return 0;                                                                            \
	}
#define PROVISIONAL_FILE(name) extern __weak const struct file_operations name = {.llseek = noop_llseek, .read = provisional_read}

extern "C" {

PROVISIONAL_SHOW(proc_oom_score)
PROVISIONAL_SHOW(proc_tgid_io_accounting)
PROVISIONAL_SHOW(proc_tid_io_accounting)
PROVISIONAL_SHOW(proc_pid_patch_state)
PROVISIONAL_SHOW(proc_pid_ksm_merging_pages)
PROVISIONAL_SHOW(proc_pid_ksm_stat)

PROVISIONAL_FILE(proc_pid_sched_operations);
PROVISIONAL_FILE(proc_pid_sched_autogroup_operations);
PROVISIONAL_FILE(proc_timens_offsets_operations);
PROVISIONAL_FILE(proc_pid_attr_operations);
PROVISIONAL_FILE(proc_loginuid_operations);
PROVISIONAL_FILE(proc_sessionid_operations);
PROVISIONAL_FILE(proc_uid_map_operations);
PROVISIONAL_FILE(proc_gid_map_operations);
PROVISIONAL_FILE(proc_projid_map_operations);
PROVISIONAL_FILE(proc_setgroups_operations);
PROVISIONAL_FILE(proc_timers_operations);

PROVISIONAL_FILE(proc_pid_numa_maps_operations);

extern __weak const struct inode_operations proc_net_inode_operations = {.lookup = provisional_lookup};
extern __weak const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = provisional_iterate,
};

__weak int proc_net_init(void) { return 0; }

} // extern "C"

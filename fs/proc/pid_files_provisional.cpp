// Until the per-process control files, the memory-map files, the security
// modules' attribute files and file locks: the small control and
// information files (comm, limits, oom_*, the identifier maps, timers ...),
// the memory-map and page-map files and the security attribute files.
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

PROVISIONAL_SHOW(proc_pid_personality)
PROVISIONAL_SHOW(proc_pid_limits)
PROVISIONAL_SHOW(proc_pid_syscall)
PROVISIONAL_SHOW(proc_pid_wchan)
PROVISIONAL_SHOW(proc_pid_stack)
PROVISIONAL_SHOW(proc_pid_schedstat)
PROVISIONAL_SHOW(proc_oom_score)
PROVISIONAL_SHOW(proc_tgid_io_accounting)
PROVISIONAL_SHOW(proc_tid_io_accounting)
PROVISIONAL_SHOW(proc_pid_patch_state)
PROVISIONAL_SHOW(proc_pid_ksm_merging_pages)
PROVISIONAL_SHOW(proc_pid_ksm_stat)

PROVISIONAL_FILE(proc_pid_sched_operations);
PROVISIONAL_FILE(proc_pid_sched_autogroup_operations);
PROVISIONAL_FILE(proc_timens_offsets_operations);
PROVISIONAL_FILE(proc_pid_set_comm_operations);
PROVISIONAL_FILE(proc_pid_attr_operations);
PROVISIONAL_FILE(proc_oom_adj_operations);
PROVISIONAL_FILE(proc_oom_score_adj_operations);
PROVISIONAL_FILE(proc_loginuid_operations);
PROVISIONAL_FILE(proc_sessionid_operations);
PROVISIONAL_FILE(proc_coredump_filter_operations);
PROVISIONAL_FILE(proc_uid_map_operations);
PROVISIONAL_FILE(proc_gid_map_operations);
PROVISIONAL_FILE(proc_projid_map_operations);
PROVISIONAL_FILE(proc_setgroups_operations);
PROVISIONAL_FILE(proc_timers_operations);
PROVISIONAL_FILE(proc_pid_set_timerslack_ns_operations);

PROVISIONAL_FILE(proc_pid_maps_operations);
PROVISIONAL_FILE(proc_pid_numa_maps_operations);
PROVISIONAL_FILE(proc_pid_smaps_operations);
PROVISIONAL_FILE(proc_pid_smaps_rollup_operations);
PROVISIONAL_FILE(proc_clear_refs_operations);
PROVISIONAL_FILE(proc_pagemap_operations);

} // extern "C"

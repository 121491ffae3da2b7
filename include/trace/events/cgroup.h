/* Control-group trace events (trace system "cgroup").
 *
 * Until tracing: each event is an empty hook under its own name, never
 * enabled, so no path is ever formatted; the record formats of the five
 * classes are fixed here for it. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct cgroup;
struct cgroup_root;
struct task_struct;

#define CGROUP_ROOT_PRINT_FMT "root=%d ss_mask=%#x name=%s"
#define CGROUP_PRINT_FMT "root=%d id=%llu level=%d path=%s"
#define CGROUP_MIGRATE_PRINT_FMT "dst_root=%d dst_id=%llu dst_level=%d dst_path=%s pid=%d comm=%s"
#define CGROUP_EVENT_PRINT_FMT "root=%d id=%llu level=%d path=%s val=%d"
#define CGROUP_RSTAT_PRINT_FMT "root=%d id=%llu level=%d cpu=%d lock contended:%d"

#define CGROUP_ROOT_EVENT(name) \
	static __always_inline void trace_##name(struct cgroup_root *root) {}
#define CGROUP_EVENT(name) \
	static __always_inline void trace_##name(struct cgroup *cgrp, const char *path) {}
#define CGROUP_MIGRATE_EVENT(name) \
	static __always_inline void trace_##name(struct cgroup *dst_cgrp, const char *path, struct task_struct *task, bool threadgroup) {}
#define CGROUP_RSTAT_EVENT(name) \
	static __always_inline void trace_##name(struct cgroup *cgrp, int cpu, bool contended) {}

CGROUP_ROOT_EVENT(cgroup_setup_root)
CGROUP_ROOT_EVENT(cgroup_destroy_root)
CGROUP_ROOT_EVENT(cgroup_remount)
CGROUP_EVENT(cgroup_mkdir)
CGROUP_EVENT(cgroup_rmdir)
CGROUP_EVENT(cgroup_release)
CGROUP_EVENT(cgroup_rename)
CGROUP_EVENT(cgroup_freeze)
CGROUP_EVENT(cgroup_unfreeze)
CGROUP_MIGRATE_EVENT(cgroup_attach_task)
CGROUP_MIGRATE_EVENT(cgroup_transfer_tasks)
CGROUP_RSTAT_EVENT(cgroup_rstat_lock_contended)
CGROUP_RSTAT_EVENT(cgroup_rstat_locked)
CGROUP_RSTAT_EVENT(cgroup_rstat_unlock)
CGROUP_RSTAT_EVENT(cgroup_rstat_cpu_lock_contended)
CGROUP_RSTAT_EVENT(cgroup_rstat_cpu_locked)
CGROUP_RSTAT_EVENT(cgroup_rstat_cpu_unlock)
CGROUP_RSTAT_EVENT(cgroup_rstat_cpu_lock_contended_fastpath)
CGROUP_RSTAT_EVENT(cgroup_rstat_cpu_locked_fastpath)
CGROUP_RSTAT_EVENT(cgroup_rstat_cpu_unlock_fastpath)

/* The populated and frozen notifications carry the new state; the path is
 * formatted only by an enabled event. */
static __always_inline void trace_cgroup_notify_populated(struct cgroup *cgrp, int val) {}
static __always_inline void trace_cgroup_notify_frozen(struct cgroup *cgrp, int val) {}

#undef CGROUP_ROOT_EVENT
#undef CGROUP_EVENT
#undef CGROUP_MIGRATE_EVENT
#undef CGROUP_RSTAT_EVENT

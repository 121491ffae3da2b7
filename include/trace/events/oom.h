/* Out-of-memory trace events (trace system "oom").
 *
 * Until tracing: each event is an empty hook under its own name; the text formats are fixed here for it. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct task_struct;

#define OOM_SCORE_ADJ_UPDATE_PRINT_FMT "pid=%d comm=%s oom_score_adj=%hd"
#define RECLAIM_RETRY_ZONE_PRINT_FMT                                                              \
	"node=%d zone=%-8s order=%d reclaimable=%lu available=%lu min_wmark=%lu no_progress_loops=%d " \
	"wmark_check=%d"
#define MARK_VICTIM_PRINT_FMT                                                                    \
	"pid=%d comm=%s total-vm=%lukB anon-rss=%lukB file-rss:%lukB shmem-rss:%lukB uid=%u pgtables=%lukB " \
	"oom_score_adj=%hd"
#define OOM_PID_PRINT_FMT "pid=%d"
#define COMPACT_RETRY_PRINT_FMT \
	"order=%d priority=%s compaction_result=%s retries=%d max_retries=%d should_retry=%d"

static __always_inline void trace_oom_score_adj_update(struct task_struct *task) {}
static __always_inline void trace_reclaim_retry_zone(int node, int zone_idx, int order, unsigned long reclaimable,
						     unsigned long available, unsigned long min_wmark,
						     int no_progress_loops, bool wmark_check)
{
}
static __always_inline void trace_mark_victim(struct task_struct *task, uid_t uid) {}
static __always_inline void trace_wake_reaper(int pid) {}
static __always_inline void trace_start_task_reaping(int pid) {}
static __always_inline void trace_finish_task_reaping(int pid) {}
static __always_inline void trace_skip_task_reaping(int pid) {}
static __always_inline void trace_compact_retry(int order, int priority, int result, int retries, int max_retries,
						bool ret)
{
}

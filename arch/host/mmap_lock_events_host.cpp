// The address-space lock's trace events on the host: the shared lock code
// calls their tracepoints, whose records and writers live in the image
// only (mm/mmap_lock_events.cpp), so the host defines the bare tracepoints.
#include <trace/events/mmap_lock.h>

DEFINE_TRACE_FN(mmap_lock_start_locking, trace_mmap_lock_reg, trace_mmap_lock_unreg,
		TP_PROTO(struct mm_struct *mm, const char *memcg_path, bool write), TP_ARGS(mm, memcg_path, write));
DEFINE_TRACE_FN(mmap_lock_released, trace_mmap_lock_reg, trace_mmap_lock_unreg,
		TP_PROTO(struct mm_struct *mm, const char *memcg_path, bool write), TP_ARGS(mm, memcg_path, write));
DEFINE_TRACE_FN(mmap_lock_acquire_returned, trace_mmap_lock_reg, trace_mmap_lock_unreg,
		TP_PROTO(struct mm_struct *mm, const char *memcg_path, bool write, bool success),
		TP_ARGS(mm, memcg_path, write, success));

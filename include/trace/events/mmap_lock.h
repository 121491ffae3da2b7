/* Address-space lock trace events (trace system "mmap_lock"): a taker
 * starts waiting, its attempt returns, the lock is released; each names
 * the memory control group of the address space. Defined in
 * mm/mmap_lock_events.cpp. Registering a probe on any of them counts in
 * reg_refcount (mm/mmap_lock.cpp), so the group path is only looked up
 * while someone listens. */
#if !defined(TRACE_EVENTS_MMAP_LOCK_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_MMAP_LOCK_H

#include <korvu/mmap_lock.h>
#include <korvu/trace_event_define.h>

#define MMAP_LOCK_FIELDS(F, A, S) \
	F(void *, mm)             \
	S(memcg_path, memcg_path) \
	F(bool, write)

TRACE_EVENT_CLASS("mmap_lock", mmap_lock, TP_PROTO(struct mm_struct *mm, const char *memcg_path, bool write),
		  TP_ARGS(mm, memcg_path, write), MMAP_LOCK_FIELDS, TP_ASSIGN(__entry->mm = mm; __entry->write = write;),
		  TP_PRINT("mm=%p memcg_path=%s write=%s", REC->mm, __get_str(memcg_path),
			   REC->write ? "true" : "false"))
TRACE_EVENT_INSTANCE_FN(mmap_lock, mmap_lock_start_locking,
			TP_PROTO(struct mm_struct *mm, const char *memcg_path, bool write),
			TP_ARGS(mm, memcg_path, write), trace_mmap_lock_reg, trace_mmap_lock_unreg)
TRACE_EVENT_INSTANCE_FN(mmap_lock, mmap_lock_released,
			TP_PROTO(struct mm_struct *mm, const char *memcg_path, bool write),
			TP_ARGS(mm, memcg_path, write), trace_mmap_lock_reg, trace_mmap_lock_unreg)

#define MMAP_LOCK_ACQUIRE_FIELDS(F, A, S) \
	F(void *, mm)                     \
	S(memcg_path, memcg_path)         \
	F(bool, write)                    \
	F(bool, success)

TRACE_EVENT_CLASS("mmap_lock", mmap_lock_acquire_returned,
		  TP_PROTO(struct mm_struct *mm, const char *memcg_path, bool write, bool success),
		  TP_ARGS(mm, memcg_path, write, success), MMAP_LOCK_ACQUIRE_FIELDS,
		  TP_ASSIGN(__entry->mm = mm; __entry->write = write; __entry->success = success;),
		  TP_PRINT("mm=%p memcg_path=%s write=%s success=%s", REC->mm, __get_str(memcg_path),
			   REC->write ? "true" : "false", REC->success ? "true" : "false"))
TRACE_EVENT_INSTANCE_FN(mmap_lock_acquire_returned, mmap_lock_acquire_returned,
			TP_PROTO(struct mm_struct *mm, const char *memcg_path, bool write, bool success),
			TP_ARGS(mm, memcg_path, write, success), trace_mmap_lock_reg, trace_mmap_lock_unreg)

#endif

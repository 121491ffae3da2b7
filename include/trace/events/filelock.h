/* Trace events of file locks (trace system "filelock").
 *
 * Five classes of events report the lock code's decisions: the lock
 * context found or made for an inode; a POSIX or flock request and its
 * result (posix_lock_inode, fcntl_setlk, locks_remove_posix,
 * flock_lock_inode); a lease or lease-break record on an inode
 * (break_lease_noblock when a non-blocking break would wait,
 * break_lease_block and break_lease_unblock around a breaker's sleep,
 * generic_delete_lease, time_out_leases); an attempt to add a lease; and
 * each lease/breaker conflict test. The record layouts and text formats
 * are fixed here for the tracing core to use. Until tracing: each event
 * is a disabled flag tested at the call site and at most one probe. */
#pragma once

#include <korvu/compiler.h>
#include <stddef.h>
#include <korvu/tracepoint.h>
#include <korvu/types.h>

#define LOCKS_GET_LOCK_CONTEXT_PRINT_FMT "dev=0x%x:0x%x ino=0x%lx type=%s ctx=%p\n"
#define FILELOCK_LOCK_PRINT_FMT                                                                   \
	"fl=%p dev=0x%x:0x%x ino=0x%lx fl_blocker=%p fl_owner=%p fl_pid=%u fl_flags=%s fl_type=%s " \
	"fl_start=%lld fl_end=%lld ret=%d\n"
#define FILELOCK_LEASE_PRINT_FMT                                                                  \
	"fl=%p dev=0x%x:0x%x ino=0x%lx fl_blocker=%p fl_owner=%p fl_flags=%s fl_type=%s "          \
	"fl_break_time=%lu fl_downgrade_time=%lu\n"
#define GENERIC_ADD_LEASE_PRINT_FMT                                                               \
	"dev=0x%x:0x%x ino=0x%lx wcount=%d rcount=%d icount=%d fl_owner=%p fl_flags=%s fl_type=%s\n"
#define LEASES_CONFLICT_PRINT_FMT "conflict %d: lease=%p fl_flags=%s fl_type=%s; breaker=%p fl_flags=%s fl_type=%s\n"

/* The common 8-byte header every record starts with. */
#define FILELOCK_TRACE_HEADER                                                                     \
	unsigned short common_type;                                                               \
	unsigned char common_flags;                                                               \
	unsigned char common_preempt_count;                                                       \
	int common_pid

struct trace_event_raw_locks_get_lock_context {
	FILELOCK_TRACE_HEADER;
	unsigned long i_ino;
	u32 s_dev;
	unsigned char type;
	void *ctx;
};
struct trace_event_raw_filelock_lock {
	FILELOCK_TRACE_HEADER;
	void *fl;
	unsigned long i_ino;
	u32 s_dev;
	void *blocker;
	void *owner;
	unsigned int pid;
	unsigned int flags;
	unsigned char type;
	s64 fl_start;
	s64 fl_end;
	int ret;
};
struct trace_event_raw_filelock_lease {
	FILELOCK_TRACE_HEADER;
	void *fl;
	unsigned long i_ino;
	u32 s_dev;
	void *blocker;
	void *owner;
	unsigned int flags;
	unsigned char type;
	unsigned long break_time;
	unsigned long downgrade_time;
};
struct trace_event_raw_generic_add_lease {
	FILELOCK_TRACE_HEADER;
	unsigned long i_ino;
	int wcount;
	int rcount;
	int icount;
	u32 s_dev;
	void *owner;
	unsigned int flags;
	unsigned char type;
};
struct trace_event_raw_leases_conflict {
	FILELOCK_TRACE_HEADER;
	void *lease;
	void *breaker;
	unsigned int l_fl_flags;
	unsigned int b_fl_flags;
	unsigned char l_fl_type;
	unsigned char b_fl_type;
	bool conflict;
};
static_assert(sizeof(struct trace_event_raw_locks_get_lock_context) == 32);
static_assert(sizeof(struct trace_event_raw_filelock_lock) == 88);
static_assert(offsetof(struct trace_event_raw_filelock_lock, ret) == 80);
static_assert(sizeof(struct trace_event_raw_filelock_lease) == 72);
static_assert(offsetof(struct trace_event_raw_filelock_lease, break_time) == 56);
static_assert(sizeof(struct trace_event_raw_generic_add_lease) == 48);
static_assert(offsetof(struct trace_event_raw_generic_add_lease, type) == 44);
static_assert(sizeof(struct trace_event_raw_leases_conflict) == 40);
static_assert(offsetof(struct trace_event_raw_leases_conflict, conflict) == 34);

struct inode;
struct file_lock;
struct file_lease;
struct file_lock_context;

/* Every event of the system, for declaring and defining them from one
 * list: X(event, (prototype), (arguments)). */
#define FILELOCK_LOCK_ARGS (struct inode *inode, struct file_lock *fl, int ret), (inode, fl, ret)
#define FILELOCK_LEASE_ARGS (struct inode *inode, struct file_lease *fl), (inode, fl)
#define FILELOCK_APPLY(X, ...) X(__VA_ARGS__)
#define FILELOCK_EVENTS(X)                                                                        \
	X(locks_get_lock_context, (struct inode *inode, int type, struct file_lock_context *ctx),  \
	  (inode, type, ctx))                                                                     \
	FILELOCK_APPLY(X, posix_lock_inode, FILELOCK_LOCK_ARGS)                                   \
	FILELOCK_APPLY(X, fcntl_setlk, FILELOCK_LOCK_ARGS)                                        \
	FILELOCK_APPLY(X, locks_remove_posix, FILELOCK_LOCK_ARGS)                                 \
	FILELOCK_APPLY(X, flock_lock_inode, FILELOCK_LOCK_ARGS)                                   \
	FILELOCK_APPLY(X, break_lease_noblock, FILELOCK_LEASE_ARGS)                               \
	FILELOCK_APPLY(X, break_lease_block, FILELOCK_LEASE_ARGS)                                 \
	FILELOCK_APPLY(X, break_lease_unblock, FILELOCK_LEASE_ARGS)                               \
	FILELOCK_APPLY(X, generic_delete_lease, FILELOCK_LEASE_ARGS)                              \
	FILELOCK_APPLY(X, time_out_leases, FILELOCK_LEASE_ARGS)                                   \
	FILELOCK_APPLY(X, generic_add_lease, FILELOCK_LEASE_ARGS)                                 \
	X(leases_conflict, (bool conflict, struct file_lease *lease, struct file_lease *breaker),  \
	  (conflict, lease, breaker))

/* Per event, the tracepoint's pieces, its empty default probe included. */
#define FILELOCK_TRACE_DECLARE(event, proto, args) DECLARE_TRACE(event, TP_PROTO proto, TP_ARGS args)
#define FILELOCK_TRACE_DEFINE(event, proto, args) DEFINE_TRACE(event, TP_PROTO proto, TP_ARGS args)

FILELOCK_EVENTS(FILELOCK_TRACE_DECLARE)

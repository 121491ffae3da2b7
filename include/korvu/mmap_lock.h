/* The address-space lock: every taker goes through these. The write side
 * advances mm_lock_seq on taking and on release or downgrade, so that it
 * is odd exactly while a writer holds the lock; region write locks rely on
 * that (a region counts as write-locked while its vm_lock_seq equals it).
 * Each operation reports to the trace events of <trace/events/mmap_lock.h>,
 * which cost a call and a counter read while no probe is registered. */
#pragma once

#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/mm_types.h>
#include <korvu/rwsem.h>

extern "C" {
void __mmap_lock_do_trace_start_locking(struct mm_struct *mm, bool write);
void __mmap_lock_do_trace_acquire_returned(struct mm_struct *mm, bool write, bool success);
void __mmap_lock_do_trace_released(struct mm_struct *mm, bool write);
int trace_mmap_lock_reg(void);
void trace_mmap_lock_unreg(void);
}

/* The semaphore's count: bit 0 a writer, readers from bit 8 up. */
static inline bool mmap_lock_is_write_locked(const struct mm_struct *mm)
{
	return atomic_long_read(&mm->mmap_lock.count) & 1;
}
static inline void mmap_assert_locked(const struct mm_struct *mm)
{
	WARN_ON_ONCE(!(atomic_long_read(&mm->mmap_lock.count) & ~0xfeL));
}
static inline void mmap_assert_write_locked(const struct mm_struct *mm) { WARN_ON_ONCE(!mmap_lock_is_write_locked(mm)); }

static inline void mm_lock_seqcount_begin(struct mm_struct *mm)
{
	WRITE_ONCE(mm->mm_lock_seq.sequence, mm->mm_lock_seq.sequence + 1);
	smp_wmb();
}
static inline void mm_lock_seqcount_end(struct mm_struct *mm)
{
	smp_wmb();
	WRITE_ONCE(mm->mm_lock_seq.sequence, mm->mm_lock_seq.sequence + 1);
}

static inline void mmap_init_lock(struct mm_struct *mm)
{
	init_rwsem(&mm->mmap_lock);
	seqcount_init(&mm->mm_lock_seq);
}

static inline void mmap_write_lock(struct mm_struct *mm)
{
	__mmap_lock_do_trace_start_locking(mm, true);
	down_write(&mm->mmap_lock);
	mm_lock_seqcount_begin(mm);
	__mmap_lock_do_trace_acquire_returned(mm, true, true);
}

/* The second of two address spaces locked at once (fork's child). */
static inline void mmap_write_lock_nested(struct mm_struct *mm, unsigned int subclass)
{
	__mmap_lock_do_trace_start_locking(mm, true);
	down_write_nested(&mm->mmap_lock, subclass);
	mm_lock_seqcount_begin(mm);
	__mmap_lock_do_trace_acquire_returned(mm, true, true);
}

static inline int mmap_write_lock_killable(struct mm_struct *mm)
{
	int ret;

	__mmap_lock_do_trace_start_locking(mm, true);
	ret = down_write_killable(&mm->mmap_lock);
	if (!ret)
		mm_lock_seqcount_begin(mm);
	__mmap_lock_do_trace_acquire_returned(mm, true, ret == 0);
	return ret;
}

static inline bool mmap_write_trylock(struct mm_struct *mm)
{
	bool ok;

	__mmap_lock_do_trace_start_locking(mm, true);
	ok = down_write_trylock(&mm->mmap_lock);
	if (ok)
		mm_lock_seqcount_begin(mm);
	__mmap_lock_do_trace_acquire_returned(mm, true, ok);
	return ok;
}

static inline void mmap_write_unlock(struct mm_struct *mm)
{
	__mmap_lock_do_trace_released(mm, true);
	mmap_assert_write_locked(mm);
	mm_lock_seqcount_end(mm);
	up_write(&mm->mmap_lock);
}

static inline void mmap_read_lock(struct mm_struct *mm)
{
	__mmap_lock_do_trace_start_locking(mm, false);
	down_read(&mm->mmap_lock);
	__mmap_lock_do_trace_acquire_returned(mm, false, true);
}

static inline int mmap_read_lock_killable(struct mm_struct *mm)
{
	int ret;

	__mmap_lock_do_trace_start_locking(mm, false);
	ret = down_read_killable(&mm->mmap_lock);
	__mmap_lock_do_trace_acquire_returned(mm, false, ret == 0);
	return ret;
}

static inline bool mmap_read_trylock(struct mm_struct *mm)
{
	bool ok;

	__mmap_lock_do_trace_start_locking(mm, false);
	ok = down_read_trylock(&mm->mmap_lock) != 0;
	__mmap_lock_do_trace_acquire_returned(mm, false, ok);
	return ok;
}

static inline void mmap_read_unlock(struct mm_struct *mm)
{
	__mmap_lock_do_trace_released(mm, false);
	up_read(&mm->mmap_lock);
}

/* Turns the write hold into a read hold. The region write locks end with
 * the write hold. */
static inline void mmap_write_downgrade(struct mm_struct *mm)
{
	__mmap_lock_do_trace_acquire_returned(mm, false, true);
	mmap_assert_write_locked(mm);
	mm_lock_seqcount_end(mm);
	downgrade_write(&mm->mmap_lock);
}

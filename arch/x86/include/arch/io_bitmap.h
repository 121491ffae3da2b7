/* The I/O ports a task may reach from user mode: a bitmap shared between a
 * parent and its children until one of them changes it, loaded into the
 * TSS on the way back to user mode. */
#pragma once

#include <arch/processor.h>
#include <korvu/refcount.h>
#include <korvu/types.h>

struct task_struct;

struct io_bitmap {
	u64 sequence;	  /* io_bitmap_sequence when last changed */
	refcount_t refcnt;
	unsigned int max; /* bytes of the map that allow any port */
	unsigned long bitmap[IO_BITMAP_LONGS];
};
static_assert(sizeof(struct io_bitmap) == 8208);

/* Where io_bitmap_base points: the task's map, or the map that allows
 * every port (emulated level 3). Past the limit (invalid) denies all. */
#define IO_BITMAP_OFFSET_VALID_MAP 0x78
#define IO_BITMAP_OFFSET_VALID_ALL 0x2080
static_assert(__builtin_offsetof(struct tss_struct, io_bitmap.bitmap) == IO_BITMAP_OFFSET_VALID_MAP);
static_assert(__builtin_offsetof(struct tss_struct, io_bitmap.mapall) == IO_BITMAP_OFFSET_VALID_ALL);

extern "C" {
void io_bitmap_share(struct task_struct *tsk);
void io_bitmap_exit(struct task_struct *tsk);
long ksys_ioperm(unsigned long from, unsigned long num, int turn_on);
struct pt_regs;
long __ia32_sys_ioperm(const struct pt_regs *regs);
long __ia32_sys_iopl(const struct pt_regs *regs);
}


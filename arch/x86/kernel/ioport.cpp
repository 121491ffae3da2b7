// The I/O ports user mode may reach: ioperm grants chosen ports, iopl 3
// all of them. Raising the real IOPL would also let a program disable
// interrupts, so level 3 is emulated by the TSS map that allows every port.
//
// A task's map is shared with the children clone makes and never changed
// while shared: the task that changes it first takes a copy. Each change
// takes a new number from io_bitmap_sequence, so a processor copies a
// map into its TSS only when it is not the one it holds already.
#include <arch/io_bitmap.h>
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <arch/special_insns.h>
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/percpu-defs.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>

static atomic64_t io_bitmap_sequence;

/* Granting ports needs raw I/O, and lockdown forbids it. */
static bool may_grant_ports(void)
{
	return capable(CAP_SYS_RAWIO) && !security_locked_down(LOCKDOWN_IOPORT);
}

/* The flag sends the return to user mode through the TSS update; a task
 * left with no access has the map invalidated now, as it will not. */
static void task_update_io_bitmap(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;

	if (t->iopl_emul == 3 || t->io_bitmap) {
		set_tsk_thread_flag(tsk, TF_IO_BITMAP);
	} else {
		clear_tsk_thread_flag(tsk, TF_IO_BITMAP);
		preempt_disable();
		tss_update_io_bitmap();
		preempt_enable();
	}
}

static void io_bitmap_put(struct io_bitmap *iobm)
{
	if (iobm && refcount_dec_and_test(&iobm->refcnt))
		kfree(iobm);
}

extern "C" {

/* For clone, in the parent: the child shares the map and the level. */
void io_bitmap_share(struct task_struct *tsk)
{
	struct io_bitmap *iobm = current->thread.io_bitmap;

	if (iobm)
		refcount_inc(&iobm->refcnt);
	tsk->thread.io_bitmap = iobm;
	set_tsk_thread_flag(tsk, TF_IO_BITMAP);
}

void io_bitmap_exit(struct task_struct *tsk)
{
	struct io_bitmap *iobm = tsk->thread.io_bitmap;

	tsk->thread.io_bitmap = nullptr;
	if (tsk == current)
		task_update_io_bitmap(tsk);
	io_bitmap_put(iobm);
}

long ksys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	struct thread_struct *t = &current->thread;
	struct io_bitmap *iobm = t->io_bitmap;
	unsigned int last = 0;

	if (from + num <= from || from + num > IO_BITMAP_BITS)
		return -EINVAL;
	if (turn_on && !may_grant_ports())
		return -EPERM;

	if (!iobm) {
		if (!turn_on)
			return 0;
		iobm = (struct io_bitmap *)kmalloc(sizeof(*iobm), GFP_KERNEL);
		if (!iobm)
			return -ENOMEM;
		memset(iobm->bitmap, 0xff, sizeof(iobm->bitmap));
		refcount_set(&iobm->refcnt, 1);
	} else if (refcount_read(&iobm->refcnt) > 1) {
		struct io_bitmap *copy = (struct io_bitmap *)kmemdup(iobm, sizeof(*iobm), GFP_KERNEL);

		if (!copy)
			return -ENOMEM;
		refcount_set(&copy->refcnt, 1);
		io_bitmap_put(iobm);
		iobm = copy;
	}
	t->io_bitmap = iobm;
	set_thread_flag(TF_IO_BITMAP);

	/* A clear bit allows the port. */
	if (turn_on)
		bitmap_clear(iobm->bitmap, (unsigned int)from, (unsigned int)num);
	else
		bitmap_set(iobm->bitmap, (unsigned int)from, (unsigned int)num);

	for (unsigned int i = 0; i < IO_BITMAP_LONGS; i++)
		if (iobm->bitmap[i] != ~0UL)
			last = i + 1;
	if (!last) {
		io_bitmap_exit(current);
		return 0;
	}
	iobm->max = last * sizeof(unsigned long);
	iobm->sequence = (u64)atomic64_inc_return(&io_bitmap_sequence);
	return 0;
}

/* On this processor with preemption disabled: on the way to user mode for
 * a task with TF_IO_BITMAP, and to take access away. */
void native_tss_update_io_bitmap(void)
{
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss_rw);
	struct thread_struct *t = &current->thread;
	struct io_bitmap *iobm = t->io_bitmap;

	if (!test_thread_flag(TF_IO_BITMAP)) {
		native_tss_invalidate_io_bitmap();
		return;
	}
	if (t->iopl_emul == 3) {
		tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID_ALL;
		return;
	}
	if (WARN_ON_ONCE(!iobm)) {
		clear_thread_flag(TF_IO_BITMAP);
		native_tss_invalidate_io_bitmap();
		return;
	}
	if (tss->io_bitmap.prev_sequence != iobm->sequence) {
		/* As far as either map allows a port: the ports only the
		 * previous one allowed are denied again. */
		unsigned int bytes = max(tss->io_bitmap.prev_max, iobm->max);

		memcpy(tss->io_bitmap.bitmap, iobm->bitmap, bytes);
		tss->io_bitmap.prev_max = iobm->max;
		tss->io_bitmap.prev_sequence = iobm->sequence;
	}
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID_MAP;
}

void native_tss_invalidate_io_bitmap(void)
{
	this_cpu_ptr(&cpu_tss_rw)->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
}

} // extern "C"

SYSCALL_DEFINE3(ioperm, unsigned long, from, unsigned long, num, int, turn_on)
{
	return ksys_ioperm(from, num, turn_on);
}

/* Levels 1 and 2 allow no more than 0; lowering needs no right, so a task
 * that gave up raw I/O can still let go of its ports. */
SYSCALL_DEFINE1(iopl, unsigned int, level)
{
	struct thread_struct *t = &current->thread;

	if (level > 3)
		return -EINVAL;
	if (level == t->iopl_emul)
		return 0;
	if (level > t->iopl_emul && !may_grant_ports())
		return -EPERM;
	t->iopl_emul = level;
	task_update_io_bitmap(current);
	return 0;
}

/* In-kernel tests on a user address space: run a function in a new kernel
 * thread that borrows a fresh, empty address space, and wait for it. The
 * address space is put (torn down) when the function returns. */
#pragma once

#include <korvu/completion.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/sched.h>

struct ktest_mm_call {
	void (*fn)(struct mm_struct *mm, void *arg);
	void *arg;
	struct mm_struct *mm;
	struct completion done;
};

static inline int ktest_mm_thread(void *data)
{
	struct ktest_mm_call *c = (struct ktest_mm_call *)data;

	kthread_use_mm(c->mm);
	c->fn(c->mm, c->arg);
	kthread_unuse_mm(c->mm);
	mmput(c->mm);
	complete(&c->done);
	return 0;
}

/* Starts fn on a fresh address space in a new kernel thread and waits for
 * fn to return. With gone, also waits until the thread has exited and its
 * stack is released, so that nothing of it is left to count. False when
 * the address space or the thread could not be made. */
static inline bool __ktest_run_on_fresh_mm(void (*fn)(struct mm_struct *mm, void *arg), void *arg, bool gone)
{
	struct ktest_mm_call c = {fn, arg, mm_alloc(), {}};
	struct task_struct *k;

	if (!c.mm)
		return false;
	init_completion(&c.done);
	k = kthread_create(ktest_mm_thread, &c, "ktest_mm");
	if (IS_ERR(k)) {
		mmput(c.mm);
		return false;
	}
	if (gone)
		get_task_struct(k);
	wake_up_process(k);
	wait_for_completion(&c.done);
	if (gone) {
		/* The stack goes once the dead thread is switched away from. */
		while (READ_ONCE(k->stack))
			schedule_timeout_uninterruptible(1);
		put_task_struct(k);
	}
	return true;
}

static inline bool ktest_run_on_fresh_mm(void (*fn)(struct mm_struct *mm, void *arg), void *arg)
{
	return __ktest_run_on_fresh_mm(fn, arg, false);
}

/* As ktest_run_on_fresh_mm, returning only when the thread is gone. */
static inline bool ktest_run_on_fresh_mm_to_the_end(void (*fn)(struct mm_struct *mm, void *arg), void *arg)
{
	return __ktest_run_on_fresh_mm(fn, arg, true);
}

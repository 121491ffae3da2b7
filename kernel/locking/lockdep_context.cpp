// The image's side of the lock records: spinning locks are listed per
// processor, sleeping locks per task; static data is what the image links
// between _sdata and _edata and its zeroed part; stacks come from the
// unwinder.
#include <arch/sections.h>
#include <korvu/irqflags.h>
#include <korvu/lockdep.h>
#include <korvu/percpu-defs.h>
#include <korvu/sched.h>
#include <korvu/stacktrace.h>

#ifdef CONFIG_DEBUG_SPINLOCK

static DEFINE_PER_CPU(struct lock_holders, cpu_lock_holders);

namespace {

struct StackSave {
	unsigned long *entries;
	unsigned int max, nr;
	unsigned long from;
};

bool save_entry(void *cookie, unsigned long addr)
{
	StackSave *s = (StackSave *)cookie;

	/* The checker's own frames, below from, say nothing. */
	if (s->from) {
		if (addr != s->from)
			return true;
		s->from = 0;
	}
	s->entries[s->nr++] = addr;
	return s->nr < s->max;
}

} // namespace

extern "C" {

struct lock_holders *lockdep_cpu_holders(void) { return this_cpu_ptr(&cpu_lock_holders); }

struct lock_holders *lockdep_task_holders(void) { return &current->lockdep_held; }

void lockdep_init_task(struct task_struct *p)
{
	p->lockdep_held.nr = 0;
	p->lockdep_held.unlisted = 0;
	p->lockdep_held.busy = 0;
}

bool lockdep_static_object(const void *p)
{
	unsigned long a = (unsigned long)p;

	return (a >= (unsigned long)_sdata && a < (unsigned long)_edata) ||
	       (a >= (unsigned long)__bss_start && a < (unsigned long)__bss_stop);
}

unsigned int lockdep_save_stack(unsigned long *entries, unsigned int max, unsigned long from)
{
	StackSave s = {entries, max, 0, from};

	arch_stack_walk(save_entry, &s, nullptr, nullptr);
	return s.nr;
}

unsigned long lockdep_enter(void)
{
	unsigned long flags;

	local_irq_save(flags);
	return flags;
}

void lockdep_exit(unsigned long flags) { local_irq_restore(flags); }

} // extern "C"

#endif

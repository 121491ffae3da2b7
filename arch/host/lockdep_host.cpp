// The host's side of the lock records: each host thread is a processor
// and a task of its own, so both records are the thread's; static data is
// the program's; stacks come from the C library's walker.
#include <execinfo.h>

#include <korvu/lockdep.h>

/* Only the checking builds keep lock records (the benchmarks' build
 * does not). */
#ifdef CONFIG_DEBUG_SPINLOCK

extern "C" char __data_start[], _end[];

namespace {

thread_local struct lock_holders thread_spinning, thread_sleeping;

} // namespace

extern "C" {

struct lock_holders *lockdep_cpu_holders(void) { return &thread_spinning; }

struct lock_holders *lockdep_task_holders(void) { return &thread_sleeping; }

/* Host tasks are records only: what a thread holds is the thread's. */
void lockdep_init_task(struct task_struct *p) {}

bool lockdep_static_object(const void *p)
{
	return (const char *)p >= __data_start && (const char *)p < _end;
}

unsigned int lockdep_save_stack(unsigned long *entries, unsigned int max, unsigned long from)
{
	void *frames[48];
	int n = backtrace(frames, 48), i = 0;
	unsigned int out = 0;

	/* The checker's own frames, below from, say nothing. */
	while (i < n && (unsigned long)frames[i] != from)
		i++;
	if (i == n)
		i = 0;
	for (; i < n && out < max; i++)
		entries[out++] = (unsigned long)frames[i];
	return out;
}

/* Host threads are never interrupted, and share one interrupt flag that
 * they must not hand each other. */
unsigned long lockdep_enter(void) { return 0; }

void lockdep_exit(unsigned long flags) {}

} // extern "C"

#endif /* CONFIG_DEBUG_SPINLOCK */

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
#ifdef CONFIG_PROVE_LOCKING
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>
#endif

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

#ifdef CONFIG_PROVE_LOCKING
/* "/proc/lock_checker": how full the lock map and the class and order
 * tables are, where the map's locks lie and the classes with most locks.
 * A lock in a page nobody holds a reference to lies in a free page (freed
 * without being forgotten) or in a later page of a block allocated as
 * separate pages. The fuzz runs print this beside their other counts. */
namespace {

enum { kInUnreferenced, kInSlab, kInPages, kInVmalloc, kInStatic, kInPercpu, kElsewhere, kKinds };

constexpr unsigned int kNameSlots = 2048, kShown = 6;

struct Tally {
	unsigned int n[kKinds];
	struct {
		const char *name;
		unsigned int count;
	} names[kNameSlots];
};

void count_lock(const void *lock, const char *name, void *arg)
{
	Tally *t = (Tally *)arg;
	unsigned long a = (unsigned long)lock;

	if (lockdep_static_object(lock)) {
		t->n[kInStatic]++;
	} else if (is_kernel_percpu_address(a)) {
		t->n[kInPercpu]++;
	} else if (is_vmalloc_addr(lock)) {
		t->n[kInVmalloc]++;
	} else if (a >= PAGE_OFFSET && virt_addr_valid(lock)) {
		struct folio *folio = virt_to_folio(lock);

		if (PageSlab(&folio->page))
			t->n[kInSlab]++;
		else if (!folio_ref_count(folio))
			t->n[kInUnreferenced]++;
		else
			t->n[kInPages]++;
	} else {
		t->n[kElsewhere]++;
	}
	if (!name)
		return;
	for (unsigned int i = 0, h = (unsigned int)(((unsigned long)name >> 3) % kNameSlots); i < kNameSlots;
	     i++, h = (h + 1) % kNameSlots) {
		if (t->names[h].name == name || !t->names[h].name) {
			t->names[h].name = name;
			t->names[h].count++;
			return;
		}
	}
}

int lock_checker_show(struct seq_file *m, void *v)
{
	Tally *t = (Tally *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return -ENOMEM;
	lockdep_locks_walk(count_lock, t);
	seq_printf(m, "locks known: %u of %u\n", lockdep_locks_known(), lockdep_locks_room());
	seq_printf(m, "classes: %u of %u\norders: %u of %u\n", lockdep_classes_known(), lockdep_classes_room(),
		   lockdep_orders_known(), lockdep_orders_room());
	seq_printf(m, "in slab pages: %u\nin other pages: %u\nin unreferenced pages: %u\n", t->n[kInSlab],
		   t->n[kInPages], t->n[kInUnreferenced]);
	seq_printf(m, "in vmalloc space: %u\nin per-CPU data: %u\nin static data: %u\nelsewhere: %u\n",
		   t->n[kInVmalloc], t->n[kInPercpu], t->n[kInStatic], t->n[kElsewhere]);
	/* The biggest classes, largest first (each taken out once shown). */
	for (unsigned int k = 0; k < kShown; k++) {
		unsigned int best = 0;

		for (unsigned int i = 1; i < kNameSlots; i++)
			if (t->names[i].count > t->names[best].count)
				best = i;
		if (!t->names[best].count)
			break;
		seq_printf(m, "%s: %u\n", t->names[best].name, t->names[best].count);
		t->names[best].count = 0;
	}
	seq_printf(m, "reports: %u\n", lockdep_reports());
	kfree(t);
	return 0;
}

int __init lock_checker_proc_init(void)
{
	proc_create_single("lock_checker", 0444, nullptr, lock_checker_show);
	return 0;
}

} // namespace
device_initcall(lock_checker_proc_init);
#endif

#endif

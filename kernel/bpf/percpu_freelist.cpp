// The per-processor free list: the common case touches the current
// processor's list alone; a pop that finds it empty walks the others.
// NMI context never waits for a lock: its pops skip busy lists and its
// pushes go round the try-locks, the extra list among them, until one is
// taken.
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>

#include "percpu_freelist.h"

static void pcpu_freelist_push_node(struct pcpu_freelist_head *head, struct pcpu_freelist_node *node)
{
	node->next = head->first;
	WRITE_ONCE(head->first, node);
}

static void ___pcpu_freelist_push(struct pcpu_freelist_head *head, struct pcpu_freelist_node *node)
{
	raw_spin_lock(&head->lock);
	pcpu_freelist_push_node(head, node);
	raw_spin_unlock(&head->lock);
}

static bool pcpu_freelist_try_push_extra(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	if (!raw_spin_trylock(&s->extralist.lock))
		return false;
	pcpu_freelist_push_node(&s->extralist, node);
	raw_spin_unlock(&s->extralist.lock);
	return true;
}

/* Any list whose lock can be had, round and round. */
static void ___pcpu_freelist_push_nmi(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	unsigned int cpu, orig_cpu = raw_smp_processor_id();

	for (;;) {
		for_each_cpu_wrap(cpu, cpu_possible_mask, orig_cpu) {
			struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);

			if (raw_spin_trylock(&head->lock)) {
				pcpu_freelist_push_node(head, node);
				raw_spin_unlock(&head->lock);
				return;
			}
		}
		if (pcpu_freelist_try_push_extra(s, node))
			return;
	}
}

static struct pcpu_freelist_node *pcpu_freelist_take(struct pcpu_freelist_head *head)
{
	struct pcpu_freelist_node *node = head->first;

	if (node)
		WRITE_ONCE(head->first, node->next);
	return node;
}

/* Takes the first node of head's list when the lock can be had: always
 * outside NMI context, when it is free within. */
static struct pcpu_freelist_node *pcpu_freelist_take_locked(struct pcpu_freelist_head *head, bool nmi)
{
	struct pcpu_freelist_node *node;

	if (!READ_ONCE(head->first))
		return nullptr;
	if (!nmi)
		raw_spin_lock(&head->lock);
	else if (!raw_spin_trylock(&head->lock))
		return nullptr;
	node = pcpu_freelist_take(head);
	raw_spin_unlock(&head->lock);
	return node;
}

/* The current processor's list first, then the others, then the extra
 * one; NMI context skips a list whose lock is held. */
static struct pcpu_freelist_node *___pcpu_freelist_pop(struct pcpu_freelist *s, bool nmi)
{
	struct pcpu_freelist_node *node;
	unsigned int cpu;

	for_each_cpu_wrap(cpu, cpu_possible_mask, raw_smp_processor_id()) {
		node = pcpu_freelist_take_locked(per_cpu_ptr(s->freelist, cpu), nmi);
		if (node)
			return node;
	}
	return pcpu_freelist_take_locked(&s->extralist, nmi);
}

extern "C" {

int pcpu_freelist_init(struct pcpu_freelist *s)
{
	unsigned int cpu;

	s->freelist = alloc_percpu(struct pcpu_freelist_head);
	if (!s->freelist)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);

		raw_spin_lock_init(&head->lock);
		head->first = nullptr;
	}
	raw_spin_lock_init(&s->extralist.lock);
	s->extralist.first = nullptr;
	return 0;
}

void pcpu_freelist_destroy(struct pcpu_freelist *s) { free_percpu(s->freelist); }

void __pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	if (in_nmi())
		___pcpu_freelist_push_nmi(s, node);
	else
		___pcpu_freelist_push(this_cpu_ptr(s->freelist), node);
}

void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	unsigned long flags;

	local_irq_save(flags);
	__pcpu_freelist_push(s, node);
	local_irq_restore(flags);
}

/* Each possible processor in turn takes nr_elems / P objects, the first
 * nr_elems % P one more; nobody sees the pool yet, so no lock. */
void pcpu_freelist_populate(struct pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems)
{
	u32 nr_cpus = num_possible_cpus(), per_cpu = nr_elems / nr_cpus, extra = nr_elems % nr_cpus;
	char *p = (char *)buf;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);
		u32 n = per_cpu + (extra ? 1 : 0);

		if (extra)
			extra--;
		for (u32 i = 0; i < n; i++) {
			pcpu_freelist_push_node(head, (struct pcpu_freelist_node *)p);
			p += elem_size;
		}
	}
}

struct pcpu_freelist_node *__pcpu_freelist_pop(struct pcpu_freelist *s)
{
	return ___pcpu_freelist_pop(s, in_nmi());
}

struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s)
{
	struct pcpu_freelist_node *node;
	unsigned long flags;

	local_irq_save(flags);
	node = __pcpu_freelist_pop(s);
	local_irq_restore(flags);
	return node;
}

} // extern "C"

// Grace periods for one processor without pre-emption.
//
// With a single CPU that never pre-empts, no reader can hold a reference
// while no read-side section is open, so that moment ends a grace period.
// Callbacks are queued and run in batches at such moments; the real RCU
// subsystem replaces this once processors and pre-emption arrive.
#include <korvu/rcupdate.h>
#include <korvu/slab.h>

extern "C" {

int rcu_read_lock_nesting;

#define KVFREE_OFFSET_MAX 4096

static struct rcu_head *pending_head;
static struct rcu_head **pending_tail = &pending_head;
static unsigned int pending_count;

/* Queued callbacks beyond this many run at the next safe call_rcu. */
#define RCU_BATCH 64

static void rcu_run_pending(void)
{
	while (pending_head) {
		struct rcu_head *list = pending_head;

		pending_head = nullptr;
		pending_tail = &pending_head;
		pending_count = 0;
		while (list) {
			struct rcu_head *next = list->next;

			unsigned long offset = (unsigned long)list->func;

			if (offset < KVFREE_OFFSET_MAX)
				kvfree((char *)list - offset);
			else
				list->func(list);
			list = next;
		}
	}
}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	*pending_tail = head;
	pending_tail = &head->next;
	if (++pending_count > RCU_BATCH && rcu_read_lock_nesting == 0)
		rcu_run_pending();
}

void synchronize_rcu(void)
{
	if (rcu_read_lock_nesting == 0)
		rcu_run_pending();
}

void rcu_barrier(void) { synchronize_rcu(); }

/* kfree_rcu queues the head with its offset in the object in place of a
 * function: offsets are small, function addresses are not. */
void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	unsigned long offset = (unsigned long)((char *)head - (char *)ptr);

	call_rcu(head, (rcu_callback_t)offset);
}

} // extern "C"

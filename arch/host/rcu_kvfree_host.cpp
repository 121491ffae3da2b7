// Freeing after a grace period for the host build, whose RCU runs queued
// callbacks in batches at safe moments (see rcu_host.cpp): each object is
// queued as a callback that carries the head's offset in its object (plus
// one) in place of a function, and callback invocation frees the object.
#include <korvu/bug.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>

extern "C" {

void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	unsigned long offset;

	if (!head) {
		synchronize_rcu();
		kvfree(ptr);
		return;
	}
	offset = (unsigned long)((char *)head - (char *)ptr);
	if (WARN_ON_ONCE(offset >= KVFREE_RCU_OFFSET_MAX - 1))
		return; /* cannot be encoded: leak rather than free wrongly */
	call_rcu(head, (rcu_callback_t)(offset + 1));
}

void kvfree_rcu_barrier(void) { rcu_barrier(); }

void kfree_rcu_scheduler_running(void) {}

void kfree_rcu_batch_init(void) {}

} // extern "C"

// Provisional kfree_rcu: each record is queued as an ordinary callback that
// carries the head's offset in its object (plus one) in place of a function;
// callback invocation recognises such records and frees the object. The
// batched freeing with its own grace-period tracking replaces this weak
// definition.
#include <korvu/bug.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>

extern "C" {

__weak void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	unsigned long offset;

	if (!head) {
		/* No head to queue: wait here (only callers that may sleep). */
		synchronize_rcu();
		kvfree(ptr);
		return;
	}
	offset = (unsigned long)((char *)head - (char *)ptr);
	if (WARN_ON_ONCE(offset >= KVFREE_RCU_OFFSET_MAX - 1))
		return; /* cannot be encoded: leak rather than free wrongly */
	call_rcu(head, (rcu_callback_t)(offset + 1));
}

} // extern "C"

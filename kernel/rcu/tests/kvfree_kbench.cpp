// Queueing an object for freeing after a grace period, in guest
// instructions: the common case stores a pointer in this CPU's page.
#include <korvu/kbench.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>

struct kbench_kfree_obj {
	struct rcu_head rh;
	long payload;
};

KBENCH(kfree_rcu, 10000)
{
	static struct kbench_kfree_obj *objs[10000];

	for (unsigned long i = 0; i < b->ops; i++)
		objs[i] = (struct kbench_kfree_obj *)kmalloc(sizeof(*objs[i]), GFP_KERNEL);
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		if (objs[i])
			kfree_rcu(objs[i], rh);
	kbench_stop(b);
	kvfree_rcu_barrier();
}

// Sleepable RCU's read side in guest instructions: one lock/unlock pair.
#include <korvu/kbench.h>
#include <korvu/srcu.h>

DEFINE_STATIC_SRCU(kbench_srcu);

KBENCH(srcu_read_lock_unlock, 1000000)
{
	for (unsigned long i = 0; i < b->ops; i++) {
		int idx = srcu_read_lock(&kbench_srcu);

		srcu_read_unlock(&kbench_srcu, idx);
	}
}

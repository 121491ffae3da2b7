/* Until queueing disciplines: the discipline of queues that send nothing,
 * dropping every packet offered, is the only one, and devices transmit
 * without any (registration attaches none, unregistration has none to
 * destroy). */
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>

static int noop_enqueue(struct sk_buff *skb, struct Qdisc *qdisc, struct sk_buff **to_free)
{
	(void)qdisc;
	(void)to_free;
	kfree_skb(skb);
	return 1;
}

static struct sk_buff *noop_dequeue(struct Qdisc *qdisc)
{
	(void)qdisc;
	return nullptr;
}

struct Qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = 0,
	.dev_queue = nullptr,
};

extern "C" {

void dev_init_scheduler(struct net_device *dev) {}
void dev_shutdown(struct net_device *dev) {}

} // extern "C"

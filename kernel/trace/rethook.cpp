// Return hooks: each hooked call gets a node from a per-processor pool;
// the node keeps the real return address and the stack slot it was taken
// from, and sits on the task's list until the call returns through the
// trampoline, which runs the pool's handler and sends the call on.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kprobes.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rethook.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <arch/ptrace.h>

extern "C" {

static void rethook_free_rcu(struct rcu_head *head)
{
	struct rethook *rh = container_of(head, struct rethook, rcu);

	objpool_fini(&rh->pool);
}

static int rethook_fini_pool(struct objpool_head *head, void *context)
{
	kfree(context);
	return 0;
}

static int rethook_init_node(void *nod, void *context)
{
	struct rethook_node *node = (struct rethook_node *)nod;

	node->rethook = (struct rethook *)context;
	return 0;
}

struct rethook *rethook_alloc(void *data, rethook_handler_t handler, int size, int num)
{
	struct rethook *rh;

	if (!handler || num <= 0 || size < (int)sizeof(struct rethook_node))
		return (struct rethook *)ERR_PTR(-EINVAL);
	rh = (struct rethook *)kzalloc(sizeof(*rh), GFP_KERNEL);
	if (!rh)
		return (struct rethook *)ERR_PTR(-ENOMEM);
	rh->data = data;
	rh->handler = handler;
	if (objpool_init(&rh->pool, num, size, GFP_KERNEL, rh, rethook_init_node, rethook_fini_pool)) {
		kfree(rh);
		return (struct rethook *)ERR_PTR(-ENOMEM);
	}
	return rh;
}

void rethook_stop(struct rethook *rh)
{
	WRITE_ONCE(rh->handler, nullptr);
}

// Nodes still out (calls that have not returned) keep the pool alive;
// each is dropped when its call returns.
void rethook_free(struct rethook *rh)
{
	WRITE_ONCE(rh->handler, nullptr);
	WRITE_ONCE(rh->data, nullptr);
	call_rcu(&rh->rcu, rethook_free_rcu);
}

static void free_rethook_node_rcu(struct rcu_head *head)
{
	struct rethook_node *node = container_of(head, struct rethook_node, rcu);

	objpool_drop(node, &node->rethook->pool);
}

void rethook_recycle(struct rethook_node *node)
{
	rethook_handler_t handler = READ_ONCE(node->rethook->handler);

	if (handler)
		objpool_push(node, &node->rethook->pool);
	else
		call_rcu(&node->rcu, free_rethook_node_rcu);
}

struct rethook_node *rethook_try_get(struct rethook *rh)
{
	rethook_handler_t handler = READ_ONCE(rh->handler);

	if (!handler)
		return nullptr;
	return (struct rethook_node *)objpool_pop(&rh->pool);
}

void rethook_hook(struct rethook_node *node, struct pt_regs *regs, bool mcount)
{
	arch_rethook_prepare(node, regs, mcount);
	__llist_add(&node->llist, &current->rethooks);
}

// The real return address of the newest call whose frame is at or below
// frame, walking on from *cur.
static unsigned long __rethook_find_ret_addr(struct task_struct *tsk, struct llist_node **cur)
{
	struct rethook_node *rh = nullptr;
	struct llist_node *node = *cur;

	if (!node)
		node = tsk->rethooks.first;
	else
		node = node->next;
	while (node) {
		rh = container_of(node, struct rethook_node, llist);
		if (rh->ret_addr != (unsigned long)arch_rethook_trampoline) {
			*cur = node;
			return rh->ret_addr;
		}
		node = node->next;
	}
	return 0;
}

unsigned long rethook_find_ret_addr(struct task_struct *tsk, unsigned long frame, struct llist_node **cur)
{
	struct rethook_node *rhn = nullptr;
	unsigned long ret;

	if (WARN_ON_ONCE(!cur))
		return 0;
	if (tsk != current && task_is_running(tsk))
		return 0;
	do {
		ret = __rethook_find_ret_addr(tsk, cur);
		if (!ret)
			break;
		rhn = container_of(*cur, struct rethook_node, llist);
	} while (rhn->frame != frame);
	return ret;
}

unsigned long rethook_trampoline_handler(struct pt_regs *regs, unsigned long frame)
{
	struct llist_node *first, *node = nullptr;
	unsigned long correct_ret_addr;
	rethook_handler_t handler;
	struct rethook_node *rhn;

	correct_ret_addr = __rethook_find_ret_addr(current, &node);
	if (!correct_ret_addr) {
		pr_err("rethook: Return address not found! Maybe there is a bug in the kernel\n");
		BUG_ON(1);
	}
	regs->ip = correct_ret_addr;

	// Every node down to the one found belongs to this return: the
	// hooks of one call stacked by several pools.
	preempt_disable_notrace();
	first = current->rethooks.first;
	while (first) {
		rhn = container_of(first, struct rethook_node, llist);
		if (WARN_ON_ONCE(rhn->frame != frame))
			break;
		handler = READ_ONCE(rhn->rethook->handler);
		if (handler)
			handler(rhn, rhn->rethook->data, correct_ret_addr, regs);
		if (first == node)
			break;
		first = first->next;
	}
	arch_rethook_fixup_return(regs, correct_ret_addr);

	first = current->rethooks.first;
	current->rethooks.first = node->next;
	node->next = nullptr;
	while (first) {
		rhn = container_of(first, struct rethook_node, llist);
		first = first->next;
		rethook_recycle(rhn);
	}
	preempt_enable_notrace();
	return correct_ret_addr;
}

void rethook_flush_task(struct task_struct *tk)
{
	struct llist_node *node = tk->rethooks.first;

	tk->rethooks.first = nullptr;
	while (node) {
		struct rethook_node *rhn = container_of(node, struct rethook_node, llist);

		node = node->next;
		preempt_disable();
		rethook_recycle(rhn);
		preempt_enable();
	}
}

} // extern "C"

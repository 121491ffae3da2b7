/* Return hooks: a pool of nodes, each of which replaces the return address
 * of one call with a trampoline, so that a handler runs when the call
 * returns and the call then goes on to its real return address. */
#pragma once

#include <korvu/types.h>
#include <korvu/llist.h>
#include <korvu/objpool.h>
#include <korvu/rcupdate.h>

struct pt_regs;
struct rethook_node;
struct task_struct;

typedef void (*rethook_handler_t)(struct rethook_node *node, void *data, unsigned long ret_addr,
				  struct pt_regs *regs);

struct rethook {
	void *data;
	rethook_handler_t handler;
	struct objpool_head pool;
	struct rcu_head rcu;
};

struct rethook_node {
	struct rcu_head rcu;
	struct llist_node llist;
	struct rethook *rethook;
	unsigned long ret_addr;
	unsigned long frame;
};
static_assert(sizeof(struct rethook_node) == 48);

extern "C" {
struct rethook *rethook_alloc(void *data, rethook_handler_t handler, int size, int num);
void rethook_stop(struct rethook *rh);
void rethook_free(struct rethook *rh);
struct rethook_node *rethook_try_get(struct rethook *rh);
void rethook_recycle(struct rethook_node *node);
void rethook_hook(struct rethook_node *node, struct pt_regs *regs, bool mcount);
unsigned long rethook_find_ret_addr(struct task_struct *tsk, unsigned long frame, struct llist_node **cur);
unsigned long rethook_trampoline_handler(struct pt_regs *regs, unsigned long frame);
void rethook_flush_task(struct task_struct *tk);

/* The architecture's side. */
void arch_rethook_trampoline(void);
/* The trampoline's C half: runs the handlers, returns the real address. */
unsigned long arch_rethook_trampoline_callback(struct pt_regs *regs);
void arch_rethook_prepare(struct rethook_node *node, struct pt_regs *regs, bool mcount);
void arch_rethook_fixup_return(struct pt_regs *regs, unsigned long correct_ret_addr);
}

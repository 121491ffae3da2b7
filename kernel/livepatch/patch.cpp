// Live-patch redirection: every patched function's call site runs a
// handler that sends the call on to the newest replacement, or, during a
// transition, to the one the calling task's state chooses.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/livepatch.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

#include "core.h"

#undef pr_fmt
#define pr_fmt(fmt) "livepatch: " fmt

extern "C" {

static LIST_HEAD(klp_ops);

struct klp_ops *klp_find_ops(void *old_func)
{
	struct klp_ops *ops;
	struct klp_func *func;

	list_for_each_entry(ops, &klp_ops, node) {
		func = list_first_entry(&ops->func_stack, struct klp_func, stack_node);
		if (func->old_func == old_func)
			return ops;
	}
	return nullptr;
}

// The tracer takes its per-task recursion guard (and keeps preemption
// off) around this handler.
static notrace void klp_ftrace_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *fops,
				       struct ftrace_regs *fregs)
{
	struct klp_ops *ops = container_of(fops, struct klp_ops, fops);
	struct klp_func *func;
	int patch_state;

	if (WARN_ON_ONCE(READ_ONCE(ops->func_stack.next) == &ops->func_stack))
		return;
	func = list_entry(READ_ONCE(ops->func_stack.next), struct klp_func, stack_node);
	smp_rmb();
	if (unlikely(func->transition)) {
		smp_rmb();
		patch_state = current->patch_state;
		WARN_ON_ONCE(patch_state == KLP_TRANSITION_IDLE);
		if (patch_state == KLP_TRANSITION_UNPATCHED) {
			func = list_entry(READ_ONCE(func->stack_node.next), struct klp_func, stack_node);
			if (&func->stack_node == &ops->func_stack)
				return;
		}
	}
	// A no-op entry runs the original; pointing ip at it would loop.
	if (func->nop)
		return;
	fregs->regs.ip = (unsigned long)func->new_func;
}

static void klp_unpatch_func(struct klp_func *func)
{
	struct klp_ops *ops;

	if (WARN_ON(!func->patched) || WARN_ON(!func->old_func))
		return;
	ops = klp_find_ops(func->old_func);
	if (WARN_ON(!ops))
		return;
	if (list_is_singular(&ops->func_stack)) {
		unsigned long ftrace_loc = ftrace_location((unsigned long)func->old_func);

		if (WARN_ON(!ftrace_loc))
			return;
		WARN_ON(unregister_ftrace_function(&ops->fops));
		WARN_ON(ftrace_set_filter_ip(&ops->fops, ftrace_loc, 1, 0));
		list_del_rcu(&func->stack_node);
		list_del(&ops->node);
		kfree(ops);
	} else {
		list_del_rcu(&func->stack_node);
	}
	func->patched = false;
}

static int klp_patch_func(struct klp_func *func)
{
	struct klp_ops *ops;
	int ret;

	if (WARN_ON(!func->old_func) || WARN_ON(func->patched))
		return -EINVAL;
	ops = klp_find_ops(func->old_func);
	if (!ops) {
		unsigned long ftrace_loc = ftrace_location((unsigned long)func->old_func);

		if (!ftrace_loc) {
			pr_err("failed to find location for function '%s'\n", func->old_name);
			return -EINVAL;
		}
		ops = (struct klp_ops *)kzalloc(sizeof(*ops), GFP_KERNEL);
		if (!ops)
			return -ENOMEM;
		ops->fops.func = klp_ftrace_handler;
		ops->fops.flags = FTRACE_OPS_FL_DYNAMIC | FTRACE_OPS_FL_IPMODIFY | FTRACE_OPS_FL_PERMANENT |
				  FTRACE_OPS_FL_SAVE_REGS;
		list_add(&ops->node, &klp_ops);
		INIT_LIST_HEAD(&ops->func_stack);
		list_add_rcu(&func->stack_node, &ops->func_stack);
		ret = ftrace_set_filter_ip(&ops->fops, ftrace_loc, 0, 0);
		if (ret) {
			pr_err("failed to set ftrace filter for function '%s' (%d)\n", func->old_name, ret);
			goto err;
		}
		ret = register_ftrace_function(&ops->fops);
		if (ret) {
			pr_err("failed to register ftrace handler for function '%s' (%d)\n", func->old_name, ret);
			ftrace_set_filter_ip(&ops->fops, ftrace_loc, 1, 0);
			goto err;
		}
	} else {
		list_add_rcu(&func->stack_node, &ops->func_stack);
	}
	func->patched = true;
	return 0;
err:
	list_del_rcu(&func->stack_node);
	list_del(&ops->node);
	kfree(ops);
	return ret;
}

static void __klp_unpatch_object(struct klp_object *obj, bool nops_only)
{
	struct klp_func *func;

	klp_for_each_func(obj, func) {
		if (nops_only && !func->nop)
			continue;
		if (func->patched)
			klp_unpatch_func(func);
	}
	if (obj->dynamic || !nops_only)
		obj->patched = false;
}

void klp_unpatch_object(struct klp_object *obj) { __klp_unpatch_object(obj, false); }

int klp_patch_object(struct klp_object *obj)
{
	struct klp_func *func;
	int ret;

	if (WARN_ON(obj->patched))
		return -EINVAL;
	klp_for_each_func(obj, func) {
		ret = klp_patch_func(func);
		if (ret) {
			klp_unpatch_object(obj);
			return ret;
		}
	}
	obj->patched = true;
	return 0;
}

static void __klp_unpatch_objects(struct klp_patch *patch, bool nops_only)
{
	struct klp_object *obj;

	klp_for_each_object(patch, obj)
		if (obj->patched)
			__klp_unpatch_object(obj, nops_only);
}

void klp_unpatch_objects(struct klp_patch *patch) { __klp_unpatch_objects(patch, false); }

void klp_unpatch_objects_dynamic(struct klp_patch *patch) { __klp_unpatch_objects(patch, true); }

} // extern "C"

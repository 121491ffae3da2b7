// The modules that carry tracepoints: listed while they are loaded, so that
// users of the tracepoint module notifier chain (trace events and their
// peers) can attach to them as they come and go. A module tainted with
// anything but the harmless taints is left out.
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/list.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/tracepoint.h>

extern "C" {

// Keeps one record per listed module and replays that list to notifiers, so a late subscriber sees
// the same modules as an early one. Module state changes enter through tracepoint_module_notify,
// which adds or removes the record and calls the chain. One mutex covers both the list and the
// callbacks run over it, so a callback must not call a function here that takes the mutex again.
static LIST_HEAD(tracepoint_module_list);
static DEFINE_MUTEX(tracepoint_module_list_mutex);
static BLOCKING_NOTIFIER_HEAD(tracepoint_notify_list);

bool trace_module_has_bad_taint(struct module *mod)
{
	return mod->taints & ~((1UL << TAINT_CRAP) | (1UL << TAINT_OOT_MODULE) | (1UL << TAINT_UNSIGNED_MODULE) |
			       (1UL << TAINT_LIVEPATCH) | (1UL << TAINT_TEST));
}

// Each entry holds a signed offset from its own address, not a pointer: an entry at 0x1000 holding
// 0x200 yields 0x1200.
static struct tracepoint *tp_at(int *p) { return (struct tracepoint *)((unsigned long)p + *p); }

int register_tracepoint_module_notifier(struct notifier_block *nb)
{
	struct tp_module *tp_mod;
	int ret;

	Guard<struct mutex> g(&tracepoint_module_list_mutex);
	ret = blocking_notifier_chain_register(&tracepoint_notify_list, nb);
	if (ret)
		return ret;
	// The mutex, held since before the registration, keeps a module arriving meanwhile from being
	// missed or announced twice to nb.
	list_for_each_entry(tp_mod, &tracepoint_module_list, list)
		(void)nb->notifier_call(nb, MODULE_STATE_COMING, tp_mod);
	return ret;
}

int unregister_tracepoint_module_notifier(struct notifier_block *nb)
{
	struct tp_module *tp_mod;
	int ret;

	Guard<struct mutex> g(&tracepoint_module_list_mutex);
	ret = blocking_notifier_chain_unregister(&tracepoint_notify_list, nb);
	if (ret)
		return ret;
	// Already off the chain, nb still gets a GOING for each listed module, so it can undo what it
	// set up on COMING.
	list_for_each_entry(tp_mod, &tracepoint_module_list, list)
		(void)nb->notifier_call(nb, MODULE_STATE_GOING, tp_mod);
	return ret;
}

void for_each_tracepoint_in_module(struct module *mod,
				   void (*fct)(struct tracepoint *tp, struct module *mod, void *priv), void *priv)
{
	if (!mod)
		return;
	for (unsigned int i = 0; i < mod->num_tracepoints; i++)
		fct(tp_at(&mod->tracepoints_ptrs[i]), mod, priv);
}

void for_each_module_tracepoint(void (*fct)(struct tracepoint *tp, struct module *mod, void *priv), void *priv)
{
	struct tp_module *tp_mod;

	Guard<struct mutex> g(&tracepoint_module_list_mutex);
	list_for_each_entry(tp_mod, &tracepoint_module_list, list)
		for_each_tracepoint_in_module(tp_mod->mod, fct, priv);
}

static void tp_module_going_check_quiescent(struct tracepoint *tp, struct module *mod, void *priv)
{
	// A non-null funcs means probes are still attached to a tracepoint whose module is leaving.
	WARN_ON_ONCE(tp->funcs);
}

static int tracepoint_module_coming(struct module *mod)
{
	struct tp_module *tp_mod;

	// Zero is success here: the module loads, but without a record or an announcement.
	if (!mod->num_tracepoints || trace_module_has_bad_taint(mod))
		return 0;
	tp_mod = (struct tp_module *)kmalloc(sizeof(*tp_mod), GFP_KERNEL);
	if (!tp_mod)
		return -ENOMEM;
	tp_mod->mod = mod;
	Guard<struct mutex> g(&tracepoint_module_list_mutex);
	list_add_tail(&tp_mod->list, &tracepoint_module_list);
	blocking_notifier_call_chain(&tracepoint_notify_list, MODULE_STATE_COMING, tp_mod);
	return 0;
}

static void tracepoint_module_going(struct module *mod)
{
	struct tp_module *tp_mod;

	if (!mod->num_tracepoints)
		return;
	Guard<struct mutex> g(&tracepoint_module_list_mutex);
	// A module skipped for its taints has no record, so the loop ends without notifying.
	list_for_each_entry(tp_mod, &tracepoint_module_list, list) {
		if (tp_mod->mod != mod)
			continue;
		// Callbacks run first, while the record is still valid and before the check for leftover
		// probes.
		blocking_notifier_call_chain(&tracepoint_notify_list, MODULE_STATE_GOING, tp_mod);
		list_del(&tp_mod->list);
		kfree(tp_mod);
		for_each_tracepoint_in_module(mod, tp_module_going_check_quiescent, nullptr);
		// Going on would read the link of the freed record.
		break;
	}
}

static int tracepoint_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;
	int ret = 0;

	switch (val) {
	case MODULE_STATE_COMING:
		ret = tracepoint_module_coming(mod);
		break;
	case MODULE_STATE_GOING:
		tracepoint_module_going(mod);
		break;
	}
	// An error such as -ENOMEM is encoded so that it stops the caller's chain.
	return notifier_from_errno(ret);
}

static struct notifier_block tracepoint_module_nb = {
	.notifier_call = tracepoint_module_notify,
	.priority = 0,
};

static __init int init_tracepoints(void)
{
	int ret = register_module_notifier(&tracepoint_module_nb);

	if (ret)
		pr_warn("Failed to register tracepoint module enter notifier\n");
	return ret;
}
device_initcall(init_tracepoints);

} // extern "C"

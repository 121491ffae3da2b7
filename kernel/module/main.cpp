// The module list, its lock and wait queue, the notifier chain, lookups by
// name, and the reference counts.
//
// modules holds every module, unformed ones included, newest first; it
// changes under module_mutex and is read under RCU (or with preemption
// off). Every removal waits for a grace period before the record's memory
// goes. refcnt holds a bias of 1 plus the references; 0 means the module
// is being unloaded and no reference may be taken any more.
#include <korvu/bug.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/string.h>
#include <korvu/wait.h>

#include "internal.h"

extern "C" {

LIST_HEAD(modules);
DEFINE_MUTEX(module_mutex);
DECLARE_WAIT_QUEUE_HEAD(module_wq);
BLOCKING_NOTIFIER_HEAD(module_notify_list);

DEFINE_TRACE(module_load, TP_PROTO(struct module *mod), TP_ARGS(mod));
DEFINE_TRACE(module_free, TP_PROTO(struct module *mod), TP_ARGS(mod));
DEFINE_TRACE(module_get, TP_PROTO(struct module *mod, unsigned long ip), TP_ARGS(mod, ip));
DEFINE_TRACE(module_put, TP_PROTO(struct module *mod, unsigned long ip), TP_ARGS(mod, ip));
DEFINE_TRACE(module_request, TP_PROTO(char *name, bool wait, unsigned long ip), TP_ARGS(name, wait, ip));

int register_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notify_list, nb);
}

int unregister_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

/* Caller holds module_mutex or is inside an RCU read section. */
struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
	struct module *mod;

	list_for_each_entry_rcu(mod, &modules, list) {
		if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
			return mod;
	}
	return nullptr;
}

struct module *find_module(const char *name) { return find_module_all(name, strlen(name), false); }

/* ---- reference counts ---- */

#define MODULE_REF_BASE 1

bool try_module_get(struct module *module)
{
	bool ret = true;

	if (module) {
		int v = atomic_read(&module->refcnt);

		if (READ_ONCE(module->state) == MODULE_STATE_GOING)
			return false;
		do {
			if (!v) {
				ret = false;
				break;
			}
		} while (!atomic_try_cmpxchg(&module->refcnt, &v, v + 1));
		if (ret)
			trace_module_get(module, _RET_IP_);
	}
	return ret;
}

void __module_get(struct module *module)
{
	if (module) {
		atomic_inc(&module->refcnt);
		trace_module_get(module, _RET_IP_);
	}
}

void module_put(struct module *module)
{
	int v;

	if (!module)
		return;
	v = atomic_read(&module->refcnt);
	do {
		if (WARN_ON(!v))
			return;
	} while (!atomic_try_cmpxchg(&module->refcnt, &v, v - 1));
	trace_module_put(module, _RET_IP_);
}

int module_refcount(struct module *mod) { return atomic_read(&mod->refcnt) - MODULE_REF_BASE; }

/* ---- the crash report's list ---- */

void print_modules(void)
{
	struct module *mod;
	char buf[MODULE_FLAGS_BUF_SIZE];

	printk(KERN_DEFAULT "Modules linked in:");
	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		pr_cont(" %s%s", mod->name, module_flags(mod, buf, true));
	}
	preempt_enable();
	print_unloaded_tainted_modules();
	pr_cont("\n");
}

} // extern "C"

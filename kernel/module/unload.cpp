// Unloading: delete_module refuses a module that others use, that is not
// live, or that still has references (unless forced), then runs its exit
// function and tears it down with free_module, which a failed init uses
// too. The call never waits for references to go away.
#include <korvu/async.h>
#include <korvu/audit.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/ftrace.h>
#include <korvu/livepatch.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

#include "internal.h"

extern "C" {

/* Takes the bias away; true when no reference is held. */
static bool try_release_module_ref(struct module *mod)
{
	int ret = atomic_sub_return(1, &mod->refcnt);

	if (ret) {
		/* Someone holds it: put the bias back unless it just went. */
		ret = atomic_add_unless(&mod->refcnt, 1, 0);
	}
	return !ret;
}

static int try_stop_module(struct module *mod, int flags, int *forced)
{
	if (try_release_module_ref(mod) != true) {
		*forced = (flags & O_TRUNC) != 0;
		if (!*forced)
			return -EWOULDBLOCK;
		add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
	}
	mod->state = MODULE_STATE_GOING;
	return 0;
}

void free_module(struct module *mod)
{
	trace_module_free(mod);
	mod_sysfs_teardown(mod);

	mutex_lock(&module_mutex);
	mod->state = MODULE_STATE_UNFORMED;
	mutex_unlock(&module_mutex);

	ftrace_release_mod(mod);
	module_arch_cleanup(mod);
	module_unload_free(mod);
	module_destroy_params(mod->kp, mod->num_kp);
	if (mod->klp)
		free_module_elf(mod);

	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mod_tree_remove(mod);
	module_bug_cleanup(mod);
	mutex_unlock(&module_mutex);
	synchronize_rcu();

	kfree(mod->args);
	free_percpu(mod->percpu);
	free_mod_mem(mod);
}

SYSCALL_DEFINE2(delete_module, const char __user *, name_user, unsigned int, flags)
{
	struct module *mod;
	char name[MODULE_NAME_LEN];
	int ret, forced = 0;
	long len;

	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	len = strncpy_from_user(name, name_user, MODULE_NAME_LEN);
	if (len == 0 || len == MODULE_NAME_LEN)
		return -ENOENT;
	if (len < 0)
		return (int)len;

	audit_log_kern_module(name);

	if (mutex_lock_interruptible(&module_mutex) != 0)
		return -EINTR;

	mod = find_module(name);
	if (!mod) {
		ret = -ENOENT;
		goto out;
	}
	if (!list_empty(&mod->source_list)) {
		ret = -EWOULDBLOCK;
		goto out;
	}
	if (mod->state != MODULE_STATE_LIVE) {
		pr_debug("%s already dying\n", mod->name);
		ret = -EBUSY;
		goto out;
	}
	if (mod->init && !mod->exit) {
		forced = (flags & O_TRUNC) != 0;
		if (!forced) {
			ret = -EBUSY;
			goto out;
		}
		add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
	}
	ret = try_stop_module(mod, (int)flags, &forced);
	if (ret != 0)
		goto out;
	mutex_unlock(&module_mutex);

	if (mod->exit)
		mod->exit();
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	klp_module_going(mod);
	async_synchronize_full();

	module_record_unloaded(mod);
	free_module(mod);
	wake_up_all(&module_wq);
	return 0;
out:
	mutex_unlock(&module_mutex);
	return ret;
}

} // extern "C"

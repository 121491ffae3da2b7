// Asking user space for a module: the kernel starts the module loader
// helper (modprobe_path, "/sbin/modprobe" unless changed) with the module
// name, at most 50 requests at a time. A successful request does not
// promise the facility now exists: callers look again.
#include <korvu/async.h>
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/security.h>
#include <korvu/semaphore.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/umh.h>

#include "module/internal.h"

extern "C" {

// Requests allowed at once: the semaphore below starts with this count, so the 51st concurrent
// request waits until an earlier one gives its slot back.
#define MAX_KMOD_CONCURRENT 50
#define MAX_KMOD_ALL_BUSY_TIMEOUT 5

static DEFINE_SEMAPHORE(kmod_concurrent_max, MAX_KMOD_CONCURRENT);

// Can be changed through the modprobe sysctl below. An empty string turns requests off:
// __request_module then returns -ENOENT before it formats a name.
char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";

// Cleanup callback handed to the helper setup; index 3 must stay the place where call_modprobe
// stores the copied name.
static void free_modprobe_argv(struct subprocess_info *info)
{
	kfree(info->argv[3]); /* the copied name */
	kfree(info->argv);
}

// Until the setup succeeds, the labels at the end free argv and the name. From then on both belong
// to info and are released by free_modprobe_argv, so they must not be freed here after the exec
// call.
static int call_modprobe(char *orig_module_name, int wait)
{
	struct subprocess_info *info;
	static char *envp[] = {(char *)"HOME=/", (char *)"TERM=korvu",
			       (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};
	char *module_name;
	char **argv;

	argv = (char **)kmalloc(sizeof(char *[5]), GFP_KERNEL);
	if (!argv)
		goto out;
	module_name = kstrdup(orig_module_name, GFP_KERNEL);
	if (!module_name)
		goto free_argv;

	/* "--" ends the options: a name beginning with '-' stays a name. */
	argv[0] = modprobe_path;
	argv[1] = (char *)"-q";
	argv[2] = (char *)"--";
	argv[3] = module_name;
	argv[4] = nullptr;

	info = call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv,
					 nullptr);
	if (!info)
		goto free_module_name;
	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);

free_module_name:
	kfree(module_name);
free_argv:
	kfree(argv);
out:
	return -ENOMEM;
}

int __request_module(bool wait, const char *fmt, ...)
{
	va_list args;
	char module_name[MODULE_NAME_LEN];
	int ret;

	// This only warns and the request goes on. A module's init may wait for async work, so an
	// async worker waiting for that module could wait for itself.
	WARN_ON_ONCE(wait && current_is_async());
	if (!modprobe_path[0])
		return -ENOENT;

	va_start(args, fmt);
	ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
	va_end(args);
	// vsnprintf returns the full length without the terminator, so a result equal to
	// MODULE_NAME_LEN already means that the name was cut.
	if (ret >= MODULE_NAME_LEN)
		return -ENAMETOOLONG;

	ret = security_kernel_module_request(module_name);
	if (ret)
		return ret;

	ret = down_timeout(&kmod_concurrent_max, MAX_KMOD_ALL_BUSY_TIMEOUT * HZ);
	// No slot was taken on this path, so it returns without up().
	if (ret) {
		pr_warn_ratelimited("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds now",
				    module_name, MAX_KMOD_CONCURRENT, MAX_KMOD_ALL_BUSY_TIMEOUT);
		return ret;
	}

	trace_module_request(module_name, wait, _RET_IP_);
	ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
	// Without wait the slot comes back once the helper has been started, so the limit does not
	// count helpers that are still running.
	up(&kmod_concurrent_max);
	return ret;
}

/* Only 1 may be written: once loading is off, it stays off. */
static int proc_modules_disabled(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	// The value is parsed into a local through a copy of the table entry, so a rejected write
	// leaves modules_disabled untouched. With both bounds at 1, writing 0 fails.
	int val = modules_disabled, ret;
	struct ctl_table tmp = *table;

	tmp.data = &val;
	tmp.extra1 = SYSCTL_ONE;
	tmp.extra2 = SYSCTL_ONE;
	if (write && !capable(CAP_SYS_MODULE))
		return -EPERM;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret)
		modules_disabled = val;
	return ret;
}

static const struct ctl_table kmod_sysctls[] = {
	{.procname = "modprobe", .data = modprobe_path, .maxlen = KMOD_PATH_LEN, .mode = 0644,
	 .proc_handler = proc_dostring},
	{.procname = "modules_disabled", .data = &modules_disabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_modules_disabled},
};

static int __init init_kmod_sysctls(void)
{
	register_sysctl_init("kernel", kmod_sysctls);
	return 0;
}
late_initcall(init_kmod_sysctls);

} // extern "C"

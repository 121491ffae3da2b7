// Restarting, halting and powering off the machine.
//
// The reboot system call and the three stop sequences, the settings the
// "reboot=" option and /sys/kernel/reboot choose (mode, method, processor,
// force), the chains that drivers and firmware code join to take part in a
// stop (reboot notifiers and sys-off handlers), the Ctrl-Alt-Del policy,
// the orderly power-off and reboot through user space, and the emergency
// and hardware-protection paths. The machine's own last step is behind
// machine_restart, machine_halt and machine_power_off.
//
// Chains: the reboot notifiers and the two prepare chains are blocking
// (their callbacks may sleep); the restart and power-off handler chains
// are atomic, run from the machine's final stop code with the other
// processors stopped. Each chain calls higher priorities first.
#include <korvu/capability.h>
#include <korvu/cmdline.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/ctype.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kmsg_dump.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/fs_super.h>
#include <korvu/kexec.h>
#include <korvu/reboot.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/suspend.h>
#include <korvu/sys.h>
#include <korvu/syscalls.h>
#include <korvu/syscore_ops.h>
#include <korvu/sysctl.h>
#include <korvu/sysfs.h>
#include <korvu/uaccess.h>
#include <korvu/umh.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>


#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

extern "C" {


enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_default = 1;
int reboot_cpu;
int reboot_force;
int C_A_D = 1;
char poweroff_cmd[256] = "/sbin/poweroff";
static const char reboot_cmd[] = "/sbin/reboot";
static bool poweroff_force;
bool poweroff_fallback_to_halt;
void (*pm_power_off)(void);

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);
static BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
static ATOMIC_NOTIFIER_HEAD(power_off_handler_list);
static BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);

/* The platform priority's one slot: registering it needs no memory. */
static struct sys_off_handler platform_sys_off_handler;
static struct sys_off_handler *platform_power_off_handler;

int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

static int sys_off_notify(struct notifier_block *nb, unsigned long mode, void *cmd)
{
	struct sys_off_handler *handler = container_of(nb, struct sys_off_handler, nb);
	struct sys_off_data data = {};

	data.cb_data = handler->cb_data;
	data.mode = (int)mode;
	data.cmd = (const char *)cmd;
	data.dev = handler->dev;
	return handler->sys_off_cb(&data);
}

static void free_sys_off_handler(struct sys_off_handler *handler)
{
	if (handler == &platform_sys_off_handler)
		memset(handler, 0, sizeof(*handler));
	else
		kfree(handler);
}

static struct sys_off_handler *alloc_sys_off_handler(int priority)
{
	struct sys_off_handler *handler;

	if (priority == SYS_OFF_PRIO_PLATFORM) {
		handler = &platform_sys_off_handler;
		if (handler->cb_data)
			return (struct sys_off_handler *)ERR_PTR(-EBUSY);
		return handler;
	}
	/* Past running, the stop sequence itself may be registering. */
	handler = (struct sys_off_handler *)kzalloc(sizeof(*handler),
						    system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL);
	return handler ? handler : (struct sys_off_handler *)ERR_PTR(-ENOMEM);
}

struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
						 int (*callback)(struct sys_off_data *data), void *cb_data)
{
	struct sys_off_handler *handler = alloc_sys_off_handler(priority);
	int err;

	if (IS_ERR(handler))
		return handler;

	switch (mode) {
	case SYS_OFF_MODE_POWER_OFF_PREPARE:
		handler->list = &power_off_prep_handler_list;
		handler->blocking = true;
		break;
	case SYS_OFF_MODE_POWER_OFF:
		handler->list = &power_off_handler_list;
		break;
	case SYS_OFF_MODE_RESTART_PREPARE:
		handler->list = &restart_prep_handler_list;
		handler->blocking = true;
		break;
	case SYS_OFF_MODE_RESTART:
		handler->list = &restart_handler_list;
		break;
	default:
		free_sys_off_handler(handler);
		return (struct sys_off_handler *)ERR_PTR(-EINVAL);
	}

	handler->nb.notifier_call = sys_off_notify;
	handler->nb.priority = priority;
	handler->sys_off_cb = callback;
	handler->cb_data = cb_data;
	handler->mode = mode;

	/* Only the default priority may be shared on a chain. */
	if (handler->blocking) {
		auto *chain = (struct blocking_notifier_head *)handler->list;
		err = priority == SYS_OFF_PRIO_DEFAULT
			      ? blocking_notifier_chain_register(chain, &handler->nb)
			      : blocking_notifier_chain_register_unique_prio(chain, &handler->nb);
	} else {
		auto *chain = (struct atomic_notifier_head *)handler->list;
		err = priority == SYS_OFF_PRIO_DEFAULT
			      ? atomic_notifier_chain_register(chain, &handler->nb)
			      : atomic_notifier_chain_register_unique_prio(chain, &handler->nb);
	}
	if (err) {
		free_sys_off_handler(handler);
		return (struct sys_off_handler *)ERR_PTR(err);
	}
	return handler;
}

void unregister_sys_off_handler(struct sys_off_handler *handler)
{
	int err;

	if (IS_ERR_OR_NULL(handler))
		return;
	if (handler->blocking)
		err = blocking_notifier_chain_unregister((struct blocking_notifier_head *)handler->list, &handler->nb);
	else
		err = atomic_notifier_chain_unregister((struct atomic_notifier_head *)handler->list, &handler->nb);
	WARN_ON(err);
	free_sys_off_handler(handler);
}

/* ---- registrations that end with their device ---- */

static void devm_unregister_sys_off_handler(void *data)
{
	unregister_sys_off_handler((struct sys_off_handler *)data);
}

int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
				  int (*callback)(struct sys_off_data *data), void *cb_data)
{
	struct sys_off_handler *handler = register_sys_off_handler(mode, priority, callback, cb_data);

	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	handler->dev = dev;
	return devm_add_action_or_reset(dev, devm_unregister_sys_off_handler, handler);
}

int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data),
				    void *cb_data)
{
	return devm_register_sys_off_handler(dev, SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, callback,
					     cb_data);
}

int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data)
{
	return devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

static void devm_unregister_reboot_notifier(struct device *dev, void *res)
{
	WARN_ON(unregister_reboot_notifier(*(struct notifier_block **)res));
}

int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb)
{
	struct notifier_block **rcnb =
		(struct notifier_block **)devres_alloc(devm_unregister_reboot_notifier, sizeof(*rcnb), GFP_KERNEL);
	int ret;

	if (!rcnb)
		return -ENOMEM;
	ret = register_reboot_notifier(nb);
	if (!ret) {
		*rcnb = nb;
		devres_add(dev, rcnb);
	} else {
		devres_free(rcnb);
	}
	return ret;
}

static int platform_power_off_notify(struct sys_off_data *data)
{
	void (*platform_power_power_off_cb)(void) = (void (*)(void))data->cb_data;

	platform_power_power_off_cb();
	return NOTIFY_DONE;
}

int register_platform_power_off(void (*power_off)(void))
{
	struct sys_off_handler *handler = register_sys_off_handler(
		SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM, platform_power_off_notify, (void *)power_off);

	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	platform_power_off_handler = handler;
	return 0;
}

void unregister_platform_power_off(void (*power_off)(void))
{
	if (platform_power_off_handler && platform_power_off_handler->cb_data == (void *)power_off) {
		unregister_sys_off_handler(platform_power_off_handler);
		platform_power_off_handler = nullptr;
	}
}

static int legacy_pm_power_off(struct sys_off_data *data)
{
	if (pm_power_off)
		pm_power_off();
	return NOTIFY_DONE;
}

void do_kernel_restart(char *cmd) { atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd); }

void do_kernel_power_off(void)
{
	struct sys_off_handler *sys_off = nullptr;

	/* The legacy hook takes part at the default priority. */
	if (pm_power_off)
		sys_off = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT,
						   legacy_pm_power_off, nullptr);
	atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
	unregister_sys_off_handler(sys_off);
}

bool kernel_can_power_off(void)
{
	return !atomic_notifier_call_chain_is_empty(&power_off_handler_list) || pm_power_off;
}

void migrate_to_reboot_cpu(void)
{
	int cpu = reboot_cpu;

	/* No processor comes or goes from here on. */
	cpu_hotplug_disable();
	if (cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu))
		cpu = (int)cpumask_first(cpu_online_mask);
	current->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu));
}

static void kernel_shutdown_prepare(unsigned long event, enum system_states state, char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
	system_state = state;
	usermodehelper_disable();
	device_shutdown();
}

void kernel_restart_prepare(char *cmd) { kernel_shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, cmd); }

void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	blocking_notifier_call_chain(&restart_prep_handler_list, 0, cmd);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		pr_emerg("Restarting system\n");
	else
		pr_emerg("Restarting system with command '%s'\n", cmd);
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_restart(cmd);
	/* The machine layer never gives a restart back. */
	cpu_halt_forever();
}

void kernel_halt(void)
{
	kernel_shutdown_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (poweroff_fallback_to_halt)
		pr_emerg("Power off not available: System halted instead\n");
	else
		pr_emerg("System halted\n");
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_halt();
}

void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
	blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("Power down\n");
	pr_flush(1000, true);
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_power_off();
}

void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	system_state = SYSTEM_RESTART;
	machine_emergency_restart();
}

DEFINE_MUTEX(system_transition_mutex);

/* The caller holds the boot capability in its PID namespace's owner. */
SYSCALL_DEFINE4(reboot, int, magic1, int, magic2, unsigned int, cmd, void __user *, arg)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	char buffer[256];
	int ret = 0;

	if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
		return -EPERM;
	if ((unsigned int)magic1 != LINUX_REBOOT_MAGIC1 ||
	    (magic2 != LINUX_REBOOT_MAGIC2 && magic2 != LINUX_REBOOT_MAGIC2A && magic2 != LINUX_REBOOT_MAGIC2B &&
	     magic2 != LINUX_REBOOT_MAGIC2C))
		return -EINVAL;

	/* A namespace's init "reboots" by ending its namespace. */
	ret = reboot_pid_ns(pid_ns, (int)cmd);
	if (ret)
		return ret;

	if (cmd == LINUX_REBOOT_CMD_POWER_OFF && !kernel_can_power_off()) {
		poweroff_fallback_to_halt = true;
		cmd = LINUX_REBOOT_CMD_HALT;
	}

	mutex_lock(&system_transition_mutex);
	switch (cmd) {
	case LINUX_REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case LINUX_REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case LINUX_REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case LINUX_REBOOT_CMD_HALT:
		kernel_halt();
		do_exit(0);
	case LINUX_REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		do_exit(0);
	case LINUX_REBOOT_CMD_RESTART2:
		ret = (int)strncpy_from_user(&buffer[0], (const char __user *)arg, sizeof(buffer) - 1);
		if (ret < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	case LINUX_REBOOT_CMD_KEXEC:
		ret = kernel_kexec();
		break;
	case LINUX_REBOOT_CMD_SW_SUSPEND:
		ret = hibernate();
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&system_transition_mutex);
	return ret;
}

static void deferred_cad(struct work_struct *dummy) { kernel_restart(nullptr); }

/* From interrupt context (the keyboard): only queues work or signals. */
void ctrl_alt_del(void)
{
	static DECLARE_WORK(cad_work, deferred_cad);

	if (C_A_D)
		schedule_work(&cad_work);
	else
		kill_pid(cad_pid, SIGINT, 1);
}

/* Starts cmd as a user-mode helper, not waiting for it to end. */
static int run_cmd(const char *cmd)
{
	static char *envp[] = {(char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
	char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
	int ret;

	if (!argv)
		return -ENOMEM;
	ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
	argv_free(argv);
	return ret;
}

static void poweroff_work_func(struct work_struct *work)
{
	int ret = run_cmd(poweroff_cmd);

	if (ret && poweroff_force) {
		pr_warn("Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
}

static DECLARE_WORK(poweroff_work, poweroff_work_func);

void orderly_poweroff(bool force)
{
	if (force) /* never cleared: a later plain request is forced too */
		poweroff_force = true;
	schedule_work(&poweroff_work);
}

static void reboot_work_func(struct work_struct *work)
{
	if (run_cmd(reboot_cmd)) {
		pr_warn("Failed to start orderly reboot: forcing the issue\n");
		emergency_sync();
		kernel_restart(nullptr);
	}
}

static DECLARE_WORK(reboot_work, reboot_work_func);

void orderly_reboot(void) { schedule_work(&reboot_work); }

static void hw_failure_emergency_poweroff_func(struct work_struct *work)
{
	pr_emerg("Hardware protection timed-out. Trying forced poweroff\n");
	kernel_power_off();
	pr_emerg("Hardware protection shutdown failed. Trying emergency restart\n");
	emergency_restart();
}

static DECLARE_DELAYED_WORK(hw_failure_emergency_poweroff_work, hw_failure_emergency_poweroff_func);

void __hw_protection_shutdown(const char *reason, int ms_until_forced, bool shutdown)
{
	static atomic_t allow_proceed = ATOMIC_INIT(1);

	pr_emerg("HARDWARE PROTECTION shutdown (%s)\n", reason);
	/* Only the first request goes on. */
	if (!atomic_dec_and_test(&allow_proceed))
		return;
	if (ms_until_forced > 0)
		schedule_delayed_work(&hw_failure_emergency_poweroff_work, msecs_to_jiffies((unsigned int)ms_until_forced));
	if (shutdown)
		orderly_poweroff(true);
	else
		orderly_reboot();
}

int __init reboot_setup(char *str)
{
	for (;;) {
		enum reboot_mode *mode = &reboot_mode;

		/* Any explicit choice beats the firmware's defaults. */
		reboot_default = 0;
		if (!strncmp(str, "panic_", 6)) {
			mode = (enum reboot_mode *)&panic_reboot_mode;
			str += 6;
		}

		switch (*str) {
		case 'w':
			*mode = REBOOT_WARM;
			break;
		case 'c':
			*mode = REBOOT_COLD;
			break;
		case 'h':
			*mode = REBOOT_HARD;
			break;
		case 's': {
			/* "s" or "smp" with a number: the reboot processor. */
			const char *p = str + 1;

			if (!strncmp(p, "mp", 2))
				p += 2;
			if (isdigit(*p)) {
				int cpu = (int)simple_strtoul(p, nullptr, 10);

				if ((unsigned int)cpu >= num_possible_cpus())
					pr_err("Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
					       cpu, num_possible_cpus());
				else
					reboot_cpu = cpu;
			} else {
				*mode = REBOOT_SOFT;
			}
			break;
		}
		case 'g':
			*mode = REBOOT_GPIO;
			break;
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = (enum reboot_type)*str;
			break;
		case 'f':
			reboot_force = 1;
			break;
		}

		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
__setup("reboot=", reboot_setup);

/* ---- /sys/kernel/reboot and the sysctls ---- */

static const char *const mode_names[] = {"cold", "warm", "hard", "soft", "gpio"};

static ssize_t mode_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	const char *val = reboot_mode >= REBOOT_COLD && reboot_mode <= REBOOT_GPIO ? mode_names[reboot_mode]
										   : "undefined";

	return sysfs_emit(buf, "%s\n", val);
}

static ssize_t mode_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	for (int i = 0; i < (int)ARRAY_SIZE(mode_names); i++) {
		if (!strncmp(buf, mode_names[i], 4)) {
			reboot_mode = (enum reboot_mode)i;
			reboot_default = 0;
			return (ssize_t)count;
		}
	}
	return -EINVAL;
}
static struct kobj_attribute reboot_mode_attr = __ATTR_RW_MODE(mode, 0644);

static const struct {
	enum reboot_type type;
	const char *name;
} type_names[] = {
	{BOOT_TRIPLE, "triple"}, {BOOT_KBD, "kbd"}, {BOOT_BIOS, "bios"},
	{BOOT_ACPI, "acpi"},	 {BOOT_EFI, "efi"}, {BOOT_CF9_FORCE, "pci"},
};

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	for (const auto &t : type_names)
		if (t.type == reboot_type)
			return sysfs_emit(buf, "%s\n", t.name);
	return sysfs_emit(buf, "%s\n", "undefined");
}

static ssize_t type_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	for (const auto &t : type_names) {
		if (!strncmp(buf, t.name, strlen(t.name))) {
			reboot_type = t.type;
			reboot_default = 0;
			return (ssize_t)count;
		}
	}
	return -EINVAL;
}
static struct kobj_attribute reboot_type_attr = __ATTR_RW_MODE(type, 0644);

static ssize_t cpu_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", reboot_cpu);
}

static ssize_t cpu_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	unsigned int cpunum;
	int rc;

	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	rc = kstrtouint(buf, 0, &cpunum);
	if (rc)
		return rc;
	if (cpunum >= num_possible_cpus())
		return -ERANGE;
	reboot_default = 0;
	reboot_cpu = (int)cpunum;
	return (ssize_t)count;
}
static struct kobj_attribute reboot_cpu_attr = __ATTR_RW_MODE(cpu, 0644);

static ssize_t force_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", reboot_force);
}

static ssize_t force_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	bool res;

	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (kstrtobool(buf, &res))
		return -EINVAL;
	reboot_default = 0;
	reboot_force = res;
	return (ssize_t)count;
}
static struct kobj_attribute reboot_force_attr = __ATTR_RW_MODE(force, 0644);

static struct attribute *reboot_attrs[] = {
	&reboot_mode_attr.attr,
	&reboot_force_attr.attr,
	&reboot_type_attr.attr,
	&reboot_cpu_attr.attr,
	nullptr,
};

static const struct attribute_group reboot_attr_group = {
	.attrs = reboot_attrs,
};

static struct ctl_table kern_reboot_table[] = {
	{.procname = "poweroff_cmd", .data = &poweroff_cmd, .maxlen = sizeof(poweroff_cmd), .mode = 0644,
	 .proc_handler = proc_dostring},
	{.procname = "ctrl-alt-del", .data = &C_A_D, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
};

static int __init reboot_ksysfs_init(void)
{
	struct kobject *reboot_kobj = kobject_create_and_add("reboot", kernel_kobj);
	int ret;

	if (!reboot_kobj)
		return -ENOMEM;
	ret = sysfs_create_group(reboot_kobj, &reboot_attr_group);
	if (ret) {
		kobject_put(reboot_kobj);
		return ret;
	}
	register_sysctl("kernel", kern_reboot_table);
	return 0;
}
late_initcall(reboot_ksysfs_init);

} // extern "C"

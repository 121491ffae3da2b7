// The spine of start-up.
//
// start_kernel calls every subsystem's boot-time set-up in a fixed order,
// in phases: the boot processor, the platform and the command line;
// memory; the scheduler and its deferred-work machinery; traps and
// interrupts; time; then processes and files. Later calls rely on what
// earlier ones set up, so the order is the code's. rest_init then starts
// the first user thread (PID 1, running kernel_init), which brings up the
// other processors, runs the initcalls and finally executes the init
// program.
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/pti.h>
#include <arch/hw_irq.h>
#include <arch/setup.h>
#include <arch/time.h>
#include <arch/traps.h>
#include <korvu/buildid.h>
#include <korvu/cgroup.h>
#include <korvu/cpuset.h>
#include <korvu/delayacct.h>
#include <korvu/async.h>
#include <korvu/net_namespace.h>
#include <korvu/binfmts.h>
#include <korvu/console.h>
#include <korvu/cpu.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/extable.h>
#include <korvu/errno.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/initramfs.h>
#include <korvu/pagemap.h>
#include <korvu/gfp.h>
#include <korvu/execmem.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/init_syscalls.h>
#include <korvu/root_dev.h>
#include <korvu/interrupt.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/device.h>
#include <korvu/hrtimer.h>
#include <korvu/kprobes.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/isolation.h>
#include <korvu/irqdesc.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/maple_tree.h>
#include <korvu/memblock.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/nmi.h>
#include <korvu/taskstats.h>
#include <korvu/vmalloc.h>
#include <korvu/moduleparam.h>
#include <korvu/panic.h>
#include <korvu/padata.h>
#include <korvu/percpu.h>
#include <korvu/pid.h>
#include <korvu/sched/signal.h>
#include <korvu/proc_fs.h>
#include <korvu/pidfs.h>
#include <korvu/proc_ns.h>
#include <korvu/profile.h>
#include <korvu/seq_file.h>
#include <korvu/hvk_hooks.h>
#include <korvu/stackdepot.h>
#include <korvu/key.h>
#include <korvu/start_kernel.h>
#include <korvu/sys.h>
#include <korvu/sysctl.h>
#include <korvu/radix-tree.h>
#include <korvu/rmap.h>
#include <korvu/sched/idle.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/tick.h>
#include <korvu/timekeeping.h>
#include <korvu/rcutree.h>
#include <korvu/srcu.h>
#include <korvu/timer.h>
#include <korvu/random.h>
#include <korvu/utsname.h>
#include <korvu/utsname.h>
#include <korvu/workqueue.h>

#include "init_args.h"

extern "C" {

/* Set by the architecture's time_init; called once interrupts are on. */
void (*late_time_init)(void);

static int kernel_init(void *unused);
static DECLARE_COMPLETION(kthreadd_done);

/* Empty hooks on this architecture. */
static void __init smp_setup_processor_id(void) {}
static void __init thread_stack_cache_init(void) {}

static const char *const initcall_level_names[] __initconst = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

static initcall_entry_t *const initcall_levels[] __initconst = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
	__initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

/* ---- the init program ---- */

static int run_init_process(const char *init_filename)
{
	const char *const *p;

	argv_init[0] = init_filename;
	pr_info("Run %s as init process\n", init_filename);
	pr_debug("  with arguments:\n");
	for (p = argv_init; *p; p++)
		pr_debug("    %s\n", *p);
	pr_debug("  with environment:\n");
	for (p = envp_init; *p; p++)
		pr_debug("    %s\n", *p);
	return kernel_execve(init_filename, argv_init, envp_init);
}

static int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);

	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
	return ret;
}

/* ---- initcalls ---- */

static void __init do_initcall_level(int level, char *command_line)
{
	parse_args(initcall_level_names[level], command_line, __start___param,
		   __stop___param - __start___param, level, level, nullptr, ignore_unknown_bootoption);

	trace_initcall_level(initcall_level_names[level]);
	for (initcall_entry_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

static void __init do_initcalls(void)
{
	size_t len = saved_command_line_len + 1;
	char *command_line = (char *)kzalloc(len, GFP_KERNEL);

	if (!command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, len);

	for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++) {
		/* The parser cuts the line up: each level gets a fresh copy. */
		strcpy(command_line, saved_command_line);
		do_initcall_level(level, command_line);
	}
	kfree(command_line);
}

/* The early initcalls run before the other processors start. */
static void __init do_pre_smp_initcalls(void)
{
	trace_initcall_level("early");
	for (initcall_entry_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

static void __init do_basic_setup(void)
{
	driver_init();
	init_irq_proc();
	do_initcalls();
}

/* ---- PID 1 ---- */

static void __init console_on_rootfs(void)
{
	struct file *file = filp_open("/dev/console", O_RDWR, 0);

	if (IS_ERR(file)) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	init_dup(file);
	init_dup(file);
	init_dup(file);
	fput(file);
}

static void __init kernel_init_freeable(void)
{
	/* Allocations may sleep and do I/O from here on. */
	gfp_allowed_mask = __GFP_BITS_MASK;
	cad_pid = get_pid(task_pid(current));

	/* The other processors, with the work queues and early initcalls
	 * they rely on. */
	smp_prepare_cpus(setup_max_cpus);
	workqueue_init();
	init_mm_internals();
	rcu_init_tasks_generic();
	do_pre_smp_initcalls();
	lockup_detector_init();
	smp_init();
	sched_init_smp();
	cpuset_init_smp();
	workqueue_init_topology();
	async_init();
	page_alloc_init_late();
	padata_init();

	/* Drivers and the initcalls, then the root file system. */
	do_basic_setup();
	wait_for_initramfs();
	console_on_rootfs();

	/* Without the initramfs program, the real root file system is
	 * mounted. */
	if (init_eaccess(ramdisk_execute_command) != 0) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	}
}

static void mark_readonly(void)
{
	if (rodata_enabled) {
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
}

static int kernel_init(void *unused)
{
	int ret;

	/* kthreadd must exist before anything asks it for a thread. */
	wait_for_completion(&kthreadd_done);

	kernel_init_freeable();

	/* Every asynchronous start-up call has finished before init memory
	 * goes and user space starts. */
	async_synchronize_full();
	system_state = SYSTEM_FREEING_INITMEM;
	ftrace_free_init_mem();
	free_initmem();
	/* Probes on init text are left inert, their slots given back. */
	kprobe_free_init_mem();
	jump_label_init_ro();
	mark_readonly();
	pti_finalize();

	do_sysctl_args();
	rcu_end_inkernel_boot();
	numa_default_policy();
	system_state = SYSTEM_RUNNING;

	/* The init program. */
	if (ramdisk_execute_command) {
		ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}

	if (execute_command) {
		ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}

	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Korvu Documentation/admin-guide/init.rst for guidance.");
}

static noinline __noreturn void rest_init(void)
{
	int pid;

	rcu_scheduler_starting();

	/* PID 1 first, so that it gets that number. It runs on the boot
	 * processor alone until sched_init_smp: no other is up. */
	pid = user_mode_thread(kernel_init, nullptr, CL_SHARE_FS);
	if (pid != 1)
		panic("The init thread got PID %d", pid);
	numa_default_policy();

	pid = kernel_thread(kthreadd, nullptr, nullptr, CL_SHARE_FS | CL_SHARE_FILES);
	if (pid < 0)
		panic("Cannot start kthreadd: %d", pid);
	kthreadd_task = find_task_by_pid(pid);

	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_done);

	/* The boot task becomes the idle task: let the new threads run. */
	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}

void __init __noreturn start_kernel(void)
{
	char *command_line;
	char *after_dashes;

	/* The boot processor, the platform and the command line. */
	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();
	local_irq_disable();
	early_boot_irqs_disabled = true;
	boot_cpu_init();
	/* The memory core starts from its boot values, some of them static
	 * keys: setup_arch is its first user. */
	jump_label_init();
	mm_set_defaults();
	cgroup_init_early();
	pr_notice("%s", korvu_banner);
	init_vmkorvu_build_id();
	setup_arch(&command_line);
	setup_boot_config();
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	boot_cpu_hotplug_init();

	pr_notice("Kernel command line: %s\n", saved_command_line);
	/* The early security modules judge the early parameters too. */
	early_security_init();
	parse_early_param();
	after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
				  __stop___param - __start___param, -1, -1, nullptr, unknown_bootoption);
	print_unknown_bootoptions();
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
	random_init_early(command_line);
	setup_log_buf(0);

	/* Memory: the early caches, the exception table and trap gates the
	 * allocators' faults need, then the page, slab and vmalloc
	 * allocators. */
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	/* From boot memory, while it is still there. */
	stack_depot_early_init();
	mm_core_init();
	pti_init();
	vmalloc_init();
	execmem_init();

	/* The scheduler, and the trees, work queues and RCU built on it. */
	sched_init();
	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();
	radix_tree_init();
	maple_tree_init();
	housekeeping_init();
	workqueue_init_early();
	rcu_init();
	ftrace_init();
	early_trace_init();
	trace_init();
	delayacct_init();
	taskstats_init_early();
	if (initcall_debug && initcall_debug_enable())
		pr_warn("Failed to register initcall tracepoints\n");

	/* Traps and interrupts. */
	early_irq_init();
	init_IRQ();

	/* Time: ticks, timers and the clocks, then interrupts on. */
	tick_init();
	rcu_init_nohz();
	init_timers();
	srcu_init();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	random_init();
	profile_init();
	call_function_init();
	WARN(!irqs_disabled(), "Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	local_irq_enable();

	/* What needs interrupts: the late slab set-up, the console, the
	 * per-CPU page sets and the late clocks and delay loop. */
	kmem_cache_init_late();
	console_init();
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);
	if (initrd_start && (__pa(initrd_start) >> PAGE_SHIFT) < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
			__pa(initrd_start) >> PAGE_SHIFT, min_low_pfn);
		initrd_start = 0;
	}
	setup_per_cpu_pageset();
	numa_policy_init();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();
	arch_cpu_finalize_init();

	/* Processes and files. poking_init needs the address-space cache
	 * that proc_caches_init makes. */
	pid_idr_init();
	anon_vma_init();
	thread_stack_cache_init();
	cred_init();
	fork_init();
	proc_caches_init();
	security_init();
	key_init();
	uts_ns_init();
	poking_init();
	vfs_caches_init();
	pagecache_init();
	signals_init();
	seq_file_init();
	net_ns_init();
	proc_root_init();
	nsfs_init();
	pidfs_init();
	cpuset_init();
	cgroup_init();

	rest_init();
}

} // extern "C"

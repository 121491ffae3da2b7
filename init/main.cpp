// The spine of start-up.
//
// start_kernel calls every subsystem's boot-time set-up in a fixed order:
// later steps rely on what earlier ones set up. rest_init then starts the
// first user thread (PID 1, running kernel_init), which runs the initcalls
// and finally executes the init program.
//
// Each step is numbered. A step whose service does not exist yet is a
// comment naming the call that belongs there; the call takes its place
// when the service arrives.
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/pti.h>
#include <arch/hw_irq.h>
#include <arch/setup.h>
#include <arch/time.h>
#include <arch/traps.h>
#include <korvu/async.h>
#include <korvu/binfmts.h>
#include <korvu/console.h>
#include <korvu/cpu.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/extable.h>
#include <korvu/errno.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/init_syscalls.h>
#include <korvu/root_dev.h>
#include <korvu/interrupt.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/device.h>
#include <korvu/hrtimer.h>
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
#include <korvu/moduleparam.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/pid.h>
#include <korvu/sched/signal.h>
#include <korvu/proc_fs.h>
#include <korvu/pidfs.h>
#include <korvu/proc_ns.h>
#include <korvu/seq_file.h>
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

void wait_for_initramfs(void);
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
	/* cpuset_init_smp(); */
	driver_init();
	init_irq_proc();
	do_initcalls();
}

/* ---- PID 1 ---- */

void __init console_on_rootfs(void)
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
	/* 1 */
	gfp_allowed_mask = __GFP_BITS_MASK;
	/* 2: PID 1's memory nodes */
	cad_pid = get_pid(task_pid(current));
	/* 4 */
	smp_prepare_cpus(setup_max_cpus);
	/* 5 */
	workqueue_init();
	init_mm_internals();
	rcu_init_tasks_generic();

	/* 6 */
	do_pre_smp_initcalls();

	/* 7 */
	lockup_detector_init();
	/* 8 */
	smp_init();
	sched_init_smp();
	/* 9 */
	workqueue_init_topology();
	async_init();
	/* padata_init() */
	page_alloc_init_late();

	/* 10 */
	do_basic_setup();

	/* 11-12 */
	wait_for_initramfs();
	console_on_rootfs();

	/* 13: without the initramfs program, the real root file system is
	 *     mounted */
	if (init_eaccess(ramdisk_execute_command) != 0) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	}

	/* 14: integrity_load_keys() */
}

static void mark_readonly(void)
{
	if (rodata_enabled) {
		/* flush_module_init_free_work(); jump_label_init_ro() join
		 * with their services; the W^X check with the page-table dump */
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
}

static int kernel_init(void *unused)
{
	int ret;

	/* 1: kthreadd must exist before anything asks it for a thread */
	wait_for_completion(&kthreadd_done);

	/* 2 */
	kernel_init_freeable();

	/* 3: every asynchronous start-up call has finished before init memory
	 *    goes and user space starts */
	async_synchronize_full();

	/* 4: kprobe_free_init_mem(); ftrace_free_init_mem() join with their
	 *    tracers */
	system_state = SYSTEM_FREEING_INITMEM;
	free_initmem();

	/* 5 */
	mark_readonly();

	/* 6 */
	pti_finalize();

	/* 7 */
	do_sysctl_args();
	rcu_end_inkernel_boot();
	numa_default_policy();
	system_state = SYSTEM_RUNNING;

	/* 8: the init program */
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

	/* 1 */
	rcu_scheduler_starting();

	/* 2: PID 1 first, so that it gets that number */
	pid = user_mode_thread(kernel_init, nullptr, CL_SHARE_FS);
	/* 3: pinned to the boot processor until sched_init_smp; there is no
	 *    other processor yet */
	if (pid != 1)
		panic("The init thread got PID %d", pid);

	/* 4 */
	numa_default_policy();

	/* 5 */
	pid = kernel_thread(kthreadd, nullptr, nullptr, CL_SHARE_FS | CL_SHARE_FILES);
	if (pid < 0)
		panic("Cannot start kthreadd: %d", pid);
	kthreadd_task = find_task_by_pid(pid);

	/* 6 */
	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_done);

	/* 7: the boot task becomes the idle task: let the new threads run */
	schedule_preempt_disabled();

	/* 8 */
	cpu_startup_entry(CPUHP_ONLINE);
}

void __init __noreturn start_kernel(void)
{
	char *command_line;
	char *after_dashes;

	/* 1 */
	set_task_stack_end_magic(&init_task);
	/* 2 */
	smp_setup_processor_id();
	/* 3: init_vmkorvu_build_id() */
	/* 4: cgroup_init_early() */

	/* 5 */
	local_irq_disable();
	early_boot_irqs_disabled = true;

	/* 6 */
	boot_cpu_init();
	/* The memory core starts from its boot values: setup_arch is its
	 * first user. */
	mm_set_defaults();

	/* 7-8 */
	pr_notice("%s", korvu_banner);
	setup_arch(&command_line);

	/* 9: jump_label_init(); static_call_init(); early_security_init() */

	/* 10-11 */
	setup_boot_config();
	setup_command_line(command_line);

	/* 12 */
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	/* 13: a processor's node is read from the platform's own map
	 *     (cpu_to_node): there is no per-CPU copy to fill */
	/* 14 */
	boot_cpu_hotplug_init();

	/* 15-19: the command line */
	pr_notice("Kernel command line: %s\n", saved_command_line);
	parse_early_param();
	after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
				  __stop___param - __start___param, -1, -1, nullptr, unknown_bootoption);
	print_unknown_bootoptions();
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);

	/* 20 */
	random_init_early(command_line);

	/* 21 */
	setup_log_buf(0);

	/* 22 */
	vfs_caches_init_early();
	/* 23 */
	sort_main_extable();
	/* 24 */
	trap_init();
	/* 25 */
	mm_core_init();
	/* 26: poking_init() runs once the address-space cache exists (after
	 *     proc_caches_init below) */
	/* 27: ftrace_init(); early_trace_init() */
	/* 28 */
	sched_init();

	/* 29 */
	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();

	/* 30 */
	radix_tree_init();
	maple_tree_init();
	/* 31 */
	housekeeping_init();
	/* 32 */
	workqueue_init_early();
	/* 33 */
	rcu_init();
	/* 34: trace_init() */

	/* 35 */
	if (initcall_debug && initcall_debug_enable())
		pr_warn("Failed to register initcall tracepoints\n");

	/* 36 */
	early_irq_init();
	init_IRQ();
	/* 37 */
	tick_init();
	rcu_init_nohz();
	init_timers();
	srcu_init();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	/* 38: zezore_init() */
	random_init();
	/* 39: the stack-protector canary from get_random_u64() */
	/* 40: perf_event_init(); profile_init() */
	call_function_init();

	/* 41 */
	WARN(!irqs_disabled(), "Interrupts were enabled early\n");

	/* 42 */
	early_boot_irqs_disabled = false;
	local_irq_enable();

	/* 43 */
	kmem_cache_init_late();

	/* 44 */
	console_init();

	/* 45 */
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	/* 46 */
	if (initrd_start && (__pa(initrd_start) >> PAGE_SHIFT) < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
			__pa(initrd_start) >> PAGE_SHIFT, min_low_pfn);
		initrd_start = 0;
	}

	/* 47 */
	setup_per_cpu_pageset();
	numa_policy_init();
	/* acpi_early_init() */

	/* 48 */
	if (late_time_init)
		late_time_init();

	/* 49 */
	sched_clock_init();
	/* 50 */
	calibrate_delay();
	/* 51 */
	arch_cpu_finalize_init();
	/* 52 */
	pid_idr_init();
	anon_vma_init();
	/* 53: efi_enter_virtual_mode() with EFI runtime services */

	/* 54 */
	thread_stack_cache_init();

	/* 55 */
	cred_init();
	fork_init();
	proc_caches_init();
	uts_ns_init();
	poking_init();
	/* 56: key_init(); security_init() */
	/* 57: net_ns_init() */
	/* 58 */
	vfs_caches_init();
	pagecache_init();
	signals_init();
	seq_file_init();
	proc_root_init();
	nsfs_init();
	pidfs_init();
	/* 59: cpuset_init(); cgroup_init() */
	/* 60: taskstats_init_early(); delayacct_init() */
	/* 61: acpi_subsystem_init(); arch_post_acpi_subsys_init() */

	/* 62 */
	rest_init();
}

} // extern "C"

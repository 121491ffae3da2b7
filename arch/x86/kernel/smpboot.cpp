// Starting the application processors and taking processors out of
// service: the x86 side of the hot-plug walks.
//
// Bring-up, per processor: the control processor gives it its idle task,
// points the start-up trampoline at start_secondary and wakes it with INIT
// and two STARTUP messages (or the APIC driver's own method). The woken
// processor reports alive and waits to be released, then sets itself up,
// links itself into the relation masks, marks itself online and enters
// its idle loop. With parallel bring-up every processor finds its number
// from its APIC ID, so several may run the early steps at once.
//
// Offline: the dying processor unlinks its masks, leaves the online set,
// hands its interrupts away and parks in MWAIT, the idle driver or HLT
// until it is started again.
//
// Locking: the warm-reset vector and its count change under rtc_lock; the
// online bit and the vector state change together under the vector lock;
// everything else runs under the hot-plug core's locks.
#define pr_fmt(fmt) "smpboot: " fmt

#include "smpboot_masks.h"

#include <arch/apic.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/cpuid.h>
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/hw_irq.h>
#include <arch/io_apic.h>
#include <arch/irq.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/realmode.h>
#include <arch/alternative.h>
#include <arch/microcode.h>
#include <arch/mtrr.h>
#include <arch/paravirt.h>
#include <arch/setup.h>
#include <arch/sev.h>
#include <arch/smp.h>
#include <arch/speculation_ctrl.h>
#include <korvu/cpuidle.h>
#include <korvu/tboot.h>
#include <arch/special_insns.h>
#include <arch/topology.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mc146818rtc.h>
#include <korvu/nodemask.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/sched/idle.h>
#include <korvu/sched/topology.h>
#include <korvu/smp.h>
#include <korvu/topology.h>

#include "../mm/numa_internal.h"
#include <korvu/sched/hotplug.h>

/* The hand-over word's flag: find the number from the APIC ID. */
#define STARTUP_READ_APICID 0x80000000U
#define STARTUP_FLAGS_MASK 0xFF000000U

/* mwait_cpu_dead words. */
#define CPUDEAD_MWAIT_WAIT 0xDEADBEEF
#define CPUDEAD_MWAIT_KEXEC_HLT 0x4A17DEAD

/* The warm-reset path of the PC: CMOS shutdown status and the BIOS data
 * area's restart vector. */
#define CMOS_SHUTDOWN_STATUS 0x0F
#define SHUTDOWN_WARM_RESET 0x0A
#define WARM_RESET_VECTOR_OFFSET 0x467
#define WARM_RESET_VECTOR_SEGMENT 0x469

extern "C" {


bool x86_has_numa_in_package;
int __max_smt_threads = 1;
unsigned int init_udelay = UINT_MAX;
/* Guarded by rtc_lock. */
int smpboot_warm_reset_vector_count;

struct mwait_cpu_dead {
	unsigned int control;
	unsigned int status;
};
static DEFINE_PER_CPU_ALIGNED(struct mwait_cpu_dead, mwait_cpu_dead);

} // extern "C"

/* The relation masks of the running system, for the shared rules. */
namespace {
struct PerCpuMasks {
	bool has_smt;
	bool has_mp;
	bool topoext;
	bool snc;
	unsigned int amd_nodes_per_pkg;
	bool &numa_in_package;
	int &max_smt_threads;

	struct cpuinfo_x86 *info(unsigned int cpu) { return &per_cpu(cpu_info, cpu); }
	struct cpumask *setup_mask() { return cpu_sibling_setup_mask; }
	int node(unsigned int cpu) { return cpu_to_node((int)cpu); }

	struct cpumask *mask(unsigned int cpu, enum sibling_level level)
	{
		switch (level) {
		case SIBLING_SMT:
			return per_cpu(cpu_sibling_map, cpu);
		case SIBLING_CORE:
			return per_cpu(cpu_core_map, cpu);
		case SIBLING_DIE:
			return per_cpu(cpu_die_map, cpu);
		case SIBLING_LLC:
			return per_cpu(cpu_llc_shared_map, cpu);
		default:
			return per_cpu(cpu_l2c_shared_map, cpu);
		}
	}

	void warn_node(unsigned int c, const char *name, unsigned int o)
	{
		WARN_ONCE(1,
			  "sched: CPU #%d's %s-sibling CPU #%d is not on the same node! [node: %d != %d]. "
			  "Ignoring dependency.\n",
			  c, name, o, node(c), node(o));
	}
};

/* Intel server parts before sub-NUMA clustering, then every other Intel
 * part: the first match decides. */
struct cod_match {
	u32 family;
	int model; /* -1: any */
	bool snc;
};
constexpr cod_match intel_cod_cpu[] = {
	{6, 0x3F, false},
	{6, 0x4F, false},
	{0, -1, true},
};

bool boot_cpu_snc(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return false;
	for (const cod_match &m : intel_cod_cpu) {
		if (m.model < 0 || (boot_cpu_data.x86 == m.family && boot_cpu_data.x86_model == m.model))
			return m.snc;
	}
	return false;
}

PerCpuMasks running_masks(void)
{
	bool has_smt = __max_threads_per_core > 1;

	return PerCpuMasks{
		.has_smt = has_smt,
		.has_mp = has_smt || __num_cores_per_package > 1,
		.topoext = boot_cpu_has(X86_FEATURE_TOPOEXT),
		.snc = boot_cpu_snc(),
		.amd_nodes_per_pkg = __amd_nodes_per_pkg,
		.numa_in_package = x86_has_numa_in_package,
		.max_smt_threads = __max_smt_threads,
	};
}
} // namespace

extern "C" {

void set_cpu_sibling_map(int cpu)
{
	PerCpuMasks v = running_masks();

	smpboot::set_cpu_sibling_map(v, (unsigned int)cpu);
}

static void remove_siblinginfo(int cpu)
{
	PerCpuMasks v = running_masks();

	smpboot::remove_siblinginfo(v, (unsigned int)cpu, cpu_online_mask);
}

/* Scheduler topology: flags of each level. */
int x86_smt_flags(void) { return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC; }

int x86_cluster_flags(void)
{
	return SD_CLUSTER | SD_SHARE_LLC | (sysctl_sched_itmt_enabled ? SD_ASYM_PACKING : 0);
}

int x86_core_flags(void) { return SD_SHARE_LLC | (sysctl_sched_itmt_enabled ? SD_ASYM_PACKING : 0); }

int x86_sched_itmt_flags(void) { return sysctl_sched_itmt_enabled ? SD_ASYM_PACKING : 0; }

/* Filled once all processors are up; the first empty entry ends it. */
static struct sched_domain_topology_level x86_topology[6];

static void __init build_sched_topology(void)
{
	int i = 0;

	x86_topology[i++] = SDTL_INIT(cpu_smt_mask, x86_smt_flags, SMT);
	x86_topology[i++] = SDTL_INIT(cpu_clustergroup_mask, x86_cluster_flags, CLS);
	x86_topology[i++] = SDTL_INIT(cpu_coregroup_mask, x86_core_flags, MC);
	/* A package split over nodes leaves its level to the NUMA levels. */
	if (!x86_has_numa_in_package)
		x86_topology[i++] = SDTL_INIT(cpu_cpu_mask, x86_sched_itmt_flags, PKG);
	set_sched_topology(x86_topology);
}

int arch_update_cpu_topology(void)
{
	int retval = x86_topology_update;

	x86_topology_update = false;
	return retval;
}

void smp_store_cpu_info(int id)
{
	struct cpuinfo_x86 *c = &per_cpu(cpu_info, id);

	/* A processor started again keeps what it learnt the first time. */
	if (!c->initialized)
		*c = boot_cpu_data;
	c->cpu_index = (u16)id;
	identify_secondary_cpu(c);
	c->initialized = true;
}

} // extern "C"

/* ---- the woken processor ---- */

static __noreturn void start_secondary(void *unused)
{
	unsigned int cpu = smp_processor_id();

	cr4_init();
	cpu_init_exception_handling(false);
	load_ucode_ap();

	/* Report alive and wait for the control processor's release. */
	cpuhp_ap_sync_alive();

	cpu_init();
	/* The idle task borrows the kernel's address space. */
	mmgrab_lazy_tlb(&init_mm);
	current->active_mm = &init_mm;
	fpu__init_cpu();
	rcutree_report_cpu_starting(cpu);
	x86_cpuinit.early_percpu_clock_init();

	this_cpu_write(mwait_cpu_dead.status, 0);
	this_cpu_write(mwait_cpu_dead.control, 0);
	apic_ap_setup();
	smp_store_cpu_info((int)cpu);
	set_cpu_sibling_map((int)cpu);
	ap_init_aperfmperf();
	pr_debug("Stack at about %p\n", &cpu);
	wmb();
	notify_cpu_starting(cpu);

	check_tsc_sync_target();
	calibrate_delay();
	per_cpu(cpu_info, cpu).loops_per_jiffy = loops_per_jiffy;
	speculative_store_bypass_ht_init();

	/* Vector allocation never sees a half-online processor. */
	lock_vector_lock();
	set_cpu_online(cpu, true);
	lapic_online();
	unlock_vector_lock();

	x86_platform.nmi_init();
	local_irq_enable();
	x86_cpuinit.setup_percpu_clockev();
	wmb();
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
	__builtin_unreachable();
}

/* ---- waking one processor ---- */

static void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	if (!smpboot_warm_reset_vector_count++) {
		pr_debug("Setting warm reset code and vector.\n");
		CMOS_WRITE(SHUTDOWN_WARM_RESET, CMOS_SHUTDOWN_STATUS);
		*((volatile unsigned short *)__va(WARM_RESET_VECTOR_SEGMENT)) = (u16)(start_eip >> 4);
		*((volatile unsigned short *)__va(WARM_RESET_VECTOR_OFFSET)) = (u16)(start_eip & 0xf);
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
}

/* The last user puts the normal shutdown status back. */
static void smpboot_restore_warm_reset_vector(void)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	if (!--smpboot_warm_reset_vector_count) {
		CMOS_WRITE(0, CMOS_SHUTDOWN_STATUS);
		*((volatile u32 *)__va(WARM_RESET_VECTOR_OFFSET)) = 0;
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
}

/* Reads the error status; a register with more than three LVT entries
 * latches its errors on a write first. */
static u32 apic_read_esr(unsigned int maxlvt)
{
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	return apic_read(APIC_ESR);
}

extern "C" int wakeup_secondary_cpu_via_init(u32 phys_apicid, unsigned long start_eip)
{
	unsigned long send_status = 0, accept_status = 0;
	unsigned int maxlvt;
	int num_starts = 2;

	preempt_disable();
	maxlvt = lapic_get_maxlvt();
	apic_read_esr(maxlvt);

	apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, phys_apicid);
	safe_apic_wait_icr_idle();
	udelay(init_udelay);
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, phys_apicid);
	safe_apic_wait_icr_idle();
	mb();

	pr_debug("#startup loops: %d\n", num_starts);
	for (int j = 1; j <= num_starts; j++) {
		pr_debug("Sending STARTUP #%d\n", j);
		apic_read_esr(maxlvt);
		pr_debug("After apic_write\n");
		/* The vector of a STARTUP message is the trampoline's page. */
		apic_icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), phys_apicid);
		udelay(init_udelay == 0 ? 10 : 300);
		pr_debug("Startup point 1\n");
		pr_debug("Waiting for send to finish...\n");
		send_status = safe_apic_wait_icr_idle();
		udelay(init_udelay == 0 ? 10 : 200);
		accept_status = apic_read_esr(maxlvt) & 0xEF;
		if (send_status || accept_status)
			break;
	}
	pr_debug("After Startup\n");
	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%lx)\n", accept_status);

	preempt_enable();
	return (int)(send_status | accept_status);
}

/* The compact list of processors started at boot, one node per line;
 * after boot each start has its own line. */
static unsigned int num_digits(unsigned int x)
{
	unsigned int d = 1;

	while (x >= 10) {
		x /= 10;
		d++;
	}
	return d;
}

static void announce_cpu(int cpu, u32 apicid)
{
	static int width, node_width, first = 1;
	static int current_node = NUMA_NO_NODE;
	int node = early_cpu_to_node(cpu);

	if (!width)
		width = (int)num_digits(num_possible_cpus()) + 1;
	if (!node_width)
		node_width = (int)num_digits(num_possible_nodes()) + 1;

	if (system_state < SYSTEM_RUNNING) {
		if (first)
			pr_info("x86: Booting SMP configuration:\n");
		if (node != current_node) {
			if (current_node > NUMA_NO_NODE)
				pr_cont("\n");
			current_node = node;
			printk(KERN_INFO ".... node %*s#%d, CPUs:  ", node_width - (int)num_digits((unsigned int)node),
			       " ", node);
		}
		/* The boot processor's column. */
		if (first)
			pr_cont("%*s", width + 1, " ");
		first = 0;
		pr_cont("%*s#%d", width - (int)num_digits((unsigned int)cpu), " ", cpu);
	} else {
		pr_info("Booting Node %d Processor %d APIC 0x%x\n", node, cpu, apicid);
	}
}

/* The processor's task, canary and interrupt stack: what it needs before
 * its first instruction of kernel code. */
extern "C" int common_cpu_up(unsigned int cpu, struct task_struct *idle)
{
	alternatives_enable_smp();
	per_cpu(pcpu_hot.current_task, cpu) = idle;
	per_cpu(pcpu_hot.top_of_stack, cpu) = task_stack_top(idle);
	return irq_init_percpu_irqstack(cpu);
}

static int do_boot_cpu(u32 apicid, unsigned int cpu, struct task_struct *idle)
{
	unsigned long start_ip = real_mode_header->trampoline_start;
	int ret;

	if (apic->wakeup_secondary_cpu_64)
		start_ip = real_mode_header->trampoline_start64;
	initial_code = (void *)start_secondary;
	/* The entry code starts on this stack pointer. */
	idle->thread.sp = task_stack_top(idle) - sizeof(struct pt_regs);
	if (!(smpboot_control & STARTUP_FLAGS_MASK))
		smpboot_control = cpu;

	announce_cpu((int)cpu, apicid);

	if (x86_platform.legacy.warm_reset) {
		smpboot_setup_warm_reset_vector(start_ip);
		/* Clear the errors of earlier sends. */
		apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}

	smp_mb();
	if (apic->wakeup_secondary_cpu_64)
		ret = apic_wakeup_secondary_cpu_64(apicid, start_ip);
	else if (apic->wakeup_secondary_cpu)
		ret = apic_wakeup_secondary_cpu(apicid, start_ip);
	else
		ret = wakeup_secondary_cpu_via_init(apicid, start_ip);

	if (ret) {
		if (smp_ops.kick_ap_alive == native_kick_ap && x86_platform.legacy.warm_reset)
			smpboot_restore_warm_reset_vector();
		pr_err("do_boot_cpu failed(%d) to wakeup CPU#%u\n", ret, cpu);
	}
	return ret;
}

extern "C" {

int native_kick_ap(unsigned int cpu, struct task_struct *tidle)
{
	u32 apicid = apic->cpu_present_to_apicid((int)cpu);
	int err;

	pr_debug("++++++++++++++++++++=_---CPU UP  %u\n", cpu);

	if (apicid == BAD_APICID || apicid > apic->max_apic_id) {
		pr_err("CPU %u has invalid APIC ID %x. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}
	if (!test_bit(apicid, phys_cpu_present_map)) {
		pr_err("CPU %u APIC ID %x is not present. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}

	mtrr_save_state();
	/* No FPU state is live on the processor. */
	per_cpu(fpu_fpregs_owner_ctx, cpu) = nullptr;

	err = common_cpu_up(cpu, tidle);
	if (err)
		return err;
	return do_boot_cpu(apicid, cpu, tidle);
}

int arch_cpuhp_kick_ap_alive(unsigned int cpu, struct task_struct *tidle)
{
	return smp_ops.kick_ap_alive(cpu, tidle);
}

void arch_cpuhp_sync_state_poll(void)
{
	if (smp_ops.poll_sync_state)
		smp_ops.poll_sync_state();
}

void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu)
{
	if (smp_ops.kick_ap_alive == native_kick_ap && x86_platform.legacy.warm_reset)
		smpboot_restore_warm_reset_vector();
}

void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu)
{
	if (smp_ops.cleanup_dead_cpu)
		smp_ops.cleanup_dead_cpu(cpu);
	if (system_state == SYSTEM_RUNNING)
		pr_info("CPU %u is now offline\n", cpu);
}

bool __init arch_cpuhp_init_parallel_bringup(void)
{
	if (!x86_cpuinit.parallel_bringup) {
		pr_info("Parallel CPU startup disabled by the platform\n");
		return false;
	}
	smpboot_control = STARTUP_READ_APICID;
	pr_debug("Parallel CPU startup enabled: 0x%08x\n", smpboot_control);
	return true;
}

void arch_thaw_secondary_cpus_begin(void) { set_cache_aps_delayed_init(true); }
void arch_thaw_secondary_cpus_end(void) { cache_aps_init(); }

/* ---- start-up ---- */

void native_smp_prepare_boot_cpu(void) { native_pv_lock_init(); }

static void __init disable_smp(void)
{
	pr_info("SMP disabled\n");
	disable_ioapic_support();
	topology_reset_possible_cpus_up();
	cpumask_set_cpu(0, per_cpu(cpu_sibling_map, 0));
	cpumask_set_cpu(0, per_cpu(cpu_core_map, 0));
	cpumask_set_cpu(0, per_cpu(cpu_die_map, 0));
}

/* Old processors need ten milliseconds between INIT and STARTUP. */
static void __init smp_quirk_init_udelay(void)
{
	if (init_udelay != UINT_MAX)
		return;
	if ((boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86_vfm > VFM_MAKE(X86_VENDOR_INTEL, 6, 0)) ||
	    (boot_cpu_data.x86_vendor == X86_VENDOR_HYGON && boot_cpu_data.x86 >= 0x18) ||
	    (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xF)) {
		init_udelay = 0;
		return;
	}
	init_udelay = 10000;
}

void __init smp_prepare_cpus_common(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		if (cpu)
			per_cpu(cpu_info, cpu).cpu_index = (u16)nr_cpu_ids;
	}
	for_each_possible_cpu(cpu) {
		int node = cpu_to_node((int)cpu);

		zalloc_cpumask_var_node(&per_cpu(cpu_sibling_map, cpu), GFP_KERNEL, node);
		zalloc_cpumask_var_node(&per_cpu(cpu_core_map, cpu), GFP_KERNEL, node);
		zalloc_cpumask_var_node(&per_cpu(cpu_die_map, cpu), GFP_KERNEL, node);
		zalloc_cpumask_var_node(&per_cpu(cpu_llc_shared_map, cpu), GFP_KERNEL, node);
		zalloc_cpumask_var_node(&per_cpu(cpu_l2c_shared_map, cpu), GFP_KERNEL, node);
	}
	set_cpu_sibling_map(0);
}

void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
	smp_prepare_cpus_common();

	switch (apic_intr_mode) {
	case APIC_PIC:
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		disable_smp();
		return;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		disable_smp();
		/* The boot processor still gets its clock-event device. */
		x86_init.timers.setup_percpu_clockev();
		return;
	default:
		break;
	}
	x86_init.timers.setup_percpu_clockev();
	pr_info("CPU0: ");
	print_cpu_info(&per_cpu(cpu_info, 0));

	smp_quirk_init_udelay();
	speculative_store_bypass_ht_init();
	snp_set_wakeup_secondary_cpu();
}

static void impress_friends(void)
{
	unsigned long bogosum = 0;
	unsigned int cpu;

	pr_debug("Before bogomips\n");
	for_each_online_cpu(cpu)
		bogosum += per_cpu(cpu_info, cpu).loops_per_jiffy;
	pr_info("Total of %d processors activated (%lu.%02lu BogoMIPS)\n", num_online_cpus(),
		bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
	pr_debug("Before bogocount - setting activated=1\n");
}

void __init native_smp_cpus_done(unsigned int max_cpus)
{
	pr_debug("Boot done\n");
	build_sched_topology();
	impress_friends();
	cache_aps_init();
}

/* ---- taking a processor out ---- */

/* Processor 0 keeps the platform's timers and stays on line. */
bool arch_cpu_is_hotpluggable(int cpu) { return cpu > 0; }

void cpu_disable_common(void)
{
	int cpu = smp_processor_id();

	remove_siblinginfo(cpu);
	lock_vector_lock();
	set_cpu_online((unsigned int)cpu, false);
	numa_remove_cpu((unsigned int)cpu);
	unlock_vector_lock();
	fixup_irqs();
	lapic_offline();
}

int native_cpu_disable(void)
{
	int ret = lapic_can_unplug_cpu();

	if (ret)
		return ret;
	cpu_disable_common();
	apic_soft_disable();
	return 0;
}

void play_dead_common(void)
{
	idle_task_exit();
	cpuhp_ap_report_dead();
	local_irq_disable();
}

} // extern "C"

/* The deepest MWAIT state CPUID leaf 5 names, as an MWAIT hint; all ones
 * when no sub-state above C0 exists. */
static u32 mwait_play_dead_hint(void)
{
	unsigned int eax, ebx, ecx, edx;
	unsigned int highest_cstate = 0, highest_subcstate = 0;

	cpuid(5, &eax, &ebx, &ecx, &edx);
	if (!(ecx & 1))
		return 0;
	edx >>= 4;
	for (unsigned int i = 0; i < 7 && edx; i++, edx >>= 4) {
		if (edx & 0xf) {
			highest_cstate = i;
			highest_subcstate = edx & 0xf;
		}
	}
	return (highest_cstate << 4) | (highest_subcstate - 1);
}

static void hlt_forever(void)
{
	for (;;)
		halt();
}

/* Parks in MWAIT on the processor's own dead words; returns only when the
 * processor cannot. */
static void mwait_play_dead(void)
{
	struct mwait_cpu_dead *md = this_cpu_ptr(&mwait_cpu_dead);
	u32 hint;

	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON)
		return;
	if (!this_cpu_has(X86_FEATURE_MONITOR) || !this_cpu_has(X86_FEATURE_CLFLUSH))
		return;
	if (boot_cpu_data.cpuid_level < 5)
		return;

	hint = mwait_play_dead_hint();
	WRITE_ONCE(md->control, CPUDEAD_MWAIT_WAIT);
	WRITE_ONCE(md->status, CPUDEAD_MWAIT_WAIT);
	wbinvd();

	for (;;) {
		/* The monitored line must not be in the cache a write-back
		 * might leave dirty. */
		mb();
		clflush(md);
		mb();
		asm volatile("monitor" ::"a"(md), "c"(0), "d"(0));
		mb();
		asm volatile("mwait" ::"a"(hint), "c"(0));

		if (READ_ONCE(md->control) == CPUDEAD_MWAIT_KEXEC_HLT) {
			WRITE_ONCE(md->status, CPUDEAD_MWAIT_KEXEC_HLT);
			hlt_forever();
		}
	}
}

extern "C" {

void hlt_play_dead(void)
{
	if (boot_cpu_data.x86 >= 4)
		wbinvd();
	hlt_forever();
}

void native_play_dead(void)
{
	play_dead_common();
	tboot_shutdown(TB_SHUTDOWN_WFS);
	mwait_play_dead();
	if (cpuidle_play_dead())
		hlt_play_dead();
}

void arch_cpu_idle_dead(void)
{
	smp_ops.play_dead();
	for (;;)
		halt();
}

/* Before kexec replaces the memory parked processors watch: move them
 * from MWAIT to HLT. */
void smp_kick_mwait_play_dead(void)
{
	unsigned int cpu;

	for_each_cpu_andnot(cpu, cpu_present_mask, cpu_online_mask) {
		struct mwait_cpu_dead *md = per_cpu_ptr(&mwait_cpu_dead, cpu);
		int i;

		if (READ_ONCE(md->status) != CPUDEAD_MWAIT_WAIT)
			continue;
		for (i = 0; READ_ONCE(md->status) != CPUDEAD_MWAIT_KEXEC_HLT && i < 1000; i++) {
			WRITE_ONCE(md->control, CPUDEAD_MWAIT_KEXEC_HLT);
			udelay(5);
		}
		if (READ_ONCE(md->status) != CPUDEAD_MWAIT_KEXEC_HLT)
			pr_err_once("CPU%u is stuck in mwait_play_dead()\n", cpu);
	}
}

} // extern "C"

static int __init cpu_init_udelay(char *str)
{
	get_option(&str, (int *)&init_udelay);
	return 0;
}
early_param("cpu_init_udelay", cpu_init_udelay);

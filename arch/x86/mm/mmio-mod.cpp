// The MMIO tracer's mapping side: while it is on, every new I/O mapping is
// recorded and covered by a fault probe whose handlers turn each access
// into a record. Only the first CPU stays online so that no access slips
// past while another CPU has a probed page present for its single step.
#undef MODULE_PARAM_PREFIX
// Prefixes the names of the three parameters below, so that one is given as
// mmiotrace.filter_offset=..., for example.
#define MODULE_PARAM_PREFIX "mmiotrace."

#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/mmiotrace.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/export.h>
#include <arch/pgtable.h>
#include <arch/set_memory.h>
#include <arch/ptrace.h>

namespace {

// What pre leaves for post on the same CPU about the access being stepped. active_traces is 0
// between accesses and 1 from pre to post; both handlers stop the kernel on another value.
struct trap_reason {
	unsigned long addr;
	unsigned long ip;
	enum reason_type type;
	int active_traces;
};

// One traced mapping. The probe is embedded, so the entry must outlive its registration;
// probe.private_ points back to the entry so that pre can find it.
struct remap_trace {
	struct list_head list;
	struct kmmio_probe probe;
	resource_size_t phys;
	unsigned long id;
};

} // namespace

static DEFINE_PER_CPU(struct trap_reason, pf_reason);
// The record under construction: pre fills it, post completes and emits it, and the next access on
// this CPU overwrites it.
static DEFINE_PER_CPU(struct mmiotrace_rw, cpu_trace);

static DEFINE_MUTEX(mmiotrace_mutex);
// Guards trace_list and changes of mmiotrace_enabled. A test of the flag made without it is only a
// quick way out and is repeated under the lock before the list is touched.
static DEFINE_SPINLOCK(trace_lock);
static atomic_t mmiotrace_enabled;
static LIST_HEAD(trace_list);
// Never reset, so ids run on across disabling and enabling. The first mapping gets 1, and an id is
// skipped when tracing goes off before its entry is listed.
static atomic_t next_id;
static cpumask_var_t downed_cpus;

// Zero traces every mapping. Otherwise the start of the mapping must match exactly: with
// 0xfe001000, a mapping that starts at 0xfe000000 is left out even if it covers that address.
static unsigned long filter_offset;
// Mappings are still recorded but get no probe, so no accesses are. Permission 0 keeps the
// parameter out of sysfs, so registering and unregistering see the same setting.
static bool nommiotrace;
static bool trace_pc;

module_param(filter_offset, ulong, 0);
module_param(nommiotrace, bool, 0);
module_param(trace_pc, bool, 0);

static bool is_enabled(void) { return atomic_read(&mmiotrace_enabled); }

static void print_pte(unsigned long address)
{
	unsigned int level;
	// A 4 KiB entry comes back even when it is not present; null means that a table above it is
	// missing. The second value printed below is zero for a page that is not present.
	pte_t *pte = lookup_address(address, &level);

	if (!pte) {
		pr_err("mmiotrace: Error in %s: no pte for page 0x%08lx\n", __func__, address);
		return;
	}
	pr_info("mmiotrace: pte for 0x%lx: 0x%llx 0x%llx\n", address, (unsigned long long)pte_val(*pte),
		(unsigned long long)(pte_val(*pte) & _PAGE_PRESENT));
}

// A second access on this CPU before the first one's step ended means the
// probes lost track of the CPU's state: nothing after it can be trusted.
static void die_kmmio_nesting_error(struct pt_regs *regs, unsigned long addr)
{
	const struct trap_reason *my_reason = this_cpu_ptr(&pf_reason);

	pr_emerg("mmiotrace: unexpected fault for address: 0x%08lx, last fault for address: 0x%08lx\n", addr,
		 my_reason->addr);
	print_pte(addr);
	pr_emerg("mmiotrace: faulting IP is at %pS\n", (void *)regs->ip);
	pr_emerg("mmiotrace: last faulting IP was at %pS\n", (void *)my_reason->ip);
	BUG();
}

static void pre(struct kmmio_probe *p, struct pt_regs *regs, unsigned long addr)
{
	// Both per-CPU pointers must stay those of the CPU that faulted while they are in use.
	preempt_disable();
	struct trap_reason *my_reason = this_cpu_ptr(&pf_reason);
	struct mmiotrace_rw *my_trace = this_cpu_ptr(&cpu_trace);
	const unsigned long instptr = instruction_pointer(regs);
	const enum reason_type type = get_ins_type(instptr);
	struct remap_trace *trace = (struct remap_trace *)p->private_;

	// Tested before the fields below are overwritten, so that the nesting report still shows the
	// earlier access.
	if (my_reason->active_traces)
		die_kmmio_nesting_error(regs, addr);
	else
		my_reason->active_traces++;

	my_reason->type = type;
	my_reason->addr = addr;
	my_reason->ip = instptr;

	// Offset into the mapping plus its physical start: with the probe at 0xffffc90000010000 and
	// phys 0xfe000000, an access at 0xffffc90000010004 gives 0xfe000004.
	my_trace->phys = addr - trace->probe.addr + trace->phys;
	my_trace->map_id = (int)trace->id;
	my_trace->pc = trace_pc ? instptr : 0;

	switch (type) {
	// The value is left unset here, since the load has not run yet; post fills it in.
	case REG_READ:
		my_trace->opcode = MMIO_READ;
		my_trace->width = (unsigned char)get_ins_mem_width(instptr);
		break;
	case REG_WRITE:
		my_trace->opcode = MMIO_WRITE;
		my_trace->width = (unsigned char)get_ins_mem_width(instptr);
		my_trace->value = get_ins_reg_val(instptr, regs);
		break;
	case IMM_WRITE:
		my_trace->opcode = MMIO_WRITE;
		my_trace->width = (unsigned char)get_ins_mem_width(instptr);
		my_trace->value = get_ins_imm_val(instptr);
		break;
	default: {
		const unsigned char *ip = (const unsigned char *)instptr;

		my_trace->opcode = MMIO_UNKNOWN_OP;
		my_trace->width = 0;
		// An instruction not recognised as a read or write leaves its first three bytes as the
		// value, first byte highest: 0x12 0x34 0x56 becomes 0x123456.
		my_trace->value = ((unsigned long)ip[0] << 16) | ((unsigned long)ip[1] << 8) | ip[2];
	}
	}
	preempt_enable_no_resched();
}

static void post(struct kmmio_probe *p, unsigned long condition, struct pt_regs *regs)
{
	preempt_disable();
	struct trap_reason *my_reason = this_cpu_ptr(&pf_reason);
	struct mmiotrace_rw *my_trace = this_cpu_ptr(&cpu_trace);

	// Back to 0 after a matching pre. A post without one would give -1 and end in BUG.
	my_reason->active_traces--;
	if (my_reason->active_traces) {
		pr_emerg("mmiotrace: unexpected post handler");
		BUG();
	}
	// The value read is in the destination register only after the step.
	if (my_reason->type == REG_READ)
		my_trace->value = get_ins_reg_val(my_reason->ip, regs);
	// Writes are emitted here too, so a record appears only once its instruction has been stepped.
	mmio_trace_rw(my_trace);
	preempt_enable_no_resched();
}

static void ioremap_trace_core(resource_size_t offset, unsigned long size, void __iomem *addr)
{
	// Allocated before trace_lock is taken, because GFP_KERNEL may sleep. If it fails, the mapping
	// itself still works but goes untraced.
	struct remap_trace *trace = (struct remap_trace *)kmalloc(sizeof(*trace), GFP_KERNEL);
	struct mmiotrace_map map = {};
	unsigned long flags;

	if (!trace) {
		pr_err("mmiotrace: kmalloc failed in ioremap\n");
		return;
	}
	*trace = {};
	trace->probe.addr = (unsigned long)addr;
	trace->probe.len = size;
	trace->probe.pre_handler = pre;
	trace->probe.post_handler = post;
	trace->probe.private_ = trace;
	trace->phys = offset;
	trace->id = (unsigned long)atomic_inc_return(&next_id);
	map = {.phys = offset, .virt = (unsigned long)addr, .len = size, .map_id = (int)trace->id,
	       .opcode = MMIO_PROBE};

	spin_lock_irqsave(&trace_lock, flags);
	// Tracing may have been turned off since the caller's unlocked test. An entry added now could
	// miss the purge in clear_trace_list.
	if (!is_enabled()) {
		kfree(trace);
		goto not_enabled;
	}
	// Emitted before the probe is armed, so that the mapping's record precedes any access record
	// carrying its id.
	mmio_trace_mapping(&map);
	list_add_tail(&trace->list, &trace_list);
	if (!nommiotrace)
		register_kmmio_probe(&trace->probe);
not_enabled:
	spin_unlock_irqrestore(&trace_lock, flags);
}

void mmiotrace_ioremap(resource_size_t offset, unsigned long size, void __iomem *addr)
{
	if (!is_enabled())
		return;
	pr_debug("mmiotrace: ioremap_*(0x%llx, 0x%lx) = %p\n", (unsigned long long)offset, size, (void *)addr);
	if (filter_offset && offset != filter_offset)
		return;
	ioremap_trace_core(offset, size, addr);
}

static void iounmap_trace_core(volatile void __iomem *addr)
{
	// An unmap record carries no physical address or length; the id ties it to the mapping's
	// record. It stays -1 for an address not on the list, such as a mapping made before tracing
	// began or one filtered out.
	struct mmiotrace_map map = {.phys = 0, .virt = (unsigned long)addr, .len = 0, .map_id = -1,
				    .opcode = MMIO_UNPROBE};
	struct remap_trace *trace, *found_trace = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&trace_lock, flags);
	if (!is_enabled())
		goto not_enabled;
	list_for_each_entry(trace, &trace_list, list) {
		if ((unsigned long)addr == trace->probe.addr) {
			if (!nommiotrace)
				unregister_kmmio_probe(&trace->probe);
			list_del(&trace->list);
			found_trace = trace;
			break;
		}
	}
	if (found_trace)
		map.map_id = (int)found_trace->id;
	mmio_trace_mapping(&map);
not_enabled:
	spin_unlock_irqrestore(&trace_lock, flags);
	// Done after the lock is dropped, because the wait sleeps. The entry is already off the list,
	// so no one else can find and free it.
	if (found_trace) {
		// The probe's handlers may still run on it until a grace period.
		synchronize_rcu();
		kfree(found_trace);
	}
}

void mmiotrace_iounmap(volatile void __iomem *addr)
{
	// Ahead of the enabled test, so that a call from atomic context is reported even while tracing
	// is off.
	might_sleep();
	if (!is_enabled())
		return;
	pr_debug("mmiotrace: Unmapping %p.\n", (const void *)addr);
	iounmap_trace_core(addr);
}

// Returns 0 with nothing written while tracing is off. Holding trace_lock keeps the tracer from
// being turned off halfway through the message.
int mmiotrace_printk(const char *fmt, ...)
{
	int ret = 0;
	va_list args;
	unsigned long flags;

	va_start(args, fmt);
	spin_lock_irqsave(&trace_lock, flags);
	if (is_enabled())
		ret = mmio_trace_printk(fmt, args);
	spin_unlock_irqrestore(&trace_lock, flags);
	va_end(args);
	return ret;
}
EXPORT_SYMBOL(mmiotrace_printk);

// Enabling is off and the mutex held: nothing else walks the list.
static void clear_trace_list(void)
{
	struct remap_trace *trace, *tmp;

	// Two passes let a single barrier serve all the probes; no entry may be freed before it.
	list_for_each_entry(trace, &trace_list, list) {
		pr_notice("mmiotrace: purging non-iounmapped trace @0x%08lx, size 0x%lx.\n", trace->probe.addr,
			  trace->probe.len);
		if (!nommiotrace)
			unregister_kmmio_probe(&trace->probe);
	}
	/* The probes' fault pages leave the page table in an RCU callback,
	 * which a grace period alone does not wait for: the table's check
	 * at the end of disabling would find them still there. */
	rcu_barrier();
	list_for_each_entry_safe(trace, tmp, &trace_list, list) {
		list_del(&trace->list);
		kfree(trace);
	}
}

static void enter_uniprocessor(void)
{
	unsigned int cpu;
	int err;

	// The mask is allocated once and kept for later rounds. Without it no CPU is taken down, and
	// tracing goes ahead with the warning below.
	if (!cpumask_available(downed_cpus) && !alloc_cpumask_var(&downed_cpus, GFP_KERNEL)) {
		pr_notice("mmiotrace: Failed to allocate mask\n");
		goto out;
	}
	cpus_read_lock();
	cpumask_copy(downed_cpus, cpu_online_mask);
	// With CPUs 0-3 online the mask becomes 1-3. It also tells leave_uniprocessor which CPUs to
	// bring back.
	cpumask_clear_cpu(cpumask_first(cpu_online_mask), downed_cpus);
	if (num_online_cpus() > 1)
		pr_notice("mmiotrace: Disabling non-boot CPUs...\n");
	cpus_read_unlock();
	for_each_cpu(cpu, downed_cpus) {
		err = remove_cpu(cpu);
		if (!err)
			pr_info("mmiotrace: CPU%d is down.\n", (int)cpu);
		else
			pr_err("mmiotrace: Error taking CPU%d down: %d\n", (int)cpu, err);
	}
out:
	if (num_online_cpus() > 1)
		pr_warn("mmiotrace: multiple CPUs still online, may miss events.\n");
}

static void leave_uniprocessor(void)
{
	unsigned int cpu;
	int err;

	// Nothing to bring back if the mask was never allocated or only one CPU was online.
	if (!cpumask_available(downed_cpus) || cpumask_empty(downed_cpus))
		return;
	pr_notice("mmiotrace: Re-enabling CPUs...\n");
	for_each_cpu(cpu, downed_cpus) {
		err = add_cpu(cpu);
		if (!err)
			pr_info("mmiotrace: enabled CPU%d.\n", (int)cpu);
		else
			pr_err("mmiotrace: cannot re-enable CPU%d: %d\n", (int)cpu, err);
	}
}

// Calls do not nest: a second one changes nothing, and a single disable turns tracing off. A mutex
// serialises the two because their work can sleep.
void enable_mmiotrace(void)
{
	unsigned long flags;

	mutex_lock(&mmiotrace_mutex);
	if (is_enabled())
		goto out;
	if (nommiotrace)
		pr_info("mmiotrace: MMIO tracing disabled.\n");
	kmmio_init();
	enter_uniprocessor();
	spin_lock_irqsave(&trace_lock, flags);
	// Set last, since from here on new mappings register probes: kmmio must be ready and the other
	// CPUs down by then.
	atomic_inc(&mmiotrace_enabled);
	spin_unlock_irqrestore(&trace_lock, flags);
	pr_info("mmiotrace: enabled.\n");
out:
	mutex_unlock(&mmiotrace_mutex);
}

void disable_mmiotrace(void)
{
	unsigned long flags;

	mutex_lock(&mmiotrace_mutex);
	if (!is_enabled())
		goto out;
	spin_lock_irqsave(&trace_lock, flags);
	// Cleared first and under trace_lock, so that any insertion or removal in progress has
	// finished and no new one starts. Only then can the list be purged without the lock, and kmmio
	// be cleaned up once its probes are gone.
	atomic_dec(&mmiotrace_enabled);
	BUG_ON(is_enabled());
	spin_unlock_irqrestore(&trace_lock, flags);
	clear_trace_list();
	leave_uniprocessor();
	kmmio_cleanup();
	pr_info("mmiotrace: disabled.\n");
out:
	mutex_unlock(&mmiotrace_mutex);
}

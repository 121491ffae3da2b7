// The x86 text of /proc/cpuinfo: one block per online processor, built from
// its processor record.
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/topology.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/percpu.h>
#include <korvu/seq_file.h>

namespace {

// Pairs a name with a flat bit number, word * 32 + bit, so only the named bits need listing.
// build_vmx() turns the list into a table indexed by that number.
struct named_bit {
	unsigned int bit;
	const char *name;
};

/* Named bits of the five VMX capability words. */
constexpr named_bit vmx_names[] = {
	{0 * 32 + 5, "vnmi"},		  {0 * 32 + 6, "preemption_timer"},
	{0 * 32 + 7, "posted_intr"},	  {0 * 32 + 16, "invvpid"},
	{0 * 32 + 17, "ept_x_only"},	  {0 * 32 + 18, "ept_ad"},
	{0 * 32 + 19, "ept_1gb"},	  {0 * 32 + 20, "ept_5level"},
	{0 * 32 + 24, "flexpriority"},	  {0 * 32 + 25, "apicv"},
	{0 * 32 + 28, "eptp_switching"},  {1 * 32 + 3, "tsc_offset"},
	{1 * 32 + 21, "vtpr"},		  {1 * 32 + 27, "mtf"},
	{2 * 32 + 0, "vapic"},		  {2 * 32 + 1, "ept"},
	{2 * 32 + 5, "vpid"},		  {2 * 32 + 7, "unrestricted_guest"},
	{2 * 32 + 8, "vapic_reg"},	  {2 * 32 + 9, "vid"},
	{2 * 32 + 10, "ple"},		  {2 * 32 + 14, "shadow_vmcs"},
	{2 * 32 + 17, "pml"},		  {2 * 32 + 18, "ept_violation_ve"},
	{2 * 32 + 22, "ept_mode_based_exec"}, {2 * 32 + 25, "tsc_scaling"},
	{2 * 32 + 26, "usr_wait_pause"},  {2 * 32 + 31, "notify_vm_exiting"},
	{3 * 32 + 4, "ipi_virt"},
};

template <unsigned int N> struct vmx_table {
	const char *names[N];
};

// Spreads the sparse list over one slot per bit: {2 * 32 + 5, "vpid"} lands in slot 69. Slots
// without an entry stay null, which show_cpuinfo() takes as "print nothing". Each listed number
// must stay below 160, and a number listed twice keeps its later name.
constexpr vmx_table<5 * 32> build_vmx()
{
	vmx_table<5 * 32> t{};

	for (const named_bit &b : vmx_names)
		t.names[b.bit] = b.name;
	return t;
}

/* Processors sharing c's package, and the distinct cores among them,
 * counted over the online processors' records. */
void count_siblings(const struct cpuinfo_x86 *c, unsigned int *siblings, unsigned int *cores)
{
	unsigned int cpu;

	*siblings = 0;
	*cores = 0;
	for_each_online_cpu(cpu) {
		const struct cpuinfo_x86 *o = &per_cpu(cpu_info, cpu);
		bool new_core = true;
		unsigned int other;

		if (o->topo.pkg_id != c->topo.pkg_id)
			continue;
		(*siblings)++;
		// A core is counted only at its lowest-numbered online processor. With processors 0 to 3
		// in one package and core ids 0, 0, 1, 1, processors 0 and 2 find no earlier match, giving
		// 4 siblings and 2 cores.
		for_each_online_cpu(other) {
			if (other >= cpu)
				break;
			const struct cpuinfo_x86 *p = &per_cpu(cpu_info, other);

			if (p->topo.pkg_id == o->topo.pkg_id && p->topo.core_id == o->topo.core_id)
				new_core = false;
		}
		if (new_core)
			(*cores)++;
	}
}

} // namespace

extern "C" {

// A namespace-scope const has internal linkage in C++, so this extern declaration must precede the
// definition. The asm label names the symbol x86_vmx_flags; the struct holds just the array, so it
// has the layout of a plain array of pointers.
extern const vmx_table<5 * 32> x86_vmx_flags_table asm("x86_vmx_flags");
const vmx_table<5 * 32> x86_vmx_flags_table = build_vmx();


static int show_cpuinfo(struct seq_file *m, void *v)
{
	struct cpuinfo_x86 *c = (struct cpuinfo_x86 *)v;
	unsigned int cpu = c->cpu_index, siblings, cores;

	seq_printf(m, "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\nmodel name\t: %s\n",
		   cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86, c->x86_model,
		   c->x86_model_id[0] ? c->x86_model_id : "unknown");

	// Stepping 0 is a valid value, so it counts as unknown only when cpuid_level is negative as
	// well.
	if (c->x86_stepping || c->cpuid_level >= 0)
		seq_printf(m, "stepping\t: %d\n", c->x86_stepping);
	else
		seq_puts(m, "stepping\t: unknown\n");
	if (c->microcode)
		seq_printf(m, "microcode\t: 0x%x\n", c->microcode);

	if (cpu_has(c, X86_FEATURE_TSC)) {
		unsigned int freq = arch_freq_get_on_cpu(cpu);

		// The frequency is in kHz, and the padding keeps the zeros after the point: 3000050 prints
		// as 3000.050.
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", freq / 1000, freq % 1000);
	}

	if (c->x86_cache_size)
		seq_printf(m, "cache size\t: %u KB\n", c->x86_cache_size);

	count_siblings(c, &siblings, &cores);
	seq_printf(m, "physical id\t: %d\n", c->topo.pkg_id);
	seq_printf(m, "siblings\t: %d\n", siblings);
	seq_printf(m, "core id\t\t: %d\n", c->topo.core_id);
	// A recorded core count wins; the count over online processors stands in when it is zero.
	seq_printf(m, "cpu cores\t: %d\n", c->booted_cores ? c->booted_cores : cores);
	seq_printf(m, "apicid\t\t: %d\n", c->topo.apicid);
	seq_printf(m, "initial apicid\t: %d\n", c->topo.initial_apicid);

	seq_printf(m, "fpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: %d\nwp\t\t: yes\n",
		   c->cpuid_level);

	seq_puts(m, "flags\t\t:");
	for (unsigned int i = 0; i < 32 * NCAPINTS; i++)
		if (cpu_has(c, i) && x86_cap_flags[i])
			seq_printf(m, " %s", x86_cap_flags[i]);

	// An empty first word drops the whole line, even if later words have bits set.
	if (cpu_has(c, X86_FEATURE_VMX) && c->vmx_capability[0]) {
		seq_puts(m, "\nvmx flags\t:");
		for (unsigned int i = 0; i < 32 * 5; i++)
			if (test_bit(i, (const unsigned long *)c->vmx_capability) &&
			    x86_vmx_flags_table.names[i])
				seq_printf(m, " %s", x86_vmx_flags_table.names[i]);
	}

	// The flags and vmx flags lines are left open, so this newline ends whichever was printed
	// last.
	seq_puts(m, "\nbugs\t\t:");
	for (unsigned int i = 0; i < 32 * NBUGINTS; i++) {
		// Bug bits follow the capability words in the same bitmap, while their name table starts
		// at 0.
		unsigned int bug_bit = 32 * NCAPINTS + i;

		if (cpu_has(c, bug_bit) && x86_bug_flags[i])
			seq_printf(m, " %s", x86_bug_flags[i]);
	}

	// Dividing by 500000 / HZ avoids a multiplication by HZ that could overflow. With HZ 1000,
	// 2999999 loops give 2999999 / 500 = 5999 and (2999999 / 5) % 100 = 99, so 5999.99.
	seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / HZ),
		   (c->loops_per_jiffy / (5000 / HZ)) % 100);

	if (c->x86_tlbsize > 0)
		seq_printf(m, "TLB size\t: %d 4K pages\n", c->x86_tlbsize);
	seq_printf(m, "clflush size\t: %u\n", c->x86_clflush_size);
	seq_printf(m, "cache_alignment\t: %d\n", c->x86_cache_alignment);
	seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits,
		   c->x86_virt_bits);

	seq_puts(m, "power management:");
	for (unsigned int i = 0; i < 32; i++) {
		if (!(c->x86_power & (1U << i)))
			continue;
		// An empty name means a known bit that is left out on purpose; a null name or a bit past
		// the table prints as its number, such as [14].
		if (i < x86_power_flags.size && x86_power_flags[i]) {
			if (x86_power_flags[i][0])
				seq_printf(m, " %s", x86_power_flags[i]);
		} else {
			seq_printf(m, " [%d]", i);
		}
	}
	seq_puts(m, "\n\n");
	return 0;
}

// cpumask_next() searches strictly after its argument, hence the - 1: position 0 can return
// processor 0. The position is moved to the processor found, so with 0 and 2 online, c_next() goes
// from 0 to 1 and this lands on 2. Null ends the listing.
static void *c_start(struct seq_file *m, loff_t *pos)
{
	unsigned int cpu = cpumask_next((int)*pos - 1, cpu_online_mask);

	*pos = cpu;
	if (cpu >= nr_cpu_ids)
		return nullptr;
	return &per_cpu(cpu_info, cpu);
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return c_start(m, pos);
}

static void c_stop(struct seq_file *m, void *v) {}

const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};

/* A task's shadow-stack features. Until shadow stacks: none. */
void arch_proc_pid_thread_features(struct seq_file *m, struct task_struct *task)
{
	seq_puts(m, "x86_Thread_features:\t");
	seq_putc(m, '\n');
	seq_puts(m, "x86_Thread_features_locked:\t");
	seq_putc(m, '\n');
}

} // extern "C"

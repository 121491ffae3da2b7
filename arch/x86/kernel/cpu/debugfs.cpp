// The topology debug view: x86/topo/cpus/N with each processor's topology
// IDs and the system-wide counts, and x86/topo/domains with the shift and
// size of every topology domain. The text is made at each open.
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/topology.h>
#include <korvu/cpumask.h>
#include <korvu/debugfs.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/percpu.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>

extern "C" {

// Builds read-only debugfs files that print processor topology through the seq_file single-show
// interface. At late init a file is created for the domains and one for each possible processor,
// whose number is stored as the file's private pointer. Opening a file hands that pointer and the
// matching show function to single_open, and reads then return the text the show function prints.
int cpu_debug_show(struct seq_file *m, void *p)
{
	// The pointer is the processor number itself and is never dereferenced, so null simply means
	// processor 0.
	unsigned long cpu = (unsigned long)m->private_;
	struct cpuinfo_x86 *c = per_cpu_ptr(&cpu_info, cpu);

	(void)p;
	seq_printf(m, "online:              %d\n", cpu_online(cpu));
	// Without an initialized record the file holds just the online line; returning 0 makes that a
	// normal, short read.
	if (!c->initialized)
		return 0;
	seq_printf(m, "initial_apicid:      %x\n", c->topo.initial_apicid);
	seq_printf(m, "apicid:              %x\n", c->topo.apicid);
	seq_printf(m, "pkg_id:              %u\n", c->topo.pkg_id);
	seq_printf(m, "die_id:              %u\n", c->topo.die_id);
	seq_printf(m, "cu_id:               %u\n", c->topo.cu_id);
	seq_printf(m, "core_id:             %u\n", c->topo.core_id);
	seq_printf(m, "logical_pkg_id:      %u\n", c->topo.logical_pkg_id);
	seq_printf(m, "logical_die_id:      %u\n", c->topo.logical_die_id);
	seq_printf(m, "llc_id:              %u\n", c->topo.llc_id);
	seq_printf(m, "l2c_id:              %u\n", c->topo.l2c_id);
	seq_printf(m, "amd_node_id:         %u\n", c->topo.amd_node_id);
	// These last values come from globals, not from c, so they do not depend on which processor's
	// file is read.
	seq_printf(m, "amd_nodes_per_pkg:   %u\n", __amd_nodes_per_pkg);
	seq_printf(m, "num_threads:         %u\n", __num_threads_per_package);
	seq_printf(m, "num_cores:           %u\n", __num_cores_per_package);
	seq_printf(m, "max_dies_per_pkg:    %u\n", __max_dies_per_package);
	seq_printf(m, "max_threads_per_core:%u\n", __max_threads_per_core);
	return 0;
}

static int cpu_debug_open(struct inode *inode, struct file *file)
{
	return single_open(file, cpu_debug_show, inode->i_private);
}

// single_release must pair with single_open, as it also frees the operations table that
// single_open allocates.
static const struct file_operations dfs_cpu_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpu_debug_open,
	.release = single_release,
};

static const char *const domain_names[TOPO_MAX_DOMAIN] = {
	[TOPO_SMT_DOMAIN] = "Thread",  [TOPO_CORE_DOMAIN] = "Core", [TOPO_MODULE_DOMAIN] = "Module",
	[TOPO_TILE_DOMAIN] = "Tile",   [TOPO_DIE_DOMAIN] = "Die",   [TOPO_DIEGRP_DOMAIN] = "DieGrp",
	[TOPO_PKG_DOMAIN] = "Package",
};

int dom_debug_show(struct seq_file *m, void *p)
{
	unsigned int threads = 1;

	(void)p;
	for (int dom = 0; dom < TOPO_MAX_DOMAIN; dom++) {
		// A running product: domain sizes 2, 8, 1 give max_threads 2, 16, 16.
		threads *= x86_topo_system.dom_size[dom];
		seq_printf(m, "domain: %-10s shift: %u dom_size: %5u max_threads: %5u\n", domain_names[dom],
			   x86_topo_system.dom_shifts[dom], x86_topo_system.dom_size[dom], threads);
	}
	return 0;
}

static int dom_debug_open(struct inode *inode, struct file *file)
{
	return single_open(file, dom_debug_show, inode->i_private);
}

static const struct file_operations dfs_dom_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dom_debug_open,
	.release = single_release,
};

int __init cpu_init_debugfs(void)
{
	struct dentry *dir, *base = debugfs_create_dir("topo", arch_debugfs_dir);
	unsigned long id;
	// A 64-bit number has at most 20 decimal digits, so it fits with its terminator.
	char name[24];

	debugfs_create_file("domains", 0444, base, nullptr, &dfs_dom_ops);
	dir = debugfs_create_dir("cpus", base);
	// Possible rather than online processors, so one that comes up later already has its file.
	for_each_possible_cpu(id) {
		snprintf(name, sizeof(name), "%lu", id);
		debugfs_create_file(name, 0444, dir, (void *)id, &dfs_cpu_ops);
	}
	return 0;
}
late_initcall(cpu_init_debugfs);

} // extern "C"

// The interrupt core in /proc: the lines of /proc/interrupts, and the
// /proc/irq tree with one directory per interrupt (affinity, NUMA node,
// spurious-interrupt counts and one empty directory per handler name) and
// the default affinity of interrupts set up later.
//
// Each per-interrupt file carries the interrupt number, not the
// descriptor: every read looks the descriptor up again. register_lock
// serialises making the per-interrupt directories; the uniqueness check
// of handler names runs under the descriptor lock, which guards the
// action list.
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/jiffies.h>
#include <korvu/mutex.h>
#include <korvu/proc_fs.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <arch/hardirq.h>

#include "internals.h"

/* The number as the files' data, and back. */
static void *irq_cookie(unsigned int irq) { return (void *)(uintptr_t)irq; }
static unsigned int cookie_irq(void *data) { return (unsigned int)(uintptr_t)data; }

static struct proc_dir_entry *root_irq_dir;

extern "C" {
int no_irq_affinity;
}

/* ---- affinity files ---- */

enum class MaskForm { hex, list };

static void show_mask(struct seq_file *m, const struct cpumask *mask, MaskForm form)
{
	if (form == MaskForm::list)
		seq_printf(m, "%*pbl\n", cpumask_pr_args(mask));
	else
		seq_printf(m, "%*pb\n", cpumask_pr_args(mask));
}

/* The affinity, or the one about to be applied while a change waits for
 * the next interrupt. */
static int show_irq_affinity(struct seq_file *m, MaskForm form)
{
	struct irq_desc *desc = irq_to_desc(cookie_irq(m->private_));
	const struct cpumask *mask;

	if (!desc)
		return 0;
	mask = irq_data_get_affinity_mask(&desc->irq_data);
	if (irqd_is_setaffinity_pending(&desc->irq_data))
		mask = desc->pending_mask;
	show_mask(m, mask, form);
	return 0;
}

static int irq_affinity_proc_show(struct seq_file *m, void *v) { return show_irq_affinity(m, MaskForm::hex); }
static int irq_affinity_list_proc_show(struct seq_file *m, void *v) { return show_irq_affinity(m, MaskForm::list); }

static int irq_affinity_hint_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc(cookie_irq(m->private_));
	cpumask_var_t mask;
	unsigned long flags;

	if (!desc)
		return 0;
	if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;

	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->affinity_hint)
		cpumask_copy(mask, desc->affinity_hint);
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	show_mask(m, mask, MaskForm::hex);
	free_cpumask_var(mask);
	return 0;
}

static int irq_effective_aff_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc(cookie_irq(m->private_));

	if (desc)
		show_mask(m, irq_data_get_effective_affinity_mask(&desc->irq_data), MaskForm::hex);
	return 0;
}

static int irq_effective_aff_list_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc(cookie_irq(m->private_));

	if (desc)
		show_mask(m, irq_data_get_effective_affinity_mask(&desc->irq_data), MaskForm::list);
	return 0;
}

/* Parses a mask of either form and applies it. The full count on success. */
static ssize_t write_irq_affinity(unsigned int irq, const char *buffer, size_t count, MaskForm form)
{
	cpumask_var_t new_value;
	int err;

	if (!irq_can_set_affinity_usr(irq) || no_irq_affinity)
		return -EPERM;

	if (!zalloc_cpumask_var(&new_value, GFP_KERNEL))
		return -ENOMEM;

	if (form == MaskForm::list)
		err = cpumask_parselist_user(buffer, (int)count, new_value);
	else
		err = cpumask_parse_user(buffer, (int)count, new_value);
	if (err)
		goto free_cpumask;

	/* A mask of no online CPU would strand the interrupt. */
	if (!cpumask_intersects(new_value, cpu_online_mask)) {
		err = -EINVAL;
		goto free_cpumask;
	}
	err = irq_set_affinity(irq, new_value);
	if (!err)
		err = (int)count;

free_cpumask:
	free_cpumask_var(new_value);
	return err;
}

static ssize_t irq_affinity_proc_write(struct file *file, const char *buffer, size_t count, loff_t *pos)
{
	return write_irq_affinity(cookie_irq(pde_data(file_inode(file))), buffer, count, MaskForm::hex);
}

static ssize_t irq_affinity_list_proc_write(struct file *file, const char *buffer, size_t count, loff_t *pos)
{
	return write_irq_affinity(cookie_irq(pde_data(file_inode(file))), buffer, count, MaskForm::list);
}

static int irq_affinity_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_affinity_proc_show, pde_data(inode));
}

static int irq_affinity_list_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_affinity_list_proc_show, pde_data(inode));
}

static const struct proc_ops irq_affinity_proc_ops = {
	.proc_open = irq_affinity_proc_open,
	.proc_read_iter = seq_read_iter,
	.proc_write = irq_affinity_proc_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static const struct proc_ops irq_affinity_list_proc_ops = {
	.proc_open = irq_affinity_list_proc_open,
	.proc_read_iter = seq_read_iter,
	.proc_write = irq_affinity_list_proc_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* ---- the default affinity ---- */

static int default_affinity_show(struct seq_file *m, void *v)
{
	show_mask(m, irq_default_affinity, MaskForm::hex);
	return 0;
}

/* Applies to interrupts set up from now on; existing ones keep theirs. */
static ssize_t default_affinity_write(struct file *file, const char *buffer, size_t count, loff_t *ppos)
{
	cpumask_var_t new_value;
	int err;

	if (!zalloc_cpumask_var(&new_value, GFP_KERNEL))
		return -ENOMEM;

	err = cpumask_parse_user(buffer, (int)count, new_value);
	if (err)
		goto out;

	if (!cpumask_intersects(new_value, cpu_online_mask)) {
		err = -EINVAL;
		goto out;
	}
	cpumask_copy(irq_default_affinity, new_value);
	err = (int)count;

out:
	free_cpumask_var(new_value);
	return err;
}

static int default_affinity_open(struct inode *inode, struct file *file)
{
	return single_open(file, default_affinity_show, pde_data(inode));
}

static const struct proc_ops default_affinity_proc_ops = {
	.proc_open = default_affinity_open,
	.proc_read_iter = seq_read_iter,
	.proc_write = default_affinity_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* ---- node and spurious ---- */

static int irq_node_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc(cookie_irq(m->private_));

	if (desc)
		seq_printf(m, "%d\n", (int)irq_data_get_node(&desc->irq_data));
	return 0;
}

static int irq_spurious_proc_show(struct seq_file *m, void *v)
{
	struct irq_desc *desc = irq_to_desc(cookie_irq(m->private_));

	if (desc)
		seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
			   jiffies_to_msecs(desc->last_unhandled));
	return 0;
}

/* ---- the directories ---- */

#define MAX_NAMELEN 128

/* Another action of the interrupt already has new_action's name: only the
 * first of several equally named handlers gets a directory. */
static bool name_unique(unsigned int irq, struct irqaction *new_action)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action;
	unsigned long flags;
	bool ret = true;

	raw_spin_lock_irqsave(&desc->lock, flags);
	for (action = desc->action; action; action = action->next) {
		if (new_action != action && action->name && !strcmp(new_action->name, action->name)) {
			ret = false;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

/* The seven files of a per-interrupt directory, in the order they are
 * made and removed. */
static const char *const irq_file_names[] = {
	"smp_affinity", "affinity_hint", "smp_affinity_list", "node",
	"effective_affinity", "effective_affinity_list", "spurious",
};

extern "C" {

void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	char name[MAX_NAMELEN];
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !desc->dir || action->dir || !action->name || !name_unique(irq, action))
		return;

	snprintf(name, MAX_NAMELEN, "%s", action->name);
	action->dir = proc_mkdir(name, desc->dir);
}

#define MAX_IRQNAMELEN 10

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	static DEFINE_MUTEX(register_lock);
	void *irqp = irq_cookie(irq);
	char name[MAX_IRQNAMELEN];
	umode_t umode = 0444;

	if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
		return;

	Guard<struct mutex> guard(&register_lock);
	if (desc->dir)
		return;

	snprintf(name, MAX_IRQNAMELEN, "%u", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		return;

	if (irq_can_set_affinity_usr(irq))
		umode = 0644;

	/* A file that cannot be made is left out; the others still help. */
	proc_create_data("smp_affinity", umode, desc->dir, &irq_affinity_proc_ops, irqp);
	proc_create_single_data("affinity_hint", 0444, desc->dir, irq_affinity_hint_proc_show, irqp);
	proc_create_data("smp_affinity_list", umode, desc->dir, &irq_affinity_list_proc_ops, irqp);
	proc_create_single_data("node", 0444, desc->dir, irq_node_proc_show, irqp);
	proc_create_single_data("effective_affinity", 0444, desc->dir, irq_effective_aff_proc_show, irqp);
	proc_create_single_data("effective_affinity_list", 0444, desc->dir, irq_effective_aff_list_proc_show, irqp);
	proc_create_single_data("spurious", 0444, desc->dir, irq_spurious_proc_show, irqp);
}

/* The descriptor is being freed: its dir is left as it is. */
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	char name[MAX_IRQNAMELEN];

	if (!root_irq_dir || !desc->dir)
		return;
	for (const char *file : irq_file_names)
		remove_proc_entry(file, desc->dir);

	snprintf(name, MAX_IRQNAMELEN, "%u", irq);
	remove_proc_entry(name, root_irq_dir);
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action) { proc_remove(action->dir); }

void init_irq_proc(void)
{
	unsigned int irq;

	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;

	proc_create("default_smp_affinity", 0644, root_irq_dir, &default_affinity_proc_ops);

	for (irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (desc)
			register_irq_proc(irq, desc);
	}
}

/* ---- /proc/interrupts ---- */

static int prec;

int show_interrupts(struct seq_file *p, void *v)
{
	int i = (int)*(loff_t *)v;
	unsigned int cpu;
	struct irqaction *action;
	struct irq_desc *desc;
	unsigned long flags;

	if (i > nr_irqs)
		return 0;

	if (i == nr_irqs) {
		arch_show_interrupts(p, prec);
		return 0;
	}

	/* The first column is as wide as the largest number, 3 to 10; the
	 * limit is 64-bit, so that it cannot overflow on its way to 10^10. */
	if (i == 0) {
		long long limit;

		for (prec = 3, limit = 1000; prec < 10 && limit <= nr_irqs; ++prec)
			limit *= 10;

		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(cpu)
			seq_printf(p, "CPU%-8u", cpu);
		seq_putc(p, '\n');
	}

	rcu_read_lock();
	desc = irq_to_desc((unsigned int)i);
	if (!desc || irq_settings_has(desc, _IRQ_HIDDEN))
		goto outsparse;

	action = desc->action;
	if (!action || action == &chained_action || !desc->kstat_irqs)
		goto outsparse;

	seq_printf(p, "%*d: ", prec, i);
	for_each_online_cpu(cpu)
		seq_printf(p, "%10u ", per_cpu_ptr(desc->kstat_irqs, cpu)->cnt);

	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->irq_data.chip) {
		if (desc->irq_data.chip->irq_print_chip)
			desc->irq_data.chip->irq_print_chip(&desc->irq_data, p);
		else if (desc->irq_data.chip->name)
			seq_printf(p, " %8s", desc->irq_data.chip->name);
		else
			seq_printf(p, " %8s", "-");
	} else {
		seq_printf(p, " %8s", "None");
	}
	if (desc->irq_data.domain)
		seq_printf(p, " %*lu", prec, desc->irq_data.hwirq);
	else
		seq_printf(p, " %*s", prec, "");

	if (desc->name)
		seq_printf(p, "-%-8s", desc->name);

	action = desc->action;
	if (action) {
		seq_printf(p, "  %s", action->name);
		while ((action = action->next) != nullptr)
			seq_printf(p, ", %s", action->name);
	}

	seq_putc(p, '\n');
	raw_spin_unlock_irqrestore(&desc->lock, flags);
outsparse:
	rcu_read_unlock();
	return 0;
}

} // extern "C"

// /proc/modules: one line per formed module, read under module_mutex.
// Whether addresses are shown is decided once, for the opener.
#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/kallsyms.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>

#include "internal.h"

extern "C" {

// Prints the module list through the seq_file iterator. A pass runs start, then show and next for
// the records, then stop; start takes module_mutex and stop releases it, so the list and the user
// records stay put in between. modules_open leaves the address decision in the seq_file's private
// pointer, where modules_show reads it for each line.
static void *modules_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&module_mutex);
	return seq_list_start(&modules, *pos);
}

static void *modules_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &modules, pos); }

// Runs even when start found no entry, so the unlock needs no condition.
static void modules_stop(struct seq_file *m, void *p) { mutex_unlock(&module_mutex); }

static int modules_show(struct seq_file *m, void *p)
{
	struct module *mod = list_entry((struct list_head *)p, struct module, list);
	char buf[MODULE_FLAGS_BUF_SIZE];
	struct module_use *use;
	unsigned int size = 0;
	bool printed = false;
	void *value;

	if (mod->state == MODULE_STATE_UNFORMED)
		return 0;
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		size += mod->mem[t].size;
	seq_printf(m, "%s %u", mod->name, size);
	// The bias is taken off, so a module whose count has reached 0 prints -1.
	seq_printf(m, " %i ", module_refcount(mod));
	// A comma follows each user: two users give "a,b,", and an empty column becomes "-".
	list_for_each_entry(use, &mod->source_list, source_list) {
		printed = true;
		seq_printf(m, "%s,", use->source->name);
	}
	if (mod->init && !mod->exit) {
		printed = true;
		seq_puts(m, "[permanent],");
	}
	if (!printed)
		seq_puts(m, "-");
	seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading"
			     : mod->state == MODULE_STATE_COMING ? "Loading"
								 : "Live");
	value = m->private_ ? nullptr : mod->mem[MOD_TEXT].base;
	seq_printf(m, " 0x%px", value);
	if (mod->taints)
		seq_printf(m, " %s", module_flags(mod, buf, true));
	seq_puts(m, "\n");
	return 0;
}

static const struct seq_operations modules_op = {
	.start = modules_start,
	.stop = modules_stop,
	.next = modules_next,
	.show = modules_show,
};

/* The private pointer says the opener may not see addresses. */
static int modules_open(struct inode *inode, struct file *file)
{
	int err = seq_open(file, &modules_op);

	if (!err) {
		struct seq_file *m = (struct seq_file *)file->private_data;

		// The file pointer is just a non-null mark; modules_show tests it and never follows it.
		m->private_ = kallsyms_show_value(file->f_cred) ? nullptr : (void *)file;
	}
	return err;
}

static const struct proc_ops modules_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = modules_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release,
};

static int __init proc_modules_init(void)
{
	proc_create("modules", 0, nullptr, &modules_proc_ops);
	return 0;
}
device_initcall(proc_modules_init);

} // extern "C"

// /proc/kallsyms: every symbol the walk of update_iter finds, one a line,
// with its address only for an opener who may see kernel addresses (the
// choice is made at open, with the opener's credentials).
#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/kallsyms.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

static void *s_start(struct seq_file *m, loff_t *pos)
{
	struct kallsym_iter *iter = (struct kallsym_iter *)m->private_;

	return update_iter(iter, *pos) ? iter : nullptr;
}

static void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
	(*pos)++;
	return update_iter((struct kallsym_iter *)m->private_, *pos) ? p : nullptr;
}

static void s_stop(struct seq_file *m, void *p) {}

static int s_show(struct seq_file *m, void *p)
{
	char line[KSYM_NAME_LEN + KSYM_MODULE_NAME_LEN + 32];

	if (kallsyms_format_line((const struct kallsym_iter *)p, line, sizeof(line)))
		seq_puts(m, line);
	return 0;
}

static const struct seq_operations kallsyms_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

static int kallsyms_open(struct inode *inode, struct file *file)
{
	struct kallsym_iter *iter =
		(struct kallsym_iter *)__seq_open_private(file, &kallsyms_op, sizeof(struct kallsym_iter));

	if (!iter)
		return -ENOMEM;
	/* Past the last core symbol, so the first read resets the walk. */
	iter->pos = -1;
	iter->show_value = kallsyms_show_value(file->f_cred);
	return 0;
}

static const struct proc_ops kallsyms_proc_ops = {
	.proc_open = kallsyms_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release_private,
};

static int __init kallsyms_init(void)
{
	proc_create("kallsyms", 0444, nullptr, &kallsyms_proc_ops);
	return 0;
}
device_initcall(kallsyms_init);

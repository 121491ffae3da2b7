// /proc/cmdline: the kernel command line of this boot.
#include <korvu/init.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>

#include "internal.h"

static int cmdline_proc_show(struct seq_file *m, void *v)
{
	seq_puts(m, saved_command_line);
	seq_putc(m, '\n');
	return 0;
}

static int __init proc_cmdline_init(void)
{
	struct proc_dir_entry *pde = proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);

	if (pde) {
		pde_make_permanent(pde);
		proc_set_size(pde, saved_command_line_len + 1);
	}
	return 0;
}
fs_initcall(proc_cmdline_init);

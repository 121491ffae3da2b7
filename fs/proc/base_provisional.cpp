// Stand-ins for the files of a process directory that other parts of
// /proc provide: the status, stat and statm records, the children list
// and the namespace directory.
//
// Provisional: each is weak and empty (a show callback prints nothing,
// a table opens no file). The task status code (fs/proc/array.cpp) and
// the namespace directory replace them by name; this file goes away once
// they are in.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>

#include "internal.h"

static int provisional_open(struct inode *, struct file *) { return -ENOENT; }

static struct dentry *provisional_lookup(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int provisional_iterate(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

extern "C" {

__weak int proc_pid_status(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) { return 0; }
__weak int proc_tgid_stat(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) { return 0; }
__weak int proc_tid_stat(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) { return 0; }
__weak int proc_pid_statm(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) { return 0; }

extern __weak const struct file_operations proc_tid_children_operations = {.open = provisional_open};
extern __weak const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = provisional_iterate,
};
extern __weak const struct inode_operations proc_ns_dir_inode_operations = {.lookup = provisional_lookup};

} // extern "C"

// The "ns" directory of a process or thread.
//
// Provisional: its entries are links into the namespace file system,
// which does not exist yet, so the directory lists only "." and "..", and
// every name in it is missing. The namespace files (a namespaces.cpp with
// the ten links "net", "uts", "ipc", "pid", "pid_for_children", "user",
// "mnt", "cgroup", "time" and "time_for_children") replace this file once
// the namespace file system gives each namespace its inode and path.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>

#include "internal.h"

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

extern "C" {

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_ns_dir_readdir,
};

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
};

} // extern "C"

/* Operations of namespace files: how setns and /proc reach a namespace of
 * each kind. */
#pragma once

struct file;
struct ns_common;
struct nsset;
struct task_struct;
struct user_namespace;

struct proc_ns_operations {
	const char *name;
	const char *real_ns_name;
	int type;
	struct ns_common *(*get)(struct task_struct *task);
	void (*put)(struct ns_common *ns);
	int (*install)(struct nsset *nsset, struct ns_common *ns);
	struct user_namespace *(*owner)(struct ns_common *ns);
	struct ns_common *(*get_parent)(struct ns_common *ns);
};

extern "C" {
/* A unique inode number for a namespace file; 0 or a negative error. */
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
/* Whether file is an open namespace file. */
bool proc_ns_file(const struct file *file);
}

/* The namespace a namespace file's inode stands for. */
#define get_proc_ns(inode) ((struct ns_common *)(inode)->i_private)

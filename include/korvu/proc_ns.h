/* Operations of namespace files: how setns and /proc reach a namespace of
 * each kind. */
#pragma once

#include <korvu/types.h>

struct dentry_operations;
struct file;
struct mnt_namespace;
struct mnt_ns_info;
struct ns_common;
struct nsset;
struct path;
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

typedef struct ns_common *ns_get_path_helper_t(void *);

extern "C" {
/* A unique inode number for a namespace file; 0 or a negative error. */
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
/* Whether file is an open namespace file. */
bool proc_ns_file(const struct file *file);

/* The namespace file system. */
void nsfs_init(void);
extern const struct dentry_operations ns_dentry_operations;
/* The path of task's namespace of a kind (-ENOENT: it has none). */
int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
int ns_get_path_cb(struct path *path, ns_get_path_helper_t *ns_get_cb, void *private_data);
/* A new descriptor on ns (close-on-exec, read-only); takes the reference. */
int open_namespace(struct ns_common *ns);
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns));
/* "%s:[%u]" for task's namespace of a kind, or -ENOENT. */
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
bool ns_match(const struct ns_common *ns, dev_t dev, ino_t ino);
int copy_ns_info_to_user(const struct mnt_namespace *mnt_ns, struct mnt_ns_info __user *uinfo, size_t usize,
			 struct mnt_ns_info *kinfo);

/* The namespace kinds and their files (mnt, user: in their own headers). */
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations pidns_operations;
extern const struct proc_ns_operations pidns_for_children_operations;
}

/* The namespace a namespace file's inode stands for. */
#define get_proc_ns(inode) ((struct ns_common *)(inode)->i_private)

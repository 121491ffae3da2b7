/* /proc entries: files, directories and links that kernel code publishes
 * under /proc, and the operations an owner gives for a file.
 *
 * An entry may be removed while files are open on it: once removal
 * returns, none of the owner's operations runs again and every open file
 * whose owner asked for a release has been released. */
#pragma once

struct net;

#include <korvu/signal_types.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct dentry;
struct file;
struct inode;
struct iov_iter;
struct kiocb;
struct poll_table_struct;
struct proc_dir_entry;
struct qstr;
struct pid_namespace;
struct seq_file;
struct seq_operations;
struct super_block;
struct vm_area_struct;

/* proc_ops.proc_flags: the entry never goes away, so its operations run
 * without the use guard. */
#define PROC_ENTRY_PERMANENT 1U

struct proc_ops {
	unsigned int proc_flags;
	int (*proc_open)(struct inode *, struct file *);
	ssize_t (*proc_read)(struct file *, char *, size_t, loff_t *);
	ssize_t (*proc_read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*proc_write)(struct file *, const char *, size_t, loff_t *);
	loff_t (*proc_lseek)(struct file *, loff_t, int);
	int (*proc_release)(struct inode *, struct file *);
	unsigned int (*proc_poll)(struct file *, struct poll_table_struct *);
	long (*proc_ioctl)(struct file *, unsigned int, unsigned long);
	long (*proc_compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*proc_mmap)(struct file *, struct vm_area_struct *);
	unsigned long (*proc_get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
						unsigned long);
};

/* The write callback of proc_simple_write: a NUL-terminated kernel copy. */
typedef int (*proc_write_t)(struct file *, char *, size_t);

extern "C" {
/* The PID namespace a mount of /proc shows. */
struct pid_namespace *proc_sb_pid_ns(const struct super_block *sb);
/* A signal set in the hexadecimal form of the status files, after header. */
void render_sigset_t(struct seq_file *m, const char *header, sigset_t *set);

/* The root of the entry tree, "/proc". */
extern struct proc_dir_entry proc_root;

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct proc_ops *proc_ops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *proc_ops);
struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       const struct seq_operations *ops, unsigned int state_size,
					       void *data);
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
				   bool force_lookup);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
				       void *data);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_mount_point(const char *name);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);

void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *proc_get_parent_data(const struct inode *inode);
/* The data given when the inode's entry was created. */
void *pde_data(const struct inode *inode);

ssize_t proc_simple_write(struct file *f, const char *ubuf, size_t size, loff_t *_pos);

/* Inode numbers of entries and namespace files. */
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

/* Start-up of /proc: the entry tree, /proc/sys and the file system. */
void proc_root_init(void);

/* A task is released: its directories leave every proc mount. */
struct pid;
void proc_flush_pid(struct pid *pid);
/* The pid of an open process directory, or -EBADF for any other file. */
struct pid *tgid_pidfd_to_pid(const struct file *file);

} // extern "C"

/* The first member of every per-open private area of a per-namespace
 * iterator file: the namespace, a counted reference. */
struct seq_net_private {
	struct net *net;
};

extern "C" {
struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					    const struct seq_operations *ops, unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  const struct seq_operations *ops, proc_write_t write,
						  unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *), proc_write_t write,
						    void *data);
int bpf_iter_init_seq_net(void *priv_data, void *aux);
void bpf_iter_fini_seq_net(void *priv_data);
}

#define proc_create_net(name, mode, parent, ops, state_size) \
	proc_create_net_data(name, mode, parent, ops, state_size, nullptr)

/* The namespace of a per-namespace iterator file, or of a single-record
 * one. */
#define seq_file_net(seq) (((struct seq_net_private *)(seq)->private_)->net)
#define seq_file_single_net(seq) ((struct net *)(seq)->private_)

#define proc_create_seq_data(name, mode, parent, ops, data) \
	proc_create_seq_private(name, mode, parent, ops, 0, data)
#define proc_create_seq(name, mode, parent, ops) proc_create_seq_private(name, mode, parent, ops, 0, nullptr)
#define proc_create_single(name, mode, parent, show) proc_create_single_data(name, mode, parent, show, nullptr)

/* The file-system context of a task: its root, its working directory and
 * its file-creation mask, shared by the threads created to share it. */
#pragma once

#include <korvu/path.h>
#include <korvu/seqlock.h>
#include <korvu/spinlock.h>

struct task_struct;

struct fs_struct {
	int users; /* guarded by lock */
	spinlock_t lock;
	/* Bumped around every change of root or pwd, so that lock-free
	 * readers see a consistent pair. */
	seqcount_t seq;
	int umask;
	int in_exec; /* a sharing task is executing a program */
	struct path root, pwd;
};

extern "C" {
extern struct fs_struct init_fs;

struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
int unshare_fs_struct(void);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
int current_umask(void);
void fs_cache_init(void);
/* Copies of the root and the working directory, each counted. */
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);
}


/* What the debugfs tree and its file helpers share. */
#pragma once

#include <korvu/completion.h>
#include <korvu/debugfs.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/refcount.h>

struct file_operations;

/* Availability, fixed by the boot parameter "debugfs". */
#define DEBUGFS_ALLOW_API (1u << 0)
#define DEBUGFS_ALLOW_MOUNT (1u << 1)

/* A regular file's dentry data starts as its real operations with this
 * bit set; the first access replaces it by an access record. */
#define DEBUGFS_FSDATA_IS_REAL_FOPS_BIT 1UL

/* The access record of a file (real_fops and the rest), or the callback
 * of an automount point (automount only). */
struct debugfs_fsdata {
	const struct file_operations *real_fops;
	debugfs_automount_t automount;
	/* 1 for the file's existence, plus 1 per running access. */
	refcount_t active_users;
	struct completion active_users_drained;
	struct mutex cancellations_mtx; /* protects cancellations */
	struct list_head cancellations;
};

extern "C" {
extern unsigned int debugfs_allow;
extern const struct file_operations debugfs_noop_file_operations;
extern const struct file_operations debugfs_open_proxy_file_operations;
extern const struct file_operations debugfs_full_proxy_file_operations;
int debugfs_kernel(char *str);
}

/* Waits, for a file being removed, until no operation runs on it
 * (running the cancellations of those inside one). */
void debugfs_file_drain(struct dentry *dentry);

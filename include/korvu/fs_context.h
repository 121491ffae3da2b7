/* File-system contexts: everything needed to create or reconfigure one
 * superblock, filled parameter by parameter before the tree is made.
 *
 * A context is not locked; callers that share it with user space serialise
 * on uapi_mutex. Its message log is shared by reference with duplicates. */
#pragma once

#include <korvu/errno.h>
#include <korvu/mutex.h>
#include <korvu/types.h>

struct cred;
struct dentry;
struct file;
struct file_system_type;
struct filename;
struct module;
struct net;
struct super_block;
struct user_namespace;

enum fs_context_purpose {
	FS_CONTEXT_FOR_MOUNT = 0,
	FS_CONTEXT_FOR_SUBMOUNT = 1,
	FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase {
	FS_CONTEXT_CREATE_PARAMS = 0,
	FS_CONTEXT_CREATING = 1,
	FS_CONTEXT_AWAITING_MOUNT = 2,
	FS_CONTEXT_AWAITING_RECONF = 3,
	FS_CONTEXT_RECONF_PARAMS = 4,
	FS_CONTEXT_RECONFIGURING = 5,
	FS_CONTEXT_FAILED = 6,
};

enum fs_value_type {
	fs_value_is_undefined = 0,
	fs_value_is_flag = 1,
	fs_value_is_string = 2,
	fs_value_is_blob = 3,
	fs_value_is_filename = 4,
	fs_value_is_file = 5,
};

/* One parameter as delivered to parse_param. A handler that keeps the
 * string takes it by setting string to NULL. */
struct fs_parameter {
	const char *key;
	u8 type;
	union {
		char *string;
		void *blob;
		struct filename *name;
		struct file *file;
	};
	size_t size;
	int dirfd;
};

/* The requester's message log: a ring of eight entries, indices counting
 * modulo 256. Bit i of need_free says buffer[i] was allocated. */
struct fc_log {
	atomic_t usage;
	u8 head;
	u8 tail;
	u8 need_free;
	struct module *owner;
	char *buffer[8];
};

struct p_log {
	const char *prefix;
	struct fc_log *log;
};

struct fs_context;

struct fs_context_operations {
	void (*free)(struct fs_context *fc);
	int (*dup)(struct fs_context *fc, struct fs_context *src_fc);
	int (*parse_param)(struct fs_context *fc, struct fs_parameter *param);
	int (*parse_monolithic)(struct fs_context *fc, void *data);
	int (*get_tree)(struct fs_context *fc);
	int (*reconfigure)(struct fs_context *fc);
};

struct fs_context {
	const struct fs_context_operations *ops;
	struct mutex uapi_mutex;
	struct file_system_type *fs_type;
	void *fs_private;
	void *sget_key;
	struct dentry *root;
	struct user_namespace *user_ns;
	struct net *net_ns;
	const struct cred *cred;
	struct p_log log;
	const char *source;
	void *security;
	void *s_fs_info;
	unsigned int sb_flags;
	unsigned int sb_flags_mask;
	unsigned int s_iflags;
	u8 purpose;
	u8 phase;
	bool need_free : 1;
	bool global : 1;
	bool oldapi : 1;
	bool exclusive : 1;
};

enum legacy_fs_param {
	LEGACY_FS_UNSET_PARAMS = 0,
	LEGACY_FS_MONOLITHIC_PARAMS = 1,
	LEGACY_FS_INDIVIDUAL_PARAMS = 2,
};

struct legacy_fs_context {
	char *legacy_data;
	size_t data_size;
	enum legacy_fs_param param_type;
};

extern "C" {
struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags);
struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask);
struct fs_context *fs_context_for_submount(struct file_system_type *fs_type,
					   struct dentry *reference);
struct fs_context *vfs_dup_fs_context(struct fs_context *src);
void put_fs_context(struct fs_context *fc);
void vfs_clean_context(struct fs_context *fc);
int finish_clean_context(struct fs_context *fc);
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size);
int vfs_parse_monolithic_sep(struct fs_context *fc, void *data, char *(*sep)(char **));
char *vfs_parse_comma_sep(char **s);
int generic_parse_monolithic(struct fs_context *fc, void *data);
int parse_monolithic_mount_data(struct fs_context *fc, void *data);
void fc_drop_locked(struct fs_context *fc);
__printf(4, 5) void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...);
}

/* Messages into a context's log: none carries a prefix; the invalf family
 * returns -EINVAL. The p_log forms carry the log's prefix. */
#define __logfc(fc, l, fmt, ...) logfc((fc)->log.log, NULL, l, fmt, ##__VA_ARGS__)
#define __plog(p, l, fmt, ...) logfc((p)->log, (p)->prefix, l, fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) __logfc(fc, 'i', fmt, ##__VA_ARGS__)
#define info_plog(p, fmt, ...) __plog(p, 'i', fmt, ##__VA_ARGS__)
#define infofc(fc, fmt, ...) __plog((&(fc)->log), 'i', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) __logfc(fc, 'w', fmt, ##__VA_ARGS__)
#define warn_plog(p, fmt, ...) __plog(p, 'w', fmt, ##__VA_ARGS__)
#define warnfc(fc, fmt, ...) __plog((&(fc)->log), 'w', fmt, ##__VA_ARGS__)
#define errorf(fc, fmt, ...) __logfc(fc, 'e', fmt, ##__VA_ARGS__)
#define error_plog(p, fmt, ...) __plog(p, 'e', fmt, ##__VA_ARGS__)
#define errorfc(fc, fmt, ...) __plog((&(fc)->log), 'e', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)
#define inval_plog(p, fmt, ...) (error_plog(p, fmt, ##__VA_ARGS__), -EINVAL)
#define invalfc(fc, fmt, ...) (errorfc(fc, fmt, ##__VA_ARGS__), -EINVAL)

/* Contexts as descriptors (fsopen, fspick, fsconfig, fsmount). */
struct file_operations;
extern "C" {
extern const struct file_operations fscontext_fops;
/* A descriptor on fc; the context is released if none can be made. */
int fscontext_create_fd(struct fs_context *fc, unsigned int o_flags);
int fscontext_alloc_log(struct fs_context *fc);
int vfs_cmd_create(struct fs_context *fc, bool exclusive);
int vfs_cmd_reconfigure(struct fs_context *fc);
/* Caller holds fc->uapi_mutex. */
int vfs_fsconfig_locked(struct fs_context *fc, int cmd, struct fs_parameter *param);
}

/* The root file system of the initial namespace: its type (tmpfs or
 * ramfs, chosen by init_rootfs from the command line) and its context. */
extern "C" {
extern struct file_system_type rootfs_fs_type;
void init_rootfs(void);
int rootfs_init_fs_context(struct fs_context *fc);
}

/* IPE, the integrity policy module: which code and which kernel-loaded
 * files may be used, decided by where a file comes from (the initial RAM
 * file system, a verified block device, a verified file).
 *
 * A policy is text, parsed once into per-operation rule lists; the active
 * policy is published through RCU and never changed in place, so the
 * evaluators read it without locks. */
#pragma once

#include <korvu/audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/security.h>
#include <korvu/types.h>

struct dentry;
struct file;
struct inode;

enum ipe_op_type {
	IPE_OP_EXEC = 0,
	IPE_OP_FIRMWARE = 1,
	IPE_OP_KERNEL_MODULE = 2,
	IPE_OP_KEXEC_IMAGE = 3,
	IPE_OP_KEXEC_INITRAMFS = 4,
	IPE_OP_POLICY = 5,
	IPE_OP_X509 = 6,
	__IPE_OP_MAX = 7,
};

enum ipe_action_type {
	IPE_ACTION_ALLOW = 0,
	IPE_ACTION_DENY = 1,
	__IPE_ACTION_MAX = 2,
};

enum ipe_prop_type {
	IPE_PROP_BOOT_VERIFIED_FALSE = 0,
	IPE_PROP_BOOT_VERIFIED_TRUE = 1,
	IPE_PROP_DMV_ROOTHASH = 2,
	IPE_PROP_DMV_SIG_FALSE = 3,
	IPE_PROP_DMV_SIG_TRUE = 4,
	IPE_PROP_FSV_DIGEST = 5,
	IPE_PROP_FSV_SIG_FALSE = 6,
	IPE_PROP_FSV_SIG_TRUE = 7,
	__IPE_PROP_MAX = 8,
};

enum header_opt {
	IPE_HEADER_POLICY_NAME = 0,
	IPE_HEADER_POLICY_VERSION = 1,
	__IPE_HEADER_MAX = 2,
};

enum ipe_hook_type {
	IPE_HOOK_BPRM_CHECK = 0,
	IPE_HOOK_MMAP = 1,
	IPE_HOOK_MPROTECT = 2,
	IPE_HOOK_KERNEL_READ = 3,
	IPE_HOOK_KERNEL_LOAD = 4,
	__IPE_HOOK_MAX = 5,
};

enum ipe_match {
	IPE_MATCH_RULE = 0,
	IPE_MATCH_TABLE = 1,
	IPE_MATCH_GLOBAL = 2,
};

struct digest_info {
	const char *alg;
	const u8 *digest;
	size_t digest_len;
};

struct ipe_prop {
	struct list_head next;
	enum ipe_prop_type type;
	void *value;
};

struct ipe_rule {
	enum ipe_op_type op;
	enum ipe_action_type action;
	struct list_head props;
	struct list_head next;
};

struct ipe_op_table {
	struct list_head rules;
	enum ipe_action_type default_action;
};

struct ipe_parsed_policy {
	const char *name;
	struct {
		u16 major;
		u16 minor;
		u16 rev;
	} version;
	enum ipe_action_type global_default_action;
	struct ipe_op_table rules[__IPE_OP_MAX];
};

struct ipe_policy {
	const char *pkcs7;
	size_t pkcs7len;
	const char *text;
	size_t textlen;
	struct ipe_parsed_policy *parsed;
	struct dentry *policyfs;
};

/* The IPE parts of the guarded objects' blobs. */
struct ipe_superblock {
	bool initramfs;
};

struct ipe_inode {
	bool fs_verity_signed;
};

struct ipe_bdev {
	bool dm_verity_signed;
	struct digest_info *root_hash;
};

struct ipe_eval_ctx {
	enum ipe_op_type op;
	enum ipe_hook_type hook;
	const struct file *file;
	bool initramfs;
	const struct ipe_bdev *ipe_bdev;
	const struct inode *ino;
	const struct ipe_inode *ipe_inode;
};

extern "C" {

/* Policy text. */
int ipe_parse_policy(struct ipe_policy *p);
void ipe_free_parsed_policy(struct ipe_parsed_policy *parsed);
struct digest_info *ipe_digest_parse(const char *valstr);
void ipe_digest_free(struct digest_info *info);
bool ipe_digest_eval(const struct digest_info *expected, const struct digest_info *digest);
void ipe_digest_audit(struct audit_buffer *ab, const struct digest_info *info);

/* Evaluation. Readers of ipe_active_policy hold rcu_read_lock; writers
 * hold ipe_policy_lock. */
extern struct ipe_policy __rcu *ipe_active_policy;
extern bool ipe_enabled;
extern bool enforce;
extern bool success_audit;
extern struct mutex ipe_policy_lock;
void ipe_build_eval_ctx(struct ipe_eval_ctx *ctx, const struct file *file, enum ipe_op_type op,
			enum ipe_hook_type hook);
int ipe_evaluate_event(const struct ipe_eval_ctx *ctx);

/* The blobs. */
extern struct hvk_blob_sizes ipe_blobs;
struct ipe_superblock *ipe_sb(const struct super_block *sb);
struct ipe_inode *ipe_inode(const struct inode *inode);
struct ipe_bdev *ipe_bdev(struct block_device *bdev);

/* Hooks. */
int ipe_bprm_check_security(struct korvu_binprm *bprm);
int ipe_mmap_file(struct file *f, unsigned long reqprot, unsigned long prot, unsigned long flags);
int ipe_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
int ipe_kernel_read_file(struct file *file, enum kernel_read_file_id id, bool contents);
int ipe_kernel_load_data(enum kernel_load_data_id id, bool contents);
void ipe_unpack_initramfs(void);
void ipe_bdev_free_security(struct block_device *bdev);
int ipe_bdev_setintegrity(struct block_device *bdev, enum hvk_integrity_type type, const void *value, size_t size);
int ipe_inode_setintegrity(const struct inode *inode, enum hvk_integrity_type type, const void *value, size_t size);

/* Policies and their securityfs tree. */
struct ipe_policy *ipe_new_policy(const char *text, size_t textlen, const char *pkcs7, size_t pkcs7len);
void ipe_free_policy(struct ipe_policy *p);
int ipe_set_active_pol(const struct ipe_policy *p);
int ipe_update_policy(struct inode *root, const char *text, size_t textlen, const char *pkcs7, size_t pkcs7len);
int ipe_new_policyfs_node(struct ipe_policy *p);
void ipe_del_policyfs_node(struct ipe_policy *p);
int set_pkcs7_data(void *ctx, const void *data, size_t len, size_t asn1hdrlen);
/* The built-in policy text, or NULL. */
extern const char *const ipe_boot_policy;

/* Audit records. */
void ipe_audit_match(const struct ipe_eval_ctx *ctx, enum ipe_match match_type, enum ipe_action_type action,
		     const struct ipe_rule *rule);
void ipe_audit_policy_load(const struct ipe_policy *p);
void ipe_audit_policy_activation(const struct ipe_policy *op, const struct ipe_policy *np);
void ipe_audit_enforce(bool new_enforce, bool old_enforce);

} // extern "C"

/* The version order of two parsed policies: negative, zero or positive. */
int ipe_version_cmp(const struct ipe_parsed_policy *a, const struct ipe_parsed_policy *b);

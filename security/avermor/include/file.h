/* File mediation of the path-profile module. */
#pragma once

#include <korvu/spinlock_types.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

#include "perms.h"

#define PATH_IS_DIR 0x1
#define PATH_CONNECT_PATH 0x4
#define PATH_CHROOT_REL 0x8
#define PATH_CHROOT_NSCONNECT 0x10
#define PATH_DELEGATE_DELETED 0x10000
/* PATH_MEDIATE_DELETED (0x20000) is in policy.h. */

/* What an open file was last checked for: the label (merged over every
 * task that used it) and the permissions granted. The label is read
 * under RCU and replaced under lock. */
struct aa_file_ctx {
	spinlock_t lock;
	struct aa_label *label;
	u32 allow;
};

struct path_cond {
	kuid_t uid;
	umode_t mode;
};

struct aa_label;
struct aa_profile;
struct cred;
struct dentry;
struct file;
struct files_struct;
struct path;
struct security_hook_list;

extern "C" {
int aa_audit_file(const struct cred *subj_cred, struct aa_profile *profile, const struct aa_perms *perms,
		  const char *op, u32 request, const char *name, const char *target, struct aa_label *tlabel,
		  kuid_t ouid, const char *info, int error);
struct aa_perms aa_lookup_fperms(struct aa_policydb *file_rules, aa_state_t state, struct path_cond *cond);
aa_state_t aa_str_perms(struct aa_policydb *file_rules, aa_state_t start, const char *name, struct path_cond *cond,
			struct aa_perms *perms);
int aa_path_name(const struct path *path, int flags, char *buffer, const char **name, const char **info,
		 const char *disconnected);
int aa_path_perm(const char *op, const struct cred *subj_cred, struct aa_label *label, const struct path *path,
		 int flags, u32 request, struct path_cond *cond);
u32 aa_map_file_to_perms(struct file *file);
bool path_mediated_fs(struct dentry *dentry);
int aa_file_perm(const char *op, const struct cred *subj_cred, struct aa_label *label, struct file *file,
		 u32 request, bool in_atomic);
int aa_path_link(const struct cred *subj_cred, struct aa_label *label, struct dentry *old_dentry,
		 const struct path *new_dir, struct dentry *new_dentry);
void aa_inherit_files(const struct cred *cred, struct files_struct *files);
extern struct security_hook_list avermor_file_hooks[];
extern const int avermor_file_hooks_count;
}

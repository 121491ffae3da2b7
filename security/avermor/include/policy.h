/* Profiles, their rule sets and the raw policy data they came from.
 *
 * A profile is at the same time a label of size one: its reference count is
 * its label's count, and the label sits at the end of the record with room
 * for the profile itself and a terminating slot. */
#pragma once

#include <korvu/capability.h>
#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

#include "label.h"
#include "perms.h"

enum audit_mode {
	AUDIT_NORMAL = 0,
	AUDIT_QUIET_DENIED = 1,
	AUDIT_QUIET = 2,
	AUDIT_NOQUIET = 3,
	AUDIT_ALL = 4,
};

enum profile_mode {
	AVERMOR_ENFORCE = 0,
	AVERMOR_COMPLAIN = 1,
	AVERMOR_KILL = 2,
	AVERMOR_UNCONFINED = 3,
	AVERMOR_USER = 4,
};

#define PATH_MEDIATE_DELETED 0x20000u
#define RLIM_NLIMITS_AA 16

struct aa_policy {
	const char *name;
	char *hname;
	struct list_head list;
	struct list_head profiles;
};

struct aa_caps {
	kernel_cap_t allow;
	kernel_cap_t audit;
	kernel_cap_t denied;
	kernel_cap_t quiet;
	kernel_cap_t kill;
	kernel_cap_t extended;
};

struct aa_rlimit {
	u32 mask;
	u64 limits[RLIM_NLIMITS_AA];
};

struct aa_secmark {
	u8 audit;
	u8 deny;
	u32 secid;
	char *label;
};

struct aa_ruleset {
	struct list_head list;
	int size;
	struct aa_policydb *policy;
	struct aa_policydb *file;
	struct aa_caps caps;
	struct aa_rlimit rlimits;
	int secmark_count;
	struct aa_secmark *secmark;
};

struct aa_attachment {
	const char *xmatch_str;
	struct aa_policydb *xmatch;
	unsigned int xmatch_len;
	int xattr_count;
	char **xattrs;
};

struct aa_data {
	char *key;
	u32 size;
	char *data;
	struct aa_data *next;
};

/* The stream a load was made from. */
struct aa_loaddata {
	/* Its memory: first, so that the policy tree's inodes can tell a
	 * record from the other objects they hold. */
	struct aa_common_ref count;
	struct kref pcount;
	struct list_head list;
	struct work_struct work;
	struct aa_ns *ns;
	char *name;
	size_t size;
	size_t compressed_size;
	long revision;
	int abi;
	unsigned char *hash;
	char *data;
	/* Entries of its directory in the policy tree (policy_dirs.h). */
	struct dentry *dents[6];
};

struct aa_ns;
struct cred;
struct ctl_table;
struct dentry;

struct aa_profile {
	struct aa_policy base;
	struct aa_profile *parent;
	struct aa_ns *ns;
	const char *rename;
	enum audit_mode audit;
	long mode;
	u32 path_flags;
	const char *disconnected;
	struct aa_attachment attach;
	struct list_head rules;
	struct aa_loaddata *rawdata;
	unsigned char *hash;
	char *dirname;
	/* Entries of its directory in the policy tree (policy_dirs.h). */
	struct dentry *dents[9];
	struct aa_data *data;
	struct aa_label label;
};

extern "C" {
/* Module parameters the loader consults. */
extern bool aa_g_hash_policy;
extern bool aa_g_export_binary;
extern bool aa_g_paranoid_load;
extern bool aa_g_debug;

struct aa_profile *aa_alloc_profile(const char *hname, struct aa_proxy *proxy, gfp_t gfp);
struct aa_ruleset *aa_alloc_ruleset(gfp_t gfp);
void aa_free_profile(struct aa_profile *profile);
void aa_free_data(struct aa_data *data);
void aa_label_kref(struct kref *kref);

bool aa_policy_init(struct aa_policy *policy, const char *prefix, const char *name, gfp_t gfp);
void aa_policy_destroy(struct aa_policy *policy);
char *aa_split_fqname(char *fqname, char **ns_name);
const char *aa_splitn_fqname(const char *fqname, size_t n, const char **ns_name, size_t *ns_len);
const char *skipn_spaces(const char *str, size_t n);
char *aa_str_alloc(int size, gfp_t gfp);
void aa_str_kref(struct kref *kref);

struct aa_loaddata *aa_loaddata_alloc(size_t size);
void aa_loaddata_kref(struct kref *kref);
void aa_ploaddata_kref(struct kref *kref);
bool aa_rawdata_eq(struct aa_loaddata *l, struct aa_loaddata *r);
int aa_hash_size(void);
unsigned char *aa_calc_hash(void *data, size_t len);
int aa_calc_profile_hash(struct aa_profile *profile, u32 version, void *start, size_t len);
void do_ploaddata_rmfs(struct work_struct *work);
void __aa_loaddata_update(struct aa_loaddata *data, long revision);
int init_profile_hash(void);
}

static inline struct aa_ruleset *aa_first_ruleset(struct aa_profile *profile)
{
	return list_first_entry(&profile->rules, struct aa_ruleset, list);
}

static inline struct aa_profile *aa_get_profile(struct aa_profile *p)
{
	if (p)
		kref_get(&p->label.count.count);
	return p;
}

static inline void aa_put_profile(struct aa_profile *p)
{
	if (p)
		kref_put(&p->label.count.count, aa_label_kref);
}

static inline struct aa_loaddata *aa_get_profile_loaddata(struct aa_loaddata *d)
{
	if (d)
		kref_get(&d->pcount);
	return d;
}

static inline void aa_put_profile_loaddata(struct aa_loaddata *d)
{
	if (d)
		kref_put(&d->pcount, aa_ploaddata_kref);
}

extern "C" {
extern int avermor_enabled;
extern int avermor_initialized;
extern unsigned int aa_g_path_max;
extern int aa_g_profile_mode;
extern bool aa_g_lock_policy;
int aa_setup_policy_engine(void);
void aa_teardown_policy_engine(void);
}

#include <korvu/mutex.h>
#include <korvu/wait.h>

struct aa_ns_acct {
	int max_size;
	int max_count;
	int size;
	int count;
};

/* A policy namespace: its own profile tree, unconfined profile and label
 * set. It has no count of its own: a reference on the namespace is one on
 * its unconfined profile's label. The mutex guards the profile tree, the
 * sub-namespace list, the raw-data list and the revision. */
struct aa_ns {
	struct aa_policy base;
	struct aa_ns *parent;
	struct mutex lock;
	struct aa_ns_acct acct;
	struct aa_profile *unconfined;
	struct list_head sub_ns;
	atomic_t uniq_null;
	long uniq_id;
	int level;
	long revision;
	wait_queue_head_t wait;
	struct aa_labelset labels;
	struct list_head rawdata_list;
	/* Entries of its directory in the policy tree (policy_dirs.h). */
	struct dentry *dents[13];
};

/* Request mask bits of the load interfaces. */
#define AA_MAY_LOAD_POLICY 0x1
#define AA_MAY_REPLACE_POLICY 0x2
#define AA_MAY_REMOVE_POLICY 0x20

extern "C" {
extern struct aa_ns *root_ns;
extern struct aa_label *kernel_t;
int aa_alloc_root_ns(void);
void aa_free_root_ns(void);
void aa_free_ns(struct aa_ns *ns);
struct aa_ns *__aa_create_ns(struct aa_ns *parent, const char *name, struct dentry *dir);
struct aa_ns *__aa_find_or_create_ns(struct aa_ns *parent, const char *name, struct dentry *dir);
struct aa_ns *aa_prepare_ns(struct aa_ns *parent, const char *name);
struct aa_ns *aa_lookupn_ns(struct aa_ns *view, const char *hname, size_t n);
struct aa_ns *__aa_lookupn_ns(struct aa_ns *view, const char *hname, size_t n);
bool aa_ns_visible(struct aa_ns *curr, struct aa_ns *view, bool subns);
const char *aa_ns_name(struct aa_ns *curr, struct aa_ns *view, bool subns);
void __aa_remove_ns(struct aa_ns *ns);
void __aa_bump_ns_revision(struct aa_ns *ns);
extern const char aa_hidden_ns_name[];
struct aa_profile *aa_alloc_null(struct aa_profile *parent, const char *name, gfp_t gfp);
void __add_profile(struct list_head *list, struct aa_profile *profile);
void __remove_profile(struct aa_profile *profile);
struct aa_profile *__aa_find_child(struct list_head *head, const char *name, size_t len);
struct aa_profile *aa_find_child(struct aa_profile *parent, const char *name);
struct aa_profile *aa_lookupn_profile(struct aa_ns *ns, const char *hname, size_t n);
struct aa_profile *aa_lookup_profile(struct aa_ns *ns, const char *name);
struct aa_profile *__aa_lookupn_profile(struct aa_ns *ns, const char *hname, size_t n);
struct aa_profile *aa_fqlookupn_profile(struct aa_label *base, const char *fqname, size_t n);
struct aa_profile *aa_new_learning_profile(struct aa_profile *parent, bool hat, const char *base, gfp_t gfp);
void __aa_profile_list_release(struct list_head *head);
ssize_t aa_replace_profiles(struct aa_ns *view, struct aa_label *label, u32 mask, struct aa_loaddata *udata);
ssize_t aa_remove_profiles(struct aa_ns *view, struct aa_label *label, char *name, size_t size);

extern int unprivileged_userns_avermor_policy;
extern int aa_unprivileged_unconfined_restricted;
extern int avermor_display_secid_mode;
int avermor_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
void aa_destroy_aafs(void);
int audit_policy(struct aa_label *label, const char *op, const char *ns_name, const char *name, const char *info,
		 int error);
bool aa_policy_view_capable(const struct cred *subj_cred, struct aa_label *label, struct aa_ns *ns);
bool aa_policy_admin_capable(const struct cred *subj_cred, struct aa_label *label, struct aa_ns *ns);
bool aa_current_policy_view_capable(struct aa_ns *ns);
bool aa_current_policy_admin_capable(struct aa_ns *ns);
int aa_may_manage_policy(const struct cred *subj_cred, struct aa_label *label, struct aa_ns *ns,
			 const struct cred *ocred, u32 mask);
}

static inline struct aa_profile *aa_get_newest_profile(struct aa_profile *p)
{
	return labels_profile(aa_get_newest_label(&p->label));
}

static inline struct aa_ns *labels_ns(struct aa_label *l)
{
	return labels_profile(l)->ns;
}

static inline struct aa_labelset *labels_set(struct aa_label *l)
{
	return &labels_ns(l)->labels;
}

/* A namespace is counted through its unconfined profile's label. */
static inline struct aa_ns *aa_get_ns(struct aa_ns *ns)
{
	if (ns)
		aa_get_profile(ns->unconfined);
	return ns;
}

static inline void aa_put_ns(struct aa_ns *ns)
{
	if (ns)
		aa_put_profile(ns->unconfined);
}

static inline bool profile_unconfined(struct aa_profile *p)
{
	return p->label.flags & FLAG_UNCONFINED;
}

/* A counted string: its count sits just before the characters. */
struct counted_str {
	struct kref count;
	char name[];
};

static inline void aa_put_str(char *str)
{
	if (str)
		kref_put(&container_of(str, struct counted_str, name[0])->count, aa_str_kref);
}

static inline char *aa_get_str(char *str)
{
	if (str)
		kref_get(&container_of(str, struct counted_str, name[0])->count);
	return str;
}

/* Landlock's records: rights, rulesets and domains, the objects rules
 * name, the blobs, and the checks the hooks share.
 *
 * One record serves as ruleset and as domain. A ruleset has one layer and
 * rules of level 0; a domain is built once by landlock_merge_ruleset, is
 * never changed afterwards, and is read without locks by every check. */
#pragma once

#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_hooks.h>
#include <korvu/mutex.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/landlock.h>

struct hvk_blob_sizes;
struct hvk_id;
struct pid;
struct task_struct;

typedef u16 access_mask_t;
typedef u16 layer_mask_t;

#define LANDLOCK_ABI_VERSION 6
#define LANDLOCK_MAX_NUM_LAYERS 16
#define LANDLOCK_MAX_NUM_RULES U32_MAX
#define LANDLOCK_NUM_ACCESS_FS 16
#define LANDLOCK_NUM_ACCESS_NET 2

#define LANDLOCK_MASK_ACCESS_FS ((access_mask_t)0xffff)
#define LANDLOCK_MASK_ACCESS_NET ((access_mask_t)0x3)
#define LANDLOCK_MASK_SCOPE ((access_mask_t)0x3)

/* The rights that mean something on a non-directory. */
#define ACCESS_FILE                                                                             \
	((access_mask_t)(LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |          \
			 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |           \
			 LANDLOCK_ACCESS_FS_IOCTL_DEV))
/* Reparenting is refused unless granted, even by layers that never named it. */
#define ACCESS_INITIALLY_DENIED ((access_mask_t)LANDLOCK_ACCESS_FS_REFER)

/* The rights one layer handles, in one word so that a domain's layers can
 * be OR-ed together at once. */
struct access_masks {
	u32 fs : 16;
	u32 net : 2;
	u32 scope : 2;
};

union access_masks_all {
	struct access_masks masks;
	u32 all;
};
static_assert(sizeof(union access_masks_all) == sizeof(u32));

struct landlock_layer {
	u16 level; /* 1-based; 0 in a ruleset not stacked yet */
	access_mask_t access;
};

enum landlock_key_type {
	LANDLOCK_KEY_INODE = 1,
	LANDLOCK_KEY_NET_PORT = 2,
};

struct landlock_object;

union landlock_key {
	struct landlock_object *object;
	uintptr_t data; /* a TCP port in network byte order */
};

struct landlock_id {
	union landlock_key key;
	enum landlock_key_type type;
};

struct landlock_rule {
	struct rb_node node;
	union landlock_key key;
	u32 num_layers;
	struct landlock_layer layers[]; /* ascending level */
};

/* A domain's place among the domains nested in one another; it may
 * outlive its domain while nested domains remain. */
struct landlock_hierarchy {
	struct landlock_hierarchy *parent;
	refcount_t usage;
};

struct landlock_ruleset {
	struct rb_root root_inode;
	struct rb_root root_net_port;
	struct landlock_hierarchy *hierarchy; /* NULL in a ruleset */
	union {
		struct work_struct work_free;
		struct {
			struct mutex lock;
			refcount_t usage;
			u32 num_rules;
			u32 num_layers;
			struct access_masks access_masks[]; /* element i: layer i + 1 */
		};
	};
};

struct landlock_object;

struct landlock_object_underops {
	/* Called with the object's lock held; must release it. */
	void (*release)(struct landlock_object *object);
};

/* Stands for an inode inside rules. Rules hold references on it; the
 * inode's blob points back to it without one. */
struct landlock_object {
	refcount_t usage;
	spinlock_t lock;
	void *underobj; /* NULL once released from its inode */
	union {
		struct rcu_head rcu_free;
		const struct landlock_object_underops *underops;
	};
};

struct landlock_cred_security {
	struct landlock_ruleset *domain;
};

struct landlock_inode_security {
	struct landlock_object __rcu *object;
};

struct landlock_superblock_security {
	atomic_long_t inode_refs; /* references being dropped by releases */
};

struct landlock_file_security {
	access_mask_t allowed_access; /* the rights the file was opened with */
	u8 fown_layer;
	struct landlock_cred_security fown_subject; /* domain for SIGIO, referenced */
	struct pid *fown_tg;
};

typedef layer_mask_t layer_masks_fs_t[LANDLOCK_NUM_ACCESS_FS];

extern "C" {
extern struct hvk_blob_sizes landlock_blob_sizes;
extern bool landlock_initialized;
extern u32 landlock_errata;
extern const struct hvk_id landlock_hvkid;

/* Rulesets and domains. */
struct landlock_ruleset *landlock_create_ruleset(access_mask_t fs_access_mask, access_mask_t net_access_mask,
						 access_mask_t scope_mask);
int landlock_insert_rule(struct landlock_ruleset *ruleset, struct landlock_id id, access_mask_t access);
struct landlock_ruleset *landlock_merge_ruleset(struct landlock_ruleset *parent, struct landlock_ruleset *ruleset);
const struct landlock_rule *landlock_find_rule(const struct landlock_ruleset *ruleset, struct landlock_id id);
access_mask_t landlock_init_layer_masks(const struct landlock_ruleset *domain, access_mask_t access_request,
				       layer_mask_t (*layer_masks)[], enum landlock_key_type key_type);
bool landlock_unmask_layers(const struct landlock_rule *rule, access_mask_t access_request,
			    layer_mask_t (*layer_masks)[], size_t masks_array_size);
access_mask_t landlock_get_fs_access_mask(const struct landlock_ruleset *ruleset, u16 layer_level);
access_mask_t landlock_get_net_access_mask(const struct landlock_ruleset *ruleset, u16 layer_level);
void landlock_get_ruleset(struct landlock_ruleset *ruleset);
void landlock_put_ruleset(struct landlock_ruleset *ruleset);
void landlock_put_ruleset_deferred(struct landlock_ruleset *ruleset);
union access_masks_all landlock_union_access_masks(const struct landlock_ruleset *domain);

/* Objects. */
struct landlock_object *landlock_create_object(const struct landlock_object_underops *underops, void *underobj);
void landlock_put_object(struct landlock_object *object);

/* Rules of each kind, and the hook lists. */
int landlock_append_fs_rule(struct landlock_ruleset *ruleset, const struct path *path, access_mask_t access_rights);
const struct landlock_ruleset *get_current_fs_domain(void);
int check_access_path(const struct landlock_ruleset *domain, const struct path *path, access_mask_t access_request);
int landlock_append_net_rule(struct landlock_ruleset *ruleset, u16 port, access_mask_t access_rights);
bool domain_is_scoped(const struct landlock_ruleset *client, const struct landlock_ruleset *server,
		      access_mask_t scope);
void landlock_add_cred_hooks(void);
void landlock_add_fs_hooks(void);
void landlock_add_task_hooks(void);
void landlock_add_net_hooks(void);
int landlock_init(void);
}

static inline bool landlock_get_object(struct landlock_object *object)
{
	return refcount_inc_not_zero(&object->usage);
}

/* A module's blob as an offset from the object's blob pointer. */
struct landlock_cred_security *landlock_cred(const struct cred *cred);
/* A file opened outside every domain may have no blob until a restricted
 * task names its owner: the pointer is read once. */
static inline struct landlock_file_security *landlock_file(const struct file *file)
{
	return hvk_blob_at<struct landlock_file_security>(READ_ONCE(file->f_security), landlock_blob_sizes.lbs_file);
}
/* Landlock's part of a file blob as it starts: every right. */
void landlock_start_file_blob(void *blob);
struct landlock_inode_security *landlock_inode(const struct inode *inode);
struct landlock_superblock_security *landlock_superblock(const struct super_block *sb);

/* The credentials' domain when it handles any right in mask (all masks
 * of every layer OR-ed), else NULL. */
const struct landlock_ruleset *landlock_cred_domain(const struct cred *cred, struct access_masks need);

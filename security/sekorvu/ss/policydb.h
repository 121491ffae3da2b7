/* The type-enforcement policy database and the cursor over its binary
 * image.
 *
 * One database per loaded policy, filled once by policydb_read while it is
 * private to the loader and read-only afterwards, except for boolean
 * states and the enabled bits of conditional rules, which change only on a
 * private copy. Every integer of the image is little-endian, except the
 * InfiniBand subnet prefix (big-endian) and node addresses and masks
 * (network order, kept as stored). */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

#include "../include/security.h"
#include "avtab.h"
#include "conditional.h"
#include "constraint.h"
#include "context.h"
#include "ebitmap.h"
#include "mls_types.h"
#include "symtab.h"

struct sidtab;
struct netlbl_hvk_secattr;

/* A position in a policy image being read, or in a buffer being written. */
struct policy_file {
	char *data;
	size_t len;
};

struct perm_datum {
	u32 value; /* the permission's bit is 1 << (value - 1) */
};

struct common_datum {
	u32 value;
	struct symtab permissions;
};

/* At most this many permissions per common and per class. */
#define PERMS_MAX 32

struct class_datum {
	u16 value;
	char *comkey;
	struct common_datum *comdatum;
	struct symtab permissions; /* values above the common's nprim */
	struct constraint_node *constraints;
	struct constraint_node *validatetrans;
#define DEFAULT_SOURCE 1
#define DEFAULT_TARGET 2
	char default_user;
	char default_role;
	char default_type;
#define DEFAULT_GLBLUB 7
	char default_range;
};

struct role_datum {
	u32 value;
	u32 bounds;
	struct ebitmap dominates;
	struct ebitmap types;
};

struct role_trans_key {
	u32 role;
	u32 type;
	u16 tclass;
};

struct role_trans_datum {
	u32 new_role;
};

struct filename_trans_key {
	u32 ttype;
	u16 tclass;
	const char *name;
};

struct filename_trans_datum {
	struct ebitmap stypes;
	u32 otype;
	struct filename_trans_datum *next;
};

struct role_allow {
	u32 role;
	u32 new_role;
	struct role_allow *next;
};

struct type_datum {
	u32 value;
	u32 bounds;
	unsigned char primary;
	unsigned char attribute;
};

struct user_datum {
	u32 value;
	u32 bounds;
	struct ebitmap roles;
	struct mls_range range;
	struct mls_level dfltlevel;
};

struct level_datum {
	struct mls_level level;
	unsigned char isalias;
};

struct cat_datum {
	u32 value;
	unsigned char isalias;
};

struct range_trans {
	u32 source_type;
	u32 target_type;
	u32 target_class;
};

/* A context the policy gives a kernel object of one kind. */
struct ocontext {
	union {
		char *name; /* file systems, interfaces, fs_use, genfs paths */
		struct {
			u8 protocol;
			u16 low_port;
			u16 high_port;
		} port;
		struct {
			u32 addr; /* network order */
			u32 mask;
		} node;
		struct {
			u32 addr[4]; /* network order */
			u32 mask[4];
		} node6;
		struct {
			u64 subnet_prefix;
			u16 low_pkey;
			u16 high_pkey;
		} ibpkey;
		struct {
			char *dev_name;
			u8 port;
		} ibendport;
	} u;
	union {
		u32 sclass; /* genfs entries: 0 for any class */
		u32 behavior; /* fs_use */
	} v;
	struct context context[2];
	u32 sid[2];
	struct ocontext *next;
};

struct genfs {
	char *fstype;
	struct ocontext *head; /* by decreasing path length */
	struct genfs *next;
};

/* What a writer walking a table with hashtab_map needs. */
struct policy_data {
	struct policy_file *fp;
	struct policydb *p;
};

/* The symbol kinds, in image order. */
#define SYM_COMMONS 0
#define SYM_CLASSES 1
#define SYM_ROLES 2
#define SYM_TYPES 3
#define SYM_USERS 4
#define SYM_BOOLS 5
#define SYM_LEVELS 6
#define SYM_CATS 7
#define SYM_NUM 8

/* The object-context kinds, in image order. */
#define OCON_ISID 0
#define OCON_FS 1
#define OCON_PORT 2
#define OCON_NETIF 3
#define OCON_NODE 4
#define OCON_FSUSE 5
#define OCON_NODE6 6
#define OCON_IBPKEY 7
#define OCON_IBENDPORT 8
#define OCON_NUM 9

/* The fs_use behaviour that only inode labelling assigns at run time. */
#define SECURITY_FS_USE_MNTPOINT 6
#define SECURITY_FS_USE_MAX 7

struct policydb {
	int mls_enabled;

	struct symtab symtab[SYM_NUM];
#define p_commons symtab[SYM_COMMONS]
#define p_classes symtab[SYM_CLASSES]
#define p_roles symtab[SYM_ROLES]
#define p_types symtab[SYM_TYPES]
#define p_users symtab[SYM_USERS]
#define p_bools symtab[SYM_BOOLS]
#define p_levels symtab[SYM_LEVELS]
#define p_cats symtab[SYM_CATS]

	char **sym_val_to_name[SYM_NUM];

	struct class_datum **class_val_to_struct;
	struct role_datum **role_val_to_struct;
	struct user_datum **user_val_to_struct;
	struct type_datum **type_val_to_struct;

	struct avtab te_avtab;

	struct hashtab role_tr;

	struct ebitmap filename_trans_ttypes;
	struct hashtab filename_trans;
	u32 compat_filename_trans_count;

	struct cond_bool_datum **bool_val_to_struct;
	struct avtab te_cond_avtab;
	struct cond_node *cond_list;
	u32 cond_list_len;

	struct role_allow *role_allow;

	struct ocontext *ocontexts[OCON_NUM];

	struct genfs *genfs;

	struct hashtab range_tr;

	struct ebitmap *type_attr_map_array;

	struct ebitmap policycaps;

	struct ebitmap permissive_map;

	size_t len;

	unsigned int policyvers;

	unsigned int reject_unknown : 1;
	unsigned int allow_unknown : 1;

	u16 process_class;
	u32 process_trans_perms;

	/* The unsupported extended-permission warning is given once per
	 * image read. */
	unsigned int xperms_warned : 1;
};

#define POLICYDB_MAGIC 0xf97cff8c
#define POLICYDB_STRING "SE Korvu"

/* The versions of the image and what each first carries. */
#define POLICYDB_VERSION_BASE 15
#define POLICYDB_VERSION_BOOL 16
#define POLICYDB_VERSION_IPV6 17
#define POLICYDB_VERSION_NLCLASS 18
#define POLICYDB_VERSION_MLS 19
#define POLICYDB_VERSION_AVTAB 20
#define POLICYDB_VERSION_RANGETRANS 21
#define POLICYDB_VERSION_POLCAP 22
#define POLICYDB_VERSION_PERMISSIVE 23
#define POLICYDB_VERSION_BOUNDARY 24
#define POLICYDB_VERSION_FILENAME_TRANS 25
#define POLICYDB_VERSION_ROLETRANS 26
#define POLICYDB_VERSION_NEW_OBJECT_DEFAULTS 27
#define POLICYDB_VERSION_DEFAULT_TYPE 28
#define POLICYDB_VERSION_CONSTRAINT_NAMES 29
#define POLICYDB_VERSION_XPERMS_IOCTL 30
#define POLICYDB_VERSION_INFINIBAND 31
#define POLICYDB_VERSION_GLBLUB 32
#define POLICYDB_VERSION_COMP_FTRANS 33
#define POLICYDB_VERSION_MIN POLICYDB_VERSION_BASE
#define POLICYDB_VERSION_MAX POLICYDB_VERSION_COMP_FTRANS

#define POLICYDB_CONFIG_MLS 1
#define REJECT_UNKNOWN 2
#define ALLOW_UNKNOWN 4


extern "C" {
/* Takes bytes from the stream; nothing is consumed when fewer remain. */
int next_entry(void *buf, struct policy_file *fp, size_t bytes);
int put_entry(const void *buf, size_t bytes, size_t num, struct policy_file *fp);
int str_read(char **strp, gfp_t flags, struct policy_file *fp, u32 len);

int policydb_read(struct policydb *p, struct policy_file *fp);
int policydb_load_isids(struct policydb *p, struct sidtab *s);
int policydb_write(struct policydb *p, struct policy_file *fp);
void policydb_destroy(struct policydb *p);
int policydb_index(struct policydb *p);

int policydb_context_isvalid(struct policydb *p, struct context *c);
int policydb_class_isvalid(const struct policydb *p, unsigned int klass);
int policydb_type_isvalid(const struct policydb *p, unsigned int type);
int policydb_role_isvalid(const struct policydb *p, unsigned int role);

u16 string_to_security_class(struct policydb *p, const char *name);
u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name);

struct role_trans_datum *policydb_roletr_search(struct policydb *p, struct role_trans_key *key);
struct filename_trans_datum *policydb_filenametr_search(struct policydb *p,
							struct filename_trans_key *key);
struct mls_range *policydb_rangetr_search(struct policydb *p, struct range_trans *key);

int context_read_and_validate(struct context *c, struct policydb *p, struct policy_file *fp);
int mls_read_range_helper(struct mls_range *r, struct policy_file *fp);
int mls_read_level(struct mls_level *lp, struct policy_file *fp);
int mls_write_range_helper(const struct mls_range *r, struct policy_file *fp);
int filename_trans_read(struct policydb *p, struct policy_file *fp);
int genfs_read(struct policydb *p, struct policy_file *fp);
int read_cons_helper(struct policydb *p, struct constraint_node **nodep, u32 ncons, int allowxtarget,
		     struct policy_file *fp);

int mls_level_isvalid(struct policydb *p, struct mls_level *l);
int mls_range_isvalid(struct policydb *p, struct mls_range *r);
int mls_context_isvalid(struct policydb *p, struct context *c);
int mls_compute_context_len(struct policydb *p, struct context *context);
void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext);
int mls_context_to_sid(struct policydb *pol, char oldc, char *scontext, struct context *context,
		       struct sidtab *s, u32 def_sid);
int mls_range_set(struct context *context, struct mls_range *range);
int mls_from_string(struct policydb *p, const char *str, struct context *context, gfp_t gfp_mask);
void mls_export_netlbl_lvl(struct policydb *p, struct context *context, struct netlbl_hvk_secattr *secattr);
void mls_import_netlbl_lvl(struct policydb *p, struct context *context, struct netlbl_hvk_secattr *secattr);
int mls_export_netlbl_cat(struct policydb *p, struct context *context, struct netlbl_hvk_secattr *secattr);
int mls_import_netlbl_cat(struct policydb *p, struct context *context, struct netlbl_hvk_secattr *secattr);
int mls_setup_user_range(struct policydb *p, struct context *fromcon, struct user_datum *user,
			 struct context *usercon);
int mls_convert_context(struct policydb *oldp, struct policydb *newp, struct context *oldc, struct context *newc);
int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext, struct context *ctx,
			     u32 def_sid);
int context_struct_to_string(struct policydb *p, struct context *context, char **scontext, u32 *scontext_len);
}

/* Permission records and policy databases: a DFA paired with the table of
 * records its accept entries index. Databases are immutable once loaded and
 * shared by reference between rule sets. */
#pragma once

#include <korvu/kref.h>
#include <korvu/types.h>

#include "match.h"

/* File permission bits, shared with file mediation. */
#define AA_MAY_EXEC 0x1u
#define AA_MAY_WRITE 0x2u
#define AA_MAY_READ 0x4u
#define AA_MAY_APPEND 0x8u
#define AA_MAY_CREATE 0x10u
#define AA_MAY_DELETE 0x20u
#define AA_MAY_OPEN 0x40u
#define AA_MAY_RENAME 0x80u
#define AA_MAY_SETATTR 0x100u
#define AA_MAY_GETATTR 0x200u
#define AA_MAY_CHMOD 0x1000u
#define AA_MAY_CHOWN 0x2000u
#define AA_MAY_LOCK 0x8000u
#define AA_EXEC_MMAP 0x10000u
#define AA_MAY_LINK 0x40000u
/* On a link rule's second entry: the link may grant no more than its
 * target. */
#define AA_LINK_SUBSET AA_MAY_LOCK
#define AA_MAY_ONEXEC 0x20000000u
#define AA_MAY_CHANGE_PROFILE 0x40000000u
#define AA_MAY_CHANGEHAT 0x80000000u

/* Exec transition word of a record. */
#define AA_X_INDEX_MASK 0x00ffffffu
/* Selects a two-bit field that says how the index in the low 24 bits is to be read. For example
   0x48000003 splits into index 3, type AA_X_TABLE and the AA_X_INHERIT bit. */
#define AA_X_TYPE_MASK 0x0c000000u
#define AA_X_NONE 0x00000000u
#define AA_X_NAME 0x04000000u
#define AA_X_TABLE 0x08000000u
/* From here on the values are separate bits outside both masks, so they can be combined with a
   type and an index. */
#define AA_X_UNSAFE 0x10000000u
#define AA_X_CHILD 0x20000000u
#define AA_X_INHERIT 0x40000000u
#define AA_X_UNCONFINED 0x80000000u

/* Rule classes: start-state slots of a policy database. */
#define AA_CLASS_NONE 0
#define AA_CLASS_FILE 2
#define AA_CLASS_CAP 3
#define AA_CLASS_NET 4
#define AA_CLASS_RLIMITS 5
#define AA_CLASS_DOMAIN 6
#define AA_CLASS_MOUNT 7
#define AA_CLASS_PTRACE 9
#define AA_CLASS_SIGNAL 10
#define AA_CLASS_XMATCH 11
#define AA_CLASS_NETV8 14
#define AA_CLASS_LABEL 16
#define AA_CLASS_LAST 32

struct aa_perms {
	u32 allow;
	u32 deny;
	u32 subtree;
	u32 cond;
	u32 kill;
	u32 complain;
	u32 prompt;
	u32 audit;
	u32 quiet;
	u32 hide;
	u32 xindex;
	u32 tag;
	u32 label;
};
/* Thirteen u32 fields make 13 * 4 = 52 bytes without padding. Adding or resizing a field fails the
   build here, so a layout change has to be deliberate. */
static_assert(sizeof(struct aa_perms) == 52);

struct aa_str_table {
	int size;
	char **table;
};

/* Shared by reference count: a holder takes its own reference with aa_get_pdb and must not alter
   the contents, since other rule sets may be using the same database. */
struct aa_policydb {
	struct kref count;
	struct aa_dfa *dfa;
	/* May be null, in which case aa_lookup_perms answers default_perms for every state. */
	struct aa_perms *perms;
	u32 size;
	struct aa_str_table trans;
	/* Holds one slot more than AA_CLASS_LAST so that the class number 32 is itself a valid index,
	   giving 33 slots. Matching for a rule class begins at the state stored in its slot. */
	aa_state_t start[AA_CLASS_LAST + 1];
};

struct aa_ext;

extern "C" {
extern const struct aa_perms allperms;
extern const struct aa_perms default_perms;
extern const struct aa_perms nullperms;
extern struct aa_policydb *nullpdb;

struct aa_policydb *aa_alloc_pdb(gfp_t gfp);
void aa_pdb_free_kref(struct kref *kref);
int unpack_pdb(struct aa_ext *e, struct aa_policydb **policy, bool required_dfa, bool required_trans,
	       const char **info);
bool verify_perms(struct aa_policydb *pdb);
int aa_compat_map_policy(struct aa_policydb *policy, u32 version);
int aa_compat_map_file(struct aa_policydb *policy);
int aa_compat_map_xmatch(struct aa_policydb *policy);
void aa_free_str_table(struct aa_str_table *t);
int aa_setup_nullpdb(void);
void aa_teardown_nullpdb(void);
}

static inline struct aa_policydb *aa_get_pdb(struct aa_policydb *pdb)
{
	if (pdb)
		kref_get(&pdb->count);
	return pdb;
}

/* Accepts null. The last put hands the database to aa_pdb_free_kref, so record pointers obtained
   from aa_lookup_perms must not outlive the caller's reference. */
static inline void aa_put_pdb(struct aa_policydb *pdb)
{
	if (pdb)
		kref_put(&pdb->count, aa_pdb_free_kref);
}

/* The record deciding a state, or the empty answer of a database without a
 * permission table. */
static inline const struct aa_perms *aa_lookup_perms(struct aa_policydb *pdb, aa_state_t state)
{
	/* Returns before the automaton is touched, so the state is ignored and the dfa pointer may
	   even be null on this path. */
	if (!pdb->perms)
		return &default_perms;
	/* The accept entry is an index into the records and not a permission mask, which lets many
	   states share one record. If the entry for state 7 is 3, the answer is perms[3]. Nothing is
	   range-checked here: the state must be below aa_dfa_state_count and the entry must lie within
	   the permission table. */
	u32 index = ACCEPT_TABLE(pdb->dfa)[state];
	return &pdb->perms[index];
}

struct aa_profile;
struct aa_ruleset;
struct aa_label;
struct avermor_audit_data;
struct audit_buffer;
struct audit_buffer;

extern "C" {
/* Modifies the record in place, so a result of aa_lookup_perms has to be copied to a local record
   first; that pointer is const and may refer to a shared database or to default_perms. */
void aa_apply_modes_to_perms(struct aa_profile *profile, struct aa_perms *perms);
void aa_perms_accum(struct aa_perms *accum, const struct aa_perms *addend);
extern const char aa_file_perm_chrs[];
extern const char *const aa_file_perm_names[];
void aa_perm_mask_to_str(char *str, size_t str_size, const char *chrs, u32 mask);
void aa_audit_perm_names(struct audit_buffer *ab, const char *const *names, u32 mask);
void aa_audit_perm_mask(struct audit_buffer *ab, u32 mask, const char *chrs, u32 chrsmask, const char *const *names,
			u32 namesmask);
void aa_audit_perms_cb(struct audit_buffer *ab, void *va);
int aa_profile_label_perm(struct aa_profile *profile, struct aa_profile *target, u32 request, int type, u32 *deny,
			  struct avermor_audit_data *ad);
/* The callback receives an audit buffer and an untyped pointer; aa_audit_perms_cb and audit_ns_cb
   both have this form. */
int aa_check_perms(struct aa_profile *profile, struct aa_perms *perms, u32 request, struct avermor_audit_data *ad,
		   void (*cb)(struct audit_buffer *, void *));
void aa_label_match(struct aa_profile *profile, struct aa_ruleset *rules, struct aa_label *label, aa_state_t state,
		    bool subns, u32 request, struct aa_perms *perms);
void aa_profile_match_label(struct aa_profile *profile, struct aa_ruleset *rules, struct aa_label *peer, int type,
			    u32 request, struct aa_perms *perms);
}

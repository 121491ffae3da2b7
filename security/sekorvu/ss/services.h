/* The security server's map between the kernel's class and permission
 * numbering and a loaded policy's. */
#pragma once

#include <korvu/types.h>

#include "../include/classmap.h"
#include "../include/security.h"

#include "policydb.h"
#include "sidtab.h"

struct avtab_node;
struct constraint_expr;
struct context;
struct policydb;

/* For one kernel class: the policy's class value (0 when the policy lacks
 * it) and, per kernel permission bit, the policy's permission mask (0 when
 * the policy lacks the permission). */
struct sekorvu_mapping {
	u16 value;
	u16 num_perms;
	u32 perms[sizeof(u32) * 8];
};

/* Indexed by kernel class value; entry 0 (the null class) stays zero. The
 * map belongs to one loaded policy and is read-only once published. */
struct sekorvu_map {
	struct sekorvu_mapping *mapping;
	u16 size;
};

/* One loaded policy: read-only once published. A boolean change publishes
 * a sibling sharing all but the conditional part. */
struct sekorvu_policy {
	struct sidtab *sidtab;
	struct policydb policydb;
	struct sekorvu_map map;
	u32 latest_granting; /* sequence number, 1 for the first policy */
};

struct sekorvu_policy_convert_data {
	struct convert_context_args args;
	struct sidtab_convert_params sidtab_params;
};

/* One audit rule field compiled against a policy. */
struct sekorvu_audit_rule {
	u32 au_seqno; /* the policy's sequence number when compiled */
	struct context au_ctxt;
};

/* Record types of the module's audit records. */
#define AUDIT_SEKORVU_ERR 1401
#define AUDIT_MAC_CONFIG_CHANGE 1405

extern "C" {
int services_convert_context(struct convert_context_args *args, struct context *oldc, struct context *newc,
			     gfp_t gfp_flags);
int security_compute_sid(u32 ssid, u32 tsid, u16 orig_tclass, u16 specified, const char *objname, u32 *out_sid,
			 bool kern);
int mls_compute_sid(struct policydb *p, struct context *scontext, struct context *tcontext, u16 tclass,
		    u32 specified, struct context *newcontext, bool sock);
int security_sid_to_context_core(u32 sid, char **scontext, u32 *scontext_len, int force, int only_invalid);
int security_context_to_sid_core(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp_flags,
				 int force);
int sekorvu_set_mapping(struct policydb *pol, const struct security_class_mapping *map,
			struct sekorvu_map *out_map);
u16 unmap_class(const struct sekorvu_map *map, u16 tclass);
void map_decision(const struct sekorvu_map *map, u16 tclass, struct av_decision *avd, int allow_unknown);
const char *security_get_initial_sid_context(u32 sid);
bool security_is_socket_class(u16 kern_tclass);
void services_compute_xperms_drivers(struct extended_perms *xperms, struct avtab_node *node);
void services_compute_xperms_decision(struct extended_perms_decision *xpermd, struct avtab_node *node);
int constraint_expr_eval(struct policydb *p, struct context *scontext, struct context *tcontext,
			 struct context *xcontext, struct constraint_expr *cexpr);
void type_attribute_bounds_av(struct policydb *policydb, struct context *scontext, struct context *tcontext,
			      u16 tclass, struct av_decision *avd);
void security_dump_masked_av(struct policydb *policydb, struct context *scontext, struct context *tcontext,
			     u16 tclass, u32 permissions, const char *reason);
void context_struct_compute_av(struct policydb *policydb, struct context *scontext, struct context *tcontext,
			       u16 tclass, struct av_decision *avd, struct extended_perms *xperms);
}

/* The first kernel class the policy's class value stands for; 0 when none. */
u16 map_class(const struct sekorvu_map *map, u16 pol_value);

/* The policy object and everything it owns; none is ignored. */
void sekorvu_policy_free(struct sekorvu_policy *policy);

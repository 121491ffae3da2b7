/* Booleans and the conditional policy: each node's postfix expression over
 * booleans switches its true-list rules on while it holds and its
 * false-list rules on while it does not. The lists refer to entries of the
 * policy's conditional access vector table. */
#pragma once

#include "avtab.h"

struct av_decision;
struct extended_perms;
struct extended_perms_decision;
struct policydb;
struct policy_file;

struct cond_bool_datum {
	u32 value;
	int state;
};

struct cond_expr_node {
#define COND_BOOL 1
#define COND_NOT 2
#define COND_OR 3
#define COND_AND 4
#define COND_XOR 5
#define COND_EQ 6
#define COND_NEQ 7
#define COND_LAST COND_NEQ
	u32 expr_type;
	u32 boolean;
};

/* Evaluation's stack depth. */
#define COND_EXPR_MAXDEPTH 10

struct cond_expr {
	struct cond_expr_node *nodes;
	u32 len;
};

struct cond_av_list {
	struct avtab_node **nodes;
	u32 len;
};

struct cond_node {
	int cur_state;
	struct cond_expr expr;
	struct cond_av_list true_list;
	struct cond_av_list false_list;
};

extern "C" {
void cond_policydb_init(struct policydb *p);
void cond_policydb_destroy(struct policydb *p);
int cond_init_bool_indexes(struct policydb *p);
int cond_destroy_bool(void *key, void *datum, void *p);
int cond_index_bool(void *key, void *datum, void *datap);
int cond_read_bool(struct policydb *p, struct symtab *s, struct policy_file *fp);
int cond_read_list(struct policydb *p, struct policy_file *fp);
void evaluate_cond_nodes(struct policydb *p);
int cond_policydb_dup(struct policydb *newp, const struct policydb *origp);
void cond_policydb_destroy_dup(struct policydb *p);
int cond_write_bool(void *key, void *datum, void *ptr);
int cond_write_list(struct policydb *p, struct policy_file *fp);
void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd,
		     struct extended_perms *xperms);
void cond_compute_xperms(struct avtab *ctab, struct avtab_key *key, struct extended_perms_decision *xpermd);
}

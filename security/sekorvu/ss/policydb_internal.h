/* Helpers the policy reader's files share; nothing outside the policy
 * database uses them. */
#pragma once

#include "policydb.h"

/* Per version, the symbol tables and object-context kinds the header must
 * declare. */
struct policydb_compat_info {
	unsigned int version;
	unsigned int sym_num;
	unsigned int ocon_num;
};

const struct policydb_compat_info *policydb_lookup_compat(unsigned int version);

int read_u32s(u32 *out, struct policy_file *fp, size_t n);

int role_trans_read(struct policydb *p, struct policy_file *fp);
int role_allow_read(struct policydb *p, struct policy_file *fp);
int range_read(struct policydb *p, struct policy_file *fp);
int ocontext_read(struct policydb *p, unsigned int ocon_num, struct policy_file *fp);

int role_tr_destroy(void *key, void *datum, void *p);
int filenametr_destroy(void *key, void *datum, void *p);
int range_tr_destroy(void *key, void *datum, void *p);
void filenametr_datums_destroy(struct filename_trans_datum *d);
void ocontext_destroy(struct ocontext *c, unsigned int i);
void genfs_entries_destroy(struct ocontext *c);

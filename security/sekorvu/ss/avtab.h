/* The access vector table: type-enforcement rules keyed by (source type,
 * target type, class, kind).
 *
 * Chains are sorted by source, target and class; entries of one triple sit
 * together, in insertion order among kinds that do not overlap. The table
 * owns its nodes and extended-permission records. No lock of its own:
 * lookups run while the table is immutable, insertion while its policy is
 * private to its builder. */
#pragma once

#include <korvu/types.h>

struct policydb;
struct policy_file;

struct avtab_key {
	u16 source_type;
	u16 target_type;
	u16 target_class;
#define AVTAB_ALLOWED 0x0001
#define AVTAB_AUDITALLOW 0x0002
#define AVTAB_AUDITDENY 0x0004
#define AVTAB_AV (AVTAB_ALLOWED | AVTAB_AUDITDENY | AVTAB_AUDITALLOW)
#define AVTAB_TRANSITION 0x0010
#define AVTAB_MEMBER 0x0020
#define AVTAB_CHANGE 0x0040
#define AVTAB_TYPE (AVTAB_TRANSITION | AVTAB_MEMBER | AVTAB_CHANGE)
#define AVTAB_XPERMS_ALLOWED 0x0100
#define AVTAB_XPERMS_AUDITALLOW 0x0200
#define AVTAB_XPERMS_DONTAUDIT 0x0400
#define AVTAB_XPERMS (AVTAB_XPERMS_ALLOWED | AVTAB_XPERMS_AUDITALLOW | AVTAB_XPERMS_DONTAUDIT)
#define AVTAB_ENABLED 0x8000
	u16 specified;
};

/* A set of ioctl numbers: the functions of one driver (specified 1) or whole
 * drivers (specified 2). */
struct avtab_extended_perms {
#define AVTAB_XPERMS_IOCTLFUNCTION 0x01
#define AVTAB_XPERMS_IOCTLDRIVER 0x02
	u8 specified;
	u8 driver;
	u32 perms[8];
};

struct avtab_datum {
	union {
		u32 data;
		struct avtab_extended_perms *xperms;
	} u;
};

struct avtab_node {
	struct avtab_key key;
	struct avtab_datum datum;
	struct avtab_node *next;
};

struct avtab {
	struct avtab_node **htable;
	u32 nel;
	u32 nslot;
	u32 mask;
};

extern "C" {
void avtab_init(struct avtab *h);
int avtab_alloc(struct avtab *h, u32 nrules);
int avtab_alloc_dup(struct avtab *new_tab, const struct avtab *orig);
int avtab_insertf(struct avtab *h, const struct avtab_key *key, const struct avtab_datum *datum);
struct avtab_node *avtab_insert_nonunique(struct avtab *h, const struct avtab_key *key,
					  const struct avtab_datum *datum);
struct avtab_node *avtab_search_node(const struct avtab *h, const struct avtab_key *key);
struct avtab_node *avtab_search_node_next(struct avtab_node *node, u16 specified);
void avtab_destroy(struct avtab *h);
int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
		    int (*insertf)(struct avtab *a, const struct avtab_key *k, const struct avtab_datum *d,
				   void *p),
		    void *p);
int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol);
int avtab_write_item(struct policydb *p, const struct avtab_node *cur, struct policy_file *fp);
int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp);
void avtab_cache_init(void);
}

u32 avtab_hash(const struct avtab_key *keyp, u32 mask);

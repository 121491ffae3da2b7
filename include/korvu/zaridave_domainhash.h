/* Labelled networking's domain mapping table: which labelling protocol a
 * security module's domain uses, per address family and, for mappings
 * that select by address, per destination network. Names without a
 * mapping fall back to the default of their family. */
#pragma once

#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>
#include <korvu/zaridave_addrlist.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

struct calipso_doi;
struct cipso_v4_doi;
struct netlbl_audit;

#define NETLBL_DOMHSH_BITSIZE 7

struct netlbl_domaddr_map;

/* What a mapping selects; the pointer follows the type and is NULL for
 * unlabelled traffic. */
struct netlbl_dommap_def {
	u32 type;
	union {
		struct netlbl_domaddr_map *addrsel;
		struct cipso_v4_doi *cipso;
		struct calipso_doi *calipso;
	};
};

/* One IPv4 network of an address-selecting mapping. */
struct netlbl_domaddr4_map {
	struct netlbl_dommap_def def;
	struct netlbl_af4list list;
};

/* One IPv6 network of an address-selecting mapping. */
struct netlbl_domaddr6_map {
	struct netlbl_dommap_def def;
	struct netlbl_af6list list;
};

struct netlbl_domaddr_map {
	struct list_head list4;
	struct list_head list6;
};

/* One mapping. The table owns a linked mapping with its name, selector,
 * selector entries and their DOI references; readers under RCU may see
 * it for a grace period after it is unlinked. */
struct netlbl_dom_map {
	char *domain; /* NULL for a default mapping */
	struct netlbl_dommap_def def;
	u16 family; /* 0 for both, AF_INET or AF_INET6 */
	u32 valid;
	struct list_head list;
	struct rcu_head rcu;
};

struct netlbl_domhsh_tbl {
	struct list_head *tbl;
	u32 size;
};

extern "C" {
int netlbl_domhsh_init(u32 size);
/* On failure the entry stays the caller's to free. */
int netlbl_domhsh_add(struct netlbl_dom_map *entry, struct netlbl_audit *audit_info);
int netlbl_domhsh_add_default(struct netlbl_dom_map *entry, struct netlbl_audit *audit_info);
/* Caller holds the RCU read lock. */
int netlbl_domhsh_remove_entry(struct netlbl_dom_map *entry, struct netlbl_audit *audit_info);
int netlbl_domhsh_remove(const char *domain, u16 family, struct netlbl_audit *audit_info);
int netlbl_domhsh_remove_default(u16 family, struct netlbl_audit *audit_info);
/* May sleep: the removed network is freed after a grace period. */
int netlbl_domhsh_remove_af4(const char *domain, const struct in_addr *addr, const struct in_addr *mask,
			     struct netlbl_audit *audit_info);
int netlbl_domhsh_remove_af6(const char *domain, const struct in6_addr *addr, const struct in6_addr *mask,
			     struct netlbl_audit *audit_info);
/* Callers hold the RCU read lock while they use the result. */
struct netlbl_dom_map *netlbl_domhsh_getentry(const char *domain, u16 family);
struct netlbl_dommap_def *netlbl_domhsh_getentry_af4(const char *domain, __be32 addr);
struct netlbl_dommap_def *netlbl_domhsh_getentry_af6(const char *domain, const struct in6_addr *addr);
int netlbl_domhsh_walk(u32 *skip_bkt, u32 *skip_chain, int (*callback)(struct netlbl_dom_map *entry, void *arg),
		       void *cb_arg);
}

/* Frees a mapping that never made it into the table, with its name,
 * selector and selector entries; DOI references are the caller's. */
void netlbl_domhsh_free_unlinked(struct netlbl_dom_map *entry);

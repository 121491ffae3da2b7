/* Chained hash tables of the policy database, with hash and compare
 * functions supplied per use. Chains are kept in ascending compare order so
 * that insertion and search stop at the first greater key. The table owns
 * its nodes only; keys and datums are the user's. No locks: a table is
 * filled while its policy is private and read-only afterwards. */
#pragma once

#include <korvu/types.h>

struct hashtab_key_params {
	u32 (*hash)(const void *key);
	int (*cmp)(const void *key1, const void *key2);
};

struct hashtab_node {
	void *key;
	void *datum;
	struct hashtab_node *next;
};

struct hashtab {
	struct hashtab_node **htable;
	u32 size;
	u32 nel;
};

extern "C" {
int hashtab_init(struct hashtab *h, u32 nel_hint);
int __hashtab_insert(struct hashtab *h, struct hashtab_node **dst, void *key, void *datum);
void hashtab_destroy(struct hashtab *h);
int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args);
int hashtab_duplicate(struct hashtab *new_tab, const struct hashtab *orig,
		      int (*copy)(struct hashtab_node *new_node, const struct hashtab_node *orig_node,
				  void *args),
		      int (*destroy)(void *k, void *d, void *args), void *args);
void hashtab_cache_init(void);
}

/* Insertion may reschedule: sleeping context only. */
int hashtab_insert(struct hashtab *h, void *key, void *datum, struct hashtab_key_params key_params);
void *hashtab_search(const struct hashtab *h, const void *key, struct hashtab_key_params key_params);

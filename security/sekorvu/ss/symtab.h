/* Symbol tables: a hash table keyed by NUL-terminated name, with the number
 * of values the symbol kind declares. */
#pragma once

#include "hashtab.h"

struct symtab {
	struct hashtab table;
	u32 nprim;
};

extern "C" {
int symtab_init(struct symtab *s, u32 size);
int symtab_insert(struct symtab *s, char *name, void *datum);
void *symtab_search(struct symtab *s, const char *name);
u32 symhash(const void *key);
int symcmp(const void *key1, const void *key2);
}

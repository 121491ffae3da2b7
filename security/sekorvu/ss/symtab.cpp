// Symbol tables keyed by name.
#include <korvu/string.h>

#include "symtab.h"

// Keys the generic hash table by string: insert and search both pass symtab_key_params, so a name
// is looked up with the same hash and comparison it was stored under.
extern "C" u32 symhash(const void *key)
{
	u32 h = 5381;
	// Unsigned bytes keep characters above 127 from sign-extending into the hash; u32 arithmetic
	// wraps. "a" gives 5381 * 33 ^ 97 = 177604, an empty name 5381.
	for (const unsigned char *p = static_cast<const unsigned char *>(key); *p; p++)
		h = (h * 33) ^ *p;
	return h;
}

extern "C" int symcmp(const void *key1, const void *key2)
{
	return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2));
}

static constexpr struct hashtab_key_params symtab_key_params = {
	.hash = symhash,
	.cmp = symcmp,
};

extern "C" int symtab_init(struct symtab *s, u32 size)
{
	// symtab_insert never advances this count.
	s->nprim = 0;
	return hashtab_init(&s->table, size);
}

extern "C" int symtab_insert(struct symtab *s, char *name, void *datum)
{
	return hashtab_insert(&s->table, name, datum, symtab_key_params);
}

extern "C" void *symtab_search(struct symtab *s, const char *name)
{
	return hashtab_search(&s->table, name, symtab_key_params);
}

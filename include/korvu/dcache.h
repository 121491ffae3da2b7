/* Directory entries.
 *
 * Provisional: the name and the parent link only, as the path printers
 * read them; the dentry cache brings the full record. */
#pragma once

#include <korvu/types.h>

struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};

#define QSTR_INIT(n, l) {{{.hash = 0, .len = l}}, (const unsigned char *)(n)}

struct dentry {
	/* The root is its own parent. */
	struct dentry *d_parent;
	struct qstr d_name;
};

static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }

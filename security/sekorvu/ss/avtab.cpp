// The access vector table: hashing, insertion, lookup and both stored
// forms of a rule.
#include <korvu/bitops.h>
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "avtab.h"
#include "policydb.h"

// Stores policy rules in an array of hash chains, each kept sorted by source, target and class so
// that a search can stop early. Reading takes a rule count, sizes the array from it, then decodes
// rules one at a time and hands each to a callback that inserts it; writing walks the chains and
// emits the newer form. A table must be initialized, then allocated, before anything is inserted.
// Nodes and their extended permissions come from two slab caches that must be created first, and
// the table owns both until it is destroyed.
static struct kmem_cache *avtab_node_cachep;
static struct kmem_cache *avtab_xperms_cachep;

// The amount must lie between 1 and 31, since 0 would shift right by the full width of 32, which
// is undefined. The callers pass 15 and 13.
static inline u32 rotl32(u32 v, unsigned int s)
{
	return (v << s) | (v >> (32 - s));
}

/* The 32-bit MurmurHash3 round over class, target and source. */
u32 avtab_hash(const struct avtab_key *keyp, u32 mask)
{
	constexpr u32 c1 = 0xcc9e2d51, c2 = 0x1b873593, r1 = 15, r2 = 13, m = 5, n = 0xe6546b64;
	// The rule kind is left out on purpose: all kinds of one triple then share a chain, which
	// avtab_search_node_next depends on.
	const u32 values[] = {keyp->target_class, keyp->target_type, keyp->source_type};
	u32 hash = 0;

	for (u32 v : values) {
		v *= c1;
		v = rotl32(v, r1);
		v *= c2;
		hash ^= v;
		hash = rotl32(hash, r2);
		hash = hash * m + n;
	}
	hash ^= hash >> 16;
	hash *= 0x85ebca6b;
	hash ^= hash >> 13;
	hash *= 0xc2b2ae35;
	hash ^= hash >> 16;
	// Works as a modulo only because the slot count is a power of two: with 256 slots the mask is
	// 255 and the low 8 bits pick the chain.
	return hash & mask;
}

/* Orders keys by (source, target, class): negative, 0 or positive. */
static int triple_cmp(const struct avtab_key *a, const struct avtab_key *b)
{
	// The source decides first, so (3, 9, 1) sorts before (4, 1, 1). Insertion and search must use
	// this same order, or searches would stop too soon.
	if (a->source_type != b->source_type)
		return a->source_type < b->source_type ? -1 : 1;
	if (a->target_type != b->target_type)
		return a->target_type < b->target_type ? -1 : 1;
	if (a->target_class != b->target_class)
		return a->target_class < b->target_class ? -1 : 1;
	return 0;
}

// The enabled flag is masked out, so two rules that share nothing but that flag do not match, and
// a disabled rule is still found.
static bool kinds_overlap(u16 a, u16 b)
{
	return (a & b & ~AVTAB_ENABLED) != 0;
}

// Links a new node in at dst, which is either the chain's head or the next field of the node
// before it, so both cases need no special code. Returns null, with the table unchanged, if memory
// runs out.
static struct avtab_node *avtab_insert_node(struct avtab *h, struct avtab_node **dst,
					    const struct avtab_key *key, const struct avtab_datum *datum)
{
	auto *node = static_cast<struct avtab_node *>(kmem_cache_zalloc(avtab_node_cachep, GFP_KERNEL));
	if (!node)
		return nullptr;
	node->key = *key;
	if (key->specified & AVTAB_XPERMS) {
		// The permissions are copied into memory of the node's own, so the caller may pass a
		// structure on its stack.
		auto *xperms = static_cast<struct avtab_extended_perms *>(
			kmem_cache_zalloc(avtab_xperms_cachep, GFP_KERNEL));
		if (!xperms) {
			kmem_cache_free(avtab_node_cachep, node);
			return nullptr;
		}
		*xperms = *datum->u.xperms;
		node->datum.u.xperms = xperms;
	} else {
		node->datum.u.data = datum->u.data;
	}
	node->next = *dst;
	*dst = node;
	h->nel++;
	return node;
}

// A table without slots has no chain to insert into, and the count must not wrap past its 32-bit
// limit.
static bool insertable(const struct avtab *h)
{
	return h && h->nslot && h->nel != U32_MAX;
}

// Inserts a rule in order and refuses a duplicate with -EEXIST. The same triple with another kind,
// such as a transition beside an allow, is not a duplicate and goes after it.
extern "C" int avtab_insertf(struct avtab *h, const struct avtab_key *key, const struct avtab_datum *datum)
{
	if (!insertable(h))
		return -EINVAL;

	struct avtab_node **dst = &h->htable[avtab_hash(key, h->mask)];
	for (struct avtab_node *cur = *dst; cur; dst = &cur->next, cur = cur->next) {
		int cmp = triple_cmp(key, &cur->key);
		if (cmp == 0 && kinds_overlap(key->specified, cur->key.specified)) {
			/* Extended-permission rules of one key are all kept. */
			if (key->specified & AVTAB_XPERMS)
				break;
			return -EEXIST;
		}
		// The first larger key marks the place; dst still points at the link leading to it.
		if (cmp < 0)
			break;
	}
	return avtab_insert_node(h, dst, key, datum) ? 0 : -ENOMEM;
}

// Accepts duplicates: the new node goes in front of the first overlapping one and is returned, so
// the caller can refer to this very rule later.
extern "C" struct avtab_node *avtab_insert_nonunique(struct avtab *h, const struct avtab_key *key,
						     const struct avtab_datum *datum)
{
	if (!insertable(h))
		return nullptr;

	struct avtab_node **dst = &h->htable[avtab_hash(key, h->mask)];
	for (struct avtab_node *cur = *dst; cur; dst = &cur->next, cur = cur->next) {
		int cmp = triple_cmp(key, &cur->key);
		if ((cmp == 0 && kinds_overlap(key->specified, cur->key.specified)) || cmp < 0)
			break;
	}
	return avtab_insert_node(h, dst, key, datum);
}

extern "C" struct avtab_node *avtab_search_node(const struct avtab *h, const struct avtab_key *key)
{
	if (!h || !h->nslot)
		return nullptr;
	for (struct avtab_node *cur = h->htable[avtab_hash(key, h->mask)]; cur; cur = cur->next) {
		int cmp = triple_cmp(key, &cur->key);
		if (cmp == 0 && kinds_overlap(key->specified, cur->key.specified))
			return cur;
		// The chain is sorted, so once a larger key appears the wanted one cannot follow.
		if (cmp < 0)
			break;
	}
	return nullptr;
}

// Continues after a node already found, using that node's triple and the kinds given. Repeated
// calls thus visit the remaining rules of one triple.
extern "C" struct avtab_node *avtab_search_node_next(struct avtab_node *node, u16 specified)
{
	if (!node)
		return nullptr;
	for (struct avtab_node *cur = node->next; cur; cur = cur->next) {
		int cmp = triple_cmp(&node->key, &cur->key);
		if (cmp == 0 && kinds_overlap(specified, cur->key.specified))
			return cur;
		if (cmp < 0)
			break;
	}
	return nullptr;
}

extern "C" void avtab_init(struct avtab *h)
{
	h->htable = nullptr;
	h->nel = 0;
	h->nslot = 0;
	h->mask = 0;
}

extern "C" void avtab_destroy(struct avtab *h)
{
	if (!h)
		return;
	for (u32 i = 0; i < h->nslot; i++) {
		struct avtab_node *cur = h->htable[i];
		while (cur) {
			struct avtab_node *next = cur->next;
			// The permissions have to go before the node, because the node holds the only pointer
			// to them.
			if (cur->key.specified & AVTAB_XPERMS)
				kmem_cache_free(avtab_xperms_cachep, cur->datum.u.xperms);
			kmem_cache_free(avtab_node_cachep, cur);
			cur = next;
		}
	}
	kvfree(h->htable);
	// Leaves the table as avtab_init would, so destroying it again does nothing harmful and it can
	// be allocated anew.
	h->htable = nullptr;
	h->nel = 0;
	h->nslot = 0;
	h->mask = 0;
}

static int avtab_alloc_common(struct avtab *h, u32 nslot)
{
	// No rules means no array; inserts are then refused and searches find nothing.
	if (!nslot)
		return 0;
	h->htable = static_cast<struct avtab_node **>(kvcalloc(nslot, sizeof(*h->htable), GFP_KERNEL));
	if (!h->htable)
		return -ENOMEM;
	h->nslot = nslot;
	h->mask = nslot - 1;
	return 0;
}

/* About half as many chains as rules, a power of two, at least 2 and at
 * most 65536. */
static u32 avtab_nslot(u32 nrules)
{
	if (!nrules)
		return 0;
	// For 1000 rules, half is 500 and its highest bit gives 256 slots. For 3 rules, half is 1 and
	// the minimum of 2 applies.
	u32 half = nrules / 2;
	u32 nslot = half >= 2 ? 1u << __fls(half) : 2;
	return nslot > (1u << 16) ? 1u << 16 : nslot;
}

extern "C" int avtab_alloc(struct avtab *h, u32 nrules)
{
	u32 nslot = avtab_nslot(nrules);
	int rc = avtab_alloc_common(h, nslot);

	if (rc)
		return rc;
	pr_debug("SEKorvu: %d avtab hash slots, %d rules.\n", nslot, nrules);
	return 0;
}

// Gives the new table the same number of empty chains; no rules are copied.
extern "C" int avtab_alloc_dup(struct avtab *new_tab, const struct avtab *orig)
{
	return avtab_alloc_common(new_tab, orig->nslot);
}

/* The kinds of the older stored form, in the order their datums follow. */
static const u16 spec_order[] = {
	AVTAB_ALLOWED, AVTAB_AUDITDENY, AVTAB_AUDITALLOW, AVTAB_TRANSITION, AVTAB_CHANGE, AVTAB_MEMBER,
};

static bool valid_key(const struct avtab_key *key, const struct policydb *pol)
{
	return policydb_type_isvalid(pol, key->source_type) && policydb_type_isvalid(pol, key->target_type) &&
	       policydb_class_isvalid(pol, key->target_class);
}

// Decodes one stored entry that may hold several kinds for one triple, and inserts a separate rule
// for each. Kinds inserted before a later error stay in the table, so the caller has to discard
// it.
static int avtab_read_item_old(struct avtab *a, struct policy_file *fp, struct policydb *pol,
			       int (*insertf)(struct avtab *a, const struct avtab_key *k,
					      const struct avtab_datum *d, void *p),
			       void *p)
{
	__le32 buf32[8];
	struct avtab_key key;
	struct avtab_datum datum;
	u32 items, items2, val;
	int rc;

	memset(&key, 0, sizeof(key));
	memset(&datum, 0, sizeof(datum));
	rc = next_entry(buf32, fp, sizeof(u32));
	if (rc) {
		pr_err("SEKorvu: avtab: truncated entry\n");
		return rc;
	}
	items2 = le32_to_cpu(buf32[0]);
	// Five words are the least: three for the key, one for the kinds, one datum. The upper bound
	// keeps the read below within the buffer.
	if (items2 < 5 || items2 > ARRAY_SIZE(buf32)) {
		pr_err("SEKorvu: avtab: invalid item count\n");
		return -EINVAL;
	}
	rc = next_entry(buf32, fp, sizeof(u32) * items2);
	if (rc) {
		pr_err("SEKorvu: avtab: truncated entry\n");
		return rc;
	}

	static const char *const too_big[] = {"source type", "target type", "target class"};
	u32 triple[3];
	for (items = 0; items < 3; items++) {
		val = le32_to_cpu(buf32[items]);
		// The stored words have 32 bits but the key fields 16; 65537 would otherwise silently
		// become 1.
		if (val != (u16)val) {
			pr_err("SEKorvu: avtab: truncated %s\n", too_big[items]);
			return -EINVAL;
		}
		triple[items] = val;
	}
	key.source_type = triple[0];
	key.target_type = triple[1];
	key.target_class = triple[2];
	if (!valid_key(&key, pol)) {
		pr_err("SEKorvu: avtab: invalid type or class\n");
		return -EINVAL;
	}

	val = le32_to_cpu(buf32[items++]);
	// The older form marks an enabled rule with the top bit, which has no room in the 16-bit field
	// and is translated here.
	u16 enabled = (val & 0x80000000u) ? AVTAB_ENABLED : 0;
	if (!(val & (AVTAB_AV | AVTAB_TYPE))) {
		pr_err("SEKorvu: avtab: null entry\n");
		return -EINVAL;
	}
	if ((val & AVTAB_AV) && (val & AVTAB_TYPE)) {
		pr_err("SEKorvu: avtab: entry has both access vectors and types\n");
		return -EINVAL;
	}
	if (val & AVTAB_XPERMS) {
		pr_err("SEKorvu: avtab: entry has extended permissions\n");
		return -EINVAL;
	}

	// Datums carry no tag of their own, so their meaning rests on this order. An entry with allow
	// and auditallow has six words: word 4 is the allow vector, word 5 the auditallow one.
	for (u16 kind : spec_order) {
		if (!(val & kind))
			continue;
		key.specified = kind | enabled;
		if (items >= items2) {
			pr_err("SEKorvu: avtab: entry has too many items (%d/%d)\n", items + 1, items2);
			return -EINVAL;
		}
		datum.u.data = le32_to_cpu(buf32[items++]);
		rc = insertf(a, &key, &datum, p);
		if (rc)
			return rc;
	}
	// Words left over mean that the count and the kinds disagree.
	if (items != items2) {
		pr_err("SEKorvu: avtab: entry only had %d items, expected %d\n", items2, items);
		return -EINVAL;
	}
	return 0;
}

extern "C" int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
			       int (*insertf)(struct avtab *a, const struct avtab_key *k,
					      const struct avtab_datum *d, void *p),
			       void *p)
{
	__le16 buf16[4];
	__le32 buf32[ARRAY_SIZE(((struct avtab_extended_perms *)nullptr)->perms)];
	struct avtab_key key;
	struct avtab_datum datum;
	struct avtab_extended_perms xperms;
	int rc;

	if (pol->policyvers < POLICYDB_VERSION_AVTAB)
		return avtab_read_item_old(a, fp, pol, insertf, p);

	memset(&datum, 0, sizeof(datum));
	rc = next_entry(buf16, fp, sizeof(buf16));
	if (rc) {
		pr_err("SEKorvu: avtab: truncated entry\n");
		return rc;
	}
	key.source_type = le16_to_cpu(buf16[0]);
	key.target_type = le16_to_cpu(buf16[1]);
	key.target_class = le16_to_cpu(buf16[2]);
	key.specified = le16_to_cpu(buf16[3]);
	if (!valid_key(&key, pol)) {
		pr_err("SEKorvu: avtab: invalid type or class\n");
		return -EINVAL;
	}

	// In this form each entry is one rule with one datum, so exactly one kind bit must be set; the
	// enabled flag does not count.
	if (hweight16(key.specified & (AVTAB_AV | AVTAB_TYPE | AVTAB_XPERMS)) != 1) {
		pr_err("SEKorvu:  avtab:  not exactly one specifier\n");
		return -EINVAL;
	}
	if (key.specified & ~(AVTAB_AV | AVTAB_TYPE | AVTAB_XPERMS | AVTAB_ENABLED)) {
		pr_err("SEKorvu:  avtab:  invalid specifier\n");
		return -EINVAL;
	}

	if (key.specified & AVTAB_XPERMS) {
		if (pol->policyvers < POLICYDB_VERSION_XPERMS_IOCTL) {
			pr_err("SEKorvu:  avtab:  policy version %u does not support extended permissions rules and one was specified\n",
			       pol->policyvers);
			return -EINVAL;
		}
		memset(&xperms, 0, sizeof(xperms));
		rc = next_entry(&xperms.specified, fp, sizeof(u8));
		if (rc) {
			pr_err("SEKorvu: avtab: truncated entry\n");
			return rc;
		}
		// An unknown specifier is only warned about, once per policy, and the rule is still read
		// so that the stream stays in step.
		if (xperms.specified != AVTAB_XPERMS_IOCTLFUNCTION &&
		    xperms.specified != AVTAB_XPERMS_IOCTLDRIVER && !pol->xperms_warned) {
			pr_warn("SEKorvu: avtab: unsupported xperm specifier %#x\n", xperms.specified);
			pol->xperms_warned = 1;
		}
		rc = next_entry(&xperms.driver, fp, sizeof(u8));
		if (rc) {
			pr_err("SEKorvu: avtab: truncated entry\n");
			return rc;
		}
		rc = next_entry(buf32, fp, sizeof(buf32));
		if (rc) {
			pr_err("SEKorvu: avtab: truncated entry\n");
			return rc;
		}
		for (size_t i = 0; i < ARRAY_SIZE(xperms.perms); i++)
			xperms.perms[i] = le32_to_cpu(buf32[i]);
		// Points at a local variable, so the callback must copy the permissions before it returns,
		// as avtab_insert_node does.
		datum.u.xperms = &xperms;
	} else {
		rc = next_entry(buf32, fp, sizeof(u32));
		if (rc) {
			pr_err("SEKorvu: avtab: truncated entry\n");
			return rc;
		}
		datum.u.data = le32_to_cpu(buf32[0]);
		// For type rules the datum is itself a type and has to exist in the policy; for access
		// vectors it is a bit mask.
		if ((key.specified & AVTAB_TYPE) && !policydb_type_isvalid(pol, datum.u.data)) {
			pr_err("SEKorvu: avtab: invalid type\n");
			return -EINVAL;
		}
	}
	return insertf(a, &key, &datum, p);
}

static int avtab_insertf_cb(struct avtab *a, const struct avtab_key *k, const struct avtab_datum *d, void *)
{
	return avtab_insertf(a, k, d);
}

// Reads the count and then that many entries. On any failure the table is destroyed, so the caller
// never gets a partly filled one.
extern "C" int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol)
{
	__le32 buf;
	u32 nel;
	int rc;

	rc = next_entry(&buf, fp, sizeof(u32));
	if (rc < 0) {
		pr_err("SEKorvu: avtab: truncated table\n");
		goto bad;
	}
	nel = le32_to_cpu(buf);
	if (!nel) {
		pr_err("SEKorvu: avtab: table is empty\n");
		rc = -EINVAL;
		goto bad;
	}
	// The count serves as a size hint here; it sets the number of chains and does not limit them
	// in length.
	rc = avtab_alloc(a, nel);
	if (rc)
		goto bad;
	for (u32 i = 0; i < nel; i++) {
		rc = avtab_read_item(a, fp, pol, avtab_insertf_cb, nullptr);
		if (rc) {
			if (rc == -ENOMEM)
				pr_err("SEKorvu: avtab: out of memory\n");
			else if (rc == -EEXIST)
				pr_err("SEKorvu: avtab: duplicate entry\n");
			goto bad;
		}
	}
	return 0;
bad:
	avtab_destroy(a);
	return rc;
}

// Writes the newer form whatever the policy's version, with fields in the order avtab_read_item
// expects and in little-endian.
extern "C" int avtab_write_item(struct policydb *, const struct avtab_node *cur, struct policy_file *fp)
{
	__le16 buf16[4];
	__le32 buf32[ARRAY_SIZE(cur->datum.u.xperms->perms)];

	buf16[0] = cpu_to_le16(cur->key.source_type);
	buf16[1] = cpu_to_le16(cur->key.target_type);
	buf16[2] = cpu_to_le16(cur->key.target_class);
	buf16[3] = cpu_to_le16(cur->key.specified);
	if (put_entry(buf16, sizeof(u16), 4, fp))
		return -EINVAL;

	if (cur->key.specified & AVTAB_XPERMS) {
		const struct avtab_extended_perms *x = cur->datum.u.xperms;
		if (put_entry(&x->specified, sizeof(u8), 1, fp) || put_entry(&x->driver, sizeof(u8), 1, fp))
			return -EINVAL;
		for (size_t i = 0; i < ARRAY_SIZE(x->perms); i++)
			buf32[i] = cpu_to_le32(x->perms[i]);
		return put_entry(buf32, sizeof(u32), ARRAY_SIZE(x->perms), fp) ? -EINVAL : 0;
	}
	buf32[0] = cpu_to_le32(cur->datum.u.data);
	return put_entry(buf32, sizeof(u32), 1, fp) ? -EINVAL : 0;
}

extern "C" int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp)
{
	// The count goes first, since the reader needs it for sizing. It must equal the number of
	// nodes in the chains, which holds as each insert raises it by one.
	__le32 buf = cpu_to_le32(a->nel);

	if (put_entry(&buf, sizeof(u32), 1, fp))
		return -EINVAL;
	for (u32 i = 0; i < a->nslot; i++) {
		for (struct avtab_node *cur = a->htable[i]; cur; cur = cur->next) {
			int rc = avtab_write_item(p, cur, fp);
			if (rc)
				return rc;
		}
	}
	return 0;
}

extern "C" void avtab_cache_init(void)
{
	// Has to run before the first insert. The panic flag stops the boot if a cache cannot be made,
	// so no result is checked.
	avtab_node_cachep = KMEM_CACHE(avtab_node, SLAB_PANIC);
	avtab_xperms_cachep = KMEM_CACHE(avtab_extended_perms, SLAB_PANIC);
}

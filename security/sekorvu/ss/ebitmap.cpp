// Extensible bitmaps: set operations, the stored form and hashing.
//
// Nodes come from their own cache. Set, copy and intersection allocate
// without sleeping so that decision paths may use them under a lock; only
// the policy reader sleeps.
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>

#include "ebitmap.h"
#include "policydb.h"

// Builds, compares, combines, stores and hashes sparse bit sets kept as sorted lists of 384-bit
// nodes. Nodes come from one slab cache through node_alloc, so ebitmap_cache_init must run before
// a set can gain a node. ebitmap_read and ebitmap_write convert to a stored list of 64-bit words,
// and the netlbl pair converts to category maps a word at a time. Comparison and hashing walk the
// nodes directly, relying on the builders to keep one node form for each set.
static struct kmem_cache *ebitmap_node_cachep;

// Nodes arrive zeroed, so callers fill in only startbit and the words they need, and a node added
// at the tail already has a null next.
static struct ebitmap_node *node_alloc(gfp_t gfp)
{
	return static_cast<struct ebitmap_node *>(kmem_cache_zalloc(ebitmap_node_cachep, gfp));
}

static bool node_empty(const struct ebitmap_node *n)
{
	for (u64 w : n->maps)
		if (w)
			return false;
	return true;
}

// Returns 1 for equal sets, unlike memcmp. The walk stops at the first differing node, so both
// pointers end null only when the whole lists matched.
extern "C" int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2)
{
	if (e1->highbit != e2->highbit)
		return 0;
	const struct ebitmap_node *n1 = e1->node, *n2 = e2->node;
	while (n1 && n2 && n1->startbit == n2->startbit &&
	       !memcmp(n1->maps, n2->maps, sizeof(n1->maps))) {
		n1 = n1->next;
		n2 = n2->next;
	}
	return !n1 && !n2;
}

extern "C" int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src)
{
	struct ebitmap_node **tail = &dst->node;

	// Nodes that dst held are forgotten, not freed, so dst must be new or already destroyed.
	ebitmap_init(dst);
	for (const struct ebitmap_node *n = src->node; n; n = n->next) {
		struct ebitmap_node *copy = node_alloc(GFP_ATOMIC);
		if (!copy) {
			ebitmap_destroy(dst);
			return -ENOMEM;
		}
		copy->startbit = n->startbit;
		memcpy(copy->maps, n->maps, sizeof(copy->maps));
		*tail = copy;
		tail = &copy->next;
	}
	dst->highbit = src->highbit;
	return 0;
}

extern "C" int ebitmap_and(struct ebitmap *dst, const struct ebitmap *e1, const struct ebitmap *e2)
{
	struct ebitmap_node *n;
	unsigned int bit;

	ebitmap_init(dst);
	ebitmap_for_each_positive_bit(e1, n, bit) {
		if (ebitmap_get_bit(e2, bit)) {
			int rc = ebitmap_set_bit(dst, bit, 1);
			if (rc < 0)
				return rc;
		}
	}
	return 0;
}

// Tests that e2 is a subset of e1 and, when last_e2bit is nonzero, that e2 has no bit above it.
// The bit last_e2bit itself is still allowed.
extern "C" int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit)
{
	if (e1->highbit < e2->highbit)
		return 0;
	const struct ebitmap_node *n1 = e1->node, *n2 = e2->node;
	// Nodes found only in e1 are passed over. A node of e2 with no partner in e1 ends the loop
	// with n2 still set, which makes the answer 0.
	while (n1 && n2 && n1->startbit <= n2->startbit) {
		if (n1->startbit < n2->startbit) {
			n1 = n1->next;
			continue;
		}
		int top = EBITMAP_UNIT_NUMS - 1;
		while (top > 0 && !n2->maps[top])
			top--;
		if (last_e2bit && n2->maps[top]) {
			// With startbit 384, top 1 and bit 3 the highest in that word, this gives 384 + 64 + 3
			// = 451.
			u32 highest = n2->startbit + EBITMAP_UNIT_SIZE * top + __fls(n2->maps[top]);
			if (highest > last_e2bit)
				return 0;
		}
		for (int i = 0; i <= top; i++)
			if ((n1->maps[i] & n2->maps[i]) != n2->maps[i])
				return 0;
		n1 = n1->next;
		n2 = n2->next;
	}
	return n2 ? 0 : 1;
}

extern "C" int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit)
{
	// A bit equal to highbit passes this test, but no node reaches that far, so the answer is
	// still 0.
	if (bit > e->highbit)
		return 0;
	for (const struct ebitmap_node *n = e->node; n && n->startbit <= bit; n = n->next)
		if (bit < n->startbit + EBITMAP_SIZE)
			return ebitmap_node_get_bit(n, bit);
	return 0;
}

extern "C" int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value)
{
	struct ebitmap_node *prev = nullptr, *n;

	// If no node covers bit, the loop ends with prev at the last node before it and n at the first
	// node after it, which is where a new node belongs.
	for (n = e->node; n && n->startbit <= bit; prev = n, n = n->next) {
		if (bit >= n->startbit + EBITMAP_SIZE)
			continue;
		unsigned int ofs = bit - n->startbit;
		u64 mask = 1ULL << (ofs % EBITMAP_UNIT_SIZE);
		if (value) {
			n->maps[ofs / EBITMAP_UNIT_SIZE] |= mask;
			return 0;
		}
		n->maps[ofs / EBITMAP_UNIT_SIZE] &= ~mask;
		if (!node_empty(n))
			return 0;
		/* An emptied node goes at once, keeping equal sets equal in form. */
		if (!n->next)
			e->highbit = prev ? prev->startbit + EBITMAP_SIZE : 0;
		if (prev)
			prev->next = n->next;
		else
			e->node = n->next;
		kmem_cache_free(ebitmap_node_cachep, n);
		return 0;
	}
	if (!value)
		return 0;

	struct ebitmap_node *added = node_alloc(GFP_ATOMIC);
	if (!added)
		return -ENOMEM;
	// For bit 1000 the node starts at 768, the offset 232 selects word 3, and 1000 % 64 sets bit
	// 40 of that word.
	added->startbit = bit - (bit % EBITMAP_SIZE);
	added->maps[(bit - added->startbit) / EBITMAP_UNIT_SIZE] = 1ULL << (bit % EBITMAP_UNIT_SIZE);
	// n is null only when the new node goes last. Inserting before an existing node leaves the end
	// of the set unchanged.
	if (!n)
		e->highbit = added->startbit + EBITMAP_SIZE;
	if (prev) {
		added->next = prev->next;
		prev->next = added;
	} else {
		added->next = e->node;
		e->node = added;
	}
	return 0;
}

extern "C" void ebitmap_destroy(struct ebitmap *e)
{
	if (!e)
		return;
	struct ebitmap_node *n = e->node;
	while (n) {
		struct ebitmap_node *next = n->next;
		kmem_cache_free(ebitmap_node_cachep, n);
		n = next;
	}
	ebitmap_init(e);
}

// The stored form is a header of unit size, high bit and word count, then for each word a 32-bit
// start and a 64-bit map. On failure e is left empty; a failed header read passes on the code from
// next_entry, running out of memory gives -ENOMEM, and the other failures give -EINVAL.
extern "C" int ebitmap_read(struct ebitmap *e, struct policy_file *fp)
{
	struct ebitmap_node *n = nullptr;
	__le32 buf[3];
	u32 mapunit, count, startbit, index;
	__le64 mapbits;
	u64 map;
	int rc;

	ebitmap_init(e);
	rc = next_entry(buf, fp, sizeof(buf));
	if (rc < 0)
		goto out;

	mapunit = le32_to_cpu(buf[0]);
	e->highbit = le32_to_cpu(buf[1]);
	count = le32_to_cpu(buf[2]);

	if (mapunit != EBITMAP_UNIT_SIZE) {
		pr_err("SEKorvu: ebitmap: map size %u does not match my size %u (high bit was %u)\n",
		       mapunit, EBITMAP_UNIT_SIZE, e->highbit);
		goto bad;
	}

	/* The stored end is only rounded to a word; nodes end at 384. */
	e->highbit = (u32)(((u64)e->highbit + EBITMAP_SIZE - 1) / EBITMAP_SIZE * EBITMAP_SIZE);
	if (!e->highbit) {
		e->node = nullptr;
		goto ok;
	}
	// This also guarantees that the loop below runs at least once, so n is not null at the final
	// check.
	if (!count)
		goto bad;

	for (u32 i = 0; i < count; i++) {
		rc = next_entry(&startbit, fp, sizeof(u32));
		if (rc < 0) {
			pr_err("SEKorvu: ebitmap: truncated map\n");
			goto bad;
		}
		startbit = le32_to_cpu(startbit);

		if (startbit & (EBITMAP_UNIT_SIZE - 1)) {
			pr_err("SEKorvu: ebitmap start bit (%u) is not a multiple of the map unit size (%u)\n",
			       startbit, EBITMAP_UNIT_SIZE);
			goto bad;
		}
		if (startbit > e->highbit - EBITMAP_UNIT_SIZE) {
			pr_err("SEKorvu: ebitmap start bit (%u) is beyond the end of the bitmap (%u)\n",
			       startbit, e->highbit - EBITMAP_UNIT_SIZE);
			goto bad;
		}

		// Up to six stored words share a node: starts 384 and 448 both land in the node at 384,
		// while 768 opens a new one.
		if (!n || startbit >= n->startbit + EBITMAP_SIZE) {
			struct ebitmap_node *tmp = node_alloc(GFP_KERNEL);
			if (!tmp) {
				pr_err("SEKorvu: ebitmap: out of memory\n");
				rc = -ENOMEM;
				goto bad_free;
			}
			// The node is linked before its map is read, so that ebitmap_destroy frees it if a
			// later step fails.
			tmp->startbit = startbit - (startbit % EBITMAP_SIZE);
			if (n)
				n->next = tmp;
			else
				e->node = tmp;
			n = tmp;
		} else if (startbit <= n->startbit) {
			pr_err("SEKorvu: ebitmap: start bit %u comes after start bit %u\n", startbit,
			       n->startbit);
			goto bad;
		}

		rc = next_entry(&mapbits, fp, sizeof(u64));
		if (rc < 0) {
			pr_err("SEKorvu: ebitmap: truncated map\n");
			goto bad;
		}
		map = le64_to_cpu(mapbits);
		// Accepting a zero word could leave an all-zero node, and equal sets would then no longer
		// compare or hash as equal.
		if (!map) {
			pr_err("SEKorvu: ebitmap: empty map\n");
			goto bad;
		}
		index = (startbit - n->startbit) / EBITMAP_UNIT_SIZE;
		n->maps[index] = map;
	}

	// highbit must match the end of the last node, because ebitmap_get_bit and the walk over set
	// bits use it as their limit.
	if (n->startbit + EBITMAP_SIZE != e->highbit) {
		pr_err("SEKorvu: ebitmap: high bit %u is not equal to the expected value %zu\n",
		       e->highbit, (size_t)n->startbit + EBITMAP_SIZE);
		goto bad;
	}
ok:
	return 0;
bad:
	rc = -EINVAL;
bad_free:
	ebitmap_destroy(e);
	return rc;
out:
	ebitmap_init(e);
	return rc;
}

static int put_map_word(u32 startbit, u64 map, struct policy_file *fp)
{
	__le32 sb = cpu_to_le32(startbit);
	__le64 mb = cpu_to_le64(map);

	if (put_entry(&sb, sizeof(sb), 1, fp) || put_entry(&mb, sizeof(mb), 1, fp))
		return -EINVAL;
	return 0;
}

extern "C" int ebitmap_write(const struct ebitmap *e, struct policy_file *fp)
{
	struct ebitmap_node *n;
	unsigned int bit;
	u32 count = 0, last = 0;
	u32 last_startbit = ~0u;
	__le32 header[3];

	// The header precedes the words, so a first pass has to count them. Bits 5, 70 and 400 lie in
	// the words at 0, 64 and 384, giving count 3 and last 448, which ebitmap_read rounds up to
	// 768.
	ebitmap_for_each_positive_bit(e, n, bit) {
		u32 word = bit - (bit % EBITMAP_UNIT_SIZE);
		if (word != last_startbit || !count) {
			count++;
			last_startbit = word;
		}
		last = word + EBITMAP_UNIT_SIZE;
	}

	header[0] = cpu_to_le32(EBITMAP_UNIT_SIZE);
	header[1] = cpu_to_le32(last);
	header[2] = cpu_to_le32(count);
	if (put_entry(header, sizeof(u32), 3, fp))
		return -EINVAL;

	u64 map = 0;
	u32 map_start = 0;
	bool have = false;
	ebitmap_for_each_positive_bit(e, n, bit) {
		u32 word = bit - (bit % EBITMAP_UNIT_SIZE);
		// Bits arrive in ascending order, so a change of word means the previous one is complete.
		// The final word has no successor and is written after the loop.
		if (have && word != map_start) {
			if (put_map_word(map_start, map, fp))
				return -EINVAL;
			map = 0;
		}
		map_start = word;
		have = true;
		map |= 1ULL << (bit - word);
	}
	if (have && put_map_word(map_start, map, fp))
		return -EINVAL;
	return 0;
}

extern "C" int ebitmap_netlbl_export(struct ebitmap *ebmap, struct netlbl_hvk_catmap **catmap)
{
	/* Whatever map the pointer held is replaced, even by an empty one. */
	netlbl_catmap_free(*catmap);
	*catmap = nullptr;
	for (const struct ebitmap_node *n = ebmap->node; n; n = n->next) {
		for (u32 i = 0; i < EBITMAP_UNIT_NUMS; i++) {
			if (!n->maps[i])
				continue;
			if (netlbl_catmap_setlong(catmap, n->startbit + EBITMAP_UNIT_SIZE * i, n->maps[i], GFP_ATOMIC)) {
				netlbl_catmap_free(*catmap);
				*catmap = nullptr;
				return -ENOMEM;
			}
		}
	}
	return 0;
}

extern "C" int ebitmap_netlbl_import(struct ebitmap *ebmap, struct netlbl_hvk_catmap *catmap)
{
	struct ebitmap_node *cur = nullptr;
	u32 offset = 0;

	// This frees the old nodes, unlike ebitmap_cpy and ebitmap_read, so ebmap must already be
	// initialised.
	ebitmap_destroy(ebmap);
	for (;;) {
		unsigned long map = 0;
		// offset is both input and output: the call may move it forward to the next word it has,
		// and (u32)-1 marks the end of the map.
		if (netlbl_catmap_getlong(catmap, &offset, &map) < 0)
			goto fail;
		if (offset == (u32)-1)
			return 0;
		/* Zero words make no node: a node is never all zero. */
		if (map) {
			if (!cur || offset >= cur->startbit + EBITMAP_SIZE) {
				struct ebitmap_node *n = node_alloc(GFP_ATOMIC);
				if (!n)
					goto fail;
				n->startbit = offset - offset % EBITMAP_SIZE;
				if (cur)
					cur->next = n;
				else
					ebmap->node = n;
				cur = n;
				ebmap->highbit = n->startbit + EBITMAP_SIZE;
			}
			cur->maps[(offset - cur->startbit) / EBITMAP_UNIT_SIZE] = map;
		}
		offset += EBITMAP_UNIT_SIZE;
	}
fail:
	ebitmap_destroy(ebmap);
	return -ENOMEM;
}

// The incoming hash lets a caller chain several sets into one value. startbit is mixed in so that
// the same words at another position normally hash differently.
extern "C" u32 ebitmap_hash(const struct ebitmap *e, u32 hash)
{
	hash = jhash_1word(e->highbit, hash);
	for (const struct ebitmap_node *n = e->node; n; n = n->next) {
		hash = jhash_1word(n->startbit, hash);
		hash = jhash(n->maps, sizeof(n->maps), hash);
	}
	return hash;
}

extern "C" void ebitmap_cache_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be created, so node_alloc need not check for a
	// missing cache.
	ebitmap_node_cachep = KMEM_CACHE(ebitmap_node, SLAB_PANIC);
}

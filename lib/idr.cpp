// ID allocators: the idr maps ids to pointers on a radix-tree root whose
// tag 0 marks free ids; the ida hands out ids only, one bit per id, 1,024
// ids per XArray index.
#include <korvu/bitmap.h>
#include <korvu/idr.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>

/* The ids of a chunk a value entry can carry: bit 63 is the value tag. */
#define BITS_PER_XA_VALUE (BITS_PER_LONG - 1)

extern "C" {

// Takes the first free id between *nextid and max, both included. The tree is indexed by id minus
// idr_base, so the base comes off on the way in and is added back on the way out: with base 1,
// *nextid 1 and an empty tree, the search starts at index 0 and *nextid comes back as 1. On
// failure *nextid keeps its value, which the wrap test in idr_alloc_cyclic relies on.
int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int base = idr->idr_base;
	unsigned int id = *nextid;

	if (WARN_ON_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
		idr->idr_rt.xa_flags |= IDR_RT_MARKER;
	if (max < base)
		return -ENOSPC;

	// A start below the base is raised to the base; the plain subtraction would wrap to a huge
	// index.
	id = (id < base) ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return PTR_ERR(slot);

	*nextid = iter.index + base;
	/* Storing counts the id as used; then it is no longer free. */
	radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
	radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
	return 0;
}

// The range runs from start up to but not including end, and an end of 0 or less means up to
// INT_MAX. Ids stay within int, so the result can carry either an id or a negative errno.
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = start;
	int ret;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;

	ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? end - 1 : INT_MAX, gfp);
	if (ret)
		return ret;
	return id;
}

// Searches from idr_next, which each success here sets to one past the id given out, and goes back
// to start when nothing is free above it. With start 1, end 4 and idr_next 4, the first search
// fails with -ENOSPC because the maximum is 3, and the second begins at 1.
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	int err, max = end > 0 ? end - 1 : INT_MAX;

	// The compare is signed so that it also catches the step past INT_MAX: after id 2147483647 the
	// stored value reads as negative and the search begins at start.
	if ((int)id < start)
		id = start;

	err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if ((err == -ENOSPC) && (id > (u32)start)) {
		id = start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;

	idr->idr_next = id + 1;
	return id;
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

// Swaps the pointer of an id in use and returns the old one. The free tag is tested as well as the
// slot, because a slot can exist for an id that is not allocated.
void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	struct radix_tree_node *node;
	void **slot = nullptr;
	void *entry;

	id -= idr->idr_base;
	entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
	if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
		return ERR_PTR(-ENOENT);

	__radix_tree_replace(&idr->idr_rt, node, slot, ptr);
	return entry;
}

// Stops at the first non-zero result of fn and returns it. Since fn takes an int, an id above
// INT_MAX ends the walk with a warning and a result of 0.
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct radix_tree_iter iter;
	void **slot;
	int base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
		int ret;
		unsigned long id = iter.index + base;

		if (WARN_ON_ONCE(id > INT_MAX))
			break;
		ret = fn(id, rcu_dereference_raw(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

// Finds the first non-null entry at or after *nextid and writes its id back, so a caller continues
// with that id plus one. With nothing left, *nextid is not changed.
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	struct radix_tree_iter iter;
	void **slot;
	void *entry = nullptr;
	unsigned long base = idr->idr_base;
	unsigned long id = *nextid;

	id = (id < base) ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
		entry = rcu_dereference_raw(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		if (slot != &idr->idr_rt.xa_head && !xa_is_retry(entry))
			break;
		// What was read is a retry marker or a root pointer that now leads to a node, so the tree
		// changed during the walk; the same index is looked up again.
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;

	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = *nextid;
	void *entry = idr_get_next_ul(idr, &id);

	if (WARN_ON_ONCE(id > INT_MAX))
		return nullptr;
	*nextid = id;
	return entry;
}

/*
 * IDA: entry i of the XArray covers ids 1024 i to 1024 i + 1023 as a value
 * entry (ids 0 to 62 of the chunk) or a bitmap. The XArray's free mark says
 * which chunks have a free id.
 */
int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned int bit = min % IDA_BITMAP_BITS;
	unsigned long flags;
	struct ida_bitmap *bitmap, *spare = nullptr;
	void *entry;
	bool nomem = false;

	// Ids end at INT_MAX so that the int result can also carry an errno. A min above that leaves
	// no id to give, while a max above it is just lowered.
	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = INT_MAX;

retry:
	xas_lock_irqsave(&xas, flags);
next:
	// The starting bit counts only in the chunk of min. For min 1030 the search begins at index 1,
	// bit 6; if it moves on to index 2, it begins there at bit 0.
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
	if (xas.xa_index > min / IDA_BITMAP_BITS)
		bit = 0;
	if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long tmp = xa_to_value(entry);

		if (bit < BITS_PER_XA_VALUE) {
			bit = find_next_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
			if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		/* The chunk outgrows its value entry: convert it to a bitmap. */
		bitmap = spare ? spare : (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
		spare = nullptr;
		if (!bitmap) {
			nomem = true;
			goto out;
		}
		bitmap->bitmap[0] = tmp;
		xas_store(&xas, bitmap);
		// The bitmap did not get into the array. It is zeroed again and kept as the spare, which
		// the retry expects to be empty.
		if (xas_error(&xas)) {
			bitmap->bitmap[0] = 0;
			spare = bitmap;
			goto out;
		}
		entry = bitmap;
	}

	if (entry) {
		bitmap = (struct ida_bitmap *)entry;
		bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		if (bit == IDA_BITMAP_BITS)
			goto next;

		__set_bit(bit, bitmap->bitmap);
		// A value entry keeps the free mark even with all 63 bits set, as ids 63 to 1023 of its
		// chunk are still free; a full bitmap has none left.
		if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} else if (bit < BITS_PER_XA_VALUE) {
		xas_store(&xas, xa_mk_value(1UL << bit));
	} else {
		bitmap = spare ? spare : (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
		spare = nullptr;
		if (!bitmap) {
			nomem = true;
			goto out;
		}
		__set_bit(bit, bitmap->bitmap);
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			__clear_bit(bit, bitmap->bitmap);
			spare = bitmap;
		}
	}
out:
	xas_unlock_irqrestore(&xas, flags);
	if (nomem) {
		/* Out of bitmaps: get one the caller's way, with the lock dropped. */
		nomem = false;
		spare = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), gfp);
		if (!spare)
			return -ENOMEM;
		// Other callers may have taken or freed ids while the lock was dropped, so the search
		// starts over from min.
		xas_set(&xas, min / IDA_BITMAP_BITS);
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	if (xas_nomem(&xas, gfp)) {
		xas.xa_index = min / IDA_BITMAP_BITS;
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	kfree(spare);
	if (xas_error(&xas))
		return xas_error(&xas);
	return xas.xa_index * IDA_BITMAP_BITS + bit;
nospc:
	xas_unlock_irqrestore(&xas, flags);
	xas_destroy(&xas);
	kfree(spare);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	struct ida_bitmap *bitmap;
	unsigned long flags;
	void *entry;

	if ((int)id < 0)
		return;

	xas_lock_irqsave(&xas, flags);
	entry = xas_load(&xas);

	if (xa_is_value(entry)) {
		unsigned long v = xa_to_value(entry);

		if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
			goto err;
		v &= ~(1UL << bit);
		/* Erasing marks the chunk free again. */
		xas_store(&xas, v ? xa_mk_value(v) : nullptr);
	} else {
		bitmap = (struct ida_bitmap *)entry;
		if (!bitmap || !test_bit(bit, bitmap->bitmap))
			goto err;
		__clear_bit(bit, bitmap->bitmap);
		xas_set_mark(&xas, XA_FREE_MARK);
		if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
			kfree(bitmap);
			xas_store(&xas, nullptr);
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	return;
err:
	xas_unlock_irqrestore(&xas, flags);
	WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

// Value entries hold their bits in the pointer itself, so bitmaps are the only memory to free.
void ida_destroy(struct ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	void *entry;
	unsigned long flags;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ULONG_MAX) {
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, nullptr);
	}
	xas_unlock_irqrestore(&xas, flags);
}

} // extern "C"

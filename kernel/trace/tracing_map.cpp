// The tracing map: open addressing over twice as many slots as there
// are pre-allocated elements, so it is never more than half full. A slot
// is claimed by compare-and-exchange of its hash word and its element
// published after the key bytes are in place; no path locks, waits or
// allocates, so it runs in any context.
#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>
#include <korvu/tracing_map.h>

// Keeps sums and variables per key for tracing code and sorts them for reading. A map is built in
// steps: tracing_map_create, then the add functions for fields, keys and variables, then
// tracing_map_init, which allocates the elements from the field layout known by then. An insert
// hashes the key, probes the slots and takes an unused element through next_elt; the caller
// updates that element by the indexes the add functions returned. Elements go back only when the
// whole map is cleared, and sorting works on a separate array of pointers to them.
#define TRACING_MAP_PAGE_SIZE 4096

// Also takes a half-built array: the page table is zeroed at allocation, so pages never reached
// are null.
static void tracing_map_array_free(struct tracing_map_array *a)
{
	if (!a)
		return;
	if (a->pages)
		for (unsigned int i = 0; i < a->n_pages; i++)
			kfree(a->pages[i]);
	kfree(a->pages);
	kfree(a);
}

// Spreads the entries over single pages, so no large contiguous block is needed. entry_size must
// be a power of two no larger than a page, since shifts and masks replace division. For 2048
// pointers of 8 bytes: entry_size_shift 3, 512 per page, entry_shift 9, entry_mask 511 and 4
// pages.
static struct tracing_map_array *tracing_map_array_alloc(unsigned int n_elts, unsigned int entry_size)
{
	struct tracing_map_array *a = (struct tracing_map_array *)kzalloc(sizeof(*a), GFP_KERNEL);
	if (!a)
		return nullptr;
	a->entry_size_shift = (unsigned int)__builtin_ctz(entry_size);
	a->entries_per_page = TRACING_MAP_PAGE_SIZE / entry_size;
	a->n_pages = (n_elts + a->entries_per_page - 1) / a->entries_per_page;
	a->entry_shift = (unsigned int)__builtin_ctz(a->entries_per_page);
	a->entry_mask = a->entries_per_page - 1;
	a->pages = (void **)kcalloc(a->n_pages, sizeof(void *), GFP_KERNEL);
	if (!a->pages)
		goto free;
	for (unsigned int i = 0; i < a->n_pages; i++) {
		a->pages[i] = kzalloc(TRACING_MAP_PAGE_SIZE, GFP_KERNEL);
		if (!a->pages[i])
			goto free;
	}
	return a;
free:
	tracing_map_array_free(a);
	return nullptr;
}

static void tracing_map_array_clear(struct tracing_map_array *a)
{
	for (unsigned int i = 0; i < a->n_pages; i++)
		memset(a->pages[i], 0, TRACING_MAP_PAGE_SIZE);
}

static void tracing_map_elt_free(struct tracing_map_elt *elt)
{
	if (!elt)
		return;
	// The hook also runs for an element whose elt_alloc hook failed or was never reached, so it
	// has to cope with one that is not set up.
	if (elt->map->ops && elt->map->ops->elt_free)
		elt->map->ops->elt_free(elt);
	kfree(elt->fields);
	kfree(elt->vars);
	kfree(elt->var_set);
	kfree(elt->key);
	kfree(elt);
}

// A field is a key when its index is in key_idx; its entry then holds an offset into the key and
// not a sum.
static bool is_key_field(struct tracing_map *map, unsigned int field_idx)
{
	for (unsigned int k = 0; k < map->n_keys; k++)
		if (map->key_idx[k] == (int)field_idx)
			return true;
	return false;
}

// Leaves the old key bytes in place, as the next insert to use this element overwrites all of
// them.
static void tracing_map_elt_clear(struct tracing_map_elt *elt)
{
	// Key fields keep the offset set when the element was allocated.
	for (unsigned int i = 0; i < elt->map->n_fields; i++)
		if (!is_key_field(elt->map, i))
			atomic64_set(&elt->fields[i].sum, 0);
	for (unsigned int i = 0; i < elt->map->n_vars; i++) {
		atomic64_set(&elt->vars[i], 0);
		elt->var_set[i] = false;
	}
	if (elt->map->ops && elt->map->ops->elt_clear)
		elt->map->ops->elt_clear(elt);
}

static struct tracing_map_elt *tracing_map_elt_alloc(struct tracing_map *map)
{
	struct tracing_map_elt *elt = (struct tracing_map_elt *)kzalloc(sizeof(*elt), GFP_KERNEL);
	if (!elt)
		return nullptr;
	elt->map = map;
	elt->key = kzalloc(map->key_size, GFP_KERNEL);
	// Sized by the fields added so far, so all fields must be added before tracing_map_init. The
	// variable arrays below have their maximum size and do not depend on n_vars.
	elt->fields = (struct tracing_map_field *)kcalloc(map->n_fields ? map->n_fields : 1, sizeof(*elt->fields),
							  GFP_KERNEL);
	elt->vars = (atomic64_t *)kcalloc(TRACING_MAP_VARS_MAX, sizeof(*elt->vars), GFP_KERNEL);
	elt->var_set = (bool *)kcalloc(TRACING_MAP_VARS_MAX, sizeof(*elt->var_set), GFP_KERNEL);
	if (!elt->key || !elt->fields || !elt->vars || !elt->var_set)
		goto free;
	for (unsigned int i = 0; i < map->n_fields; i++) {
		elt->fields[i].cmp_fn = map->fields[i].cmp_fn;
		if (is_key_field(map, i))
			elt->fields[i].offset = map->fields[i].offset;
	}
	if (map->ops && map->ops->elt_alloc && map->ops->elt_alloc(elt))
		goto free;
	return elt;
free:
	tracing_map_elt_free(elt);
	return nullptr;
}

/* The next pre-allocated element, or none once all are used. */
static struct tracing_map_elt *get_free_elt(struct tracing_map *map)
{
	int idx = atomic_read(&map->next_elt);
	do {
		// The counter stops at max_elts instead of running past it, so failed inserts cannot make
		// it overflow. A failed exchange reloads idx, and the limit is tested again.
		if (idx >= (int)map->max_elts)
			return nullptr;
	} while (!atomic_try_cmpxchg(&map->next_elt, &idx, idx + 1));
	struct tracing_map_elt *elt = TRACING_MAP_ELT(map->elts, (unsigned int)idx);
	if (map->ops && map->ops->elt_init)
		map->ops->elt_init(elt);
	return elt;
}

extern "C" {

// Finds the element of a key or, unless lookup_only is set, claims a slot for it. Probing starts
// at the slot given by the hash and moves on by one, wrapping at the end, until it meets the key
// or an empty slot. Null means not found for a lookup, and a dropped event for an insert.
struct tracing_map_elt *__tracing_map_insert(struct tracing_map *map, void *key, bool lookup_only)
{
	u32 key_hash = jhash(key, map->key_size, 0);
	// Zero marks an empty slot, so a hash of zero has to become something else.
	if (key_hash == 0)
		key_hash = 1;
	// Takes the top bits as the first slot: with map_bits 7 there are 256 slots, the shift is 24,
	// and hash 0xAB123456 starts at slot 0xAB, which is 171.
	u32 idx = key_hash >> (32 - (map->map_bits + 1));
	unsigned int dup_try = 0;

	for (;;) {
		idx &= map->map_size - 1;
		struct tracing_map_entry *entry = TRACING_MAP_ENTRY(map->map, idx);
		u32 test_key = READ_ONCE(entry->key);

		if (test_key && test_key == key_hash) {
			struct tracing_map_elt *val = READ_ONCE(entry->val);
			// The same hash does not prove the same key, so the bytes decide. On a mismatch the
			// search goes on to the next slot.
			if (val && memcmp(key, val->key, map->key_size) == 0) {
				if (!lookup_only)
					atomic64_inc(&map->hits);
				return val;
			}
			if (!val) {
				/* Another inserter of this hash has the slot but
				 * has not published its element yet. */
				if (++dup_try > map->map_size) {
					atomic64_inc(&map->drops);
					return nullptr;
				}
				// Retries the same slot, since moving on could insert the same key twice. The
				// limit keeps this from spinning forever when the publisher is the very context
				// that was interrupted.
				continue;
			}
		}
		if (!test_key) {
			if (lookup_only)
				return nullptr;
			if (cmpxchg(&entry->key, 0u, key_hash) == 0) {
				struct tracing_map_elt *elt = get_free_elt(map);
				if (!elt) {
					atomic64_inc(&map->drops);
					// Gives the claim back. Slots kept without an element would in time fill the
					// table, and a probe needs an empty slot to end at.
					WRITE_ONCE(entry->key, 0u);
					return nullptr;
				}
				memcpy(elt->key, key, map->key_size);
				/* The key bytes before the element is seen. */
				smp_wmb();
				WRITE_ONCE(entry->val, elt);
				atomic64_inc(&map->hits);
				return elt;
			}
			/* Another inserter claimed the slot first: look again at which key it holds. */
			dup_try++;
			// The slot is not skipped, because the winner may be inserting this very key.
			continue;
		}
		idx++;
	}
}

struct tracing_map_elt *tracing_map_insert(struct tracing_map *map, void *key)
{
	return __tracing_map_insert(map, key, false);
}

struct tracing_map_elt *tracing_map_lookup(struct tracing_map *map, void *key)
{
	return __tracing_map_insert(map, key, true);
}

struct tracing_map *tracing_map_create(unsigned int map_bits, unsigned int key_size,
				       const struct tracing_map_ops *ops, void *private_data)
{
	if (map_bits < TRACING_MAP_BITS_MIN || map_bits > TRACING_MAP_BITS_MAX || !key_size)
		return (struct tracing_map *)ERR_PTR(-EINVAL);
	struct tracing_map *map = (struct tracing_map *)kzalloc(sizeof(*map), GFP_KERNEL);
	if (!map)
		return (struct tracing_map *)ERR_PTR(-ENOMEM);
	map->map_bits = map_bits;
	map->max_elts = 1U << map_bits;
	atomic_set(&map->next_elt, 0);
	map->map_size = 1U << (map_bits + 1);
	map->ops = ops;
	map->private_data = private_data;
	map->key_size = key_size;
	// Zero is a valid field index, so -1 marks an unused key position.
	for (int i = 0; i < TRACING_MAP_KEYS_MAX; i++)
		map->key_idx[i] = -1;
	map->map = tracing_map_array_alloc(map->map_size, sizeof(struct tracing_map_entry));
	if (!map->map) {
		kfree(map);
		return (struct tracing_map *)ERR_PTR(-ENOMEM);
	}
	return map;
}

// Must follow the add functions. On failure the elements made so far stay in the map, and the
// caller releases them with tracing_map_destroy.
int tracing_map_init(struct tracing_map *map)
{
	if (map->n_fields < 2)
		return -EINVAL; /* at least one key and one value */
	map->elts = tracing_map_array_alloc(map->max_elts, sizeof(struct tracing_map_elt *));
	if (!map->elts)
		return -ENOMEM;
	for (unsigned int i = 0; i < map->max_elts; i++) {
		struct tracing_map_elt *elt = tracing_map_elt_alloc(map);
		if (!elt)
			return -ENOMEM;
		TRACING_MAP_ELT(map->elts, i) = elt;
	}
	return 0;
}

void tracing_map_destroy(struct tracing_map *map)
{
	if (!map)
		return;
	// After a failed tracing_map_init the remaining pointers are null, which tracing_map_elt_free
	// accepts.
	if (map->elts)
		for (unsigned int i = 0; i < map->max_elts; i++)
			tracing_map_elt_free(TRACING_MAP_ELT(map->elts, i));
	tracing_map_array_free(map->elts);
	tracing_map_array_free(map->map);
	kfree(map);
}

// Needs a map that went through tracing_map_init. Nothing here holds off inserts, so the caller
// must: resetting next_elt hands out elements again that old slots still point to until the array
// is wiped.
void tracing_map_clear(struct tracing_map *map)
{
	atomic_set(&map->next_elt, 0);
	atomic64_set(&map->hits, 0);
	atomic64_set(&map->drops, 0);
	tracing_map_array_clear(map->map);
	for (unsigned int i = 0; i < map->max_elts; i++)
		tracing_map_elt_clear(TRACING_MAP_ELT(map->elts, i));
}

// Returns the index of the new field, which the sum functions and the sort keys use later.
static int tracing_map_add_field(struct tracing_map *map, tracing_map_cmp_fn_t cmp_fn)
{
	if (map->n_fields >= TRACING_MAP_FIELDS_MAX)
		return -EINVAL;
	map->fields[map->n_fields].cmp_fn = cmp_fn;
	return (int)map->n_fields++;
}

int tracing_map_add_sum_field(struct tracing_map *map) { return tracing_map_add_field(map, tracing_map_cmp_atomic64); }

int tracing_map_add_var(struct tracing_map *map)
{
	if (map->n_vars >= TRACING_MAP_VARS_MAX)
		return -EINVAL;
	return (int)map->n_vars++;
}

int tracing_map_add_key_field(struct tracing_map *map, unsigned int offset, tracing_map_cmp_fn_t cmp_fn)
{
	// Tested before the field is added, so a refused key does not use up a field.
	if (map->n_keys >= TRACING_MAP_KEYS_MAX)
		return -EINVAL;
	int idx = tracing_map_add_field(map, cmp_fn);
	if (idx < 0)
		return idx;
	map->fields[idx].offset = offset;
	map->key_idx[map->n_keys++] = idx;
	return idx;
}

void tracing_map_update_sum(struct tracing_map_elt *elt, unsigned int i, u64 n)
{
	// Unsigned n added as signed wraps as expected: passing (u64)-1 lowers the sum by one.
	atomic64_add((s64)n, &elt->fields[i].sum);
}

u64 tracing_map_read_sum(struct tracing_map_elt *elt, unsigned int i) { return (u64)atomic64_read(&elt->fields[i].sum); }

void tracing_map_set_var(struct tracing_map_elt *elt, unsigned int i, u64 n)
{
	atomic64_set(&elt->vars[i], (s64)n);
	elt->var_set[i] = true;
}

bool tracing_map_var_set(struct tracing_map_elt *elt, unsigned int i) { return elt->var_set[i]; }

u64 tracing_map_read_var(struct tracing_map_elt *elt, unsigned int i) { return (u64)atomic64_read(&elt->vars[i]); }

/* A value meant for one reader: the first read takes it. */
u64 tracing_map_read_var_once(struct tracing_map_elt *elt, unsigned int i)
{
	// Only the flag is cleared and the number stays, so the caller should test tracing_map_var_set
	// first to know whether the value is fresh.
	elt->var_set[i] = false;
	return (u64)atomic64_read(&elt->vars[i]);
}

} // extern "C"

/* Comparisons of field values. */

template <typename T> static int cmp_num(void *val_a, void *val_b)
{
	T a = *(T *)val_a, b = *(T *)val_b;
	// Compares instead of subtracting, as a difference can overflow: for s32, -2147483648 minus 1
	// would not fit.
	return a > b ? 1 : a < b ? -1 : 0;
}

extern "C" {

int tracing_map_cmp_atomic64(void *val_a, void *val_b)
{
	s64 a = atomic64_read((atomic64_t *)val_a), b = atomic64_read((atomic64_t *)val_b);
	// Sums are ordered as unsigned, so a sum of -1 ranks above every other value.
	return (u64)a > (u64)b ? 1 : (u64)a < (u64)b ? -1 : 0;
}

int tracing_map_cmp_string(void *val_a, void *val_b) { return strcmp((const char *)val_a, (const char *)val_b); }

// Treats all values as equal; tracing_map_cmp_num falls back to it for sizes that are not 1, 2, 4
// or 8.
int tracing_map_cmp_none(void *val_a, void *val_b) { return 0; }

int tracing_map_cmp_s64(void *val_a, void *val_b) { return cmp_num<s64>(val_a, val_b); }
int tracing_map_cmp_u64(void *val_a, void *val_b) { return cmp_num<u64>(val_a, val_b); }
int tracing_map_cmp_s32(void *val_a, void *val_b) { return cmp_num<s32>(val_a, val_b); }
int tracing_map_cmp_u32(void *val_a, void *val_b) { return cmp_num<u32>(val_a, val_b); }
int tracing_map_cmp_s16(void *val_a, void *val_b) { return cmp_num<s16>(val_a, val_b); }
int tracing_map_cmp_u16(void *val_a, void *val_b) { return cmp_num<u16>(val_a, val_b); }
int tracing_map_cmp_s8(void *val_a, void *val_b) { return cmp_num<s8>(val_a, val_b); }
int tracing_map_cmp_u8(void *val_a, void *val_b) { return cmp_num<u8>(val_a, val_b); }

tracing_map_cmp_fn_t tracing_map_cmp_num(int field_size, int field_is_signed)
{
	switch (field_size) {
	case 8:
		return field_is_signed ? tracing_map_cmp_s64 : tracing_map_cmp_u64;
	case 4:
		return field_is_signed ? tracing_map_cmp_s32 : tracing_map_cmp_u32;
	case 2:
		return field_is_signed ? tracing_map_cmp_s16 : tracing_map_cmp_u16;
	case 1:
		return field_is_signed ? tracing_map_cmp_s8 : tracing_map_cmp_u8;
	default:
		return tracing_map_cmp_none;
	}
}

/* The sort comparisons receive pointers to sort-entry pointers. */

int cmp_entries_sum(const void *A, const void *B)
{
	const struct tracing_map_sort_entry *a = *(const struct tracing_map_sort_entry *const *)A;
	const struct tracing_map_sort_entry *b = *(const struct tracing_map_sort_entry *const *)B;
	// The sort passes no context, so the comparison reaches the sort key through the element's
	// map.
	struct tracing_map *map = a->elt->map;
	unsigned int idx = map->sort_key.field_idx;
	int ret = map->fields[idx].cmp_fn(&a->elt->fields[idx].sum, &b->elt->fields[idx].sum);
	return map->sort_key.descending ? -ret : ret;
}

int cmp_entries_key(const void *A, const void *B)
{
	const struct tracing_map_sort_entry *a = *(const struct tracing_map_sort_entry *const *)A;
	const struct tracing_map_sort_entry *b = *(const struct tracing_map_sort_entry *const *)B;
	struct tracing_map *map = a->elt->map;
	unsigned int idx = map->sort_key.field_idx;
	unsigned int off = map->fields[idx].offset;
	// Key values lie inside the element's key bytes, so they are compared there by offset; the
	// element's sum is not involved.
	int ret = map->fields[idx].cmp_fn((char *)a->elt->key + off, (char *)b->elt->key + off);
	return map->sort_key.descending ? -ret : ret;
}

int cmp_entries_dup(const void *A, const void *B)
{
	const struct tracing_map_sort_entry *a = *(const struct tracing_map_sort_entry *const *)A;
	const struct tracing_map_sort_entry *b = *(const struct tracing_map_sort_entry *const *)B;
	return memcmp(a->key, b->key, a->elt->map->key_size);
}

void tracing_map_destroy_sort_entries(struct tracing_map_sort_entry **entries, unsigned int n_entries)
{
	for (unsigned int i = 0; i < n_entries; i++)
		kfree(entries[i]);
	kvfree(entries);
}

} // extern "C"

// Returns the number of entries, which may be 0, or a negative error. The caller frees the result
// with tracing_map_destroy_sort_entries, even when it is empty. Entries point into the map's
// elements and are not copies, so the map must outlive them.
extern "C" int tracing_map_sort_entries(struct tracing_map *map, struct tracing_map_sort_key *sort_keys,
					unsigned int n_sort_keys, struct tracing_map_sort_entry ***sort_entries)
{
	// max_elts pointers are enough, since each filled slot has an element of its own.
	struct tracing_map_sort_entry **entries =
		(struct tracing_map_sort_entry **)kvcalloc(map->max_elts, sizeof(*entries), GFP_KERNEL);
	if (!entries)
		return -ENOMEM;
	unsigned int n = 0;
	for (unsigned int i = 0; i < map->map_size; i++) {
		struct tracing_map_entry *entry = TRACING_MAP_ENTRY(map->map, i);
		// Skips empty slots and those claimed but not yet published.
		if (!entry->key || !entry->val)
			continue;
		struct tracing_map_sort_entry *se = (struct tracing_map_sort_entry *)kzalloc(sizeof(*se), GFP_KERNEL);
		if (!se) {
			tracing_map_destroy_sort_entries(entries, n);
			return -ENOMEM;
		}
		se->elt = entry->val;
		se->key = entry->val->key;
		entries[n++] = se;
	}
	if (n_sort_keys) {
		// The key is stored in the map for the comparisons to read, so two sorts of one map must
		// not overlap. Without sort keys the entries stay in slot order.
		map->sort_key = sort_keys[0];
		sort(entries, n, sizeof(*entries),
		     is_key_field(map, sort_keys[0].field_idx) ? cmp_entries_key : cmp_entries_sum, nullptr);
	}
	*sort_entries = entries;
	return (int)n;
}

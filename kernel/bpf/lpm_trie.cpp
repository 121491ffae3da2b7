// Longest-prefix-match trie maps: bit-string prefixes (a 32-bit length,
// then the bytes most significant bit first) to values, a lookup giving
// the value of the longest stored prefix of its key. The trie is path
// compressed with two children a node: element nodes, and intermediate
// ones where two prefixes part. Readers walk it under RCU; writers take
// the map's lock, publish each change with one pointer store and free
// what they unlink after a grace period.
#include <korvu/bitops.h>
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/numa.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

#define LPM_TREE_NODE_FLAG_IM (1u << 0)

struct lpm_trie_node {
	struct rcu_head rcu;
	struct lpm_trie_node __rcu *child[2];
	u32 prefixlen;
	u32 flags;
	u8 data[];
};

struct lpm_trie {
	struct bpf_map map;
	struct lpm_trie_node __rcu *root;
	size_t n_entries;
	size_t max_prefixlen;
	size_t data_size;
	spinlock_t lock;
};

/* The key's header, then data_size bytes. */
struct lpm_key {
	u32 prefixlen;
	u8 data[];
};

#define LPM_DATA_SIZE_MAX 256
#define LPM_DATA_SIZE_MIN 1
#define LPM_KEY_SIZE_MAX (sizeof(struct lpm_key) + LPM_DATA_SIZE_MAX)
#define LPM_KEY_SIZE_MIN (sizeof(struct lpm_key) + LPM_DATA_SIZE_MIN)
/* A node with the largest prefix fits the general allocator's 4 MiB. */
#define LPM_VAL_SIZE_MAX ((4u << 20) - LPM_DATA_SIZE_MAX - sizeof(struct lpm_trie_node))
#define LPM_VAL_SIZE_MIN 1

#define LPM_CREATE_FLAG_MASK \
	(BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)

static struct lpm_trie *to_trie(const struct bpf_map *map) { return container_of(map, struct lpm_trie, map); }

static bool lpm_is_intermediate(const struct lpm_trie_node *node) { return node->flags & LPM_TREE_NODE_FLAG_IM; }

/* Bit index of a prefix, most significant bit of byte 0 first. */
static u32 extract_bit(const u8 *data, size_t index) { return !!(data[index / 8] & (1 << (7 - (index % 8)))); }

/* The leading bits in which node and key agree, at most the shorter of
 * their prefixes: compared a word at a time, widest first. */
static size_t longest_prefix_match(const struct lpm_trie *trie, const struct lpm_trie_node *node,
				   const struct lpm_key *key)
{
	u32 limit = min(node->prefixlen, key->prefixlen);
	u32 prefixlen = 0, i = 0;

	if (trie->data_size >= 8) {
		u64 diff = get_unaligned_be64(node->data) ^ get_unaligned_be64(key->data);

		prefixlen = diff ? (u32)__builtin_clzll(diff) : 64;
		if (prefixlen >= limit)
			return limit;
		if (diff)
			return prefixlen;
		i = 8;
	}
	while (trie->data_size >= i + 4) {
		u32 diff = get_unaligned_be32(&node->data[i]) ^ get_unaligned_be32(&key->data[i]);

		prefixlen += diff ? (u32)__builtin_clz(diff) : 32;
		if (prefixlen >= limit)
			return limit;
		if (diff)
			return prefixlen;
		i += 4;
	}
	if (trie->data_size >= i + 2) {
		u16 diff = get_unaligned_be16(&node->data[i]) ^ get_unaligned_be16(&key->data[i]);

		prefixlen += diff ? (u32)__builtin_clz(diff) - 16 : 16;
		if (prefixlen >= limit)
			return limit;
		if (diff)
			return prefixlen;
		i += 2;
	}
	if (trie->data_size >= i + 1) {
		prefixlen += (u32)__builtin_clz((u32)(node->data[i] ^ key->data[i]) << 24 | 0x00800000u);
		if (prefixlen >= limit)
			return limit;
	}
	return prefixlen;
}

static void *trie_lookup_elem(struct bpf_map *map, void *_key)
{
	struct lpm_trie *trie = to_trie(map);
	struct lpm_key *key = (struct lpm_key *)_key;
	struct lpm_trie_node *node, *found = nullptr;

	if (key->prefixlen > trie->max_prefixlen)
		return nullptr;
	for (node = rcu_dereference_check(trie->root, rcu_read_lock_held()); node;) {
		size_t matchlen = longest_prefix_match(trie, node, key);

		if (matchlen == trie->max_prefixlen) {
			found = node;
			break;
		}
		/* The key parts from this node: nothing below matches
		 * longer. */
		if (matchlen < node->prefixlen)
			break;
		if (!lpm_is_intermediate(node))
			found = node;
		node = rcu_dereference_check(node->child[extract_bit(key->data, node->prefixlen)],
					     rcu_read_lock_held());
	}
	if (!found)
		return nullptr;
	return found->data + trie->data_size;
}

static struct lpm_trie_node *lpm_trie_node_alloc(const struct lpm_trie *trie, const void *value)
{
	size_t size = sizeof(struct lpm_trie_node) + trie->data_size;
	struct lpm_trie_node *node;

	if (value)
		size += trie->map.value_size;
	node = (struct lpm_trie_node *)bpf_map_kmalloc_node(&trie->map, size, GFP_NOWAIT | __GFP_NOWARN,
							    trie->map.numa_node);
	if (!node)
		return nullptr;
	node->flags = 0;
	if (value)
		memcpy(node->data + trie->data_size, value, trie->map.value_size);
	return node;
}

/* The count an insertion of a new element adds to. */
static int trie_check_add_elem(struct lpm_trie *trie, u64 flags)
{
	if (flags == BPF_EXIST)
		return -ENOENT;
	if (trie->n_entries == trie->map.max_entries)
		return -ENOSPC;
	trie->n_entries++;
	return 0;
}

static long trie_update_elem(struct bpf_map *map, void *_key, void *value, u64 flags)
{
	struct lpm_trie *trie = to_trie(map);
	struct lpm_trie_node *node, *im_node, *new_node, *free_node = nullptr;
	struct lpm_trie_node __rcu **slot;
	struct lpm_key *key = (struct lpm_key *)_key;
	unsigned long irq_flags;
	size_t matchlen = 0;
	long ret;

	if (unlikely(flags > BPF_EXIST))
		return -EINVAL;
	if (key->prefixlen > trie->max_prefixlen)
		return -EINVAL;

	spin_lock_irqsave(&trie->lock, irq_flags);
	new_node = lpm_trie_node_alloc(trie, value);
	if (!new_node) {
		ret = -ENOMEM;
		goto out;
	}
	new_node->prefixlen = key->prefixlen;
	RCU_INIT_POINTER(new_node->child[0], nullptr);
	RCU_INIT_POINTER(new_node->child[1], nullptr);
	memcpy(new_node->data, key->data, trie->data_size);

	/* Down to the first node the key does not pass through. */
	slot = &trie->root;
	while ((node = rcu_dereference_protected(*slot, lockdep_is_held(&trie->lock)))) {
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen ||
		    node->prefixlen == trie->max_prefixlen)
			break;
		slot = &node->child[extract_bit(key->data, node->prefixlen)];
	}

	if (!node) {
		ret = trie_check_add_elem(trie, flags);
		if (ret)
			goto out;
		rcu_assign_pointer(*slot, new_node);
		goto out;
	}

	/* The same prefix: the new node takes the old one's place. */
	if (node->prefixlen == matchlen) {
		if (!lpm_is_intermediate(node)) {
			if (flags == BPF_NOEXIST) {
				ret = -EEXIST;
				goto out;
			}
		} else {
			ret = trie_check_add_elem(trie, flags);
			if (ret)
				goto out;
		}
		new_node->child[0] = node->child[0];
		new_node->child[1] = node->child[1];
		rcu_assign_pointer(*slot, new_node);
		free_node = node;
		ret = 0;
		goto out;
	}

	ret = trie_check_add_elem(trie, flags);
	if (ret)
		goto out;

	/* The key is a prefix of the node: the new node becomes its parent. */
	if (matchlen == key->prefixlen) {
		rcu_assign_pointer(new_node->child[extract_bit(node->data, matchlen)], node);
		rcu_assign_pointer(*slot, new_node);
		goto out;
	}

	/* They part at matchlen: a junction holds both. */
	im_node = lpm_trie_node_alloc(trie, nullptr);
	if (!im_node) {
		trie->n_entries--;
		ret = -ENOMEM;
		goto out;
	}
	im_node->prefixlen = (u32)matchlen;
	im_node->flags |= LPM_TREE_NODE_FLAG_IM;
	memcpy(im_node->data, node->data, trie->data_size);
	if (extract_bit(key->data, matchlen)) {
		rcu_assign_pointer(im_node->child[0], node);
		rcu_assign_pointer(im_node->child[1], new_node);
	} else {
		rcu_assign_pointer(im_node->child[0], new_node);
		rcu_assign_pointer(im_node->child[1], node);
	}
	rcu_assign_pointer(*slot, im_node);

out:
	if (ret)
		kfree(new_node);
	spin_unlock_irqrestore(&trie->lock, irq_flags);
	if (free_node)
		kfree_rcu(free_node, rcu);
	return ret;
}

static long trie_delete_elem(struct bpf_map *map, void *_key)
{
	struct lpm_trie *trie = to_trie(map);
	struct lpm_trie_node *free_node = nullptr, *free_parent = nullptr;
	struct lpm_trie_node __rcu **trim, **trim2;
	struct lpm_trie_node *node, *parent;
	struct lpm_key *key = (struct lpm_key *)_key;
	unsigned long irq_flags;
	size_t matchlen = 0;
	long ret = 0;

	if (key->prefixlen > trie->max_prefixlen)
		return -EINVAL;

	spin_lock_irqsave(&trie->lock, irq_flags);
	/* trim is the slot that holds node, trim2 the one holding parent. */
	trim = &trie->root;
	trim2 = trim;
	parent = nullptr;
	while ((node = rcu_dereference_protected(*trim, lockdep_is_held(&trie->lock)))) {
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
			break;
		parent = node;
		trim2 = trim;
		trim = &node->child[extract_bit(key->data, node->prefixlen)];
	}

	if (!node || node->prefixlen != key->prefixlen || node->prefixlen != matchlen || lpm_is_intermediate(node)) {
		ret = -ENOENT;
		goto out;
	}
	trie->n_entries--;

	/* With two children it stays, as a junction. */
	if (rcu_access_pointer(node->child[0]) && rcu_access_pointer(node->child[1])) {
		node->flags |= LPM_TREE_NODE_FLAG_IM;
		goto out;
	}

	/* A leaf below a junction: the junction gives way to its other
	 * child. */
	if (parent && lpm_is_intermediate(parent) && !node->child[0] && !node->child[1]) {
		if (node == rcu_access_pointer(parent->child[0]))
			rcu_assign_pointer(*trim2, rcu_access_pointer(parent->child[1]));
		else
			rcu_assign_pointer(*trim2, rcu_access_pointer(parent->child[0]));
		free_parent = parent;
		free_node = node;
		goto out;
	}

	/* Its one child (or nothing) takes its place. */
	if (node->child[0])
		rcu_assign_pointer(*trim, rcu_access_pointer(node->child[0]));
	else if (node->child[1])
		rcu_assign_pointer(*trim, rcu_access_pointer(node->child[1]));
	else
		RCU_INIT_POINTER(*trim, nullptr);
	free_node = node;

out:
	spin_unlock_irqrestore(&trie->lock, irq_flags);
	if (free_parent)
		kfree_rcu(free_parent, rcu);
	if (free_node)
		kfree_rcu(free_node, rcu);
	return ret;
}

static struct bpf_map *trie_alloc(union bpf_attr *attr)
{
	struct lpm_trie *trie;

	if (attr->max_entries == 0 || !(attr->map_flags & BPF_F_NO_PREALLOC) ||
	    (attr->map_flags & ~LPM_CREATE_FLAG_MASK) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)) ||
	    attr->key_size < LPM_KEY_SIZE_MIN || attr->key_size > LPM_KEY_SIZE_MAX ||
	    attr->value_size < LPM_VAL_SIZE_MIN || attr->value_size > LPM_VAL_SIZE_MAX)
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	trie = (struct lpm_trie *)bpf_map_area_alloc(sizeof(*trie), NUMA_NO_NODE);
	if (!trie)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	memset(trie, 0, sizeof(*trie));
	bpf_map_init_from_attr(&trie->map, attr);
	trie->data_size = attr->key_size - sizeof(struct lpm_key);
	trie->max_prefixlen = trie->data_size * 8;
	spin_lock_init(&trie->lock);
	return &trie->map;
}

/* Leaves first, child 0 first: no recursion and nothing allocated. */
static void trie_free(struct bpf_map *map)
{
	struct lpm_trie *trie = to_trie(map);
	struct lpm_trie_node __rcu **slot;
	struct lpm_trie_node *node;

	for (;;) {
		slot = &trie->root;
		for (;;) {
			node = rcu_dereference_protected(*slot, 1);
			if (!node)
				goto out;
			if (rcu_access_pointer(node->child[0])) {
				slot = &node->child[0];
				continue;
			}
			if (rcu_access_pointer(node->child[1])) {
				slot = &node->child[1];
				continue;
			}
			kfree(node);
			RCU_INIT_POINTER(*slot, nullptr);
			break;
		}
	}
out:
	bpf_map_area_free(trie);
}

/* The first element of a subtree in key order: its leftmost leaf, or the
 * lowest element on the way when the way ends at a node with one child. */
static struct lpm_trie_node *leftmost_element(struct lpm_trie_node *node)
{
	struct lpm_trie_node *found = nullptr;

	while (node) {
		if (lpm_is_intermediate(node)) {
			node = rcu_dereference(node->child[0]);
			continue;
		}
		found = node;
		node = rcu_dereference(node->child[0]);
		if (!node)
			node = rcu_dereference(found->child[1]);
	}
	return found;
}

/* Keys in post order: more specific prefixes before the ones that hold
 * them, bit 0 before bit 1. */
static int trie_get_next_key(struct bpf_map *map, void *_key, void *_next_key)
{
	struct lpm_trie *trie = to_trie(map);
	struct lpm_key *key = (struct lpm_key *)_key, *next_key = (struct lpm_key *)_next_key;
	struct lpm_trie_node *node, *next_node = nullptr, *parent, *search_root;
	struct lpm_trie_node **node_stack = nullptr;
	int err = 0, stack_ptr = -1;
	size_t matchlen;

	search_root = rcu_dereference(trie->root);
	if (!search_root)
		return -ENOENT;
	if (!key || key->prefixlen > trie->max_prefixlen)
		goto find_leftmost;

	node_stack = (struct lpm_trie_node **)kmalloc_array(trie->max_prefixlen + 1, sizeof(struct lpm_trie_node *),
							    GFP_ATOMIC | __GFP_NOWARN);
	if (!node_stack)
		return -ENOMEM;

	for (node = search_root; node;) {
		node_stack[++stack_ptr] = node;
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
			break;
		node = rcu_dereference(node->child[extract_bit(key->data, node->prefixlen)]);
	}
	/* A key not stored starts the walk over. */
	if (!node || node->prefixlen != key->prefixlen || lpm_is_intermediate(node) ||
	    node->prefixlen != longest_prefix_match(trie, node, key))
		goto find_leftmost;

	node = node_stack[stack_ptr];
	while (stack_ptr > 0) {
		parent = node_stack[stack_ptr - 1];
		if (rcu_dereference(parent->child[0]) == node) {
			search_root = rcu_dereference(parent->child[1]);
			if (search_root) {
				next_node = leftmost_element(search_root);
				goto found;
			}
		}
		if (!lpm_is_intermediate(parent)) {
			next_node = parent;
			goto found;
		}
		node = parent;
		stack_ptr--;
	}
	err = -ENOENT;
	goto free_stack;

find_leftmost:
	next_node = leftmost_element(search_root);
found:
	next_key->prefixlen = next_node->prefixlen;
	memcpy(next_key->data, next_node->data, trie->data_size);
free_stack:
	kfree(node_stack);
	return err;
}

/* The key is a struct that holds the prefix header. */
static int trie_check_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type,
			  const void *value_type)
{
	return btf_type_is_struct((const struct btf_type *)key_type) ? 0 : -EINVAL;
}

static u64 trie_mem_usage(const struct bpf_map *map)
{
	const struct lpm_trie *trie = to_trie(map);

	return (u64)(sizeof(struct lpm_trie_node) + trie->data_size + trie->map.value_size) *
	       READ_ONCE(trie->n_entries);
}

extern "C" const struct bpf_map_ops trie_map_ops = {
	.map_alloc = trie_alloc,
	.map_free = trie_free,
	.map_get_next_key = trie_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = trie_lookup_elem,
	.map_update_elem = trie_update_elem,
	.map_delete_elem = trie_delete_elem,
	.map_check_btf = trie_check_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = trie_mem_usage,
};

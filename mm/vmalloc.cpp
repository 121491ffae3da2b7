// The allocator of kernel virtual ranges (vmap areas) and their lazy
// release.
//
// Free space is one address-ordered red-black tree whose nodes carry the
// largest free size below them, so the lowest fitting address is found in
// logarithmic time. Busy areas live in per-node trees (a node is a slice of
// the address space, not a NUMA node). A freed range is parked on its
// node's lazy tree and returned in batches after one TLB flush; areas of up
// to 256 pages go to per-node pools from which the next request of the same
// size is served without the global lock.
#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rbtree_augmented.h>
#include <korvu/slab.h>
#include <korvu/smp.h>

#include "vmalloc_internal.h"

/* At most this many address-space nodes. */
#define MAX_VMAP_NODES 128

enum fit_type {
	NOTHING_FIT = 0,
	FL_FIT_TYPE = 1, /* full fit */
	LE_FIT_TYPE = 2, /* left edge fit */
	RE_FIT_TYPE = 3, /* right edge fit */
	NE_FIT_TYPE = 4  /* no edge fit */
};

extern "C" {

static struct vmap_node single;
struct vmap_node *vmap_nodes = &single;
unsigned int nr_vmap_nodes = 1;
unsigned int vmap_zone_size = 1;
bool vmap_initialized;

/* Guards the free tree, its list and every subtree maximum; innermost of
 * the allocator's locks. */
DEFINE_SPINLOCK(free_vmap_area_lock);
struct rb_root free_vmap_area_root = RB_ROOT;
LIST_HEAD(free_vmap_area_list);
struct kmem_cache *vmap_area_cachep;

atomic_long_t vmap_lazy_nr = ATOMIC_LONG_INIT(0);
atomic_long_t nr_vmalloc_pages = ATOMIC_LONG_INIT(0);
/* Serialises purges, pool decay and the shrinker's scan; taken outside
 * every spinlock here. */
DEFINE_MUTEX(vmap_purge_lock);
ATOMIC_NOTIFIER_HEAD(vmap_notify_list);

static DECLARE_BITMAP(purge_nodes, MAX_VMAP_NODES);
static DECLARE_WORK(drain_vmap_work, drain_vmap_area_work);

/* A spare record for the split of a free area, taken under the lock. */
static DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);

static inline unsigned long va_size(const struct vmap_area *va) { return va->va_end - va->va_start; }

static inline unsigned long get_subtree_max_size(struct rb_node *node)
{
	return node ? rb_entry(node, struct vmap_area, rb_node)->subtree_max_size : 0;
}

RB_DECLARE_CALLBACKS_MAX(static, free_vmap_area_rb_augment_cb, struct vmap_area, rb_node, unsigned long,
			 subtree_max_size, va_size)

unsigned long vmalloc_nr_pages(void) { return atomic_long_read(&nr_vmalloc_pages); }

/* ---- node tags ---- */

static unsigned long encode_vn_id(unsigned int node_id)
{
	if (node_id < nr_vmap_nodes)
		return (unsigned long)(node_id + 1) << 8;
	WARN_ONCE(1, "Encode wrong node id (%u)\n", node_id);
	return 0;
}

/* The home node of a tag, or nr_vmap_nodes for none. */
static unsigned int decode_vn_id(unsigned long val)
{
	unsigned int id = (unsigned int)(val >> 8);

	if (id && id - 1 < nr_vmap_nodes)
		return id - 1;
	WARN_ONCE(id != 0, "Decode wrong node id (%d)\n", (int)id - 1);
	return nr_vmap_nodes;
}

static inline bool is_vn_id_valid(unsigned int id) { return id < nr_vmap_nodes; }

/* ---- trees ---- */

struct vmap_area *__find_vmap_area(unsigned long addr, struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);

		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

/* The lowest area that ends above addr. */
static struct vmap_area *__find_vmap_area_exceed_addr(unsigned long addr, struct rb_root *root)
{
	struct vmap_area *va = nullptr;
	struct rb_node *n = root->rb_node;

	while (n) {
		struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);

		if (tmp->va_end > addr) {
			va = tmp;
			if (tmp->va_start <= addr)
				break;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	return va;
}

/*
 * Where va goes in the tree (descending from root, or from the node from),
 * and its parent; none when va overlaps an area already there.
 */
static struct rb_node **find_va_links(struct vmap_area *va, struct rb_root *root, struct rb_node *from,
				      struct rb_node **parent)
{
	struct vmap_area *tmp = nullptr;
	struct rb_node **link;

	if (root) {
		link = &root->rb_node;
		if (!*link) {
			*parent = nullptr;
			return link;
		}
	} else {
		link = &from;
	}

	do {
		tmp = rb_entry(*link, struct vmap_area, rb_node);
		if (va->va_end <= tmp->va_start) {
			link = &(*link)->rb_left;
		} else if (va->va_start >= tmp->va_end) {
			link = &(*link)->rb_right;
		} else {
			WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end,
			     tmp->va_start, tmp->va_end);
			return nullptr;
		}
	} while (*link);

	*parent = &tmp->rb_node;
	return link;
}

/* The list entry that follows the insertion point; none in an empty tree. */
static struct list_head *get_va_next_sibling(struct rb_node *parent, struct rb_node **link)
{
	struct list_head *list;

	if (!parent)
		return nullptr;
	list = &rb_entry(parent, struct vmap_area, rb_node)->list;
	return &parent->rb_right == link ? list->next : list;
}

static void __link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent, struct rb_node **link,
		      struct list_head *head, bool augment)
{
	/* The list follows the in-order position: after the parent for a
	 * right child, before it for a left one. */
	if (parent) {
		head = &rb_entry(parent, struct vmap_area, rb_node)->list;
		if (&parent->rb_right != link)
			head = head->prev;
	}

	rb_link_node(&va->rb_node, parent, link);
	if (augment) {
		/* The maxima are recomputed from the bottom once the node is
		 * in place. */
		va->subtree_max_size = 0;
		rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
		va->subtree_max_size = 0;
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	list_add(&va->list, head);
}

static void __unlink_va(struct vmap_area *va, struct rb_root *root, bool augment)
{
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (augment)
		rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, root);
	list_del_init(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

void unlink_va(struct vmap_area *va, struct rb_root *root) { __unlink_va(va, root, false); }

static void unlink_va_augment(struct vmap_area *va, struct rb_root *root) { __unlink_va(va, root, true); }

static void augment_tree_propagate_from(struct vmap_area *va)
{
	free_vmap_area_rb_augment_cb_propagate(&va->rb_node, nullptr);
}

void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, root, nullptr, &parent);

	if (link)
		__link_va(va, root, parent, link, head, false);
}

static void insert_vmap_area_augment(struct vmap_area *va, struct rb_node *from, struct rb_root *root,
				     struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link;

	if (from)
		link = find_va_links(va, nullptr, from, &parent);
	else
		link = find_va_links(va, root, nullptr, &parent);
	if (link) {
		__link_va(va, root, parent, link, head, true);
		augment_tree_propagate_from(va);
	}
}

/*
 * Puts va into the tree, merging it with the neighbours it touches. The
 * surviving record, or none when va overlaps (it is then left out).
 */
static struct vmap_area *__merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root,
						  struct list_head *head, bool augment)
{
	struct vmap_area *sibling;
	struct list_head *next;
	struct rb_node **link;
	struct rb_node *parent;
	bool merged = false;

	link = find_va_links(va, root, nullptr, &parent);
	if (!link)
		return nullptr;

	next = get_va_next_sibling(parent, link);
	if (!next)
		goto insert;

	if (next != head) {
		sibling = list_entry(next, struct vmap_area, list);
		if (sibling->va_start == va->va_end) {
			sibling->va_start = va->va_start;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}

	if (next->prev != head) {
		sibling = list_entry(next->prev, struct vmap_area, list);
		if (sibling->va_end == va->va_start) {
			/* The next neighbour, already grown, is absorbed too. */
			if (merged)
				__unlink_va(va, root, augment);
			sibling->va_end = va->va_end;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}

insert:
	if (!merged)
		__link_va(va, root, parent, link, head, augment);
	return va;
}

static struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	return __merge_or_add_vmap_area(va, root, head, false);
}

static struct vmap_area *merge_or_add_vmap_area_augment(struct vmap_area *va, struct rb_root *root,
							struct list_head *head)
{
	va = __merge_or_add_vmap_area(va, root, head, true);
	if (va)
		augment_tree_propagate_from(va);
	return va;
}

/* Callers hold free_vmap_area_lock. */
void merge_vmap_area_into_free_tree(struct vmap_area *va)
{
	merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
}

/* ---- lowest fit ---- */

static bool is_within_this_va(struct vmap_area *va, unsigned long size, unsigned long align,
			      unsigned long vstart)
{
	unsigned long nva_start;

	if (va->va_start > vstart)
		nva_start = ALIGN(va->va_start, align);
	else
		nva_start = ALIGN(vstart, align);

	/* Alignment can wrap, and the end must not. */
	if (nva_start + size < nva_start || nva_start < vstart)
		return false;
	return nva_start + size <= va->va_end;
}

static struct vmap_area *find_vmap_lowest_match(struct rb_root *root, unsigned long size, unsigned long align,
						unsigned long vstart, bool adjust_search_size)
{
	struct vmap_area *va;
	struct rb_node *node;
	unsigned long length;

	/* With this length any subtree that claims enough space holds a
	 * fit whatever the alignment. */
	length = adjust_search_size ? size + align - 1 : size;

	node = root->rb_node;
	while (node) {
		va = rb_entry(node, struct vmap_area, rb_node);

		if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
			node = node->rb_left;
			continue;
		}
		if (is_within_this_va(va, size, align, vstart))
			return va;
		if (get_subtree_max_size(node->rb_right) >= length) {
			node = node->rb_right;
			continue;
		}

		/* Nothing below: climb, trying each ancestor and the right
		 * subtrees not yet visited. */
		while ((node = rb_parent(node))) {
			va = rb_entry(node, struct vmap_area, rb_node);
			if (is_within_this_va(va, size, align, vstart))
				return va;
			if (get_subtree_max_size(node->rb_right) >= length && vstart <= va->va_start) {
				/* Everything up to this area is visited. */
				vstart = va->va_start + 1;
				node = node->rb_right;
				break;
			}
		}
	}
	return nullptr;
}

static enum fit_type classify_va_fit_type(struct vmap_area *va, unsigned long nva_start, unsigned long size)
{
	if (nva_start < va->va_start || nva_start + size > va->va_end)
		return NOTHING_FIT;
	if (va->va_start == nva_start)
		return va->va_end == nva_start + size ? FL_FIT_TYPE : LE_FIT_TYPE;
	if (va->va_end == nva_start + size)
		return RE_FIT_TYPE;
	return NE_FIT_TYPE;
}

/* Carves [nva_start, nva_start + size) out of the free area va. */
static int va_clip(struct rb_root *root, struct list_head *head, struct vmap_area *va, unsigned long nva_start,
		   unsigned long size)
{
	struct vmap_area *lva = nullptr;
	enum fit_type type = classify_va_fit_type(va, nva_start, size);

	if (type == FL_FIT_TYPE) {
		unlink_va_augment(va, root);
		kmem_cache_free(vmap_area_cachep, va);
	} else if (type == LE_FIT_TYPE) {
		va->va_start += size;
	} else if (type == RE_FIT_TYPE) {
		va->va_end = nva_start;
	} else if (type == NE_FIT_TYPE) {
		struct vmap_area **spare = this_cpu_ptr(&ne_fit_preload_node);

		lva = *spare;
		*spare = nullptr;
		if (!lva) {
			/* No spare on this CPU (the task moved, or a parallel
			 * request used it): try without sleeping. */
			lva = (struct vmap_area *)kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT);
			if (!lva)
				return -ENOMEM;
		}
		lva->va_start = va->va_start;
		lva->va_end = nva_start;
		va->va_start = nva_start + size;
	} else {
		return -EINVAL;
	}

	if (type != FL_FIT_TYPE) {
		augment_tree_propagate_from(va);
		if (lva)
			insert_vmap_area_augment(lva, &va->rb_node, root, head);
	}
	return 0;
}

/* The start carved from va, or vend when it does not fit. */
static unsigned long va_alloc(struct vmap_area *va, struct rb_root *root, struct list_head *head,
			      unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
	unsigned long nva_start;

	if (va->va_start > vstart)
		nva_start = ALIGN(va->va_start, align);
	else
		nva_start = ALIGN(vstart, align);

	if (nva_start + size > vend)
		return vend;
	if (WARN_ON_ONCE(va_clip(root, head, va, nva_start, size)))
		return vend;
	return nva_start;
}

static unsigned long __alloc_vmap_area(struct rb_root *root, struct list_head *head, unsigned long size,
				       unsigned long align, unsigned long vstart, unsigned long vend)
{
	bool adjust_search_size = align > PAGE_SIZE && vend - vstart != size;
	struct vmap_area *va = find_vmap_lowest_match(root, size, align, vstart, adjust_search_size);

	if (!va)
		return vend;
	return va_alloc(va, root, head, size, align, vstart, vend);
}

/* The free area with the highest start at or below addr. */
struct vmap_area *pvm_find_va_enclose_addr(unsigned long addr)
{
	struct vmap_area *va = nullptr;
	struct rb_node *n = free_vmap_area_root.rb_node;

	while (n) {
		struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);

		if (tmp->va_start <= addr) {
			va = tmp;
			if (tmp->va_end >= addr)
				break;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return va;
}

/* Carves an exact range out of the free tree (lock held): the free area
 * that enclosed it, or none. */
bool va_clip_range(unsigned long start, unsigned long size)
{
	struct vmap_area *va = pvm_find_va_enclose_addr(start);

	if (!va || start + size > va->va_end)
		return false;
	return !va_clip(&free_vmap_area_root, &free_vmap_area_list, va, start, size);
}

/* Makes sure this CPU has a spare record, allocated before the lock is
 * taken; returns with free_vmap_area_lock held. */
static void preload_this_cpu_lock(spinlock_t *lock, gfp_t gfp_mask, int node)
{
	struct vmap_area *va = nullptr;

	if (!this_cpu_read(ne_fit_preload_node))
		va = (struct vmap_area *)kmem_cache_alloc(vmap_area_cachep, gfp_mask);

	spin_lock(lock);
	if (va) {
		struct vmap_area **spare = this_cpu_ptr(&ne_fit_preload_node);

		if (*spare)
			kmem_cache_free(vmap_area_cachep, va);
		else
			*spare = va;
	}
}

/* ---- pools ---- */

static struct vmap_pool *size_to_va_pool(struct vmap_node *vn, unsigned long size)
{
	unsigned long idx = (size - 1) / PAGE_SIZE;

	return idx < MAX_VA_SIZE_PAGES ? &vn->pool[idx] : nullptr;
}

static bool node_pool_add_va(struct vmap_node *n, struct vmap_area *va)
{
	struct vmap_pool *vp = size_to_va_pool(n, va_size(va));

	if (!vp)
		return false;
	spin_lock(&n->pool_lock);
	list_add(&va->list, &vp->head);
	WRITE_ONCE(vp->len, vp->len + 1);
	spin_unlock(&n->pool_lock);
	return true;
}

static struct vmap_area *node_pool_del_va(struct vmap_node *vn, unsigned long size, unsigned long align,
					  unsigned long vstart, unsigned long vend)
{
	struct vmap_area *va = nullptr;
	struct vmap_pool *vp = size_to_va_pool(vn, size);

	if (!vp || list_empty(&vp->head))
		return nullptr;

	spin_lock(&vn->pool_lock);
	if (!list_empty(&vp->head)) {
		va = list_first_entry(&vp->head, struct vmap_area, list);
		if (IS_ALIGNED(va->va_start, align)) {
			bool err = va_size(va) != size || va->va_start < vstart || va->va_end > vend;

			if (!WARN_ON_ONCE(err)) {
				list_del_init(&va->list);
				WRITE_ONCE(vp->len, vp->len - 1);
			} else {
				va = nullptr;
			}
		} else {
			/* Let a later request with looser alignment have it. */
			list_move_tail(&va->list, &vp->head);
			va = nullptr;
		}
	}
	spin_unlock(&vn->pool_lock);
	return va;
}

static struct vmap_area *node_alloc(unsigned long size, unsigned long align, unsigned long vstart,
				    unsigned long vend, unsigned long *addr, unsigned long *vn_id)
{
	struct vmap_area *va;
	unsigned int i;

	*vn_id = 0;
	*addr = vend;

	/* Pools only serve the whole vmalloc window, with several nodes. */
	if (vstart != VMALLOC_START || vend != VMALLOC_END || nr_vmap_nodes == 1)
		return nullptr;

	i = raw_smp_processor_id() % nr_vmap_nodes;
	*vn_id = encode_vn_id(i);
	va = node_pool_del_va(&vmap_nodes[i], size, align, vstart, vend);
	if (va)
		*addr = va->va_start;
	return va;
}

/* ---- allocation and release ---- */

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask, unsigned long va_flags,
				  struct vm_struct *vm)
{
	static DEFINE_RATELIMIT_STATE(fail_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	struct vmap_node *vn;
	struct vmap_area *va;
	unsigned long freed, addr, vn_id;
	bool purged = false;

	if (!size || offset_in_page(size) || !is_power_of_2(align))
		return (struct vmap_area *)ERR_PTR(-EINVAL);
	if (!vmap_initialized)
		return (struct vmap_area *)ERR_PTR(-EBUSY);

	gfp_mask &= VMAP_RECLAIM_MASK;
	va = node_alloc(size, align, vstart, vend, &addr, &vn_id);
	if (!va) {
		va = (struct vmap_area *)kmem_cache_alloc(vmap_area_cachep, gfp_mask);
		if (!va)
			return (struct vmap_area *)ERR_PTR(-ENOMEM);
	}

retry:
	if (addr == vend) {
		preload_this_cpu_lock(&free_vmap_area_lock, gfp_mask, node);
		addr = __alloc_vmap_area(&free_vmap_area_root, &free_vmap_area_list, size, align, vstart, vend);
		spin_unlock(&free_vmap_area_lock);
	}

	if (addr == vend) {
		if (!purged) {
			reclaim_and_purge_vmap_areas();
			purged = true;
			goto retry;
		}
		freed = 0;
		atomic_notifier_call_chain(&vmap_notify_list, 0, &freed);
		if (freed > 0) {
			purged = false;
			goto retry;
		}
		if (!(gfp_mask & __GFP_NOWARN) && __ratelimit(&fail_rs))
			pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n",
				size, vstart, vend);
		kmem_cache_free(vmap_area_cachep, va);
		return (struct vmap_area *)ERR_PTR(-EBUSY);
	}

	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	va->flags = va_flags | vn_id;
	if (vm) {
		vm->addr = (void *)va->va_start;
		vm->size = va_size(va);
		va->vm = vm;
	}

	vn = addr_to_node(va->va_start);
	spin_lock(&vn->busy.lock);
	insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	spin_unlock(&vn->busy.lock);

	BUG_ON(!IS_ALIGNED(va->va_start, align));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return va;
}

void free_vmap_area(struct vmap_area *va)
{
	struct vmap_node *vn = addr_to_node(va->va_start);

	spin_lock(&vn->busy.lock);
	unlink_va(va, &vn->busy.root);
	spin_unlock(&vn->busy.lock);

	spin_lock(&free_vmap_area_lock);
	merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
	spin_unlock(&free_vmap_area_lock);
}

enum busy_lookup { LOOKUP_FIND, LOOKUP_UNLINK, LOOKUP_UNLINK_WITH_VM };

/*
 * The busy area containing addr. An area lives in the node of its start,
 * which for an address in its middle may be any node: start at addr's
 * node and try them all. With an unlinking lookup the area leaves its
 * tree under the tree's lock (for LOOKUP_UNLINK_WITH_VM only an area with
 * a vm_struct: vm_map_ram areas are left to vm_unmap_ram).
 */
static struct vmap_area *find_busy_area(unsigned long addr, enum busy_lookup mode)
{
	unsigned int i, j;

	if (!vmap_initialized)
		return nullptr;

	i = j = addr_to_node_id(addr);
	do {
		struct vmap_node *vn = &vmap_nodes[i];
		struct vmap_area *va;

		spin_lock(&vn->busy.lock);
		va = __find_vmap_area(addr, &vn->busy.root);
		if (va && mode == LOOKUP_UNLINK_WITH_VM && !va->vm) {
			spin_unlock(&vn->busy.lock);
			return nullptr;
		}
		if (va && mode != LOOKUP_FIND)
			unlink_va(va, &vn->busy.root);
		spin_unlock(&vn->busy.lock);
		if (va)
			return va;
	} while ((i = (i + 1) % nr_vmap_nodes) != j);
	return nullptr;
}

struct vmap_area *find_vmap_area(unsigned long addr) { return find_busy_area(addr, LOOKUP_FIND); }

struct vmap_area *find_unlink_vmap_area(unsigned long addr) { return find_busy_area(addr, LOOKUP_UNLINK); }

struct vmap_area *find_unlink_vmap_area_with_vm(unsigned long addr)
{
	return find_busy_area(addr, LOOKUP_UNLINK_WITH_VM);
}

struct vmap_node *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va)
{
	unsigned long va_start_lowest;
	struct vmap_node *vn;

repeat:
	va_start_lowest = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		vn = &vmap_nodes[i];
		spin_lock(&vn->busy.lock);
		*va = __find_vmap_area_exceed_addr(addr, &vn->busy.root);
		if (*va && (!va_start_lowest || (*va)->va_start < va_start_lowest))
			va_start_lowest = (*va)->va_start;
		spin_unlock(&vn->busy.lock);
	}

	if (va_start_lowest) {
		vn = addr_to_node(va_start_lowest);
		spin_lock(&vn->busy.lock);
		*va = __find_vmap_area(va_start_lowest, &vn->busy.root);
		if (*va)
			return vn;
		/* Freed meanwhile: look again. */
		spin_unlock(&vn->busy.lock);
		goto repeat;
	}
	*va = nullptr;
	return nullptr;
}

/* ---- lazy release and purging ---- */

unsigned long lazy_max_pages(void)
{
	unsigned int cpus = num_online_cpus();

	return (unsigned long)fls(cpus) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
	unsigned long nr_lazy_max = lazy_max_pages();
	unsigned long nr_lazy;
	unsigned int vn_id;
	struct vmap_node *vn;

	if (WARN_ON_ONCE(!list_empty(&va->list)))
		return;

	nr_lazy = atomic_long_add_return(va_size(va) >> PAGE_SHIFT, &vmap_lazy_nr);

	vn_id = decode_vn_id(va->flags);
	vn = is_vn_id_valid(vn_id) ? &vmap_nodes[vn_id] : addr_to_node(va->va_start);

	spin_lock(&vn->lazy.lock);
	insert_vmap_area(va, &vn->lazy.root, &vn->lazy.head);
	spin_unlock(&vn->lazy.lock);

	if (nr_lazy > nr_lazy_max)
		queue_work(system_percpu_wq, &drain_vmap_work);
}

/* Merges every record of the list into the free tree. */
static void reclaim_list_global(struct list_head *head)
{
	struct vmap_area *va, *n;

	if (list_empty(head))
		return;

	spin_lock(&free_vmap_area_lock);
	list_for_each_entry_safe(va, n, head, list)
		merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
	spin_unlock(&free_vmap_area_lock);
}

static void decay_va_pool_node(struct vmap_node *vn, bool full_decay)
{
	LIST_HEAD(decay_list);
	struct rb_root decay_root = RB_ROOT;
	struct vmap_area *va, *nva;

	for (unsigned int i = 0; i < MAX_VA_SIZE_PAGES; i++) {
		LIST_HEAD(tmp_list);
		unsigned long len, n_decay;

		if (list_empty(&vn->pool[i].head))
			continue;

		spin_lock(&vn->pool_lock);
		list_replace_init(&vn->pool[i].head, &tmp_list);
		len = vn->pool[i].len;
		WRITE_ONCE(vn->pool[i].len, 0);
		spin_unlock(&vn->pool_lock);

		/* About a quarter per purge; a pool too small for a quarter
		 * goes entirely. */
		n_decay = full_decay ? len : len / 4;
		if (!n_decay)
			n_decay = len;
		len -= n_decay;

		list_for_each_entry_safe(va, nva, &tmp_list, list) {
			if (!n_decay--)
				break;
			list_del_init(&va->list);
			merge_or_add_vmap_area(va, &decay_root, &decay_list);
		}

		if (!full_decay && !list_empty(&tmp_list)) {
			spin_lock(&vn->pool_lock);
			list_replace_init(&tmp_list, &vn->pool[i].head);
			WRITE_ONCE(vn->pool[i].len, len);
			spin_unlock(&vn->pool_lock);
		}
	}

	reclaim_list_global(&decay_list);
}

static void purge_vmap_node(struct work_struct *work)
{
	struct vmap_node *vn = container_of(work, struct vmap_node, purge_work);
	unsigned long nr_purged_pages = 0;
	struct vmap_area *va, *n_va;
	LIST_HEAD(local_list);

	vn->nr_purged = 0;
	list_for_each_entry_safe(va, n_va, &vn->purge_list, list) {
		unsigned long nr = va_size(va) >> PAGE_SHIFT;
		unsigned int vn_id = decode_vn_id(va->flags);

		list_del_init(&va->list);
		nr_purged_pages += nr;
		vn->nr_purged++;

		if (is_vn_id_valid(vn_id) && !vn->skip_populate && node_pool_add_va(vn, va))
			continue;
		list_add(&va->list, &local_list);
	}

	atomic_long_sub(nr_purged_pages, &vmap_lazy_nr);
	reclaim_list_global(&local_list);
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay)
{
	unsigned long nr_purged_areas = 0;
	unsigned int nr_purge_nodes = 0, nr_purge_helpers;
	unsigned int i;

	bitmap_zero(purge_nodes, MAX_VMAP_NODES);

	for (i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		INIT_LIST_HEAD(&vn->purge_list);
		vn->skip_populate = full_pool_decay;
		decay_va_pool_node(vn, full_pool_decay);

		if (RB_EMPTY_ROOT(&vn->lazy.root))
			continue;

		spin_lock(&vn->lazy.lock);
		WRITE_ONCE(vn->lazy.root.rb_node, nullptr);
		list_replace_init(&vn->lazy.head, &vn->purge_list);
		spin_unlock(&vn->lazy.lock);

		start = min(start, list_first_entry(&vn->purge_list, struct vmap_area, list)->va_start);
		end = max(end, list_last_entry(&vn->purge_list, struct vmap_area, list)->va_end);

		__set_bit(i, purge_nodes);
		nr_purge_nodes++;
	}

	if (!nr_purge_nodes)
		return false;

	/* One flush for the hull of everything purged. */
	flush_tlb_kernel_range(start, end);

	/* One helper per lazy limit's worth of backlog, at most one per
	 * node with work; this context takes the rest. */
	nr_purge_helpers = (unsigned int)(atomic_long_read(&vmap_lazy_nr) / lazy_max_pages());
	nr_purge_helpers = clamp(nr_purge_helpers, 1U, nr_purge_nodes) - 1;

	for_each_set_bit(i, purge_nodes, nr_vmap_nodes) {
		struct vmap_node *vn = &vmap_nodes[i];

		if (nr_purge_helpers > 0) {
			INIT_WORK(&vn->purge_work, purge_vmap_node);
			if (cpu_online(i))
				vn->work_queued = queue_work_on((int)i, system_percpu_wq, &vn->purge_work);
			else
				vn->work_queued = queue_work(system_percpu_wq, &vn->purge_work);
			if (vn->work_queued) {
				nr_purge_helpers--;
				continue;
			}
		}
		vn->work_queued = false;
		purge_vmap_node(&vn->purge_work);
		nr_purged_areas += vn->nr_purged;
	}

	for_each_set_bit(i, purge_nodes, nr_vmap_nodes) {
		struct vmap_node *vn = &vmap_nodes[i];

		if (vn->work_queued) {
			flush_work(&vn->purge_work);
			nr_purged_areas += vn->nr_purged;
		}
	}

	return nr_purged_areas > 0;
}

void reclaim_and_purge_vmap_areas(void)
{
	mutex_lock(&vmap_purge_lock);
	purge_fragmented_blocks_allcpus();
	__purge_vmap_area_lazy(ULONG_MAX, 0, true);
	mutex_unlock(&vmap_purge_lock);
}

void drain_vmap_area_work(struct work_struct *work)
{
	mutex_lock(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0, false);
	mutex_unlock(&vmap_purge_lock);
}

int register_vmap_purge_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&vmap_notify_list, nb);
}

/* ---- the "vmap-node" shrinker ---- */

unsigned long vmap_node_shrink_count(void)
{
	unsigned long count = 0;

	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		for (unsigned int j = 0; j < MAX_VA_SIZE_PAGES; j++)
			count += READ_ONCE(vmap_nodes[i].pool[j].len);
	return count;
}

unsigned long vmap_node_shrink_scan(void)
{
	mutex_lock(&vmap_purge_lock);
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		decay_va_pool_node(&vmap_nodes[i], true);
	mutex_unlock(&vmap_purge_lock);
	return 0;
}

/* ---- start-up ---- */

static void vmap_node_init(struct vmap_node *vn)
{
	vn->busy.root = RB_ROOT;
	INIT_LIST_HEAD(&vn->busy.head);
	spin_lock_init(&vn->busy.lock);
	vn->lazy.root = RB_ROOT;
	INIT_LIST_HEAD(&vn->lazy.head);
	spin_lock_init(&vn->lazy.lock);
	for (unsigned int i = 0; i < MAX_VA_SIZE_PAGES; i++) {
		INIT_LIST_HEAD(&vn->pool[i].head);
		WRITE_ONCE(vn->pool[i].len, 0);
	}
	spin_lock_init(&vn->pool_lock);
	INIT_LIST_HEAD(&vn->purge_list);
	vn->skip_populate = false;
	vn->nr_purged = 0;
	vn->work_queued = false;
}

static void vmap_init_nodes(void)
{
	unsigned int n = clamp_t(unsigned int, num_possible_cpus(), 1, MAX_VMAP_NODES);

	if (n > 1) {
		struct vmap_node *vn = (struct vmap_node *)kmalloc_array(n, sizeof(*vn), GFP_NOWAIT | __GFP_NOWARN);

		if (vn) {
			vmap_zone_size = 65536;
			nr_vmap_nodes = n;
			vmap_nodes = vn;
		} else {
			pr_err("Failed to allocate an array. Disable a node layer\n");
		}
	}

	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		vmap_node_init(&vmap_nodes[i]);
}

static void vmap_init_free_space(void)
{
	unsigned long vmap_start = 1;
	const unsigned long vmap_end = ULONG_MAX;
	struct vmap_area *free;

	/* Everything but the early areas, ranges outside the vmalloc
	 * window included: each request names its own window. */
	for (struct vm_struct *busy = vmlist; busy; busy = busy->next) {
		if ((unsigned long)busy->addr > vmap_start) {
			free = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
			if (!WARN_ON_ONCE(!free)) {
				free->va_start = vmap_start;
				free->va_end = (unsigned long)busy->addr;
				insert_vmap_area_augment(free, nullptr, &free_vmap_area_root, &free_vmap_area_list);
			}
		}
		vmap_start = (unsigned long)busy->addr + busy->size;
	}

	if (vmap_end > vmap_start) {
		free = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
		if (!WARN_ON_ONCE(!free)) {
			free->va_start = vmap_start;
			free->va_end = vmap_end;
			insert_vmap_area_augment(free, nullptr, &free_vmap_area_root, &free_vmap_area_list);
		}
	}
}

void __init vmalloc_init(void)
{
	vmap_area_cachep = KMEM_CACHE(vmap_area, SLAB_PANIC);
	if (!vmap_area_cachep)
		panic("vmalloc: cannot create the vmap_area cache\n");

	vmap_block_queues_init();
	vfree_deferred_init();
	vmap_init_nodes();

	/* The areas registered before now become busy areas. */
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		struct vmap_area *va = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
		struct vmap_node *vn;

		if (WARN_ON_ONCE(!va))
			continue;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		vn = addr_to_node(va->va_start);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	}

	vmap_init_free_space();
	vmap_initialized = true;
	/* The "vmap-node" shrinker is registered here once reclaim has
	 * shrinkers; until then only a forced purge empties the pools. */
}

/* Tests that boot memory of their own: forget every area and start
 * again. */
static void free_tree_records(struct rb_root *root)
{
	struct rb_node *n = rb_first(root);

	while (n) {
		struct rb_node *next = rb_next(n);
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);

		rb_erase(n, root);
		kmem_cache_free(vmap_area_cachep, va);
		n = next;
	}
}

void vmalloc_reset_for_test(void)
{
	struct vmap_area *va, *n;

	if (vmap_initialized) {
		vmap_blocks_reset_for_test();
		for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
			struct vmap_node *vn = &vmap_nodes[i];

			free_tree_records(&vn->busy.root);
			free_tree_records(&vn->lazy.root);
			for (unsigned int j = 0; j < MAX_VA_SIZE_PAGES; j++)
				list_for_each_entry_safe(va, n, &vn->pool[j].head, list)
					kmem_cache_free(vmap_area_cachep, va);
		}
		free_tree_records(&free_vmap_area_root);
		if (vmap_nodes != &single)
			kfree(vmap_nodes);
		struct vmap_area **spare = this_cpu_ptr(&ne_fit_preload_node);

		if (*spare)
			kmem_cache_free(vmap_area_cachep, *spare);
		*spare = nullptr;
		kmem_cache_destroy(vmap_area_cachep);
	}
	vmap_area_cachep = nullptr;
	vmap_nodes = &single;
	nr_vmap_nodes = 1;
	vmap_zone_size = 1;
	free_vmap_area_root = RB_ROOT;
	INIT_LIST_HEAD(&free_vmap_area_list);
	atomic_long_set(&vmap_lazy_nr, 0);
	atomic_long_set(&nr_vmalloc_pages, 0);
	vmlist = nullptr;
	vmap_initialized = false;
}

} // extern "C"

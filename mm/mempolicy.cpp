// NUMA memory policies: the policy records of tasks and regions, the calls
// that set and query them, and the allocators that choose nodes by them.
//
// A policy is a reference-counted record from the "numa_policy" cache. The
// static records (default_policy, one preferred_node_policy per node) are
// never freed and are used without references. A task changes only its own
// policy, under its alloc_lock; other tasks read it under that lock. The
// interleave position (il_prev, il_weight) belongs to the task alone.
//
// A task's allowed nodes are its cpuset's, read from the cpuset each
// time: tasks keep no node set of their own. Until the scheduler's NUMA
// placement and hugetlb pages: neither the balancing decision nor the
// hugetlb node choice is made here.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cpuset.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/mempolicy.h>
#include <korvu/mm_fault.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmap_lock.h>
#include <korvu/migrate.h>
#include <korvu/pagewalk.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/topology.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/capability.h>

#include "internal.h"
#include "vma.h"
#include <korvu/syscalls.h>

static struct kmem_cache *policy_cache;

extern "C" {
struct mempolicy default_policy = {
	.refcnt = ATOMIC_INIT(1),
	.mode = MPOL_LOCAL,
	.flags = 0,
	.nodes = {},
	.home_node = NUMA_NO_NODE,
	.w = {},
};
}

extern "C" {
struct mempolicy preferred_node_policy[MAX_NUMNODES];
}

static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

/* The nodes the current task's cpuset lets it allocate from. */
static nodemask_t task_mems_allowed(void) { return cpuset_mems_allowed(current); }

static bool nodes_equal(const nodemask_t &a, const nodemask_t &b) { return bitmap_equal(a.bits, b.bits, MAX_NUMNODES); }

/* The next node of mask after n, wrapping to the first; MAX_NUMNODES for
 * an empty mask. */
static int next_node_in(int n, const nodemask_t &mask)
{
	int next = next_node(n, mask);

	if (next >= MAX_NUMNODES)
		next = first_node(mask);
	return next;
}

static bool mpol_store_user_nodemask(const struct mempolicy *pol) { return pol->flags & MPOL_MODE_FLAGS; }

/* ---- construction and rebinding ---- */

static int mpol_new_nodemask(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (nodes_empty(*nodes))
		return -EINVAL;
	pol->nodes = *nodes;
	return 0;
}

static int mpol_new_preferred(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (nodes_empty(*nodes))
		return -EINVAL;
	nodes_clear(pol->nodes);
	node_set(first_node(*nodes), pol->nodes);
	return 0;
}

static void mpol_rebind_default(struct mempolicy *pol, const nodemask_t *nodes) {}

static void mpol_rebind_preferred(struct mempolicy *pol, const nodemask_t *nodes)
{
	pol->w.cpuset_mems_allowed = *nodes;
}

static void mpol_rebind_nodemask(struct mempolicy *pol, const nodemask_t *nodes)
{
	nodemask_t tmp;

	if (pol->flags & MPOL_FLAG_STATIC) {
		bitmap_and(tmp.bits, pol->w.user_nodemask.bits, nodes->bits, MAX_NUMNODES);
	} else if (pol->flags & MPOL_FLAG_RELATIVE) {
		mpol_relative_nodemask(&tmp, &pol->w.user_nodemask, nodes);
	} else {
		/* The n-th node of the old allowed set becomes the n-th of the
		 * new one. */
		bitmap_remap(tmp.bits, pol->nodes.bits, pol->w.cpuset_mems_allowed.bits, nodes->bits, MAX_NUMNODES);
		pol->w.cpuset_mems_allowed = *nodes;
	}
	if (nodes_empty(tmp))
		tmp = *nodes;
	pol->nodes = tmp;
}

struct mempolicy_operations {
	int (*create)(struct mempolicy *pol, const nodemask_t *nodes);
	void (*rebind)(struct mempolicy *pol, const nodemask_t *nodes);
};

static const struct mempolicy_operations mpol_ops[MPOL_MAX] = {
	[MPOL_DEFAULT] = {nullptr, mpol_rebind_default},
	[MPOL_PREFERRED] = {mpol_new_preferred, mpol_rebind_preferred},
	[MPOL_BIND] = {mpol_new_nodemask, mpol_rebind_nodemask},
	[MPOL_INTERLEAVE] = {mpol_new_nodemask, mpol_rebind_nodemask},
	[MPOL_LOCAL] = {nullptr, mpol_rebind_default},
	[MPOL_PREFERRED_MANY] = {mpol_new_nodemask, mpol_rebind_preferred},
	[MPOL_WEIGHTED_INTERLEAVE] = {mpol_new_nodemask, mpol_rebind_nodemask},
};

/* Scratch masks of one call, too big for the stack together. */
struct nodemask_scratch {
	nodemask_t mask1;
	nodemask_t mask2;
};

/* Fills the policy's nodes from the user's mask and the allowed nodes.
 * Caller holds the current task's alloc_lock. */
static int mpol_set_nodemask(struct mempolicy *pol, const nodemask_t *nodes, struct nodemask_scratch *nsc)
{
	if (!pol || pol->mode == MPOL_LOCAL)
		return 0;
	bitmap_and(nsc->mask1.bits, task_mems_allowed().bits, node_states[N_MEMORY].bits, MAX_NUMNODES);
	if (pol->flags & MPOL_FLAG_RELATIVE)
		mpol_relative_nodemask(&nsc->mask2, nodes, &nsc->mask1);
	else
		bitmap_and(nsc->mask2.bits, nodes->bits, nsc->mask1.bits, MAX_NUMNODES);
	if (mpol_store_user_nodemask(pol))
		pol->w.user_nodemask = *nodes;
	else
		pol->w.cpuset_mems_allowed = task_mems_allowed();
	return mpol_ops[pol->mode].create(pol, &nsc->mask2);
}

/* Splits a mode argument into mode and mode flags and checks them. */
static int sanitize_mpol_flags(int *mode, unsigned short *flags)
{
	*flags = *mode & MPOL_MODE_FLAGS;
	*mode &= ~MPOL_MODE_FLAGS;
	if ((unsigned int)*mode >= MPOL_MAX)
		return -EINVAL;
	if ((*flags & MPOL_FLAG_STATIC) && (*flags & MPOL_FLAG_RELATIVE))
		return -EINVAL;
	if (*flags & MPOL_FLAG_BALANCING) {
		if (*mode != MPOL_BIND && *mode != MPOL_PREFERRED_MANY)
			return -EINVAL;
		*flags |= MPOL_FLAG_MIGRATE_ON_FAULT | MPOL_FLAG_REF_NODE;
	}
	return 0;
}

/* The bits of the user's mask that are not nodes of this system must be
 * clear; the rest is copied. */
static int get_bitmap(unsigned long *mask, const unsigned long __user *nmask, unsigned long bits)
{
	unsigned long nlongs = BITS_TO_LONGS(bits);

	/* A 32-bit caller's mask is an array of 32-bit words: read no word
	 * beyond the ones the bits need. */
	if (in_compat_syscall()) {
		u32 __user *words = (u32 __user *)nmask;
		unsigned long nwords = (bits + 31) / 32;

		for (unsigned long i = 0; i < nwords; i++) {
			u32 w;

			if (get_user(w, words + i))
				return -EFAULT;
			if (i % 2 == 0)
				mask[i / 2] = w;
			else
				mask[i / 2] |= (unsigned long)w << 32;
		}
	} else if (copy_from_user(mask, nmask, nlongs * sizeof(unsigned long))) {
		return -EFAULT;
	}
	if (bits % BITS_PER_LONG)
		mask[nlongs - 1] &= (1UL << (bits % BITS_PER_LONG)) - 1;
	return 0;
}

static int copy_nodes_to_user(unsigned long __user *mask, unsigned long maxnode, const nodemask_t *nodes)
{
	unsigned long copy = ALIGN(maxnode - 1, in_compat_syscall() ? 32 : 64) / BITS_PER_BYTE;
	unsigned long nbytes = BITS_TO_LONGS(nr_node_ids) * sizeof(unsigned long);

	if (copy > nbytes) {
		if (copy > PAGE_SIZE)
			return -EINVAL;
		if (clear_user((char __user *)mask + nbytes, copy - nbytes))
			return -EFAULT;
		copy = nbytes;
	}
	return copy_to_user(mask, nodes->bits, copy) ? -EFAULT : 0;
}

/* The node of the page at addr, faulted in read-only. */
static int lookup_node(struct mm_struct *mm, unsigned long addr)
{
	struct page *p = nullptr;
	int ret;

	ret = get_user_pages_fast(addr & PAGE_MASK, 1, 0, &p);
	if (ret > 0) {
		ret = page_to_nid(p);
		put_page(p);
	}
	return ret;
}

/* The nodes a policy reports: none for local and default policies.
 * Caller holds the current task's alloc_lock. */
static void get_policy_nodemask(struct mempolicy *pol, nodemask_t *nodes)
{
	nodes_clear(*nodes);
	if (pol == &default_policy || pol->mode == MPOL_LOCAL)
		return;
	*nodes = pol->nodes;
}

static long do_get_mempolicy(int *policy, nodemask_t *nmask, unsigned long addr, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = nullptr;
	struct mempolicy *pol = current->mempolicy, *pol_refcount = nullptr;
	long err = 0;

	if (flags & ~(unsigned long)(MPOL_GET_NODE | MPOL_GET_ADDR | MPOL_GET_MEMS_ALLOWED))
		return -EINVAL;

	if (flags & MPOL_GET_MEMS_ALLOWED) {
		if (flags & (MPOL_GET_NODE | MPOL_GET_ADDR))
			return -EINVAL;
		*policy = 0;
		task_lock(current);
		*nmask = task_mems_allowed();
		task_unlock(current);
		return 0;
	}

	if (flags & MPOL_GET_ADDR) {
		pgoff_t ilx;

		if (!mm)
			return -EFAULT;
		mmap_read_lock(mm);
		vma = vma_lookup(mm, addr);
		if (!vma) {
			mmap_read_unlock(mm);
			return -EFAULT;
		}
		/* The region's own policy: no fall-back to the task's. */
		pol = __get_vma_policy(vma, addr, &ilx);
	} else if (addr) {
		return -EINVAL;
	}

	if (!pol)
		pol = &default_policy;

	if (flags & MPOL_GET_NODE) {
		if (flags & MPOL_GET_ADDR) {
			/* The fault below takes the lock itself. */
			pol_refcount = pol;
			vma = nullptr;
			mpol_get(pol);
			mmap_read_unlock(mm);
			err = lookup_node(mm, addr);
			if (err < 0)
				goto out;
			*policy = (int)err;
			err = 0;
		} else if (pol == current->mempolicy && pol->mode == MPOL_INTERLEAVE) {
			*policy = next_node_in(current->il_prev, pol->nodes);
		} else if (pol == current->mempolicy && pol->mode == MPOL_WEIGHTED_INTERLEAVE) {
			*policy = current->il_weight ? current->il_prev : next_node_in(current->il_prev, pol->nodes);
		} else {
			err = -EINVAL;
			goto out;
		}
	} else {
		*policy = pol == &default_policy ? (int)MPOL_DEFAULT : (int)pol->mode;
		/* The internal flags stay inside. */
		*policy |= pol->flags & MPOL_MODE_FLAGS;
	}

	if (mpol_store_user_nodemask(pol)) {
		*nmask = pol->w.user_nodemask;
	} else {
		task_lock(current);
		get_policy_nodemask(pol, nmask);
		task_unlock(current);
	}
out:
	mpol_cond_put(pol);
	if (vma)
		mmap_read_unlock(mm);
	if (pol_refcount)
		mpol_put(pol_refcount);
	return err;
}

/* ---- node choice ---- */

unsigned int get_il_weight(int node)
{
	unsigned int weight = 1;

	rcu_read_lock();
	u8 *table = rcu_dereference(iw_table);
	if (table && table[node])
		weight = table[node];
	rcu_read_unlock();
	return weight;
}

/* The policy of an allocation that names none: the task's, except in
 * interrupts and for requests bound to one node. */
static struct mempolicy *alloc_policy(gfp_t gfp)
{
	if (in_interrupt() || (gfp & __GFP_THISNODE))
		return &default_policy;
	return get_task_policy(current);
}

/* The n-th node of a mask, counting from 0 at the lowest. */
static unsigned int nth_node(const nodemask_t &mask, unsigned int n)
{
	int nid = first_node(mask);

	while (n--)
		nid = next_node(nid, mask);
	return nid;
}

extern "C" {

void mpol_relative_nodemask(nodemask_t *ret, const nodemask_t *orig, const nodemask_t *rel)
{
	nodemask_t tmp;

	bitmap_fold(tmp.bits, orig->bits, nodes_weight(*rel), MAX_NUMNODES);
	bitmap_onto(ret->bits, tmp.bits, rel->bits, MAX_NUMNODES);
}

struct mempolicy *mpol_new(unsigned short mode, unsigned short flags, nodemask_t *nodes)
{
	struct mempolicy *policy;

	if (mode == MPOL_DEFAULT) {
		if (nodes && !nodes_empty(*nodes))
			return (struct mempolicy *)ERR_PTR(-EINVAL);
		return nullptr;
	}
	VM_BUG_ON(!nodes);

	if (mode == MPOL_PREFERRED && nodes_empty(*nodes)) {
		/* An empty preferred set means the local node. */
		if (flags & (MPOL_FLAG_STATIC | MPOL_FLAG_RELATIVE))
			return (struct mempolicy *)ERR_PTR(-EINVAL);
		mode = MPOL_LOCAL;
	} else if (mode == MPOL_LOCAL) {
		if (!nodes_empty(*nodes) || (flags & (MPOL_FLAG_STATIC | MPOL_FLAG_RELATIVE)))
			return (struct mempolicy *)ERR_PTR(-EINVAL);
	} else if (nodes_empty(*nodes)) {
		return (struct mempolicy *)ERR_PTR(-EINVAL);
	}

	policy = (struct mempolicy *)kmem_cache_alloc(policy_cache, GFP_KERNEL);
	if (!policy)
		return (struct mempolicy *)ERR_PTR(-ENOMEM);
	atomic_set(&policy->refcnt, 1);
	policy->mode = mode;
	policy->flags = flags;
	nodes_clear(policy->nodes);
	policy->home_node = NUMA_NO_NODE;
	nodes_clear(policy->w.user_nodemask);
	return policy;
}

void __mpol_put(struct mempolicy *pol)
{
	if (!atomic_dec_and_test(&pol->refcnt))
		return;
	kmem_cache_free(policy_cache, pol);
}

void mpol_rebind_policy(struct mempolicy *pol, const nodemask_t *newmask)
{
	if (!pol || pol->mode == MPOL_LOCAL)
		return;
	if (!mpol_store_user_nodemask(pol) && nodes_equal(pol->w.cpuset_mems_allowed, *newmask))
		return;
	mpol_ops[pol->mode].rebind(pol, newmask);
}

/* Caller holds the task's alloc_lock. */
void mpol_rebind_task(struct task_struct *tsk, const nodemask_t *newmask)
{
	mpol_rebind_policy(tsk->mempolicy, newmask);
}

void mpol_rebind_mm(struct mm_struct *mm, nodemask_t *newmask)
{
	struct vm_area_struct *vma;
	VMA_ITERATOR(vmi, mm, 0);

	mmap_write_lock(mm);
	for_each_vma(vmi, vma) {
		vma_start_write(vma);
		mpol_rebind_policy(vma->vm_policy, newmask);
	}
	mmap_write_unlock(mm);
}

struct mempolicy *__mpol_dup(struct mempolicy *old)
{
	struct mempolicy *pol = (struct mempolicy *)kmem_cache_alloc(policy_cache, GFP_KERNEL);

	if (!pol)
		return (struct mempolicy *)ERR_PTR(-ENOMEM);
	if (old == current->mempolicy) {
		task_lock(current);
		*pol = *old;
		task_unlock(current);
	} else {
		*pol = *old;
	}
	atomic_set(&pol->refcnt, 1);
	return pol;
}

bool __mpol_equal(struct mempolicy *a, struct mempolicy *b)
{
	if (!a || !b)
		return false;
	if (a->mode != b->mode || a->flags != b->flags || a->home_node != b->home_node)
		return false;
	if (mpol_store_user_nodemask(a) && !nodes_equal(a->w.user_nodemask, b->w.user_nodemask))
		return false;
	switch (a->mode) {
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
	case MPOL_PREFERRED:
	case MPOL_PREFERRED_MANY:
	case MPOL_WEIGHTED_INTERLEAVE:
		return nodes_equal(a->nodes, b->nodes);
	case MPOL_LOCAL:
		return true;
	default:
		BUG();
	}
}

struct mempolicy *get_task_policy(struct task_struct *p)
{
	struct mempolicy *pol = p->mempolicy;
	int node;

	if (pol)
		return pol;
	node = numa_node_id();
	if (node != NUMA_NO_NODE) {
		pol = &preferred_node_policy[node];
		/* Unused entries keep mode 0. */
		if (pol->mode)
			return pol;
	}
	return &default_policy;
}

long do_set_mempolicy(unsigned short mode, unsigned short flags, nodemask_t *nodes)
{
	struct mempolicy *new_pol, *old;
	struct nodemask_scratch *scratch;
	long ret;

	scratch = (struct nodemask_scratch *)kmalloc(sizeof(*scratch), GFP_KERNEL | __GFP_NORETRY);
	if (!scratch)
		return -ENOMEM;
	new_pol = mpol_new(mode, flags, nodes);
	if (IS_ERR(new_pol)) {
		ret = PTR_ERR(new_pol);
		goto out;
	}

	task_lock(current);
	ret = mpol_set_nodemask(new_pol, nodes, scratch);
	if (ret) {
		task_unlock(current);
		mpol_put(new_pol);
		goto out;
	}
	old = current->mempolicy;
	current->mempolicy = new_pol;
	if (new_pol && (new_pol->mode == MPOL_INTERLEAVE || new_pol->mode == MPOL_WEIGHTED_INTERLEAVE)) {
		current->il_prev = MAX_NUMNODES - 1;
		current->il_weight = 0;
	}
	task_unlock(current);
	mpol_put(old);
	ret = 0;
out:
	kfree(scratch);
	return ret;
}

void numa_default_policy(void) { do_set_mempolicy(MPOL_DEFAULT, 0, nullptr); }

void mpol_put_task_policy(struct task_struct *task)
{
	struct mempolicy *pol;

	task_lock(task);
	pol = task->mempolicy;
	task->mempolicy = nullptr;
	task_unlock(task);
	mpol_put(pol);
}

int get_nodes(nodemask_t *nodes, const unsigned long __user *nmask, unsigned long maxnode)
{
	nodes_clear(*nodes);
	/* maxnode counts the bits plus one; 0 wraps and is refused below. */
	maxnode--;
	if (maxnode == 0 || !nmask)
		return 0;
	if (maxnode > PAGE_SIZE * BITS_PER_BYTE)
		return -EINVAL;

	/* Bits beyond the supported nodes may be given, but must be clear. */
	while (maxnode > MAX_NUMNODES) {
		unsigned long word = (maxnode - 1) / BITS_PER_LONG, first = word * BITS_PER_LONG, t;

		if (first < MAX_NUMNODES)
			first = MAX_NUMNODES;
		if (get_bitmap(&t, &nmask[word], maxnode - word * BITS_PER_LONG))
			return -EFAULT;
		/* Only the bits from first on are beyond the nodes. */
		t &= ~0UL << (first - word * BITS_PER_LONG);
		if (t)
			return -EINVAL;
		maxnode = first;
	}
	return get_bitmap(nodes->bits, nmask, maxnode);
}

} // extern "C"

/* The mode, its flags and the nodes of a call that sets a policy. */
static int get_mode_and_nodes(int *mode, unsigned short *mode_flags, nodemask_t *nodes,
			      const unsigned long __user *nmask, unsigned long maxnode)
{
	int err = sanitize_mpol_flags(mode, mode_flags);

	return err ? err : get_nodes(nodes, nmask, maxnode);
}

extern "C" {

long kernel_set_mempolicy(int mode, const unsigned long __user *nmask, unsigned long maxnode)
{
	unsigned short mode_flags;
	nodemask_t nodes;
	int err = get_mode_and_nodes(&mode, &mode_flags, &nodes, nmask, maxnode);

	return err ? err : do_set_mempolicy((unsigned short)mode, mode_flags, &nodes);
}

long kernel_get_mempolicy(int __user *policy, unsigned long __user *nmask, unsigned long maxnode,
			  unsigned long addr, unsigned long flags)
{
	int pval = 0;
	nodemask_t nodes;
	long err;

	if (nmask && maxnode < nr_node_ids)
		return -EINVAL;
	nodes_clear(nodes);
	err = do_get_mempolicy(&pval, &nodes, addr, flags);
	if (err)
		return err;
	if (policy && put_user(pval, policy))
		return -EFAULT;
	if (nmask)
		err = copy_nodes_to_user(nmask, maxnode, &nodes);
	return err;
}

long sys_set_mempolicy(int mode, const unsigned long __user *nmask, unsigned long maxnode)
{
	return kernel_set_mempolicy(mode, nmask, maxnode);
}

long sys_get_mempolicy(int __user *policy, unsigned long __user *nmask, unsigned long maxnode, unsigned long addr,
		       unsigned long flags)
{
	return kernel_get_mempolicy(policy, nmask, maxnode, addr, flags);
}

/* ---- shared-policy trees of shared-memory files ---- */

static struct kmem_cache *sn_cache;

struct sp_node *sp_lookup(struct shared_policy *sp, pgoff_t start, pgoff_t end)
{
	struct rb_node *n = sp->root.rb_node;

	while (n) {
		struct sp_node *p = rb_entry(n, struct sp_node, nd);

		if (start >= p->end)
			n = n->rb_right;
		else if (end <= p->start)
			n = n->rb_left;
		else
			break;
	}
	if (!n)
		return nullptr;
	/* Any overlapping node was found; the caller wants the lowest. */
	for (;;) {
		struct rb_node *prev = rb_prev(n);

		if (!prev || rb_entry(prev, struct sp_node, nd)->end <= start)
			break;
		n = prev;
	}
	return rb_entry(n, struct sp_node, nd);
}

/* Callers have removed every overlap with new_node's range first. */
void sp_insert(struct shared_policy *sp, struct sp_node *new_node)
{
	struct rb_node **p = &sp->root.rb_node, *parent = nullptr;

	while (*p) {
		struct sp_node *nd;

		parent = *p;
		nd = rb_entry(parent, struct sp_node, nd);
		if (new_node->start < nd->start)
			p = &(*p)->rb_left;
		else if (new_node->end > nd->end)
			p = &(*p)->rb_right;
		else
			BUG();
	}
	rb_link_node(&new_node->nd, parent, p);
	rb_insert_color(&new_node->nd, &sp->root);
}

struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, pgoff_t idx)
{
	struct mempolicy *pol = nullptr;
	struct sp_node *sn;

	if (!sp->root.rb_node)
		return nullptr;
	read_lock(&sp->lock);
	sn = sp_lookup(sp, idx, idx + 1);
	if (sn) {
		mpol_get(sn->policy);
		pol = sn->policy;
	}
	read_unlock(&sp->lock);
	return pol;
}

static void sp_free(struct sp_node *n)
{
	mpol_put(n->policy);
	kmem_cache_free(sn_cache, n);
}

static void sp_node_init(struct sp_node *node, pgoff_t start, pgoff_t end, struct mempolicy *pol)
{
	node->start = start;
	node->end = end;
	node->policy = pol;
}

struct sp_node *sp_alloc(pgoff_t start, pgoff_t end, struct mempolicy *pol)
{
	struct sp_node *n = (struct sp_node *)kmem_cache_alloc(sn_cache, GFP_KERNEL);
	struct mempolicy *newpol;

	if (!n)
		return nullptr;
	newpol = mpol_dup(pol);
	if (IS_ERR(newpol)) {
		kmem_cache_free(sn_cache, n);
		return nullptr;
	}
	newpol->flags |= MPOL_FLAG_SHARED;
	sp_node_init(n, start, end, newpol);
	return n;
}

static void sp_delete(struct shared_policy *sp, struct sp_node *n)
{
	rb_erase(&n->nd, &sp->root);
	sp_free(n);
}

/* Replaces whatever covers [start, end) with new_node (none: the default
 * policy). Splitting a node that covers more than the range on both sides
 * needs a spare node and record, which are allocated with the lock
 * dropped, after which the replacement starts over. */
static int shared_policy_replace(struct shared_policy *sp, pgoff_t start, pgoff_t end, struct sp_node *new_node)
{
	struct sp_node *n, *new2 = nullptr;
	struct mempolicy *spare_pol = nullptr;
	int ret = 0;

restart:
	write_lock(&sp->lock);
	n = sp_lookup(sp, start, end);
	while (n && n->start < end) {
		struct rb_node *next = rb_next(&n->nd);

		if (n->start >= start) {
			if (n->end <= end) {
				sp_delete(sp, n);
			} else {
				n->start = end;
			}
		} else {
			if (n->end > end) {
				if (!new2) {
					write_unlock(&sp->lock);
					ret = -ENOMEM;
					new2 = (struct sp_node *)kmem_cache_alloc(sn_cache, GFP_KERNEL);
					if (!new2)
						goto err_out;
					spare_pol = (struct mempolicy *)kmem_cache_alloc(policy_cache, GFP_KERNEL);
					if (!spare_pol)
						goto err_out;
					ret = 0;
					goto restart;
				}
				*spare_pol = *n->policy;
				atomic_set(&spare_pol->refcnt, 1);
				sp_node_init(new2, end, n->end, spare_pol);
				n->end = start;
				sp_insert(sp, new2);
				new2 = nullptr;
				spare_pol = nullptr;
				break;
			}
			n->end = start;
		}
		if (!next)
			break;
		n = rb_entry(next, struct sp_node, nd);
	}
	if (new_node)
		sp_insert(sp, new_node);
	write_unlock(&sp->lock);

err_out:
	if (spare_pol)
		kmem_cache_free(policy_cache, spare_pol);
	if (new2)
		kmem_cache_free(sn_cache, new2);
	if (ret && new_node)
		sp_free(new_node);
	return ret;
}

void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol)
{
	sp->root = RB_ROOT;
	rwlock_init(&sp->lock);

	if (mpol) {
		struct nodemask_scratch *scratch;
		struct mempolicy *npol;
		struct sp_node *sn;
		int ret;

		scratch = (struct nodemask_scratch *)kmalloc(sizeof(*scratch), GFP_KERNEL);
		if (!scratch)
			goto put_mpol;
		npol = mpol_new(mpol->mode, mpol->flags, &mpol->w.user_nodemask);
		if (IS_ERR(npol))
			goto free_scratch;
		task_lock(current);
		ret = mpol_set_nodemask(npol, &mpol->w.user_nodemask, scratch);
		task_unlock(current);
		if (!ret) {
			/* The whole file, [0, all-ones). */
			sn = sp_alloc(0, ~0UL, npol);
			if (sn)
				sp_insert(sp, sn);
		}
		mpol_put(npol);
free_scratch:
		kfree(scratch);
put_mpol:
		mpol_put(mpol);
	}
}

int mpol_set_shared_policy(struct shared_policy *sp, struct vm_area_struct *vma, struct mempolicy *pol)
{
	struct sp_node *new_node = nullptr;
	unsigned long sz = vma_pages(vma);

	if (pol) {
		new_node = sp_alloc(vma->vm_pgoff, vma->vm_pgoff + sz, pol);
		if (!new_node)
			return -ENOMEM;
	}
	return shared_policy_replace(sp, vma->vm_pgoff, vma->vm_pgoff + sz, new_node);
}

void mpol_free_shared_policy(struct shared_policy *sp)
{
	struct rb_node *next;

	if (!sp->root.rb_node)
		return;
	write_lock(&sp->lock);
	next = rb_first(&sp->root);
	while (next) {
		struct sp_node *n = rb_entry(next, struct sp_node, nd);

		next = rb_next(&n->nd);
		sp_delete(sp, n);
	}
	write_unlock(&sp->lock);
}

/* The nodes start-up spreads its memory over: those with at least 16 MiB,
 * else the one with the most (the lowest of equals). */
static nodemask_t boot_interleave_nodes(void)
{
	unsigned long most = 0;
	int nid, best = NUMA_NO_NODE;
	nodemask_t nodes;

	nodes_clear(nodes);
	for_each_node_state(nid, N_MEMORY) {
		unsigned long present = NODE_DATA(nid)->node_present_pages;

		if ((present << PAGE_SHIFT) >= (16UL << 20))
			node_set(nid, nodes);
		if (best == NUMA_NO_NODE || present > most) {
			best = nid;
			most = present;
		}
	}
	if (nodes_empty(nodes) && best != NUMA_NO_NODE)
		node_set(best, nodes);
	return nodes;
}

/* Boot set-up: the policy caches, the per-node defaults, and the boot
 * task interleaving its allocations (start-up returns the boot task and
 * init to the default policy before anything else runs). */
void numa_policy_init(void)
{
	nodemask_t interleave;
	int nid;

	policy_cache = kmem_cache_create("numa_policy", sizeof(struct mempolicy), 0, SLAB_PANIC, nullptr);
	sn_cache = kmem_cache_create("shared_policy_node", sizeof(struct sp_node), 0, SLAB_PANIC, nullptr);

	for_each_node(nid) {
		struct mempolicy *pol = &preferred_node_policy[nid];

		atomic_set(&pol->refcnt, 1);
		pol->mode = MPOL_PREFERRED;
		pol->flags = MPOL_FLAG_MIGRATE_ON_FAULT | MPOL_FLAG_REF_NODE;
		nodes_clear(pol->nodes);
		node_set(nid, pol->nodes);
		pol->home_node = NUMA_NO_NODE;
	}

	interleave = boot_interleave_nodes();
	if (do_set_mempolicy(MPOL_INTERLEAVE, 0, &interleave))
		pr_err("mempolicy: %s: interleaving failed\n", __func__);

	check_numabalancing_enable();
}

/* ---- node choice ---- */

bool apply_policy_zone(struct mempolicy *policy, enum zone_type zone)
{
	enum zone_type dynamic_policy_zone = policy_zone;

	/* Nodes with movable memory only restrict the movable zone. */
	if (!bitmap_intersects(policy->nodes.bits, node_states[N_HIGH_MEMORY].bits, MAX_NUMNODES))
		dynamic_policy_zone = ZONE_MOVABLE;
	return zone >= dynamic_policy_zone;
}

unsigned int read_once_policy_nodemask(struct mempolicy *pol, nodemask_t *mask)
{
	/* A rebind may change the mask meanwhile: each word once. */
	for (unsigned int i = 0; i < BITS_TO_LONGS(MAX_NUMNODES); i++)
		mask->bits[i] = READ_ONCE(pol->nodes.bits[i]);
	return nodes_weight(*mask);
}

unsigned int interleave_nodes(struct mempolicy *policy)
{
	struct task_struct *me = current;
	unsigned int nid = next_node_in(me->il_prev, policy->nodes);

	if (nid < MAX_NUMNODES)
		me->il_prev = (short)nid;
	return nid;
}

unsigned int weighted_interleave_nodes(struct mempolicy *policy)
{
	struct task_struct *me = current;
	unsigned int node = me->il_prev;

	if (!me->il_weight || !node_isset(node, policy->nodes)) {
		node = next_node_in(node, policy->nodes);
		if (node == MAX_NUMNODES)
			return node;
		me->il_prev = (short)node;
		me->il_weight = (u8)get_il_weight(node);
	}
	me->il_weight--;
	return node;
}

unsigned int interleave_nid(struct mempolicy *pol, pgoff_t ilx)
{
	nodemask_t nodemask;
	unsigned int nnodes = read_once_policy_nodemask(pol, &nodemask);

	if (!nnodes)
		return numa_node_id();
	return nth_node(nodemask, (unsigned int)(ilx % nnodes));
}

unsigned int weighted_interleave_nid(struct mempolicy *pol, pgoff_t ilx)
{
	nodemask_t nodemask;
	unsigned int target, weight_total = 0;
	int nid;

	if (!read_once_policy_nodemask(pol, &nodemask))
		return numa_node_id();
	for_each_node_mask(nid, nodemask)
		weight_total += get_il_weight(nid);

	target = (unsigned int)(ilx % weight_total);
	nid = first_node(nodemask);
	while (target) {
		unsigned int weight = get_il_weight(nid);

		if (target < weight)
			break;
		target -= weight;
		nid = next_node_in(nid, nodemask);
	}
	return nid;
}

nodemask_t *policy_nodemask(gfp_t gfp, struct mempolicy *pol, pgoff_t ilx, int *nid)
{
	nodemask_t *nodemask = nullptr;

	switch (pol->mode) {
	case MPOL_PREFERRED:
		*nid = first_node(pol->nodes);
		break;
	case MPOL_PREFERRED_MANY:
		nodemask = &pol->nodes;
		if (pol->home_node != NUMA_NO_NODE)
			*nid = pol->home_node;
		break;
	case MPOL_BIND:
		/* Without control groups every mask is acceptable. */
		if (apply_policy_zone(pol, gfp_zone(gfp)))
			nodemask = &pol->nodes;
		if (pol->home_node != NUMA_NO_NODE)
			*nid = pol->home_node;
		WARN_ON_ONCE(gfp & __GFP_THISNODE);
		break;
	case MPOL_INTERLEAVE:
		*nid = ilx == NO_INTERLEAVE_INDEX ? interleave_nodes(pol) : interleave_nid(pol, ilx);
		break;
	case MPOL_WEIGHTED_INTERLEAVE:
		*nid = ilx == NO_INTERLEAVE_INDEX ? weighted_interleave_nodes(pol) : weighted_interleave_nid(pol, ilx);
		break;
	}
	return nodemask;
}

struct page *alloc_pages_mpol_noprof(gfp_t gfp, unsigned int order, struct mempolicy *pol, pgoff_t ilx, int nid)
{
	nodemask_t *nodemask = policy_nodemask(gfp, pol, ilx, &nid);
	struct page *page;

	if (pol->mode == MPOL_PREFERRED_MANY) {
		/* The preferred nodes first, quietly and without reclaim. */
		gfp_t preferred_gfp = (gfp | __GFP_NOWARN) & ~(__GFP_DIRECT_RECLAIM | __GFP_NOFAIL);

		page = __alloc_pages_noprof(preferred_gfp, order, nid, nodemask);
		if (!page)
			page = __alloc_pages_noprof(gfp, order, nid, nullptr);
		return page;
	}

	if (order == PMD_SHIFT - PAGE_SHIFT && ilx != NO_INTERLEAVE_INDEX && pol->mode != MPOL_INTERLEAVE &&
	    pol->mode != MPOL_WEIGHTED_INTERLEAVE && (!nodemask || node_isset(nid, *nodemask))) {
		/* A huge page is worth more local than remote: try the node
		 * alone first. */
		page = __alloc_pages_node_noprof(nid, gfp | __GFP_THISNODE | __GFP_NORETRY, order);
		if (page || !(gfp & __GFP_DIRECT_RECLAIM))
			return page;
	}

	page = __alloc_pages_noprof(gfp, order, nid, nodemask);
	if (pol->mode == MPOL_INTERLEAVE && page && page_to_nid(page) == nid &&
	    static_branch_likely(&vm_numa_stat_key)) {
		preempt_disable();
		this_cpu_ptr(page_zone(page)->per_cpu_zonestats)->vm_numa_event[NUMA_INTERLEAVE_HIT]++;
		preempt_enable();
	}
	return page;
}

struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	return alloc_pages_mpol_noprof(gfp, order, alloc_policy(gfp), NO_INTERLEAVE_INDEX, numa_node_id());
}

struct folio *folio_alloc_mpol_noprof(gfp_t gfp, unsigned int order, struct mempolicy *pol, pgoff_t ilx,
				      int nid)
{
	struct page *page = alloc_pages_mpol_noprof(gfp | __GFP_COMP, order, pol, ilx, nid);
	struct folio *folio = (struct folio *)page;

	if (folio && order > 1)
		folio_set_large_rmappable(folio);
	return folio;
}

struct folio *folio_alloc_noprof(gfp_t gfp, unsigned int order)
{
	return folio_alloc_mpol_noprof(gfp, order, alloc_policy(gfp), NO_INTERLEAVE_INDEX, numa_node_id());
}

struct folio *vma_alloc_folio_noprof(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr)
{
	struct mempolicy *pol;
	struct folio *folio;
	pgoff_t ilx;

	if (vma->vm_flags & VM_DROPPABLE)
		gfp |= __GFP_NOWARN;
	pol = get_vma_policy(vma, addr, order, &ilx);
	folio = folio_alloc_mpol_noprof(gfp, order, pol, ilx, numa_node_id());
	mpol_cond_put(pol);
	return folio;
}

unsigned long alloc_pages_bulk_array_weighted_interleave(gfp_t gfp, struct mempolicy *pol,
							 unsigned long nr_pages, struct page **page_array)
{
	struct task_struct *me = current;
	unsigned long total_allocated = 0, rem_pages = nr_pages, weight_total = 0;
	unsigned int weight, resume_weight, nnodes, i;
	int node, resume_node, prev_node;
	nodemask_t nodes;
	u8 *weights;

	if (!nr_pages)
		return 0;
	nnodes = read_once_policy_nodemask(pol, &nodes);
	if (!nnodes)
		return 0;

	/* Finish the node the last call stopped in. */
	node = me->il_prev;
	weight = me->il_weight;
	if (weight && node_isset(node, nodes)) {
		unsigned long node_pages = min_t(unsigned long, rem_pages, weight);

		total_allocated = alloc_pages_bulk_noprof(gfp, node, nullptr, (int)node_pages, nullptr, page_array);
		page_array += total_allocated;
		if (rem_pages <= weight) {
			me->il_weight -= (u8)rem_pages;
			return total_allocated;
		}
		rem_pages -= weight;
	}
	me->il_weight = 0;
	prev_node = node;

	weights = (u8 *)kzalloc(nr_node_ids, GFP_KERNEL);
	if (!weights)
		return total_allocated;
	rcu_read_lock();
	u8 *table = rcu_dereference(iw_table);
	if (table)
		memcpy(weights, table, nr_node_ids);
	rcu_read_unlock();
	for_each_node_mask(node, nodes) {
		if (!weights[node])
			weights[node] = 1;
		weight_total += weights[node];
	}

	unsigned long rounds = rem_pages / weight_total, delta = rem_pages % weight_total;

	resume_node = next_node_in(prev_node, nodes);
	resume_weight = weights[resume_node];
	for (i = 0; i < nnodes; i++) {
		unsigned long node_pages;

		node = next_node_in(prev_node, nodes);
		weight = weights[node];
		node_pages = weight * rounds;
		if (delta > weight) {
			node_pages += weight;
			delta -= weight;
		} else if (delta) {
			/* The next call resumes here with the rest of its
			 * weight. */
			node_pages += delta;
			resume_node = node;
			resume_weight = weight - (unsigned int)delta;
			delta = 0;
		}
		if (!node_pages)
			break;
		unsigned long got = alloc_pages_bulk_noprof(gfp, node, nullptr, (int)node_pages, nullptr, page_array);
		page_array += got;
		total_allocated += got;
		if (total_allocated == nr_pages)
			break;
		prev_node = node;
	}
	me->il_prev = (short)resume_node;
	me->il_weight = (u8)resume_weight;
	kfree(weights);
	return total_allocated;
}

unsigned long alloc_pages_bulk_array_mempolicy_noprof(gfp_t gfp, unsigned long nr_pages,
						      struct page **page_array)
{
	struct mempolicy *pol = alloc_policy(gfp);
	nodemask_t *nodemask;
	int nid;


	if (pol->mode == MPOL_INTERLEAVE) {
		unsigned long total = 0;
		int nodes = (int)nodes_weight(pol->nodes);
		unsigned long per_node = nr_pages / nodes, extra = nr_pages % nodes;

		for (int i = 0; i < nodes; i++) {
			unsigned long want = per_node + (i < (int)extra ? 1 : 0);
			unsigned long got = alloc_pages_bulk_noprof(gfp, (int)interleave_nodes(pol), nullptr, (int)want,
								    nullptr, page_array);

			page_array += got;
			total += got;
		}
		return total;
	}
	if (pol->mode == MPOL_WEIGHTED_INTERLEAVE)
		return alloc_pages_bulk_array_weighted_interleave(gfp, pol, nr_pages, page_array);
	if (pol->mode == MPOL_PREFERRED_MANY) {
		gfp_t preferred_gfp = (gfp | __GFP_NOWARN) & ~(__GFP_DIRECT_RECLAIM | __GFP_NOFAIL);
		unsigned long got = alloc_pages_bulk_noprof(preferred_gfp, numa_node_id(), &pol->nodes, (int)nr_pages,
							    nullptr, page_array);

		if (got < nr_pages)
			got += alloc_pages_bulk_noprof(gfp, numa_node_id(), nullptr, (int)(nr_pages - got), nullptr,
						       page_array + got);
		return got;
	}
	nid = numa_node_id();
	nodemask = policy_nodemask(gfp, pol, NO_INTERLEAVE_INDEX, &nid);
	return alloc_pages_bulk_noprof(gfp, nid, nodemask, (int)nr_pages, nullptr, page_array);
}

bool init_nodemask_of_mempolicy(nodemask_t *mask)
{
	struct mempolicy *mempolicy;

	if (!mask || !current->mempolicy)
		return false;
	task_lock(current);
	mempolicy = current->mempolicy;
	if (mempolicy->mode == MPOL_LOCAL) {
		nodes_clear(*mask);
		node_set(numa_node_id(), *mask);
	} else {
		*mask = mempolicy->nodes;
	}
	task_unlock(current);
	return true;
}

int mempolicy_slab_node(void)
{
	struct mempolicy *policy;
	int node = numa_mem_id();

	if (!in_task())
		return node;
	policy = current->mempolicy;
	if (!policy)
		return node;

	switch (policy->mode) {
	case MPOL_PREFERRED:
		return first_node(policy->nodes);
	case MPOL_INTERLEAVE:
		return (int)interleave_nodes(policy);
	case MPOL_WEIGHTED_INTERLEAVE:
		return (int)weighted_interleave_nodes(policy);
	case MPOL_BIND:
	case MPOL_PREFERRED_MANY: {
		/* The first zone of the local fall-back list that the policy
		 * allows. */
		struct zonelist *zonelist = &NODE_DATA(node)->node_zonelists[ZONELIST_FALLBACK];
		struct zoneref *z = first_zones_zonelist(zonelist, gfp_zone(GFP_KERNEL), &policy->nodes);

		return z->zone ? zone_to_nid(z->zone) : node;
	}
	case MPOL_LOCAL:
		return node;
	default:
		BUG();
	}
}

bool mempolicy_in_oom_domain(struct task_struct *tsk, const nodemask_t *mask)
{
	struct mempolicy *mempolicy;
	bool ret = true;

	if (!mask)
		return ret;
	task_lock(tsk);
	mempolicy = tsk->mempolicy;
	if (mempolicy && mempolicy->mode == MPOL_BIND)
		ret = bitmap_intersects(mempolicy->nodes.bits, mask->bits, MAX_NUMNODES);
	task_unlock(tsk);
	return ret;
}

int numa_nearest_node(int node, unsigned int state)
{
	int min_dist = INT_MAX, dist, n, min_node;

	if (state >= NR_NODE_STATES)
		return -EINVAL;
	if (node == NUMA_NO_NODE || node_state(node, (enum node_states)state))
		return node;
	min_node = node;
	for_each_node_state(n, (enum node_states)state) {
		dist = node_distance(node, n);
		if (dist < min_dist) {
			min_dist = dist;
			min_node = n;
		}
	}
	return min_dist == INT_MAX ? NUMA_NO_NODE : min_node;
}

/* ---- region policies ---- */

struct mempolicy *__get_vma_policy(struct vm_area_struct *vma, unsigned long addr, pgoff_t *ilx)
{
	*ilx = 0;
	return vma->vm_ops && vma->vm_ops->get_policy ? vma->vm_ops->get_policy(vma, addr, ilx) : vma->vm_policy;
}

struct mempolicy *get_vma_policy(struct vm_area_struct *vma, unsigned long addr, int order, pgoff_t *ilx)
{
	struct mempolicy *pol = __get_vma_policy(vma, addr, ilx);

	if (!pol)
		pol = get_task_policy(current);
	if (pol->mode == MPOL_INTERLEAVE || pol->mode == MPOL_WEIGHTED_INTERLEAVE) {
		*ilx += vma->vm_pgoff >> order;
		*ilx += (addr - vma->vm_start) >> (PAGE_SHIFT + order);
	}
	return pol;
}

bool vma_policy_mof(struct vm_area_struct *vma)
{
	struct mempolicy *pol;
	pgoff_t ilx;
	bool ret;

	pol = __get_vma_policy(vma, vma->vm_start, &ilx);
	if (!pol)
		pol = get_task_policy(current);
	ret = pol->flags & MPOL_FLAG_MIGRATE_ON_FAULT;
	mpol_cond_put(pol);
	return ret;
}

int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst)
{
	struct mempolicy *pol = mpol_dup(src->vm_policy);

	if (IS_ERR(pol))
		return PTR_ERR(pol);
	dst->vm_policy = pol;
	return 0;
}

bool vma_migratable(struct vm_area_struct *vma)
{
	if (vma->vm_flags & (VM_IO | VM_PFNMAP))
		return false;
	/* Until DAX and hugetlb pages: their refusals (DAX files, hugetlb
	 * sizes that cannot move) are not made, and no region of those kinds
	 * can be made. */
	return true;
}

/* The order of a huge-page region's pages. Until hugetlb pages: every
 * region would take the default 2 MiB. */
static int huge_page_order_of(struct vm_area_struct *vma) { return PMD_SHIFT - PAGE_SHIFT; }

int huge_node(struct vm_area_struct *vma, unsigned long addr, gfp_t gfp_flags, struct mempolicy **mpol,
	      nodemask_t **nodemask)
{
	int nid = numa_node_id();
	pgoff_t ilx;

	*mpol = get_vma_policy(vma, addr, huge_page_order_of(vma), &ilx);
	*nodemask = policy_nodemask(gfp_flags, *mpol, ilx, &nid);
	return nid;
}

/* Whether the scheduler's NUMA balancing wants the folio moved to this
 * CPU's node. Until the scheduler's NUMA placement: it never objects. */
static bool numa_balancing_agrees(struct task_struct *p, struct folio *folio, int src_nid, int dst_cpu)
{
	return true;
}

int mpol_misplaced(struct folio *folio, struct vm_fault *vmf, unsigned long addr)
{
	const int curnid = folio_nid(folio), thiscpu = raw_smp_processor_id(), thisnid = numa_node_id();
	int polnid = NUMA_NO_NODE, ret = NUMA_NO_NODE;
	struct mempolicy *pol;
	struct zoneref *z;
	pgoff_t ilx;

	pol = get_vma_policy(vmf->vma, addr, (int)folio_order(folio), &ilx);
	if (!(pol->flags & MPOL_FLAG_MIGRATE_ON_FAULT))
		goto out;
	switch (pol->mode) {
	case MPOL_INTERLEAVE:
		polnid = (int)interleave_nid(pol, ilx);
		break;
	case MPOL_WEIGHTED_INTERLEAVE:
		polnid = (int)weighted_interleave_nid(pol, ilx);
		break;
	case MPOL_PREFERRED:
		if (node_isset(curnid, pol->nodes))
			goto out;
		polnid = first_node(pol->nodes);
		break;
	case MPOL_LOCAL:
		polnid = thisnid;
		break;
	case MPOL_BIND:
	case MPOL_PREFERRED_MANY:
		/* Following the faulting CPU: only onto a node the policy
		 * allows. */
		if (pol->flags & MPOL_FLAG_REF_NODE) {
			if (node_isset(thisnid, pol->nodes))
				break;
			goto out;
		}
		if (node_isset(curnid, pol->nodes))
			goto out;
		/* Else the nearest allowed node, as this node's fall-back
		 * list orders them. */
		z = first_zones_zonelist(node_zonelist(thisnid, GFP_HIGHUSER), gfp_zone(GFP_KERNEL), &pol->nodes);
		if (!z->zone)
			goto out;
		polnid = zone_to_nid(z->zone);
		break;
	default:
		BUG();
	}
	if (pol->flags & MPOL_FLAG_REF_NODE) {
		polnid = thisnid;
		if (!numa_balancing_agrees(current, folio, curnid, thiscpu))
			goto out;
	}
	if (curnid != polnid)
		ret = polnid;
out:
	mpol_cond_put(pol);
	return ret;
}

/* Gives vma its own copy of pol. Caller holds mmap_lock for writing and
 * has write-locked the region. */
static int vma_replace_policy(struct vm_area_struct *vma, struct mempolicy *pol)
{
	struct mempolicy *new_pol = mpol_dup(pol), *old;
	int err;

	if (IS_ERR(new_pol))
		return PTR_ERR(new_pol);
	if (vma->vm_ops && vma->vm_ops->set_policy) {
		err = vma->vm_ops->set_policy(vma, new_pol);
		if (err) {
			mpol_put(new_pol);
			return err;
		}
	}
	old = vma->vm_policy;
	vma->vm_policy = new_pol;
	mpol_put(old);
	return 0;
}

/* Applies pol to the part of vma inside [start, end), merging with or
 * splitting from its neighbours; *prev follows the regions done. */
static int mbind_range(struct vma_iterator *vmi, struct vm_area_struct *vma, struct vm_area_struct **prev,
		       unsigned long start, unsigned long end, struct mempolicy *pol)
{
	unsigned long vmstart = vma->vm_start, vmend = min(end, vma->vm_end);

	if (start > vmstart) {
		*prev = vma;
		vmstart = start;
	}
	if (mpol_equal(vma->vm_policy, pol)) {
		*prev = vma;
		return 0;
	}
	vma = vma_modify_policy(vmi, *prev, vma, vmstart, vmend, pol);
	if (IS_ERR(vma))
		return PTR_ERR(vma);
	*prev = vma;
	return vma_replace_policy(vma, pol);
}

/* ---- mbind: range policies and the pages that break them ---- */

#define MPOL_MBIND_VALID (MPOL_MBIND_STRICT | MPOL_MBIND_MOVE | MPOL_MBIND_MOVE_ALL)

/* The state of one queue_pages_range walk. */
struct queue_pages {
	struct list_head *pagelist;
	unsigned long flags;
	nodemask_t *nmask;
	unsigned long start;
	unsigned long end;
	struct vm_area_struct *first;
	struct folio *large; /* the last large folio met, counted once */
	long nr_failed;
};

/* Only the strict flag of the three: a page that stays is an error and
 * the walk can stop at the first. */
static bool strictly_unmovable(unsigned long flags)
{
	return (flags & MPOL_MBIND_VALID) == MPOL_MBIND_STRICT;
}

/* Whether the folio is one the walk looks for: on the nodes, or off them
 * when inverted. */
static bool queue_folio_required(struct folio *folio, struct queue_pages *qp)
{
	int nid = folio_nid(folio);

	return node_isset(nid, *qp->nmask) == !(qp->flags & MPOL_MBIND_INVERT);
}

extern "C" {

bool migrate_folio_add(struct folio *folio, struct list_head *foliolist, unsigned long flags)
{
	/* A shared folio moves only when all are asked for; leaving it is
	 * not a failure. */
	if (!(flags & MPOL_MBIND_MOVE_ALL) && folio_likely_mapped_shared(folio))
		return true;
	if (!folio_isolate_lru(folio))
		return false;
	list_add_tail(&folio->lru, foliolist);
	node_stat_mod_folio(folio, (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(folio)),
			    folio_nr_pages(folio));
	return true;
}

} // extern "C"

/* One counted failure; the strict walk stops at it. */
static bool queue_failed(struct queue_pages *qp)
{
	qp->nr_failed++;
	return strictly_unmovable(qp->flags);
}

static int queue_folios_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	struct queue_pages *qp = (struct queue_pages *)walk->private_;
	const bool move = qp->flags & (MPOL_MBIND_MOVE | MPOL_MBIND_MOVE_ALL);
	pmd_t pmdval = pmdp_get(pmd);
	pte_t *start_pte, *pte;
	spinlock_t *ptl;

	/* Until transparent huge pages: no user region maps a huge PMD, so
	 * only a migration entry can stand there. */
	if (!pmd_none(pmdval) && !pmd_present(pmdval)) {
		if (is_pmd_migration_entry(pmdval))
			qp->nr_failed++;
		return 0;
	}
	if (pmd_leaf(pmdval))
		return 0;

	start_pte = pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!pte) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = ptep_get(pte);
		struct folio *folio;

		if (pte_none(ptent))
			continue;
		if (!pte_present(ptent)) {
			if (is_migration_entry(pte_to_swp_entry(ptent)) && queue_failed(qp))
				break;
			continue;
		}
		folio = vm_normal_folio(vma, addr, ptent);
		if (!folio || folio_is_zone_device(folio) || PageReserved(&folio->page))
			continue;
		if (!queue_folio_required(folio, qp))
			continue;
		if (folio_test_large(folio)) {
			if (folio == qp->large)
				continue;
			qp->large = folio;
		}
		if (move && vma_migratable(vma) && migrate_folio_add(folio, qp->pagelist, qp->flags))
			continue;
		if (queue_failed(qp))
			break;
	}
	pte_unmap_unlock(start_pte, ptl);
	cond_resched();
	if (qp->nr_failed && strictly_unmovable(qp->flags))
		return -EIO;
	return 0;
}

/* Until hugetlb pools: no region maps hugetlb pages, so there is nothing
 * to queue here. */
static int queue_folios_hugetlb(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
				struct mm_walk *walk)
{
	return 0;
}

static int queue_pages_test_walk(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *next, *vma = walk->vma;
	struct queue_pages *qp = (struct queue_pages *)walk->private_;
	unsigned long flags = qp->flags;

	if (!qp->first) {
		qp->first = vma;
		if (!(flags & MPOL_MBIND_DISCONTIG_OK) && qp->start < vma->vm_start)
			return -EFAULT;
	}
	next = find_vma(vma->vm_mm, vma->vm_end);
	if (!(flags & MPOL_MBIND_DISCONTIG_OK) && vma->vm_end < qp->end && (!next || vma->vm_end < next->vm_start))
		return -EFAULT;
	if (!vma_migratable(vma) && !(flags & MPOL_MBIND_STRICT))
		return 1;
	/* Without a flag to check or move, the policy alone changes. */
	if (flags & MPOL_MBIND_VALID)
		return 0;
	return 1;
}

static const struct mm_walk_ops queue_pages_walk_ops = {
	.pmd_entry = queue_folios_pte_range,
	.hugetlb_entry = queue_folios_hugetlb,
	.test_walk = queue_pages_test_walk,
	.walk_lock = PGWALK_RDLOCK,
};

static const struct mm_walk_ops queue_pages_lock_vma_walk_ops = {
	.pmd_entry = queue_folios_pte_range,
	.hugetlb_entry = queue_folios_hugetlb,
	.test_walk = queue_pages_test_walk,
	.walk_lock = PGWALK_WRLOCK,
};

extern "C" {

long queue_pages_range(struct mm_struct *mm, unsigned long start, unsigned long end, nodemask_t *nodes,
		       unsigned long flags, struct list_head *pagelist)
{
	struct queue_pages qp = {
		.pagelist = pagelist,
		.flags = flags,
		.nmask = nodes,
		.start = start,
		.end = end,
		.first = nullptr,
		.large = nullptr,
		.nr_failed = 0,
	};
	const struct mm_walk_ops *ops =
		(flags & MPOL_MBIND_WRLOCK) ? &queue_pages_lock_vma_walk_ops : &queue_pages_walk_ops;
	int err = walk_page_range(mm, start, end, ops, &qp);

	if (!qp.first)
		err = -EFAULT;
	return err ? err : qp.nr_failed;
}

struct folio *alloc_migration_target_by_mpol(struct folio *src, unsigned long private_)
{
	struct migration_mpol *mmpol = (struct migration_mpol *)private_;
	struct mempolicy *pol = mmpol->pol;
	pgoff_t ilx = mmpol->ilx;
	unsigned int order = 0;
	struct page *page;
	gfp_t gfp;

	ilx += src->index >> folio_order(src);
	/* Until hugetlb pools: there is no pool to take a huge page from. */
	if (folio_test_hugetlb(src))
		return nullptr;
	if (folio_test_large(src)) {
		gfp = GFP_TRANSHUGE;
		order = folio_order(src);
	} else {
		gfp = GFP_HIGHUSER_MOVABLE | __GFP_RETRY_MAYFAIL | __GFP_COMP;
	}
	page = alloc_pages_mpol_noprof(gfp, order, pol, ilx, numa_node_id());
	if (!page)
		return nullptr;
	if (order)
		folio_set_large_rmappable(page_folio(page));
	return page_folio(page);
}

long do_mbind(unsigned long start, unsigned long len, unsigned short mode, unsigned short mode_flags,
	      nodemask_t *nmask, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct nodemask_scratch *scratch;
	struct mempolicy *new_pol;
	unsigned long end;
	long nr_failed;
	long err;
	LIST_HEAD(pagelist);

	if (flags & ~(unsigned long)MPOL_MBIND_VALID)
		return -EINVAL;
	if ((flags & MPOL_MBIND_MOVE_ALL) && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (mode == MPOL_DEFAULT)
		flags &= ~(unsigned long)MPOL_MBIND_STRICT;
	len = PAGE_ALIGN(len);
	end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	new_pol = mpol_new(mode, mode_flags, nmask);
	if (IS_ERR(new_pol))
		return PTR_ERR(new_pol);
	if (!new_pol)
		flags |= MPOL_MBIND_DISCONTIG_OK;
	if (flags & (MPOL_MBIND_MOVE | MPOL_MBIND_MOVE_ALL))
		lru_cache_disable();

	scratch = (struct nodemask_scratch *)kmalloc(sizeof(*scratch), GFP_KERNEL | __GFP_NORETRY);
	if (!scratch) {
		err = -ENOMEM;
		goto out_lru;
	}
	mmap_write_lock(mm);
	task_lock(current);
	err = mpol_set_nodemask(new_pol, nmask, scratch);
	task_unlock(current);
	kfree(scratch);
	if (err) {
		mmap_write_unlock(mm);
		goto out_lru;
	}

	/* The walk finds the folios that break the new policy (those off its
	 * nodes) before the policy is set. */
	nr_failed = queue_pages_range(mm, start, end, nmask, flags | MPOL_MBIND_INVERT | MPOL_MBIND_WRLOCK,
				      &pagelist);
	if (nr_failed < 0) {
		err = nr_failed;
		nr_failed = 0;
	} else {
		VMA_ITERATOR(vmi, mm, start);

		prev = vma_prev(&vmi);
		for_each_vma_range(vmi, vma, end) {
			err = mbind_range(&vmi, vma, &prev, start, end, new_pol);
			if (err)
				break;
		}
	}

	if (!err && !list_empty(&pagelist)) {
		struct migration_mpol mmpol = {new_pol, 0};

		/* The default policy moves the folios as the task's policy
		 * would place them. */
		if (!new_pol) {
			mmpol.pol = get_task_policy(current);
			mpol_get(mmpol.pol);
		} else {
			mpol_get(new_pol);
		}
		/* Interleaving carries on from where the first folio falls, so
		 * that the rest spread from the policy's nodes. */
		if (mmpol.pol->mode == MPOL_INTERLEAVE || mmpol.pol->mode == MPOL_WEIGHTED_INTERLEAVE) {
			struct folio *folio;

			list_for_each_entry(folio, &pagelist, lru) {
				if (folio_test_ksm(folio))
					continue;
				VMA_ITERATOR(vmi, mm, start);
				for_each_vma_range(vmi, vma, end) {
					unsigned long addr = vma_address(vma, folio->index, 1);

					if (addr != (unsigned long)-EFAULT) {
						pgoff_t ilx;
						struct mempolicy *p = get_vma_policy(vma, addr, folio_order(folio), &ilx);

						mpol_cond_put(p);
						mmpol.ilx = ilx - (folio->index >> folio_order(folio));
						goto ilx_found;
					}
				}
			}
		}
ilx_found:
		mmap_write_unlock(mm);
		err = migrate_pages(&pagelist, alloc_migration_target_by_mpol, nullptr, (unsigned long)&mmpol,
				    MIGRATE_SYNC, MR_MEMPOLICY_MBIND, nullptr);
		if (err > 0) {
			nr_failed |= err;
			err = 0;
		}
		mpol_put(mmpol.pol);
	} else {
		mmap_write_unlock(mm);
	}

	if (!err && nr_failed && (flags & MPOL_MBIND_STRICT))
		err = -EIO;
	if (!list_empty(&pagelist))
		putback_movable_pages(&pagelist);
out_lru:
	mpol_put(new_pol);
	if (flags & (MPOL_MBIND_MOVE | MPOL_MBIND_MOVE_ALL))
		lru_cache_enable();
	return err;
}

long kernel_mbind(unsigned long start, unsigned long len, unsigned long mode, const unsigned long __user *nmask,
		  unsigned long maxnode, unsigned int flags)
{
	unsigned short mode_flags;
	nodemask_t nodes;
	int lmode = (int)mode;
	int err = get_mode_and_nodes(&lmode, &mode_flags, &nodes, nmask, maxnode);

	return err ? err : do_mbind(start, len, (unsigned short)lmode, mode_flags, &nodes, flags);
}

long __ia32_sys_mbind(const struct pt_regs *regs)
{
	return kernel_mbind((u32)regs->bx, (u32)regs->cx, (u32)regs->dx,
			    (const unsigned long __user *)compat_ptr((u32)regs->si), (u32)regs->di, (u32)regs->bp);
}

long __ia32_sys_set_mempolicy(const struct pt_regs *regs)
{
	return kernel_set_mempolicy((int)regs->bx, (const unsigned long __user *)compat_ptr((u32)regs->cx),
				    (u32)regs->dx);
}

long __ia32_sys_get_mempolicy(const struct pt_regs *regs)
{
	return kernel_get_mempolicy((int __user *)compat_ptr((u32)regs->bx),
				    (unsigned long __user *)compat_ptr((u32)regs->cx), (u32)regs->dx, (u32)regs->si,
				    (u32)regs->di);
}

long sys_mbind(unsigned long start, unsigned long len, unsigned long mode, const unsigned long __user *nmask,
	       unsigned long maxnode, unsigned int flags)
{
	return kernel_mbind(start, len, mode, nmask, maxnode, flags);
}

} // extern "C"

/*
 * Sets the home node of the bind and preferred-many policies of the regions
 * in [start, start + len). Regions changed before an error stay changed.
 */
long sys_set_mempolicy_home_node(unsigned long start, unsigned long len, unsigned long home_node,
				 unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	unsigned long end;
	long err = -ENOENT;
	VMA_ITERATOR(vmi, mm, start);

	if (offset_in_page(start) || flags || home_node >= MAX_NUMNODES || !node_online((int)home_node))
		return -EINVAL;
	len = PAGE_ALIGN(len);
	end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	mmap_write_lock(mm);
	prev = vma_prev(&vmi);
	for_each_vma_range(vmi, vma, end) {
		struct mempolicy *old = vma_policy(vma), *new_pol;

		/* Only the region's own policy has a home to set. */
		if (!old) {
			prev = vma;
			continue;
		}
		if (old->mode != MPOL_BIND && old->mode != MPOL_PREFERRED_MANY) {
			err = -EOPNOTSUPP;
			break;
		}
		new_pol = __mpol_dup(old);
		if (IS_ERR(new_pol)) {
			err = PTR_ERR(new_pol);
			break;
		}
		vma_start_write(vma);
		new_pol->home_node = (int)home_node;
		err = mbind_range(&vmi, vma, &prev, start, end, new_pol);
		mpol_put(new_pol);
		if (err)
			break;
	}
	mmap_write_unlock(mm);
	return err;
}

} // extern "C"

/* ---- system-call entries ---- */

/* The 32-bit entries of these three read masks of 32-bit words (above). */
SYSCALL_WRAP_X64(5, get_mempolicy, sys_get_mempolicy, int __user *, unsigned long __user *, unsigned long,
		 unsigned long, unsigned long)
SYSCALL_WRAP_X64(6, mbind, sys_mbind, unsigned long, unsigned long, unsigned long, const unsigned long __user *,
		 unsigned long, unsigned int)
SYSCALL_WRAP_X64(3, set_mempolicy, sys_set_mempolicy, int, const unsigned long __user *, unsigned long)
SYSCALL_WRAP4(set_mempolicy_home_node, sys_set_mempolicy_home_node, unsigned long, start, unsigned long, len, unsigned long, home_node, unsigned long, flags)

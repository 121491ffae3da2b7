// The resource trees of I/O ports and physical memory.
//
// Provisional until their neighbours exist:
// - Until the iomem pseudo file system: revoking user mappings of a range
//   does nothing;
// - records this file allocates are remembered in a list so that
//   free_resource frees only those (the allocator cannot tell yet).
#include <arch/page.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/fs.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>


// Keeps two trees of address ranges, one for I/O ports and one for memory, in which a record lies
// inside its parent and siblings are sorted by start without overlap. Claims, insertions, searches
// and releases work on the same parent, child and sibling links under resource_lock. A request
// needs a free gap, while an insertion may adopt records it covers; the range walkers copy one
// match at a time so that callbacks run unlocked. Records allocated here are tracked in a list, so
// free_resource leaves those of callers alone. Device-managed variants pair a claim with a release
// entry.
struct resource ioport_resource = {
	.start = 0,
	.end = 0xffff,
	.name = "PCI IO",
	.flags = IORES_F_IO,
};

// The range spans the whole type, so __request_resource names this root as the conflict only when
// a request's end lies below its start.
struct resource iomem_resource = {
	.start = 0,
	.end = ~(resource_size_t)0,
	.name = "PCI mem",
	.flags = IORES_F_MEM,
};

// Nonzero makes resource_is_exclusive treat busy regions as exclusive; the iomem= boot option
// changes it.
int strict_iomem_checks = 1;

/* Both trees: the write side changes them, the read side walks them.
 * Nothing sleeps under it; a multiplexed claim drops it to wait. */
static DEFINE_RWLOCK(resource_lock);

/* Multiplexed claims waiting for a multiplexed region to be released.
 * The waits are not exclusive: waiters may want different regions, so a
 * release lets every one of them try again. */
static DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

/* ---- records owned by this file ---- */

struct owned_resource {
	// free_resource compares the address of this member with the pointer it is given, which is how
	// an owned record is told from one supplied by a caller.
	struct resource res;
	struct list_head node;
};

static LIST_HEAD(owned_resources);
// Taken inside resource_lock by code that allocates or frees records while the trees are locked,
// so resource_lock must not be taken while holding it.
static DEFINE_SPINLOCK(owned_lock);

// Returns a zeroed record that is not linked into a tree yet. A caller that holds resource_lock
// has to pass GFP_ATOMIC, since GFP_KERNEL may sleep.
static struct resource *alloc_resource(gfp_t flags)
{
	auto *o = (struct owned_resource *)kzalloc(sizeof(struct owned_resource), flags);

	if (!o)
		return nullptr;
	spin_lock(&owned_lock);
	list_add(&o->node, &owned_resources);
	spin_unlock(&owned_lock);
	return &o->res;
}

// Frees res only if it is found in owned_resources; a null pointer or a record supplied by a
// caller, such as a static one, is left untouched. The record must be out of its tree first.
static void free_resource(struct resource *res)
{
	struct owned_resource *o;

	if (!res)
		return;
	spin_lock(&owned_lock);
	list_for_each_entry(o, &owned_resources, node) {
		if (&o->res == res) {
			list_del(&o->node);
			spin_unlock(&owned_lock);
			// o is off the list and cannot be found by another caller, so the free can happen
			// outside owned_lock.
			kfree(o);
			return;
		}
	}
	spin_unlock(&owned_lock);
}

/* ---- walking ---- */

/* The record after p in pre-order within the subtree below root. */
static struct resource *next_resource(struct resource *p, bool skip_children,
				      struct resource *root)
{
	if (!skip_children && p->child)
		return p->child;
	// Climb until an ancestor has a sibling. Reaching root means the subtree is done, and root's
	// own siblings must not be visited.
	while (!p->sibling && p->parent) {
		p = p->parent;
		if (p == root)
			return nullptr;
	}
	return p->sibling;
}

// skip is evaluated again at each step, so a loop body can set a variable to pass over the
// children of the current record. p is null once the walk runs to its end, which tells exhaustion
// from a break.
#define for_each_resource(root, p, skip)                                 \
	for ((p) = (root)->child; (p); (p) = next_resource((p), (skip), (root)))

// Both ends are inclusive: [0x1000, 0x1fff] and [0x2000, 0x2fff] touch but do not overlap, while
// [0x1000, 0x2000] and [0x2000, 0x2fff] share one address.
static bool resource_overlaps(const struct resource *r1, const struct resource *r2)
{
	return r1->start <= r2->end && r1->end >= r2->start;
}

// All bits of flags have to be set in the record, so flags of 0 with IORES_DESC_NONE match every
// record; get_free_mem_region relies on this to find any overlap.
static bool is_type_match(const struct resource *p, unsigned long flags, unsigned long desc)
{
	return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
}

/* ---- linking and unlinking ---- */

static struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	// The result is null once new_res is linked, root when the range is reversed or leaves root,
	// and otherwise the child in the way. Callers compare it with the parent to tell the two
	// failures apart.
	resource_size_t start = new_res->start;
	resource_size_t end = new_res->end;
	struct resource *tmp, **p;

	if (end < start)
		return root;
	if (start < root->start)
		return root;
	if (end > root->end)
		return root;
	// p is the address of the link to rewrite, so linking before the first child and between two
	// siblings is the same store.
	p = &root->child;
	for (;;) {
		tmp = *p;
		// The children are sorted and those already passed end below start, so a child starting
		// past end leaves a free gap here.
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

// Unlinks old from its parent. With release_child set the subtree goes with it, otherwise the
// children move up into its place. -EINVAL means old was not linked, as for a root or a second
// release.
static int __release_resource(struct resource *old, bool release_child)
{
	struct resource *tmp, **p, *chd;

	if (!old->parent)
		return -EINVAL;
	p = &old->parent->child;
	for (;;) {
		tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			if (release_child || !tmp->child) {
				*p = tmp->sibling;
			} else {
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				// chd is the last child here. The children lie within old's range, so splicing
				// them in keeps the siblings sorted.
				chd->sibling = tmp->sibling;
				tmp->child = nullptr;
			}
			// A null parent is how allocate_resource and insert_resource_expand_to_fit see that a
			// record is not placed.
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

// Takes the subtree apart recursively: r is left without children and its descendants become
// single unlinked records. No memory is freed.
static void __release_child_resources(struct resource *r)
{
	struct resource *tmp, *p;
	resource_size_t size;

	p = r->child;
	r->child = nullptr;
	while (p) {
		tmp = p;
		// The next sibling is read before tmp's links are cleared.
		p = p->sibling;

		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);

		pr_debug("release child resource %pR\n", tmp);
		/* Keep only the size: the owner may place the record again. */
		size = resource_size(tmp);
		tmp->start = 0;
		// A child at [0x1000, 0x1fff] has size 0x1000 and becomes [0, 0xfff].
		tmp->end = size - 1;
	}
}

extern "C" {

void release_child_resources(struct resource *r)
{
	write_lock(&resource_lock);
	__release_child_resources(r);
	write_unlock(&resource_lock);
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
	struct resource *conflict;

	write_lock(&resource_lock);
	conflict = __request_resource(root, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

// The children of old stay attached to it and leave the tree with it.
int release_resource(struct resource *old)
{
	int retval;

	write_lock(&resource_lock);
	retval = __release_resource(old, true);
	write_unlock(&resource_lock);
	return retval;
}

// Reverses an insertion that adopted records: the children of old are handed to its parent.
int remove_resource(struct resource *old)
{
	int retval;

	write_lock(&resource_lock);
	retval = __release_resource(old, false);
	write_unlock(&resource_lock);
	return retval;
}

} // extern "C"

/* ---- insertion with adoption ---- */

static struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
	// The result is null on success, parent when new_res does not fit in it, new_res when it is
	// already linked there, or a record that overlaps it only in part. The tree is unchanged on
	// failure.
	struct resource *first, *next;

	for (;; parent = first) {
		first = __request_resource(parent, new_res);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (WARN_ON(first == new_res))
			return first;
		// first does not contain new_res, so new_res belongs at this level, between parent and
		// some of its children.
		if (first->start > new_res->start || first->end < new_res->end)
			break;
		// Equal ranges stop the descent too, so new_res becomes the parent of the record already
		// there and not its child.
		if (first->start == new_res->start && first->end == new_res->end)
			break;
	}

	/* new_res must cover every child it overlaps. */
	for (next = first;; next = next->sibling) {
		// Example: new_res [0x1000, 0x3fff] can adopt [0x1000, 0x1fff] and [0x3000, 0x3fff], but a
		// child [0x3000, 0x4fff] crosses its end and is returned.
		if (next->start < new_res->start || next->end > new_res->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > new_res->end)
			break;
	}

	new_res->parent = parent;
	new_res->sibling = next->sibling;
	new_res->child = first;

	// Cut the adopted run off behind its last member, or the loop below would also reparent the
	// siblings that follow new_res.
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_res;

	if (parent->child == first) {
		parent->child = new_res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_res;
	}
	return nullptr;
}

extern "C" {

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
	struct resource *conflict;

	write_lock(&resource_lock);
	conflict = __insert_resource(parent, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

// Widens new_res until it can be inserted, so its range may be larger on return. When the range
// does not fit in root it gives up, and new_res keeps a null parent. A record that is already
// placed is left as it is.
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
	if (new_res->parent)
		return;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_res);

		if (!conflict || conflict == root)
			break;
		// Example: [0x1000, 0x1fff] against a conflict at [0x1800, 0x27ff] grows to [0x1000,
		// 0x27ff], which covers the conflict and can adopt it on the next pass.
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		pr_info("resource: Expanded resource %s due to conflict with %s\n", new_res->name,
			conflict->name);
	}
	write_unlock(&resource_lock);
}

} // extern "C"

/* ---- adjusting ---- */

static int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	// Moves or resizes res in place without relinking. That works only while its position in the
	// tree stays the same, hence the checks against the parent, both neighbours and each child.
	struct resource *tmp, *parent = res->parent;
	resource_size_t end = start + size - 1;

	if (parent) {
		if (start < parent->start || end > parent->end)
			return -EBUSY;
		if (res->sibling && res->sibling->start <= end)
			return -EBUSY;
		tmp = parent->child;
		// Links run forward only, so the previous sibling has to be found from the parent's first
		// child.
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;

	res->start = start;
	res->end = end;
	return 0;
}

extern "C" int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	int result;

	write_lock(&resource_lock);
	result = __adjust_resource(res, start, size);
	write_unlock(&resource_lock);
	return result;
}

/* ---- space search ---- */

static void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
	// Clipping may leave start above end; the search then finds no room in that gap.
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

// Tries the gaps between root's direct children in ascending order and writes the first fitting
// range to new_res, without linking it. The space of old, when given, counts as free.
static int __find_resource_space(struct resource *root, struct resource *old,
				 struct resource *new_res, resource_size_t size,
				 struct resource_constraint *constraint)
{
	struct resource *this_res = root->child;
	struct resource tmp = *new_res, avail, alloc;
	resource_size_t align = constraint->align ? constraint->align : 1;

	tmp.start = root->start;
	/* The first gap begins after a child that sits at the root's start. */
	if (this_res && this_res->start == root->start) {
		// A gap that begins with old starts at old's first address, since that space may be
		// reused.
		tmp.start = this_res == old ? old->start : this_res->end + 1;
		this_res = this_res->sibling;
	}
	for (;;) {
		if (this_res)
			tmp.end = this_res == old ? this_res->end : this_res->start - 1;
		else
			tmp.end = root->end;

		// Two adjacent children put tmp.end one below tmp.start, which is an empty gap.
		if (tmp.end >= tmp.start) {
			resource_clip(&tmp, constraint->min, constraint->max);
			arch_remove_reservations(&tmp);

			avail.start = ALIGN(tmp.start, align);
			avail.end = tmp.end;
			avail.flags = new_res->flags & ~IORES_F_UNSET;
			// ALIGN can wrap past the top of the type, which shows as a start below tmp.start.
			if (avail.start >= tmp.start) {
				alloc.flags = avail.flags;
				if (constraint->alignf)
					alloc.start = constraint->alignf(constraint->alignf_data, &avail,
									 size, align);
				else
					alloc.start = avail.start;
				alloc.end = alloc.start + size - 1;
				// The first test refuses a range whose end wrapped around; the second catches an
				// alignf result outside the gap.
				if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
					new_res->start = alloc.start;
					new_res->end = alloc.end;
					return 0;
				}
			}
		}

		// Nothing can follow a child that reaches root's end, and its end + 1 could wrap to 0.
		if (!this_res || this_res->end == root->end)
			break;
		// Behind old the start stays put, so the next gap runs across old. With old at [0x2000,
		// 0x2fff] between [0, 0xfff] and [0x8000, 0x8fff], the gaps tried are [0x1000, 0x2fff] and
		// then [0x1000, 0x7fff].
		if (this_res != old)
			tmp.start = this_res->end + 1;
		this_res = this_res->sibling;
	}
	return -EBUSY;
}

extern "C" {

// Takes no lock itself; allocate_resource calls it with resource_lock held so that the space is
// still free when the record is linked.
int find_resource_space(struct resource *root, struct resource *new_res, resource_size_t size,
			struct resource_constraint *constraint)
{
	return __find_resource_space(root, nullptr, new_res, size, constraint);
}

// Finds a new range for a record that is already linked. A range around the old one, or inside it,
// is written in place; for one elsewhere old is unlinked and linked again. With children only the
// first case is allowed.
int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			struct resource_constraint *constraint)
{
	struct resource new_res = *old;
	struct resource *conflict;
	int err;

	write_lock(&resource_lock);
	err = __find_resource_space(root, old, &new_res, newsize, constraint);
	if (err)
		goto out;

	if (resource_contains(&new_res, old)) {
		old->start = new_res.start;
		old->end = new_res.end;
		goto out;
	}
	// Children hold addresses of the old range and could fall outside a smaller or moved one.
	if (old->child) {
		err = -EBUSY;
		goto out;
	}
	if (resource_contains(old, &new_res)) {
		old->start = new_res.start;
		old->end = new_res.end;
	} else {
		__release_resource(old, true);
		*old = new_res;
		conflict = __request_resource(root, old);
		// The space was found with old counted as free and the lock was held throughout, so
		// linking is not expected to meet a conflict.
		BUG_ON(conflict);
	}
out:
	write_unlock(&resource_lock);
	return err;
}

// Search and link happen under one hold of the write lock, so no other claim can take the range in
// between. A record that already has a parent goes to reallocate_resource, which takes the lock
// itself, hence the test before locking.
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
						resource_size_t),
		      void *alignf_data)
{
	struct resource_constraint constraint = {
		.min = min,
		.max = max,
		.align = align,
		.alignf = alignf,
		.alignf_data = alignf_data,
	};
	int err;

	if (new_res->parent)
		return reallocate_resource(root, new_res, size, &constraint);

	write_lock(&resource_lock);
	err = find_resource_space(root, new_res, size, &constraint);
	if (err >= 0 && __request_resource(root, new_res))
		err = -EBUSY;
	write_unlock(&resource_lock);
	return err ? -EBUSY : 0;
}

// Only direct children of root are compared, and start has to match exactly; null means there is
// no such child.
struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	struct resource *res;

	read_lock(&resource_lock);
	for (res = root->child; res; res = res->sibling)
		if (res->start == start)
			break;
	read_unlock(&resource_lock);
	return res;
}

// With size alignment, [0xe000, 0xefff] gives 0x1000; with start alignment the start field itself
// is the answer. The result is 0 when neither flag or both are set.
resource_size_t resource_alignment(struct resource *res)
{
	switch (res->flags & (IORES_F_SIZEALIGN | IORES_F_STARTALIGN)) {
	case IORES_F_SIZEALIGN:
		return resource_size(res);
	case IORES_F_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

} // extern "C"

/* ---- region claims ---- */

static int __request_region_locked(struct resource *res, struct resource *parent,
				   resource_size_t start, resource_size_t n, const char *name,
				   int flags)
{
	// Entered and left with the write lock held, though a multiplexed wait drops it in between. On
	// success res is linked below the innermost window reached, which need not be the parent
	// passed in.
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	for (;;) {
		struct resource *conflict;

		// Type, system RAM bits and desc come from the current parent, so they are set again after
		// each descent.
		res->flags = resource_type(parent) | (parent->flags & IORES_F_SYSRAM);
		res->flags |= IORES_F_BUSY | (unsigned int)flags;
		res->desc = parent->desc;

		conflict = __request_resource(parent, res);
		if (!conflict)
			return 0;

		if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
			pr_warn("resource: Unaddressable device %s %pR conflicts with %pR\n",
				conflict->name, conflict, res);
		// A window that holds only part of the range comes back as the conflict on the next pass,
		// now equal to parent, which ends the descent.
		if (conflict != parent && !(conflict->flags & IORES_F_BUSY)) {
			/* A window: the claim nests inside it. */
			parent = conflict;
			continue;
		}
		/* A multiplexed claim waits for the other multiplexed claim to
		 * be released, then retries from the start. */
		if (conflict->flags & flags & IORES_F_MUXED) {
			DEFINE_WAIT(wait);

			// Queue before dropping the lock: a release needs that lock to unlink its region, so
			// its wake-up cannot slip in before this task is waiting.
			prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
			write_unlock(&resource_lock);
			schedule();
			finish_wait(&muxed_resource_wait, &wait);
			write_lock(&resource_lock);
			continue;
		}
		return -EBUSY;
	}
}

extern "C" {

void revoke_iomem(struct resource *res)
{
	/* Nothing maps the iomem inode yet. */
	(void)res;
}

// Allocates the record before taking the lock because GFP_KERNEL may sleep. Null stands for a
// failed allocation as well as for a range that is taken.
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags)
{
	struct resource *res = alloc_resource(GFP_KERNEL);
	int ret;

	if (!res)
		return nullptr;

	write_lock(&resource_lock);
	ret = __request_region_locked(res, parent, start, n, name, flags);
	write_unlock(&resource_lock);

	if (ret) {
		free_resource(res);
		return nullptr;
	}
	// parent is still the value passed in, since the helper descends on its own copy.
	if (parent == &iomem_resource)
		revoke_iomem(res);
	return res;
}

// Looks for a busy claim with exactly this range, descending through non-busy windows because the
// claim may be nested below parent. Releasing only a part of a claim leaves it in place and ends
// in the warning.
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	struct resource **p = &parent->child;
	resource_size_t end = start + n - 1;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *res = *p;

		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORES_F_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			res->parent = nullptr;
			write_unlock(&resource_lock);
			// The flags are read before free_resource may free the record. The wake-up follows the
			// unlinking, so a waiter that retries no longer meets this region.
			if (res->flags & IORES_F_MUXED)
				wake_up(&muxed_resource_wait);
			free_resource(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_lock);
	pr_warn("resource: Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

// Cuts [start, start + size - 1] out of the busy memory region that holds it, by removing,
// trimming or splitting that region. When no such region holds the whole range, the tree stays as
// it is.
void release_mem_region_adjustable(resource_size_t start, resource_size_t size)
{
	struct resource *parent = &iomem_resource;
	struct resource *new_res = nullptr;
	// Set once the atomic allocation for a split has failed; the retry then allocates with
	// __GFP_NOFAIL before locking.
	bool alloc_nofail = false;
	struct resource **p, *res;
	resource_size_t end = start + size - 1;

	if (WARN_ON_ONCE(start < parent->start || end > parent->end))
		return;

	/* The spare record for a split, allocated where sleeping is allowed. */
retry:
	new_res = alloc_resource(GFP_KERNEL | (alloc_nofail ? __GFP_NOFAIL : 0));

	p = &parent->child;
	write_lock(&resource_lock);

	while ((res = *p)) {
		// Siblings are sorted by start, so no later one can contain the range.
		if (res->start >= end)
			break;

		if (res->start > start || res->end < end) {
			p = &res->sibling;
			continue;
		}
		if (!(res->flags & IORES_F_MEM))
			break;
		if (!(res->flags & IORES_F_BUSY)) {
			p = &res->child;
			continue;
		}

		if (res->start == start && res->end == end) {
			*p = res->sibling;
			res->parent = nullptr;
			free_resource(res);
		} else if (res->start == start) {
			// Freeing [0x1000, 0x1fff] from [0x1000, 0x4fff] passes a start of 0x2000 and a size
			// of 0x3000, leaving [0x2000, 0x4fff].
			WARN_ON_ONCE(__adjust_resource(res, end + 1, res->end - end));
		} else if (res->end == end) {
			// Freeing [0x4000, 0x4fff] from [0x1000, 0x4fff] keeps 0x3000 bytes from 0x1000, up to
			// 0x3fff.
			WARN_ON_ONCE(__adjust_resource(res, res->start, start - res->start));
		} else {
			/* Split: [res->start, start - 1] and [end + 1, res->end]. */
			if (!new_res)
				new_res = alloc_resource(GFP_ATOMIC);
			if (!new_res) {
				alloc_nofail = true;
				// The tree may change once the lock is dropped, so the retry repeats the search as
				// well as the allocation.
				write_unlock(&resource_lock);
				goto retry;
			}
			new_res->name = res->name;
			new_res->start = end + 1;
			new_res->end = res->end;
			new_res->flags = res->flags;
			new_res->desc = res->desc;
			new_res->parent = res->parent;
			new_res->sibling = res->sibling;
			new_res->child = nullptr;

			// Shrinking comes before linking the tail: if it fails, because a child lies beyond
			// the cut, the tree is unchanged and the spare is freed below.
			if (WARN_ON_ONCE(__adjust_resource(res, res->start, start - res->start)))
				break;
			res->sibling = new_res;
			// The tree holds the record now; clearing the pointer keeps the final free_resource
			// away from it.
			new_res = nullptr;
		}
		break;
	}

	write_unlock(&resource_lock);
	free_resource(new_res);
}

} // extern "C"

// r1 has to end directly before r2. Names are compared as pointers, so equal text in two different
// strings does not merge. Children rule a merge out, as their parent links are not updated.
static bool system_ram_resources_mergeable(const struct resource *r1, const struct resource *r2)
{
	return r1->flags == r2->flags && r1->end + 1 == r2->start && r1->name == r2->name &&
	       r1->desc == r2->desc && !r1->child && !r2->child;
}

extern "C" {

// Marks res as mergeable and joins it with its direct neighbours. The flags must be equal, so only
// regions marked earlier take part. res may be absorbed by the previous sibling and freed, so the
// caller must not use it afterwards.
void merge_system_ram_resource(struct resource *res)
{
	const unsigned long flags = IORES_F_SYSTEM_RAM | IORES_F_BUSY;
	struct resource *cur;

	if (WARN_ON_ONCE((res->flags & flags) != flags))
		return;

	write_lock(&resource_lock);
	res->flags |= IORES_F_SYSRAM_MERGEABLE;

	cur = res->sibling;
	if (cur && system_ram_resources_mergeable(res, cur)) {
		res->end = cur->end;
		res->sibling = cur->sibling;
		free_resource(cur);
	}

	cur = res->parent->child;
	while (cur && cur->sibling != res)
		cur = cur->sibling;
	// Example: between mergeable neighbours [0, 0xfff] and [0x2000, 0x2fff], res [0x1000, 0x1fff]
	// first grows up to 0x2fff, then the previous record takes it over and becomes [0, 0x2fff].
	if (cur && system_ram_resources_mergeable(cur, res)) {
		cur->end = res->end;
		cur->sibling = res->sibling;
		free_resource(res);
	}
	write_unlock(&resource_lock);
}

} // extern "C"

/* ---- queries ---- */

static int __region_intersects(struct resource *parent, resource_size_t start, size_t size,
			       unsigned long flags, unsigned long desc)
{
	// type counts matching records, other counts top-level records whose part of the range is not
	// covered by matches. Addresses under no record count for neither, so REGION_INTERSECTS does
	// not mean that the whole range is covered.
	int type = 0, other = 0;
	struct resource res, o, *p, *dp;

	res.start = start;
	res.end = start + size - 1;

	for (p = parent->child; p; p = p->sibling) {
		bool covered = false;

		if (!resource_overlaps(p, &res))
			continue;
		if (is_type_match(p, flags, desc)) {
			type++;
			continue;
		}
		/* Whether matching descendants cover p's part of the range. */
		o.start = max(res.start, p->start);
		o.end = min(res.end, p->end);
		for_each_resource(p, dp, false) {
			if (!resource_overlaps(dp, &res))
				continue;
			if (is_type_match(dp, flags, desc)) {
				type++;
				// Starts never decrease in pre-order, so a gap before dp cannot be filled by a
				// later record.
				if (dp->start > o.start)
					break;
				if (dp->end >= o.end) {
					covered = true;
					break;
				}
				// Example: with o at [0x1000, 0x3fff], a match [0x1000, 0x1fff] moves o.start to
				// 0x2000, and a match [0x2000, 0x3fff] then completes the cover.
				o.start = max(o.start, dp->end + 1);
			}
		}
		if (!covered)
			other++;
	}

	if (type == 0)
		return REGION_DISJOINT;
	if (other == 0)
		return REGION_INTERSECTS;
	return REGION_MIXED;
}

extern "C" {

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
	int ret;

	read_lock(&resource_lock);
	ret = __region_intersects(&iomem_resource, start, size, flags, desc);
	read_unlock(&resource_lock);
	return ret;
}

// True if a record overlapping the range is exclusive system RAM or, under strict checks, busy.
// Records that are neither are still looked into, since a busy claim may be nested below them.
bool resource_is_exclusive(struct resource *root, u64 addr, resource_size_t size)
{
	const unsigned long exclusive_system_ram = IORES_F_SYSTEM_RAM | IORES_F_EXCLUSIVE;
	bool skip_children = false, ret = false;
	struct resource *p;

	read_lock(&resource_lock);
	for_each_resource(root, p, skip_children) {
		skip_children = false;
		if (p->start >= addr + size)
			break;
		// Children lie within their parent, so a record that ends below addr is passed over with
		// its whole subtree.
		if (p->end < addr) {
			skip_children = true;
			continue;
		}
		/* Exclusive system RAM stays out of reach even when not busy. */
		if ((p->flags & exclusive_system_ram) == exclusive_system_ram) {
			ret = true;
			break;
		}
		if (!strict_iomem_checks || !(p->flags & IORES_F_BUSY))
			continue;
		ret = true;
		break;
	}
	read_unlock(&resource_lock);
	return ret;
}

// Asks about the whole page around addr, so an exclusive record anywhere in that page makes the
// answer true.
bool iomem_is_exclusive(u64 addr)
{
	return resource_is_exclusive(&iomem_resource, addr & PAGE_MASK, PAGE_SIZE);
}

// Returns -1 when the range overlaps a non-busy record without lying wholly inside it, and 0
// otherwise.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	resource_size_t end = addr + size - 1;
	struct resource *p;
	int err = 0;

	read_lock(&resource_lock);
	for_each_resource(&iomem_resource, p, false) {
		if (p->start > end)
			continue;
		if (p->end < addr)
			continue;
		// Compared by page, so a mapping rounded out to page bounds still passes: with 4 KiB
		// pages, [0x1000, 0x1fff] counts as inside a record [0x1200, 0x12ff].
		if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) &&
		    (p->end >> PAGE_SHIFT) >= (end >> PAGE_SHIFT))
			continue;
		/* Driver claims may map part of a device. */
		if (p->flags & IORES_F_BUSY)
			continue;
		pr_warn("resource: resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n",
			&addr, &end, p->name, p);
		err = -1;
		break;
	}
	read_unlock(&resource_lock);
	return err;
}

// Copies the first match in pre-order into res, cut to [start, end], so the caller can use it
// after the lock is dropped. A matching parent is found before its children. A start equal to end
// is refused as well, and -ENODEV means no match.
int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags,
			unsigned long desc, struct resource *res)
{
	bool skip_children = false;
	struct resource *p;

	if (!res)
		return -EINVAL;
	if (start >= end)
		return -EINVAL;

	read_lock(&resource_lock);
	for_each_resource(&iomem_resource, p, skip_children) {
		skip_children = false;
		// No later record can start lower, so the search is over; p is cleared because it is what
		// reports a match below.
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end < start) {
			skip_children = true;
			continue;
		}
		if (is_type_match(p, flags, desc))
			break;
	}
	if (p) {
		*res = (struct resource){
			.start = max(start, p->start),
			.end = min(end, p->end),
			.name = nullptr,
			.flags = p->flags,
			.desc = p->desc,
			.parent = p->parent,
			.sibling = nullptr,
			.child = nullptr,
		};
	}
	read_unlock(&resource_lock);
	return p ? 0 : -ENODEV;
}

} // extern "C"

// Calls func for the matches in ascending order until it returns nonzero, which then is the
// result. Without a single match the result is -EINVAL.
static int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags,
				 unsigned long desc, void *arg,
				 int (*func)(struct resource *, void *))
{
	struct resource res;
	int ret = -EINVAL;

	while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
		// func gets a copy and runs without resource_lock, so it can call functions that take the
		// lock.
		ret = (*func)(&res, arg);
		if (ret)
			break;
		// Going on behind the reported end also passes over the children of that record.
		start = res.end + 1;
	}
	return ret;
}

extern "C" {

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, flags, desc, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORES_F_SYSTEM_RAM | IORES_F_BUSY,
				     IORES_DESC_NONE, arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORES_F_MEM | IORES_F_BUSY, IORES_DESC_NONE, arg,
				     func);
}

// The links lead upwards in address only, so the matches are first collected in an array and func
// is then called from the last one down. The result is -1 when memory runs out or nothing matched.
int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	const unsigned long flags = IORES_F_SYSTEM_RAM | IORES_F_BUSY;
	struct resource res, *rams;
	int rams_size = 16, i = 0;
	int ret = -1;

	rams = (struct resource *)kcalloc(rams_size, sizeof(struct resource), GFP_KERNEL);
	if (!rams)
		return ret;

	while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
		if (i >= rams_size) {
			struct resource *rams_new;

			rams_new = (struct resource *)krealloc(
				rams, (rams_size + 16) * sizeof(struct resource), GFP_KERNEL);
			// A failed krealloc leaves the old array allocated, so rams is still freed at out.
			if (!rams_new)
				goto out;
			rams = rams_new;
			rams_size += 16;
		}
		rams[i++] = res;
		start = res.end + 1;
	}

	for (i--; i >= 0; i--) {
		ret = (*func)(&rams[i], arg);
		if (ret)
			break;
	}
out:
	kfree(rams);
	return ret;
}

// Reports RAM as page ranges and rounds each record inwards, so func sees whole pages only.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	const unsigned long flags = IORES_F_SYSTEM_RAM | IORES_F_BUSY;
	resource_size_t start, end;
	struct resource res;
	int ret = -EINVAL;

	start = (u64)start_pfn << PAGE_SHIFT;
	// The end is inclusive: with 4 KiB pages, one page from frame 2 becomes [0x2000, 0x2fff].
	end = ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
	while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
		// With 4 KiB pages, a record [0x1800, 0x4fff] gives pfn 2 and end_pfn 5, so func is told
		// of three pages from frame 2.
		unsigned long pfn = (res.start + PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long end_pfn = (res.end + 1) >> PAGE_SHIFT;

		/* A node without one whole page is passed over. */
		if (end_pfn > pfn) {
			ret = (*func)(pfn, end_pfn - pfn, arg);
			if (ret)
				break;
		}
		start = res.end + 1;
	}
	return ret;
}

} // extern "C"

// Returning 1 stops the walk at its first hit and becomes the result of the walk.
static int __is_ram(unsigned long, unsigned long, void *) { return 1; }

extern "C" int page_is_ram(unsigned long pfn)
{
	// The walk gives -EINVAL when it finds nothing, hence the comparison with 1 and not a test for
	// nonzero.
	return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1;
}

/* A region claimed for a device, given back when its managed resources
 * are released. */
struct region_devres {
	// The fields repeat the arguments of the claim, because __release_region finds a region by its
	// exact range below parent.
	struct resource *parent;
	resource_size_t start;
	resource_size_t n;
};

extern "C" {

static void devm_region_release(struct device *dev, void *res)
{
	struct region_devres *this_ = (struct region_devres *)res;

	__release_region(this_->parent, this_->start, this_->n);
}

} // extern "C"

/* ---- free address space for device memory ---- */

#define GFR_DESCENDING (1 << 0)
// Claims the range as a busy region; without this flag the record is inserted under base as memory
// that is not busy.
#define GFR_REQUEST_REGION (1 << 1)

// An inclusive bound: 46 address bits, for example, give 0x3fffffffffff.
static resource_size_t physmem_end(void)
{
	return (1ULL << (pgtable_l5_enabled() ? MAX_PHYSMEM_BITS_L5 : MAX_PHYSMEM_BITS_L4)) - 1;
}

// Downwards the first candidate is the topmost block: an end of 0xffffffff and a size of 0x8000000
// give 0xf8000000. Upwards, max keeps the first address at align or above, because gfr_continue
// would take address 0 for a wrapped step.
static resource_size_t gfr_start(struct resource *base, resource_size_t size,
				 resource_size_t align, int flags)
{
	if (flags & GFR_DESCENDING)
		return min(base->end, physmem_end()) - size + 1;
	return ALIGN(max(base->start, align), align);
}

// Downwards, requiring addr above align keeps the subtraction in gfr_next from wrapping below 0.
static bool gfr_continue(struct resource *base, resource_size_t addr, resource_size_t align,
			 int flags)
{
	if (flags & GFR_DESCENDING)
		return addr > align && addr >= base->start;
	/* Stop once the step wrapped past the top. */
	return addr > addr - align && addr <= min(base->end, physmem_end());
}

static resource_size_t gfr_next(resource_size_t addr, resource_size_t align, int flags)
{
	if (flags & GFR_DESCENDING)
		return addr - align;
	return addr + align;
}

// Steps through base in units of align until a block overlaps no record, then claims or inserts
// it. The result is a linked record or an error pointer, not null. With dev the release is tied to
// the device, by a region_devres for a claim and by remove_free_mem_region otherwise.
static struct resource *get_free_mem_region(struct device *dev, struct resource *base,
					    unsigned long size, unsigned long align,
					    const char *name, unsigned long desc, int flags)
{
	struct region_devres *dr = nullptr;
	resource_size_t addr;
	struct resource *res;

	// With an align of 1UL << 27, a request for 1 MiB takes a full 128 MiB.
	size = ALIGN(size, align);

	// What may sleep is allocated before the write lock is taken.
	res = alloc_resource(GFP_KERNEL);
	if (!res)
		return (struct resource *)ERR_PTR(-ENOMEM);
	if (dev && (flags & GFR_REQUEST_REGION)) {
		dr = (struct region_devres *)devres_alloc(devm_region_release, sizeof(*dr), GFP_KERNEL);
		if (!dr) {
			free_resource(res);
			return (struct resource *)ERR_PTR(-ENOMEM);
		}
	} else if (dev) {
		/* Runs the action at once when it cannot be registered. */
		if (devm_add_action_or_reset(dev, remove_free_mem_region, res))
			return (struct resource *)ERR_PTR(-ENOMEM);
	}

	write_lock(&resource_lock);
	for (addr = gfr_start(base, size, align, flags); gfr_continue(base, addr, align, flags);
	     addr = gfr_next(addr, align, flags)) {
		// Flags of 0 and IORES_DESC_NONE match any record, so the result is disjoint only when
		// nothing overlaps the candidate.
		if (__region_intersects(base, addr, size, 0, IORES_DESC_NONE) != REGION_DISJOINT)
			continue;

		if (flags & GFR_REQUEST_REGION) {
			// Passing 0 for flags rules out a multiplexed wait, so the lock stays held from the
			// check to the claim.
			if (__request_region_locked(res, &iomem_resource, addr, size, name, 0))
				break;
			if (dr) {
				dr->parent = &iomem_resource;
				dr->start = addr;
				dr->n = size;
				devres_add(dev, dr);
			}
			// Set after the claim, since __request_region_locked fills desc from the parent.
			res->desc = desc;
			write_unlock(&resource_lock);
			revoke_iomem(res);
		} else {
			res->start = addr;
			res->end = addr + size - 1;
			res->name = name;
			res->desc = desc;
			res->flags = IORES_F_MEM;
			/* A range that adopted children was not free after all. */
			if (__insert_resource(base, res) || res->child)
				break;
			write_unlock(&resource_lock);
		}
		return res;
	}
	write_unlock(&resource_lock);

	// Reached when no candidate was left or when linking one failed; the branches take back what
	// was set up before the lock.
	if (flags & GFR_REQUEST_REGION) {
		devres_free(dr);
		free_resource(res);
	} else if (dev) {
		// Unregisters the action and runs it, which frees res.
		devm_release_action(dev, remove_free_mem_region, res);
	} else {
		remove_free_mem_region(res);
	}
	return (struct resource *)ERR_PTR(-ERANGE);
}

extern "C" {

// Also accepts a record that was never linked, as happens after a search that found nothing.
// Unlinking hands adopted children back to the parent.
void remove_free_mem_region(void *_res)
{
	struct resource *res = (struct resource *)_res;

	if (res->parent) {
		write_lock(&resource_lock);
		__release_resource(res, false);
		write_unlock(&resource_lock);
	}
	free_resource(res);
}

// Searches upwards and inserts a record that is not busy; remove_free_mem_region takes it out
// again and frees it.
struct resource *alloc_free_mem_region(struct resource *base, unsigned long size,
				       unsigned long align, const char *name)
{
	return get_free_mem_region(nullptr, base, size, align, name, IORES_DESC_NONE, 0);
}

struct resource *request_free_mem_region(struct resource *base, unsigned long size,
					 const char *name)
{
	/* Aligned to the memory-section size, searched from the top. */
	return get_free_mem_region(nullptr, base, size, 1UL << 27, name,
				   IORES_DESC_DEVICE_PRIVATE_MEMORY, GFR_DESCENDING | GFR_REQUEST_REGION);
}

struct resource *devm_request_free_mem_region(struct device *dev, struct resource *base,
					      unsigned long size)
{
	return get_free_mem_region(dev, base, size, 1UL << 27, dev_name(dev),
				   IORES_DESC_DEVICE_PRIVATE_MEMORY, GFR_DESCENDING | GFR_REQUEST_REGION);
}

// extra_size bytes follow the entry in the same allocation, for use by the caller. Without res the
// entry points at its own embedded record. The result is null when memory runs out.
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
	auto *entry =
		(struct resource_entry *)kzalloc(sizeof(struct resource_entry) + extra_size, GFP_KERNEL);

	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

// Frees the entries only; a record that was passed in stays with its owner. The safe iterator has
// read the next entry before this one is freed.
void resource_list_free(struct list_head *head)
{
	struct resource_entry *entry, *tmp;

	list_for_each_entry_safe(entry, tmp, head, node) {
		list_del(&entry->node);
		kfree(entry);
	}
}

} // extern "C"

/* ---- boot-time reservations ---- */

static void __reserve_region_with_split(struct resource *root, resource_size_t start,
					resource_size_t end, const char *name)
{
	// Fills the free gaps of [start, end] with busy records and leaves what is already there. It
	// runs under the write lock, hence the atomic allocations; when one fails, the rest of the
	// range stays unreserved.
	struct resource *parent = root, *conflict, *next_res = nullptr;
	struct resource *res = alloc_resource(GFP_ATOMIC);
	unsigned long type = resource_type(root);

	if (!res)
		return;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = type | IORES_F_BUSY;
	res->desc = IORES_DESC_NONE;

	for (;;) {
		conflict = __request_resource(parent, res);
		if (!conflict) {
			if (!next_res)
				break;
			// The part in front of the conflict is linked; go on with the part behind it.
			res = next_res;
			next_res = nullptr;
			continue;
		}

		/* The conflict covers the whole node. */
		if (conflict->start <= res->start && conflict->end >= res->end) {
			free_resource(res);
			WARN_ON(next_res);
			free_resource(next_res);
			break;
		}

		// Example: reserving [0, 0xff] around an existing [0x40, 0x4f] cuts res to [0, 0x3f] and
		// keeps [0x50, 0xff] in next_res for the next round.
		if (conflict->start > res->start) {
			end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < end) {
				next_res = alloc_resource(GFP_ATOMIC);
				if (!next_res) {
					free_resource(res);
					break;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = end;
				next_res->flags = type | IORES_F_BUSY;
				next_res->desc = IORES_DESC_NONE;
			}
		} else {
			// The conflict covers the front of res, so only the tail is tried again.
			res->start = conflict->end + 1;
		}
	}
}

extern "C" void __init reserve_region_with_split(struct resource *root, resource_size_t start,
						 resource_size_t end, const char *name)
{
	bool abort = false;

	write_lock(&resource_lock);
	// A range partly outside root is cut to it and one wholly outside is dropped. Otherwise
	// __request_resource would name root as the conflict, which the helper would take for a
	// neighbour.
	if (root->start > start || root->end < end) {
		pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n",
		       (unsigned long long)start, (unsigned long long)end, root);
		if (start > root->end || end < root->start) {
			abort = true;
		} else {
			if (end > root->end)
				end = root->end;
			if (start < root->start)
				start = root->start;
			pr_err("resource: fixing request to [0x%llx-0x%llx]\n",
			       (unsigned long long)start, (unsigned long long)end);
		}
		dump_stack();
	}
	if (!abort)
		__reserve_region_with_split(root, start, end, name);
	write_unlock(&resource_lock);
}

/* An integer of a comma-separated list: 0 when none, 1 when it ends the
 * list, 2 when a comma follows (and is consumed). */
static int next_list_integer(char **str, unsigned long long *val)
{
	char *cur = *str, *after;

	if (!cur || !*cur)
		return 0;
	*val = simple_strtoull(cur, &after, 0);
	// Without this test, text that is no number would count as the value 0.
	if (after == cur)
		return 0;
	if (*after == ',') {
		*str = after + 1;
		return 2;
	}
	*str = after;
	return 1;
}

#define MAXRESERVE 4

// Reads pairs of start and count and claims them as busy: reserve=0x300,0x20 takes ports 0x300 to
// 0x31f. The static counter carries on when the option is repeated; pairs beyond MAXRESERVE are
// read but not claimed.
extern "C" int __init reserve_setup(char *str)
{
	static int reserved;
	static struct resource reserve[MAXRESERVE];

	for (;;) {
		unsigned long long io_start, io_num;
		int x = reserved;
		struct resource *parent;

		if (next_list_integer(&str, &io_start) != 2)
			break;
		if (next_list_integer(&str, &io_num) == 0)
			break;
		if (x < MAXRESERVE) {
			struct resource *res = reserve + x;

			// The port tree ends at 0xffff, so larger values are taken as memory addresses.
			if (io_start < 0x10000) {
				res->flags = IORES_F_IO;
				parent = &ioport_resource;
			} else {
				res->flags = IORES_F_MEM;
				parent = &iomem_resource;
			}
			res->name = "reserved";
			res->start = io_start;
			res->end = io_start + io_num - 1;
			res->flags |= IORES_F_BUSY;
			res->desc = IORES_DESC_NONE;
			res->child = nullptr;
			// The slot counts only after success, so the next pair reuses the slot of a refused
			// one.
			if (request_resource(parent, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);

// With both words in the string strict wins, as it is tested last; other text leaves the setting
// alone.
extern "C" int __init strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}
__setup("iomem=", strict_iomem);

/* ---- the /proc listings ---- */

#define MAX_IORES_LEVEL 5

/* The tree listed: the iterator's own, else the /proc entry's. */
static struct resource *listed_root(struct seq_file *m)
{
	if (m->private_)
		return (struct resource *)m->private_;
	return (struct resource *)pde_data(file_inode(m->file));
}

// Takes the read lock that r_stop drops, so the tree cannot change during the calls in between. A
// record pointer from an earlier round may be stale, so the position is counted again from the
// first record.
static void *r_start(struct seq_file *m, loff_t *pos)
{
	struct resource *root = listed_root(m);
	struct resource *p;
	loff_t l = *pos;

	read_lock(&resource_lock);
	for_each_resource(root, p, false) {
		if (l-- == 0)
			break;
	}
	// Null when *pos lies past the last record, which ends the listing.
	return p;
}

static void *r_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct resource *root = listed_root(m);

	(*pos)++;
	return next_resource((struct resource *)v, false, root);
}

// seq_file calls stop even after start returned null, which keeps the lock balanced.
static void r_stop(struct seq_file *, void *) { read_unlock(&resource_lock); }

static int r_show(struct seq_file *m, void *v)
{
	struct resource *root = listed_root(m);
	struct resource *r = (struct resource *)v, *p;
	unsigned long long start, end;
	// Port addresses are padded to four digits and others to eight; longer values are printed in
	// full.
	int width = root->end < 0x10000 ? 4 : 8;
	int depth;

	// A direct child of root has depth 0; records nested deeper than MAX_IORES_LEVEL share its
	// indentation.
	for (depth = 0, p = r; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
		if (!p->parent || p->parent == root)
			break;

	/* Addresses only for an opener who may administer the system. */
	if (file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN)) {
		start = r->start;
		end = r->end;
	} else {
		start = end = 0;
	}
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
		   r->name ? r->name : "<BAD>");
	return 0;
}

const struct seq_operations resource_op = {
	.start = r_start,
	.stop = r_stop,
	.next = r_next,
	.show = r_show,
};

static int __init ioresources_init(void)
{
	// The last argument is the root that listed_root gets back from pde_data.
	proc_create_seq_data("ioports", 0, nullptr, &resource_op, &ioport_resource);
	proc_create_seq_data("iomem", 0, nullptr, &resource_op, &iomem_resource);
	return 0;
}
device_initcall(ioresources_init);

/* ---- claims that a device's managed resources give back ---- */

extern "C" {

// Compares by value, since __devm_release_region passes a temporary record built from its
// arguments.
static int devm_region_match(struct device *dev, void *res, void *match_data)
{
	struct region_devres *this_ = (struct region_devres *)res, *match = (struct region_devres *)match_data;

	return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

// The devres entry is allocated before the claim, so nothing can fail between a successful claim
// and registering its release.
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name)
{
	struct region_devres *dr;
	struct resource *res;

	dr = (struct region_devres *)devres_alloc(devm_region_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return nullptr;
	res = __request_region(parent, start, n, name, 0);
	if (!res) {
		devres_free(dr);
		return nullptr;
	}
	dr->parent = parent;
	dr->start = start;
	dr->n = n;
	devres_add(dev, dr);
	return res;
}

// devres_destroy drops the entry without running devm_region_release, so the region is released
// here directly and only once. The warning means that no entry matched.
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n)
{
	struct region_devres match_data = {parent, start, n};

	__release_region(parent, start, n);
	WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

/* A whole record linked for a device: unlinked with its subtree when the
 * device's managed resources are released. */
static void devm_resource_release(struct device *dev, void *ptr)
{
	struct resource **r = (struct resource **)ptr;

	write_lock(&resource_lock);
	__release_resource(*r, true);
	write_unlock(&resource_lock);
}

// The entry holds a pointer to the record, so the match is by identity and not by range.
static int devm_resource_match(struct device *dev, void *res, void *data)
{
	return *(struct resource **)res == data;
}

// Only the pointer is stored, so new_res has to stay valid until it is released.
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res)
{
	struct resource *conflict, **ptr;

	ptr = (struct resource **)devres_alloc(devm_resource_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	*ptr = new_res;
	conflict = request_resource_conflict(root, new_res);
	if (conflict) {
		dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name, conflict);
		devres_free(ptr);
		return -EBUSY;
	}
	devres_add(dev, ptr);
	return 0;
}

// devres_release, unlike devres_destroy, runs the release function, and that does the unlinking.
void devm_release_resource(struct device *dev, struct resource *new_res)
{
	WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

} // extern "C"

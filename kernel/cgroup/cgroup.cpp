// The cgroup core's objects: the controller table, reference rules, tree
// walks over csses, effective csses, and the css_sets tasks point at with
// their links to the cgroups of every hierarchy and the populated state
// those links carry upwards.
//
// Locks, outermost first: cgroup_mutex (every change of trees, masks,
// bindings and memberships), the hot-plug read lock and
// cgroup_threadgroup_rwsem (migrations exclude forks and exits), then
// css_set_lock (the css_set hash, every css_set list, each task's cg_list,
// the cset_links and e_csets of cgroups, the populated counters, nr_tasks
// and kill_seq), always taken with interrupts off. Task css_set pointers,
// cgroup subsys arrays and css children lists are read under RCU.
#include <korvu/cgroup.h>
#include <korvu/psi.h>
#include <korvu/preempt.h>
#include <korvu/rculist.h>
#include <korvu/sock.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <trace/events/cgroup.h>

#include "cgroup-internal.h"

// Gives 128 buckets. The assertion below ties this to CSS_SET_TABLE_SIZE, which cgroup_setup_root
// uses to visit the buckets by index, so changing one without the other stops the build.
#define CSS_SET_HASH_BITS 7

extern "C" {

DEFINE_MUTEX(cgroup_mutex);
DEFINE_SPINLOCK(css_set_lock);
struct percpu_rw_semaphore cgroup_threadgroup_rwsem;

struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT] = {
	&cpuset_cgrp_subsys,  &cpu_cgrp_subsys,	    &cpuacct_cgrp_subsys,    &io_cgrp_subsys,
	&memory_cgrp_subsys,  &devices_cgrp_subsys, &freezer_cgrp_subsys,    &net_cls_cgrp_subsys,
	&perf_event_cgrp_subsys, &net_prio_cgrp_subsys, &hugetlb_cgrp_subsys, &pids_cgrp_subsys,
	&rdma_cgrp_subsys,    &misc_cgrp_subsys,
};

const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
	"cpuset", "cpu", "cpuacct", "io", "memory", "devices", "freezer",
	"net_cls", "perf_event", "net_prio", "hugetlb", "pids", "rdma", "misc",
};

struct cgroup_root cgrp_dfl_root;

// Built statically and its own domain set, so it needs no allocation. cgroup_e_css and
// cgroup_get_e_css fall back to its subsys array when no level of the tree has a css.
struct css_set init_css_set = {
	.subsys = {},
	.refcount = REFCOUNT_INIT(1),
	.dom_cset = &init_css_set,
	.dfl_cgrp = &cgrp_dfl_root.cgrp,
	.nr_tasks = 0,
	.tasks = LIST_HEAD_INIT(init_css_set.tasks),
	.mg_tasks = LIST_HEAD_INIT(init_css_set.mg_tasks),
	.dying_tasks = LIST_HEAD_INIT(init_css_set.dying_tasks),
	.task_iters = LIST_HEAD_INIT(init_css_set.task_iters),
	.e_cset_node = {},
	.threaded_csets = LIST_HEAD_INIT(init_css_set.threaded_csets),
	.threaded_csets_node = {},
	.hlist = {},
	.cgrp_links = LIST_HEAD_INIT(init_css_set.cgrp_links),
	.mg_src_preload_node = LIST_HEAD_INIT(init_css_set.mg_src_preload_node),
	.mg_dst_preload_node = LIST_HEAD_INIT(init_css_set.mg_dst_preload_node),
	.mg_node = LIST_HEAD_INIT(init_css_set.mg_node),
	.mg_src_cgrp = nullptr,
	.mg_dst_cgrp = nullptr,
	.mg_dst_cset = nullptr,
	.dead = false,
	.callback_head = {},
};

LIST_HEAD(cgroup_roots);
int cgroup_root_count;
// Starts at one for init_css_set; find_css_set raises it and put_css_set_locked lowers it, both
// under css_set_lock. cgroup_setup_root sizes its link allocation from it.
int css_set_count = 1;
bool cgrp_dfl_visible;
u16 cgrp_dfl_inhibit_ss_mask;
u16 cgrp_dfl_implicit_ss_mask;
u16 cgrp_dfl_threaded_ss_mask;
u16 have_fork_callback, have_exit_callback, have_release_callback, have_canfork_callback;

/* Whether each controller is enabled at all and whether it is bound to
 * the unified hierarchy: plain flags read on slow paths, switched before
 * any reader exists or under cgroup_mutex. */
bool cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT] = {true, true, true, true, true, true, true,
							true, true, true, true, true, true, true};
bool cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT];

bool cgroup_ssid_enabled(int ssid) { return READ_ONCE(cgroup_subsys_enabled_key[ssid]); }

} // extern "C"

/* The 128 buckets of the css_set hash, chained through hlist. */
static struct hlist_head css_set_table[1 << CSS_SET_HASH_BITS];
static_assert((1 << CSS_SET_HASH_BITS) == CSS_SET_TABLE_SIZE);

/* --- References --- */

extern "C" {

// Nothing here checks the count, so the caller must already hold a reference or know that one
// exists. Csses flagged CSS_NO_REF are not counted at all; the put side tests the same flag, which
// keeps pairs balanced.
void css_get(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_get(&css->refcnt);
}

void css_get_many(struct cgroup_subsys_state *css, unsigned int n)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_get_many(&css->refcnt, n);
}

bool css_tryget(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		return percpu_ref_tryget(&css->refcnt);
	return true;
}

// Fails once the reference has been killed, even while others still hold it, whereas css_tryget
// fails only at a count of zero. Use this one to start new work on a css, so that kill_css can
// shut new users out.
bool css_tryget_online(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		return percpu_ref_tryget_live(&css->refcnt);
	return true;
}

void css_put(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_put(&css->refcnt);
}

void css_put_many(struct cgroup_subsys_state *css, unsigned int n)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_put_many(&css->refcnt, n);
}

void cgroup_get(struct cgroup *cgrp) { css_get(&cgrp->self); }
bool cgroup_tryget(struct cgroup *cgrp) { return css_tryget(&cgrp->self); }
void cgroup_put(struct cgroup *cgrp) { css_put(&cgrp->self); }

void cgroup_get_live(struct cgroup *cgrp)
{
	WARN_ON_ONCE(cgroup_is_dead(cgrp));
	cgroup_get(cgrp);
}

// The caller must hold a reference or css_set_lock, under which a hashed set cannot lose its last
// reference.
void css_set_get(struct css_set *cset) { refcount_inc(&cset->refcount); }

void css_set_put(struct css_set *cset)
{
	unsigned long flags;

	/* Above one the count drops without the lock; the last reference
	 * needs it to unhash the set in the same section. */
	if (refcount_dec_not_one(&cset->refcount))
		return;
	spin_lock_irqsave(&css_set_lock, flags);
	put_css_set_locked(cset);
	spin_unlock_irqrestore(&css_set_lock, flags);
}

/* --- Walks --- */

struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent)
{
	// Children are appended with growing serial numbers. With children 4, 7 and 9, a released
	// position 7 resumes at 9, so nothing already visited comes up twice. A null position starts
	// at the first child.
	struct cgroup_subsys_state *next;

	/* A released position may have a stale sibling link: resume after
	 * it by creation order instead. */
	if (!pos) {
		next = list_entry(READ_ONCE(parent->children.next), struct cgroup_subsys_state, sibling);
	} else if (likely(!(pos->flags & CSS_RELEASED))) {
		next = list_entry(READ_ONCE(pos->sibling.next), struct cgroup_subsys_state, sibling);
	} else {
		list_for_each_entry_rcu(next, &parent->children, sibling)
			if (next->serial_nr > pos->serial_nr)
				break;
	}
	// Running off the end leaves next computed from the list head, which is no css. Comparing
	// addresses detects that without reading through it.
	if (&next->sibling != &parent->children)
		return next;
	return nullptr;
}

// Visits a parent before its children: down to the first child if there is one, otherwise up until
// a level has a later sibling, stopping at root. With A and B under R and A1 under A, the order is
// R, A, A1, B. cgroup_propagate_control depends on it.
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
						    struct cgroup_subsys_state *root)
{
	struct cgroup_subsys_state *next;

	if (!pos)
		return root;
	next = css_next_child(nullptr, pos);
	if (next)
		return next;
	while (pos != root) {
		next = css_next_child(pos, pos->parent);
		if (next)
			return next;
		pos = pos->parent;
	}
	return nullptr;
}

// Follows the last child at each level. The result is the last node a pre-order walk visits below
// pos, so continuing the walk from it skips that subtree.
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last, *tmp;

	do {
		last = pos;
		pos = nullptr;
		css_for_each_child(tmp, last)
			pos = tmp;
	} while (pos);
	return last;
}

static struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last;

	do {
		last = pos;
		pos = css_next_child(nullptr, pos);
	} while (pos);
	return last;
}

// Visits children before their parent and root last: A1, A, B, R for the tree R with A and B, and
// A1 under A. cgroup_apply_control_disable needs this order so that a parent is handled after its
// children.
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root)
{
	struct cgroup_subsys_state *next;

	if (!pos)
		return css_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	next = css_next_child(pos, pos->parent);
	if (next)
		return css_leftmost_descendant(next);
	return pos->parent;
}

// Children stay listed until they are released, so an entry in the list may already be offline.
// Testing the flag lets a parent be removed while its dead children still linger.
bool css_has_online_children(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys_state *child;
	bool ret = false;

	rcu_read_lock();
	css_for_each_child(child, css) {
		if (child->flags & CSS_ONLINE) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

// Takes constant time, because ancestors has one pointer per level and includes the cgroup itself,
// which therefore counts as its own descendant. The level test also keeps the index within the
// array.
bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor)
{
	if (cgrp->root != ancestor->root || cgrp->level < ancestor->level)
		return false;
	return cgrp->ancestors[ancestor->level] == ancestor;
}

/* --- Masks and the domain/threaded predicates --- */

/* What the parent offers the cgroup. */
u16 cgroup_control(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	u16 root_ss_mask = (u16)cgrp->root->subsys_mask;

	if (parent) {
		u16 ss_mask = parent->subtree_control;

		if (cgroup_is_threaded(cgrp))
			ss_mask &= cgrp_dfl_threaded_ss_mask;
		return ss_mask;
	}
	if (cgroup_on_dfl(cgrp))
		root_ss_mask &= ~(cgrp_dfl_inhibit_ss_mask | cgrp_dfl_implicit_ss_mask);
	return root_ss_mask;
}

/* The controllers that have (or must have) a css in the cgroup. */
u16 cgroup_ss_mask(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);

	// subtree_ss_mask adds dependencies and implicit controllers to what subtree_control names, so
	// this can be wider than cgroup_control. A css in the difference may exist with its files
	// hidden; css_visible decides that.
	if (parent) {
		u16 ss_mask = parent->subtree_ss_mask;

		if (cgroup_is_threaded(cgrp))
			ss_mask &= cgrp_dfl_threaded_ss_mask;
		return ss_mask;
	}
	return (u16)cgrp->root->subsys_mask;
}

bool cgroup_is_mixable(struct cgroup *cgrp) { return !cgroup_parent(cgrp); }

bool cgroup_can_be_thread_root(struct cgroup *cgrp)
{
	if (cgroup_is_mixable(cgrp))
		return true;
	if (cgroup_is_threaded(cgrp))
		return false;
	if (cgrp->nr_populated_domain_children)
		return false;
	if (cgrp->subtree_control & ~cgrp_dfl_threaded_ss_mask)
		return false;
	return true;
}

// A cgroup is a thread root if it has a threaded child, or if tasks of its own sit beside a
// threaded controller enabled for its children. cgroup_can_be_thread_root asks instead whether it
// could become one.
bool cgroup_is_thread_root(struct cgroup *cgrp)
{
	if (cgroup_is_threaded(cgrp))
		return false;
	if (cgrp->nr_threaded_children)
		return true;
	return cgrp->nr_populated_csets && (cgrp->subtree_control & cgrp_dfl_threaded_ss_mask);
}

// A domain under a threaded cgroup, or under a thread root other than the hierarchy's root, is not
// usable as a domain, and cgroup_type_show prints it as invalid.
bool cgroup_is_valid_domain(struct cgroup *cgrp)
{
	if (cgroup_is_threaded(cgrp))
		return false;
	while ((cgrp = cgroup_parent(cgrp))) {
		if (!cgroup_is_mixable(cgrp) && cgroup_is_thread_root(cgrp))
			return false;
		if (cgroup_is_threaded(cgrp))
			return false;
	}
	return true;
}

/* --- Effective csses --- */

struct cgroup_subsys_state *cgroup_e_css_by_mask(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	// Goes by masks and not by the installed pointers. During a change the masks already describe
	// the new state while csses about to be killed are still in their slots, and find_css_set has
	// to aim for the new state.
	lockdep_assert_held(&cgroup_mutex);
	if (!ss)
		return &cgrp->self;
	/* A controller absent from a level's mask is served from above. */
	while (!(cgroup_ss_mask(cgrp) & (1 << ss->id))) {
		cgrp = cgroup_parent(cgrp);
		if (!cgrp)
			return nullptr;
	}
	return css_of(cgrp, ss->id);
}

struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup_subsys_state *css;

	if (!ss)
		return &cgrp->self;
	do {
		css = css_of(cgrp, ss->id);
		if (css)
			return css;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
	return init_css_set.subsys[ss->id];
}

// A dying css is passed over in favour of the next one up, so the caller gets a css that was still
// live when taken, with a reference it must put. cgroup_tryget_css does not climb and returns null
// instead.
struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup_subsys_state *css;

	rcu_read_lock();
	do {
		css = css_of(cgrp, ss->id);
		if (css && css_tryget_online(css))
			goto out;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
	css = init_css_set.subsys[ss->id];
	css_get(css);
out:
	rcu_read_unlock();
	return css;
}

struct cgroup_subsys_state *cgroup_tryget_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup_subsys_state *css;

	rcu_read_lock();
	css = ss ? css_of(cgrp, ss->id) : &cgrp->self;
	if (css && !css_tryget_online(css))
		css = nullptr;
	rcu_read_unlock();
	return css;
}

/* --- The css_set hash --- */

static unsigned long css_set_hash(struct cgroup_subsys_state **css)
{
	// Equal arrays give equal sums, which the lookup depends on. The sum is folded and multiplied,
	// and its top seven bits choose bucket 0 to 127. Different arrays can collide, which
	// compare_css_sets sorts out.
	u64 key = 0;

	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		key += (u64)(unsigned long)css[i];
	key ^= key >> 16;
	return (unsigned long)((key * 0x61C8864680B583EBULL) >> (64 - CSS_SET_HASH_BITS));
}

void css_set_hash_add(struct css_set *cset)
{
	hlist_add_head(&cset->hlist, &css_set_table[css_set_hash(cset->subsys)]);
}

void css_set_hash_del(struct css_set *cset) { hlist_del_init(&cset->hlist); }

struct hlist_head *css_set_bucket(int i) { return &css_set_table[i]; }

struct cgroup *css_set_cgroup_in_root(struct css_set *cset, struct cgroup_root *root)
{
	struct cgrp_cset_link *link;

	if (cset == &init_css_set)
		return &root->cgrp;
	if (root == &cgrp_dfl_root)
		return cset->dfl_cgrp;
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link) {
		struct cgroup *c = link->cgrp;

		if (c->root == root)
			return c;
	}
	return nullptr;
}

// Tells whether cset is what old_cset would become with new_cgrp put in for its hierarchy: the
// same csses, the same domain, and the same cgroup in the other hierarchies.
static bool compare_css_sets(struct css_set *cset, struct css_set *old_cset, struct cgroup *new_cgrp,
			     struct cgroup_subsys_state **tmpl)
{
	struct cgroup *new_dfl_cgrp;
	struct list_head *l1, *l2;

	if (memcmp(tmpl, cset->subsys, sizeof(cset->subsys)))
		return false;
	/* The domain of the target unified-hierarchy cgroup must agree. */
	if (cgroup_on_dfl(new_cgrp))
		new_dfl_cgrp = new_cgrp;
	else
		new_dfl_cgrp = old_cset->dfl_cgrp;
	if (new_dfl_cgrp->dom_cgrp != cset->dom_cset->dfl_cgrp)
		return false;

	/* Cgroups may share every css: compare the links one by one. */
	l1 = &cset->cgrp_links;
	l2 = &old_cset->cgrp_links;
	// The lists can be walked in step because link_css_set appends and find_css_set copies the
	// order of the old set, so links at the same position belong to the same root. The BUG_ONs
	// enforce this.
	while (true) {
		l1 = l1->next;
		l2 = l2->next;
		if (l1 == &cset->cgrp_links) {
			BUG_ON(l2 != &old_cset->cgrp_links);
			break;
		}
		BUG_ON(l2 == &old_cset->cgrp_links);
		struct cgrp_cset_link *link1 = list_entry(l1, struct cgrp_cset_link, cgrp_link);
		struct cgrp_cset_link *link2 = list_entry(l2, struct cgrp_cset_link, cgrp_link);
		struct cgroup *cgrp1 = link1->cgrp, *cgrp2 = link2->cgrp;

		BUG_ON(cgrp1->root != cgrp2->root);
		if (cgrp1->root == new_cgrp->root) {
			if (cgrp1 != new_cgrp)
				return false;
		} else if (cgrp1 != cgrp2) {
			return false;
		}
	}
	return true;
}

// Controllers of the target hierarchy take the csses effective at cgrp, and the others keep those
// of old_cset. tmpl is also an output: find_css_set copies it into the new set when nothing
// matches.
static struct css_set *find_existing_css_set(struct css_set *old_cset, struct cgroup *cgrp,
					     struct cgroup_subsys_state **tmpl)
{
	struct cgroup_root *root = cgrp->root;
	struct cgroup_subsys *ss;
	struct css_set *cset;
	int i;

	for_each_subsys(ss, i) {
		if (root->subsys_mask & (1U << i))
			tmpl[i] = cgroup_e_css_by_mask(cgrp, ss);
		else
			tmpl[i] = old_cset->subsys[i];
	}
	hlist_for_each_entry(cset, &css_set_table[css_set_hash(tmpl)], hlist) {
		if (compare_css_sets(cset, old_cset, cgrp, tmpl))
			return cset;
	}
	return nullptr;
}

void free_cgrp_cset_links(struct list_head *links_to_free)
{
	struct cgrp_cset_link *link, *tmp;

	list_for_each_entry_safe(link, tmp, links_to_free, cset_link) {
		list_del(&link->cset_link);
		kfree(link);
	}
}

// Links are allocated ahead because they are used up under css_set_lock, where sleeping is not
// allowed. On failure the links made so far are freed and the list is left empty.
int allocate_cgrp_cset_links(int count, struct list_head *tmp_links)
{
	INIT_LIST_HEAD(tmp_links);
	for (int i = 0; i < count; i++) {
		struct cgrp_cset_link *link = (struct cgrp_cset_link *)kzalloc(sizeof(*link), GFP_KERNEL);

		if (!link) {
			free_cgrp_cset_links(tmp_links);
			return -ENOMEM;
		}
		list_add(&link->cset_link, tmp_links);
	}
	return 0;
}

// Uses up one preallocated link per call. A cgroup below the root is pinned for as long as the
// link lasts; the root is not, and put_css_set_locked makes the same distinction when it unlinks.
void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp)
{
	struct cgrp_cset_link *link;

	BUG_ON(list_empty(tmp_links));
	if (cgroup_on_dfl(cgrp))
		cset->dfl_cgrp = cgrp;
	link = list_first_entry(tmp_links, struct cgrp_cset_link, cset_link);
	link->cset = cset;
	link->cgrp = cgrp;
	/* Both lists stay in the order the links were made. */
	list_move_tail(&link->cset_link, &cgrp->cset_links);
	list_add_tail(&link->cgrp_link, &cset->cgrp_links);
	if (cgroup_parent(cgrp))
		cgroup_get_live(cgrp);
}

static void css_set_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct css_set, callback_head));
}

void put_css_set_locked(struct css_set *cset)
{
	struct cgrp_cset_link *link, *tmp_link;
	struct cgroup_subsys *ss;
	int ssid;

	lockdep_assert_held(&css_set_lock);
	if (!refcount_dec_and_test(&cset->refcount))
		return;
	WARN_ON_ONCE(!list_empty(&cset->threaded_csets));
	for_each_subsys(ss, ssid) {
		list_del(&cset->e_cset_node[ssid]);
		css_put(cset->subsys[ssid]);
	}
	hlist_del(&cset->hlist);
	css_set_count--;
	list_for_each_entry_safe(link, tmp_link, &cset->cgrp_links, cgrp_link) {
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		if (cgroup_parent(link->cgrp))
			cgroup_put(link->cgrp);
		kfree(link);
	}
	// A threaded set holds a reference on the set of its domain. That set is its own dom_cset, so
	// the recursion ends there.
	if (cset->dom_cset != cset) {
		list_del(&cset->threaded_csets_node);
		put_css_set_locked(cset->dom_cset);
	}
	call_rcu(&cset->callback_head, css_set_free_rcu);
}

// Returns a set with a reference for the caller, or null if memory runs out. css_set_lock is
// dropped for the allocations, and cgroup_mutex keeps another caller from adding the same set in
// between.
struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp)
{
	struct cgroup_subsys_state *tmpl[CGROUP_SUBSYS_COUNT] = {};
	struct css_set *cset;
	struct list_head tmp_links;
	struct cgrp_cset_link *link;
	struct cgroup_subsys *ss;
	int ssid;

	lockdep_assert_held(&cgroup_mutex);

	spin_lock_irq(&css_set_lock);
	cset = find_existing_css_set(old_cset, cgrp, tmpl);
	if (cset)
		css_set_get(cset);
	spin_unlock_irq(&css_set_lock);
	if (cset)
		return cset;

	cset = (struct css_set *)kzalloc(sizeof(*cset), GFP_KERNEL);
	if (!cset)
		return nullptr;
	if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
		kfree(cset);
		return nullptr;
	}

	refcount_set(&cset->refcount, 1);
	cset->dom_cset = cset;
	INIT_LIST_HEAD(&cset->tasks);
	INIT_LIST_HEAD(&cset->mg_tasks);
	INIT_LIST_HEAD(&cset->dying_tasks);
	INIT_LIST_HEAD(&cset->task_iters);
	INIT_LIST_HEAD(&cset->threaded_csets);
	INIT_HLIST_NODE(&cset->hlist);
	INIT_LIST_HEAD(&cset->cgrp_links);
	INIT_LIST_HEAD(&cset->mg_src_preload_node);
	INIT_LIST_HEAD(&cset->mg_dst_preload_node);
	INIT_LIST_HEAD(&cset->mg_node);
	INIT_LIST_HEAD(&cset->threaded_csets_node);
	memcpy(cset->subsys, tmpl, sizeof(cset->subsys));

	spin_lock_irq(&css_set_lock);
	list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link) {
		struct cgroup *c = link->cgrp;

		if (c->root == cgrp->root)
			c = cgrp;
		link_css_set(&tmp_links, cset, c);
	}
	BUG_ON(!list_empty(&tmp_links));
	css_set_count++;
	css_set_hash_add(cset);
	for_each_subsys(ss, ssid) {
		struct cgroup_subsys_state *css = cset->subsys[ssid];

		// The set is listed at the cgroup that owns the css, which may be an ancestor of the set's
		// own cgroup. That lets rebind_subsystems find the users of a css in one place.
		list_add_tail(&cset->e_cset_node[ssid], &css->cgroup->e_csets[ssid]);
		css_get(css);
	}
	spin_unlock_irq(&css_set_lock);

	/* A threaded set keeps the set of its domain alive. */
	if (cgroup_is_threaded(cset->dfl_cgrp)) {
		// dom_cgrp is not threaded itself, so this goes one call deep. On failure dom_cset still
		// points at the new set, so css_set_put drops no domain reference that was never taken.
		struct css_set *dcset = find_css_set(cset, cset->dfl_cgrp->dom_cgrp);

		if (!dcset) {
			css_set_put(cset);
			return nullptr;
		}
		spin_lock_irq(&css_set_lock);
		cset->dom_cset = dcset;
		list_add_tail(&cset->threaded_csets_node, &dcset->threaded_csets);
		spin_unlock_irq(&css_set_lock);
	}
	return cset;
}

/* --- Populated state --- */

static bool css_set_populated(struct css_set *cset)
{
	lockdep_assert_held(&css_set_lock);
	return !list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks);
}

// The first level counts css_sets, the levels above count populated children, threaded and domain
// apart. The climb ends where the state does not flip: a parent going from one populated child to
// two stays populated, so its own parent's count must not change.
void cgroup_update_populated(struct cgroup *cgrp, bool populated)
{
	struct cgroup *child = nullptr;
	int adj = populated ? 1 : -1;

	lockdep_assert_held(&css_set_lock);
	do {
		bool was_populated = cgroup_is_populated(cgrp);

		if (!child) {
			cgrp->nr_populated_csets += adj;
		} else if (cgroup_is_threaded(child)) {
			cgrp->nr_populated_threaded_children += adj;
		} else {
			cgrp->nr_populated_domain_children += adj;
		}
		if (was_populated == cgroup_is_populated(cgrp))
			break;
		cgroup1_check_for_release(cgrp);
		trace_cgroup_notify_populated(cgrp, cgroup_is_populated(cgrp));
		cgroup_file_notify(&cgrp->events_file);
		child = cgrp;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
}

static void css_set_update_populated(struct css_set *cset, bool populated)
{
	struct cgrp_cset_link *link;

	lockdep_assert_held(&css_set_lock);
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
		cgroup_update_populated(link->cgrp, populated);
}

/* Iterators positioned on a leaving task step past it. */
void css_set_skip_task_iters(struct css_set *cset, struct task_struct *task)
{
	struct css_task_iter *it, *pos;

	list_for_each_entry_safe(it, pos, &cset->task_iters, iters_node) {
		// Done before list_del_init makes the node point at itself, where an iterator would be
		// stuck. The flag records that the position has already moved on.
		if (it->task_pos == &task->cg_list) {
			it->task_pos = it->task_pos->next;
			it->flags |= CSS_TASK_ITER_SKIPPED;
		}
	}
}

// from_cset is null for a task not yet in a set, and to_cset is null for one that is leaving.
// References on the sets are left to the caller.
void css_set_move_task(struct task_struct *task, struct css_set *from_cset, struct css_set *to_cset,
		       bool use_mg_tasks)
{
	lockdep_assert_held(&css_set_lock);

	/* The destination is marked first, so a cgroup both sets link to
	 * never looks empty in passing. */
	if (to_cset && !css_set_populated(to_cset))
		css_set_update_populated(to_cset, true);
	if (from_cset) {
		WARN_ON_ONCE(list_empty(&task->cg_list));
		css_set_skip_task_iters(from_cset, task);
		list_del_init(&task->cg_list);
		if (!css_set_populated(from_cset))
			css_set_update_populated(from_cset, false);
	} else {
		WARN_ON_ONCE(!list_empty(&task->cg_list));
	}
	if (to_cset) {
		WARN_ON_ONCE(task->flags & PF_EXITING);
		/* The pressure states move with the task. */
		cgroup_move_task(task, to_cset);
		list_add_tail(&task->cg_list, use_mg_tasks ? &to_cset->mg_tasks : &to_cset->tasks);
	}
}

struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root)
{
	return css_set_cgroup_in_root(task_css_set(task), root);
}

/* --- Sockets --- */

void cgroup_sk_alloc(struct sock_cgroup_data *skcd)
{
	struct cgroup *cgroup;

	rcu_read_lock();
	/* In interrupt context the current task is unrelated to the socket. */
	if (!in_task()) {
		cgroup = &cgrp_dfl_root.cgrp;
		cgroup_get(cgroup);
		goto out;
	}
	while (true) {
		struct css_set *cset = task_css_set(current);

		/* A cgroup going away is left by its tasks: read again. */
		if (likely(cgroup_tryget(cset->dfl_cgrp))) {
			cgroup = cset->dfl_cgrp;
			break;
		}
		cpu_relax();
	}
out:
	skcd->cgroup = cgroup;
	rcu_read_unlock();
}

void cgroup_sk_clone(struct sock_cgroup_data *skcd)
{
	/* The cgroup may have been removed since: a plain reference. */
	if (skcd->cgroup)
		cgroup_get(skcd->cgroup);
}

void cgroup_sk_free(struct sock_cgroup_data *skcd)
{
	if (skcd->cgroup)
		cgroup_put(skcd->cgroup);
}

struct cgroup_root *cgroup_root_from_kf(struct kernfs_root *kf_root)
{
	struct cgroup *root_cgrp = (struct cgroup *)kernfs_root_to_node(kf_root)->priv;

	return root_cgrp->root;
}

} // extern "C"

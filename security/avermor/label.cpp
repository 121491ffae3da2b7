// Labels: allocation, the per-namespace label sets, merging, subset tests,
// replacement through proxies and the release of the last reference.
//
// Data model: a set is a red-black tree of labels ordered by their profile
// vectors (profile_cmp element by element, the shorter first when one is a
// prefix of the other). The tree holds no references: a label whose count
// reached zero stays linked until its grace period ends, and every path
// that takes a reference through the tree or a proxy uses get-unless-zero.
//
// Locking: each set's reader-writer lock, always with interrupts disabled,
// guards its tree, the FLAG_IN_TREE and FLAG_STALE bits of its labels and
// the label pointer of their proxies. Two set locks are never held at once.
// Readers of a proxy's label pointer outside the lock use RCU; labels of a
// namespace are freed after a grace period.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>

#include "include/cred.h"
#include "include/label.h"
#include "include/policy.h"
#include "include/secid.h"

static inline struct aa_proxy *aa_get_proxy(struct aa_proxy *proxy)
{
	if (proxy)
		kref_get(&proxy->count.count);
	return proxy;
}

static inline void aa_put_proxy(struct aa_proxy *proxy)
{
	if (proxy)
		kref_put(&proxy->count.count, aa_proxy_kref);
}

extern "C" struct aa_proxy *aa_alloc_proxy(struct aa_label *label, gfp_t gfp)
{
	auto *proxy = static_cast<struct aa_proxy *>(kzalloc(sizeof(struct aa_proxy), gfp));
	if (!proxy)
		return nullptr;
	kref_init(&proxy->count.count);
	proxy->count.reftype = REF_PROXY;
	/* The label the proxy is made for is named without a count. */
	proxy->label = label;
	proxy->counted = false;
	return proxy;
}

extern "C" void aa_proxy_kref(struct kref *kref)
{
	struct aa_proxy *proxy = container_of(kref, struct aa_proxy, count.count);
	struct aa_label *label = proxy->label;
	bool counted = proxy->counted;
	proxy->label = nullptr;
	if (counted)
		aa_put_label(label);
	kfree_sensitive(proxy);
}

extern "C" bool aa_label_init(struct aa_label *label, int size, gfp_t gfp)
{
	if (aa_alloc_secid(label, gfp) < 0)
		return false;
	kref_init(&label->count.count);
	label->count.reftype = REF_NS;
	RB_CLEAR_NODE(&label->node);
	label->size = size;
	label->vec[size] = nullptr;
	return true;
}

extern "C" struct aa_label *aa_label_alloc(int size, struct aa_proxy *proxy, gfp_t gfp)
{
	size_t bytes = sizeof(struct aa_label) + sizeof(struct aa_profile *) * size_t(size + 1);
	auto *label = static_cast<struct aa_label *>(kzalloc(bytes, gfp));
	if (!label)
		return nullptr;
	if (!aa_label_init(label, size, gfp))
		goto fail;
	if (proxy) {
		label->proxy = aa_get_proxy(proxy);
	} else {
		label->proxy = aa_alloc_proxy(label, gfp);
		if (!label->proxy)
			goto fail;
	}
	return label;
fail:
	if (label->secid)
		aa_free_secid(label->secid);
	kfree(label);
	return nullptr;
}

extern "C" void aa_label_destroy(struct aa_label *label)
{
	if (!(label->flags & FLAG_PROFILE)) {
		struct aa_profile *p;
		struct label_it it;
		label_for_each(it, label, p)
		{
			aa_put_profile(p);
			label->vec[it.i] = nullptr;
		}
		aa_put_str(label->hname);
		label->hname = nullptr;
	}
	if (struct aa_proxy *proxy = label->proxy) {
		/* Only an uncounted pointer can still name a dying label. */
		if (READ_ONCE(proxy->label) == label)
			WRITE_ONCE(proxy->label, nullptr);
		label->proxy = nullptr;
		aa_put_proxy(proxy);
	}
	if (label->secid)
		aa_free_secid(label->secid);
	label->secid = AA_SECID_INVALID;
}

extern "C" void aa_label_free(struct aa_label *label)
{
	if (!label)
		return;
	aa_label_destroy(label);
	kfree_sensitive(label);
}

static void label_free_switch(struct aa_label *label)
{
	struct aa_ns *ns = labels_ns(label);
	if ((label->flags & FLAG_NS_COUNT) && ns)
		aa_free_ns(ns);
	else if (label->flags & FLAG_PROFILE)
		aa_free_profile(labels_profile(label));
	else
		aa_label_free(label);
}

static void label_free_rcu(struct rcu_head *head)
{
	struct aa_label *label = container_of(head, struct aa_label, rcu);
	struct aa_labelset *ls = labels_set(label);
	{
		Guard<rwlock_t, Write, IrqSave> g(&ls->lock);
		if (label->flags & FLAG_IN_TREE) {
			rb_erase(&label->node, &ls->root);
			label->flags &= ~FLAG_IN_TREE;
		}
	}
	label_free_switch(label);
}

extern "C" void aa_label_kref(struct kref *kref)
{
	struct aa_label *label = container_of(kref, struct aa_label, count.count);
	if (!labels_ns(label)) {
		label_free_switch(label);
		return;
	}
	/* Lock-free readers of its set and proxy may still see it. */
	call_rcu(&label->rcu, label_free_rcu);
}

static int ns_cmp(struct aa_ns *a, struct aa_ns *b)
{
	if (a == b)
		return 0;
	if (!a || !b)
		return a ? 1 : -1;
	if (a->level != b->level)
		return a->level - b->level;
	return strcmp(a->base.hname, b->base.hname);
}

extern "C" int profile_cmp(struct aa_profile *a, struct aa_profile *b)
{
	if (a == b || a->base.hname == b->base.hname)
		return 0;
	if (a->ns != b->ns) {
		int res = ns_cmp(a->ns, b->ns);
		if (res)
			return res;
	}
	return strcmp(a->base.hname, b->base.hname);
}

extern "C" int sort_cmp(const void *a, const void *b)
{
	return profile_cmp(*static_cast<struct aa_profile *const *>(a), *static_cast<struct aa_profile *const *>(b));
}

static int vec_cmp(struct aa_profile **a, int an, struct aa_profile **b, int bn)
{
	for (int i = 0; i < an && i < bn; i++) {
		int res = profile_cmp(a[i], b[i]);
		if (res)
			return res;
	}
	return an - bn;
}

/* Set's lock held. */
static struct aa_label *__vec_find(struct aa_profile **vec, int n)
{
	struct rb_node *node = vec[n - 1]->ns->labels.root.rb_node;
	while (node) {
		struct aa_label *cur = rb_entry(node, struct aa_label, node);
		int res = vec_cmp(cur->vec, cur->size, vec, n);
		if (res > 0)
			node = node->rb_left;
		else if (res < 0)
			node = node->rb_right;
		else
			return aa_get_label_not0(cur);
	}
	return nullptr;
}

struct aa_label *aa_vec_find_label(struct aa_profile **vec, int n)
{
	struct aa_labelset *ls = &vec[n - 1]->ns->labels;
	Guard<rwlock_t, Read, IrqSave> g(&ls->lock);
	return __vec_find(vec, n);
}

extern "C" struct aa_label *aa_label_find(struct aa_label *label)
{
	return aa_vec_find_label(label->vec, label->size);
}

/* Set's write lock held. */
extern "C" void __aa_proxy_redirect(struct aa_label *orig, struct aa_label *next)
{
	struct aa_proxy *proxy = orig->proxy;
	struct aa_label *prev = proxy->label;
	bool counted = proxy->counted;

	aa_get_label(next);
	rcu_assign_pointer(proxy->label, next);
	proxy->counted = true;
	orig->flags |= FLAG_STALE;
	if (counted)
		aa_put_label(prev);
}

/* new_ gives up its own proxy for old's, which then leads to new_. Set's
 * write lock held. */
static void __proxy_share(struct aa_label *old, struct aa_label *new_)
{
	struct aa_proxy *own = new_->proxy;
	new_->proxy = aa_get_proxy(old->proxy);
	__aa_proxy_redirect(old, new_);
	aa_put_proxy(own);
}

static void __swap_in_tree(struct aa_labelset *ls, struct aa_label *old, struct aa_label *new_)
{
	rb_replace_node(&old->node, &new_->node, &ls->root);
	RB_CLEAR_NODE(&old->node);
	old->flags &= ~FLAG_IN_TREE;
	new_->flags |= FLAG_IN_TREE;
}

/* Returns a counted reference to the label of that vector in the set.
 * Set's write lock held. */
static struct aa_label *__label_insert(struct aa_labelset *ls, struct aa_label *label, bool replace)
{
	struct rb_node **link = &ls->root.rb_node, *parent = nullptr;
	while (*link) {
		struct aa_label *cur = rb_entry(*link, struct aa_label, node);
		int res = vec_cmp(label->vec, label->size, cur->vec, cur->size);
		parent = *link;
		if (res < 0) {
			link = &(*link)->rb_left;
		} else if (res > 0) {
			link = &(*link)->rb_right;
		} else {
			if (!replace && !label_is_stale(cur) && aa_get_label_not0(cur))
				return cur;
			/* A node that is only dying keeps its proxy. */
			if (replace || label_is_stale(cur))
				__proxy_share(cur, label);
			__swap_in_tree(ls, cur, label);
			return aa_get_label(label);
		}
	}
	rb_link_node(&label->node, parent, link);
	rb_insert_color(&label->node, &ls->root);
	label->flags |= FLAG_IN_TREE;
	return aa_get_label(label);
}

extern "C" struct aa_label *aa_label_insert(struct aa_labelset *ls, struct aa_label *label)
{
	if (!label_is_stale(label)) {
		struct aa_label *found = aa_label_find(label);
		/* A stale equal is replaced below, not handed out. */
		if (found && !label_is_stale(found))
			return found;
		aa_put_label(found);
	}
	Guard<rwlock_t, Write, IrqSave> g(&ls->lock);
	return __label_insert(ls, label, false);
}

/* The flags a stack of profiles carries: unconfined only when all are,
 * and the debug and stale marks of any. */
static long vec_flags(struct aa_profile **vec, int n)
{
	long flags = FLAG_UNCONFINED;
	for (int i = 0; i < n; i++) {
		long f = vec[i]->label.flags;
		flags &= f | ~FLAG_UNCONFINED;
		flags |= f & (FLAG_DEBUG1 | FLAG_DEBUG2 | FLAG_STALE);
	}
	return flags;
}

/* Inserts a label made by the caller and gives the caller the label the
 * set holds; a new label that lost is freed at once. */
static struct aa_label *insert_new(struct aa_label *new_)
{
	struct aa_labelset *ls = labels_set(new_);
	struct aa_label *label;
	{
		Guard<rwlock_t, Write, IrqSave> g(&ls->lock);
		label = __label_insert(ls, new_, false);
	}
	if (label != new_)
		aa_label_free(new_);
	else
		aa_put_label(new_);
	return label;
}

extern "C" struct aa_label *aa_vec_find_or_create_label(struct aa_profile **vec, int len, gfp_t gfp)
{
	if (len == 1)
		return aa_get_label(&vec[0]->label);
	struct aa_label *label = aa_vec_find_label(vec, len);
	if (label)
		return label;
	struct aa_label *new_ = aa_label_alloc(len, nullptr, gfp);
	if (!new_)
		return nullptr;
	for (int i = 0; i < len; i++)
		new_->vec[i] = aa_get_profile(vec[i]);
	new_->flags |= vec_flags(new_->vec, len);
	return insert_new(new_);
}

extern "C" int aa_vec_unique(struct aa_profile **vec, int n, int flags)
{
	int dups = 0;
	if (n > 8) {
		sort(vec, size_t(n), sizeof(*vec), sort_cmp, nullptr);
		int kept = 0;
		for (int i = 1; i < n; i++) {
			if (profile_cmp(vec[kept], vec[i]) == 0) {
				aa_put_profile(vec[i]);
				dups++;
				continue;
			}
			vec[++kept] = vec[i];
		}
	} else {
		for (int i = 1; i < n; i++) {
			struct aa_profile *p = vec[i];
			int kept = i - dups, j;
			int res = 1;
			for (j = kept - 1; j >= 0; j--) {
				res = profile_cmp(p, vec[j]);
				if (res >= 0)
					break;
			}
			if (j >= 0 && res == 0) {
				aa_put_profile(p);
				dups++;
				continue;
			}
			memmove(&vec[j + 2], &vec[j + 1], sizeof(*vec) * size_t(kept - 1 - j));
			vec[j + 1] = p;
		}
	}
	if (flags & VEC_TERMINATE)
		vec[n - dups] = nullptr;
	return dups;
}

extern "C" struct aa_profile *aa_label_next_in_merge(struct label_it *I, struct aa_label *a, struct aa_label *b)
{
	if (I->i < a->size) {
		if (I->j < b->size) {
			int res = profile_cmp(a->vec[I->i], b->vec[I->j]);
			if (res > 0)
				return b->vec[(I->j)++];
			if (res == 0)
				(I->j)++;
		}
		return a->vec[(I->i)++];
	}
	if (I->j < b->size)
		return b->vec[(I->j)++];
	return nullptr;
}

extern "C" struct aa_label *aa_label_merge(struct aa_label *a, struct aa_label *b, gfp_t gfp)
{
	if (a == b)
		return aa_get_newest_label(a);

	struct aa_label *label = nullptr, *new_;
	struct aa_profile *p;
	struct label_it it = {0, 0};
	int k = 0, stale = 0, moved = 0;

	a = aa_get_newest_label(a);
	b = aa_get_newest_label(b);
	if (!a || !b)
		goto out;
	new_ = aa_label_alloc(a->size + b->size, nullptr, gfp);
	if (!new_)
		goto out;
	while ((p = aa_label_next_in_merge(&it, a, b))) {
		struct aa_profile *np = nullptr;
		if (label_is_stale(&p->label)) {
			stale++;
			np = aa_get_newest_profile(p);
			if (np && np->label.proxy != p->label.proxy)
				moved++;
		}
		new_->vec[k++] = np ? np : aa_get_profile(p);
	}
	new_->size = k;
	new_->vec[k] = nullptr;

	if (moved) {
		new_->size -= aa_vec_unique(new_->vec, k, VEC_TERMINATE);
		if (new_->size == 1) {
			label = aa_get_label(&new_->vec[0]->label);
			aa_label_free(new_);
			goto out;
		}
	} else if (!stale) {
		if (new_->size == a->size || new_->size == b->size) {
			label = aa_get_label(new_->size == a->size ? a : b);
			aa_label_free(new_);
			goto out;
		}
	}
	new_->flags |= vec_flags(new_->vec, new_->size);
	label = insert_new(new_);
out:
	aa_put_label(a);
	aa_put_label(b);
	return label;
}

/* Compares a node with the union of a and b without building it. */
static int merge_cmp(struct aa_label *node, struct aa_label *a, struct aa_label *b)
{
	struct label_it it = {0, 0};
	struct aa_profile *p;
	int k = 0;
	while ((p = aa_label_next_in_merge(&it, a, b))) {
		if (k >= node->size)
			return -1;
		int res = profile_cmp(node->vec[k], p);
		if (res)
			return res;
		k++;
	}
	return node->size - k;
}

extern "C" struct aa_label *aa_label_find_merge(struct aa_label *a, struct aa_label *b)
{
	struct aa_label *label = nullptr;
	a = aa_get_newest_label(a);
	b = aa_get_newest_label(b);
	if (!a || !b)
		goto out;
	if (a == b) {
		label = aa_label_find(a);
	} else {
		/* The union lives with the namespace that sorts last. */
		struct aa_ns *ns = ns_cmp(labels_ns(a), labels_ns(b)) >= 0 ? labels_ns(a) : labels_ns(b);
		Guard<rwlock_t, Read, IrqSave> g(&ns->labels.lock);
		struct rb_node *node = ns->labels.root.rb_node;
		while (node) {
			struct aa_label *cur = rb_entry(node, struct aa_label, node);
			int res = merge_cmp(cur, a, b);
			if (res > 0) {
				node = node->rb_left;
			} else if (res < 0) {
				node = node->rb_right;
			} else {
				label = aa_get_label_not0(cur);
				break;
			}
		}
	}
out:
	aa_put_label(a);
	aa_put_label(b);
	return label;
}

extern "C" struct aa_profile *__aa_label_next_not_in_set(struct label_it *I, struct aa_label *set, struct aa_label *sub)
{
	while (I->j < sub->size && I->i < set->size) {
		int res = profile_cmp(sub->vec[I->j], set->vec[I->i]);
		if (res == 0) {
			(I->j)++;
			(I->i)++;
		} else if (res < 0) {
			return sub->vec[(I->j)++];
		} else {
			(I->i)++;
		}
	}
	if (I->j < sub->size)
		return sub->vec[(I->j)++];
	return nullptr;
}

extern "C" bool aa_label_is_subset(struct aa_label *set, struct aa_label *sub)
{
	struct label_it it = {0, 0};
	return sub == set || !__aa_label_next_not_in_set(&it, set, sub);
}

extern "C" bool aa_label_is_unconfined_subset(struct aa_label *set, struct aa_label *sub)
{
	if (sub == set)
		return true;
	struct label_it it = {0, 0};
	struct aa_profile *p;
	while ((p = __aa_label_next_not_in_set(&it, set, sub)))
		if (p->mode != AVERMOR_UNCONFINED)
			return false;
	return true;
}

extern "C" int aa_label_next_confined(struct aa_label *label, int i)
{
	for (; i < label->size; i++)
		if (label->vec[i]->mode != AVERMOR_UNCONFINED)
			return i;
	return label->size;
}

/* Set's write lock held. */
static bool __label_remove(struct aa_labelset *ls, struct aa_label *label, struct aa_label *new_)
{
	if (new_)
		__aa_proxy_redirect(label, new_);
	label->flags |= FLAG_STALE;
	if (!(label->flags & FLAG_IN_TREE))
		return false;
	rb_erase(&label->node, &ls->root);
	RB_CLEAR_NODE(&label->node);
	label->flags &= ~FLAG_IN_TREE;
	return true;
}

extern "C" bool aa_label_remove(struct aa_label *label)
{
	struct aa_ns *ns = labels_ns(label);
	Guard<rwlock_t, Write, IrqSave> g(&ns->labels.lock);
	return __label_remove(&ns->labels, label, &ns->unconfined->label);
}

extern "C" bool aa_label_replace(struct aa_label *old, struct aa_label *new_)
{
	if (old->hname && old->hname == new_->hname && labels_ns(old) == labels_ns(new_)) {
		struct aa_labelset *ls = labels_set(old);
		Guard<rwlock_t, Write, IrqSave> g(&ls->lock);
		if (old->proxy == new_->proxy)
			__aa_proxy_redirect(old, new_);
		else
			__proxy_share(old, new_);
		if (!(old->flags & FLAG_IN_TREE))
			return false;
		__swap_in_tree(ls, old, new_);
		return true;
	}
	struct aa_label *label;
	{
		struct aa_labelset *ls = labels_set(old);
		Guard<rwlock_t, Write, IrqSave> g(&ls->lock);
		__label_remove(ls, old, new_);
		if (labels_ns(old) == labels_ns(new_)) {
			label = __label_insert(ls, new_, true);
			goto done;
		}
	}
	{
		struct aa_labelset *ls = labels_set(new_);
		Guard<rwlock_t, Write, IrqSave> g(&ls->lock);
		label = __label_insert(ls, new_, true);
	}
done:
	bool res = label == new_;
	aa_put_label(label);
	return res;
}

static bool label_needs_update(struct aa_label *label)
{
	if (label_is_stale(label))
		return true;
	for (int i = 0; i < label->size; i++)
		if (label_is_stale(&label->vec[i]->label))
			return true;
	return false;
}

/* Builds the successor of one label that is stale or holds a stale
 * profile. False when no memory could be had. */
static bool labelset_update_one(struct aa_labelset *ls, struct aa_label *label)
{
	struct aa_label *new_ = aa_label_alloc(label->size, label->proxy, GFP_KERNEL);
	if (!new_)
		return false;
	struct aa_label *succ;
	bool used;
	unsigned long flags;
	write_lock_irqsave(&ls->lock, flags);
	int moved = 0;
	for (int i = 0; i < label->size; i++) {
		struct aa_profile *p = label->vec[i];
		struct aa_profile *np = aa_get_newest_profile(p);
		if (!np)
			np = aa_get_profile(p);
		else if (np->label.proxy != p->label.proxy)
			moved++;
		new_->vec[i] = np;
	}
	if (moved)
		new_->size -= aa_vec_unique(new_->vec, label->size, VEC_TERMINATE);
	new_->flags |= vec_flags(new_->vec, new_->size) & ~FLAG_STALE;
	if (new_->size == 1) {
		succ = aa_get_label(&new_->vec[0]->label);
		used = false;
	} else if (labels_set(new_) != ls) {
		write_unlock_irqrestore(&ls->lock, flags);
		succ = aa_label_insert(labels_set(new_), new_);
		write_lock_irqsave(&ls->lock, flags);
		used = succ == new_;
	} else {
		succ = __label_insert(ls, new_, true);
		used = succ == new_;
	}
	__label_remove(ls, label, succ);
	write_unlock_irqrestore(&ls->lock, flags);
	if (used)
		aa_put_label(new_);
	else
		aa_label_free(new_);
	aa_put_label(succ);
	return true;
}

/* Namespace lock held. A label whose successor cannot be allocated stays
 * stale in the set, still leading to the newest profiles through its
 * proxy, and is tried again at the next update. */
static void __labelset_update(struct aa_ns *ns)
{
	struct aa_labelset *ls = &ns->labels;
	for (;;) {
		struct aa_label *label = nullptr;
		{
			Guard<rwlock_t, Read, IrqSave> g(&ls->lock);
			for (struct rb_node *node = rb_first(&ls->root); node; node = rb_next(node)) {
				struct aa_label *cur = rb_entry(node, struct aa_label, node);
				/* Profile labels are replaced by the profile code. */
				if ((cur->flags & FLAG_PROFILE) || !label_needs_update(cur))
					continue;
				label = aa_get_label_not0(cur);
				if (label)
					break;
			}
		}
		if (!label)
			return;
		bool done = labelset_update_one(ls, label);
		aa_put_label(label);
		if (!done)
			return;
	}
}

extern "C" void __aa_labelset_update_subtree(struct aa_ns *ns)
{
	__labelset_update(ns);
	struct aa_ns *child;
	list_for_each_entry (child, &ns->sub_ns, base.list) {
		mutex_lock_nested(&child->lock, unsigned(child->level));
		__aa_labelset_update_subtree(child);
		mutex_unlock(&child->lock);
	}
}

extern "C" void aa_labelset_init(struct aa_labelset *ls)
{
	rwlock_init(&ls->lock);
	ls->root = RB_ROOT;
}

extern "C" void aa_labelset_destroy(struct aa_labelset *ls)
{
	Guard<rwlock_t, Write, IrqSave> g(&ls->lock);
	struct rb_node *node;
	while ((node = rb_first(&ls->root))) {
		struct aa_label *label = rb_entry(node, struct aa_label, node);
		struct aa_ns *ns = labels_ns(label);
		__label_remove(ls, label, ns->parent ? &ns->parent->unconfined->label : nullptr);
	}
}

extern "C" struct aa_label *aa_get_newest_label(struct aa_label *l)
{
	if (!l)
		return nullptr;
	if (!label_is_stale(l))
		return aa_get_label(l);
	struct aa_label *res;
	rcu_read_lock();
	for (;;) {
		res = rcu_dereference(l->proxy->label);
		if (!res)
			break;
		/* Profile versions keep proxies of their own: follow each. */
		if (res != l && label_is_stale(res)) {
			l = res;
			continue;
		}
		if (aa_get_label_not0(res))
			break;
		cpu_relax();
	}
	rcu_read_unlock();
	return res;
}

extern "C" bool aa_update_label_name(struct aa_ns *ns, struct aa_label *label, gfp_t gfp)
{
	if (label->hname || labels_ns(label) != ns)
		return false;
	char *name;
	if (aa_label_acntsxprint(&name, ns, label, 0, gfp) < 0)
		return false;
	bool set = false;
	{
		Guard<rwlock_t, Write, IrqSave> g(&ns->labels.lock);
		if (!label->hname && (label->flags & FLAG_IN_TREE)) {
			label->hname = name;
			set = true;
		}
	}
	if (!set)
		aa_put_str(name);
	return set;
}

extern "C" struct aa_ns *aa_get_current_ns(void)
{
	struct aa_label *label = aa_begin_current_label();
	struct aa_ns *ns = aa_get_ns(labels_ns(label));
	aa_put_label(label);
	return ns;
}

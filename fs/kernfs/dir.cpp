/* The kernfs node tree: creating, linking, activating, hiding, renaming
 * and removing nodes, and finding them by name or by id.
 *
 * Lifetime has two counts. count is a plain reference: the creator holds
 * one, every child holds one on its parent, a symlink one on its target;
 * the node is freed (after an RCU grace period) when it drops to zero.
 * active counts the callers inside an owner callback; it sits at
 * KN_DEACTIVATED_BIAS (negative) while the node is inactive, and removal
 * adds the bias back and waits until only the bias remains, so no owner
 * callback runs once kernfs_remove() returns.
 *
 * Locks: root->kernfs_rwsem (sleeping) orders every change of the tree
 * shape, the flags and deactivation; root->kernfs_iattr_rwsem inside it
 * guards subdirs, rev and the parent's times; kernfs_rename_lock (global,
 * interrupt-safe) guards parent, name and ns for readers without the
 * semaphore; kernfs_idr_lock (global) guards id allocation. */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/rwlock.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/wait.h>

#include "kernfs-internal.h"

extern "C" {
DEFINE_RWLOCK(kernfs_rename_lock);
struct kmem_cache *kernfs_node_cache;
struct kmem_cache *kernfs_iattrs_cache;
}

static DEFINE_SPINLOCK(kernfs_idr_lock);

static struct kernfs_node *rb_to_kn(struct rb_node *rb)
{
	return rb_entry(rb, struct kernfs_node, rb);
}

/* Children are ordered by hash, then namespace tag, then name: a name is
 * compared only when two hashes collide. */
static int kernfs_name_compare(unsigned int hash, const char *name, const void *ns,
			       const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if ((uintptr_t)ns < (uintptr_t)kn->ns)
		return -1;
	if ((uintptr_t)ns > (uintptr_t)kn->ns)
		return 1;
	return strcmp(name, kn->name);
}

/* Stamps the parent's change and modification times after a child came
 * or went. Caller holds kernfs_rwsem for writing. */
static void kernfs_touch_parent(struct kernfs_node *parent)
{
	struct kernfs_root *root = kernfs_root_of(parent);
	down_write(&root->kernfs_iattr_rwsem);
	struct kernfs_iattrs *ps_iattr = parent->iattr;
	if (ps_iattr) {
		ktime_get_real_ts64(&ps_iattr->ia_ctime);
		ps_iattr->ia_mtime = ps_iattr->ia_ctime;
	}
	up_write(&root->kernfs_iattr_rwsem);
}

/* Caller holds kernfs_rwsem for writing; kn->hash is set. */
int kernfs_link_sibling(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	struct rb_node **node = &parent->dir.children.rb_node;
	struct rb_node *rb_parent = nullptr;

	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		rb_parent = *node;
		int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, rb_parent, node);
	rb_insert_color(&kn->rb, &parent->dir.children);

	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		parent->dir.subdirs++;
	parent->dir.rev++;
	up_write(&root->kernfs_iattr_rwsem);
	return 0;
}

/* Succeeds once per node; whoever unlinks it drops the tree's reference.
 * Caller holds kernfs_rwsem for writing. */
bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;

	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	kn->parent->dir.rev++;
	up_write(&root->kernfs_iattr_rwsem);

	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
	if (!kn)
		return nullptr;
	int v = atomic_read(&kn->active);
	do {
		if (v < 0)
			return nullptr;
	} while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
	return kn;
}

void kernfs_put_active(struct kernfs_node *kn)
{
	if (!kn)
		return;
	if (atomic_dec_return(&kn->active) == KN_DEACTIVATED_BIAS)
		wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

void kernfs_break_active_protection(struct kernfs_node *kn)
{
	kernfs_put_active(kn);
}

void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
	atomic_inc(&kn->active);
}

/* Waits until every active reference of a deactivated node is gone and its
 * open files are drained. Caller holds kernfs_rwsem for writing; it is
 * dropped around the sleep. */
static void kernfs_drain(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);

	WARN_ON_ONCE(kernfs_active(kn));
	/* A node that was never activated and has nothing open costs nothing. */
	if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
		return;

	up_write(&root->kernfs_rwsem);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
	if (kernfs_should_drain_open_files(kn))
		kernfs_drain_open_files(kn);
	down_write(&root->kernfs_rwsem);
}

void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

static void kernfs_free_rcu(struct rcu_head *rcu)
{
	struct kernfs_node *kn = container_of(rcu, struct kernfs_node, rcu);
	kfree_const(kn->name);
	if (kn->iattr)
		kernfs_free_iattrs(kn->iattr);
	kmem_cache_free(kernfs_node_cache, kn);
}

static void kernfs_free_root_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct kernfs_root, rcu));
}

static void kernfs_release_id(struct kernfs_root *root, struct kernfs_node *kn)
{
	spin_lock(&kernfs_idr_lock);
	idr_remove(&root->ino_idr, (u32)kn->id);
	spin_unlock(&kernfs_idr_lock);
}

void kernfs_put(struct kernfs_node *kn)
{
	if (!kn || !atomic_dec_and_test(&kn->count))
		return;

	struct kernfs_root *root = kernfs_root_of(kn);
	/* Dropping a child's last reference may drop its parent's: walk up
	 * instead of recursing. */
	for (;;) {
		struct kernfs_node *parent = kn->parent;

		WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
			  parent ? parent->name : "", kn->name, atomic_read(&kn->active));

		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);

		kernfs_release_id(root, kn);
		call_rcu(&kn->rcu, kernfs_free_rcu);

		if (!parent) {
			/* The root node went: the hierarchy goes with it. */
			idr_destroy(&root->ino_idr);
			call_rcu(&root->rcu, kernfs_free_root_rcu);
			return;
		}
		kn = parent;
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
}

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, struct kernfs_node *parent, const char *name,
				      umode_t mode, kuid_t uid, kgid_t gid, unsigned int flags)
{
	name = kstrdup_const(name, GFP_KERNEL);
	if (!name)
		return nullptr;

	struct kernfs_node *kn = (struct kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
	if (!kn)
		goto err_name;

	int ret;
	u32 id_highbits;
	idr_preload(GFP_KERNEL);
	spin_lock(&kernfs_idr_lock);
	ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
	/* A wrapped cyclic allocator starts a new generation of ids, so an
	 * old file handle never finds the node that reused its low bits. */
	if (ret >= 0 && (u32)ret < root->last_id_lowbits)
		root->id_highbits++;
	id_highbits = root->id_highbits;
	if (ret >= 0)
		root->last_id_lowbits = (u32)ret;
	spin_unlock(&kernfs_idr_lock);
	idr_preload_end();
	if (ret < 0)
		goto err_node;

	kn->id = ((u64)id_highbits << 32) | (u32)ret;
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = name;
	kn->mode = mode;
	kn->flags = (unsigned short)flags;

	if (!uid_eq(uid, GLOBAL_ROOT_UID) || !gid_eq(gid, GLOBAL_ROOT_GID)) {
		struct iattr iattr = {};
		iattr.ia_valid = ATTR_UID | ATTR_GID;
		iattr.ia_uid = uid;
		iattr.ia_gid = gid;
		if (__kernfs_setattr(kn, &iattr))
			goto err_id;
	}
	if (parent && security_kernfs_init_security(parent, kn))
		goto err_id;
	return kn;

err_id:
	kernfs_release_id(root, kn);
	if (kn->iattr)
		kernfs_free_iattrs(kn->iattr);
err_node:
	kmem_cache_free(kernfs_node_cache, kn);
err_name:
	kfree_const(name);
	return nullptr;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
				    kgid_t gid, unsigned int flags)
{
	if (parent->mode & S_ISGID) {
		/* A set-group-id directory hands its group down, and to new
		 * directories the bit itself. */
		struct kernfs_iattrs *attrs = kernfs_iattrs_noalloc(parent);
		if (attrs)
			gid = attrs->ia_gid;
		if (flags & KERNFS_DIR)
			mode |= S_ISGID;
	}

	struct kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), parent, name, mode, uid, gid, flags);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

/* Whether ns suits a directory; warns about the mismatch otherwise. */
static bool kernfs_ns_matches(const struct kernfs_node *parent, const char *name, const void *ns)
{
	bool has_ns = kernfs_ns_enabled(parent);
	if (has_ns == (ns != nullptr))
		return true;
	WARN(1, KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name,
	     name);
	return false;
}

/* Marks one node activated and makes it active unless it is hidden or
 * going away. Caller holds kernfs_rwsem for writing. */
static void kernfs_activate_one(struct kernfs_node *kn)
{
	kn->flags |= KERNFS_ACTIVATED;
	if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
		return;
	WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
	WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
	atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		struct rb_node *rbn = rb_first(&pos->dir.children);
		if (!rbn)
			return pos;
		pos = rb_to_kn(rbn);
	}
}

/* Post-order walk of the subtree of root: every node after its
 * descendants, root last. Caller holds kernfs_rwsem. */
static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *rbn = rb_next(&pos->rb);
	if (rbn)
		return kernfs_leftmost_descendant(rb_to_kn(rbn));
	return pos->parent;
}

int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	struct kernfs_root *root = kernfs_root_of(parent);
	int ret;

	down_write(&root->kernfs_rwsem);

	ret = -EINVAL;
	if (!kernfs_ns_matches(parent, kn->name, kn->ns))
		goto out_unlock;
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out_unlock;
	ret = -ENOENT;
	if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
		goto out_unlock;

	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		goto out_unlock;
	kernfs_touch_parent(parent);
	up_write(&root->kernfs_rwsem);

	/* A root built deactivated publishes whole subtrees at once later. */
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;

out_unlock:
	up_write(&root->kernfs_rwsem);
	return ret;
}

void kernfs_activate(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		kernfs_activate_one(pos);
	up_write(&root->kernfs_rwsem);
}

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!kernfs_ns_matches(parent, name, ns))
		return nullptr;
	/* A file or link has no children; its union holds something else. */
	if (kernfs_type(parent) != KERNFS_DIR)
		return nullptr;

	unsigned int hash = kernfs_name_hash(name, ns);
	struct rb_node *node = parent->dir.children.rb_node;
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	struct kernfs_root *root = kernfs_root_of(parent);
	down_read(&root->kernfs_rwsem);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	kernfs_get(kn);
	up_read(&root->kernfs_rwsem);
	return kn;
}

struct kernfs_node *kernfs_find_and_get_node_by_id(struct kernfs_root *root, u64 id)
{
	struct kernfs_node *kn;

	rcu_read_lock();
	kn = (struct kernfs_node *)idr_find(&root->ino_idr, (u32)id);
	/* The full id must match: after a wrap the low bits name another node. */
	if (!kn || kn->id != id || !kernfs_active(kn) || !atomic_inc_not_zero(&kn->count))
		kn = nullptr;
	rcu_read_unlock();
	return kn;
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	struct kernfs_node *parent = kn->parent;
	kernfs_get(parent);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return parent;
}

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, void *priv, const void *ns)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);

	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;

	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, GLOBAL_ROOT_UID,
						 GLOBAL_ROOT_GID, KERNFS_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);

	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.root = parent->dir.root;

	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
	struct kernfs_root *root = (struct kernfs_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);

	idr_init(&root->ino_idr);
	init_rwsem(&root->kernfs_rwsem);
	init_rwsem(&root->kernfs_iattr_rwsem);
	init_rwsem(&root->kernfs_supers_rwsem);
	INIT_LIST_HEAD(&root->supers);
	init_waitqueue_head(&root->deactivate_waitq);
	root->id_highbits = 0;

	struct kernfs_node *kn = __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID,
						   GLOBAL_ROOT_GID, KERNFS_DIR);
	if (!kn) {
		idr_destroy(&root->ino_idr);
		kfree(root);
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;

	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;

	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

void kernfs_destroy_root(struct kernfs_root *root)
{
	/* The reference keeps the root record alive until removal is done;
	 * its release frees the hierarchy. */
	struct kernfs_node *kn = root->kn;
	kernfs_get(kn);
	kernfs_remove(kn);
	kernfs_put(kn);
}

struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root)
{
	return root->kn;
}

/* Removes the subtree of kn, deepest first. Caller holds kernfs_rwsem for
 * writing; it is dropped while nodes drain. */
static void __kernfs_remove(struct kernfs_node *kn)
{
	/* Already unlinked: someone else removed it. */
	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
		return;

	pr_debug("kernfs %s: removing\n", kn->name);

	/* Deactivate the whole subtree first so no new callback starts
	 * anywhere below during the drain. */
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		pos->flags |= KERNFS_REMOVING;
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
	}

	do {
		pos = kernfs_leftmost_descendant(kn);
		/* Keep pos while the semaphore is dropped for draining. */
		kernfs_get(pos);
		kernfs_drain(pos);
		struct kernfs_node *parent = pos->parent;
		if (!parent || kernfs_unlink_sibling(pos)) {
			if (parent)
				kernfs_touch_parent(parent);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_remove(struct kernfs_node *kn)
{
	if (!kn)
		return;
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	__kernfs_remove(kn);
	up_write(&root->kernfs_rwsem);
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent) {
		WARN(1, KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}

	struct kernfs_root *root = kernfs_root_of(parent);
	down_write(&root->kernfs_rwsem);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	if (kn) {
		kernfs_get(kn);
		__kernfs_remove(kn);
		kernfs_put(kn);
	}
	up_write(&root->kernfs_rwsem);
	return kn ? 0 : -ENOENT;
}

bool kernfs_remove_self(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	bool ret;

	down_write(&root->kernfs_rwsem);
	/* The caller's own active reference would make removal wait for
	 * the caller. */
	kernfs_break_active_protection(kn);

	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		/* Another caller claimed the removal: return only once it is
		 * complete and that caller's callback has left. */
		wait_queue_head_t *waitq = &root->deactivate_waitq;
		DEFINE_WAIT(wait);
		for (;;) {
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
				break;
			up_write(&root->kernfs_rwsem);
			schedule();
			down_write(&root->kernfs_rwsem);
		}
		finish_wait(waitq, &wait);
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}

	/* The caller leaves its callback holding the reference it entered with. */
	kernfs_unbreak_active_protection(kn);
	up_write(&root->kernfs_rwsem);
	return ret;
}

void kernfs_show(struct kernfs_node *kn, bool show)
{
	if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
		return;

	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	if (show) {
		kn->flags &= ~KERNFS_HIDDEN;
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_activate_one(kn);
	} else {
		kn->flags |= KERNFS_HIDDEN;
		if (kernfs_active(kn))
			atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
		kernfs_drain(kn);
	}
	up_write(&root->kernfs_rwsem);
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns)
{
	if (!kn->parent)
		return -EINVAL;

	struct kernfs_root *root = kernfs_root_of(kn);
	struct kernfs_node *old_parent;
	const char *old_name = nullptr;
	int error;

	down_write(&root->kernfs_rwsem);

	error = -ENOENT;
	if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
		goto out;

	error = 0;
	if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
		goto out;

	error = -EEXIST;
	if (kernfs_find_ns(new_parent, new_name, new_ns))
		goto out;

	if (strcmp(kn->name, new_name) != 0) {
		error = -ENOMEM;
		new_name = kstrdup_const(new_name, GFP_KERNEL);
		if (!new_name)
			goto out;
	} else {
		new_name = nullptr;
	}

	kernfs_unlink_sibling(kn);
	kernfs_get(new_parent);

	write_lock_irq(&kernfs_rename_lock);
	old_parent = kn->parent;
	kn->parent = new_parent;
	kn->ns = new_ns;
	if (new_name) {
		old_name = kn->name;
		kn->name = new_name;
	}
	write_unlock_irq(&kernfs_rename_lock);

	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	kernfs_link_sibling(kn);

	kernfs_put(old_parent);
	kfree_const(old_name);
	error = 0;
out:
	up_write(&root->kernfs_rwsem);
	return error;
}

void kernfs_init(void)
{
	if (kernfs_node_cache)
		return;
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, SLAB_PANIC,
					      nullptr);
	kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0,
						SLAB_PANIC, nullptr);
	kernfs_lock_init();
}

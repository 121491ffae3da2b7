// Directory-tree rules: a rule on every inode at or below a directory,
// across the mounts found below it.
//
// The directory and the root of every mount below it carry a chunk,
// attached through a mark of a private notification group; the chunk
// names, one slot each, the trees that tag the inode. A path lookup
// collects the chunks met on its way to the root, and a rule matches when
// one of them names its tree. A chunk is never changed in place: a new
// owner or a lost one gets a whole new chunk, so lookups under RCU always
// see a consistent owner array.
#include <korvu/atomic.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/rculist.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "audit_internal.h"

struct audit_tree {
	refcount_t count;
	int goner;
	struct audit_chunk *root;
	struct list_head chunks;
	struct list_head rules;
	struct list_head list;
	struct list_head same_root;
	struct rcu_head head;
	char pathname[];
};

struct audit_node {
	struct list_head list;
	struct audit_tree *owner;
	unsigned int index; /* the slot's position; bit 31: not yet committed */
};

struct audit_chunk {
	struct list_head hash;
	unsigned long key;
	struct fsnotify_mark *mark;
	struct list_head trees; /* the trees whose root this is */
	int count;
	atomic_long_t refs;
	struct rcu_head head;
	struct audit_node owners[];
};

struct audit_tree_mark {
	struct fsnotify_mark mark;
	struct audit_chunk *chunk;
};

#define AUDIT_NODE_UNCOMMITTED (1U << 31)
#define HASH_SIZE 128

static LIST_HEAD(tree_list);
static LIST_HEAD(prune_list);
static struct task_struct *prune_thread;
static struct list_head chunk_hash_heads[HASH_SIZE];
static DEFINE_SPINLOCK(hash_lock);
static struct fsnotify_group *audit_tree_group;
static struct kmem_cache *audit_tree_mark_cachep;

static struct audit_tree *alloc_tree(const char *s)
{
	size_t sz = strlen(s) + 1;
	auto *tree = static_cast<struct audit_tree *>(kmalloc(sizeof(struct audit_tree) + sz, GFP_KERNEL));
	if (!tree)
		return nullptr;
	refcount_set(&tree->count, 1);
	tree->goner = 0;
	INIT_LIST_HEAD(&tree->chunks);
	INIT_LIST_HEAD(&tree->rules);
	INIT_LIST_HEAD(&tree->list);
	INIT_LIST_HEAD(&tree->same_root);
	tree->root = nullptr;
	memcpy(tree->pathname, s, sz);
	return tree;
}

static void get_tree(struct audit_tree *tree) { refcount_inc(&tree->count); }

static void free_tree_rcu(struct rcu_head *head) { kfree(container_of(head, struct audit_tree, head)); }

extern "C" void audit_put_tree(struct audit_tree *tree)
{
	if (refcount_dec_and_test(&tree->count))
		call_rcu(&tree->head, free_tree_rcu);
}

extern "C" const char *audit_tree_path(struct audit_tree *tree) { return tree->pathname; }

static void free_chunk(struct audit_chunk *chunk)
{
	for (int i = 0; i < chunk->count; i++)
		if (chunk->owners[i].owner)
			audit_put_tree(chunk->owners[i].owner);
	kfree(chunk);
}

extern "C" void audit_put_chunk(struct audit_chunk *chunk)
{
	if (atomic_long_dec_and_test(&chunk->refs))
		free_chunk(chunk);
}

static void __put_chunk(struct rcu_head *rcu) { audit_put_chunk(container_of(rcu, struct audit_chunk, head)); }

/* The mark's reference goes after a grace period: a lookup under RCU may
 * still be taking a reference on the chunk. */
static void audit_mark_put_chunk(struct audit_chunk *chunk) { call_rcu(&chunk->head, __put_chunk); }

static struct audit_tree_mark *audit_mark(struct fsnotify_mark *mark)
{
	return container_of(mark, struct audit_tree_mark, mark);
}

static struct audit_chunk *mark_chunk(struct fsnotify_mark *mark) { return audit_mark(mark)->chunk; }

static void audit_tree_destroy_watch(struct fsnotify_mark *mark)
{
	kmem_cache_free(audit_tree_mark_cachep, audit_mark(mark));
}

static struct fsnotify_mark *alloc_mark(void)
{
	auto *amark = static_cast<struct audit_tree_mark *>(kmem_cache_zalloc(audit_tree_mark_cachep, GFP_KERNEL));
	if (!amark)
		return nullptr;
	fsnotify_init_mark(&amark->mark, audit_tree_group);
	amark->mark.mask = FSN_IN_IGNORED;
	return &amark->mark;
}

static struct audit_chunk *alloc_chunk(int count)
{
	auto *chunk = static_cast<struct audit_chunk *>(
		kzalloc(sizeof(struct audit_chunk) + count * sizeof(struct audit_node), GFP_KERNEL));
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->hash);
	INIT_LIST_HEAD(&chunk->trees);
	chunk->count = count;
	atomic_long_set(&chunk->refs, 1);
	for (int i = 0; i < count; i++) {
		INIT_LIST_HEAD(&chunk->owners[i].list);
		chunk->owners[i].index = (unsigned int)i;
	}
	return chunk;
}

static unsigned long inode_to_key(const struct inode *inode)
{
	return (unsigned long)&inode->i_fsnotify_marks;
}

static struct list_head *chunk_hash(unsigned long key) { return &chunk_hash_heads[(key / 64) % HASH_SIZE]; }

/* Under hash_lock, with the chunk complete. */
static void insert_hash(struct audit_chunk *chunk)
{
	if (!chunk->key)
		return;
	smp_wmb();
	list_add_rcu(&chunk->hash, chunk_hash(chunk->key));
}

extern "C" struct audit_chunk *audit_tree_lookup(const struct inode *inode)
{
	unsigned long key = inode_to_key(inode);
	struct audit_chunk *p;

	list_for_each_entry_rcu(p, chunk_hash(key), hash) {
		if (READ_ONCE(p->key) == key) {
			atomic_long_inc(&p->refs);
			return p;
		}
	}
	return nullptr;
}

extern "C" bool audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree)
{
	for (int n = 0; n < chunk->count; n++)
		if (chunk->owners[n].owner == tree)
			return true;
	return false;
}

static struct audit_chunk *find_chunk(struct audit_node *p)
{
	int index = (int)(p->index & ~AUDIT_NODE_UNCOMMITTED);
	p -= index;
	return container_of(p, struct audit_chunk, owners[0]);
}

/* Under hash_lock: the new chunk takes the old one's place, owners and
 * roots, leaving out emptied slots. */
static void replace_chunk(struct audit_chunk *nw, struct audit_chunk *old)
{
	struct audit_tree *owner;
	int i, j;

	nw->key = old->key;
	list_splice_init(&old->trees, &nw->trees);
	list_for_each_entry(owner, &nw->trees, same_root)
		owner->root = nw;
	for (i = j = 0; j < old->count; i++, j++) {
		if (!old->owners[j].owner) {
			i--;
			continue;
		}
		owner = old->owners[j].owner;
		nw->owners[i].owner = owner;
		nw->owners[i].index = old->owners[j].index - (unsigned int)j + (unsigned int)i;
		get_tree(owner);
		list_replace_init(&old->owners[j].list, &nw->owners[i].list);
	}
	audit_mark(old->mark)->chunk = nw;
	nw->mark = old->mark;
	old->mark = nullptr;
	/* Linked behind the old one before it goes: a reader standing on
	 * the old chunk walks on through the new one. */
	list_add_rcu(&nw->hash, &old->hash);
	list_del_rcu(&old->hash);
}

static void remove_chunk_node(struct audit_chunk *chunk, struct audit_node *p)
{
	struct audit_tree *owner = p->owner;

	if (owner->root == chunk) {
		list_del_init(&owner->same_root);
		owner->root = nullptr;
	}
	list_del_init(&p->list);
	p->owner = nullptr;
	audit_put_tree(owner);
}

static int chunk_count_trees(struct audit_chunk *chunk)
{
	int ret = 0;
	for (int i = 0; i < chunk->count; i++)
		if (chunk->owners[i].owner)
			ret++;
	return ret;
}

/* Under the mark mutex: the chunk leaves the inode with its mark. */
static void untag_chunk(struct audit_chunk *chunk, struct fsnotify_mark *mark)
{
	struct audit_chunk *nw;
	int size;

	fsnotify_group_lock(audit_tree_group);
	/* The mark went, or got another chunk, while the mutex was awaited. */
	if (!(mark->flags & FSN_MARK_ATTACHED) || mark_chunk(mark) != chunk)
		goto out_mutex;

	size = chunk_count_trees(chunk);
	if (!size) {
		spin_lock(&hash_lock);
		list_del_init(&chunk->trees);
		list_del_rcu(&chunk->hash);
		audit_mark(mark)->chunk = nullptr;
		chunk->mark = nullptr;
		spin_unlock(&hash_lock);
		fsnotify_detach_mark(mark);
		fsnotify_group_unlock(audit_tree_group);
		audit_mark_put_chunk(chunk);
		fsnotify_free_mark(mark);
		return;
	}

	nw = alloc_chunk(size);
	/* Without memory the emptied slot stays: the old chunk is still
	 * right. */
	if (!nw)
		goto out_mutex;
	spin_lock(&hash_lock);
	replace_chunk(nw, chunk);
	spin_unlock(&hash_lock);
	fsnotify_group_unlock(audit_tree_group);
	audit_mark_put_chunk(chunk);
	return;

out_mutex:
	fsnotify_group_unlock(audit_tree_group);
}

/* Ends a tagging that added nothing: the mark mutex is let go with the
 * mark's lookup reference and the unused chunk. */
static int tag_done(struct fsnotify_mark *mark, struct audit_chunk *chunk, int ret)
{
	fsnotify_group_unlock(audit_tree_group);
	if (mark)
		fsnotify_put_mark(mark);
	kfree(chunk);
	return ret;
}

/* Under hash_lock: the slot names the tree, uncommitted, and the chunk
 * becomes the tree's root when it has none. */
static void add_owner(struct audit_chunk *chunk, int slot, struct audit_tree *tree)
{
	struct audit_node *p = &chunk->owners[slot];

	p->index = (unsigned int)slot | AUDIT_NODE_UNCOMMITTED;
	p->owner = tree;
	get_tree(tree);
	list_add(&p->list, &tree->chunks);
	if (!tree->root) {
		tree->root = chunk;
		list_add(&tree->same_root, &chunk->trees);
	}
}

/* Under the mark mutex, on an inode without a mark of the tree group. */
static int create_chunk(struct inode *inode, struct audit_tree *tree)
{
	struct fsnotify_mark *mark;
	struct audit_chunk *chunk = alloc_chunk(1);

	if (!chunk)
		return tag_done(nullptr, nullptr, -ENOMEM);
	mark = alloc_mark();
	if (!mark)
		return tag_done(nullptr, chunk, -ENOMEM);
	if (fsnotify_add_mark_locked(mark, inode, FSNOTIFY_OBJ_TYPE_INODE, 0))
		return tag_done(mark, chunk, -ENOSPC);

	spin_lock(&hash_lock);
	if (tree->goner) {
		spin_unlock(&hash_lock);
		fsnotify_detach_mark(mark);
		fsnotify_group_unlock(audit_tree_group);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
		kfree(chunk);
		return 0;
	}
	audit_mark(mark)->chunk = chunk;
	chunk->mark = mark;
	add_owner(chunk, 0, tree);
	chunk->key = inode_to_key(inode);
	insert_hash(chunk);
	spin_unlock(&hash_lock);
	fsnotify_group_unlock(audit_tree_group);
	/* The inode keeps the mark from here on. */
	fsnotify_put_mark(mark);
	return 0;
}

/* Adds the tree to the chunk of the inode, uncommitted. */
static int tag_chunk(struct inode *inode, struct audit_tree *tree)
{
	struct fsnotify_mark *mark;
	struct audit_chunk *chunk, *old;
	int n;

	fsnotify_group_lock(audit_tree_group);
	mark = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, audit_tree_group);
	if (!mark)
		return create_chunk(inode, tree);

	/* Every change of the owners happens under the mark mutex: the
	 * chunk is stable here. */
	old = mark_chunk(mark);
	if (!old) /* the inode is dropping the mark */
		return tag_done(mark, nullptr, -ENOENT);
	for (n = 0; n < old->count; n++)
		if (old->owners[n].owner == tree)
			return tag_done(mark, nullptr, 0);

	chunk = alloc_chunk(old->count + 1);
	if (!chunk)
		return tag_done(mark, nullptr, -ENOMEM);

	spin_lock(&hash_lock);
	if (tree->goner) {
		spin_unlock(&hash_lock);
		return tag_done(mark, chunk, 0);
	}
	add_owner(chunk, chunk->count - 1, tree);
	replace_chunk(chunk, old);
	spin_unlock(&hash_lock);
	fsnotify_group_unlock(audit_tree_group);
	fsnotify_put_mark(mark);
	audit_mark_put_chunk(old);
	return 0;
}

static int tag_mount(struct vfsmount *mnt, void *arg)
{
	return tag_chunk(d_backing_inode(mnt->mnt_root), static_cast<struct audit_tree *>(arg));
}

/* Untags the tree's slots: all, or only the uncommitted ones, which
 * trim_marked gathered at the head of the list. */
static void prune_tree_chunks(struct audit_tree *victim, bool tagged)
{
	spin_lock(&hash_lock);
	while (!list_empty(&victim->chunks)) {
		struct audit_node *p = list_entry(victim->chunks.next, struct audit_node, list);
		struct audit_chunk *chunk;
		struct fsnotify_mark *mark;

		if (tagged && !(p->index & AUDIT_NODE_UNCOMMITTED))
			break;
		chunk = find_chunk(p);
		mark = chunk->mark;
		remove_chunk_node(chunk, p);
		/* The mark is being released: its freeing unlinks the chunk. */
		if (!mark)
			continue;
		fsnotify_get_mark(mark);
		spin_unlock(&hash_lock);
		untag_chunk(chunk, mark);
		fsnotify_put_mark(mark);
		spin_lock(&hash_lock);
	}
	spin_unlock(&hash_lock);
}

static void prune_one(struct audit_tree *victim)
{
	prune_tree_chunks(victim, false);
	audit_put_tree(victim);
}

/* The tree's rules go, each with a record; audit_filter_mutex held. */
static void kill_rules(struct audit_context *ctx, struct audit_tree *tree)
{
	struct audit_krule *rule, *next;

	list_for_each_entry_safe(rule, next, &tree->rules, rlist) {
		struct audit_entry *entry = container_of(rule, struct audit_entry, rule);

		list_del_init(&rule->rlist);
		if (rule->tree) {
			/* A rule fully added: it is on the lists. */
			if (audit_enabled) {
				struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
				if (ab) {
					audit_log_format(ab, "op=remove_rule dir=");
					audit_log_untrustedstring(ab, rule->tree->pathname);
					audit_log_key(ab, rule->filterkey);
					audit_log_format(ab, " list=%d res=1", rule->listnr);
					audit_log_end(ab);
				}
			}
			if (rule->exe) {
				audit_remove_mark(rule->exe);
				rule->exe = nullptr;
			}
			rule->tree = nullptr;
			list_del_rcu(&entry->list);
			list_del(&entry->rule.list);
			audit_rule_unlinked(rule);
			call_rcu(&entry->rcu, audit_free_rule_rcu);
		}
	}
}

/* Drops the uncommitted taggings; a tree left without its root dies. */
static void trim_marked(struct audit_tree *tree)
{
	struct list_head *p, *q;

	spin_lock(&hash_lock);
	if (tree->goner) {
		spin_unlock(&hash_lock);
		return;
	}
	for (p = tree->chunks.next; p != &tree->chunks; p = q) {
		struct audit_node *node = list_entry(p, struct audit_node, list);
		q = p->next;
		if (node->index & AUDIT_NODE_UNCOMMITTED) {
			list_del_init(p);
			list_add(p, &tree->chunks);
		}
	}
	spin_unlock(&hash_lock);

	prune_tree_chunks(tree, true);

	spin_lock(&hash_lock);
	if (!tree->root && !tree->goner) {
		tree->goner = 1;
		spin_unlock(&hash_lock);
		mutex_lock(&audit_filter_mutex);
		kill_rules(current->audit_context, tree);
		list_del_init(&tree->list);
		mutex_unlock(&audit_filter_mutex);
		prune_one(tree);
	} else {
		spin_unlock(&hash_lock);
	}
}

static void commit_tree(struct audit_tree *tree)
{
	struct audit_node *node;

	spin_lock(&hash_lock);
	list_for_each_entry(node, &tree->chunks, list)
		node->index &= ~AUDIT_NODE_UNCOMMITTED;
	spin_unlock(&hash_lock);
}

/* Untags and drops every tree on the list, killing their rules first for
 * an event's list (whose records then carry the event's stamp). */
static void prune_list_trees(struct list_head *list, struct audit_context *ctx)
{
	audit_ctl_lock();
	mutex_lock(&audit_filter_mutex);
	while (!list_empty(list)) {
		struct audit_tree *victim = list_entry(list->next, struct audit_tree, list);
		if (ctx)
			kill_rules(ctx, victim);
		list_del_init(&victim->list);
		mutex_unlock(&audit_filter_mutex);
		prune_one(victim);
		mutex_lock(&audit_filter_mutex);
	}
	mutex_unlock(&audit_filter_mutex);
	audit_ctl_unlock();
}

static int prune_tree_thread(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&prune_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		prune_list_trees(&prune_list, nullptr);
	}
	return 0;
}

static int audit_launch_prune(void)
{
	if (prune_thread)
		return 0;
	struct task_struct *t = kthread_run(prune_tree_thread, nullptr, "audit_prune_tree");
	if (IS_ERR(t)) {
		pr_err("cannot start thread audit_prune_tree\n");
		return -ENOMEM;
	}
	prune_thread = t;
	return 0;
}

extern "C" int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op)
{
	if (pathname[0] != '/' || (rule->listnr != AUDIT_FILTER_EXIT && rule->listnr != AUDIT_FILTER_URING_EXIT) ||
	    op != Audit_equal || rule->inode_f || rule->watch || rule->tree)
		return -EINVAL;
	rule->tree = alloc_tree(pathname);
	return rule->tree ? 0 : -ENOMEM;
}

/* Tags every mount at or below the path for the tree. */
static int tag_tree_mounts(struct audit_tree *tree, struct vfsmount *mnt)
{
	return iterate_mounts(tag_mount, tree, mnt);
}

extern "C" int audit_add_tree_rule(struct audit_krule *rule)
{
	struct audit_tree *seed = rule->tree, *tree;
	struct path path;
	struct vfsmount *mnt;
	int err;

	rule->tree = nullptr;
	list_for_each_entry(tree, &tree_list, list) {
		if (!strcmp(seed->pathname, tree->pathname)) {
			audit_put_tree(seed);
			rule->tree = tree;
			list_add(&rule->rlist, &tree->rules);
			return 0;
		}
	}
	tree = seed;
	list_add(&tree->list, &tree_list);
	list_add(&rule->rlist, &tree->rules);
	/* The tagging sleeps and takes the mark mutex. */
	mutex_unlock(&audit_filter_mutex);

	if (unlikely(!prune_thread)) {
		err = audit_launch_prune();
		if (err)
			goto Err;
	}

	err = kern_path(tree->pathname, 0, &path);
	if (err)
		goto Err;
	mnt = collect_mounts(&path);
	path_put(&path);
	if (IS_ERR(mnt)) {
		err = (int)PTR_ERR(mnt);
		goto Err;
	}

	get_tree(tree);
	err = tag_tree_mounts(tree, mnt);
	drop_collected_mounts(mnt);

	if (!err)
		commit_tree(tree);
	else
		trim_marked(tree);

	mutex_lock(&audit_filter_mutex);
	if (list_empty(&rule->rlist)) {
		/* The tree died meanwhile and took the rule with it. */
		audit_put_tree(tree);
		return -ENOENT;
	}
	if (err) {
		audit_put_tree(tree);
		goto Err_locked;
	}
	rule->tree = tree;
	audit_put_tree(tree);
	return 0;

Err:
	mutex_lock(&audit_filter_mutex);
Err_locked:
	list_del_init(&tree->list);
	list_del_init(&tree->rules);
	audit_put_tree(tree);
	return err;
}

/* The copy takes the rule's place among its tree's rules; it shares the
 * tree without a reference of its own. audit_filter_mutex held. */
extern "C" void audit_tree_replace_rule(struct audit_krule *old, struct audit_krule *copy)
{
	spin_lock(&hash_lock);
	list_replace_init(&old->rlist, &copy->rlist);
	spin_unlock(&hash_lock);
}

extern "C" int audit_remove_tree_rule(struct audit_krule *rule)
{
	struct audit_tree *tree = rule->tree;

	if (!tree)
		return 0;
	spin_lock(&hash_lock);
	list_del_init(&rule->rlist);
	if (list_empty(&tree->rules) && !tree->goner) {
		tree->root = nullptr;
		list_del_init(&tree->same_root);
		tree->goner = 1;
		list_move(&tree->list, &prune_list);
		rule->tree = nullptr;
		spin_unlock(&hash_lock);
		if (prune_thread)
			wake_up_process(prune_thread);
		return 1;
	}
	rule->tree = nullptr;
	spin_unlock(&hash_lock);
	return 1;
}

/* 0 when the root of some collected mount carries this chunk key. */
static int compare_root(struct vfsmount *mnt, void *arg)
{
	return inode_to_key(d_backing_inode(mnt->mnt_root)) == (unsigned long)arg;
}

extern "C" void audit_trim_trees(void)
{
	struct list_head cursor;

	mutex_lock(&audit_filter_mutex);
	list_add(&cursor, &tree_list);
	while (cursor.next != &tree_list) {
		struct audit_tree *tree = list_entry(cursor.next, struct audit_tree, list);
		struct audit_node *node;
		struct path path;
		struct vfsmount *root_mnt;
		int err;

		get_tree(tree);
		list_move(&cursor, &tree->list);
		mutex_unlock(&audit_filter_mutex);

		err = kern_path(tree->pathname, 0, &path);
		if (err)
			goto skip_it;
		root_mnt = collect_mounts(&path);
		path_put(&path);
		if (IS_ERR(root_mnt))
			goto skip_it;

		spin_lock(&hash_lock);
		list_for_each_entry(node, &tree->chunks, list) {
			struct audit_chunk *chunk = find_chunk(node);
			/* The chunk's own key stays valid under hash_lock. */
			node->index |= AUDIT_NODE_UNCOMMITTED;
			if (iterate_mounts(compare_root, (void *)chunk->key, root_mnt))
				node->index &= ~AUDIT_NODE_UNCOMMITTED;
		}
		spin_unlock(&hash_lock);
		trim_marked(tree);
		drop_collected_mounts(root_mnt);
	skip_it:
		audit_put_tree(tree);
		mutex_lock(&audit_filter_mutex);
	}
	list_del(&cursor);
	mutex_unlock(&audit_filter_mutex);
}

extern "C" int audit_tag_tree(char *old, char *nw)
{
	struct list_head cursor, barrier;
	int failed = 0;
	struct path path1, path2;
	struct vfsmount *tagged;
	int err;

	err = kern_path(nw, 0, &path2);
	if (err)
		return err;
	tagged = collect_mounts(&path2);
	path_put(&path2);
	if (IS_ERR(tagged))
		return (int)PTR_ERR(tagged);

	err = kern_path(old, 0, &path1);
	if (err) {
		drop_collected_mounts(tagged);
		return err;
	}

	mutex_lock(&audit_filter_mutex);
	list_add(&barrier, &tree_list);
	list_add(&cursor, &barrier);

	while (cursor.next != &tree_list) {
		struct audit_tree *tree = list_entry(cursor.next, struct audit_tree, list);
		int good_one = 0;

		get_tree(tree);
		list_move(&cursor, &tree->list);
		mutex_unlock(&audit_filter_mutex);

		err = kern_path(tree->pathname, 0, &path2);
		if (!err) {
			good_one = path_is_under(&path1, &path2);
			path_put(&path2);
		}
		if (!good_one) {
			audit_put_tree(tree);
			mutex_lock(&audit_filter_mutex);
			continue;
		}

		failed = tag_tree_mounts(tree, tagged);
		if (failed) {
			audit_put_tree(tree);
			mutex_lock(&audit_filter_mutex);
			break;
		}

		mutex_lock(&audit_filter_mutex);
		spin_lock(&hash_lock);
		if (!tree->goner)
			list_move(&tree->list, &tree_list);
		spin_unlock(&hash_lock);
		audit_put_tree(tree);
	}

	while (barrier.prev != &tree_list) {
		struct audit_tree *tree = list_entry(barrier.prev, struct audit_tree, list);

		get_tree(tree);
		list_move(&tree->list, &barrier);
		mutex_unlock(&audit_filter_mutex);

		if (!failed)
			commit_tree(tree);
		else
			trim_marked(tree);

		audit_put_tree(tree);
		mutex_lock(&audit_filter_mutex);
	}
	list_del(&barrier);
	list_del(&cursor);
	mutex_unlock(&audit_filter_mutex);
	path_put(&path1);
	drop_collected_mounts(tagged);
	return failed;
}

extern "C" void audit_kill_trees(struct audit_context *context)
{
	prune_list_trees(&context->killed_trees, context);
}

/* The inode behind the chunk is going: its trees die with it. */
static void evict_chunk(struct audit_chunk *chunk)
{
	struct audit_tree *owner;
	struct list_head *postponed = audit_killed_trees();
	int need_prune = 0;

	mutex_lock(&audit_filter_mutex);
	spin_lock(&hash_lock);
	while (!list_empty(&chunk->trees)) {
		owner = list_entry(chunk->trees.next, struct audit_tree, same_root);
		owner->goner = 1;
		owner->root = nullptr;
		list_del_init(&owner->same_root);
		spin_unlock(&hash_lock);
		if (!postponed) {
			kill_rules(current->audit_context, owner);
			list_move(&owner->list, &prune_list);
			need_prune = 1;
		} else {
			list_move(&owner->list, postponed);
		}
		spin_lock(&hash_lock);
	}
	list_del_rcu(&chunk->hash);
	for (int n = 0; n < chunk->count; n++)
		list_del_init(&chunk->owners[n].list);
	spin_unlock(&hash_lock);
	mutex_unlock(&audit_filter_mutex);
	if (need_prune && prune_thread)
		wake_up_process(prune_thread);
}

static int audit_tree_handle_event(struct fsnotify_mark *, u32, struct inode *, struct inode *, const struct qstr *,
				   u32)
{
	return 0;
}

static void audit_tree_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	struct audit_chunk *chunk;

	fsnotify_group_lock(group);
	spin_lock(&hash_lock);
	chunk = mark_chunk(mark);
	audit_mark(mark)->chunk = nullptr;
	if (chunk)
		chunk->mark = nullptr;
	spin_unlock(&hash_lock);
	fsnotify_group_unlock(group);
	if (chunk) {
		evict_chunk(chunk);
		audit_mark_put_chunk(chunk);
	}
}

static const struct fsnotify_ops audit_tree_ops = {
	.handle_inode_event = audit_tree_handle_event,
	.freeing_mark = audit_tree_freeing_mark,
	.free_mark = audit_tree_destroy_watch,
};

static int __init audit_tree_init(void)
{
	audit_tree_mark_cachep = KMEM_CACHE(audit_tree_mark, SLAB_PANIC);
	audit_tree_group = fsnotify_alloc_group(&audit_tree_ops, 0);
	if (IS_ERR(audit_tree_group)) {
		audit_tree_group = nullptr;
		audit_panic("cannot initialize fsnotify group for rectree watches");
	}
	for (int i = 0; i < HASH_SIZE; i++)
		INIT_LIST_HEAD(&chunk_hash_heads[i]);
	return 0;
}
device_initcall(audit_tree_init);

// Directory-tree references of an event when memory runs out: a path
// lookup below a tree that cannot grow its reference blocks keeps no
// chunk, warns and makes the event one that is written; with memory it
// keeps the chunk and the tree's rule matches.
#include <korvu/audit.h>
#include <korvu/dcache.h>
#include <korvu/init_syscalls.h>
#include <korvu/ktest.h>
#include <korvu/mutex.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../audit_internal.h"
#include "audit_ktest.h"

namespace audit_tree_ktest {

/* An exit rule on every call with a tree on dir, added and deleted as a
 * daemon would; the directory lives as long as the rule. */
class TreeRule {
public:
	explicit TreeRule(const char *dir) : dir_(dir)
	{
		ok_ = !init_mkdir(dir, 0755) && !change(AUDIT_ADD_RULE);
	}
	~TreeRule()
	{
		if (ok_)
			change(AUDIT_DEL_RULE);
		init_rmdir(dir_);
	}
	bool ok() const { return ok_; }
	/* The kernel form of the rule, found by its tree's path. */
	struct audit_krule *rule() const
	{
		struct audit_entry *e;
		struct audit_krule *found = nullptr;

		mutex_lock(&audit_filter_mutex);
		list_for_each_entry(e, &audit_filter_list[AUDIT_FILTER_EXIT], list)
			if (e->rule.tree && !strcmp(audit_tree_path(e->rule.tree), dir_))
				found = &e->rule;
		mutex_unlock(&audit_filter_mutex);
		return found;
	}

private:
	int change(int type) { return audit_ktest_text_rule(type, AUDIT_DIR, dir_); }
	const char *dir_;
	bool ok_ = false;
};

/* A system-call event of the current task on a context of its own,
 * ended without records; the task's own context comes back after. */
class Event {
public:
	Event() : saved_(current->audit_context)
	{
		ctx_ = static_cast<struct audit_context *>(kzalloc(sizeof(*ctx_), GFP_KERNEL));
		if (!ctx_)
			return;
		ctx_->context = AUDIT_CTX_SYSCALL;
		ctx_->state = ctx_->current_state = AUDIT_STATE_BUILD;
		INIT_LIST_HEAD(&ctx_->names_list);
		INIT_LIST_HEAD(&ctx_->killed_trees);
		ctx_->fds[0] = -1;
		current->audit_context = ctx_;
	}
	~Event()
	{
		if (ctx_) {
			/* Dummy: the end releases the references and writes
			 * nothing. */
			ctx_->dummy = 1;
			__audit_free(current);
		}
		current->audit_context = saved_;
	}
	struct audit_context *ctx() const { return ctx_; }

private:
	struct audit_context *saved_;
	struct audit_context *ctx_;
};

static struct task_struct *refs_fail_task;

/* Only this test's reference blocks fail. */
static bool fail_tree_refs(struct kmem_cache *, size_t size, gfp_t)
{
	return current == refs_fail_task && size == sizeof(struct audit_tree_refs);
}

/* The hooks of a lookup of the directory, with the tree-reference blocks
 * failing or not: as a path (its walk to the root) or as a created child
 * (its inode alone). */
static void collect(const struct path *path, bool fail, bool child)
{
	refs_fail_task = fail ? current : nullptr;
	failslab_hook = fail ? fail_tree_refs : nullptr;
	if (child)
		__audit_inode_child(d_backing_inode(path->dentry->d_parent), path->dentry, AUDIT_TYPE_CHILD_CREATE);
	else
		__audit_inode(nullptr, path->dentry, 0);
	failslab_hook = nullptr;
	refs_fail_task = nullptr;
}

struct TreeRefsCase {
	const char *name;
	bool fail, child;
};

KTEST(audit, tree_references_and_out_of_memory)
{
	static const TreeRefsCase cases[] = {
		{"path, memory", false, false},
		{"path, no memory", true, false},
		{"child, memory", false, true},
		{"child, no memory", true, true},
	};
	TreeRule tr("/audit-tree-ktest");
	KTEST_ASSERT(t, tr.ok());
	struct audit_krule *rule = tr.rule();
	KTEST_ASSERT(t, rule != nullptr);

	for (const TreeRefsCase &c : cases) {
		int failures0 = t->failures;
		struct path path;
		/* Looked up before the event: the lookup's own hooks would
		 * collect the chunk. */
		KTEST_ASSERT(t, !kern_path("/audit-tree-ktest", 0, &path));
		{
			Event e;
			struct audit_context *ctx = e.ctx();
			KTEST_EXPECT(t, ctx != nullptr);
			if (ctx) {
				collect(&path, c.fail, c.child);
				if (c.fail) {
					/* No chunk kept, the event written all the
					 * same. */
					KTEST_EXPECT_EQ(t, ctx->current_state, AUDIT_STATE_RECORD);
					KTEST_EXPECT_EQ(t, ctx->prio, 1ULL);
					KTEST_EXPECT(t, ctx->first_trees == nullptr);
				} else {
					/* One chunk, in the last slot of the first
					 * block. */
					KTEST_EXPECT_EQ(t, ctx->current_state, AUDIT_STATE_BUILD);
					KTEST_EXPECT_EQ(t, ctx->prio, 0ULL);
					KTEST_EXPECT(t, ctx->first_trees != nullptr && ctx->trees == ctx->first_trees);
					KTEST_EXPECT_EQ(t, ctx->tree_count, AUDIT_TREE_REFS - 1);
				}
				/* The tree's rule matches exactly when the chunk
				 * was kept. */
				enum audit_state state = AUDIT_STATE_BUILD;
				KTEST_EXPECT_EQ(t, audit_filter_rules(current, rule, ctx, nullptr, &state, false),
						c.fail ? 0 : 1);
			}
		}
		path_put(&path);
		if (t->failures != failures0)
			pr_err("ktest: in case %s\n", c.name);
	}
}

} // namespace audit_tree_ktest

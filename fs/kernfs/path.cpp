/* Names and paths of kernfs nodes: the text of a node's name, relative
 * paths between two nodes, walking a slash-separated path, and the
 * helpers that append a node's name or path to a kernel message. */
#include <korvu/bug.h>
#include <korvu/printk.h>
#include <korvu/rwlock.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "kernfs-internal.h"

/* One shared buffer for walks and messages, so neither needs to allocate. */
static DEFINE_SPINLOCK(kernfs_pr_cont_lock);
static char kernfs_pr_cont_buf[PATH_MAX];

/* Levels from `to` up to its ancestor `from`. */
static size_t kernfs_depth(const struct kernfs_node *from, const struct kernfs_node *to)
{
	size_t depth = 0;
	while (to->parent && to != from) {
		depth++;
		to = to->parent;
	}
	return depth;
}

static struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
	if (kernfs_root_of(a) != kernfs_root_of(b))
		return nullptr;

	size_t da = kernfs_depth(kernfs_root_of(a)->kn, a);
	size_t db = kernfs_depth(kernfs_root_of(b)->kn, b);
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (a != b && a && b) {
		a = a->parent;
		b = b->parent;
	}
	return a == b ? a : nullptr;
}

/* The path text; *truncated tells whether the names did not all fit.
 * Caller holds kernfs_rename_lock for reading. */
static int kernfs_path_from_node_locked(struct kernfs_node *kn_to, struct kernfs_node *kn_from, char *buf,
					size_t buflen, bool *truncated)
{
	*truncated = false;
	if (!kn_to)
		return strscpy(buf, "(null)", buflen);
	if (!kn_from)
		kn_from = kernfs_root_of(kn_to)->kn;
	if (kn_from == kn_to)
		return strscpy(buf, "/", buflen);

	struct kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
	if (WARN_ON(!common))
		return -EINVAL;

	size_t depth_to = kernfs_depth(common, kn_to);
	size_t depth_from = kernfs_depth(common, kn_from);
	size_t len = 0;

	if (buflen)
		buf[0] = '\0';
	for (size_t i = 0; i < depth_from; i++) {
		ssize_t copied = strscpy(buf + len, "/..", buflen - len);
		if (copied < 0)
			return (int)copied;
		len += (size_t)copied;
	}

	/* Names from just below the common ancestor down to kn_to. */
	for (size_t i = depth_to; i-- > 0;) {
		struct kernfs_node *kn = kn_to;
		for (size_t j = 0; j < i; j++)
			kn = kn->parent;
		size_t room = buflen - len;
		size_t need = strlen(kn->name) + 1;
		if (need >= room)
			*truncated = true;
		len += (size_t)scnprintf(buf + len, room, "/%s", kn->name);
	}
	return (int)len;
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen)
{
	unsigned long flags;
	bool truncated;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	int ret = kernfs_path_from_node_locked(to, from, buf, buflen, &truncated);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	ssize_t ret;
	if (!kn)
		ret = strscpy(buf, "(null)", buflen);
	else
		ret = strscpy(buf, kn->parent ? kn->name : "/", buflen);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return (int)ret;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	kernfs_name(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	unsigned long flags, rflags;
	bool truncated;

	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	read_lock_irqsave(&kernfs_rename_lock, rflags);
	int sz = kernfs_path_from_node_locked(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf),
					      &truncated);
	read_unlock_irqrestore(&kernfs_rename_lock, rflags);
	/* A cut path would name another node: say it did not fit instead. */
	if (sz == -E2BIG || (sz >= 0 && truncated))
		pr_cont("(name too long)");
	else if (sz < 0)
		pr_cont("(error)");
	else
		pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns)
{
	struct kernfs_root *root = kernfs_root_of(parent);
	unsigned long flags;

	down_read(&root->kernfs_rwsem);
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	if (strscpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf)) < 0) {
		parent = nullptr;
	} else {
		char *p = kernfs_pr_cont_buf;
		char *name;
		while ((name = strsep(&p, "/")) && parent) {
			if (*name == '\0')
				continue;
			parent = kernfs_find_ns(parent, name, ns);
		}
	}
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
	kernfs_get(parent);
	up_read(&root->kernfs_rwsem);
	return parent;
}

// Names and ancestors of firmware nodes, through each node's operations.
// Optional operations may be absent: a missing name is NULL, a missing
// parent ends the chain, and missing reference operations do nothing.
#include <korvu/err.h>
#include <korvu/fwnode.h>

static bool fwnode_has_op(const struct fwnode_handle *fwnode, size_t off)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops)
		return false;
	return *(void *const *)((const char *)fwnode->ops + off) != nullptr;
}

#define has_op(fwnode, op) fwnode_has_op(fwnode, offsetof(struct fwnode_operations, op))

extern "C" {

const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return has_op(fwnode, get_name) ? fwnode->ops->get_name(fwnode) : nullptr;
}

const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	return has_op(fwnode, get_name_prefix) ? fwnode->ops->get_name_prefix(fwnode) : nullptr;
}

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!has_op(fwnode, get))
		return fwnode;
	return fwnode->ops->get(fwnode);
}

void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (has_op(fwnode, put))
		fwnode->ops->put(fwnode);
}

/* The parent with a reference taken, or NULL. */
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return has_op(fwnode, get_parent) ? fwnode->ops->get_parent(fwnode) : nullptr;
}

/* Moves the reference held on fwnode to its parent. */
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);

	fwnode_handle_put(fwnode);
	return parent;
}

unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	unsigned int count = 0;

	while (parent) {
		count++;
		parent = fwnode_get_next_parent(parent);
	}
	return count;
}

struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	fwnode = fwnode_handle_get(fwnode);
	while (depth && fwnode) {
		fwnode = fwnode_get_next_parent(fwnode);
		depth--;
	}
	return fwnode;
}

} // extern "C"

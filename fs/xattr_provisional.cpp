// Until extended attributes (handler resolution, permission checks, the
// system calls and the store): the layer's in-memory store and its two
// name helpers; its definitions replace these weak ones.
//
// The store keeps each inode's attributes in a red-black tree under a
// reader-writer lock, ordered so that an in-order walk visits names in
// descending byte order. Listing leaves out "trusted." names for callers
// without CAP_SYS_ADMIN; until ACLs and security modules, there are no
// names of theirs to add.
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/xattr.h>

/* The charge of one attribute: a fixed header, the name and the value. */
static constexpr size_t simple_xattr_header = 40;

// Compares the stored name with the key, not the reverse: a key greater than the node gives a
// negative result and sends the walk left.
static int simple_xattr_cmp(const char *key, const struct rb_node *node)
{
	const struct simple_xattr *xattr = rb_entry(node, struct simple_xattr, rb_node);

	return strcmp(xattr->name, key);
}

extern "C" {

// Valid only while name points into the full string, just past the handler's prefix; the prefix
// length is subtracted from the pointer.
__weak const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
	return name - strlen(xattr_prefix(handler));
}

// Counts the NUL as part of the name. A null buffer turns this into pure counting, with
// remaining_size going negative; with a real buffer, a name that does not fit gives -ERANGE and
// leaves both cursors alone.
__weak int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
	size_t len = strlen(name) + 1;

	if (*buffer) {
		if (*remaining_size < (ssize_t)len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
	}
	*remaining_size -= (ssize_t)len;
	return 0;
}

__weak void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	xattrs->rb_root = RB_ROOT;
	rwlock_init(&xattrs->lock);
}

// A 3-byte value under the name "user.x" is charged 40 + 6 + 3 = 49, without the NUL.
__weak size_t simple_xattr_space(const char *name, size_t size)
{
	return simple_xattr_header + strlen(name) + size;
}

__weak struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	size_t len = sizeof(struct simple_xattr) + size;
	struct simple_xattr *new_xattr;

	// A size near SIZE_MAX wraps the sum to less than the header, which is caught here before a
	// too small block is allocated.
	if (len < sizeof(*new_xattr))
		return nullptr;
	new_xattr = (struct simple_xattr *)kvmalloc(len, GFP_KERNEL_ACCOUNT);
	if (!new_xattr)
		return nullptr;
	// Keeps simple_xattr_free usable on an entry that has no name yet.
	new_xattr->name = nullptr;
	new_xattr->size = size;
	if (size)
		memcpy(new_xattr->value, value, size);
	return new_xattr;
}

__weak void simple_xattr_free(struct simple_xattr *xattr)
{
	if (xattr)
		kfree(xattr->name);
	kvfree(xattr);
}

/* Left holds greater names, so walking first to next descends. */
static struct rb_node **simple_xattr_find(struct simple_xattrs *xattrs, const char *name,
					  struct rb_node **parentp)
{
	// Points at a link, not a node: after a match it holds the node, after a miss it is the empty
	// place for an insertion, with parent as its owner.
	struct rb_node **link = &xattrs->rb_root.rb_node;
	struct rb_node *parent = nullptr;

	while (*link) {
		int c = simple_xattr_cmp(name, *link);

		if (c == 0)
			break;
		parent = *link;
		link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
	}
	if (parentp)
		*parentp = parent;
	return link;
}

// Gives the length for a null buffer, -ERANGE for a short one and -ENODATA for a missing name. The
// read lock is held through the copy so that the entry cannot be unlinked meanwhile.
__weak int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
	struct rb_node **link;
	int ret = -ENODATA;

	read_lock(&xattrs->lock);
	link = simple_xattr_find(xattrs, name, nullptr);
	if (*link) {
		struct simple_xattr *xattr = rb_entry(*link, struct simple_xattr, rb_node);

		ret = (int)xattr->size;
		if (buffer) {
			if (size < xattr->size)
				ret = -ERANGE;
			else
				memcpy(buffer, xattr->value, xattr->size);
		}
	}
	read_unlock(&xattrs->lock);
	return ret;
}

// A null value removes. The entry that was replaced or removed is returned for the caller to free,
// null if there was none, or an ERR_PTR on failure.
__weak struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
					     size_t size, int flags)
{
	struct simple_xattr *old_xattr = nullptr, *new_xattr = nullptr;
	struct rb_node **link, *parent;
	int err = 0;

	// Allocation may sleep, so it is finished before the write lock is taken.
	if (value) {
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return (struct simple_xattr *)ERR_PTR(-ENOMEM);
		new_xattr->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
		if (!new_xattr->name) {
			simple_xattr_free(new_xattr);
			return (struct simple_xattr *)ERR_PTR(-ENOMEM);
		}
	}

	write_lock(&xattrs->lock);
	link = simple_xattr_find(xattrs, name, &parent);
	if (*link) {
		old_xattr = rb_entry(*link, struct simple_xattr, rb_node);
		if (flags & XATTR_CREATE)
			err = -EEXIST;
		else if (new_xattr)
			rb_replace_node(&old_xattr->rb_node, &new_xattr->rb_node, &xattrs->rb_root);
		else
			rb_erase(&old_xattr->rb_node, &xattrs->rb_root);
	} else if (flags & XATTR_REPLACE) {
		err = -ENODATA;
	} else if (new_xattr) {
		rb_link_node(&new_xattr->rb_node, parent, link);
		rb_insert_color(&new_xattr->rb_node, &xattrs->rb_root);
	}
	write_unlock(&xattrs->lock);

	// After -EEXIST the old entry is still in the tree and must not be returned; only the new one
	// is discarded.
	if (err) {
		simple_xattr_free(new_xattr);
		return (struct simple_xattr *)ERR_PTR(err);
	}
	return old_xattr;
}

// Takes over an entry with its name already set. Equal names are not detected and would both be
// linked.
__weak void simple_xattr_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
	struct rb_node **link, *parent = nullptr;

	write_lock(&xattrs->lock);
	link = &xattrs->rb_root.rb_node;
	while (*link) {
		parent = *link;
		link = simple_xattr_cmp(new_xattr->name, *link) < 0 ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&new_xattr->rb_node, parent, link);
	rb_insert_color(&new_xattr->rb_node, &xattrs->rb_root);
	write_unlock(&xattrs->lock);
}

// Returns the bytes used, or the bytes needed when buffer is null: size 0 and a remaining count of
// -7 give 7.
__weak ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size)
{
	bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
	ssize_t remaining_size = (ssize_t)size;
	struct rb_node *rbp;
	int err = 0;

	read_lock(&xattrs->lock);
	for (rbp = rb_first(&xattrs->rb_root); rbp; rbp = rb_next(rbp)) {
		struct simple_xattr *xattr = rb_entry(rbp, struct simple_xattr, rb_node);

		if (!trusted && !strncmp(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
			continue;
		err = xattr_list_one(&buffer, &remaining_size, xattr->name);
		if (err)
			break;
	}
	read_unlock(&xattrs->lock);
	return err ? err : (ssize_t)size - remaining_size;
}

// Runs without the lock, so no other user of the store may remain. Every node is erased, which
// leaves an empty tree.
__weak void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space)
{
	struct rb_node *rbp;

	if (freed_space)
		*freed_space = 0;
	rbp = rb_first(&xattrs->rb_root);
	while (rbp) {
		struct simple_xattr *xattr = rb_entry(rbp, struct simple_xattr, rb_node);
		// Fetched first, since the node is freed before the walk moves on.
		struct rb_node *next = rb_next(rbp);

		rb_erase(&xattr->rb_node, &xattrs->rb_root);
		if (freed_space)
			*freed_space += simple_xattr_space(xattr->name, xattr->size);
		simple_xattr_free(xattr);
		rbp = next;
	}
}

} // extern "C"

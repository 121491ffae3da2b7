// The sysctl registry and /proc/sys.
//
// Registered tables hang in a tree of directories, one tree per set; the
// core set is what /proc/sys shows. Every directory keeps the entries of all
// tables inserted into it in one name-ordered tree of ctl_nodes; a node's
// header and its index in that header's node array give its table entry.
//
// Header counters: nreg counts what keeps a header in the tree (its own
// registration, tables and subdirectories below a directory, sets sharing
// it through links); count keeps the memory (the registration and one per
// inode); used counts handlers and walkers working on the entries, and
// unregistration waits for it to drain. All of them, every tree, and
// unregistering, parent, type and the inode lists are guarded by
// sysctl_lock. Nothing allocates or sleeps under it: the lock is dropped
// around allocations and the state looked at again afterwards. Header
// memory is freed after a grace period because dentry name comparison reads
// an inode's header without the lock.
#include <korvu/bpf-cgroup.h>
#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/moduleparam.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/panic.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/splice.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/poll.h>
#include <korvu/sysctl.h>
#include <korvu/uio.h>
#include <korvu/wait.h>

#include "internal.h"

/* The largest read or write a /proc/sys file takes in one call, plus one. */
static constexpr size_t SYSCTL_IO_LIMIT = 4U << 20;

// The one entry of every set's top directory, shared by the static core set and setup_sysctl_set.
// Headers using it have neither a node array nor a parent, so it is not linked into any tree.
static const struct ctl_table root_table[] = {
	{.procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO},
};

/* A table without entries: its header marks a permanently empty directory. */
static const struct ctl_table sysctl_mount_point[1] = {};

static DEFINE_SPINLOCK(sysctl_lock);

extern "C" {

// Initialised statically, so tables can be registered before any set-up function has run. The
// numbers give one table entry, no uses, and one each for count and nreg; nothing here drops that
// first nreg, so the top directory outlasts whatever is registered below it.
struct ctl_table_root sysctl_table_root = {
	.default_set = {
		.is_seen = nullptr,
		.dir = {
			.header = {
				{{root_table, 1, 0, 1, 1}},
				nullptr,
				root_table,
				&sysctl_table_root,
				&sysctl_table_root.default_set,
				nullptr,
				nullptr,
				{nullptr},
				SYSCTL_TABLE_TYPE_DEFAULT,
			},
			.root = RB_ROOT,
		},
	},
};

} // extern "C"

// Declared ahead because these functions recurse: inserting a header may create links, which are
// themselves a header to insert, and dropping one drops its links. The recursion ends at the core
// set, for which insert_links and put_links do nothing.
static void drop_sysctl_table(struct ctl_table_header *header);
static int sysctl_follow_link(struct ctl_table_header **phead, const struct ctl_table **pentry);
static int insert_links(struct ctl_table_header *head);
static void put_links(struct ctl_table_header *header);

// The size alone bounds the walk; no terminating entry is expected, and a size of zero runs the
// body not at all.
#define list_for_each_table_entry(entry, header) \
	for (entry = (header)->ctl_table; entry < (header)->ctl_table + (header)->ctl_table_size; entry++)

static bool sysctl_is_perm_empty_ctl_header(const struct ctl_table_header *hdr)
{
	return hdr->type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

static void sysctl_set_perm_empty_ctl_header(struct ctl_table_header *hdr)
{
	hdr->type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

static void sysctl_clear_perm_empty_ctl_header(struct ctl_table_header *hdr)
{
	hdr->type = SYSCTL_TABLE_TYPE_DEFAULT;
}

static bool is_core_set(const struct ctl_table_set *set) { return set == &sysctl_table_root.default_set; }

// Orders by the common prefix first and then by length, so "ab" sorts before "abc": the first two
// bytes match and 2 - 3 gives -1. Lengths are passed in because path components are not
// terminated.
static int namecmp(const char *name1, int len1, const char *name2, int len2)
{
	int cmp = memcmp(name1, name2, (size_t)min(len1, len2));

	return cmp ? cmp : len1 - len2;
}

// The nodes of a header form an array parallel to its table, so the distance from the first node
// is the table index: the node at header->node + 2 belongs to ctl_table[2].
static const struct ctl_table *node_entry(const struct ctl_node *node)
{
	return &node->header->ctl_table[node - node->header->node];
}

/* Caller holds sysctl_lock. */
static const struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
					  int namelen)
{
	// *phead is written on a match and otherwise left alone, so callers may look at it only when
	// the result is not null.
	struct rb_node *node = dir->root.rb_node;

	while (node) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		const struct ctl_table *entry = node_entry(ctl_node);
		int cmp = namecmp(name, namelen, entry->procname, (int)strlen(entry->procname));

		if (cmp < 0) {
			node = node->rb_left;
		} else if (cmp > 0) {
			node = node->rb_right;
		} else {
			*phead = ctl_node->header;
			return entry;
		}
	}
	return nullptr;
}

/* The path of dir, each ancestor followed by '/', as continuation text. */
static void sysctl_print_dir(struct ctl_dir *dir)
{
	// The parent is printed first, which puts the topmost directory at the front of the path.
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

/* Caller holds sysctl_lock. */
static int insert_entry(struct ctl_table_header *head, const struct ctl_table *entry)
{
	// The node was allocated with the header, so insertion needs no memory and can run under the
	// spinlock. head->parent must already be set, as it names the tree to insert into.
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	struct rb_node **p = &head->parent->root.rb_node, *parent = nullptr;
	const char *name = entry->procname;
	int namelen = (int)strlen(name);

	while (*p) {
		const struct ctl_table *parent_entry;
		int cmp;

		parent = *p;
		parent_entry = node_entry(rb_entry(parent, struct ctl_node, node));
		cmp = namecmp(name, namelen, parent_entry->procname, (int)strlen(parent_entry->procname));
		if (cmp < 0) {
			p = &(*p)->rb_left;
		} else if (cmp > 0) {
			p = &(*p)->rb_right;
		} else {
			// Names are unique within a directory, whichever header they come from. A duplicate is
			// refused before anything is linked, so the tree is unchanged.
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->root);
	return 0;
}

// The entry must be in the tree at this point; erasing a node that was never linked would corrupt
// it.
static void erase_entry(struct ctl_table_header *head, const struct ctl_table *entry)
{
	rb_erase(&head->node[entry - head->ctl_table].node, &head->parent->root);
}

static void init_header(struct ctl_table_header *head, struct ctl_table_root *root, struct ctl_table_set *set,
			struct ctl_node *node, const struct ctl_table *table, size_t table_size)
{
	head->ctl_table = table;
	head->ctl_table_size = (int)table_size;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	// This first nreg is the registration itself, given up by unregister_sysctl_table or, for a
	// directory, by get_subdir. new_links overwrites it with its own number.
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	INIT_HLIST_HEAD(&head->inodes);
	head->type = SYSCTL_TABLE_TYPE_DEFAULT;
	// A set's top directory has no nodes because it is not an entry of any other directory. For
	// other headers these back pointers are what lets node_entry work from a bare node.
	if (node)
		for (size_t i = 0; i < table_size; i++)
			node[i].header = head;
	// The mount point table is recognised by its address, not by its content, so another table of
	// size zero stays an ordinary one.
	if (table == sysctl_mount_point)
		sysctl_set_perm_empty_ctl_header(head);
}

/* Erases the first n entries of head from its directory. */
static void erase_header_entries(struct ctl_table_header *head, int n)
{
	for (int i = 0; i < n; i++)
		erase_entry(head, &head->ctl_table[i]);
}

/* Caller holds sysctl_lock. */
static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
	// Counts the entries already linked, so that the failure path erases exactly those.
	int i = 0, err;

	// A directory marked permanently empty takes no further tables or subdirectories.
	if (sysctl_is_perm_empty_ctl_header(&dir->header))
		return -EROFS;
	// The mark is passed on to the directory, which therefore must have no entries yet.
	if (sysctl_is_perm_empty_ctl_header(header)) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		sysctl_set_perm_empty_ctl_header(&dir->header);
	}

	// Both steps precede insert_links: it reads header->parent to find the matching core
	// directory, and it may drop sysctl_lock, during which this nreg keeps dir from being torn
	// down.
	dir->header.nreg++;
	header->parent = dir;
	err = insert_links(header);
	if (err)
		goto fail_links;
	for (i = 0; i < header->ctl_table_size; i++) {
		err = insert_entry(header, &header->ctl_table[i]);
		if (err)
			goto fail;
	}
	return 0;
fail:
	// If the third entry is a duplicate, i is 2 and entries 0 and 1 are erased; the third was
	// never linked.
	erase_header_entries(header, i);
	put_links(header);
fail_links:
	if (header->ctl_table == sysctl_mount_point)
		sysctl_clear_perm_empty_ctl_header(&dir->header);
	// With the parent cleared, a later drop of this header treats it as one that was never
	// inserted and does not touch a tree.
	header->parent = nullptr;
	drop_sysctl_table(&dir->header);
	return err;
}

/* Use counts of a header. Caller holds sysctl_lock. */
static bool use_table(struct ctl_table_header *p)
{
	// Once unregistration has begun no new use is granted, so the number of users can only fall.
	if (unlikely(p->unregistering))
		return false;
	p->used++;
	return true;
}

static void unuse_table(struct ctl_table_header *p)
{
	// The last user out wakes the unregistering task. Without a waiter unregistering is null here,
	// because the other non-null value is set only while used is zero and use_table then refuses.
	if (!--p->used && unlikely(p->unregistering))
		complete(p->unregistering);
}

static void proc_sys_invalidate_dcache(struct ctl_table_header *head)
{
	// Passes the lock along because the walk over the header's inodes is guarded by it.
	proc_invalidate_siblings_dcache(&head->inodes, &sysctl_lock);
}

/* Entered and left with sysctl_lock held; drops it to wait. */
static void start_unregistering(struct ctl_table_header *p)
{
	// Setting unregistering under the lock closes the header to new users, so the completion fires
	// exactly once, when those already inside have left. The completion lives on this stack; after
	// the wait the pointer is tested for being non-null but not followed.
	if (unlikely(p->used)) {
		struct completion wait;

		init_completion(&wait);
		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
	} else {
		/* Never dereferenced: no user is left to complete it. */
		p->unregistering = (struct completion *)ERR_PTR(-EINVAL);
		spin_unlock(&sysctl_lock);
	}
	// Runs without the lock, before the entries leave the tree. Cached names of this header are
	// already refused by revalidation, and proc_sys_make_inode adds no more inodes to it.
	proc_sys_invalidate_dcache(p);
	spin_lock(&sysctl_lock);
	// Entries stay linked until the users are gone, because a directory walk holding a use steps
	// on from its current node with rb_next.
	erase_header_entries(p, p->ctl_table_size);
}

static struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
	BUG_ON(!head);
	spin_lock(&sysctl_lock);
	// An unregistering header is reported as -ENOENT, as though the entry had already gone.
	if (!use_table(head))
		head = (struct ctl_table_header *)ERR_PTR(-ENOENT);
	spin_unlock(&sysctl_lock);
	return head;
}

static void sysctl_head_finish(struct ctl_table_header *head)
{
	// Null is accepted and ignored; error pointers are not, so callers test for those first.
	if (!head)
		return;
	spin_lock(&sysctl_lock);
	unuse_table(head);
	spin_unlock(&sysctl_lock);
}

static struct ctl_table_set *lookup_header_set(struct ctl_table_root *root)
{
	// A root without a lookup hook has just its default set; otherwise the hook picks the set.
	return root->lookup ? root->lookup(root) : &root->default_set;
}

static const struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
					    const char *name, int namelen)
{
	struct ctl_table_header *head;
	const struct ctl_table *entry;

	spin_lock(&sysctl_lock);
	entry = find_entry(&head, dir, name, namelen);
	// Finding the entry and taking the use happen under one hold of the lock, so the header cannot
	// go away in between. An entry whose header is unregistering counts as absent.
	if (entry && use_table(head))
		*phead = head;
	else
		entry = nullptr;
	spin_unlock(&sysctl_lock);
	return entry;
}

/* Caller holds sysctl_lock. */
static struct ctl_node *first_usable_entry(struct rb_node *node)
{
	// Skips entries whose header is being unregistered. The returned node's header carries a use
	// that the caller must give back.
	for (; node; node = rb_next(node)) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);

		if (use_table(ctl_node->header))
			return ctl_node;
	}
	return nullptr;
}

/* Iteration over a directory's entries in name order, holding a use of the
 * current entry's header. */
static void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead, const struct ctl_table **pentry)
{
	struct ctl_node *ctl_node;

	spin_lock(&sysctl_lock);
	ctl_node = first_usable_entry(rb_first(&dir->root));
	spin_unlock(&sysctl_lock);
	*phead = ctl_node ? ctl_node->header : nullptr;
	*pentry = ctl_node ? node_entry(ctl_node) : nullptr;
}

static void next_entry(struct ctl_table_header **phead, const struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct ctl_node *ctl_node = &head->node[*pentry - head->ctl_table];

	spin_lock(&sysctl_lock);
	// The old use is dropped and the next node found under the same hold of the lock. Were the
	// lock released between the two, the header could be unregistered and its node erased before
	// rb_next read it.
	unuse_table(head);
	ctl_node = first_usable_entry(rb_next(&ctl_node->node));
	spin_unlock(&sysctl_lock);
	*phead = ctl_node ? ctl_node->header : nullptr;
	*pentry = ctl_node ? node_entry(ctl_node) : nullptr;
}

/* Caller holds sysctl_lock. */
static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_header *head;
	const struct ctl_table *entry = find_entry(&head, dir, name, namelen);

	if (!entry)
		return (struct ctl_dir *)ERR_PTR(-ENOENT);
	// A plain file or a link of that name blocks the path with -ENOTDIR.
	if (!S_ISDIR(entry->mode))
		return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
	// The cast holds because sysctl_check_table rejects tables with file type bits in their modes,
	// so a directory entry inside a tree comes from new_dir, whose header is embedded in a
	// ctl_dir.
	return container_of(head, struct ctl_dir, header);
}

/* The directory of set at the same path as dir. Caller holds sysctl_lock. */
static struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
	struct ctl_dir *parent;
	const char *procname;

	// Recursion climbs to the top directory, which maps to the other set's top, and then looks up
	// one name per level on the way back. For net/ipv4 it finds "net" in set's top directory and
	// "ipv4" in that; a missing level returns its error.
	if (!dir->header.parent)
		return &set->dir;
	parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	procname = dir->header.ctl_table[0].procname;
	return find_subdir(parent, procname, (int)strlen(procname));
}

static struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, int namelen)
{
	struct ctl_table *table;
	struct ctl_dir *dir;
	struct ctl_node *node;
	char *new_name;

	// One block holds the directory, its node, its one-entry table and the name, so freeing the
	// header frees them all. The zeroed extra byte terminates the name, as memcpy copies only
	// namelen bytes.
	dir = (struct ctl_dir *)kzalloc(sizeof(*dir) + sizeof(*node) + sizeof(*table) + (size_t)namelen + 1,
					GFP_KERNEL);
	if (!dir)
		return nullptr;
	node = (struct ctl_node *)(dir + 1);
	table = (struct ctl_table *)(node + 1);
	new_name = (char *)(table + 1);
	memcpy(new_name, name, (size_t)namelen);
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	init_header(&dir->header, set->dir.header.root, set, node, table, 1);
	return dir;
}

/* Called holding an nreg reference on dir; on success the reference has
 * moved to the returned subdirectory. */
static struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_set *set = dir->header.set;
	struct ctl_dir *subdir, *fresh = nullptr;
	int err;

	spin_lock(&sysctl_lock);
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	// Only a missing name leads to creation; -ENOTDIR is passed on.
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	// The allocation may sleep, so the lock is released. The caller's nreg keeps dir in the tree
	// meanwhile.
	spin_unlock(&sysctl_lock);
	fresh = new_dir(set, name, namelen);
	spin_lock(&sysctl_lock);
	subdir = (struct ctl_dir *)ERR_PTR(-ENOMEM);
	if (!fresh)
		goto failed;

	/* Another registration may have made it meanwhile. */
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	// On success this adds an nreg to dir for the new subdirectory, which keeps dir in place after
	// the caller's reference is dropped below.
	err = insert_header(dir, &fresh->header);
	subdir = (struct ctl_dir *)ERR_PTR(err);
	if (err)
		goto failed;
	subdir = fresh;
found:
	// This is the caller's reference. A fresh directory starts with nreg 1, reaches 2 here and is
	// back at 1 after the final drop, so it leaves the tree once the caller's own reference and
	// everything put below it are gone.
	subdir->header.nreg++;
failed:
	if (IS_ERR(subdir)) {
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
	}
	// Done on success and failure alike, so a caller that gets an error holds no reference on dir
	// any more.
	drop_sysctl_table(&dir->header);
	/* Drops the creation reference; frees a record that was not inserted. */
	if (fresh)
		drop_sysctl_table(&fresh->header);
	spin_unlock(&sysctl_lock);
	return subdir;
}

static int sysctl_follow_link(struct ctl_table_header **phead, const struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	const struct ctl_table *entry = *pentry;
	// new_links stores the owning root in a link's data, which is how the link leads to the right
	// set for the current access.
	struct ctl_table_root *root = (struct ctl_table_root *)entry->data;
	struct ctl_table_set *set;
	struct ctl_dir *dir;
	int ret;

	spin_lock(&sysctl_lock);
	set = lookup_header_set(root);
	// The link sits in the core tree; the real entry is at the same path in the chosen set.
	dir = xlate_dir(set, head->parent);
	if (IS_ERR(dir)) {
		ret = (int)PTR_ERR(dir);
	} else {
		const char *procname = entry->procname;
		struct ctl_table_header *h = nullptr;

		ret = -ENOENT;
		entry = find_entry(&h, dir, procname, (int)strlen(procname));
		if (entry && use_table(h)) {
			// The use moves from the link's header to the target's, taken before the old one is
			// dropped. On failure *phead and *pentry are unchanged and the caller still owes the
			// use of the link's header.
			unuse_table(head);
			*phead = h;
			*pentry = entry;
			ret = 0;
		}
	}
	spin_unlock(&sysctl_lock);
	return ret;
}

static __printf(3, 4) void sysctl_err(const char *path, const struct ctl_table *table, const char *fmt, ...)
{
	char reason[64];
	va_list args;

	va_start(args, fmt);
	vsnprintf(reason, sizeof(reason), fmt, args);
	va_end(args);
	pr_err("sysctl table check failed: %s/%s %s\n", path, table->procname, reason);
}

static int sysctl_check_table_array(const char *path, const struct ctl_table *table)
{
	unsigned int extra;
	int err = 0;

	if (table->proc_handler == proc_douintvec || table->proc_handler == proc_douintvec_minmax) {
		// These handlers take one value, so maxlen must be exactly one element: an array of two
		// unsigned ints has maxlen 8 and is refused.
		if (table->maxlen != sizeof(unsigned int)) {
			sysctl_err(path, table, "array not allowed");
			err = -EINVAL;
		}
	}
	if (table->proc_handler == proc_dou8vec_minmax) {
		if (table->maxlen != sizeof(u8)) {
			sysctl_err(path, table, "array not allowed");
			err = -EINVAL;
		}
		if (table->extra1) {
			// The limits are read as unsigned ints although the value itself is a u8, so a limit
			// of 255 passes and 256 is refused.
			extra = *(unsigned int *)table->extra1;
			if (extra > 255U) {
				sysctl_err(path, table, "range value too large for proc_dou8vec_minmax");
				err = -EINVAL;
			}
		}
		if (table->extra2) {
			extra = *(unsigned int *)table->extra2;
			if (extra > 255U) {
				sysctl_err(path, table, "range value too large for proc_dou8vec_minmax");
				err = -EINVAL;
			}
		}
	}
	if (table->proc_handler == proc_dobool) {
		if (table->maxlen != sizeof(bool)) {
			sysctl_err(path, table, "array not allowed");
			err = -EINVAL;
		}
	}
	return err;
}

/* Handlers whose entries need data and a size. */
static bool handler_needs_data(proc_handler *h)
{
	static proc_handler *const handlers[] = {
		proc_dostring,
		proc_dobool,
		proc_dointvec,
		proc_douintvec,
		proc_douintvec_minmax,
		proc_dointvec_minmax,
		proc_dou8vec_minmax,
		proc_dointvec_jiffies,
		proc_dointvec_userhz_jiffies,
		proc_dointvec_ms_jiffies,
		proc_doulongvec_minmax,
		proc_doulongvec_ms_jiffies_minmax,
	};

	// Matched by function address, so a custom handler that wraps one of these is not required to
	// have data or maxlen.
	for (proc_handler *known : handlers)
		if (h == known)
			return true;
	return false;
}

/* Reports every problem of every entry; fails if there was any. */
static int sysctl_check_table(const char *path, struct ctl_table_header *header)
{
	const struct ctl_table *entry;
	int err = 0;

	// Errors are collected rather than returned at once, so one registration attempt reports all
	// its problems.
	list_for_each_table_entry(entry, header) {
		if (!entry->procname) {
			pr_err("sysctl table check failed: %s/%s %s\n", path, "(null)", "procname is null");
			err = -EINVAL;
		}
		if (entry->proc_handler && handler_needs_data(entry->proc_handler)) {
			if (!entry->data) {
				sysctl_err(path, entry, "No data");
				err = -EINVAL;
			} else if (!entry->maxlen) {
				sysctl_err(path, entry, "No maxlen");
				err = -EINVAL;
			} else if (sysctl_check_table_array(path, entry)) {
				err = -EINVAL;
			}
		}
		if (!entry->proc_handler) {
			sysctl_err(path, entry, "No proc_handler");
			err = -EINVAL;
		}
		// Only read and write bits are allowed. 0644 passes, while 0755 fails for its execute
		// bits; file type bits fail as well, which keeps directories and links as things this code
		// makes itself.
		if ((entry->mode & (S_IRUGO | S_IWUGO)) != entry->mode) {
			sysctl_err(path, entry, "bogus .mode 0%o", entry->mode);
			err = -EINVAL;
		}
	}
	return err;
}

static struct ctl_table_header *new_links(struct ctl_dir *dir, struct ctl_table_header *head)
{
	struct ctl_table_header *links;
	const struct ctl_table *entry;
	struct ctl_table *link_table, *link;
	struct ctl_node *node;
	size_t name_bytes = 0, nr = (size_t)head->ctl_table_size;
	char *link_name;

	list_for_each_table_entry(entry, head)
		name_bytes += strlen(entry->procname) + 1;

	// A single block holds the header, nr nodes, nr table entries and the packed names. For the
	// names "a" and "bcd" name_bytes is 2 + 4 = 6. The names are copied, so the links do not point
	// into the table they stand for.
	links = (struct ctl_table_header *)kzalloc(
		sizeof(*links) + sizeof(*node) * nr + sizeof(*link_table) * nr + name_bytes, GFP_KERNEL);
	if (!links)
		return nullptr;
	node = (struct ctl_node *)(links + 1);
	link_table = (struct ctl_table *)(node + nr);
	link_name = (char *)(link_table + nr);
	link = link_table;

	list_for_each_table_entry(entry, head) {
		size_t len = strlen(entry->procname) + 1;

		memcpy(link_name, entry->procname, len);
		link->procname = link_name;
		link->mode = S_IFLNK | S_IRWXUGO;
		// The root serves two purposes: sysctl_follow_link asks it for the set, and get_links and
		// put_links use it to tell whose link this is.
		link->data = head->root;
		link_name += len;
		link++;
	}
	init_header(links, dir->header.root, dir->header.set, node, link_table, nr);
	// Each link entry counts as one reference, since put_links drops one per entry. Links for
	// three entries start at 3 and go away when the third is put.
	links->nreg = (int)nr;
	return links;
}

/* Whether every entry of header already has its link or directory in dir;
 * if so, takes a reference on each. Caller holds sysctl_lock. */
static bool get_links(struct ctl_dir *dir, struct ctl_table_header *header, struct ctl_table_root *link_root)
{
	struct ctl_table_header *tmp_head;
	const struct ctl_table *entry, *link;

	// Without entries there is nothing to link, so no link header is made.
	if (header->ctl_table_size == 0 || sysctl_is_perm_empty_ctl_header(header))
		return true;

	list_for_each_table_entry(entry, header) {
		const char *procname = entry->procname;

		link = find_entry(&tmp_head, dir, procname, (int)strlen(procname));
		if (!link)
			return false;
		// A directory present on both sides can be shared, and so can a link to the same root. Any
		// other pairing means the links are not all there, and nothing has been counted yet.
		if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
			continue;
		if (S_ISLNK(link->mode) && link->data == link_root)
			continue;
		return false;
	}

	// The references are taken in a second pass, after every name has matched, so a false return
	// leaves no counts to undo. The lock is held throughout, so each lookup succeeds again.
	list_for_each_table_entry(entry, header) {
		const char *procname = entry->procname;

		find_entry(&tmp_head, dir, procname, (int)strlen(procname));
		tmp_head->nreg++;
	}
	return true;
}

/* Caller holds sysctl_lock; drops it around the allocation. */
static int insert_links(struct ctl_table_header *head)
{
	struct ctl_table_header *links;
	struct ctl_dir *core_parent;
	int err;

	if (is_core_set(head->set))
		return 0;
	// If the core set has no directory at this path there is nowhere to put links, and the
	// registration goes on without them.
	core_parent = xlate_dir(&sysctl_table_root.default_set, head->parent);
	if (IS_ERR(core_parent))
		return 0;
	// Links left by another set of the same root are shared by taking references, which avoids the
	// allocation.
	if (get_links(core_parent, head, head->root))
		return 0;

	// Keeps core_parent in the tree while the lock is released; dropped again at out.
	core_parent->header.nreg++;
	spin_unlock(&sysctl_lock);
	links = new_links(core_parent, head);
	spin_lock(&sysctl_lock);

	err = -ENOMEM;
	if (!links)
		goto out;
	err = 0;
	// The same links may have been inserted while the lock was free. Then the new block is
	// discarded and the existing ones are counted instead.
	if (get_links(core_parent, head, head->root)) {
		kfree(links);
		goto out;
	}
	// The links belong to the core set, so the insert_links call inside this one returns at once.
	// If a name is already taken there by something else, insertion undoes itself and the block
	// can simply be freed.
	err = insert_header(core_parent, links);
	if (err)
		kfree(links);
out:
	drop_sysctl_table(&core_parent->header);
	return err;
}

/* Caller holds sysctl_lock. */
static void put_links(struct ctl_table_header *header)
{
	struct ctl_table_set *root_set = &sysctl_table_root.default_set;
	struct ctl_table_root *root = header->root;
	struct ctl_dir *parent = header->parent;
	struct ctl_dir *core_parent;
	const struct ctl_table *entry;

	if (header->set == root_set)
		return;
	// The reverse of insert_links: without a core directory at this path there are no links to
	// drop.
	core_parent = xlate_dir(root_set, parent);
	if (IS_ERR(core_parent))
		return;

	list_for_each_table_entry(entry, header) {
		struct ctl_table_header *link_head;
		const struct ctl_table *link;
		const char *name = entry->procname;

		link = find_entry(&link_head, core_parent, name, (int)strlen(name));
		// Applies the same match as get_links, so a reference is dropped only on an entry that
		// get_links or new_links could have counted. Something else under that name is reported
		// and left alone.
		if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
			     (S_ISLNK(link->mode) && link->data == root))) {
			drop_sysctl_table(link_head);
		} else {
			pr_err("sysctl link missing during unregister: ");
			sysctl_print_dir(parent);
			pr_cont("%s\n", name);
		}
	}
}

/* Caller holds sysctl_lock. */
static void drop_sysctl_table(struct ctl_table_header *header)
{
	struct ctl_dir *parent = header->parent;

	// Others still need the header in the tree, so nothing is taken down yet.
	if (--header->nreg)
		return;
	if (parent) {
		// Links go first, while the header's entries can still be compared with them.
		// start_unregistering may release the lock to wait, so any caller that can bring nreg to
		// zero on an inserted header must be able to sleep.
		put_links(header);
		start_unregistering(header);
	}
	// Inodes may still hold a count after the header has left the tree; then the last
	// proc_sys_evict_inode frees it.
	if (!--header->count)
		kfree_rcu(header, rcu);
	/* A directory goes with its last entry. */
	if (parent)
		drop_sysctl_table(&parent->header);
}

extern "C" {

// Allocates and checks the header, walks or creates the directories of path, and inserts the table
// in the last one. The table is referenced, not copied, so it has to stay valid until the header
// is unregistered. Any failure returns null.
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 const struct ctl_table *table, size_t table_size)
{
	struct ctl_table_root *root = set->dir.header.root;
	struct ctl_table_header *header;
	struct ctl_dir *dir;
	struct ctl_node *node;
	const char *name, *nextname;

	header = (struct ctl_table_header *)kzalloc(sizeof(*header) + sizeof(*node) * table_size,
						    GFP_KERNEL_ACCOUNT);
	if (!header)
		return nullptr;
	node = (struct ctl_node *)(header + 1);
	init_header(header, root, set, node, table, table_size);
	if (sysctl_check_table(path, header))
		goto fail;

	spin_lock(&sysctl_lock);
	dir = &set->dir;
	/* This reference travels down the path. */
	dir->header.nreg++;
	spin_unlock(&sysctl_lock);

	// For "net/ipv4" the first round has namelen 3 and nextname at "ipv4"; the second finds no
	// slash, takes length 4 and ends the loop. get_subdir swaps the reference on dir for one on
	// the subdirectory each time.
	for (name = path; name; name = nextname) {
		int namelen;

		nextname = strchr(name, '/');
		if (nextname) {
			namelen = (int)(nextname - name);
			nextname++;
		} else {
			namelen = (int)strlen(name);
		}
		// Skips empty components, so a doubled or trailing slash is harmless and an empty path
		// means the top directory.
		if (namelen == 0)
			continue;
		dir = get_subdir(dir, name, namelen);
		// get_subdir has already dropped the reference on the directory above, so only the header
		// is left to free.
		if (IS_ERR(dir))
			goto fail;
	}

	spin_lock(&sysctl_lock);
	if (insert_header(dir, header))
		goto fail_put_dir_locked;
	// The inserted header now holds its own nreg on dir, so the reference that travelled down the
	// path can go.
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
	return header;

fail_put_dir_locked:
	// May remove directories created just for this call, since nothing else keeps them.
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
fail:
	kfree(header);
	return nullptr;
}

struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table, table_size);
}

void __register_sysctl_init(const char *path, const struct ctl_table *table, const char *table_name,
			    size_t table_size)
{
	struct ctl_table_header *hdr = register_sysctl_sz(path, table, table_size);

	// There is no one to return the failure to, so it is only logged. The header is not kept, so
	// such a table cannot be unregistered.
	if (unlikely(!hdr))
		pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

struct ctl_table_header *register_sysctl_mount_point(const char *path)
{
	// With zero entries the header adds no names; its effect is the permanently empty mark that
	// insert_header puts on the directory.
	return register_sysctl_sz(path, sysctl_mount_point, 0);
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
	// Waiting for handlers to finish can sleep. It also means that a handler must not unregister
	// its own header, as its use would never drain.
	might_sleep();
	if (!header)
		return;
	spin_lock(&sysctl_lock);
	drop_sysctl_table(header);
	spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	// The root is taken by every header made in this set, and the missing node array is fine
	// because the top directory is not inserted anywhere.
	init_header(&set->dir.header, root, set, nullptr, root_table, 1);
}

void retire_sysctl_set(struct ctl_table_set *set)
{
	// Every table of the set has to be unregistered before it is retired; a non-empty tree here
	// means one was forgotten.
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

} // extern "C"

/*
 * The files of /proc/sys.
 */

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static ssize_t proc_sys_read(struct kiocb *iocb, struct iov_iter *iter);
static ssize_t proc_sys_write(struct kiocb *iocb, struct iov_iter *iter);
static int proc_sys_open(struct inode *inode, struct file *filp);
static unsigned int proc_sys_poll(struct file *filp, struct poll_table_struct *wait);
static int proc_sys_readdir(struct file *file, struct dir_context *ctx);
static int proc_sys_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
static int proc_sys_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
static int proc_sys_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			    u32 request_mask, unsigned int query_flags);
static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags);
static int proc_sys_delete(const struct dentry *dentry);
static int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str,
			    const struct qstr *name);

static const struct file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read_iter = proc_sys_read,
	.write_iter = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
	.splice_read = copy_splice_read,
	.splice_write = iter_file_splice_write,
};

static const struct file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_sys_readdir,
};

static const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

static const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

static const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
					 const struct ctl_table *table)
{
	struct ctl_table_root *root = head->root;
	struct proc_inode *ei;
	struct inode *inode;

	inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	ei = PROC_I(inode);

	spin_lock(&sysctl_lock);
	// Checked under the same hold of the lock that adds the inode to the header's list. Otherwise
	// an inode could join after start_unregistering had swept the list and keep its dentry alive.
	if (unlikely(head->unregistering)) {
		spin_unlock(&sysctl_lock);
		iput(inode);
		return (struct inode *)ERR_PTR(-ENOENT);
	}
	ei->sysctl = head;
	ei->sysctl_entry = table;
	hlist_add_head_rcu(&ei->sibling_inodes, &head->inodes);
	// Balanced in proc_sys_evict_inode; it keeps the header's memory for as long as the inode
	// points to it.
	head->count++;
	spin_unlock(&sysctl_lock);

	simple_inode_init_ts(inode);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		// Table modes of files carry permission bits only, so the file type is added here;
		// directory modes from new_dir already contain S_IFDIR.
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
		if (sysctl_is_perm_empty_ctl_header(head))
			make_empty_dir_inode(inode);
	}
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	// The root's hook may replace the default ownership, so it runs after the defaults are set.
	if (root->set_ownership)
		root->set_ownership(head, &inode->i_uid, &inode->i_gid);
	return inode;
}

extern "C" void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	// Off the list first, under the lock, so that no later sweep of the header's inodes meets this
	// one. If the header has already left the tree, this can be the last count.
	hlist_del_init_rcu(&PROC_I(inode)->sibling_inodes);
	if (!--head->count)
		kfree_rcu(head, rcu);
	spin_unlock(&sysctl_lock);
}

/* A use of the inode's header; /proc/sys itself stands for the core set's
 * top directory. */
static struct ctl_table_header *grab_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;

	// The /proc/sys directory comes from proc_mkdir and has no header of its own.
	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct ctl_table_header *head = grab_header(dir);
	struct ctl_table_header *h = nullptr;
	const struct qstr *name = &dentry->d_name;
	const struct ctl_table *p;
	struct inode *inode;
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
	struct ctl_dir *ctl_dir;
	int ret;

	if (IS_ERR(head))
		return (struct dentry *)head;
	// Only directory inodes reach this lookup, and their headers are embedded in a ctl_dir.
	ctl_dir = container_of(head, struct ctl_dir, header);

	p = lookup_entry(&h, ctl_dir, (const char *)name->name, (int)name->len);
	if (!p)
		goto out;
	// Links are resolved here and not shown as symlinks: the inode is built from the entry in the
	// set chosen for the current access, with h moved to that entry's header.
	if (S_ISLNK(p->mode)) {
		ret = sysctl_follow_link(&h, &p);
		err = (struct dentry *)ERR_PTR(ret);
		if (ret)
			goto out;
	}

	// Set before the dentry is attached to an inode, so that the set-aware compare and the
	// revalidation apply from its first use.
	d_set_d_op(dentry, &proc_sys_dentry_operations);
	inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
	if (IS_ERR(inode))
		err = (struct dentry *)inode;
	else
		err = d_splice_alias(inode, dentry);
out:
	// The inode has its own count by now, so the uses taken for the lookup can end. When no entry
	// was found h is null.
	if (h)
		sysctl_head_finish(h);
	sysctl_head_finish(head);
	return err;
}

/* The mode bits that apply to the caller: owner bits for uid 0, group bits
 * for members of group 0, other bits for everyone else. No capability
 * overrides them. */
static int test_perm(int mode, int op)
{
	if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_egroup_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	// With mode 0644, uid 0 shifts by 6 and gets 6, so reading and writing pass; anyone outside
	// group 0 keeps 4 in the low bits, so a write is refused. Bits of op other than read, write
	// and execute are ignored.
	if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

static int sysctl_perm(struct ctl_table_header *head, const struct ctl_table *table, int op)
{
	struct ctl_table_root *root = head->root;
	// A root with a permissions hook can answer differently for each caller; the result goes
	// through the same owner, group and other test.
	int mode = root->permissions ? root->permissions(head, table) : table->mode;

	return test_perm(mode, op);
}

static ssize_t proc_sys_call_handler(struct kiocb *iocb, struct iov_iter *iter, int write)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct ctl_table_header *head = grab_header(inode);
	// Read before the error check on head, which is fine because the field belongs to the inode
	// and not to the header.
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	size_t count = iov_iter_count(iter);
	char *kbuf;
	ssize_t error;

	if (IS_ERR(head))
		return PTR_ERR(head);

	/* Every call checks the calling task again, not the opener. */
	error = -EPERM;
	if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
		goto out;
	error = -EINVAL;
	if (!table->proc_handler)
		goto out;
	error = -ENOMEM;
	// The limit itself is already refused, so the largest accepted count is 4194303 and the buffer
	// with its terminator is at most 4194304 bytes.
	if (count >= SYSCTL_IO_LIMIT)
		goto out;
	// Zeroed, with one byte more than asked for, so a read buffer starts out terminated and leaks
	// no old memory.
	kbuf = (char *)kvzalloc(count + 1, GFP_KERNEL);
	if (!kbuf)
		goto out;

	if (write) {
		error = -EFAULT;
		if (!copy_from_iter_full(kbuf, count, iter))
			goto out_free_buf;
		/* Handlers always see a terminated string. */
		kbuf[count] = '\0';
	}

	/* The group's programs may refuse the access or change the value. */
	error = BPF_CGROUP_RUN_PROG_SYSCTL(head, table, write, &kbuf, &count, &iocb->ki_pos);
	if (error)
		goto out_free_buf;
	// The use held on head keeps the table entry valid while the handler runs. The handler may
	// lower count to the number of bytes it consumed or produced.
	error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
	if (error)
		goto out_free_buf;

	if (!write) {
		error = -EFAULT;
		if (copy_to_iter(kbuf, count, iter) < count)
			goto out_free_buf;
	}
	// Reports the count as the handler left it, which for a read may be less than was requested.
	error = (ssize_t)count;
out_free_buf:
	// kbuf and count were passed by address to the cgroup programs, so this frees whatever buffer
	// kbuf points to now.
	kvfree(kbuf);
out:
	sysctl_head_finish(head);
	return error;
}

static ssize_t proc_sys_read(struct kiocb *iocb, struct iov_iter *iter)
{
	return proc_sys_call_handler(iocb, iter, 0);
}

static ssize_t proc_sys_write(struct kiocb *iocb, struct iov_iter *iter)
{
	return proc_sys_call_handler(iocb, iter, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	/* The change count this file has seen. */
	if (table->poll)
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
	sysctl_head_finish(head);
	return 0;
}

static unsigned int proc_sys_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	unsigned int ret = DEFAULT_POLLMASK;
	unsigned long event;

	if (IS_ERR(head))
		return POLLERR | POLLHUP;
	// Without a poll structure the file counts as ready at all times and the default mask is
	// returned.
	if (!table->proc_handler || !table->poll)
		goto out;

	// Queues the caller before the counter is read, so a notification that arrives in between
	// still wakes it.
	poll_wait(filp, &table->poll->wait, wait);
	event = (unsigned long)filp->private_data;
	// A difference from the stored count means a change since open or the last poll. The new count
	// is remembered, so one change is reported once for each open file.
	if (event != (unsigned long)atomic_read(&table->poll->event)) {
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
		ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	}
out:
	sysctl_head_finish(head);
	return ret;
}

extern "C" void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	// The counter moves before the wake-up, so a woken poller finds the new value.
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

/* Emits one entry, instantiating its dentry and inode if needed. False
 * when the caller's buffer is full or memory ran out. */
static bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
				const struct ctl_table *table)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct inode *inode;
	struct qstr qname;
	u64 ino;
	unsigned int type;

	qname.name = (const unsigned char *)table->procname;
	qname.len = (u32)strlen(table->procname);
	child = d_hash_and_lookup(dir, &qname);
	if (IS_ERR(child))
		return false;
	if (!child) {
		struct wait_queue_head wq;

		init_waitqueue_head(&wq);
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			return false;
		// This task won the right to fill in the new dentry. Otherwise d_alloc_parallel returned
		// one that another task has finished, and it is used as it is.
		if (d_in_lookup(child)) {
			struct dentry *res;

			d_set_d_op(child, &proc_sys_dentry_operations);
			inode = proc_sys_make_inode(dir->d_sb, head, table);
			res = IS_ERR(inode) ? (struct dentry *)inode : d_splice_alias(inode, child);
			// Ends the in-lookup state even when making the inode failed, since tasks waiting for
			// this name sleep until then.
			d_lookup_done(child);
			// Non-null means either an error or another dentry to use in place of child; in both
			// cases the reference on child is given up.
			if (unlikely(res)) {
				dput(child);
				if (IS_ERR(res))
					return PTR_ERR(res) == -ENOENT; /* gone meanwhile: skip it */
				child = res;
			}
		}
	}
	inode = d_inode(child);
	// A dentry without an inode has nothing to show; returning true lets the walk carry on with
	// the next entry.
	if (!inode) {
		dput(child);
		return true;
	}
	ino = inode->i_ino;
	// The file type bits of the mode moved down by 12 are the directory entry types: 0040000
	// becomes 4 for a directory and 0100000 becomes 8 for a regular file.
	type = inode->i_mode >> 12;
	dput(child);
	return dir_emit(ctx, (const char *)qname.name, (int)qname.len, ino, type);
}

static bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
				     const struct ctl_table *table)
{
	bool ret = true;

	// Takes a second use of the link's header, because following the link trades the use away
	// while the directory walk still needs its own to step on.
	head = sysctl_head_grab(head);
	if (IS_ERR(head))
		return false;
	/* A link that cannot be followed is passed over. */
	if (!sysctl_follow_link(&head, &table))
		ret = proc_sys_fill_cache(file, ctx, head, table);
	sysctl_head_finish(head);
	return ret;
}

static bool scan(struct ctl_table_header *head, const struct ctl_table *table, unsigned long *pos,
		 struct file *file, struct dir_context *ctx)
{
	bool res;

	// Skips what earlier calls have emitted. pos starts at 2 after the dots; with ctx->pos at 4,
	// entries at 2 and 3 are passed over and the one at 4 is emitted, leaving pos at 5.
	if ((*pos)++ < (unsigned long)ctx->pos)
		return true;
	if (unlikely(S_ISLNK(table->mode)))
		res = proc_sys_link_fill_cache(file, ctx, head, table);
	else
		res = proc_sys_fill_cache(file, ctx, head, table);
	// ctx->pos advances only after success, so an entry that did not fit is tried again by the
	// next call.
	if (res)
		ctx->pos = (loff_t)*pos;
	return res;
}

static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = grab_header(file_inode(file));
	struct ctl_table_header *h = nullptr;
	const struct ctl_table *entry;
	struct ctl_dir *ctl_dir;
	unsigned long pos;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	ctl_dir = container_of(head, struct ctl_dir, header);
	if (!dir_emit_dots(file, ctx))
		goto out;

	pos = 2;
	for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
		if (!scan(h, entry, &pos, file, ctx)) {
			// next_entry drops the use of the current header as it moves on, so leaving the loop
			// early has to drop it here.
			sysctl_head_finish(h);
			break;
		}
	}
out:
	sysctl_head_finish(head);
	return 0;
}

static int proc_sys_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct ctl_table_header *head;
	const struct ctl_table *table;
	int error;

	/* Nothing here is executable. */
	if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;

	head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	table = PROC_I(inode)->sysctl_entry;
	if (!table) /* /proc/sys itself */
		error = mask & MAY_WRITE ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int error;

	// Mode and ownership follow the table and cannot be set through the file. Other changes, such
	// as the size change of an open with O_TRUNC, are let through.
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, attr);
	return 0;
}

static int proc_sys_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			    u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	// Permission bits are taken afresh from the table, so a mode changed there after the inode was
	// made is what gets reported; the file type stays the inode's.
	if (table)
		stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);
	sysctl_head_finish(head);
	return 0;
}





static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode;

	// Makes the path walk try again outside RCU mode, where the dentry and its inode are held by
	// reference.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	inode = d_inode(dentry);
	// Valid as long as the header is not being unregistered; zero makes the caller drop the dentry
	// and look the name up again.
	return inode && PROC_I(inode)->sysctl && !PROC_I(inode)->sysctl->unregistering;
}

static int proc_sys_delete(const struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	// Asked when the last reference goes: entries of an unregistering header are discarded at
	// once, the rest stay cached.
	return inode && PROC_I(inode)->sysctl && !!PROC_I(inode)->sysctl->unregistering;
}

static int sysctl_is_seen(struct ctl_table_header *p)
{
	struct ctl_table_set *set = p->set;
	int res;

	spin_lock(&sysctl_lock);
	// An unregistering header is hidden from everyone. Sets without an is_seen hook, such as the
	// core set, are visible to all.
	if (p->unregistering)
		res = 0;
	else if (!set->is_seen)
		res = 1;
	else
		res = set->is_seen(set);
	spin_unlock(&sysctl_lock);
	return res;
}

/* Equal names of different sets coexist in the dentry cache; each task
 * matches the one of its own set. */
static int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str,
			    const struct qstr *name)
{
	struct ctl_table_header *head;
	struct inode *inode;

	if (name->len != len)
		return 1;
	if (memcmp(name->name, str, len))
		return 1;
	// A dentry still being looked up has no inode to judge by, so the name alone decides.
	if (d_in_lookup(dentry))
		return 0;
	inode = d_inode_rcu(dentry);
	if (!inode)
		return 1;
	// Zero means a match. The header is read without a reference, relying on its memory being
	// freed after a grace period.
	head = READ_ONCE(PROC_I(inode)->sysctl);
	return !head || !sysctl_is_seen(head);
}


extern "C" int proc_sys_init(void)
{
	struct proc_dir_entry *proc_sys_root;

	proc_sys_root = proc_mkdir("sys", nullptr);
	if (!proc_sys_root)
		return -ENOMEM;
	// Replaces the generic proc directory operations, so everything below is resolved from the
	// sysctl trees instead of from proc entries.
	proc_sys_root->proc_iops = &proc_sys_dir_operations;
	proc_sys_root->proc_dir_ops = &proc_sys_dir_file_operations;
	proc_sys_root->nlink = 0;

	sysctl_init_bases();
	return 0;
}

/*
 * Settings from the command line: "sysctl.a.b=v" or "sysctl/a/b=v", and
 * the older names of the alias table.
 */

extern "C" int process_sysctl_arg(char *param, char *val, const char *unused, void *arg)
{
	struct vfsmount **proc_mnt = (struct vfsmount **)arg;
	struct file_system_type *proc_fs_type;
	struct path root;
	struct file *file;
	loff_t pos = 0;
	ssize_t wret;
	char *path;
	int len, err;

	// "sysctl.kernel.foo" and "sysctl/kernel/foo" both leave param at "kernel.foo" or
	// "kernel/foo". A parameter that merely begins with the same letters is ignored, as is one
	// without an alias; both return 0 so that parsing goes on.
	if (strncmp(param, "sysctl", sizeof("sysctl") - 1) == 0) {
		param += sizeof("sysctl") - 1;
		if (param[0] != '/' && param[0] != '.')
			return 0;
		param++;
	} else {
		param = (char *)sysctl_find_alias(param);
		if (!param)
			return 0;
	}

	if (!val)
		return -EINVAL;
	len = (int)strlen(val);
	if (len == 0)
		return -EINVAL;

	/* One private mount serves every setting. */
	if (!*proc_mnt) {
		struct vfsmount *mnt;

		proc_fs_type = get_fs_type("proc");
		if (!proc_fs_type) {
			pr_err("Failed to find procfs to set sysctl from command line\n");
			return 0;
		}
		mnt = kern_mount(proc_fs_type);
		// The mount holds what it needs of the filesystem type, so the reference from get_fs_type
		// is dropped whether mounting worked or not.
		put_filesystem(proc_fs_type);
		if (IS_ERR(mnt)) {
			pr_err("Failed to mount procfs to set sysctl from command line\n");
			return 0;
		}
		*proc_mnt = mnt;
	}

	path = kasprintf(GFP_KERNEL, "sys/%s", param);
	if (!path)
		panic("%s: Failed to allocate path for %s\n", __func__, param);
	// Turns "sys/kernel.foo" into "sys/kernel/foo". Every dot is replaced, so a component that
	// itself contains a dot cannot be named this way.
	strreplace(path, '.', '/');

	root.mnt = *proc_mnt;
	root.dentry = (*proc_mnt)->mnt_root;
	// The path is resolved from the root of the private mount, so it does not matter whether or
	// where user space has mounted proc.
	file = file_open_root(&root, path, O_WRONLY, 0);
	if (IS_ERR(file)) {
		err = (int)PTR_ERR(file);
		if (err == -ENOENT)
			pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param, val);
		else if (err == -EACCES)
			pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", param,
			       val);
		else
			pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file, param, val);
		goto out;
	}
	// Goes through the ordinary write path, so permission checks and the entry's handler apply as
	// for a write from user space.
	wret = kernel_write(file, val, (size_t)len, &pos);
	if (wret < 0) {
		err = (int)wret;
		if (err == -EINVAL)
			pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
		else
			pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(err),
			       param, val);
	} else if (wret != len) {
		pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret,
		       len, path, param, val);
	}
	err = filp_close(file, nullptr);
	if (err)
		pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(err), param, val);
out:
	kfree(path);
	// Failures while opening or writing are logged and still return 0, so one bad setting does not
	// stop the others.
	return 0;
}

extern "C" void do_sysctl_args(void)
{
	struct vfsmount *proc_mnt = nullptr;
	char *command_line;

	// parse_args writes terminators into the string it splits, so it works on a copy and the saved
	// command line stays whole.
	command_line = kstrdup(saved_command_line, GFP_KERNEL);
	if (!command_line)
		panic("%s: Failed to allocate copy of command line\n", __func__);
	parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt, process_sysctl_arg);
	// The mount is made on the first setting that needs it, so without one there is nothing to
	// undo.
	if (proc_mnt)
		kern_unmount(proc_mnt);
	kfree(command_line);
}

// Managed device resources.
//
// Each device keeps one list of records, oldest at the head. A record is a
// devres_node header followed in the same allocation by the payload the
// caller sees; the payload address stands for the resource. Groups are two
// marker nodes (open and close) in one allocation, bracketing a stretch of
// the list so that it can be released on its own; they nest.
//
// Locking: dev->devres_lock (a spin lock, interrupts off) protects the list
// and nothing else. Allocation happens before it is taken and release
// functions run after it is dropped, so both may sleep; match functions run
// under it and must not.
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <arch/sections.h>

/* Constant strings of the image: devm_kstrdup_const hands them out as they
 * are, so devm_kfree must leave them alone. */

struct devres_node {
	struct list_head entry; /* empty while on no list */
	dr_release_t release;	/* also the resource kind for lookups */
	const char *name;
	size_t size; /* payload size as requested */
};

/* The payload is aligned for DMA, which on this platform means 8 bytes. */
constexpr size_t ARCH_DMA_MINALIGN = 8;

struct devres {
	struct devres_node node;
	alignas(ARCH_DMA_MINALIGN) u8 data[];
};

static_assert(offsetof(struct devres, data) % ARCH_DMA_MINALIGN == 0);

struct devres_group {
	struct devres_node node[2]; /* open marker, close marker */
	void *id;
	int color; /* scratch while a range is being removed */
};

static struct devres *to_devres(void *res) { return container_of(res, struct devres, data); }

/* Where the change would be reported to the "devres_log" trace event.
 * Until tracing: nowhere. */
static inline void devres_log(struct device *dev, struct devres_node *node, const char *op) {}

static void set_node_dbginfo(struct devres_node *node, const char *name, size_t size)
{
	node->name = name;
	node->size = size;
}

/* The allocation size for a payload of size bytes, rounded up to what the
 * allocator really hands out; false on overflow. */
static bool check_dr_size(size_t size, size_t *tot_size)
{
	if (unlikely(__builtin_add_overflow(sizeof(struct devres), size, tot_size)))
		return false;
	*tot_size = kmalloc_size_roundup(*tot_size);
	return true;
}

static __always_inline struct devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp,
					       int nid)
{
	size_t tot_size;
	struct devres *dr;

	if (!check_dr_size(size, &tot_size))
		return nullptr;
	dr = (struct devres *)__kmalloc_node_track_caller_noprof(
		tot_size, nullptr, gfp, nid, (unsigned long)__builtin_return_address(0));
	if (unlikely(!dr))
		return nullptr;
	/* Without __GFP_ZERO the payload stays as the allocator left it. */
	if (!(gfp & __GFP_ZERO))
		memset(dr, 0, offsetof(struct devres, data));
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr;
}

/* Caller holds dev->devres_lock. */
static void add_dr(struct device *dev, struct devres_node *node)
{
	devres_log(dev, node, "ADD");
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

/* Caller holds dev->devres_lock. */
static void replace_dr(struct device *dev, struct devres_node *old, struct devres_node *newn)
{
	devres_log(dev, old, "REPLACE");
	BUG_ON(!list_empty(&newn->entry));
	list_replace(&old->entry, &newn->entry);
}

static void group_open_release(struct device *dev, void *res) {}
static void group_close_release(struct device *dev, void *res) {}

static struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == &group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == &group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return nullptr;
}

static bool group_open(const struct devres_group *grp) { return list_empty(&grp->node[1].entry); }

/* Whether node is a record of that kind that the match accepts (any of
 * the kind without a match). Group markers never are: their release
 * functions differ. Caller holds the lock. */
static bool dr_matches(struct device *dev, struct devres_node *node, dr_release_t release,
		       dr_match_t match, void *match_data)
{
	return node->release == release &&
	       (!match || match(dev, container_of(node, struct devres, node)->data, match_data));
}

/* Newest record of that kind the match accepts. Caller holds the lock. */
static struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match,
			      void *match_data)
{
	struct devres_node *node;

	list_for_each_entry_reverse(node, &dev->devres_head, entry)
		if (dr_matches(dev, node, release, match, match_data))
			return container_of(node, struct devres, node);
	return nullptr;
}

/* With an id, the group of that id; without, the newest still open group.
 * Caller holds the lock. */
static struct devres_group *find_group(struct device *dev, void *id)
{
	struct devres_node *node;

	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres_group *grp;

		if (node->release != &group_open_release)
			continue;
		grp = container_of(node, struct devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (group_open(grp)) {
			return grp;
		}
	}
	return nullptr;
}

/* Moves the nodes from first up to end onto todo: every resource, and the
 * markers of the groups lying wholly inside the range (a group only partly
 * inside stays). The count of resources moved. Caller holds the lock. */
static int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end,
			struct list_head *todo)
{
	struct list_head *cur, *next;
	int cnt = 0, nr_groups = 0;

	/* Resources go first, so that only markers remain in the range. */
	for (cur = first; cur != end; cur = next) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		struct devres_group *grp;

		next = cur->next;
		grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}

	if (!nr_groups)
		return cnt;

	/* Colour each group once per marker seen, twice for an open group's
	 * only marker: 2 means the group is wholly inside. */
	for (cur = first; cur != end; cur = next) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		struct devres_group *grp;

		next = cur->next;
		grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));

		grp->color++;
		if (group_open(grp))
			grp->color++;

		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			/* The open marker's release frees the whole group. */
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}

	return cnt;
}

/* Releases and frees what remove_nodes collected, newest first. Called
 * without the lock. */
static void release_nodes(struct device *dev, struct list_head *todo)
{
	struct list_head *cur, *prev;

	for (cur = todo->prev; cur != todo; cur = prev) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		struct devres *dr = container_of(node, struct devres, node);

		prev = cur->prev;
		devres_log(dev, node, "REL");
		node->release(dev, dr->data);
		/* The node is at the start of its devres or devres_group. */
		kfree(node);
	}
}

extern "C" {

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	struct devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO, nid);

	if (unlikely(!dr))
		return nullptr;
	set_node_dbginfo(&dr->node, name, size);
	return dr->data;
}

void devres_free(void *res)
{
	if (res) {
		struct devres *dr = to_devres(res);

		BUG_ON(!list_empty(&dr->node.entry));
		kfree(dr);
	}
}

void devres_add(struct device *dev, void *res)
{
	struct devres *dr = to_devres(res);
	Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);

	add_dr(dev, &dr->node);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);
	struct devres *dr = find_dr(dev, release, match, match_data);

	return dr ? dr->data : nullptr;
}

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = to_devres(new_res);
	struct devres *dr;
	{
		Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);

		dr = find_dr(dev, new_dr->node.release, match, match_data);
		if (!dr) {
			add_dr(dev, &new_dr->node);
			dr = new_dr;
			new_res = nullptr;
		}
	}
	devres_free(new_res);
	return dr->data;
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);
	struct devres *dr = find_dr(dev, release, match, match_data);

	if (!dr)
		return nullptr;
	list_del_init(&dr->node.entry);
	devres_log(dev, &dr->node, "REM");
	return dr->data;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);

	if (unlikely(!res))
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);

	if (unlikely(!res))
		return -ENOENT;
	(*release)(dev, res);
	devres_free(res);
	return 0;
}

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match,
			 void *match_data, void (*fn)(struct device *, void *, void *), void *data)
{
	struct devres_node *node;

	if (!fn)
		return;

	Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);
	list_for_each_entry_reverse(node, &dev->devres_head, entry)
		if (dr_matches(dev, node, release, match, match_data))
			fn(dev, container_of(node, struct devres, node)->data, data);
}

int devres_release_all(struct device *dev)
{
	LIST_HEAD(todo);
	int cnt;

	/* A device that was never initialised has no list to walk. */
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	if (list_empty(&dev->devres_head))
		return 0;

	{
		Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);

		cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
	}
	release_nodes(dev, &todo);
	return cnt;
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	struct devres_group *grp = (struct devres_group *)kmalloc(sizeof(*grp), gfp);

	if (unlikely(!grp))
		return nullptr;

	grp->node[0].release = &group_open_release;
	grp->node[1].release = &group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	set_node_dbginfo(&grp->node[0], "grp<", 0);
	set_node_dbginfo(&grp->node[1], "grp>", 0);
	grp->id = id ? id : grp;
	grp->color = 0;

	Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);
	add_dr(dev, &grp->node[0]);
	return grp->id;
}

void devres_close_group(struct device *dev, void *id)
{
	Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);
	struct devres_group *grp = find_group(dev, id);

	if (grp)
		add_dr(dev, &grp->node[1]);
	else
		WARN_ON(1);
}

void devres_remove_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	{
		Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);

		grp = find_group(dev, id);
		if (grp) {
			list_del_init(&grp->node[0].entry);
			list_del_init(&grp->node[1].entry);
			devres_log(dev, &grp->node[0], "REM");
		} else {
			WARN_ON(1);
		}
	}
	kfree(grp);
}

int devres_release_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	LIST_HEAD(todo);
	int cnt = 0;
	bool found, empty;
	{
		Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);

		grp = find_group(dev, id);
		found = grp != nullptr;
		empty = list_empty(&dev->devres_head);
		if (grp) {
			struct list_head *first = &grp->node[0].entry;
			struct list_head *end = &dev->devres_head;

			if (!group_open(grp))
				end = grp->node[1].entry.next;
			cnt = remove_nodes(dev, first, end, &todo);
		}
	}
	if (found)
		release_nodes(dev, &todo);
	else
		/* A device being torn down has had its groups taken already. */
		WARN_ON(!empty);
	return cnt;
}

/* Managed memory: the memory is the record's own payload, so its release
 * has nothing to do. */
static void devm_kmalloc_release(struct device *dev, void *res) {}

static int devm_kmalloc_match(struct device *dev, void *res, void *data) { return res == data; }

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	struct devres *dr;

	if (unlikely(!size))
		return ZERO_SIZE_PTR;

	dr = alloc_dr(devm_kmalloc_release, size, gfp, dev_to_node(dev));
	if (unlikely(!dr))
		return nullptr;
	set_node_dbginfo(&dr->node, "devm_kzalloc_release", size);
	devres_add(dev, dr->data);
	return dr->data;
}

void devm_kfree(struct device *dev, const void *p)
{
	int rc;

	if (ZERO_OR_NULL_PTR(p) || is_kernel_rodata((unsigned long)p))
		return;
	rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void *>(p));
	WARN_ON(rc);
}

void *devm_krealloc(struct device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
	size_t total_new_size, total_old_size;
	struct devres *old_dr, *new_dr;

	if (unlikely(!new_size)) {
		devm_kfree(dev, ptr);
		return ZERO_SIZE_PTR;
	}
	if (unlikely(ZERO_OR_NULL_PTR(ptr)))
		return devm_kmalloc(dev, new_size, gfp);
	if (WARN_ON(is_kernel_rodata((unsigned long)ptr)))
		return nullptr;

	if (!check_dr_size(new_size, &total_new_size))
		return nullptr;
	total_old_size = ksize(to_devres(ptr));
	if (total_old_size == 0) {
		WARN(1, "Pointer doesn't point to dynamically allocated memory.");
		return nullptr;
	}
	/* The allocation already has room. */
	if (total_new_size <= total_old_size)
		return ptr;

	new_dr = alloc_dr(devm_kmalloc_release, new_size, gfp,
			  dev_to_node(dev));
	if (!new_dr)
		return nullptr;
	set_node_dbginfo(&new_dr->node, "devm_krealloc_release", new_size);

	{
		Guard<spinlock_t, IrqSave> guard(&dev->devres_lock);

		old_dr = find_dr(dev, devm_kmalloc_release, devm_kmalloc_match, ptr);
		if (old_dr)
			/* Keeps the resource's place in the release order. */
			replace_dr(dev, &old_dr->node, &new_dr->node);
	}
	if (!old_dr) {
		kfree(new_dr);
		WARN(1, "Memory chunk not managed or managed by a different device.");
		return nullptr;
	}

	/* Off the list now, so nobody else reaches the old payload. */
	memcpy(new_dr->data, old_dr->data, total_old_size - offsetof(struct devres, data));
	kfree(old_dr);
	return new_dr->data;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return (char *)devm_kmemdup(dev, s, strlen(s) + 1, gfp);
}

const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return devm_kstrdup(dev, s, gfp);
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int len;
	char *p;
	va_list aq;

	va_copy(aq, ap);
	len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = (char *)devm_kmalloc(dev, len + 1, gfp);
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

struct action_devres {
	void *data;
	void (*action)(void *);
};

static void devm_action_release(struct device *dev, void *res)
{
	struct action_devres *devres = (struct action_devres *)res;

	devres->action(devres->data);
}

static int devm_action_match(struct device *dev, void *res, void *p)
{
	struct action_devres *devres = (struct action_devres *)res;
	struct action_devres *target = (struct action_devres *)p;

	return devres->action == target->action && devres->data == target->data;
}

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
	struct action_devres *devres = (struct action_devres *)__devres_alloc_node(
		devm_action_release, sizeof(struct action_devres), GFP_KERNEL, NUMA_NO_NODE, name);

	if (!devres)
		return -ENOMEM;
	devres->data = data;
	devres->action = action;
	devres_add(dev, devres);
	return 0;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = {data, action};

	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = {data, action};

	WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &devres));
}

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};

static void devm_pages_release(struct device *dev, void *res)
{
	struct pages_devres *devres = (struct pages_devres *)res;

	free_pages(devres->addr, devres->order);
}

static int devm_pages_match(struct device *dev, void *res, void *p)
{
	struct pages_devres *devres = (struct pages_devres *)res;
	struct pages_devres *target = (struct pages_devres *)p;

	return devres->addr == target->addr;
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
	struct pages_devres *devres;
	unsigned long addr;

	addr = __get_free_pages(gfp_mask, order);
	if (unlikely(!addr))
		return 0;

	devres = (struct pages_devres *)devres_alloc(devm_pages_release, sizeof(struct pages_devres),
						     GFP_KERNEL);
	if (unlikely(!devres)) {
		free_pages(addr, order);
		return 0;
	}
	devres->addr = addr;
	devres->order = order;
	devres_add(dev, devres);
	return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
	struct pages_devres devres = {addr, 0};

	WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

static void devm_percpu_release(struct device *dev, void *pdata)
{
	free_percpu(*(void __percpu **)pdata);
}

static int devm_percpu_match(struct device *dev, void *data, void *p)
{
	return *(void **)data == p;
}

void __percpu *__devm_alloc_percpu(struct device *dev, size_t size, size_t align)
{
	void __percpu *pcpu;
	void **p;

	pcpu = __alloc_percpu(size, align);
	if (!pcpu)
		return nullptr;

	p = (void **)devres_alloc(devm_percpu_release, sizeof(void *), GFP_KERNEL);
	if (!p) {
		free_percpu(pcpu);
		return nullptr;
	}
	*p = pcpu;
	devres_add(dev, p);
	return pcpu;
}

void devm_free_percpu(struct device *dev, void __percpu *pdata)
{
	WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, (void *)pdata));
}

/* I/O mappings. */

enum class IoremapType { Default, Uc, Wc };

static void devm_ioremap_release(struct device *dev, void *res)
{
	iounmap(*(void __iomem **)res);
}

static int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
	return *(void **)res == match_data;
}

static void __iomem *__devm_ioremap(struct device *dev, resource_size_t offset,
				    resource_size_t size, IoremapType type)
{
	void __iomem **ptr, *addr = nullptr;

	ptr = (void __iomem **)devres_alloc_node(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL,
						 dev_to_node(dev));
	if (!ptr)
		return nullptr;

	switch (type) {
	case IoremapType::Default:
		addr = ioremap(offset, size);
		break;
	case IoremapType::Uc:
		addr = ioremap_uc(offset, size);
		break;
	case IoremapType::Wc:
		addr = ioremap_wc(offset, size);
		break;
	}

	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, IoremapType::Default);
}

void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, IoremapType::Uc);
}

void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, IoremapType::Wc);
}

static void __iomem *__devm_ioremap_resource(struct device *dev, const struct resource *res,
					     IoremapType type)
{
	resource_size_t size;
	void __iomem *dest_ptr;
	char *pretty_name;

	BUG_ON(!dev);
	if (!res || resource_type(res) != IORES_F_MEM) {
		dev_err_probe(dev, -EINVAL, "invalid resource %pR\n", res);
		return (void __iomem *)ERR_PTR(-EINVAL);
	}
	size = resource_size(res);
	if (res->name)
		pretty_name = devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name);
	else
		pretty_name = devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
	if (!pretty_name) {
		dev_err(dev, "can't generate pretty name for resource %pR\n", res);
		return (void __iomem *)ERR_PTR(-ENOMEM);
	}
	if (!__devm_request_region(dev, &iomem_resource, res->start, size, pretty_name)) {
		dev_err(dev, "can't request region for resource %pR\n", res);
		return (void __iomem *)ERR_PTR(-EBUSY);
	}
	dest_ptr = __devm_ioremap(dev, res->start, size, type);
	if (!dest_ptr) {
		dev_err(dev, "ioremap failed for resource %pR\n", res);
		__devm_release_region(dev, &iomem_resource, res->start, size);
		return (void __iomem *)ERR_PTR(-ENOMEM);
	}
	return dest_ptr;
}

void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, IoremapType::Default);
}

void __iomem *devm_ioremap_resource_wc(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, IoremapType::Wc);
}

void devm_iounmap(struct device *dev, void __iomem *addr)
{
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, (void *)addr));
	iounmap(addr);
}

void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index,
			    resource_size_t *size)
{
	/* No device-tree mappings on this platform. */
	return (void __iomem *)ERR_PTR(-EINVAL);
}

static void devm_ioport_map_release(struct device *dev, void *res)
{
	ioport_unmap(*(void __iomem **)res);
}

static int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
	return *(void **)res == match_data;
}

void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	void __iomem **ptr, *addr;

	ptr = (void __iomem **)devres_alloc_node(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL,
						 dev_to_node(dev));
	if (!ptr)
		return nullptr;

	addr = ioport_map(port, nr);
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
	ioport_unmap(addr);
	WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, (void *)addr));
}

} // extern "C"

// The "memory" system subsystem: physical memory in fixed-size aligned
// blocks, each a device memoryN under /sys/devices/system/memory, looked up
// by section through an xarray, and the memory notifier chain.
//
// The memory hot-plug core is not in the image, so blocks cannot be
// brought on or off line from here; the boot blocks are registered on line
// and their files report them.
#include <korvu/atomic.h>
#include <korvu/crash_core.h>
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/bitops.h>
#include <korvu/memblock.h>
#include <korvu/memory.h>
#include <korvu/memory-failure.h>
#include <korvu/mmzone.h>
#include <korvu/node.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>
#include <korvu/xarray.h>

extern "C" {

// Presents memory sections as block devices and keeps them findable by block id. memory_dev_init
// sets sections_per_block first, since conversions between sections and block ids depend on it,
// then registers the subsystem and the boot blocks. Lookups go through an xarray and return a
// device reference that the caller must drop. A write to a block's state file goes through the
// device core to memory_subsys_online or memory_subsys_offline, which track the state around the
// page-level work. Memory groups live in a second xarray and list the blocks that belong to them.
static unsigned long sections_per_block;
// Keyed by block id. An entry takes no reference of its own, so remove_memory_block erases it
// before unregistering the device.
static DEFINE_XARRAY(memory_blocks);
static BLOCKING_NOTIFIER_HEAD(memory_chain);

/* The first page frame of a block, and how many every block covers. */
static unsigned long memory_block_start_pfn(const struct memory_block *mem)
{
	return mem->start_section_nr << PFN_SECTION_SHIFT;
}

static unsigned long memory_block_nr_pages(void) { return PAGES_PER_SECTION * sections_per_block; }

static unsigned long memory_block_id(unsigned long section_nr)
{
	// With four sections to a block, sections 8 to 11 all give id 2. The divisor is zero until
	// memory_dev_init sets it, so no lookup may run earlier.
	return section_nr / sections_per_block;
}

static unsigned long pfn_to_block_id(unsigned long pfn)
{
	return memory_block_id(pfn_to_section_nr(pfn));
}

static unsigned long phys_to_block_id(unsigned long phys)
{
	return pfn_to_block_id(PFN_DOWN(phys));
}

static struct memory_block *to_memory_block(struct device *dev)
{
	return container_of(dev, struct memory_block, dev);
}

static int memory_subsys_online(struct device *dev);
static int memory_subsys_offline(struct device *dev);

// The device core joins dev_name and the device's id into the name, so block 2 becomes memory2.
const struct bus_type memory_subsys = {
	.name = "memory",
	.dev_name = "memory",
	.online = memory_subsys_online,
	.offline = memory_subsys_offline,
};

// Indexed by the MMOP value and searched for the reverse mapping, so a new online type needs its
// entry here.
static const char *const online_type_to_str[] = {
	[MMOP_OFFLINE] = "offline",
	[MMOP_ONLINE] = "online",
	[MMOP_ONLINE_KERNEL] = "online_kernel",
	[MMOP_ONLINE_MOVABLE] = "online_movable",
};

int mhp_online_type_from_str(const char *str)
{
	for (int i = 0; i < (int)ARRAY_SIZE(online_type_to_str); i++) {
		// sysfs_streq ignores one trailing newline but otherwise compares whole strings, so
		// "online\n" matches "online" and not "online_kernel".
		if (sysfs_streq(str, online_type_to_str[i]))
			return i;
	}
	return -EINVAL;
}

int register_memory_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&memory_chain, nb);
}

void unregister_memory_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&memory_chain, nb);
}

// Returns the raw notifier value; callers that want an errno must pass it through
// notifier_to_errno. The chain is a blocking one, so the callbacks may sleep.
int memory_notify(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&memory_chain, val, v);
}

static ssize_t phys_index_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);

	// Prints the block id, not a section number: with four sections to a block, a block starting
	// at section 8 shows 00000002.
	return sysfs_emit(buf, "%08lx\n", memory_block_id(mem->start_section_nr));
}
static DEVICE_ATTR_RO(phys_index);

static ssize_t state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);

	switch (mem->state) {
	case MEM_ONLINE:
		return sysfs_emit(buf, "online\n");
	case MEM_OFFLINE:
		return sysfs_emit(buf, "offline\n");
	// Visible only while memory_subsys_offline is at work on the block.
	case MEM_GOING_OFFLINE:
		return sysfs_emit(buf, "going-offline\n");
	default:
		WARN_ON(1);
		return sysfs_emit(buf, "ERROR-UNKNOWN-%ld\n", mem->state);
	}
}
// Picks a zone from the requested online type, lets the notifiers object, then hands the pages
// over. The caller checks and updates mem->state; this function only records the zone.
static int memory_block_online(struct memory_block *mem)
{
	unsigned long start_pfn = memory_block_start_pfn(mem);
	unsigned long nr_pages = memory_block_nr_pages();
	struct memory_notify arg;
	struct zone *zone;
	int ret;

	// A block with a page known to be bad is not brought on line.
	if (atomic_long_read(&mem->nr_hwpoison))
		return -EHWPOISON;
	zone = zone_for_pfn_range(mem->online_type, mem->nid, mem->group, start_pfn, nr_pages);

	/* Blocks are only ever the boot memory here: their page records are
	 * outside the block, so none of it is held back for them. */
	arg.altmap_start_pfn = start_pfn;
	arg.altmap_nr_pages = 0;
	arg.start_pfn = start_pfn;
	arg.nr_pages = nr_pages;
	arg.status_change_nid_normal = arg.status_change_nid = 0;

	mem_hotplug_begin();
	ret = memory_notify(MEM_PREPARE_ONLINE, &arg);
	// A notifier's veto arrives encoded with the chain's stop bits and must be decoded before it
	// can be tested or returned as an errno.
	ret = notifier_to_errno(ret);
	if (!ret) {
		ret = online_pages(start_pfn, nr_pages, zone, mem->group);
		// Listeners that prepared for the block are told to undo it. The zone is stored only on
		// success, because memory_block_offline takes a set zone as leave to proceed.
		if (ret)
			memory_notify(MEM_FINISH_OFFLINE, &arg);
		else
			mem->zone = zone;
	}
	mem_hotplug_done();
	return ret;
}

static int memory_block_offline(struct memory_block *mem)
{
	unsigned long start_pfn = memory_block_start_pfn(mem);
	unsigned long nr_pages = memory_block_nr_pages();
	struct memory_notify arg = {};
	int ret;

	/* A block across zones or nodes cannot go as a whole. */
	if (!mem->zone)
		return -EINVAL;
	mem_hotplug_begin();
	ret = offline_pages(start_pfn, nr_pages, mem->zone, mem->group);
	if (!ret) {
		// The next online may choose another zone, so the old one must not linger.
		mem->zone = nullptr;
		arg.altmap_start_pfn = arg.start_pfn = start_pfn;
		arg.nr_pages = nr_pages;
		memory_notify(MEM_FINISH_OFFLINE, &arg);
	}
	mem_hotplug_done();
	return ret;
}

static int memory_subsys_online(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);
	int ret;

	if (mem->state == MEM_ONLINE)
		return 0;
	/* Brought on line by the generic online file or the core. */
	if (mem->online_type == MMOP_OFFLINE)
		mem->online_type = MMOP_ONLINE;
	// Only a block fully off line may start; one in MEM_GOING_OFFLINE gets -EINVAL.
	ret = mem->state == MEM_OFFLINE ? memory_block_online(mem) : -EINVAL;
	if (!ret)
		mem->state = MEM_ONLINE;
	// Reset on failure too, so that a kernel or movable request does not carry over to a later
	// online that names no type.
	mem->online_type = MMOP_OFFLINE;
	return ret;
}

// Asking for a block that is already off line succeeds without doing anything.
static int memory_subsys_offline(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);
	int ret;

	if (mem->state == MEM_OFFLINE)
		return 0;
	if (mem->state != MEM_ONLINE)
		return -EINVAL;
	mem->state = MEM_GOING_OFFLINE;
	ret = memory_block_offline(mem);
	// A failed attempt puts the block back on line, so MEM_GOING_OFFLINE never outlasts this call.
	mem->state = ret ? MEM_ONLINE : MEM_OFFLINE;
	return ret;
}

static ssize_t state_store(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t count)
{
	const int online_type = mhp_online_type_from_str(buf);
	struct memory_block *mem = to_memory_block(dev);
	int ret;

	if (online_type < 0)
		return -EINVAL;
	// May fail instead of waiting for a busy lock; the error goes back as it is so that the write
	// can be restarted.
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	switch (online_type) {
	case MMOP_ONLINE_KERNEL:
	case MMOP_ONLINE_MOVABLE:
	case MMOP_ONLINE:
		// The device core's online callback takes only the device, so the wanted type travels in
		// the block.
		mem->online_type = online_type;
		ret = device_online(&mem->dev);
		break;
	// Only MMOP_OFFLINE gets here, as unknown strings were turned away above.
	default:
		ret = device_offline(&mem->dev);
		break;
	}
	unlock_device_hotplug();
	// device_online and device_offline return 1 when the device was already in the wanted state,
	// hence the separate test for positive values below.
	if (ret < 0)
		return ret;
	/* Already as asked. */
	if (ret)
		return -EINVAL;
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(state);

static ssize_t phys_device_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", 0);
}
static DEVICE_ATTR_RO(phys_device);

static ssize_t removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The same answer for every block; whether its pages can really be given up shows only when
	// going off line is tried.
	return sysfs_emit(buf, "%d\n", 1);
}
static DEVICE_ATTR_RO(removable);

static ssize_t valid_zones_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);
	unsigned long start_pfn = memory_block_start_pfn(mem);
	unsigned long nr_pages = memory_block_nr_pages();
	struct zone *def, *kernel, *movable;
	int len;

	// An on-line block has its zone settled. "none" means no single zone was recorded, and such a
	// block cannot be taken off line.
	if (mem->state == MEM_ONLINE)
		return sysfs_emit(buf, "%s\n", mem->zone ? mem->zone->name : "none");

	/* The zone plain "online" would pick, then the others that differ. */
	def = zone_for_pfn_range(MMOP_ONLINE, mem->nid, mem->group, start_pfn, nr_pages);
	kernel = zone_for_pfn_range(MMOP_ONLINE_KERNEL, mem->nid, mem->group, start_pfn, nr_pages);
	movable = zone_for_pfn_range(MMOP_ONLINE_MOVABLE, mem->nid, mem->group, start_pfn, nr_pages);
	// If the default and kernel choices are both Normal and the movable one is Movable, the line
	// reads "Normal Movable".
	len = sysfs_emit(buf, "%s", def->name);
	if (kernel != def)
		len += sysfs_emit_at(buf, len, " %s", kernel->name);
	if (movable != def)
		len += sysfs_emit_at(buf, len, " %s", movable->name);
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}
static DEVICE_ATTR_RO(valid_zones);

static struct attribute *memory_memblk_attrs[] = {
	&dev_attr_phys_index.attr,
	&dev_attr_state.attr,
	&dev_attr_phys_device.attr,
	&dev_attr_removable.attr,
	&dev_attr_valid_zones.attr,
	nullptr,
};

static const struct attribute_group memory_memblk_attr_group = {
	.attrs = memory_memblk_attrs,
};

static const struct attribute_group *memory_memblk_attr_groups[] = {
	&memory_memblk_attr_group,
	nullptr,
};

static ssize_t block_size_bytes_show(struct device *dev, struct device_attribute *attr,
				     char *buf)
{
	// Hexadecimal without a 0x prefix: 128 MiB reads 8000000.
	return sysfs_emit(buf, "%lx\n", memory_block_size_bytes());
}
static DEVICE_ATTR_RO(block_size_bytes);

static ssize_t auto_online_blocks_show(struct device *dev, struct device_attribute *attr,
				       char *buf)
{
	return sysfs_emit(buf, "%s\n", online_type_to_str[mhp_get_default_online_type()]);
}

static ssize_t auto_online_blocks_store(struct device *dev, struct device_attribute *attr,
					const char *buf, size_t count)
{
	const int online_type = mhp_online_type_from_str(buf);

	if (online_type < 0)
		return -EINVAL;
	// Changes only the default policy; no block changes state here.
	mhp_set_default_online_type(online_type);
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(auto_online_blocks);

static ssize_t crash_hotplug_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", crash_check_hotplug_support());
}
static DEVICE_ATTR_RO(crash_hotplug);

static struct attribute *memory_root_attrs[] = {
	&dev_attr_block_size_bytes.attr,
	&dev_attr_auto_online_blocks.attr,
	&dev_attr_crash_hotplug.attr,
	nullptr,
};

static const struct attribute_group memory_root_attr_group = {
	.attrs = memory_root_attrs,
};

static const struct attribute_group *memory_root_attr_groups[] = {
	&memory_root_attr_group,
	nullptr,
};

// Null when the id has no block; otherwise the caller owes a put_device.
static struct memory_block *find_memory_block_by_id(unsigned long block_id)
{
	struct memory_block *mem = (struct memory_block *)xa_load(&memory_blocks, block_id);

	if (mem)
		get_device(&mem->dev);
	return mem;
}

struct memory_block *find_memory_block(unsigned long section_nr)
{
	return find_memory_block_by_id(memory_block_id(section_nr));
}

static void memory_block_release(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);

	// The altmap must be detached before the last reference goes, since nothing here frees it.
	WARN_ON(mem->altmap);
	kfree(mem);
}

static int add_memory_block(unsigned long block_id, unsigned long state, struct vmem_altmap *altmap,
			    struct memory_group *group)
{
	struct memory_block *mem;
	int ret;

	mem = find_memory_block_by_id(block_id);
	if (mem) {
		// The block was looked up only to detect a duplicate, so its reference goes straight back.
		put_device(&mem->dev);
		return -EEXIST;
	}
	mem = (struct memory_block *)kzalloc(sizeof(*mem), GFP_KERNEL);
	if (!mem)
		return -ENOMEM;

	// The inverse of memory_block_id: id 2 with four sections to a block starts at section 8.
	mem->start_section_nr = block_id * sections_per_block;
	mem->state = state;
	// Marks that no node has claimed the block yet, which memory_block_add_nid relies on.
	mem->nid = NUMA_NO_NODE;
	INIT_LIST_HEAD(&mem->group_next);

	mem->dev.bus = &memory_subsys;
	mem->dev.id = block_id;
	mem->dev.release = memory_block_release;
	mem->dev.groups = memory_memblk_attr_groups;
	// The device core's own flag must agree with mem->state, or device_online would take an
	// off-line block for one already on line.
	mem->dev.offline = state == MEM_OFFLINE;

	ret = device_register(&mem->dev);
	if (ret) {
		// The device is initialised even when registration fails, so the put frees mem through
		// memory_block_release.
		put_device(&mem->dev);
		return ret;
	}
	// Stored only after registration, so a lookup cannot return a block whose device was never set
	// up.
	ret = xa_err(xa_store(&memory_blocks, block_id, mem, GFP_KERNEL));
	if (ret) {
		device_unregister(&mem->dev);
		return ret;
	}
	// Set once nothing can fail any more; on the error paths above the release finds no altmap and
	// does not warn.
	mem->altmap = altmap;
	if (group) {
		mem->group = group;
		list_add(&mem->group_next, &group->memory_blocks);
	}
	return 0;
}

// Takes over the caller's lookup reference as well as the registration's, so mem must not be used
// afterwards.
static void remove_memory_block(struct memory_block *mem)
{
	if (WARN_ON_ONCE(mem->dev.bus != &memory_subsys))
		return;
	// Goes first so that new lookups miss the block while it is being torn down.
	WARN_ON(xa_erase(&memory_blocks, mem->dev.id) == nullptr);
	if (mem->group) {
		list_del(&mem->group_next);
		mem->group = nullptr;
	}
	/* The lookup's reference, then the device. */
	put_device(&mem->dev);
	device_unregister(&mem->dev);
}

// Creates every block of the range off line, or none: a failure removes those already made. start
// and size must be multiples of the block size.
int create_memory_block_devices(unsigned long start, unsigned long size, struct vmem_altmap *altmap,
				struct memory_group *group)
{
	const unsigned long start_block_id = pfn_to_block_id(PFN_DOWN(start));
	// One past the last block, which holds only because the range is aligned. A size of zero gives
	// an empty loop.
	const unsigned long end_block_id = pfn_to_block_id(PFN_DOWN(start + size));
	unsigned long block_id;
	int ret = 0;

	if (WARN_ON_ONCE(!IS_ALIGNED(start, memory_block_size_bytes()) ||
			 !IS_ALIGNED(size, memory_block_size_bytes())))
		return -EINVAL;

	for (block_id = start_block_id; block_id != end_block_id; block_id++) {
		ret = add_memory_block(block_id, MEM_OFFLINE, altmap, group);
		if (ret)
			break;
	}
	if (ret) {
		// block_id is the one that failed, so only those before it are undone: with blocks 4 to 7
		// and a failure at 6, blocks 4 and 5 go.
		for (unsigned long id = start_block_id; id != block_id; id++) {
			struct memory_block *mem = find_memory_block_by_id(id);

			if (WARN_ON_ONCE(!mem))
				continue;
			// The altmap stays with the caller on failure, and the release would warn if it were
			// still attached.
			mem->altmap = nullptr;
			remove_memory_block(mem);
		}
	}
	return ret;
}

void remove_memory_block_devices(unsigned long start, unsigned long size)
{
	const unsigned long start_block_id = pfn_to_block_id(PFN_DOWN(start));
	const unsigned long end_block_id = pfn_to_block_id(PFN_DOWN(start + size));

	if (WARN_ON_ONCE(!IS_ALIGNED(start, memory_block_size_bytes()) ||
			 !IS_ALIGNED(size, memory_block_size_bytes())))
		return;

	for (unsigned long block_id = start_block_id; block_id != end_block_id; block_id++) {
		struct memory_block *mem = find_memory_block_by_id(block_id);

		if (WARN_ON_ONCE(!mem))
			continue;
		// The block's share of the poison count is subtracted now, because its own counter is
		// freed with it.
		num_poisoned_pages_sub(-1UL, atomic_long_read(&mem->nr_hwpoison));
		// Must come before the removal, which may free mem.
		unregister_memory_block_under_nodes(mem);
		remove_memory_block(mem);
	}
}

/* ---- memory groups ---- */

static DEFINE_XARRAY_FLAGS(memory_groups, XA_FLAGS_ALLOC);
// Set on dynamic groups so that walk_dynamic_memory_groups skips static ones without looking at
// them.
#define MEMORY_GROUP_MARK_DYNAMIC XA_MARK_1

// Copies the caller's template to the heap and returns its id, or a negative errno.
static int memory_group_register(struct memory_group group)
{
	struct memory_group *new_group;
	u32 mgid;
	int ret;

	if (!node_possible(group.nid))
		return -EINVAL;
	new_group = (struct memory_group *)kzalloc(sizeof(*new_group), GFP_KERNEL);
	if (!new_group)
		return -ENOMEM;
	*new_group = group;
	// After the copy, since a list head points at itself and the assignment would overwrite it.
	INIT_LIST_HEAD(&new_group->memory_blocks);

	// Ids are limited to 31 bits so that they fit a non-negative int and cannot be confused with
	// an error.
	ret = xa_alloc(&memory_groups, &mgid, new_group, xa_limit_31b, GFP_KERNEL);
	if (ret) {
		kfree(new_group);
		return ret;
	}
	if (group.is_dynamic)
		xa_set_mark(&memory_groups, mgid, MEMORY_GROUP_MARK_DYNAMIC);
	return (int)mgid;
}

int memory_group_register_static(int nid, unsigned long max_pages)
{
	struct memory_group group = {};

	group.nid = nid;
	group.s.max_pages = max_pages;
	if (!max_pages)
		return -EINVAL;
	return memory_group_register(group);
}

int memory_group_register_dynamic(int nid, unsigned long unit_pages)
{
	struct memory_group group = {};

	group.nid = nid;
	group.is_dynamic = true;
	group.d.unit_pages = unit_pages;
	// A unit must be a power of two and cover at least one block: with 128 MiB blocks and 4 KiB
	// pages, at least 32768 pages.
	if (!unit_pages || !is_power_of_2(unit_pages) ||
	    unit_pages < PHYS_PFN(memory_block_size_bytes()))
		return -EINVAL;
	return memory_group_register(group);
}

int memory_group_unregister(int mgid)
{
	struct memory_group *group;

	if (mgid < 0)
		return -EINVAL;
	group = (struct memory_group *)xa_load(&memory_groups, mgid);
	if (!group)
		return -EINVAL;
	// Member blocks keep a pointer to the group, so it cannot be freed until the last has left.
	if (!list_empty(&group->memory_blocks))
		return -EBUSY;
	xa_erase(&memory_groups, mgid);
	kfree(group);
	return 0;
}

struct memory_group *memory_group_find_by_id(int mgid)
{
	// Takes no reference; the result is valid only as long as the group stays registered.
	return (struct memory_group *)xa_load(&memory_groups, mgid);
}

// NUMA_NO_NODE visits groups of every node, and excluded may be null to leave none out. The first
// nonzero result of func ends the walk and is returned.
int walk_dynamic_memory_groups(int nid, walk_memory_groups_func_t func,
			       struct memory_group *excluded, void *arg)
{
	unsigned long index;
	void *entry;
	int ret = 0;

	xa_for_each_marked(&memory_groups, index, entry, MEMORY_GROUP_MARK_DYNAMIC) {
		struct memory_group *group = (struct memory_group *)entry;

		if (group == excluded)
			continue;
		if (nid != NUMA_NO_NODE && group->nid != nid)
			continue;
		ret = func(group, arg);
		if (ret)
			break;
	}
	return ret;
}

int walk_memory_blocks(unsigned long start, unsigned long size, void *arg,
		       walk_memory_blocks_func_t func)
{
	unsigned long start_block_id, end_block_id;
	int ret = 0;

	if (!size)
		return 0;
	start_block_id = phys_to_block_id(start);
	// The block holding the last byte, so the loop includes it and the range need not be aligned.
	// With 128 MiB blocks, start 0x8000000 and size 0x8000001 visit blocks 1 and 2.
	end_block_id = phys_to_block_id(start + size - 1);

	for (unsigned long block_id = start_block_id; block_id <= end_block_id; block_id++) {
		struct memory_block *mem = find_memory_block_by_id(block_id);

		// Ids without a block are holes in memory, not errors.
		if (!mem)
			continue;
		ret = func(mem, arg);
		// The reference covers only the call; func must take its own to keep the block.
		put_device(&mem->dev);
		if (ret)
			break;
	}
	return ret;
}

// Carries the caller's function and argument through the single data pointer of bus_for_each_dev.
// It can live on the stack because the walk finishes before returning.
struct for_each_memory_block_cb_data {
	walk_memory_blocks_func_t func;
	void *arg;
};

static int for_each_memory_block_cb(struct device *dev, void *data)
{
	auto *cb_data = (struct for_each_memory_block_cb_data *)data;

	return cb_data->func(to_memory_block(dev), cb_data->arg);
}

int for_each_memory_block(void *arg, walk_memory_blocks_func_t func)
{
	struct for_each_memory_block_cb_data cb_data = {
		.func = func,
		.arg = arg,
	};

	return bus_for_each_dev(&memory_subsys, nullptr, &cb_data, for_each_memory_block_cb);
}

/* The one populated zone of the node that meets the block, or none when
 * several do. */
static struct zone *early_node_zone_for_memory_block(struct memory_block *mem, int nid)
{
	const unsigned long start_pfn = memory_block_start_pfn(mem);
	const unsigned long nr_pages = memory_block_nr_pages();
	struct zone *zone, *matching_zone = nullptr;
	struct pglist_data *pgdat = NODE_DATA(nid);

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone = pgdat->node_zones + i;
		if (!populated_zone(zone))
			continue;
		// Both ranges exclude their end, so a zone that merely touches the block does not count.
		if (start_pfn >= zone_end_pfn(zone) ||
		    start_pfn + nr_pages <= zone->zone_start_pfn)
			continue;
		if (!matching_zone) {
			matching_zone = zone;
			continue;
		}
		return nullptr;
	}
	return matching_zone;
}

// During early start-up this is called for each node that has memory in the block. The first sets
// the zone, a different one clears it for good, and a repeat of the same node changes nothing.
void memory_block_add_nid(struct memory_block *mem, int nid, enum meminit_context context)
{
	if (context == MEMINIT_EARLY && mem->nid != nid) {
		/* A block across nodes cannot be taken off line as a whole. */
		if (mem->nid == NUMA_NO_NODE)
			mem->zone = early_node_zone_for_memory_block(mem, nid);
		else
			mem->zone = nullptr;
	}
	mem->nid = nid;
}

// A page frame whose section has no block is ignored. A negative i lowers the count, which is how
// memblk_nr_poison_sub uses it.
static void memblk_nr_poison_add(unsigned long pfn, long i)
{
	struct memory_block *mem = find_memory_block(pfn_to_section_nr(pfn));

	if (mem) {
		atomic_long_add(i, &mem->nr_hwpoison);
		put_device(&mem->dev);
	}
}

void memblk_nr_poison_inc(unsigned long pfn)
{
	memblk_nr_poison_add(pfn, 1);
}

void memblk_nr_poison_sub(unsigned long pfn, long i)
{
	memblk_nr_poison_add(pfn, -i);
}

// Any failure here panics, as the rest of the system relies on the blocks being there.
void __init memory_dev_init(void)
{
	unsigned long block_sz = memory_block_size_bytes();
	int ret;

	if (!is_power_of_2(block_sz) || block_sz < MIN_MEMORY_BLOCK_SIZE)
		panic("Memory block size not suitable: 0x%lx\n", block_sz);
	// A block four times the minimum size spans four sections. It must be set before
	// add_memory_block, which converts ids with it.
	sections_per_block = block_sz / MIN_MEMORY_BLOCK_SIZE;

	ret = subsys_system_register(&memory_subsys, memory_root_attr_groups);
	if (ret)
		panic("%s() failed to register subsystem: %d\n", __func__, ret);

	/* A block exists when any of its sections holds memory. */
	for (unsigned long nr = 0; nr <= __highest_present_section_nr; nr += sections_per_block) {
		bool present = false;

		// The second bound cuts a partial last block short: with four sections to a block and
		// section 9 the highest, the last round tests only 8 and 9.
		for (unsigned long s = nr;
		     s < nr + sections_per_block && s <= __highest_present_section_nr; s++)
			present |= present_section_nr(s);
		if (!present)
			continue;
		// Boot memory is already in use, so its blocks start on line without passing through
		// memory_block_online.
		ret = add_memory_block(memory_block_id(nr), MEM_ONLINE, nullptr, nullptr);
		if (ret)
			panic("%s() failed to add memory block: %d\n", __func__, ret);
	}
}

} // extern "C"

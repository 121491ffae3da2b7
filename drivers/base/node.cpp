// The "node" system subsystem: every on-line NUMA node as a device nodeN
// under /sys/devices/system/node, its processors and distances, the node
// masks in the subsystem's directory, and the links between a node and
// the processor and memory-block devices that belong to it.
#include <korvu/compaction.h>
#include <korvu/bitmap.h>
#include <korvu/cpumask.h>
#include <korvu/cpu.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/hugetlb.h>
#include <korvu/init.h>
#include <korvu/memory.h>
#include <korvu/memblock.h>
#include <korvu/mmzone.h>
#include <korvu/node.h>
#include <korvu/nodemask.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>
#include <korvu/topology.h>
#include <korvu/vmstat.h>

extern "C" {

// Indexed by node id; an empty slot means the node has no device. __register_one_node() fills a
// slot and unregister_one_node() clears it. The link and cache functions below test or use the
// slot, so a node must be registered before processors, memory blocks or caches are attached to
// it.
struct node *node_devices[MAX_NUMNODES];

const struct bus_type node_subsys = {
	.name = "node",
	.dev_name = "node",
};

// Valid just for a device embedded in a struct node: container_of() subtracts the member's offset
// without checking.
static inline struct node *to_node(struct device *dev)
{
	return container_of(dev, struct node, dev);
}

/* The node's on-line processors, as a mask or a list, read in pieces. */
static ssize_t node_read_cpumap(struct device *dev, bool list, char *buf, loff_t off,
				size_t count)
{
	// The mask is built on the heap because its size follows the configured processor limit and
	// could be too large for the kernel stack.
	struct cpumask *mask = (struct cpumask *)kzalloc(sizeof(*mask), GFP_KERNEL);
	ssize_t n;

	// Returning 0 looks like end of file to the reader, so a failed allocation shows as an empty
	// read, not as an error.
	if (!mask)
		return 0;
	// The mask is computed afresh for each read call, so a reader that fetches the file in several
	// pieces may see processors change between them.
	cpumask_and(mask, cpumask_of_node(dev->id), cpu_online_mask);
	n = bitmap_print_to_buf(list, buf, cpumask_bits(mask), nr_cpu_ids, off, count);
	kfree(mask);
	return n;
}

static ssize_t cpumap_read(struct file *file, struct kobject *kobj,
			   const struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	return node_read_cpumap(container_of(kobj, struct device, kobj), false, buf, off, count);
}
static const struct bin_attribute bin_attr_cpumap = {
	.attr = { .name = "cpumap", .mode = 0444 },
	.size = 4096,
	.read = cpumap_read,
};

static ssize_t cpulist_read(struct file *file, struct kobject *kobj,
			    const struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	return node_read_cpumap(container_of(kobj, struct device, kobj), true, buf, off, count);
}
static const struct bin_attribute bin_attr_cpulist = {
	.attr = { .name = "cpulist", .mode = 0444 },
	.size = 28672,
	.read = cpulist_read,
};

static ssize_t distance_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = dev->id;
	int len = 0;
	int i;

	// One number for each on-line node in ascending id order, off-line ids being skipped. With
	// nodes 0 and 2 on line, reading node 0 might give "10 20", where the second figure belongs to
	// node 2, not node 1. The separator is left out while len is 0.
	for_each_online_node(i)
		len += sysfs_emit_at(buf, len, "%s%d", len ? " " : "", node_distance(nid, i));
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}
static DEVICE_ATTR_RO(distance);

/* Pages to kB. */
#define K(x) ((x) << (PAGE_SHIFT - 10))

// Collects the node's counters into a table and then prints one line per entry. Zone counters are
// summed over the node's zones, node counters are read directly, and K() turns pages into kB: with
// 4 kB pages it shifts left by 2, so 1000 pages become 4000 kB.
static ssize_t meminfo_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = dev->id;
	struct pglist_data *pgdat = NODE_DATA(nid);
	unsigned long total = 0, sreclaimable, sunreclaimable;
	int len = 0;

	// Only pages managed by the page allocator count towards the total, so memory reserved at boot
	// is not part of MemTotal.
	for (int i = 0; i < MAX_NR_ZONES; i++)
		total += zone_managed_pages(&pgdat->node_zones[i]);
	unsigned long free = sum_zone_node_page_state(nid, NR_FREE_PAGES);
	auto node = [pgdat](enum node_stat_item item) { return node_page_state(pgdat, item); };
	// The slab counters are kept in bytes, unlike the others here. node_page_state_pages()
	// converts them to pages, which K() needs.
	sreclaimable = node_page_state_pages(pgdat, NR_SLAB_RECLAIMABLE_B);
	sunreclaimable = node_page_state_pages(pgdat, NR_SLAB_UNRECLAIMABLE_B);

	// Values must already be in kB when they enter the table. The kernel stack counter is kept in
	// that unit, so it is the one counter entered without K(); NFS_Unstable is a constant 0.
	const struct {
		const char *name; /* with its colon, padded to 16 */
		unsigned long kb;
	} items[] = {
		{"MemTotal:       ", K(total)},
		{"MemFree:        ", K(free)},
		{"MemUsed:        ", K(total - free)},
		{"SwapCached:     ", K(node(NR_SWAPCACHE))},
		{"Active:         ", K(node(NR_ACTIVE_ANON) + node(NR_ACTIVE_FILE))},
		{"Inactive:       ", K(node(NR_INACTIVE_ANON) + node(NR_INACTIVE_FILE))},
		{"Active(anon):   ", K(node(NR_ACTIVE_ANON))},
		{"Inactive(anon): ", K(node(NR_INACTIVE_ANON))},
		{"Active(file):   ", K(node(NR_ACTIVE_FILE))},
		{"Inactive(file): ", K(node(NR_INACTIVE_FILE))},
		{"Unevictable:    ", K(node(NR_UNEVICTABLE))},
		{"Mlocked:        ", K(sum_zone_node_page_state(nid, NR_MLOCK))},
		{"Dirty:          ", K(node(NR_FILE_DIRTY))},
		{"Writeback:      ", K(node(NR_WRITEBACK))},
		{"FilePages:      ", K(node(NR_FILE_PAGES))},
		{"Mapped:         ", K(node(NR_FILE_MAPPED))},
		{"AnonPages:      ", K(node(NR_ANON_MAPPED))},
		{"Shmem:          ", K(node(NR_SHMEM))},
		{"KernelStack:    ", node(NR_KERNEL_STACK_KB)},
		{"PageTables:     ", K(node(NR_PAGETABLE))},
		{"SecPageTables:  ", K(node(NR_SECONDARY_PAGETABLE))},
		{"NFS_Unstable:   ", 0},
		{"Bounce:         ", K(sum_zone_node_page_state(nid, NR_BOUNCE))},
		{"WritebackTmp:   ", K(node(NR_WRITEBACK_TEMP))},
		{"KReclaimable:   ", K(sreclaimable + node(NR_KERNEL_MISC_RECLAIMABLE))},
		{"Slab:           ", K(sreclaimable + sunreclaimable)},
		{"SReclaimable:   ", K(sreclaimable)},
		{"SUnreclaim:     ", K(sunreclaimable)},
		{"AnonHugePages:  ", K(node(NR_ANON_THPS))},
		{"ShmemHugePages: ", K(node(NR_SHMEM_THPS))},
		{"ShmemPmdMapped: ", K(node(NR_SHMEM_PMDMAPPED))},
		{"FileHugePages:  ", K(node(NR_FILE_THPS))},
		{"FilePmdMapped:  ", K(node(NR_FILE_PMDMAPPED))},
		{"Unaccepted:     ", K(sum_zone_node_page_state(nid, NR_UNACCEPTED))},
	};
	// len is both the running total and the offset for the next line, so each line is appended to
	// the ones before it.
	for (const auto &it : items)
		len += sysfs_emit_at(buf, len, "Node %d %s%8lu kB\n", nid, it.name, it.kb);
	return len;
}
static DEVICE_ATTR_RO(meminfo);

static ssize_t numastat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = dev->id;

	// Event counts gather per processor first; folding them into the totals before reading keeps
	// recent events from being missed.
	fold_vm_numa_events();
	return sysfs_emit(buf,
			  "numa_hit %lu\nnuma_miss %lu\nnuma_foreign %lu\ninterleave_hit %lu\n"
			  "local_node %lu\nother_node %lu\n",
			  sum_zone_numa_event_state(nid, NUMA_HIT), sum_zone_numa_event_state(nid, NUMA_MISS),
			  sum_zone_numa_event_state(nid, NUMA_FOREIGN),
			  sum_zone_numa_event_state(nid, NUMA_INTERLEAVE_HIT),
			  sum_zone_numa_event_state(nid, NUMA_LOCAL), sum_zone_numa_event_state(nid, NUMA_OTHER));
}
static DEVICE_ATTR_RO(numastat);

/* Node counters shown in huge pages rather than pages. */
static bool node_stat_in_huge_pages(int item)
{
	return item == NR_SHMEM_THPS || item == NR_SHMEM_PMDMAPPED || item == NR_FILE_THPS ||
	       item == NR_FILE_PMDMAPPED || item == NR_ANON_THPS;
}

// Prints zone counters, then NUMA events, then node counters, taking each name from vmstat_text
// through one pointer that advances with every line. The three loops must keep the order of that
// table: a skipped or added item would shift the name of everything after it.
static ssize_t vmstat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = dev->id;
	struct pglist_data *pgdat = NODE_DATA(nid);
	const char *const *name = vmstat_text;
	int len = 0;

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		len += sysfs_emit_at(buf, len, "%s %lu\n", *name++,
				     sum_zone_node_page_state(nid, (enum zone_stat_item)i));
	fold_vm_numa_events();
	for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
		len += sysfs_emit_at(buf, len, "%s %lu\n", *name++,
				     sum_zone_numa_event_state(nid, (enum numa_stat_item)i));
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		unsigned long pages = node_page_state_pages(pgdat, (enum node_stat_item)i);

		// These counters are held in base pages, so they are divided by the pages in one huge
		// page. With 4 kB pages and 2 MB huge pages the shift is 21 - 12 = 9, and 1024 pages print
		// as 2.
		if (node_stat_in_huge_pages(i))
			pages >>= PMD_SHIFT - PAGE_SHIFT;
		len += sysfs_emit_at(buf, len, "%s %lu\n", *name++, pages);
	}
	return len;
}
static DEVICE_ATTR_RO(vmstat);

// Attribute arrays end with a null pointer, which is how sysfs finds their end; new entries go
// before it.
static struct attribute *node_dev_attrs[] = {
	&dev_attr_meminfo.attr,
	&dev_attr_numastat.attr,
	&dev_attr_distance.attr,
	&dev_attr_vmstat.attr,
	nullptr,
};

static const struct bin_attribute *const node_dev_bin_attrs[] = {
	&bin_attr_cpumap,
	&bin_attr_cpulist,
	nullptr,
};

static const struct attribute_group node_dev_group = {
	.attrs = node_dev_attrs,
	.bin_attrs = node_dev_bin_attrs,
};

static const struct attribute_group *node_dev_groups[] = {
	&node_dev_group,
	nullptr,
};

// Runs when the last reference to the device is dropped. Once the device has been handed to
// device_register(), the struct node must be freed through put_device() or device_unregister(),
// not with kfree().
static void node_device_release(struct device *dev)
{
	kfree(to_node(dev));
}

// Links both ways: for processor 5 on node 1, node1 gets a link "cpu5" and cpu5 gets a link
// "node1". An off-line node, or a processor or node without a device, is not an error and returns
// 0 with no link made.
int register_cpu_under_node(unsigned int cpu, unsigned int nid)
{
	struct device *obj;
	int ret;

	if (!node_online(nid))
		return 0;
	obj = get_cpu_device(cpu);
	if (!obj || !node_devices[nid])
		return 0;

	ret = sysfs_create_link(&node_devices[nid]->dev.kobj, &obj->kobj,
				kobject_name(&obj->kobj));
	if (ret)
		return ret;
	return sysfs_create_link(&obj->kobj, &node_devices[nid]->dev.kobj,
				 kobject_name(&node_devices[nid]->dev.kobj));
}

// Removes both links made by register_cpu_under_node(), under the same conditions. The names are
// taken from the live devices, so this has to run while both still exist.
int unregister_cpu_under_node(unsigned int cpu, unsigned int nid)
{
	struct device *obj;

	if (!node_online(nid))
		return 0;
	obj = get_cpu_device(cpu);
	if (!obj || !node_devices[nid])
		return 0;

	sysfs_remove_link(&node_devices[nid]->dev.kobj, kobject_name(&obj->kobj));
	sysfs_remove_link(&obj->kobj, kobject_name(&node_devices[nid]->dev.kobj));
	return 0;
}

// Records the node in the memory block and links the two devices both ways. The caller must make
// sure node_devices[nid] is set, as it is not tested here. Link failures are logged and not
// returned, so a missing link does not stop registration.
static void do_register_memory_block_under_node(int nid, struct memory_block *mem_blk,
						enum meminit_context context)
{
	// Static, so the limit of 10 messages in five seconds is shared by all blocks and nodes. Each
	// link direction has its own state, so failures of one kind do not use up the other's
	// allowance.
	static DEFINE_RATELIMIT_STATE(node_rs, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(block_rs, 5 * HZ, 10);
	struct device *node_dev = &node_devices[nid]->dev;
	int ret;

	memory_block_add_nid(mem_blk, nid, context);

	ret = sysfs_create_link_nowarn(&node_dev->kobj, &mem_blk->dev.kobj,
				       kobject_name(&mem_blk->dev.kobj));
	// A link that already exists is the wanted result, so -EEXIST is passed over in silence.
	if (ret && ret != -EEXIST && __ratelimit(&node_rs))
		dev_err(node_dev, "can't create link to %s in sysfs (%d)\n",
			kobject_name(&mem_blk->dev.kobj), ret);

	ret = sysfs_create_link_nowarn(&mem_blk->dev.kobj, &node_dev->kobj,
				       kobject_name(&node_dev->kobj));
	if (ret && ret != -EEXIST && __ratelimit(&block_rs))
		dev_err(&mem_blk->dev, "can't create link to %s in sysfs (%d)\n",
			kobject_name(&node_dev->kobj), ret);
}

/* The frame's node: from the boot memory map until the system runs. */
static int get_nid_for_pfn(unsigned long pfn)
{
	// During boot a frame's struct page may not be initialised yet, and page_to_nid() would read a
	// meaningless node from it.
	if (system_state < SYSTEM_RUNNING)
		return early_pfn_to_nid(pfn);
	return page_to_nid(pfn_to_page(pfn));
}

// Links the block to the node if at least one of its frames belongs there. The scan is needed
// because the spans of nodes may overlap at boot, so lying within a node's range does not prove
// that a block holds its memory.
static int register_mem_block_under_node_early(struct memory_block *mem_blk, void *arg)
{
	unsigned long memory_block_pfns = memory_block_size_bytes() / PAGE_SIZE;
	unsigned long start_pfn = mem_blk->start_section_nr << PFN_SECTION_SHIFT;
	// Inclusive end. With 4 kB pages, 128 MB sections and a block of one section, section 8 gives
	// frames 262144 to 294911.
	unsigned long end_pfn = start_pfn + memory_block_pfns - 1;
	int nid = *(int *)arg;

	for (unsigned long pfn = start_pfn; pfn <= end_pfn; pfn++) {
		int page_nid;

		/* An absent section holds none of the node's memory. */
		if (!present_section_nr(pfn_to_section_nr(pfn))) {
			// Moves to the last frame of the absent section, so that the loop's increment lands on
			// the first frame of the next one. With 32768 frames to a section, pfn 32768 becomes
			// 65535 and then 65536.
			pfn = ((pfn_to_section_nr(pfn) + 1) << PFN_SECTION_SHIFT) - 1;
			continue;
		}
		page_nid = get_nid_for_pfn(pfn);
		// A negative value means that no node is known for the frame.
		if (page_nid < 0 || page_nid != nid)
			continue;
		do_register_memory_block_under_node(nid, mem_blk, MEMINIT_EARLY);
		// One matching frame is enough. Both exits return 0, because a nonzero value would end the
		// caller's walk over the remaining blocks.
		return 0;
	}
	return 0;
}

// Hot-added memory belongs to the one node it is being added to, so the block is linked without
// looking at its frames.
static int register_mem_block_under_node_hotplug(struct memory_block *mem_blk, void *arg)
{
	do_register_memory_block_under_node(*(int *)arg, mem_blk, MEMINIT_HOTPLUG);
	return 0;
}

void register_memory_blocks_under_node(int nid, unsigned long start_pfn, unsigned long end_pfn,
				       enum meminit_context context)
{
	walk_memory_blocks_func_t func = context == MEMINIT_HOTPLUG ?
		register_mem_block_under_node_hotplug : register_mem_block_under_node_early;

	// The walk takes a start address and a size in bytes, so end_pfn is exclusive: frames 256 to
	// 1256 cover 1000 pages. The address of the local nid is passed as the callbacks' argument,
	// which they read back as an int.
	walk_memory_blocks(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn - start_pfn), &nid, func);
}

void unregister_memory_block_under_nodes(struct memory_block *mem_blk)
{
	// A block with no recorded node, or whose node has no device, has nothing to unlink. The index
	// test must come first, since NUMA_NO_NODE is negative and cannot index the array.
	if (mem_blk->nid == NUMA_NO_NODE || !node_devices[mem_blk->nid])
		return;
	sysfs_remove_link(&node_devices[mem_blk->nid]->dev.kobj,
			  kobject_name(&mem_blk->dev.kobj));
	sysfs_remove_link(&mem_blk->dev.kobj,
			  kobject_name(&node_devices[mem_blk->nid]->dev.kobj));
}

/* ---- access classes: which initiators reach which memory, how fast ---- */

struct node_access_nodes {
	// Embedded, so the record lives as long as the device and is freed by its release function.
	struct device dev;
	struct list_head list_node;
	// Number of the access class, unique within a node's list; it also forms the device name, as
	// in "access0".
	unsigned int access;
	struct access_coordinate coord;
};

static inline struct node_access_nodes *to_access_nodes(struct device *dev)
{
	return container_of(dev, struct node_access_nodes, dev);
}

// Holding nothing but the terminator, these arrays give groups that are named directories without
// files. Links and performance files are added to those directories later.
static struct attribute *node_init_access_node_attrs[] = { nullptr };
static struct attribute *node_targ_access_node_attrs[] = { nullptr };

static const struct attribute_group initiators = {
	.name = "initiators",
	.attrs = node_init_access_node_attrs,
};
static const struct attribute_group targets = {
	.name = "targets",
	.attrs = node_targ_access_node_attrs,
};
static const struct attribute_group *node_access_node_groups[] = {
	&initiators,
	&targets,
	nullptr,
};

static void node_access_release(struct device *dev)
{
	list_del(&to_access_nodes(dev)->list_node);
	kfree(to_access_nodes(dev));
}

// Finds the node's record for an access class or creates and registers it, returning null on
// failure. Setting performance figures and linking nodes both come through here, so they share one
// record and may happen in either order.
static struct node_access_nodes *node_init_node_access(struct node *node, unsigned int access)
{
	struct node_access_nodes *access_node;

	list_for_each_entry(access_node, &node->access_list, list_node)
		if (access_node->access == access)
			return access_node;

	access_node = (struct node_access_nodes *)kzalloc(sizeof(*access_node), GFP_KERNEL);
	if (!access_node)
		return nullptr;
	access_node->access = access;
	access_node->dev.parent = &node->dev;
	access_node->dev.release = node_access_release;
	access_node->dev.groups = node_access_node_groups;
	// The release function calls list_del(), and a failed registration reaches it before the
	// record is on any list. Linking the entry to itself gives list_del() valid neighbours.
	INIT_LIST_HEAD(&access_node->list_node);
	// The device is not initialised yet, so at this point the record is freed directly and not
	// through put_device().
	if (dev_set_name(&access_node->dev, "access%u", access))
		goto free;
	if (device_register(&access_node->dev)) {
		/* The release frees the record with its name. */
		put_device(&access_node->dev);
		return nullptr;
	}
	list_add_tail(&access_node->list_node, &node->access_list);
	return access_node;
free:
	kfree(access_node);
	return nullptr;
}

// The argument serves as the name of the sysfs file, the prefix of the show function and the
// member of coord that is read, so it must match a member of struct access_coordinate.
#define ACCESS_ATTR(property)                                                                  \
	static ssize_t property##_show(struct device *dev, struct device_attribute *attr,   \
				       char *buf)                                           \
	{                                                                                   \
		return sysfs_emit(buf, "%u\n", to_access_nodes(dev)->coord.property);       \
	}                                                                                   \
	static DEVICE_ATTR_RO(property)

ACCESS_ATTR(read_bandwidth);
ACCESS_ATTR(read_latency);
ACCESS_ATTR(write_bandwidth);
ACCESS_ATTR(write_latency);

// Kept out of the static groups: the files appear only when node_set_perf_attrs() has figures to
// show.
static const struct attribute *const access_attrs[] = {
	&dev_attr_read_bandwidth.attr,
	&dev_attr_read_latency.attr,
	&dev_attr_write_bandwidth.attr,
	&dev_attr_write_latency.attr,
};

void node_set_perf_attrs(unsigned int nid, struct access_coordinate *coord, unsigned int access)
{
	struct node_access_nodes *c;
	struct node *node;

	if (WARN_ON_ONCE(!node_online(nid)))
		return;
	node = node_devices[nid];
	c = node_init_node_access(node, access);
	if (!c)
		return;
	// The figures are copied in before the files are created, since a file can be read as soon as
	// it exists. The caller keeps ownership of its structure.
	c->coord = *coord;
	for (const struct attribute *a : access_attrs) {
		if (sysfs_add_file_to_group(&c->dev.kobj, a, "initiators")) {
			pr_info("failed to add performance attribute to node %d\n", nid);
			break;
		}
	}
}

// Ties a memory node to a processor node for one access class. With processor node 0 and memory
// node 2 in class 0, node0/access0/targets gains a link "node2" and node2/access0/initiators a
// link "node0". The same id may be given twice; the node then links to itself.
int register_memory_node_under_compute_node(unsigned int mem_nid, unsigned int cpu_nid,
					    unsigned int access)
{
	struct node *init_node, *targ_node;
	struct node_access_nodes *initiator, *target;
	int ret;

	if (!node_online(cpu_nid) || !node_online(mem_nid))
		return -ENODEV;
	init_node = node_devices[cpu_nid];
	targ_node = node_devices[mem_nid];
	initiator = node_init_node_access(init_node, access);
	target = node_init_node_access(targ_node, access);
	// If just one record could be made it stays on its node's list, and a later call finds it
	// there.
	if (!initiator || !target)
		return -ENOMEM;

	ret = sysfs_add_link_to_group(&initiator->dev.kobj, "targets", &targ_node->dev.kobj,
				      dev_name(&targ_node->dev));
	if (ret)
		return ret;
	ret = sysfs_add_link_to_group(&target->dev.kobj, "initiators", &init_node->dev.kobj,
				      dev_name(&init_node->dev));
	if (ret) {
		// Takes back the first link, so that a failure does not leave the relation visible from
		// one side.
		sysfs_remove_link_from_group(&initiator->dev.kobj, "targets", dev_name(&targ_node->dev));
		return ret;
	}
	return 0;
}

/* ---- memory-side caches ---- */

struct node_cache_info {
	struct device dev;
	// Entry in the owning node's cache_attrs list; despite its name it does not point to the node.
	struct list_head node;
	struct node_cache_attrs cache_attrs;
};

static inline struct node_cache_info *to_cache_info(struct device *dev)
{
	return container_of(dev, struct node_cache_info, dev);
}

// The first argument is at once the file name, the show function's prefix and the member of
// cache_attrs; the format must fit that member's type, which is why size alone uses %llu.
#define CACHE_ATTR(name, fmt)                                                                  \
	static ssize_t name##_show(struct device *dev, struct device_attribute *attr, char *buf)\
	{                                                                                       \
		return sysfs_emit(buf, fmt "\n", to_cache_info(dev)->cache_attrs.name);         \
	}                                                                                       \
	static DEVICE_ATTR_RO(name)

CACHE_ATTR(size, "%llu");
CACHE_ATTR(line_size, "%u");
CACHE_ATTR(indexing, "%u");
CACHE_ATTR(write_policy, "%u");

static struct attribute *cache_attrs[] = {
	&dev_attr_indexing.attr,
	&dev_attr_size.attr,
	&dev_attr_line_size.attr,
	&dev_attr_write_policy.attr,
	nullptr,
};
static const struct attribute_group cache_group = { .attrs = cache_attrs };
static const struct attribute_group *cache_groups[] = { &cache_group, nullptr };

static void node_cache_release(struct device *dev) { kfree(to_cache_info(dev)); }
static void node_cachedev_release(struct device *dev) { kfree(dev); }

// Creates the "memory_side_cache" device, the parent directory for the node's cache levels. After
// device_initialize() the reference count owns the memory, so failures go through put_device().
static struct device *node_init_cache_dev(struct node *node)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return nullptr;
	device_initialize(dev);
	dev->parent = &node->dev;
	dev->release = node_cachedev_release;
	if (dev_set_name(dev, "memory_side_cache") || device_add(dev)) {
		put_device(dev);
		return nullptr;
	}
	return dev;
}

// Adds one cache level as a device "indexN" beneath the node's memory_side_cache device, which is
// created with the first level. Problems are at most logged, as the function returns nothing.
void node_add_cache(unsigned int nid, struct node_cache_attrs *cache_attrs)
{
	struct node_cache_info *info;
	struct node *node;

	if (!node_online(nid) || !node_devices[nid])
		return;
	node = node_devices[nid];
	// Levels must be unique within a node because the level number forms the device name.
	list_for_each_entry(info, &node->cache_attrs, node) {
		if (info->cache_attrs.level == cache_attrs->level) {
			dev_warn(&node->dev, "attempt to add duplicate cache level:%d\n", cache_attrs->level);
			return;
		}
	}
	if (!node->cache_dev)
		node->cache_dev = node_init_cache_dev(node);
	// Creation failed; cache_dev remains null, so the next call tries again.
	if (!node->cache_dev)
		return;

	info = (struct node_cache_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return;
	device_initialize(&info->dev);
	info->dev.parent = node->cache_dev;
	info->dev.release = node_cache_release;
	info->dev.groups = cache_groups;
	if (dev_set_name(&info->dev, "index%d", cache_attrs->level))
		goto put;
	// Copied before device_add(), which creates the files that show these values.
	info->cache_attrs = *cache_attrs;
	if (device_add(&info->dev)) {
		dev_warn(&node->dev, "failed to add cache level:%d\n", cache_attrs->level);
		goto put;
	}
	// Listed only after the device was added, so the put path never has to unlink an entry.
	list_add_tail(&info->node, &node->cache_attrs);
	return;
put:
	put_device(&info->dev);
}

static void node_remove_accesses_and_caches(struct node *node)
{
	struct node_access_nodes *c, *cnext;
	struct node_cache_info *info, *inext;

	list_for_each_entry_safe(c, cnext, &node->access_list, list_node)
		device_unregister(&c->dev);
	if (!node->cache_dev)
		return;
	// Unregistering may free the entry, so it leaves the list first and the loop keeps the next
	// one in hand.
	list_for_each_entry_safe(info, inext, &node->cache_attrs, node) {
		list_del(&info->node);
		device_unregister(&info->dev);
	}
	// Goes after the levels, whose parent it is. Clearing the pointer afterwards marks the node as
	// having no cache device.
	device_unregister(node->cache_dev);
	node->cache_dev = nullptr;
}

// Allocates the node, registers its device and then links its processors. Returns 0 or a negative
// error, in which case the slot in node_devices is empty again.
int __register_one_node(int nid)
{
	struct node *node;
	int error;
	unsigned int cpu;

	node = (struct node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	INIT_LIST_HEAD(&node->access_list);
	// Set before the processors are linked, since register_cpu_under_node() finds the node through
	// this array.
	node_devices[nid] = node;

	node->dev.id = nid;
	node->dev.bus = &node_subsys;
	node->dev.release = node_device_release;
	// The device core creates these files along with the device and removes them with it.
	node->dev.groups = node_dev_groups;
	error = device_register(&node->dev);
	if (error) {
		// Even a failed device_register() leaves a reference behind; dropping it frees the node
		// through its release function.
		put_device(&node->dev);
		node_devices[nid] = nullptr;
		return error;
	}

	// Present processors are covered, on line or not, but one without a device yet is skipped by
	// register_cpu_under_node().
	for_each_present_cpu(cpu) {
		if (cpu_to_node(cpu) == nid)
			register_cpu_under_node(cpu, nid);
	}
	INIT_LIST_HEAD(&node->cache_attrs);
	// Has no effect for nodes registered at boot, for which node_hugetlb_init() repeats the call;
	// a node added later gets its directory here.
	hugetlb_register_node(node);
	compaction_register_node(node);
	return 0;
}

void unregister_one_node(int nid)
{
	if (!node_devices[nid])
		return;
	// Everything hanging from the node is taken down before its own device, whose unregistering
	// may free the structure.
	node_remove_accesses_and_caches(node_devices[nid]);
	hugetlb_unregister_node(node_devices[nid]);
	compaction_unregister_node(node_devices[nid]);
	device_unregister(&node_devices[nid]->dev);
	// Functions that test the slot now treat the node as absent, instead of following a stale
	// pointer.
	node_devices[nid] = nullptr;
}

// Pairs a sysfs file with the node state it reports, so that one show function can serve all the
// masks.
struct node_attr {
	struct device_attribute attr;
	enum node_states state;
};

static ssize_t show_node_state(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct node_attr *na = container_of(attr, struct node_attr, attr);

	// Printed as a list of ranges: nodes 0, 1 and 3 give "0-1,3".
	return sysfs_emit(buf, "%*pbl\n", MAX_NUMNODES, nodes_addr(node_states[na->state]));
}

#define NODE_STATE_ATTR(name, state) \
	{ __ATTR(name, 0444, show_node_state, nullptr), state }

// Entries are placed by position but looked up below by enum value, so their order must follow
// enum node_states exactly. A state inserted in the enum needs its entry at the same place here.
static struct node_attr node_state_attr[] = {
	NODE_STATE_ATTR(possible, N_POSSIBLE),
	NODE_STATE_ATTR(online, N_ONLINE),
	NODE_STATE_ATTR(has_normal_memory, N_NORMAL_MEMORY),
	NODE_STATE_ATTR(has_memory, N_MEMORY),
	NODE_STATE_ATTR(has_cpu, N_CPU),
	NODE_STATE_ATTR(has_generic_initiator, N_GENERIC_INITIATOR),
};

static struct attribute *node_state_attrs[] = {
	&node_state_attr[N_POSSIBLE].attr.attr,
	&node_state_attr[N_ONLINE].attr.attr,
	&node_state_attr[N_NORMAL_MEMORY].attr.attr,
	&node_state_attr[N_MEMORY].attr.attr,
	&node_state_attr[N_CPU].attr.attr,
	&node_state_attr[N_GENERIC_INITIATOR].attr.attr,
	nullptr,
};

static const struct attribute_group node_root_attr_group = {
	.attrs = node_state_attrs,
};

static const struct attribute_group *node_root_attr_groups[] = {
	&node_root_attr_group,
	nullptr,
};

// Registers the subsystem first, because each node device names it as its bus, then every on-line
// node with its memory blocks. Failure of either registration stops the boot.
void __init node_dev_init(void)
{
	int ret;
	int i;

	ret = subsys_system_register(&node_subsys, node_root_attr_groups);
	if (ret)
		panic("%s() failed to register subsystem: %d\n", __func__, ret);

	for_each_online_node(i) {
		struct pglist_data *pgdat = NODE_DATA(i);
		unsigned long start_pfn = pgdat->node_start_pfn;
		// The span includes holes and may take in other nodes' memory; the early callback sorts
		// that out frame by frame.
		unsigned long end_pfn = start_pfn + pgdat->node_spanned_pages;

		ret = __register_one_node(i);
		if (ret)
			panic("%s() failed to add node: %d\n", __func__, ret);
		register_memory_blocks_under_node(i, start_pfn, end_pfn, MEMINIT_EARLY);
	}
}

} // extern "C"

/* The nodes registered at boot come before the huge-page pools (a
 * subsystem initcall), which ignore them until their own directories
 * exist: each gets its "hugepages" directory once those do. */
static int __init node_hugetlb_init(void)
{
	int nid;

	for_each_online_node(nid) {
		if (node_devices[nid])
			hugetlb_register_node(node_devices[nid]);
	}
	return 0;
}
// The sync variant runs after the plain subsystem initcalls, and so after the pools have been set
// up.
subsys_initcall_sync(node_hugetlb_init);

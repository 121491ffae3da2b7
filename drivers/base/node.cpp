// The "node" system subsystem: every on-line NUMA node as a device nodeN
// under /sys/devices/system/node, its processors and distances, the node
// masks in the subsystem's directory, and the links between a node and
// the processor and memory-block devices that belong to it.
#include <korvu/bitmap.h>
#include <korvu/cpumask.h>
#include <korvu/cpu.h>
#include <korvu/device.h>
#include <korvu/errno.h>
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

extern "C" {

struct node *node_devices[MAX_NUMNODES];

const struct bus_type node_subsys = {
	.name = "node",
	.dev_name = "node",
};

static inline struct node *to_node(struct device *dev)
{
	return container_of(dev, struct node, dev);
}

/* The node's on-line processors, as a mask or a list, read in pieces. */
static ssize_t node_read_cpumap(struct device *dev, bool list, char *buf, loff_t off,
				size_t count)
{
	struct cpumask *mask = (struct cpumask *)kzalloc(sizeof(*mask), GFP_KERNEL);
	ssize_t n;

	if (!mask)
		return 0;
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

	for_each_online_node(i)
		len += sysfs_emit_at(buf, len, "%s%d", len ? " " : "", node_distance(nid, i));
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}
static DEVICE_ATTR_RO(distance);

static struct attribute *node_dev_attrs[] = {
	&dev_attr_distance.attr,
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

static void node_device_release(struct device *dev)
{
	kfree(to_node(dev));
}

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

static void do_register_memory_block_under_node(int nid, struct memory_block *mem_blk,
						enum meminit_context context)
{
	static DEFINE_RATELIMIT_STATE(node_rs, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(block_rs, 5 * HZ, 10);
	struct device *node_dev = &node_devices[nid]->dev;
	int ret;

	memory_block_add_nid(mem_blk, nid, context);

	ret = sysfs_create_link_nowarn(&node_dev->kobj, &mem_blk->dev.kobj,
				       kobject_name(&mem_blk->dev.kobj));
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
	if (system_state < SYSTEM_RUNNING)
		return early_pfn_to_nid(pfn);
	return page_to_nid(pfn_to_page(pfn));
}

static int register_mem_block_under_node_early(struct memory_block *mem_blk, void *arg)
{
	unsigned long memory_block_pfns = memory_block_size_bytes() / PAGE_SIZE;
	unsigned long start_pfn = mem_blk->start_section_nr << PFN_SECTION_SHIFT;
	unsigned long end_pfn = start_pfn + memory_block_pfns - 1;
	int nid = *(int *)arg;

	for (unsigned long pfn = start_pfn; pfn <= end_pfn; pfn++) {
		int page_nid;

		/* An absent section holds none of the node's memory. */
		if (!present_section_nr(pfn_to_section_nr(pfn))) {
			pfn = ((pfn_to_section_nr(pfn) + 1) << PFN_SECTION_SHIFT) - 1;
			continue;
		}
		page_nid = get_nid_for_pfn(pfn);
		if (page_nid < 0 || page_nid != nid)
			continue;
		do_register_memory_block_under_node(nid, mem_blk, MEMINIT_EARLY);
		return 0;
	}
	return 0;
}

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

	walk_memory_blocks(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn - start_pfn), &nid, func);
}

void unregister_memory_block_under_nodes(struct memory_block *mem_blk)
{
	if (mem_blk->nid == NUMA_NO_NODE || !node_devices[mem_blk->nid])
		return;
	sysfs_remove_link(&node_devices[mem_blk->nid]->dev.kobj,
			  kobject_name(&mem_blk->dev.kobj));
	sysfs_remove_link(&mem_blk->dev.kobj,
			  kobject_name(&node_devices[mem_blk->nid]->dev.kobj));
}

int __register_one_node(int nid)
{
	struct node *node;
	int error;
	unsigned int cpu;

	node = (struct node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	INIT_LIST_HEAD(&node->access_list);
	node_devices[nid] = node;

	node->dev.id = nid;
	node->dev.bus = &node_subsys;
	node->dev.release = node_device_release;
	node->dev.groups = node_dev_groups;
	error = device_register(&node->dev);
	if (error) {
		put_device(&node->dev);
		node_devices[nid] = nullptr;
		return error;
	}

	for_each_present_cpu(cpu) {
		if (cpu_to_node(cpu) == nid)
			register_cpu_under_node(cpu, nid);
	}
	INIT_LIST_HEAD(&node->cache_attrs);
	return 0;
}

void unregister_one_node(int nid)
{
	if (!node_devices[nid])
		return;
	device_unregister(&node_devices[nid]->dev);
	node_devices[nid] = nullptr;
}

struct node_attr {
	struct device_attribute attr;
	enum node_states state;
};

static ssize_t show_node_state(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct node_attr *na = container_of(attr, struct node_attr, attr);

	return sysfs_emit(buf, "%*pbl\n", MAX_NUMNODES, nodes_addr(node_states[na->state]));
}

#define NODE_STATE_ATTR(name, state) \
	{ __ATTR(name, 0444, show_node_state, nullptr), state }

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
		unsigned long end_pfn = start_pfn + pgdat->node_spanned_pages;

		ret = __register_one_node(i);
		if (ret)
			panic("%s() failed to add node: %d\n", __func__, ret);
		register_memory_blocks_under_node(i, start_pfn, end_pfn, MEMINIT_EARLY);
	}
}

} // extern "C"

/* Transmit packet steering maps: for each processor, or each receive
 * queue, and each traffic class, the transmit queues that serve it.
 *
 * A device holds one table per kind (xps_maps), an array of maps indexed
 * by identifier × classes + class, read under RCU by queue selection.
 * Writers serialise on xps_map_mutex with processor hot-plug held off; a
 * change builds a new table that shares the untouched maps of the old
 * one, publishes it, and frees what it replaced after a grace period.
 * The keys xps_needed and xps_rxqs_needed count the devices holding a
 * table of each kind. */
#include <korvu/bug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/guard.h>
#include <korvu/jump_label.h>
#include <korvu/mutex.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/topology.h>

namespace {

DEFINE_MUTEX(xps_map_mutex);

/* A new map's capacity; a full one doubles. */
constexpr unsigned int XPS_MIN_MAP_ALLOC = 20;

#define xmap_dereference(P) rcu_dereference_protected((P), lockdep_is_held(&xps_map_mutex))

size_t xps_map_size(unsigned int alloc_len) { return sizeof(struct xps_map) + alloc_len * sizeof(u16); }

bool attr_test_mask(unsigned long j, const unsigned long *mask, unsigned int nr_bits)
{
	return j < nr_bits && test_bit(j, mask);
}

/* A single-processor system ignores online state. */
bool attr_test_online(unsigned long j, const unsigned long *online_mask, unsigned int nr_bits)
{
	if (online_mask)
		return j < nr_bits && test_bit(j, online_mask);
	return j < nr_bits;
}

void xps_keys_inc(enum xps_map_type type)
{
	static_branch_inc(&xps_needed);
	if (type == XPS_RXQS)
		static_branch_inc(&xps_rxqs_needed);
}

void reset_xps_maps(struct net_device *dev, struct xps_dev_maps *dev_maps, enum xps_map_type type)
{
	static_branch_dec(&xps_needed);
	if (type == XPS_RXQS)
		static_branch_dec(&xps_rxqs_needed);
	RCU_INIT_POINTER(dev->xps_maps[type], nullptr);
	kfree_rcu(dev_maps, rcu);
}

/* Takes queue index out of the map at tci; false when the map is gone
 * (it held only that queue, or there was none). */
bool remove_xps_queue(struct xps_dev_maps *dev_maps, struct xps_dev_maps *old_maps, unsigned int tci, u16 index)
{
	struct xps_map *map = xmap_dereference(dev_maps->attr_map[tci]);

	if (!map)
		return false;
	for (unsigned int pos = map->len; pos--;) {
		if (map->queues[pos] != index)
			continue;
		if (map->len > 1) {
			map->queues[pos] = map->queues[--map->len];
			break;
		}
		if (old_maps)
			RCU_INIT_POINTER(old_maps->attr_map[tci], nullptr);
		RCU_INIT_POINTER(dev_maps->attr_map[tci], nullptr);
		kfree_rcu(map, rcu);
		return false;
	}
	return true;
}

bool remove_xps_queue_cpu(struct xps_dev_maps *dev_maps, unsigned int id, u16 offset, u16 count)
{
	unsigned int num_tc = (unsigned int)dev_maps->num_tc;
	bool active = false;

	for (unsigned int tci = id * num_tc; num_tc--; tci++) {
		int i;
		u16 j;

		for (i = count, j = offset; i--; j++)
			if (!remove_xps_queue(dev_maps, nullptr, tci, j))
				break;
		active |= i < 0;
	}
	return active;
}

/* Room for index in map: the map itself when it has the queue or space,
 * else a map of twice the capacity with the same entries. */
struct xps_map *expand_xps_map(struct xps_map *map, unsigned int attr_index, u16 index, bool is_rxqs_map)
{
	unsigned int alloc_len = XPS_MIN_MAP_ALLOC;
	struct xps_map *new_map;
	unsigned int i, pos;

	for (pos = 0; map && pos < map->len; pos++)
		if (map->queues[pos] == index)
			return map;
	if (map) {
		if (pos < map->alloc_len)
			return map;
		alloc_len = map->alloc_len * 2;
	}

	if (is_rxqs_map)
		new_map = (struct xps_map *)kzalloc(xps_map_size(alloc_len), GFP_KERNEL);
	else
		new_map = (struct xps_map *)kzalloc_node(xps_map_size(alloc_len), GFP_KERNEL,
							 cpu_to_node((int)attr_index));
	if (!new_map)
		return nullptr;
	for (i = 0; i < pos; i++)
		new_map->queues[i] = map->queues[i];
	new_map->alloc_len = alloc_len;
	new_map->len = pos;
	return new_map;
}

/* The old table's maps of identifier id go on in the new one, but for
 * the class being set when it was served. */
void xps_copy_dev_maps(struct xps_dev_maps *dev_maps, struct xps_dev_maps *new_dev_maps, unsigned int id, int tc,
		       bool skip_tc)
{
	unsigned int tci = id * (unsigned int)dev_maps->num_tc;

	for (int i = 0; i < dev_maps->num_tc; i++, tci++) {
		if (i == tc && skip_tc)
			continue;
		RCU_INIT_POINTER(new_dev_maps->attr_map[tci], xmap_dereference(dev_maps->attr_map[tci]));
	}
}

/* Caller holds xps_map_mutex. */
void clean_xps_maps(struct net_device *dev, enum xps_map_type type, u16 offset, u16 count)
{
	struct xps_dev_maps *dev_maps = xmap_dereference(dev->xps_maps[type]);
	bool active = false;

	if (!dev_maps)
		return;
	for (unsigned int j = 0; j < dev_maps->nr_ids; j++)
		active |= remove_xps_queue_cpu(dev_maps, j, offset, count);
	if (!active)
		reset_xps_maps(dev, dev_maps, type);

	if (type == XPS_CPUS)
		for (unsigned int i = offset; i < (unsigned int)offset + count; i++)
			netdev_get_tx_queue(dev, i)->numa_node = NUMA_NO_NODE;
}

} // namespace

extern "C" {

void netif_reset_xps_queues(struct net_device *dev, u16 offset, u16 count)
{
	if (!static_branch_unlikely(&xps_needed))
		return;

	cpus_read_lock();
	{
		Guard<struct mutex> guard(&xps_map_mutex);
		if (static_branch_unlikely(&xps_rxqs_needed))
			clean_xps_maps(dev, XPS_RXQS, offset, count);
		clean_xps_maps(dev, XPS_CPUS, offset, count);
	}
	cpus_read_unlock();
}

int __netif_set_xps_queue(struct net_device *dev, const unsigned long *mask, u16 index, enum xps_map_type type)
{
	struct xps_dev_maps *dev_maps, *new_dev_maps = nullptr, *old_dev_maps = nullptr;
	const unsigned long *online_mask = nullptr;
	bool active = false, copy = false;
	int numa_node_id = -2;
	int num_tc = 1, tc = 0;
	struct xps_map *map, *new_map;
	unsigned int i, j, tci, nr_ids;
	size_t maps_sz;

	if (WARN_ON_ONCE(index >= dev->num_tx_queues))
		return -EINVAL;

	if (dev->num_tc) {
		num_tc = dev->num_tc;
		if (num_tc < 0)
			return -EINVAL;
		/* A subordinate device's queue follows that device's tables. */
		if (netdev_get_tx_queue(dev, index)->sb_dev)
			dev = netdev_get_tx_queue(dev, index)->sb_dev;
		tc = netdev_txq_to_tc(dev, index);
		if (tc < 0)
			return -EINVAL;
	}

	Guard<struct mutex> guard(&xps_map_mutex);

	dev_maps = xmap_dereference(dev->xps_maps[type]);
	if (type == XPS_RXQS) {
		nr_ids = dev->num_rx_queues;
	} else {
		if (num_possible_cpus() > 1)
			online_mask = cpumask_bits(cpu_online_mask);
		nr_ids = nr_cpu_ids;
	}
	maps_sz = sizeof(struct xps_dev_maps) + (size_t)nr_ids * (unsigned int)num_tc * sizeof(struct xps_map *);

	/* The old maps serve only a table of the same shape. */
	if (dev_maps && dev_maps->num_tc == num_tc && dev_maps->nr_ids == nr_ids)
		copy = true;

	/* Room for the queue in every map that will hold it. */
	for (j = 0; j < nr_ids; j++) {
		if (!attr_test_mask(j, mask, nr_ids) || !attr_test_online(j, online_mask, nr_ids))
			continue;
		if (!new_dev_maps) {
			new_dev_maps = (struct xps_dev_maps *)kzalloc(maps_sz, GFP_KERNEL);
			if (!new_dev_maps)
				return -ENOMEM;
			new_dev_maps->nr_ids = nr_ids;
			new_dev_maps->num_tc = (s16)num_tc;
		}
		tci = j * (unsigned int)num_tc + (unsigned int)tc;
		map = copy ? xmap_dereference(dev_maps->attr_map[tci]) : nullptr;
		map = expand_xps_map(map, j, index, type == XPS_RXQS);
		if (!map)
			goto error;
		RCU_INIT_POINTER(new_dev_maps->attr_map[tci], map);
	}

	if (!new_dev_maps)
		goto out_no_new_maps;

	if (!dev_maps)
		xps_keys_inc(type);

	for (j = 0; j < nr_ids; j++) {
		bool skip_tc = false;

		tci = j * (unsigned int)num_tc + (unsigned int)tc;
		if (attr_test_mask(j, mask, nr_ids) && attr_test_online(j, online_mask, nr_ids)) {
			unsigned int pos = 0;

			skip_tc = true;
			map = xmap_dereference(new_dev_maps->attr_map[tci]);
			while (pos < map->len && map->queues[pos] != index)
				pos++;
			if (pos == map->len)
				map->queues[map->len++] = index;
			if (type == XPS_CPUS) {
				if (numa_node_id == -2)
					numa_node_id = cpu_to_node((int)j);
				else if (numa_node_id != cpu_to_node((int)j))
					numa_node_id = -1;
			}
		}
		if (copy)
			xps_copy_dev_maps(dev_maps, new_dev_maps, j, tc, skip_tc);
	}

	rcu_assign_pointer(dev->xps_maps[type], new_dev_maps);

	/* Maps of the old table the new one does not share go. */
	if (!dev_maps)
		goto out_no_old_maps;
	for (j = 0; j < dev_maps->nr_ids; j++) {
		tci = j * (unsigned int)dev_maps->num_tc;
		for (i = 0; i < (unsigned int)dev_maps->num_tc; i++, tci++) {
			map = xmap_dereference(dev_maps->attr_map[tci]);
			if (!map)
				continue;
			if (copy) {
				new_map = xmap_dereference(new_dev_maps->attr_map[tci]);
				if (map == new_map)
					continue;
			}
			RCU_INIT_POINTER(dev_maps->attr_map[tci], nullptr);
			kfree_rcu(map, rcu);
		}
	}
	old_dev_maps = dev_maps;

out_no_old_maps:
	dev_maps = new_dev_maps;
	active = true;

out_no_new_maps:
	if (type == XPS_CPUS)
		netdev_get_tx_queue(dev, index)->numa_node = numa_node_id >= 0 ? numa_node_id : NUMA_NO_NODE;

	if (!dev_maps)
		return 0;

	/* The queue leaves every identifier and class the mask does not
	 * name. */
	for (j = 0; j < dev_maps->nr_ids; j++) {
		tci = j * (unsigned int)dev_maps->num_tc;
		for (i = 0; i < (unsigned int)dev_maps->num_tc; i++, tci++) {
			if ((int)i == tc && attr_test_mask(j, mask, dev_maps->nr_ids) &&
			    attr_test_online(j, online_mask, dev_maps->nr_ids))
				continue;
			active |= remove_xps_queue(dev_maps, copy ? old_dev_maps : nullptr, tci, index);
		}
	}

	if (old_dev_maps)
		kfree_rcu(old_dev_maps, rcu);
	if (!active)
		reset_xps_maps(dev, dev_maps, type);
	return 0;

error:
	/* Only the maps this call made go; the device is as it was. */
	for (j = 0; j < nr_ids; j++) {
		tci = j * (unsigned int)num_tc;
		for (i = 0; i < (unsigned int)num_tc; i++, tci++) {
			new_map = xmap_dereference(new_dev_maps->attr_map[tci]);
			map = copy ? xmap_dereference(dev_maps->attr_map[tci]) : nullptr;
			if (new_map && new_map != map)
				kfree(new_map);
		}
	}
	kfree(new_dev_maps);
	return -ENOMEM;
}

int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index)
{
	int ret;

	cpus_read_lock();
	ret = __netif_set_xps_queue(dev, cpumask_bits(mask), index, XPS_CPUS);
	cpus_read_unlock();
	return ret;
}

} // extern "C"

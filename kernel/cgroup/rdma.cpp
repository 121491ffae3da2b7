// The RDMA controller: per device and resource kind, how much a cgroup
// subtree may hold. Drivers register devices and charge one unit at a
// time against the charging task's cgroup and every ancestor, the root
// included; a charge fails when any level would pass its limit. Pools
// exist only while they hold something or a limit below "max";
// rdmacg_mutex guards the device list, every pool and every counter.
#include <korvu/cgroup.h>
#include <korvu/cgroup_rdma.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "cgroup-internal.h"

// A pool joins one cgroup to one device, holds limit and usage per resource kind, and hangs on a
// list of each, so it can be reached from either side. A charge pins the current task's cgroup,
// walks upwards creating pools as needed, and hands the cgroup to the caller, who must pass that
// same pointer to the uncharge. Uncharging walks the same path, frees pools that have become idle
// and unlimited, and drops the pin. Limit writes create and free pools by the same test, while
// reads fill in defaults where no pool exists.
#define RDMACG_MAX_STR "max"
// The largest int doubles as "no limit", so a written 2147483647 reads back as "max".
#define S32_MAX_VALUE 2147483647

enum rdmacg_file_type {
	RDMACG_RESOURCE_TYPE_MAX,
	RDMACG_RESOURCE_TYPE_STAT,
};

// Indexed by resource type. A new type needs an entry here, or the parser would hand a null name
// to strcmp.
static const char *const rdmacg_resource_names[] = {
	[RDMACG_RESOURCE_HCA_HANDLE] = "hca_handle",
	[RDMACG_RESOURCE_HCA_OBJECT] = "hca_object",
};

struct rdmacg_resource {
	int max;
	int usage;
};

struct rdmacg_resource_pool {
	struct rdmacg_device *device;
	struct rdmacg_resource resources[RDMACG_RESOURCE_MAX];
	struct list_head cg_node;
	struct list_head dev_node;
	// Sum of usage over all kinds, so that testing for an idle pool needs no scan.
	u64 usage_sum;
	// How many kinds have max at S32_MAX_VALUE; equal to RDMACG_RESOURCE_MAX when the pool sets no
	// limit.
	int num_max_cnt;
};

static DEFINE_MUTEX(rdmacg_mutex);
static LIST_HEAD(rdmacg_devices);

static struct rdma_cgroup *css_rdmacg(struct cgroup_subsys_state *css)
{
	return container_of(css, struct rdma_cgroup, css);
}

static struct rdma_cgroup *parent_rdmacg(struct rdma_cgroup *cg)
{
	return cg->css.parent ? css_rdmacg(cg->css.parent) : nullptr;
}

// num_max_cnt moves only when a limit crosses between "max" and a number, so repeated writes
// cannot skew it. Starting from 2, setting one kind to 10 gives 1, changing it to 20 leaves 1, and
// setting it to "max" gives 2 again.
static void set_resource_limit(struct rdmacg_resource_pool *rpool, int index, int new_max)
{
	if (new_max == S32_MAX_VALUE) {
		if (rpool->resources[index].max != S32_MAX_VALUE)
			rpool->num_max_cnt++;
	} else {
		if (rpool->resources[index].max == S32_MAX_VALUE)
			rpool->num_max_cnt--;
	}
	rpool->resources[index].max = new_max;
}

static void set_all_resource_max_limit(struct rdmacg_resource_pool *rpool)
{
	for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
		set_resource_limit(rpool, i, S32_MAX_VALUE);
}

static void free_cg_rpool_locked(struct rdmacg_resource_pool *rpool)
{
	lockdep_assert_held(&rdmacg_mutex);
	list_del(&rpool->cg_node);
	list_del(&rpool->dev_node);
	kfree(rpool);
}

static struct rdmacg_resource_pool *find_cg_rpool_locked(struct rdma_cgroup *cg, struct rdmacg_device *device)
{
	struct rdmacg_resource_pool *pool;

	lockdep_assert_held(&rdmacg_mutex);
	list_for_each_entry(pool, &cg->rpools, cg_node)
		if (pool->device == device)
			return pool;
	return nullptr;
}

// Looks for an existing pool first, so a cgroup has at most one per device and its usage is never
// split. Failure comes back as an ERR_PTR, not null, so callers test with IS_ERR.
static struct rdmacg_resource_pool *get_cg_rpool_locked(struct rdma_cgroup *cg, struct rdmacg_device *device)
{
	struct rdmacg_resource_pool *rpool;

	rpool = find_cg_rpool_locked(cg, device);
	if (rpool)
		return rpool;
	rpool = (struct rdmacg_resource_pool *)kzalloc(sizeof(*rpool), GFP_KERNEL);
	if (!rpool)
		return (struct rdmacg_resource_pool *)ERR_PTR(-ENOMEM);
	rpool->device = device;
	// The zeroed pool has every max at 0, which would refuse the first unit. This pass also brings
	// num_max_cnt from 0 up to RDMACG_RESOURCE_MAX.
	set_all_resource_max_limit(rpool);
	INIT_LIST_HEAD(&rpool->cg_node);
	INIT_LIST_HEAD(&rpool->dev_node);
	list_add_tail(&rpool->cg_node, &cg->rpools);
	list_add_tail(&rpool->dev_node, &device->rpools);
	return rpool;
}

static void uncharge_cg_locked(struct rdma_cgroup *cg, struct rdmacg_device *device, enum rdmacg_resource_type index)
{
	struct rdmacg_resource_pool *rpool = find_cg_rpool_locked(cg, device);

	// Unregistering a device frees its pools, so a unit returned after that finds none, and there
	// is nothing left to adjust.
	if (unlikely(!rpool)) {
		pr_warn("Invalid device %p or rdma cgroup %p\n", (void *)device, (void *)cg);
		return;
	}
	rpool->resources[index].usage--;
	WARN_ON_ONCE(rpool->resources[index].usage < 0);
	rpool->usage_sum--;
	// Such a pool says no more than the defaults do, and the next charge or limit write recreates
	// it. rpool must not be used after this.
	if (rpool->usage_sum == 0 && rpool->num_max_cnt == RDMACG_RESOURCE_MAX)
		free_cg_rpool_locked(rpool);
}

static void rdmacg_uncharge_hierarchy(struct rdma_cgroup *cg, struct rdmacg_device *device,
				      struct rdma_cgroup *stop_cg, enum rdmacg_resource_type index)
{
	struct rdma_cgroup *p;

	mutex_lock(&rdmacg_mutex);
	// stop_cg itself is not uncharged. Null carries the walk through the root; a failed charge
	// passes the level that refused.
	for (p = cg; p != stop_cg; p = parent_rdmacg(p))
		uncharge_cg_locked(p, device, index);
	mutex_unlock(&rdmacg_mutex);
	// Drops the reference taken by rdmacg_try_charge. It comes after the walk, which still needs
	// cg and its parent links.
	css_put(&cg->css);
}

extern "C" {

// cg must be the cgroup stored by rdmacg_try_charge and not the caller's current one, since the
// task may have moved in between.
void rdmacg_uncharge(struct rdma_cgroup *cg, struct rdmacg_device *device, enum rdmacg_resource_type index)
{
	if (index >= RDMACG_RESOURCE_MAX)
		return;
	rdmacg_uncharge_hierarchy(cg, device, nullptr, index);
}

int rdmacg_try_charge(struct rdma_cgroup **rdmacg, struct rdmacg_device *device, enum rdmacg_resource_type index)
{
	struct rdma_cgroup *cg, *p;
	struct rdmacg_resource_pool *rpool;
	int ret = 0;

	if (index >= RDMACG_RESOURCE_MAX)
		return -EINVAL;
	/* The reference keeps the state while resources are held. */
	for (;;) {
		// RCU keeps the state's memory valid between the lookup and css_tryget. The tryget fails
		// on a state that is being killed, and the loop then looks up the task's cgroup afresh.
		rcu_read_lock();
		cg = css_rdmacg(task_css(current, rdma_cgrp_id));
		if (css_tryget(&cg->css)) {
			rcu_read_unlock();
			break;
		}
		rcu_read_unlock();
		cpu_relax();
	}

	mutex_lock(&rdmacg_mutex);
	for (p = cg; p; p = parent_rdmacg(p)) {
		rpool = get_cg_rpool_locked(p, device);
		if (IS_ERR(rpool)) {
			ret = PTR_ERR(rpool);
			goto err;
		}
		int new_usage = rpool->resources[index].usage + 1;

		// Reaching the limit is allowed, passing it is not: with max 2, usage 1 becomes 2, and the
		// next attempt at 3 is refused. Usage is stored only after this test, so the refusing
		// level stays uncharged.
		if (new_usage > rpool->resources[index].max) {
			ret = -EAGAIN;
			goto err;
		}
		rpool->resources[index].usage = new_usage;
		rpool->usage_sum++;
	}
	mutex_unlock(&rdmacg_mutex);
	*rdmacg = cg;
	return 0;

err:
	mutex_unlock(&rdmacg_mutex);
	// The mutex is released first because this call takes it again. It uncharges the levels below
	// p and drops the css reference; if the first level refused, only the reference is dropped.
	rdmacg_uncharge_hierarchy(cg, device, p, index);
	return ret;
}

void rdmacg_register_device(struct rdmacg_device *device)
{
	INIT_LIST_HEAD(&device->dev_node);
	INIT_LIST_HEAD(&device->rpools);
	mutex_lock(&rdmacg_mutex);
	list_add_tail(&device->dev_node, &rdmacg_devices);
	mutex_unlock(&rdmacg_mutex);
}

void rdmacg_unregister_device(struct rdmacg_device *device)
{
	struct rdmacg_resource_pool *rpool, *tmp;

	/* Charges still held on the device are forgotten. */
	mutex_lock(&rdmacg_mutex);
	list_del_init(&device->dev_node);
	// The safe iterator is needed because each pool is unlinked and freed while the list is being
	// walked.
	list_for_each_entry_safe(rpool, tmp, &device->rpools, dev_node)
		free_cg_rpool_locked(rpool);
	mutex_unlock(&rdmacg_mutex);
}

} // extern "C"

/* Limits of one "name=value" list; -EINVAL on any bad option. */
static int parse_resource_limits(char *c, int *new_limits, unsigned long *enables)
{
	char *option;

	while ((option = strsep(&c, " ")) != nullptr) {
		char *value = option;
		// Leaves value after the "=", or null if there is none. Two spaces in a row give an empty
		// option, which is therefore refused.
		char *name = strsep(&value, "=");
		int index = -1;

		if (!value)
			return -EINVAL;
		for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
			if (!strcmp(name, rdmacg_resource_names[i]))
				index = i;
		if (index < 0)
			return -EINVAL;

		char num[24];
		long long v;
		char *end;

		strscpy(num, value, sizeof(num));
		v = simple_strtoll(num, &end, 0);
		// A number too large for an int, such as 3000000000, goes on to the "max" comparison and
		// is refused there.
		if (end != num && v >= -2147483648LL && v <= S32_MAX_VALUE) {
			if (v < 0)
				return -EINVAL;
			new_limits[index] = (int)v;
		} else if (!strncmp(value, RDMACG_MAX_STR, strlen(value)) && strlen(value) <= strlen(RDMACG_MAX_STR)) {
			new_limits[index] = S32_MAX_VALUE;
		} else {
			return -EINVAL;
		}
		*enables |= 1UL << index;
	}
	return 0;
}

static struct rdmacg_device *rdmacg_get_device_locked(const char *name)
{
	struct rdmacg_device *device;

	lockdep_assert_held(&rdmacg_mutex);
	list_for_each_entry(device, &rdmacg_devices, dev_node)
		if (!strcmp(name, device->name))
			return device;
	return nullptr;
}

static ssize_t rdmacg_resource_set_max(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct rdma_cgroup *cg = css_rdmacg(of_css(of));
	struct rdmacg_resource_pool *rpool;
	struct rdmacg_device *device;
	char *options = strim(buf);
	int new_limits[RDMACG_RESOURCE_MAX];
	unsigned long enables = 0;
	const char *dev_name;
	int ret;

	dev_name = strsep(&options, " ");
	if (!dev_name)
		return -EINVAL;
	// Parsing is finished before any pool is touched, so one bad option leaves all limits as they
	// were.
	if (options) {
		ret = parse_resource_limits(options, new_limits, &enables);
		if (ret)
			return ret;
	}

	mutex_lock(&rdmacg_mutex);
	device = rdmacg_get_device_locked(dev_name);
	if (!device) {
		ret = -ENODEV;
		goto out;
	}
	rpool = get_cg_rpool_locked(cg, device);
	if (IS_ERR(rpool)) {
		ret = PTR_ERR(rpool);
		goto out;
	}
	// new_limits is filled only where enables has a bit; the other entries are uninitialised and
	// must not be read. Writing only hca_handle=2 thus leaves hca_object alone.
	for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
		if (enables & (1UL << i))
			set_resource_limit(rpool, i, new_limits[i]);
	// Writing nothing but "max" may have created a pool just above that has no reason to stay.
	if (rpool->usage_sum == 0 && rpool->num_max_cnt == RDMACG_RESOURCE_MAX)
		free_cg_rpool_locked(rpool);
	ret = 0;
out:
	mutex_unlock(&rdmacg_mutex);
	return ret ?: (ssize_t)nbytes;
}

static int rdmacg_resource_read(struct seq_file *sf, void *v)
{
	struct rdma_cgroup *cg = css_rdmacg(seq_css(sf));
	struct cftype *cft = (struct cftype *)((struct kernfs_open_file *)sf->private_)->kn->priv;
	struct rdmacg_device *device;

	mutex_lock(&rdmacg_mutex);
	list_for_each_entry(device, &rdmacg_devices, dev_node) {
		// Uses the lookup that does not allocate, so reading a file never creates pools.
		struct rdmacg_resource_pool *rpool = find_cg_rpool_locked(cg, device);

		seq_printf(sf, "%s ", device->name);
		for (int i = 0; i < RDMACG_RESOURCE_MAX; i++) {
			int value;

			// Both control files share this handler, and private_ tells which of the two is being
			// read.
			if (cft->private_ == RDMACG_RESOURCE_TYPE_MAX)
				value = rpool ? rpool->resources[i].max : S32_MAX_VALUE;
			else
				value = rpool ? rpool->resources[i].usage : 0;
			if (value == S32_MAX_VALUE)
				seq_printf(sf, "%s=%s ", rdmacg_resource_names[i], RDMACG_MAX_STR);
			else
				seq_printf(sf, "%s=%d ", rdmacg_resource_names[i], value);
		}
		seq_putc(sf, '\n');
	}
	mutex_unlock(&rdmacg_mutex);
	return 0;
}

static struct cftype rdmacg_files[] = {
	{
		.name = "max",
		.private_ = RDMACG_RESOURCE_TYPE_MAX,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = rdmacg_resource_read,
		.write = rdmacg_resource_set_max,
	},
	{
		.name = "current",
		.private_ = RDMACG_RESOURCE_TYPE_STAT,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = rdmacg_resource_read,
	},
	{},
};

static struct cgroup_subsys_state *rdmacg_css_alloc(struct cgroup_subsys_state *parent)
{
	struct rdma_cgroup *cg = (struct rdma_cgroup *)kzalloc(sizeof(*cg), GFP_KERNEL);

	if (!cg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	// Lookups walk this list, so it must be a valid empty list before the first charge or limit
	// write.
	INIT_LIST_HEAD(&cg->rpools);
	return &cg->css;
}

static void rdmacg_css_free(struct cgroup_subsys_state *css) { kfree(css_rdmacg(css)); }

/* A removed cgroup blocks nobody who still holds or asks. */
static void rdmacg_css_offline(struct cgroup_subsys_state *css)
{
	struct rdma_cgroup *cg = css_rdmacg(css);
	struct rdmacg_resource_pool *rpool;

	mutex_lock(&rdmacg_mutex);
	list_for_each_entry(rpool, &cg->rpools, cg_node)
		set_all_resource_max_limit(rpool);
	mutex_unlock(&rdmacg_mutex);
}

extern "C" {

// The same file table serves both hierarchies, so a change to rdmacg_files shows up in both.
struct cgroup_subsys rdma_cgrp_subsys = {
	.css_alloc = rdmacg_css_alloc,
	.css_offline = rdmacg_css_offline,
	.css_free = rdmacg_css_free,
	.dfl_cftypes = rdmacg_files,
	.legacy_cftypes = rdmacg_files,
};

} // extern "C"

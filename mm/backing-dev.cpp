/* Backing devices: creation, registration, lookup by id, share settings
 * and the root write-back context of each device.
 *
 * A device starts with one reference from bdi_alloc, is registered under a
 * name (which gives it an id, never reused, and puts it on bdi_list), is
 * unregistered (its contexts stop taking work) and is freed with its last
 * reference. Until backing-device class devices: a registered device's
 * `dev` is a bare named record, with no attribute files; until debugfs,
 * no statistics file either.
 *
 * Only root contexts exist: control-group write-back needs the memory and
 * io controllers, which are not built. */
#include <korvu/backing-dev.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kdev_t.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/writeback.h>

extern "C" {

struct backing_dev_info noop_backing_dev_info;
struct workqueue_struct *bdi_wq;

/* Guards bdi_tree, bdi_list membership, bdi_id_cursor and the share
 * settings; taken with bottom halves disabled. */
DEFINE_SPINLOCK(bdi_lock);
const struct class_ bdi_class = {.name = "bdi"};
LIST_HEAD(bdi_list);
}

static u64 bdi_id_cursor;
static struct rb_root bdi_tree = RB_ROOT;

static int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi, gfp_t gfp)
{
	memset(wb, 0, sizeof(*wb));
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	INIT_LIST_HEAD(&wb->b_dirty_time);
	spin_lock_init(&wb->list_lock);
	atomic_set(&wb->writeback_inodes, 0);
	wb->bw_time_stamp = jiffies;
	wb->balanced_dirty_ratelimit = INIT_BW;
	wb->dirty_ratelimit = INIT_BW;
	wb->write_bandwidth = INIT_BW;
	wb->avg_write_bandwidth = INIT_BW;
	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
	INIT_DELAYED_WORK(&wb->bw_dwork, wb_update_bandwidth_workfn);
	INIT_LIST_HEAD(&wb->bdi_node);
	INIT_LIST_HEAD(&wb->memcg_node);
	INIT_LIST_HEAD(&wb->blkcg_node);
	INIT_LIST_HEAD(&wb->b_attached);
	INIT_LIST_HEAD(&wb->offline_node);

	int err = fprop_local_init_percpu(&wb->completions, gfp);
	if (err)
		return err;
	err = percpu_counter_init_many(wb->stat, 0, gfp, NR_WB_STAT_ITEMS);
	if (err)
		fprop_local_destroy_percpu(&wb->completions);
	return err;
}

static void wb_exit(struct bdi_writeback *wb)
{
	WARN_ON(delayed_work_pending(&wb->dwork));
	percpu_counter_destroy_many(wb->stat, NR_WB_STAT_ITEMS);
	fprop_local_destroy_percpu(&wb->completions);
}

/* Stops a context taking work, then lets its flusher drain what is
 * queued; an unregistered context finishes queued work at once. */
static void wb_shutdown(struct bdi_writeback *wb)
{
	spin_lock_irq(&wb->work_lock);
	if (!test_and_clear_bit(WB_registered, &wb->state)) {
		spin_unlock_irq(&wb->work_lock);
		return;
	}
	spin_unlock_irq(&wb->work_lock);

	spin_lock_irq(&bdi_lock);
	list_del_rcu(&wb->bdi_node);
	spin_unlock_irq(&bdi_lock);

	mod_delayed_work(bdi_wq, &wb->dwork, 0);
	flush_delayed_work(&wb->dwork);
	WARN_ON(!list_empty(&wb->work_list));
	flush_delayed_work(&wb->bw_dwork);
}

extern "C" {

int bdi_init(struct backing_dev_info *bdi)
{
	kref_init(&bdi->refcnt);
	bdi->min_ratio = 0;
	bdi->max_ratio = MAX_BDI_RATIO;
	bdi->max_prop_frac = FPROP_FRAC_BASE;
	INIT_LIST_HEAD(&bdi->bdi_list);
	INIT_LIST_HEAD(&bdi->wb_list);
	bdi->dev = nullptr;
	init_waitqueue_head(&bdi->wb_waitq);
	bdi->last_bdp_sleep = jiffies;
	INIT_RADIX_TREE(&bdi->cgwb_tree, GFP_ATOMIC);
	mutex_init(&bdi->cgwb_release_mutex);
	init_rwsem(&bdi->wb_switch_rwsem);
	return wb_init(&bdi->wb, bdi, GFP_KERNEL);
}

struct backing_dev_info *bdi_alloc(int node_id)
{
	auto *bdi = static_cast<struct backing_dev_info *>(kzalloc_node(sizeof(struct backing_dev_info), GFP_KERNEL, node_id));
	if (!bdi)
		return nullptr;
	if (bdi_init(bdi)) {
		kfree(bdi);
		return nullptr;
	}
	bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
	bdi->ra_pages = 32;
	bdi->io_pages = 32;
	timer_setup(&bdi->laptop_mode_wb_timer, laptop_mode_timer_fn, 0);
	return bdi;
}

static void bdi_tree_insert(struct backing_dev_info *bdi)
{
	struct rb_node **p = &bdi_tree.rb_node, *parent = nullptr;

	while (*p) {
		parent = *p;
		auto *cur = rb_entry(parent, struct backing_dev_info, rb_node);
		p = bdi->id < cur->id ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&bdi->rb_node, parent, p);
	rb_insert_color(&bdi->rb_node, &bdi_tree);
}

int bdi_register_va(struct backing_dev_info *bdi, const char *fmt, va_list args)
{
	/* Registering twice is harmless and keeps the first name. */
	if (bdi->dev)
		return 0;

	vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
	struct device *dev = device_create(&bdi_class, nullptr, MKDEV(0, 0), bdi, "%s", bdi->dev_name);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);

	spin_lock_irq(&bdi_lock);
	list_add_tail_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
	spin_unlock_irq(&bdi_lock);
	bdi->dev = dev;
	set_bit(WB_registered, &bdi->wb.state);

	spin_lock_bh(&bdi_lock);
	bdi->id = ++bdi_id_cursor;
	bdi_tree_insert(bdi);
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	spin_unlock_bh(&bdi_lock);
	return 0;
}

int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int ret = bdi_register_va(bdi, fmt, args);
	va_end(args);
	return ret;
}

void bdi_unregister(struct backing_dev_info *bdi)
{
	timer_delete_sync(&bdi->laptop_mode_wb_timer);

	spin_lock_bh(&bdi_lock);
	if (!list_empty(&bdi->bdi_list) && !RB_EMPTY_NODE(&bdi->rb_node) && bdi->id) {
		rb_erase(&bdi->rb_node, &bdi_tree);
		RB_CLEAR_NODE(&bdi->rb_node);
		list_del_rcu(&bdi->bdi_list);
		INIT_LIST_HEAD(&bdi->bdi_list);
	}
	spin_unlock_bh(&bdi_lock);
	synchronize_rcu_expedited();

	wb_shutdown(&bdi->wb);

	/* The global sum of guaranteed shares drops with this device. */
	if (bdi->min_ratio)
		bdi_set_min_ratio(bdi, 0);

	if (bdi->dev) {
		device_unregister(bdi->dev);
		bdi->dev = nullptr;
	}
	bdi->owner = nullptr;
}

static void release_bdi(struct kref *ref)
{
	auto *bdi = container_of(ref, struct backing_dev_info, refcnt);

	WARN_ON_ONCE(test_bit(WB_registered, &bdi->wb.state));
	WARN_ON_ONCE(bdi->dev);
	wb_exit(&bdi->wb);
	kfree(bdi);
}

void bdi_put(struct backing_dev_info *bdi) { kref_put(&bdi->refcnt, release_bdi); }

struct backing_dev_info *bdi_get_by_id(u64 id)
{
	struct backing_dev_info *found = nullptr;

	spin_lock_bh(&bdi_lock);
	for (struct rb_node *n = bdi_tree.rb_node; n;) {
		auto *bdi = rb_entry(n, struct backing_dev_info, rb_node);
		if (id < bdi->id) {
			n = n->rb_left;
		} else if (id > bdi->id) {
			n = n->rb_right;
		} else {
			kref_get(&bdi->refcnt);
			found = bdi;
			break;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return found;
}

void bdi_set_owner(struct backing_dev_info *bdi, struct device *owner)
{
	WARN_ON_ONCE(bdi->owner);
	bdi->owner = owner;
}

const char *bdi_dev_name(struct backing_dev_info *bdi)
{
	if (!bdi || !bdi->dev)
		return "(unknown)";
	return bdi->dev_name;
}

struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	/* A block device's cache is written back by its disk. */
	if (inode && inode->i_sb && inode->i_sb == blockdev_superblock) {
		struct block_device *bdev = I_BDEV(inode);
		if (bdev->bd_disk && bdev->bd_disk->bdi)
			return bdev->bd_disk->bdi;
	}
	if (!inode || !inode->i_sb || !inode->i_sb->s_bdi)
		return &noop_backing_dev_info;
	return inode->i_sb->s_bdi;
}

/* Share settings, in millionths. A device's guaranteed shares must sum
 * to below the whole. */
static int __bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	int ret = 0;

	if (min_ratio > MAX_BDI_RATIO)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (min_ratio > bdi->max_ratio) {
		ret = -EINVAL;
	} else if (min_ratio < bdi->min_ratio) {
		bdi_min_ratio -= bdi->min_ratio - min_ratio;
		bdi->min_ratio = min_ratio;
	} else {
		unsigned int delta = min_ratio - bdi->min_ratio;
		if (bdi_min_ratio + delta < MAX_BDI_RATIO) {
			bdi_min_ratio += delta;
			bdi->min_ratio = min_ratio;
		} else {
			ret = -EINVAL;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

static int __bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	int ret = 0;

	if (max_ratio > MAX_BDI_RATIO)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (bdi->min_ratio > max_ratio) {
		ret = -EINVAL;
	} else {
		bdi->max_ratio = max_ratio;
		bdi->max_prop_frac = (u64)FPROP_FRAC_BASE * max_ratio / MAX_BDI_RATIO;
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

int bdi_set_min_ratio_no_scale(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	return __bdi_set_min_ratio(bdi, min_ratio);
}

int bdi_set_max_ratio_no_scale(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	return __bdi_set_max_ratio(bdi, max_ratio);
}

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	if (min_ratio > 100)
		return -EINVAL;
	return __bdi_set_min_ratio(bdi, min_ratio * BDI_RATIO_SCALE);
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	if (max_ratio > 100)
		return -EINVAL;
	return __bdi_set_max_ratio(bdi, max_ratio * BDI_RATIO_SCALE);
}

static u64 bdi_get_bytes(unsigned int ratio)
{
	unsigned long background_thresh, dirty_thresh;

	global_dirty_limits(&background_thresh, &dirty_thresh);
	return (u64)dirty_thresh * PAGE_SIZE * ratio / MAX_BDI_RATIO;
}

u64 bdi_get_min_bytes(struct backing_dev_info *bdi) { return bdi_get_bytes(bdi->min_ratio); }
u64 bdi_get_max_bytes(struct backing_dev_info *bdi) { return bdi_get_bytes(bdi->max_ratio); }

/* The ratio a byte count forms of the global dirty threshold. With a
 * threshold of 0 no byte count can be expressed as a share: refused. */
static int bdi_ratio_from_pages(unsigned long pages, unsigned int *ratio)
{
	unsigned long background_thresh, dirty_thresh;

	if (pages > global_dirtyable_memory())
		return -EINVAL;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	if (!dirty_thresh)
		return -EINVAL;
	u64 r = (u64)pages * MAX_BDI_RATIO / dirty_thresh;
	if (r > MAX_BDI_RATIO)
		return -EINVAL;
	*ratio = (unsigned int)r;
	return 0;
}

int bdi_set_min_bytes(struct backing_dev_info *bdi, u64 min_bytes)
{
	unsigned int ratio;
	int ret = bdi_ratio_from_pages(min_bytes >> PAGE_SHIFT, &ratio);
	return ret ? ret : __bdi_set_min_ratio(bdi, ratio);
}

int bdi_set_max_bytes(struct backing_dev_info *bdi, u64 max_bytes)
{
	unsigned int ratio;
	int ret = bdi_ratio_from_pages(max_bytes >> PAGE_SHIFT, &ratio);
	return ret ? ret : __bdi_set_max_ratio(bdi, ratio);
}

int bdi_set_strict_limit(struct backing_dev_info *bdi, unsigned int strict_limit)
{
	if (strict_limit > 1)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (strict_limit)
		bdi->capabilities |= BDI_CAP_STRICTLIMIT;
	else
		bdi->capabilities &= ~BDI_CAP_STRICTLIMIT;
	spin_unlock_bh(&bdi_lock);
	return 0;
}

void wb_update_bandwidth_workfn(struct work_struct *work)
{
	auto *wb = container_of(to_delayed_work(work), struct bdi_writeback, bw_dwork);
	wb_update_bandwidth(wb);
}

int default_bdi_init(void)
{
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
	if (!bdi_wq)
		return -ENOMEM;
	return 0;
}
subsys_initcall(default_bdi_init);

/* Inodes without a super block of their own write nothing back: the noop
 * device has no capabilities and no registered context. */
/* /sys/class/bdi: one device per registered backing device. */
static int bdi_class_init(void) { return class_register(&bdi_class); }
postcore_initcall(bdi_class_init);

static int noop_bdi_init(void) { return bdi_init(&noop_backing_dev_info); }
core_initcall(noop_bdi_init);

} // extern "C"

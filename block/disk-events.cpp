/* Removable-media events: the driver's check_events is polled from a
 * freezable work queue, new events are kept as pending, announced by
 * uevents and bump the disk sequence on media change; an open asks
 * synchronously whether the media changed.
 *
 * Locking: ev->lock (interrupts off) guards block, pending and clearing;
 * blockers serialise on ev->block_mutex, and the one that blocks first
 * waits for a running check, so a blocked disk is never polled; the list
 * of disks with events changes under disk_events_mutex. */
#include <korvu/blkdev.h>
#include <korvu/device.h>
#include <korvu/jiffies.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/list.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/workqueue.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "block."

// Exists only for disks whose driver has check_events and declares events; for others disk->ev
// stays null and most entry points return early. The block count follows its life: 1 from
// disk_alloc_events(), 0 after disk_add_events(), raised again by disk_del_events(), and 1
// expected by disk_release_events().
struct disk_events {
	struct list_head node; /* in disk_events_list */
	struct gendisk *disk;
	spinlock_t lock;
	struct mutex block_mutex;
	int block;		/* polling runs only at 0 */
	unsigned int pending;	/* seen, not yet consumed */
	unsigned int clearing;	/* to clear at the next check */
	long poll_msecs;	/* -1: the default rule, 0: no polling */
	struct delayed_work dwork;
};

namespace {

DEFINE_MUTEX(disk_events_mutex);
LIST_HEAD(disk_events_list);
// Starts at 0, so disks under the default rule are not polled until the module parameter is set.
unsigned long disk_events_dfl_poll_msecs;

// Indexed by event bit: bit 0 is the media change, bit 1 the eject request. The strings in
// disk_event_uevent() follow the same order.
const char *const disk_events_strs[] = {"media_change", "eject_request"};

// The disk's own setting wins, including 0. At -1 the module default applies, but only to disks
// with DISK_EVENT_FLAG_POLL: with a default of 2000 such a disk is polled every 2 seconds and one
// without the flag gets 0, no polling.
unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	long intv_msecs = 0;
	if (ev->poll_msecs >= 0)
		intv_msecs = ev->poll_msecs;
	else if (disk->event_flags & DISK_EVENT_FLAG_POLL)
		intv_msecs = (long)disk_events_dfl_poll_msecs;
	return msecs_to_jiffies((unsigned int)intv_msecs);
}

void disk_event_uevent(struct gendisk *disk, unsigned int events)
{
	char buf[2][24];
	// Room for both strings and the null pointer that ends the list.
	char *envp[3];
	int nr = 0;
	const char *vars[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};
	for (int i = 0; i < 2; i++) {
		// Events the disk does not declare are dropped, so nr can stay 0 and then no uevent is
		// sent.
		if (events & disk->events & (1u << i)) {
			strscpy(buf[nr], vars[i], sizeof(buf[nr]));
			envp[nr] = buf[nr];
			nr++;
		}
	}
	if (!nr)
		return;
	envp[nr] = nullptr;
	kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

// Runs either from the work item or, with the disk blocked, straight from
// disk_check_media_change(); blocking keeps the two from overlapping. The driver is called without
// ev->lock, as it may sleep.
void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
	struct gendisk *disk = ev->disk;
	// Just the bits of this snapshot are removed afterwards. Those that disk_flush_events() adds
	// during the driver call survive for the next check.
	unsigned int clearing = *clearing_ptr;
	unsigned int events = disk->fops->check_events(disk, clearing);
	unsigned int newly;
	{
		Guard<spinlock_t, IrqSave> g(&ev->lock);
		// An event that is still pending is not announced again. With pending 1 and events 3,
		// newly is 2: the eject request is reported, but the disk sequence stays as it is.
		newly = events & ~ev->pending;
		ev->pending |= events;
		*clearing_ptr &= ~clearing;
		unsigned long intv = disk_events_poll_jiffies(disk);
		// Tested and queued under the lock, so a blocker either is seen here or finds the queued
		// work and cancels it.
		if (!ev->block && intv)
			queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	}
	if (newly & DISK_EVENT_MEDIA_CHANGE)
		inc_diskseq(disk);
	if (disk->event_flags & DISK_EVENT_FLAG_UEVENT)
		disk_event_uevent(disk, newly);
}

void disk_events_workfn(struct work_struct *work)
{
	struct disk_events *ev = container_of(to_delayed_work(work), struct disk_events, dwork);
	disk_check_events(ev, &ev->clearing);
}

int disk_events_set_dfl_poll_msecs_impl(const char *val, const struct kernel_param *kp)
{
	unsigned long intv;
	int ret = kstrtoul(val, 0, &intv);
	if (ret < 0)
		return ret;
	// Set before the flush, because each check computes its next interval from it. The mask of 0
	// clears nothing and merely brings the check forward; blocked disks pick up the new value when
	// they are unblocked.
	disk_events_dfl_poll_msecs = intv;
	Guard<struct mutex> g(&disk_events_mutex);
	struct disk_events *ev;
	list_for_each_entry(ev, &disk_events_list, node)
		disk_flush_events(ev->disk, 0);
	return 0;
}

int disk_events_get_dfl_poll_msecs(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%lu\n", disk_events_dfl_poll_msecs);
}

const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
	.flags = 0,
	.set = disk_events_set_dfl_poll_msecs_impl,
	.get = disk_events_get_dfl_poll_msecs,
	.free = nullptr,
};

} // namespace

module_param_cb(events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, &disk_events_dfl_poll_msecs, 0644);

extern "C" {

int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp)
{
	return disk_events_set_dfl_poll_msecs_impl(val, kp);
}

// Blocks nest, and each needs its own unblock. May sleep, and must not be called from check_events
// run by the work item, which would wait for itself.
void disk_block_events(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	if (!ev)
		return;
	/* The first blocker waits for a running check; the others wait for
	 * the first. */
	Guard<struct mutex> g(&ev->block_mutex);
	bool cancel;
	{
		Guard<spinlock_t, IrqSave> s(&ev->lock);
		// True only for the step from 0 to 1.
		cancel = !ev->block++;
	}
	// Outside the spinlock because it sleeps, but still under block_mutex, so later blockers do
	// not return before the check has ended.
	if (cancel)
		cancel_delayed_work_sync(&disk->ev->dwork);
}

// Needs a non-null disk->ev. Only the unblock that brings the count to 0 restarts polling; an
// earlier one ignores check_now.
void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
	struct disk_events *ev = disk->ev;
	Guard<spinlock_t, IrqSave> g(&ev->lock);
	if (WARN_ON_ONCE(ev->block <= 0))
		return;
	if (--ev->block)
		return;
	unsigned long intv = disk_events_poll_jiffies(disk);
	if (check_now)
		mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	else if (intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

void disk_unblock_events(struct gendisk *disk)
{
	if (disk->ev)
		__disk_unblock_events(disk, false);
}

// Asks for an early check that clears the events in mask. On a blocked disk the bits are only
// recorded and wait for a later check.
void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
	struct disk_events *ev = disk->ev;
	if (!ev)
		return;
	Guard<spinlock_t, IrqSave> g(&ev->lock);
	ev->clearing |= mask;
	if (!ev->block)
		mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}

bool disk_check_media_change(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	if (!ev)
		return false;
	disk_block_events(disk);
	unsigned int clearing;
	{
		Guard<spinlock_t, IrqSave> g(&ev->lock);
		// Takes over the bits others have asked to clear, so this one check serves them too.
		clearing = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST | ev->clearing;
		ev->clearing = 0;
	}
	disk_check_events(ev, &clearing);
	bool check_now;
	{
		Guard<spinlock_t, IrqSave> g(&ev->lock);
		// Bits found here were added by disk_flush_events() while the check ran and could not
		// queue work on a blocked disk, so the unblock has to start one.
		check_now = ev->clearing != 0;
	}
	__disk_unblock_events(disk, check_now);
	unsigned int events;
	{
		Guard<spinlock_t, IrqSave> g(&ev->lock);
		events = ev->pending;
		// Consumes the events: the next media change counts as new again and is announced.
		ev->pending &= ~(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
	}
	WARN_ON_ONCE(clearing & (DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST));
	if (!(events & DISK_EVENT_MEDIA_CHANGE))
		return false;
	set_bit(GD_NEED_PART_SCAN, &disk->state);
	return true;
}

// Treats the medium as changed without asking the driver. It does not use disk->ev, so it also
// works on disks without event polling.
void disk_force_media_change(struct gendisk *disk)
{
	disk_event_uevent(disk, DISK_EVENT_MEDIA_CHANGE);
	inc_diskseq(disk);
	bdev_mark_dead(disk->part0, true);
	set_bit(GD_NEED_PART_SCAN, &disk->state);
}

int disk_alloc_events(struct gendisk *disk)
{
	if (!disk->fops || !disk->fops->check_events || !disk->events)
		return 0;
	auto *ev = static_cast<struct disk_events *>(kzalloc(sizeof(struct disk_events), GFP_KERNEL));
	if (!ev) {
		pr_warn("%s: failed to initialize events\n", disk->disk_name);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&ev->node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init(&ev->block_mutex);
	// Born blocked: no check can run before disk_add_events() drops this count.
	ev->block = 1;
	ev->poll_msecs = -1;
	INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
	disk->ev = ev;
	return 0;
}

void disk_add_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	{
		Guard<struct mutex> g(&disk_events_mutex);
		list_add_tail(&disk->ev->node, &disk_events_list);
	}
	/* Checked once now, whatever the interval. */
	__disk_unblock_events(disk, true);
}

void disk_del_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	// This block is never undone here. A parameter write that still finds the disk on the list
	// sees the count above 0 and queues nothing.
	disk_block_events(disk);
	Guard<struct mutex> g(&disk_events_mutex);
	list_del_init(&disk->ev->node);
}

void disk_release_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	WARN_ON_ONCE(disk->ev->block != 1);
	kfree(disk->ev);
	disk->ev = nullptr;
}

ssize_t disk_events_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT) || !disk->events)
		return 0;
	ssize_t len = 0;
	// With both events declared the output is "media_change eject_request" and a newline; the
	// space is added only once something has been written.
	for (unsigned int i = 0; i < ARRAY_SIZE(disk_events_strs); i++)
		if (disk->events & (1u << i))
			len += sysfs_emit_at(buf, (int)len, "%s%s", len ? " " : "", disk_events_strs[i]);
	if (len)
		len += sysfs_emit_at(buf, (int)len, "\n");
	return len;
}

ssize_t disk_events_async_show(struct device *dev, struct device_attribute *attr, char *buf) { return 0; }

ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	if (!disk->ev)
		return sysfs_emit(buf, "-1\n");
	return sysfs_emit(buf, "%ld\n", disk->ev->poll_msecs);
}

ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *attr, const char *buf,
				     size_t count)
{
	struct gendisk *disk = dev_to_disk(dev);
	long intv;
	if (!count || kstrtol(buf, 10, &intv) || intv < -1)
		return -EINVAL;
	if (!disk->ev)
		return -ENODEV;
	// Blocking cancels work queued with the old interval and waits for a running check. The
	// unblock then checks at once, and that check sets the next delay from the new value.
	disk_block_events(disk);
	disk->ev->poll_msecs = intv;
	__disk_unblock_events(disk, true);
	return (ssize_t)count;
}

} // extern "C"

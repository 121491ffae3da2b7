/* The event directories of each trace array: "events/" with a directory
 * per subsystem and per event and their control files, "set_event",
 * and the top-level "available_events". Event directories are eventfs
 * ones: a table of names per directory and a callback that says, at
 * lookup, whether each file exists and how it is served.
 *
 * Everything here runs under event_mutex, which guards the arrays'
 * event and system lists, the subsystem counts and every enable. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace_events.h>
#include <korvu/tracefs.h>
#include <korvu/tracepoint.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>
#include "trace_internal.h"

extern "C" {

// Builds and serves the control files through which user space lists, enables, filters and
// inspects trace events. A lookup in an event directory asks a callback for the file operations;
// for an event's enable and filter files the open then takes references, and the handlers recheck
// under event_mutex that the event was not removed. Subsystem names and filters are shared between
// trace arrays through this list, while a trace array has its own directory object per subsystem.
// Writes to the enable files and to set_event end in __ftrace_event_enable_disable. Teardown
// disables events, waits for running probes, then removes the directories.
static LIST_HEAD(event_subsystems);

/* Subsystems and their directories. */

static void __put_system(struct event_subsystem *system)
{
	// A count of zero here means a reference was dropped twice; the decrement below would then run
	// past zero and skip the freeing.
	WARN_ON_ONCE(system->ref_count == 0);
	if (--system->ref_count)
		return;
	// The last reference unlinks the subsystem before its memory goes, so event_subsystem_dir
	// cannot find a dying entry by name. Both run under event_mutex.
	list_del(&system->list);
	kfree((void *)system->name);
	__free_filter(system->filter);
	kfree(system);
}

// Takes one reference on the directory and one on its subsystem, so the two counts move together
// and __put_system_dir can drop both. The caller must already know that the directory is alive, as
// subsystem_open does by finding it in a list under event_mutex.
static void __get_system_dir(struct trace_subsystem_dir *dir)
{
	WARN_ON_ONCE(dir->ref_count == 0);
	WARN_ON_ONCE(dir->subsystem && dir->subsystem->ref_count == 0);
	dir->ref_count++;
	if (dir->subsystem)
		dir->subsystem->ref_count++;
}

static void __put_system_dir(struct trace_subsystem_dir *dir)
{
	WARN_ON_ONCE(dir->ref_count == 0);
	/* A subsystem about to go while the directory has other users. */
	WARN_ON_ONCE(dir->subsystem->ref_count == 1 && dir->ref_count != 1);
	// The subsystem goes first because its pointer is read from the directory, which the next step
	// may free. The directory must have a subsystem: the object made by system_tr_open has none
	// and is freed by subsystem_release directly.
	__put_system(dir->subsystem);
	if (--dir->ref_count == 0)
		kfree(dir);
}

static int system_callback(const char *name, umode_t *mode, void **data, const struct file_operations **fops);
static int event_callback(const char *name, umode_t *mode, void **data, const struct file_operations **fops);
static int events_callback(const char *name, umode_t *mode, void **data, const struct file_operations **fops);

static const struct eventfs_entry system_entries[] = {
	{.name = "filter", .callback = system_callback, .release = nullptr},
	{.name = "enable", .callback = system_callback, .release = nullptr},
};

// Finds or makes the directory of a subsystem within one trace array and counts the event in it.
// The first "sched" event of an array makes a directory with nr_events 1 and the second raises it
// to 2. A second array reuses the same event_subsystem, whose ref_count becomes 2, but gets a
// directory object of its own. Returns null on failure, after a warning.
static struct eventfs_inode *event_subsystem_dir(struct trace_array *tr, const char *name,
						 struct trace_event_file *file, struct eventfs_inode *parent)
{
	struct trace_subsystem_dir *dir;
	struct event_subsystem *system;

	list_for_each_entry(dir, &tr->systems, list) {
		if (strcmp(dir->subsystem->name, name) == 0) {
			// Another event in a known directory raises nr_events but not ref_count: the events of
			// a directory share the single reference that remove_subsystem drops with the last of
			// them.
			dir->nr_events++;
			file->system = dir;
			return dir->ei;
		}
	}
	list_for_each_entry(system, &event_subsystems, list) {
		if (strcmp(system->name, name) == 0) {
			WARN_ON_ONCE(system->ref_count == 0);
			// This reference belongs to the new directory object, and is given back on the failure
			// paths below if that object cannot be set up.
			system->ref_count++;
			goto have_system;
		}
	}
	system = (struct event_subsystem *)kzalloc(sizeof(*system), GFP_KERNEL);
	if (!system)
		goto out_nomem;
	system->name = kstrdup(name, GFP_KERNEL);
	system->filter = (struct event_filter *)kzalloc(sizeof(*system->filter), GFP_KERNEL);
	// Either allocation may have failed alone. Both pointers can go to kfree because kfree accepts
	// null, and the subsystem is not yet on the list, so nothing has to be unlinked.
	if (!system->name || !system->filter) {
		kfree((void *)system->name);
		kfree(system->filter);
		kfree(system);
		goto out_nomem;
	}
	system->ref_count = 1;
	list_add(&system->list, &event_subsystems);
have_system:
	dir = (struct trace_subsystem_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
	if (!dir) {
		// Undoes either way of getting here: a reused subsystem loses the reference just added,
		// while a new one drops from 1 to 0 and is unlinked and freed.
		__put_system(system);
		goto out_nomem;
	}
	/* The tracing core's own entries have nothing to enable or filter. */
	if (strcmp(name, "ftrace") == 0)
		dir->ei = eventfs_create_dir(name, parent, nullptr, 0, dir);
	else
		dir->ei = eventfs_create_dir(name, parent, system_entries, ARRAY_SIZE(system_entries), dir);
	if (IS_ERR_OR_NULL(dir->ei)) {
		pr_warn("Failed to create system directory %s\n", name);
		__put_system(system);
		kfree(dir);
		return nullptr;
	}
	dir->tr = tr;
	dir->subsystem = system;
	// ref_count covers the place in tr->systems plus the open files; nr_events covers the events.
	// They are separate so that the directory can vanish from the file system while an open file
	// still keeps the object in memory.
	dir->ref_count = 1;
	dir->nr_events = 1;
	list_add(&dir->list, &tr->systems);
	file->system = dir;
	return dir->ei;

out_nomem:
	pr_warn("No memory to create event subsystem %s\n", name);
	return nullptr;
}

// Takes one event out of its subsystem directory. With the last event the directory leaves the
// file system and the array's list, and the list's reference is dropped; files still open keep the
// object until subsystem_release.
static void remove_subsystem(struct trace_subsystem_dir *dir)
{
	if (!dir)
		return;
	if (!--dir->nr_events) {
		eventfs_remove_dir(dir->ei);
		list_del(&dir->list);
		__put_system_dir(dir);
	}
}

// Gives back the reference that event_create_dir took for the directory. It is set on the "enable"
// entry alone, since the directory holds one reference and not one per file.
static void event_release(const char *name, void *data) { event_file_put((struct trace_event_file *)data); }

static const struct eventfs_entry event_entries[] = {
	{.name = "enable", .callback = event_callback, .release = event_release},
	{.name = "filter", .callback = event_callback, .release = nullptr},
	{.name = "trigger", .callback = event_callback, .release = nullptr},
	{.name = "format", .callback = event_callback, .release = nullptr},
	{.name = "id", .callback = event_callback, .release = nullptr},
};

// Makes an event's directory below that of its subsystem, then defines the event's fields, which
// the "format" file prints. The file's event_call and tr must be set before the call, as must the
// call's class.
int event_create_dir(struct eventfs_inode *parent, struct trace_event_file *file)
{
	struct trace_event_call *call = file->event_call;
	struct trace_array *tr = file->tr;
	struct eventfs_inode *e_events;
	const char *name = trace_event_name(call);
	int ret;

	// An event whose system is literally this text gets no directory. t_show knows the same text
	// and leaves out the system prefix for it.
	if (WARN_ON_ONCE(strcmp(call->class_->system, "TRACE_SYSTEM") == 0))
		return -ENODEV;
	e_events = event_subsystem_dir(tr, call->class_->system, file, parent);
	if (!e_events)
		return -ENOMEM;
	file->ei = eventfs_create_dir(name, e_events, event_entries, ARRAY_SIZE(event_entries), file);
	if (IS_ERR_OR_NULL(file->ei)) {
		pr_warn("Could not create tracefs '%s' directory\n", name);
		// Replaces a possible error pointer, so that no later user of the file takes it for a
		// directory.
		file->ei = nullptr;
		return -1;
	}
	ret = event_define_fields(call);
	if (ret < 0) {
		pr_warn("Could not initialize trace point events/%s\n", name);
		return ret;
	}
	// Keeps the file alive for the directory, whose callbacks receive it as their data.
	// event_release drops this reference.
	event_file_get(file);
	return 0;
}

// Takes an event out of its trace array; the caller holds event_mutex. Memory may outlive this
// call, since open files hold references of their own and learn of the removal from the FREED bit.
void remove_event_file_dir(struct trace_event_file *file)
{
	eventfs_remove_dir(file->ei);
	list_del(&file->list);
	remove_subsystem(file->system);
	if (file->filter) {
		struct event_filter *filter = file->filter;

		/* A probe still running may read the filter. */
		clear_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
		file->filter = nullptr;
		// Waits for probes that began before the pointer was cleared. Freeing the filter any
		// earlier could pull it away from under one of them.
		tracepoint_synchronize_unregister();
		free_event_filter(filter);
	}
	// Must come before the put, which may free the file. Handlers that take event_mutex after this
	// see the bit and answer -ENODEV.
	set_bit(EVENT_FILE_FL_FREED_BIT, &file->flags);
	event_file_put(file);
}

void __trace_early_add_event_dirs(struct trace_array *tr)
{
	struct trace_event_file *file;

	// Serves events put on the array's list before it had directories. One that fails is reported
	// and the walk goes on, so a single bad event does not cost the others theirs.
	list_for_each_entry(file, &tr->events, list) {
		if (event_create_dir(tr->event_dir, file))
			pr_warn("Could not create directory for event %s\n", trace_event_name(file->event_call));
	}
}

/* Enabling by selection. Caller holds event_mutex. */

int __ftrace_set_clr_event_nolock(struct trace_array *tr, const char *match, const char *sub, const char *event,
				  int set)
{
	struct trace_event_file *file;
	// With no matching event ret stays -EINVAL, which tells a mistyped name from a selection that
	// matched. From the first match on, ret follows eret: 0, or the first error met.
	int ret = -EINVAL, eret = 0;

	list_for_each_entry(file, &tr->events, list) {
		struct trace_event_call *call = file->event_call;
		const char *name = trace_event_name(call);

		if (!name || !call->class_ || !call->class_->reg)
			continue;
		if (call->flags & TRACE_EVENT_FL_IGNORE_ENABLE)
			continue;
		// match accepts either an event name or a system name, while sub and event below test one
		// each. A null selector matches everything, so three null selectors pick every event that
		// can be enabled.
		if (match && strcmp(match, name) != 0 && strcmp(match, call->class_->system) != 0)
			continue;
		if (sub && strcmp(sub, call->class_->system) != 0)
			continue;
		if (event && strcmp(event, name) != 0)
			continue;
		int r = __ftrace_event_enable_disable(file, set, 0);
		/* The first error is kept; later events are still done. */
		if (r && !eret)
			eret = r;
		ret = eret;
	}
	return ret;
}

// Splits "system:event" in place and applies it. "sched:sched_switch" picks one event, "sched:"
// and "sched:*" a whole system, "*:sched_switch" that event in whichever system has it, and
// "sched" without a colon tries the word as both event and system. buf must be writable, and the
// caller holds event_mutex, unlike with trace_array_set_clr_event, which takes it itself.
int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set)
{
	char *event = nullptr, *sub = nullptr, *match;
	char *colon;
	int ret;

	if (!tr)
		return -ENOENT;
	colon = strchr(buf, ':');
	if (colon) {
		*colon = '\0';
		sub = buf;
		event = colon + 1;
		match = nullptr;
		if (!*sub || strcmp(sub, "*") == 0)
			sub = nullptr;
		if (!*event || strcmp(event, "*") == 0)
			event = nullptr;
	} else {
		match = buf;
	}
	ret = __ftrace_set_clr_event_nolock(tr, match, sub, event, set);
	// The colon was overwritten to end the system name; putting it back returns the caller's text
	// unchanged.
	if (colon)
		*colon = ':';
	return ret;
}

// The locking entry for selection by system and event, either of which may be null to match
// everything. Calling it with event_mutex already held would deadlock.
int trace_array_set_clr_event(struct trace_array *tr, const char *system, const char *event, bool enable)
{
	int ret;

	if (!tr)
		return -ENOENT;
	mutex_lock(&event_mutex);
	ret = __ftrace_set_clr_event_nolock(tr, nullptr, system, event, enable);
	mutex_unlock(&event_mutex);
	return ret;
}

// The same for the top trace array. Any nonzero set enables, as it is converted to bool on the
// way.
int trace_set_clr_event(const char *system, const char *event, int set)
{
	struct trace_array *tr = top_trace_array();

	if (!tr)
		return -ENODEV;
	return trace_array_set_clr_event(tr, system, event, set);
}

/* An event's "enable". */

static int tracing_open_file_tr(struct inode *inode, struct file *filp)
{
	struct trace_event_file *file = (struct trace_event_file *)inode->i_private;
	// Takes a reference on the trace array, which the failure path below and
	// tracing_release_file_tr both return.
	int ret = tracing_check_open_get_tr(file->tr);

	if (ret)
		return ret;
	mutex_lock(&event_mutex);
	// The event may have been removed between lookup and open. Testing the bit and taking the
	// reference under one hold of event_mutex leaves no gap in which a removal could slip between
	// them.
	if (test_bit(EVENT_FILE_FL_FREED_BIT, &file->flags)) {
		mutex_unlock(&event_mutex);
		trace_array_put(file->tr);
		return -ENODEV;
	}
	event_file_get(file);
	mutex_unlock(&event_mutex);
	filp->private_data = file;
	return 0;
}

static int tracing_release_file_tr(struct inode *inode, struct file *filp)
{
	struct trace_event_file *file = (struct trace_event_file *)inode->i_private;

	// The array is put first because its pointer is read from the file, which the second put may
	// free.
	trace_array_put(file->tr);
	event_file_put(file);
	return 0;
}

/* The open file's event, or null once it was removed. Caller holds
 * event_mutex. */
static struct trace_event_file *event_file_data(struct file *filp)
{
	struct trace_event_file *file = (struct trace_event_file *)filp->private_data;

	if (test_bit(EVENT_FILE_FL_FREED_BIT, &file->flags))
		return nullptr;
	return file;
}

// Shows "1" or "0", with "*" when soft mode or soft disabling is in play. Enabled alone gives "1",
// enabled with soft mode "1*", and enabled but soft disabled "0*".
static ssize_t event_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_event_file *file;
	unsigned long flags;
	// Four bytes fit the longest answer exactly: digit, star, newline and NUL.
	char buf[4] = "0";

	mutex_lock(&event_mutex);
	file = event_file_data(filp);
	// The flags are copied under the mutex so that the text is made from one state, even if the
	// event changes or is removed afterwards.
	flags = file ? file->flags : 0;
	mutex_unlock(&event_mutex);
	if (!file)
		return -ENODEV;
	if ((flags & EVENT_FILE_FL_ENABLED) && !(flags & EVENT_FILE_FL_SOFT_DISABLED))
		buf[0] = '1';
	if (flags & (EVENT_FILE_FL_SOFT_DISABLED | EVENT_FILE_FL_SOFT_MODE))
		strcat(buf, "*");
	strcat(buf, "\n");
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, strlen(buf));
}

// Accepts decimal 0 or 1. The user's text is parsed before event_mutex is taken, so a fault on the
// user page is not handled with the lock held.
static ssize_t event_enable_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_event_file *file;
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	mutex_lock(&event_mutex);
	file = event_file_data(filp);
	if (!file) {
		ret = -ENODEV;
	} else {
		// The buffers are brought up to date before the event is switched, and a negative result
		// leaves the event as it was.
		ret = tracing_update_buffers(file->tr);
		if (ret >= 0)
			ret = __ftrace_event_enable_disable(file, (int)val, 0);
	}
	mutex_unlock(&event_mutex);
	*ppos += (loff_t)cnt;
	return ret ? ret : (ssize_t)cnt;
}

static const struct file_operations ftrace_enable_fops = {
	.llseek = default_llseek,
	.read = event_enable_read,
	.write = event_enable_write,
	.open = tracing_open_file_tr,
	.release = tracing_release_file_tr,
};

/* "id". */

static ssize_t event_id_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// private_data holds the number itself, placed there by event_callback by way of the inode,
	// and not a pointer. No event structure is touched, so open takes no reference.
	int id = (int)(long)filp->private_data;
	char buf[32];

	if (!id)
		return -ENODEV;
	int len = snprintf(buf, sizeof(buf), "%d\n", id);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)len);
}

static int event_id_open(struct inode *inode, struct file *filp)
{
	filp->private_data = inode->i_private;
	return 0;
}

static const struct file_operations ftrace_event_id_fops = {
	.llseek = default_llseek,
	.read = event_id_read,
	.open = event_id_open,
};

/* "filter" files: the filter's text (or its parse report) reads back;
 * a write sets or, with "0", clears it. */

static ssize_t filter_text_read(char __user *ubuf, size_t cnt, loff_t *ppos, struct trace_event_file *file,
				struct event_subsystem *system)
{
	struct trace_seq *s;
	ssize_t r = -ENODEV;

	// The text is built for a read at position 0 alone; a later position means end of file, which
	// keeps a reader from getting it again.
	if (*ppos)
		return 0;
	s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	if (system) {
		print_subsystem_event_filter(system, s);
		r = 0;
	} else {
		mutex_lock(&event_mutex);
		// An event file may have been removed since it was opened; r then stays -ENODEV and
		// nothing is copied out.
		if (!test_bit(EVENT_FILE_FL_FREED_BIT, &file->flags)) {
			print_event_filter(file, s);
			r = 0;
		}
		mutex_unlock(&event_mutex);
	}
	if (!r)
		r = simple_read_from_buffer(ubuf, cnt, ppos, s->buffer, (size_t)trace_seq_used(s));
	kfree(s);
	return r;
}

/* The written text, NUL-terminated; an error pointer for more than a
 * page less one byte. */
static char *filter_text_copy(const char __user *ubuf, size_t cnt)
{
	if (cnt >= 4096)
		return (char *)ERR_PTR(-EINVAL);
	return (char *)memdup_user_nul(ubuf, cnt);
}

static ssize_t event_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return filter_text_read(ubuf, cnt, ppos, (struct trace_event_file *)filp->private_data, nullptr);
}

static ssize_t event_filter_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// The text is copied from user space before the lock is taken, and the copy is freed on both
	// outcomes once it has been applied.
	char *buf = filter_text_copy(ubuf, cnt);
	int err = -ENODEV;

	if (IS_ERR(buf))
		return PTR_ERR(buf);
	mutex_lock(&event_mutex);
	struct trace_event_file *file = event_file_data(filp);
	if (file)
		err = apply_event_filter(file, buf);
	mutex_unlock(&event_mutex);
	kfree(buf);
	if (err < 0)
		return err;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static ssize_t subsystem_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_subsystem_dir *dir = (struct trace_subsystem_dir *)filp->private_data;

	return filter_text_read(ubuf, cnt, ppos, nullptr, dir->subsystem);
}

static ssize_t subsystem_filter_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_subsystem_dir *dir = (struct trace_subsystem_dir *)filp->private_data;
	char *buf = filter_text_copy(ubuf, cnt);

	if (IS_ERR(buf))
		return PTR_ERR(buf);
	// The directory is passed without testing for removal: the open file's reference keeps it, and
	// its subsystem, in memory.
	int err = apply_subsystem_event_filter(dir, buf);
	kfree(buf);
	if (err < 0)
		return err;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations ftrace_event_filter_fops = {
	.llseek = default_llseek,
	.read = event_filter_read,
	.write = event_filter_write,
	.open = tracing_open_file_tr,
	.release = tracing_release_file_tr,
};

/* "format": the header, the common fields, the event's fields, each in
 * definition order, then the print format. The walk's items are field
 * pointers and two markers. */

enum {
	// The markers travel as small integers in the same pointer that otherwise holds a list node.
	// No list node lies at addresses 1 to 3, so the two kinds cannot be confused.
	FORMAT_HEADER = 1,
	FORMAT_FIELD_SEPERATOR = 2,
	FORMAT_PRINTFMT = 3,
};

static struct trace_event_call *format_call(struct seq_file *m)
{
	struct trace_event_file *file = (struct trace_event_file *)m->private_;

	if (test_bit(EVENT_FILE_FL_FREED_BIT, &file->flags))
		return nullptr;
	return file->event_call;
}

// Steps from header to common fields, separator, event fields, print format and end. Reaching
// either list head again means that list is finished, and the matching marker is returned. An
// event without fields goes from the separator straight to the print format, because the prev of
// an empty head is the head itself.
static void *f_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_event_call *call = format_call(m);
	struct list_head *common_head = &ftrace_common_fields;
	struct list_head *head = trace_get_fields(call);
	struct list_head *node = (struct list_head *)v;

	(*pos)++;
	switch ((unsigned long)v) {
	case FORMAT_HEADER:
		node = common_head;
		break;
	case FORMAT_FIELD_SEPERATOR:
		node = head;
		break;
	case FORMAT_PRINTFMT:
		return nullptr;
	default:
		break;
	}
	// The walk follows prev, so it starts at a list's tail and ends at its front. Turning to next
	// would print the fields in reverse.
	node = node->prev;
	if (node == common_head)
		return (void *)FORMAT_FIELD_SEPERATOR;
	if (node == head)
		return (void *)FORMAT_PRINTFMT;
	return node;
}

static void *f_start(struct seq_file *m, loff_t *pos)
{
	loff_t l = 0;
	void *p;

	mutex_lock(&event_mutex);
	// The error is returned with event_mutex still held. seq_file calls stop after a failed start
	// too, so f_stop is the one place to unlock; unlocking here would do it twice.
	if (!format_call(m))
		return ERR_PTR(-ENODEV);
	p = (void *)FORMAT_HEADER;
	// Replays the walk from the header to find the item at *pos, since no pointer is kept between
	// reads. Position 0 is the header itself and takes no step.
	while (l < *pos && p)
		p = f_next(m, p, &l);
	return p;
}

static void f_stop(struct seq_file *m, void *p) { mutex_unlock(&event_mutex); }

static int f_show(struct seq_file *m, void *v)
{
	struct trace_event_call *call = format_call(m);

	switch ((unsigned long)v) {
	case FORMAT_HEADER:
		seq_printf(m, "name: %s\n", trace_event_name(call));
		seq_printf(m, "ID: %d\n", call->event.type);
		seq_puts(m, "format:\n");
		return 0;
	case FORMAT_FIELD_SEPERATOR:
		seq_putc(m, '\n');
		return 0;
	case FORMAT_PRINTFMT:
		seq_printf(m, "\nprint fmt: %s\n", call->print_fmt);
		return 0;
	}
	// What is not a marker is the link member inside a field, so the field is found from it.
	struct ftrace_event_field *field = list_entry((struct list_head *)v, struct ftrace_event_field, link);
	// A type such as "char[16]" is printed in C order: the part before the bracket, the name, then
	// the length. With name "comm" and len 16, four characters of the type are printed and the
	// line reads "field:char comm[16];". A len of 0 gives empty brackets.
	const char *array_descriptor = strchr(field->type, '[');

	// For these types the brackets belong to the type text, so it is printed whole: "__data_loc
	// char[]" stays in front of the name.
	if (strncmp(field->type, "__data_loc", 10) == 0)
		array_descriptor = nullptr;
	if (!array_descriptor)
		seq_printf(m, "\tfield:%s %s;\toffset:%u;\tsize:%u;\tsigned:%d;\n", field->type, field->name,
			   field->offset, field->size, !!field->is_signed);
	else if (field->len)
		seq_printf(m, "\tfield:%.*s %s[%d];\toffset:%u;\tsize:%u;\tsigned:%d;\n",
			   (int)(array_descriptor - field->type), field->type, field->name, field->len, field->offset,
			   field->size, !!field->is_signed);
	else
		seq_printf(m, "\tfield:%.*s %s[];\toffset:%u;\tsize:%u;\tsigned:%d;\n",
			   (int)(array_descriptor - field->type), field->type, field->name, field->offset, field->size,
			   !!field->is_signed);
	return 0;
}

static const struct seq_operations trace_format_seq_ops = {
	.start = f_start,
	.stop = f_stop,
	.next = f_next,
	.show = f_show,
};

static int trace_format_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);

	if (ret)
		return ret;
	// seq_open puts the seq_file into private_data, so the event can be stored in it only after
	// this succeeds.
	ret = seq_open(file, &trace_format_seq_ops);
	if (ret < 0)
		return ret;
	((struct seq_file *)file->private_data)->private_ = inode->i_private;
	return 0;
}

static const struct file_operations ftrace_event_format_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = trace_format_open,
	.release = seq_release,
};

// Decides which of the five files an event has. Returning 0 means the name does not exist for this
// event; 1 means mode and operations are filled in. *data comes in as the trace_event_file and,
// except for "id", stays that.
static int event_callback(const char *name, umode_t *mode, void **data, const struct file_operations **fops)
{
	struct trace_event_file *file = (struct trace_event_file *)*data;
	struct trace_event_call *call = file->event_call;
	bool ignore_enable = call->flags & TRACE_EVENT_FL_IGNORE_ENABLE;

	if (strcmp(name, "format") == 0) {
		*mode = 0440;
		*fops = &ftrace_event_format_fops;
		return 1;
	}
	if (strcmp(name, "enable") == 0) {
		// Without a reg function there is nothing to switch, and events marked to ignore enabling
		// are left out of the bulk walks as well.
		if (!call->class_->reg || ignore_enable)
			return 0;
		*mode = 0640;
		*fops = &ftrace_enable_fops;
		return 1;
	}
	if (strcmp(name, "filter") == 0) {
		if (ignore_enable)
			return 0;
		*mode = 0640;
		*fops = &ftrace_event_filter_fops;
		return 1;
	}
	if (strcmp(name, "trigger") == 0) {
		// The "print" event keeps its trigger file even when it ignores enabling; other such
		// events have none.
		if (ignore_enable && strcmp(trace_event_name(call), "print") != 0)
			return 0;
		*mode = 0640;
		*fops = &event_trigger_fops;
		return 1;
	}
	if (strcmp(name, "id") == 0) {
		// A type of 0 is no valid id, and event_id_read treats 0 as an error too.
		if (!call->event.type || !call->class_->reg)
			return 0;
		*mode = 0440;
		*data = (void *)(long)call->event.type;
		*fops = &ftrace_event_id_fops;
		return 1;
	}
	return 0;
}

/* Subsystem and top "enable", subsystem "filter". */

static int subsystem_open(struct inode *inode, struct file *filp)
{
	struct trace_subsystem_dir *dir = nullptr, *d;
	struct trace_array *tr = nullptr, *t;
	int ret;

	if (tracing_disabled)
		return -ENODEV;
	mutex_lock(&event_mutex);
	// trace_types_lock nests inside event_mutex. Taking the two the other way round elsewhere
	// could deadlock against this.
	mutex_lock(&trace_types_lock);
	list_for_each_entry(t, &ftrace_trace_arrays, list) {
		list_for_each_entry(d, &t->systems, list) {
			// The inode's pointer is compared and not followed, because the directory it names may
			// already be freed. Only a match found in a live list, with events left, is
			// dereferenced and given a reference.
			if (d == inode->i_private && d->nr_events) {
				__get_system_dir(d);
				dir = d;
				tr = t;
				goto found;
			}
		}
	}
found:
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
	if (!dir)
		return -ENODEV;
	// Both locks are released by now, so the array needs a reference of its own. If that fails,
	// the directory reference taken above is returned under event_mutex, which guards the counts.
	if (trace_array_get(tr) < 0) {
		mutex_lock(&event_mutex);
		__put_system_dir(dir);
		mutex_unlock(&event_mutex);
		return -ENODEV;
	}
	ret = tracing_open_generic(inode, filp);
	if (ret < 0) {
		trace_array_put(tr);
		mutex_lock(&event_mutex);
		__put_system_dir(dir);
		mutex_unlock(&event_mutex);
	}
	return ret;
}

/* The "enable" of "events": a directory object of no subsystem stands
 * for all of them while the file is open. */
static int system_tr_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	struct trace_subsystem_dir *dir = (struct trace_subsystem_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
	int ret;

	if (!dir)
		return -ENOMEM;
	ret = tracing_open_generic_tr(inode, filp);
	if (ret < 0) {
		kfree(dir);
		return ret;
	}
	dir->tr = tr;
	// Set after the generic open, so that the read, write and release handlers find the directory
	// object here. Its subsystem stays null from kzalloc, which is how they tell it from a real
	// directory.
	filp->private_data = dir;
	return 0;
}

static int subsystem_release(struct inode *inode, struct file *filp)
{
	struct trace_subsystem_dir *dir = (struct trace_subsystem_dir *)filp->private_data;

	// The array pointer is read from the directory, so this comes before the directory is put or
	// freed.
	trace_array_put(dir->tr);
	if (dir->subsystem) {
		mutex_lock(&event_mutex);
		__put_system_dir(dir);
		mutex_unlock(&event_mutex);
	} else {
		// The object of system_tr_open is on no list and belongs to this open file alone, so it is
		// freed without lock or count.
		kfree(dir);
	}
	return 0;
}

// Sums up the state of a subsystem's events, or of all events of the array when there is no
// subsystem: "0" all off, "1" all on, "X" mixed, "?" no event that can be enabled.
static ssize_t system_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	static const char set_to_char[4] = {'?', '0', '1', 'X'};
	struct trace_subsystem_dir *dir = (struct trace_subsystem_dir *)filp->private_data;
	struct event_subsystem *system = dir->subsystem;
	struct trace_event_file *file;
	int set = 0;
	char buf[2];

	mutex_lock(&event_mutex);
	list_for_each_entry(file, &dir->tr->events, list) {
		struct trace_event_call *call = file->event_call;

		if (!trace_event_name(call) || !call->class_ || !call->class_->reg)
			continue;
		if (call->flags & TRACE_EVENT_FL_IGNORE_ENABLE)
			continue;
		if (system && strcmp(call->class_->system, system->name) != 0)
			continue;
		// A disabled event sets bit 0 (value 1) and an enabled one bit 1 (value 2). One of each
		// gives 3, the index of 'X', and further events cannot change that, so the walk stops.
		set |= 1 << !!(file->flags & EVENT_FILE_FL_ENABLED);
		if (set == 3)
			break;
	}
	mutex_unlock(&event_mutex);
	buf[0] = set_to_char[set];
	buf[1] = '\n';
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

static ssize_t system_enable_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_subsystem_dir *dir = (struct trace_subsystem_dir *)filp->private_data;
	const char *name = dir->subsystem ? dir->subsystem->name : nullptr;
	unsigned long val;
	ssize_t ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	ret = tracing_update_buffers(dir->tr);
	if (ret < 0)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	mutex_lock(&event_mutex);
	// A null name selects every system. The result is -EINVAL if no event can be enabled there,
	// and otherwise the first error or 0.
	ret = __ftrace_set_clr_event_nolock(dir->tr, nullptr, name, nullptr, (int)val);
	mutex_unlock(&event_mutex);
	if (ret)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations ftrace_system_enable_fops = {
	.llseek = default_llseek,
	.read = system_enable_read,
	.write = system_enable_write,
	.open = subsystem_open,
	.release = subsystem_release,
};

static const struct file_operations ftrace_tr_enable_fops = {
	.llseek = default_llseek,
	.read = system_enable_read,
	.write = system_enable_write,
	.open = system_tr_open,
	.release = subsystem_release,
};

static const struct file_operations ftrace_subsystem_filter_fops = {
	.llseek = default_llseek,
	.read = subsystem_filter_read,
	.write = subsystem_filter_write,
	.open = subsystem_open,
	.release = subsystem_release,
};

// Both files get the same mode, and the data pointer stays the trace_subsystem_dir, which
// subsystem_open looks for in the lists.
static int system_callback(const char *name, umode_t *mode, void **data, const struct file_operations **fops)
{
	if (strcmp(name, "filter") == 0)
		*fops = &ftrace_subsystem_filter_fops;
	else if (strcmp(name, "enable") == 0)
		*fops = &ftrace_system_enable_fops;
	else
		return 0;
	*mode = 0640;
	return 1;
}

/* "header_page" and "header_event". */

static ssize_t show_header(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos, bool page)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;
	struct trace_seq *s;
	ssize_t r;

	if (*ppos)
		return 0;
	s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	if (page)
		ring_buffer_print_page_header(tr->array_buffer.buffer, s);
	else
		ring_buffer_print_entry_header(s);
	r = simple_read_from_buffer(ubuf, cnt, ppos, s->buffer, (size_t)trace_seq_used(s));
	kfree(s);
	return r;
}

static ssize_t show_header_page_file(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return show_header(filp, ubuf, cnt, ppos, true);
}

static ssize_t show_header_event_file(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return show_header(filp, ubuf, cnt, ppos, false);
}

static const struct file_operations ftrace_show_header_page_fops = {
	.llseek = default_llseek,
	.read = show_header_page_file,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

static const struct file_operations ftrace_show_header_event_fops = {
	.llseek = default_llseek,
	.read = show_header_event_file,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

// Here the data is the trace array itself, so "enable" is opened through system_tr_open, which
// wraps the array in a directory object.
static int events_callback(const char *name, umode_t *mode, void **data, const struct file_operations **fops)
{
	if (strcmp(name, "enable") == 0) {
		*mode = 0640;
		*fops = &ftrace_tr_enable_fops;
		return 1;
	}
	if (strcmp(name, "header_page") == 0)
		*fops = &ftrace_show_header_page_fops;
	else if (strcmp(name, "header_event") == 0)
		*fops = &ftrace_show_header_event_fops;
	else
		return 0;
	*mode = 0440;
	return 1;
}

/* "available_events" and "set_event": one line "system:event" per
 * event, every event that can be enabled or only the enabled ones. */

static bool event_listable(struct trace_event_file *file)
{
	struct trace_event_call *call = file->event_call;

	return call->class_ && call->class_->reg && !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE);
}

static bool event_enabled(struct trace_event_file *file) { return file->flags & EVENT_FILE_FL_ENABLED; }

/* The walks of both files: the next file after v that the file lists,
 * and the one at *pos, with event_mutex taken for the walk. */
static void *next_listed(struct seq_file *m, void *v, loff_t *pos, bool (*listed)(struct trace_event_file *))
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct trace_event_file *file = (struct trace_event_file *)v;

	(*pos)++;
	// Continues after the given file, so v itself is not returned again. *pos was advanced before
	// this even if nothing follows, because seq_file expects next to move the position.
	list_for_each_entry_continue(file, &tr->events, list) {
		if (listed(file))
			return file;
	}
	return nullptr;
}

static void *start_listed(struct seq_file *m, loff_t *pos, bool (*listed)(struct trace_event_file *))
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	// Not a real event but the list head seen as one, so that continuing after it begins at the
	// first entry. Nothing but its list member may be used. The address is merely computed, so
	// this can precede the lock.
	void *file = list_entry(&tr->events, struct trace_event_file, list);

	mutex_lock(&event_mutex);
	// Takes *pos + 1 steps, because the starting point is the head: position 0 takes one step to
	// the first listed file, position 2 takes three. The walk ends early with null when the list
	// runs out.
	for (loff_t l = 0; l <= *pos && file;)
		file = next_listed(m, file, &l, listed);
	return file;
}

static void *t_next(struct seq_file *m, void *v, loff_t *pos) { return next_listed(m, v, pos, event_listable); }

static void *t_start(struct seq_file *m, loff_t *pos) { return start_listed(m, pos, event_listable); }

static void *s_next(struct seq_file *m, void *v, loff_t *pos) { return next_listed(m, v, pos, event_enabled); }

static void *s_start(struct seq_file *m, loff_t *pos) { return start_listed(m, pos, event_enabled); }

static int t_show(struct seq_file *m, void *v)
{
	struct trace_event_file *file = (struct trace_event_file *)v;
	struct trace_event_call *call = file->event_call;

	if (strcmp(call->class_->system, "TRACE_SYSTEM") != 0)
		seq_printf(m, "%s:", call->class_->system);
	seq_printf(m, "%s\n", trace_event_name(call));
	return 0;
}

// Shared by both walks. It unlocks even when start returned null, which is why start_listed keeps
// the mutex on that path.
static void t_stop(struct seq_file *m, void *p) { mutex_unlock(&event_mutex); }

static const struct seq_operations show_event_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

static const struct seq_operations show_set_event_seq_ops = {
	.start = s_start,
	.stop = t_stop,
	.next = s_next,
	.show = t_show,
};

static int ftrace_event_avail_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);

	if (ret)
		return ret;
	ret = seq_open(file, &show_event_seq_ops);
	if (ret < 0)
		return ret;
	((struct seq_file *)file->private_data)->private_ = top_trace_array();
	return 0;
}

static const struct file_operations ftrace_avail_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_event_avail_open,
	.release = seq_release,
};

static int ftrace_event_set_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);

	if (ret)
		return ret;
	// Opening with truncation disables the array's events first, so a shell's "> set_event"
	// replaces the selection while ">> set_event" adds to it.
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC)) {
		struct trace_event_file *f;

		mutex_lock(&event_mutex);
		list_for_each_entry(f, &tr->events, list)
			__ftrace_event_enable_disable(f, 0, 0);
		mutex_unlock(&event_mutex);
	}
	ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (!ret)
		ret = seq_open(file, &show_set_event_seq_ops);
	if (ret < 0) {
		// Release is not called for an open that failed, so the array reference has to be returned
		// here.
		trace_array_put(tr);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = tr;
	return 0;
}

int ftrace_event_release(struct inode *inode, struct file *file)
{
	trace_array_put((struct trace_array *)inode->i_private);
	return seq_release(inode, file);
}

#define EVENT_BUF_SIZE 127

// Handles one word per call: "sched:sched_switch" enables, "!sched:sched_switch" disables. The
// return value is the number of bytes the parser consumed, which lets the writer come back with
// the rest.
static ssize_t ftrace_event_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct trace_parser parser;
	ssize_t read, ret;

	if (!cnt)
		return 0;
	ret = tracing_update_buffers(tr);
	if (ret < 0)
		return ret;
	if (trace_parser_get_init(&parser, EVENT_BUF_SIZE + 1))
		return -ENOMEM;
	read = trace_get_user(&parser, ubuf, cnt, ppos);
	// Acts on a complete word only. An empty one, or one the parser marks as continuing, changes
	// no event.
	if (read >= 0 && trace_parser_loaded(&parser) && !trace_parser_cont(&parser)) {
		int set = 1;
		char *word = parser.buffer;

		if (*word == '!') {
			set = 0;
			word++;
		}
		// Taken here because ftrace_set_clr_event expects its caller to hold it.
		mutex_lock(&event_mutex);
		ret = ftrace_set_clr_event(tr, word, set);
		mutex_unlock(&event_mutex);
		if (ret)
			goto out_put;
	}
	ret = read;
out_put:
	trace_parser_put(&parser);
	return ret;
}

static const struct file_operations ftrace_set_event_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_event_write,
	.open = ftrace_event_set_open,
	.release = ftrace_event_release,
};

static const struct eventfs_entry events_entries[] = {
	{.name = "enable", .callback = events_callback, .release = nullptr},
	{.name = "header_page", .callback = events_callback, .release = nullptr},
	{.name = "header_event", .callback = events_callback, .release = nullptr},
};

// Makes "set_event" and the "events" directory of a trace array. event_dir is set on success
// alone, and must be set before event directories are added, as they are created below it.
int create_event_toplevel_files(struct dentry *parent, struct trace_array *tr)
{
	struct eventfs_inode *e_events;
	struct dentry *entry;

	entry = trace_create_file("set_event", 0640, parent, tr, &ftrace_set_event_fops);
	if (!entry)
		return -ENOMEM;
	e_events = eventfs_create_events_dir("events", parent, events_entries, ARRAY_SIZE(events_entries), tr);
	if (IS_ERR_OR_NULL(e_events)) {
		pr_warn("Could not create tracefs 'events' directory\n");
		return -ENOMEM;
	}
	event_create_pid_files(parent, tr);
	tr->event_dir = e_events;
	return 0;
}

/* Caller holds event_mutex. */
int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr)
{
	struct trace_event_call *call;
	int ret = create_event_toplevel_files(parent, tr);

	if (ret)
		return ret;
	down_write(&trace_event_sem);
	// A list already filled needs directories only. An empty one gets a file for every registered
	// event; adding these to a filled list as well would give the array its events twice.
	if (!list_empty(&tr->events)) {
		__trace_early_add_event_dirs(tr);
	} else {
		list_for_each_entry(call, &ftrace_events, list) {
			ret = __trace_add_new_event(call, tr);
			// A failing event is reported and passed over; it does not fail the array, so the
			// function still returns 0.
			if (ret < 0)
				pr_warn("Could not create directory for event %s\n", trace_event_name(call));
		}
	}
	up_write(&trace_event_sem);
	return 0;
}

/* Caller holds event_mutex. */
int event_trace_del_tracer(struct trace_array *tr)
{
	struct trace_event_file *file, *next;

	// Triggers and pid filters go first, while the event files they concern still exist.
	clear_event_triggers(tr);
	__ftrace_clear_event_pids(tr, TRACE_PIDS | TRACE_NO_PIDS);
	list_for_each_entry(file, &tr->events, list)
		__ftrace_event_enable_disable(file, 0, 0);
	/* No probe on another processor may still see a file removed next. */
	tracepoint_synchronize_unregister();
	down_write(&trace_event_sem);
	// The safe form of the walk is needed because removal unlinks the file and may free it, so the
	// next entry must be known beforehand.
	list_for_each_entry_safe(file, next, &tr->events, list)
		remove_event_file_dir(file);
	// The top directory goes after the event directories beneath it.
	eventfs_remove_events_dir(tr->event_dir);
	tr->event_dir = nullptr;
	up_write(&trace_event_sem);
	return 0;
}

/* When the trace file system is up: "available_events" and the top
 * array's event directories. */
int event_trace_init(void)
{
	struct trace_array *tr = top_trace_array();
	int ret;

	if (!tr)
		return -ENODEV;
	trace_create_file("available_events", 0440, nullptr, tr, &ftrace_avail_fops);
	mutex_lock(&event_mutex);
	ret = create_event_toplevel_files(nullptr, tr);
	if (!ret) {
		// trace_event_sem is taken inside event_mutex, the same nesting as in
		// event_trace_add_tracer and event_trace_del_tracer.
		down_write(&trace_event_sem);
		__trace_early_add_event_dirs(tr);
		up_write(&trace_event_sem);
		// Set while both locks' work is complete and event_mutex is still held, so another holder
		// of the mutex does not see it true before the directories were attempted.
		eventdir_initialized = true;
	}
	mutex_unlock(&event_mutex);
	return ret ? -ENOMEM : 0;
}

} // extern "C"

/* Event pid lists: a trace array may record events only of the tasks in
 * "set_event_pid" and never of those in "set_event_notrace_pid". Each
 * processor decides at every context switch and wake-up whether the task
 * it runs is traced and keeps the answer in the array's per-CPU
 * ignore_pid, which the event write path reads. The lists are replaced
 * whole under event_mutex and read under RCU with preemption off; with
 * the "event-fork" option they follow fork and exit. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/smp.h>
#include <korvu/trace_events.h>
#include <korvu/trace_pid.h>
#include <trace/events/sched.h>
#include <uapi/korvu/fcntl.h>
#include "trace_internal.h"

extern "C" {

// Decides for each processor whether the events of the task at hand are kept. A write to a pid
// file builds a new list, publishes it, marks the array's events for pid filtering and, if the
// array had neither list, registers the scheduler probes. Those work in pairs around the other
// probes of a tracepoint: the earlier one sets ignore_pid for the event about to be recorded, the
// later one for the task that runs on. A replaced or cleared list is freed only after the
// tracepoint grace period. The list pointers are loaded raw, so callers must hold event_mutex or
// run with preemption off.
static struct trace_pid_list *pids_of(struct trace_array *tr)
{
	return (struct trace_pid_list *)rcu_dereference_raw(tr->filtered_pids);
}

static struct trace_pid_list *no_pids_of(struct trace_array *tr)
{
	return (struct trace_pid_list *)rcu_dereference_raw(tr->filtered_no_pids);
}

// Writes the slot of the processor it runs on, so the caller must not be able to migrate.
static void set_ignore_pid(struct trace_array *tr, bool ignore)
{
	WRITE_ONCE(tr->array_buffer.data[smp_processor_id()].ignore_pid, ignore);
}

/* The switch itself is recorded when either side is traced. */
static void event_filter_pid_sched_switch_probe_pre(void *data, bool preempt, struct task_struct *prev,
						    struct task_struct *next, unsigned int prev_state)
{
	struct trace_array *tr = (struct trace_array *)data;
	struct trace_pid_list *pid_list = pids_of(tr), *no_pid_list = no_pids_of(tr);
	// With only pid 100 in set_event_pid, a switch from 100 to 200 gives ignore = false and one
	// from 200 to 300 gives true. With only 100 in set_event_notrace_pid, the switch from 100 to
	// 200 is still recorded, since both sides must be listed there.
	bool ignore = (no_pid_list && trace_find_filtered_pid(no_pid_list, prev->pid) &&
		       trace_find_filtered_pid(no_pid_list, next->pid)) ||
		      (pid_list && !trace_find_filtered_pid(pid_list, prev->pid) &&
		       !trace_find_filtered_pid(pid_list, next->pid));

	set_ignore_pid(tr, ignore);
}

/* After the switch, events follow the task coming in. */
static void event_filter_pid_sched_switch_probe_post(void *data, bool preempt, struct task_struct *prev,
						     struct task_struct *next, unsigned int prev_state)
{
	struct trace_array *tr = (struct trace_array *)data;

	// Only next counts here: with pid 100 in set_event_pid, the switch from 100 to 200 was
	// recorded, but from now on this processor ignores events until a listed task comes in.
	set_ignore_pid(tr, trace_ignore_this_task(pids_of(tr), no_pids_of(tr), next));
}

/* A wake-up of a traced task is recorded even from an ignored one. */
static void event_filter_pid_sched_wakeup_probe_pre(void *data, struct task_struct *task)
{
	struct trace_array *tr = (struct trace_array *)data;

	// The current task is traced already, so the wake-up is recorded whoever is woken. Otherwise
	// the woken task decides.
	if (!READ_ONCE(tr->array_buffer.data[smp_processor_id()].ignore_pid))
		return;
	set_ignore_pid(tr, trace_ignore_this_task(pids_of(tr), no_pids_of(tr), task));
}

/* And afterwards the current task's own state comes back. */
static void event_filter_pid_sched_wakeup_probe_post(void *data, struct task_struct *task)
{
	struct trace_array *tr = (struct trace_array *)data;

	// Still ignored means that the earlier probe found the woken task untraced as well, so there
	// is nothing to restore. If the flag is clear, it may have been cleared just for this wake-up
	// and is worked out again from current.
	if (READ_ONCE(tr->array_buffer.data[smp_processor_id()].ignore_pid))
		return;
	set_ignore_pid(tr, trace_ignore_this_task(pids_of(tr), no_pids_of(tr), current));
}

// Handles both lists, so that a child is traced, or kept out, like its parent.
static void event_filter_pid_sched_process_fork(void *data, struct task_struct *self, struct task_struct *task)
{
	struct trace_array *tr = (struct trace_array *)data;

	trace_filter_add_remove_task(pids_of(tr), self, task);
	trace_filter_add_remove_task(no_pids_of(tr), self, task);
}

// The null parent marks a removal. A pid left in a list would later apply to an unrelated task
// that is given the same number.
static void event_filter_pid_sched_process_exit(void *data, struct task_struct *task)
{
	struct trace_array *tr = (struct trace_array *)data;

	trace_filter_add_remove_task(pids_of(tr), nullptr, task);
	trace_filter_add_remove_task(no_pids_of(tr), nullptr, task);
}

// Attaches or detaches the pair of probes that keep the lists in step with task creation and
// release.
void trace_event_follow_fork(struct trace_array *tr, bool enable)
{
	if (enable) {
		// Probes with a higher priority run earlier, so the child is added after the other fork
		// probes have run, and a freed task is removed before the other free probes run.
		register_trace_prio_sched_process_fork(event_filter_pid_sched_process_fork, tr, INT_MIN);
		// Hooked to the freeing of the task and not to its exit, so events it causes while exiting
		// are still filtered by its pid.
		register_trace_prio_sched_process_free(event_filter_pid_sched_process_exit, tr, INT_MAX);
	} else {
		unregister_trace_sched_process_fork(event_filter_pid_sched_process_fork, tr);
		unregister_trace_sched_process_free(event_filter_pid_sched_process_exit, tr);
	}
}

// Each tracepoint gets a pair: INT_MAX puts the first probe ahead of the event's own probe, and 0
// puts the second behind it. With the order lost, ignore_pid would be wrong at the moment the
// event is recorded.
static void register_pid_probes(struct trace_array *tr)
{
	register_trace_prio_sched_switch(event_filter_pid_sched_switch_probe_pre, tr, INT_MAX);
	register_trace_prio_sched_switch(event_filter_pid_sched_switch_probe_post, tr, 0);
	register_trace_prio_sched_wakeup(event_filter_pid_sched_wakeup_probe_pre, tr, INT_MAX);
	register_trace_prio_sched_wakeup(event_filter_pid_sched_wakeup_probe_post, tr, 0);
	register_trace_prio_sched_wakeup_new(event_filter_pid_sched_wakeup_probe_pre, tr, INT_MAX);
	register_trace_prio_sched_wakeup_new(event_filter_pid_sched_wakeup_probe_post, tr, 0);
	register_trace_prio_sched_waking(event_filter_pid_sched_wakeup_probe_pre, tr, INT_MAX);
	register_trace_prio_sched_waking(event_filter_pid_sched_wakeup_probe_post, tr, 0);
}

// Must name the same probe and tr pairs as register_pid_probes; one left behind would go on using
// the lists.
static void unregister_pid_probes(struct trace_array *tr)
{
	unregister_trace_sched_switch(event_filter_pid_sched_switch_probe_pre, tr);
	unregister_trace_sched_switch(event_filter_pid_sched_switch_probe_post, tr);
	unregister_trace_sched_wakeup(event_filter_pid_sched_wakeup_probe_pre, tr);
	unregister_trace_sched_wakeup(event_filter_pid_sched_wakeup_probe_post, tr);
	unregister_trace_sched_wakeup_new(event_filter_pid_sched_wakeup_probe_pre, tr);
	unregister_trace_sched_wakeup_new(event_filter_pid_sched_wakeup_probe_post, tr);
	unregister_trace_sched_waking(event_filter_pid_sched_wakeup_probe_pre, tr);
	unregister_trace_sched_waking(event_filter_pid_sched_wakeup_probe_post, tr);
}

// Run through on_each_cpu, so current is the task that the call interrupted on that processor.
static void ignore_task_cpu(void *data)
{
	struct trace_array *tr = (struct trace_array *)data;

	set_ignore_pid(tr, trace_ignore_this_task(pids_of(tr), no_pids_of(tr), current));
}

/* Caller holds event_mutex. */
void __ftrace_clear_event_pids(struct trace_array *tr, int type)
{
	struct trace_pid_list *pid_list = pids_of(tr), *no_pid_list = no_pids_of(tr);
	struct trace_event_file *file;
	unsigned int cpu;

	// Nothing to do unless a list of a requested type exists; this also avoids a needless grace
	// period.
	if (!((type & TRACE_PIDS) && pid_list) && !((type & TRACE_NO_PIDS) && no_pid_list))
		return;
	// True when no list remains afterwards. With both lists set and type TRACE_PIDS, no_pid_list
	// stays, so the probes and the filter bits stay too.
	if ((!pid_list || (type & TRACE_PIDS)) && (!no_pid_list || (type & TRACE_NO_PIDS))) {
		unregister_pid_probes(tr);
		list_for_each_entry(file, &tr->events, list)
			clear_bit(EVENT_FILE_FL_PID_FILTER_BIT, &file->flags);
		// Covers processors that are offline as well; a stale true there would suppress events
		// once they are back.
		for_each_possible_cpu(cpu)
			WRITE_ONCE(tr->array_buffer.data[cpu].ignore_pid, false);
	}
	if (type & TRACE_PIDS)
		rcu_assign_pointer(tr->filtered_pids, nullptr);
	if (type & TRACE_NO_PIDS)
		rcu_assign_pointer(tr->filtered_no_pids, nullptr);
	// Probes may have loaded the old pointers before they were cleared, so the lists can be freed
	// only after this wait.
	tracepoint_synchronize_unregister();
	if ((type & TRACE_PIDS) && pid_list)
		trace_pid_list_free(pid_list);
	if ((type & TRACE_NO_PIDS) && no_pid_list)
		trace_pid_list_free(no_pid_list);
}

// Takes event_mutex and then disables preemption, before it looks for a list: seq_file calls
// p_stop even when start returns null, and p_stop undoes both.
static void *pid_start_type(struct seq_file *m, loff_t *pos, int type)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct trace_pid_list *pid_list;

	mutex_lock(&event_mutex);
	preempt_disable();
	pid_list = type == TRACE_PIDS ? pids_of(tr) : no_pids_of(tr);
	if (!pid_list)
		return nullptr;
	return trace_pid_start(pid_list, pos);
}

static void *p_start(struct seq_file *m, loff_t *pos) { return pid_start_type(m, pos, TRACE_PIDS); }

static void *np_start(struct seq_file *m, loff_t *pos) { return pid_start_type(m, pos, TRACE_NO_PIDS); }

// Loads the list again instead of keeping it from start; event_mutex is held between the two, so
// it is the same list.
static void *p_next(struct seq_file *m, void *v, loff_t *pos)
{
	return trace_pid_next(pids_of((struct trace_array *)m->private_), v, pos);
}

static void *np_next(struct seq_file *m, void *v, loff_t *pos)
{
	return trace_pid_next(no_pids_of((struct trace_array *)m->private_), v, pos);
}

static void p_stop(struct seq_file *m, void *p)
{
	preempt_enable();
	mutex_unlock(&event_mutex);
}

static const struct seq_operations show_set_pid_seq_ops = {
	.start = p_start,
	.stop = p_stop,
	.next = p_next,
	.show = trace_pid_show,
};

static const struct seq_operations show_set_no_pid_seq_ops = {
	.start = np_start,
	.stop = p_stop,
	.next = np_next,
	.show = trace_pid_show,
};

// Takes a reference on the trace array, which is kept while the file is open and dropped here if
// opening fails.
static int event_pid_open(struct inode *inode, struct file *file, int type)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);

	if (ret)
		return ret;
	// Opening for writing with O_TRUNC empties the list of this type; without it, a write adds to
	// the list that is there.
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC)) {
		mutex_lock(&event_mutex);
		__ftrace_clear_event_pids(tr, type);
		mutex_unlock(&event_mutex);
	}
	ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (!ret)
		ret = seq_open(file, type == TRACE_PIDS ? &show_set_pid_seq_ops : &show_set_no_pid_seq_ops);
	if (ret < 0) {
		trace_array_put(tr);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = tr;
	return 0;
}

static int ftrace_event_set_pid_open(struct inode *inode, struct file *file)
{
	return event_pid_open(inode, file, TRACE_PIDS);
}

static int ftrace_event_set_npid_open(struct inode *inode, struct file *file)
{
	return event_pid_open(inode, file, TRACE_NO_PIDS);
}

static ssize_t event_pid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos, int type)
{
	// The seq_file exists for write-only opens too, since event_pid_open does not look at the mode
	// before seq_open; this is how a write finds its trace array.
	struct seq_file *m = (struct seq_file *)filp->private_data;
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct trace_pid_list *filtered_pids, *other_pids, *pid_list;
	struct trace_event_file *file;
	ssize_t ret;

	if (!cnt)
		return 0;
	ret = tracing_update_buffers(tr);
	if (ret < 0)
		return ret;
	mutex_lock(&event_mutex);
	// filtered_pids is the list being replaced, other_pids the one of the other type, which is
	// only looked at to see whether the probes are in place.
	if (type == TRACE_PIDS) {
		filtered_pids = pids_of(tr);
		other_pids = no_pids_of(tr);
	} else {
		filtered_pids = no_pids_of(tr);
		other_pids = pids_of(tr);
	}
	// Gets the old list as input and returns a separate new one, so that running probes never see
	// a list half updated. On error nothing has been published.
	ret = trace_pid_write(filtered_pids, &pid_list, ubuf, cnt);
	if (ret < 0)
		goto out;
	if (type == TRACE_PIDS)
		rcu_assign_pointer(tr->filtered_pids, pid_list);
	else
		rcu_assign_pointer(tr->filtered_no_pids, pid_list);
	list_for_each_entry(file, &tr->events, list)
		set_bit(EVENT_FILE_FL_PID_FILTER_BIT, &file->flags);
	// An existing list means the probes are registered, and only the old list must go, after its
	// readers have finished. With no old list, the probes are registered only if the other type
	// has none: writing "100" to set_event_pid first registers them, a later first write to
	// set_event_notrace_pid does not.
	if (filtered_pids) {
		tracepoint_synchronize_unregister();
		trace_pid_list_free(filtered_pids);
	} else if (pid_list && !other_pids) {
		register_pid_probes(tr);
	}
	/* The tasks running now are decided at once, not at their next
	 * switch. */
	on_each_cpu(ignore_task_cpu, tr, 1);
	// ret is the number of bytes taken from the user, which is also what the write returns.
	if (ret > 0)
		*ppos += ret;
out:
	mutex_unlock(&event_mutex);
	return ret;
}

static ssize_t ftrace_event_pid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return event_pid_write(filp, ubuf, cnt, ppos, TRACE_PIDS);
}

static ssize_t ftrace_event_npid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return event_pid_write(filp, ubuf, cnt, ppos, TRACE_NO_PIDS);
}

static const struct file_operations ftrace_set_event_pid_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_event_pid_write,
	.open = ftrace_event_set_pid_open,
	.release = ftrace_event_release,
};

static const struct file_operations ftrace_set_event_notrace_pid_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_event_npid_write,
	.open = ftrace_event_set_npid_open,
	.release = ftrace_event_release,
};

// Mode 0640 lets the owner read and write and the group read. tr becomes the inode's private data,
// from which event_pid_open takes it.
void event_create_pid_files(struct dentry *parent, struct trace_array *tr)
{
	trace_create_file("set_event_pid", 0640, parent, tr, &ftrace_set_event_pid_fops);
	trace_create_file("set_event_notrace_pid", 0640, parent, tr, &ftrace_set_event_notrace_pid_fops);
}

} // extern "C"

/* Event triggers: actions attached to one event of one trace array,
 * run each time it fires (only for records their own filter passes, when
 * they have one): recording on or off, a snapshot, a stack trace, and
 * soft-enabling or soft-disabling another event, each optionally for a
 * number of firings. The first trigger of an event keeps it registered
 * in soft mode, so that the triggers run while its records are not kept.
 *
 * Management runs under event_mutex, with trigger_cmd_mutex inside it
 * for the command list. The event probes walk a file's trigger list
 * without locks: triggers are added at the head with a publishing
 * insertion, unlinked leaving their forward link, and freed only after
 * the tracepoint grace periods. */
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace_events.h>
#include <korvu/tracepoint.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>
#include "trace_internal.h"

extern "C" {

// Turns lines written to an event's "trigger" file into event_trigger_data objects and runs them
// when the event fires. trigger_process_regex finds the event_command by name and calls its parse
// method, which allocates the data, applies count and filter and passes it to reg, which links it
// into file->triggers; a leading '!' leads to unreg instead. At run time event_triggers_call walks
// that list, and either runs a trigger at once or returns its type bit for
// event_triggers_post_call. Two counts keep order: data->ref governs the life of a trigger,
// file->tm_ref how long the event is held in soft mode.
static LIST_HEAD(trigger_commands);
DEFINE_MUTEX(trigger_cmd_mutex);

/* Run time. */

enum event_trigger_type event_triggers_call(struct trace_event_file *file, struct trace_buffer *buffer, void *rec,
					    struct ring_buffer_event *event)
{
	struct event_trigger_data *data;
	int tt = ETT_NONE;

	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->paused)
			continue;
		// Without a record no filter can be tested and nothing can be put off, so the trigger runs
		// right away.
		if (!rec) {
			data->ops->trigger(data, buffer, rec, event);
			continue;
		}
		// Loaded once, so that the test and the match use the same filter even if
		// set_trigger_filter replaces it meanwhile.
		struct event_filter *filter = rcu_dereference_raw(data->filter);
		if (filter && !filter_match_preds(filter, rec))
			continue;
		// Not run yet, only noted by type. If a traceoff and a stacktrace trigger both pass, the
		// result is ETT_TRACE_ONOFF | ETT_STACKTRACE.
		if (data->cmd_ops->flags & EVENT_CMD_FL_POST_TRIGGER) {
			tt |= data->cmd_ops->trigger_type;
			continue;
		}
		data->ops->trigger(data, buffer, rec, event);
	}
	return (enum event_trigger_type)tt;
}

// Runs the triggers put off by event_triggers_call, whose result is tt. Filters are not tested
// again: the type bit already says that the trigger passed, and register_trigger admits only one
// traceoff or stacktrace trigger per event.
void event_triggers_post_call(struct trace_event_file *file, enum event_trigger_type tt)
{
	struct event_trigger_data *data;

	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->paused)
			continue;
		if (data->cmd_ops->trigger_type & tt)
			data->ops->trigger(data, nullptr, nullptr, nullptr);
	}
}

// Runs the triggers that need no record and tells whether the event is to be dropped:
// soft-disabled, or ignored because of its pid.
bool __trace_trigger_soft_disabled(struct trace_event_file *file)
{
	// One reading serves all the tests, so a trigger that flips the soft-disabled bit of its own
	// event takes effect from the next firing.
	unsigned long eflags = READ_ONCE(file->flags);

	if (eflags & EVENT_FILE_FL_TRIGGER_MODE)
		event_triggers_call(file, nullptr, nullptr, nullptr);
	if (eflags & EVENT_FILE_FL_SOFT_DISABLED)
		return true;
	if (eflags & EVENT_FILE_FL_PID_FILTER)
		return trace_event_ignore_this_pid(file);
	return false;
}

/* Reference counts and modes. */

int event_trigger_init(struct event_trigger_data *data)
{
	// Called for the parse in progress and, as ops->init, for the place in the file's list; a
	// registered trigger is left with the second reference.
	data->ref++;
	return 0;
}

// Frees the data whatever its ref is, so callers must have settled the count first. Null is
// accepted.
void trigger_data_free(struct event_trigger_data *data)
{
	if (!data)
		return;
	// Releases the filter and its text, which belong to the data.
	if (data->cmd_ops->set_filter)
		data->cmd_ops->set_filter(nullptr, data, nullptr);
	// An event probe may still be standing on this entry, whose list link and ops it reads; the
	// wait lets it move on.
	tracepoint_synchronize_unregister();
	kfree(data);
}

// The ops->free of triggers that own nothing but their data; drops one reference and frees at
// zero.
void event_trigger_free(struct event_trigger_data *data)
{
	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	if (!--data->ref)
		trigger_data_free(data);
}

// Recomputes the flag saying that some trigger needs the event's record: to filter on it, to run
// after it, or to read it. Must be called after each change of the list, under event_mutex.
void update_cond_flag(struct trace_event_file *file)
{
	struct event_trigger_data *data;
	bool set_cond = false;

	list_for_each_entry(data, &file->triggers, list) {
		if (data->filter || (data->cmd_ops->flags & (EVENT_CMD_FL_POST_TRIGGER | EVENT_CMD_FL_NEEDS_REC))) {
			set_cond = true;
			break;
		}
	}
	if (set_cond)
		set_bit(EVENT_FILE_FL_TRIGGER_COND_BIT, &file->flags);
	else
		clear_bit(EVENT_FILE_FL_TRIGGER_COND_BIT, &file->flags);
}

// Counts the triggers on the file and acts only at the edges: adding two triggers enables the
// event once, at 0 to 1, and removing them disables it once, at 1 to 0. Each enabling call needs
// one disabling call.
int trace_event_trigger_enable_disable(struct trace_event_file *file, int trigger_enable)
{
	if (trigger_enable) {
		if (atomic_inc_return(&file->tm_ref) > 1)
			return 0;
		set_bit(EVENT_FILE_FL_TRIGGER_MODE_BIT, &file->flags);
		return trace_event_enable_disable(file, 1, 1);
	}
	if (atomic_dec_return(&file->tm_ref) > 0)
		return 0;
	clear_bit(EVENT_FILE_FL_TRIGGER_MODE_BIT, &file->flags);
	return trace_event_enable_disable(file, 0, 1);
}

/* Filters of triggers: "if" and an expression over the carrying event. */
static int set_trigger_filter(char *filter_str, struct event_trigger_data *data, struct trace_event_file *file)
{
	struct event_filter *filter = nullptr, *old = data->filter;
	char *s = filter_str, *cmd, *copy = nullptr;
	int ret = -EINVAL;

	// Null clears the filter; trigger_data_free and the error paths of the parsers use this form.
	if (!filter_str)
		goto assign;
	// For "if prev_pid == 0", cmd becomes "if" and s "prev_pid == 0". A lone "if" leaves s null
	// and is refused before the old filter is touched.
	cmd = strsep(&s, " \t");
	if (!cmd || strcmp(cmd, "if") != 0 || !s || !*s)
		return -EINVAL;
	ret = create_event_filter(file->tr, file->event_call, s, true, &filter);
	/* The trigger's filter keeps no text. */
	if (filter) {
		kfree(filter->filter_string);
		filter->filter_string = nullptr;
	}
	// The text lies in the write buffer, which event_trigger_write frees, so printing needs a copy
	// of its own.
	copy = kstrdup(s, GFP_KERNEL);
	if (!copy) {
		__free_filter(filter);
		filter = nullptr;
		ret = -ENOMEM;
	}
assign:
	// Reached with an error in ret as well; what was built then hangs on data, and the caller's
	// error path releases it with a null filter_str.
	rcu_assign_pointer(data->filter, filter);
	if (old) {
		// Probes may still be matching against the old filter, so it is freed only after they are
		// done.
		tracepoint_synchronize_unregister();
		__free_filter(old);
	}
	kfree(data->filter_str);
	data->filter_str = copy;
	return ret;
}

/* Registration. */

static struct trace_array *trigger_tr(struct event_trigger_data *data)
{
	// Holds only for triggers made by event_trigger_parse. For the event enable commands
	// private_data is an enable_trigger_data, and this function must not be used.
	struct trace_event_file *file = (struct trace_event_file *)data->private_data;

	return file ? file->tr : top_trace_array();
}

static struct event_trigger_data *find_trigger(struct event_trigger_data *data, struct trace_event_file *file);

/* A second trigger of one kind (and, for the event enable commands, of
 * one target) is refused. */
static int register_trigger(char *glob, struct event_trigger_data *data, struct trace_event_file *file)
{
	int ret;

	if (find_trigger(data, file))
		return -EEXIST;
	if (data->ops->init) {
		// Takes the reference that belongs to the list.
		ret = data->ops->init(data);
		if (ret < 0)
			return ret;
	}
	// The trigger is linked and the flag is updated before the event is enabled, so the first
	// firing already finds both right.
	list_add_rcu(&data->list, &file->triggers);
	update_cond_flag(file);
	ret = trace_event_trigger_enable_disable(file, 1);
	// The event could not be enabled: the trigger is unlinked and the flag recomputed without it.
	// The data stays with the caller.
	if (ret < 0) {
		list_del_rcu(&data->list);
		update_cond_flag(file);
	}
	return ret;
}

/* The first attached trigger matching data's kind (and target). */
static struct event_trigger_data *find_trigger(struct event_trigger_data *data, struct trace_event_file *file)
{
	struct event_trigger_data *test;

	list_for_each_entry(test, &file->triggers, list) {
		// Types are compared, not names. traceon and traceoff are both ETT_TRACE_ONOFF, so a
		// traceoff is refused while a traceon is attached, and "!traceon" finds an attached
		// traceoff.
		if (test->cmd_ops->trigger_type != data->cmd_ops->trigger_type)
			continue;
		// Here the target counts too: one event may carry enable_event triggers for several other
		// events, but not an enable_event and a disable_event for the same one.
		if (data->cmd_ops->trigger_type & (ETT_EVENT_ENABLE | ETT_HIST_ENABLE)) {
			auto *a = (struct enable_trigger_data *)test->private_data;
			auto *b = (struct enable_trigger_data *)data->private_data;

			if (a->file != b->file)
				continue;
		}
		return test;
	}
	return nullptr;
}

// Detaches the trigger that matches data. data itself is only the search key and stays with the
// caller; what gets freed is the entry found. Returns whether there was one.
static bool unregister_found(struct event_trigger_data *data, struct trace_event_file *file)
{
	struct event_trigger_data *found = find_trigger(data, file);

	if (!found)
		return false;
	// Unlinked first, so that new walks of the list miss it and update_cond_flag no longer counts
	// it; ops->free then waits for walks already under way.
	list_del_rcu(&found->list);
	trace_event_trigger_enable_disable(file, 0);
	update_cond_flag(file);
	if (found->ops->free)
		found->ops->free(found);
	return true;
}

static void unregister_trigger(char *glob, struct event_trigger_data *data, struct trace_event_file *file)
{
	unregister_found(data, file);
}

static int register_snapshot_trigger(char *glob, struct event_trigger_data *data, struct trace_event_file *file)
{
	// Armed before the trigger is linked, because it can fire from that moment on.
	int ret = tracing_arm_snapshot(file->tr);

	if (ret < 0)
		return ret;
	ret = register_trigger(glob, data, file);
	// Covers a refused duplicate as well, so the array stays armed only once for the trigger
	// already there.
	if (ret < 0)
		tracing_disarm_snapshot(file->tr);
	return ret;
}

static void unregister_snapshot_trigger(char *glob, struct event_trigger_data *data, struct trace_event_file *file)
{
	// Disarms only if a trigger was really removed; otherwise a "!snapshot" without one would take
	// back an arming that belongs to something else.
	if (unregister_found(data, file))
		tracing_disarm_snapshot(file->tr);
}

// Detaches and releases the triggers of each event of the trace array, with the same steps as
// unregister_found.
void clear_event_triggers(struct trace_array *tr)
{
	struct trace_event_file *file;

	list_for_each_entry(file, &tr->events, list) {
		struct event_trigger_data *data, *n;

		// The safe form fetches the next entry beforehand, since ops->free may free the current
		// one.
		list_for_each_entry_safe(data, n, &file->triggers, list) {
			list_del_rcu(&data->list);
			trace_event_trigger_enable_disable(file, 0);
			update_cond_flag(file);
			if (data->ops->free)
				data->ops->free(data);
		}
	}
}

/* Actions. A counting variant does nothing once its count is used up. */

static bool take_count(struct event_trigger_data *data)
{
	// With ":2" the first two calls return true and leave 1 and then 0; from then on the result is
	// false. ~0UL is never lowered and so means unlimited.
	if (!data->count)
		return false;
	if (data->count != ~0UL)
		data->count--;
	return true;
}

static void traceon_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
			    struct ring_buffer_event *rbe)
{
	struct trace_array *tr = trigger_tr(data);

	if (!tracer_tracing_is_on(tr))
		tracer_tracing_on(tr);
}

static void traceon_count_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
				  struct ring_buffer_event *rbe)
{
	struct trace_array *tr = trigger_tr(data);

	// The state is tested before the count, and the order matters: a firing while tracing is
	// already on must not use up a count.
	if (tracer_tracing_is_on(tr) || !take_count(data))
		return;
	tracer_tracing_on(tr);
}

static void traceoff_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
			     struct ring_buffer_event *rbe)
{
	struct trace_array *tr = trigger_tr(data);

	if (tracer_tracing_is_on(tr))
		tracer_tracing_off(tr);
}

static void traceoff_count_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
				   struct ring_buffer_event *rbe)
{
	struct trace_array *tr = trigger_tr(data);

	// As with traceon, a firing that finds tracing already off leaves the count alone.
	if (!tracer_tracing_is_on(tr) || !take_count(data))
		return;
	tracer_tracing_off(tr);
}

static void snapshot_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
			     struct ring_buffer_event *rbe)
{
	tracing_snapshot_instance(trigger_tr(data));
}

static void snapshot_count_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
				   struct ring_buffer_event *rbe)
{
	// A snapshot has no wanted state to compare with, so each firing that gets here uses a count.
	if (take_count(data))
		snapshot_trigger(data, buffer, rec, rbe);
}

static void stacktrace_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
			       struct ring_buffer_event *rbe)
{
	struct trace_event_file *file = (struct trace_event_file *)data->private_data;

	// With a file the stack goes into the buffer of that file's trace array, otherwise through
	// trace_dump_stack.
	if (file)
		__trace_stack(file->tr, tracing_gen_ctx() - 1, 2);
	else
		trace_dump_stack(2);
}

static void stacktrace_count_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
				     struct ring_buffer_event *rbe)
{
	if (take_count(data))
		stacktrace_trigger(data, buffer, rec, rbe);
}

// Flips the bit of the target event, not of the event that carries the trigger. The target is in
// soft mode while the trigger exists, so one bit operation is enough.
static void event_enable_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
				 struct ring_buffer_event *rbe)
{
	auto *enable_data = (struct enable_trigger_data *)data->private_data;

	if (enable_data->enable)
		clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
	else
		set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
}

static void event_enable_count_trigger(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
				       struct ring_buffer_event *rbe)
{
	auto *enable_data = (struct enable_trigger_data *)data->private_data;
	// Work is needed when enable equals disabled: enable_event on a disabled target is true and
	// true. enable_event on a target already on gives true != false and returns.
	bool disabled = test_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);

	/* Already in the wanted state: the count is not used. */
	if (enable_data->enable != disabled)
		return;
	if (take_count(data))
		event_enable_trigger(data, buffer, rec, rbe);
}

/* Printing: the command, the count and the filter. */

static void print_count_and_filter(struct seq_file *m, struct event_trigger_data *data)
{
	// The count left at this moment: ":count=0" marks a trigger that is still attached but used
	// up.
	if (data->count == ~0UL)
		seq_puts(m, ":unlimited");
	else
		seq_printf(m, ":count=%ld", (long)data->count);
	// The saved text has no "if", which was split off in parsing and is put back here.
	if (data->filter_str)
		seq_printf(m, " if %s\n", data->filter_str);
	else
		seq_putc(m, '\n');
}

static int simple_trigger_print(struct seq_file *m, struct event_trigger_data *data)
{
	seq_puts(m, data->cmd_ops->name);
	print_count_and_filter(m, data);
	return 0;
}

// Names the target event as SYSTEM:EVENT after the command, in the form in which it was written.
static int event_enable_trigger_print(struct seq_file *m, struct event_trigger_data *data)
{
	auto *enable_data = (struct enable_trigger_data *)data->private_data;
	const char *cmd = enable_data->hist ? (enable_data->enable ? "enable_hist" : "disable_hist")
					    : (enable_data->enable ? "enable_event" : "disable_event");

	seq_printf(m, "%s:%s:%s", cmd, enable_data->file->event_call->class_->system,
		   trace_event_name(enable_data->file->event_call));
	print_count_and_filter(m, data);
	return 0;
}

// Counterpart of event_trigger_free for triggers with a target. The last reference also ends the
// target's soft mode and gives back the reference on its event call.
static void event_enable_trigger_free(struct event_trigger_data *data)
{
	auto *enable_data = (struct enable_trigger_data *)data->private_data;

	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	if (--data->ref)
		return;
	trace_event_enable_disable(enable_data->file, 0, 1);
	trace_event_put_ref(enable_data->file->event_call);
	// Waits for running probes before it frees data. enable_data must go after it, because a probe
	// in event_enable_trigger may still be reading it.
	trigger_data_free(data);
	kfree(enable_data);
}

// Builds the ops of the triggers that own only their event_trigger_data; they differ in the action
// alone and share init, free and print.
#define SIMPLE_OPS(name, fn)                                                                                  \
	static const struct event_trigger_ops name = {                                                       \
		.trigger = fn, .init = event_trigger_init, .free = event_trigger_free, .print = simple_trigger_print}

SIMPLE_OPS(traceon_trigger_ops, traceon_trigger);
SIMPLE_OPS(traceon_count_trigger_ops, traceon_count_trigger);
SIMPLE_OPS(traceoff_trigger_ops, traceoff_trigger);
SIMPLE_OPS(traceoff_count_trigger_ops, traceoff_count_trigger);
SIMPLE_OPS(snapshot_trigger_ops, snapshot_trigger);
SIMPLE_OPS(snapshot_count_trigger_ops, snapshot_count_trigger);
SIMPLE_OPS(stacktrace_trigger_ops, stacktrace_trigger);
SIMPLE_OPS(stacktrace_count_trigger_ops, stacktrace_count_trigger);

// Needs its own free and print, because private_data is an allocated enable_trigger_data that
// names a second event.
static const struct event_trigger_ops event_enable_trigger_ops = {
	.trigger = event_enable_trigger,
	.init = event_trigger_init,
	.free = event_enable_trigger_free,
	.print = event_enable_trigger_print,
};

static const struct event_trigger_ops event_enable_count_trigger_ops = {
	.trigger = event_enable_count_trigger,
	.init = event_trigger_init,
	.free = event_enable_trigger_free,
	.print = event_enable_trigger_print,
};

// Whether param is present picks the counting variant; its value is parsed later by
// event_trigger_parse_num.
static const struct event_trigger_ops *onoff_get_trigger_ops(char *cmd, char *param)
{
	if (strcmp(cmd, "traceon") == 0)
		return param ? &traceon_count_trigger_ops : &traceon_trigger_ops;
	return param ? &traceoff_count_trigger_ops : &traceoff_trigger_ops;
}

static const struct event_trigger_ops *snapshot_get_trigger_ops(char *cmd, char *param)
{
	return param ? &snapshot_count_trigger_ops : &snapshot_trigger_ops;
}

static const struct event_trigger_ops *stacktrace_get_trigger_ops(char *cmd, char *param)
{
	return param ? &stacktrace_count_trigger_ops : &stacktrace_trigger_ops;
}

static const struct event_trigger_ops *event_enable_get_trigger_ops(char *cmd, char *param)
{
	return param ? &event_enable_count_trigger_ops : &event_enable_trigger_ops;
}

/* Parsing. */

static struct event_trigger_data *trigger_data_alloc(struct event_command *cmd_ops, char *cmd, char *param,
						     void *private_data)
{
	// Zeroed, so ref starts at 0 and there is no filter; each parser takes the first reference
	// itself.
	auto *data = (struct event_trigger_data *)kzalloc(sizeof(struct event_trigger_data), GFP_KERNEL);

	if (!data)
		return nullptr;
	// Stays unlimited unless event_trigger_parse_num overwrites it.
	data->count = ~0UL;
	data->ops = cmd_ops->get_trigger_ops(cmd, param);
	data->cmd_ops = cmd_ops;
	data->private_data = private_data;
	INIT_LIST_HEAD(&data->list);
	INIT_LIST_HEAD(&data->named_list);
	return data;
}

// Reads the optional count into data. Null keeps the unlimited default, an empty field is an
// error, and base 0 accepts "16" as well as "0x10".
static int event_trigger_parse_num(char *param, struct event_trigger_data *data)
{
	char *number;

	if (!param)
		return 0;
	number = strsep(&param, ":");
	if (!strlen(number))
		return -EINVAL;
	return kstrtoul(number, 0, &data->count);
}

// Parser of the commands without a target event: NAME[:COUNT] [if FILTER]. The file itself becomes
// private_data, from which the actions get their trace array.
static int event_trigger_parse(struct event_command *cmd_ops, struct trace_event_file *file, char *glob, char *cmd,
			       char *param_and_filter)
{
	struct event_trigger_data *data;
	char *param = nullptr, *filter = nullptr;
	bool remove = glob[0] == '!';
	int ret;

	if (param_and_filter) {
		// A count begins with a digit and a filter does not. For "traceoff:5 if x > 1" this sees
		// "5 if x > 1" and splits it into "5" and "if x > 1"; for "traceoff if x > 1" it sees the
		// filter alone.
		if (!isdigit((unsigned char)param_and_filter[0])) {
			filter = param_and_filter;
		} else {
			param = strsep(&param_and_filter, " \t");
			if (param_and_filter) {
				filter = skip_spaces(param_and_filter);
				// Blanks after the count are not a filter.
				if (!*filter)
					filter = nullptr;
			}
		}
	}
	// Allocated for a removal too, where it serves as the search key for unreg.
	data = trigger_data_alloc(cmd_ops, cmd, param, file);
	if (!data)
		return -ENOMEM;
	// Count and filter are not looked at when removing: the type alone selects the trigger, so
	// "!traceoff" also removes a "traceoff:5 if x > 1".
	if (remove) {
		cmd_ops->unreg(glob + 1, data, file);
		trigger_data_free(data);
		return 0;
	}
	ret = event_trigger_parse_num(param, data);
	if (ret)
		goto out_free;
	if (filter && cmd_ops->set_filter) {
		ret = cmd_ops->set_filter(filter, data, file);
		if (ret < 0)
			goto out_free;
	}
	/* The parse holds a reference of its own, so that a failed
	 * registration cannot free the data. */
	event_trigger_init(data);
	ret = cmd_ops->reg(glob, data, file);
	if (ret) {
		// Gives up the parse's own reference; the data is then freed directly, whether or not
		// registration had taken one.
		data->ref--;
		goto out_free;
	}
	// After success ref is 2, and this leaves the one that belongs to the list.
	event_trigger_free(data);
	return 0;

out_free:
	trigger_data_free(data);
	return ret;
}

// Parser of the commands with a target: NAME:SYSTEM:EVENT[:COUNT] [if FILTER]. file carries the
// trigger, event_enable_file is the event it switches.
static int event_enable_trigger_parse(struct event_command *cmd_ops, struct trace_event_file *file, char *glob,
				      char *cmd, char *param_and_filter)
{
	struct trace_event_file *event_enable_file;
	struct enable_trigger_data *enable_data;
	struct event_trigger_data *data;
	char *param, *filter = nullptr, *system, *event, *count;
	bool remove = glob[0] == '!';
	int ret;

	if (!param_and_filter)
		return -EINVAL;
	// From "sched:sched_switch:3 if x > 1", param gets "sched:sched_switch:3" and the rest is the
	// filter; param is then split at the colons into system, event and a count of "3", or null if
	// there is none.
	param = strsep(&param_and_filter, " \t");
	if (param_and_filter) {
		filter = skip_spaces(param_and_filter);
		if (!*filter)
			filter = nullptr;
	}
	system = strsep(&param, ":");
	event = strsep(&param, ":");
	count = param;
	if (!event)
		return -EINVAL;
	// Looked up in the trace array of the carrying event, so a trigger cannot switch events of
	// another array.
	event_enable_file = find_event_file(file->tr, system, event);
	if (!event_enable_file)
		return -EINVAL;
	enable_data = (struct enable_trigger_data *)kzalloc(sizeof(*enable_data), GFP_KERNEL);
	if (!enable_data)
		return -ENOMEM;
	enable_data->hist = strcmp(cmd, "enable_hist") == 0 || strcmp(cmd, "disable_hist") == 0;
	enable_data->enable = strcmp(cmd, "enable_event") == 0 || strcmp(cmd, "enable_hist") == 0;
	enable_data->file = event_enable_file;
	data = trigger_data_alloc(cmd_ops, cmd, count, enable_data);
	if (!data) {
		kfree(enable_data);
		return -ENOMEM;
	}
	// Nothing has been published and no reference or soft mode taken yet, so both objects can be
	// freed at once. enable_data was needed for find_trigger to compare targets.
	if (remove) {
		cmd_ops->unreg(glob + 1, data, file);
		kfree(data);
		kfree(enable_data);
		return 0;
	}
	event_trigger_init(data);
	ret = event_trigger_parse_num(count, data);
	if (ret)
		goto out_free;
	if (filter) {
		// The filter is built for file, the carrying event, since its record is the one tested.
		ret = cmd_ops->set_filter(filter, data, file);
		if (ret < 0)
			goto out_free;
	}
	// Kept as long as the trigger exists and given back in event_enable_trigger_free.
	if (!trace_event_try_get_ref(event_enable_file->event_call)) {
		ret = -EBUSY;
		goto out_free;
	}
	// Puts the target into soft mode before the trigger can fire, since the action only flips the
	// soft-disabled bit.
	ret = trace_event_enable_disable(event_enable_file, 1, 1);
	if (ret < 0)
		goto out_put;
	ret = cmd_ops->reg(glob, data, file);
	if (ret < 0)
		goto out_disable;
	// Drops the parse's reference; the one taken in register_trigger remains, so nothing is freed
	// here.
	event_trigger_free(data);
	return 0;

out_disable:
	trace_event_enable_disable(event_enable_file, 0, 1);
out_put:
	trace_event_put_ref(event_enable_file->event_call);
out_free:
	cmd_ops->set_filter(nullptr, data, nullptr);
	kfree(data);
	kfree(enable_data);
	return ret;
}

/* The command registry. */

static struct event_command trigger_traceon_cmd = {
	.name = "traceon",
	.trigger_type = ETT_TRACE_ONOFF,
	.flags = 0,
	.parse = event_trigger_parse,
	.reg = register_trigger,
	.unreg = unregister_trigger,
	.unreg_all = nullptr,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = onoff_get_trigger_ops,
};

// Runs after the record, unlike traceon: EVENT_CMD_FL_POST_TRIGGER makes event_triggers_call put
// it off when there is a record. The flag also makes update_cond_flag mark the file.
static struct event_command trigger_traceoff_cmd = {
	.name = "traceoff",
	.trigger_type = ETT_TRACE_ONOFF,
	.flags = EVENT_CMD_FL_POST_TRIGGER,
	.parse = event_trigger_parse,
	.reg = register_trigger,
	.unreg = unregister_trigger,
	.unreg_all = nullptr,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = onoff_get_trigger_ops,
};

// Has its own reg and unreg, which arm and disarm the snapshot around the common ones.
static struct event_command trigger_snapshot_cmd = {
	.name = "snapshot",
	.trigger_type = ETT_SNAPSHOT,
	.flags = 0,
	.parse = event_trigger_parse,
	.reg = register_snapshot_trigger,
	.unreg = unregister_snapshot_trigger,
	.unreg_all = nullptr,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = snapshot_get_trigger_ops,
};

static struct event_command trigger_stacktrace_cmd = {
	.name = "stacktrace",
	.trigger_type = ETT_STACKTRACE,
	.flags = EVENT_CMD_FL_POST_TRIGGER,
	.parse = event_trigger_parse,
	.reg = register_trigger,
	.unreg = unregister_trigger,
	.unreg_all = nullptr,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = stacktrace_get_trigger_ops,
};

static struct event_command trigger_enable_cmd = {
	.name = "enable_event",
	.trigger_type = ETT_EVENT_ENABLE,
	.flags = 0,
	.parse = event_enable_trigger_parse,
	.reg = register_trigger,
	.unreg = unregister_trigger,
	.unreg_all = nullptr,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = event_enable_get_trigger_ops,
};

// Has the same type as enable_event, so the two exclude each other for one target; the direction
// comes from the command name in event_enable_trigger_parse.
static struct event_command trigger_disable_cmd = {
	.name = "disable_event",
	.trigger_type = ETT_EVENT_ENABLE,
	.flags = 0,
	.parse = event_enable_trigger_parse,
	.reg = register_trigger,
	.unreg = unregister_trigger,
	.unreg_all = nullptr,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = event_enable_get_trigger_ops,
};

// Adds a command unless its name is taken, in which case it returns -EBUSY. The object is linked,
// not copied, so it must live as long as it is registered.
int register_event_command(struct event_command *cmd)
{
	struct event_command *p;
	int ret = 0;

	mutex_lock(&trigger_cmd_mutex);
	list_for_each_entry(p, &trigger_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			ret = -EBUSY;
			goto out;
		}
	}
	// Put at the head, so the list runs from newest to oldest; trigger_show walks it backwards to
	// print in order of registration.
	list_add(&cmd->list, &trigger_commands);
out:
	mutex_unlock(&trigger_cmd_mutex);
	return ret;
}

// Finds the command by name, and returns -ENODEV if there is none.
int unregister_event_command(struct event_command *cmd)
{
	struct event_command *p, *n;
	int ret = -ENODEV;

	mutex_lock(&trigger_cmd_mutex);
	list_for_each_entry_safe(p, n, &trigger_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			list_del_init(&p->list);
			ret = 0;
			break;
		}
	}
	mutex_unlock(&trigger_cmd_mutex);
	return ret;
}

/* Registers a pair of commands, or neither. */
static void register_pair(struct event_command *a, struct event_command *b)
{
	if (WARN_ON(register_event_command(a)))
		return;
	if (WARN_ON(register_event_command(b)))
		unregister_event_command(a);
}

// A command that fails to register only causes a warning; the others are still tried and the
// result is 0.
int register_trigger_cmds(void)
{
	register_pair(&trigger_traceon_cmd, &trigger_traceoff_cmd);
	WARN_ON(register_event_command(&trigger_snapshot_cmd));
	WARN_ON(register_event_command(&trigger_stacktrace_cmd));
	register_pair(&trigger_enable_cmd, &trigger_disable_cmd);
	return 0;
}

/* Caller holds event_mutex. */
int trigger_process_regex(struct trace_event_file *file, char *buff)
{
	char *command, *next;
	struct event_command *p;
	int ret = -EINVAL;

	next = buff = skip_spaces(buff);
	// For "!traceoff:5 if x > 1" the command is "!traceoff" and next is "5 if x > 1". The split
	// ends buff after the command, and buff keeps the '!', by which the parsers recognize a
	// removal.
	command = strsep(&next, ": \t");
	if (next) {
		next = skip_spaces(next);
		if (!*next)
			next = nullptr;
	}
	if (command[0] == '!')
		command++;
	// Held while parse runs, so the command cannot be unregistered under it. A parse method must
	// therefore not register or unregister commands itself.
	mutex_lock(&trigger_cmd_mutex);
	list_for_each_entry(p, &trigger_commands, list) {
		if (strcmp(p->name, command) == 0) {
			ret = p->parse(p, file, buff, command, next);
			break;
		}
	}
	mutex_unlock(&trigger_cmd_mutex);
	return ret;
}

/* The "trigger" file. */

static struct trace_event_file *trigger_file(struct file *filp)
{
	struct trace_event_file *file = (struct trace_event_file *)file_inode(filp)->i_private;

	// Null once the event file has been marked as freed, although the "trigger" file may still be
	// open. Callers hold event_mutex and must look it up anew each time they take it.
	if (!file || test_bit(EVENT_FILE_FL_FREED_BIT, &file->flags))
		return nullptr;
	return file;
}

/* The item of the available-commands text: an address no trigger has
 * (an all-ones pointer would read as an error). */
static char show_available_triggers;
#define SHOW_AVAILABLE_TRIGGERS ((void *)&show_available_triggers)

static void *trigger_next(struct seq_file *m, void *t, loff_t *pos)
{
	struct trace_event_file *file = trigger_file((struct file *)m->private_);

	// This text is a single item, so the sequence ends after it.
	if (t == SHOW_AVAILABLE_TRIGGERS) {
		(*pos)++;
		return nullptr;
	}
	return seq_list_next(t, &file->triggers, pos);
}

// Tells whether no trigger lacks EVENT_TRIGGER_FL_PROBE; an empty list gives true as well.
static bool only_probe_triggers(struct trace_event_file *file)
{
	struct event_trigger_data *data;

	list_for_each_entry(data, &file->triggers, list) {
		if (!(data->flags & EVENT_TRIGGER_FL_PROBE))
			return false;
	}
	return true;
}

// Yields either the attached triggers or, if there are none to show, the one item that stands for
// the list of commands. event_mutex stays held until trigger_stop, which seq_file calls even after
// an error from here.
static void *trigger_start(struct seq_file *m, loff_t *pos)
{
	struct trace_event_file *file;

	mutex_lock(&event_mutex);
	file = trigger_file((struct file *)m->private_);
	if (!file)
		return ERR_PTR(-ENODEV);
	if (list_empty(&file->triggers) || only_probe_triggers(file))
		return *pos == 0 ? SHOW_AVAILABLE_TRIGGERS : nullptr;
	// Gives the list link at position *pos, or null past the end; trigger_show turns the link back
	// into its trigger.
	return seq_list_start(&file->triggers, *pos);
}

static void trigger_stop(struct seq_file *m, void *t) { mutex_unlock(&event_mutex); }

static int trigger_show(struct seq_file *m, void *v)
{
	if (v == SHOW_AVAILABLE_TRIGGERS) {
		struct event_command *p;

		seq_puts(m, "# Available triggers:\n#");
		mutex_lock(&trigger_cmd_mutex);
		// Prints the names on the line already opened with '#', so the text reads as a comment.
		list_for_each_entry_reverse(p, &trigger_commands, list)
			seq_printf(m, " %s", p->name);
		mutex_unlock(&trigger_cmd_mutex);
		seq_putc(m, '\n');
		return 0;
	}
	struct event_trigger_data *data = list_entry((struct list_head *)v, struct event_trigger_data, list);
	return data->ops->print(m, data);
}

static const struct seq_operations event_triggers_seq_ops = {
	.start = trigger_start,
	.stop = trigger_stop,
	.next = trigger_next,
	.show = trigger_show,
};

// Checks the lockdown state, then under event_mutex that the event still exists. Only opens for
// reading get a seq_file.
static int event_trigger_open(struct inode *inode, struct file *filp)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);

	if (ret)
		return ret;
	mutex_lock(&event_mutex);
	struct trace_event_file *file = trigger_file(filp);
	if (!file) {
		ret = -ENODEV;
		goto out;
	}
	if ((filp->f_mode & FM_WRITE) && (filp->f_flags & O_TRUNC)) {
		struct event_command *p;

		mutex_lock(&trigger_cmd_mutex);
		list_for_each_entry(p, &trigger_commands, list) {
			// Truncation reaches only commands that provide unreg_all. Those defined here leave it
			// null, so their triggers stay until removed with '!'.
			if (p->unreg_all)
				p->unreg_all(file);
		}
		mutex_unlock(&trigger_cmd_mutex);
	}
	if (filp->f_mode & FM_READ) {
		ret = seq_open(filp, &event_triggers_seq_ops);
		// The open file is stored, not the event file, so each read goes through trigger_file
		// again and notices an event that has gone.
		if (!ret)
			((struct seq_file *)filp->private_data)->private_ = filp;
	}
out:
	mutex_unlock(&event_mutex);
	return ret;
}

// Takes one command per write. On success the whole length counts as written.
static ssize_t event_trigger_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char *buf;
	int ret;

	if (!cnt)
		return 0;
	// Bounds the kernel copy: at most 4095 bytes and the terminating null are allocated.
	if (cnt >= 4096)
		return -EINVAL;
	buf = (char *)memdup_user_nul(ubuf, cnt);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	// Cuts trailing blanks and the newline in place. Leading ones are skipped in
	// trigger_process_regex, so buf remains the pointer to free.
	strim(buf);
	mutex_lock(&event_mutex);
	struct trace_event_file *file = trigger_file(filp);
	// The parsers split buf in place and copy what they keep, so it can be freed right after.
	ret = file ? trigger_process_regex(file, buf) : -ENODEV;
	mutex_unlock(&event_mutex);
	kfree(buf);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static int event_trigger_release(struct inode *inode, struct file *filp)
{
	mutex_lock(&event_mutex);
	// Write-only opens have no seq_file to release, as event_trigger_open made none.
	if (filp->f_mode & FM_READ)
		seq_release(inode, filp);
	mutex_unlock(&event_mutex);
	return 0;
}

static ssize_t event_trigger_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return seq_read(filp, ubuf, cnt, ppos);
}

const struct file_operations event_trigger_fops = {
	.llseek = tracing_lseek,
	.read = event_trigger_read,
	.write = event_trigger_write,
	.open = event_trigger_open,
	.release = event_trigger_release,
};

} // extern "C"

/* The function commands "enable_event" and "disable_event": written to a
 * trace array's function filter as GLOB:enable_event:SYSTEM:EVENT[:COUNT],
 * each hit of a matching function switches the event on (or off). The
 * event is held in soft mode while the command exists, so that the hit
 * only flips its soft-disabled bit, which is safe in any context.
 *
 * Installation and removal run under event_mutex; the hit functions take
 * no lock. One event_probe_data serves every function a command matched;
 * the command's map finds it by the function's address. */
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace_dynevent.h>
#include <korvu/trace_events.h>

// Parses a command line into one event_probe_data and registers it with ftrace for the functions
// that the glob matches; event_enable_func does this for both commands, and also removes probes
// when the glob starts with '!'. For each matched function, event_enable_init stores the shared
// data in the mapper under that address and counts a reference. A hit finds the data again by
// address and changes the soft-disabled bit of the target event file. When the last reference
// goes, the soft mode, the reference on the event call and the memory are given up together.
#define ENABLE_EVENT_STR "enable_event"
#define DISABLE_EVENT_STR "disable_event"

struct event_probe_data {
	// Kept valid by the reference on its event_call that event_enable_func takes and
	// free_probe_data drops.
	struct trace_event_file *file;
	unsigned long count; /* toggles left; ~0UL: unlimited */
	// Zero after allocation; raised in event_enable_init and lowered in free_probe_data.
	int ref;	     /* functions using it */
	bool enable;
};

extern "C" {

// The mapper hands back the slot for ip, not the value, hence the extra dereference. The result is
// null when there is no mapper yet or ip is not in it.
static struct event_probe_data *probe_data(void *mapper, unsigned long ip)
{
	void **pdata = mapper ? ftrace_func_mapper_find_ip((struct ftrace_func_mapper *)mapper, ip) : nullptr;

	return pdata ? (struct event_probe_data *)*pdata : nullptr;
}

static void set_soft_disabled(struct event_probe_data *edata)
{
	if (edata->enable)
		clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &edata->file->flags);
	else
		set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &edata->file->flags);
}

static void event_enable_probe(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
			       struct ftrace_probe_ops *ops, void *data)
{
	struct event_probe_data *edata = probe_data(data, ip);

	if (edata)
		set_soft_disabled(edata);
}

// Counted variant: a hit uses up one count only when it really changes the bit.
static void event_enable_count_probe(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
				     struct ftrace_probe_ops *ops, void *data)
{
	struct event_probe_data *edata = probe_data(data, ip);
	bool soft_disabled;

	// A count of 0 means used up; the probe stays registered but does nothing more.
	if (!edata || !edata->count)
		return;
	// For enable_event with the bit clear, true == !false holds and the hit is dropped; with the
	// bit set, true == !true fails, so the event is switched on and one count goes.
	soft_disabled = test_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &edata->file->flags);
	/* Already in the wanted state: the count is kept. */
	if (edata->enable == !soft_disabled)
		return;
	if (edata->count != ~0UL)
		edata->count--;
	set_soft_disabled(edata);
}

static int event_enable_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data)
{
	struct event_probe_data *edata = probe_data(data, ip);

	if (WARN_ON_ONCE(!edata))
		return 0;
	seq_printf(m, "%ps:", (void *)ip);
	seq_printf(m, "%s:%s:%s", edata->enable ? ENABLE_EVENT_STR : DISABLE_EVENT_STR,
		   edata->file->event_call->class_->system, trace_event_name(edata->file->event_call));
	// Shows what is left, not what was written: after ":3" and two hits that changed the bit, it
	// reads ":count=1".
	if (edata->count == ~0UL)
		seq_puts(m, ":unlimited\n");
	else
		seq_printf(m, ":count=%ld\n", (long)edata->count);
	return 0;
}

// Called for one matched function at a time with the shared data as init_data. The first call
// creates the mapper and returns it through *data, where later calls and the probes find it.
static int event_enable_init(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip,
			     void *init_data, void **data)
{
	struct ftrace_func_mapper *mapper = (struct ftrace_func_mapper *)*data;
	struct event_probe_data *edata = (struct event_probe_data *)init_data;
	int ret;

	if (!mapper) {
		mapper = allocate_ftrace_func_mapper();
		if (!mapper)
			return -ENODEV;
		*data = mapper;
	}
	ret = ftrace_func_mapper_add_ip(mapper, ip, edata);
	if (ret < 0)
		return ret;
	// Counted only after the address is in the mapper, so a failed add leaves no reference to
	// drop.
	edata->ref++;
	return 0;
}

// Drops one function's reference. With three functions matched, the first two calls only lower ref
// from 3 to 1, and the third releases everything.
static void free_probe_data(void *data)
{
	struct event_probe_data *edata = (struct event_probe_data *)data;

	if (--edata->ref > 0)
		return;
	// Both calls still read edata->file, so they must come before the kfree.
	__ftrace_event_enable_disable(edata->file, 0, 1);
	trace_event_put_ref(edata->file->event_call);
	kfree(edata);
}

// Removes one function, or the whole mapper when ip is 0; either way free_probe_data runs once for
// each address taken out.
static void event_enable_free(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *data)
{
	struct ftrace_func_mapper *mapper = (struct ftrace_func_mapper *)data;
	struct event_probe_data *edata;

	if (!ip) {
		if (mapper)
			free_ftrace_func_mapper(mapper, free_probe_data);
		return;
	}
	edata = mapper ? (struct event_probe_data *)ftrace_func_mapper_remove_ip(mapper, ip) : nullptr;
	if (WARN_ON_ONCE(!edata || edata->ref <= 0))
		return;
	free_probe_data(edata);
}

static struct ftrace_probe_ops event_enable_probe_ops = {
	.func = event_enable_probe,
	.init = event_enable_init,
	.free = event_enable_free,
	.print = event_enable_print,
};

static struct ftrace_probe_ops event_enable_count_probe_ops = {
	.func = event_enable_count_probe,
	.init = event_enable_init,
	.free = event_enable_free,
	.print = event_enable_print,
};

// Shares its callbacks with the enabling ops, because the direction is in edata->enable. The
// separate object is what lets removal tell the two commands apart.
static struct ftrace_probe_ops event_disable_probe_ops = {
	.func = event_enable_probe,
	.init = event_enable_init,
	.free = event_enable_free,
	.print = event_enable_print,
};

static struct ftrace_probe_ops event_disable_count_probe_ops = {
	.func = event_enable_count_probe,
	.init = event_enable_init,
	.free = event_enable_free,
	.print = event_enable_print,
};

// Serves both commands; cmd gives the direction and a leading '!' in glob asks for removal.
static int event_enable_func(struct trace_array *tr, struct ftrace_hash *hash, char *glob, char *cmd,
			     char *param, int enabled)
{
	struct ftrace_probe_ops *ops;
	struct event_probe_data *data;
	struct trace_event_file *file;
	const char *system, *event;
	char *number;
	bool enable;
	int ret;

	if (!tr)
		return -ENODEV;
	if (!enabled || !param)
		return -EINVAL;
	// For "sched:sched_switch:5", system becomes "sched", event "sched_switch" and param is left
	// at "5". Without a count, param ends up null, which selects the uncounted ops below.
	system = strsep(&param, ":");
	if (!param)
		return -EINVAL;
	event = strsep(&param, ":");

	mutex_lock(&event_mutex);
	ret = -EINVAL;
	file = find_event_file(tr, system, event);
	if (!file)
		goto out;
	enable = strcmp(cmd, ENABLE_EVENT_STR) == 0;
	if (enable)
		ops = param ? &event_enable_count_probe_ops : &event_enable_probe_ops;
	else
		ops = param ? &event_disable_count_probe_ops : &event_disable_probe_ops;
	if (glob[0] == '!') {
		// Only the pattern, the trace array and ops identify what goes, so a probe set with a
		// count must be removed with a count field too; its value is not parsed here.
		ret = unregister_ftrace_function_probe_func(glob + 1, tr, ops);
		goto out;
	}
	ret = -ENOMEM;
	data = (struct event_probe_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		goto out;
	data->enable = enable;
	data->count = ~0UL;
	data->file = file;
	if (param) {
		number = strsep(&param, ":");
		ret = -EINVAL;
		// A trailing colon with nothing after it, as in "sched:sched_switch:", is an error and not
		// an unlimited count.
		if (!*number)
			goto out_free;
		ret = kstrtoul(number, 0, &data->count);
		if (ret)
			goto out_free;
	}
	ret = -EBUSY;
	// The reference comes before soft mode is switched on, and it lasts as long as the probe data.
	if (!trace_event_try_get_ref(file->event_call))
		goto out_free;
	ret = __ftrace_event_enable_disable(file, 1, 1);
	if (ret < 0)
		goto out_put;
	ret = register_ftrace_function_probe(glob, tr, ops, data);
	// Success is the number of functions matched, so 0 means that the glob matched none; callers
	// of the command get 0 for success instead.
	if (!ret) {
		ret = -ENOENT;
		goto out_disable;
	}
	if (ret < 0)
		goto out_disable;
	ret = 0;
out:
	mutex_unlock(&event_mutex);
	return ret;

out_disable:
	__ftrace_event_enable_disable(file, 0, 1);
out_put:
	trace_event_put_ref(file->event_call);
out_free:
	kfree(data);
	goto out;
}

static struct ftrace_func_command event_enable_cmd = {
	.list = LIST_HEAD_INIT(event_enable_cmd.list),
	.name = ENABLE_EVENT_STR,
	.func = event_enable_func,
};

static struct ftrace_func_command event_disable_cmd = {
	.list = LIST_HEAD_INIT(event_disable_cmd.list),
	.name = DISABLE_EVENT_STR,
	.func = event_enable_func,
};

// Registers both commands or neither: if the second fails, the first is taken back.
static __init int register_event_cmds(void)
{
	int ret = register_ftrace_command(&event_enable_cmd);

	if (WARN_ON(ret < 0))
		return ret;
	ret = register_ftrace_command(&event_disable_cmd);
	if (WARN_ON(ret < 0))
		unregister_ftrace_command(&event_enable_cmd);
	return ret;
}
core_initcall(register_event_cmds);

} // extern "C"

/* Event probes: a dynamic event attached to an existing event, firing
 * whenever that event fires and recording values taken from its record
 * ("e:[GRP/][EVENT] SYSTEM.EVENT [ARGS] [if FILTER]"). Each enabled probe
 * is a hidden trigger at the tail of the attached event's trigger list,
 * run at commit with the attached record, which writes the probe's own
 * record.
 *
 * Creation, enabling, disabling and removal run under event_mutex. The
 * hidden triggers are published by the trigger list's insertion and
 * freed only after the tracepoint grace periods. */
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_output.h>
#include <korvu/trace_probe.h>
#include <korvu/trace_seq.h>
#include <korvu/tracepoint.h>
#include <korvu/uaccess.h>

// Turns a command into an event whose records are computed from the records of another. Creation
// parses the names, filter and arguments, then registers the event call and links the dynamic
// event in one event_mutex section. Enabling arrives through eprobe_register, which hangs a
// trigger on each attached event; when that fires, eprobe_trigger_func sizes, reserves and fills a
// record, with eprobe_fetch_first as the source of values. Siblings share one event call and are
// enabled and disabled together. Removal is refused while the last probe of an event is enabled.
#define EPROBE_EVENT_SYSTEM "eprobes"

// tp stays last because creation allocates the argument array directly behind it. devent and tp
// are embedded, so container_of leads back to the probe from either. The attached event is
// referenced from creation until trace_event_probe_cleanup.
struct trace_eprobe {
	const char *event_system;
	const char *event_name;
	char *filter_str;
	struct trace_event_call *event; /* the attached event, referenced */
	struct dyn_event devent;
	struct trace_probe tp;
};

struct eprobe_data {
	struct trace_event_file *file; /* the probe event's file */
	struct trace_eprobe *ep;
};

extern "C" {

static int eprobe_dyn_event_create(const char *raw_command);
static int eprobe_dyn_event_show(struct seq_file *m, struct dyn_event *ev);
static bool eprobe_dyn_event_is_busy(struct dyn_event *ev);
static int eprobe_dyn_event_release(struct dyn_event *ev);
static bool eprobe_dyn_event_match(const char *system, const char *event, int argc, const char **argv,
				   struct dyn_event *ev);

static struct dyn_event_operations eprobe_dyn_event_ops = {
	.list = {},
	.create = eprobe_dyn_event_create,
	.show = eprobe_dyn_event_show,
	.is_busy = eprobe_dyn_event_is_busy,
	.free = eprobe_dyn_event_release,
	.match = eprobe_dyn_event_match,
};

static struct trace_eprobe *to_trace_eprobe(struct dyn_event *ev) { return container_of(ev, struct trace_eprobe, devent); }

// Also takes a partly built probe: kzalloc left the unset pointers null, and ep itself is null
// when creation failed before allocating it.
static void trace_event_probe_cleanup(struct trace_eprobe *ep)
{
	if (!ep)
		return;
	trace_probe_cleanup(&ep->tp);
	kfree(ep->event_name);
	kfree(ep->event_system);
	if (ep->event)
		trace_event_put_ref(ep->event);
	kfree(ep->filter_str);
	kfree(ep);
}

static int eprobe_dyn_event_show(struct seq_file *m, struct dyn_event *ev)
{
	struct trace_eprobe *ep = to_trace_eprobe(ev);

	seq_printf(m, "e:%s/%s", trace_probe_group_name(&ep->tp), trace_probe_name(&ep->tp));
	seq_printf(m, " %s.%s", ep->event_system, ep->event_name);
	for (unsigned int i = 0; i < ep->tp.nr_args; i++)
		seq_printf(m, " %s=%s", ep->tp.args[i].name, ep->tp.args[i].comm);
	seq_putc(m, '\n');
	return 0;
}

static int unregister_trace_eprobe(struct trace_eprobe *ep)
{
	// With siblings the shared event call stays registered and only this probe is unlinked. The
	// last probe must be disabled and its call unregistered first; doing that before any unlinking
	// leaves the probe intact when -EBUSY is returned.
	if (trace_probe_has_sibling(&ep->tp))
		goto unreg;
	if (trace_probe_is_enabled(&ep->tp))
		return -EBUSY;
	if (trace_probe_unregister_event_call(&ep->tp))
		return -EBUSY;
unreg:
	dyn_event_remove(&ep->devent);
	trace_probe_unlink(&ep->tp);
	return 0;
}

static int eprobe_dyn_event_release(struct dyn_event *ev)
{
	struct trace_eprobe *ep = to_trace_eprobe(ev);
	int ret = unregister_trace_eprobe(ep);

	if (!ret)
		trace_event_probe_cleanup(ep);
	return ret;
}

static bool eprobe_dyn_event_is_busy(struct dyn_event *ev) { return trace_probe_is_enabled(&to_trace_eprobe(ev)->tp); }

static bool eprobe_dyn_event_match(const char *system, const char *event, int argc, const char **argv,
				   struct dyn_event *ev)
{
	struct trace_eprobe *ep = to_trace_eprobe(ev);
	const char *slash;
	size_t len;

	// An empty event name matches any probe and a null system any group, so "-:grp/" selects a
	// whole group.
	if (event[0] != '\0' && strcmp(trace_probe_name(&ep->tp), event))
		return false;
	if (system && strcmp(trace_probe_group_name(&ep->tp), system))
		return false;
	if (!argc)
		return true;
	slash = strchr(argv[0], '/');
	if (!slash)
		slash = strchr(argv[0], '.');
	if (!slash)
		return false;
	// For "sched.sched_switch" len is 5, and "sched" and "sched_switch" are compared apart. The
	// length test keeps "sched" from matching a longer system name with the same start.
	len = (size_t)(slash - argv[0]);
	if (strlen(ep->event_system) != len || strncmp(ep->event_system, argv[0], len) ||
	    strcmp(ep->event_name, slash + 1))
		return false;
	return trace_probe_match_command_args(&ep->tp, argc - 1, argv + 1);
}

/* The first stage: a field of the attached record, the task's name or an
 * immediate. */
static int eprobe_fetch_first(const struct fetch_insn **pcode, void *rec, void *edata, unsigned long *val)
{
	// pcode is both input and output: it is moved past the instruction used, so the caller's later
	// stages carry on from there. It is left alone when an unknown operation gives -EILSEQ.
	const struct fetch_insn *code = *pcode;

retry:
	switch (code->op) {
	case FETCH_OP_TP_ARG: {
		struct ftrace_event_field *field = (struct ftrace_event_field *)code->data;
		char *addr = (char *)rec + field->offset;
		u32 loc;

		switch (field->filter_type) {
		// The field holds a 32-bit word whose low half is the text's offset from the start of the
		// record: 0x00080014 yields rec + 20.
		case FILTER_DYN_STRING:
			memcpy(&loc, addr, sizeof(loc));
			*val = (unsigned long)rec + (loc & 0xffff);
			break;
		case FILTER_RDYN_STRING:
			memcpy(&loc, addr, sizeof(loc));
			*val = (unsigned long)addr + (loc & 0xffff);
			break;
		case FILTER_STATIC_STRING:
			*val = (unsigned long)addr;
			break;
		case FILTER_PTR_STRING:
			memcpy(val, addr, sizeof(*val));
			break;
		default:
			// Narrow integers are widened by their signedness: a one-byte 0xff becomes -1 if
			// signed and 255 if not. The wider ones go through memcpy, which does not care about
			// alignment.
			switch (field->size) {
			case 1:
				*val = field->is_signed ? (unsigned long)(long)*(s8 *)addr : *(u8 *)addr;
				break;
			case 2: {
				u16 v;
				memcpy(&v, addr, 2);
				*val = field->is_signed ? (unsigned long)(long)(s16)v : v;
				break;
			}
			case 4: {
				u32 v;
				memcpy(&v, addr, 4);
				*val = field->is_signed ? (unsigned long)(long)(s32)v : v;
				break;
			}
			default:
				memcpy(val, addr, sizeof(*val));
				break;
			}
			break;
		}
		break;
	}
	case FETCH_OP_COMM:
		*val = (unsigned long)current->comm;
		break;
	case FETCH_OP_IMM:
		*val = code->immediate;
		break;
	case FETCH_OP_DATA:
		*val = (unsigned long)code->data;
		break;
	// Carries no value itself; the instruction after it is used, and *pcode ends up past that one.
	case FETCH_NOP_SYMBOL:
		code++;
		goto retry;
	default:
		return -EILSEQ;
	}
	*pcode = code + 1;
	return 0;
}

static void eprobe_trigger_func(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
				struct ring_buffer_event *rbe)
{
	struct eprobe_data *edata = (struct eprobe_data *)data->private_data;
	struct trace_eprobe *ep = edata->ep;
	struct trace_event_file *file = edata->file;
	struct trace_event_buffer fbuffer;
	struct trace_entry *entry;
	int dsize;

	if (!rec)
		return;
	if (WARN_ON_ONCE(trace_probe_event_call(&ep->tp) != file->event_call))
		return;
	if (trace_trigger_soft_disabled(file))
		return;
	// Variable-length data has to be measured before reserving, because the reservation is for a
	// fixed size: arguments of 16 bytes with 12 dynamic bytes need the header plus 28.
	dsize = trace_probe_dynamic_size(&ep->tp, rec, nullptr, eprobe_fetch_first, &probe_kernel_mem);
	entry = (struct trace_entry *)trace_event_buffer_reserve(&fbuffer, file, sizeof(*entry) + ep->tp.size + dsize);
	if (!entry)
		return;
	// Arguments start right after the common header. print_eprobe_event and
	// eprobe_event_define_fields use the same sizeof(struct trace_entry), so the three must change
	// together.
	store_trace_args(&entry[1], &ep->tp, rec, nullptr, sizeof(*entry), dsize, eprobe_fetch_first, &probe_kernel_mem);
	trace_event_buffer_commit(&fbuffer);
}

static int eprobe_trigger_init(struct event_trigger_data *data) { return 0; }

static void eprobe_trigger_free(struct event_trigger_data *data) {}

static int eprobe_trigger_print(struct seq_file *m, struct event_trigger_data *data) { return 0; }

static const struct event_trigger_ops eprobe_trigger_ops = {
	.trigger = eprobe_trigger_func,
	.init = eprobe_trigger_init,
	.free = eprobe_trigger_free,
	.print = eprobe_trigger_print,
};

// Parsing and registration by text are refused; enable_eprobe builds these triggers itself and
// links them directly.
static int eprobe_trigger_cmd_parse(struct event_command *cmd_ops, struct trace_event_file *file, char *glob,
				    char *cmd, char *param_and_filter)
{
	return -1;
}

static int eprobe_trigger_reg_func(char *glob, struct event_trigger_data *data, struct trace_event_file *file)
{
	return -1;
}

static void eprobe_trigger_unreg_func(char *glob, struct event_trigger_data *data, struct trace_event_file *file)
{
}

static const struct event_trigger_ops *eprobe_trigger_get_ops(char *cmd, char *param) { return &eprobe_trigger_ops; }

/* Never in the command list: users cannot write it to a trigger file. */
static struct event_command event_trigger_cmd = {
	.list = {},
	.name = "eprobe",
	.trigger_type = ETT_EVENT_EPROBE,
	.flags = EVENT_CMD_FL_NEEDS_REC,
	.parse = eprobe_trigger_cmd_parse,
	.reg = eprobe_trigger_reg_func,
	.unreg = eprobe_trigger_unreg_func,
	.unreg_all = nullptr,
	.set_filter = nullptr,
	.get_trigger_ops = eprobe_trigger_get_ops,
};

// The trigger must be off the list and its readers finished, or never have been published. It
// frees private_data too, so eprobe_data has no other owner once it is attached.
static void free_eprobe_trigger(struct event_trigger_data *trigger)
{
	if (!trigger)
		return;
	if (trigger->filter)
		free_event_filter(trigger->filter);
	kfree(trigger->private_data);
	kfree(trigger);
}

/* Caller holds event_mutex. */
static int enable_eprobe(struct trace_eprobe *ep, struct trace_event_file *eprobe_file)
{
	struct trace_event_file *file = find_event_file(eprobe_file->tr, ep->event_system, ep->event_name);
	struct event_trigger_data *trigger;
	struct eprobe_data *edata;
	int ret;

	if (!file)
		return -ENOENT;
	edata = (struct eprobe_data *)kzalloc(sizeof(*edata), GFP_KERNEL);
	trigger = (struct event_trigger_data *)kzalloc(sizeof(*trigger), GFP_KERNEL);
	if (!edata || !trigger) {
		kfree(edata);
		kfree(trigger);
		return -ENOMEM;
	}
	trigger->flags = EVENT_TRIGGER_FL_PROBE;
	trigger->count = ~0UL;
	trigger->ops = &eprobe_trigger_ops;
	trigger->cmd_ops = &event_trigger_cmd;
	INIT_LIST_HEAD(&trigger->list);
	INIT_LIST_HEAD(&trigger->named_list);
	if (ep->filter_str) {
		// The trial filter made at creation was discarded, so each enabling compiles the text
		// again, against the fields of the attached event.
		ret = create_event_filter(file->tr, file->event_call, ep->filter_str, false, &trigger->filter);
		if (ret) {
			free_eprobe_trigger(trigger);
			// edata is not yet in private_data, so freeing the trigger does not release it.
			kfree(edata);
			return ret;
		}
	}
	// Both pointers must be set before the list insertion, since the trigger can run as soon as it
	// is linked.
	edata->file = eprobe_file;
	edata->ep = ep;
	trigger->private_data = edata;
	/* After the user's triggers, which are added at the head. */
	list_add_tail_rcu(&trigger->list, &file->triggers);
	trace_event_trigger_enable_disable(file, 1);
	update_cond_flag(file);
	return 0;
}

/* Caller holds event_mutex. */
static int disable_eprobe(struct trace_eprobe *ep, struct trace_array *tr)
{
	struct trace_event_file *file = find_event_file(tr, ep->event_system, ep->event_name);
	struct event_trigger_data *trigger = nullptr, *iter;

	if (!file)
		return -ENOENT;
	list_for_each_entry(iter, &file->triggers, list) {
		if (!(iter->flags & EVENT_TRIGGER_FL_PROBE))
			continue;
		// The cast holds only for triggers with the probe flag; private_data of others may be of
		// another type, hence the flag test above.
		if (((struct eprobe_data *)iter->private_data)->ep == ep) {
			trigger = iter;
			break;
		}
	}
	if (!trigger)
		return -ENODEV;
	// The order matters: unlink so no new reader finds the trigger, wait for those already running
	// it, then free. Without the waits eprobe_trigger_func could read a freed eprobe_data.
	list_del_rcu(&trigger->list);
	trace_event_trigger_enable_disable(file, 0);
	update_cond_flag(file);
	tracepoint_synchronize_unregister();
	synchronize_rcu();
	free_eprobe_trigger(trigger);
	return 0;
}

static int enable_trace_eprobe(struct trace_event_call *call, struct trace_event_file *file)
{
	struct trace_probe *tp = trace_probe_primary_from_call(call), *pos;
	bool enabled;
	int ret = 0, cnt = 0;

	if (WARN_ON_ONCE(!tp))
		return -ENODEV;
	// Sampled before the file is added: when the event was already enabled, linking the file is
	// the whole job.
	enabled = trace_probe_is_enabled(tp);
	ret = trace_probe_add_file(tp, file);
	if (ret || enabled)
		return ret;
	list_for_each_entry(pos, trace_probe_probe_list(tp), list) {
		ret = enable_eprobe(container_of(pos, struct trace_eprobe, tp), file);
		if (ret)
			break;
		cnt++;
	}
	if (ret) {
		/* Undo what was attached before the failure. */
		WARN_ON_ONCE(ret != -ENOMEM && cnt);
		list_for_each_entry(pos, trace_probe_probe_list(tp), list) {
			// If the third of three siblings failed, cnt is 2: the first two are disabled and the
			// loop stops at the third.
			if (!cnt--)
				break;
			disable_eprobe(container_of(pos, struct trace_eprobe, tp), file->tr);
		}
		trace_probe_remove_file(tp, file);
	}
	return ret;
}

static int disable_trace_eprobe(struct trace_event_call *call, struct trace_event_file *file)
{
	struct trace_probe *tp = trace_probe_primary_from_call(call), *pos;

	if (WARN_ON_ONCE(!tp))
		return -ENODEV;
	if (!trace_probe_get_file_link(tp, file))
		return -ENOENT;
	// Only the last linked file takes the triggers down. The flag is cleared first because
	// trace_probe_is_enabled is asked next, and another user may still keep the event enabled.
	if (list_is_singular(&tp->event->files)) {
		tp->event->flags &= ~PROBE_EVENT_TRACING;
		if (!trace_probe_is_enabled(tp)) {
			list_for_each_entry(pos, trace_probe_probe_list(tp), list)
				disable_eprobe(container_of(pos, struct trace_eprobe, tp), file->tr);
		}
	}
	trace_probe_remove_file(tp, file);
	return 0;
}

static int eprobe_register(struct trace_event_call *event, enum trace_reg type, void *data)
{
	struct trace_event_file *file = (struct trace_event_file *)data;

	switch (type) {
	case TRACE_REG_REGISTER:
		return enable_trace_eprobe(event, file);
	case TRACE_REG_UNREGISTER:
		return disable_trace_eprobe(event, file);
	default:
		return 0;
	}
}

static enum print_line_t print_eprobe_event(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct trace_seq *s = &iter->seq;
	struct trace_probe *tp = trace_probe_primary_from_call(container_of(event, struct trace_event_call, event));
	struct trace_eprobe *ep;
	struct trace_event *pevent;

	if (WARN_ON_ONCE(!tp))
		goto out;
	ep = container_of(tp, struct trace_eprobe, tp);
	trace_seq_printf(s, "%s: (", trace_probe_name(tp));
	// The reference keeps ep->event valid, but its type may no longer be registered; then the
	// number is printed instead of the name.
	pevent = ftrace_find_event(ep->event->event.type);
	if (pevent)
		trace_seq_printf(s, "%s.%s", ep->event->class_->system, trace_event_name(ep->event));
	else
		trace_seq_printf(s, "%u", (unsigned int)ep->event->event.type);
	trace_seq_putc(s, ')');
	if (trace_probe_print_args(s, tp->args, (int)tp->nr_args, (u8 *)iter->ent + sizeof(struct trace_entry),
				   iter->ent) < 0)
		goto out;
	trace_seq_putc(s, '\n');
out:
	return trace_handle_return(s);
}

static struct trace_event_functions eprobe_funcs = {.trace = print_eprobe_event};

static int eprobe_event_define_fields(struct trace_event_call *event_call)
{
	struct trace_probe *tp = trace_probe_primary_from_call(event_call);

	if (WARN_ON_ONCE(!tp))
		return -ENOENT;
	return traceprobe_define_arg_fields(event_call, sizeof(struct trace_entry), tp);
}

// The fields depend on the command's arguments, so a callback defines them; the empty entry ends
// the array.
static const struct trace_event_fields eprobe_fields_array[] = {
	{TRACE_FUNCTION_TYPE, nullptr, 0, 0, 0, 0, 0, 0, eprobe_event_define_fields},
	{},
};

/* Caller holds event_mutex. */
static struct trace_event_call *find_and_get_event(const char *system, const char *event_name)
{
	struct trace_event_call *tp_event;

	list_for_each_entry(tp_event, &ftrace_events, list) {
		const char *name;

		// Probe events, eprobes included, cannot be attached to, so probes do not stack.
		if (tp_event->flags & (TRACE_EVENT_FL_IGNORE_ENABLE | TRACE_EVENT_FL_KPROBE | TRACE_EVENT_FL_UPROBE |
				       TRACE_EVENT_FL_EPROBE))
			continue;
		if (!tp_event->class_->system || strcmp(system, tp_event->class_->system))
			continue;
		name = trace_event_name(tp_event);
		if (!name || strcmp(event_name, name))
			continue;
		if (!trace_event_try_get_ref(tp_event))
			return nullptr;
		return tp_event;
	}
	return nullptr;
}

static int trace_eprobe_parse_filter(struct trace_eprobe *ep, int argc, const char *argv[])
{
	struct event_filter *dummy = nullptr;
	int len = 0, ret;
	char *p;

	if (argc == 0) {
		trace_probe_log_err(0, NO_EP_FILTER);
		return -EINVAL;
	}
	// One byte more per word, for the space or the final NUL: "pid > 5" takes 4 + 2 + 2 = 8.
	for (int i = 0; i < argc; i++)
		len += (int)strlen(argv[i]) + 1;
	ep->filter_str = (char *)kzalloc(len, GFP_KERNEL);
	if (!ep->filter_str)
		return -ENOMEM;
	p = ep->filter_str;
	for (int i = 0; i < argc; i++) {
		p = stpcpy(p, argv[i]);
		*p++ = i == argc - 1 ? '\0' : ' ';
	}
	/* A trial build reports a bad filter in the error log. */
	ret = create_event_filter(top_trace_array(), ep->event, ep->filter_str, true, &dummy);
	free_event_filter(dummy);
	if (ret) {
		// Cleared as well as freed, because trace_event_probe_cleanup frees filter_str again.
		kfree(ep->filter_str);
		ep->filter_str = nullptr;
		return -EINVAL;
	}
	return 0;
}

static int __trace_eprobe_create(int argc, const char *argv[])
{
	const char *event = nullptr, *group = EPROBE_EVENT_SYSTEM;
	const char *sys_event = nullptr, *sys_name = nullptr;
	struct trace_event_call *event_call;
	struct trace_eprobe *ep = nullptr;
	char buf1[MAX_EVENT_NAME_LEN], buf2[MAX_EVENT_NAME_LEN], gbuf[MAX_EVENT_NAME_LEN];
	int ret = 0, filter_idx = 0, nargs;

	// -ECANCELED lets create_dyn_event try the next kind, and nothing is logged because the
	// command may be valid there.
	if (argc < 2 || argv[0][0] != 'e')
		return -ECANCELED;
	trace_probe_log_init("event_probe", argc, argv);

	event = strchr(&argv[0][1], ':');
	if (event) {
		event++;
		ret = traceprobe_parse_event_name(&event, &group, gbuf, (int)(event - argv[0]));
		if (ret)
			goto parse_error;
	}
	trace_probe_log_set_index(1);
	sys_event = argv[1];
	ret = traceprobe_parse_event_name(&sys_event, &sys_name, buf2, 0);
	if (ret || !sys_event || !sys_name) {
		trace_probe_log_err(0, NO_EVENT_INFO);
		goto parse_error;
	}
	if (!event) {
		// Without a name of its own the probe takes the attached event's: "e sched.sched_switch"
		// becomes eprobes/sched_switch.
		strscpy(buf1, sys_event, MAX_EVENT_NAME_LEN);
		event = buf1;
	}
	for (int i = 2; i < argc; i++) {
		if (!strcmp(argv[i], "if")) {
			filter_idx = i + 1;
			break;
		}
	}
	// For "e:foo sched.sched_switch a=$x if pid > 5" argc is 7 and filter_idx 4, so nargs is 4 - 1
	// - 2 = 1; without the filter argc is 3 and the result the same.
	nargs = (filter_idx ? filter_idx - 1 : argc) - 2;
	if (nargs > MAX_TRACE_ARGS) {
		ret = -E2BIG;
		goto error;
	}

	mutex_lock(&event_mutex);
	event_call = find_and_get_event(sys_name, sys_event);
	mutex_unlock(&event_mutex);
	if (!event_call) {
		trace_probe_log_err(0, BAD_ATTACH_EVENT);
		ret = -ENODEV;
		goto error;
	}
	ep = (struct trace_eprobe *)kzalloc(sizeof(*ep) + sizeof(struct probe_arg) * nargs, GFP_KERNEL);
	if (!ep) {
		// ep does not own the reference yet. Once ep->event is set, the cleanup drops it.
		trace_event_put_ref(event_call);
		ret = -ENOMEM;
		goto error;
	}
	ep->event = event_call;
	ep->event_name = kstrdup(sys_event, GFP_KERNEL);
	ep->event_system = kstrdup(sys_name, GFP_KERNEL);
	INIT_LIST_HEAD(&ep->devent.list);
	ret = -ENOMEM;
	if (!ep->event_name || !ep->event_system)
		goto error;
	ret = trace_probe_init(&ep->tp, event, group, false, nargs);
	if (ret)
		goto error;
	dyn_event_init(&ep->devent, &eprobe_dyn_event_ops);

	if (filter_idx) {
		trace_probe_log_set_index(filter_idx);
		ret = trace_eprobe_parse_filter(ep, argc - filter_idx, argv + filter_idx);
		if (ret)
			goto parse_error;
	}

	for (int i = 0; i < nargs; i++) {
		struct traceprobe_parse_context ctx = {};

		ctx.event = ep->event;
		ctx.flags = CTX_KERNEL | CTX_EVENT_PROBE;
		trace_probe_log_set_index(i + 2);
		ret = traceprobe_parse_probe_arg(&ep->tp, i, argv[i + 2], &ctx);
		if (!ret)
			ret = traceprobe_update_arg(&ep->tp.args[i]);
		// Runs for failed arguments too, so that what parsing left in ctx is released before
		// leaving.
		traceprobe_finish_parse(&ctx);
		if (ret)
			goto error;
	}
	ret = traceprobe_set_print_fmt(&ep->tp, PROBE_PRINT_EVENT);
	if (ret < 0)
		goto error;

	{
		struct trace_event_call *call = trace_probe_event_call(&ep->tp);

		// Set before registration, which makes the call visible. The assignment replaces the
		// flags, so it must also precede dyn_event_add, which adds TRACE_EVENT_FL_DYNAMIC.
		call->flags = TRACE_EVENT_FL_EPROBE;
		call->event.funcs = &eprobe_funcs;
		call->class_->fields_array = eprobe_fields_array;
		call->class_->reg = eprobe_register;
	}
	// Registering and linking share one locked section, so holders of event_mutex never see one
	// without the other; a failed link undoes the registration before unlocking.
	mutex_lock(&event_mutex);
	ret = trace_probe_register_event_call(&ep->tp);
	if (ret) {
		if (ret == -EEXIST) {
			trace_probe_log_set_index(0);
			trace_probe_log_err(0, EVENT_EXIST);
		}
		mutex_unlock(&event_mutex);
		goto error;
	}
	ret = dyn_event_add(&ep->devent, trace_probe_event_call(&ep->tp));
	if (ret < 0) {
		trace_probe_unregister_event_call(&ep->tp);
		mutex_unlock(&event_mutex);
		goto error;
	}
	mutex_unlock(&event_mutex);
	trace_probe_log_clear();
	return ret;

parse_error:
	// ret can still be 0 here, as when parsing the attached event succeeded but left one of its
	// names null.
	ret = -EINVAL;
error:
	trace_probe_log_clear();
	trace_event_probe_cleanup(ep);
	return ret;
}

static int eprobe_dyn_event_create(const char *raw_command)
{
	return trace_probe_create(raw_command, __trace_eprobe_create);
}

static __init int trace_events_eprobe_init_early(void)
{
	int err = dyn_event_register(&eprobe_dyn_event_ops);

	if (err)
		pr_warn("Could not register eprobe_dyn_event_ops\n");
	return err;
}
// Runs before the fs_initcall_sync that creates "dynamic_events", so this kind is registered when
// the first command can be written.
core_initcall(trace_events_eprobe_init_early);

} // extern "C"

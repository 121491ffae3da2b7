/* Probe events: the probe and probe-event objects every probe kind
 * embeds, the event call's registration with the event core, the list
 * of trace-array files an event is enabled in, the fields its records
 * define, the command splitter and the comparisons appending and removal
 * use.
 *
 * Everything here runs with event_mutex held, except the files list,
 * which the firing paths walk under RCU: links are added at the tail
 * with a publishing insertion and freed only after a grace period. */
#include <korvu/cmdline.h>
#include <korvu/errno.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace_output.h>
#include <korvu/trace_probe.h>
#include <korvu/uaccess.h>

extern "C" {

// Hands the words of the command to createfn and frees them as soon as it returns, so createfn
// must copy any word it wants to keep. A command without words returns 0 and never reaches
// createfn.
int trace_probe_create(const char *raw_command, int (*createfn)(int, const char **))
{
	int argc = 0, ret = 0;
	char **argv;

	argv = argv_split(GFP_KERNEL, raw_command, &argc);
	if (!argv)
		return -ENOMEM;
	if (argc)
		ret = createfn(argc, (const char **)argv);
	argv_free(argv);
	return ret;
}

// Releases the event with its names, print format and field strings, but not the probes on its
// list. Members still null are fine for kfree, so a half-built event from trace_probe_init can end
// here too.
void trace_probe_event_free(struct trace_probe_event *tpe)
{
	for (int i = 0; i < tpe->nr_field_strings; i++)
		kfree(tpe->field_strings[i]);
	kfree(tpe->field_strings);
	kfree(tpe->class_.system);
	kfree(tpe->call.name);
	kfree(tpe->call.print_fmt);
	kfree(tpe);
}

// Gives tp a new event of its own, with tp as the only probe on it. tp->args must have room for
// nargs entries, since they are cleared here.
int trace_probe_init(struct trace_probe *tp, const char *event, const char *group, bool alloc_filter, int nargs)
{
	struct trace_probe_event *tpe;
	size_t size = sizeof(*tpe);

	if (!event || !group)
		return -EINVAL;
	// The filter shares the event's allocation, so the one kfree of the event releases it as well.
	if (alloc_filter)
		size += sizeof(struct trace_uprobe_filter);
	tpe = (struct trace_probe_event *)kzalloc(size, GFP_KERNEL);
	if (!tpe)
		return -ENOMEM;
	INIT_LIST_HEAD(&tpe->files);
	INIT_LIST_HEAD(&tpe->probes);
	INIT_LIST_HEAD(&tpe->class_.fields);
	tp->event = tpe;
	// The probe is linked before the names are checked: on failure trace_probe_cleanup unlinks it,
	// finds the list empty and frees the event.
	list_add(&tp->list, &tpe->probes);
	tpe->call.class_ = &tpe->class_;
	tpe->call.name = kstrdup(event, GFP_KERNEL);
	tpe->class_.system = kstrdup(group, GFP_KERNEL);
	if (!tpe->call.name || !tpe->class_.system) {
		trace_probe_cleanup(tp);
		return -ENOMEM;
	}
	tp->nr_args = (unsigned int)nargs;
	memset(tp->args, 0, sizeof(tp->args[0]) * nargs);
	return 0;
}

// The event lives as long as it has a probe: the last one to leave frees it, so no pointer to the
// event may be used after this call.
void trace_probe_unlink(struct trace_probe *tp)
{
	list_del_init(&tp->list);
	if (list_empty(&tp->event->probes))
		trace_probe_event_free(tp->event);
	tp->event = nullptr;
}

// Releases what the probe holds, though not tp itself, and leaves its event, which may be freed
// with it.
void trace_probe_cleanup(struct trace_probe *tp)
{
	for (unsigned int i = 0; i < tp->nr_args; i++)
		traceprobe_free_probe_arg(&tp->args[i]);
	if (tp->entry_arg) {
		kfree(tp->entry_arg->code);
		kfree(tp->entry_arg);
		tp->entry_arg = nullptr;
	}
	if (tp->event)
		trace_probe_unlink(tp);
}

// Moves tp from its own event to that of to. Only a probe alone in its event can move; one with
// siblings gets -EBUSY and nothing changes.
int trace_probe_append(struct trace_probe *tp, struct trace_probe *to)
{
	if (trace_probe_has_sibling(tp))
		return -EBUSY;
	list_del_init(&tp->list);
	// tp was the only probe here, so its old event has no user left and is freed directly.
	trace_probe_event_free(tp->event);
	tp->event = to->event;
	list_add_tail(&tp->list, trace_probe_probe_list(to));
	return 0;
}

// Returns 0 when the arguments agree in type, count and name, else the 1-based number of the first
// that differs. With three arguments against two and the first two equal, i stops at 2 and the
// result is 3.
int trace_probe_compare_arg_type(struct trace_probe *a, struct trace_probe *b)
{
	unsigned int i;

	for (i = 0; i < a->nr_args && i < b->nr_args; i++) {
		if (a->args[i].type != b->args[i].type || a->args[i].count != b->args[i].count ||
		    strcmp(a->args[i].name, b->args[i].name))
			return (int)i + 1;
	}
	if (a->nr_args != b->nr_args)
		return (int)i + 1;
	return 0;
}

// Compares the given words with the probe's leading arguments, each rebuilt as name=comm. Fewer
// words than arguments still match, and no words match every probe.
bool trace_probe_match_command_args(struct trace_probe *tp, int argc, const char **argv)
{
	// The two extra bytes are for the equals sign and the terminating NUL.
	char buf[MAX_ARGSTR_LEN + MAX_ARG_NAME_LEN + 2];

	if ((unsigned int)argc > tp->nr_args)
		return false;
	for (int i = 0; i < argc; i++) {
		snprintf(buf, sizeof(buf), "%s=%s", tp->args[i].name, tp->args[i].comm);
		if (strcmp(buf, argv[i]))
			return false;
	}
	return true;
}

/* Caller holds event_mutex. */
static bool event_name_taken(const char *group, const char *event)
{
	struct trace_event_call *call;
	bool found = false;

	down_read(&trace_event_sem);
	list_for_each_entry(call, &ftrace_events, list) {
		const char *name = trace_event_name(call);

		if (name && call->class_ && !strcmp(name, event) && !strcmp(call->class_->system, group)) {
			found = true;
			break;
		}
	}
	up_read(&trace_event_sem);
	return found;
}

// Makes the event known in two steps, its output side first and then the call, and takes the first
// back when the second fails.
int trace_probe_register_event_call(struct trace_probe *tp)
{
	struct trace_event_call *call = trace_probe_event_call(tp);
	int ret;

	if (event_name_taken(trace_probe_group_name(tp), trace_probe_name(tp)))
		return -EEXIST;
	// register_trace_event returns the type number it assigned, so 0 means failure here.
	if (!register_trace_event(&call->event))
		return -ENODEV;
	ret = trace_add_event_call(call);
	if (ret)
		unregister_trace_event(&call->event);
	return ret;
}

int trace_probe_add_file(struct trace_probe *tp, struct trace_event_file *file)
{
	struct event_file_link *link = (struct event_file_link *)kmalloc(sizeof(*link), GFP_KERNEL);

	if (!link)
		return -ENOMEM;
	link->file = file;
	INIT_LIST_HEAD(&link->list);
	list_add_tail_rcu(&link->list, &tp->event->files);
	// The flag is set while the files list has a link; trace_probe_remove_file clears it with the
	// last one.
	tp->event->flags |= PROBE_EVENT_TRACING;
	return 0;
}

struct event_file_link *trace_probe_get_file_link(struct trace_probe *tp, struct trace_event_file *file)
{
	struct event_file_link *link;

	list_for_each_entry(link, &tp->event->files, list) {
		if (link->file == file)
			return link;
	}
	return nullptr;
}

static void free_file_link(struct rcu_head *head) { kfree(container_of(head, struct event_file_link, rcu)); }

int trace_probe_remove_file(struct trace_probe *tp, struct trace_event_file *file)
{
	struct event_file_link *link = trace_probe_get_file_link(tp, file);

	if (!link)
		return -ENOENT;
	list_del_rcu(&link->list);
	call_rcu(&link->rcu, free_file_link);
	if (list_empty(&tp->event->files))
		tp->event->flags &= ~PROBE_EVENT_TRACING;
	return 0;
}

// Defines one record field per argument. The event owns copies of the type and name strings,
// because the arguments belong to a single probe, which may go while its siblings keep the event.
int traceprobe_define_arg_fields(struct trace_event_call *event_call, size_t offset, struct trace_probe *tp)
{
	struct trace_probe_event *tpe = tp->event;
	char **strings;

	// Strings of an earlier call are dropped first, and the count is zeroed so that a failure
	// below leaves nothing to free twice.
	for (int i = 0; i < tpe->nr_field_strings; i++)
		kfree(tpe->field_strings[i]);
	kfree(tpe->field_strings);
	tpe->field_strings = nullptr;
	tpe->nr_field_strings = 0;
	// Each argument needs two strings. The extra slot keeps the size above zero for a probe
	// without arguments.
	strings = (char **)kcalloc(2 * tp->nr_args + 1, sizeof(char *), GFP_KERNEL);
	if (!strings)
		return -ENOMEM;
	tpe->field_strings = strings;
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		struct probe_arg *parg = &tp->args[i];
		const char *fmt = parg->fmt ? parg->fmt : parg->type->fmttype;
		char *type = kstrdup(fmt, GFP_KERNEL);
		char *name = kstrdup(parg->name, GFP_KERNEL);
		int ret;

		if (!type || !name) {
			kfree(type);
			kfree(name);
			return -ENOMEM;
		}
		// Counted as soon as they are stored, so when a later step fails trace_probe_event_free
		// still finds them.
		strings[tpe->nr_field_strings++] = type;
		strings[tpe->nr_field_strings++] = name;
		// A count of 0 means a single value, not an array: a 4-byte type takes 4 bytes with count
		// 0 and 12 with count 3.
		ret = trace_define_field(event_call, type, name, (int)(offset + parg->offset),
					 (int)(parg->type->size * (parg->count ? parg->count : 1)), parg->type->is_signed,
					 FILTER_OTHER);
		if (ret)
			return ret;
	}
	return 0;
}

/* Memory readers of the probes that run in the kernel: an address below
 * the task's user limit is user memory, unless the reader asks for user
 * memory anyway. */
static bool user_address(unsigned long addr) { return addr < TASK_SIZE_MAX; }

static int probe_mem_read(void *dst, unsigned long src, size_t size, bool user)
{
	if (user || user_address(src))
		return copy_from_user_nofault(dst, (const void __user *)src, size) ? -EFAULT : 0;
	return copy_from_kernel_nofault(dst, (const void *)src, size) ? -EFAULT : 0;
}

// The length includes the NUL, so "ab" gives 3. A fault gives 0 for user memory but -EFAULT for
// kernel memory.
static int probe_mem_strlen(unsigned long src, bool user)
{
	// The start address decides for the whole string, so every byte is read the same way.
	bool from_user = user || user_address(src);
	int len;

	for (len = 0; len < MAX_STRING_SIZE; len++) {
		char c;

		if (probe_mem_read(&c, src + len, 1, from_user))
			return from_user ? 0 : -EFAULT;
		if (!c)
			return len + 1;
	}
	// Without a NUL within the limit, user memory reports one more than the limit, as strnlen_user
	// does, and kernel memory the limit itself.
	return from_user ? MAX_STRING_SIZE + 1 : MAX_STRING_SIZE;
}

// Returns the bytes stored, NUL included. A longer string is cut: "abc" with maxlen 2 leaves "a"
// and returns 2. maxlen must be at least 1, as the last byte is written unconditionally.
static int probe_mem_strcpy(char *dst, unsigned long src, int maxlen, bool user)
{
	bool from_user = user || user_address(src);

	for (int i = 0; i < maxlen; i++) {
		if (probe_mem_read(&dst[i], src + i, 1, from_user))
			return -EFAULT;
		if (!dst[i])
			return i + 1;
	}
	dst[maxlen - 1] = '\0';
	return maxlen;
}

const struct fetch_memory_ops probe_kernel_mem = {
	.read = probe_mem_read,
	.strlen = probe_mem_strlen,
	.strcpy = probe_mem_strcpy,
};

} // extern "C"

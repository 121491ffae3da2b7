/* System-call events: "sys_enter_NAME" with the call's arguments and
 * "sys_exit_NAME" with its result, for every 64-bit call defined with
 * SYSCALL_DEFINEn, in system "syscalls". The records the definitions
 * emit are mapped to call numbers once at start-up; one probe per
 * direction and trace array, on the generic entry and exit tracepoints,
 * serves every call, finding the enabled event file by the call number.
 *
 * syscall_trace_lock (taken inside event_mutex) guards the counts and
 * the file slots; the probes read the slots with acquire loads. Calls of
 * 32-bit tasks are not recorded. */
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/kallsyms.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/syscall_metadata.h>
#include <korvu/syscalls.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>
#include <korvu/trace_output.h>
#include <korvu/trace_seq.h>
#include <trace/events/syscalls.h>

// Records system calls into the trace buffers and turns the records back into text.
// init_ftrace_syscalls fills a table from call number to metadata; each event's raw_init then
// builds its format, and enabling an event puts its file into a slot of the trace array. A probe
// takes the number from the saved registers, finds the slot, then reserves, fills and commits one
// record, and the print functions look the recorded number up in the same table. The table must
// therefore be filled before events are initialised. Indexes are checked against NR_syscalls
// alone, so the assertion keeps both call counts equal.
static_assert(TRACE_NR_SYSCALLS == NR_syscalls);

// The two hooks run when the tracepoint gets its first probe and loses its last one; they set and
// clear a work flag on the existing tasks.
DEFINE_TRACE_FN(sys_enter, syscall_regfunc, syscall_unregfunc, TP_PROTO(struct pt_regs *regs, long id),
		TP_ARGS(regs, id));
DEFINE_TRACE_FN(sys_exit, syscall_regfunc, syscall_unregfunc, TP_PROTO(struct pt_regs *regs, long ret),
		TP_ARGS(regs, ret));

// args has no stored length: a reader must take the count from the metadata of nr.
struct syscall_trace_enter {
	struct trace_entry ent;
	int nr;
	unsigned long args[];
};
static_assert(offsetof(struct syscall_trace_enter, args) == 16);

struct syscall_trace_exit {
	struct trace_entry ent;
	int nr;
	long ret;
};
static_assert(offsetof(struct syscall_trace_exit, ret) == 16 && sizeof(struct syscall_trace_exit) == 24);

extern struct syscall_metadata *__start_syscalls_metadata[] __table_start("__syscalls_metadata"),
	*__stop_syscalls_metadata[] __table_end("__syscalls_metadata");

extern "C" {

static DEFINE_MUTEX(syscall_trace_lock);
// Indexed by call number; a null entry means that no metadata was found for that call. The pointer
// itself stays null if the allocation at start-up failed.
static struct syscall_metadata **syscalls_metadata;

// Null stands for a number out of range, an unmapped call and a missing table alike, so callers
// need just one test.
static struct syscall_metadata *syscall_nr_to_meta(int nr)
{
	if (!syscalls_metadata || nr < 0 || nr >= NR_syscalls)
		return nullptr;
	return syscalls_metadata[nr];
}

const char *get_syscall_name(int syscall)
{
	struct syscall_metadata *entry = syscall_nr_to_meta(syscall);

	return entry ? entry->name : nullptr;
}

// Compares the two names behind their prefixes: for "__x64_sys_read" and "sys_read", sym + 10 and
// name + 4 both leave "read". The first test skips three characters on each side, whatever they
// are. The offsets are not checked, so sym needs at least three characters and name at least four.
bool arch_syscall_match_sym_name(const char *sym, const char *name)
{
	/* The wrappers are "__x64_sys_NAME" and "__ia32_sys_NAME", the
	 * bodies "__do_sys_NAME". */
	return !strcmp(sym + 3, name + 3) || (!strncmp(sym, "__x64_", 6) && !strcmp(sym + 10, name + 4)) ||
	       (!strncmp(sym, "__ia32_", 7) && !strcmp(sym + 11, name + 4)) ||
	       (!strncmp(sym, "__do_sys", 8) && !strcmp(sym + 9, name + 4));
}

// Resolves the handler's address to its symbol and scans the metadata table for a matching name.
// Null means that the address has no symbol or that no record matches.
struct syscall_metadata *find_syscall_meta(unsigned long syscall)
{
	char str[KSYM_SYMBOL_LEN];

	if (!kallsyms_lookup(syscall, nullptr, nullptr, nullptr, str))
		return nullptr;
	// Unimplemented numbers share this handler, so it says nothing about which call is meant.
	if (arch_syscall_match_sym_name(str, "sys_ni_syscall"))
		return nullptr;
	for (struct syscall_metadata **p = __start_syscalls_metadata; p < __stop_syscalls_metadata; p++) {
		if ((*p)->name && arch_syscall_match_sym_name(str, (*p)->name))
			return *p;
	}
	return nullptr;
}

void init_ftrace_syscalls(void)
{
	// Zeroed, so numbers skipped by the loop below read as unmapped.
	syscalls_metadata = (struct syscall_metadata **)kcalloc(NR_syscalls, sizeof(*syscalls_metadata), GFP_KERNEL);
	if (!syscalls_metadata) {
		WARN_ON(1);
		return;
	}
	for (int i = 0; i < NR_syscalls; i++) {
		struct syscall_metadata *meta = find_syscall_meta(arch_syscall_addr(i));

		if (!meta)
			continue;
		// init_syscall_trace checks this number and the registration functions use it as the slot
		// index, so it has to be set before either runs.
		meta->syscall_nr = i;
		syscalls_metadata[i] = meta;
	}
}

/* Fields and formats. */

static int __set_enter_print_fmt(struct syscall_metadata *entry, char *buf, int len)
{
	int pos = 0;

// With len 0 snprintf writes nothing but still returns the length needed, so the same code first
// measures and then writes. Both passes must take the same path, or the measured size would not
// fit.
#define LEN_OR_ZERO (len ? len - pos : 0)
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"");
	for (int i = 0; i < entry->nb_args; i++)
		pos += snprintf(buf + pos, LEN_OR_ZERO, "%s: 0x%%0%zulx%s", entry->args[i], sizeof(unsigned long),
				i == entry->nb_args - 1 ? "" : ", ");
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"");
	// The quoted format is complete; now follows one REC expression per argument, in the same
	// order as the conversions above.
	for (int i = 0; i < entry->nb_args; i++)
		pos += snprintf(buf + pos, LEN_OR_ZERO, ", ((unsigned long)(REC->%s))", entry->args[i]);
#undef LEN_OR_ZERO
	return pos;
}

static int set_syscall_print_fmt(struct trace_event_call *call)
{
	struct syscall_metadata *entry = (struct syscall_metadata *)call->data;
	char *print_fmt;
	int len;

	if (call->class_ != &event_class_syscall_enter) {
		// This literal is shared by the exit events and must not be freed, which is why
		// free_syscall_print_fmt tests the class.
		call->print_fmt = (char *)"\"0x%lx\", REC->ret";
		return 0;
	}
	// For a call with the single argument fd the text is "fd: 0x%08lx", ((unsigned long)(REC->fd))
	// with its quotes, 41 characters, so 42 bytes are allocated to hold the terminating null too.
	len = __set_enter_print_fmt(entry, nullptr, 0);
	print_fmt = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!print_fmt)
		return -ENOMEM;
	__set_enter_print_fmt(entry, print_fmt, len + 1);
	call->print_fmt = print_fmt;
	return 0;
}

static void free_syscall_print_fmt(struct trace_event_call *call)
{
	if (call->class_ == &event_class_syscall_enter)
		kfree(call->print_fmt);
	call->print_fmt = nullptr;
}

static int syscall_enter_define_fields(struct trace_event_call *call)
{
	struct syscall_metadata *meta = (struct syscall_metadata *)call->data;
	// Each argument takes a full register whatever its declared type, so offsets grow by eight
	// from 16: the third argument lies at 16 + 2 * 8 = 32.
	int offset = offsetof(struct syscall_trace_enter, args);

	for (int i = 0; i < meta->nb_args; i++) {
		int ret = trace_define_field(call, meta->types[i], meta->args[i], offset, sizeof(unsigned long), 0,
					     FILTER_OTHER);
		if (ret)
			return ret;
		offset += sizeof(unsigned long);
	}
	return 0;
}

// Entry events share one class but differ in their arguments, so each field list lives in the
// call's own metadata and not in the class.
static struct list_head *syscall_get_enter_fields(struct trace_event_call *call)
{
	return &((struct syscall_metadata *)call->data)->enter_fields;
}

static int init_syscall_trace(struct trace_event_call *call)
{
	struct syscall_metadata *meta = (struct syscall_metadata *)call->data;
	int ret;

	// A record that start-up could not map has no slot to use, so its event is refused here.
	if (meta->syscall_nr < 0 || meta->syscall_nr >= NR_syscalls) {
		pr_debug("syscall %s metadata not mapped, disabling ftrace event\n", meta->name);
		return -ENOSYS;
	}
	ret = set_syscall_print_fmt(call);
	if (ret < 0)
		return ret;
	ret = trace_event_raw_init(call);
	// The format was built before the generic initialisation, so a failure there has to undo it.
	if (ret < 0)
		free_syscall_print_fmt(call);
	return ret;
}

/* Recording. */

static void __ftrace_syscall_enter(struct trace_array *tr, struct pt_regs *regs)
{
	struct trace_event_file *trace_file;
	struct syscall_trace_enter *entry;
	struct syscall_metadata *sys_data;
	struct trace_event_buffer fbuffer;
	int syscall_nr = (int)regs->orig_ax;
	// Argument order of the x86-64 system-call convention. The fourth is in r10, since the syscall
	// instruction overwrites rcx.
	const unsigned long argregs[6] = {regs->di, regs->si, regs->dx, regs->r10, regs->r8, regs->r9};

	// A 32-bit task numbers its calls differently, so its number would select the wrong slot.
	if (in_compat_syscall() || syscall_nr < 0 || syscall_nr >= NR_syscalls)
		return;
	// Pairs with the release store in reg_event_syscall. A null slot means that this call is not
	// enabled in this array, though the probe runs because another one is.
	trace_file = __atomic_load_n(&tr->enter_syscall_files[syscall_nr], __ATOMIC_ACQUIRE);
	if (!trace_file || trace_trigger_soft_disabled(trace_file))
		return;
	sys_data = syscall_nr_to_meta(syscall_nr);
	if (!sys_data)
		return;
	// Only the arguments the call really has are stored: three of them make a record of 16 + 3 * 8
	// = 40 bytes.
	entry = (struct syscall_trace_enter *)trace_event_buffer_reserve(
		&fbuffer, trace_file, sizeof(*entry) + sizeof(unsigned long) * sys_data->nb_args);
	if (!entry)
		return;
	entry->nr = syscall_nr;
	// nb_args must not exceed six, the size of argregs.
	memcpy(entry->args, argregs, sizeof(unsigned long) * sys_data->nb_args);
	trace_event_buffer_commit(&fbuffer);
}

static void __ftrace_syscall_exit(struct trace_array *tr, struct pt_regs *regs)
{
	struct trace_event_file *trace_file;
	struct syscall_trace_exit *entry;
	struct trace_event_buffer fbuffer;
	// By now ax holds the result, so the number comes from orig_ax, which still has it.
	int syscall_nr = (int)regs->orig_ax;

	if (in_compat_syscall() || syscall_nr < 0 || syscall_nr >= NR_syscalls)
		return;
	trace_file = __atomic_load_n(&tr->exit_syscall_files[syscall_nr], __ATOMIC_ACQUIRE);
	if (!trace_file || trace_trigger_soft_disabled(trace_file))
		return;
	if (!syscall_nr_to_meta(syscall_nr))
		return;
	entry = (struct syscall_trace_exit *)trace_event_buffer_reserve(&fbuffer, trace_file, sizeof(*entry));
	if (!entry)
		return;
	entry->nr = syscall_nr;
	entry->ret = (long)regs->ax;
	trace_event_buffer_commit(&fbuffer);
}

static void ftrace_syscall_enter(void *data, struct pt_regs *regs, long id)
{
	// Keeps the task on one CPU from the reservation to the commit. data is the trace array passed
	// at registration.
	preempt_disable_notrace();
	__ftrace_syscall_enter((struct trace_array *)data, regs);
	preempt_enable_notrace();
}

static void ftrace_syscall_exit(void *data, struct pt_regs *regs, long ret)
{
	preempt_disable_notrace();
	__ftrace_syscall_exit((struct trace_array *)data, regs);
	preempt_enable_notrace();
}

/* Enabling, per trace array. Callers hold event_mutex. */

static int reg_event_syscall(struct trace_event_file *file, struct trace_event_call *call, bool enter)
{
	struct trace_array *tr = file->tr;
	int num = ((struct syscall_metadata *)call->data)->syscall_nr;
	// Counts the enabled events of one direction in this array, because they share one probe
	// registration.
	int *refcount = enter ? &tr->sys_refcount_enter : &tr->sys_refcount_exit;
	struct trace_event_file **slots = enter ? tr->enter_syscall_files : tr->exit_syscall_files;
	int ret = 0;

	if (WARN_ON_ONCE(num < 0 || num >= NR_syscalls))
		return -ENOSYS;
	mutex_lock(&syscall_trace_lock);
	// Only the first event registers the probe; func_add would refuse the same function and data a
	// second time with -EEXIST.
	if (!*refcount)
		ret = enter ? register_trace_sys_enter(ftrace_syscall_enter, tr)
			    : register_trace_sys_exit(ftrace_syscall_exit, tr);
	if (!ret) {
		// Published only once the probe is registered, so a failure leaves slot and count as they
		// were.
		__atomic_store_n(&slots[num], file, __ATOMIC_RELEASE);
		(*refcount)++;
	}
	mutex_unlock(&syscall_trace_lock);
	return ret;
}

static void unreg_event_syscall(struct trace_event_file *file, struct trace_event_call *call, bool enter)
{
	struct trace_array *tr = file->tr;
	int num = ((struct syscall_metadata *)call->data)->syscall_nr;
	int *refcount = enter ? &tr->sys_refcount_enter : &tr->sys_refcount_exit;
	struct trace_event_file **slots = enter ? tr->enter_syscall_files : tr->exit_syscall_files;

	if (WARN_ON_ONCE(num < 0 || num >= NR_syscalls))
		return;
	mutex_lock(&syscall_trace_lock);
	(*refcount)--;
	// Emptying the slot is what stops this event when others keep the probe registered.
	__atomic_store_n(&slots[num], nullptr, __ATOMIC_RELEASE);
	if (!*refcount) {
		if (enter)
			unregister_trace_sys_enter(ftrace_syscall_enter, tr);
		else
			unregister_trace_sys_exit(ftrace_syscall_exit, tr);
	}
	mutex_unlock(&syscall_trace_lock);
}

/* Performance events have no tracepoint records in this kernel, so the
 * perf registrations are refused. */
static int syscall_register(struct trace_event_call *event, enum trace_reg type, void *data, bool enter)
{
	struct trace_event_file *file = (struct trace_event_file *)data;

	switch (type) {
	case TRACE_REG_REGISTER:
		return reg_event_syscall(file, event, enter);
	case TRACE_REG_UNREGISTER:
		unreg_event_syscall(file, event, enter);
		return 0;
	case TRACE_REG_PERF_REGISTER:
	case TRACE_REG_PERF_UNREGISTER:
		return -EOPNOTSUPP;
	default:
		return 0;
	}
}

// The class callback carries no direction, so each class has its own wrapper to supply it.
static int syscall_enter_register(struct trace_event_call *event, enum trace_reg type, void *data)
{
	return syscall_register(event, type, data, true);
}

static int syscall_exit_register(struct trace_event_call *event, enum trace_reg type, void *data)
{
	return syscall_register(event, type, data, false);
}

/* Text output. */

static enum print_line_t print_syscall_enter(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct trace_array *tr = iter->tr;
	struct trace_seq *s = &iter->seq;
	struct syscall_trace_enter *trace = (struct syscall_trace_enter *)iter->ent;
	struct syscall_metadata *entry = syscall_nr_to_meta(trace->nr);

	if (!entry)
		goto end;
	// The number and the event type in a record must name the same call; otherwise one warning is
	// raised and only the line end is printed.
	if (entry->enter_event.event.type != trace->ent.type) {
		WARN_ON_ONCE(1);
		goto end;
	}
	trace_seq_printf(s, "%s(", entry->name);
	for (int i = 0; i < entry->nb_args; i++) {
		// Stops formatting once the sequence is full; trace_handle_return below reports the
		// outcome.
		if (trace_seq_has_overflowed(s))
			goto end;
		if (tr && (tr->trace_flags & TRACE_ITER_VERBOSE))
			trace_seq_printf(s, "%s ", entry->types[i]);
		trace_seq_printf(s, "%s: %lx%s", entry->args[i], trace->args[i], i == entry->nb_args - 1 ? "" : ", ");
	}
	trace_seq_putc(s, ')');
end:
	trace_seq_putc(s, '\n');
	return trace_handle_return(s);
}

static enum print_line_t print_syscall_exit(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct trace_seq *s = &iter->seq;
	struct syscall_trace_exit *trace = (struct syscall_trace_exit *)iter->ent;
	struct syscall_metadata *entry = syscall_nr_to_meta(trace->nr);

	if (!entry) {
		trace_seq_putc(s, '\n');
		goto out;
	}
	// Unlike the entry printer, a mismatch here is returned as unhandled, with nothing written.
	if (entry->exit_event.event.type != trace->ent.type) {
		WARN_ON_ONCE(1);
		return TRACE_TYPE_UNHANDLED;
	}
	// The result is shown as unsigned hex, so -2 appears as 0xfffffffffffffffe.
	trace_seq_printf(s, "%s -> 0x%lx\n", entry->name, (unsigned long)trace->ret);
out:
	return trace_handle_return(s);
}

struct trace_event_functions enter_syscall_print_funcs = {.trace = print_syscall_enter};
struct trace_event_functions exit_syscall_print_funcs = {.trace = print_syscall_exit};

// The second row names a function instead of a field, because the arguments come from each call's
// metadata. The empty row ends the table.
static const struct trace_event_fields syscall_enter_fields_array[] = {
	{"int", "__syscall_nr", sizeof(int), alignof(int), 1, 0, FILTER_OTHER, 0, nullptr},
	{TRACE_FUNCTION_TYPE, nullptr, 0, 0, 0, 0, 0, 0, syscall_enter_define_fields},
	{},
};

static const struct trace_event_fields syscall_exit_fields_array[] = {
	{"int", "__syscall_nr", sizeof(int), alignof(int), 1, 0, FILTER_OTHER, 0, nullptr},
	{"long", "ret", sizeof(long), alignof(long), 1, 0, FILTER_OTHER, 0, nullptr},
	{},
};

// No class probe is set: recording starts from the tracepoint probes that reg installs.
struct trace_event_class event_class_syscall_enter = {
	.system = "syscalls",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = syscall_enter_register,
	.fields_array = syscall_enter_fields_array,
	.get_fields = syscall_get_enter_fields,
	.fields = LIST_HEAD_INIT(event_class_syscall_enter.fields),
	.raw_init = init_syscall_trace,
};

struct trace_event_class event_class_syscall_exit = {
	.system = "syscalls",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = syscall_exit_register,
	.fields_array = syscall_exit_fields_array,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_syscall_exit.fields),
	.raw_init = init_syscall_trace,
};

} // extern "C"

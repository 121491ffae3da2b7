/* Trace events: the calls, their fields, their files in each trace
 * array, the write path every event probe goes through, and the start-up
 * of the built-in events.
 *
 * Locking: ftrace_events under trace_event_sem (written to add or
 * remove a call); each array's events and systems lists, every enable
 * and disable, and the pid lists under event_mutex. Order: event_mutex,
 * trace_types_lock, trace_event_sem. Field lists are built once per call
 * (under event_mutex, or single-threaded at start-up) and only read
 * afterwards. */
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscall_metadata.h>
#include <korvu/trace_events.h>
#include <korvu/trace_pid.h>
#include <korvu/tracepoint.h>

extern "C" {

LIST_HEAD(ftrace_events);
DEFINE_MUTEX(event_mutex);
LIST_HEAD(ftrace_common_fields);
LIST_HEAD(ftrace_generic_fields);
bool eventdir_initialized;

static struct kmem_cache *field_cachep;
static struct kmem_cache *file_cachep;

/* The built-in events, in link order. */
extern struct trace_event_call *__start_ftrace_events[] __table_start("_ftrace_events"),
	*__stop_ftrace_events[] __table_end("_ftrace_events");

struct list_head *trace_get_fields(struct trace_event_call *call)
{
	if (!call->class_->get_fields)
		return &call->class_->fields;
	return call->class_->get_fields(call);
}

int filter_assign_type(const char *type)
{
	if (strstr(type, "__data_loc")) {
		if (strstr(type, "char"))
			return FILTER_DYN_STRING;
		if (strstr(type, "cpumask_t"))
			return FILTER_CPUMASK;
	}
	if (strstr(type, "__rel_loc") && strstr(type, "char"))
		return FILTER_RDYN_STRING;
	if (strchr(type, '[') && strstr(type, "char"))
		return FILTER_STATIC_STRING;
	if (strcmp(type, "char *") == 0 || strcmp(type, "const char *") == 0)
		return FILTER_PTR_STRING;
	return FILTER_OTHER;
}

/* Fields. */

int __trace_define_field(struct list_head *head, const char *type, const char *name, int offset, int size,
			 int is_signed, int filter_type, int len, int need_test)
{
	struct ftrace_event_field *field;

	field = (struct ftrace_event_field *)kmem_cache_zalloc(field_cachep, GFP_KERNEL);
	if (!field)
		return -ENOMEM;
	field->name = name;
	field->type = type;
	field->filter_type = filter_type == FILTER_OTHER ? filter_assign_type(type) : filter_type;
	field->offset = offset;
	field->size = size;
	field->is_signed = is_signed ? 1 : 0;
	field->needs_test = need_test ? 1 : 0;
	field->len = len;
	list_add(&field->link, head);
	return 0;
}

int trace_define_field(struct trace_event_call *call, const char *type, const char *name, int offset, int size,
		       int is_signed, int filter_type)
{
	if (WARN_ON_ONCE(!call->class_))
		return 0;
	return __trace_define_field(trace_get_fields(call), type, name, offset, size, is_signed, filter_type, 0, 0);
}

static void free_field(struct ftrace_event_field *field) { kmem_cache_free(field_cachep, field); }

void trace_destroy_fields(struct trace_event_call *call)
{
	struct ftrace_event_field *field, *next;
	struct list_head *head = trace_get_fields(call);

	list_for_each_entry_safe(field, next, head, link) {
		list_del(&field->link);
		free_field(field);
	}
}

static struct ftrace_event_field *find_field(const char *name, struct list_head *head)
{
	struct ftrace_event_field *field;

	list_for_each_entry(field, head, link) {
		if (strcmp(field->name, name) == 0)
			return field;
	}
	return nullptr;
}

struct ftrace_event_field *trace_find_event_field(struct trace_event_call *call, char *name)
{
	struct ftrace_event_field *field = find_field(name, trace_get_fields(call));

	if (!field)
		field = find_field(name, &ftrace_generic_fields);
	if (!field)
		field = find_field(name, &ftrace_common_fields);
	return field;
}

int trace_event_get_offsets(struct trace_event_call *call)
{
	struct list_head *head = trace_get_fields(call);

	if (list_empty(head))
		return 0;
	struct ftrace_event_field *tail = list_first_entry(head, struct ftrace_event_field, link);
	return tail->offset + tail->size;
}

int event_define_fields(struct trace_event_call *call)
{
	struct list_head *head = trace_get_fields(call);
	int offset = (int)sizeof(struct trace_entry);

	if (!list_empty(head) || !call->class_->fields_array)
		return 0;
	for (const struct trace_event_fields *f = call->class_->fields_array; f->type; f++) {
		if (f->type == TRACE_FUNCTION_TYPE)
			return f->define_fields(call);
		offset = ALIGN(offset, f->align);
		int ret = __trace_define_field(head, f->type, f->name, offset, f->size, f->is_signed, f->filter_type,
					       f->len, f->needs_test);
		if (WARN_ON_ONCE(ret)) {
			pr_err("error code is %d\n", ret);
			return ret;
		}
		offset += f->size;
	}
	return 0;
}

/* The fields every record has (its header), and those filters may name
 * without a record behind them. */
static int trace_define_common_fields(void)
{
	static const struct {
		const char *name, *type;
		int offset, size, is_signed;
	} common[] = {
		{"common_type", "unsigned short", 0, 2, 0},
		{"common_flags", "unsigned char", 2, 1, 0},
		{"common_preempt_count", "unsigned char", 3, 1, 0},
		{"common_pid", "int", 4, 4, 1},
	};
	for (const auto &c : common) {
		int ret = __trace_define_field(&ftrace_common_fields, c.type, c.name, c.offset, c.size, c.is_signed,
					       FILTER_OTHER, 0, 0);
		if (ret)
			return ret;
	}
	return 0;
}

static int trace_define_generic_fields(void)
{
	static const struct {
		const char *name, *type;
		int is_signed, filter_type;
	} generic[] = {
		{"CPU", "int", 1, FILTER_CPU},		{"cpu", "int", 1, FILTER_CPU},
		{"common_cpu", "int", 1, FILTER_CPU},	{"COMM", "char *", 0, FILTER_COMM},
		{"comm", "char *", 0, FILTER_COMM},	{"stacktrace", "char *", 0, FILTER_STACKTRACE},
		{"STACKTRACE", "char *", 0, FILTER_STACKTRACE},
	};
	for (const auto &g : generic) {
		int ret = __trace_define_field(&ftrace_generic_fields, g.type, g.name, 0, 0, g.is_signed, g.filter_type,
					       0, 0);
		if (ret)
			return ret;
	}
	return 0;
}

/* Registration on the tracepoint. */

int trace_event_reg(struct trace_event_call *call, enum trace_reg type, void *data)
{
	struct trace_event_file *file = (struct trace_event_file *)data;

	WARN_ON_ONCE(!(call->flags & TRACE_EVENT_FL_TRACEPOINT));
	switch (type) {
	case TRACE_REG_REGISTER:
		return tracepoint_probe_register(call->tp, call->class_->probe, file);
	case TRACE_REG_UNREGISTER:
		tracepoint_probe_unregister(call->tp, call->class_->probe, file);
		return 0;
	case TRACE_REG_PERF_REGISTER:
		if (!call->class_->perf_probe)
			return -ENODEV;
		return tracepoint_probe_register(call->tp, call->class_->perf_probe, call);
	case TRACE_REG_PERF_UNREGISTER:
		tracepoint_probe_unregister(call->tp, call->class_->perf_probe, call);
		return 0;
	case TRACE_REG_PERF_OPEN:
	case TRACE_REG_PERF_CLOSE:
	case TRACE_REG_PERF_ADD:
	case TRACE_REG_PERF_DEL:
		return 0;
	}
	return 0;
}

/* The write path. */

bool trace_event_ignore_this_pid(struct trace_event_file *trace_file)
{
	struct trace_array *tr = trace_file->tr;

	if (!rcu_dereference_raw(tr->filtered_pids) && !rcu_dereference_raw(tr->filtered_no_pids))
		return false;
	return READ_ONCE(tr->array_buffer.data[smp_processor_id()].ignore_pid);
}

void *trace_event_buffer_reserve(struct trace_event_buffer *fbuffer, struct trace_event_file *trace_file,
				 unsigned long len)
{
	struct trace_event_call *call = trace_file->event_call;

	if ((trace_file->flags & EVENT_FILE_FL_PID_FILTER) && trace_event_ignore_this_pid(trace_file))
		return nullptr;
	/* The tracepoint itself holds one level of preemption. */
	fbuffer->trace_ctx = tracing_gen_ctx_irq_test(irqs_disabled() ? TRACE_FLAG_IRQS_OFF : 0) - 1;
	fbuffer->trace_file = trace_file;
	fbuffer->event = trace_event_buffer_lock_reserve(&fbuffer->buffer, trace_file, call->event.type, len,
							 fbuffer->trace_ctx);
	if (!fbuffer->event)
		return nullptr;
	fbuffer->regs = nullptr;
	fbuffer->entry = ring_buffer_event_data(fbuffer->event);
	return fbuffer->entry;
}

/* Enabling. Caller holds event_mutex. */

int __ftrace_event_enable_disable(struct trace_event_file *file, int enable, int soft_disable)
{
	struct trace_event_call *call = file->event_call;
	struct trace_array *tr = file->tr;
	int ret = 0;

	switch (enable) {
	case 0: {
		bool disable;

		if (soft_disable) {
			if (atomic_dec_return(&file->sm_ref) > 0)
				break;
			disable = test_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
			clear_bit(EVENT_FILE_FL_SOFT_MODE_BIT, &file->flags);
			trace_buffered_event_disable();
		} else {
			disable = !test_bit(EVENT_FILE_FL_SOFT_MODE_BIT, &file->flags);
		}
		if (disable && test_bit(EVENT_FILE_FL_ENABLED_BIT, &file->flags)) {
			clear_bit(EVENT_FILE_FL_ENABLED_BIT, &file->flags);
			if (test_and_clear_bit(EVENT_FILE_FL_RECORDED_CMD_BIT, &file->flags))
				tracing_stop_cmdline_record();
			if (test_and_clear_bit(EVENT_FILE_FL_RECORDED_TGID_BIT, &file->flags))
				tracing_stop_tgid_record();
			ret = call->class_->reg(call, TRACE_REG_UNREGISTER, file);
			WARN_ON_ONCE(ret);
		}
		if (test_bit(EVENT_FILE_FL_SOFT_MODE_BIT, &file->flags))
			set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
		else
			clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
		break;
	}
	case 1:
		if (!soft_disable) {
			clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
		} else {
			if (atomic_inc_return(&file->sm_ref) > 1)
				break;
			set_bit(EVENT_FILE_FL_SOFT_MODE_BIT, &file->flags);
			trace_buffered_event_enable();
		}
		if (test_bit(EVENT_FILE_FL_ENABLED_BIT, &file->flags))
			break;
		if (soft_disable)
			set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
		if (tr->trace_flags & TRACE_ITER_RECORD_CMD) {
			tracing_start_cmdline_record();
			set_bit(EVENT_FILE_FL_RECORDED_CMD_BIT, &file->flags);
		}
		if (tr->trace_flags & TRACE_ITER_RECORD_TGID) {
			tracing_start_tgid_record();
			set_bit(EVENT_FILE_FL_RECORDED_TGID_BIT, &file->flags);
		}
		ret = call->class_->reg(call, TRACE_REG_REGISTER, file);
		if (ret) {
			if (test_and_clear_bit(EVENT_FILE_FL_RECORDED_CMD_BIT, &file->flags))
				tracing_stop_cmdline_record();
			if (test_and_clear_bit(EVENT_FILE_FL_RECORDED_TGID_BIT, &file->flags))
				tracing_stop_tgid_record();
			pr_info("event trace: Could not enable event %s\n", trace_event_name(call));
			break;
		}
		set_bit(EVENT_FILE_FL_ENABLED_BIT, &file->flags);
		set_bit(EVENT_FILE_FL_WAS_ENABLED_BIT, &file->flags);
		break;
	default:
		break;
	}
	return ret;
}

int trace_event_enable_disable(struct trace_event_file *file, int enable, int soft_disable)
{
	return __ftrace_event_enable_disable(file, enable, soft_disable);
}

static void event_enable_record(bool enable, int flag_bit, void (*start)(void), void (*stop)(void))
{
	struct trace_array *tr;
	struct trace_event_file *file;

	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry(file, &tr->events, list) {
			if (!test_bit(EVENT_FILE_FL_ENABLED_BIT, &file->flags))
				continue;
			if (enable) {
				if (!test_and_set_bit(flag_bit, &file->flags))
					start();
			} else if (test_and_clear_bit(flag_bit, &file->flags)) {
				stop();
			}
		}
	}
}

void trace_event_enable_cmd_record(bool enable)
{
	event_enable_record(enable, EVENT_FILE_FL_RECORDED_CMD_BIT, tracing_start_cmdline_record,
			    tracing_stop_cmdline_record);
}

void trace_event_enable_tgid_record(bool enable)
{
	event_enable_record(enable, EVENT_FILE_FL_RECORDED_TGID_BIT, tracing_start_tgid_record,
			    tracing_stop_tgid_record);
}

/* File references. */

void event_file_get(struct trace_event_file *file) { atomic_inc(&file->ref); }

void event_file_put(struct trace_event_file *file)
{
	if (WARN_ON_ONCE(atomic_read(&file->ref) <= 0)) {
		if (test_bit(EVENT_FILE_FL_FREED_BIT, &file->flags))
			kmem_cache_free(file_cachep, file);
		return;
	}
	if (atomic_dec_and_test(&file->ref)) {
		/* Only a removed event's file may go: anything else still
		 * has its list reference. */
		if (WARN_ON_ONCE(!test_bit(EVENT_FILE_FL_FREED_BIT, &file->flags)))
			return;
		kmem_cache_free(file_cachep, file);
	}
}

struct trace_event_file *__find_event_file(struct trace_array *tr, const char *system, const char *event)
{
	struct trace_event_file *file;

	list_for_each_entry(file, &tr->events, list) {
		struct trace_event_call *call = file->event_call;
		const char *name = trace_event_name(call);

		if (!name || !call->class_)
			continue;
		if (strcmp(event, name) == 0 && strcmp(system, call->class_->system) == 0)
			return file;
	}
	return nullptr;
}

struct trace_event_file *find_event_file(struct trace_array *tr, const char *system, const char *event)
{
	struct trace_event_file *file = __find_event_file(tr, system, event);

	if (!file || !file->event_call->class_->reg || (file->event_call->flags & TRACE_EVENT_FL_IGNORE_ENABLE))
		return nullptr;
	return file;
}

struct trace_array *top_trace_array(void)
{
	if (list_empty(&ftrace_trace_arrays))
		return nullptr;
	struct trace_array *tr = list_last_entry(&ftrace_trace_arrays, struct trace_array, list);
	WARN_ON_ONCE(!(tr->flags & TRACE_ARRAY_FL_GLOBAL));
	return tr;
}

bool trace_event_try_get_ref(struct trace_event_call *call)
{
	if (call->flags & TRACE_EVENT_FL_DYNAMIC) {
		atomic_inc(&call->refcnt);
		return true;
	}
	return try_module_get(call->module);
}

void trace_event_put_ref(struct trace_event_call *call)
{
	if (call->flags & TRACE_EVENT_FL_DYNAMIC)
		atomic_dec(&call->refcnt);
	else
		module_put(call->module);
}

struct trace_event_file *trace_get_event_file(const char *instance, const char *system, const char *event)
{
	struct trace_array *tr = top_trace_array();
	struct trace_event_file *file;
	int ret = 0;

	if (instance) {
		tr = trace_array_find_get(instance);
		if (!tr)
			return (struct trace_event_file *)ERR_PTR(-ENOENT);
	} else if (!tr || trace_array_get(tr) < 0) {
		return (struct trace_event_file *)ERR_PTR(-ENODEV);
	}
	mutex_lock(&event_mutex);
	file = find_event_file(tr, system, event);
	if (!file)
		ret = -EINVAL;
	else if (!trace_event_try_get_ref(file->event_call))
		ret = -EBUSY;
	mutex_unlock(&event_mutex);
	if (ret) {
		trace_array_put(tr);
		return (struct trace_event_file *)ERR_PTR(ret);
	}
	return file;
}

void trace_put_event_file(struct trace_event_file *file)
{
	mutex_lock(&event_mutex);
	trace_event_put_ref(file->event_call);
	mutex_unlock(&event_mutex);
	trace_array_put(file->tr);
}

/* Adding and removing calls. */

int trace_event_raw_init(struct trace_event_call *call)
{
	int id = register_trace_event(&call->event);

	if (!id)
		return -ENODEV;
	return 0;
}

int event_init(struct trace_event_call *call)
{
	const char *name = trace_event_name(call);
	int ret = 0;

	if (WARN_ON_ONCE(!name))
		return -EINVAL;
	if (call->class_->raw_init) {
		ret = call->class_->raw_init(call);
		if (ret < 0 && ret != -ENOSYS)
			pr_warn("Could not initialize trace events/%s\n", name);
	}
	return ret;
}

int __register_event(struct trace_event_call *call, struct module *mod)
{
	down_write(&trace_event_sem);
	list_add(&call->list, &ftrace_events);
	if (call->flags & TRACE_EVENT_FL_DYNAMIC)
		atomic_set(&call->refcnt, 0);
	else
		call->module = mod;
	up_write(&trace_event_sem);
	return 0;
}

/* Whether system stands in the list as a whole word; only its first
 * occurrence is looked at. */
static bool system_selected(const char *names, const char *system)
{
	const char *p = strstr(names, system);
	size_t len = strlen(system);

	if (!p)
		return false;
	if (p != names && !isspace((unsigned char)p[-1]) && p[-1] != ',')
		return false;
	char after = p[len];
	return after == '\0' || isspace((unsigned char)after) || after == ',';
}

struct trace_event_file *trace_create_new_event(struct trace_event_call *call, struct trace_array *tr)
{
	struct trace_event_file *file;

	if (tr->system_names && !system_selected(tr->system_names, call->class_->system))
		return nullptr;
	file = (struct trace_event_file *)kmem_cache_zalloc(file_cachep, GFP_KERNEL);
	if (!file)
		return (struct trace_event_file *)ERR_PTR(-ENOMEM);
	if (rcu_dereference_protected(tr->filtered_pids, true) || rcu_dereference_protected(tr->filtered_no_pids, true))
		file->flags |= EVENT_FILE_FL_PID_FILTER;
	file->event_call = call;
	file->tr = tr;
	atomic_set(&file->sm_ref, 0);
	atomic_set(&file->tm_ref, 0);
	INIT_LIST_HEAD(&file->triggers);
	atomic_set(&file->ref, 1);
	list_add(&file->list, &tr->events);
	return file;
}

int __trace_add_new_event(struct trace_event_call *call, struct trace_array *tr)
{
	struct trace_event_file *file = trace_create_new_event(call, tr);

	if (!file)
		return 0;
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (eventdir_initialized)
		return event_create_dir(tr->event_dir, file);
	return event_define_fields(call);
}

/* Caller holds event_mutex. */
int trace_add_event_call(struct trace_event_call *call)
{
	struct trace_array *tr;
	int ret;

	mutex_lock(&trace_types_lock);
	ret = event_init(call);
	if (ret >= 0) {
		__register_event(call, nullptr);
		list_for_each_entry(tr, &ftrace_trace_arrays, list)
			__trace_add_new_event(call, tr);
		ret = 0;
	}
	mutex_unlock(&trace_types_lock);
	return ret;
}

/* Caller holds event_mutex, trace_types_lock and trace_event_sem. */
static void event_remove(struct trace_event_call *call)
{
	struct trace_array *tr;
	struct trace_event_file *file, *next;

	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry_safe(file, next, &tr->events, list) {
			if (file->event_call != call)
				continue;
			__ftrace_event_enable_disable(file, 0, 0);
			if (test_bit(EVENT_FILE_FL_WAS_ENABLED_BIT, &file->flags))
				tr->clear_trace = true;
			/* One file per array for a call. */
			break;
		}
	}
	if (call->event.funcs)
		__unregister_trace_event(&call->event);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry_safe(file, next, &tr->events, list) {
			if (file->event_call == call)
				remove_event_file_dir(file);
		}
	}
	list_del(&call->list);
}

static struct trace_event_file *call_file(struct trace_array *tr, struct trace_event_call *call)
{
	struct trace_event_file *file;

	list_for_each_entry(file, &tr->events, list) {
		if (file->event_call == call)
			return file;
	}
	return nullptr;
}

/* Caller holds event_mutex. */
int trace_remove_event_call(struct trace_event_call *call)
{
	struct trace_array *tr;
	int ret = 0;

	mutex_lock(&trace_types_lock);
	down_write(&trace_event_sem);
	if (call->perf_refcount) {
		ret = -EBUSY;
		goto out;
	}
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		struct trace_event_file *file = call_file(tr, call);

		if (!file)
			continue;
		if (test_bit(EVENT_FILE_FL_ENABLED_BIT, &file->flags)) {
			struct trace_array *t;

			list_for_each_entry(t, &ftrace_trace_arrays, list)
				t->clear_trace = false;
			ret = -EBUSY;
			goto out;
		}
		if (test_bit(EVENT_FILE_FL_WAS_ENABLED_BIT, &file->flags))
			tr->clear_trace = true;
	}
	event_remove(call);
	trace_destroy_fields(call);
out:
	up_write(&trace_event_sem);
	mutex_unlock(&trace_types_lock);
	return ret;
}

/* Start-up. */

static char bootup_event_buf[2048] __initdata;

static __init int setup_trace_event(char *str)
{
	size_t used = strlen(bootup_event_buf);

	if (used && used < sizeof(bootup_event_buf) - 1)
		bootup_event_buf[used++] = ',';
	strscpy(bootup_event_buf + used, str, sizeof(bootup_event_buf) - used);
	global_trace.ring_buffer_expanded = true;
	return 1;
}
__setup("trace_event=", setup_trace_event);

int early_enable_events(struct trace_array *tr, char *buf, bool disable_first)
{
	for (int pass = disable_first ? 0 : 1; pass < 2; pass++) {
		char *p = buf;

		while (p && *p) {
			char *comma = strchr(p, ',');

			if (comma)
				*comma = '\0';
			if (*p) {
				int ret = ftrace_set_clr_event(tr, p, pass);

				if (ret && pass)
					pr_warn("Failed to enable trace event: %s\n", p);
			}
			if (!comma)
				break;
			*comma = ',';
			p = comma + 1;
		}
	}
	return 0;
}

void __trace_early_add_events(struct trace_array *tr)
{
	struct trace_event_call *call;

	list_for_each_entry(call, &ftrace_events, list) {
		if (WARN_ON_ONCE(call->module))
			continue;
		struct trace_event_file *file = trace_create_new_event(call, tr);

		if (!file)
			continue;
		if (IS_ERR(file) || event_define_fields(call))
			pr_warn("Could not create early event %s\n", trace_event_name(call));
	}
}

void __init trace_event_init(void)
{
	struct trace_array *tr;

	field_cachep = kmem_cache_create("ftrace_event_field", sizeof(struct ftrace_event_field), 0, SLAB_PANIC,
					 nullptr);
	file_cachep = kmem_cache_create("trace_event_file", sizeof(struct trace_event_file), 0, SLAB_PANIC, nullptr);
	/* The system-call events need their call numbers before they start. */
	init_ftrace_syscalls();
	tr = top_trace_array();
	if (tr) {
		for (struct trace_event_call **iter = __start_ftrace_events; iter < __stop_ftrace_events; iter++) {
			struct trace_event_call *call = *iter;

			if (event_init(call) == 0)
				list_add(&call->list, &ftrace_events);
		}
		if (trace_event_temp_buffer_init())
			pr_warn("tracing: no scratch buffer for conditional triggers\n");
		register_trigger_cmds();
		__trace_early_add_events(tr);
		mutex_lock(&event_mutex);
		early_enable_events(tr, bootup_event_buf, false);
		mutex_unlock(&event_mutex);
	}
	if (trace_define_generic_fields())
		pr_warn("tracing: Failed to allocated generic fields");
	if (trace_define_common_fields())
		pr_warn("tracing: Failed to allocate common fields");
}

/* Turns the command line's events off and on again once more of the
 * system runs. */
static __init int event_trace_enable_again(void)
{
	struct trace_array *tr = top_trace_array();

	if (!tr)
		return -ENODEV;
	mutex_lock(&event_mutex);
	early_enable_events(tr, bootup_event_buf, true);
	mutex_unlock(&event_mutex);
	return 0;
}
core_initcall(event_trace_enable_again);

} // extern "C"

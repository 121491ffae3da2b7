// trace_printk: text and binary records written into the instance that
// receives them (printk_trace), the registry of format strings that
// binary records point at (modules' formats are copied and kept for
// good, so records stay readable after unloading), and "printk_formats".
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/list.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/tracefs.h>

#include "trace_internal.h"

/* Master switch of the trace_printk family. */
int trace_printk_enabled = 1;

// An entry is built by hold_module_trace_bprintk_format and shown by t_show. The address in fmt
// matters as much as the text: module format slots are redirected to it, so binary records from
// those modules carry this same pointer.
struct trace_bprintk_fmt {
	struct list_head list;
	const char *fmt;
};

static LIST_HEAD(trace_bprintk_fmt_list);
static DEFINE_MUTEX(btrace_mutex); /* the list, against the listing */

/* Binary argument words: four slots per CPU, one per context. */
#define TRACE_BPRINT_WORDS 256
// nesting counts the slots in use on this CPU, from 0 to 4, and words[n] belongs to the writer
// that found nesting at n. A writer that interrupts another one therefore never packs into the
// same words.
struct trace_bprint_slots {
	int nesting;
	u32 words[4][TRACE_BPRINT_WORDS];
};
static DEFINE_PER_CPU(struct trace_bprint_slots, trace_bprint_slots);

// Goes from false to true once and never back. It also tells trace_printk_start_stop_comm whether
// there is anything to switch.
static bool buffers_allocated;

extern "C" {

void trace_printk_init_buffers(void)
{
	if (buffers_allocated)
		return;
	// Set before the work below, so later calls return at once and the notice is printed a single
	// time.
	buffers_allocated = true;
	pr_warn("\n");
	pr_warn("**********************************************************\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** trace_printk() being used. Allocating extra memory.  **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** This means that this is a DEBUG kernel and it is     **\n");
	pr_warn("** unsafe for production use.                           **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** If you see this message and you are not debugging    **\n");
	pr_warn("** the kernel, report this immediately to your vendor!  **\n");
	pr_warn("**                                                      **\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**********************************************************\n");
	tracing_update_buffers(&global_trace);
	// Command names are recorded only when the global instance really has a ring buffer to write
	// to.
	if (global_trace.array_buffer.buffer)
		tracing_start_cmdline_record();
}

/* The "trace_printk" option: names are recorded while it is on, once
 * trace_printk has its buffers. */
void trace_printk_start_stop_comm(int enabled)
{
	if (!buffers_allocated)
		return;
	if (enabled)
		tracing_start_cmdline_record();
	else
		tracing_stop_cmdline_record();
}

void trace_printk_control(bool enabled) { trace_printk_enabled = enabled; }

// Compares addresses, not text: a string with equal characters stored elsewhere is not a match.
bool trace_is_tracepoint_string(const char *str)
{
	for (const char *const *p = __start___tracepoint_str; p < __stop___tracepoint_str; p++)
		if (*p == str)
			return true;
	return false;
}

/* A binary record: the format's address and the packed arguments. */
int trace_vbprintk(unsigned long ip, const char *fmt, va_list args)
{
	// Read once, so that the flag test and the write below concern the same instance even if
	// printk_trace is changed meanwhile.
	struct trace_array *tr = printk_trace;
	if (unlikely(tracing_disabled) || !(tr->trace_flags & TRACE_ITER_PRINTK))
		return 0;
	// Taken before preemption is disabled, so the record describes the caller's context and not
	// the extra preempt count added here.
	unsigned int trace_ctx = tracing_gen_ctx();
	int len = 0;
	// Keeps the writer on one CPU for as long as it uses that CPU's slots.
	preempt_disable_notrace();
	struct trace_bprint_slots *slots = this_cpu_ptr(&trace_bprint_slots);
	// A fifth nested writer has no slot left; it writes nothing and returns 0.
	if (slots->nesting >= 4)
		goto out;
	{
		// A task's record uses slot 0; an interrupt arriving before the decrement finds nesting at
		// 1 and takes slot 1.
		u32 *words = slots->words[slots->nesting++];
		// Stops the compiler from moving writes to the words ahead of the increment that claims
		// the slot.
		barrier();
		va_list copy;
		// Packing consumes the argument list, so it works on a copy and leaves the caller's args
		// usable.
		va_copy(copy, args);
		// The result counts u32 words, not bytes, and exceeds TRACE_BPRINT_WORDS when the
		// arguments did not fit; such a record is dropped whole.
		len = vbin_printf(words, TRACE_BPRINT_WORDS, fmt, copy);
		va_end(copy);
		if (len > TRACE_BPRINT_WORDS || len < 0) {
			len = 0;
		} else {
			struct trace_buffer *buffer = tr->array_buffer.buffer;
			// Only the used words are stored: len 3 adds 12 bytes to the entry header.
			unsigned long size = sizeof(struct bprint_entry) + sizeof(u32) * len;
			struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, TRACE_BPRINT, size, trace_ctx);
			if (event) {
				struct bprint_entry *entry = (struct bprint_entry *)ring_buffer_event_data(event);
				entry->ip = ip;
				// Only the pointer is recorded, so the format text must outlive the record.
				entry->fmt = fmt;
				memcpy(entry->buf, words, sizeof(u32) * len);
				trace_buffer_unlock_commit_nostack(buffer, event);
			} else {
				len = 0;
			}
		}
		// The slot may be given back only after the copy out of it is finished.
		barrier();
		slots->nesting--;
	}
out:
	preempt_enable_notrace();
	return len;
}

// A null format, as left in a module's slot when its copy failed, ends here with 0.
int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list ap)
{
	if (!trace_printk_enabled || !fmt)
		return 0;
	return trace_vbprintk(ip, fmt, ap);
}

int __trace_bprintk(unsigned long ip, const char *fmt, ...)
{
	if (!trace_printk_enabled || !fmt)
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int ret = trace_vbprintk(ip, fmt, ap);
	va_end(ap);
	return ret;
}

int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list ap)
{
	if (!trace_printk_enabled)
		return 0;
	return trace_vprintk(ip, fmt, ap);
}

int __trace_printk(unsigned long ip, const char *fmt, ...)
{
	if (!trace_printk_enabled)
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int ret = trace_vprintk(ip, fmt, ap);
	va_end(ap);
	return ret;
}

} // extern "C"

/* Caller holds btrace_mutex. */
static struct trace_bprintk_fmt *lookup_format(const char *fmt)
{
	// Matches by text, so two modules with the same format share one kept copy.
	struct trace_bprintk_fmt *pos;
	list_for_each_entry(pos, &trace_bprintk_fmt_list, list)
		if (strcmp(pos->fmt, fmt) == 0)
			return pos;
	return nullptr;
}

/* A coming module's formats point at the kept copies: one per distinct
 * text, never freed. A copy that cannot be made leaves the format null,
 * and its calls write nothing. */
static void hold_module_trace_bprintk_format(const char **start, const char **end)
{
	// Only a module that really has formats triggers the allocation and the notice, and this runs
	// before btrace_mutex is taken.
	if (start != end)
		trace_printk_init_buffers();
	mutex_lock(&btrace_mutex);
	for (const char **iter = start; iter < end; iter++) {
		if (!*iter)
			continue;
		struct trace_bprintk_fmt *tb_fmt = lookup_format(*iter);
		if (tb_fmt) {
			*iter = tb_fmt->fmt;
			continue;
		}
		tb_fmt = (struct trace_bprintk_fmt *)kmalloc(sizeof(*tb_fmt), GFP_KERNEL);
		char *copy = tb_fmt ? kstrdup(*iter, GFP_KERNEL) : nullptr;
		if (!copy) {
			// Either allocation may have failed; kfree accepts the null left by the first one.
			kfree(tb_fmt);
			*iter = nullptr;
			continue;
		}
		// The text is filled in before the entry is linked, so each listed entry has a valid fmt.
		tb_fmt->fmt = copy;
		list_add_tail(&tb_fmt->list, &trace_bprintk_fmt_list);
		*iter = copy;
	}
	mutex_unlock(&btrace_mutex);
}

// Acts on the COMING state, before the module's init code runs, so its calls already see the
// redirected slots. It returns NOTIFY_OK even if copies failed, so a lack of memory does not stop
// the module from loading.
int module_trace_bprintk_format_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;
	if (val == MODULE_STATE_COMING && mod->num_trace_bprintk_fmt)
		hold_module_trace_bprintk_format(mod->trace_bprintk_fmt_start,
						 mod->trace_bprintk_fmt_start + mod->num_trace_bprintk_fmt);
	return NOTIFY_OK;
}

static struct notifier_block module_trace_bprintk_format_nb = {
	.notifier_call = module_trace_bprintk_format_notify,
};

static __init int init_trace_printk(void) { return register_module_notifier(&module_trace_bprintk_format_nb); }
early_initcall(init_trace_printk);

/* "printk_formats": the kept formats, with their text escaped. The image
 * itself holds no trace_printk format section, so the list starts with
 * the modules'. */
static void *t_start(struct seq_file *m, loff_t *pos)
{
	// The mutex stays held from here until t_stop, across the t_show and t_next calls between
	// them; seq_file calls stop even when start returned null.
	mutex_lock(&btrace_mutex);
	return seq_list_start(&trace_bprintk_fmt_list, *pos);
}

static void *t_next(struct seq_file *m, void *v, loff_t *pos) { return seq_list_next(v, &trace_bprintk_fmt_list, pos); }

static void t_stop(struct seq_file *m, void *p) { mutex_unlock(&btrace_mutex); }

// Prints one format per line as its address and quoted text. The address equals the fmt pointer in
// binary records, which lets a reader match the two; a newline in the text becomes a backslash and
// an n, so the entry stays on one line.
static int t_show(struct seq_file *m, void *v)
{
	const char *str = list_entry((struct list_head *)v, struct trace_bprintk_fmt, list)->fmt;
	seq_printf(m, "0x%lx : \"", (unsigned long)str);
	for (; *str; str++) {
		switch (*str) {
		case '\n':
			seq_puts(m, "\\n");
			break;
		case '\t':
			seq_puts(m, "\\t");
			break;
		case '\\':
			seq_putc(m, '\\');
			break;
		case '"':
			seq_puts(m, "\\\"");
			break;
		default:
			seq_putc(m, *str);
		}
	}
	seq_puts(m, "\"\n");
	return 0;
}

static const struct seq_operations show_format_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

static int ftrace_formats_open(struct inode *inode, struct file *file)
{
	// The lockdown check comes first, so a refused open sets up no sequence state.
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	return seq_open(file, &show_format_seq_ops);
}

static const struct file_operations ftrace_formats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_formats_open,
	.release = seq_release,
};

static __init int init_trace_printk_function_export(void)
{
	// Without tracefs no file is made, and the initcall still succeeds.
	if (tracefs_initialized())
		trace_create_file("printk_formats", 0440, nullptr, nullptr, &ftrace_formats_fops);
	return 0;
}
fs_initcall_sync(init_trace_printk_function_export);

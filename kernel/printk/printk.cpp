// The kernel log: storing messages as records and formatting records for
// consoles and readers.
//
// Every message becomes one record in the log ring (or extends the
// caller's previous record when it is a continuation); the caller then
// flushes the consoles itself when its context allows it, else leaves the
// output to whoever prints next. The log starts in a static buffer and can
// move to a larger one at boot ("log_buf_len").
#define pr_fmt(fmt) "printk: " fmt

#include <arch/processor.h>
#include <korvu/bitops.h>
#include <korvu/cmdline.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/crash_core.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/panic.h>
#include <korvu/percpu-defs.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/wait.h>

#include "internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."
#include <korvu/moduleparam.h>

#define __LOG_BUF_LEN (1U << 17)
#define LOG_BUF_LEN_MAX (1U << 31)
#define __LOG_CPU_MAX_BUF_LEN 4096U
#define LOG_ALIGN 8
#define MAX_LOG_TAKE_PART 4 /* a truncated message takes at most this share */

/* The static log: 131,072 bytes of text and 4,096 descriptors. Its initial
 * state is not all zeroes, so it is built at compile time. */
#define PRB_STATIC_TEXT_BITS 17
#define PRB_STATIC_DESC_BITS (PRB_STATIC_TEXT_BITS - PRB_AVGBITS)
#define PRB_STATIC_DESCS (1U << PRB_STATIC_DESC_BITS)

namespace {

struct static_descs {
	struct prb_desc d[PRB_STATIC_DESCS];
};
struct static_infos {
	struct printk_info i[PRB_STATIC_DESCS];
};

constexpr static_descs make_static_descs()
{
	static_descs s{};

	s.d[PRB_STATIC_DESCS - 1].state_var.counter =
		(long)PRB_DESC_SV(PRB_DESC0_ID(PRB_STATIC_DESC_BITS), desc_reusable);
	s.d[PRB_STATIC_DESCS - 1].text_blk_lpos = {LPOS_DATA_LOST, LPOS_DATA_LOST};
	return s;
}

constexpr static_infos make_static_infos()
{
	static_infos s{};

	s.i[0].seq = -(u64)PRB_STATIC_DESCS;
	s.i[PRB_STATIC_DESCS - 1].seq = 0;
	return s;
}

constinit static_descs _printk_rb_static_descs = make_static_descs();
constinit static_infos _printk_rb_static_infos = make_static_infos();
alignas(LOG_ALIGN) char __log_buf[__LOG_BUF_LEN];

/* Stores at most four messages deep per context: a fifth nested one (a
 * console driver logging while printing, say) is dropped. Each processor
 * counts its own normal and NMI contexts; the early counter serves until
 * per-CPU data is ready, while only the boot processor runs. */
u8 printk_count_early;
u8 printk_count_nmi_early;

unsigned long new_log_buf_len;
char setup_text_buf[PRINTKRB_RECORD_MAX] __initdata;

const char trunc_msg[] = "<truncated>";

} // namespace

extern "C" {

/* Pending work of the processors: wake log readers, flush the consoles. */
int printk_pending;

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	1, /* minimum console log level */
	CONSOLE_LOGLEVEL_DEFAULT,
};

int suppress_printk;
bool printk_time = true;
bool ignore_loglevel;
int console_msg_format = MSG_FORMAT_DEFAULT;

struct printk_ringbuffer printk_rb_static = {
	.desc_ring =
		{
			.count_bits = PRB_STATIC_DESC_BITS,
			.descs = _printk_rb_static_descs.d,
			.infos = _printk_rb_static_infos.i,
			.head_id = ATOMIC_LONG_INIT((long)PRB_DESC0_ID(PRB_STATIC_DESC_BITS)),
			.tail_id = ATOMIC_LONG_INIT((long)PRB_DESC0_ID(PRB_STATIC_DESC_BITS)),
			.last_finalized_seq = ATOMIC_LONG_INIT(0),
		},
	.text_data_ring =
		{
			.size_bits = PRB_STATIC_TEXT_BITS,
			.data = __log_buf,
			.head_lpos = ATOMIC_LONG_INIT((long)PRB_BLK0_LPOS(PRB_STATIC_TEXT_BITS)),
			.tail_lpos = ATOMIC_LONG_INIT((long)PRB_BLK0_LPOS(PRB_STATIC_TEXT_BITS)),
		},
	.fail = ATOMIC_LONG_INIT(0),
};
struct printk_ringbuffer printk_rb_dynamic;
struct printk_ringbuffer *prb = &printk_rb_static;

char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;

/* The destructive syslog reader's position, where a console that replays
 * the log starts. */
u64 syslog_seq;
DEFINE_MUTEX(syslog_lock);

static bool __printk_percpu_data_ready;

bool printk_percpu_data_ready(void) { return __printk_percpu_data_ready; }

} // extern "C"

module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);

extern "C" {

/* ---- storing ---- */

DEFINE_PER_CPU(u8, printk_count);
DEFINE_PER_CPU(u8, printk_count_nmi);

/*
 * Picks the recursion counter of this context and takes one level of it
 * with interrupts off, so that the processor cannot change in between. A
 * count shared by all processors would both refuse messages that only run
 * side by side and, updated by two at once, stay raised for good.
 */
static bool printk_enter_irqsave(u8 **recursion_ptr, unsigned long *flags)
{
	local_irq_save(*flags);
	if (!printk_percpu_data_ready())
		*recursion_ptr = in_nmi() ? &printk_count_nmi_early : &printk_count_early;
	else
		*recursion_ptr = in_nmi() ? this_cpu_ptr(&printk_count_nmi) : this_cpu_ptr(&printk_count);
	if (**recursion_ptr > 3) {
		local_irq_restore(*flags);
		return false;
	}
	(**recursion_ptr)++;
	return true;
}

static void printk_exit_irqrestore(u8 *recursion_ptr, unsigned long flags)
{
	(*recursion_ptr)--;
	local_irq_restore(flags);
}

/*
 * The writer's identity: its thread ID in task context, 0x80000000 plus
 * the processor in soft-interrupt, hard-interrupt and NMI context. Only a
 * later continuation from the same caller may extend an open record, so an
 * interrupt handler's fragment never lands in a task's unfinished line.
 */
static u32 printk_caller_id(void)
{
	return in_task() ? (u32)task_pid_nr(current) : 0x80000000 + raw_smp_processor_id();
}

u16 printk_parse_prefix(const char *text, int *level, enum printk_info_flags *flags)
{
	u16 prefix_len = 0;
	int kern_level;

	while (*text) {
		kern_level = printk_get_level(text);
		if (!kern_level)
			break;
		switch (kern_level) {
		case '0' ... '7':
			if (level && *level == LOGLEVEL_DEFAULT)
				*level = kern_level - '0';
			break;
		case 'c':
			if (flags)
				*flags = (enum printk_info_flags)(*flags | LOG_CONT);
			break;
		}
		prefix_len += 2;
		text += 2;
	}
	return prefix_len;
}

u16 printk_sprint(char *text, u16 size, int facility, enum printk_info_flags *flags, const char *fmt,
		  va_list args)
{
	u16 text_len = (u16)vscnprintf(text, size, fmt, args);

	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		*flags = (enum printk_info_flags)(*flags | LOG_NEWLINE);
	}
	if (facility == 0) {
		u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);

		if (prefix_len) {
			text_len -= prefix_len;
			memmove(text, text + prefix_len, text_len);
		}
	}
	/* The "console" trace event joins here with the tracing core. */
	return text_len;
}

/* A message that fits nowhere is cut to a share of the buffer and marked. */
static void truncate_msg(u16 *text_len, u16 *trunc_msg_len)
{
	u32 max_text_len = log_buf_len / MAX_LOG_TAKE_PART;

	if (*text_len > max_text_len)
		*text_len = (u16)max_text_len;
	*trunc_msg_len = (u16)strlen(trunc_msg);
	if (*text_len >= *trunc_msg_len)
		*text_len -= *trunc_msg_len;
	else
		*trunc_msg_len = 0;
}

int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt,
		  va_list args)
{
	enum printk_info_flags flags = (enum printk_info_flags)0;
	struct prb_reserved_entry e;
	struct printk_record r;
	unsigned long irqflags;
	u16 trunc_msg_len = 0;
	char prefix_buf[8];
	u8 *recursion_ptr;
	u16 reserve_size;
	va_list args2;
	u32 caller_id;
	u16 text_len;
	int ret = 0;
	u64 ts_nsec;

	if (!printk_enter_irqsave(&recursion_ptr, &irqflags))
		return 0;

	ts_nsec = local_clock();
	caller_id = printk_caller_id();

	/* Formatting into a small scratch buffer gives the length and the
	 * prefix. */
	va_copy(args2, args);
	reserve_size = (u16)min(vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2) + 1,
				PRINTKRB_RECORD_MAX);
	va_end(args2);

	if (facility == 0)
		printk_parse_prefix(prefix_buf, &level, &flags);
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	if (dev_info)
		flags = (enum printk_info_flags)(flags | LOG_NEWLINE);

	if (flags & LOG_CONT) {
		prb_rec_init_wr(&r, reserve_size);
		if (prb_reserve_in_last(&e, prb, &r, caller_id, PRINTKRB_RECORD_MAX)) {
			text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility, &flags,
						 fmt, args);
			r.info->text_len += text_len;
			if (flags & LOG_NEWLINE) {
				r.info->flags |= LOG_NEWLINE;
				prb_final_commit(&e);
			} else {
				prb_commit(&e);
			}
			ret = text_len;
			goto out;
		}
	}

	prb_rec_init_wr(&r, reserve_size);
	if (!prb_reserve(&e, prb, &r)) {
		truncate_msg(&reserve_size, &trunc_msg_len);
		prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
		if (!prb_reserve(&e, prb, &r))
			goto out;
	}

	text_len = printk_sprint(&r.text_buf[0], reserve_size, facility, &flags, fmt, args);
	if (trunc_msg_len)
		memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
	r.info->text_len = text_len + trunc_msg_len;
	r.info->facility = (u8)facility;
	r.info->level = level & 7;
	r.info->flags = flags & 0x1f;
	r.info->ts_nsec = ts_nsec;
	r.info->caller_id = caller_id;
	if (dev_info)
		memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));

	/* A record without a newline stays open for a continuation. */
	if (flags & LOG_NEWLINE)
		prb_final_commit(&e);
	else
		prb_commit(&e);
	ret = text_len + trunc_msg_len;
out:
	printk_exit_irqrestore(recursion_ptr, irqflags);
	return ret;
}

/* ---- delays ---- */

/* Milliseconds to wait before storing each message ("printk_delay"). */
int printk_delay_msec;

/* Milliseconds to wait after each message that reaches the consoles during
 * start-up ("boot_delay"), and the delay-loop iterations of one. */
int boot_delay;
static unsigned long long loops_per_msec;

int __init boot_delay_setup(char *str)
{
	unsigned long lpj = preset_lpj ? preset_lpj : 1000000;

	loops_per_msec = (unsigned long long)lpj / 1000 * HZ;
	get_option(&str, &boot_delay);
	if (boot_delay > 10 * 1000)
		boot_delay = 0;

	pr_debug("boot_delay: %u, preset_lpj: %ld, lpj: %lu, HZ: %d, loops_per_msec: %llu\n", boot_delay,
		 preset_lpj, lpj, HZ, loops_per_msec);
	return 0;
}
early_param("boot_delay", boot_delay_setup);

/* A counted busy loop: the watchdogs are touched in it once they exist. */
static void printk_spin_msec(unsigned long long msecs)
{
	for (unsigned long long k = loops_per_msec * msecs; k; k--)
		cpu_relax();
}

static void printk_delay(int level)
{
	if (boot_delay && system_state < SYSTEM_RUNNING && !suppress_message_printing(level))
		printk_spin_msec(boot_delay);
	if (unlikely(printk_delay_msec)) {
		if (!loops_per_msec)
			loops_per_msec = (unsigned long long)(preset_lpj ? preset_lpj : 1000000) / 1000 * HZ;
		printk_spin_msec(printk_delay_msec);
	}
}

int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt,
		 va_list args)
{
	struct console_flush_type ft;
	int printed_len;

	if (unlikely(suppress_printk))
		return 0;
	/* Only the panicking processor's messages count now. */
	if (panic_on_other_cpu() && !panic_triggering_all_cpu_backtrace)
		return 0;

	printk_get_console_flush_type(&ft);
	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		ft.legacy_offload |= ft.legacy_direct;
		ft.legacy_direct = false;
	} else {
		printk_delay(level);
	}

	printed_len = vprintk_store(facility, level, dev_info, fmt, args);

	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (ft.nbcon_offload)
		nbcon_kthreads_wake();

	if (ft.legacy_direct) {
		preempt_disable();
		if (console_trylock_spinning())
			console_unlock();
		preempt_enable();
	}

	if (ft.legacy_offload)
		defer_console_output();
	else
		wake_up_klogd();
	return printed_len;
}

int vprintk_default(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args); }

int vprintk_deferred(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args); }

/* ---- flush decisions ---- */

void printk_get_console_flush_type(struct console_flush_type *ft)
{
	memset(ft, 0, sizeof(*ft));

	switch (nbcon_get_default_prio()) {
	case NBCON_PRIO_NORMAL:
	case NBCON_PRIO_EMERGENCY:
		if (have_nbcon_console && !have_boot_console) {
			if (nbcon_get_default_prio() == NBCON_PRIO_NORMAL && printk_kthreads_running)
				ft->nbcon_offload = true;
			else
				ft->nbcon_atomic = true;
		}
		if (have_legacy_console || have_boot_console) {
			if (!is_printk_legacy_deferred())
				ft->legacy_direct = true;
			else
				ft->legacy_offload = true;
		}
		break;
	case NBCON_PRIO_PANIC:
		if (have_nbcon_console && !have_boot_console)
			ft->nbcon_atomic = true;
		if (have_legacy_console || have_boot_console) {
			if (!is_printk_legacy_deferred())
				ft->legacy_direct = true;
			if (ft->nbcon_atomic && !legacy_allow_panic_sync)
				ft->legacy_direct = false;
		}
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
}

/*
 * Output that must not be printed here is left pending. Until printk's
 * interrupt work: the work that prints it runs where the deferring section
 * ends (the processor-wide printing lock
 * is released, a flush is asked for), and the next direct flush prints it
 * anyway, since a flush always runs to the newest record.
 */
void defer_console_output(void)
{
	__atomic_fetch_or(&printk_pending, PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT, __ATOMIC_RELAXED);
}

void wake_up_klogd_work_func(void *unused)
{
	int pending = __atomic_exchange_n(&printk_pending, 0, __ATOMIC_RELAXED);

	if ((pending & PRINTK_PENDING_OUTPUT) && !panic_on_other_cpu()) {
		struct console_flush_type ft;

		printk_get_console_flush_type(&ft);
		if (ft.nbcon_atomic)
			nbcon_atomic_flush_pending();
		/* Still deferred here: leave it to the next chance. */
		if (ft.legacy_offload)
			__atomic_fetch_or(&printk_pending, PRINTK_PENDING_OUTPUT, __ATOMIC_RELAXED);
		else if (ft.legacy_direct && console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		printk_wake_log_readers();
}

/* Runs the pending work now when this context may print. */
void printk_run_deferred_work(void)
{
	if (__atomic_load_n(&printk_pending, __ATOMIC_RELAXED) && !is_printk_legacy_deferred())
		wake_up_klogd_work_func(nullptr);
}

void printk_trigger_flush(void)
{
	defer_console_output();
	printk_run_deferred_work();
}

/* The syslog and /dev/kmsg readers that wait for a record. */
DECLARE_WAIT_QUEUE_HEAD(log_wait);

/*
 * Wakes the waiting log readers. A wake-up takes scheduler locks, which a
 * printk from inside the scheduler (or under any spinning lock) may hold:
 * there it is left pending and done by the next printk from a context that
 * holds nothing, or when a task next schedules.
 */
void printk_wake_log_readers(void)
{
	if (in_atomic()) {
		__atomic_fetch_or(&printk_pending, PRINTK_PENDING_WAKEUP, __ATOMIC_RELAXED);
		return;
	}
	if (__atomic_load_n(&printk_pending, __ATOMIC_RELAXED) & PRINTK_PENDING_WAKEUP)
		__atomic_fetch_and(&printk_pending, ~PRINTK_PENDING_WAKEUP, __ATOMIC_RELAXED);
	wake_up_interruptible(&log_wait);
}

void wake_up_klogd(void)
{
	if (wq_has_sleeper(&log_wait))
		printk_wake_log_readers();
}

bool pr_flush(int timeout_ms, bool reset_on_progress) { return __pr_flush(nullptr, timeout_ms, reset_on_progress); }

/* ---- formatting ---- */

size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf)
{
	size_t len = 0;

	if (syslog)
		len = sprintf(buf, "<%u>", (info->facility << 3) | info->level);
	if (time) {
		unsigned long rem_nsec = info->ts_nsec % 1000000000ULL;

		len += sprintf(buf + len, "[%5lu.%06lu]", (unsigned long)(info->ts_nsec / 1000000000ULL),
			       rem_nsec / 1000);
	}
	if (len) {
		buf[len++] = ' ';
		buf[len] = '\0';
	}
	return len;
}

/*
 * Lays the record's text out in its own buffer as lines, each with the
 * prefix in front and a newline at its end. What does not fit is cut at a
 * line boundary where possible.
 */
size_t record_print_text(struct printk_record *r, bool syslog, bool time)
{
	size_t text_len = r->info->text_len;
	size_t buf_size = r->text_buf_size;
	char *text = r->text_buf;
	char prefix[PRINTK_PREFIX_MAX];
	bool truncated = false;
	size_t prefix_len, line_len;
	size_t len = 0;

	if (text_len > buf_size)
		text_len = buf_size;

	prefix_len = info_print_prefix(r->info, syslog, time, prefix);

	/* text_len: unprocessed bytes from text; len: bytes prepared. */
	for (;;) {
		char *next = (char *)memchr(text, '\n', text_len);

		if (next) {
			line_len = next - text;
		} else {
			if (truncated)
				break;
			line_len = text_len;
		}

		/* Room for the prefix, the rest, a newline and a terminator? */
		if (len + prefix_len + text_len + 1 + 1 > buf_size) {
			if (len + prefix_len + line_len + 1 + 1 > buf_size)
				break;
			text_len = buf_size - len - prefix_len - 1 - 1;
			truncated = true;
		}

		memmove(text + prefix_len, text, text_len);
		memcpy(text, prefix, prefix_len);
		len += prefix_len + line_len + 1;

		if (text_len == line_len) {
			/* The last line gets back the newline the store took. */
			text[prefix_len + line_len] = '\n';
			break;
		}
		text += prefix_len + line_len + 1;
		/* A text ending in a newline leaves an empty last line, which
		 * still gets its prefix. */
		text_len -= line_len + 1;
	}

	if (buf_size > 0)
		r->text_buf[len] = '\0';
	return len;
}

static void append_char(char **pp, char *e, char c)
{
	if (*pp < e)
		*(*pp)++ = c;
}

size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len, unsigned char endc)
{
	char *p = buf, *e = buf + size;

	for (size_t i = 0; i < text_len; i++) {
		unsigned char c = text[i];

		if (c < ' ' || c >= 127 || c == '\\')
			p += scnprintf(p, e - p, "\\x%02x", c);
		else
			append_char(&p, e, c);
	}
	append_char(&p, e, endc);
	return p - buf;
}

size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val)
{
	size_t val_len = strlen(val);
	size_t len;

	if (!val_len)
		return 0;
	len = msg_add_ext_text(buf, size, "", 0, ' ');
	len += msg_add_ext_text(buf + len, size - len, key, strlen(key), '=');
	len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');
	return len;
}

static size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
				 const struct dev_printk_info *dev_info)
{
	size_t len = msg_add_ext_text(buf, size, text, text_len, '\n');

	len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem);
	len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device);
	return len;
}

static size_t info_print_ext_header(char *buf, size_t size, const struct printk_info *info)
{
	return scnprintf(buf, size, "%u,%llu,%llu,%c%s;", (info->facility << 3) | info->level, info->seq,
			 info->ts_nsec / 1000, info->flags & LOG_CONT ? 'c' : '-', "");
}

bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended, bool may_suppress)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	struct printk_info info;
	struct printk_record r;
	size_t len = 0;

	/* The extended form needs the raw text apart from the output. */
	if (is_extended)
		prb_rec_init_rd(&r, &info, pbufs->scratchbuf, sizeof(pbufs->scratchbuf));
	else
		prb_rec_init_rd(&r, &info, pbufs->outbuf, sizeof(pbufs->outbuf));

	if (!prb_read_valid(prb, seq, &r))
		return false;

	pmsg->seq = r.info->seq;
	pmsg->dropped = r.info->seq - seq;

	if (may_suppress && suppress_message_printing(r.info->level))
		goto out;

	if (is_extended) {
		len = info_print_ext_header(pbufs->outbuf, sizeof(pbufs->outbuf), r.info);
		len += msg_print_ext_body(pbufs->outbuf + len, sizeof(pbufs->outbuf) - len, pbufs->scratchbuf,
					  min_t(size_t, r.info->text_len, sizeof(pbufs->scratchbuf)),
					  &r.info->dev_info);
	} else {
		len = record_print_text(&r, console_msg_format & MSG_FORMAT_SYSLOG, printk_time);
	}
out:
	pmsg->outbuf_len = (unsigned int)len;
	return true;
}

/* ---- the clear position and record sizes ---- */

struct latched_seq clear_seq = {0, {0, 0}};

#define LOG_SYMBOL(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&(name))
#define LOG_SIZE(name) vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(struct name))
#define LOG_OFFSET(name, field) \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field, (unsigned long)offsetof(struct name, field))

/* What a dump tool needs to read the message ring out of a crashed
 * kernel's memory: where the ring is and how its records are laid out. */
void log_buf_vmcoreinfo_setup(void)
{
	LOG_SYMBOL(prb);
	LOG_SYMBOL(printk_rb_static);
	LOG_SYMBOL(clear_seq);
	LOG_SIZE(printk_ringbuffer);
	LOG_OFFSET(printk_ringbuffer, desc_ring);
	LOG_OFFSET(printk_ringbuffer, text_data_ring);
	LOG_OFFSET(printk_ringbuffer, fail);
	LOG_SIZE(prb_desc_ring);
	LOG_OFFSET(prb_desc_ring, count_bits);
	LOG_OFFSET(prb_desc_ring, descs);
	LOG_OFFSET(prb_desc_ring, infos);
	LOG_OFFSET(prb_desc_ring, head_id);
	LOG_OFFSET(prb_desc_ring, tail_id);
	LOG_SIZE(prb_desc);
	LOG_OFFSET(prb_desc, state_var);
	LOG_OFFSET(prb_desc, text_blk_lpos);
	LOG_SIZE(prb_data_blk_lpos);
	LOG_OFFSET(prb_data_blk_lpos, begin);
	LOG_OFFSET(prb_data_blk_lpos, next);
	LOG_SIZE(printk_info);
	LOG_OFFSET(printk_info, seq);
	LOG_OFFSET(printk_info, ts_nsec);
	LOG_OFFSET(printk_info, text_len);
	LOG_OFFSET(printk_info, caller_id);
	LOG_OFFSET(printk_info, dev_info);
	LOG_SIZE(prb_data_ring);
	LOG_OFFSET(prb_data_ring, size_bits);
	LOG_OFFSET(prb_data_ring, data);
	LOG_OFFSET(prb_data_ring, head_lpos);
	LOG_OFFSET(prb_data_ring, tail_lpos);
	LOG_SIZE(latched_seq);
	LOG_OFFSET(latched_seq, val);
}

u64 latched_seq_read_nolock(struct latched_seq *ls)
{
	unsigned int seq;
	u64 val;

	do {
		seq = __atomic_load_n(&ls->latch, __ATOMIC_ACQUIRE);
		val = __atomic_load_n(&ls->val[seq & 1], __ATOMIC_RELAXED);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (seq != __atomic_load_n(&ls->latch, __ATOMIC_RELAXED));
	return val;
}

/* The one writer holds syslog_lock (or runs before anyone reads). */
void latched_seq_write(struct latched_seq *ls, u64 val)
{
	__atomic_fetch_add(&ls->latch, 1, __ATOMIC_RELEASE);
	__atomic_store_n(&ls->val[0], val, __ATOMIC_RELAXED);
	__atomic_fetch_add(&ls->latch, 1, __ATOMIC_RELEASE);
	__atomic_store_n(&ls->val[1], val, __ATOMIC_RELAXED);
}

size_t get_record_print_text_size(const struct printk_info *info, unsigned int line_count, bool syslog,
				  bool time)
{
	char prefix[PRINTK_PREFIX_MAX];
	size_t prefix_len = info_print_prefix(info, syslog, time, prefix);

	/* Every line gets the prefix; the newlines between lines are in the
	 * text, the last one is added. */
	return prefix_len * line_count + info->text_len + 1;
}

u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
	struct printk_info info;
	unsigned int line_count;
	size_t len = 0;
	u64 seq;

	for (seq = start_seq; prb_read_valid_info(prb, seq, &info, &line_count); seq = info.seq + 1) {
		if (info.seq >= max_seq)
			break;
		len += get_record_print_text_size(&info, line_count, syslog, time);
	}

	/* The second walk must not subtract sizes the first never added. */
	if (seq < max_seq)
		max_seq = seq;

	/* Records stored meanwhile are not counted: a best effort that never
	 * loops. */
	for (seq = start_seq; prb_read_valid_info(prb, seq, &info, &line_count); seq = info.seq + 1) {
		if (len <= size || info.seq >= max_seq)
			break;
		len -= get_record_print_text_size(&info, line_count, syslog, time);
	}
	return seq;
}

/* ---- the log buffer ---- */

void log_buf_len_update(u64 size)
{
	if (size > (u64)LOG_BUF_LEN_MAX) {
		size = (u64)LOG_BUF_LEN_MAX;
		pr_err("log_buf over 2G is not supported.\n");
	}
	if (size) {
		u64 pow = 1;

		while (pow < size)
			pow <<= 1;
		size = pow;
	}
	if (size > log_buf_len)
		new_log_buf_len = (unsigned long)size;
}

int __init log_buf_len_setup(char *str)
{
	u64 size;

	if (!str)
		return -EINVAL;
	size = memparse(str, &str);
	log_buf_len_update(size);
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

/* Every processor beyond the first may add a page of log. */
static void __init log_buf_add_cpu(void)
{
	unsigned int cpu_extra;

	if (num_possible_cpus() == 1)
		return;
	cpu_extra = (num_possible_cpus() - 1) * __LOG_CPU_MAX_BUF_LEN;
	/* Not worth it below half the static buffer. */
	if (cpu_extra <= __LOG_BUF_LEN / 2)
		return;
	pr_info("log_buf_len individual max cpu contribution: %d bytes\n", __LOG_CPU_MAX_BUF_LEN);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
	log_buf_len_update(cpu_extra + __LOG_BUF_LEN);
}

/* Copies one record into rb; returns the text space it took, 0 if none. */
static unsigned int __init add_to_rb(struct printk_ringbuffer *rb, struct printk_record *r)
{
	u16 text_len = min_t(u16, r->info->text_len, r->text_buf_size);
	struct prb_reserved_entry e;
	struct printk_record dest_r;

	prb_rec_init_wr(&dest_r, text_len);
	if (!prb_reserve(&e, rb, &dest_r))
		return 0;

	if (text_len)
		memcpy(dest_r.text_buf, r->text_buf, text_len);
	dest_r.info->text_len = text_len;
	dest_r.info->facility = r->info->facility;
	dest_r.info->level = r->info->level;
	dest_r.info->flags = r->info->flags;
	dest_r.info->ts_nsec = r->info->ts_nsec;
	dest_r.info->caller_id = r->info->caller_id;
	memcpy(&dest_r.info->dev_info, &r->info->dev_info, sizeof(dest_r.info->dev_info));
	prb_final_commit(&e);
	return prb_record_text_space(&e);
}

void __init setup_log_buf(int early)
{
	struct printk_info *new_infos;
	unsigned int new_descs_count;
	struct prb_desc *new_descs;
	struct printk_info info;
	struct printk_record r;
	size_t new_descs_size, new_infos_size;
	unsigned long flags;
	char *new_log_buf;
	unsigned int free;
	u64 seq;

	if (!early)
		__printk_percpu_data_ready = true;
	if (log_buf != __log_buf)
		return;
	if (!early && !new_log_buf_len)
		log_buf_add_cpu();
	if (!new_log_buf_len)
		return;

	new_descs_count = new_log_buf_len >> PRB_AVGBITS;
	if (new_descs_count == 0) {
		pr_err("new_log_buf_len: %lu too small\n", new_log_buf_len);
		return;
	}

	new_log_buf = (char *)memblock_alloc(new_log_buf_len, LOG_ALIGN);
	if (unlikely(!new_log_buf)) {
		pr_err("log_buf_len: %lu text bytes not available\n", new_log_buf_len);
		return;
	}
	new_descs_size = new_descs_count * sizeof(struct prb_desc);
	new_descs = (struct prb_desc *)memblock_alloc(new_descs_size, LOG_ALIGN);
	if (unlikely(!new_descs)) {
		pr_err("log_buf_len: %zu desc bytes not available\n", new_descs_size);
		goto err_free_log_buf;
	}
	new_infos_size = new_descs_count * sizeof(struct printk_info);
	new_infos = (struct printk_info *)memblock_alloc(new_infos_size, LOG_ALIGN);
	if (unlikely(!new_infos)) {
		pr_err("log_buf_len: %zu info bytes not available\n", new_infos_size);
		goto err_free_descs;
	}

	prb_rec_init_rd(&r, &info, setup_text_buf, sizeof(setup_text_buf));
	prb_init(&printk_rb_dynamic, new_log_buf, ilog2(new_log_buf_len), new_descs,
		 ilog2(new_descs_count), new_infos);

	local_irq_save(flags);
	log_buf_len = new_log_buf_len;
	log_buf = new_log_buf;
	new_log_buf_len = 0;

	free = __LOG_BUF_LEN;
	for (seq = 0; prb_read_valid(&printk_rb_static, seq, &r); seq = r.info->seq + 1) {
		unsigned int text_size = add_to_rb(&printk_rb_dynamic, &r);

		free = text_size > free ? 0 : free - text_size;
	}
	prb = &printk_rb_dynamic;
	local_irq_restore(flags);

	/* An NMI may have logged into the static buffer meanwhile. */
	for (; prb_read_valid(&printk_rb_static, seq, &r); seq = r.info->seq + 1) {
		unsigned int text_size = add_to_rb(&printk_rb_dynamic, &r);

		free = text_size > free ? 0 : free - text_size;
	}

	if (seq != prb_next_seq(&printk_rb_static))
		pr_err("dropped %llu messages\n", prb_next_seq(&printk_rb_static) - seq);

	pr_info("log_buf_len: %u bytes\n", log_buf_len);
	pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / __LOG_BUF_LEN);
	return;

err_free_descs:
	memblock_free(new_descs, new_descs_size);
err_free_log_buf:
	memblock_free(new_log_buf, new_log_buf_len);
}

char *log_buf_addr_get(void) { return log_buf; }

u32 log_buf_len_get(void) { return log_buf_len; }

/* ---- options ---- */

static int __init ignore_loglevel_setup(char *str)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

static int __init console_msg_format_setup(char *str)
{
	if (str && !strcmp(str, "syslog"))
		console_msg_format = MSG_FORMAT_SYSLOG;
	if (str && !strcmp(str, "default"))
		console_msg_format = MSG_FORMAT_DEFAULT;
	return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

/* ---- early consoles ---- */

void early_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	int n;

	if (!early_console)
		return;

	va_start(ap, fmt);
	n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);

	early_console->write(early_console, buf, n);
}

} // extern "C"

/* Kernel messages. */
#pragma once

#include <korvu/kern_levels.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>

struct dev_printk_info;
struct file_operations;

extern "C" {

/* Console log levels: console, default message, minimum console, default console. */
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

#define CONSOLE_LOGLEVEL_DEFAULT 7
#define MESSAGE_LOGLEVEL_DEFAULT 4


extern bool printk_time;	/* time stamps in front of console lines */
extern int suppress_printk;	/* while set, every message is dropped */
extern bool ignore_loglevel;	/* consoles print every level */
extern int console_msg_format;	/* MSG_FORMAT_SYSLOG: lines carry "<priority>" */
extern char *log_buf;
extern u32 log_buf_len;

#define MSG_FORMAT_DEFAULT 0
#define MSG_FORMAT_SYSLOG 1

__printf(1, 2) __cold int _printk(const char *fmt, ...);
__printf(1, 2) __cold int _printk_deferred(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
__printf(4, 0) int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
				const char *fmt, va_list args);
__printf(1, 2) __cold void early_printk(const char *fmt, ...);

__printf(1, 0) int vprintk_default(const char *fmt, va_list args);
__printf(1, 0) int vprintk_deferred(const char *fmt, va_list args);
__printf(4, 0) int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
				 const char *fmt, va_list args);

/* Moves the log into a larger buffer when one was asked for: early (1)
 * from the architecture's set-up, late (0) from start_kernel. */
void setup_log_buf(int early);
void log_buf_len_update(u64 size);
/* The handler of "log_buf_len=": a size with K, M or G. */
int log_buf_len_setup(char *str);
char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
bool printk_percpu_data_ready(void);

/* The report of the current stack: the header naming the processor, the
 * task and the kernel, then the call trace. */
void dump_stack(void);
void dump_stack_lvl(const char *log_lvl);
void dump_stack_print_info(const char *log_lvl);
/* The hardware name shown in dumps. */
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);

void wake_up_klogd(void);
/* Pending printk work: wake the log readers, flush the consoles. */
extern int printk_pending;
void printk_wake_log_readers(void);
void defer_console_output(void);
void printk_trigger_flush(void);
/* Waits up to timeout_ms until the consoles printed what is logged now. */
bool pr_flush(int timeout_ms, bool reset_on_progress);

void __printk_safe_enter(void);
void __printk_safe_exit(void);
void __printk_deferred_enter(void);
void __printk_deferred_exit(void);
bool is_printk_legacy_deferred(void);

/* The processor-wide lock that keeps a multi-line report of one processor
 * together; re-entrant on its owner. */
int __printk_cpu_sync_try_get(void);
void __printk_cpu_sync_wait(void);
void __printk_cpu_sync_put(void);
bool is_printk_cpu_sync_owner(void);

/* The operations of /dev/kmsg, minor 11 of the memory devices. */
extern const struct file_operations kmsg_fops;
}

#define printk_cpu_sync_get_irqsave(flags)                  \
	for (;;) {                                          \
		local_irq_save(flags);                      \
		if (__printk_cpu_sync_try_get())            \
			break;                              \
		local_irq_restore(flags);                   \
		__printk_cpu_sync_wait();                   \
	}
#define printk_cpu_sync_put_irqrestore(flags) \
	do {                                  \
		__printk_cpu_sync_put();      \
		local_irq_restore(flags);     \
	} while (0)

#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

/* Called by the scheduler where a task is about to sleep and holds
 * nothing: a wake-up left pending is done now. Inline, as it runs on every
 * schedule() and almost never finds work. */
static inline void printk_deferred_wakeups(void)
{
	if (__builtin_expect(__atomic_load_n(&printk_pending, __ATOMIC_RELAXED) & PRINTK_PENDING_WAKEUP, 0))
		printk_wake_log_readers();
}

/* The level character of a message prefix, or 0. */
static inline int printk_get_level(const char *buffer)
{
	if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
		switch (buffer[1]) {
		case '0' ... '7':
		case 'c':
			return buffer[1];
		}
	}
	return 0;
}

static inline const char *printk_skip_level(const char *buffer)
{
	return printk_get_level(buffer) ? buffer + 2 : buffer;
}

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)
#define printk_deferred(fmt, ...) _printk_deferred(fmt, ##__VA_ARGS__)

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
/* A message that is never printed, though its format and arguments are
 * still checked. */
#define no_printk(fmt, ...)                               \
	({                                                \
		if (0)                                    \
			_printk(fmt, ##__VA_ARGS__);      \
		0;                                        \
	})
/* A debug message prints always where its file defines DEBUG; elsewhere it
 * is a dynamic debug call site (<korvu/dynamic_debug.h>), off until a
 * query switches it on. */
#ifdef DEBUG
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...) dynamic_pr_debug(fmt, ##__VA_ARGS__)
#endif
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)

#define printk_once(fmt, ...)                          \
	({                                             \
		static bool __print_once;              \
		bool __ret = !__print_once;            \
		if (!__print_once) {                   \
			__print_once = true;           \
			printk(fmt, ##__VA_ARGS__);    \
		}                                      \
		__ret;                                 \
	})
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
/* The limit every rate-limited message of the kernel shares, set through
 * /proc/sys/kernel/printk_ratelimit and printk_ratelimit_burst. */
struct ratelimit_state;
extern "C" struct ratelimit_state printk_ratelimit_state;
#define printk_ratelimited(fmt, ...)                                                                   \
	({                                                                                             \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
		if (__ratelimit(&_rs))                                                                 \
			printk(fmt, ##__VA_ARGS__);                                                    \
	})
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
/* Like pr_debug, nothing at all (not even the count of what was held
 * back) when debug messages are off. */
#ifdef DEBUG
#define pr_debug_ratelimited(fmt, ...) printk_ratelimited(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#define pr_debug_ratelimited(fmt, ...) no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#endif
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_once(fmt, ...) printk_once(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)

#include <korvu/dynamic_debug.h>

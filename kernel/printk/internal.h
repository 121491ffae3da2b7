/* What the parts of the printk core share: the record store, the record
 * formatting and the console owner side. */
#pragma once

#include <korvu/console.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>

#include "printk_ringbuffer.h"

#define PRINTKRB_RECORD_MAX 1024 /* largest record text, terminator included */
#define CONSOLE_LOG_MAX 2048	 /* formatted text of one record for a console */
#define PRINTK_PREFIX_MAX 48	 /* "<priority>[seconds.micros] " */

struct printk_buffers {
	char outbuf[CONSOLE_LOG_MAX];
	char scratchbuf[PRINTKRB_RECORD_MAX];
};

/* One record fetched and formatted for a console. */
struct printk_message {
	struct printk_buffers *pbufs;
	unsigned int outbuf_len; /* 0: a record to skip */
	u64 seq;
	unsigned long dropped;
};

/* How a new record reaches the consoles. */
struct console_flush_type {
	bool nbcon_atomic;
	bool nbcon_offload;
	bool legacy_direct;
	bool legacy_offload;
};

/* The ownership word of a non-blocking console, read and changed only as a
 * whole by compare-and-swap. */
struct nbcon_state {
	union {
		unsigned int atom;
		struct {
			unsigned int prio : 2;		  /* the owner's priority; 0: none */
			unsigned int req_prio : 2;	  /* a waiter asking for a hand-over */
			unsigned int unsafe : 1;	  /* the owner is touching the hardware */
			unsigned int unsafe_takeover : 1; /* forced away while unsafe, for good */
			unsigned int cpu : 24;		  /* the owner's processor */
			unsigned int unused : 2;
		};
	};
};
static_assert(sizeof(struct nbcon_state) == 4);

/* A sequence number readers may take without a lock while one writer
 * changes it: two copies, the one to read chosen by a counter. */
struct latched_seq {
	unsigned int latch;
	u64 val[2];
};

extern "C" {
extern struct printk_ringbuffer *prb;
/* The first record after the last syslog clear. */
extern struct latched_seq clear_seq;
u64 latched_seq_read_nolock(struct latched_seq *ls);
void latched_seq_write(struct latched_seq *ls, u64 val);
/* The bytes a record takes as text with its line prefixes. */
size_t get_record_print_text_size(const struct printk_info *info, unsigned int line_count, bool syslog,
				  bool time);
/* The first record from which every record below max_seq fits into size. */
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time);
extern struct printk_ringbuffer printk_rb_static;
extern struct printk_ringbuffer printk_rb_dynamic;
extern u64 syslog_seq;
extern struct mutex syslog_lock;
extern bool legacy_allow_panic_sync;
extern bool printk_kthreads_running;
extern bool panic_triggering_all_cpu_backtrace;

u16 printk_parse_prefix(const char *text, int *level, enum printk_info_flags *flags);
u16 printk_sprint(char *text, u16 size, int facility, enum printk_info_flags *flags, const char *fmt,
		  va_list args);
void printk_get_console_flush_type(struct console_flush_type *ft);
bool is_printk_legacy_deferred(void);

size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf);
size_t record_print_text(struct printk_record *r, bool syslog, bool time);
size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len, unsigned char endc);
size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val);
bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended, bool may_suppress);
void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped);
void console_prepend_replay(struct printk_message *pmsg);

int console_trylock_spinning(void);
bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress);

enum nbcon_prio nbcon_get_default_prio(void);
unsigned int *nbcon_get_cpu_emergency_nesting(void);
void nbcon_cpu_emergency_enter(void);
void nbcon_cpu_emergency_exit(void);
void printk_legacy_allow_panic_sync(void);

/* Buffers of the legacy loop, which boot consoles share. */
extern struct printk_buffers printk_shared_pbufs;
bool console_is_usable(struct console *con, short flags, bool use_atomic);
void console_lock_spinning_enable(void);
bool console_lock_spinning_disable_and_check(int cookie);

bool nbcon_alloc(struct console *con);
void nbcon_free(struct console *con);
u64 nbcon_seq_read(struct console *con);
void nbcon_seq_force(struct console *con, u64 seq);
bool nbcon_context_try_acquire(struct nbcon_context *ctxt, bool is_reacquire);
void nbcon_context_release(struct nbcon_context *ctxt);
bool nbcon_emit_next_record(struct nbcon_write_context *wctxt, bool use_atomic);
bool nbcon_legacy_emit_next_record(struct console *con, bool *handover, int cookie, bool use_atomic);
void nbcon_atomic_flush_pending(void);
void nbcon_atomic_flush_unsafe(void);
int __nbcon_atomic_flush_pending_con(struct console *con, u64 stop_seq, bool allow_unsafe_takeover);
bool __nbcon_context_update_unsafe(struct nbcon_context *ctxt, bool unsafe);
void nbcon_kthreads_wake(void);

void wake_up_klogd_work_func(void *unused);
extern struct wait_queue_head log_wait;
/* The deferred console work, run where a deferring section ends. */
void printk_run_deferred_work(void);

/* The handler of "boot_delay=": milliseconds after each message while
 * booting; above 10,000 none. */
int boot_delay_setup(char *str);
extern int boot_delay;
}

/* Whether a message of this level stays off the consoles. */
static inline bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

struct ctl_table;
struct ratelimit_state;

extern "C" {
extern int printk_delay_msec;
/* Registers the log's settings under "kernel". */
void printk_sysctl_init(void);
int proc_dointvec_minmax_sysadmin(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos);
int devkmsg_sysctl_set_loglvl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
}

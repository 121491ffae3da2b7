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

enum nbcon_prio {
	NBCON_PRIO_NONE = 0,
	NBCON_PRIO_NORMAL,
	NBCON_PRIO_EMERGENCY,
	NBCON_PRIO_PANIC,
	NBCON_PRIO_MAX,
};

extern "C" {
extern struct printk_ringbuffer *prb;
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
}

/* Whether a message of this level stays off the consoles. */
static inline bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

/* Consoles: the drivers that receive kernel messages. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/types.h>

struct tty_driver;
struct task_struct;
struct printk_buffers;
struct console;

/* Priorities of the contexts that compete for a non-blocking console. */
enum nbcon_prio {
	NBCON_PRIO_NONE = 0,
	NBCON_PRIO_NORMAL,    /* printer threads, the legacy loop */
	NBCON_PRIO_EMERGENCY, /* warnings and oopses */
	NBCON_PRIO_PANIC,     /* the panicking processor */
	NBCON_PRIO_MAX,
};

/* A context that prints on (or otherwise owns) a non-blocking console. */
struct nbcon_context {
	struct console *console;
	unsigned int spinwait_max_us; /* how long to wait for a hand-over; 0: not at all */
	enum nbcon_prio prio;
	unsigned int allow_unsafe_takeover : 1; /* a forced take-over is permitted (panic only) */
	unsigned int backlog : 1;		/* the printing step found more records */
	struct printk_buffers *pbufs;
	u64 seq; /* the next record this context prints */
};

/* What a driver's write callback receives: the text, or no text once the
 * console was taken away. */
struct nbcon_write_context {
	struct nbcon_context ctxt;
	char *outbuf;
	unsigned int len;
	bool unsafe_takeover; /* the hardware may have been left mid-operation */
};

enum cons_flags {
	CON_PRINTBUFFER = 1, /* replay the log from its start */
	CON_CONSDEV = 2,     /* the preferred console, always the list head */
	CON_ENABLED = 4,
	CON_BOOT = 8,	     /* an early console, replaced by the first real one */
	CON_ANYTIME = 16,    /* may print on a processor that is not online */
	CON_BRL = 32,	     /* a Braille console: never given kernel messages */
	CON_EXTENDED = 64,   /* wants the extended record format */
	CON_SUSPENDED = 128,
	CON_NBCON = 256,     /* a non-blocking console */
};

struct console {
	char name[16];
	void (*write)(struct console *co, const char *s, unsigned int count);
	int (*read)(struct console *co, char *s, unsigned int count);
	struct tty_driver *(*device)(struct console *co, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *co, char *options);
	int (*exit)(struct console *co);
	/* 0 when the console accepts a command-line entry (name, index,
	 * options) without the default name matching. */
	int (*match)(struct console *co, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	unsigned int ispeed;
	unsigned int ospeed;
	u64 seq;	       /* the next record this console prints */
	unsigned long dropped; /* records lost before this console printed them */
	void *data;
	struct hlist_node node;

	/* Non-blocking consoles (CON_NBCON): printing in any context
	 * (write_atomic, optional) and from the printer thread (write_thread),
	 * and the driver's own lock around its hardware. */
	void (*write_atomic)(struct console *con, struct nbcon_write_context *wctxt);
	void (*write_thread)(struct console *con, struct nbcon_write_context *wctxt);
	void (*device_lock)(struct console *con, unsigned long *flags);
	void (*device_unlock)(struct console *con, unsigned long flags);
	atomic_t nbcon_state;		       /* the ownership word */
	atomic_long_t nbcon_seq;	       /* the next record to print */
	struct nbcon_context nbcon_device_ctxt; /* the driver's own hardware access */
	atomic_long_t nbcon_prev_seq;	       /* the record the last owner was printing */
	struct printk_buffers *pbufs;
	struct task_struct *kthread; /* the printer thread, when threads run */
};

/* The command-line console table: what "console=" and platform code ask for. */
#define MAX_CMDLINECONSOLES 8

struct console_cmdline {
	char name[16];
	int index;
	char devname[32];
	bool user_specified;
	char *options;
};

enum con_flush_mode {
	CONSOLE_FLUSH_PENDING = 0,
	CONSOLE_REPLAY_ALL = 1,
};

extern "C" {
extern struct hlist_head console_list;
extern struct console *early_console;
extern bool keep_bootcon;
extern int preferred_console;
extern int console_set_on_cmdline;
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern bool console_suspend_enabled;
extern bool have_legacy_console;
extern bool have_boot_console;
extern bool have_nbcon_console;

void register_console(struct console *newcon);
int unregister_console(struct console *console);
int unregister_console_locked(struct console *console);
int add_preferred_console(const char *name, short idx, char *options);
/* The handler of "console=". */
int console_setup(char *str);
int match_devname_and_update_preferred_console(const char *devname, const char *name, short idx);

void console_lock(void);
int console_trylock(void);
/* CPU hot-plug callback ("printk:dead", "printk:online"): lets consoles catch up. */
int console_cpu_notify(unsigned int cpu);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_list_lock(void);
void console_list_unlock(void);
int console_srcu_read_lock(void);
void console_srcu_read_unlock(int cookie);

void console_stop(struct console *console);
void console_start(struct console *console);
void console_unblank(void);
void console_flush_on_panic(enum con_flush_mode mode);
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover);
void console_verbose(void);
struct tty_driver *console_device(int *index);
void suspend_console(void);
void resume_console(void);

/* Runs the console initcalls: from here messages reach the real consoles. */
void console_init(void);

/* Non-blocking consoles: what drivers call while they own the console. */
bool nbcon_can_proceed(struct nbcon_write_context *wctxt);
bool nbcon_enter_unsafe(struct nbcon_write_context *wctxt);
bool nbcon_exit_unsafe(struct nbcon_write_context *wctxt);
void nbcon_reacquire_nobuf(struct nbcon_write_context *wctxt);
bool nbcon_device_try_acquire(struct console *con);
void nbcon_device_release(struct console *con);
}

#define for_each_console(con) hlist_for_each_entry(con, &console_list, node)
/* Walks the consoles inside console_srcu_read_lock. */
#define for_each_console_srcu(con) hlist_for_each_entry(con, &console_list, node)

/* Flags of a console read once, for a walk under console_srcu. */
static inline short console_srcu_read_flags(const struct console *con)
{
	return __atomic_load_n(&con->flags, __ATOMIC_RELAXED);
}

/* Flags written under console_list_lock, visible to lockless readers. */
static inline void console_srcu_write_flags(struct console *con, short flags)
{
	__atomic_store_n(&con->flags, flags, __ATOMIC_RELAXED);
}

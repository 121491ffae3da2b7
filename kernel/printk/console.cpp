// Consoles: the console lock and the flushing of stored records to every
// usable console, console registration and selection on the command line.
//
// All legacy console output happens under the console lock, one record per
// console per round, so that consoles progress together. Whoever takes the
// lock prints everything pending before releasing it; a processor that
// wants to print while another one is inside a console's write may spin
// and take the lock over, so that a flood of messages is shared out.
#define pr_fmt(fmt) "printk: " fmt

#include <arch/processor.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/n_tty.h>
#include <korvu/panic.h>
#include <korvu/rculist.h>
#include <korvu/semaphore.h>
#include <korvu/smp.h>
#include <korvu/srcu.h>
#include <korvu/string.h>

#include "internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."
#include <korvu/moduleparam.h>

extern "C" {

struct hlist_head console_list = HLIST_HEAD_INIT;
struct console *early_console;
bool keep_bootcon;
bool console_suspend_enabled = true;
bool have_legacy_console;
bool have_boot_console;
bool have_nbcon_console;
/* Printer threads come with non-blocking consoles. */
bool printk_kthreads_running;
bool legacy_allow_panic_sync;

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int preferred_console = -1;
int console_set_on_cmdline;

/* The console lock: a semaphore, so that a holder may sleep. */
static DEFINE_SEMAPHORE(console_sem, 1);
static int console_locked;
static int console_may_schedule;

/* Serialises changes of the console list; walkers use console_srcu. */
static DEFINE_MUTEX(console_mutex);
DEFINE_STATIC_SRCU(console_srcu);

/* Spinning hand-over of the console lock. */
static DEFINE_RAW_SPINLOCK(console_owner_lock);
static const void *console_owner;
static bool console_waiter;

/* Only the console-lock holder prints legacy consoles; boot consoles that
 * are non-blocking share these too. */
struct printk_buffers printk_shared_pbufs;

} // extern "C"

module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

/*
 * Who is printing. Until console-lock hand-over between tasks: every
 * holder is the same owner, so a waiter never spins for a hand-over and
 * leaves its records to the holder.
 */
static const char boot_thread_token = 0;
static const void *printk_current(void) { return &boot_thread_token; }

extern "C" {

/* ---- the console list ---- */

void console_list_lock(void) { mutex_lock(&console_mutex); }

void console_list_unlock(void) { mutex_unlock(&console_mutex); }

int console_srcu_read_lock(void) { return srcu_read_lock(&console_srcu); }

void console_srcu_read_unlock(int cookie)
{
	/* A stray cookie means a corrupted caller: stop here. */
	if (cookie != 0 && cookie != 1)
		BUG();
	srcu_read_unlock(&console_srcu, cookie);
}

static struct console *console_first(void)
{
	return hlist_entry_safe(console_list.first, struct console, node);
}

static bool console_is_registered_locked(const struct console *con)
{
	const struct console *c;

	for_each_console(c) {
		if (c == con)
			return true;
	}
	return false;
}

bool console_is_usable(struct console *con, short flags, bool use_atomic)
{
	if (!(flags & CON_ENABLED) || (flags & CON_SUSPENDED))
		return false;
	if (flags & CON_NBCON) {
		/* The atomic callback is optional; the thread callback also
		 * serves the legacy loop while the threads do not run. */
		if (use_atomic && !con->write_atomic)
			return false;
		if (!use_atomic && !con->write_thread)
			return false;
	} else if (!con->write) {
		return false;
	}
	/* Drivers may rely on per-processor state of an online processor. */
	if (!cpu_online(raw_smp_processor_id()) && !(flags & CON_ANYTIME))
		return false;
	return true;
}

/* ---- the console lock ---- */

static void __up_console_sem(void)
{
	unsigned long flags;

	local_irq_save(flags);
	__printk_safe_enter();
	up(&console_sem);
	__printk_safe_exit();
	local_irq_restore(flags);
}

static int __down_trylock_console_sem(void)
{
	unsigned long flags;
	int lock_failed;

	local_irq_save(flags);
	__printk_safe_enter();
	lock_failed = down_trylock(&console_sem);
	__printk_safe_exit();
	local_irq_restore(flags);
	return lock_failed;
}

void console_lock(void)
{
	/* The panicking processor keeps the consoles; the others wait. */
	while (panic_on_other_cpu())
		cpu_relax();

	down(&console_sem);
	console_locked = 1;
	console_may_schedule = 1;
}

int console_trylock(void)
{
	if (panic_on_other_cpu())
		return 0;
	if (__down_trylock_console_sem())
		return 0;
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

int is_console_locked(void) { return console_locked; }

/* Rescheduling between records, for a holder that took the lock where it
 * may sleep. */
void console_conditional_schedule(void)
{
	if (console_may_schedule)
		cond_resched();
}

static void __console_unlock(void)
{
	console_locked = 0;
	__up_console_sem();
}

void console_lock_spinning_enable(void)
{
	/* The panicking processor keeps the lock. */
	if (panic_in_progress())
		return;
	raw_spin_lock(&console_owner_lock);
	console_owner = printk_current();
	raw_spin_unlock(&console_owner_lock);
}

/* True when a waiter took the lock over: the caller no longer holds it and
 * its SRCU read section was ended on its behalf. */
bool console_lock_spinning_disable_and_check(int cookie)
{
	bool waiter;

	if (panic_in_progress())
		return false;

	raw_spin_lock(&console_owner_lock);
	waiter = READ_ONCE(console_waiter);
	console_owner = nullptr;
	raw_spin_unlock(&console_owner_lock);

	if (!waiter)
		return false;
	WRITE_ONCE(console_waiter, false);
	console_srcu_read_unlock(cookie);
	return true;
}

int console_trylock_spinning(void)
{
	const void *owner;
	unsigned long flags;
	bool spin = false;

	if (console_trylock())
		return 1;
	if (panic_in_progress())
		return 0;

	local_irq_save(flags);
	__printk_safe_enter();
	raw_spin_lock(&console_owner_lock);
	owner = READ_ONCE(console_owner);
	if (!READ_ONCE(console_waiter) && owner && owner != printk_current()) {
		WRITE_ONCE(console_waiter, true);
		spin = true;
	}
	raw_spin_unlock(&console_owner_lock);

	if (spin) {
		/* The owner clears the mark when it hands the lock over. */
		while (READ_ONCE(console_waiter))
			cpu_relax();
	}
	__printk_safe_exit();
	local_irq_restore(flags);
	return spin;
}

/* ---- printing ---- */

/*
 * Puts a notice in front of the formatted record, cutting the record when
 * both would not fit.
 */
static void console_prepend_message(struct printk_message *pmsg, const char *fmt, ...)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	const size_t outbuf_sz = sizeof(pbufs->outbuf);
	char *scratchbuf = pbufs->scratchbuf;
	char *outbuf = pbufs->outbuf;
	va_list args;
	size_t len;

	va_start(args, fmt);
	len = vscnprintf(scratchbuf, sizeof(pbufs->scratchbuf), fmt, args);
	va_end(args);

	/* The notice must leave room for a prefix in front of it. */
	if (WARN_ON_ONCE(len + PRINTK_PREFIX_MAX >= outbuf_sz))
		return;

	if (pmsg->outbuf_len + len >= outbuf_sz) {
		pmsg->outbuf_len = outbuf_sz - (len + 1);
		outbuf[pmsg->outbuf_len] = '\0';
	}
	memmove(outbuf + len, outbuf, pmsg->outbuf_len + 1);
	memcpy(outbuf, scratchbuf, len);
	pmsg->outbuf_len += len;
}

void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped)
{
	console_prepend_message(pmsg, "** %lu printk messages dropped **\n", dropped);
}

void console_prepend_replay(struct printk_message *pmsg)
{
	console_prepend_message(pmsg, "** replaying previous printk message **\n");
}

/* Prints the next record on a legacy console; false when there was none.
 * The caller holds the console lock. */
static bool console_emit_next_record(struct console *con, bool *handover, int cookie)
{
	bool is_extended = console_srcu_read_flags(con) & CON_EXTENDED;
	struct printk_message pmsg = {.pbufs = &printk_shared_pbufs};
	unsigned long flags;

	*handover = false;

	if (!printk_get_next_message(&pmsg, con->seq, is_extended, true))
		return false;

	con->dropped += pmsg.dropped;

	/* Below the console level: passed over, not printed. */
	if (pmsg.outbuf_len == 0) {
		con->seq = pmsg.seq + 1;
		return true;
	}

	/* Extended consoles see the gap in the sequence numbers instead. */
	if (con->dropped && !is_extended) {
		console_prepend_dropped(&pmsg, con->dropped);
		con->dropped = 0;
	}

	/* Interrupts stay off until a waiting processor has the lock, so
	 * that the hand-over cannot be interrupted. */
	local_irq_save(flags);
	__printk_safe_enter();
	console_lock_spinning_enable();
	con->write(con, pmsg.pbufs->outbuf, pmsg.outbuf_len);
	con->seq = pmsg.seq + 1;
	*handover = console_lock_spinning_disable_and_check(cookie);
	__printk_safe_exit();
	local_irq_restore(flags);
	return true;
}

bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
{
	struct console_flush_type ft;
	bool any_usable = false;
	struct console *con;
	bool any_progress;
	int cookie;

	*next_seq = 0;
	*handover = false;

	do {
		any_progress = false;
		printk_get_console_flush_type(&ft);

		cookie = console_srcu_read_lock();
		for_each_console_srcu(con) {
			short flags = console_srcu_read_flags(con);
			u64 printk_seq;
			bool progress;

			/* Non-blocking consoles print elsewhere when they can. */
			if ((flags & CON_NBCON) && (ft.nbcon_atomic || ft.nbcon_offload))
				continue;
			if (!console_is_usable(con, flags, !do_cond_resched))
				continue;
			any_usable = true;

			if (flags & CON_NBCON) {
				progress = nbcon_legacy_emit_next_record(con, handover, cookie, !do_cond_resched);
				printk_seq = nbcon_seq_read(con);
			} else {
				progress = console_emit_next_record(con, handover, cookie);
				printk_seq = con->seq;
			}
			/* The read section ended with the hand-over. */
			if (*handover)
				return false;

			if (printk_seq > *next_seq)
				*next_seq = printk_seq;
			if (!progress)
				continue;
			any_progress = true;

			/* Leave the consoles to the panicking processor. */
			if (panic_on_other_cpu()) {
				console_srcu_read_unlock(cookie);
				return false;
			}
			if (do_cond_resched)
				cond_resched();
		}
		console_srcu_read_unlock(cookie);
	} while (any_progress);

	return any_usable;
}

void console_unlock(void)
{
	struct console_flush_type ft;
	bool do_cond_resched;
	bool handover;
	bool flushed;
	u64 next_seq;

	printk_get_console_flush_type(&ft);
	if (!ft.legacy_direct) {
		__console_unlock();
		return;
	}

	do_cond_resched = console_may_schedule;
	do {
		console_may_schedule = 0;
		flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
		if (!handover)
			__console_unlock();
		/* No usable console, a hand-over or a panic elsewhere. */
		if (!flushed)
			break;
		/* Records that arrived meanwhile are printed by whoever holds
		 * the lock next, unless it is free now. */
	} while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

/*
 * Waits until the console (or every usable one) printed what is logged
 * now. Nothing can sleep before the scheduler exists, so it checks once:
 * every flush here runs synchronously to the newest record, which leaves
 * only consoles that cannot print behind.
 */
bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress)
{
	struct console_flush_type ft;
	struct console *c;
	u64 diff = 0;
	u64 seq;
	int cookie;

	if (system_state < SYSTEM_SCHEDULING)
		return false;

	seq = prb_next_reserve_seq(prb);

	printk_get_console_flush_type(&ft);
	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (ft.legacy_direct) {
		console_lock();
		console_unlock();
	}

	/* The console lock keeps every seq stable. */
	console_lock();
	cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		short flags = console_srcu_read_flags(c);
		u64 printk_seq;

		if (con && con != c)
			continue;
		if (!console_is_usable(c, flags, true) && !console_is_usable(c, flags, false))
			continue;
		printk_seq = (flags & CON_NBCON) ? nbcon_seq_read(c) : c->seq;
		if (printk_seq < seq)
			diff += seq - printk_seq;
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
	return diff == 0;
}

void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = 15;
}

void console_unblank(void)
{
	bool found_unblank = false;
	struct console *c;
	int cookie;

	cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		short flags = console_srcu_read_flags(c);

		if ((flags & CON_SUSPENDED) || !(flags & CON_ENABLED))
			continue;
		if (c->unblank) {
			found_unblank = true;
			break;
		}
	}
	console_srcu_read_unlock(cookie);
	/* Taking the lock during an oops could hurt: only when needed. */
	if (!found_unblank)
		return;

	if (oops_in_progress) {
		if (__down_trylock_console_sem() != 0)
			return;
	} else {
		console_lock();
	}

	console_locked = 1;
	console_may_schedule = 0;

	cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		short flags = console_srcu_read_flags(c);

		if ((flags & CON_SUSPENDED) || !(flags & CON_ENABLED))
			continue;
		if (c->unblank)
			c->unblank();
	}
	console_srcu_read_unlock(cookie);

	console_unlock();
	if (!oops_in_progress)
		pr_flush(1000, true);
}

static void console_rewind_all(void)
{
	u64 seq = prb_first_valid_seq(prb);
	struct console *c;
	int cookie;

	cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		if (console_srcu_read_flags(c) & CON_NBCON)
			nbcon_seq_force(c, seq);
		else
			c->seq = seq;
	}
	console_srcu_read_unlock(cookie);
}

void console_flush_on_panic(enum con_flush_mode mode)
{
	struct console_flush_type ft;
	bool handover;
	u64 next_seq;

	/* The lock is not taken: the panicking processor prints regardless. */
	console_may_schedule = 0;
	if (mode == CONSOLE_REPLAY_ALL)
		console_rewind_all();

	printk_get_console_flush_type(&ft);
	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	/* Legacy consoles once allowed, however dangerous. */
	if (legacy_allow_panic_sync)
		console_flush_all(false, &next_seq, &handover);
}

void printk_legacy_allow_panic_sync(void)
{
	struct console_flush_type ft;

	legacy_allow_panic_sync = true;

	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct) {
		if (console_trylock())
			console_unlock();
	}
}

struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;
	struct console *c;
	int cookie;

	console_lock();
	cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
	return driver;
}

void console_stop(struct console *console)
{
	__pr_flush(console, 1000, true);
	console_list_lock();
	console_srcu_write_flags(console, console->flags & ~CON_ENABLED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);
}

void console_start(struct console *console)
{
	console_list_lock();
	console_srcu_write_flags(console, console->flags | CON_ENABLED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);
	__pr_flush(console, 1000, true);
}

void suspend_console(void)
{
	struct console *con;

	if (!console_suspend_enabled)
		return;
	pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
	pr_flush(1000, true);

	console_list_lock();
	for_each_console(con)
		console_srcu_write_flags(con, con->flags | CON_SUSPENDED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);
}

void resume_console(void)
{
	struct console_flush_type ft;
	struct console *con;

	if (!console_suspend_enabled)
		return;

	console_list_lock();
	for_each_console(con)
		console_srcu_write_flags(con, con->flags & ~CON_SUSPENDED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);

	printk_get_console_flush_type(&ft);
	if (ft.legacy_offload)
		defer_console_output();
	pr_flush(1000, true);
}

static int __init console_suspend_disable(char *str)
{
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

/* ---- console selection on the command line ---- */

static void set_user_specified(struct console_cmdline *c, bool user_specified)
{
	if (!user_specified)
		return;
	c->user_specified = true;
	console_set_on_cmdline = 1;
}

static int __add_preferred_console(const char *name, int idx, const char *devname, char *options,
				   bool user_specified)
{
	struct console_cmdline *c;
	int i;

	if (!name && !devname)
		return -EINVAL;
	/* A name needs an index; device names are bound later. */
	if (name && idx < 0)
		return -EINVAL;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && (c->name[0] || c->devname[0]); i++, c++) {
		if ((name && !strcmp(c->name, name) && c->index == idx) ||
		    (devname && !strcmp(c->devname, devname))) {
			/* Named again: it becomes the preferred one; its first
			 * options stay. */
			preferred_console = i;
			set_user_specified(c, user_specified);
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	preferred_console = i;
	if (name)
		strscpy(c->name, name, sizeof(c->name));
	if (devname)
		strscpy(c->devname, devname, sizeof(c->devname));
	c->options = options;
	set_user_specified(c, user_specified);
	c->index = idx;
	return 0;
}

int add_preferred_console(const char *name, short idx, char *options)
{
	return __add_preferred_console(name, idx, nullptr, options, false);
}

/*
 * "console=": a tty name with its number ("ttyS1,115200n8", a bare number
 * meaning ttyS), or a device name with a colon bound by its driver later.
 * The last one given backs /dev/console.
 */
int __init console_setup(char *str)
{
	static_assert(sizeof(console_cmdline[0].devname) >= sizeof(console_cmdline[0].name) + 4);
	char buf[sizeof(console_cmdline[0].devname)];
	char *devname = nullptr;
	char *s, *options;
	int idx;

	/* No console at all: keep the slot of /dev/console filled. */
	if (!str || str[0] == 0 || !strcmp(str, "null")) {
		__add_preferred_console("ttynull", 0, nullptr, nullptr, true);
		return 1;
	}

	if (strchr(str, ':')) {
		devname = buf;
		strscpy(devname, str, sizeof(buf));
		options = strchr(str, ',');
		if (options) {
			*(options++) = 0;
			devname[strcspn(devname, ",")] = 0;
		}
		__add_preferred_console(nullptr, -1, devname, options, true);
		return 1;
	}

	/* A leading digit means a serial port. */
	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strscpy(buf + 4, str, sizeof(buf) - 4);
	} else {
		strscpy(buf, str, sizeof(buf));
	}

	options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	for (s = buf; *s; s++)
		if ((*s >= '0' && *s <= '9') || *s == ',')
			break;
	idx = (int)simple_strtoul(s, nullptr, 10);
	*s = 0;

	__add_preferred_console(buf, idx, nullptr, options, true);
	return 1;
}
__setup("console=", console_setup);

static int __init keep_bootcon_setup(char *str)
{
	keep_bootcon = true;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

int match_devname_and_update_preferred_console(const char *devname, const char *name, short idx)
{
	struct console_cmdline *c = console_cmdline;

	if (!devname || !strlen(devname) || !name || !strlen(name) || idx < 0)
		return -EINVAL;

	console_list_lock();
	for (int i = 0; i < MAX_CMDLINECONSOLES && (c->name[0] || c->devname[0]); i++, c++) {
		if (!strcmp(devname, c->devname)) {
			pr_info("associate the preferred console \"%s\" with \"%s%d\"\n", devname, name, idx);
			strscpy(c->name, name, sizeof(c->name));
			c->index = idx;
			console_list_unlock();
			return 0;
		}
	}
	console_list_unlock();
	return -ENOENT;
}

/* ---- registration ---- */

static int console_call_setup(struct console *newcon, char *options)
{
	int err;

	if (!newcon->setup)
		return 0;
	/* No legacy printing while the driver sets itself up. */
	console_lock();
	err = newcon->setup(newcon, options);
	console_unlock();
	return err;
}

static int try_enable_preferred_console(struct console *newcon, bool user_specified)
{
	struct console_cmdline *c;
	int i, err;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && (c->name[0] || c->devname[0]); i++, c++) {
		/* A device name still waiting for its driver. */
		if (!c->name[0])
			continue;
		if (c->user_specified != user_specified)
			continue;
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = (short)c->index;
			err = console_call_setup(newcon, c->options);
			if (err)
				return err;
		}
		newcon->flags |= CON_ENABLED;
		if (i == preferred_console)
			newcon->flags |= CON_CONSDEV;
		return 0;
	}

	/* A console its driver enabled itself counts once its match and
	 * setup had their chance, in the pass for platform entries. */
	if ((newcon->flags & CON_ENABLED) && !user_specified)
		return 0;
	return -ENOENT;
}

static void try_enable_default_console(struct console *newcon)
{
	if (newcon->index < 0)
		newcon->index = 0;
	if (console_call_setup(newcon, nullptr) != 0)
		return;
	newcon->flags |= CON_ENABLED;
	if (newcon->device)
		newcon->flags |= CON_CONSDEV;
}

/* Where a new console starts in the log. */
static u64 get_init_console_seq(struct console *newcon, bool bootcon_registered)
{
	struct console *con;
	bool handover;
	u64 init_seq;

	if (newcon->flags & (CON_PRINTBUFFER | CON_BOOT)) {
		mutex_lock(&syslog_lock);
		init_seq = syslog_seq;
		mutex_unlock(&syslog_lock);
		return init_seq;
	}

	init_seq = prb_next_seq(prb);
	/* Boot consoles about to go may be behind and may be this very
	 * device: bring them up to date and start where they are. */
	if (bootcon_registered && !keep_bootcon) {
		console_lock();
		if (!console_flush_all(true, &init_seq, &handover)) {
			if (handover)
				console_lock();
			init_seq = prb_next_seq(prb);
			for_each_console(con) {
				u64 seq;

				if (!(con->flags & CON_BOOT) || !(con->flags & CON_ENABLED))
					continue;
				seq = (con->flags & CON_NBCON) ? nbcon_seq_read(con) : con->seq;
				if (seq < init_seq)
					init_seq = seq;
			}
		}
		console_unlock();
	}
	return init_seq;
}

#define con_printk(lvl, con, fmt, ...)                                                   \
	printk(lvl pr_fmt("%s%sconsole [%s%d] " fmt), (con->flags & CON_NBCON) ? "" : "legacy ", \
	       (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index, ##__VA_ARGS__)

void register_console(struct console *newcon)
{
	bool bootcon_registered = false;
	bool realcon_registered = false;
	struct console *con;
	u64 init_seq;
	int err;

	console_list_lock();

	for_each_console(con) {
		if (WARN(con == newcon, "console '%s%d' already registered\n", con->name, con->index))
			goto unlock;
		if (con->flags & CON_BOOT)
			bootcon_registered = true;
		else
			realcon_registered = true;
	}

	if ((newcon->flags & CON_BOOT) && realcon_registered) {
		pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
		goto unlock;
	}

	/* A non-blocking console needs its printing state before anything
	 * global changes. */
	if ((newcon->flags & CON_NBCON) && !nbcon_alloc(newcon))
		goto unlock;

	/* Without a console chosen on the command line, the first console
	 * with a tty (or the first after boot consoles) is enabled. */
	if (preferred_console < 0) {
		if (hlist_empty(&console_list) || !console_first()->device ||
		    (console_first()->flags & CON_BOOT))
			try_enable_default_console(newcon);
	}

	err = try_enable_preferred_console(newcon, true);
	if (err == -ENOENT)
		err = try_enable_preferred_console(newcon, false);

	/* Kernel messages never go to a Braille console. */
	if (err || (newcon->flags & CON_BRL)) {
		if (newcon->flags & CON_NBCON)
			nbcon_free(newcon);
		goto unlock;
	}

	/* A real console replacing a boot console on the same device would
	 * show the start of the log twice. */
	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
		newcon->flags &= ~CON_PRINTBUFFER;

	newcon->dropped = 0;
	init_seq = get_init_console_seq(newcon, bootcon_registered);
	if (newcon->flags & CON_NBCON) {
		have_nbcon_console = true;
		nbcon_seq_force(newcon, init_seq);
	} else {
		have_legacy_console = true;
		newcon->seq = init_seq;
	}
	if (newcon->flags & CON_BOOT)
		have_boot_console = true;

	/* The preferred console is always the head. */
	if (hlist_empty(&console_list)) {
		newcon->flags |= CON_CONSDEV;
		hlist_add_head_rcu(&newcon->node, &console_list);
	} else if (newcon->flags & CON_CONSDEV) {
		console_srcu_write_flags(console_first(), console_first()->flags & ~CON_CONSDEV);
		hlist_add_head_rcu(&newcon->node, &console_list);
	} else {
		hlist_add_behind(&newcon->node, console_list.first);
	}

	/* Announced on every console, boot consoles included, before they
	 * go: their users learn where the rest of the log went. */
	con_printk(KERN_INFO, newcon, "enabled\n");

	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon) {
		struct hlist_node *tmp;

		hlist_for_each_entry_safe(con, tmp, &console_list, node) {
			if (con->flags & CON_BOOT)
				unregister_console_locked(con);
		}
	}
unlock:
	console_list_unlock();
}

int unregister_console_locked(struct console *console)
{
	bool found_legacy_con = false;
	bool found_nbcon_con = false;
	bool found_boot_con = false;
	struct console *c;
	int res = 0;

	con_printk(KERN_INFO, console, "disabled\n");

	if (!console_is_registered_locked(console))
		res = -ENODEV;
	else if (console_is_usable(console, console->flags, true))
		__pr_flush(console, 1000, true);

	console_srcu_write_flags(console, console->flags & ~CON_ENABLED);
	if (res < 0)
		return res;

	hlist_del_init_rcu(&console->node);
	if (!hlist_empty(&console_list) && (console->flags & CON_CONSDEV))
		console_srcu_write_flags(console_first(), console_first()->flags | CON_CONSDEV);

	/* No walker may still see it before its exit runs. */
	synchronize_srcu(&console_srcu);

	if (console->flags & CON_NBCON)
		nbcon_free(console);
	if (console->exit)
		res = console->exit(console);

	for_each_console(c) {
		if (c->flags & CON_BOOT)
			found_boot_con = true;
		if (c->flags & CON_NBCON)
			found_nbcon_con = true;
		else
			found_legacy_con = true;
	}
	have_boot_console = found_boot_con;
	have_legacy_console = found_legacy_con;
	have_nbcon_console = found_nbcon_con;
	return res;
}

int unregister_console(struct console *console)
{
	int res;

	console_list_lock();
	res = unregister_console_locked(console);
	console_list_unlock();
	return res;
}

/* ---- start-up ---- */

/* A processor that went away or came online: consoles without
 * CON_ANYTIME print what they could not meanwhile. Not while tasks are
 * frozen for suspend. */
int console_cpu_notify(unsigned int cpu)
{
	struct console_flush_type ft;

	if (cpuhp_tasks_frozen)
		return 0;
	printk_get_console_flush_type(&ft);
	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (ft.legacy_direct && console_trylock())
		console_unlock();
	return 0;
}

/* Boot consoles whose code or data lives in init memory must go before
 * that memory is freed, even when no real console replaces them. */
static int __init printk_late_init(void)
{
	struct hlist_node *tmp;
	struct console *con;

	console_list_lock();
	hlist_for_each_entry_safe(con, tmp, &console_list, node) {
		if (!(con->flags & CON_BOOT))
			continue;
		if (init_section_intersects(con, sizeof(*con)) ||
		    init_section_contains((const void *)con->write, 0) ||
		    init_section_contains((const void *)con->read, 0) ||
		    init_section_contains((const void *)con->device, 0) ||
		    init_section_contains((const void *)con->unblank, 0) || init_section_contains(con->data, 0)) {
			pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
				con->name, con->index);
			unregister_console_locked(con);
		}
	}
	console_list_unlock();
	/* Consoles that cannot print on every processor catch up when one
	 * goes away or comes online. */
	cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr, console_cpu_notify);
	cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify, nullptr);
	printk_sysctl_init();
	return 0;
}
late_initcall(printk_late_init);

/* ---- the processor-wide printing lock ---- */

static int printk_cpu_sync_owner = -1;
static int printk_cpu_sync_nested;

int __printk_cpu_sync_try_get(void)
{
	int cpu = smp_processor_id();
	int old = -1;

	if (__atomic_compare_exchange_n(&printk_cpu_sync_owner, &old, cpu, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		return 1;
	if (old == cpu) {
		__atomic_fetch_add(&printk_cpu_sync_nested, 1, __ATOMIC_RELAXED);
		return 1;
	}
	return 0;
}

void __printk_cpu_sync_wait(void)
{
	while (__atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) != -1)
		cpu_relax();
}

void __printk_cpu_sync_put(void)
{
	if (__atomic_load_n(&printk_cpu_sync_nested, __ATOMIC_RELAXED)) {
		__atomic_fetch_sub(&printk_cpu_sync_nested, 1, __ATOMIC_RELAXED);
		return;
	}
	__atomic_store_n(&printk_cpu_sync_owner, -1, __ATOMIC_RELEASE);
	/* What the holder logged could not be printed while it held the
	 * lock. */
	printk_run_deferred_work();
}

bool is_printk_cpu_sync_owner(void)
{
	return __atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) == smp_processor_id();
}

} // extern "C"

// Non-blocking consoles.
//
// A non-blocking console is not serialised by the console lock. Printing
// contexts compete for it through one ownership word, changed only by
// compare-and-swap: the owner's priority and processor, a waiter's
// priority, and whether the owner is inside an unsafe section (touching
// hardware state that must not be interrupted). A context of higher
// priority asks the owner to hand the console over at its next safe point
// and spins a bounded time for it; in panic only, it may take the console
// by force.
//
// Losing the console is a normal outcome: every step then returns false and
// leaves the remaining records to the new owner, which marks the record it
// prints again as a replay.
#include <arch/processor.h>
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

/* The panicking processor prints with buffers nobody else uses. */
static struct printk_buffers panic_nbcon_pbufs;

/* Printer threads may be started: set once kernel threads exist. Until
 * then non-blocking consoles are flushed atomically by whoever logs. */
static bool printk_kthreads_ready;

/* Nesting of emergency sections of each processor; one counter serves
 * until per-processor data is ready. */
static unsigned int early_nbcon_pcpu_emergency_nesting;
static DEFINE_PER_CPU(unsigned int, nbcon_pcpu_emergency_nesting);

/* A one-microsecond pause between polls of the ownership word. */
static void nbcon_pause_1us(void) { udelay(1); }

/* ---- the ownership word ---- */

static void nbcon_state_read(struct console *con, struct nbcon_state *state)
{
	state->atom = (unsigned int)atomic_read(&con->nbcon_state);
}

static bool nbcon_state_try_cmpxchg(struct console *con, struct nbcon_state *cur, struct nbcon_state *n)
{
	int old = (int)cur->atom;
	bool ok = atomic_try_cmpxchg(&con->nbcon_state, &old, (int)n->atom);

	cur->atom = (unsigned int)old;
	return ok;
}

static void nbcon_state_set(struct console *con, struct nbcon_state *n)
{
	atomic_set(&con->nbcon_state, (int)n->atom);
}

static bool nbcon_owner_matches(const struct nbcon_state *cur, unsigned int cpu, enum nbcon_prio prio)
{
	return cur->prio == prio && cur->cpu == cpu;
}

static bool nbcon_waiter_matches(const struct nbcon_state *cur, enum nbcon_prio prio)
{
	return cur->req_prio == prio;
}

static unsigned int nbcon_this_cpu(void) { return (unsigned int)raw_smp_processor_id(); }

/* ---- the console's position ---- */

u64 nbcon_seq_read(struct console *con) { return (u64)atomic_long_read(&con->nbcon_seq); }

void nbcon_seq_force(struct console *con, u64 seq)
{
	u64 valid_seq = max_t(u64, seq, prb_first_valid_seq(prb));

	atomic_long_set(&con->nbcon_seq, (long)valid_seq);
	/* The legacy position of the record is not used by these consoles. */
	con->seq = 0;
}

/* Moves the console's position from the context's to new_seq, unless
 * another owner moved it meanwhile (then the context takes that one). */
static void nbcon_seq_try_update(struct nbcon_context *ctxt, u64 new_seq)
{
	long cur = (long)ctxt->seq;
	struct console *con = ctxt->console;

	if (atomic_long_try_cmpxchg(&con->nbcon_seq, &cur, (long)new_seq))
		ctxt->seq = new_seq;
	else
		ctxt->seq = nbcon_seq_read(con);
}

/* ---- acquiring and releasing ---- */

/* The word that makes this context the owner: the waiter's request (its
 * own, when it waited) is consumed, and a forced take-over keeps the
 * console unsafe. */
static void nbcon_owner_state(struct nbcon_state *n, const struct nbcon_state *cur, enum nbcon_prio prio)
{
	n->atom = cur->atom;
	n->prio = prio;
	n->req_prio = NBCON_PRIO_NONE;
	n->unsafe = cur->unsafe_takeover;
	n->cpu = nbcon_this_cpu();
}

static int nbcon_context_try_acquire_direct(struct nbcon_context *ctxt, struct nbcon_state *cur,
					    bool is_reacquire)
{
	struct console *con = ctxt->console;
	struct nbcon_state n;

	do {
		/*
		 * The other processors are being stopped in a panic: they must
		 * not gain the console. A driver that re-acquires to clean up
		 * after losing it may, unless it was taken by force.
		 */
		if (panic_on_other_cpu() && (!is_reacquire || cur->unsafe_takeover))
			return -EPERM;
		if (ctxt->prio <= cur->prio || ctxt->prio <= cur->req_prio)
			return -EPERM;
		if (cur->unsafe)
			return -EBUSY;

		/* A forced take-over leaves the console unsafe for good. */
		WARN_ON_ONCE(cur->unsafe_takeover);

		nbcon_owner_state(&n, cur, ctxt->prio);
	} while (!nbcon_state_try_cmpxchg(con, cur, &n));
	return 0;
}

/* Takes a console whose owner released it for this waiting context. */
static int nbcon_context_try_acquire_requested(struct nbcon_context *ctxt, struct nbcon_state *cur)
{
	struct console *con = ctxt->console;
	struct nbcon_state n;

	if (panic_on_other_cpu())
		return -EPERM;
	/* A higher waiter replaced the request, or took the console. */
	if (!nbcon_waiter_matches(cur, ctxt->prio))
		return -EPERM;
	if (cur->prio != NBCON_PRIO_NONE)
		return -EBUSY;

	/* Owners never release inside an unsafe section. */
	WARN_ON_ONCE(cur->unsafe);

	nbcon_owner_state(&n, cur, ctxt->prio);
	if (!nbcon_state_try_cmpxchg(con, cur, &n))
		return -EPERM;
	return 0;
}

static int nbcon_context_try_acquire_handover(struct nbcon_context *ctxt, struct nbcon_state *cur)
{
	struct console *con = ctxt->console;
	int request_err = -EBUSY;
	struct nbcon_state n;

	if (panic_on_other_cpu())
		return -EPERM;
	/* An owner on this processor cannot be waited for (it is the one
	 * interrupted); after a forced take-over waiting does not help;
	 * and the caller may not want to wait at all. */
	if (cur->cpu == nbcon_this_cpu() || cur->unsafe_takeover || ctxt->spinwait_max_us == 0)
		return -EBUSY;

	n.atom = cur->atom;
	n.req_prio = ctxt->prio;
	if (!nbcon_state_try_cmpxchg(con, cur, &n))
		return -EAGAIN;
	cur->atom = n.atom;

	for (int timeout = (int)ctxt->spinwait_max_us; timeout >= 0; timeout--) {
		request_err = nbcon_context_try_acquire_requested(ctxt, cur);
		if (!request_err)
			return 0;
		if (request_err == -EPERM)
			break;
		nbcon_pause_1us();
		nbcon_state_read(con, cur);
	}

	/* Timed out or replaced: take the request back, but only while it is
	 * still this context's, and take a just-released console on the way. */
	do {
		if (!nbcon_waiter_matches(cur, ctxt->prio))
			return -EPERM;
		n.atom = cur->atom;
		n.req_prio = NBCON_PRIO_NONE;
		if (nbcon_state_try_cmpxchg(con, cur, &n))
			return request_err;
	} while (nbcon_context_try_acquire_requested(ctxt, cur));
	return 0;
}

static int nbcon_context_try_acquire_hostile(struct nbcon_context *ctxt, struct nbcon_state *cur)
{
	struct console *con = ctxt->console;
	struct nbcon_state n;

	if (!ctxt->allow_unsafe_takeover)
		return -EPERM;
	/* Only the panicking processor may take a console by force. */
	if (WARN_ON_ONCE(ctxt->prio != NBCON_PRIO_PANIC))
		return -EPERM;

	do {
		n.atom = cur->atom;
		n.cpu = nbcon_this_cpu();
		n.prio = ctxt->prio;
		n.unsafe |= cur->unsafe_takeover;
		n.unsafe_takeover |= cur->unsafe;
	} while (!nbcon_state_try_cmpxchg(con, cur, &n));
	return 0;
}

bool nbcon_context_try_acquire(struct nbcon_context *ctxt, bool is_reacquire)
{
	struct console *con = ctxt->console;
	struct nbcon_state cur;
	int err;

	nbcon_state_read(con, &cur);
	for (;;) {
		err = nbcon_context_try_acquire_direct(ctxt, &cur, is_reacquire);
		if (err != -EBUSY)
			break;
		err = nbcon_context_try_acquire_handover(ctxt, &cur);
		if (err == -EAGAIN)
			continue;
		if (err == -EBUSY)
			err = nbcon_context_try_acquire_hostile(ctxt, &cur);
		break;
	}
	if (err)
		return false;

	ctxt->pbufs = panic_on_this_cpu() ? &panic_nbcon_pbufs : con->pbufs;
	ctxt->seq = nbcon_seq_read(con);
	return true;
}

void nbcon_context_release(struct nbcon_context *ctxt)
{
	struct console *con = ctxt->console;
	struct nbcon_state cur, n;

	nbcon_state_read(con, &cur);
	do {
		if (!nbcon_owner_matches(&cur, nbcon_this_cpu(), ctxt->prio))
			break;
		n.atom = cur.atom;
		n.prio = NBCON_PRIO_NONE;
		/* After a forced take-over the console stays unsafe. */
		n.unsafe |= cur.unsafe_takeover;
	} while (!nbcon_state_try_cmpxchg(con, &cur, &n));
	ctxt->pbufs = nullptr;
}

/*
 * Whether the owner may go on: it must still own the console; with a
 * waiter it goes on only inside an unsafe section, else it hands the
 * console over here (a safe point) and stops. The caller then decides at
 * its outermost level whether to acquire again.
 */
static bool nbcon_context_can_proceed(struct nbcon_context *ctxt, struct nbcon_state *cur)
{
	if (!nbcon_owner_matches(cur, nbcon_this_cpu(), ctxt->prio))
		return false;
	if (cur->req_prio == NBCON_PRIO_NONE)
		return true;
	if (cur->unsafe)
		return true;

	/* Waiters always have a higher priority than the owner. */
	WARN_ON_ONCE(cur->req_prio <= cur->prio);
	nbcon_context_release(ctxt);
	return false;
}

bool nbcon_can_proceed(struct nbcon_write_context *wctxt)
{
	struct nbcon_context *ctxt = &wctxt->ctxt;
	struct nbcon_state cur;

	nbcon_state_read(ctxt->console, &cur);
	return nbcon_context_can_proceed(ctxt, &cur);
}

bool __nbcon_context_update_unsafe(struct nbcon_context *ctxt, bool unsafe)
{
	struct console *con = ctxt->console;
	struct nbcon_state cur, n;

	nbcon_state_read(con, &cur);
	do {
		/* Leaving is skipped after a forced take-over: the console
		 * stays unsafe. */
		if (!unsafe && cur.unsafe_takeover)
			return nbcon_context_can_proceed(ctxt, &cur);
		if (!nbcon_context_can_proceed(ctxt, &cur))
			return false;
		n.atom = cur.atom;
		n.unsafe = unsafe;
	} while (!nbcon_state_try_cmpxchg(con, &cur, &n));

	cur.atom = n.atom;
	return nbcon_context_can_proceed(ctxt, &cur);
}

static void nbcon_write_context_set_buf(struct nbcon_write_context *wctxt, char *buf, unsigned int len)
{
	wctxt->outbuf = buf;
	wctxt->len = len;
}

bool nbcon_enter_unsafe(struct nbcon_write_context *wctxt)
{
	bool is_owner = __nbcon_context_update_unsafe(&wctxt->ctxt, true);

	if (!is_owner)
		nbcon_write_context_set_buf(wctxt, nullptr, 0);
	return is_owner;
}

bool nbcon_exit_unsafe(struct nbcon_write_context *wctxt)
{
	bool ret = __nbcon_context_update_unsafe(&wctxt->ctxt, false);

	if (!ret)
		nbcon_write_context_set_buf(wctxt, nullptr, 0);
	return ret;
}

void nbcon_reacquire_nobuf(struct nbcon_write_context *wctxt)
{
	while (!nbcon_context_try_acquire(&wctxt->ctxt, true))
		cpu_relax();
	nbcon_write_context_set_buf(wctxt, nullptr, 0);
}

/* ---- printing ---- */

bool nbcon_emit_next_record(struct nbcon_write_context *wctxt, bool use_atomic)
{
	struct nbcon_context *ctxt = &wctxt->ctxt;
	struct console *con = ctxt->console;
	short flags = console_srcu_read_flags(con);
	bool is_extended = flags & CON_EXTENDED;
	struct printk_message pmsg = {.pbufs = ctxt->pbufs};
	unsigned long con_dropped, dropped;
	struct nbcon_state cur;
	long prev_seq;

	if (WARN_ON_ONCE((use_atomic && !con->write_atomic) || !(flags & CON_NBCON))) {
		nbcon_context_release(ctxt);
		return false;
	}

	/* The buffers are filled inside an unsafe section, so that normal
	 * and emergency waiters cannot take the console meanwhile. */
	if (!__nbcon_context_update_unsafe(ctxt, true))
		return false;

	ctxt->backlog = printk_get_next_message(&pmsg, ctxt->seq, is_extended, true);
	if (!ctxt->backlog)
		return __nbcon_context_update_unsafe(ctxt, false);

	/* Racy after a forced take-over, which the panic context wins. */
	con_dropped = READ_ONCE(con->dropped);
	dropped = con_dropped + pmsg.dropped;
	if (dropped && !is_extended)
		console_prepend_dropped(&pmsg, dropped);

	/* The previous owner lost the console while printing this very
	 * record: say that it comes again. */
	prev_seq = atomic_long_read(&con->nbcon_prev_seq);
	if ((u64)prev_seq == pmsg.seq) {
		console_prepend_replay(&pmsg);
	} else {
		/* Only the owner may note what it prints. */
		nbcon_state_read(con, &cur);
		if (!nbcon_context_can_proceed(ctxt, &cur))
			return false;
		atomic_long_try_cmpxchg(&con->nbcon_prev_seq, &prev_seq, (long)pmsg.seq);
	}

	if (!__nbcon_context_update_unsafe(ctxt, false))
		return false;

	/* A record below the console level is only passed over. */
	if (pmsg.outbuf_len != 0) {
		nbcon_write_context_set_buf(wctxt, pmsg.pbufs->outbuf, pmsg.outbuf_len);
		wctxt->unsafe_takeover = false;
		nbcon_state_read(con, &cur);
		wctxt->unsafe_takeover = cur.unsafe_takeover;

		if (use_atomic)
			con->write_atomic(con, wctxt);
		else
			con->write_thread(con, wctxt);

		/* The driver lost the console and took it back: treat it as
		 * lost. */
		if (!wctxt->outbuf) {
			nbcon_context_release(ctxt);
			return false;
		}
		dropped = 0;
	}

	/* The position and dropped count change inside an unsafe section,
	 * where only a forced take-over can race. */
	if (!__nbcon_context_update_unsafe(ctxt, true))
		return false;
	if (dropped != con_dropped)
		WRITE_ONCE(con->dropped, dropped);
	nbcon_seq_try_update(ctxt, pmsg.seq + 1);
	return __nbcon_context_update_unsafe(ctxt, false);
}

/* One record with ownership taken and given back; true when more records
 * wait. Thread printing holds the driver's lock around it. */
static bool nbcon_emit_one(struct nbcon_write_context *wctxt, bool use_atomic)
{
	struct nbcon_context *ctxt = &wctxt->ctxt;
	struct console *con = ctxt->console;
	unsigned long flags = 0;
	bool ret = false;

	if (!use_atomic)
		con->device_lock(con, &flags);

	if (!nbcon_context_try_acquire(ctxt, false))
		goto out;
	/* Lost: the context that took the console prints the rest. */
	if (!nbcon_emit_next_record(wctxt, use_atomic))
		goto out;
	nbcon_context_release(ctxt);
	ret = ctxt->backlog;
out:
	if (!use_atomic)
		con->device_unlock(con, flags);
	return ret;
}

bool nbcon_legacy_emit_next_record(struct console *con, bool *handover, int cookie, bool use_atomic)
{
	struct nbcon_write_context wctxt = {};
	struct nbcon_context *ctxt = &wctxt.ctxt;
	unsigned long flags;
	bool progress;

	ctxt->console = con;
	ctxt->prio = NBCON_PRIO_NORMAL;

	if (use_atomic) {
		/* As the legacy consoles print: interrupts off, and the
		 * console lock may be handed to a spinning waiter. */
		local_irq_save(flags);
		__printk_safe_enter();
		console_lock_spinning_enable();
		progress = nbcon_emit_one(&wctxt, use_atomic);
		*handover = console_lock_spinning_disable_and_check(cookie);
		__printk_safe_exit();
		local_irq_restore(flags);
	} else {
		progress = nbcon_emit_one(&wctxt, use_atomic);
		*handover = false;
	}
	return progress;
}

/* ---- atomic flushing ---- */

int __nbcon_atomic_flush_pending_con(struct console *con, u64 stop_seq, bool allow_unsafe_takeover)
{
	struct nbcon_write_context wctxt = {};
	struct nbcon_context *ctxt = &wctxt.ctxt;
	int err = 0;

	ctxt->console = con;
	ctxt->spinwait_max_us = 2000;
	ctxt->prio = nbcon_get_default_prio();
	ctxt->allow_unsafe_takeover = allow_unsafe_takeover;

	if (!nbcon_context_try_acquire(ctxt, false))
		return -EPERM;

	while (nbcon_seq_read(con) < stop_seq) {
		/* Handed over or taken: the new owner finishes. */
		if (!nbcon_emit_next_record(&wctxt, true))
			return -EAGAIN;
		if (!ctxt->backlog) {
			/* A record reserved but not finalized is in the way. */
			if (nbcon_seq_read(con) < stop_seq)
				err = -ENOENT;
			break;
		}
	}
	nbcon_context_release(ctxt);
	return err;
}

static void nbcon_atomic_flush_pending_con(struct console *con, u64 stop_seq, bool allow_unsafe_takeover)
{
	struct console_flush_type ft;
	unsigned long flags;
	int err;

	for (;;) {
		/* No driver lock is taken: an interrupt that printed on this
		 * console could otherwise dead-lock on it. */
		local_irq_save(flags);
		err = __nbcon_atomic_flush_pending_con(con, stop_seq, allow_unsafe_takeover);
		local_irq_restore(flags);

		/* A new owner finishes (-EPERM, -EAGAIN); an unfinished record
		 * is not waited for (-ENOENT), which could dead-lock. */
		if (err)
			return;

		/* Records stored meanwhile are this context's too, unless
		 * printer threads will print them. */
		printk_get_console_flush_type(&ft);
		if (ft.nbcon_offload || !prb_read_valid(prb, nbcon_seq_read(con), nullptr))
			return;
		stop_seq = prb_next_reserve_seq(prb);
	}
}

static void __nbcon_atomic_flush_pending(u64 stop_seq, bool allow_unsafe_takeover)
{
	struct console *con;
	int cookie;

	cookie = console_srcu_read_lock();
	for_each_console_srcu(con) {
		short flags = console_srcu_read_flags(con);

		if (!(flags & CON_NBCON))
			continue;
		if (!console_is_usable(con, flags, true))
			continue;
		if (nbcon_seq_read(con) >= stop_seq)
			continue;
		nbcon_atomic_flush_pending_con(con, stop_seq, allow_unsafe_takeover);
	}
	console_srcu_read_unlock(cookie);
}

void nbcon_atomic_flush_pending(void) { __nbcon_atomic_flush_pending(prb_next_reserve_seq(prb), false); }

void nbcon_atomic_flush_unsafe(void) { __nbcon_atomic_flush_pending(prb_next_reserve_seq(prb), true); }

/* ---- priorities and emergency sections ---- */

unsigned int *nbcon_get_cpu_emergency_nesting(void)
{
	if (!printk_percpu_data_ready())
		return &early_nbcon_pcpu_emergency_nesting;
	return this_cpu_ptr(&nbcon_pcpu_emergency_nesting);
}

enum nbcon_prio nbcon_get_default_prio(void)
{
	if (panic_on_this_cpu())
		return NBCON_PRIO_PANIC;
	if (*nbcon_get_cpu_emergency_nesting())
		return NBCON_PRIO_EMERGENCY;
	return NBCON_PRIO_NORMAL;
}

void nbcon_cpu_emergency_enter(void)
{
	preempt_disable();
	(*nbcon_get_cpu_emergency_nesting())++;
}

void nbcon_cpu_emergency_exit(void)
{
	unsigned int *nesting = nbcon_get_cpu_emergency_nesting();

	if (!WARN_ON_ONCE(*nesting == 0))
		(*nesting)--;
	preempt_enable();
}

/* ---- the driver's own access ---- */

bool nbcon_device_try_acquire(struct console *con)
{
	struct nbcon_context *ctxt = &con->nbcon_device_ctxt;

	memset(ctxt, 0, sizeof(*ctxt));
	ctxt->console = con;
	ctxt->prio = NBCON_PRIO_NORMAL;

	if (!nbcon_context_try_acquire(ctxt, false))
		return false;
	if (!__nbcon_context_update_unsafe(ctxt, true))
		return false;
	return true;
}

void nbcon_device_release(struct console *con)
{
	struct nbcon_context *ctxt = &con->nbcon_device_ctxt;
	struct console_flush_type ft;
	int cookie;

	if (!__nbcon_context_update_unsafe(ctxt, false))
		return;
	nbcon_context_release(ctxt);

	/* What was logged while the driver held the console is printed
	 * now, unless the printer threads will. */
	cookie = console_srcu_read_lock();
	printk_get_console_flush_type(&ft);
	if (console_is_usable(con, console_srcu_read_flags(con), true) && !ft.nbcon_offload &&
	    prb_read_valid(prb, nbcon_seq_read(con), nullptr)) {
		if (ft.nbcon_atomic) {
			__nbcon_atomic_flush_pending_con(con, prb_next_reserve_seq(prb), false);
		} else if (ft.legacy_direct) {
			if (console_trylock())
				console_unlock();
		} else if (ft.legacy_offload) {
			printk_trigger_flush();
		}
	}
	console_srcu_read_unlock(cookie);
}

/* ---- set-up ---- */

bool nbcon_alloc(struct console *con)
{
	struct nbcon_state state = {};

	/* The thread callback is what every non-blocking console has. */
	if (WARN_ON(!con->write_thread))
		return false;

	nbcon_state_set(con, &state);
	atomic_long_set(&con->nbcon_seq, -1L);
	atomic_long_set(&con->nbcon_prev_seq, -1L);

	if (con->flags & CON_BOOT) {
		con->pbufs = &printk_shared_pbufs;
	} else {
		con->pbufs = (struct printk_buffers *)kmalloc(sizeof(*con->pbufs), GFP_KERNEL);
		if (!con->pbufs) {
			printk(KERN_ERR "printk: %s%sconsole [%s%d] failed to allocate printing buffer\n",
			       (con->flags & CON_NBCON) ? "" : "legacy ", (con->flags & CON_BOOT) ? "boot" : "",
			       con->name, con->index);
			return false;
		}
	}
	/* Printer threads are started here once kernel threads exist
	 * (printk_kthreads_ready). */
	(void)printk_kthreads_ready;
	return true;
}

void nbcon_free(struct console *con)
{
	struct nbcon_state state = {};

	nbcon_state_set(con, &state);
	/* Boot consoles share the legacy loop's buffers. */
	if (!(con->flags & CON_BOOT))
		kfree(con->pbufs);
	con->pbufs = nullptr;
}

/* Printer threads come with kernel threads; until then nobody sleeps
 * waiting to print, and there is nothing to wake. */
void nbcon_kthreads_wake(void) {}

} // extern "C"

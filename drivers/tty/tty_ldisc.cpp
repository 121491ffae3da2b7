// Line disciplines: the table of registered disciplines, the instance each
// terminal runs, references to it, and switching from one to another.
//
// A reference is a read lock on the terminal's ldisc_sem; a change,
// hang-up or final release takes it for writing, so it runs only once no
// user is inside the discipline. Users that sleep while holding a
// reference (a reader waiting for input) notice TTYF_LDISC_CHANGING and
// the wake-ups tty_ldisc_lock sends, and leave. Lock order: the tty lock,
// then ldisc_sem (two terminals in address order), then termios_rwsem.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/module.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>
#include <uapi/korvu/poll.h>

namespace {

/* Protects tty_ldiscs and the pinning of their owners' modules. */
DEFINE_SPINLOCK(tty_ldiscs_lock);
struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

bool valid_disc(int disc) { return disc >= N_TTY && disc < NR_LDISCS; }

struct tty_ldisc_ops *get_ldops(int disc)
{
	Guard<spinlock_t, IrqSave> guard(&tty_ldiscs_lock);
	struct tty_ldisc_ops *ldops = tty_ldiscs[disc];

	if (!ldops)
		return (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
	if (!try_module_get(ldops->owner))
		return (struct tty_ldisc_ops *)ERR_PTR(-EAGAIN);
	return ldops;
}

void put_ldops(struct tty_ldisc_ops *ldops)
{
	Guard<spinlock_t, IrqSave> guard(&tty_ldiscs_lock);
	module_put(ldops->owner);
}

/* A new, unopened instance of discipline `disc` for tty. */
struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	if (!valid_disc(disc))
		return (struct tty_ldisc *)ERR_PTR(-EINVAL);

	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops)) {
		if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
			return (struct tty_ldisc *)ERR_PTR(-EPERM);
		request_module("tty-ldisc-%d", disc);
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return (struct tty_ldisc *)ERR_CAST(ldops);
	}

	auto *ld = (struct tty_ldisc *)kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL | __GFP_NOFAIL);
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTYF_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTYF_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTYF_LDISC_OPEN, &tty->flags));
	clear_bit(TTYF_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

/* A new discipline starts without private state and without room until
 * its open says how much it takes. */
void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = disc;
	up_write(&tty->termios_rwsem);

	tty->disc_data = nullptr;
	tty->receive_room = 0;
}

/* Installs and opens a fresh instance of disc. Caller holds the write
 * lock. */
int tty_ldisc_failto(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);

	if (IS_ERR(ld))
		return PTR_ERR(ld);

	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	int r = tty_ldisc_open(tty, ld);
	if (r < 0) {
		tty_ldisc_put(ld);
		tty->ldisc = nullptr;
	}
	return r;
}

/* After a failed switch: the old discipline again, else n_tty, else the
 * null discipline, which cannot fail to open. */
void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
	if (tty_ldisc_failto(tty, old->ops->num) < 0) {
		const char *name = tty_name(tty);

		pr_warn("Falling back ldisc for %s.\n", name);
		if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", name);
	}
}

/* Closes and frees the current instance. Caller holds the write lock. */
void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

/* Both sides of a pair, lower address first, without a time limit. */
void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	if (tty2 && tty2 < tty) {
		ldsem_down_write(&tty2->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
		ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	} else {
		ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
		if (tty2)
			ldsem_down_write(&tty2->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	}
	set_bit(TTYF_LDISC_HALTED, &tty->flags);
	if (tty2)
		set_bit(TTYF_LDISC_HALTED, &tty2->flags);
}

/* The driver's initial mode again, with speeds that match its codes. */
void tty_reset_termios(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	tty->termios = tty->driver->init_termios;
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
	up_write(&tty->termios_rwsem);
}

} // namespace

extern "C" {

int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc)
{
	if (!valid_disc(new_ldisc->num))
		return -EINVAL;

	Guard<spinlock_t, IrqSave> guard(&tty_ldiscs_lock);
	tty_ldiscs[new_ldisc->num] = new_ldisc;
	return 0;
}
EXPORT_SYMBOL(tty_register_ldisc);

void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc)
{
	Guard<spinlock_t, IrqSave> guard(&tty_ldiscs_lock);
	tty_ldiscs[ldisc->num] = nullptr;
}
EXPORT_SYMBOL(tty_unregister_ldisc);

/* Null if the terminal has no discipline (after a hang-up or release). */
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	struct tty_ldisc *ld = tty->ldisc;
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

/* Null at once while a change holds or waits for the semaphore. */
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = nullptr;

	if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			ldsem_up_read(&tty->ldisc_sem);
	}
	return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

/* Sleepers inside the discipline are woken so that they drop their
 * references; 0 with the write lock held, or -EBUSY after `timeout`. */
int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	set_bit(TTYF_LDISC_CHANGING, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!ldsem_down_write(&tty->ldisc_sem, (long)min_t(unsigned long, timeout, MAX_SCHEDULE_TIMEOUT))) {
		clear_bit(TTYF_LDISC_CHANGING, &tty->flags);
		return -EBUSY;
	}
	set_bit(TTYF_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTYF_LDISC_HALTED, &tty->flags);
	clear_bit(TTYF_LDISC_CHANGING, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

/* Input already in the flip buffers is neither flushed nor drained: it
 * goes to the new discipline. */
int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
	int retval;

	if (IS_ERR(new_ldisc))
		return PTR_ERR(new_ldisc);

	tty_lock(tty);
	retval = tty_ldisc_lock(tty, TTY_LDISC_CHANGE_TIMEOUT);
	if (retval)
		goto err;

	if (!tty->ldisc) {
		retval = -EIO;
		goto out;
	}
	if (tty->ldisc->ops->num == disc)
		goto out;
	if (test_bit(TTYF_HUNG_UP, &tty->flags)) {
		retval = -EIO;
		goto out;
	}
	if (tty->ops->ldisc_ok) {
		retval = tty->ops->ldisc_ok(tty, disc);
		if (retval)
			goto out;
	}

	{
		struct tty_ldisc *old_ldisc = tty->ldisc;

		tty_ldisc_close(tty, old_ldisc);
		tty->ldisc = new_ldisc;
		tty_set_termios_ldisc(tty, disc);
		retval = tty_ldisc_open(tty, new_ldisc);
		if (retval < 0) {
			tty_ldisc_put(new_ldisc);
			tty_ldisc_restore(tty, old_ldisc);
		}

		if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
			down_read(&tty->termios_rwsem);
			tty->ops->set_ldisc(tty);
			up_read(&tty->termios_rwsem);
		}
		/* The old instance is the one left over now. */
		new_ldisc = old_ldisc;
	}
out:
	tty_ldisc_unlock(tty);
	/* Input that waited during the change goes to the new discipline. */
	tty_buffer_restart_work(tty->port);
err:
	tty_ldisc_put(new_ldisc);
	tty_unlock(tty);
	return retval;
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);

	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);

	if (IS_ERR(ld))
		return PTR_ERR(ld);
	tty->ldisc = ld;
	return 0;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);

	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

/* Caller holds the write lock. On an open failure the terminal is left
 * without a discipline. */
int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	if (!valid_disc(disc))
		return -EINVAL;

	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld)) {
		/* n_tty is registered at start-up and never goes away. */
		BUG_ON(disc == N_TTY);
		return PTR_ERR(ld);
	}

	if (tty->ldisc) {
		tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}

	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval) {
		tty_ldisc_put(tty->ldisc);
		tty->ldisc = nullptr;
	}
	return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);

	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}

	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);

	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);

	if (tty->driver->flags & TTYDRV_RESET_TERMIOS)
		tty_reset_termios(tty);

	if (tty->ldisc) {
		if (reinit) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
				WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
}

/* Final release of a terminal and its pair. Both stay halted: nothing may
 * take a reference again. */
void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;

	tty_ldisc_lock_pair(tty, o_tty);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	ldsem_up_write(&tty->ldisc_sem);
	if (o_tty)
		ldsem_up_write(&o_tty->ldisc_sem);
}

/* /proc/tty/ldiscs: one line per registered discipline. */
void *tty_ldiscs_seq_start(struct seq_file *m, loff_t *pos) { return (*pos < NR_LDISCS) ? pos : nullptr; }

void *tty_ldiscs_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return (*pos < NR_LDISCS) ? pos : nullptr;
}

void tty_ldiscs_seq_stop(struct seq_file *m, void *v) {}

int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
	int i = (int)*(loff_t *)v;
	struct tty_ldisc_ops *ldops = get_ldops(i);

	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
	put_ldops(ldops);
	return 0;
}

const struct seq_operations tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};

} // extern "C"

// File-system pins. Pins are read under RCU and their owners free them a
// grace period after pin_remove; pin_lock guards both lists; a pin's done
// changes only under its wait queue's lock, so the 0 -> -1 step that
// elects the one killer happens once.
#include <korvu/fs_pin.h>
#include <korvu/fs_super.h>
#include <korvu/mount.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

#include "mount.h"

static DEFINE_SPINLOCK(pin_lock);

extern "C" {

void pin_remove(struct fs_pin *pin)
{
	spin_lock(&pin_lock);
	hlist_del_init(&pin->m_list);
	hlist_del_init(&pin->s_list);
	spin_unlock(&pin_lock);

	spin_lock_irq(&pin->wait.lock);
	pin->done = 1;
	wake_up_all_locked(&pin->wait);
	spin_unlock_irq(&pin->wait.lock);
}

void pin_insert(struct fs_pin *pin, struct vfsmount *m)
{
	spin_lock(&pin_lock);
	hlist_add_head(&pin->s_list, &m->mnt_sb->s_pins);
	hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
	spin_unlock(&pin_lock);
}

void pin_kill(struct fs_pin *p)
{
	struct wait_queue_entry wait;

	if (!p) {
		rcu_read_unlock();
		return;
	}
	init_wait(&wait);
	spin_lock_irq(&p->wait.lock);
	if (likely(!p->done)) {
		p->done = -1;
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		p->kill(p);
		return;
	}
	if (p->done > 0) {
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		return;
	}
	/* Another killer runs kill: wait for its pin_remove. */
	__add_wait_queue(&p->wait, &wait);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(&p->wait.lock);
		rcu_read_unlock();
		schedule();
		rcu_read_lock();
		/* Taken off the queue by pin_remove's wake-up. */
		if (likely(list_empty(&wait.entry)))
			break;
		/* Still queued, so the pin is not freed yet. */
		spin_lock_irq(&p->wait.lock);
		if (p->done > 0) {
			spin_unlock_irq(&p->wait.lock);
			break;
		}
	}
	rcu_read_unlock();
}

void mnt_pin_kill(struct mount *m)
{
	for (;;) {
		struct hlist_node *p;

		rcu_read_lock();
		p = READ_ONCE(m->mnt_pins.first);
		if (!p) {
			rcu_read_unlock();
			break;
		}
		pin_kill(hlist_entry(p, struct fs_pin, m_list));
	}
}

void group_pin_kill(struct hlist_head *p)
{
	for (;;) {
		struct hlist_node *q;

		rcu_read_lock();
		q = READ_ONCE(p->first);
		if (!q) {
			rcu_read_unlock();
			break;
		}
		pin_kill(hlist_entry(q, struct fs_pin, s_list));
	}
}

} // extern "C"

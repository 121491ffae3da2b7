// What a terminal tells other subsystems about itself: its device number
// and its foreground process group (for /proc/PID/stat and job control).
#include <korvu/kdev_t.h>
#include <korvu/pid.h>
#include <korvu/tty.h>
#include <korvu/tty_driver.h>

extern "C" {

dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + (dev_t)tty->index;
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	unsigned long flags;
	struct pid *pgrp;

	spin_lock_irqsave(&tty->ctrl.lock, flags);
	pgrp = get_pid(tty->ctrl.pgrp);
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	return pgrp;
}

} // extern "C"

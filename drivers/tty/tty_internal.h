/* What the files of the terminal core share among themselves. */
#pragma once

#include <korvu/tty.h>

struct work_struct;

extern "C" {
/* Guards redirect. Whoever uses that file outside the lock first takes a reference while holding
   it, as redirected_tty_write does, so a changed redirect cannot free it midway. */
extern spinlock_t redirect_lock;
extern struct file *redirect;

void check_tty_count(struct tty_struct *tty, const char *routine);
unsigned int this_tty(const void *t, struct file *file, unsigned int fd);
int __tty_fasync(int fd, struct file *filp, int on);
void do_tty_hangup(struct work_struct *work);
void do_SAK_work(struct work_struct *work);
}

#define tty_debug(tty, f, ...) pr_debug("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)

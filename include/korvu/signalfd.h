/* Signal files: signals read from a descriptor. */
#pragma once

#include <korvu/signal_types.h>

struct sighand_struct;

extern "C" {
/* A new signal file for mask (ufd -1), or a new mask for signal file ufd. */
int do_signalfd4(int ufd, sigset_t *mask, int flags);
/* Called just before a signal-hand record is freed: its waiters unhook. */
void signalfd_cleanup(struct sighand_struct *sighand);
}

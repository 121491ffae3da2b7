/* The die chain: callbacks told about exceptions and oopses, which may
 * claim them. */
#pragma once

#include <arch/traps.h>
#include <korvu/errno.h>
#include <korvu/notifier.h>

struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

extern "C" {
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
}

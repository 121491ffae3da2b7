/*
 * Stand-in for terminal-input auditing until the audit subsystem exists.
 * No process can switch auditing on yet, so there is never anything to
 * collect or to emit: the reader's data is simply not recorded, and a push
 * reports that auditing is off.
 */
#include <korvu/compiler.h>
#include <korvu/n_tty.h>

extern "C" {

__weak void tty_audit_add_data(const struct tty_struct *tty, const void *data, size_t size) {}

__weak int tty_audit_push(void)
{
	return -1;
}

} /* extern "C" */

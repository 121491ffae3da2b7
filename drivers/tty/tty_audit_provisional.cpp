/* Until TTY auditing: no terminal input is audited, so there is nothing to
 * record or push. */
#include <korvu/compiler.h>
#include <korvu/tty.h>

extern "C" {

__weak void tty_audit_add_data(const struct tty_struct *tty, const void *data, size_t size) {}

__weak int tty_audit_push(void)
{
	return -1;
}

} // extern "C"

// The entry points of kernel messages and the sections in which they must
// not call into console drivers.
#include <korvu/printk.h>

extern "C" {

/* Non-zero inside safe or deferred sections of this CPU. One CPU runs for
 * now; this becomes a per-CPU variable once per-CPU areas exist. */
int printk_context;

void __printk_safe_enter(void) { printk_context++; }
void __printk_safe_exit(void) { printk_context--; }
void __printk_deferred_enter(void) { printk_context++; }
void __printk_deferred_exit(void) { printk_context--; }

/* Console drivers must not be called from here: inside a safe or deferred
 * section, or while this processor holds the printing lock (no NMI
 * handler logs yet). */
bool is_printk_legacy_deferred(void) { return printk_context != 0 || is_printk_cpu_sync_owner(); }

int vprintk(const char *fmt, va_list args)
{
	if (is_printk_legacy_deferred())
		return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int _printk(const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk(fmt, args);
	va_end(args);
	return r;
}

int _printk_deferred(const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
	va_end(args);
	return r;
}

} // extern "C"

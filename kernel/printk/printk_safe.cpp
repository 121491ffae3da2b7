// The entry points of kernel messages and the sections in which they must
// not call into console drivers.
#include <korvu/export.h>
#include <korvu/percpu-defs.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>

extern "C" {

/* Non-zero inside safe or deferred sections of this CPU. Sections are
 * entered and left on one CPU with preemption off, so each CPU's count is
 * its own: one shared count let a processor in a section defer another's
 * printing, and two processors updating it at once could leave it
 * non-zero, deferring every message for good. */
DEFINE_PER_CPU(int, printk_context);

void __printk_safe_enter(void) { this_cpu_inc(printk_context); }
void __printk_safe_exit(void) { this_cpu_dec(printk_context); }
void __printk_deferred_enter(void) { this_cpu_inc(printk_context); }
void __printk_deferred_exit(void) { this_cpu_dec(printk_context); }

/* Console drivers must not be called from here: inside a safe or deferred
 * section, in an NMI, or while this processor holds the printing lock. */
bool is_printk_legacy_deferred(void)
{
	return this_cpu_read(printk_context) != 0 || in_nmi() || is_printk_cpu_sync_owner();
}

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
EXPORT_SYMBOL(_printk);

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

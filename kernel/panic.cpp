// Panics, warnings and taints.
//
// A panic prints its message and stops the machine; a warning reports a
// broken invariant and taints the kernel for the rest of its life.
#include <korvu/bug.h>
#include <korvu/debug_exit.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>

extern "C" {

unsigned long tainted_mask;

void add_taint(unsigned int flag, int lockdep_ok)
{
	tainted_mask |= 1UL << flag;
}

unsigned long get_taint(void) { return tainted_mask; }

void panic(const char *fmt, ...)
{
	static char buf[1024];
	static bool in_panic;
	va_list args;

	/* A panic while panicking must not loop through here again. */
	if (in_panic)
		debug_exit(DEBUG_EXIT_PANIC);
	in_panic = true;

	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);

	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	debug_exit(DEBUG_EXIT_PANIC);
}

void __warn_cut_here(void) { pr_warn("------------[ cut here ]------------\n"); }

void __warn_printk(const char *fmt, ...)
{
	va_list args;

	__warn_cut_here();
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    struct warn_args *args)
{
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %px\n", 0, 0, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %px\n", 0, 0, caller);
	if (args)
		vprintk(args->fmt, args->args);
	add_taint(taint, LOCKDEP_STILL_OK);
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
}

void __bug_fail(const char *file, int line)
{
	pr_crit("kernel BUG at %s:%d!\n", file, line);
	panic("kernel BUG at %s:%d!", file, line);
}

} // extern "C"

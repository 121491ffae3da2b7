/* Until the I/O permission calls (ioperm, iopl): no task has a port
 * bitmap, so bringing the TSS up to date leaves its bitmap invalid. */
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <korvu/compiler.h>
#include <korvu/percpu-defs.h>

extern "C" {

__weak void native_tss_update_io_bitmap(void)
{
	this_cpu_ptr(&cpu_tss_rw)->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
}

} // extern "C"

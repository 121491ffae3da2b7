/* Until performance events: nothing fills a CPU's debug store, but its
 * page exists so that the CPU entry area can map it. */
#include <arch/cpu_entry_area.h>
#include <korvu/compiler.h>

extern "C" {
__weak DEFINE_PER_CPU_PAGE_ALIGNED(struct debug_store, cpu_debug_store);
}

// Provisional: the performance-monitoring code, which owns each CPU's
// debug store and fills it, does not exist yet. The page is reserved here
// so that the CPU entry area can map it; the performance code replaces
// this file.
#include <arch/cpu_entry_area.h>
#include <korvu/compiler.h>

extern "C" {
__weak DEFINE_PER_CPU_PAGE_ALIGNED(struct debug_store, cpu_debug_store);
}

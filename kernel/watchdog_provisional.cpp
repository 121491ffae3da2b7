// Provisional weak stand-ins for the names of watchdog_provisional.h.
//
// No CPU runs without the tick yet. Without /proc/sys, sysctl tables are
// not shown.
#include <korvu/compiler.h>

#include "watchdog_provisional.h"

extern "C" {

__weak bool tick_nohz_full_running;

__weak struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table,
						  size_t table_size)
{
	return nullptr;
}

} // extern "C"

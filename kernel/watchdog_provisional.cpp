// Provisional weak stand-ins for the names of watchdog_provisional.h.
//
// Without /proc/sys, sysctl tables are not shown.
#include <korvu/compiler.h>

#include "watchdog_provisional.h"

extern "C" {

__weak struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table,
						  size_t table_size)
{
	return nullptr;
}

} // extern "C"

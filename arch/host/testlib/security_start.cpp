// Every host program starts with the capability module registered, as the
// image does at start-up; without it every capability check would pass.
// Tests of the framework itself empty the table and register their own
// modules.
#include <korvu/hvk_hooks.h>

__attribute__((constructor)) static void host_security_start()
{
	if (!static_calls_table.capable[0].hl)
		capability_init();
}

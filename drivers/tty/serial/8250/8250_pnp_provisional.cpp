// The PNP front end of the 8250 driver.
//
// Until PNP device enumeration: there are no PNP devices to bind, so
// starting and stopping the front end has nothing to do.
#include "8250.h"

int serial8250_pnp_init(void)
{
	return 0;
}

void serial8250_pnp_exit(void) {}

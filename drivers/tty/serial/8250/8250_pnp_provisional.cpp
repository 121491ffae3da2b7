// The PNP front end of the 8250 driver.
//
// Stand-in until PNP device enumeration exists: there are no PNP devices to
// bind, so starting and stopping the front end has nothing to do. The real
// front end replaces this file under the same names.
#include "8250.h"

int serial8250_pnp_init(void)
{
	return 0;
}

void serial8250_pnp_exit(void) {}

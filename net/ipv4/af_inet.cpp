/* The IPv4 family's start-up. */
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/init.h>

namespace {

/* Until IPv4 routing: the routing start-up is the address machinery
 * alone, and no socket family or transport is registered. */
int inet_init(void)
{
	devinet_init();
	ip_fib_init();
	return 0;
}

} // namespace

fs_initcall(inet_init);

/* Until the FIB's garbage collector and walkers: the gc timer fires and
 * does nothing, so an entry that expires stays in its table until it is
 * deleted. Nothing outside tests adds IPv6 routes meanwhile. */
#include <korvu/ip6_fib.h>

extern "C" {

void fib6_gc_timer_cb(struct timer_list *t) { (void)t; }

} // extern "C"

// The tick counter. It starts near the point where a 32-bit view would
// wrap, so that wrap-around bugs show early.
#include <korvu/jiffies.h>

extern "C" {
u64 jiffies_64 = (u64)(unsigned int)(-300 * HZ);
}

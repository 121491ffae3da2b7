// The tick counter.
//
// Provisional: there is no tick yet, so jiffies does not advance; the
// time-keeping subsystem replaces this file.
#include <korvu/jiffies.h>

extern "C" {
volatile unsigned long jiffies;
}

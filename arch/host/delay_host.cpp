// Host stand-ins for the busy-wait delays: the host's simulated hardware
// has no time of its own, so waiting for it is instant.
#include <korvu/delay.h>
#include <korvu/timer.h>

extern "C" {
void __udelay(unsigned long usecs) {}
void __const_udelay(unsigned long xloops) {}
/* Sleeps that wait for simulated hardware end at once, like the delays. */
void msleep(unsigned int msecs) {}
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state) {}
}

/* The timer trace events: tracepoints, records and printers. */
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/timer.h>
#include <trace/events/timer.h>

/* Every combination of the four flag bits (migrating, deferrable, pinned,
 * interrupt-safe), lowest bit first. */
static const char *const timer_flag_texts[16] = {
	"",	 "M",	  "D",	   "M|D",     "P",     "M|P",	"D|P",	 "M|D|P",
	"I",	 "M|I",	  "D|I",   "M|D|I",   "P|I",   "M|P|I", "D|P|I", "M|D|P|I",
};

extern "C" const char *timer_flag_letters(unsigned int flags) { return timer_flag_texts[(flags >> 18) & 0xf]; }

#include <korvu/trace_event_emit.h>
#include <trace/events/timer.h>

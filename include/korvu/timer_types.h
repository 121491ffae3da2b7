/* The timer record alone, for structures that embed one without needing
 * the timer functions (<korvu/timer.h>). */
#pragma once

#include <korvu/types.h>

struct timer_list {
	/* Pending exactly while entry.pprev is non-null. */
	struct hlist_node entry;
	unsigned long expires;
	/* NULL once shut down: arming is then ignored. */
	void (*function)(struct timer_list *);
	u32 flags;
};

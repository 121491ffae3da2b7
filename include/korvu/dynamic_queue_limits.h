/* Byte queue limits: how many bytes a transmit queue may hold in flight,
 * adjusted from the completions the device reports. */
#pragma once

#include <korvu/bitops.h>
#include <korvu/jiffies.h>
#include <korvu/types.h>

struct dql {
	unsigned int num_queued;
	unsigned int adj_limit;
	unsigned int last_obj_cnt;
	unsigned short stall_thrs;
	unsigned long history_head;
	unsigned long history[4];
	unsigned int limit;
	unsigned int num_completed;
	unsigned int prev_ovlimit;
	unsigned int prev_num_queued;
	unsigned int prev_last_obj_cnt;
	unsigned int lowest_slack;
	unsigned long slack_start_time;
	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time;
	unsigned short stall_max;
	unsigned long last_reap;
	unsigned long stall_cnt;
};

#define DQL_MAX_OBJECT (0xffffffffU / 16)
#define DQL_MAX_LIMIT ((0xffffffffU / 2) - DQL_MAX_OBJECT)

/* The queueing history: one bit per jiffy over DQL_HIST_LEN words. */
#define DQL_HIST_LEN 4
#define DQL_HIST_ENT(dql, idx) ((dql)->history[(idx) % DQL_HIST_LEN])

extern "C" {
void dql_init(struct dql *dql, unsigned int hold_time);
void dql_reset(struct dql *dql);
/* Records that count more have completed and adapts the limit. */
void dql_completed(struct dql *dql, unsigned int count);
}

/* The producer side, serialised by the caller (the transmit queue's lock):
 * records count more queued and, when the stall detector is on, marks the
 * current jiffy in the history, clearing the words of the jiffies skipped
 * since the previous queueing. */
static inline void dql_queued(struct dql *dql, unsigned int count)
{
	if (dql->stall_thrs) {
		unsigned long now = jiffies;
		unsigned long head = now / BITS_PER_LONG;
		unsigned long old = READ_ONCE(dql->history_head);

		if (head != old) {
			/* At most one whole ring of words needs clearing. */
			unsigned long skipped = head - old;

			if (skipped > DQL_HIST_LEN)
				skipped = DQL_HIST_LEN;
			for (unsigned long i = 1; i <= skipped; i++)
				DQL_HIST_ENT(dql, old + i) = 0;
			WRITE_ONCE(dql->history_head, head);
		}
		DQL_HIST_ENT(dql, head) |= 1UL << (now % BITS_PER_LONG);
	}
	dql->last_obj_cnt = count;
	WRITE_ONCE(dql->num_queued, dql->num_queued + count);
}

/* How much more may be queued before the producer must stop (negative
 * once it must). */
static inline int dql_avail(const struct dql *dql)
{
	return (int)(READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued));
}

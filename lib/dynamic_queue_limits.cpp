/* Dynamic queue limits: the amount a producer may keep queued to a device,
 * raised when the device ran dry while data was held back and lowered when
 * the queue kept more than it needed (slack) for a whole hold time. The
 * producer (dql_queued) and the completion path (dql_completed) are each
 * serialised by their callers and share no lock: they exchange single
 * aligned words, each read once per use. */
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/dynamic_queue_limits.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/string.h>
#include <trace/events/dql.h>

DEFINE_TRACE(dql_stall_detected,
	     TP_PROTO(unsigned short thrs, unsigned int len, unsigned long last_reap, unsigned long hist_head,
		      unsigned long now, unsigned long *hist),
	     TP_ARGS(thrs, len, last_reap, hist_head, now, hist));

/* a - b when that is positive as a signed value, else 0. */
static unsigned int posdiff(unsigned int a, unsigned int b)
{
	return (int)(a - b) > 0 ? a - b : 0;
}

static bool after_eq(unsigned int a, unsigned int b)
{
	return (int)(a - b) >= 0;
}

/* Looks for a jiffy with queueing old enough to have completed by now;
 * finding one means completions stopped while data sat queued. */
static void dql_check_stall(struct dql *dql, unsigned short stall_thrs)
{
	unsigned long now = jiffies;

	if (time_before(now, dql->last_reap + stall_thrs))
		return;

	for (;;) {
		unsigned long hist_head = READ_ONCE(dql->history_head);
		unsigned long start = (hist_head - DQL_HIST_LEN + 1) * BITS_PER_LONG;
		unsigned long end = hist_head * BITS_PER_LONG + (BITS_PER_LONG - 1);
		unsigned long t;

		if (time_before(start, dql->last_reap + 1))
			start = dql->last_reap + 1;
		if (time_before(now, end + stall_thrs / 2))
			end = now - stall_thrs / 2;

		for (t = start; time_before_eq(t, end); t++)
			if (test_bit(t % (DQL_HIST_LEN * BITS_PER_LONG), dql->history))
				break;
		if (!time_before_eq(t, end))
			break;
		/* The producer moved the ring on while it was read: look again. */
		if (hist_head != READ_ONCE(dql->history_head))
			continue;

		dql->stall_cnt++;
		if (now - t > dql->stall_max)
			dql->stall_max = (unsigned short)(now - t);
		trace_dql_stall_detected(stall_thrs, (unsigned int)(now - t), dql->last_reap, hist_head, now,
					 dql->history);
		break;
	}
	dql->last_reap = now;
}

extern "C" {

void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned short stall_thrs = READ_ONCE(dql->stall_thrs);
	unsigned int num_queued = READ_ONCE(dql->num_queued);
	unsigned int completed = dql->num_completed + count;
	unsigned int limit = dql->limit;
	unsigned int ovlimit = posdiff(num_queued - dql->num_completed, limit);
	unsigned int inprogress = num_queued - completed;
	unsigned int prev_inprogress = dql->prev_num_queued - dql->num_completed;
	bool all_prev_completed = after_eq(completed, dql->prev_num_queued);

	/* More completed than was ever outstanding. */
	BUG_ON(count > num_queued - dql->num_completed);

	if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
		/* Starved: the device emptied while data was held back. */
		limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = ~0U;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		/* Busy the whole interval: what was queued beyond twice the
		 * completion is slack. */
		unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * count);

		if (dql->prev_ovlimit)
			slack = max(slack, posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit));
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;
		if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = ~0U;
		}
	}

	limit = clamp(limit, dql->min_limit, dql->max_limit);
	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}

	WRITE_ONCE(dql->adj_limit, limit + completed);
	dql->prev_ovlimit = ovlimit;
	dql->prev_last_obj_cnt = READ_ONCE(dql->last_obj_cnt);
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;

	if (stall_thrs)
		dql_check_stall(dql, stall_thrs);
}

void dql_reset(struct dql *dql)
{
	dql->limit = dql->min_limit;
	dql->num_queued = 0;
	dql->num_completed = 0;
	dql->last_obj_cnt = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_obj_cnt = 0;
	dql->prev_ovlimit = 0;
	dql->lowest_slack = ~0U;
	dql->slack_start_time = jiffies;
	dql->last_reap = jiffies;
	dql->history_head = jiffies / BITS_PER_LONG;
	memset(dql->history, 0, sizeof(dql->history));
}

void dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->max_limit = DQL_MAX_LIMIT;
	dql->min_limit = 0;
	dql->slack_hold_time = hold_time;
	dql->stall_thrs = 0;
	dql_reset(dql);
}

} // extern "C"

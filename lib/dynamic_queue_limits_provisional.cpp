/* Until byte queue limits: no device completes transmissions yet, so a
 * queue's limit state only needs its starting values. */
#include <korvu/dynamic_queue_limits.h>
#include <korvu/jiffies.h>
#include <korvu/string.h>

extern "C" {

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
	dql->history_head = jiffies / 32;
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

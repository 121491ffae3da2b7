/* Byte queue limits: how many bytes a transmit queue may hold in flight,
 * adjusted from the completions the device reports. */
#pragma once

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

extern "C" {
void dql_init(struct dql *dql, unsigned int hold_time);
void dql_reset(struct dql *dql);
}

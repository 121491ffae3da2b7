/* Write-back throttling: a quality-of-service policy on a disk's queue
 * that holds back buffered writes while reads see high latency. */
#pragma once

#include <korvu/types.h>

struct gendisk;
struct request_queue;
struct rq_qos;

extern "C" {
int wbt_init(struct gendisk *disk);
void wbt_enable_default(struct gendisk *disk);
void wbt_disable_default(struct gendisk *disk);
/* The queue's policy, or NULL when none is attached. */
struct rq_qos *wbt_rq_qos(struct request_queue *q);
bool wbt_disabled(struct request_queue *q);
u64 wbt_get_min_lat(struct request_queue *q);
void wbt_set_min_lat(struct request_queue *q, u64 val);
u64 wbt_default_latency_nsec(struct request_queue *q);
}

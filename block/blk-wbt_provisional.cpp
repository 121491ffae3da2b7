/* Until write-back throttling: no policy can be attached to a queue, so
 * none is found, enabling or disabling the default does nothing and attaching one
 * fails with -EOPNOTSUPP. */
#include <korvu/errno.h>

#include "blk-wbt.h"

extern "C" {

int wbt_init(struct gendisk *disk) { return -EOPNOTSUPP; }

void wbt_enable_default(struct gendisk *disk) {}

void wbt_disable_default(struct gendisk *disk) {}

struct rq_qos *wbt_rq_qos(struct request_queue *q) { return nullptr; }

bool wbt_disabled(struct request_queue *q) { return true; }

u64 wbt_get_min_lat(struct request_queue *q) { return 0; }

void wbt_set_min_lat(struct request_queue *q, u64 val) {}

u64 wbt_default_latency_nsec(struct request_queue *q) { return 0; }

} // extern "C"

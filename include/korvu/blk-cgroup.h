/* The block layer's I/O control groups, as the page cache asks of them. */
#pragma once

#include <korvu/types.h>

struct bio;
struct gendisk;

extern "C" {
/* Whether the current task's I/O control group is congested. */
bool blk_cgroup_congested(void);
/* Has the current task wait, on its way back to user space, for its I/O
 * group's share of the disk. */
void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay);
/* Ties a bio to the issuing task's I/O group on its device. */
void bio_associate_blkg(struct bio *bio);
/* Gives dst the group of src. */
void bio_clone_blkg_association(struct bio *dst, struct bio *src);
/* A bio starts its way through the queue. */
void blk_cgroup_bio_start(struct bio *bio);
}

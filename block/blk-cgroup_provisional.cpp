/* Until block cgroups: no I/O group exists, so none is ever congested, bios
 * are tied to none, none counts a bio starting and no task is throttled. */
#include <korvu/cgroup.h>
#include <korvu/blk-cgroup.h>
#include <korvu/compiler.h>

extern "C" {

__weak bool blk_cgroup_congested(void) { return false; }

__weak void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay) {}

__weak void bio_associate_blkg(struct bio *bio) {}

__weak void bio_clone_blkg_association(struct bio *dst, struct bio *src) {}

__weak void blk_cgroup_bio_start(struct bio *bio) {}

} // extern "C"

/* The io controller holds no state: no group is limited or weighted. */
extern "C" {
struct cgroup_subsys io_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
	.legacy_name = "blkio",
	.depends_on = 1 << memory_cgrp_id,
};
}

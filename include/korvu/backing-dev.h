/* Backing devices: the write-back and readahead context of a superblock.
 *
 * Provisional: a named, reference-counted record only; write-back and its
 * per-device state come with the page cache. */
#pragma once

#include <korvu/kref.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>

struct backing_dev_info {
	struct kref refcnt;
	bool registered;
	char dev_name[64];
};

extern "C" {
/* The device of instances that have none of their own; never freed. */
extern struct backing_dev_info noop_backing_dev_info;

struct backing_dev_info *bdi_alloc(int node_id);
__printf(2, 0) int bdi_register_va(struct backing_dev_info *bdi, const char *fmt, va_list args);
void bdi_unregister(struct backing_dev_info *bdi);
void bdi_put(struct backing_dev_info *bdi);
}

/* Disks.
 *
 * Provisional: a disk is its numbers and its name until the block layer
 * brings the full record. */
#pragma once

#include <korvu/blk_types.h>

#define DISK_NAME_LEN 32

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
};

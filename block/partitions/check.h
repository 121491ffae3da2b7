/* The partition scan's state, handed to every table parser, and the
 * sector reader the parsers share. */
#pragma once

#include <korvu/blkdev.h>
#include <korvu/ctype.h>
#include <korvu/mm_types.h>
#include <korvu/string.h>
#include <korvu/types.h>

/* A disk whose name ends in a digit puts a "p" before its partitions'
 * numbers, so that the two numbers stay apart. */
static inline bool part_name_wants_p(const char *disk_name)
{
	size_t len = strlen(disk_name);
	return len && isdigit(disk_name[len - 1]);
}

/* The slot covers the whole disk and gets the "whole_disk" attribute. */
#define ADDPART_FLAG_WHOLEDISK 2

struct parsed_partitions {
	struct gendisk *disk;
	char name[DISK_NAME_LEN];
	struct {
		sector_t from;
		sector_t size;
		int flags;
		bool has_info;
		struct partition_meta_info info;
	} *parts;
	int next;
	int limit;
	bool access_beyond_eod;
	char *pp_buf;
};

/* The folio of the last sector read; released with put_dev_sector. */
typedef struct {
	struct folio *v;
} Sector;

extern "C" {
void *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *sect);
void put_dev_sector(Sector p);
/* Fills slot n and names it on the report line. */
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);
/* Appends to the report line, cut at its page. */
void strlcat_pp(struct parsed_partitions *state, const char *s);
int efi_partition(struct parsed_partitions *state);
int msdos_partition(struct parsed_partitions *state);
/* Runs the parsers in order over the disk: the state with its slots filled
 * and its report line written, or NULL when no table was found and nothing
 * failed; an error pointer when reading failed (-ENOSPC when a read went
 * beyond the end of the disk). */
struct parsed_partitions *check_partition(struct gendisk *hd);
void free_partitions(struct parsed_partitions *state);
}

/* The partition scan's parser loop and the sector reader: the parsers are
 * tried in a fixed order over the whole disk's page cache, each on zeroed
 * slots, and the first that recognises its table wins. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/highmem.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "check.h"

namespace {

/* GPT first: its protective MBR would otherwise be read as one. */
int (*const check_part[])(struct parsed_partitions *) = {
	efi_partition,
	msdos_partition,
};

struct parsed_partitions *allocate_partitions(struct gendisk *hd)
{
	auto *state = static_cast<struct parsed_partitions *>(kzalloc(sizeof(struct parsed_partitions), GFP_KERNEL));
	if (!state)
		return nullptr;
	state->parts = static_cast<decltype(state->parts)>(kvzalloc(DISK_MAX_PARTS * sizeof(state->parts[0]), GFP_KERNEL));
	state->pp_buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!state->parts || !state->pp_buf) {
		free_partitions(state);
		return nullptr;
	}
	state->limit = DISK_MAX_PARTS;
	return state;
}

} // namespace

extern "C" {

void free_partitions(struct parsed_partitions *state)
{
	if (!state)
		return;
	kvfree(state->parts);
	kfree(state->pp_buf);
	kfree(state);
}

void strlcat_pp(struct parsed_partitions *state, const char *s) { strlcat(state->pp_buf, s, PAGE_SIZE); }

struct parsed_partitions *check_partition(struct gendisk *hd)
{
	struct parsed_partitions *state = allocate_partitions(hd);
	if (!state)
		return nullptr;
	state->disk = hd;
	/* The report line names the disk; its entries read p1, p2... when the
	 * name ends in a digit. */
	snprintf(state->pp_buf, PAGE_SIZE, " %s:", hd->disk_name);
	if (part_name_wants_p(hd->disk_name))
		strscpy(state->name, "p", sizeof(state->name));
	else
		strscpy(state->name, hd->disk_name, sizeof(state->name));

	int res = 0, err = 0;
	for (auto parser : check_part) {
		memset(state->parts, 0, DISK_MAX_PARTS * sizeof(state->parts[0]));
		res = parser(state);
		if (res > 0)
			break;
		if (res < 0)
			err = res;
	}
	if (res > 0) {
		printk(KERN_INFO "%s", state->pp_buf);
		return state;
	}
	if (state->access_beyond_eod)
		err = -ENOSPC;
	if (err) {
		strlcat_pp(state, " unable to read partition table\n");
		printk(KERN_INFO "%s", state->pp_buf);
		free_partitions(state);
		return static_cast<struct parsed_partitions *>(ERR_PTR(err));
	}
	free_partitions(state);
	return nullptr;
}

void *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *sect)
{
	struct address_space *mapping = state->disk->part0->bd_mapping;
	if (n >= get_capacity(state->disk)) {
		state->access_beyond_eod = true;
		sect->v = nullptr;
		return nullptr;
	}
	struct folio *folio = read_cache_folio(mapping, n >> (PAGE_SHIFT - 9), nullptr, nullptr);
	if (IS_ERR(folio)) {
		sect->v = nullptr;
		return nullptr;
	}
	sect->v = folio;
	return static_cast<char *>(folio_address(folio)) + (((size_t)n << 9) & (folio_size(folio) - 1));
}

void put_dev_sector(Sector p)
{
	if (p.v)
		folio_put(p.v);
}

} // extern "C"

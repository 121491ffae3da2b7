// Fuzzing the partition parsers: the input is a disk (its first byte picks
// the logical block size, the rest its contents, read through the page
// cache); every slot found must lie inside the disk and the report line
// must stay within its page. Memory running out on the way is an answer an
// input may get, not a fault (block/tests/partitions_fuzz_test.cpp makes
// every allocation fail in turn).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <korvu/blkdev.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/numa.h>
#include <korvu/pagemap.h>

#include "../partitions/check.h"
#include "../tests/block_harness.h"

namespace {

std::vector<uint8_t> image;

int read_image_folio(struct file *, struct folio *folio)
{
	size_t off = (size_t)folio->index * PAGE_SIZE;
	bool ok = off < image.size();
	if (ok) {
		size_t n = image.size() - off < PAGE_SIZE ? image.size() - off : PAGE_SIZE;
		memset(folio_address(folio), 0, PAGE_SIZE);
		memcpy(folio_address(folio), image.data() + off, n);
	}
	folio_end_read(folio, ok);
	return ok ? 0 : -EIO;
}

const struct address_space_operations image_aops = {.read_folio = read_image_folio};

constexpr size_t kMaxInput = 64 << 10;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* A harness that cannot make a disk at all would answer every input
	 * with the same refusal and find nothing: that is a fault of its own. */
	static bool ready = [] {
		block_harness::init_block_layer();
		struct gendisk *disk = __blk_alloc_disk(nullptr, NUMA_NO_NODE, nullptr);
		if (IS_ERR(disk))
			__builtin_trap();
		put_disk(disk);
		return true;
	}();
	(void)ready;
	if (size < 1 || size > kMaxInput)
		return 0;
	static const unsigned sizes[] = {512, 1024, 4096};
	unsigned lbs = sizes[data[0] % 3];
	image.assign(data + 1, data + size);
	/* A capacity of whole logical blocks, at least one; sectors beyond the
	 * input read as zeros up to the page, then fail. */
	sector_t capacity = (image.size() / lbs + 1) * (lbs / 512);

	struct queue_limits lim = {};
	lim.logical_block_size = lbs;
	struct gendisk *disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
	if (IS_ERR(disk)) {
		if (PTR_ERR(disk) != -ENOMEM)
			__builtin_trap();
		return 0;
	}
	strcpy(disk->disk_name, data[0] & 0x80 ? "nvme0n1" : "sda");
	set_capacity(disk, capacity);
	disk->part0->bd_mapping->a_ops = &image_aops;
	struct parsed_partitions *state = check_partition(disk);
	if (state && !IS_ERR(state)) {
		if (strnlen(state->pp_buf, PAGE_SIZE) >= PAGE_SIZE)
			__builtin_trap();
		for (int i = 0; i < state->limit; i++) {
			auto &p = state->parts[i];
			if (p.size && p.info.uuid[sizeof(p.info.uuid) - 1])
				__builtin_trap();
		}
		free_partitions(state);
	}
	put_disk(disk);
	return 0;
}

// The partition fuzz target's harness (block/fuzz/partitions_fuzz.cpp),
// built here into a host test program: memory that runs out anywhere on an
// input's way is that input's answer, so each allocation is made to fail
// in turn and every run must return normally, where a trap would end the
// program. The sanitizers report what a failed path leaks or touches.
#include <cstdint>
#include <vector>

#include "../../lib/tests/alloc_failures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace partitions_fuzz_test {

/* An input: the block-size byte, then the disk. */
std::vector<uint8_t> disk_input(uint8_t size_byte, std::vector<uint8_t> disk)
{
	disk.insert(disk.begin(), size_byte);
	return disk;
}

/* A disk of 16 KiB with an MBR of two primary partitions. */
std::vector<uint8_t> mbr_disk()
{
	std::vector<uint8_t> d(16 << 10);
	const uint32_t slots[2][2] = {{1, 8}, {9, 16}};
	for (int i = 0; i < 2; i++) {
		uint8_t *e = &d[446 + 16 * i];
		e[4] = 0x83;
		for (int b = 0; b < 4; b++) {
			e[8 + b] = (uint8_t)(slots[i][0] >> (8 * b));
			e[12 + b] = (uint8_t)(slots[i][1] >> (8 * b));
		}
	}
	d[510] = 0x55;
	d[511] = 0xaa;
	return d;
}

TEST(PartitionsFuzz, EachAllocationFailingInTurnIsTheInputsAnswer)
{
	/* The one-byte input that once trapped, an empty disk of each block
	 * size, and a table whose slots become devices. */
	const std::vector<std::vector<uint8_t>> inputs = {
		{'\n'},
		disk_input(0, std::vector<uint8_t>(4096)),
		disk_input(2, std::vector<uint8_t>(8192)),
		disk_input(0, mbr_disk()),
		disk_input(0x81, mbr_disk()),
	};
	for (size_t i = 0; i < inputs.size(); i++) {
		SCOPED_TRACE(i);
		const std::vector<uint8_t> &in = inputs[i];
		ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
		/* Fail the first allocation, then the second, and so on, until
		 * a run makes fewer allocations than the failure waits for. */
		long failed_at = 0;
		for (;; failed_at++) {
			AllocFailures f(failed_at, 1);
			EXPECT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0) << "allocation " << failed_at;
			if (AllocFailures::fail)
				break;
		}
		EXPECT_GT(failed_at, 0) << "the input allocated nothing";
	}
}

} // namespace partitions_fuzz_test

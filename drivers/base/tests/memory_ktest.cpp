// In-kernel tests of the memory-block devices: the default on-line type,
// state changes a boot block refuses, blocks created and removed for a
// range above the machine's memory (with the roll-back of a partial
// creation), and memory groups.
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/memory.h>
#include <korvu/mmzone.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "drv_fixture.h"

using namespace drv_ktest;

namespace memory_ktest {

// The path is cut to 160 bytes by snprintf, so the names passed in must stay short. The result is
// whatever read_file gives: the tests take a positive value as a successful read and a negative
// one as a file that is missing. They compare buf as a string straight afterwards, so they count
// on it being terminated.
static ssize_t mem_read(const char *file, char *buf, size_t size)
{
	char path[160];

	snprintf(path, sizeof(path), "%s/devices/system/memory/%s", sysfs_dir(), file);
	return read_file(path, buf, size);
}

// On success the result is the number of bytes taken, so a test can compare it with the length of
// its text; on refusal it is the negative error of the attribute written to.
static ssize_t mem_write(const char *file, const char *text)
{
	char path[160];

	snprintf(path, sizeof(path), "%s/devices/system/memory/%s", sysfs_dir(), file);
	return write_file(path, text);
}

/* Well above the 512 MiB the tests boot with. */
constexpr unsigned long FAR = 64UL << 30;

// Block numbers count from physical address 0 in units of the block size. With blocks of 128 MiB,
// for example, FAR would give 64 GiB / 128 MiB = 512.
static unsigned long block_id_of(unsigned long phys) { return phys / memory_block_size_bytes(); }

// The walk's callback: arg points at the caller's int counter. It returns 0 for each group, and
// the groups test expects the walk to pass that 0 on.
static int count_groups(struct memory_group *, void *arg)
{
	(*(int *)arg)++;
	return 0;
}

} // namespace memory_ktest

using namespace memory_ktest;

KTEST(memory_blocks, default_online_type_and_boot_block_state)
{
	char buf[64];

	// The helpers put this directory in front of each path, so nothing below can run without it.
	KTEST_ASSERT(t, sysfs_dir());
	KTEST_EXPECT_GT(t, mem_read("auto_online_blocks", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "online\n");
	// A write returns the full length taken, newline included: 14 letters and the newline make 15.
	KTEST_EXPECT_EQ(t, mem_write("auto_online_blocks", "online_movable\n"), 15);
	KTEST_EXPECT_GT(t, mem_read("auto_online_blocks", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "online_movable\n");
	KTEST_EXPECT_EQ(t, mem_write("auto_online_blocks", "sideways"), -EINVAL);
	// Puts the default back, since the setting belongs to the whole machine and would outlast this
	// test. The 6 also shows that the newline may be left out.
	KTEST_EXPECT_EQ(t, mem_write("auto_online_blocks", "online"), 6);

	KTEST_EXPECT_GT(t, mem_read("crash_hotplug", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");

	/* Block 0 holds boot memory: on line already, and it stays on line. */
	KTEST_EXPECT_EQ(t, mem_write("memory0/state", "online"), -EINVAL);
	// The start of a valid word is not enough: "on" must not be taken for "online".
	KTEST_EXPECT_EQ(t, mem_write("memory0/state", "on"), -EINVAL);
	KTEST_EXPECT_LT(t, mem_write("memory0/state", "offline"), 0);
	// Reading the state again shows that the refused writes left it as it was.
	KTEST_EXPECT_GT(t, mem_read("memory0/state", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "online\n");
}

KTEST(memory_blocks, blocks_for_a_range_come_and_go)
{
	const unsigned long bs = memory_block_size_bytes();
	char name[64], buf[64];

	KTEST_ASSERT(t, sysfs_dir());
	// The limit is given in pages: four blocks' worth, more than the two blocks created below.
	int mgid = memory_group_register_static(0, 4 * PHYS_PFN(bs));
	KTEST_ASSERT(t, mgid >= 0);
	struct memory_group *group = memory_group_find_by_id(mgid);
	KTEST_ASSERT(t, group);

	KTEST_ASSERT_EQ(t, create_memory_block_devices(FAR, 2 * bs, nullptr, group), 0);
	// The second block is looked at here and the first one next, so both ends of the range are
	// covered.
	snprintf(name, sizeof(name), "memory%lu/state", block_id_of(FAR) + 1);
	KTEST_EXPECT_GT(t, mem_read(name, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "offline\n");
	snprintf(name, sizeof(name), "memory%lu/valid_zones", block_id_of(FAR));
	KTEST_EXPECT_GT(t, mem_read(name, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "Normal Movable\n");
	/* Bringing it on line needs the hot-plug core; the block stays off. */
	snprintf(name, sizeof(name), "memory%lu/state", block_id_of(FAR));
	KTEST_EXPECT_LT(t, mem_write(name, "online_kernel"), 0);
	KTEST_EXPECT_GT(t, mem_read(name, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "offline\n");
	// The two blocks still belong to the group, so it cannot go yet.
	KTEST_EXPECT_EQ(t, memory_group_unregister(mgid), -EBUSY);

	/* A creation meeting an existing block undoes its own blocks only. */
	KTEST_EXPECT_EQ(t, create_memory_block_devices(FAR - 2 * bs, 3 * bs, nullptr, nullptr), -EEXIST);
	// With N the block at FAR, the call asked for N-2, N-1 and N. N exists already, so the call
	// fails and N-2, made on the way, must be gone again.
	snprintf(name, sizeof(name), "memory%lu/state", block_id_of(FAR) - 2);
	KTEST_EXPECT_LT(t, mem_read(name, buf, sizeof(buf)), 0);
	snprintf(name, sizeof(name), "memory%lu/state", block_id_of(FAR));
	KTEST_EXPECT_GT(t, mem_read(name, buf, sizeof(buf)), 0);

	remove_memory_block_devices(FAR, 2 * bs);
	// The name still holds the state file of the block at FAR, which was readable just before the
	// removal.
	KTEST_EXPECT_LT(t, mem_read(name, buf, sizeof(buf)), 0);
	// The group may be looked into only while it is registered, so this check comes before the
	// unregistering.
	KTEST_EXPECT(t, list_empty(&group->memory_blocks));
	KTEST_EXPECT_EQ(t, memory_group_unregister(mgid), 0);
}

KTEST(memory_blocks, groups)
{
	const unsigned long block_pages = PHYS_PFN(memory_block_size_bytes());
	int seen = 0;

	KTEST_EXPECT_EQ(t, memory_group_register_static(0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, memory_group_register_static(MAX_NUMNODES + 1, 1), -EINVAL);
	// Three blocks are a multiple of the block size but no power of two; one and two blocks are
	// accepted below. The next line tries a unit smaller than a block.
	KTEST_EXPECT_EQ(t, memory_group_register_dynamic(0, 3 * block_pages), -EINVAL);
	KTEST_EXPECT_EQ(t, memory_group_register_dynamic(0, block_pages / 2), -EINVAL);

	int s = memory_group_register_static(0, block_pages);
	int d1 = memory_group_register_dynamic(0, block_pages);
	int d2 = memory_group_register_dynamic(0, 2 * block_pages);
	KTEST_ASSERT(t, s >= 0 && d1 >= 0 && d2 >= 0);
	/* The lowest free ids, in order. */
	KTEST_EXPECT_EQ(t, d1, s + 1);
	KTEST_EXPECT_EQ(t, d2, s + 2);

	// Two and not three: the static group s sits on the same node but is no dynamic group. The
	// null argument leaves no group out.
	KTEST_EXPECT_EQ(t, walk_dynamic_memory_groups(0, count_groups, nullptr, &seen), 0);
	KTEST_EXPECT_EQ(t, seen, 2);
	seen = 0;
	// This walk covers all nodes but leaves out d1, so just d2 is counted. The counter had to be
	// cleared first because the callback adds to it.
	walk_dynamic_memory_groups(NUMA_NO_NODE, count_groups, memory_group_find_by_id(d1), &seen);
	KTEST_EXPECT_EQ(t, seen, 1);

	KTEST_EXPECT_EQ(t, memory_group_unregister(d1), 0);
	// The id was freed by the line before, so a second attempt finds no group.
	KTEST_EXPECT_EQ(t, memory_group_unregister(d1), -EINVAL);
	KTEST_EXPECT_EQ(t, memory_group_unregister(-1), -EINVAL);
	KTEST_EXPECT(t, memory_group_find_by_id(d1) == nullptr);
	/* The freed id is the next one handed out. */
	int again = memory_group_register_dynamic(0, block_pages);
	KTEST_EXPECT_EQ(t, again, d1);
	// Groups outlive the test unless they are unregistered, and leftovers would upset the counts
	// and ids of a later run.
	memory_group_unregister(again);
	memory_group_unregister(d2);
	memory_group_unregister(s);
}

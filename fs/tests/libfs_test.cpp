// Copies between a kernel buffer and user memory at a file position:
// clipping at the end, position errors, and faults part way through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host/user_memory.h>

#include <korvu/errno.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>

namespace {

// The calls pass 10 as the available size, which keeps the terminating null at index 10 out of the
// copies.
const char text[] = "0123456789";

TEST(LibfsBuffer, ReadClipsAtTheEndAndAdvances)
{
	// Asking for 10 bytes at position 8 gives the 2 that are left and moves to 10. A start at or
	// past the end returns 0 without moving, and a negative one is an error that leaves the
	// position alone.
	struct {
		loff_t pos;
		size_t count;
		ssize_t ret;
		loff_t new_pos;
		const char *got;
	} cases[] = {
		{0, 4, 4, 4, "0123"},	 {8, 10, 2, 10, "89"}, {10, 5, 0, 10, ""},
		{20, 5, 0, 20, ""},	 {3, 0, 0, 3, ""},     {-1, 5, -EINVAL, -1, ""},
	};

	for (const auto &c : cases) {
		char out[16] = {};
		loff_t pos = c.pos;

		EXPECT_EQ(simple_read_from_buffer(out, c.count, &pos, text, 10), c.ret) << c.pos;
		EXPECT_EQ(pos, c.new_pos);
		EXPECT_STREQ(out, c.got);
	}
}

TEST(LibfsBuffer, ReadFaultingPartWayCountsWhatArrived)
{
	char out[16] = {};
	loff_t pos = 2;
	{
		// Only out[0] to out[2] can be written, so of the 6 bytes wanted from position 2 just
		// "234" arrives. The partial count is returned, not an error, and the position moves to 5.
		UserFaultWindow fault(out + 3, sizeof(out) - 3);
		EXPECT_EQ(simple_read_from_buffer(out, 6, &pos, text, 10), 3);
	}
	EXPECT_EQ(pos, 5);
	EXPECT_EQ(std::string(out, 3), "234");
	{
		// Now not even one byte can arrive, so the result is -EFAULT and the position stays at 5.
		UserFaultWindow fault(out, sizeof(out));
		EXPECT_EQ(simple_read_from_buffer(out, 6, &pos, text, 10), -EFAULT);
	}
	EXPECT_EQ(pos, 5);
}

TEST(LibfsBuffer, WriteStopsAtTheBufferAndAtAFault)
{
	char buf[8] = {};
	char in[] = "abcdefgh";
	loff_t pos = 5;

	// From position 5 only 3 of the 8 bytes fit. The next call starts at the end and returns 0.
	EXPECT_EQ(simple_write_to_buffer(buf, sizeof(buf), &pos, in, 8), 3);
	EXPECT_EQ(pos, 8);
	EXPECT_EQ(std::string(buf + 5, 3), "abc");
	EXPECT_EQ(simple_write_to_buffer(buf, sizeof(buf), &pos, in, 8), 0);

	pos = 0;
	{
		// The source becomes unreadable after "ab", so 2 bytes are written and counted.
		UserFaultWindow fault(in + 2, 6);
		EXPECT_EQ(simple_write_to_buffer(buf, sizeof(buf), &pos, in, 8), 2);
	}
	EXPECT_EQ(pos, 2);
	pos = -3;
	EXPECT_EQ(simple_write_to_buffer(buf, sizeof(buf), &pos, in, 8), -EINVAL);
}

} // namespace

namespace {

TEST(LibfsDentryOps, SuperBlockGetsTheOperationsItsNamesNeed)
{
	// Only the addresses are used, as non-null markers for an encoding and for encryption
	// operations.
	static const char cop[1] = {};
	static char encoding[1];
	const struct {
		void *encoding;
		const void *cop;
		const struct dentry_operations *want;
	} cases[] = {
		{nullptr, nullptr, nullptr},
		{nullptr, cop, &generic_encrypted_dentry_ops},
		{encoding, nullptr, &generic_ci_dentry_ops},
		/* Folding wins: its operations revalidate encrypted names too. */
		{encoding, cop, &generic_ci_dentry_ops},
	};
	for (const auto &c : cases) {
		struct super_block sb {};
		sb.s_encoding = c.encoding;
		sb.s_cop = c.cop;
		generic_set_sb_d_ops(&sb);
		EXPECT_EQ(sb.s_d_op, c.want);
	}
	EXPECT_EQ(generic_ci_dentry_ops.d_revalidate, generic_encrypted_dentry_ops.d_revalidate);
}

} // namespace

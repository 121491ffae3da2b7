// Validation of open requests: what each request is refused with, and
// what an accepted one asks of the walk and of the permission check.
#include <gtest/gtest.h>

// The C library's headers name rename flags of their own.
#undef RENAME_NOREPLACE
#undef RENAME_EXCHANGE
#undef RENAME_WHITEOUT

#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/namei.h>

#include "../open_internal.h"

namespace open_flags_test {

namespace {

struct how_case {
	const char *what;
	u64 flags, mode, resolve;
	int error;
	int open_flag, acc_mode, intent, lookup_flags;
	umode_t mode_out;
};

constexpr int OPEN = LOOKUP_OPEN, CREATE = LOOKUP_CREATE, EXCL = LOOKUP_EXCL, FOLLOW = LOOKUP_FOLLOW;

const how_case how_cases[] = {
	{"read only", O_RDONLY, 0, 0, 0, O_RDONLY, MAY_READ, OPEN, FOLLOW, 0},
	{"write only", O_WRONLY, 0, 0, 0, O_WRONLY, MAY_WRITE, OPEN, FOLLOW, 0},
	{"access mode 3 checks both", 3, 0, 0, 0, 3, MAY_READ | MAY_WRITE, OPEN, FOLLOW, 0},
	{"truncation needs write", O_RDONLY | O_TRUNC, 0, 0, 0, O_TRUNC, MAY_READ | MAY_WRITE, OPEN, FOLLOW, 0},
	{"append", O_WRONLY | O_APPEND, 0, 0, 0, O_WRONLY | O_APPEND, MAY_WRITE | MAY_APPEND, OPEN, FOLLOW, 0},
	{"create", O_RDWR | O_CREAT, 0644, 0, 0, O_RDWR | O_CREAT, MAY_READ | MAY_WRITE, OPEN | CREATE, FOLLOW,
	 S_IFREG | 0644},
	{"exclusive create does not follow, the file keeps its flags", O_WRONLY | O_CREAT | O_EXCL, 0600, 0, 0,
	 O_WRONLY | O_CREAT | O_EXCL, MAY_WRITE, OPEN | CREATE | EXCL, 0, S_IFREG | 0600},
	{"close-on-exec is not stored", O_RDONLY | O_CLOEXEC, 0, 0, 0, O_RDONLY, MAY_READ, OPEN, FOLLOW, 0},
	{"sync implies data sync", O_WRONLY | __O_SYNC, 0, 0, 0, O_WRONLY | O_SYNC, MAY_WRITE, OPEN, FOLLOW, 0},
	{"directory", O_DIRECTORY, 0, 0, 0, O_DIRECTORY, MAY_READ, OPEN, FOLLOW | LOOKUP_DIRECTORY, 0},
	{"no follow", O_NOFOLLOW, 0, 0, 0, O_NOFOLLOW, MAY_READ, OPEN, 0, 0},
	{"path only", O_PATH | O_DIRECTORY, 0, 0, 0, O_PATH | O_DIRECTORY, 0, 0, FOLLOW | LOOKUP_DIRECTORY, 0},
	{"resolve bits", O_RDONLY, 0, RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, 0, O_RDONLY, MAY_READ,
	 OPEN, FOLLOW | LOOKUP_NO_XDEV | LOOKUP_NO_SYMLINKS | LOOKUP_BENEATH, 0},
	{"cached lookup", O_RDONLY, 0, RESOLVE_CACHED, 0, O_RDONLY, MAY_READ, OPEN, FOLLOW | LOOKUP_CACHED, 0},

	{"bit 2 is invalid", 0x4, 0, 0, -EINVAL},
	{"internal exec flag is invalid", 0x20, 0, 0, -EINVAL},
	{"flags above bit 31", 1ULL << 32, 0, 0, -EINVAL},
	{"unknown resolve bit", O_RDONLY, 0, 0x40, -EINVAL},
	{"beneath and in-root together", O_RDONLY, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT, -EINVAL},
	{"mode without creation", O_RDONLY, 0644, 0, -EINVAL},
	{"mode beyond permission bits", O_CREAT, 010000, 0, -EINVAL},
	{"directory with creation", O_DIRECTORY | O_CREAT, 0, 0, -EINVAL},
	{"tmpfile read only", O_TMPFILE | O_RDONLY, 0, 0, -EINVAL},
	{"tmpfile without directory", __O_TMPFILE | O_RDWR, 0, 0, -EINVAL},
	{"path with write access", O_PATH | O_WRONLY, 0, 0, -EINVAL},
	{"path with truncation", O_PATH | O_TRUNC, 0, 0, -EINVAL},
	{"cached with creation", O_CREAT, 0, RESOLVE_CACHED, -EAGAIN},
	{"cached with truncation", O_TRUNC, 0, RESOLVE_CACHED, -EAGAIN},
	{"cached tmpfile", O_TMPFILE | O_RDWR, 0, RESOLVE_CACHED, -EAGAIN},
};

TEST(BuildOpenFlags, TableOfRequests)
{
	for (const auto &c : how_cases) {
		SCOPED_TRACE(c.what);
		struct open_how how = {c.flags, c.mode, c.resolve};
		struct open_flags op = {};

		int err = build_open_flags(&how, &op);
		EXPECT_EQ(err, c.error);
		if (err)
			continue;
		EXPECT_EQ(op.open_flag, c.open_flag);
		EXPECT_EQ(op.acc_mode, c.acc_mode);
		EXPECT_EQ(op.intent, c.intent);
		EXPECT_EQ(op.lookup_flags, c.lookup_flags);
		EXPECT_EQ(op.mode, c.mode_out);
	}
}

TEST(BuildOpenFlags, OlderCallsDropWhatOpenat2Refuses)
{
	struct open_flags op;

	/* Bit 2 and a mode without creation are dropped, not refused. */
	struct open_how how = build_open_how(O_RDONLY | 0x4, 0644);
	EXPECT_EQ(how.flags, (u64)O_RDONLY);
	EXPECT_EQ(how.mode, 0u);
	EXPECT_EQ(build_open_flags(&how, &op), 0);

	/* A path-only open keeps only its own flags: the access mode goes. */
	how = build_open_how(O_PATH | O_WRONLY | O_LARGEFILE | O_CLOEXEC, 0);
	EXPECT_EQ(how.flags, (u64)(O_PATH | O_CLOEXEC));
	EXPECT_EQ(build_open_flags(&how, &op), 0);
	EXPECT_EQ(op.acc_mode, 0);

	/* Type bits of the mode go; permission bits stay for creations. */
	how = build_open_how(O_CREAT | O_WRONLY, S_IFDIR | 01755);
	EXPECT_EQ(how.mode, 01755u);
	EXPECT_EQ(build_open_flags(&how, &op), 0);
	EXPECT_EQ(op.mode, S_IFREG | 01755);

	/* No flag combination makes an older call fail validation except
	 * creation of a directory. */
	how = build_open_how(O_DIRECTORY | O_CREAT, 0);
	EXPECT_EQ(build_open_flags(&how, &op), -EINVAL);
}

} // namespace

} // namespace open_flags_test

// Descriptor tables: lowest-free allocation and its hint, growth, the
// nr_open ceiling, copying a table for a new task, close-on-exec, close
// ranges and the dup family. Each test runs the current task on a table of
// its own and checks every file's reference count at the end.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

namespace file_test {

namespace {

class FdTableTest : public ::testing::Test {
protected:
	struct files_struct *saved_ = nullptr;
	unsigned int saved_nr_open_ = 0;
	std::vector<struct file> files_ = std::vector<struct file>(8);
	static constexpr struct file_operations no_ops_ = {};
	struct inode inode_ = {};

	void SetUp() override
	{
		files_cache_init();
		saved_ = current->files;
		saved_nr_open_ = sysctl_nr_open;
		current->files = dup_fd(&init_files, nullptr);
		ASSERT_FALSE(IS_ERR(current->files));
		// Closing flushes through the operations every open file has,
		// and drops its record locks from the inode every open file has.
		for (auto &f : files_) {
			atomic_long_set(&f.f_count, 1);
			f.f_op = &no_ops_;
			f.f_inode = &inode_;
		}
	}

	void TearDown() override
	{
		put_files_struct(current->files);
		current->files = saved_;
		sysctl_nr_open = saved_nr_open_;
		rcu_barrier();
	}

	struct fdtable *fdt() { return files_fdtable(current->files); }

	// Reserves and installs files_[i] at the lowest free descriptor.
	int open_file(size_t i, unsigned int flags = 0)
	{
		int fd = get_unused_fd_flags(flags);

		if (fd >= 0)
			fd_install((unsigned int)fd, get_file(&files_[i]));
		return fd;
	}

	long refs(size_t i) { return atomic_long_read(&files_[i].f_count); }
};

TEST_F(FdTableTest, LowestFreeDescriptorAndTheHint)
{
	EXPECT_EQ(open_file(0), 0);
	EXPECT_EQ(open_file(1), 1);
	EXPECT_EQ(open_file(2), 2);
	EXPECT_EQ(close_fd(1), 0);
	EXPECT_EQ(current->files->next_fd, 1u);
	EXPECT_EQ(open_file(3), 1);
	EXPECT_EQ(close_fd(1), 0);
	EXPECT_EQ(close_fd(1), -EBADF);

	// A search from above the hint takes the lowest free number there
	// and leaves the hint alone.
	EXPECT_EQ(alloc_fd(10, 100, 0), 10);
	EXPECT_EQ(current->files->next_fd, 1u);
	EXPECT_EQ(alloc_fd(0, 100, 0), 1);
	EXPECT_EQ(alloc_fd(5, 6, 0), 5);
	EXPECT_EQ(alloc_fd(5, 6, 0), -EMFILE);
	for (unsigned int fd : {1u, 5u, 10u})
		put_unused_fd(fd);
	EXPECT_EQ(close_fd(0), 0);
	EXPECT_EQ(close_fd(2), 0);
	EXPECT_EQ(refs(0), 1);
	EXPECT_EQ(refs(3), 1);
}

TEST_F(FdTableTest, TableGrowsByPowersOfTwoAndKeepsItsBits)
{
	struct fdtable *embedded = fdt();

	ASSERT_EQ(embedded->max_fds, 64u);
	ASSERT_EQ(f_dupfd(3, &files_[0], OF_CLOEXEC), 3);
	struct {
		unsigned int from;
		unsigned int want_max;
	} cases[] = {{64, 128}, {127, 128}, {200, 256}, {1000, 1024}};
	for (auto c : cases) {
		int fd = f_dupfd(c.from, &files_[1], 0);

		ASSERT_EQ(fd, (int)c.from);
		EXPECT_EQ(fdt()->max_fds, c.want_max) << c.from;
		EXPECT_EQ(fdt()->fd[3], &files_[0]);
		EXPECT_TRUE(close_on_exec(3, fdt()));
		EXPECT_FALSE(close_on_exec(c.from, fdt()));
	}
	// The embedded generation is never freed: it stays in the record.
	EXPECT_EQ(embedded, &current->files->fdtab);
	EXPECT_EQ(refs(1), 5);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
	EXPECT_EQ(refs(0), 1);
	EXPECT_EQ(refs(1), 1);
}

TEST_F(FdTableTest, FullWordsAreSkippedAndFreedAgain)
{
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(alloc_fd(0, 1000, 0), i);
	EXPECT_TRUE(test_bit(0, fdt()->full_fds_bits));
	EXPECT_EQ(alloc_fd(0, 1000, 0), 64);
	put_unused_fd(17);
	EXPECT_FALSE(test_bit(0, fdt()->full_fds_bits));
	EXPECT_EQ(alloc_fd(0, 1000, 0), 17);
	for (unsigned int fd = 0; fd <= 64; fd++)
		put_unused_fd(fd);
}

TEST_F(FdTableTest, NrOpenCapsTheTable)
{
	sysctl_nr_open = 100;
	// 65 slots are needed; the ceiling rounds down to 64.
	EXPECT_EQ(alloc_fd(64, 1000, 0), -EMFILE);
	sysctl_nr_open = 200;
	EXPECT_EQ(alloc_fd(130, 1000, 0), 130);
	EXPECT_EQ(fdt()->max_fds, 192u);
	put_unused_fd(130);

	struct {
		unsigned int wanted;
		long want;
	} tables[] = {{64, 64}, {65, 128}, {192, 192}, {193, -EMFILE}};
	for (auto t : tables) {
		struct fdtable *n = alloc_fdtable(t.wanted);

		if (t.want < 0) {
			EXPECT_EQ(PTR_ERR(n), t.want) << t.wanted;
			continue;
		}
		ASSERT_FALSE(IS_ERR(n));
		EXPECT_EQ(n->max_fds, (u32)t.want) << t.wanted;
		kvfree(n->fd);
		kvfree(n->open_fds);
		kfree(n);
	}
}

TEST_F(FdTableTest, CopyLeavesReservedSlotsFreeAndTakesReferences)
{
	ASSERT_EQ(open_file(0), 0);
	ASSERT_EQ(alloc_fd(0, 100, 0), 1); // reserved, not installed
	ASSERT_EQ(open_file(2, OF_CLOEXEC), 2);
	ASSERT_EQ(f_dupfd(300, &files_[3], 0), 300);

	struct files_struct *copy = dup_fd(current->files, nullptr);
	ASSERT_FALSE(IS_ERR(copy));
	struct fdtable *c = files_fdtable(copy);

	EXPECT_EQ(c->max_fds, 512u);
	EXPECT_TRUE(fd_is_open(0, c));
	EXPECT_FALSE(fd_is_open(1, c));
	EXPECT_TRUE(fd_is_open(2, c));
	EXPECT_TRUE(close_on_exec(2, c));
	EXPECT_EQ(c->fd[300], &files_[3]);
	EXPECT_EQ(refs(0), 3);
	EXPECT_EQ(refs(3), 3);
	put_files_struct(copy);
	EXPECT_EQ(refs(0), 2);
	EXPECT_EQ(refs(3), 2);

	// A hole reaching the end of the table shrinks the copy.
	struct fd_range hole = {100, ~0U};
	copy = dup_fd(current->files, &hole);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_EQ(files_fdtable(copy)->max_fds, 64u);
	EXPECT_EQ(refs(3), 2);
	put_files_struct(copy);

	put_unused_fd(1);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
}

// A copy frees every reserved slot, also in a word that was full, and
// keeps the installed files of a full word, whose word stays full.
TEST_F(FdTableTest, CopyFreesReservedSlotsOfFullWords)
{
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(open_file((size_t)i % 8), i);
	for (int i = 64; i < 128; i++)
		ASSERT_EQ(alloc_fd(0, 1000, 0), i); // reserved, not installed
	ASSERT_TRUE(test_bit(0, fdt()->full_fds_bits));
	ASSERT_TRUE(test_bit(1, fdt()->full_fds_bits));

	struct files_struct *copy = dup_fd(current->files, nullptr);
	ASSERT_FALSE(IS_ERR(copy));
	struct fdtable *c = files_fdtable(copy);
	EXPECT_TRUE(test_bit(0, c->full_fds_bits));
	EXPECT_FALSE(test_bit(1, c->full_fds_bits));
	for (unsigned int fd = 0; fd < 128; fd++)
		EXPECT_EQ(fd_is_open(fd, c), fd < 64) << fd;
	put_files_struct(copy);

	for (unsigned int fd = 64; fd < 128; fd++)
		put_unused_fd(fd);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
}

TEST_F(FdTableTest, CloseOnExecClosesMarkedDescriptorsOnly)
{
	for (size_t i = 0; i < 4; i++)
		ASSERT_EQ(open_file(i, (i % 2) ? OF_CLOEXEC : 0), (int)i);
	ASSERT_EQ(f_dupfd(130, &files_[5], OF_CLOEXEC), 130);
	do_close_on_exec(current->files);
	for (unsigned int fd : {0u, 2u})
		EXPECT_NE(fdt()->fd[fd], nullptr) << fd;
	for (unsigned int fd : {1u, 3u, 130u})
		EXPECT_FALSE(fd_is_open(fd, fdt())) << fd;
	EXPECT_LE(current->files->next_fd, 1u);
	EXPECT_EQ(refs(1), 1);
	EXPECT_EQ(refs(5), 1);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
}

TEST_F(FdTableTest, CloseRangeFlagsAndBounds)
{
	for (size_t i = 0; i < 6; i++)
		ASSERT_EQ(open_file(i), (int)i);
	EXPECT_EQ(__close_range(5, 3, 0), -EINVAL);
	EXPECT_EQ(__close_range(0, 10, 0x1), -EINVAL);
	EXPECT_EQ(__close_range(2, 3, CR_CLOEXEC), 0);
	EXPECT_TRUE(close_on_exec(2, fdt()));
	EXPECT_TRUE(close_on_exec(3, fdt()));
	EXPECT_FALSE(close_on_exec(4, fdt()));
	EXPECT_EQ(refs(2), 2);

	// Unsharing leaves the other user's table intact.
	struct files_struct *shared = current->files;
	atomic_inc(&shared->count);
	EXPECT_EQ(__close_range(3, ~0U, CR_UNSHARE), 0);
	EXPECT_NE(current->files, shared);
	EXPECT_EQ(files_fdtable(shared)->fd[4], &files_[4]);
	EXPECT_FALSE(fd_is_open(4, fdt()));
	EXPECT_TRUE(fd_is_open(2, fdt()));
	put_files_struct(shared);
	EXPECT_EQ(refs(4), 1);
	EXPECT_EQ(refs(2), 2);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
	for (size_t i = 0; i < 6; i++)
		EXPECT_EQ(refs(i), 1) << i;
}

TEST_F(FdTableTest, DupFamilyErrors)
{
	ASSERT_EQ(open_file(0), 0);
	ASSERT_EQ(alloc_fd(0, 100, 0), 1); // reserved by an open in progress
	struct {
		unsigned int oldfd, newfd;
		int flags;
		long want;
	} cases[] = {
		{0, 0, 0, -EINVAL},	     // same descriptor
		{0, 5, 0x1, -EINVAL},	     // unknown flag
		{7, 5, 0, -EBADF},	     // not open
		{0, 1, 0, -EBUSY},	     // reserved, not installed
		{0, 4096, 0, -EBADF},	     // beyond the open-files limit
		{0, 5, OF_CLOEXEC, 5},
	};
	for (auto c : cases)
		EXPECT_EQ(ksys_dup3(c.oldfd, c.newfd, c.flags), c.want) << c.oldfd << "->" << c.newfd;
	EXPECT_TRUE(close_on_exec(5, fdt()));
	EXPECT_EQ(ksys_dup2(0, 0), 0);
	EXPECT_EQ(ksys_dup2(9, 9), -EBADF);
	// dup2 onto an open descriptor replaces its file.
	ASSERT_EQ(open_file(6), 2);
	EXPECT_EQ(ksys_dup2(2, 5), 5);
	EXPECT_EQ(fdt()->fd[5], &files_[6]);
	EXPECT_FALSE(close_on_exec(5, fdt()));
	EXPECT_EQ(ksys_dup(0), 3);
	EXPECT_EQ(refs(0), 3);
	put_unused_fd(1);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
	EXPECT_EQ(refs(0), 1);
	EXPECT_EQ(refs(6), 1);
}

// Lookups: O_PATH files only through the raw variants, out-of-range and
// reserved numbers as NULL; borrowing only while the table is unshared.
TEST_F(FdTableTest, LookupsRefusePathFilesAndBorrowOnlyWhenUnshared)
{
	files_[1].f_mode = FM_PATH;
	ASSERT_EQ(open_file(0), 0);
	ASSERT_EQ(open_file(1), 1);
	ASSERT_EQ(alloc_fd(0, 100, 0), 2); // reserved

	struct {
		unsigned int fd;
		struct file *want, *want_raw;
	} cases[] = {
		{0, &files_[0], &files_[0]},
		{1, nullptr, &files_[1]},
		{2, nullptr, nullptr},
		{63, nullptr, nullptr},
		{64, nullptr, nullptr},	  // beyond the embedded table
		{~0U, nullptr, nullptr},
	};
	for (auto c : cases) {
		struct file *f = fget(c.fd), *r = fget_raw(c.fd);

		EXPECT_EQ(f, c.want) << c.fd;
		EXPECT_EQ(r, c.want_raw) << c.fd;
		if (f)
			fput(f);
		if (r)
			fput(r);

		// Alone on the table: borrowed, nothing taken.
		struct fd h = fdget(c.fd), hr = fdget_raw(c.fd);
		EXPECT_EQ(fd_file(h), c.want) << c.fd;
		EXPECT_EQ(fd_file(hr), c.want_raw) << c.fd;
		EXPECT_EQ(h.word & FDPUT_FPUT, 0u);
		EXPECT_EQ(refs(0), 2);
		fdput(h);
		fdput(hr);
	}

	// Shared with another task: every lookup takes a reference.
	atomic_inc(&current->files->count);
	struct fd h = fdget(0);
	EXPECT_EQ(fd_file(h), &files_[0]);
	EXPECT_EQ(refs(0), 3);
	fdput(h);
	EXPECT_EQ(refs(0), 2);
	atomic_dec(&current->files->count);

	put_unused_fd(2);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
	EXPECT_EQ(refs(0), 1);
	EXPECT_EQ(refs(1), 1);
}

TEST_F(FdTableTest, PositionLockOnlyForSharedAtomicPositionFiles)
{
	static struct inode regular;
	regular.i_mode = S_IFREG | 0644;
	files_[0].f_inode = &regular;
	files_[0].f_mode = FM_READ | FM_ATOMIC_POS;
	mutex_init(&files_[0].f_pos_lock);
	ASSERT_EQ(open_file(0), 0);

	// Only the table refers to the file: nobody can move its position
	// concurrently.
	atomic_long_set(&files_[0].f_count, 1);
	struct fd h = fdget_pos(0);
	EXPECT_EQ(h.word & FDPUT_POS_UNLOCK, 0u);
	fdput_pos(h);

	// A second reference (a dup): the position is shared.
	atomic_long_set(&files_[0].f_count, 2);
	h = fdget_pos(0);
	EXPECT_NE(h.word & FDPUT_POS_UNLOCK, 0u);
	EXPECT_TRUE(mutex_is_locked(&files_[0].f_pos_lock));
	fdput_pos(h);
	EXPECT_FALSE(mutex_is_locked(&files_[0].f_pos_lock));

	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
	EXPECT_EQ(refs(0), 1);
}

TEST_F(FdTableTest, ReplaceAndReceive)
{
	ASSERT_EQ(open_file(0), 0);
	ASSERT_EQ(alloc_fd(0, 100, 0), 1); // reserved by an open in progress

	EXPECT_EQ(replace_fd(1, &files_[2], 0), -EBUSY);
	EXPECT_EQ(replace_fd(4096, &files_[2], 0), -EBADF);
	EXPECT_EQ(replace_fd(7, nullptr, 0), -EBADF);
	// Far above the table: it grows, and the old file of a slot goes.
	EXPECT_EQ(replace_fd(300, &files_[2], OF_CLOEXEC), 0);
	EXPECT_EQ(fdt()->max_fds, 512u);
	EXPECT_TRUE(close_on_exec(300, fdt()));
	EXPECT_EQ(replace_fd(300, &files_[3], 0), 0);
	EXPECT_FALSE(close_on_exec(300, fdt()));
	EXPECT_EQ(refs(2), 1);
	EXPECT_EQ(refs(3), 2);
	EXPECT_EQ(replace_fd(300, nullptr, 0), 0);
	EXPECT_EQ(refs(3), 1);

	EXPECT_EQ(receive_fd(&files_[4], nullptr, OF_CLOEXEC), 2);
	EXPECT_TRUE(get_close_on_exec(2));
	set_close_on_exec(2, 0);
	EXPECT_FALSE(get_close_on_exec(2));
	EXPECT_EQ(receive_fd_replace(9, &files_[4], 0), 9);
	EXPECT_EQ(refs(4), 3);

	put_unused_fd(1);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
	for (size_t i = 0; i < 5; i++)
		EXPECT_EQ(refs(i), 1) << i;
}

TEST_F(FdTableTest, WalkingAnotherTasksTable)
{
	ASSERT_EQ(open_file(0), 0);
	ASSERT_EQ(open_file(1), 1);
	ASSERT_EQ(f_dupfd(7, &files_[2], 0), 7);
	ASSERT_EQ(alloc_fd(3, 100, 0), 3); // reserved: skipped by the walk

	unsigned int fd = 3;
	rcu_read_lock();
	struct file *f = task_lookup_next_fdget_rcu(current, &fd);
	rcu_read_unlock();
	EXPECT_EQ(f, &files_[2]);
	EXPECT_EQ(fd, 7u);
	fput(f);
	fd = 8;
	rcu_read_lock();
	EXPECT_EQ(task_lookup_next_fdget_rcu(current, &fd), nullptr);
	rcu_read_unlock();
	EXPECT_EQ(fd, fdt()->max_fds);

	f = fget_task(current, 1);
	EXPECT_EQ(f, &files_[1]);
	fput(f);

	// Ascending order, stopping at the first non-zero answer.
	std::vector<unsigned int> seen;
	auto collect = [](const void *p, struct file *, unsigned int n) {
		auto *v = (std::vector<unsigned int> *)const_cast<void *>(p);
		v->push_back(n);
		return n == 1 ? 42 : 0;
	};
	EXPECT_EQ(iterate_fd(current->files, 0, collect, &seen), 42);
	EXPECT_EQ(seen, (std::vector<unsigned int>{0, 1}));
	seen.clear();
	EXPECT_EQ(iterate_fd(current->files, 2, collect, &seen), 0);
	EXPECT_EQ(seen, (std::vector<unsigned int>{7}));
	EXPECT_EQ(iterate_fd(nullptr, 0, collect, &seen), 0);

	put_unused_fd(3);
	EXPECT_EQ(__close_range(0, ~0U, 0), 0);
	for (size_t i = 0; i < 3; i++)
		EXPECT_EQ(refs(i), 1) << i;
}

} // namespace

} // namespace file_test

// File-system contexts: copies, sharing users, and the root replacement
// that moves every task off an old root.
#include <gtest/gtest.h>

#include <cstdlib>

#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs_struct.h>
#include <korvu/sched.h>

namespace fs_struct_test {

namespace {

class FsStructTest : public ::testing::Test {
protected:
	struct dentry old_root_ = {.d_parent = &old_root_, .d_name = QSTR_INIT("", 0)};
	struct dentry new_root_ = {.d_parent = &new_root_, .d_name = QSTR_INIT("", 0)};
	struct dentry elsewhere_ = {.d_parent = &old_root_, .d_name = QSTR_INIT("tmp", 3)};
	struct path old_ = {nullptr, &old_root_}, new_ = {nullptr, &new_root_}, other_ = {nullptr, &elsewhere_};
	struct fs_struct *saved_ = nullptr;

	void SetUp() override
	{
		fs_cache_init();
		saved_ = current->fs;
		// The test's own reference: the records' references come and go
		// above it, and no count reaches zero.
		for (struct dentry *d : {&old_root_, &new_root_, &elsewhere_})
			d->d_lockref.count = 1;
	}
	void TearDown() override
	{
		current->fs = saved_;
		for (struct dentry *d : {&old_root_, &new_root_, &elsewhere_})
			EXPECT_EQ(d_count(d), 1u) << "references left on " << (const char *)d->d_name.name;
	}
};

TEST_F(FsStructTest, SettersTakeTheNewPathAndDropTheOld)
{
	struct fs_struct *fs = copy_fs_struct(&init_fs);

	ASSERT_NE(fs, nullptr);
	set_fs_pwd(fs, &other_);
	set_fs_root(fs, &old_);
	EXPECT_EQ(d_count(&elsewhere_), 2u);
	EXPECT_EQ(d_count(&old_root_), 2u);
	// The same path again: one taken, one dropped.
	set_fs_pwd(fs, &other_);
	EXPECT_EQ(d_count(&elsewhere_), 2u);
	set_fs_pwd(fs, &new_);
	EXPECT_EQ(d_count(&elsewhere_), 1u);
	EXPECT_EQ(d_count(&new_root_), 2u);
	// A copy holds references of its own.
	struct fs_struct *copy = copy_fs_struct(fs);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(d_count(&new_root_), 3u);
	EXPECT_EQ(d_count(&old_root_), 3u);
	free_fs_struct(copy);
	free_fs_struct(fs);
}

TEST_F(FsStructTest, CopyIsPrivateAndSharingCountsUsers)
{
	struct fs_struct *fs = copy_fs_struct(&init_fs);

	ASSERT_NE(fs, nullptr);
	EXPECT_EQ(fs->users, 1);
	EXPECT_EQ(fs->umask, init_fs.umask);
	current->fs = fs;
	set_fs_pwd(fs, &other_);
	fs->umask = 077;
	EXPECT_EQ(current_umask(), 077);
	EXPECT_EQ(init_fs.pwd.dentry, nullptr);

	// A second user; the first exit leaves the record to the other.
	fs->users++;
	struct task_struct *me = current;
	exit_fs(me);
	EXPECT_EQ(me->fs, nullptr);
	EXPECT_EQ(fs->users, 1);
	me->fs = fs;
	EXPECT_EQ(unshare_fs_struct(), 0);
	EXPECT_NE(current->fs, fs); // the only user: the old record is freed
	EXPECT_EQ(current->fs->pwd.dentry, &elsewhere_);
	exit_fs(me);
}

// A task on the task list that uses fs, for the walks over all tasks.
struct ListedTask {
	struct task_struct *t = (struct task_struct *)calloc(1, sizeof(struct task_struct));

	explicit ListedTask(struct fs_struct *fs)
	{
		spin_lock_init(&t->alloc_lock);
		t->fs = fs;
		list_add_tail(&t->tasks, &init_task.tasks);
	}
	~ListedTask()
	{
		list_del(&t->tasks);
		free(t);
	}
};

TEST_F(FsStructTest, RootReplacementMovesOnlyMatchingPaths)
{
	struct fs_struct *fs = copy_fs_struct(&init_fs);

	ASSERT_NE(fs, nullptr);
	set_fs_root(fs, &old_);
	set_fs_pwd(fs, &old_);
	ListedTask task(fs);
	chroot_fs_refs(&old_, &new_);
	EXPECT_EQ(fs->root.dentry, &new_root_);
	EXPECT_EQ(fs->pwd.dentry, &new_root_);

	set_fs_pwd(fs, &other_);
	chroot_fs_refs(&new_, &old_);
	EXPECT_EQ(fs->root.dentry, &old_root_);
	EXPECT_EQ(fs->pwd.dentry, &elsewhere_);
	// Every change of a path is a write section of the sequence.
	EXPECT_EQ(fs->seq.sequence % 2, 0u);
	EXPECT_GE(fs->seq.sequence, 8u);
	exit_fs(task.t);
	EXPECT_EQ(task.t->fs, nullptr);
}

} // namespace

} // namespace fs_struct_test

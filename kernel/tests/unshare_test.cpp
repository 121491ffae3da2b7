// unshare: which requests are refused, and that a shared record is
// replaced by a private copy while an unshared one stays.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/fs_struct.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/utsname.h>

#include "cred_fixture.h"

namespace unshare_test {

namespace {

class UnshareTest : public cred_fixture::CredTest {
protected:
	struct fs_struct *saved_fs_ = nullptr;
	struct files_struct *saved_files_ = nullptr;

	void SetUp() override
	{
		CredTest::SetUp();
		fs_cache_init();
		files_cache_init();
		nsproxy_cache_init();
		uts_ns_init();
		saved_fs_ = current->fs;
		saved_files_ = current->files;
		// A private pair to unshare from, so the boot records stay.
		current->fs = copy_fs_struct(&init_fs);
		current->files = dup_fd(&init_files, nullptr);
	}
	void TearDown() override
	{
		exit_fs(current);
		exit_files(current);
		current->fs = saved_fs_;
		current->files = saved_files_;
		CredTest::TearDown();
	}
};

TEST_F(UnshareTest, RefusedRequests)
{
	struct {
		u64 flags;
		int want;
	} cases[] = {
		{0x1, -EINVAL},		  // an exit-signal bit
		{CL_PIDFD, -EINVAL},	  // not an unshare flag
		{CL_INTO_CGROUP, -EINVAL},
		{0, 0},
		{CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, 0}, // nothing shared: nothing to do
	};
	for (auto c : cases)
		EXPECT_EQ(ksys_unshare(c.flags), c.want) << std::hex << c.flags;

	// A shared handler table cannot be unshared.
	refcount_inc(&current->sighand->count);
	EXPECT_EQ(ksys_unshare(CL_SHARE_SIGHAND), -EINVAL);
	EXPECT_EQ(ksys_unshare(CL_SHARE_VM), -EINVAL);
	refcount_dec(&current->sighand->count);
}

TEST_F(UnshareTest, SharedRecordsAreCopiedOthersKept)
{
	struct fs_struct *fs = current->fs;
	struct files_struct *files = current->files;

	// Not shared: unsharing keeps them.
	EXPECT_EQ(ksys_unshare(CL_SHARE_FS | CL_SHARE_FILES), 0);
	EXPECT_EQ(current->fs, fs);
	EXPECT_EQ(current->files, files);

	// Shared with a second user: each gets a private copy and the other
	// user keeps the original.
	fs->users++;
	atomic_inc(&files->count);
	EXPECT_EQ(ksys_unshare(CL_SHARE_FS | CL_SHARE_FILES), 0);
	EXPECT_NE(current->fs, fs);
	EXPECT_NE(current->files, files);
	EXPECT_EQ(fs->users, 1);
	EXPECT_EQ(atomic_read(&files->count), 1);
	free_fs_struct(fs);
	put_files_struct(files);

	// unshare_files alone does the same for the table.
	files = current->files;
	atomic_inc(&files->count);
	EXPECT_EQ(unshare_files(), 0);
	EXPECT_NE(current->files, files);
	put_files_struct(files);
}

TEST_F(UnshareTest, NewUtsNamespaceIsTheCallersAlone)
{
	struct nsproxy *before = current->nsproxy;

	get_nsproxy(before);
	ASSERT_EQ(ksys_unshare(CL_NEW_UTS_NS), 0);
	EXPECT_NE(current->nsproxy, before);
	EXPECT_NE(current->nsproxy->uts_ns, before->uts_ns);
	EXPECT_EQ(current->nsproxy->pid_ns_for_children, before->pid_ns_for_children);
	EXPECT_EQ(ksys_sethostname("private", 7), 0);
	EXPECT_STRNE(before->uts_ns->name.nodename, "private");
	switch_task_namespaces(current, before);
}

} // namespace

} // namespace unshare_test

// Tests: the identity records started once, and the current task given back
// its boot credentials after each test.
#pragma once

#include <gtest/gtest.h>

#include <korvu/cred.h>
#include <korvu/fs_struct.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/user.h>
#include <korvu/user_namespace.h>

#include "../../fs/tests/mount_fixture.h"

namespace cred_fixture {

inline void start_identity_records()
{
	cred_init();
	uid_cache_init();
	user_namespaces_init();
	user_namespace_sysctl_init();
}

// Writes a map file's text as opener; the call's result.
enum class MapFile { uid, gid, projid };

inline long write_map(struct user_namespace *ns, MapFile which, const char *text,
		      const struct cred *opener = current_cred(), loff_t pos = 0)
{
	size_t len = strlen(text);

	switch (which) {
	case MapFile::uid:
		return proc_uid_map_write_ns(ns, opener, text, len, &pos);
	case MapFile::gid:
		return proc_gid_map_write_ns(ns, opener, text, len, &pos);
	default:
		return proc_projid_map_write_ns(ns, opener, text, len, &pos);
	}
}

// Runs the test as the boot task with its boot credentials, and puts them
// back afterwards with the references they had, so that every set a test
// made is released (the sanitizer reports the ones that are not).
// The task's root is its mount namespace's root, as for a task that was
// never chrooted: making a user namespace asks that.
class CredTest : public mount_fixture::MountTreeTest {
protected:
	struct path saved_root_ = {};

	void SetUp() override
	{
		mount_fixture::MountTreeTest::SetUp();
		saved_root_ = current->fs->root;
		current->fs->root = { &root_->mnt, root_->mnt.mnt_root };
		start_identity_records();
		ASSERT_EQ(current->cred, &init_cred);
		ASSERT_EQ(current->real_cred, &init_cred);
	}

	void TearDown() override
	{
		const struct cred *real = current->real_cred, *subj = current->cred;

		get_cred_many(&init_cred, 2);
		current->real_cred = current->cred = &init_cred;
		if (real == subj) {
			put_cred_many(real, 2);
		} else {
			put_cred(real);
			put_cred(subj);
		}
		rcu_barrier();
		init_cred.non_rcu = 0;
	}

	// Tests call TearDown to start again from the boot set: the mount
	// namespace goes only with the fixture.
	~CredTest() override
	{
		current->fs->root = saved_root_;
		mount_fixture::MountTreeTest::TearDown();
	}

	// Commits a copy of the current set edited by fn; the new set.
	template <typename F> const struct cred *commit_edited(F fn)
	{
		struct cred *c = prepare_creds();

		EXPECT_NE(c, nullptr);
		fn(c);
		EXPECT_EQ(commit_creds(c), 0);
		return current->cred;
	}
};

} // namespace cred_fixture

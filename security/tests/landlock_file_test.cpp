// Landlock's part of a file's blob: made at open only inside a domain,
// made later when a restricted task names the owner of a file opened
// outside every domain, and, when it cannot be made then, the file is
// left without an owner rather than with one whose signals escape.
#include <gtest/gtest.h>

#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fs_file.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>

#include "../landlock/landlock.h"
#include "../security_internal.h"

namespace landlock_file_test {

namespace {

class LandlockFileTest : public ::testing::Test {
protected:
	struct hvk_blob_sizes saved_sizes_ = {};
	bool saved_initialized_ = false;
	const struct cred *saved_cred_ = nullptr;
	struct cred plain_ = {}, restricted_ = {};
	struct landlock_ruleset *domain_ = nullptr;

	void SetUp() override
	{
		saved_sizes_ = landlock_blob_sizes;
		saved_initialized_ = landlock_initialized;
		saved_cred_ = current->cred;
		start(true);

		struct landlock_ruleset *ruleset = landlock_create_ruleset(0, 0, LANDLOCK_SCOPE_SIGNAL);
		ASSERT_FALSE(IS_ERR(ruleset));
		domain_ = landlock_merge_ruleset(nullptr, ruleset);
		landlock_put_ruleset(ruleset);
		ASSERT_FALSE(IS_ERR(domain_));
		for (struct cred *c : {&plain_, &restricted_}) {
			*c = *saved_cred_;
			c->security = kzalloc(blob_sizes.lbs_cred, GFP_KERNEL);
			ASSERT_NE(c->security, nullptr);
		}
		landlock_cred(&restricted_)->domain = domain_;
	}
	/* Landlock alone after the capability module, as at start-up; with
	 * cache false no file blob can be made. */
	void start(bool cache)
	{
		hvk_reset_hooks();
		hvk_reset_startup();
		hvk_reset_blobs();
		capability_init();
		landlock_blob_sizes = saved_sizes_;
		hvk_add_blob_sizes(&landlock_blob_sizes);
		if (cache)
			hvk_create_blob_caches();
		ASSERT_EQ(landlock_init(), 0);
	}

	void TearDown() override
	{
		current->cred = saved_cred_;
		kfree(plain_.security);
		kfree(restricted_.security);
		landlock_put_ruleset(domain_);
		hvk_reset_hooks();
		hvk_reset_startup();
		hvk_reset_blobs();
		capability_init();
		landlock_blob_sizes = saved_sizes_;
		landlock_initialized = saved_initialized_;
	}
};

TEST_F(LandlockFileTest, BlobOnlyWhereARecordIsNeeded)
{
	struct Case {
		const char *what;
		bool cache; // false: no blob can be made later
		bool opener_restricted, setter_restricted;
		bool blob_at_open, blob_after, owner_kept, recorded;
	} cases[] = {
		{"outside every domain", true, false, false, false, false, true, false},
		{"opened outside, owner named inside", true, false, true, false, true, true, true},
		{"opened inside, owner named outside", true, true, false, true, true, true, false},
		{"opened and owner named inside", true, true, true, true, true, true, true},
		{"no room for the record", false, false, true, false, false, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		start(c.cache);

		struct file f = {};
		struct fown_struct fown = {};
		f.f_cred = c.opener_restricted ? &restricted_ : &plain_;
		ASSERT_EQ(security_file_alloc(&f), 0);
		EXPECT_EQ(f.f_security != nullptr, c.blob_at_open);

		rwlock_init(&fown.lock);
		fown.file = &f;
		fown.pid = get_pid(&init_struct_pid);
		fown.pid_type = PIDTYPE_PGID;
		f.f_owner = &fown;
		current->cred = c.setter_restricted ? &restricted_ : &plain_;
		write_lock(&fown.lock);
		security_file_set_fowner(&f);
		write_unlock(&fown.lock);
		current->cred = saved_cred_;

		EXPECT_EQ(f.f_security != nullptr, c.blob_after);
		EXPECT_EQ(fown.pid != nullptr, c.owner_kept);
		struct landlock_file_security *file_sec = landlock_file(&f);
		EXPECT_EQ(file_sec && file_sec->fown_subject.domain == domain_, c.recorded);
		// A blob made for the record still holds every right of a file
		// opened outside a domain.
		if (file_sec && !c.opener_restricted)
			EXPECT_EQ(file_sec->allowed_access, (access_mask_t)LANDLOCK_MASK_ACCESS_FS);
		EXPECT_EQ(security_file_truncate(&f), 0);

		security_file_free(&f);
		put_pid(fown.pid);
	}
}

} // namespace

} // namespace landlock_file_test

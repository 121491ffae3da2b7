/* Attribute changes through notify_change on ramfs: who may change mode,
 * owner and times, what a symbolic link refuses, and the set-ID bits a
 * writer drops. */
#include <korvu/attr.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>

#include "nsops_ktest.h"

using namespace nsops_test;

KTEST(attr, changes_check_ownership)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, create("f"), 0);
	KTEST_ASSERT_EQ(t, symlink("f", "s"), 0);
	struct inode *f = inode_of("f");
	/* The file becomes user 1000's, writable by all. */
	KTEST_ASSERT_EQ(t, setattr("f", {.ia_valid = ATTR_UID | ATTR_MODE, .ia_mode = S_IFREG | 0666,
					  .ia_vfsuid = vfsuid_t{1000}}),
			0);
	KTEST_EXPECT_EQ(t, __kuid_val(f->i_uid), 1000u);

	{
		AsUser as(2000, 2000);
		KTEST_ASSERT(t, as.ok());
		KTEST_EXPECT_EQ(t, setattr("f", {.ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 0600}), -EPERM);
		/* Writing allows truncation but not explicit times. */
		KTEST_EXPECT_EQ(t, setattr("f", {.ia_valid = ATTR_MTIME | ATTR_MTIME_SET | ATTR_TIMES_SET}), -EPERM);
		KTEST_EXPECT_EQ(t, setattr("f", {.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_TOUCH}), 0);
	}
	{
		AsUser as(1000, 1000);
		KTEST_EXPECT_EQ(t, setattr("f", {.ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 0600}), 0);
		KTEST_EXPECT_EQ(t, f->i_mode, (umode_t)(S_IFREG | 0600));
		KTEST_EXPECT_EQ(t, setattr("f", {.ia_valid = ATTR_UID, .ia_vfsuid = vfsuid_t{2000}}), -EPERM);
	}
	KTEST_EXPECT_EQ(t, setattr("s", {.ia_valid = ATTR_MODE, .ia_mode = S_IFLNK | 0700}), -EOPNOTSUPP);
}

/* A file record open on name, enough for the privilege checks of a
 * write; the path reference goes with the record. */
class OpenedFor {
public:
	explicit OpenedFor(const char *name)
	{
		if (kern_path(name, 0, &file_.f_path))
			return;
		file_.f_inode = file_.f_path.dentry->d_inode;
		file_.f_mode = FM_WRITE;
		ok_ = true;
	}
	~OpenedFor()
	{
		if (ok_)
			path_put(&file_.f_path);
	}
	bool ok() const { return ok_; }
	struct file *file() { return &file_; }

private:
	struct file file_ = {};
	bool ok_ = false;
};

KTEST(attr, writers_without_privilege_drop_set_id_bits)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, create("f"), 0);
	struct inode *f = inode_of("f");
	const umode_t setid = S_IFREG | S_ISUID | S_ISGID | 0755;
	KTEST_ASSERT_EQ(t, setattr("f", {.ia_valid = ATTR_UID | ATTR_MODE, .ia_mode = setid, .ia_vfsuid = vfsuid_t{1000}}),
			0);
	OpenedFor opened("f");
	KTEST_ASSERT(t, opened.ok());
	/* As a write does, under the inode's lock. */
	auto remove_privs = [&](int flags) {
		inode_lock(f);
		int err = file_remove_privs_flags(opened.file(), flags);
		inode_unlock(f);
		return err;
	};

	/* The privileged writer keeps them. */
	KTEST_EXPECT_EQ(t, remove_privs(0), 0);
	KTEST_EXPECT_EQ(t, f->i_mode, setid);
	KTEST_EXPECT(t, !IS_NOSEC(f));
	/* A writer that must not block is told to come back. */
	AsUser as(1000, 1000);
	KTEST_ASSERT(t, as.ok());
	KTEST_EXPECT_EQ(t, remove_privs(KI_F_NOWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, f->i_mode, setid);

	/* The owner without CAP_FSETID loses both: set-group-ID with group
	 * execution goes whatever the group. */
	KTEST_EXPECT_EQ(t, remove_privs(0), 0);
	KTEST_EXPECT_EQ(t, f->i_mode, (umode_t)(S_IFREG | 0755));
	/* Nothing left to drop: a second call changes nothing. */
	KTEST_EXPECT_EQ(t, remove_privs(0), 0);
	KTEST_EXPECT_EQ(t, f->i_mode, (umode_t)(S_IFREG | 0755));
}

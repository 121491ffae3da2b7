// A mounted zid4's entries: /sys/fs/zid4/<device> from its kobject and
// /proc/fs/zid4/<device>/options, both gone after unregistering; the
// per-mount record is released only through its kobject's last put; a
// second registration of one device name fails cleanly; and without the
// proc root a mount goes on with no proc files.
#include <korvu/completion.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/jiffies.h>
#include <korvu/kobject.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/string.h>
#include <uapi/korvu/fcntl.h>

#include "../../proc/tests/proc_fixture.h"
#include "../zid4.h"

namespace zid4_sysfs_ktest {
namespace {

struct mounted {
	struct super_block sb;
	struct zid4_sb_info sbi;
	struct zid4_super_block es;
};

void mounted_init(mounted *m, const char *id)
{
	memset((void *)m, 0, sizeof(*m));
	m->sb.s_fs_info = &m->sbi;
	m->sbi.s_sb = &m->sb;
	m->sbi.s_es = &m->es;
	m->sbi.s_sb_block = 1;
	m->sbi.s_commit_interval = ZID4_DEF_COMMIT_SECONDS * HZ;
	mutex_init(&m->sbi.s_error_notify_mutex);
	strscpy(m->sb.s_id, id, sizeof(m->sb.s_id));
}

/* Whether path exists below a fresh sysfs mount. */
int sysfs_lookup(const char *name)
{
	struct file_system_type *type = get_fs_type("sysfs");
	if (!type)
		return -ENODEV;
	struct vfsmount *mnt = kern_mount(type);
	put_filesystem(type);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	struct path p;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p);
	if (!err)
		path_put(&p);
	kern_unmount(mnt);
	return err;
}

/* The file below a fresh proc mount, NUL-terminated in buf. */
ssize_t proc_read(const char *name, char *buf, size_t size)
{
	struct vfsmount *mnt = proc_fixture::mount();
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	struct file *f = proc_fixture::open(mnt, name, O_RDONLY);
	ssize_t n = IS_ERR(f) ? PTR_ERR(f) : proc_fixture::read_all(f, buf, size);
	if (!IS_ERR(f))
		__fput_sync(f);
	kern_unmount(mnt);
	return n;
}

KTEST(zid4, a_mount_appears_in_sysfs_and_proc)
{
	KTEST_ASSERT(t, zid4_root != nullptr);
	KTEST_ASSERT(t, zid4_proc_root != nullptr);
	KTEST_EXPECT_EQ(t, sysfs_lookup("fs/zid4"), 0);
	static mounted m;
	mounted_init(&m, "ktestdisk!p1");
	KTEST_ASSERT_EQ(t, zid4_register_sysfs(&m.sb), 0);
	KTEST_EXPECT_EQ(t, sysfs_lookup("fs/zid4/ktestdisk!p1"), 0);
	static char buf[2048];
	ssize_t n = proc_read("fs/zid4/ktestdisk!p1/options", buf, sizeof(buf));
	KTEST_EXPECT(t, n > 0);
	if (n > 0) {
		KTEST_EXPECT(t, strncmp(buf, "rw\n", 3) == 0);
		KTEST_EXPECT(t, strstr(buf, "\ncommit=5\n") != nullptr);
		KTEST_EXPECT_EQ(t, buf[n - 1], '\n');
	}

	/* One device name cannot be registered twice; the call returns
	 * only once the failed kobject is released. */
	static mounted twin;
	mounted_init(&twin, "ktestdisk!p1");
	KTEST_EXPECT_EQ(t, zid4_register_sysfs(&twin.sb), -EEXIST);
	KTEST_EXPECT(t, twin.sbi.s_proc == nullptr);
	KTEST_EXPECT_EQ(t, sysfs_lookup("fs/zid4/ktestdisk!p1"), 0);

	zid4_unregister_sysfs(&m.sb);
	KTEST_EXPECT_EQ(t, sysfs_lookup("fs/zid4/ktestdisk!p1"), -ENOENT);
	KTEST_EXPECT_EQ(t, proc_read("fs/zid4/ktestdisk!p1/options", buf, sizeof(buf)), (ssize_t)-ENOENT);
	/* The record waits for its kobject's last reference. */
	KTEST_EXPECT(t, !completion_done(&m.sbi.s_kobj_unregister));
	kobject_put(&m.sbi.s_kobj);
	wait_for_completion(&m.sbi.s_kobj_unregister);
	/* No lazy initialisation was asked for: nothing to remove. */
	zid4_unregister_li_request(&m.sb);
	KTEST_EXPECT(t, m.sbi.s_li_request == nullptr);
}

KTEST(zid4, without_the_proc_root_a_mount_has_no_proc_files)
{
	static mounted m;
	mounted_init(&m, "ktestnoproc");
	struct proc_dir_entry *root = zid4_proc_root;
	zid4_proc_root = nullptr;
	int err = zid4_register_sysfs(&m.sb);
	zid4_proc_root = root;
	KTEST_ASSERT_EQ(t, err, 0);
	KTEST_EXPECT(t, m.sbi.s_proc == nullptr);
	KTEST_EXPECT_EQ(t, sysfs_lookup("fs/zid4/ktestnoproc"), 0);
	static char buf[64];
	KTEST_EXPECT_EQ(t, proc_read("fs/zid4/ktestnoproc", buf, sizeof(buf)), (ssize_t)-ENOENT);
	zid4_unregister_sysfs(&m.sb);
	kobject_put(&m.sbi.s_kobj);
	wait_for_completion(&m.sbi.s_kobj_unregister);
}

} // namespace
} // namespace zid4_sysfs_ktest

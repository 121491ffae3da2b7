// Path names across mounts, outside the caller's root, of removed files
// and of detached trees; buffers that are too small.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/init_syscalls.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "../mount.h"

namespace {

constexpr int kBuf = 256;

int lookup(const char *name, struct path *p) { return kern_path(name, LOOKUP_FOLLOW, p); }

/* d_path of name into buf, or an error pointer as text would not be. */
const char *d_path_of(const char *name, char *buf, int len = kBuf)
{
	struct path p;
	char *res;

	if (lookup(name, &p))
		return "(lookup failed)";
	res = d_path(&p, buf, len);
	path_put(&p);
	return IS_ERR(res) ? "(error)" : res;
}

int mount_ramfs(const char *dir)
{
	int err = init_mkdir(dir, 0755);

	if (err && err != -EEXIST)
		return err;
	return init_mount("none", dir, "ramfs", 0, nullptr);
}

} // namespace

KTEST(d_path, across_mounts)
{
	char buf[kBuf];

	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_dp"), 0);
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_dp/m"), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_dp/m/sub", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_dp/m/sub/f", 0755), 0);

	static const char *const names[] = {"/", "/kt_dp", "/kt_dp/m", "/kt_dp/m/sub", "/kt_dp/m/sub/f"};
	for (const char *n : names)
		KTEST_EXPECT_STREQ(t, d_path_of(n, buf), n);
	/* The walk normalises what the lookup took. */
	KTEST_EXPECT_STREQ(t, d_path_of("/kt_dp/m/sub/../sub//f/.", buf), "/kt_dp/m/sub/f");

	/* From the root of its own file system, without the mounts. */
	struct path p;
	KTEST_ASSERT_EQ(t, lookup("/kt_dp/m/sub/f", &p), 0);
	char *r = dentry_path_raw(p.dentry, buf, kBuf);
	KTEST_EXPECT_STREQ(t, IS_ERR(r) ? "(error)" : r, "/sub/f");
	KTEST_EXPECT(t, d_absolute_path(&p, buf, kBuf) != nullptr);
	KTEST_EXPECT_STREQ(t, d_absolute_path(&p, buf, kBuf), "/kt_dp/m/sub/f");

	/* A buffer that exactly fits, then one byte short. */
	int need = (int)strlen("/kt_dp/m/sub/f") + 1;
	r = d_path(&p, buf, need);
	KTEST_EXPECT(t, !IS_ERR(r) && r == buf);
	KTEST_EXPECT_EQ(t, PTR_ERR(d_path(&p, buf, need - 1)), -ENAMETOOLONG);
	KTEST_EXPECT_EQ(t, PTR_ERR(d_path(&p, buf, 0)), -ENAMETOOLONG);
	KTEST_EXPECT_EQ(t, PTR_ERR(__d_path(&p, &current->fs->root, buf, 4)), -ENAMETOOLONG);
	path_put(&p);
}

KTEST(d_path, removed_files)
{
	char buf[kBuf];
	struct path p;

	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_dd"), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_dd/a", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mknod("/kt_dd/a/f", S_IFIFO | 0600, 0), 0);
	KTEST_ASSERT_EQ(t, lookup("/kt_dd/a/f", &p), 0);
	KTEST_ASSERT_EQ(t, init_unlink("/kt_dd/a/f"), 0);

	char *r = d_path(&p, buf, kBuf);
	KTEST_EXPECT_STREQ(t, IS_ERR(r) ? "(error)" : r, "/kt_dd/a/f (deleted)");
	r = dentry_path(p.dentry, buf, kBuf);
	KTEST_EXPECT_STREQ(t, IS_ERR(r) ? "(error)" : r, "/a/f//deleted");
	/* The suffix must fit too. */
	KTEST_EXPECT_EQ(t, PTR_ERR(d_path(&p, buf, (int)strlen("/kt_dd/a/f (deleted)"))), -ENAMETOOLONG);
	path_put(&p);
}

KTEST(d_path, outside_the_root_and_detached)
{
	char buf[kBuf];
	struct path saved_root, in, out, root;

	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_dc"), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_dc/in", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_dc_out", 0755), 0);
	KTEST_ASSERT_EQ(t, lookup("/kt_dc/in", &in), 0);
	KTEST_ASSERT_EQ(t, lookup("/kt_dc_out", &out), 0);

	get_fs_root(current->fs, &saved_root);
	KTEST_ASSERT_EQ(t, init_chroot("/kt_dc"), 0);
	get_fs_root(current->fs, &root);
	char *r = d_path(&in, buf, kBuf);
	KTEST_EXPECT_STREQ(t, IS_ERR(r) ? "(error)" : r, "/in");
	/* Not reachable from the root: printed up to the topmost root. */
	r = d_path(&out, buf, kBuf);
	KTEST_EXPECT_STREQ(t, IS_ERR(r) ? "(error)" : r, "/kt_dc_out");
	KTEST_EXPECT(t, __d_path(&out, &root, buf, kBuf) == nullptr);
	r = __d_path(&in, &root, buf, kBuf);
	KTEST_EXPECT_STREQ(t, IS_ERR_OR_NULL(r) ? "(error)" : r, "/in");
	set_fs_root(current->fs, &saved_root);
	path_put(&saved_root);
	path_put(&root);

	/* A lazily unmounted tree: names up to its own root. */
	KTEST_EXPECT_EQ(t, init_umount("/kt_dc", MNT_DETACH), 0);
	r = d_path(&in, buf, kBuf);
	KTEST_EXPECT_STREQ(t, IS_ERR(r) ? "(error)" : r, "/in");
	KTEST_EXPECT_EQ(t, PTR_ERR(d_absolute_path(&in, buf, kBuf)), -EINVAL);
	struct prepend_buffer b = {buf + kBuf, kBuf};
	struct path empty = {};
	KTEST_EXPECT_EQ(t, prepend_path(&in, &empty, &b), 2);
	KTEST_EXPECT_EQ(t, prepend_path(&out, &empty, &b), 1);
	path_put(&in);
	path_put(&out);
}

KTEST(d_path, prepend_keeps_the_tail)
{
	char buf[8];
	struct prepend_buffer b = {buf + sizeof(buf), (int)sizeof(buf)};

	KTEST_EXPECT(t, prepend(&b, "xyz", 3));
	KTEST_EXPECT_EQ(t, b.len, 5);
	KTEST_EXPECT(t, !prepend(&b, "abcdefg", 7));
	KTEST_EXPECT_EQ(t, b.len, -1);
	KTEST_EXPECT(t, b.buf == buf);
	KTEST_EXPECT(t, memcmp(buf, "cdefgxyz", 8) == 0);
	/* Once full, nothing more goes in. */
	KTEST_EXPECT(t, !prepend(&b, "", 0));
}

KTEST(d_path, synthetic_names)
{
	char buf[128];
	char name[65];

	static const struct {
		int len;
		int buflen;
		bool fits;
	} cases[] = {
		{63, 128, true}, /* 63 characters and the NUL */
		{64, 128, false}, /* the 64-byte limit, whatever the buffer */
		{10, 11, true},
		{10, 10, false},
	};
	for (const auto &c : cases) {
		memset(name, 'n', c.len);
		name[c.len] = '\0';
		char *r = dynamic_dname(buf, c.buflen, "%s", name);
		if (c.fits) {
			KTEST_EXPECT(t, !IS_ERR(r));
			KTEST_EXPECT(t, r == buf + c.buflen - c.len - 1);
			KTEST_EXPECT(t, !IS_ERR(r) && strcmp(r, name) == 0);
		} else {
			KTEST_EXPECT_EQ(t, PTR_ERR(r), -ENAMETOOLONG);
		}
	}

	struct path p;
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_sd_abcd", 0755), 0);
	KTEST_ASSERT_EQ(t, lookup("/kt_sd_abcd", &p), 0);
	/* Slash, 10 characters, " (deleted)" and the NUL. */
	char *r = simple_dname(p.dentry, buf, 22);
	KTEST_EXPECT(t, r == buf);
	KTEST_EXPECT_STREQ(t, IS_ERR(r) ? "(error)" : r, "/kt_sd_abcd (deleted)");
	KTEST_EXPECT_EQ(t, PTR_ERR(simple_dname(p.dentry, buf, 21)), -ENAMETOOLONG);
	path_put(&p);
}

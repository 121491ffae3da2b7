// Path-valued mount parameters resolved through the path walk.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/fs_struct.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>

#include "testfs.h"

// Resolves path-valued mount parameters against a directory made under the current root, passing
// fs_lookup_param a string, a block-device demand, a ready file name, a missing path and a blob.
// One fs_context and one path variable serve all the calls, so each success is followed by
// path_put before the variable is used again.
KTEST(fs_parser, lookup_param_resolves_paths)
{
	struct dentry *dir = testfs_mkdir(current->fs->root.dentry, "lookup-param");
	KTEST_ASSERT(t, !IS_ERR(dir));
	struct file_system_type *type = get_fs_type("ramfs");
	KTEST_ASSERT(t, type != nullptr);
	struct fs_context *fc = fs_context_for_mount(type, 0);
	// Dropped before the assertion, so the reference from get_fs_type is given back even when no
	// context could be made.
	put_filesystem(type);
	KTEST_ASSERT(t, !IS_ERR(fc));

	// param.string is a plain char pointer, so the text sits in a writable array and not in a
	// literal.
	char name[] = "/lookup-param";
	struct fs_parameter param = {.key = "dir", .type = fs_value_is_string};
	param.string = name;
	struct path path = {};
	KTEST_EXPECT_EQ(t, fs_lookup_param(fc, &param, false, 0, &path), 0);
	KTEST_EXPECT_EQ(t, path.dentry, dir);
	KTEST_EXPECT_EQ(t, path.mnt, current->fs->root.mnt);
	path_put(&path);

	/* A directory is no block device: the path is released and cleared. */
	path = {};
	KTEST_EXPECT_EQ(t, fs_lookup_param(fc, &param, true, 0, &path), -ENOTBLK);
	KTEST_EXPECT(t, path.dentry == nullptr && path.mnt == nullptr);

	/* A file-name value is used as given and left to the caller. */
	struct filename *f = getname_kernel("/lookup-param");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct fs_parameter named = {.key = "dir", .type = fs_value_is_filename};
	named.name = f;
	KTEST_EXPECT_EQ(t, fs_lookup_param(fc, &named, false, 0, &path), 0);
	KTEST_EXPECT_EQ(t, path.dentry, dir);
	path_put(&path);
	putname(f);

	// The directory exists and only the last component is missing, so the error comes from the
	// walk.
	char missing[] = "/lookup-param/nothing-here";
	param.string = missing;
	KTEST_EXPECT_EQ(t, fs_lookup_param(fc, &param, false, 0, &path), -ENOENT);

	// Neither a string nor a file name: refused for its type, with no data set at all.
	struct fs_parameter blob = {.key = "dir", .type = fs_value_is_blob};
	KTEST_EXPECT_EQ(t, fs_lookup_param(fc, &blob, false, 0, &path), -EINVAL);
	put_fs_context(fc);
}

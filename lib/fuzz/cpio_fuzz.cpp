// Fuzzing the initramfs reader: random images, plain or behind any of the
// decompressors' magics, over a file tree kept as a set of names.
//
// Checks: the reader never reads outside the image or its own buffers
// (the sanitizers), every file it opens is closed by the time it returns,
// and names it hands to the tree are terminated and at most PATH_MAX long.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/stat.h>

#include "../../init/initramfs_internal.h"

namespace {

std::map<std::string, umode_t> tree;
int open_files;
char file_token;

int check_name(const char *path)
{
	size_t n = strnlen(path, 4097);
	if (n > 4096)
		abort();
	return 0;
}

int add(const char *path, umode_t mode)
{
	check_name(path);
	return tree.emplace(path, mode).second ? 0 : -EEXIST;
}

int f_mkdir(const char *p, umode_t m) { return add(p, S_IFDIR | m); }
int f_mknod(const char *p, umode_t m, unsigned int) { return add(p, m); }
int f_symlink(const char *target, const char *p)
{
	check_name(target);
	return add(p, S_IFLNK | 0777);
}
int f_link(const char *o, const char *n)
{
	auto it = tree.find(o);
	return it == tree.end() ? -ENOENT : add(n, it->second);
}
int f_remove(const char *p) { return tree.erase(p) ? 0 : -ENOENT; }
int f_chown(const char *p, uid_t, gid_t, int) { return check_name(p); }
int f_chmod(const char *p, umode_t) { return check_name(p); }
int f_utimes(char *p, struct timespec64 *) { return check_name(p); }
int f_stat(const char *p, struct kstat *st, int)
{
	auto it = tree.find(p);
	if (it == tree.end())
		return -ENOENT;
	st->mode = it->second;
	return 0;
}
struct file *f_open(const char *p, int, umode_t m)
{
	add(p, S_IFREG | m);
	open_files++;
	return (struct file *)&file_token;
}
ssize_t f_write(struct file *, const void *buf, size_t count, loff_t *pos)
{
	volatile const char *c = (const char *)buf;
	if (count)
		(void)c[count - 1];
	*pos += count;
	return count;
}
int f_fchown(struct file *, uid_t, gid_t) { return 0; }
int f_fchmod(struct file *, umode_t) { return 0; }
long f_ftruncate(struct file *, loff_t) { return 0; }
int f_futimes(struct file *, struct timespec64 *) { return 0; }
void f_close(struct file *) { open_files--; }

const struct initramfs_ops fuzz_ops = {
	f_mkdir, f_mknod, f_symlink, f_link, f_remove, f_remove, f_chown, f_chmod, f_utimes,
	f_stat, f_open, f_write, f_fchown, f_fchmod, f_ftruncate, f_futimes, f_close,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy: reading past it is a fault the sanitizer sees.
	char *image = (char *)malloc(size ? size : 1);
	memcpy(image, data, size);
	tree.clear();
	open_files = 0;
	unpack_archive_with(&fuzz_ops, image, size);
	if (open_files != 0)
		abort();
	free(image);
	return 0;
}

// In-kernel tests of character-device nodes: nodes made with mknod on a
// tmpfs, opened through the registry, and used through the same read,
// write and seek entries that system calls use.
#include <korvu/cdev.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init_syscalls.h>
#include <korvu/io.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/miscdevice.h>
#include <korvu/mm.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fs.h>
#include <uapi/korvu/mman.h>

namespace chrdev_ktest {

namespace {

const char *node_dir()
{
	static bool mounted;

	if (!mounted) {
		init_mkdir("/kt-chr", 0755);
		mounted = !init_mount("tmpfs", "/kt-chr", "tmpfs", 0, nullptr);
	}
	return mounted ? "/kt-chr" : nullptr;
}

// Makes (or reuses) the node name for the number and opens it read-write:
// the file or an error pointer.
struct file *open_node(const char *name, dev_t dev)
{
	char path[64];

	snprintf(path, sizeof(path), "%s/%s", node_dir(), name);
	init_unlink(path);
	int err = init_mknod(path, S_IFCHR | 0666, new_encode_dev(dev));

	if (err)
		return (struct file *)ERR_PTR(err);
	return filp_open(path, O_RDWR, 0);
}

int open_error(const char *name, dev_t dev)
{
	struct file *f = open_node(name, dev);

	if (IS_ERR(f))
		return PTR_ERR(f);
	fput(f);
	return 0;
}

// Fills len user bytes with 0x5a; false on a fault.
bool fill_user(char __user *ubuf, size_t len)
{
	char fill[256];

	memset(fill, 0x5a, sizeof(fill));
	for (size_t off = 0; off < len; off += sizeof(fill))
		if (copy_to_user(ubuf + off, fill, min(sizeof(fill), len - off)))
			return false;
	return true;
}

// A user buffer of len bytes, filled with 0x5a.
char __user *user_buffer(size_t len)
{
	unsigned long addr = vm_mmap(nullptr, 0, len, PROT_READ | PROT_WRITE,
				     MAP_PRIVATE | MAP_ANONYMOUS, 0);

	if (IS_ERR_VALUE(addr) || !fill_user((char __user *)addr, len))
		return nullptr;
	return (char __user *)addr;
}

// How many of the len user bytes equal c.
size_t count_bytes(const char __user *ubuf, size_t len, char c)
{
	char chunk[256];
	size_t n = 0;

	for (size_t off = 0; off < len; off += sizeof(chunk)) {
		size_t part = min(sizeof(chunk), len - off);

		if (copy_from_user(chunk, ubuf + off, part))
			return ~0UL;
		for (size_t i = 0; i < part; i++)
			n += chunk[i] == c;
	}
	return n;
}

enum class Reads { Nothing, Zeros, Random };

void memory_devices(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const size_t len = 1 << 20;
	char __user *ubuf = user_buffer(len);

	KTEST_ASSERT(t, ubuf);
	const struct {
		const char *name;
		unsigned int minor;
		ssize_t write10;
		Reads reads;
		bool seeks_to_zero;
	} rows[] = {
		{"null", 3, 10, Reads::Nothing, true},
		{"zero", 5, 10, Reads::Zeros, true},
		{"full", 7, -ENOSPC, Reads::Zeros, true},
		{"urandom", 9, 10, Reads::Random, false},
	};
	for (const auto &r : rows) {
		struct file *f = open_node(r.name, MKDEV(1, r.minor));

		KTEST_ASSERT(t, !IS_ERR(f));
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, vfs_write(f, ubuf, 10, &pos), r.write10);

		/* A whole mebibyte in one call, over a buffer of 0x5a. */
		ssize_t want = r.reads == Reads::Nothing ? 0 : (ssize_t)len;
		KTEST_EXPECT_EQ(t, vfs_read(f, ubuf, len, &pos), want);
		if (r.reads == Reads::Zeros)
			KTEST_EXPECT_EQ(t, count_bytes(ubuf, len, 0), len);
		else if (r.reads == Reads::Random)
			KTEST_EXPECT_LT(t, count_bytes(ubuf, len, 0x5a), len / 128);
		else
			KTEST_EXPECT_EQ(t, count_bytes(ubuf, len, 0x5a), len);

		if (r.seeks_to_zero) {
			f->f_pos = 77;
			KTEST_EXPECT_EQ(t, vfs_llseek(f, 4096, SEEK_SET), 0);
			KTEST_EXPECT_EQ(t, f->f_pos, 0);
			KTEST_EXPECT_EQ(t, vfs_llseek(f, 10, SEEK_END), 0);
		}
		fput(f);
		KTEST_ASSERT(t, fill_user(ubuf, len));
	}
}

} // namespace

KTEST(chrdev, null_zero_full_and_urandom)
{
	KTEST_ASSERT(t, node_dir());
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(memory_devices, t));
}

KTEST(chrdev, numbers_without_a_device_give_enxio)
{
	KTEST_ASSERT(t, node_dir());
	/* Major 1 rows without a device, one past the table, and a major
	 * nobody registered. */
	const dev_t numbers[] = {MKDEV(1, 0),  MKDEV(1, 2),   MKDEV(1, 4),	 MKDEV(1, 6),
				 MKDEV(1, 10), MKDEV(1, 12),  MKDEV(1, 255), MKDEV(477, 3)};
	for (dev_t dev : numbers)
		KTEST_EXPECT_EQ(t, open_error("none", dev), -ENXIO);
}

namespace {

void physical_memory(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	char __user *ubuf = user_buffer(2 * PAGE_SIZE);

	KTEST_ASSERT(t, ubuf);
	struct file *f = open_node("mem", MKDEV(1, 1));
	KTEST_ASSERT(t, !IS_ERR(f));

	/* Positions are unsigned; the last page's worth is kept for errors. */
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0x2000, SEEK_SET), 0x2000);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0x1000, SEEK_CUR), 0x3000);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, -4096, SEEK_SET), -4096);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, -4095, SEEK_SET), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, f->f_pos, -4096);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_END), -EINVAL);

	/* RAM in the first mebibyte reads as zeros. */
	loff_t pos = 0x1000;
	KTEST_EXPECT_EQ(t, vfs_read(f, ubuf, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, pos, 0x2000);
	KTEST_EXPECT_EQ(t, count_bytes(ubuf, PAGE_SIZE, 0), PAGE_SIZE);

	/* RAM above it is refused, for the whole call, even when its first
	 * page was allowed. */
	pos = 0x100000 - PAGE_SIZE;
	KTEST_EXPECT_EQ(t, vfs_read(f, ubuf, 2 * PAGE_SIZE, &pos), -EPERM);
	KTEST_EXPECT_EQ(t, pos, 0x100000 - PAGE_SIZE);

	/* Writes to low RAM are counted and dropped. */
	const char *low = (const char *)__va(0x1000);
	char before[16];
	memcpy(before, low, sizeof(before));
	pos = 0x1000;
	KTEST_EXPECT_EQ(t, vfs_write(f, ubuf + PAGE_SIZE, 16, &pos), 16);
	KTEST_EXPECT_EQ(t, pos, 0x1010);
	KTEST_EXPECT_EQ(t, memcmp(before, low, sizeof(before)), 0);
	fput(f);
}

} // namespace

KTEST(chrdev, physical_memory_device)
{
	KTEST_ASSERT(t, node_dir());
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(physical_memory, t));
}

namespace {

int driver_opens;
struct file *last_open;

int counting_open(struct inode *inode, struct file *file)
{
	driver_opens++;
	last_open = file;
	return 0;
}

const struct file_operations counting_fops = {
	.open = counting_open,
};

} // namespace

/* A driver's cdev serves opens until it is removed; files already open
 * keep it, and once the last is gone the node finds nothing. */
KTEST(chrdev, registered_driver_serves_its_nodes_until_removed)
{
	KTEST_ASSERT(t, node_dir());
	int major = __register_chrdev(0, 0, 2, "ktchr", &counting_fops);
	KTEST_ASSERT_GT(t, major, 0);

	driver_opens = 0;
	struct file *f = open_node("ktchr1", MKDEV(major, 1));
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, driver_opens, 1);
	KTEST_EXPECT(t, f->f_op == &counting_fops);
	KTEST_EXPECT(t, file_inode(f)->i_cdev != nullptr);
	KTEST_EXPECT_EQ(t, open_error("ktchr2", MKDEV(major, 2)), -ENXIO);

	__unregister_chrdev(major, 0, 2, "ktchr");
	KTEST_EXPECT(t, file_inode(f)->i_cdev != nullptr);
	/* Closed at once, as close() does. */
	__fput_sync(f);

	/* The same node, still in the cache, no longer opens. */
	char path[64];
	snprintf(path, sizeof(path), "%s/ktchr1", node_dir());
	struct file *again = filp_open(path, O_RDWR, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(again), -ENXIO);
	if (!IS_ERR(again))
		fput(again);
	KTEST_EXPECT_EQ(t, driver_opens, 1);
}

namespace {

struct miscdevice kt_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "ktmisc",
	.fops = &counting_fops,
};

struct miscdevice kt_fixed = {
	.name = "ktfixed",
	.fops = &counting_fops,
};

} // namespace

KTEST(chrdev, misc_devices_get_minors_and_open)
{
	KTEST_ASSERT(t, node_dir());
	KTEST_ASSERT_EQ(t, misc_register(&kt_misc), 0);
	int minor = kt_misc.minor;
	KTEST_EXPECT_GE(t, minor, 256);

	/* A fixed request for a minor held dynamically is refused. */
	kt_fixed.minor = minor;
	KTEST_EXPECT_EQ(t, misc_register(&kt_fixed), -EBUSY);
	KTEST_EXPECT_EQ(t, kt_fixed.minor, minor);

	driver_opens = 0;
	struct file *f = open_node("ktmisc", MKDEV(MISC_MAJOR, minor));
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, driver_opens, 1);
	KTEST_EXPECT(t, f->private_data == &kt_misc);
	fput(f);

	/* Unregistered minors: no driver, and above 255 no module request. */
	KTEST_EXPECT_EQ(t, open_error("ktmisc2", MKDEV(MISC_MAJOR, minor + 1)), -ENODEV);
	KTEST_EXPECT_EQ(t, open_error("ktmisc3", MKDEV(MISC_MAJOR, 77)), -ENODEV);

	/* Removal hands the minor back, and the record registers again with
	 * the same lowest free minor. */
	misc_deregister(&kt_misc);
	KTEST_EXPECT_EQ(t, kt_misc.minor, MISC_DYNAMIC_MINOR);
	KTEST_EXPECT_EQ(t, open_error("ktmisc", MKDEV(MISC_MAJOR, minor)), -ENODEV);
	KTEST_ASSERT_EQ(t, misc_register(&kt_misc), 0);
	KTEST_EXPECT_EQ(t, kt_misc.minor, minor);

	/* A fixed minor below 255 is taken as asked. */
	kt_fixed.minor = 77;
	KTEST_ASSERT_EQ(t, misc_register(&kt_fixed), 0);
	KTEST_EXPECT_EQ(t, open_error("ktmisc3", MKDEV(MISC_MAJOR, 77)), 0);
	misc_deregister(&kt_fixed);
	KTEST_EXPECT_EQ(t, kt_fixed.minor, 77);
	misc_deregister(&kt_misc);
}

} // namespace chrdev_ktest

// Kernel reads and writes of one 4 KiB block on ramfs, in guest
// instructions: a read served from a cached folio, and a write that
// allocates and dirties a new folio.
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/kbench.h>
#include <korvu/mount.h>
#include <korvu/sched.h>

namespace {

constexpr size_t BLOCK = 4096;
constexpr unsigned long CACHED_BLOCKS = 16;
char block[BLOCK];

/* A private ramfs instance with one open file, or why there is none. */
struct bench_file {
	struct vfsmount *mnt = nullptr;
	struct file *file = nullptr;

	const char *open()
	{
		struct file_system_type *type = get_fs_type("ramfs");
		if (!type)
			return "no ramfs";
		mnt = kern_mount(type);
		put_filesystem(type);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return "ramfs did not mount";
		}
		struct path root = {mnt, mnt->mnt_root};
		file = file_open_root(&root, "bench", O_RDWR | O_CREAT, 0600);
		if (IS_ERR(file)) {
			file = nullptr;
			return "the file did not open";
		}
		return nullptr;
	}
	~bench_file()
	{
		if (file) {
			filp_close(file, nullptr);
			flush_delayed_fput();
		}
		if (mnt)
			kern_unmount(mnt);
	}
};

} // namespace

KBENCH(kernel_read_4k_cached, 4096)
{
	bench_file bf;
	const char *why = bf.open();
	if (why)
		KBENCH_SKIP(b, why);
	loff_t pos = 0;
	for (unsigned long i = 0; i < CACHED_BLOCKS; i++)
		if (kernel_write(bf.file, block, BLOCK, &pos) != (ssize_t)BLOCK)
			KBENCH_SKIP(b, "the file could not be filled");

	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++) {
		pos = (loff_t)((i % CACHED_BLOCKS) * BLOCK);
		kernel_read(bf.file, block, BLOCK, &pos);
	}
	kbench_stop(b);
}

KBENCH(kernel_write_4k_new_folio, 1024)
{
	bench_file bf;
	const char *why = bf.open();
	if (why)
		KBENCH_SKIP(b, why);
	/* The first block is written unmeasured: it shows the file takes data. */
	loff_t first = 0;
	if (kernel_write(bf.file, block, BLOCK, &first) != (ssize_t)BLOCK)
		KBENCH_SKIP(b, "the file takes no data");

	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++) {
		loff_t pos = (loff_t)((i + 1) * BLOCK);
		kernel_write(bf.file, block, BLOCK, &pos);
	}
	kbench_stop(b);
}

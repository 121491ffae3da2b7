// In-kernel tests of file-system error reports to fanotify: only a
// whole-file-system mark hears them, reports of one file system merge
// into one record that counts them and keeps the first error, and the
// record carries the failing inode's identifier (the root's for an
// error of the whole file system).
#include <arch/ptrace.h>
#include <korvu/dcache.h>
#include <korvu/exportfs.h>
#include <korvu/fdtable.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/fs_context.h>
#include <korvu/fsnotify.h>
#include <korvu/init_syscalls.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pid.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fanotify.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/fhandle.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "../../mount.h"

namespace fanotify_ktest {
namespace {

constexpr unsigned int NR_fanotify_init = 300;
constexpr unsigned int NR_fanotify_mark = 301;

long sys(unsigned int nr, unsigned long a0, unsigned long a1, unsigned long a2 = 0, unsigned long a3 = 0,
	 unsigned long a4 = 0)
{
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	regs.di = a0;
	regs.si = a1;
	regs.dx = a2;
	regs.r10 = a3;
	regs.r8 = a4;
	return x64_sys_call(&regs, nr);
}

struct error_event {
	struct fanotify_event_metadata md;
	struct {
		struct fanotify_event_info_header hdr;
		kernel_fsid_t fsid;
	} fid;
	struct {
		unsigned int handle_bytes;
		int handle_type;
	} fh;
	unsigned char handle[12];
	struct fanotify_event_info_error error;
} __attribute__((packed));
static_assert(sizeof(struct error_event) == 24 + 32 + 12);

/* The body runs on a fresh address space with a user page, in the
 * initial mount namespace, where a user mount can be made. */
struct Call {
	struct ktest *t;
	void (*body)(struct ktest *t, char __user *u);
};

void run_in_user_mm(struct mm_struct *mm, void *arg)
{
	auto *c = (Call *)arg;
	struct ktest *t = c->t;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	arch_pick_mmap_layout(mm, &stack);
	unsigned long base = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(base));
	c->body(t, (char __user *)base);
}

void errors_body(struct ktest *t, char __user *u)
{
	{
		int made = init_mkdir("/fe", 0755);
		KTEST_ASSERT(t, made == 0 || made == -EEXIST);
		struct path mp;
		KTEST_ASSERT_EQ(t, kern_path("/fe", LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &mp), 0);
		struct file_system_type *fs_type = get_fs_type("tmpfs");
		KTEST_ASSERT(t, fs_type != nullptr);
		struct fs_context *fc = fs_context_for_mount(fs_type, 0);
		KTEST_ASSERT(t, !IS_ERR(fc));
		int err = do_new_mount_fc(fc, &mp, 0);
		put_fs_context(fc);
		put_filesystem(fs_type);
		path_put(&mp);
		KTEST_ASSERT_EQ(t, err, 0);
		struct path root;
		KTEST_ASSERT_EQ(t, kern_path("/fe", LOOKUP_FOLLOW, &root), 0);
		struct super_block *sb = root.dentry->d_sb;
		struct inode *inode = d_inode(root.dentry);
		KTEST_ASSERT_EQ(t, copy_to_user(u, "/fe", 4), 0ul);

		long fan = sys(NR_fanotify_init, FAN_REPORT_FID | FAN_NONBLOCK, O_RDONLY);
		KTEST_ASSERT_GE(t, fan, 0L);
		/* an inode or mount cannot hear errors */
		KTEST_EXPECT_EQ(t, sys(NR_fanotify_mark, fan, FAN_MARK_ADD, FAN_FS_ERROR, AT_FDCWD, (unsigned long)u),
				(long)-EINVAL);
		KTEST_EXPECT_EQ(t, sys(NR_fanotify_mark, fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_FS_ERROR, AT_FDCWD,
				       (unsigned long)u),
				(long)-EINVAL);
		/* a report before any mark asks for errors is heard by nobody */
		fsnotify_sb_error(sb, inode, EIO);
		KTEST_EXPECT_EQ(t, ksys_read((unsigned int)fan, u + 512, 512), (ssize_t)-EAGAIN);

		KTEST_ASSERT_EQ(t, sys(NR_fanotify_mark, fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_FS_ERROR, AT_FDCWD,
				       (unsigned long)u),
				0L);
		fsnotify_sb_error(sb, inode, EIO);
		fsnotify_sb_error(sb, inode, EIO);
		fsnotify_sb_error(sb, nullptr, EUCLEAN);

		struct error_event ev;
		KTEST_EXPECT_EQ(t, ksys_read((unsigned int)fan, u + 512, 512), (ssize_t)sizeof(ev));
		KTEST_ASSERT_EQ(t, copy_from_user(&ev, u + 512, sizeof(ev)), 0ul);
		KTEST_EXPECT_EQ(t, ev.md.event_len, (u32)sizeof(ev));
		KTEST_EXPECT_EQ(t, ev.md.mask, (u64)FAN_FS_ERROR);
		KTEST_EXPECT_EQ(t, ev.md.fd, FAN_NOFD);
		KTEST_EXPECT_EQ(t, ev.md.pid, task_tgid_vnr(current));

		kernel_fsid_t fsid;
		KTEST_ASSERT_EQ(t, vfs_get_fsid(root.dentry, &fsid), 0);
		KTEST_EXPECT_EQ(t, ev.fid.hdr.info_type, FAN_EVENT_INFO_TYPE_FID);
		KTEST_EXPECT_EQ(t, ev.fid.hdr.len, 32);
		KTEST_EXPECT_EQ(t, memcmp(&ev.fid.fsid, &fsid, sizeof(fsid)), 0);
		u32 want[MAX_HANDLE_SZ / 4];
		int words = MAX_HANDLE_SZ / 4;
		int type = exportfs_encode_inode_fh(inode, (struct fid *)want, &words, nullptr, FH_FID);
		KTEST_EXPECT_EQ(t, ev.fh.handle_type, type);
		KTEST_EXPECT_EQ(t, ev.fh.handle_bytes, (unsigned int)words * 4);
		KTEST_EXPECT_EQ(t, memcmp(ev.handle, want, sizeof(ev.handle)), 0);
		/* three reports, one record: the first error, counted thrice */
		KTEST_EXPECT_EQ(t, ev.error.hdr.info_type, FAN_EVENT_INFO_TYPE_ERROR);
		KTEST_EXPECT_EQ(t, ev.error.hdr.len, 12);
		KTEST_EXPECT_EQ(t, ev.error.error, EIO);
		KTEST_EXPECT_EQ(t, ev.error.error_count, 3u);
		KTEST_EXPECT_EQ(t, ksys_read((unsigned int)fan, u + 512, 512), (ssize_t)-EAGAIN);

		close_fd((unsigned int)fan);
		KTEST_EXPECT_EQ(t, path_umount(&root, 0), 0);
	}
}

} // namespace

KTEST(fanotify, file_system_errors_merge_into_one_record_with_count_and_identifier)
{
	Call c = {t, errors_body};
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(run_in_user_mm, &c));
}

} // namespace fanotify_ktest

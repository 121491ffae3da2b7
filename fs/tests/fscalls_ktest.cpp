// The file-system call bodies on a fresh ramfs, called the way a program's
// system calls reach them: names, records and buffers live in user memory
// of a fresh address space, and files are reached by descriptor.
#include <arch/ptrace.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/filelock.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <trace/events/filelock.h>
#include <korvu/timekeeping.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/stat_calls.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/dirent.h>
#include <uapi/korvu/fs.h>
#include <uapi/korvu/ioctls.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/time_types.h>

#include "../open_internal.h"
#include "ramfs_fixture.h"
#include "test_root.h"


namespace fscalls_ktest {
namespace {

/* User memory of the fresh address space, handed out front to back. */
class UserArea {
public:
	// Must succeed before any other method is used, and must run on the thread that owns mm. The
	// fresh address space gets its mmap layout first, because vm_mmap needs one to choose an
	// address.
	bool map(struct mm_struct *mm)
	{
		// An 8 MiB soft stack limit, given here so that the layout does not depend on the limits
		// of the thread running the test.
		const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
		arch_pick_mmap_layout(mm, &stack);
		base_ = vm_mmap(nullptr, 0, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
		return !IS_ERR_VALUE(base_);
	}
	// Hands out the next piece and rounds its size up to 16, so 5 bytes use 16 and 17 bytes use
	// 32. Pieces are not given back, and a body must keep its total within kSize.
	void __user *alloc(size_t n)
	{
		unsigned long p = base_ + used_;
		used_ += (n + 15) & ~15ul;
		return (void __user *)p;
	}
	const char __user *str(const char *s)
	{
		size_t n = strlen(s) + 1;
		void __user *p = alloc(n);
		// copy_to_user returns the number of bytes not copied, so anything but 0 means failure and
		// gives a null pointer.
		return copy_to_user(p, s, n) ? nullptr : (const char __user *)p;
	}
	template <typename T> T __user *put(const T &v)
	{
		void __user *p = alloc(sizeof(T));
		return copy_to_user(p, &v, sizeof(T)) ? nullptr : (T __user *)p;
	}
	// Takes arrays whole and returns a pointer to the first element, the form the calls expect for
	// a pair of times.
	template <typename T, size_t N> T __user *put(const T (&v)[N])
	{
		void __user *p = alloc(sizeof(v));
		return copy_to_user(p, v, sizeof(v)) ? nullptr : (T __user *)p;
	}
	template <typename T> T get(const void __user *p)
	{
		T v;
		memset(&v, 0, sizeof(v));
		// A failed copy fills the value with 0xee, so the caller's comparison fails visibly
		// instead of meeting plausible zeros.
		if (copy_from_user(&v, p, sizeof(T)))
			memset(&v, 0xee, sizeof(v));
		return v;
	}

private:
	static constexpr unsigned long kSize = 16 * PAGE_SIZE;
	unsigned long base_ = 0;
	size_t used_ = 0;
};

// An array cannot be returned by value; wrapped in a struct, it can pass through UserArea::get.
template <size_t N> struct Bytes {
	char b[N];
};

/* What a test body sees: its own ramfs as root and working directory,
 * user memory and the test record. */
struct Env {
	struct ktest *t;
	UserArea *u;
	TestRoot *root;

	// Returns a descriptor or a negative errno. Each call copies the name into user memory again
	// and uses up a little of the area.
	int open(const char *name, int flags, umode_t mode = 0644)
	{
		return (int)do_sys_open(AT_FDCWD, u->str(name), flags, mode);
	}
	// Fills a kernel-side kstat, so a body can check attributes without the copy out to user
	// memory.
	int kstat_of(const char *name, struct kstat *st, int flags = 0)
	{
		return vfs_fstatat(AT_FDCWD, u->str(name), st, flags);
	}
};

// Carries the test record and the body through the single void pointer a thread function gets.
// Both belong to the caller of run, so they are valid only until run returns.
template <typename Body> struct Call {
	struct ktest *t;
	Body *body;
};

// One instance per body type, which gives a lambda the plain function signature the thread needs.
// User memory is mapped before the ramfs becomes the root, and both objects live in this frame
// until the body has returned.
template <typename Body> void trampoline(struct mm_struct *mm, void *arg)
{
	auto *c = (Call<Body> *)arg;
	struct ktest *t = c->t;
	UserArea u;
	KTEST_ASSERT(t, u.map(mm));
	TestRoot root(ramfs_test_mount(nullptr));
	KTEST_ASSERT(t, root.ok());
	Env env = {t, &u, &root};
	(*c->body)(env);
}

/* Runs body in a kernel thread on a fresh address space. */
template <typename Body> void run(struct ktest *t, Body body)
{
	Call<Body> c = {t, &body};
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(trampoline<Body>, &c));
}

} // namespace

KTEST(fscalls, stat_fields_follow_chmod_chown_truncate_and_utimes)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		int fd = e.open("f", O_CREAT | O_RDWR, 0600);
		KTEST_ASSERT(t, fd >= 0);
		// The value holds more than permissions: 0100000 is the regular-file type, 04000 the
		// set-user-ID bit and 0751 the rest. After the chown below, 0100751 is left.
		KTEST_EXPECT_EQ(t, ksys_fchmod((unsigned int)fd, 0104751), 0L);
		KTEST_EXPECT_EQ(t, do_fchownat(AT_FDCWD, e.u->str("f"), 1000, 100, 0), 0);
		// The file is empty, so this truncate extends it to 5000 bytes.
		KTEST_EXPECT_EQ(t, do_sys_truncate(e.u->str("f"), 5000), 0L);
		// Set last, because the truncate before would move the modification time. Entry 0 is the
		// access time and entry 1 the modification time.
		struct __kernel_timespec times[2] = {{1000, 5}, {2000, 6}};
		KTEST_EXPECT_EQ(t, ksys_utimensat(AT_FDCWD, e.u->str("f"), e.u->put(times), 0), 0L);

		struct stat __user *ubuf = (struct stat __user *)e.u->alloc(sizeof(struct stat));
		struct kstat k;
		KTEST_ASSERT_EQ(t, e.kstat_of("f", &k), 0);
		// Goes through the user-memory record, so the layout a program sees is checked and not
		// just the kstat.
		KTEST_ASSERT_EQ(t, cp_new_stat(&k, ubuf), 0);
		auto st = e.u->get<struct stat>(ubuf);
		/* The file type stays whatever chmod asked; chown of a regular
		 * file drops the set-user-ID bit. */
		KTEST_EXPECT_EQ(t, st.st_mode, 0100751u);
		KTEST_EXPECT_EQ(t, st.st_uid, 1000u);
		KTEST_EXPECT_EQ(t, st.st_gid, 100u);
		KTEST_EXPECT_EQ(t, st.st_size, 5000L);
		KTEST_EXPECT_EQ(t, st.st_nlink, 1ul);
		KTEST_EXPECT_EQ(t, st.st_atime, 1000ul);
		KTEST_EXPECT_EQ(t, st.st_atime_nsec, 5ul);
		KTEST_EXPECT_EQ(t, st.st_mtime, 2000ul);
		KTEST_EXPECT_EQ(t, st.st_mtime_nsec, 6ul);

		/* ftruncate needs a descriptor open for writing. */
		int rd = e.open("f", O_RDONLY);
		KTEST_ASSERT(t, rd >= 0);
		KTEST_EXPECT_EQ(t, do_sys_ftruncate((unsigned int)rd, 10, 1), -EINVAL);
		KTEST_EXPECT_EQ(t, do_sys_ftruncate((unsigned int)fd, -1, 1), -EINVAL);
		KTEST_EXPECT_EQ(t, do_sys_ftruncate((unsigned int)fd, 7, 1), 0L);
		// The name does not exist either; -EINVAL instead of -ENOENT shows that the length is
		// judged before the lookup.
		KTEST_EXPECT_EQ(t, do_sys_truncate(e.u->str("nowhere"), -1), -EINVAL);
		// Of the truncations above only the one to 7 was accepted, so the size must be 7.
		KTEST_ASSERT_EQ(t, e.kstat_of("f", &k), 0);
		KTEST_EXPECT_EQ(t, k.size, 7LL);
		KTEST_EXPECT(t, (k.mode & S_IFMT) == S_IFREG);

		KTEST_EXPECT_EQ(t, do_fchmodat(AT_FDCWD, e.u->str("f"), 0644, 0x1), -EINVAL);
		close_fd((unsigned int)rd);
		close_fd((unsigned int)fd);
	});
}

KTEST(fscalls, statx_checks_mask_and_flags_and_reads_descriptors)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		int fd = e.open("g", O_CREAT | O_RDWR, 0640);
		KTEST_ASSERT(t, fd >= 0);
		auto *ubuf = (struct statx __user *)e.u->alloc(sizeof(struct statx));
		// The wrapper takes its arguments from the saved registers: di is the directory
		// descriptor, si the name, dx the flags, r10 the mask and r8 the buffer. The record starts
		// zeroed and is reused, so each later step changes only what differs from the call before.
		struct pt_regs r = {};
		r.di = (unsigned long)AT_FDCWD;
		r.si = (unsigned long)e.u->str("g");
		r.r10 = STATX_BASIC_STATS | STATX_CHANGE_COOKIE;
		r.r8 = (unsigned long)ubuf;
		KTEST_ASSERT_EQ(t, __x64_sys_statx(&r), 0L);
		auto x = e.u->get<struct statx>(ubuf);
		KTEST_EXPECT_EQ(t, x.stx_mode, (u16)0100640);
		// The change cookie is for use inside the kernel: asking for it is no error, but it must
		// not be reported.
		KTEST_EXPECT(t, !(x.stx_mask & STATX_CHANGE_COOKIE));
		KTEST_EXPECT_EQ(t, x.stx_mask & STATX_BASIC_STATS, STATX_BASIC_STATS);

		r.r10 = 0x80000000u;
		KTEST_EXPECT_EQ(t, __x64_sys_statx(&r), -EINVAL);
		// The mask is made valid again first, so the next refusal can come only from the flags.
		r.r10 = STATX_BASIC_STATS;
		// This constant covers both sync bits, which ask for opposite things when set together.
		r.dx = AT_STATX_SYNC_TYPE;
		KTEST_EXPECT_EQ(t, __x64_sys_statx(&r), -EINVAL);

		/* A NULL or empty name with AT_EMPTY_PATH reads the descriptor,
		 * a path-only one too. */
		int pfd = e.open("g", O_PATH);
		KTEST_ASSERT(t, pfd >= 0);
		const char __user *empty = e.u->str("");
		// Address 0 is the NULL name; the other is a readable empty string.
		const unsigned long names[] = {0ul, (unsigned long)empty};
		for (unsigned long name : names) {
			r.di = (unsigned long)pfd;
			r.si = name;
			r.dx = AT_EMPTY_PATH | AT_NO_AUTOMOUNT;
			KTEST_EXPECT_EQ(t, __x64_sys_statx(&r), 0L);
			// The inode number must match the one read by name, which shows that the descriptor's
			// own file was read.
			KTEST_EXPECT_EQ(t, e.u->get<struct statx>(ubuf).stx_ino, x.stx_ino);
		}
		/* Without AT_EMPTY_PATH an empty name is no name. */
		r.dx = 0;
		r.si = (unsigned long)empty;
		KTEST_EXPECT_EQ(t, __x64_sys_statx(&r), -ENOENT);
		close_fd((unsigned int)pfd);
		close_fd((unsigned int)fd);
	});
}

KTEST(fscalls, readlink_copies_at_most_the_buffer_without_a_nul)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_symlink(e.root->root(), "l", "target-text")));
		int fd = e.open("reg", O_CREAT | O_RDWR);
		KTEST_ASSERT(t, fd >= 0);
		char __user *buf = (char __user *)e.u->alloc(32);
		// The filler marks untouched bytes: after a 4-byte read, "targ####" shows that neither a
		// fifth byte nor a NUL was written.
		KTEST_ASSERT_EQ(t, (long)copy_to_user(buf, "################", 16), 0L);

		KTEST_EXPECT_EQ(t, do_readlinkat(AT_FDCWD, e.u->str("l"), buf, 4), 4);
		auto got = e.u->get<Bytes<8>>(buf);
		KTEST_EXPECT(t, !memcmp(got.b, "targ####", 8));
		// "target-text" is 11 characters long, and the count leaves out any NUL.
		KTEST_EXPECT_EQ(t, do_readlinkat(AT_FDCWD, e.u->str("l"), buf, 32), 11);
		KTEST_EXPECT_EQ(t, do_readlinkat(AT_FDCWD, e.u->str("l"), buf, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, do_readlinkat(AT_FDCWD, e.u->str("reg"), buf, 32), -EINVAL);

		/* An empty name reads the link a path-only descriptor holds. */
		struct open_how how = {O_PATH | O_NOFOLLOW, 0, 0};
		// With O_PATH, O_NOFOLLOW opens the link itself; following it would fail, as its target
		// does not exist.
		int lfd = (int)do_sys_openat2(AT_FDCWD, e.u->str("l"), &how);
		KTEST_ASSERT(t, lfd >= 0);
		KTEST_EXPECT_EQ(t, do_readlinkat(lfd, e.u->str(""), buf, 32), 11);
		// The same regular file gives -EINVAL when named but -ENOENT through an empty name, so the
		// two forms must stay distinct.
		KTEST_EXPECT_EQ(t, do_readlinkat(fd, e.u->str(""), buf, 32), -ENOENT);
		close_fd((unsigned int)lfd);
		close_fd((unsigned int)fd);
	});
}

KTEST(fscalls, utimensat_special_values)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		int fd = e.open("u", O_CREAT | O_RDWR);
		KTEST_ASSERT(t, fd >= 0);
		// The seconds 100 and 200 are marks: the rows below tell whether a time moved by comparing
		// with them.
		struct __kernel_timespec set[2] = {{100, 1}, {200, 2}};
		KTEST_ASSERT_EQ(t, ksys_utimensat(AT_FDCWD, e.u->str("u"), e.u->put(set), 0), 0L);

		/* Both omitted needs no lookup at all. */
		struct __kernel_timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
		KTEST_EXPECT_EQ(t, ksys_utimensat(AT_FDCWD, e.u->str("absent"), e.u->put(omit), 0), 0L);

		// Two rows mix a time left alone with one set to now. In the other three, one nanosecond
		// value lies outside 0 to 999999999, and the whole call is refused even when the other
		// value is good.
		struct row {
			long nsec0, nsec1;
			long want;
			bool atime_moves, mtime_moves;
		} rows[] = {
			{UTIME_OMIT, UTIME_NOW, 0, false, true},
			{UTIME_NOW, UTIME_OMIT, 0, true, false},
			{1000000000, 0, -EINVAL, false, false},
			{-1, 0, -EINVAL, false, false},
			{0, 1000000000, -EINVAL, false, false},
		};
		for (const row &r : rows) {
			// Puts the marks back, so a row is not judged by what the row before it left.
			KTEST_ASSERT_EQ(t, ksys_utimensat(AT_FDCWD, e.u->str("u"), e.u->put(set), 0), 0L);
			// The seconds 5 and 6 differ from the marks, so a refused call that stored either one
			// would show up as a moved time.
			struct __kernel_timespec req[2] = {{5, r.nsec0}, {6, r.nsec1}};
			KTEST_EXPECT_EQ(t, ksys_utimensat(AT_FDCWD, e.u->str("u"), e.u->put(req), 0), r.want);
			struct kstat k;
			KTEST_ASSERT_EQ(t, e.kstat_of("u", &k), 0);
			KTEST_EXPECT_EQ(t, k.atime.tv_sec != 100, r.atime_moves);
			KTEST_EXPECT_EQ(t, k.mtime.tv_sec != 200, r.mtime_moves);
		}

		/* The descriptor form takes no flags; a path-only descriptor is
		 * refused there but not through an empty name. */
		KTEST_EXPECT_EQ(t, ksys_utimensat(fd, nullptr, nullptr, 0), 0L);
		KTEST_EXPECT_EQ(t, ksys_utimensat(fd, nullptr, nullptr, AT_SYMLINK_NOFOLLOW), -EINVAL);
		int pfd = e.open("u", O_PATH);
		KTEST_ASSERT(t, pfd >= 0);
		KTEST_EXPECT_EQ(t, ksys_utimensat(pfd, nullptr, nullptr, 0), -EBADF);
		KTEST_EXPECT_EQ(t, ksys_utimensat(pfd, e.u->str(""), nullptr, AT_EMPTY_PATH), 0L);

		// Microseconds must stay below 1000000, so this value is the first one refused.
		struct __kernel_old_timeval tv[2] = {{1, 1000000}, {2, 0}};
		KTEST_EXPECT_EQ(t, do_futimesat(AT_FDCWD, e.u->str("u"), e.u->put(tv)), -EINVAL);
		tv[0].tv_usec = -1;
		KTEST_EXPECT_EQ(t, do_futimesat(AT_FDCWD, e.u->str("u"), e.u->put(tv)), -EINVAL);
		tv[0].tv_usec = 999999;
		KTEST_EXPECT_EQ(t, do_futimesat(AT_FDCWD, e.u->str("u"), e.u->put(tv)), 0L);
		struct kstat k;
		KTEST_ASSERT_EQ(t, e.kstat_of("u", &k), 0);
		// The 999999 microseconds accepted above, times 1000.
		KTEST_EXPECT_EQ(t, k.atime.tv_nsec, 999999000L);

		/* utime without a record sets both to now. The real-time clock
		 * may be only seconds from zero this early, so now is what the
		 * clock said just before. */
		s64 before = ktime_get_real_seconds();
		KTEST_EXPECT_EQ(t, ksys_utime(e.u->str("u"), nullptr), 0L);
		KTEST_ASSERT_EQ(t, e.kstat_of("u", &k), 0);
		KTEST_EXPECT(t, k.atime.tv_sec >= before && k.mtime.tv_sec >= before);
		// The access time was 1 s and 999999000 ns before the call. If the clock still reads 0 or
		// 1 seconds, the check above would pass on that old value; this one would not.
		KTEST_EXPECT(t, k.atime.tv_sec != 1 || k.atime.tv_nsec != 999999000L);
		close_fd((unsigned int)pfd);
		close_fd((unsigned int)fd);
	});
}

KTEST(fscalls, access_judges_by_real_ids_unless_asked_for_effective_ones)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		int fd = e.open("secret", O_CREAT | O_RDWR, 0600);
		KTEST_ASSERT(t, fd >= 0);
		close_fd((unsigned int)fd);
		// Read, write and execute are 4, 2 and 1, so 7 is the largest mode and 8 has an unknown
		// bit.
		KTEST_EXPECT_EQ(t, do_faccessat(AT_FDCWD, e.u->str("secret"), 8, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, do_faccessat(AT_FDCWD, e.u->str("secret"), 0, 0x1), -EINVAL);

		/* A set-user-ID-root program run by user 1000. */
		struct cred *c = prepare_creds();
		KTEST_ASSERT(t, c);
		// Only the real ids change. The effective ones stay those of the thread that created the
		// file, so the two kinds of check must disagree.
		c->uid = KUIDT_INIT(1000);
		c->gid = KGIDT_INIT(1000);
		const struct cred *old = override_creds(c);
		// Mode 4 asks for read. The results are kept in variables and checked after revert_creds,
		// so the checks themselves run with the thread's own credentials.
		long real = do_faccessat(AT_FDCWD, e.u->str("secret"), 4, 0);
		long effective = do_faccessat(AT_FDCWD, e.u->str("secret"), 4, AT_EACCESS);
		long missing = do_faccessat(AT_FDCWD, e.u->str("absent"), 4, 0);
		revert_creds(old);
		// Released only after the revert, when the thread no longer runs on it.
		put_cred(c);
		KTEST_EXPECT_EQ(t, real, -EACCES);
		KTEST_EXPECT_EQ(t, effective, 0L);
		KTEST_EXPECT_EQ(t, missing, -ENOENT);
		/* The caller's own credentials are back. */
		KTEST_EXPECT_EQ(t, do_faccessat(AT_FDCWD, e.u->str("secret"), 4, 0), 0L);
	});
}

KTEST(fscalls, chdir_fchdir_and_chroot)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(e.root->root(), "d")));
		int fd = e.open("d/inside", O_CREAT | O_RDWR);
		KTEST_ASSERT(t, fd >= 0);
		// From here on names are relative to "d", which is why plain "inside" is found and then
		// refused as a directory.
		KTEST_EXPECT_EQ(t, ksys_chdir(e.u->str("d")), 0L);
		struct kstat k;
		KTEST_EXPECT_EQ(t, e.kstat_of("inside", &k), 0);
		KTEST_EXPECT_EQ(t, ksys_chdir(e.u->str("inside")), -ENOTDIR);
		KTEST_EXPECT_EQ(t, ksys_fchdir((unsigned int)fd), -ENOTDIR);
		int pfd = e.open("/", O_PATH);
		KTEST_ASSERT(t, pfd >= 0);
		// A path-only descriptor is enough for fchdir. The working directory is the root again, so
		// both "d/inside" and the "d" given to chroot below resolve.
		KTEST_EXPECT_EQ(t, ksys_fchdir((unsigned int)pfd), 0L);
		KTEST_EXPECT_EQ(t, e.kstat_of("d/inside", &k), 0);

		// Changes what "/" names for the rest of the body, so it comes after the steps that use
		// the old root.
		KTEST_EXPECT_EQ(t, ksys_chroot(e.u->str("d")), 0L);
		KTEST_EXPECT_EQ(t, e.kstat_of("/inside", &k), 0);
		close_fd((unsigned int)pfd);
		close_fd((unsigned int)fd);
	});
}

KTEST(fscalls, getdents64_records_and_small_buffers)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(e.root->root(), "dir")));
		// The lookup returns a reference, held while the two entries are made and dropped before
		// the directory is opened by name.
		struct dentry *dir = ramfs_test_lookup(e.root->root(), "dir");
		KTEST_ASSERT(t, dir);
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(dir, "abcde")));
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(dir, "s")));
		dput(dir);
		int fd = e.open("dir", O_RDONLY | O_DIRECTORY);
		KTEST_ASSERT(t, fd >= 0);
		char __user *buf = (char __user *)e.u->alloc(512);

		/* "." needs 24 bytes. */
		KTEST_EXPECT_EQ(t, ksys_getdents64((unsigned int)fd, buf, 23), -EINVAL);
		// A count that would be negative as an int is refused, although the buffer address is
		// good.
		KTEST_EXPECT_EQ(t, ksys_getdents64((unsigned int)fd, buf, 0x80000000u), -EINVAL);
		/* Exactly one record, then the next ones. */
		KTEST_ASSERT_EQ(t, ksys_getdents64((unsigned int)fd, buf, 24), 24L);
		// The first record is still ".", so the refused calls above did not move the directory
		// position.
		auto first = e.u->get<Bytes<24>>(buf);
		auto *d = (struct korvu_dirent64 *)first.b;
		// 19 bytes of header, the one-character name and its NUL make 21, rounded up to a multiple
		// of 8.
		KTEST_EXPECT_EQ(t, d->d_reclen, (u16)24);
		KTEST_EXPECT_EQ(t, d->d_type, (u8)DT_DIR);
		KTEST_EXPECT(t, !strcmp(d->d_name, "."));
		// d_off is where the next read goes on, not where this record began.
		KTEST_EXPECT_EQ(t, d->d_off, 1LL);

		long n = ksys_getdents64((unsigned int)fd, buf, 512);
		KTEST_ASSERT(t, n > 0 && n <= 512);
		char seen[512];
		// Copied out whole, so the walk below runs on kernel memory and steps by each record's own
		// length.
		KTEST_ASSERT_EQ(t, (long)copy_from_user(seen, buf, (size_t)n), 0L);
		bool got_file = false, got_dir = false, got_dotdot = false;
		s64 last_off = -1;
		for (long off = 0; off < n;) {
			auto *r = (struct korvu_dirent64 *)(seen + off);
			// An assertion and not an expectation: with a length of 0 the loop would not move
			// forward.
			KTEST_ASSERT(t, r->d_reclen >= 24 && r->d_reclen % 8 == 0);
			if (!strcmp(r->d_name, "abcde")) {
				// 19 bytes of header, 5 of name and a NUL make 25, rounded up to 32.
				got_file = r->d_type == DT_REG && r->d_reclen == 32;
			} else if (!strcmp(r->d_name, "s")) {
				got_dir = r->d_type == DT_DIR;
			} else if (!strcmp(r->d_name, "..")) {
				got_dotdot = true;
			}
			off += r->d_reclen;
			last_off = r->d_off;
		}
		KTEST_EXPECT(t, got_file && got_dir && got_dotdot);
		/* The last d_off is the position the directory stopped at. */
		KTEST_EXPECT_EQ(t, last_off, (s64)ksys_lseek((unsigned int)fd, 0, SEEK_CUR));
		// Zero marks the end of the directory and is not an error.
		KTEST_EXPECT_EQ(t, ksys_getdents64((unsigned int)fd, buf, 512), 0L);

		int reg = e.open("dir/abcde", O_RDONLY);
		KTEST_ASSERT(t, reg >= 0);
		KTEST_EXPECT_EQ(t, ksys_getdents64((unsigned int)reg, buf, 512), -ENOTDIR);
		KTEST_EXPECT_EQ(t, ksys_getdents64(4000, buf, 512), -EBADF);

		/* The one-entry form: one entry per call. */
		int fd2 = e.open("dir", O_RDONLY | O_DIRECTORY);
		KTEST_ASSERT(t, fd2 >= 0);
		KTEST_EXPECT_EQ(t, ksys_old_readdir((unsigned int)fd2, buf, 0), 1L);
		auto one = e.u->get<Bytes<24>>(buf);
		auto *o = (struct old_korvu_dirent *)one.b;
		// The name length leaves out the NUL, so "." counts as 1.
		KTEST_EXPECT_EQ(t, o->d_namlen, (u16)1);
		KTEST_EXPECT(t, !strcmp(o->d_name, "."));
		int calls = 1;
		while (ksys_old_readdir((unsigned int)fd2, buf, 0) == 1)
			calls++;
		// The entries are ".", "..", "abcde" and "s"; the call after the last one returns 0 and
		// ends the loop.
		KTEST_EXPECT_EQ(t, calls, 4);
		close_fd((unsigned int)fd2);
		close_fd((unsigned int)reg);
		close_fd((unsigned int)fd);
	});
}

KTEST(fscalls, fcntl_duplication_flags_and_owner)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		int fd = e.open("h", O_CREAT | O_RDWR);
		KTEST_ASSERT(t, fd >= 0);

		// The argument is the lowest number allowed, not the exact one, as 100 could be taken.
		long dup = ksys_fcntl((unsigned int)fd, F_DUPFD, 100);
		KTEST_EXPECT(t, dup >= 100);
		// A lower bound beyond the descriptor limit can never be met and is refused as an
		// argument.
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_DUPFD, 1u << 30), -EINVAL);
		// Answers 1 because both descriptors share one open file.
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_DUPFD_QUERY, (unsigned long)dup), 1L);
		long cloexec = ksys_fcntl((unsigned int)fd, F_DUPFD_CLOEXEC, 0);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)cloexec, F_GETFD, 0), (long)FD_CLOEXEC);
		// Close-on-exec belongs to the descriptor and not to the open file, so setting it on the
		// duplicate leaves this one clear.
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETFD, 0), 0L);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETFD, FD_CLOEXEC), 0L);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETFD, 0), (long)FD_CLOEXEC);

		/* F_SETFL takes only append, non-blocking, direct and noatime. */
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETFL, O_NONBLOCK | O_WRONLY | O_SYNC | O_CREAT), 0L);
		long fl = ksys_fcntl((unsigned int)fd, F_GETFL, 0);
		KTEST_EXPECT(t, fl & O_NONBLOCK);
		// The other bits were ignored without an error: the call returned 0 and the access mode
		// stayed as opened.
		KTEST_EXPECT_EQ(t, fl & O_ACCMODE, (long)O_RDWR);
		// O_SYNC includes the O_DSYNC bit, so testing that bit is enough to show the sync request
		// was dropped.
		KTEST_EXPECT(t, !(fl & (O_DSYNC | O_CREAT)));
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETFL, 0), 0L);
		KTEST_EXPECT(t, !(ksys_fcntl((unsigned int)fd, F_GETFL, 0) & O_NONBLOCK));

		// Signal numbers end at 64, so 65 is the first one refused.
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETSIG, 65), -EINVAL);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETSIG, 10), 0L);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETSIG, 0), 10L);

		/* The owner, plain and extended. */
		pid_t me = task_tgid_vnr(current);
		// A negative owner names a process group by its positive number. The smallest int has no
		// positive counterpart, so it must be refused before it is negated.
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETOWN, (unsigned long)(long)(-0x7fffffff - 1)), -EINVAL);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETOWN, (unsigned long)me), 0L);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETOWN, 0), (long)me);
		auto *owner = (struct f_owner_ex __user *)e.u->alloc(sizeof(struct f_owner_ex));
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETOWN_EX, (unsigned long)owner), 0L);
		auto got = e.u->get<struct f_owner_ex>(owner);
		// The plain form with a positive id is reported by the extended form as a process owner.
		KTEST_EXPECT_EQ(t, got.type, F_OWNER_PID);
		KTEST_EXPECT_EQ(t, got.pid, me);

		// The same thread as the owner, but recorded by its own id; the type must read back as
		// given and not turn into a process.
		struct f_owner_ex req = {F_OWNER_TID, task_pid_vnr(current)};
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETOWN_EX, (unsigned long)e.u->put(req)), 0L);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETOWN_EX, (unsigned long)owner), 0L);
		got = e.u->get<struct f_owner_ex>(owner);
		KTEST_EXPECT_EQ(t, got.type, F_OWNER_TID);
		KTEST_EXPECT_EQ(t, got.pid, task_pid_vnr(current));
		// The owner types are 0, 1 and 2, so 3 is the first unknown one.
		req = {3, 0};
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETOWN_EX, (unsigned long)e.u->put(req)), -EINVAL);
		// A valid type with an id that no process has: the error is -ESRCH and not -EINVAL.
		req = {F_OWNER_PID, 0x3ffffff0};
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETOWN_EX, (unsigned long)e.u->put(req)), -ESRCH);
		// Id 0 names no one. It is accepted and clears the owner, which F_GETOWN then reports as
		// 0.
		req = {F_OWNER_PID, 0};
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_SETOWN_EX, (unsigned long)e.u->put(req)), 0L);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETOWN, 0), 0L);

		/* A path-only descriptor answers only a few commands. */
		int pfd = e.open("h", O_PATH);
		KTEST_ASSERT(t, pfd >= 0);
		KTEST_EXPECT(t, ksys_fcntl((unsigned int)pfd, F_GETFL, 0) & O_PATH);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)pfd, F_SETFL, 0), -EBADF);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)pfd, F_SETOWN, 0), -EBADF);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, 99999, 0), -EINVAL);
		close_fd((unsigned int)pfd);
		close_fd((unsigned int)cloexec);
		close_fd((unsigned int)dup);
		close_fd((unsigned int)fd);
	});
}

KTEST(fscalls, ioctl_generic_commands)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		int fd = e.open("i", O_CREAT | O_RDWR);
		KTEST_ASSERT(t, fd >= 0);
		KTEST_EXPECT_EQ(t, do_sys_ftruncate((unsigned int)fd, 100, 0), 0L);
		// Sized for 8 bytes although most commands below store an int, because FIOQSIZE writes a
		// 64-bit size.
		int __user *ip = (int __user *)e.u->alloc(sizeof(s64));

		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIOCLEX, 0), 0L);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETFD, 0), (long)FD_CLOEXEC);
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIONCLEX, 0), 0L);
		KTEST_EXPECT_EQ(t, ksys_fcntl((unsigned int)fd, F_GETFD, 0), 0L);

		/* FIONBIO and F_SETFL change the same flag. */
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIONBIO, (unsigned long)e.u->put(1)), 0L);
		KTEST_EXPECT(t, ksys_fcntl((unsigned int)fd, F_GETFL, 0) & O_NONBLOCK);
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIONBIO, (unsigned long)e.u->put(0)), 0L);
		KTEST_EXPECT(t, !(ksys_fcntl((unsigned int)fd, F_GETFL, 0) & O_NONBLOCK));

		/* Bytes readable, negative past the end. */
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIONREAD, (unsigned long)ip), 0L);
		KTEST_EXPECT_EQ(t, e.u->get<int>(ip), 100);
		// Seeking past the end is allowed. With 100 bytes in the file and the position at 150, the
		// next FIONREAD gives 100 - 150 = -50.
		KTEST_EXPECT_EQ(t, ksys_lseek((unsigned int)fd, 150, SEEK_SET), 150L);
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIONREAD, (unsigned long)ip), 0L);
		KTEST_EXPECT_EQ(t, e.u->get<int>(ip), -50);

		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIGETBSZ, (unsigned long)ip), 0L);
		KTEST_EXPECT_EQ(t, e.u->get<int>(ip), (int)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIOQSIZE, (unsigned long)ip), 0L);
		/* FIOASYNC with the state it already has calls nothing. */
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FIOASYNC, (unsigned long)e.u->put(0)), 0L);

		/* ramfs maps no extents and has no handler of its own. */
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FS_IOC_FIEMAP, (unsigned long)ip), -EOPNOTSUPP);
		// A command that nobody handles ends as -ENOTTY, unlike the extent request above, which is
		// known but not supported here.
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, 0x12345678, 0), -ENOTTY);
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FS_IOC_GETFLAGS, (unsigned long)ip), -ENOTTY);
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FS_IOC_GETFSUUID, (unsigned long)ip), -ENOTTY);
		KTEST_EXPECT_EQ(t, kcompat_sys_ioctl((unsigned int)fd, 0x12345678, 0), -ENOTTY);

		struct space_resv sr = {};
		// The whence values are 0, 1 and 2, so 3 is refused.
		sr.l_whence = 3;
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)fd, FS_IOC_RESVSP, (unsigned long)e.u->put(sr)), -EINVAL);

		int pfd = e.open("i", O_PATH);
		KTEST_ASSERT(t, pfd >= 0);
		// FIOCLEX concerns only the descriptor, yet a path-only one is refused before the command
		// is looked at.
		KTEST_EXPECT_EQ(t, ksys_ioctl((unsigned int)pfd, FIOCLEX, 0), -EBADF);
		close_fd((unsigned int)pfd);
		close_fd((unsigned int)fd);
	});
}

KTEST(fscalls, fasync_list_keeps_one_entry_per_file)
{
	// Bare records on the stack, zeroed except for the locks, which must be set up because the
	// flag changes take them.
	struct file f1 = {}, f2 = {};
	spin_lock_init(&f1.f_lock);
	spin_lock_init(&f2.f_lock);
	struct fasync_struct *list = nullptr;
	KTEST_EXPECT_EQ(t, fasync_helper(3, &f1, 1, &list), 1);
	KTEST_EXPECT(t, f1.f_flags & OF_ASYNC);
	// The file is already on the list, so its entry only takes the new descriptor 7. The return of
	// 0 tells the caller that nothing was added.
	KTEST_EXPECT_EQ(t, fasync_helper(7, &f1, 1, &list), 0);
	KTEST_ASSERT(t, list && !list->fa_next);
	KTEST_EXPECT_EQ(t, list->fa_fd, 7);
	KTEST_EXPECT_EQ(t, fasync_helper(4, &f2, 1, &list), 1);
	KTEST_EXPECT_EQ(t, fasync_remove_entry(&f1, &list), 1);
	KTEST_EXPECT(t, !(f1.f_flags & OF_ASYNC));
	// f1 was already removed, so taking it off again returns 0 and must leave the entry of f2
	// alone.
	KTEST_EXPECT_EQ(t, fasync_helper(3, &f1, 0, &list), 0);
	KTEST_ASSERT(t, list && list->fa_file == &f2 && !list->fa_next);
	KTEST_EXPECT_EQ(t, fasync_helper(4, &f2, 0, &list), 1);
	KTEST_EXPECT(t, !list);
	// Entries can still be seen by RCU readers after they leave the list, and they point at f1 and
	// f2 in this frame. The test waits for such readers before it returns.
	synchronize_rcu();
}

/* What the lease-break events saw. */
struct LeaseTrace {
	int calls;
	struct inode *inode;
	unsigned char type;
	// Completed at each event, or null when the test only counts.
	struct completion *hit;
};

// Serves all four lease events, since they pass the same arguments; data is the LeaseTrace given
// at registration. The completion comes last, so a woken waiter finds the fields filled in.
static void lease_probe(void *data, struct inode *inode, struct file_lease *fl)
{
	auto *lt = (LeaseTrace *)data;

	lt->calls++;
	lt->inode = inode;
	lt->type = fl->c.flc_type;
	if (lt->hit)
		complete(lt->hit);
}

// Counts only the pair under test, a read lease against a write request, and skips comparisons
// that found no conflict.
static void conflict_probe(void *data, bool conflict, struct file_lease *lease, struct file_lease *breaker)
{
	if (conflict && lease->c.flc_type == F_RDLCK && breaker->c.flc_type == F_WRLCK)
		++*(int *)data;
}

// Shared between the test and its breaker thread. It lives on the test's stack, so the test must
// wait for done before it leaves.
struct Breaker {
	struct inode *inode;
	int result;
	struct completion done;
};

static int break_for_write(void *arg)
{
	auto *b = (Breaker *)arg;

	// Stored before the completion, which is what lets the waiting test read it.
	b->result = __break_lease(b->inode, O_WRONLY, FL_LEASE);
	complete(&b->done);
	return 0;
}

KTEST(fscalls, lease_breaks_report_the_breaker_when_refused_asleep_and_woken)
{
	run(t, [](Env &e) {
		struct ktest *t = e.t;
		// Opened read-only, because a read lease is not granted on a file that is open for
		// writing.
		int fd = e.open("leased", O_CREAT | O_RDONLY);
		KTEST_ASSERT(t, fd >= 0);
		// A reference of the test's own, needed because fcntl_setlease takes the file as well as
		// the descriptor; the fput at the end returns it.
		struct file *f = fget((unsigned int)fd);
		KTEST_ASSERT(t, f != nullptr);
		struct inode *inode = file_inode(f);
		LeaseTrace added = {};
		KTEST_ASSERT_EQ(t, register_trace_generic_add_lease(lease_probe, &added), 0);
		KTEST_ASSERT_EQ(t, fcntl_setlease((unsigned int)fd, f, F_RDLCK), 0);
		// The probe is on only around the one call, so the count of 1 belongs to that call.
		unregister_trace_generic_add_lease(lease_probe, &added);
		KTEST_EXPECT_EQ(t, added.calls, 1);
		KTEST_EXPECT(t, added.inode == inode && added.type == F_RDLCK);

		/* A non-blocking writer is refused, and the refusal and the
		 * conflict behind it are seen. */
		LeaseTrace noblock = {};
		int conflicts = 0;
		KTEST_ASSERT_EQ(t, register_trace_break_lease_noblock(lease_probe, &noblock), 0);
		KTEST_ASSERT_EQ(t, register_trace_leases_conflict(conflict_probe, &conflicts), 0);
		// The refusal leaves the lease in place, and the blocking attempt below depends on finding
		// it.
		KTEST_EXPECT_EQ(t, __break_lease(inode, O_WRONLY | O_NONBLOCK, FL_LEASE), -EWOULDBLOCK);
		unregister_trace_break_lease_noblock(lease_probe, &noblock);
		unregister_trace_leases_conflict(conflict_probe, &conflicts);
		// At least one and not exactly one, because a single break may compare the same pair more
		// than once.
		KTEST_EXPECT_GE(t, conflicts, 1);
		KTEST_EXPECT_EQ(t, noblock.calls, 1);
		KTEST_EXPECT(t, noblock.inode == inode);
		// The event reports the breaker's write request, not the read lease that is being broken.
		KTEST_EXPECT_EQ(t, noblock.type, (unsigned char)F_WRLCK);

		/* A blocking one sleeps until the holder gives the lease up. */
		DECLARE_COMPLETION_ONSTACK(asleep);
		DECLARE_COMPLETION_ONSTACK(woken);
		LeaseTrace block = {0, nullptr, 0, &asleep}, unblock = {0, nullptr, 0, &woken};
		KTEST_ASSERT_EQ(t, register_trace_break_lease_block(lease_probe, &block), 0);
		KTEST_ASSERT_EQ(t, register_trace_break_lease_unblock(lease_probe, &unblock), 0);
		// The result starts at 1, which is neither success nor an errno, so a break that stored
		// nothing cannot pass for one.
		Breaker b = {inode, 1, {}};
		init_completion(&b.done);
		// Needs a thread of its own: the break sleeps until the lease is given up, and the holder
		// who must do that is this thread.
		struct task_struct *k = kthread_run(break_for_write, &b, "lease-breaker");
		KTEST_ASSERT(t, !IS_ERR(k));
		// The lease may be given up only after the breaker has reported that it blocks. Without
		// this wait the unlock could come first, and the break would find no lease and raise
		// neither event.
		wait_for_completion(&asleep);
		KTEST_EXPECT_EQ(t, unblock.calls, 0);
		KTEST_EXPECT_EQ(t, fcntl_setlease((unsigned int)fd, f, F_UNLCK), 0);
		// The breaker completes done after __break_lease has returned, so the wake-up event is
		// over by now and the probes can be removed.
		wait_for_completion(&b.done);
		unregister_trace_break_lease_block(lease_probe, &block);
		unregister_trace_break_lease_unblock(lease_probe, &unblock);
		KTEST_EXPECT_EQ(t, b.result, 0);
		// Exactly one sleep and one wake-up, each with the same inode as the lease.
		KTEST_EXPECT_EQ(t, block.calls, 1);
		KTEST_EXPECT_EQ(t, unblock.calls, 1);
		KTEST_EXPECT(t, block.inode == inode && unblock.inode == inode);
		fput(f);
		close_fd((unsigned int)fd);
	});
}

} // namespace fscalls_ktest

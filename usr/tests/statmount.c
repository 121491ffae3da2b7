/* Describing and listing mounts by unique ID: listmount lists the mounts
 * below a mount in ID order (forwards, backwards, a page at a time),
 * statmount describes one with its strings, and bad requests, flags and
 * buffers are refused with the right errors. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <uapi/korvu/mount.h>

#include "utest.h"

#ifndef SYS_statmount
#define SYS_statmount 457
#endif
#ifndef SYS_listmount
#define SYS_listmount 458
#endif

#define TMPFS_MAGIC 0x01021994
#define BIG 8192

static long do_statmount(const struct mnt_id_req *req, void *buf, size_t size, unsigned int flags)
{
	return syscall(SYS_statmount, req, buf, size, flags);
}

static long do_listmount(const struct mnt_id_req *req, uint64_t *ids, size_t nr, unsigned int flags)
{
	return syscall(SYS_listmount, req, ids, nr, flags);
}

static struct mnt_id_req req(uint64_t mnt_id, uint64_t param)
{
	struct mnt_id_req r = {.size = sizeof(r), .mnt_id = mnt_id, .param = param};

	return r;
}

/* One mount described with every item into a BIG-byte buffer; NULL if the
 * call failed. */
static struct statmount *describe(uint64_t id)
{
	static union {
		struct statmount sm;
		char bytes[BIG];
	} u;
	struct mnt_id_req r = req(id, 0xff);

	memset(&u, 0x5a, sizeof(u));
	if (do_statmount(&r, &u, sizeof(u), 0) != 0)
		return NULL;
	return &u.sm;
}

/* The unique ID of the mount whose mount point is path, or 0. */
static uint64_t id_of(const char *path)
{
	uint64_t ids[64];
	struct mnt_id_req r = req(LSMT_ROOT, 0);
	long n = do_listmount(&r, ids, 64, 0);

	for (long i = 0; i < n; i++) {
		struct statmount *sm = describe(ids[i]);

		if (sm && !strcmp(sm->str + sm->mnt_point, path))
			return ids[i];
	}
	return 0;
}

static void check_listing(void)
{
	uint64_t all[64], rev[64], one;
	struct mnt_id_req r = req(LSMT_ROOT, 0);
	long n = do_listmount(&r, all, 64, 0);

	CHECK(n >= 3); /* /tmp, /dev/pts and the test's own mounts at least */
	for (long i = 0; i < n; i++) {
		CHECK(all[i] > 0x80000000ULL);
		if (i)
			CHECK(all[i] > all[i - 1]);
	}
	/* The same list a page at a time, and backwards. */
	for (long i = 0; i < n; i++) {
		struct mnt_id_req p = req(LSMT_ROOT, i ? all[i - 1] : 0);

		CHECK_EQ(do_listmount(&p, &one, 1, 0), 1);
		CHECK_EQ(one, all[i]);
	}
	struct mnt_id_req p = req(LSMT_ROOT, all[n - 1]);
	CHECK_EQ(do_listmount(&p, &one, 1, 0), 0);
	CHECK_EQ(do_listmount(&r, rev, 64, LISTMOUNT_REVERSE), n);
	for (long i = 0; i < n; i++)
		CHECK_EQ(rev[i], all[n - 1 - i]);
	p = req(LSMT_ROOT, all[1]);
	CHECK_EQ(do_listmount(&p, rev, 64, LISTMOUNT_REVERSE), 1);
	CHECK_EQ(rev[0], all[0]);
	/* An empty array is a valid question with no answer. */
	CHECK_EQ(do_listmount(&r, NULL, 0, 0), 0);
}

static void check_description(void)
{
	uint64_t sm_id = id_of("/tmp/sm"), tmp_id = id_of("/tmp"), bind_id = id_of("/tmp/bnd");
	struct statmount *sm;

	CHECK(sm_id && tmp_id && bind_id);
	sm = describe(sm_id);
	CHECK(sm != NULL);
	if (!sm)
		return;
	CHECK_EQ(sm->mask, 0xff);
	CHECK_EQ(sm->mnt_id, sm_id);
	CHECK_EQ(sm->mnt_parent_id, tmp_id);
	CHECK(sm->mnt_id_old > 0 && sm->mnt_parent_id_old > 0);
	CHECK_EQ(sm->sb_magic, TMPFS_MAGIC);
	CHECK_EQ(sm->sb_flags, 0);
	CHECK_EQ(sm->mnt_attr, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
	CHECK_EQ(sm->mnt_propagation, MS_PRIVATE);
	CHECK_EQ(sm->mnt_peer_group, 0);
	CHECK_EQ(sm->mnt_master, 0);
	CHECK_EQ(sm->propagate_from, 0);
	CHECK(sm->mnt_ns_id != 0);
	CHECK(!strcmp(sm->str + sm->fs_type, "tmpfs"));
	CHECK(!strcmp(sm->str + sm->mnt_root, "/"));
	CHECK(!strcmp(sm->str + sm->mnt_point, "/tmp/sm"));
	CHECK(!strcmp(sm->str + sm->mnt_opts, "size=1024k,mode=700,inode64"));
	/* size: the fixed part plus the string area, which starts with the
	 * empty string and ends with the last item's NUL. */
	CHECK(sm->size > 512 && sm->str[0] == 0 && sm->str[sm->size - 512 - 1] == 0);

	/* A bind of a directory with a space, shared: its root is inside the
	 * file system and comes back unescaped. */
	sm = describe(bind_id);
	CHECK(sm != NULL);
	if (!sm)
		return;
	CHECK(!strcmp(sm->str + sm->mnt_root, "/a b"));
	CHECK(!strcmp(sm->str + sm->mnt_point, "/tmp/bnd"));
	CHECK_EQ(sm->mnt_attr, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
	CHECK_EQ(sm->mnt_propagation, MS_SHARED);
	CHECK(sm->mnt_peer_group > 0);

	/* Only what was asked for is filled; unasked strings read empty. */
	union {
		struct statmount sm;
		char bytes[BIG];
	} u;
	struct mnt_id_req r = req(sm_id, STATMOUNT_MNT_POINT | STATMOUNT_MNT_NS_ID);
	memset(&u, 0, sizeof(u));
	CHECK_EQ(do_statmount(&r, &u, sizeof(u), 0), 0);
	CHECK_EQ(u.sm.mask, STATMOUNT_MNT_POINT | STATMOUNT_MNT_NS_ID);
	CHECK_EQ(u.sm.fs_type, 0);
	CHECK_EQ(u.sm.mnt_opts, 0);
	CHECK_EQ(u.sm.mnt_id, 0);
	CHECK(!strcmp(u.sm.str + u.sm.fs_type, ""));
	CHECK(!strcmp(u.sm.str + u.sm.mnt_point, "/tmp/sm"));
	size_t exact = u.sm.size;
	CHECK_EQ(exact, 512 + 1 + sizeof("/tmp/sm"));

	/* The buffer sizes at the edges. */
	CHECK_EQ(do_statmount(&r, &u, exact, 0), 0);
	CHECK_ERR(do_statmount(&r, &u, exact - 1, 0), EOVERFLOW);
	CHECK_ERR(do_statmount(&r, &u, 512, 0), EOVERFLOW);
	r.param = STATMOUNT_SB_BASIC | STATMOUNT_MNT_BASIC;
	CHECK_EQ(do_statmount(&r, &u, 512, 0), 0);
	CHECK_EQ(u.sm.size, 512);
	CHECK_EQ(do_statmount(&r, &u, 64, 0), 0);
	CHECK_EQ(u.sm.size, 64);

	/* Listing below /tmp: the mounts under it, never /tmp itself. */
	uint64_t ids[64];
	struct mnt_id_req below = req(tmp_id, 0);
	long n = do_listmount(&below, ids, 64, 0);
	CHECK_EQ(n, 2);
	for (long i = 0; i < n; i++)
		CHECK(ids[i] == sm_id || ids[i] == bind_id);
}

static void check_errors(void)
{
	uint64_t tmp_id = id_of("/tmp"), ids[4];
	char buf[1024];
	struct {
		struct mnt_id_req r;
		uint64_t extra;
	} big = {req(tmp_id, STATMOUNT_MNT_BASIC), 0};
	struct mnt_id_req r = req(tmp_id, STATMOUNT_MNT_BASIC);

	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 1), EINVAL);
	r.size = MNT_ID_REQ_SIZE_VER0;
	CHECK_EQ(do_statmount(&r, buf, sizeof(buf), 0), 0);
	r.size = MNT_ID_REQ_SIZE_VER0 - 1;
	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 0), EINVAL);
	r.size = 4097;
	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 0), E2BIG);
	/* A longer record is fine while its tail is zero. */
	big.r.size = sizeof(big);
	CHECK_EQ(do_statmount(&big.r, buf, sizeof(buf), 0), 0);
	big.extra = 1;
	CHECK_ERR(do_statmount(&big.r, buf, sizeof(buf), 0), E2BIG);

	r = req(5, STATMOUNT_MNT_BASIC);
	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 0), EINVAL);
	CHECK_ERR(do_listmount(&r, ids, 4, 0), EINVAL);
	r = req(0xfffffffffffffffeULL, STATMOUNT_MNT_BASIC);
	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 0), ENOENT);
	r.param = 0;
	CHECK_ERR(do_listmount(&r, ids, 4, 0), ENOENT);
	r = req(tmp_id, STATMOUNT_MNT_BASIC);
	CHECK_ERR(do_statmount(&r, (void *)8, sizeof(buf), 0), EFAULT);
	CHECK_ERR(do_statmount((void *)8, buf, sizeof(buf), 0), EFAULT);

	/* Naming the namespace: by ID, by descriptor, never both. */
	r.mnt_ns_id = 0x7fffffff;
	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 0), ENOENT);
	r.mnt_ns_fd = 1;
	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 0), EINVAL);
	r.mnt_ns_id = 0;
	r.mnt_ns_fd = 999;
	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 0), EBADF);
	int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	r.mnt_ns_fd = (unsigned int)fd;
	CHECK_ERR(do_statmount(&r, buf, sizeof(buf), 0), EINVAL);
	close(fd);
	/* The caller's own namespace by its ID is the same as none. */
	struct statmount *sm = describe(tmp_id);
	CHECK(sm != NULL);
	if (sm) {
		uint64_t own = sm->mnt_ns_id;

		r = req(tmp_id, STATMOUNT_MNT_BASIC);
		r.mnt_ns_id = own;
		CHECK_EQ(do_statmount(&r, buf, sizeof(buf), 0), 0);
		r = req(LSMT_ROOT, 0);
		r.mnt_ns_id = own;
		CHECK(do_listmount(&r, ids, 4, 0) >= 2);
	}

	r = req(LSMT_ROOT, 0);
	CHECK_ERR(do_listmount(&r, ids, 4, 2), EINVAL);
	CHECK_ERR(do_listmount(&r, ids, 1000001, 0), EOVERFLOW);
	CHECK_ERR(do_listmount(&r, (uint64_t *)-4096L, 4, 0), EFAULT);
	r.param = 5;
	CHECK_ERR(do_listmount(&r, ids, 4, 0), EINVAL);
}

int main(void)
{
	mkdir("/tmp/sm", 0755);
	mkdir("/tmp/bnd", 0755);
	CHECK_EQ(mount("kt_sm", "/tmp/sm", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=1m,mode=700"), 0);
	mkdir("/tmp/sm/a b", 0755);
	CHECK_EQ(mount("/tmp/sm/a b", "/tmp/bnd", NULL, MS_BIND, NULL), 0);
	CHECK_EQ(mount(NULL, "/tmp/bnd", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NOEXEC, NULL), 0);
	CHECK_EQ(mount(NULL, "/tmp/bnd", NULL, MS_SHARED, NULL), 0);

	check_listing();
	check_description();
	check_errors();

	CHECK_EQ(umount("/tmp/bnd"), 0);
	CHECK_EQ(umount("/tmp/sm"), 0);
	return utest_result();
}

/* The security-module list and attribute calls: hvk_list_modules gives the
 * built modules in start-up order (and the size it needs when the buffer
 * is short), the attribute calls check their arguments before any module
 * sees them, and securityfs's "hvk" file names the same modules. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <uapi/korvu/hvk.h>

#include "utest.h"

#define SYS_hvk_get_self_attr 459
#define SYS_hvk_set_self_attr 460
#define SYS_hvk_list_modules 461

static const uint64_t built[] = {HVK_ID_LOCKDOWN, HVK_ID_CAPABILITY, HVK_ID_LANDLOCK, HVK_ID_YAMA,
				 HVK_ID_BPF, HVK_ID_IPE, HVK_ID_IMA, HVK_ID_EVM};
static const char built_names[] = "lockdown,capability,landlock,yama,bpf,ipe,ima,evm";
#define NBUILT (sizeof(built) / sizeof(built[0]))

static void test_list_modules(void)
{
	uint64_t ids[16];
	uint32_t size = 0;

	CHECK_ERR(syscall(SYS_hvk_list_modules, ids, &size, 0), E2BIG);
	CHECK_EQ(size, NBUILT * 8);
	size = sizeof(ids);
	CHECK_ERR(syscall(SYS_hvk_list_modules, ids, &size, 1), EINVAL);
	CHECK_ERR(syscall(SYS_hvk_list_modules, ids, NULL, 0), EFAULT);
	CHECK_EQ(syscall(SYS_hvk_list_modules, ids, &size, 0), NBUILT);
	CHECK_EQ(size, NBUILT * 8);
	for (unsigned i = 0; i < NBUILT; i++)
		CHECK_EQ(ids[i], built[i]);
}

static void test_attr_arguments(void)
{
	unsigned char buf[4200];
	struct hvk_ctx *ctx = (struct hvk_ctx *)buf;
	uint32_t size = sizeof(buf);

	memset(buf, 0, sizeof(buf));
	CHECK_ERR(syscall(SYS_hvk_get_self_attr, 0, ctx, &size, 0), EINVAL);
	CHECK_ERR(syscall(SYS_hvk_get_self_attr, HVK_ATTR_CURRENT, ctx, NULL, 0), EINVAL);
	CHECK_ERR(syscall(SYS_hvk_get_self_attr, HVK_ATTR_CURRENT, ctx, &size, 2), EINVAL);
	/* One module named, by a header whose id is 0: refused. */
	CHECK_ERR(syscall(SYS_hvk_get_self_attr, HVK_ATTR_CURRENT, ctx, &size, HVK_FLAG_SINGLE), EINVAL);
	/* No module of this image keeps a current context. */
	CHECK_ERR(syscall(SYS_hvk_get_self_attr, HVK_ATTR_CURRENT, NULL, &size, 0), EOPNOTSUPP);
	CHECK_EQ(size, 0);

	CHECK_ERR(syscall(SYS_hvk_set_self_attr, HVK_ATTR_CURRENT, ctx, 40, 1), EINVAL);
	CHECK_ERR(syscall(SYS_hvk_set_self_attr, HVK_ATTR_CURRENT, ctx, 31, 0), EINVAL);
	CHECK_ERR(syscall(SYS_hvk_set_self_attr, HVK_ATTR_CURRENT, ctx, 4097, 0), E2BIG);
	ctx->id = HVK_ID_CAPABILITY;
	ctx->len = 40;
	ctx->ctx_len = 9; /* 41 bytes would not fit in 40 */
	CHECK_ERR(syscall(SYS_hvk_set_self_attr, HVK_ATTR_CURRENT, ctx, 40, 0), EINVAL);
	ctx->len = 48; /* longer than what is passed */
	CHECK_ERR(syscall(SYS_hvk_set_self_attr, HVK_ATTR_CURRENT, ctx, 40, 0), EINVAL);
	ctx->len = 40;
	ctx->ctx_len = 8;
	CHECK_ERR(syscall(SYS_hvk_set_self_attr, HVK_ATTR_CURRENT, ctx, 40, 0), EOPNOTSUPP);
	CHECK_ERR(syscall(SYS_hvk_set_self_attr, HVK_ATTR_CURRENT, (void *)8, 40, 0), EFAULT);
}

static void test_securityfs(void)
{
	int mounted_sys = 0, mounted_sec = 0;
	char buf[128];
	struct stat st;

	if (stat("/sys/kernel", &st)) {
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
		mounted_sys = 1;
	}
	CHECK_EQ(stat("/sys/kernel/security", &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	if (stat("/sys/kernel/security/hvk", &st)) {
		CHECK_EQ(mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL), 0);
		mounted_sec = 1;
	}
	int fd = open("/sys/kernel/security/hvk", O_RDONLY);
	CHECK(fd >= 0);
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(read(fd, buf, sizeof(buf)), strlen(built_names));
	CHECK(!strcmp(buf, built_names));
	/* At the end and beyond it: nothing more. */
	CHECK_EQ(read(fd, buf, sizeof(buf)), 0);
	CHECK_EQ(pread(fd, buf, sizeof(buf), 1000), 0);
	CHECK_ERR(write(fd, "x", 1), EBADF);
	close(fd);
	CHECK_EQ(stat("/sys/kernel/security/hvk", &st), 0);
	CHECK_EQ(st.st_mode, S_IFREG | 0444);
	/* Nobody creates entries from user space. */
	CHECK(open("/sys/kernel/security/new", O_WRONLY | O_CREAT, 0600) < 0);
	if (mounted_sec)
		CHECK_EQ(umount("/sys/kernel/security"), 0);
	if (mounted_sys)
		CHECK_EQ(umount("/sys"), 0);
}

int main(void)
{
	utest_need_proc();
	test_list_modules();
	test_attr_arguments();
	test_securityfs();
	return utest_result();
}

/* The kernel's type information from user space: /sys/kernel/btf/vmkorvu
 * is a read-only file holding a whole blob, which the load command checks
 * and accepts; a damaged copy is refused with its fault in the log, a log
 * too small for the messages makes an accepted blob fail with ENOSPC and
 * the size needed, and a loaded blob's id (shown in its descriptor's
 * information) opens it again until its last descriptor closes. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <uapi/korvu/bpf.h>
#include <uapi/korvu/btf.h>

#include "utest.h"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

static int btf_load(const void *blob, uint32_t size, char *log, uint32_t log_size, uint32_t *true_size)
{
	union bpf_attr a;
	int fd;

	memset(&a, 0, sizeof(a));
	a.btf = (uint64_t)(uintptr_t)blob;
	a.btf_size = size;
	a.btf_log_buf = (uint64_t)(uintptr_t)log;
	a.btf_log_size = log_size;
	a.btf_log_level = log ? 1 : 0;
	fd = (int)sys_bpf(BPF_BTF_LOAD, &a, sizeof(a));
	if (true_size)
		*true_size = a.btf_log_true_size;
	return fd;
}

static unsigned int fd_btf_id(int fd)
{
	char path[64], text[256];
	unsigned int id = 0;
	char *p;

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	p = strstr(text, "btf_id:\t");
	CHECK(p != NULL);
	if (p)
		id = (unsigned int)strtoul(p + 8, NULL, 10);
	return id;
}

int main(void)
{
	const char *path = "/sys/kernel/btf/vmkorvu";
	struct stat st;
	uint8_t *blob;
	ssize_t n, got = 0;
	int fd;

	utest_need_proc();
	if (access("/sys/kernel", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	CHECK_EQ(stat(path, &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0444);
	CHECK(st.st_size > (off_t)sizeof(struct btf_header));
	if (st.st_size <= (off_t)sizeof(struct btf_header))
		return utest_result();

	blob = malloc((size_t)st.st_size + 1);
	fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	while ((n = read(fd, blob + got, (size_t)st.st_size + 1 - (size_t)got)) > 0)
		got += n;
	close(fd);
	CHECK_EQ(got, st.st_size);
	struct btf_header hdr;
	memcpy(&hdr, blob, sizeof(hdr));
	CHECK_EQ(hdr.magic, BTF_MAGIC);
	CHECK_EQ(hdr.hdr_len + hdr.type_len + hdr.str_len, got);

	/* The kernel's own blob passes every check of the load command. */
	fd = btf_load(blob, (uint32_t)got, NULL, 0, NULL);
	CHECK(fd >= 0);
	unsigned int id = fd_btf_id(fd);
	CHECK(id > 0);

	/* Its information record: the id, the whole blob, no name. */
	static uint8_t copy[64];
	struct bpf_btf_info bi;
	union bpf_attr ia;
	memset(&bi, 0, sizeof(bi));
	memset(&ia, 0, sizeof(ia));
	bi.btf = (uint64_t)(uintptr_t)copy;
	bi.btf_size = sizeof(copy);
	ia.info.bpf_fd = (uint32_t)fd;
	ia.info.info_len = sizeof(bi);
	ia.info.info = (uint64_t)(uintptr_t)&bi;
	CHECK_EQ(sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &ia, sizeof(ia)), 0);
	CHECK_EQ(bi.id, id);
	CHECK_EQ(bi.btf_size, got);
	CHECK_EQ(bi.kernel_btf, 0);
	CHECK_EQ(memcmp(copy, blob, sizeof(copy)), 0);

	/* Its id opens it again, until the last descriptor closes. */
	union bpf_attr a;
	memset(&a, 0, sizeof(a));
	a.btf_id = id;
	int fd2 = (int)sys_bpf(BPF_BTF_GET_FD_BY_ID, &a, sizeof(a));
	CHECK(fd2 >= 0);
	CHECK_EQ(fd_btf_id(fd2), id);
	close(fd);
	close(fd2);
	CHECK_ERR(sys_bpf(BPF_BTF_GET_FD_BY_ID, &a, sizeof(a)), ENOENT);

	/* A one-byte log cannot hold the messages of the whole blob. */
	static char log[65536];
	uint32_t true_size = 0;
	CHECK_ERR(btf_load(blob, (uint32_t)got, log, 1, &true_size), ENOSPC);
	CHECK(true_size > 65536);

	/* A copy whose type section's end is cut into a record is refused,
	 * and the log says where. */
	((struct btf_header *)blob)->type_len -= 4;
	((struct btf_header *)blob)->str_off -= 4;
	((struct btf_header *)blob)->str_len += 4;
	CHECK_ERR(btf_load(blob, (uint32_t)got, log, sizeof(log), NULL), EINVAL);
	CHECK(strstr(log, "meta_left") != NULL || strstr(log, "Invalid") != NULL);
	memcpy(blob, &hdr, sizeof(hdr));
	((struct btf_header *)blob)->magic = 0x9FEB;
	CHECK_ERR(btf_load(blob, (uint32_t)got, log, sizeof(log), NULL), EINVAL);
	CHECK(strstr(log, "Invalid magic") != NULL);

	free(blob);
	return utest_result();
}

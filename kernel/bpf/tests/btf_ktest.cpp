// In-kernel tests of loaded type blobs as descriptors: a load gives a
// descriptor and an id, the id opens another descriptor, and closing the
// last one withdraws the id at once; a blob of the largest size loads.
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/vmalloc.h>

namespace bpf_btf_ktest {

/* A header, one 4-byte signed int named "int", and the strings; the string
 * section grows to make the blob total_size bytes (at least 45). */
static u8 *make_blob(u32 total_size)
{
	u8 *blob = (u8 *)vzalloc(total_size);
	struct btf_header hdr = {};
	const u32 int_type[4] = {1, BTF_KIND_INT << 24, 4, 1u << 24 | 32};

	if (!blob)
		return nullptr;
	hdr.magic = BTF_MAGIC;
	hdr.version = BTF_VERSION;
	hdr.hdr_len = sizeof(hdr);
	hdr.type_len = sizeof(int_type);
	hdr.str_off = sizeof(int_type);
	hdr.str_len = total_size - sizeof(hdr) - sizeof(int_type);
	memcpy(blob, &hdr, sizeof(hdr));
	memcpy(blob + sizeof(hdr), int_type, sizeof(int_type));
	memcpy(blob + sizeof(hdr) + sizeof(int_type) + 1, "int", 4);
	return blob;
}

static int load(u8 *blob, u32 size)
{
	union bpf_attr attr = {};

	attr.btf = (u64)(unsigned long)blob;
	attr.btf_size = size;
	return btf_new_fd(&attr, KERNEL_BPFPTR(&attr), sizeof(attr));
}

static void close_now(int fd)
{
	close_fd((unsigned int)fd);
	task_work_run();
}

KTEST(bpf_btf, a_loaded_blob_is_found_by_id_until_its_last_descriptor_closes)
{
	u8 *blob = make_blob(64);
	struct btf *btf;
	int fd, fd2;
	u32 id;

	KTEST_ASSERT(t, blob);
	fd = load(blob, 64);
	vfree(blob);
	KTEST_ASSERT_GE(t, fd, 0);

	btf = btf_get_by_fd(fd);
	KTEST_ASSERT(t, !IS_ERR(btf));
	id = btf_obj_id(btf);
	KTEST_EXPECT_NE(t, id, 0u);
	KTEST_EXPECT(t, !btf_is_kernel(btf));
	KTEST_EXPECT_EQ(t, btf_nr_types(btf), 2u);
	KTEST_EXPECT_EQ(t, btf_kind(btf_type_by_id(btf, 1)), (u8)BTF_KIND_INT);
	btf_put(btf);

	fd2 = btf_get_fd_by_id(id);
	KTEST_ASSERT_GE(t, fd2, 0);
	KTEST_EXPECT_NE(t, fd2, fd);
	close_now(fd);
	btf = btf_get_by_fd(fd2);
	KTEST_ASSERT(t, !IS_ERR(btf));
	KTEST_EXPECT_EQ(t, btf_obj_id(btf), id);
	btf_put(btf);

	close_now(fd2);
	KTEST_EXPECT_EQ(t, btf_get_fd_by_id(id), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(btf_get_by_fd(fd2)), (long)-EBADF);
}

KTEST(bpf_btf, the_largest_blob_loads_and_one_byte_more_does_not)
{
	u8 *blob = make_blob(BTF_MAX_SIZE + 1);
	int fd;

	KTEST_ASSERT(t, blob);
	KTEST_EXPECT_EQ(t, load(blob, BTF_MAX_SIZE + 1), -E2BIG);
	vfree(blob);

	blob = make_blob(BTF_MAX_SIZE);
	KTEST_ASSERT(t, blob);
	fd = load(blob, BTF_MAX_SIZE);
	vfree(blob);
	KTEST_ASSERT_GE(t, fd, 0);
	close_now(fd);
}

} // namespace bpf_btf_ktest

namespace bpf_btf_ktest {

/* The image's own blob, parsed once: the same object each time, kernel
 * type information named "vmkorvu" with an id. */
KTEST(bpf_btf, the_images_own_blob_parses_once)
{
	struct btf *btf = bpf_get_btf_vmkorvu();

	if (!btf)
		KTEST_SKIP(t, "the image carries no type information");
	KTEST_ASSERT(t, !IS_ERR(btf));
	KTEST_EXPECT_EQ(t, bpf_get_btf_vmkorvu(), btf);
	KTEST_EXPECT(t, btf_is_kernel(btf));
	KTEST_EXPECT(t, !strcmp(btf_get_name(btf), "vmkorvu"));
	KTEST_EXPECT_NE(t, btf_obj_id(btf), 0u);
	KTEST_EXPECT_GT(t, btf_nr_types(btf), 1u);
	KTEST_EXPECT(t, btf_type_is_void(btf_type_by_id(btf, 0)));
}

} // namespace bpf_btf_ktest

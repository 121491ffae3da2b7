// In-kernel tests of the TLS slots as the thread-area calls and the TLS
// register set see them, and of uselib on a file that is no library. A
// kernel thread borrows a fresh address space for the user buffers.
#include <arch/desc.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/tls.h>
#include <korvu/binfmts.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs_file.h>
#include <korvu/init_syscalls.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/file.h>
#include <korvu/mm.h>
#include <korvu/preempt.h>
#include <korvu/regset.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>


namespace tls_ktest {

static struct user_desc data_desc(unsigned int entry, unsigned int base)
{
	struct user_desc d = {};

	d.entry_number = entry;
	d.base_addr = base;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	return d;
}

static long call(long (*fn)(const struct pt_regs *), unsigned long arg)
{
	struct pt_regs regs = {};

	regs.di = arg;
	return fn(&regs);
}

static void thread_area_calls(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	struct user_desc __user *u = (struct user_desc __user *)addr;
	struct user_desc d;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	memset(current->thread.tls_array, 0, sizeof(current->thread.tls_array));

	/* Allocation hands out 12, 13, 14, then there is none left. */
	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) {
		d = data_desc(-1U, 0x10000 * (i + 1));
		KTEST_ASSERT_EQ(t, copy_to_user(u, &d, sizeof(d)), 0UL);
		KTEST_EXPECT_EQ(t, call(__x64_sys_set_thread_area, addr), 0L);
		KTEST_ASSERT_EQ(t, copy_from_user(&d, u, sizeof(d)), 0UL);
		KTEST_EXPECT_EQ(t, d.entry_number, GDT_ENTRY_TLS_MIN + i);
	}
	d = data_desc(-1U, 0x40000);
	KTEST_ASSERT_EQ(t, copy_to_user(u, &d, sizeof(d)), 0UL);
	KTEST_EXPECT_EQ(t, call(__x64_sys_set_thread_area, addr), (long)-ESRCH);

	/* The slot is live in this CPU's GDT and reads back as written. */
	preempt_disable();
	KTEST_EXPECT_EQ(t, get_current_gdt_rw()[GDT_ENTRY_TLS_MIN + 1], current->thread.tls_array[1].raw);
	preempt_enable();
	d = {};
	d.entry_number = 13;
	KTEST_ASSERT_EQ(t, copy_to_user(u, &d, sizeof(d)), 0UL);
	KTEST_EXPECT_EQ(t, call(__x64_sys_get_thread_area, addr), 0L);
	KTEST_ASSERT_EQ(t, copy_from_user(&d, u, sizeof(d)), 0UL);
	KTEST_EXPECT_EQ(t, d.entry_number, 13U);
	KTEST_EXPECT_EQ(t, d.base_addr, 0x20000U);
	KTEST_EXPECT_EQ(t, d.limit, 0xfffffU);
	KTEST_EXPECT(t, d.seg_32bit && d.limit_in_pages && !d.read_exec_only && !d.seg_not_present);

	/* An empty description frees the slot for the next allocation. */
	d = {};
	d.entry_number = 13;
	d.read_exec_only = 1;
	d.seg_not_present = 1;
	KTEST_ASSERT_EQ(t, copy_to_user(u, &d, sizeof(d)), 0UL);
	KTEST_EXPECT_EQ(t, call(__x64_sys_set_thread_area, addr), 0L);
	KTEST_EXPECT_EQ(t, current->thread.tls_array[1].raw, 0ULL);
	d = data_desc(-1U, 0x50000);
	KTEST_ASSERT_EQ(t, copy_to_user(u, &d, sizeof(d)), 0UL);
	KTEST_EXPECT_EQ(t, call(__x64_sys_set_thread_area, addr), 0L);
	KTEST_ASSERT_EQ(t, copy_from_user(&d, u, sizeof(d)), 0UL);
	KTEST_EXPECT_EQ(t, d.entry_number, 13U);

	/* Refused: a slot number outside 12-14, a 16-bit or code segment,
	 * a bad pointer. Nothing changes. */
	u64 before[GDT_ENTRY_TLS_ENTRIES];
	memcpy(before, current->thread.tls_array, sizeof(before));
	static const struct {
		unsigned int entry;
		unsigned int seg_32bit, contents;
	} bad[] = {{11, 1, 0}, {15, 1, 0}, {12, 0, 0}, {12, 1, 2}};
	for (const auto &b : bad) {
		d = data_desc(b.entry, 0x60000);
		d.seg_32bit = b.seg_32bit;
		d.contents = b.contents;
		KTEST_ASSERT_EQ(t, copy_to_user(u, &d, sizeof(d)), 0UL);
		KTEST_EXPECT_EQ(t, call(__x64_sys_set_thread_area, addr), (long)-EINVAL);
	}
	KTEST_EXPECT_EQ(t, memcmp(before, current->thread.tls_array, sizeof(before)), 0);
	d.entry_number = 15;
	KTEST_ASSERT_EQ(t, copy_to_user(u, &d, sizeof(d)), 0UL);
	KTEST_EXPECT_EQ(t, call(__x64_sys_get_thread_area, addr), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, call(__x64_sys_set_thread_area, 8), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, call(__x64_sys_get_thread_area, 8), (long)-EFAULT);
	/* The number is written back to a read-only page: -EFAULT. */
	d = data_desc(-1U, 0x70000);
	memset(current->thread.tls_array, 0, sizeof(current->thread.tls_array));
	KTEST_ASSERT_EQ(t, copy_to_user(u, &d, sizeof(d)), 0UL);
	KTEST_ASSERT_EQ(t, do_mprotect_pkey(addr, PAGE_SIZE, PROT_READ, -1), 0);
	KTEST_EXPECT_EQ(t, call(__x64_sys_set_thread_area, addr), (long)-EFAULT);

	memset(current->thread.tls_array, 0, sizeof(current->thread.tls_array));
}

KTEST(tls, thread_area_calls_allocate_read_and_refuse)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(thread_area_calls, t));
}

KTEST(tls, register_set_reads_and_writes_slots)
{
	struct user_desc in[2] = {data_desc(0, 0x1000), data_desc(0, 0x2000)};
	struct user_desc out[3];
	struct user_regset rs = {};
	u64 saved[GDT_ENTRY_TLS_ENTRIES];

	/* This thread's slots are written through the set and restored. */
	memcpy(saved, current->thread.tls_array, sizeof(saved));
	memset(current->thread.tls_array, 0, sizeof(current->thread.tls_array));
	KTEST_EXPECT_EQ(t, regset_tls_active(current, &rs), 0);

	/* Writes to slots 13 and 14 (offset 16, two records). */
	KTEST_EXPECT_EQ(t, regset_tls_set(current, &rs, 16, sizeof(in), in, nullptr), 0);
	KTEST_EXPECT_EQ(t, regset_tls_active(current, &rs), 3);
	KTEST_EXPECT_EQ(t, regset_tls_get(current, &rs, membuf{out, sizeof(out)}), 0);
	KTEST_EXPECT_EQ(t, out[0].entry_number, 12U);
	KTEST_EXPECT(t, out[0].base_addr == 0 && out[0].seg_not_present);
	KTEST_EXPECT_EQ(t, out[1].entry_number, 13U);
	KTEST_EXPECT_EQ(t, out[1].base_addr, 0x1000U);
	KTEST_EXPECT_EQ(t, out[2].entry_number, 14U);
	KTEST_EXPECT_EQ(t, out[2].base_addr, 0x2000U);

	/* Misaligned offsets and counts, offsets past the set, and any
	 * invalid record refuse the whole write. */
	in[1].seg_32bit = 0;
	KTEST_EXPECT_EQ(t, regset_tls_set(current, &rs, 0, sizeof(in), in, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, current->thread.tls_array[0].raw, 0ULL);
	KTEST_EXPECT_EQ(t, regset_tls_set(current, &rs, 8, 16, in, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, regset_tls_set(current, &rs, 0, 8, in, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, regset_tls_set(current, &rs, 48, 16, in, nullptr), -EINVAL);

	/* Clearing the top slot lowers the active count. */
	struct user_desc zero = {};
	KTEST_EXPECT_EQ(t, regset_tls_set(current, &rs, 32, sizeof(zero), &zero, nullptr), 0);
	KTEST_EXPECT_EQ(t, regset_tls_active(current, &rs), 2);

	/* A short destination takes whole records while there is room. */
	memset(out, 0xee, sizeof(out));
	KTEST_EXPECT_EQ(t, regset_tls_get(current, &rs, membuf{out, sizeof(out[0])}), 0);
	KTEST_EXPECT_EQ(t, out[0].entry_number, 12U);
	KTEST_EXPECT_EQ(t, out[1].entry_number, 0xeeeeeeeeU);

	preempt_disable();
	memcpy(current->thread.tls_array, saved, sizeof(saved));
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		get_current_gdt_rw()[GDT_ENTRY_TLS_MIN + i] = saved[i];
	preempt_enable();
}

static void uselib_calls(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	static const char text[] = "kt_uselib is plain text, no library\n";
	static const char path[] = "/kt_uselib";
	static const char missing[] = "/kt_uselib_missing";
	loff_t pos = 0;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, kernel_write(f, text, sizeof(text), &pos), (ssize_t)sizeof(text));
	fput(f);

	/* No format takes it. */
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)addr, path, sizeof(path)), 0UL);
	KTEST_EXPECT_EQ(t, call(__x64_sys_uselib, addr), (long)-ENOEXEC);
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)addr, missing, sizeof(missing)), 0UL);
	KTEST_EXPECT_EQ(t, call(__x64_sys_uselib, addr), (long)-ENOENT);
	KTEST_EXPECT_EQ(t, call(__x64_sys_uselib, 8), (long)-EFAULT);
	init_unlink(path);
}

KTEST(tls, uselib_refuses_a_file_that_is_no_library)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(uselib_calls, t));
}

} // namespace tls_ktest

// In-kernel tests of memory locking, sealing and protection keys: a kernel
// thread on a fresh address space locks and seals ranges through the
// system-call table and checks the regions, the locked-page count and the
// mlocked flag of the pages; the limit cases run without the lock-memory
// capability and with a small memory-lock limit.
#include <arch/cpufeature.h>
#include <arch/page.h>
#include <arch/pkeys.h>
#include <arch/ptrace.h>
#include <arch/special_insns.h>
#include <korvu/capability.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mount.h>
#include <korvu/path.h>
#include <korvu/string.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/smp.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "../../fs/tests/ramfs_fixture.h"
#include "pte_at.h"
#include "regions_at.h"

namespace mlock_ktest {

constexpr unsigned long K = PAGE_SIZE, BASE = 0x10000000;
constexpr unsigned int NR_munmap = 11, NR_mlock = 149, NR_munlock = 150, NR_mlockall = 151, NR_munlockall = 152,
		       NR_mlock2 = 325, NR_pkey_alloc = 330, NR_pkey_free = 331, NR_mseal = 462;

static long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
	struct pt_regs regs = {};

	regs.di = a;
	regs.si = b;
	regs.dx = c;
	return x64_sys_call(&regs, nr);
}

static unsigned long map_at(unsigned long page, unsigned long pages, unsigned long prot = PROT_READ | PROT_WRITE,
			    unsigned long flags = 0)
{
	return vm_mmap(nullptr, BASE + page * K, pages * K, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | flags, 0);
}

static unsigned long at(unsigned long page) { return BASE + page * K; }

/* The regions from BASE on with their lock and seal flags. */
static int regions(struct mm_struct *mm, struct region *out, int max)
{
	return regions_from(mm, BASE, VM_LOCKED_MASK | VM_SEALED, out, max);
}

static bool regions_are(struct ktest *t, struct mm_struct *mm, const struct region *want, int n)
{
	struct region got[8];
	const int count = regions(mm, got, 8);

	KTEST_EXPECT_EQ(t, count, n);
	if (count != n)
		return false;
	for (int i = 0; i < n; i++) {
		KTEST_EXPECT_EQ(t, got[i].start, want[i].start);
		KTEST_EXPECT_EQ(t, got[i].end, want[i].end);
		KTEST_EXPECT_EQ(t, got[i].flags, want[i].flags);
	}
	return true;
}

/* The mlock batches are per CPU: a thread that checks what its own batch
 * did stays on one CPU. Only the test's own thread is bound, and it exits
 * when the test ends. */
static void stay_on_this_cpu(void) { set_cpus_allowed_ptr(current, cpumask_of(smp_processor_id())); }

/* Whether the page at addr is present and mlocked, once this CPU's batch
 * is processed. */
static bool page_mlocked(struct mm_struct *mm, unsigned long addr)
{
	mlock_drain_local();
	const pte_t pte = entry_at(mm, addr);

	return pte_present(pte) && folio_test_mlocked(page_folio(pfn_to_page(pte_pfn(pte))));
}

static void split_and_merge(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	stay_on_this_cpu();

	KTEST_ASSERT_EQ(t, map_at(0, 8), BASE);
	/* Locking the middle splits the region in three and faults it in. */
	KTEST_ASSERT_EQ(t, call(NR_mlock, at(2), 3 * K), 0);
	const struct region three[] = {{0, 2, 0}, {2, 5, VM_LOCKED}, {5, 8, 0}};
	regions_are(t, mm, three, 3);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 3UL);
	for (unsigned long i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, page_mlocked(mm, at(i)), i >= 2 && i < 5);
	/* Locking the head joins it to the locked part; locking it again
	 * counts nothing twice. */
	KTEST_ASSERT_EQ(t, call(NR_mlock, at(0), 2 * K), 0);
	KTEST_ASSERT_EQ(t, call(NR_mlock, at(0), 2 * K), 0);
	const struct region two[] = {{0, 5, VM_LOCKED}, {5, 8, 0}};
	regions_are(t, mm, two, 2);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 5UL);
	/* Lock on fault over a locked range changes only the flag. */
	KTEST_ASSERT_EQ(t, call(NR_mlock2, at(0), 5 * K, MLOCK_WHEN_FAULTED), 0);
	const struct region onfault[] = {{0, 5, VM_LOCKED | VM_LOCKONFAULT}, {5, 8, 0}};
	regions_are(t, mm, onfault, 2);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 5UL);
	KTEST_EXPECT(t, page_mlocked(mm, at(4)));
	/* Unlocking everything merges the whole range back. */
	KTEST_ASSERT_EQ(t, call(NR_munlock, at(0), 8 * K), 0);
	const struct region one[] = {{0, 8, 0}};
	regions_are(t, mm, one, 1);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 0UL);
	for (unsigned long i = 0; i < 5; i++)
		KTEST_EXPECT(t, !page_mlocked(mm, at(i)));
	/* Bad ranges and flags. */
	KTEST_EXPECT_EQ(t, call(NR_mlock2, at(0), K, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, call(NR_mlock, at(8), K), -ENOMEM);
	KTEST_EXPECT_EQ(t, call(NR_munlock, at(8), K), -ENOMEM);
	KTEST_EXPECT_EQ(t, call(NR_munlock, at(4), ~0UL - at(4)), -EINVAL);
}

KTEST(mlock, fixup_splits_merges_and_counts)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(split_and_merge, t));
}

/* Regions that can never be locked are passed over and not counted. */
static void special_regions(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(0, 1), BASE);
	KTEST_ASSERT_EQ(t, map_at(1, 1, PROT_READ), at(1));
	KTEST_ASSERT_EQ(t, map_at(2, 1), at(2));
	mmap_write_lock(mm);
	vm_flags_set(vma_lookup(mm, at(1)), VM_IO | VM_PFNMAP);
	mmap_write_unlock(mm);
	KTEST_EXPECT_EQ(t, call(NR_mlock, at(0), 3 * K), 0);
	const struct region locked[] = {{0, 1, VM_LOCKED}, {1, 2, 0}, {2, 3, VM_LOCKED}};
	regions_are(t, mm, locked, 3);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 2UL);
	KTEST_EXPECT_EQ(t, call(NR_munlock, at(0), 3 * K), 0);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 0UL);
	/* Take the raw-frame flags off again, so that tear-down frees the
	 * region as the ordinary memory it is. */
	mmap_write_lock(mm);
	vm_flags_clear(vma_lookup(mm, at(1)), VM_IO | VM_PFNMAP);
	mmap_write_unlock(mm);
}

KTEST(mlock, special_regions_stay_unlocked)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(special_regions, t));
}

/* Unmapping a locked range munlocks its pages; the count follows. */
static void unmap_munlocks(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	stay_on_this_cpu();

	KTEST_ASSERT_EQ(t, map_at(0, 4, PROT_READ | PROT_WRITE, MAP_LOCKED), BASE);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 4UL);
	KTEST_EXPECT(t, page_mlocked(mm, at(3)));
	const pte_t pte = entry_at(mm, at(3));
	struct folio *folio = page_folio(pfn_to_page(pte_pfn(pte)));

	folio_get(folio);
	KTEST_ASSERT_EQ(t, call(NR_munmap, at(2), 2 * K), 0);
	mlock_drain_local();
	KTEST_EXPECT(t, !folio_test_mlocked(folio));
	folio_put(folio);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 2UL);
}

KTEST(mlock, unmapping_munlocks)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(unmap_munlocks, t));
}

/* mlockall: the future flag alone locks nothing now; new regions take the
 * flags; munlockall clears both. */
static void lock_all(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	stay_on_this_cpu();

	KTEST_ASSERT_EQ(t, map_at(0, 2), BASE);
	KTEST_EXPECT_EQ(t, call(NR_mlockall, MCL_WHEN_FAULTED), -EINVAL);
	KTEST_EXPECT_EQ(t, call(NR_mlockall, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, call(NR_mlockall, 8), -EINVAL);
	KTEST_ASSERT_EQ(t, call(NR_mlockall, MCL_FUTURE), 0);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 0UL);
	KTEST_EXPECT_EQ(t, mm->def_flags & VM_LOCKED_MASK, VM_LOCKED);
	KTEST_ASSERT_EQ(t, map_at(4, 2), at(4));
	KTEST_EXPECT_EQ(t, mm->locked_vm, 2UL);
	KTEST_EXPECT(t, page_mlocked(mm, at(5)));
	KTEST_ASSERT_EQ(t, call(NR_mlockall, MCL_FUTURE | MCL_WHEN_FAULTED), 0);
	KTEST_ASSERT_EQ(t, map_at(8, 2), at(8));
	const struct region mixed[] = {{0, 2, 0}, {4, 6, VM_LOCKED}, {8, 10, VM_LOCKED | VM_LOCKONFAULT}};
	regions_are(t, mm, mixed, 3);
	KTEST_EXPECT(t, !pte_present(entry_at(mm, at(8))));
	KTEST_ASSERT_EQ(t, call(NR_mlockall, MCL_CURRENT), 0);
	KTEST_EXPECT_EQ(t, mm->def_flags & VM_LOCKED_MASK, 0UL);
	const struct region all[] = {{0, 2, VM_LOCKED}, {4, 6, VM_LOCKED}, {8, 10, VM_LOCKED}};
	regions_are(t, mm, all, 3);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 6UL);
	KTEST_EXPECT(t, page_mlocked(mm, at(9)));
	KTEST_ASSERT_EQ(t, call(NR_munlockall), 0);
	const struct region none[] = {{0, 2, 0}, {4, 6, 0}, {8, 10, 0}};
	regions_are(t, mm, none, 3);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 0UL);
	KTEST_EXPECT(t, !page_mlocked(mm, at(9)));
}

KTEST(mlock, mlockall_current_and_future)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(lock_all, t));
}

/* The caller without the lock-memory capability, under a limit of pages
 * pages (restored by the destructor). */
struct unprivileged {
	struct rlimit saved_limit;
	kernel_cap_t saved_caps;

	explicit unprivileged(unsigned long pages)
	{
		struct cred *c = prepare_creds();

		saved_limit = current->signal->rlim[RLIMIT_MEMLOCK];
		saved_caps = current_cred()->cap_effective;
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = pages * K;
		if (c) {
			cap_lower(c->cap_effective, CAP_IPC_LOCK);
			commit_creds(c);
		}
	}
	~unprivileged()
	{
		struct cred *c = prepare_creds();

		current->signal->rlim[RLIMIT_MEMLOCK] = saved_limit;
		if (c) {
			c->cap_effective = saved_caps;
			commit_creds(c);
		}
	}
};

static void limits(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(0, 16), BASE);
	{
		unprivileged guard(10);

		KTEST_ASSERT(t, !capable(CAP_IPC_LOCK));
		KTEST_EXPECT_EQ(t, call(NR_mlock, at(0), 11 * K), -ENOMEM);
		KTEST_EXPECT_EQ(t, mm->locked_vm, 0UL);
		/* Six pages locked: ten more over them need only four. */
		KTEST_ASSERT_EQ(t, call(NR_mlock, at(2), 6 * K), 0);
		KTEST_EXPECT_EQ(t, call(NR_mlock, at(0), 10 * K), 0);
		KTEST_EXPECT_EQ(t, mm->locked_vm, 10UL);
		KTEST_EXPECT_EQ(t, call(NR_mlock, at(10), K), -ENOMEM);
		/* Locked mappings and the whole address space count too. */
		KTEST_EXPECT_EQ(t, (long)map_at(20, 1, PROT_READ, MAP_LOCKED), -EAGAIN);
		KTEST_EXPECT_EQ(t, call(NR_mlockall, MCL_CURRENT), -ENOMEM);
		KTEST_EXPECT_EQ(t, call(NR_munlock, at(0), 16 * K), 0);
	}
	{
		unprivileged guard(0);

		KTEST_EXPECT(t, !can_do_mlock());
		KTEST_EXPECT_EQ(t, call(NR_mlock, at(0), K), -EPERM);
		KTEST_EXPECT_EQ(t, call(NR_mlock2, at(0), K, 0), -EPERM);
		KTEST_EXPECT_EQ(t, call(NR_mlockall, MCL_FUTURE), -EPERM);
		KTEST_EXPECT_EQ(t, (long)map_at(20, 1, PROT_READ, MAP_LOCKED), -EPERM);
		/* Unlocking needs no right. */
		KTEST_EXPECT_EQ(t, call(NR_munlock, at(0), K), 0);
		KTEST_EXPECT_EQ(t, call(NR_munlockall), 0);
	}
	/* With the capability the limit does not apply. */
	KTEST_EXPECT(t, can_do_mlock());
	KTEST_EXPECT_EQ(t, call(NR_mlock, at(0), 16 * K), 0);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 16UL);
}

KTEST(mlock, limit_and_capability)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(limits, t));
}

KTEST(mlock, shared_memory_lock_counts_per_user)
{
	struct ucounts *ucounts = current_cred()->ucounts;

	unprivileged guard(2);
	KTEST_ASSERT(t, user_shm_lock(2 * K - 100, ucounts));
	KTEST_EXPECT(t, !user_shm_lock(1, ucounts));
	user_shm_unlock(K, ucounts);
	KTEST_EXPECT(t, user_shm_lock(K, ucounts));
	user_shm_unlock(2 * K, ucounts);
}

/* Sealing the middle of a region splits it; the sealed part can be neither
 * unmapped nor re-protected, alone or with its neighbours. */
static void seal(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(0, 6), BASE);
	KTEST_EXPECT_EQ(t, call(NR_mseal, at(2), 2 * K, 1), -EINVAL);
	KTEST_ASSERT_EQ(t, call(NR_mseal, at(2), 2 * K), 0);
	const struct region three[] = {{0, 2, 0}, {2, 4, VM_SEALED}, {4, 6, 0}};
	regions_are(t, mm, three, 3);
	KTEST_EXPECT_EQ(t, call(NR_munmap, at(0), 6 * K), -EPERM);
	regions_are(t, mm, three, 3);
	KTEST_EXPECT_EQ(t, do_mprotect_pkey(at(3), K, PROT_READ, -1), -EPERM);
	/* Sealing next to a seal joins the regions. */
	KTEST_ASSERT_EQ(t, call(NR_mseal, at(4), K), 0);
	const struct region joined[] = {{0, 2, 0}, {2, 5, VM_SEALED}, {5, 6, 0}};
	regions_are(t, mm, joined, 3);
	/* A hole in the range seals nothing. */
	KTEST_ASSERT_EQ(t, map_at(8, 2), at(8));
	KTEST_EXPECT_EQ(t, call(NR_mseal, at(5), 5 * K), -ENOMEM);
	const struct region unsealed[] = {{0, 2, 0}, {2, 5, VM_SEALED}, {5, 6, 0}, {8, 10, 0}};
	regions_are(t, mm, unsealed, 4);

	/* Discarding advice on sealed private anonymous memory needs write
	 * access; other advice is always allowed. */
	KTEST_ASSERT_EQ(t, do_mprotect_pkey(at(8), K, PROT_READ, -1), 0);
	KTEST_ASSERT_EQ(t, call(NR_mseal, at(8), 2 * K), 0);
	mmap_read_lock(mm);
	struct vm_area_struct *ro = vma_lookup(mm, at(8)), *rw = vma_lookup(mm, at(9));
	KTEST_EXPECT(t, ro && rw && ro != rw);
	if (ro && rw) {
		static const int discarding[] = {4, 8, 9, 10, 18, 24};

		for (int advice : discarding) {
			KTEST_EXPECT(t, !can_modify_vma_madv(ro, advice));
			KTEST_EXPECT(t, can_modify_vma_madv(rw, advice));
		}
		KTEST_EXPECT(t, can_modify_vma_madv(ro, 3));
	}
	mmap_read_unlock(mm);
}

KTEST(mseal, sealed_parts_stay)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(seal, t));
}

/* mincore of a file mapping: the cached pages for a file the caller may
 * write; all ones, without looking, for one it may not. */
static void file_residency(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct vfsmount *mnt = fs_test_mount("tmpfs", nullptr);
	unsigned char vec[4];
	struct file *file;
	loff_t pos = 0;
	char byte = 'x';

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *dentry = ramfs_test_create(mnt->mnt_root, "f");
	KTEST_ASSERT(t, !IS_ERR(dentry));
	dentry->d_inode->i_mode = S_IFREG | 0644;
	dentry->d_inode->i_uid = GLOBAL_ROOT_UID;
	struct path path = {mnt, dentry};
	file = dentry_open(&path, O_RDWR, current_cred());
	KTEST_ASSERT(t, !IS_ERR(file));
	/* One page in the cache, three beyond what was written. */
	KTEST_EXPECT_EQ(t, kernel_write(file, &byte, 1, &pos), 1);
	KTEST_EXPECT_EQ(t, vfs_truncate(&path, 4 * K), 0);
	KTEST_ASSERT_EQ(t, vm_mmap(file, BASE, 4 * K, PROT_READ, MAP_SHARED | MAP_FIXED, 0), BASE);

	mmap_read_lock(mm);
	KTEST_EXPECT_EQ(t, do_mincore(BASE, 4, vec), 4L);
	mmap_read_unlock(mm);
	KTEST_EXPECT(t, vec[0] == 1 && vec[1] == 0 && vec[2] == 0 && vec[3] == 0);

	struct cred *c = prepare_creds();
	const kuid_t saved_fsuid = current_cred()->fsuid;
	const kernel_cap_t saved_caps = current_cred()->cap_effective;
	if (c) {
		c->fsuid = KUIDT_INIT(1000);
		cap_lower(c->cap_effective, CAP_FOWNER);
		cap_lower(c->cap_effective, CAP_DAC_OVERRIDE);
		commit_creds(c);
		memset(vec, 7, sizeof(vec));
		mmap_read_lock(mm);
		KTEST_EXPECT_EQ(t, do_mincore(BASE, 4, vec), 4L);
		mmap_read_unlock(mm);
		KTEST_EXPECT(t, vec[0] == 1 && vec[1] == 1 && vec[2] == 1 && vec[3] == 1);
		c = prepare_creds();
		if (c) {
			c->fsuid = saved_fsuid;
			c->cap_effective = saved_caps;
			commit_creds(c);
		}
	}
	KTEST_EXPECT_EQ(t, vm_munmap(BASE, 4 * K), 0);
	__fput_sync(file);
	kern_unmount(mnt);
}

KTEST(mincore, unwritable_files_report_every_page)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(file_residency, t));
}

static int region_pkey(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	const int pkey = vma ? vma_pkey(vma) : -1;

	mmap_read_unlock(mm);
	return pkey;
}

/* Keys as the processor allows: 16 with its feature, else key 0 only. */
static void keys(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(0, 2, PROT_READ), BASE);
	KTEST_EXPECT_EQ(t, call(NR_pkey_alloc, 1, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, call(NR_pkey_alloc, 0, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, call(NR_pkey_free, 16), -EINVAL);
	if (!boot_cpu_has(X86_FEATURE_OSPKE)) {
		KTEST_EXPECT_EQ(t, call(NR_pkey_alloc), -ENOSPC);
		KTEST_EXPECT_EQ(t, call(NR_pkey_free, 1), -EINVAL);
		/* Execute-only memory keeps key 0. */
		KTEST_EXPECT_EQ(t, do_mprotect_pkey(at(0), K, PROT_EXEC, -1), 0);
		KTEST_EXPECT_EQ(t, region_pkey(mm, at(0)), 0);
		KTEST_EXPECT_EQ(t, mm->context.execute_only_pkey, -1);
		return;
	}
	KTEST_EXPECT_EQ(t, call(NR_pkey_alloc), 1);
	KTEST_EXPECT_EQ(t, call(NR_pkey_free, 1), 0);
	KTEST_EXPECT_EQ(t, call(NR_pkey_alloc, 0, PKEY_DENY_WRITE), 1);
	KTEST_EXPECT_EQ(t, (rdpkru() >> 2) & 3u, (u32)PKEY_DENY_WRITE);
	KTEST_EXPECT_EQ(t, call(NR_pkey_free, 1), 0);
	/* The execute-only key is taken from the map and denies access. */
	KTEST_ASSERT_EQ(t, do_mprotect_pkey(at(0), K, PROT_EXEC, -1), 0);
	KTEST_EXPECT_EQ(t, mm->context.execute_only_pkey, 1);
	KTEST_EXPECT_EQ(t, region_pkey(mm, at(0)), 1);
	KTEST_EXPECT_EQ(t, rdpkru() & (PKEY_DENY_ACCESS << 2), (u32)(PKEY_DENY_ACCESS << 2));
	KTEST_EXPECT_EQ(t, call(NR_pkey_free, 1), -EINVAL);
	for (long k = 2; k < 16; k++)
		KTEST_EXPECT_EQ(t, call(NR_pkey_alloc), k);
	KTEST_EXPECT_EQ(t, call(NR_pkey_alloc), -ENOSPC);
	/* Readable again: back to key 0; an explicit key stays as given. */
	KTEST_ASSERT_EQ(t, do_mprotect_pkey(at(0), K, PROT_READ | PROT_EXEC, -1), 0);
	KTEST_EXPECT_EQ(t, region_pkey(mm, at(0)), 0);
	KTEST_ASSERT_EQ(t, do_mprotect_pkey(at(1), K, PROT_EXEC, 5), 0);
	KTEST_EXPECT_EQ(t, region_pkey(mm, at(1)), 5);
	/* Key 0 frees like any other. */
	KTEST_EXPECT_EQ(t, call(NR_pkey_free, 0), 0);
	KTEST_EXPECT_EQ(t, do_mprotect_pkey(at(0), K, PROT_READ, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, call(NR_pkey_alloc), 0);
	/* This thread's rights go back to the start value. */
	wrpkru(pkru_get_init_value());
}

KTEST(pkeys, allocation_and_execute_only)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(keys, t));
}

} // namespace mlock_ktest

// System V shared-memory segments: named memory objects backed by a file
// of the internal shared-memory file system (or of the huge-page one),
// mapped with shmat and unmapped with shmdt.
//
// Each attach opens a file of its own on the segment's backing file, with
// the attach operations below; the mapping's open and close keep the
// attach count, so fork and mapping splits cost no lookup. A segment is
// destroyed when nothing is attached and it is marked for destruction (or
// the namespace forces removal of every unattached segment).
//
// Locking: address-space lock, then the set's rwsem (for writing by every
// attach-count decrement that may destroy), then the segment lock, then
// the creator's task lock for the creator list. shmat takes the
// address-space lock only after dropping the segment lock, and the rwsem
// only after dropping the address-space lock.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/hugetlb.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/shm.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/shm.h>

#include "compat.h"
#include "ipc_init.h"
#include "util.h"

// Keeps the table of shared-memory segments per IPC namespace and carries out the calls that
// create, control, attach and detach them. A segment pairs an identifier with a backing file and a
// count of attaches. do_shmat wraps the backing file in an attach file whose mmap, open and close
// handlers find the segment again by identifier and adjust the count, while page faults pass
// through to the backing file's own handlers. Detaching just unmaps, and the close handler does
// the counting. The native and 32-bit entries at the end share the same workers and differ in
// argument widths and record layouts.
struct shmid_kernel {
	struct kern_ipc_perm shm_perm;
	// Holds a reference to the backing file from newseg until shm_destroy, which sets the field to
	// null under the segment lock.
	struct file *shm_file;
	// Counts mappings, plus a temporary hold for each do_shmat in progress, so it can briefly
	// exceed the number of mappings.
	unsigned long shm_nattch;
	// The size in bytes as requested, not rounded. shm_destroy derives the page count from it
	// again, so it must not change after newseg has charged shm_tot.
	unsigned long shm_segsz;
	time64_t shm_atim;
	time64_t shm_dtim;
	time64_t shm_ctim;
	struct pid *shm_cprid;
	// The process that last attached or detached; null until the first attach.
	struct pid *shm_lprid;
	// The account charged by SHMCMD_LOCK, kept so that unlocking credits the same one whoever asks
	// for it. Null while no lock is recorded.
	struct ucounts *mlock_ucounts;
	/* The creator, valid only while shm_clist is linked (its task lock
	 * guards the link). */
	struct task_struct *shm_creator;
	// Links the segment into its creator's sysvshm.shm_clist. An empty link means an orphan, which
	// is what shm_destroy_orphaned looks for.
	struct list_head shm_clist;
	// A plain pointer without a reference, which is why exit_shm must try to take one before it
	// drops the task lock.
	struct ipc_namespace *ns;
};

/* The private data of an attach file. */
struct shm_file_data {
	// The segment is looked up by this number on each open and close instead of through a stored
	// pointer, since it may have been destroyed in between.
	int id;
	struct ipc_namespace *ns;
	// A counted reference to the backing file. As long as it is held the address cannot be reused,
	// so comparing it with the segment's shm_file reliably shows whether the identifier now names
	// another segment.
	struct file *file;
	// The operations the backing file installed on the mapping, saved by shm_mmap; null before
	// that.
	const struct vm_operations_struct *vm_ops;
};

// Expands to an lvalue, so that shm_release can also assign null through it.
#define shm_file_data(file) (*((struct shm_file_data **)&(file)->private_data))
#define shm_ids(ns) ((ns)->ids[IPC_SHM_IDS])
#define SHMMIN 1

extern "C" {

void shm_init_ns(struct ipc_namespace *ns)
{
	ns->shm_ctlmax = SHMMAX;
	ns->shm_ctlall = SHMALL;
	ns->shm_ctlmni = SHMMNI;
	ns->shm_rmid_forced = 0;
	ns->shm_tot = 0;
	ipc_init_ids(&shm_ids(ns));
}

} // extern "C"

// Looks up by index alone, without taking the segment lock. The caller must be inside an RCU
// section and must test validity after locking.
static inline struct shmid_kernel *shm_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_idr(&shm_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct shmid_kernel *)ipcp;
	return container_of(ipcp, struct shmid_kernel, shm_perm);
}

static inline struct shmid_kernel *shm_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&shm_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct shmid_kernel *)ipcp;
	return container_of(ipcp, struct shmid_kernel, shm_perm);
}

/* The segment at id's index, locked inside an RCU section, or an error
 * (-EINVAL absent, -EIDRM removed). */
static inline struct shmid_kernel *shm_lock(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp;

	rcu_read_lock();
	ipcp = ipc_obtain_object_idr(&shm_ids(ns), id);
	if (IS_ERR(ipcp))
		goto err;
	ipc_lock_object(ipcp);
	// The lookup took no lock, so the segment may have been removed before the lock was obtained.
	// On success the caller leaves with both the lock and the RCU section, to be ended by
	// shm_unlock; on error with neither.
	if (ipc_valid_object(ipcp))
		return container_of(ipcp, struct shmid_kernel, shm_perm);
	ipc_unlock_object(ipcp);
	ipcp = (struct kern_ipc_perm *)ERR_PTR(-EIDRM);
err:
	rcu_read_unlock();
	return (struct shmid_kernel *)ipcp;
}

// Makes no validity test. The caller must hold the rwsem for writing or a reference, and exit_shm,
// which waited with only a reference, tests validity itself.
static inline void shm_lock_by_ptr(struct shmid_kernel *ipcp)
{
	rcu_read_lock();
	ipc_lock_object(&ipcp->shm_perm);
}

static inline void shm_unlock(struct shmid_kernel *shp)
{
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();
}

// Runs as an RCU callback, going from the embedded head to the permission block and from there to
// the segment. The delay lets lookups that are still inside an RCU section finish with the memory.
static void shm_rcu_free(struct rcu_head *head)
{
	struct kern_ipc_perm *ptr = container_of(head, struct kern_ipc_perm, rcu);
	struct shmid_kernel *shp = container_of(ptr, struct shmid_kernel, shm_perm);

	security_shm_free(&shp->shm_perm);
	kfree(shp);
}

/* Off the creator's list, if still on it (a concurrent exit_shm may have
 * taken it off already). */
static void shm_clist_rm(struct shmid_kernel *shp)
{
	// The creator may exit between the test of the link and task_lock; the RCU section covers that
	// gap. If exit_shm unlinks first, list_del_init acts on an already empty link and does no
	// harm.
	rcu_read_lock();
	if (!list_empty(&shp->shm_clist)) {
		struct task_struct *creator = shp->shm_creator;

		task_lock(creator);
		list_del_init(&shp->shm_clist);
		task_unlock(creator);
	}
	rcu_read_unlock();
}

static inline void shm_rmid(struct shmid_kernel *s)
{
	shm_clist_rm(s);
	ipc_rmid(&shm_ids(s->ns), &s->shm_perm);
}

/* Caller holds the rwsem for writing and the segment lock (released
 * here). */
static void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	struct file *shm_file = shp->shm_file;

	// Cleared while the segment is still locked, so __shm_open can no longer match this segment by
	// its file.
	shp->shm_file = nullptr;
	// Takes back what newseg charged, with the same rounding: 5000 bytes with 4096-byte pages give
	// 2 pages in both places.
	ns->shm_tot -= (shp->shm_segsz + PAGE_SIZE - 1) >> PAGE_SHIFT;
	shm_rmid(shp);
	// The steps from here on may sleep, so the lock goes first. The segment's own reference,
	// dropped last, keeps the structure alive until then.
	shm_unlock(shp);
	if (!is_file_hugepages(shm_file))
		shmem_lock(shm_file, 0, shp->mlock_ucounts);
	fput(shm_file);
	ipc_update_pid(&shp->shm_cprid, nullptr);
	ipc_update_pid(&shp->shm_lprid, nullptr);
	ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
}

// Needs the segment lock, so that the count and the mode bits are read together. A nonzero count
// prevents destruction even when removal is forced.
static bool shm_may_destroy(struct shmid_kernel *shp)
{
	return shp->shm_nattch == 0 && (shp->ns->shm_rmid_forced || (shp->shm_perm.mode & SHMMODE_DEST));
}

/* IPC_RMID and namespace teardown: attached segments are only marked
 * (their key freed for new segments); the last detach destroys them. */
static void do_shm_rmid(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);

	if (shp->shm_nattch) {
		shp->shm_perm.mode |= SHMMODE_DEST;
		ipc_set_key_private(&shm_ids(ns), &shp->shm_perm);
		shm_unlock(shp);
	} else {
		shm_destroy(ns, shp);
	}
}

extern "C" {

void shm_exit_ns(struct ipc_namespace *ns)
{
	// The segments go first, since removing each one still uses the identifier tables that are
	// torn down next.
	free_ipcs(ns, &shm_ids(ns), do_shm_rmid);
	idr_destroy(&ns->ids[IPC_SHM_IDS].ipcs_idr);
	rhashtable_destroy(&ns->ids[IPC_SHM_IDS].key_ht);
}

void shm_destroy_orphaned(struct ipc_namespace *ns)
{
	struct kern_ipc_perm *ipcp;
	int id = 0;

	down_write(&shm_ids(ns).rwsem);
	// The in_use test skips the search in an empty namespace and ends the loop once the last
	// segment is gone.
	while (shm_ids(ns).in_use && (ipcp = (struct kern_ipc_perm *)idr_get_next(&shm_ids(ns).ipcs_idr, &id))) {
		struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);

		// Advanced before any branch, so that neither a skipped nor a destroyed segment is looked
		// up again.
		id++;
		/* The creator is alive. */
		if (!list_empty(&shp->shm_clist))
			continue;
		shm_lock_by_ptr(shp);
		if (shm_may_destroy(shp))
			shm_destroy(ns, shp);
		else
			shm_unlock(shp);
	}
	up_write(&shm_ids(ns).rwsem);
}

void exit_shm(struct task_struct *task)
{
	// Takes one segment per round and reads the list head afresh, because the task lock is dropped
	// before the wait for the rwsem and the list may change meanwhile.
	for (;;) {
		struct shmid_kernel *shp;
		struct ipc_namespace *ns;

		task_lock(task);
		if (list_empty(&task->sysvshm.shm_clist)) {
			task_unlock(task);
			break;
		}
		shp = list_first_entry(&task->sysvshm.shm_clist, struct shmid_kernel, shm_clist);

		/* Kept as an orphan unless the namespace forces removal; a
		 * dying namespace's teardown frees it. */
		ns = shp->ns;
		// The order of the two tests matters: a namespace reference is taken only when removal is
		// forced, and only that path reaches put_ipc_ns below.
		if (!ns->shm_rmid_forced || !(ns = get_ipc_ns_not_zero(ns))) {
			list_del_init(&shp->shm_clist);
			task_unlock(task);
			continue;
		}

		/* References first: neither may go during the wait for the
		 * rwsem. */
		WARN_ON(!ipc_rcu_getref(&shp->shm_perm));
		list_del_init(&shp->shm_clist);
		task_unlock(task);

		down_write(&shm_ids(ns).rwsem);
		shm_lock_by_ptr(shp);
		// The extra reference is no longer needed once the segment is locked. Even if it was the
		// last one, the RCU section entered by shm_lock_by_ptr keeps the memory until shm_unlock.
		ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
		// An IPC_RMID or a last detach may have destroyed the segment during the wait for the
		// rwsem. The validity test prevents a second destruction.
		if (ipc_valid_object(&shp->shm_perm) && shm_may_destroy(shp))
			shm_destroy(ns, shp);
		else
			shm_unlock(shp);
		up_write(&shm_ids(ns).rwsem);
		put_ipc_ns(ns);
	}
}

} // extern "C"

/* One more mapping of the segment, unless the identifier was reused. */
static int __shm_open(struct shm_file_data *sfd)
{
	struct shmid_kernel *shp = shm_lock(sfd->ns, sfd->id);

	if (IS_ERR(shp))
		return (int)PTR_ERR(shp);
	// The index may have been given to a new segment after the old one went. Counting an attach
	// there would keep the wrong segment alive.
	if (shp->shm_file != sfd->file) {
		shm_unlock(shp);
		return -EINVAL;
	}
	shp->shm_atim = ktime_get_real_seconds();
	ipc_update_pid(&shp->shm_lprid, task_tgid(current));
	shp->shm_nattch++;
	shm_unlock(shp);
	return 0;
}

// Runs when a mapping is duplicated or split. The existing mapping already counts as an attach, so
// the lookup is not expected to fail, and the handler has no way to report an error.
static void shm_open(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);

	if (sfd->vm_ops->open)
		sfd->vm_ops->open(vma);
	WARN_ON_ONCE(__shm_open(sfd));
}

static void __shm_close(struct shm_file_data *sfd)
{
	struct ipc_namespace *ns = sfd->ns;
	struct shmid_kernel *shp;

	// Taken for writing before the count is known, because this may turn out to be the last
	// detach, and the rwsem cannot be acquired once the segment lock is held.
	down_write(&shm_ids(ns).rwsem);
	shp = shm_lock(ns, sfd->id);
	if (WARN_ON_ONCE(IS_ERR(shp)))
		goto done;
	ipc_update_pid(&shp->shm_lprid, task_tgid(current));
	shp->shm_dtim = ktime_get_real_seconds();
	shp->shm_nattch--;
	if (shm_may_destroy(shp))
		shm_destroy(ns, shp);
	else
		shm_unlock(shp);
done:
	up_write(&shm_ids(ns).rwsem);
}

static void shm_close(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);

	// The backing file's handler runs while this mapping is still counted; __shm_close may destroy
	// the segment.
	if (sfd->vm_ops->close)
		sfd->vm_ops->close(vma);
	__shm_close(sfd);
}

// Called without a null test, unlike the optional handlers below; shm_mmap warns if the backing
// file supplied no fault handler.
static unsigned int shm_fault(struct vm_fault *vmf)
{
	struct shm_file_data *sfd = shm_file_data(vmf->vma->vm_file);

	return sfd->vm_ops->fault(vmf);
}

static int shm_may_split(struct vm_area_struct *vma, unsigned long addr)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);

	return sfd->vm_ops->may_split ? sfd->vm_ops->may_split(vma, addr) : 0;
}

static unsigned long shm_pagesize(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);

	return sfd->vm_ops->pagesize ? sfd->vm_ops->pagesize(vma) : PAGE_SIZE;
}

static int shm_set_policy(struct vm_area_struct *vma, struct mempolicy *mpol)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);

	return sfd->vm_ops->set_policy ? sfd->vm_ops->set_policy(vma, mpol) : 0;
}

static struct mempolicy *shm_get_policy(struct vm_area_struct *vma, unsigned long addr, pgoff_t *ilx)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);

	if (sfd->vm_ops->get_policy)
		return sfd->vm_ops->get_policy(vma, addr, ilx);
	return vma->vm_policy;
}

// The address of this table also serves as a mark: ksys_shmdt recognises attach mappings by
// comparing vm_ops with it.
static const struct vm_operations_struct shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.may_split = shm_may_split,
	.fault = shm_fault,
	.pagesize = shm_pagesize,
	.set_policy = shm_set_policy,
	.get_policy = shm_get_policy,
};

static int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(file);
	int ret;

	/* Counted first, so that the segment stays while the backing file
	 * maps. */
	ret = __shm_open(sfd);
	if (ret)
		return ret;
	ret = sfd->file->f_op->mmap(sfd->file, vma);
	if (ret) {
		// Undoes the count taken above; with the mapping refused, no close handler will run for
		// it.
		__shm_close(sfd);
		return ret;
	}
	// Saved before being replaced. The handlers above forward through this pointer, so saving it
	// after the replacement would make them call themselves.
	sfd->vm_ops = vma->vm_ops;
	WARN_ON(!sfd->vm_ops->fault);
	vma->vm_ops = &shm_vm_ops;
	return 0;
}

// Runs when the last reference to the attach file goes, and gives up the namespace and
// backing-file references that do_shmat stored in the private data.
static int shm_release(struct inode *ino, struct file *file)
{
	struct shm_file_data *sfd = shm_file_data(file);

	put_ipc_ns(sfd->ns);
	fput(sfd->file);
	shm_file_data(file) = nullptr;
	kfree(sfd);
	return 0;
}

static int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct shm_file_data *sfd = shm_file_data(file);

	if (!sfd->file->f_op->fsync)
		return -EINVAL;
	return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

static long shm_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct shm_file_data *sfd = shm_file_data(file);

	if (!sfd->file->f_op->fallocate)
		return -EOPNOTSUPP;
	return sfd->file->f_op->fallocate(file, mode, offset, len);
}

static unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags)
{
	// The backing file chooses the address, so a segment of huge pages is placed by that file's
	// own rule.
	struct shm_file_data *sfd = shm_file_data(file);

	if (sfd->file->f_op->get_unmapped_area)
		return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
	return mm_get_unmapped_area(current->mm, sfd->file, addr, len, pgoff, flags);
}

static const struct file_operations shm_file_operations = {
	.llseek = noop_llseek,
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
	.fallocate = shm_fallocate,
};

/* The same table for segments of huge pages (is_file_hugepages tells
 * them apart by the table). */
static const struct file_operations shm_file_operations_huge = {
	.llseek = noop_llseek,
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
	.fallocate = shm_fallocate,
};

extern "C" {

bool is_file_shm_hugepages(struct file *file) { return file->f_op == &shm_file_operations_huge; }

} // extern "C"

static int newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
	key_t key = params->key;
	int shmflg = params->flg;
	size_t size = params->u.size;
	size_t numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	struct shmid_kernel *shp;
	vm_flags_t acctflag = 0;
	struct file *file;
	char name[13];
	int error;

	// The size is unsigned, so the lower bound rejects just zero.
	if (size < SHMMIN || size > ns->shm_ctlmax)
		return -EINVAL;
	// Catches a size so near the top of the range that rounding up wrapped: numpages is then tiny,
	// and shifted back it falls below size.
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	// The first comparison catches a sum that wraps, which the second would let through as a small
	// number.
	if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;

	// The memory is not zeroed, so each field has to be set before a path that reads it, including
	// the error paths.
	shp = (struct shmid_kernel *)kmalloc(sizeof(*shp), GFP_KERNEL_ACCOUNT);
	if (unlikely(!shp))
		return -ENOMEM;

	shp->shm_perm.key = key;
	// Only the nine permission bits are taken from the flags; state bits such as SHMMODE_DEST and
	// SHMMODE_LOCKED are set later by the control calls.
	shp->shm_perm.mode = (umode_t)(shmflg & S_IRWXUGO);
	shp->mlock_ucounts = nullptr;
	shp->shm_perm.security = nullptr;
	error = security_shm_alloc(&shp->shm_perm);
	if (error) {
		// Freed directly: the security data was not allocated, so shm_rcu_free, which releases
		// that too, is not the right way out.
		kfree(shp);
		return error;
	}

	// Exactly fills the buffer: 4 letters, 8 hex digits and the terminator make 13. Key 0x1234
	// gives SYSV00001234.
	snprintf(name, sizeof(name), "SYSV%08x", (unsigned int)key);
	if (shmflg & SHM_HUGETLB) {
		int page_size_log = (shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK;
		struct hstate *hs = hstate_sizelog(page_size_log);
		size_t hugesize;

		if (!hs) {
			error = -EINVAL;
			goto no_file;
		}
		// Rounds the file up to whole huge pages; with 2 MiB pages a 3 MiB request gets a 4 MiB
		// file. shm_segsz and the page charge still use the requested 3 MiB.
		hugesize = (size + huge_page_size(hs) - 1) & ~(huge_page_size(hs) - 1);
		if (shmflg & SHMGETF_NORESERVE)
			acctflag = VM_NORESERVE;
		file = hugetlb_file_setup(name, hugesize, acctflag, HUGETLB_SHMFS_INODE, page_size_log);
	} else {
		/* No reservation only where the policy allows overcommit. */
		if ((shmflg & SHMGETF_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
			acctflag = VM_NORESERVE;
		file = shmem_kernel_file_setup(name, (loff_t)size, acctflag);
	}
	error = (int)PTR_ERR(file);
	if (IS_ERR(file))
		goto no_file;

	shp->shm_cprid = get_pid(task_tgid(current));
	shp->shm_lprid = nullptr;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = ktime_get_real_seconds();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	shp->shm_file = file;
	shp->shm_creator = current;
	// An empty link reads as having no creator list, so shm_clist_rm skips a segment that was
	// never linked.
	INIT_LIST_HEAD(&shp->shm_clist);

	/* The segment comes back locked. */
	error = ipc_addid(&shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
	if (error < 0)
		goto no_id;

	// Set after the identifier exists but before the lock is released, so anyone who finds the
	// segment and locks it sees the namespace and the creator link in place.
	shp->ns = ns;
	task_lock(current);
	list_add(&shp->shm_clist, &current->sysvshm.shm_clist);
	task_unlock(current);

	/* Process memory maps show the identifier as the inode number. */
	file_inode(file)->i_ino = (unsigned long)shp->shm_perm.id;

	ns->shm_tot += numpages;
	// From here error carries the identifier, which is the successful result of shmget.
	error = shp->shm_perm.id;

	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();
	return error;

// The file and creator pid are already held here, so they are released before the reference to the
// segment is dropped.
no_id:
	ipc_update_pid(&shp->shm_cprid, nullptr);
	ipc_update_pid(&shp->shm_lprid, nullptr);
	fput(file);
	ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
	return error;
no_file:
	// No file or pid reference has been taken on this path, so only the security data and the
	// memory remain to be freed.
	call_rcu(&shp->shm_perm.rcu, shm_rcu_free);
	return error;
}

/* An existing segment serves a get that asks for no more than its size. */
static int shm_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);

	// A request of size 0 passes for any segment, which lets a caller open one without knowing its
	// size. For a 5000-byte segment 4096 passes and 8192 fails, even though both need no more than
	// the two pages behind it.
	if (shp->shm_segsz < params->u.size)
		return -EINVAL;
	return 0;
}

long ksys_shmget(key_t key, size_t size, int shmflg)
{
	static const struct ipc_ops shm_ops = {
		.getnew = newseg,
		.associate = security_shm_associate,
		.more_checks = shm_more_checks,
	};
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params shm_params;

	shm_params.key = key;
	shm_params.flg = shmflg;
	shm_params.u.size = size;
	// ipcget chooses between newseg and the checks on an existing segment, depending on the key
	// and flags.
	return ipcget(ns, &shm_ids(ns), &shm_ops, &shm_params);
}

/* IPC_SET and IPC_RMID. */
static int shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, struct shmid64_ds *shmid64)
{
	struct kern_ipc_perm *ipcp;
	struct shmid_kernel *shp;
	int err;

	// Needed for writing, since IPC_RMID may destroy the segment at once.
	down_write(&shm_ids(ns).rwsem);
	rcu_read_lock();

	ipcp = ipcctl_obtain_check(ns, &shm_ids(ns), shmid, cmd, shmid64 ? &shmid64->shm_perm : nullptr, 0);
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}

	shp = container_of(ipcp, struct shmid_kernel, shm_perm);

	err = security_shm_shmctl(&shp->shm_perm, cmd);
	if (err)
		goto out_unlock1;

	switch (cmd) {
	case IPC_RMID:
		ipc_lock_object(&shp->shm_perm);
		/* do_shm_rmid unlocks and leaves the RCU section. */
		do_shm_rmid(ns, ipcp);
		// Skips both unlock labels, leaving only the rwsem to release.
		goto out_up;
	case IPC_SET:
		ipc_lock_object(&shp->shm_perm);
		err = ipc_update_perm(&shmid64->shm_perm, ipcp);
		if (err)
			goto out_unlock0;
		// Only a successful IPC_SET moves the change time; marking for removal leaves it alone.
		shp->shm_ctim = ktime_get_real_seconds();
		break;
	default:
		err = -EINVAL;
		goto out_unlock1;
	}

out_unlock0:
	ipc_unlock_object(&shp->shm_perm);
out_unlock1:
	rcu_read_unlock();
out_up:
	up_write(&shm_ids(ns).rwsem);
	return err;
}

static int shmctl_ipc_info(struct ipc_namespace *ns, struct shminfo64 *shminfo)
{
	// There is no segment to check for a namespace-wide query, hence the null argument.
	int err = security_shm_shmctl(nullptr, IPCCMD_INFO);

	if (!err) {
		memset(shminfo, 0, sizeof(*shminfo));
		shminfo->shmmni = shminfo->shmseg = (unsigned long long)ns->shm_ctlmni;
		shminfo->shmmax = ns->shm_ctlmax;
		shminfo->shmall = ns->shm_ctlall;
		shminfo->shmmin = SHMMIN;
		down_read(&shm_ids(ns).rwsem);
		// The result of the call is the highest index in use, which callers use as the bound for a
		// walk with SHMCMD_STAT. An empty namespace reports 0, not an error.
		err = ipc_get_maxidx(&shm_ids(ns));
		up_read(&shm_ids(ns).rwsem);
		if (err < 0)
			err = 0;
	}
	return err;
}

/* The resident and swapped pages of a segment's file. */
static void shm_add_rss_swap(struct shmid_kernel *shp, unsigned long *rss_add, unsigned long *swp_add)
{
	// Adds to the caller's totals instead of setting them, so they must start at zero. The segment
	// must not be destroyed yet, because shm_destroy clears shm_file.
	struct inode *inode = file_inode(shp->shm_file);

	if (is_file_hugepages(shp->shm_file)) {
		*rss_add += (huge_page_size(hstate_sizelog(0)) >> PAGE_SHIFT) * inode->i_mapping->nrpages;
	} else {
		struct shmem_inode_info *info = SHMEM_I(inode);

		spin_lock(&info->lock);
		*rss_add += inode->i_mapping->nrpages;
		*swp_add += info->swapped;
		spin_unlock(&info->lock);
	}
}

/* Caller holds the rwsem. */
static void shm_get_stat(struct ipc_namespace *ns, unsigned long *rss, unsigned long *swp)
{
	struct kern_ipc_perm *ipcp;
	int total = 0, next_id;

	*rss = 0;
	*swp = 0;
	// Ends after in_use segments have been found, not at a highest index, so gaps are stepped
	// over: two segments at indexes 0 and 5 take six probes. It relies on the rwsem to keep in_use
	// from changing during the walk.
	for (next_id = 0; total < shm_ids(ns).in_use; next_id++) {
		ipcp = (struct kern_ipc_perm *)idr_find(&shm_ids(ns).ipcs_idr, (unsigned long)next_id);
		if (!ipcp)
			continue;
		shm_add_rss_swap(container_of(ipcp, struct shmid_kernel, shm_perm), rss, swp);
		total++;
	}
}

static int shmctl_shm_info(struct ipc_namespace *ns, struct shm_info *shm_info)
{
	int err = security_shm_shmctl(nullptr, SHMCMD_INFO);

	if (!err) {
		unsigned long rss, swp;

		// The whole record is copied to the caller, so it starts cleared.
		memset(shm_info, 0, sizeof(*shm_info));
		down_read(&shm_ids(ns).rwsem);
		shm_info->used_ids = shm_ids(ns).in_use;
		shm_get_stat(ns, &rss, &swp);
		shm_info->shm_rss = rss;
		shm_info->shm_swp = swp;
		shm_info->shm_tot = ns->shm_tot;
		shm_info->swap_attempts = 0;
		shm_info->swap_successes = 0;
		err = ipc_get_maxidx(&shm_ids(ns));
		up_read(&shm_ids(ns).rwsem);
		if (err < 0)
			err = 0;
	}
	return err;
}

static int shmctl_stat(struct ipc_namespace *ns, int shmid, int cmd, struct shmid64_ds *tbuf)
{
	struct shmid_kernel *shp;
	int err;

	memset(tbuf, 0, sizeof(*tbuf));

	rcu_read_lock();
	// These two commands take a table index, so a tool can step through 0 up to the reported
	// maximum; IPC_STAT takes a full identifier.
	if (cmd == SHMCMD_STAT || cmd == SHMCMD_STAT_ANY) {
		shp = shm_obtain_object(ns, shmid);
		if (IS_ERR(shp)) {
			err = (int)PTR_ERR(shp);
			goto out_unlock;
		}
	} else {
		shp = shm_obtain_object_check(ns, shmid);
		if (IS_ERR(shp)) {
			err = (int)PTR_ERR(shp);
			goto out_unlock;
		}
	}

	// SHMCMD_STAT_ANY skips the read-permission test and leaves an audit record instead; the
	// security hook below applies to all three commands.
	if (cmd == SHMCMD_STAT_ANY) {
		audit_ipc_obj(&shp->shm_perm);
	} else {
		err = -EACCES;
		if (ipcperms(ns, &shp->shm_perm, S_IRUGO))
			goto out_unlock;
	}

	err = security_shm_shmctl(&shp->shm_perm, cmd);
	if (err)
		goto out_unlock;

	ipc_lock_object(&shp->shm_perm);
	// The checks above ran without the segment lock, so a removal may have come in between.
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock_object(&shp->shm_perm);
		err = -EIDRM;
		goto out_unlock;
	}

	kernel_to_ipc64_perm(&shp->shm_perm, &tbuf->shm_perm);
	tbuf->shm_segsz = shp->shm_segsz;
	tbuf->shm_atime = shp->shm_atim;
	tbuf->shm_dtime = shp->shm_dtim;
	tbuf->shm_ctime = shp->shm_ctim;
	// Pids are translated into the caller's pid namespace.
	tbuf->shm_cpid = pid_vnr(shp->shm_cprid);
	tbuf->shm_lpid = pid_vnr(shp->shm_lprid);
	tbuf->shm_nattch = shp->shm_nattch;

	// The index-based commands return the identifier, which the caller did not know and needs for
	// further calls.
	err = cmd == IPC_STAT ? 0 : shp->shm_perm.id;
	ipc_unlock_object(&shp->shm_perm);
out_unlock:
	rcu_read_unlock();
	return err;
}

static int shmctl_do_lock(struct ipc_namespace *ns, int shmid, int cmd)
{
	struct shmid_kernel *shp;
	struct file *shm_file;
	int err;

	rcu_read_lock();
	shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		err = (int)PTR_ERR(shp);
		goto out_unlock1;
	}

	audit_ipc_obj(&shp->shm_perm);
	err = security_shm_shmctl(&shp->shm_perm, cmd);
	if (err)
		goto out_unlock1;

	ipc_lock_object(&shp->shm_perm);

	if (!ipc_valid_object(&shp->shm_perm)) {
		err = -EIDRM;
		goto out_unlock0;
	}

	/* Without the capability: the owner or creator, with a locked-memory
	 * limit for locking. */
	if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
		kuid_t euid = current_euid();

		if (!uid_eq(euid, shp->shm_perm.uid) && !uid_eq(euid, shp->shm_perm.cuid)) {
			err = -EPERM;
			goto out_unlock0;
		}
		// A limit of zero refuses locking outright, while unlocking stays possible for the owner
		// or creator.
		if (cmd == SHMCMD_LOCK && !rlimit(RLIMIT_MEMLOCK)) {
			err = -EPERM;
			goto out_unlock0;
		}
	}

	shm_file = shp->shm_file;
	// Huge-page segments are left as they are and the call succeeds, as err is 0 after the
	// security check.
	if (is_file_hugepages(shm_file))
		goto out_unlock0;

	if (cmd == SHMCMD_LOCK) {
		struct ucounts *ucounts = current_ucounts();

		err = shmem_lock(shm_file, 1, ucounts);
		// A repeated lock keeps the account recorded by the first one, so the later unlock credits
		// the account that was charged.
		if (!err && !(shp->shm_perm.mode & SHMMODE_LOCKED)) {
			shp->shm_perm.mode |= SHMMODE_LOCKED;
			shp->mlock_ucounts = ucounts;
		}
		goto out_unlock0;
	}

	// Unlocking a segment that is not locked is not an error; it returns 0 and changes nothing.
	if (!(shp->shm_perm.mode & SHMMODE_LOCKED))
		goto out_unlock0;
	shmem_lock(shm_file, 0, shp->mlock_ucounts);
	shp->shm_perm.mode &= ~SHMMODE_LOCKED;
	shp->mlock_ucounts = nullptr;
	// The mapping is processed after the segment lock is dropped, when the segment may be
	// destroyed. This reference keeps the file until then.
	get_file(shm_file);
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();
	shmem_unlock_mapping(shm_file->f_mapping);
	fput(shm_file);
	return err;

out_unlock0:
	ipc_unlock_object(&shp->shm_perm);
out_unlock1:
	rcu_read_unlock();
	return err;
}

/* A status record in the caller's layout. */
static int copy_shmid_to_user(void __user *buf, struct shmid64_ds *in, int version)
{
	if (version == IPC_NATIVE)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	if (version == IPC_64) {
		struct compat_shmid64_ds v = {};

		to_compat_ipc64_perm(&v.shm_perm, &in->shm_perm);
		v.shm_segsz = (compat_size_t)in->shm_segsz;
		// A 64-bit time does not fit the 32-bit fields, so it is split into a low and a high half.
		v.shm_atime = compat_time_low(in->shm_atime);
		v.shm_atime_high = compat_time_high(in->shm_atime);
		v.shm_dtime = compat_time_low(in->shm_dtime);
		v.shm_dtime_high = compat_time_high(in->shm_dtime);
		v.shm_ctime = compat_time_low(in->shm_ctime);
		v.shm_ctime_high = compat_time_high(in->shm_ctime);
		v.shm_cpid = in->shm_cpid;
		v.shm_lpid = in->shm_lpid;
		v.shm_nattch = (compat_ulong_t)in->shm_nattch;
		return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
	}
	struct compat_shmid_ds v = {};

	to_compat_ipc_perm(&v.shm_perm, &in->shm_perm);
	v.shm_segsz = (s32)in->shm_segsz;
	v.shm_atime = (compat_long_t)in->shm_atime;
	v.shm_dtime = (compat_long_t)in->shm_dtime;
	v.shm_ctime = (compat_long_t)in->shm_ctime;
	// The oldest layout has 16-bit pids and attach counts, so larger values lose their high bits:
	// pid 70000 is shown as 4464.
	v.shm_cpid = (u16)in->shm_cpid;
	v.shm_lpid = (u16)in->shm_lpid;
	v.shm_nattch = (u16)in->shm_nattch;
	return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
}

/* The limits in the caller's layout; the largest segment a 32-bit
 * caller can be told of is the largest positive 32-bit size. */
static int copy_shminfo_to_user(void __user *buf, struct shminfo64 *in, int version)
{
	struct compat_shminfo64 v = {};

	if (version == IPC_NATIVE)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;

	// A namespace limit of 8 GiB, for example, is reported as 2147483647. Only the report is
	// capped; newseg still applies the real limit.
	v.shmmax = (compat_ulong_t)min_t(unsigned long long, in->shmmax, INT_MAX);
	v.shmmin = (compat_ulong_t)in->shmmin;
	v.shmmni = (compat_ulong_t)in->shmmni;
	v.shmseg = (compat_ulong_t)in->shmseg;
	v.shmall = (compat_ulong_t)in->shmall;
	/* The old record is the first five fields. */
	return copy_to_user(buf, &v, version == IPC_64 ? sizeof(v) : sizeof(struct compat_shminfo)) ? -EFAULT : 0;
}

static int copy_shm_info_to_user(void __user *buf, struct shm_info *in, int version)
{
	if (version == IPC_NATIVE)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	struct compat_shm_info v = {(compat_ulong_t)in->used_ids,      (compat_ulong_t)in->shm_tot,
				    (compat_ulong_t)in->shm_rss,       (compat_ulong_t)in->shm_swp,
				    (compat_ulong_t)in->swap_attempts, (compat_ulong_t)in->swap_successes};

	return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
}

/* The permission block of an IPC_SET in the caller's layout. */
static int copy_shmid_from_user(struct shmid64_ds *out, void __user *buf, int version)
{
	if (version == IPC_NATIVE)
		return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
	// Only the permission block is read from a 32-bit caller; the other fields stay zero.
	memset(out, 0, sizeof(*out));
	if (version == IPC_64)
		return get_compat_ipc64_perm(&out->shm_perm, (struct compat_ipc64_perm __user *)buf);
	return get_compat_ipc_perm(&out->shm_perm, (struct compat_ipc_perm __user *)buf);
}

/* shmctl with the records in the layout of version: the native one, or
 * one of a 32-bit caller's, whose command loses its layout bit. */
static long shmctl_in_layout(int shmid, int cmd, void __user *uptr, int version)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct shmid64_ds sem64;
	int err;

	// Applies to the namespace-wide queries too: they ignore shmid, but a negative one is still
	// refused.
	if (cmd < 0 || shmid < 0)
		return -EINVAL;

	if (version != IPC_NATIVE)
		cmd &= ~IPC_64;
	switch (cmd) {
	case IPCCMD_INFO: {
		struct shminfo64 shminfo;

		err = shmctl_ipc_info(ns, &shminfo);
		if (err < 0)
			return err;
		// A nonnegative err from the worker is the call's result and is returned unchanged unless
		// the copy fails.
		if (copy_shminfo_to_user(uptr, &shminfo, version))
			err = -EFAULT;
		return err;
	}
	case SHMCMD_INFO: {
		struct shm_info shm_info;

		err = shmctl_shm_info(ns, &shm_info);
		if (err < 0)
			return err;
		if (copy_shm_info_to_user(uptr, &shm_info, version))
			err = -EFAULT;
		return err;
	}
	case IPC_STAT:
	case SHMCMD_STAT:
	case SHMCMD_STAT_ANY:
		err = shmctl_stat(ns, shmid, cmd, &sem64);
		if (err < 0)
			return err;
		if (copy_shmid_to_user(uptr, &sem64, version))
			err = -EFAULT;
		return err;
	case IPC_SET:
		if (copy_shmid_from_user(&sem64, uptr, version))
			return -EFAULT;
		[[fallthrough]];
	case IPC_RMID:
		return shmctl_down(ns, shmid, cmd, &sem64);
	case SHMCMD_LOCK:
	case SHMCMD_UNLOCK:
		return shmctl_do_lock(ns, shmid, cmd);
	default:
		return -EINVAL;
	}
}

static long ksys_shmctl(int shmid, int cmd, struct shmid64_ds __user *buf)
{
	return shmctl_in_layout(shmid, cmd, buf, IPC_NATIVE);
}

extern "C" {

long compat_ksys_shmctl(int shmid, int cmd, void __user *uptr, int version)
{
	return shmctl_in_layout(shmid, cmd, uptr, version);
}

} // extern "C"

extern "C" {

// Returns 0 or an error and hands the address back through raddr, since a valid address could
// otherwise not be told from an error code by its sign.
long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba)
{
	struct shmid_kernel *shp;
	unsigned long addr = (unsigned long)shmaddr;
	unsigned long size, prot, populate = 0;
	unsigned long flags = MAP_SHARED;
	struct file *file, *base;
	struct ipc_namespace *ns;
	struct shm_file_data *sfd;
	int f_flags, acc_mode;
	long err;

	err = -EINVAL;
	if (shmid < 0)
		goto out;

	if (addr) {
		// Suppose shmlba is 0x4000 and the address 0x10005000. With SHM_RND it becomes 0x10004000;
		// without it the address is kept, because it is at least page aligned, and only an address
		// off a page boundary is refused.
		if (addr & (shmlba - 1)) {
			if (shmflg & SHM_RND) {
				addr &= ~(shmlba - 1);
				/* A remap needs an address. */
				if (!addr && (shmflg & SHMATF_REMAP))
					goto out;
			} else if (addr & ~PAGE_MASK) {
				goto out;
			}
		}
		// The mapping goes exactly where the caller asked. MAP_FIXED would replace whatever is
		// there, so the overlap test further down is needed when no remap was requested.
		flags |= MAP_FIXED;
	} else if (shmflg & SHMATF_REMAP) {
		goto out;
	}

	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		acc_mode = S_IRUGO;
		f_flags = O_RDONLY;
	} else {
		prot = PROT_READ | PROT_WRITE;
		// The permission asked of the segment mirrors the mapping's protection; an attach that is
		// not read-only needs both read and write rights.
		acc_mode = S_IRUGO | S_IWUGO;
		f_flags = O_RDWR;
	}
	if (shmflg & SHMATF_EXEC) {
		prot |= PROT_EXEC;
		acc_mode |= S_IXUGO;
	}

	ns = current_ipc_ns();
	rcu_read_lock();
	shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		err = PTR_ERR(shp);
		goto out_unlock;
	}

	err = -EACCES;
	if (ipcperms(ns, &shp->shm_perm, (short)acc_mode))
		goto out_unlock;

	err = security_shm_shmat(&shp->shm_perm, shmaddr, shmflg);
	if (err)
		goto out_unlock;

	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock_object(&shp->shm_perm);
		err = -EIDRM;
		goto out_unlock;
	}

	/* A temporary hold: the segment cannot be destroyed before the
	 * mapping counts. */
	base = get_file(shp->shm_file);
	shp->shm_nattch++;
	// Taken from the file, not from shm_segsz, so a huge-page segment is mapped at its rounded
	// size.
	size = (unsigned long)i_size_read(file_inode(base));
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();

	err = -ENOMEM;
	// This allocation may sleep, so it waits until the segment lock and the RCU section are gone.
	sfd = (struct shm_file_data *)kzalloc(sizeof(*sfd), GFP_KERNEL);
	if (!sfd) {
		// Nothing owns the base reference yet, so the early failures must drop it by hand.
		fput(base);
		goto out_nattch;
	}

	file = alloc_file_clone(base, f_flags, is_file_hugepages(base) ? &shm_file_operations_huge : &shm_file_operations);
	err = PTR_ERR(file);
	if (IS_ERR(file)) {
		kfree(sfd);
		fput(base);
		goto out_nattch;
	}

	// From here the attach file owns the private data, the namespace reference and the base file.
	// A plain fput on a later failure lets shm_release return all three.
	sfd->id = shp->shm_perm.id;
	sfd->ns = get_ipc_ns(ns);
	sfd->file = base;
	sfd->vm_ops = nullptr;
	file->private_data = sfd;

	err = security_mmap_file(file, prot, flags);
	if (err)
		goto out_fput;

	if (mmap_write_lock_killable(current->mm)) {
		err = -EINTR;
		goto out_fput;
	}

	if (addr && !(shmflg & SHMATF_REMAP)) {
		err = -EINVAL;
		// A range that wraps past the top of the address space would make the overlap search
		// meaningless.
		if (addr + size < addr)
			goto invalid;
		if (find_vma_intersection(current->mm, addr, addr + size))
			goto invalid;
	}

	// On success this has called shm_mmap, which counted the new mapping on top of the temporary
	// hold.
	addr = do_mmap(file, addr, size, prot, flags, 0, 0, &populate, nullptr);
	*raddr = addr;
	err = 0;
	if (IS_ERR_VALUE(addr))
		err = (long)addr;
invalid:
	mmap_write_unlock(current->mm);
	// Done after the address-space lock is released. On the refused paths populate is still 0 and
	// nothing is touched.
	if (populate)
		mm_populate(addr, populate);

out_fput:
	/* The mapping keeps its own reference. */
	fput(file);

out_nattch:
	// Both success and failure end here to drop the temporary hold. A first attach goes from 0 to
	// 1 with the hold, to 2 with the mapping and back to 1. If the mapping failed and IPC_RMID
	// came meanwhile, the count returns to 0 and the segment is destroyed here.
	down_write(&shm_ids(ns).rwsem);
	shp = shm_lock(ns, shmid);
	// The lookup result is used untested because the hold has kept the segment from being
	// destroyed, so its identifier is still in the table.
	shp->shm_nattch--;
	if (shm_may_destroy(shp))
		shm_destroy(ns, shp);
	else
		shm_unlock(shp);
	up_write(&shm_ids(ns).rwsem);
	return err;

out_unlock:
	rcu_read_unlock();
out:
	return err;
}

long ksys_shmdt(char __user *shmaddr)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = (unsigned long)shmaddr;
	struct vm_area_struct *vma;
	struct file *file = nullptr;
	loff_t size = 0;
	int retval = -EINVAL;

	// Attach addresses are page aligned, so any other address cannot name one.
	if (addr & ~PAGE_MASK)
		return retval;
	if (mmap_write_lock_killable(mm))
		return -EINTR;

	/* The first attach mapping that starts at addr (its start, in
	 * pages from addr, is its file offset). */
	for (vma = find_vma(mm, addr); vma; vma = find_vma(mm, vma->vm_end)) {
		// Comparing the distance with the file offset also finds an attach whose first pages were
		// unmapped: with addr 0x10000, a piece at 0x12000 with page offset 2 matches.
		if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
			unsigned long start = vma->vm_start, end = vma->vm_end;

			// Unmapping may drop the last mapping's reference. Holding the file keeps its address
			// from being reused while the loop below compares against it.
			file = get_file(vma->vm_file);
			size = i_size_read(file_inode(file));
			do_munmap(mm, start, end - start, nullptr);
			retval = 0;
			// The unmapped entry is gone, so the walk resumes from the saved end address and not
			// through the old pointer.
			vma = find_vma(mm, end);
			break;
		}
	}

	/* The other pieces of the same attach, split by unmapping or
	 * protection changes. */
	size = (loff_t)PAGE_ALIGN((unsigned long)size);
	while (file && vma && (loff_t)(vma->vm_end - addr) <= size) {
		unsigned long start = vma->vm_start, end = vma->vm_end;

		// The file comparison separates two attaches of the same segment, as each has an attach
		// file of its own. Foreign mappings within the range are passed over.
		if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff &&
		    vma->vm_file == file)
			do_munmap(mm, start, end - start, nullptr);
		vma = find_vma(mm, end);
	}

	mmap_write_unlock(mm);
	if (file)
		fput(file);
	return retval;
}

} // extern "C"

static int sysvipc_shm_proc_show(struct seq_file *s, void *it)
{
	// Pids and user identifiers are shown as the reader's namespaces see them, not as those of the
	// segment's creator.
	struct pid_namespace *pid_ns = ipc_seq_pid_ns(s);
	struct user_namespace *user_ns = ipc_seq_user_ns(s);
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
	unsigned long rss = 0, swp = 0;

	shm_add_rss_swap(shp, &rss, &swp);
	// The column order and widths must stay in step with the heading passed in shm_init. The last
	// two columns are converted from pages to bytes.
	seq_printf(s, "%10d %10d  %4o %21lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %21lu %21lu\n",
		   shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz,
		   pid_nr_ns(shp->shm_cprid, pid_ns), pid_nr_ns(shp->shm_lprid, pid_ns), shp->shm_nattch,
		   from_kuid_munged(user_ns, shp->shm_perm.uid), from_kgid_munged(user_ns, shp->shm_perm.gid),
		   from_kuid_munged(user_ns, shp->shm_perm.cuid), from_kgid_munged(user_ns, shp->shm_perm.cgid),
		   (unsigned long long)shp->shm_atim, (unsigned long long)shp->shm_dtim,
		   (unsigned long long)shp->shm_ctim, rss * PAGE_SIZE, swp * PAGE_SIZE);
	return 0;
}

extern "C" {

void shm_init(void)
{
	ipc_init_proc_interface("sysvipc/shm",
				"       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime                   rss                  swap\n",
				IPC_SHM_IDS, sysvipc_shm_proc_show);
}

/* The native entries. */
long __x64_sys_shmget(const struct pt_regs *regs)
{
	return ksys_shmget((key_t)regs->di, (size_t)regs->si, (int)regs->dx);
}

long __x64_sys_shmctl(const struct pt_regs *regs)
{
	return ksys_shmctl((int)regs->di, (int)regs->si, (struct shmid64_ds __user *)regs->dx);
}

long __x64_sys_shmat(const struct pt_regs *regs)
{
	unsigned long ret;
	long err = do_shmat((int)regs->di, (char __user *)regs->si, (int)regs->dx, &ret, SHMLBA);

	// ret is set only if do_shmat got as far as mapping, so err decides first whether it may be
	// read.
	return err ? err : (long)ret;
}

long __x64_sys_shmdt(const struct pt_regs *regs) { return ksys_shmdt((char __user *)regs->di); }

/* The 32-bit entries: arguments in bx, cx, dx; pointers 32 bits. The
 * size of a segment is an unsigned 32-bit value. */
long __ia32_sys_shmget(const struct pt_regs *regs)
{
	// The cast through u32 keeps a size of 2 GiB or more positive; as a signed value it would be
	// extended into a huge 64-bit number.
	return ksys_shmget((key_t)regs->bx, (size_t)(u32)regs->cx, (int)regs->dx);
}

long __ia32_compat_sys_shmctl(const struct pt_regs *regs)
{
	// This entry always uses the IPC_64 layout; the older layout is reached only by callers of
	// compat_ksys_shmctl that pass another version.
	return compat_ksys_shmctl((int)regs->bx, (int)regs->cx, compat_ptr((compat_uptr_t)regs->dx), IPC_64);
}

long __ia32_compat_sys_shmat(const struct pt_regs *regs)
{
	unsigned long ret;
	// Differs from the native attach in the widened pointer and in the alignment unit that SHM_RND
	// rounds to.
	long err = do_shmat((int)regs->bx, (char __user *)compat_ptr((compat_uptr_t)regs->cx), (int)regs->dx, &ret,
			    COMPAT_SHMLBA);

	return err ? err : (long)ret;
}

long __ia32_sys_shmdt(const struct pt_regs *regs)
{
	return ksys_shmdt((char __user *)compat_ptr((compat_uptr_t)regs->bx));
}

} // extern "C"

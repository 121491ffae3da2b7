// Security blobs: one allocation per object holding every enabled
// module's part at the offset fixed at start-up.
//
// A blob is allocated zero-filled before the object's allocation hook runs
// and freed after its free hook; inode blobs outlive their inode by one
// RCU grace period, for lock-free path walks still looking at a dying
// inode. Blob pointers are set before the object is shared and cleared
// when nobody else can reach it, so nothing here takes a lock. The one
// exception is a file whose modules all need their part only for some
// files (hvk_file_blob_on_demand): it may get its blob later, installed
// with a compare-and-exchange so that one of two racing makers wins.
#include <korvu/blk_types.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/ipc.h>
#include <korvu/msg.h>
#include <korvu/perf_event.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

#include "security_internal.h"

struct hvk_blob_sizes blob_sizes;

static struct kmem_cache *hvk_file_cache;
static struct kmem_cache *hvk_inode_cache;

/* Modules whose file part every file needs; those that asked for theirs
 * on demand are not counted. */
static int hvk_file_eager;

/* The on-demand modules: whether a file opened with some credentials
 * needs their part, and how their part of a blob made later starts. */
struct hvk_file_demand {
	bool (*needed)(const struct cred *cred);
	void (*init)(void *blob);
};
static struct hvk_file_demand hvk_file_demands[HVK_SLOTS];
static int hvk_file_demand_cnt;

static void hvk_set_blob_size(int *need, int *total)
{
	if (*need <= 0)
		return;
	int offset = ALIGN(*total, (int)sizeof(void *));
	*total = offset + *need;
	*need = offset;
}

void hvk_add_blob_sizes(struct hvk_blob_sizes *needs)
{
	/* The framework's rcu_head leads every inode blob. */
	if (needs->lbs_inode && !blob_sizes.lbs_inode)
		blob_sizes.lbs_inode = sizeof(struct rcu_head);
	if (needs->lbs_file > 0)
		hvk_file_eager++;
	hvk_set_blob_size(&needs->lbs_cred, &blob_sizes.lbs_cred);
	hvk_set_blob_size(&needs->lbs_file, &blob_sizes.lbs_file);
	hvk_set_blob_size(&needs->lbs_backing_file, &blob_sizes.lbs_backing_file);
	hvk_set_blob_size(&needs->lbs_ib, &blob_sizes.lbs_ib);
	hvk_set_blob_size(&needs->lbs_inode, &blob_sizes.lbs_inode);
	hvk_set_blob_size(&needs->lbs_ipc, &blob_sizes.lbs_ipc);
	hvk_set_blob_size(&needs->lbs_key, &blob_sizes.lbs_key);
	hvk_set_blob_size(&needs->lbs_msg_msg, &blob_sizes.lbs_msg_msg);
	hvk_set_blob_size(&needs->lbs_perf_event, &blob_sizes.lbs_perf_event);
	hvk_set_blob_size(&needs->lbs_sock, &blob_sizes.lbs_sock);
	hvk_set_blob_size(&needs->lbs_superblock, &blob_sizes.lbs_superblock);
	hvk_set_blob_size(&needs->lbs_task, &blob_sizes.lbs_task);
	hvk_set_blob_size(&needs->lbs_tun_dev, &blob_sizes.lbs_tun_dev);
	hvk_set_blob_size(&needs->lbs_xattr_count, &blob_sizes.lbs_xattr_count);
	hvk_set_blob_size(&needs->lbs_bdev, &blob_sizes.lbs_bdev);
}

void hvk_create_blob_caches(void)
{
	if (blob_sizes.lbs_file && !hvk_file_cache)
		hvk_file_cache = kmem_cache_create("hvk_file_cache", blob_sizes.lbs_file, 0, SLAB_PANIC, nullptr);
	if (blob_sizes.lbs_inode && !hvk_inode_cache)
		hvk_inode_cache = kmem_cache_create("hvk_inode_cache", blob_sizes.lbs_inode, 0, SLAB_PANIC, nullptr);
}

/* Forgets every size and cache, so that the host tests can start again. */
void hvk_reset_blobs(void)
{
	memset(&blob_sizes, 0, sizeof(blob_sizes));
	if (hvk_file_cache)
		kmem_cache_destroy(hvk_file_cache);
	if (hvk_inode_cache)
		kmem_cache_destroy(hvk_inode_cache);
	hvk_file_cache = nullptr;
	hvk_inode_cache = nullptr;
	hvk_file_eager = 0;
	hvk_file_demand_cnt = 0;
}

void hvk_file_blob_on_demand(bool (*needed)(const struct cred *cred), void (*init)(void *blob))
{
	if (WARN_ON(hvk_file_demand_cnt == HVK_SLOTS || hvk_file_eager <= 0))
		return;
	hvk_file_demands[hvk_file_demand_cnt++] = {needed, init};
	hvk_file_eager--;
}

/* Whether a file opened with cred gets its blob at once. */
static bool hvk_file_blob_needed(const struct cred *cred)
{
	if (hvk_file_eager)
		return true;
	for (int i = 0; i < hvk_file_demand_cnt; i++)
		if (hvk_file_demands[i].needed(cred))
			return true;
	return false;
}

void *hvk_file_blob_get(struct file *file, gfp_t gfp)
{
	void *blob = READ_ONCE(file->f_security);

	if (blob || !hvk_file_cache)
		return blob;
	blob = kmem_cache_zalloc(hvk_file_cache, gfp);
	if (!blob)
		return nullptr;
	/* Only on-demand parts can be missing: the eager ones would have
	 * made the blob with the file. */
	for (int i = 0; i < hvk_file_demand_cnt; i++)
		hvk_file_demands[i].init(blob);
	void *raced = nullptr;
	if (!__atomic_compare_exchange_n(&file->f_security, &raced, blob, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
		kmem_cache_free(hvk_file_cache, blob);
		return raced;
	}
	return blob;
}

extern "C" {

int hvk_blob_alloc(void **dest, size_t size, gfp_t gfp)
{
	if (!size) {
		*dest = nullptr;
		return 0;
	}
	*dest = kzalloc(size, gfp);
	return *dest ? 0 : -ENOMEM;
}

void security_cred_free(struct cred *cred)
{
	/* Credentials whose blob could not be made were never shown to the
	 * modules. */
	if (!cred->security)
		return;
	call_void_hook(cred_free, cred);
	kfree(cred->security);
	cred->security = nullptr;
}

int security_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	int rc = hvk_blob_alloc(&cred->security, blob_sizes.lbs_cred, gfp);

	if (rc)
		return rc;
	rc = call_int_hook(cred_alloc_blank, cred, gfp);
	if (rc)
		security_cred_free(cred);
	return rc;
}

int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	int rc = hvk_blob_alloc(&new_cred->security, blob_sizes.lbs_cred, gfp);

	if (rc)
		return rc;
	rc = call_int_hook(cred_prepare, new_cred, old, gfp);
	if (rc)
		security_cred_free(new_cred);
	return rc;
}

void security_transfer_creds(struct cred *new_cred, const struct cred *old)
{
	call_void_hook(cred_transfer, new_cred, old);
}

void security_file_release(struct file *file) { call_void_hook(file_release, file); }

void security_file_free(struct file *file)
{
	call_void_hook(file_free_security, file);
	void *blob = file->f_security;
	if (blob) {
		file->f_security = nullptr;
		kmem_cache_free(hvk_file_cache, blob);
	}
}

int security_file_alloc(struct file *file)
{
	file->f_security = nullptr;
	if (hvk_file_cache && hvk_file_blob_needed(file->f_cred)) {
		file->f_security = kmem_cache_zalloc(hvk_file_cache, GFP_KERNEL);
		if (!file->f_security)
			return -ENOMEM;
	}
	int rc = call_int_hook(file_alloc_security, file);
	if (rc)
		security_file_free(file);
	return rc;
}

void security_backing_file_free(struct file *backing_file)
{
	void *blob = backing_file_security(backing_file);

	call_void_hook(backing_file_free, backing_file);
	if (blob) {
		backing_file_set_security(backing_file, nullptr);
		kfree(blob);
	}
}

int security_backing_file_alloc(struct file *backing_file, const struct file *user_file)
{
	void *blob;
	int rc = hvk_blob_alloc(&blob, blob_sizes.lbs_backing_file, GFP_KERNEL);

	if (rc)
		return rc;
	backing_file_set_security(backing_file, blob);
	rc = call_int_hook(backing_file_alloc, backing_file, user_file);
	if (rc)
		security_backing_file_free(backing_file);
	return rc;
}

void security_perf_event_free(struct perf_event *event)
{
	kfree(event->security);
	event->security = nullptr;
}

int security_perf_event_alloc(struct perf_event *event)
{
	int rc = hvk_blob_alloc(&event->security, blob_sizes.lbs_perf_event, GFP_KERNEL);

	if (rc)
		return rc;
	rc = call_int_hook(perf_event_alloc, event);
	if (rc)
		security_perf_event_free(event);
	return rc;
}

void security_tun_dev_free_security(void *security) { kfree(security); }

int security_tun_dev_alloc_security(void **security)
{
	int rc = hvk_blob_alloc(security, blob_sizes.lbs_tun_dev, GFP_KERNEL);

	if (rc)
		return rc;
	rc = call_int_hook(tun_dev_alloc_security, *security);
	if (rc) {
		security_tun_dev_free_security(*security);
		*security = nullptr;
	}
	return rc;
}

void security_ib_free_security(void *sec) { kfree(sec); }

int security_ib_alloc_security(void **sec)
{
	int rc = hvk_blob_alloc(sec, blob_sizes.lbs_ib, GFP_KERNEL);

	if (rc)
		return rc;
	rc = call_int_hook(ib_alloc_security, *sec);
	if (rc) {
		security_ib_free_security(*sec);
		*sec = nullptr;
	}
	return rc;
}

static void inode_free_by_rcu(struct rcu_head *head)
{
	call_void_hook(inode_free_security_rcu, head);
	kmem_cache_free(hvk_inode_cache, head);
}

void security_inode_free(struct inode *inode)
{
	call_void_hook(inode_free_security, inode);
	if (inode->i_security)
		call_rcu(static_cast<struct rcu_head *>(inode->i_security), inode_free_by_rcu);
}

int security_inode_alloc(struct inode *inode, gfp_t gfp)
{
	inode->i_security = hvk_inode_cache ? kmem_cache_zalloc(hvk_inode_cache, gfp) : nullptr;
	if (hvk_inode_cache && !inode->i_security)
		return -ENOMEM;
	int rc = call_int_hook(inode_alloc_security, inode);
	if (rc)
		security_inode_free(inode);
	return rc;
}

void security_sb_free(struct super_block *sb)
{
	call_void_hook(sb_free_security, sb);
	kfree(sb->s_security);
	sb->s_security = nullptr;
}

int security_sb_alloc(struct super_block *sb)
{
	int rc = hvk_blob_alloc(&sb->s_security, blob_sizes.lbs_superblock, GFP_KERNEL);

	if (rc)
		return rc;
	rc = call_int_hook(sb_alloc_security, sb);
	if (rc)
		security_sb_free(sb);
	return rc;
}

void security_sk_free(struct sock *sk)
{
	call_void_hook(sk_free_security, sk);
	kfree(sk->sk_security);
	sk->sk_security = nullptr;
}

int security_sk_alloc(struct sock *sk, int family, gfp_t priority)
{
	int rc = hvk_blob_alloc(&sk->sk_security, blob_sizes.lbs_sock, priority);

	if (rc)
		return rc;
	rc = call_int_hook(sk_alloc_security, sk, family, priority);
	if (rc)
		security_sk_free(sk);
	return rc;
}

void security_msg_msg_free(struct msg_msg *msg)
{
	call_void_hook(msg_msg_free_security, msg);
	kfree(msg->security);
	msg->security = nullptr;
}

int security_msg_msg_alloc(struct msg_msg *msg)
{
	int rc = hvk_blob_alloc(&msg->security, blob_sizes.lbs_msg_msg, GFP_KERNEL);

	if (rc)
		return rc;
	rc = call_int_hook(msg_msg_alloc_security, msg);
	if (rc)
		security_msg_msg_free(msg);
	return rc;
}

/* The three kinds of IPC object share the ipc blob. */
#define HVK_IPC_BLOB(KIND)                                                              \
	void security_##KIND##_free(struct kern_ipc_perm *perm)                         \
	{                                                                               \
		call_void_hook(KIND##_free_security, perm);                             \
		kfree(perm->security);                                                  \
		perm->security = nullptr;                                               \
	}                                                                               \
	int security_##KIND##_alloc(struct kern_ipc_perm *perm)                         \
	{                                                                               \
		int rc = hvk_blob_alloc(&perm->security, blob_sizes.lbs_ipc, GFP_KERNEL); \
		if (rc)                                                                 \
			return rc;                                                      \
		rc = call_int_hook(KIND##_alloc_security, perm);                        \
		if (rc)                                                                 \
			security_##KIND##_free(perm);                                   \
		return rc;                                                              \
	}
HVK_IPC_BLOB(msg_queue)
HVK_IPC_BLOB(shm)
HVK_IPC_BLOB(sem)
#undef HVK_IPC_BLOB

void security_bdev_free(struct block_device *bdev)
{
	call_void_hook(bdev_free_security, bdev);
	kfree(bdev->bd_security);
	bdev->bd_security = nullptr;
}

int security_bdev_alloc(struct block_device *bdev)
{
	int rc = hvk_blob_alloc(&bdev->bd_security, blob_sizes.lbs_bdev, GFP_KERNEL);

	if (rc)
		return rc;
	rc = call_int_hook(bdev_alloc_security, bdev);
	if (rc)
		security_bdev_free(bdev);
	return rc;
}

int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags)
{
	int rc = hvk_blob_alloc(&key->security, blob_sizes.lbs_key, GFP_KERNEL);

	if (rc)
		return rc;
	rc = call_int_hook(key_alloc, key, cred, flags);
	if (rc)
		security_key_free(key);
	return rc;
}

void security_key_free(struct key *key)
{
	call_void_hook(key_free, key);
	kfree(key->security);
	key->security = nullptr;
}

/* A new task starts with a zeroed blob of its own: the copy of the
 * parent's task record still points at the parent's. */
int security_task_alloc(struct task_struct *task, unsigned long clone_flags)
{
	int rc = hvk_blob_alloc(&task->security, blob_sizes.lbs_task, GFP_KERNEL);

	if (rc)
		return rc;
	rc = call_int_hook(task_alloc, task, clone_flags);
	if (rc)
		security_task_free(task);
	return rc;
}

void security_task_free(struct task_struct *task)
{
	call_void_hook(task_free, task);
	kfree(task->security);
	task->security = nullptr;
}

} // extern "C"

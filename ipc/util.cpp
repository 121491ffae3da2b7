// The common core of System V IPC: identifier sets, the get algorithm
// shared by semget, msgget and shmget, permission and owner tests, the
// user permission block, and the /proc/sysvipc files.
//
// Data model: each kind of each namespace has one struct ipc_ids: an IDR
// from index to object, a key table for non-private keys, the sequence
// number of the set and the counts. An identifier is
// (seq << ipc_mni_shift) + index; the sequence part makes an identifier
// of a removed object stale once its index is reused.
//
// Locking: the set's rwsem is taken for writing by create, remove,
// IPC_SET and teardown and for reading by the info commands and /proc;
// then an object's spin lock, always inside an RCU read section. Lookups
// by identifier need only RCU: the object memory stays until a grace
// period after its last reference, and a locker tests `deleted` again.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/ipc.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/nsproxy.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/rhashtable.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/user_namespace.h>

#include "ipc_init.h"
#include "util.h"

extern "C" {

int ipc_mni = IPCMNI;
int ipc_mni_shift = IPCMNI_SHIFT;
int ipc_min_cycle = 64;

} // extern "C"

static int ipc_mni_extend(char *str)
{
	ipc_mni = IPCMNI_EXTEND;
	ipc_mni_shift = IPCMNI_EXTEND_SHIFT;
	ipc_min_cycle = 4096;
	pr_info("IPCMNI extended to %d.\n", ipc_mni);
	return 0;
}
early_param("ipcmni_extend", ipc_mni_extend);

static const struct rhashtable_params ipc_kht_params = {
	.key_len = sizeof(key_t),
	.key_offset = offsetof(struct kern_ipc_perm, key),
	.head_offset = offsetof(struct kern_ipc_perm, khtnode),
	.automatic_shrinking = true,
};

extern "C" {

void ipc_init_ids(struct ipc_ids *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	init_rwsem(&ids->rwsem);
	rhashtable_init(&ids->key_ht, &ipc_kht_params);
	idr_init(&ids->ipcs_idr);
	ids->max_idx = -1;
	ids->last_idx = -1;
	ids->next_id = -1;
}

} // extern "C"

/* The object with key, locked, inside an RCU read section; or NULL.
 * Caller holds the set's rwsem. */
static struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, key_t key)
{
	struct kern_ipc_perm *ipcp;

	ipcp = (struct kern_ipc_perm *)rhashtable_lookup_fast(&ids->key_ht, &key, ipc_kht_params);
	if (!ipcp)
		return nullptr;
	rcu_read_lock();
	ipc_lock_object(ipcp);
	return ipcp;
}

/* An index for newp: the requested identifier if one was set, else the
 * next in the cyclic window, whose wrap starts a new sequence. */
static int ipc_idr_alloc(struct ipc_ids *ids, struct kern_ipc_perm *newp)
{
	int idx, next_id;

	next_id = ids->next_id;
	ids->next_id = -1;
	if (next_id < 0) {
		int max_idx = max(ids->in_use * 3 / 2, ipc_min_cycle);

		max_idx = min(max_idx, ipc_mni);
		/* Reserved empty first: lock-free readers must not see the
		 * object before its sequence is set. */
		idx = idr_alloc_cyclic(&ids->ipcs_idr, nullptr, 0, max_idx, GFP_NOWAIT);
		if (idx >= 0) {
			if (idx <= ids->last_idx) {
				ids->seq++;
				if (ids->seq >= ipcid_seq_max())
					ids->seq = 0;
			}
			ids->last_idx = idx;
			newp->seq = ids->seq;
			idr_replace(&ids->ipcs_idr, newp, (unsigned long)idx);
		}
	} else {
		newp->seq = (unsigned long)ipcid_to_seqx(next_id);
		idx = idr_alloc(&ids->ipcs_idr, newp, ipcid_to_idx(next_id), ipc_mni, GFP_NOWAIT);
	}
	if (idx >= 0)
		newp->id = ipc_buildid(idx, newp->seq);
	return idx;
}

extern "C" {

int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *newp, int limit)
{
	const struct cred *cred = current_cred();
	int idx, err;

	refcount_set(&newp->refcount, 1);
	if (limit > ipc_mni)
		limit = ipc_mni;
	if (ids->in_use >= limit)
		return -ENOSPC;

	idr_preload(GFP_KERNEL);

	spin_lock_init(&newp->lock);
	newp->deleted = false;
	rcu_read_lock();
	spin_lock(&newp->lock);

	newp->cuid = newp->uid = cred->euid;
	newp->gid = newp->cgid = cred->egid;

	idx = ipc_idr_alloc(ids, newp);
	idr_preload_end();

	if (idx >= 0 && newp->key != IPC_PRIVATE) {
		err = rhashtable_lookup_insert_fast(&ids->key_ht, &newp->khtnode, ipc_kht_params);
		if (err < 0) {
			idr_remove(&ids->ipcs_idr, (unsigned long)idx);
			idx = err;
		}
	}
	if (idx < 0) {
		newp->deleted = true;
		spin_unlock(&newp->lock);
		rcu_read_unlock();
		return idx;
	}

	ids->in_use++;
	if (idx > ids->max_idx)
		ids->max_idx = idx;
	return idx;
}

} // extern "C"

static int ipcget_new(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
		      struct ipc_params *params)
{
	int err;

	down_write(&ids->rwsem);
	err = ops->getnew(ns, params);
	up_write(&ids->rwsem);
	return err;
}

/* An existing object for a get: its identifier, or the refusal. */
static int ipc_check_perms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, const struct ipc_ops *ops,
			   struct ipc_params *params)
{
	int err;

	if (ipcperms(ns, ipcp, (short)params->flg))
		return -EACCES;
	err = ops->associate(ipcp, params->flg);
	return err ? err : ipcp->id;
}

static int ipcget_public(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
			 struct ipc_params *params)
{
	struct kern_ipc_perm *ipcp;
	int flg = params->flg;
	int err;

	down_write(&ids->rwsem);
	ipcp = ipc_findkey(ids, params->key);
	if (!ipcp) {
		err = (flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
	} else {
		if ((flg & IPC_CREAT) && (flg & IPC_EXCL)) {
			err = -EEXIST;
		} else {
			err = 0;
			if (ops->more_checks)
				err = ops->more_checks(ipcp, params);
			if (!err)
				err = ipc_check_perms(ns, ipcp, ops, params);
		}
		ipc_unlock(ipcp);
	}
	up_write(&ids->rwsem);
	return err;
}

extern "C" {

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params)
{
	/* A private key always makes a new object. */
	if (params->key == IPC_PRIVATE)
		return ipcget_new(ns, ids, ops, params);
	return ipcget_public(ns, ids, ops, params);
}

} // extern "C"

/* The highest index in use at or below limit, by bisection over the IDR:
 * one lookup per bit. */
static int ipc_search_maxidx(struct ipc_ids *ids, int limit)
{
	int i = (int)__ilog2_u64((u64)limit + 1), retval = 0;

	for (; i >= 0; i--) {
		/* Index 0 is a valid index: search from 2^i - 1. */
		int tmpidx = (retval | (1 << i)) - 1;

		if (idr_get_next(&ids->ipcs_idr, &tmpidx))
			retval |= 1 << i;
	}
	return retval - 1;
}

static void ipc_kht_remove(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
	if (ipcp->key != IPC_PRIVATE)
		WARN_ON_ONCE(rhashtable_remove_fast(&ids->key_ht, &ipcp->khtnode, ipc_kht_params));
}

extern "C" {

void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
	int idx = ipcid_to_idx(ipcp->id);

	WARN_ON_ONCE(idr_remove(&ids->ipcs_idr, (unsigned long)idx) != ipcp);
	ipc_kht_remove(ids, ipcp);
	ids->in_use--;
	ipcp->deleted = true;

	if (unlikely(idx == ids->max_idx)) {
		idx = ids->max_idx - 1;
		if (idx >= 0)
			idx = ipc_search_maxidx(ids, idx);
		ids->max_idx = idx;
	}
}

void ipc_set_key_private(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
	ipc_kht_remove(ids, ipcp);
	ipcp->key = IPC_PRIVATE;
}

bool ipc_rcu_getref(struct kern_ipc_perm *ptr) { return refcount_inc_not_zero(&ptr->refcount); }

void ipc_rcu_putref(struct kern_ipc_perm *ptr, void (*func)(struct rcu_head *head))
{
	if (!refcount_dec_and_test(&ptr->refcount))
		return;
	call_rcu(&ptr->rcu, func);
}

int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag)
{
	kuid_t euid = current_euid();
	int requested_mode, granted_mode;

	audit_ipc_obj(ipcp);
	requested_mode = (flag >> 6) | (flag >> 3) | flag;
	granted_mode = ipcp->mode;
	if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid))
		granted_mode >>= 6;
	else if (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid))
		granted_mode >>= 3;
	if ((requested_mode & ~granted_mode & 0007) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	return security_ipc_permission(ipcp, flag);
}

void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out)
{
	out->key = in->key;
	out->uid = from_kuid_munged(current_user_ns(), in->uid);
	out->gid = from_kgid_munged(current_user_ns(), in->gid);
	out->cuid = from_kuid_munged(current_user_ns(), in->cuid);
	out->cgid = from_kgid_munged(current_user_ns(), in->cgid);
	out->mode = in->mode;
	out->seq = (unsigned short)in->seq;
}

int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out)
{
	kuid_t uid = make_kuid(current_user_ns(), in->uid);
	kgid_t gid = make_kgid(current_user_ns(), in->gid);

	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	out->uid = uid;
	out->gid = gid;
	out->mode = (umode_t)((out->mode & ~S_IRWXUGO) | (in->mode & S_IRWXUGO));
	return 0;
}

struct kern_ipc_perm *ipcctl_obtain_check(struct ipc_namespace *ns, struct ipc_ids *ids, int id, int cmd,
					  struct ipc64_perm *perm, int extra_perm)
{
	struct kern_ipc_perm *ipcp;
	kuid_t euid;

	ipcp = ipc_obtain_object_check(ids, id);
	if (IS_ERR(ipcp))
		return ipcp;

	audit_ipc_obj(ipcp);
	if (cmd == IPC_SET)
		audit_ipc_set_perm((unsigned long)extra_perm, perm->uid, perm->gid, (umode_t)perm->mode);

	euid = current_euid();
	if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid) || ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN))
		return ipcp;
	return (struct kern_ipc_perm *)ERR_PTR(-EPERM);
}

struct kern_ipc_perm *ipc_obtain_object_idr(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, (unsigned long)ipcid_to_idx(id));

	return out ? out : (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
}

struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out = ipc_obtain_object_idr(ids, id);

	if (IS_ERR(out))
		return out;
	if (ipc_checkid(out, id))
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	return out;
}

int ipc_get_maxidx(struct ipc_ids *ids)
{
	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == ipc_mni)
		return ipc_mni - 1;
	return ids->max_idx;
}

void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *))
{
	struct kern_ipc_perm *perm;
	int next_id, total, in_use;

	down_write(&ids->rwsem);
	in_use = ids->in_use;
	for (total = 0, next_id = 0; total < in_use; next_id++) {
		perm = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, (unsigned long)next_id);
		if (!perm)
			continue;
		rcu_read_lock();
		ipc_lock_object(perm);
		/* The kind's destroy function removes and unlocks it. */
		free(ns, perm);
		total++;
	}
	up_write(&ids->rwsem);
}

} // extern "C"

/* --- /proc/sysvipc --- */

struct ipc_proc_iface {
	const char *path;
	const char *header;
	int ids;
	int (*show)(struct seq_file *, void *);
};

/* The opener's namespaces: the file shows them, whoever reads it. */
struct ipc_proc_iter {
	struct ipc_namespace *ns;
	struct pid_namespace *pid_ns;
	struct user_namespace *user_ns;
	struct ipc_proc_iface *iface;
};

extern "C" {

struct pid_namespace *ipc_seq_pid_ns(struct seq_file *s)
{
	return ((struct ipc_proc_iter *)s->private_)->pid_ns;
}

struct user_namespace *ipc_seq_user_ns(struct seq_file *s)
{
	return ((struct ipc_proc_iter *)s->private_)->user_ns;
}

} // extern "C"

/* The first object at index *pos - 1 or above, locked; *pos becomes its
 * index + 1. */
static struct kern_ipc_perm *sysvipc_find_ipc(struct ipc_ids *ids, loff_t *pos)
{
	int tmpidx = (int)(*pos - 1);
	struct kern_ipc_perm *ipc = (struct kern_ipc_perm *)idr_get_next(&ids->ipcs_idr, &tmpidx);

	if (ipc) {
		rcu_read_lock();
		ipc_lock_object(ipc);
		*pos = tmpidx + 1;
	}
	return ipc;
}

static void *sysvipc_proc_next(struct seq_file *s, void *it, loff_t *pos)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct kern_ipc_perm *ipc = (struct kern_ipc_perm *)it;

	if (ipc && ipc != SEQ_START_TOKEN)
		ipc_unlock(ipc);
	(*pos)++;
	return sysvipc_find_ipc(&iter->ns->ids[iter->iface->ids], pos);
}

static void *sysvipc_proc_start(struct seq_file *s, loff_t *pos)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];

	down_read(&ids->rwsem);
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sysvipc_find_ipc(ids, pos);
}

static void sysvipc_proc_stop(struct seq_file *s, void *it)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct kern_ipc_perm *ipc = (struct kern_ipc_perm *)it;

	if (ipc && ipc != SEQ_START_TOKEN)
		ipc_unlock(ipc);
	up_read(&iter->ns->ids[iter->iface->ids].rwsem);
}

static int sysvipc_proc_show(struct seq_file *s, void *it)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;

	if (it == SEQ_START_TOKEN) {
		seq_puts(s, iter->iface->header);
		return 0;
	}
	return iter->iface->show(s, it);
}

static const struct seq_operations sysvipc_proc_seqops = {
	.start = sysvipc_proc_start,
	.stop = sysvipc_proc_stop,
	.next = sysvipc_proc_next,
	.show = sysvipc_proc_show,
};

static int sysvipc_proc_open(struct inode *inode, struct file *file)
{
	struct ipc_proc_iter *iter;

	iter = (struct ipc_proc_iter *)__seq_open_private(file, &sysvipc_proc_seqops, sizeof(*iter));
	if (!iter)
		return -ENOMEM;
	iter->iface = (struct ipc_proc_iface *)pde_data(inode);
	iter->ns = get_ipc_ns(current->nsproxy->ipc_ns);
	iter->pid_ns = get_pid_ns(task_active_pid_ns(current));
	iter->user_ns = get_user_ns(file->f_cred->user_ns);
	return 0;
}

static int sysvipc_proc_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)seq->private_;

	put_ipc_ns(iter->ns);
	put_pid_ns(iter->pid_ns);
	put_user_ns(iter->user_ns);
	return seq_release_private(inode, file);
}

static const struct proc_ops sysvipc_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = sysvipc_proc_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = sysvipc_proc_release,
};

extern "C" {

void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *, void *))
{
	struct ipc_proc_iface *iface = (struct ipc_proc_iface *)kmalloc(sizeof(*iface), GFP_KERNEL);
	struct proc_dir_entry *pde;

	if (!iface)
		return;
	iface->path = path;
	iface->header = header;
	iface->ids = ids;
	iface->show = show;

	pde = proc_create_data(path, S_IRUGO, nullptr, &sysvipc_proc_ops, iface);
	if (!pde)
		kfree(iface);
}

} // extern "C"

/* The System V start-up: the /proc directory, then each kind's initial
 * namespace sets and /proc file. */
static int ipc_init(void)
{
	proc_mkdir("sysvipc", nullptr);
	sem_init();
	msg_init();
	shm_init();
	return 0;
}
device_initcall(ipc_init);

// The type-enforcement module's checks on the remaining object families:
// System V semaphores, message queues, messages and shared memory, keys,
// the BPF system call, the submission ring's polling thread and kernel
// modules. Each hook is one or a few cache checks from the current
// task's subjective SID unless it says otherwise; the records are
// written only at allocation and when a message is first sent, while the
// object is still private to its creator.
#include <korvu/bpf.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/hvk_audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/ipc.h>
#include <korvu/key.h>
#include <korvu/msg.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <uapi/korvu/bpf.h>
#include <uapi/korvu/ipc.h>
#include <uapi/korvu/sem.h>
#include <uapi/korvu/shm.h>

#include "include/avc.h"
#include "include/objsec.h"
#include "ss/services.h"

namespace {

/* Control commands of the IPC interface the checks tell apart. */
enum : int {
	SEK_IPC_INFO = 3,
	SEK_MSG_STAT = 11,
	SEK_MSG_INFO = 12,
	SEK_MSG_STAT_ANY = 13,
	SEK_SHM_LOCK = 11,
	SEK_SHM_UNLOCK = 12,
	SEK_SHM_STAT = 13,
	SEK_SHM_INFO = 14,
	SEK_SHM_STAT_ANY = 15,
	SEK_SEM_STAT = 18,
	SEK_SEM_INFO = 19,
	SEK_SEM_STAT_ANY = 20,
};

void ipc_audit(struct common_audit_data *ad, const struct kern_ipc_perm *ipc)
{
	ad->type = HVK_AUDIT_DATA_IPC;
	ad->u.ipc_id = ipc->key;
}

/* The permissions in the object's own class, audited by its key. */
int ipc_has_perm(const struct kern_ipc_perm *ipc, u32 perms)
{
	struct ipc_security_struct *isec = sekorvu_ipc(ipc);
	struct common_audit_data ad;
	ipc_audit(&ad, ipc);
	return avc_has_perm(current_sid(), isec->sid, isec->sclass, perms, &ad);
}

/* A new object takes its creator's SID, which must be allowed to create it. */
int ipc_init_security(struct kern_ipc_perm *ipc, u16 sclass)
{
	struct ipc_security_struct *isec = sekorvu_ipc(ipc);
	u32 sid = current_sid();
	isec->sclass = sclass;
	isec->sid = sid;
	struct common_audit_data ad;
	ipc_audit(&ad, ipc);
	return avc_has_perm(sid, sid, sclass, IPC__CREATE, &ad);
}

/* Statistics of every object of a kind belong to the kernel, not to one object. */
int ipc_info_perm(void)
{
	return avc_has_perm(current_sid(), SECINITSID_KERNEL, SECCLASS_SYSTEM, SYSTEM__IPC_INFO, nullptr);
}

int sekorvu_msg_queue_alloc_security(struct kern_ipc_perm *msq) { return ipc_init_security(msq, SECCLASS_MSGQ); }
int sekorvu_sem_alloc_security(struct kern_ipc_perm *sma) { return ipc_init_security(sma, SECCLASS_SEM); }
int sekorvu_shm_alloc_security(struct kern_ipc_perm *shp) { return ipc_init_security(shp, SECCLASS_SHM); }

int sekorvu_msg_queue_associate(struct kern_ipc_perm *msq, int msqflg)
{
	(void)msqflg;
	return ipc_has_perm(msq, IPC__ASSOCIATE);
}

int sekorvu_sem_associate(struct kern_ipc_perm *sma, int semflg)
{
	(void)semflg;
	return ipc_has_perm(sma, IPC__ASSOCIATE);
}

int sekorvu_shm_associate(struct kern_ipc_perm *shp, int shmflg)
{
	(void)shmflg;
	return ipc_has_perm(shp, IPC__ASSOCIATE);
}

/* The owner/group/other mode test of the object, in its own class. */
int sekorvu_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
	u32 av = 0;
	if (flag & 0444)
		av |= IPC__UNIX_READ;
	if (flag & 0222)
		av |= IPC__UNIX_WRITE;
	if (!av)
		return 0;
	return ipc_has_perm(ipcp, av);
}

int sekorvu_msg_queue_msgctl(struct kern_ipc_perm *msq, int cmd)
{
	switch (cmd) {
	case SEK_IPC_INFO:
	case SEK_MSG_INFO:
		return ipc_info_perm();
	case IPC_STAT:
	case SEK_MSG_STAT:
	case SEK_MSG_STAT_ANY:
		return ipc_has_perm(msq, IPC__GETATTR | IPC__ASSOCIATE);
	case IPC_SET:
		return ipc_has_perm(msq, IPC__SETATTR);
	case IPC_RMID:
		return ipc_has_perm(msq, IPC__DESTROY);
	default:
		return 0;
	}
}

int sekorvu_shm_shmctl(struct kern_ipc_perm *shp, int cmd)
{
	switch (cmd) {
	case SEK_IPC_INFO:
	case SEK_SHM_INFO:
		return ipc_info_perm();
	case IPC_STAT:
	case SEK_SHM_STAT:
	case SEK_SHM_STAT_ANY:
		return ipc_has_perm(shp, IPC__GETATTR | IPC__ASSOCIATE);
	case IPC_SET:
		return ipc_has_perm(shp, IPC__SETATTR);
	case SEK_SHM_LOCK:
	case SEK_SHM_UNLOCK:
		return ipc_has_perm(shp, SHM__LOCK);
	case IPC_RMID:
		return ipc_has_perm(shp, IPC__DESTROY);
	default:
		return 0;
	}
}

int sekorvu_sem_semctl(struct kern_ipc_perm *sma, int cmd)
{
	switch (cmd) {
	case SEK_IPC_INFO:
	case SEK_SEM_INFO:
		return ipc_info_perm();
	case GETPID:
	case GETNCNT:
	case GETZCNT:
		return ipc_has_perm(sma, IPC__GETATTR);
	case GETVAL:
	case GETALL:
		return ipc_has_perm(sma, IPC__READ);
	case SETVAL:
	case SETALL:
		return ipc_has_perm(sma, IPC__WRITE);
	case IPC_RMID:
		return ipc_has_perm(sma, IPC__DESTROY);
	case IPC_SET:
		return ipc_has_perm(sma, IPC__SETATTR);
	case IPC_STAT:
	case SEK_SEM_STAT:
	case SEK_SEM_STAT_ANY:
		return ipc_has_perm(sma, IPC__GETATTR | IPC__ASSOCIATE);
	default:
		return 0;
	}
}

int sekorvu_shm_shmat(struct kern_ipc_perm *shp, char __user *shmaddr, int shmflg)
{
	(void)shmaddr;
	u32 perms = (shmflg & SHM_RDONLY) ? IPC__READ : IPC__READ | IPC__WRITE;
	return ipc_has_perm(shp, perms);
}

int sekorvu_sem_semop(struct kern_ipc_perm *sma, struct sembuf *sops, unsigned nsops, int alter)
{
	(void)sops;
	(void)nsops;
	return ipc_has_perm(sma, alter ? IPC__READ | IPC__WRITE : IPC__READ);
}

/* A message is labelled when first sent, by transition from the sender
 * to the queue; a second send keeps that label. */
int sekorvu_msg_queue_msgsnd(struct kern_ipc_perm *msq, struct msg_msg *msg, int msqflg)
{
	(void)msqflg;
	struct ipc_security_struct *isec = sekorvu_ipc(msq);
	struct msg_security_struct *msec = sekorvu_msg_msg(msg);
	u32 sid = current_sid();
	int rc;

	if (msec->sid == SECINITSID_UNLABELED) {
		rc = security_transition_sid(sid, isec->sid, SECCLASS_MSG, nullptr, &msec->sid);
		if (rc)
			return rc;
	}
	struct common_audit_data ad;
	ipc_audit(&ad, msq);
	rc = avc_has_perm(sid, isec->sid, SECCLASS_MSGQ, IPC__WRITE, &ad);
	if (!rc)
		rc = avc_has_perm(sid, msec->sid, SECCLASS_MSG, MSG__SEND, &ad);
	if (!rc)
		rc = avc_has_perm(msec->sid, isec->sid, SECCLASS_MSGQ, MSGQ__ENQUEUE, &ad);
	return rc;
}

/* The receiver may be another task than the caller: its domain decides. */
int sekorvu_msg_queue_msgrcv(struct kern_ipc_perm *msq, struct msg_msg *msg, struct task_struct *target, long type,
			     int mode)
{
	(void)type;
	(void)mode;
	struct ipc_security_struct *isec = sekorvu_ipc(msq);
	struct msg_security_struct *msec = sekorvu_msg_msg(msg);
	u32 sid = task_sid_obj(target);
	struct common_audit_data ad;
	ipc_audit(&ad, msq);
	int rc = avc_has_perm(sid, isec->sid, SECCLASS_MSGQ, IPC__READ, &ad);
	if (!rc)
		rc = avc_has_perm(sid, msec->sid, SECCLASS_MSG, MSG__RECEIVE, &ad);
	return rc;
}

/* Keys. */

int sekorvu_key_permission(key_ref_t key_ref, const struct cred *cred, enum key_need_perm need_perm)
{
	u32 perm;

	switch (need_perm) {
	case KEY_NEED_VIEW:
		perm = KEY__VIEW;
		break;
	case KEY_NEED_READ:
		perm = KEY__READ;
		break;
	case KEY_NEED_WRITE:
		perm = KEY__WRITE;
		break;
	case KEY_NEED_SEARCH:
		perm = KEY__SEARCH;
		break;
	case KEY_NEED_LINK:
		perm = KEY__LINK;
		break;
	case KEY_NEED_SETATTR:
		perm = KEY__SETATTR;
		break;
	/* Unlinking is the keyring's business; the overrides and the
	 * deferred checks are decided elsewhere. */
	case KEY_NEED_UNLINK:
	case KEY_SYSADMIN_OVERRIDE:
	case KEY_AUTHTOKEN_OVERRIDE:
	case KEY_DEFER_PERM_CHECK:
		return 0;
	default:
		WARN_ON(1);
		return -EPERM;
	}
	struct key *key = key_ref_to_ptr(key_ref);
	return avc_has_perm(cred_sid(cred), sekorvu_key(key)->sid, SECCLASS_KEY, perm, nullptr);
}

/* The out string is set even when the conversion fails. */
int sekorvu_key_getsecurity(struct key *key, char **buffer)
{
	char *context = nullptr;
	u32 len = 0;
	int rc = security_sid_to_context(sekorvu_key(key)->sid, &context, &len);
	*buffer = context;
	return rc ? rc : (int)len;
}

/* BPF and the submission ring. */

int sekorvu_bpf(int cmd, union bpf_attr *attr, unsigned int size)
{
	(void)attr;
	(void)size;
	u32 sid = current_sid();
	switch (cmd) {
	case BPF_MAP_CREATE:
		return avc_has_perm(sid, sid, SECCLASS_BPF, BPF__MAP_CREATE, nullptr);
	case BPF_PROG_LOAD:
		return avc_has_perm(sid, sid, SECCLASS_BPF, BPF__PROG_LOAD, nullptr);
	default:
		return 0;
	}
}

/* An object made before its hooks ran carries no label: it is the
 * kernel's. */
u32 bpf_object_sid(const void *security)
{
	const struct bpf_security_struct *bpfsec = static_cast<const struct bpf_security_struct *>(security);
	return bpfsec ? bpfsec->sid : SECINITSID_KERNEL;
}

u32 bpf_map_fmode_to_av(unsigned int fmode)
{
	u32 av = 0;
	if (fmode & FM_READ)
		av |= BPF__MAP_READ;
	if (fmode & FM_WRITE)
		av |= BPF__MAP_WRITE;
	return av;
}

int sekorvu_bpf_map(struct bpf_map *map, unsigned int fmode)
{
	return avc_has_perm(current_sid(), bpf_object_sid(map->security), SECCLASS_BPF, bpf_map_fmode_to_av(fmode),
			    nullptr);
}

int sekorvu_bpf_prog(struct bpf_prog *prog)
{
	return avc_has_perm(current_sid(), bpf_object_sid(prog->aux->security), SECCLASS_BPF, BPF__PROG_RUN, nullptr);
}

/* A new map or program is labelled with its maker's SID. */
int bpf_label_new(void **security)
{
	struct bpf_security_struct *bpfsec =
		static_cast<struct bpf_security_struct *>(kzalloc(sizeof(*bpfsec), GFP_KERNEL));
	if (!bpfsec)
		return -ENOMEM;
	bpfsec->sid = current_sid();
	*security = bpfsec;
	return 0;
}

void bpf_label_free(void **security)
{
	void *bpfsec = *security;
	*security = nullptr;
	kfree(bpfsec);
}

int sekorvu_bpf_map_create(struct bpf_map *map, union bpf_attr *attr, struct bpf_token *token)
{
	(void)attr;
	(void)token;
	return bpf_label_new(&map->security);
}

void sekorvu_bpf_map_free(struct bpf_map *map) { bpf_label_free(&map->security); }

int sekorvu_bpf_prog_load(struct bpf_prog *prog, union bpf_attr *attr, struct bpf_token *token)
{
	(void)attr;
	(void)token;
	return bpf_label_new(&prog->aux->security);
}

void sekorvu_bpf_prog_free(struct bpf_prog *prog) { bpf_label_free(&prog->aux->security); }

/* A request that runs with credentials the ring registered: the
 * submitter must be allowed to act as them. */
int sekorvu_uring_override_creds(const struct cred *new_cred)
{
	return avc_has_perm(current_sid(), cred_sid(new_cred), SECCLASS_IO_URING, IO_URING__OVERRIDE_CREDS, nullptr);
}

int sekorvu_uring_sqpoll(void)
{
	u32 sid = current_sid();
	return avc_has_perm(sid, sid, SECCLASS_IO_URING, IO_URING__SQPOLL, nullptr);
}

/* A command a ring passes to a file's own handler: checked against the
 * label the file's inode holds. */
int sekorvu_uring_cmd(struct io_uring_cmd *ioucmd)
{
	struct file *file = ioucmd->file;
	const struct inode_security_struct *isec = sekorvu_inode(file_inode(file));
	struct common_audit_data ad;

	ad.type = HVK_AUDIT_DATA_FILE;
	ad.u.file = file;
	return avc_has_perm(current_sid(), isec->sid, SECCLASS_IO_URING, IO_URING__CMD, &ad);
}

/* Perf events. */

int sekorvu_perf_event_open(struct perf_event_attr *attr, int type)
{
	static const u32 requested[] = {
		[PERF_SECURITY_OPEN] = PERF_EVENT__OPEN,
		[PERF_SECURITY_CPU] = PERF_EVENT__CPU,
		[PERF_SECURITY_KERNEL] = PERF_EVENT__KERNEL,
		[PERF_SECURITY_TRACEPOINT] = PERF_EVENT__TRACEPOINT,
	};
	(void)attr;
	if (type < 0 || type >= (int)ARRAY_SIZE(requested))
		return -EINVAL;
	const u32 sid = current_sid();
	return avc_has_perm(sid, sid, SECCLASS_PERF_EVENT, requested[type], nullptr);
}

/* An event carries the label of the task that made it. */
int sekorvu_perf_event_alloc(struct perf_event *event)
{
	sekorvu_perf_event(event)->sid = current_sid();
	return 0;
}

int sekorvu_perf_event_read(struct perf_event *event)
{
	return avc_has_perm(current_sid(), sekorvu_perf_event(event)->sid, SECCLASS_PERF_EVENT, PERF_EVENT__READ,
			    nullptr);
}

int sekorvu_perf_event_write(struct perf_event *event)
{
	return avc_has_perm(current_sid(), sekorvu_perf_event(event)->sid, SECCLASS_PERF_EVENT, PERF_EVENT__WRITE,
			    nullptr);
}

/* Binder. */

int sekorvu_binder_set_context_mgr(const struct cred *mgr)
{
	return avc_has_perm(current_sid(), cred_sid(mgr), SECCLASS_BINDER, BINDER__SET_CONTEXT_MGR, nullptr);
}

/* A transaction sent on another's behalf needs leave to act as it. */
int sekorvu_binder_transaction(const struct cred *from, const struct cred *to)
{
	const u32 mysid = current_sid();
	const u32 fromsid = cred_sid(from);

	if (mysid != fromsid) {
		const int rc = avc_has_perm(mysid, fromsid, SECCLASS_BINDER, BINDER__IMPERSONATE, nullptr);
		if (rc)
			return rc;
	}
	return avc_has_perm(fromsid, cred_sid(to), SECCLASS_BINDER, BINDER__CALL, nullptr);
}

int sekorvu_binder_transfer_binder(const struct cred *from, const struct cred *to)
{
	return avc_has_perm(cred_sid(from), cred_sid(to), SECCLASS_BINDER, BINDER__TRANSFER, nullptr);
}

/* Kernel modules. */

int sekorvu_kernel_module_request(char *kmod_name)
{
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_KMOD;
	ad.u.kmod_name = kmod_name;
	return avc_has_perm(current_sid(), SECINITSID_KERNEL, SECCLASS_SYSTEM, SYSTEM__MODULE_REQUEST, &ad);
}

/* Module code from a file is checked against the file's label, after the
 * descriptor's own; code that arrives apart from any file, against the
 * loading task itself. */
int sekorvu_kernel_module_from_file(struct file *file)
{
	u32 sid = current_sid();

	if (!file)
		return avc_has_perm(sid, sid, SECCLASS_SYSTEM, SYSTEM__MODULE_LOAD, nullptr);

	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_FILE;
	ad.u.file = file;
	struct file_security_struct *fsec = sekorvu_file(file);
	if (sid != fsec->sid) {
		int rc = avc_has_perm(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	struct inode_security_struct *isec = inode_security(file_inode(file));
	return avc_has_perm(sid, isec->sid, SECCLASS_SYSTEM, SYSTEM__MODULE_LOAD, &ad);
}

int sekorvu_kernel_load_data(enum kernel_load_data_id id, bool contents)
{
	(void)contents;
	if (id != LOADING_MODULE)
		return 0;
	return sekorvu_kernel_module_from_file(nullptr);
}

void sekorvu_ipc_getsecid(struct kern_ipc_perm *ipc, u32 *secid) { *secid = sekorvu_ipc(ipc)->sid; }

int sekorvu_kernel_read_file(struct file *file, enum kernel_read_file_id id, bool contents)
{
	if (id != READING_MODULE)
		return 0;
	return sekorvu_kernel_module_from_file(contents ? file : nullptr);
}

} // namespace

/* A BPF map or program descriptor is checked as the object it holds:
 * maps by the file's open mode, programs for running. */
int bpf_fd_pass(const struct file *file, u32 sid)
{
	if (file->f_op == &bpf_map_fops) {
		const struct bpf_map *map = static_cast<const struct bpf_map *>(file->private_data);
		return avc_has_perm(sid, bpf_object_sid(map->security), SECCLASS_BPF,
				    bpf_map_fmode_to_av(file->f_mode), nullptr);
	}
	if (file->f_op == &bpf_prog_fops) {
		const struct bpf_prog *prog = static_cast<const struct bpf_prog *>(file->private_data);
		return avc_has_perm(sid, bpf_object_sid(prog->aux->security), SECCLASS_BPF, BPF__PROG_RUN, nullptr);
	}
	return 0;
}

extern "C" {

struct security_hook_list sekorvu_object_hooks[] = {
	HVK_HOOK_INIT(ipc_getsecid, sekorvu_ipc_getsecid),
	HVK_HOOK_INIT(msg_queue_alloc_security, sekorvu_msg_queue_alloc_security),
	HVK_HOOK_INIT(sem_alloc_security, sekorvu_sem_alloc_security),
	HVK_HOOK_INIT(shm_alloc_security, sekorvu_shm_alloc_security),
	HVK_HOOK_INIT(msg_queue_associate, sekorvu_msg_queue_associate),
	HVK_HOOK_INIT(sem_associate, sekorvu_sem_associate),
	HVK_HOOK_INIT(shm_associate, sekorvu_shm_associate),
	HVK_HOOK_INIT(ipc_permission, sekorvu_ipc_permission),
	HVK_HOOK_INIT(msg_queue_msgctl, sekorvu_msg_queue_msgctl),
	HVK_HOOK_INIT(shm_shmctl, sekorvu_shm_shmctl),
	HVK_HOOK_INIT(sem_semctl, sekorvu_sem_semctl),
	HVK_HOOK_INIT(shm_shmat, sekorvu_shm_shmat),
	HVK_HOOK_INIT(sem_semop, sekorvu_sem_semop),
	HVK_HOOK_INIT(msg_queue_msgsnd, sekorvu_msg_queue_msgsnd),
	HVK_HOOK_INIT(msg_queue_msgrcv, sekorvu_msg_queue_msgrcv),
	HVK_HOOK_INIT(key_permission, sekorvu_key_permission),
	HVK_HOOK_INIT(key_getsecurity, sekorvu_key_getsecurity),
	HVK_HOOK_INIT(bpf, sekorvu_bpf),
	HVK_HOOK_INIT(bpf_map, sekorvu_bpf_map),
	HVK_HOOK_INIT(bpf_prog, sekorvu_bpf_prog),
	HVK_HOOK_INIT(bpf_map_create, sekorvu_bpf_map_create),
	HVK_HOOK_INIT(bpf_map_free, sekorvu_bpf_map_free),
	HVK_HOOK_INIT(bpf_prog_load, sekorvu_bpf_prog_load),
	HVK_HOOK_INIT(bpf_prog_free, sekorvu_bpf_prog_free),
	HVK_HOOK_INIT(uring_sqpoll, sekorvu_uring_sqpoll),
	HVK_HOOK_INIT(uring_override_creds, sekorvu_uring_override_creds),
	HVK_HOOK_INIT(uring_cmd, sekorvu_uring_cmd),
	HVK_HOOK_INIT(perf_event_open, sekorvu_perf_event_open),
	HVK_HOOK_INIT(perf_event_alloc, sekorvu_perf_event_alloc),
	HVK_HOOK_INIT(perf_event_read, sekorvu_perf_event_read),
	HVK_HOOK_INIT(perf_event_write, sekorvu_perf_event_write),
	HVK_HOOK_INIT(binder_set_context_mgr, sekorvu_binder_set_context_mgr),
	HVK_HOOK_INIT(binder_transaction, sekorvu_binder_transaction),
	HVK_HOOK_INIT(binder_transfer_binder, sekorvu_binder_transfer_binder),
	HVK_HOOK_INIT(kernel_module_request, sekorvu_kernel_module_request),
	HVK_HOOK_INIT(kernel_load_data, sekorvu_kernel_load_data),
	HVK_HOOK_INIT(kernel_read_file, sekorvu_kernel_read_file),
};
const int sekorvu_object_hooks_count = ARRAY_SIZE(sekorvu_object_hooks);

} // extern "C"

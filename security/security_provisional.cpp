/* Until the security module framework: the System V IPC and message
 * hooks. The capability module is the only module and has no IPC rules of
 * its own (the permission bits and capabilities are tested by the IPC
 * code), and no module keeps security blobs on IPC objects or messages,
 * so every hook allows and every blob is NULL. The file-mapping hook
 * that shmat asks allows likewise. */
#include <korvu/ipc.h>
#include <korvu/security.h>

extern "C" {

int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag) { return 0; }

int security_sem_alloc(struct kern_ipc_perm *sma)
{
	sma->security = nullptr;
	return 0;
}
void security_sem_free(struct kern_ipc_perm *sma) { sma->security = nullptr; }
int security_sem_associate(struct kern_ipc_perm *sma, int semflg) { return 0; }
int security_sem_semctl(struct kern_ipc_perm *sma, int cmd) { return 0; }
int security_sem_semop(struct kern_ipc_perm *sma, struct sembuf *sops, unsigned nsops, int alter) { return 0; }

int security_msg_queue_alloc(struct kern_ipc_perm *msq)
{
	msq->security = nullptr;
	return 0;
}
void security_msg_queue_free(struct kern_ipc_perm *msq) { msq->security = nullptr; }
int security_msg_queue_associate(struct kern_ipc_perm *msq, int msqflg) { return 0; }
int security_msg_queue_msgctl(struct kern_ipc_perm *msq, int cmd) { return 0; }
int security_msg_queue_msgsnd(struct kern_ipc_perm *msq, struct msg_msg *msg, int msqflg) { return 0; }
int security_msg_queue_msgrcv(struct kern_ipc_perm *msq, struct msg_msg *msg, struct task_struct *target,
			      long type, int mode)
{
	return 0;
}
int security_msg_msg_alloc(struct msg_msg *msg) { return 0; }
void security_msg_msg_free(struct msg_msg *msg) {}

int security_shm_alloc(struct kern_ipc_perm *shp)
{
	shp->security = nullptr;
	return 0;
}
void security_shm_free(struct kern_ipc_perm *shp) { shp->security = nullptr; }
int security_shm_associate(struct kern_ipc_perm *shp, int shmflg) { return 0; }
int security_shm_shmctl(struct kern_ipc_perm *shp, int cmd) { return 0; }
int security_shm_shmat(struct kern_ipc_perm *shp, char __user *shmaddr, int shmflg) { return 0; }

/* The capability module's mmap rule (the lowest mapping address) is the
 * mapping code's own test. */
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags) { return 0; }

} // extern "C"

/* Until the security module framework: the capability module is the only
 * module. It has no System V IPC, message or socket rules of its own (the
 * permission bits and capabilities are tested by the IPC and socket code),
 * and no module keeps security blobs on IPC objects, messages or sockets,
 * so every hook allows, every blob is NULL, no socket has a peer context
 * and the security attributes of socket inodes are empty. The file-mapping
 * hook that shmat asks allows likewise. */
#include <korvu/errno.h>
#include <korvu/ipc.h>
#include <korvu/security.h>
#include <korvu/sockptr.h>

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


int security_socket_create(int family, int type, int protocol, int kern) { return 0; }
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern) { return 0; }
int security_socket_socketpair(struct socket *socka, struct socket *sockb) { return 0; }
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen) { return 0; }
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen) { return 0; }
int security_socket_listen(struct socket *sock, int backlog) { return 0; }
int security_socket_accept(struct socket *sock, struct socket *newsock) { return 0; }
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size) { return 0; }
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags) { return 0; }
int security_socket_getsockname(struct socket *sock) { return 0; }
int security_socket_getpeername(struct socket *sock) { return 0; }
int security_socket_getsockopt(struct socket *sock, int level, int optname) { return 0; }
int security_socket_setsockopt(struct socket *sock, int level, int optname) { return 0; }
int security_socket_shutdown(struct socket *sock, int how) { return 0; }
int security_socket_getpeersec_stream(struct socket *sock, sockptr_t optval, sockptr_t optlen, unsigned int len)
{
	return -ENOPROTOOPT;
}
int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid) { return -ENOPROTOOPT; }
int security_sk_alloc(struct sock *sk, int family, gfp_t priority) { return 0; }
void security_sk_free(struct sock *sk) {}
void security_sk_clone(const struct sock *sk, struct sock *newsk) {}
void security_sock_graft(struct sock *sk, struct socket *parent) {}
int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk) { return 0; }
int security_unix_may_send(struct socket *sock, struct socket *other) { return 0; }
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size) { return 0; }
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen) { return -EOPNOTSUPP; }
void security_release_secctx(char *secdata, u32 seclen) {}

} // extern "C"

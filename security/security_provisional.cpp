/* Until the security-module framework: no module hooks sockets, so every
 * socket hook allows, no socket carries a security blob or a peer
 * context, and the security attributes of socket inodes are empty. */
#include <korvu/errno.h>
#include <korvu/security.h>
#include <korvu/sockptr.h>

extern "C" {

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

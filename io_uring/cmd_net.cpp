// The socket layer's pass-through commands: the queued byte counts of
// the protocol's ioctl, and socket-level options read or set from the
// SQE's arguments.
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/net.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>

namespace {

/* Socket ioctl requests: bytes queued for reading, bytes not yet sent. */
constexpr int URING_SIOCINQ = 0x541B;
constexpr int URING_SIOCOUTQ = 0x5411;
constexpr int URING_SOL_SOCKET = 1;

} // namespace

extern "C" {

int io_uring_cmd_sock(struct io_uring_cmd *cmd, unsigned int issue_flags)
{
	struct socket *sock = sock_from_file(cmd->file);
	const struct io_uring_sqe *sqe = cmd->sqe;
	const bool compat = issue_flags & IO_URING_F_COMPAT;

	if (!sock || !sock->sk)
		return -EOPNOTSUPP;
	struct sock *sk = sock->sk;
	switch (cmd->cmd_op) {
	case SOCKET_URING_OP_SIOCINQ:
	case SOCKET_URING_OP_SIOCOUTQ: {
		const struct proto *prot = READ_ONCE(sk->sk_prot);
		int arg = 0;

		if (!prot || !prot->ioctl)
			return -EOPNOTSUPP;
		int ret = prot->ioctl(sk, cmd->cmd_op == SOCKET_URING_OP_SIOCINQ ? URING_SIOCINQ : URING_SIOCOUTQ, &arg);
		return ret ? ret : arg;
	}
	case SOCKET_URING_OP_GETSOCKOPT: {
		const int level = (int)READ_ONCE(sqe->level);
		const int optname = (int)READ_ONCE(sqe->optname);
		void __user *optval = (void __user *)(uintptr_t)READ_ONCE(sqe->optval);
		int optlen = (int)READ_ONCE(sqe->optlen);

		if (level != URING_SOL_SOCKET)
			return -EOPNOTSUPP;
		int err = do_sock_getsockopt(sock, compat, level, optname, USER_SOCKPTR(optval), KERNEL_SOCKPTR(&optlen));
		return err ? err : optlen;
	}
	case SOCKET_URING_OP_SETSOCKOPT: {
		const int level = (int)READ_ONCE(sqe->level);
		const int optname = (int)READ_ONCE(sqe->optname);
		void __user *optval = (void __user *)(uintptr_t)READ_ONCE(sqe->optval);
		const int optlen = (int)READ_ONCE(sqe->optlen);

		return do_sock_setsockopt(sock, compat, level, optname, USER_SOCKPTR(optval), optlen);
	}
	}
	return -EOPNOTSUPP;
}

} // extern "C"

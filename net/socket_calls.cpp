// The socket system calls other than the message calls: socket,
// socketpair, bind, listen, accept, connect, the name queries, the option
// calls, shutdown and the socketcall multiplexer; the copying of socket
// addresses across the user boundary (never more than 128 bytes); and the
// kernel-internal twins that take a socket instead of a descriptor.
//
// Every failure path releases exactly what it made: a reserved descriptor
// is freed, and once a file exists the file is put rather than the socket
// released.
#include <korvu/audit.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/bug.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/inet_sock.h>
#include <korvu/ipv6.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/nospec.h>
#include <korvu/security.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

extern "C" {

/* ---- address moves ---- */

int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr)
{
	// The accepted range is 0 to 128. A length of 0 succeeds without touching kaddr, so callers
	// pass zeroed storage and the protocol then sees family 0 rather than stack contents.
	if (ulen < 0 || ulen > (int)sizeof(struct sockaddr_storage))
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, ulen))
		return -EFAULT;
	if (audit_context_active())
		return __audit_sockaddr(ulen, kaddr);
	return 0;
}

// ulen is read as the size of the caller's buffer and written back as the address's real size.
// With klen 16 and a buffer of 8, 8 bytes are copied and 16 is stored. The address goes out before
// the length, so a fault in the copy leaves ulen unchanged.
int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen)
{
	int err;
	int len;

	BUG_ON(klen > (int)sizeof(struct sockaddr_storage));
	err = get_user(len, ulen);
	if (err)
		return err;
	if (len > klen)
		len = klen;
	// Tested after the clamp, which compares as signed and so lets a negative length through to
	// here. A length of 0 is valid: nothing is copied and the real size is still returned.
	if (len < 0)
		return -EINVAL;
	if (len) {
		if (audit_context_active() && __audit_sockaddr(klen, kaddr))
			return -ENOMEM;
		if (copy_to_user(uaddr, kaddr, len))
			return -EFAULT;
	}
	/* The full length goes back: a caller learns its buffer was short. */
	return put_user(klen, ulen);
}

} // extern "C"

/* The flag bits of a type argument. */
static int sock_type_flags_check(int type, int *flags)
{
	*flags = type & ~SOCK_TYPE_MASK;
	// Bits above the type mask other than these two are refused, so an unknown flag gives an error
	// instead of being silently dropped.
	if (*flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	return 0;
}

extern "C" {

/* ---- socket and socketpair ---- */

struct file *__sys_socket_file(int family, int type, int protocol)
{
	// Like __sys_socket but stops at the file: no descriptor is reserved, and the caller owns the
	// returned file. Errors come back encoded in the pointer.
	struct socket *sock;
	int flags;
	int err;

	err = sock_type_flags_check(type, &flags);
	if (err)
		return (struct file *)ERR_PTR(err);
	// The flags are stripped because __sock_create refuses a type of SOCK_MAX or more.
	type &= SOCK_TYPE_MASK;

	err = sock_create(family, type, protocol, &sock);
	if (err < 0)
		return (struct file *)ERR_PTR(err);
	return sock_alloc_file(sock, flags, nullptr);
}

int __sys_socket(int family, int type, int protocol)
{
	struct socket *sock;
	struct file *file;
	int flags, fd, err;

	// A hook point that may replace the protocol before anything is created; the definition in
	// net/socket.cpp returns it unchanged.
	protocol = update_socket_protocol(family, type, protocol);
	err = sock_type_flags_check(type, &flags);
	if (err)
		return err;
	type &= SOCK_TYPE_MASK;

	err = sock_create(family, type, protocol, &sock);
	if (err < 0)
		return err;

	// The SOCK_ flag bits are used directly as O_ bits here, which requires both sets to have the
	// same values.
	fd = get_unused_fd_flags(flags & (O_CLOEXEC | O_NONBLOCK));
	if (unlikely(fd < 0)) {
		sock_release(sock);
		return fd;
	}
	file = sock_alloc_file(sock, flags, nullptr);
	if (IS_ERR(file)) {
		// Only the number is given back: sock_alloc_file has already released the socket.
		put_unused_fd(fd);
		return PTR_ERR(file);
	}
	// The last step, because another thread can use or close the descriptor as soon as it is
	// installed, and it can no longer be withdrawn.
	fd_install(fd, file);
	return fd;
}

// Makes two connected sockets. The stages are descriptors, user write, sockets, connection, files
// and installation, and each failure undoes the stages before it. The numbers may already be in
// usockvec when a later stage fails, so the caller must go by the return value.
int __sys_socketpair(int family, int type, int protocol, int __user *usockvec)
{
	struct socket *sock1, *sock2;
	int fd1, fd2, err;
	struct file *newfile1, *newfile2;
	int flags;

	err = sock_type_flags_check(type, &flags);
	if (err)
		return err;
	type &= SOCK_TYPE_MASK;

	/* Descriptors first, and written to the user before any socket
	 * exists: nothing to undo but the numbers when the write faults. */
	fd1 = get_unused_fd_flags(flags & (O_CLOEXEC | O_NONBLOCK));
	if (unlikely(fd1 < 0))
		return fd1;

	fd2 = get_unused_fd_flags(flags & (O_CLOEXEC | O_NONBLOCK));
	if (unlikely(fd2 < 0)) {
		put_unused_fd(fd1);
		return fd2;
	}

	err = put_user(fd1, &usockvec[0]);
	if (err)
		goto out;
	err = put_user(fd2, &usockvec[1]);
	if (err)
		goto out;

	err = sock_create(family, type, protocol, &sock1);
	if (unlikely(err < 0))
		goto out;

	err = sock_create(family, type, protocol, &sock2);
	if (unlikely(err < 0)) {
		sock_release(sock1);
		goto out;
	}

	err = security_socket_socketpair(sock1, sock2);
	if (unlikely(err)) {
		sock_release(sock2);
		sock_release(sock1);
		goto out;
	}

	// The protocol joins the two while neither has a file, so no other task can reach a
	// half-connected pair through a descriptor.
	err = READ_ONCE(sock1->ops)->socketpair(sock1, sock2);
	if (unlikely(err < 0)) {
		sock_release(sock2);
		sock_release(sock1);
		goto out;
	}

	newfile1 = sock_alloc_file(sock1, flags, nullptr);
	if (IS_ERR(newfile1)) {
		err = PTR_ERR(newfile1);
		// sock1 was released by the failed sock_alloc_file; sock2 has no file yet and is released
		// directly.
		sock_release(sock2);
		goto out;
	}

	newfile2 = sock_alloc_file(sock2, flags, nullptr);
	if (IS_ERR(newfile2)) {
		err = PTR_ERR(newfile2);
		// sock1 now belongs to newfile1, so putting the file releases it. sock2 was released by
		// the failed call, which leaves just the descriptors.
		fput(newfile1);
		goto out;
	}

	if (audit_context_active())
		__audit_fd_pair(fd1, fd2);

	// Nothing can fail from here on. Both files exist before the first is installed, so user space
	// does not see one end without the other being ready.
	fd_install(fd1, newfile1);
	fd_install(fd2, newfile2);
	return 0;

out:
	put_unused_fd(fd2);
	put_unused_fd(fd1);
	return err;
}

/* ---- bind, listen ---- */

int __sys_bind_socket(struct socket *sock, struct sockaddr_storage *address, int addrlen)
{
	int err;

	// The security hook goes first, so a refused address does not reach the protocol. The listen,
	// connect and shutdown helpers keep the same order.
	err = security_socket_bind(sock, (struct sockaddr *)address, addrlen);
	if (!err)
		err = READ_ONCE(sock->ops)->bind(sock, (struct sockaddr *)address, addrlen);
	return err;
}

int __sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen)
{
	struct sockaddr_storage address = {};
	struct fd f = fdget(fd);
	struct socket *sock;
	int err;

	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		err = -ENOTSOCK;
		goto out;
	}
	// Here the socket test comes first, so a descriptor that is not a socket gives -ENOTSOCK even
	// with a bad address, the reverse of __sys_connect.
	err = move_addr_to_kernel(umyaddr, addrlen, &address);
	if (unlikely(err))
		goto out;
	err = __sys_bind_socket(sock, &address, addrlen);
out:
	fdput(f);
	return err;
}

int __sys_listen_socket(struct socket *sock, int backlog)
{
	int somaxconn, err;

	// The limit is per network namespace and can change at run time; one read makes the comparison
	// and the assignment use the same value.
	somaxconn = READ_ONCE(sock_net(sock->sk)->core.sysctl_somaxconn);
	/* Compared unsigned: a negative backlog is somaxconn too. */
	if ((unsigned int)backlog > (unsigned int)somaxconn)
		backlog = somaxconn;

	err = security_socket_listen(sock, backlog);
	if (!err)
		err = READ_ONCE(sock->ops)->listen(sock, backlog);
	return err;
}

int __sys_listen(int fd, int backlog)
{
	struct fd f = fdget(fd);
	struct socket *sock;
	int ret;

	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		ret = -ENOTSOCK;
		goto out;
	}
	ret = __sys_listen_socket(sock, backlog);
out:
	fdput(f);
	return ret;
}

/* ---- accept ---- */

struct file *do_accept(struct file *file, struct proto_accept_arg *arg, struct sockaddr __user *upeer_sockaddr,
		       int __user *upeer_addrlen, int flags)
{
	// Returns a new file for the accepted connection, or an encoded error. The file is made before
	// the protocol's accept runs, so a shortage of memory for it is found before a connection is
	// taken from the queue.
	struct socket *sock, *newsock;
	struct file *newfile;
	int err, len;
	struct sockaddr_storage address = {};
	const struct proto_ops *ops;

	sock = sock_from_file(file);
	if (!sock)
		return (struct file *)ERR_PTR(-ENOTSOCK);

	newsock = sock_alloc();
	if (!newsock)
		return (struct file *)ERR_PTR(-ENFILE);
	ops = READ_ONCE(sock->ops);

	newsock->type = sock->type;
	// Set before the file is made, together with the module reference taken next: once ops is set,
	// __sock_release will drop one reference on its owner, on failure paths too.
	newsock->ops = ops;

	/* The module cannot go: the listening socket pins it. */
	__module_get(ops->owner);

	// The name is taken from the listening socket because newsock has no sk until accept succeeds.
	// On failure newsock is already released, so the error is returned directly.
	newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
	if (IS_ERR(newfile))
		return newfile;

	err = security_socket_accept(sock, newsock);
	if (err)
		goto out_fd;

	/* The listening file's non-blocking state decides whether to wait. */
	arg->flags |= sock->file->f_flags;
	err = ops->accept(sock, newsock, arg);
	if (err < 0)
		goto out_fd;

	if (upeer_sockaddr) {
		len = ops->getname(newsock, (struct sockaddr *)&address, 2);
		if (len < 0) {
			// The connection was taken but its peer address cannot be had, for example because the
			// peer has already gone; the caller sees an aborted connection instead of the
			// protocol's own error.
			err = -ECONNABORTED;
			goto out_fd;
		}
		err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
		if (err < 0)
			goto out_fd;
	}
	return newfile;
out_fd:
	// Putting the file runs sock_close, which releases newsock and its module reference. After a
	// successful accept, such as when the address copy faults, this also closes the accepted
	// connection.
	fput(newfile);
	return (struct file *)ERR_PTR(err);
}

} // extern "C"

static int __sys_accept4_file(struct file *file, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen,
			      int flags)
{
	struct proto_accept_arg arg = {};
	struct file *newfile;
	int newfd;

	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;

	// Reserved before accepting, so a task that has run out of descriptors gets its error while
	// the connection is still queued.
	newfd = get_unused_fd_flags(flags & (O_CLOEXEC | O_NONBLOCK));
	if (unlikely(newfd < 0))
		return newfd;

	newfile = do_accept(file, &arg, upeer_sockaddr, upeer_addrlen, flags);
	if (IS_ERR(newfile)) {
		put_unused_fd(newfd);
		return PTR_ERR(newfile);
	}
	fd_install(newfd, newfile);
	return newfd;
}

extern "C" {

// fdget and fdput bracket the whole call, so the listening file stays valid while accept sleeps,
// even if another thread closes the descriptor.
int __sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags)
{
	int ret = -EBADF;
	struct fd f = fdget(fd);

	if (!fd_empty(f)) {
		ret = __sys_accept4_file(fd_file(f), upeer_sockaddr, upeer_addrlen, flags);
		fdput(f);
	}
	return ret;
}

/* ---- connect ---- */

int __sys_connect_file(struct file *file, struct sockaddr_storage *address, int addrlen, int file_flags)
{
	struct socket *sock;
	int err;

	sock = sock_from_file(file);
	if (!sock)
		return -ENOTSOCK;

	err = security_socket_connect(sock, (struct sockaddr *)address, addrlen);
	if (err)
		return err;
	// The file's own flags and the caller's are combined, so either can make this connect
	// non-blocking. __sys_connect passes 0 and leaves it to the file.
	return READ_ONCE(sock->ops)->connect(sock, (struct sockaddr *)address, addrlen, sock->file->f_flags | file_flags);
}

int __sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen)
{
	int ret = -EBADF;
	struct fd f = fdget(fd);

	if (!fd_empty(f)) {
		struct sockaddr_storage address = {};

		/* The address is copied before the socket test: an address
		 * error wins over -ENOTSOCK. */
		ret = move_addr_to_kernel(uservaddr, addrlen, &address);
		if (!ret)
			ret = __sys_connect_file(fd_file(f), &address, addrlen, 0);
		fdput(f);
	}
	return ret;
}

/* ---- names ---- */

} // extern "C"

// Serves both name queries; peer is 0 for the socket's own address and 1 for the other end, and
// also picks the security hook.
static int __sys_getname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len, int peer)
{
	struct socket *sock;
	struct sockaddr_storage address = {};
	struct fd f = fdget(fd);
	int err;

	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		err = -ENOTSOCK;
		goto out;
	}
	err = peer ? security_socket_getpeername(sock) : security_socket_getsockname(sock);
	if (err)
		goto out;

	// A result of zero or more is the address length, not a status. It becomes klen for the copy
	// below, whose result of 0 or an error then replaces it.
	err = READ_ONCE(sock->ops)->getname(sock, (struct sockaddr *)&address, peer);
	if (err < 0)
		goto out;
	err = move_addr_to_user(&address, err, usockaddr, usockaddr_len);
out:
	fdput(f);
	return err;
}

extern "C" {

int __sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
	return __sys_getname(fd, usockaddr, usockaddr_len, 0);
}

int __sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
	return __sys_getname(fd, usockaddr, usockaddr_len, 1);
}

/* ---- options ---- */

int do_sock_setsockopt(struct socket *sock, bool compat, int level, int optname, sockptr_t optval, int optlen)
{
	const struct proto_ops *ops;
	char *kernel_optval = nullptr;
	int err;

	// Refused before the security hook and the group programs see it.
	if (optlen < 0)
		return -EINVAL;

	err = security_socket_setsockopt(sock, level, optname);
	if (err)
		return err;

	/* The socket's group's programs may answer the call or change what
	 * the protocol is asked; 32-bit callers' values are not shown. */
	if (!compat)
		err = BPF_CGROUP_RUN_PROG_SETSOCKOPT(sock->sk, &level, &optname, optval, &optlen, &kernel_optval);
	// Three outcomes: negative is a refusal, positive means the programs handled the option and
	// the caller sees success without the protocol being asked, and 0 continues with level, name
	// and length possibly rewritten. For 32-bit callers err is still 0 from the security check.
	if (err < 0)
		return err;
	if (err > 0)
		return 0;
	// A program that changed the value leaves it in a kernel buffer, so from here the handlers
	// must read through the sockptr rather than assume user memory.
	if (kernel_optval)
		optval = KERNEL_SOCKPTR(kernel_optval);

	// A socket with SOCK_CUSTOM_SOCKOPT set gets SOL_SOCKET options delivered to its own protocol
	// handler instead of the generic one.
	if (level == SOL_SOCKET && !test_bit(SOCK_CUSTOM_SOCKOPT, &sock->flags)) {
		err = sock_setsockopt(sock, level, optname, optval, optlen);
	} else {
		ops = READ_ONCE(sock->ops);
		if (unlikely(!ops->setsockopt))
			err = -EOPNOTSUPP;
		else
			err = ops->setsockopt(sock, level, optname, optval, optlen);
	}
	// Both branches meet here so that the replacement buffer is freed after the handler has read
	// it; kfree accepts the null of the usual case.
	kfree(kernel_optval);
	return err;
}

int __sys_setsockopt(int fd, int level, int optname, char __user *user_optval, int optlen)
{
	sockptr_t optval = USER_SOCKPTR(user_optval);
	bool compat = in_compat_syscall();
	struct socket *sock;
	struct fd f = fdget(fd);
	int err;

	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock))
		err = -ENOTSOCK;
	else
		err = do_sock_setsockopt(sock, compat, level, optname, optval, optlen);
	fdput(f);
	return err;
}

int do_sock_getsockopt(struct socket *sock, bool compat, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
	const struct proto_ops *ops;
	int max_optlen = 0;
	int err;

	err = security_socket_getsockopt(sock, level, optname);
	if (err)
		return err;

	// Taken before the handler runs, because the handler overwrites optlen with the length it
	// produced and the programs need the caller's original buffer size.
	if (!compat)
		max_optlen = BPF_CGROUP_GETSOCKOPT_MAX_OPTLEN(optlen);

	if (level == SOL_SOCKET) {
		err = sk_getsockopt(sock->sk, level, optname, optval, optlen);
	} else {
		ops = READ_ONCE(sock->ops);
		if (unlikely(!ops->getsockopt)) {
			err = -EOPNOTSUPP;
		} else {
			// Protocol handlers take plain user pointers, so kernel buffers work for SOL_SOCKET
			// only. Reading the user member of a kernel sockptr would hand a kernel address to
			// code that expects a user one.
			if (WARN_ONCE(optval.is_kernel || optlen.is_kernel, "Invalid argument type"))
				return -EOPNOTSUPP;
			err = ops->getsockopt(sock, level, optname, (char __user *)optval.user, (int __user *)optlen.user);
		}
	}
	/* The socket's group's programs decide the final result. */
	if (!compat)
		err = BPF_CGROUP_RUN_PROG_GETSOCKOPT(sock->sk, level, optname, optval, optlen, max_optlen, err);
	return err;
}

int __sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen)
{
	struct socket *sock;
	struct fd f = fdget(fd);
	int err;

	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock))
		err = -ENOTSOCK;
	else
		err = do_sock_getsockopt(sock, in_compat_syscall(), level, optname, USER_SOCKPTR(optval),
					 USER_SOCKPTR(optlen));
	fdput(f);
	return err;
}

/* ---- shutdown ---- */

int __sys_shutdown_sock(struct socket *sock, int how)
{
	int err;

	err = security_socket_shutdown(sock, how);
	if (!err)
		err = READ_ONCE(sock->ops)->shutdown(sock, how);
	return err;
}

int __sys_shutdown(int fd, int how)
{
	int err;
	struct fd f = fdget(fd);
	struct socket *sock;

	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock))
		err = -ENOTSOCK;
	else
		err = __sys_shutdown_sock(sock, how);
	fdput(f);
	return err;
}

/* ---- kernel-internal calls ---- */

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	// The protocol works on a zeroed, full-size copy, so it can write to the address or read past
	// addrlen within the storage without touching the caller's buffer.
	struct sockaddr_storage address = {};

	BUG_ON(addrlen > (int)sizeof(address));
	memcpy(&address, addr, addrlen);
	// Goes straight to the protocol: the security hook of __sys_bind_socket is not run for
	// in-kernel callers.
	return READ_ONCE(sock->ops)->bind(sock, (struct sockaddr *)&address, addrlen);
}

// The backlog is passed as given, without the somaxconn limit that __sys_listen_socket applies.
int kernel_listen(struct socket *sock, int backlog) { return READ_ONCE(sock->ops)->listen(sock, backlog); }

// Accepts without making a file, so the caller must end the new socket with sock_release. On
// failure newsock is set to null.
int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct sock *sk = sock->sk;
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	struct proto_accept_arg arg = {
		.flags = flags,
		.err = 0,
		.is_empty = 0,
		.kern = true,
	};
	int err;

	err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
	if (err < 0)
		goto done;

	err = ops->accept(sock, *newsock, &arg);
	if (err < 0) {
		// ops has not been set from the listener yet and no module reference was taken, so the
		// release has only the bare socket to free.
		sock_release(*newsock);
		*newsock = nullptr;
		goto done;
	}
	(*newsock)->ops = ops;
	// Balances the module_put that __sock_release does for a socket with ops. The listening socket
	// holds a reference of its own, so the module cannot be going away here.
	__module_get(ops->owner);
done:
	return err;
}

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	struct sockaddr_storage address = {};

	BUG_ON(addrlen > (int)sizeof(address));
	memcpy(&address, addr, addrlen);
	return READ_ONCE(sock->ops)->connect(sock, (struct sockaddr *)&address, addrlen, flags);
}

// Returns the address length or a negative error, as the protocol's getname does; addr must have
// room for the family's full address, since no size is passed.
int kernel_getsockname(struct socket *sock, struct sockaddr *addr) { return READ_ONCE(sock->ops)->getname(sock, addr, 0); }

int kernel_getpeername(struct socket *sock, struct sockaddr *addr) { return READ_ONCE(sock->ops)->getname(sock, addr, 1); }

int kernel_sock_shutdown(struct socket *sock, int how) { return READ_ONCE(sock->ops)->shutdown(sock, how); }

u32 kernel_sock_ip_overhead(struct sock *sk)
{
	// No socket counts as no overhead, and so does a family other than the two below.
	if (!sk)
		return 0;
	u32 overhead = 0;

	/* The bare header, and the options the socket puts behind it; only a
	 * full socket keeps options of its own. */
	rcu_read_lock();
	switch (sk->sk_family) {
	case AF_INET: {
		const struct ip_options_rcu *opt = rcu_dereference(inet_sk(sk)->inet_opt);
		// An IPv4 header is 20 bytes, so 12 bytes of options give 32. The options are replaced
		// under RCU, so the pointer is valid only inside this read section.
		overhead = 20 + (opt ? opt->opt.optlen : 0);
		break;
	}
	case AF_INET6: {
		const struct ipv6_pinfo *np = sk_fullsock(sk) ? inet6_sk(sk) : nullptr;
		const struct ipv6_txoptions *opt = np ? rcu_dereference(np->opt) : nullptr;
		// An IPv6 header is 40 bytes; the extension headers are kept as a fragmentable and a
		// non-fragmentable part, and both lengths count.
		overhead = 40 + (opt ? opt->opt_flen + opt->opt_nflen : 0);
		break;
	}
	default:
		break;
	}
	rcu_read_unlock();
	return overhead;
}

/* ---- socketcall ---- */

} // extern "C"

/* Bytes of arguments per call, in 8-byte words. */
#define AL(x) ((x) * sizeof(unsigned long))
// Indexed by the call numbers below, so the order must match them: entry 3, connect, is 3 words or
// 24 bytes. Entry 0 is a filler, as both entry points refuse call 0. The largest entry, 6 words or
// 48 bytes, is exactly the size of the argument arrays.
static const unsigned char nargs[21] = {AL(0), AL(3), AL(3), AL(3), AL(2), AL(3), AL(3), AL(3), AL(4), AL(4), AL(4),
					AL(6), AL(6), AL(2), AL(5), AL(5), AL(3), AL(3), AL(4), AL(5), AL(4)};
#undef AL

// These numbers are part of the user interface and index nargs; a new call needs an entry there, a
// case in socketcall_run and a new upper bound in both entry points.
#define SYS_SOCKET 1
#define SYS_BIND 2
#define SYS_CONNECT 3
#define SYS_LISTEN 4
#define SYS_ACCEPT 5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR 8
#define SYS_SEND 9
#define SYS_RECV 10
#define SYS_SENDTO 11
#define SYS_RECVFROM 12
#define SYS_SHUTDOWN 13
#define SYS_SETSOCKOPT 14
#define SYS_GETSOCKOPT 15
#define SYS_SENDMSG 16
#define SYS_RECVMSG 17
#define SYS_ACCEPT4 18
#define SYS_RECVMMSG 19
#define SYS_SENDMMSG 20

/* The multiplexer's dispatch over words already widened to 64 bits. A
 * 32-bit task's message calls carry MSG_CMSG_COMPAT, so that headers and
 * control messages are read and written in its layouts, and its recvmmsg
 * time-out has 32-bit seconds. */
static long socketcall_run(int call, const unsigned long *a, bool compat)
{
	// Every call has at least two arguments, so these are always supplied. Words beyond a call's
	// own count are zero, because both entry points clear their arrays first.
	unsigned long a0 = a[0], a1 = a[1];
	unsigned int cflag = compat ? MSG_CMSG_COMPAT : 0;

	switch (call) {
	case SYS_SOCKET:
		return __sys_socket(a0, a1, a[2]);
	case SYS_BIND:
		return __sys_bind(a0, (struct sockaddr __user *)a1, a[2]);
	case SYS_CONNECT:
		return __sys_connect(a0, (struct sockaddr __user *)a1, a[2]);
	case SYS_LISTEN:
		return __sys_listen(a0, a1);
	case SYS_ACCEPT:
		return __sys_accept4(a0, (struct sockaddr __user *)a1, (int __user *)a[2], 0);
	case SYS_GETSOCKNAME:
		return __sys_getsockname(a0, (struct sockaddr __user *)a1, (int __user *)a[2]);
	case SYS_GETPEERNAME:
		return __sys_getpeername(a0, (struct sockaddr __user *)a1, (int __user *)a[2]);
	case SYS_SOCKETPAIR:
		return __sys_socketpair(a0, a1, a[2], (int __user *)a[3]);
	case SYS_SEND:
		// A send is a sendto without an address, just as recv below is a recvfrom that does not
		// ask for one.
		return __sys_sendto(a0, (void __user *)a1, a[2], a[3], nullptr, 0);
	case SYS_SENDTO:
		return __sys_sendto(a0, (void __user *)a1, a[2], a[3], (struct sockaddr __user *)a[4], a[5]);
	case SYS_RECV:
		return __sys_recvfrom(a0, (void __user *)a1, a[2], a[3] | cflag, nullptr, nullptr);
	case SYS_RECVFROM:
		return __sys_recvfrom(a0, (void __user *)a1, a[2], a[3] | cflag, (struct sockaddr __user *)a[4],
				      (int __user *)a[5]);
	case SYS_SHUTDOWN:
		return __sys_shutdown(a0, a1);
	case SYS_SETSOCKOPT:
		return __sys_setsockopt(a0, a1, a[2], (char __user *)a[3], a[4]);
	case SYS_GETSOCKOPT:
		return __sys_getsockopt(a0, a1, a[2], (char __user *)a[3], (int __user *)a[4]);
	case SYS_SENDMSG:
		return __sys_sendmsg(a0, (struct user_msghdr __user *)a1, a[2] | cflag, !compat);
	case SYS_SENDMMSG:
		return __sys_sendmmsg(a0, (struct mmsghdr __user *)a1, a[2], a[3] | cflag, !compat);
	case SYS_RECVMSG:
		return __sys_recvmsg(a0, (struct user_msghdr __user *)a1, a[2] | cflag, !compat);
	case SYS_RECVMMSG:
		// The two time-out layouts have separate parameters, and the one not in use is null.
		if (compat)
			return __sys_recvmmsg(a0, (struct mmsghdr __user *)a1, a[2], a[3] | cflag, nullptr,
					      (struct old_timespec32 __user *)a[4]);
		return __sys_recvmmsg(a0, (struct mmsghdr __user *)a1, a[2], a[3], (struct __kernel_timespec __user *)a[4],
				      nullptr);
	case SYS_ACCEPT4:
		return __sys_accept4(a0, (struct sockaddr __user *)a1, (int __user *)a[2], a[3]);
	default:
		return -EINVAL;
	}
}

/* The multiplexer of 64-bit tasks: no table leads to it (32-bit tasks enter
 * the compatibility form). */
SYSCALL_DEFINE2(socketcall, int, call, unsigned long __user *, args)
{
	unsigned long a[6] = {};
	int err;
	unsigned int len;

	if (call < 1 || call > SYS_SENDMMSG)
		return -EINVAL;
	// Keeps the index in range even while the processor runs ahead of the bound check on a wrong
	// guess. The bound is exclusive, hence the + 1 that keeps sendmmsg reachable.
	call = array_index_nospec(call, SYS_SENDMMSG + 1);

	len = nargs[call];
	if (len > sizeof(a))
		return -EINVAL;

	// Copies just the words this call takes, so a caller's shorter array at the end of a mapping
	// does not fault.
	if (copy_from_user(a, args, len))
		return -EFAULT;

	if (audit_context_active()) {
		// Given the number of words, not bytes. An error from it ends the call before anything has
		// been done.
		err = __audit_socketcall(nargs[call] / sizeof(unsigned long), a);
		if (err)
			return err;
	}
	return socketcall_run(call, a, false);
}

/* The 32-bit multiplexer: the arguments are 32-bit words, half as many
 * bytes as the 64-bit table says, widened with zeros (an int argument cut
 * back to its width keeps its sign). */
extern "C" long __ia32_compat_sys_socketcall(const struct pt_regs *regs)
{
	// In the 32-bit convention bx and cx hold the first two arguments: the call number and the
	// address of the argument words.
	int call = (int)regs->bx;
	const u32 __user *args = (const u32 __user *)compat_ptr((u32)regs->cx);
	u32 a32[6] = {};
	unsigned long a[6] = {};
	unsigned int len;
	int err;

	if (call < 1 || call > SYS_SENDMMSG)
		return -EINVAL;
	call = array_index_nospec(call, SYS_SENDMMSG + 1);
	// For connect the table says 24 bytes, so 12 are read: three 32-bit words.
	len = nargs[call] / 2;
	if (len > sizeof(a32))
		return -EINVAL;
	if (copy_from_user(a32, args, len))
		return -EFAULT;
	// Widens the whole array; words that were not copied are zero from the initialiser. Zero
	// extension is what a 32-bit user pointer needs to become a valid 64-bit one.
	for (int i = 0; i < 6; i++)
		a[i] = a32[i];
	if (audit_context_active()) {
		// Divided by the 32-bit word size, so the record shows the same argument count as the
		// 64-bit form: 12 / 4 is 3 for connect.
		err = __audit_socketcall(len / sizeof(u32), a);
		if (err)
			return err;
	}
	return socketcall_run(call, a, true);
}

/* ---- the 64-bit entries ---- */

SYSCALL_DEFINE3(socket, int, family, int, type, int, protocol) { return __sys_socket(family, type, protocol); }

SYSCALL_DEFINE4(socketpair, int, family, int, type, int, protocol, int __user *, usockvec)
{
	return __sys_socketpair(family, type, protocol, usockvec);
}

// Like the other entries here, this passes its arguments on unchanged; checking them and copying
// user memory is left to the __sys_ function, which the multiplexer shares.
SYSCALL_DEFINE3(bind, int, fd, struct sockaddr __user *, umyaddr, int, addrlen)
{
	return __sys_bind(fd, umyaddr, addrlen);
}

SYSCALL_DEFINE2(listen, int, fd, int, backlog) { return __sys_listen(fd, backlog); }

SYSCALL_DEFINE4(accept4, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *, upeer_addrlen, int,
		flags)
{
	return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, flags);
}

// The older form of accept4: with flags 0 the new descriptor is neither close-on-exec nor
// non-blocking, whatever the listening file's own flags are.
SYSCALL_DEFINE3(accept, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *, upeer_addrlen)
{
	return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

SYSCALL_DEFINE3(connect, int, fd, struct sockaddr __user *, uservaddr, int, addrlen)
{
	return __sys_connect(fd, uservaddr, addrlen);
}

SYSCALL_DEFINE3(getsockname, int, fd, struct sockaddr __user *, usockaddr, int __user *, usockaddr_len)
{
	return __sys_getsockname(fd, usockaddr, usockaddr_len);
}

SYSCALL_DEFINE3(getpeername, int, fd, struct sockaddr __user *, usockaddr, int __user *, usockaddr_len)
{
	return __sys_getpeername(fd, usockaddr, usockaddr_len);
}

SYSCALL_DEFINE5(setsockopt, int, fd, int, level, int, optname, char __user *, optval, int, optlen)
{
	return __sys_setsockopt(fd, level, optname, optval, optlen);
}

SYSCALL_DEFINE5(getsockopt, int, fd, int, level, int, optname, char __user *, optval, int __user *, optlen)
{
	return __sys_getsockopt(fd, level, optname, optval, optlen);
}

SYSCALL_DEFINE2(shutdown, int, fd, int, how) { return __sys_shutdown(fd, how); }

/* Until netlink sockets: no family makes netlink sockets, so a socket file
 * is always of another kind (-EINVAL) and any other file is no socket
 * (-ENOTSOCK). */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/net.h>
#include <korvu/netlink.h>

extern "C" {

struct sock *netlink_getsockbyfilp(struct file *filp)
{
	if (!sock_from_file(filp))
		return (struct sock *)ERR_PTR(-ENOTSOCK);
	return (struct sock *)ERR_PTR(-EINVAL);
}

} // extern "C"

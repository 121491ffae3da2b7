/* Until netlink sockets: there is no socket layer, so no open file is a
 * socket and every lookup of one fails with -ENOTSOCK. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/netlink.h>

extern "C" {

struct sock *netlink_getsockbyfilp(struct file *filp) { return (struct sock *)ERR_PTR(-ENOTSOCK); }

} // extern "C"

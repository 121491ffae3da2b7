/* Until IPv6 socket options: no option of level IPPROTO_IPV6 is known,
 * and no socket sets a minimum hop count. */
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/jump_label.h>

DEFINE_STATIC_KEY_FALSE(ip6_min_hopcount);

extern "C" {

int ipv6_setsockopt(struct sock *, int, int, sockptr_t, unsigned int) { return -ENOPROTOOPT; }

int ipv6_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }

} // extern "C"

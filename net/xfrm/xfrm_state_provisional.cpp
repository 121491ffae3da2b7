/* Until IPsec transforms: there are no states or policies, so no security
 * path and no socket ever holds one. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/xfrm.h>

extern "C" {

void xfrm_state_hold(struct xfrm_state *x) { WARN_ON_ONCE(x); }
void xfrm_state_put(struct xfrm_state *x) { WARN_ON_ONCE(x); }
int __xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk) { return 0; }
int xfrm_policy_delete(struct xfrm_policy *pol, int dir) { return -ENOENT; }

} // extern "C"

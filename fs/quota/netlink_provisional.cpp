/* Until quota warnings over netlink: a warning has no listener to reach,
 * so it is dropped; charging and its limits are unaffected. */
#include <korvu/compiler.h>
#include <korvu/quota.h>

extern "C" __weak void quota_send_warning(struct kqid, dev_t, const char) {}

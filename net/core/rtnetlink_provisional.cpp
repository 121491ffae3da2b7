/* Until routing netlink: its lock alone, which device configuration
 * takes; there is no deferred device work to run at unlock. */
#include <korvu/mutex.h>
#include <korvu/rtnetlink.h>

static DEFINE_MUTEX(rtnl_mutex);

extern "C" {

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }
void rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }
int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

} // extern "C"

/* The routing-netlink lock: it serialises every network-configuration
 * change. */
#pragma once

#include <korvu/mutex.h>
#include <korvu/printk.h>

extern "C" {
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
}

/* Configuration functions say so; they warn and go on without it. */
#define ASSERT_RTNL()                                                                                  \
	do {                                                                                           \
		if (unlikely(!rtnl_is_locked())) {                                                     \
			static bool __warned;                                                          \
			if (!__warned) {                                                               \
				__warned = true;                                                       \
				pr_err("RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__);    \
				dump_stack();                                                          \
			}                                                                              \
		}                                                                                      \
	} while (0)

/* What the FIB's own files share: the record hashes' lock and buckets,
 * and the trie's alias helpers. */
#pragma once

#include <korvu/ip_fib.h>
#include <korvu/spinlock.h>
#include <uapi/korvu/socket.h>

extern spinlock_t fib_info_lock;
extern struct hlist_head fib_info_devhash[FIB_INFO_DEVHASH_SIZE];

/* The device-hash bucket of dev's nexthops. */
struct hlist_head *fib_info_devhash_bucket(const struct net_device *dev);
/* The preferred-source bucket of local, none before the first route. */
struct hlist_head *fib_info_laddr_bucket(const struct net *net, __be32 local);
/* Buckets of the record hash and records linked in it. */
unsigned int fib_info_hash_size_now(void);
unsigned int fib_info_count_now(void);

/* Frees an alias after a grace period. */
void alias_free_mem_rcu(struct fib_alias *fa);
/* The realm tag of a nexthop, 0 for one of another family. */
static inline u32 fib_nhc_tclassid(const struct fib_nh_common *nhc)
{
	if (nhc->nhc_family != AF_INET)
		return 0;
	return container_of(nhc, const struct fib_nh, nh_common)->nh_tclassid;
}

/* The size of one route message for a route on fi. */
size_t fib_nlmsg_size(struct fib_info *fi);

/* Whether the device ignores routes whose link is down. */
bool fib_ignore_linkdown(const struct net_device *dev);

/* Marks an alias used by a lookup, so that removing it flushes the route
 * cache. */
static inline void fib_alias_accessed(struct fib_alias *fa)
{
	if (!(fa->fa_state & FA_S_ACCESSED))
		WRITE_ONCE(fa->fa_state, fa->fa_state | FA_S_ACCESSED);
}

/* Points a result at another route's first path. */
static inline void fib_result_assign(struct fib_result *res, struct fib_info *fi)
{
	res->fi = fi;
	res->nhc = fib_info_nhc(fi, 0);
}

/* The namespace's FIB-lookup kernel socket. */
int nl_fib_lookup_init(struct net *net);
void nl_fib_lookup_exit(struct net *net);

/* Whether a nexthop can serve a lookup: alive, its link state as the
 * flags allow, and on the flow's output device if one is named. */
bool fib_lookup_good_nhc(const struct fib_nh_common *nhc, int fib_flags, const struct flowi4 *flp);

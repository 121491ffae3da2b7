/* A per-processor cache of one route and the source address chosen with
 * it, for tunnels that look up the outer route of every packet. Callers
 * keep bottom halves off, which keeps each slot to one user at a time. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/percpu.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>

struct dst_entry;
struct rtable;

struct dst_cache_pcpu {
	unsigned long refresh_ts;
	struct dst_entry *dst;
	u32 cookie;
	union {
		__be32 in_saddr;
		struct in6_addr in6_saddr;
	};
};

struct dst_cache {
	struct dst_cache_pcpu __percpu *cache;
	unsigned long reset_ts;
};

extern "C" {
int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp);
void dst_cache_destroy(struct dst_cache *dst_cache);
/* Makes every slot stale; each is emptied on its next use. */
void dst_cache_reset(struct dst_cache *dst_cache);
/* Empties every slot at once, for an owner that no packet can reach. */
void dst_cache_reset_now(struct dst_cache *dst_cache);
struct dst_entry *dst_cache_get(struct dst_cache *dst_cache);
struct rtable *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr);
void dst_cache_set_ip4(struct dst_cache *dst_cache, struct dst_entry *dst, __be32 saddr);
void dst_cache_set_ip6(struct dst_cache *dst_cache, struct dst_entry *dst, const struct in6_addr *saddr);
struct dst_entry *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr);
}

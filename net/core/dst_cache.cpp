/* Per-processor route caches for tunnels. A slot is valid while it was
 * refreshed strictly after the cache's last reset and its route passes
 * the family's check; a reset is one store and slots are cleaned lazily. */
#include <korvu/dst.h>
#include <korvu/dst_cache.h>
#include <korvu/errno.h>
#include <korvu/ip6_route.h>
#include <korvu/jiffies.h>
#include <korvu/percpu.h>
#include <korvu/string.h>

static void dst_cache_per_cpu_dst_set(struct dst_cache_pcpu *slot, struct dst_entry *dst, u32 cookie)
{
	dst_release(slot->dst);
	if (dst)
		dst_hold(dst);
	slot->cookie = cookie;
	slot->dst = dst;
}

static struct dst_entry *dst_cache_per_cpu_get(struct dst_cache *dst_cache, struct dst_cache_pcpu *slot)
{
	struct dst_entry *dst = slot->dst;

	if (!dst)
		goto miss;
	/* The slot's own reference keeps the route alive. */
	dst_hold(dst);
	if (!time_after(slot->refresh_ts, READ_ONCE(dst_cache->reset_ts)) ||
	    (dst->obsolete && !dst->ops->check(dst, slot->cookie))) {
		dst_cache_per_cpu_dst_set(slot, nullptr, 0);
		dst_release(dst);
		goto miss;
	}
	return dst;

miss:
	slot->refresh_ts = jiffies;
	return nullptr;
}

extern "C" {

struct dst_entry *dst_cache_get(struct dst_cache *dst_cache)
{
	if (!dst_cache->cache)
		return nullptr;
	return dst_cache_per_cpu_get(dst_cache, this_cpu_ptr(dst_cache->cache));
}

struct rtable *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr)
{
	if (!dst_cache->cache)
		return nullptr;
	struct dst_cache_pcpu *slot = this_cpu_ptr(dst_cache->cache);
	struct dst_entry *dst = dst_cache_per_cpu_get(dst_cache, slot);
	if (!dst)
		return nullptr;
	*saddr = slot->in_saddr;
	/* An IPv4 route record begins with its entry. */
	return (struct rtable *)dst;
}

void dst_cache_set_ip4(struct dst_cache *dst_cache, struct dst_entry *dst, __be32 saddr)
{
	if (!dst_cache->cache)
		return;
	struct dst_cache_pcpu *slot = this_cpu_ptr(dst_cache->cache);
	dst_cache_per_cpu_dst_set(slot, dst, 0);
	slot->in_saddr = saddr;
}

void dst_cache_set_ip6(struct dst_cache *dst_cache, struct dst_entry *dst, const struct in6_addr *saddr)
{
	if (!dst_cache->cache)
		return;
	struct dst_cache_pcpu *slot = this_cpu_ptr(dst_cache->cache);
	/* The route's check compares the cookie with the tree's serial
	 * number, so a change of the tree makes the slot miss. */
	dst_cache_per_cpu_dst_set(slot, dst, dst ? rt6_get_cookie(dst_rt6_info(dst)) : 0);
	slot->in6_saddr = *saddr;
}

struct dst_entry *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr)
{
	if (!dst_cache->cache)
		return nullptr;
	struct dst_cache_pcpu *slot = this_cpu_ptr(dst_cache->cache);
	struct dst_entry *dst = dst_cache_per_cpu_get(dst_cache, slot);
	if (dst)
		*saddr = slot->in6_saddr;
	return dst;
}

int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp)
{
	dst_cache->cache = alloc_percpu_gfp(struct dst_cache_pcpu, gfp | __GFP_ZERO);
	if (!dst_cache->cache)
		return -ENOMEM;
	dst_cache_reset(dst_cache);
	return 0;
}

void dst_cache_destroy(struct dst_cache *dst_cache)
{
	if (!dst_cache->cache)
		return;
	unsigned int i;
	for_each_possible_cpu(i)
		dst_release(per_cpu_ptr(dst_cache->cache, i)->dst);
	free_percpu(dst_cache->cache);
}

void dst_cache_reset(struct dst_cache *dst_cache) { WRITE_ONCE(dst_cache->reset_ts, jiffies); }

void dst_cache_reset_now(struct dst_cache *dst_cache)
{
	if (!dst_cache->cache)
		return;
	dst_cache_reset(dst_cache);
	unsigned int i;
	for_each_possible_cpu(i) {
		struct dst_cache_pcpu *slot = per_cpu_ptr(dst_cache->cache, i);
		struct dst_entry *dst = slot->dst;

		slot->cookie = 0;
		slot->dst = nullptr;
		dst_release(dst);
	}
}

} // extern "C"

/* IPv4 identification numbers: counters hashed by destination, source
 * and protocol under a per-namespace key, so that numbers do not reveal
 * how much a host sends to others, and a counter left idle jumps by a
 * random amount up to its idle time. */
#include <korvu/atomic.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/large_hash.h>
#include <korvu/net_namespace.h>
#include <korvu/random.h>
#include <korvu/route.h>
#include <korvu/siphash.h>

namespace {

atomic_t *ip_idents;
u32 *ip_tstamps;
unsigned int ip_idents_mask;

} // namespace

void ip_idents_init(void)
{
	unsigned long entries;

	ip_idents = (atomic_t *)alloc_large_system_hash("IP idents", sizeof(*ip_idents) + sizeof(*ip_tstamps), 0,
							16, HASH_ZERO, nullptr, &ip_idents_mask, 2048,
							256 * 1024);
	entries = (unsigned long)ip_idents_mask + 1;
	get_random_bytes(ip_idents, entries * sizeof(*ip_idents));
	ip_tstamps = (u32 *)(ip_idents + entries);
}

extern "C" void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	siphash_key_t key;
	u32 hash, id, bucket, old, now, delta = 0;

	memcpy(&key, &net->ipv4.ip_id_key, sizeof(key));
	if (!key.key[0] && !key.key[1]) {
		siphash_key_t fresh;

		get_random_bytes(&fresh, sizeof(fresh));
		/* Racing first users agree on whichever key lands. */
		cmpxchg(&net->ipv4.ip_id_key.key[0], 0ULL, fresh.key[0]);
		cmpxchg(&net->ipv4.ip_id_key.key[1], 0ULL, fresh.key[1]);
		memcpy(&key, &net->ipv4.ip_id_key, sizeof(key));
	}
	hash = (u32)siphash_3u32((__force u32)iph->daddr, (__force u32)iph->saddr, iph->protocol, &key);
	bucket = hash & ip_idents_mask;
	now = (u32)jiffies;
	old = READ_ONCE(ip_tstamps[bucket]);
	if (old != now && cmpxchg(&ip_tstamps[bucket], old, now) == old)
		delta = get_random_u32_below(now - old);
	id = (u32)atomic_add_return(segs + (int)delta, &ip_idents[bucket]) - (u32)segs;
	iph->id = htons((u16)id);
}

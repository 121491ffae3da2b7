// A private table set for a test transport of connection sockets, so a
// suite sees only its own sockets and can check it left the set empty,
// and the calls such a transport and its tests share.
#pragma once
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/net.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <uapi/korvu/in.h>

struct csk_test_table {
	struct inet_hashinfo h = {};

	bool init(const char *bucket_cache, const char *bucket2_cache, unsigned int bhash, unsigned int ehash)
	{
		h.bind_bucket_cachep = kmem_cache_create(bucket_cache, sizeof(struct inet_bind_bucket), 0, 0, nullptr);
		h.bind2_bucket_cachep = kmem_cache_create(bucket2_cache, sizeof(struct inet_bind2_bucket), 0, 0, nullptr);
		h.bhash = (struct inet_bind_hashbucket *)kcalloc(bhash, sizeof(*h.bhash), GFP_KERNEL);
		h.bhash2 = (struct inet_bind_hashbucket *)kcalloc(bhash, sizeof(*h.bhash2), GFP_KERNEL);
		h.ehash = (struct inet_ehash_bucket *)kcalloc(ehash, sizeof(*h.ehash), GFP_KERNEL);
		if (!h.bind_bucket_cachep || !h.bind2_bucket_cachep || !h.bhash || !h.bhash2 || !h.ehash)
			return false;
		h.bhash_size = bhash;
		// Two lock classes: an address bucket is locked inside a port
		// bucket.
		for (unsigned int i = 0; i < bhash; i++) {
			spin_lock_init(&h.bhash[i].lock);
			INIT_HLIST_HEAD(&h.bhash[i].chain);
		}
		for (unsigned int i = 0; i < bhash; i++) {
			spin_lock_init(&h.bhash2[i].lock);
			INIT_HLIST_HEAD(&h.bhash2[i].chain);
		}
		h.ehash_mask = ehash - 1;
		for (unsigned int i = 0; i < ehash; i++)
			INIT_HLIST_NULLS_HEAD(&h.ehash[i].chain, i);
		return inet_ehash_locks_alloc(&h) == 0 && inet_hashinfo2_init_mod(&h) == 0;
	}

	// Nothing left in any of the four hashes.
	bool empty() const
	{
		for (unsigned int i = 0; i < h.bhash_size; i++)
			if (!hlist_empty(&h.bhash[i].chain) || !hlist_empty(&h.bhash2[i].chain))
				return false;
		for (unsigned int i = 0; i <= h.ehash_mask; i++)
			if (!hlist_nulls_empty(&h.ehash[i].chain))
				return false;
		for (unsigned int i = 0; i <= h.lhash2_mask; i++)
			if (!hlist_nulls_empty(&h.lhash2[i].nulls_head))
				return false;
		return true;
	}
};

// The test transport's close: out of the tables, the port given back.
inline void csk_test_close(struct sock *sk, long)
{
	inet_unhash(sk);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	sk_common_release(sk);
}

// The test transport's destroy: as a real transport's, it gives the port
// back (destruction itself only checks it still had its bucket).
inline void csk_test_destroy(struct sock *sk)
{
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
}

inline struct sockaddr_in csk_test_sin(__be32 addr, u16 port)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = addr;
	a.sin_port = htons(port);
	return a;
}

inline int csk_test_bind(struct socket *sock, __be32 addr, u16 port)
{
	struct sockaddr_in a = csk_test_sin(addr, port);
	return sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a));
}

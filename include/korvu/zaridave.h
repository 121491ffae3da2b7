/* Labelled networking's shared pieces: who asks for a configuration
 * change, the start of the audit record naming them, the count of
 * labelling objects that tells the security modules whether labelling has
 * anything to do, and the protocol-neutral label record with its category
 * map that crosses between a security module and the labelling protocols. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/gfp_types.h>
#include <korvu/refcount.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct audit_buffer;
struct calipso_doi;
struct cipso_v4_doi;
struct in6_addr;
struct in_addr;
struct net;
struct request_sock;
struct sk_buff;
struct sock;
struct sockaddr;

/* Which members of a label record hold data. */
#define NLBL_SECATTR_F_DOMAIN 0x00000001
#define NLBL_SECATTR_F_CACHE 0x00000002
#define NLBL_SECATTR_F_MLS_LVL 0x00000004
#define NLBL_SECATTR_F_MLS_CAT 0x00000008
#define NLBL_SECATTR_F_SECID 0x00000010
#define NLBL_SECATTR_F_FREE_DOMAIN 0x01000000

/* Labelling protocols. */
#define NLBL_PROTO_CIPSOV4 3
#define NLBL_PROTO_UNLABELED 5
#define NLBL_PROTO_ADDRSELECT 6
#define NLBL_PROTO_CALIPSO 7

/* The only mode of _netlbl_catmap_getnode the setters use. */
#define _CM_F_ALLOC 0x00000001

/* A label prepared by a security module, shared by the protocols' label
 * caches and by every record that references it. */
struct netlbl_hvk_cache {
	refcount_t refcount;
	void (*free)(const void *data);
	void *data;
};

#define NETLBL_CATMAP_MAPCNT 4
#define NETLBL_CATMAP_MAPSIZE 64
#define NETLBL_CATMAP_SIZE (NETLBL_CATMAP_MAPSIZE * NETLBL_CATMAP_MAPCNT)

/* One block of 256 categories. A map is its first node (NULL when empty);
 * nodes ascend by startbit, may be all zero, and are only freed with the
 * whole map. */
struct netlbl_hvk_catmap {
	u32 startbit;
	u64 bitmap[NETLBL_CATMAP_MAPCNT];
	struct netlbl_hvk_catmap *next;
};

/* A label as it crosses between a module and a protocol; flags say what
 * is set, and what the record owns and releases when destroyed. */
struct netlbl_hvk_secattr {
	u32 flags;
	u32 type;
	char *domain;
	struct netlbl_hvk_cache *cache;
	struct {
		struct {
			struct netlbl_hvk_catmap *cat;
			u32 lvl;
		} mls;
		u32 secid;
	} attr;
};

/* The requester of a configuration change. In-kernel callers fill in
 * their own. */
struct netlbl_audit {
	u32 secid; /* subject secid, 0 when unknown */
	kuid_t loginuid;
	unsigned int sessionid;
};

extern "C" {
/* CIPSO and CALIPSO DOIs and static labels configured; 0 after start-up.
 * Changed atomically and read without a lock. */
extern atomic_t zaridave_mgmt_protocount;

/* The current task as a requester. */
void netlbl_netlink_auditinfo(struct netlbl_audit *audit_info);
/* A record of the given type, begun with the requester's identity, or
 * NULL (auditing off, or no buffer). The caller adds its fields and ends
 * it; a NULL buffer only means nothing is recorded. Never sleeps. */
struct audit_buffer *netlbl_audit_start_common(int type, struct netlbl_audit *audit_info);
struct audit_buffer *netlbl_audit_start(int type, struct netlbl_audit *audit_info);

/* Category maps. The setters allocate new nodes with the caller's flags,
 * so packet paths pass a non-sleeping mode; searches never allocate. */
struct netlbl_hvk_catmap *netlbl_catmap_alloc_noprof(gfp_t flags);
void netlbl_catmap_free(struct netlbl_hvk_catmap *catmap);
struct netlbl_hvk_catmap *_netlbl_catmap_getnode(struct netlbl_hvk_catmap **catmap, u32 offset,
						  unsigned int cm_flags, gfp_t gfp_flags);
int netlbl_catmap_walk(struct netlbl_hvk_catmap *catmap, u32 offset);
int netlbl_catmap_walkrng(struct netlbl_hvk_catmap *catmap, u32 offset);
int netlbl_catmap_getlong(struct netlbl_hvk_catmap *catmap, u32 *offset, unsigned long *bitmap);
int netlbl_catmap_setbit(struct netlbl_hvk_catmap **catmap, u32 bit, gfp_t flags);
int netlbl_catmap_setlong(struct netlbl_hvk_catmap **catmap, u32 offset, unsigned long bitmap,
			  gfp_t flags);
int netlbl_catmap_setrng(struct netlbl_hvk_catmap **catmap, u32 start, u32 end, gfp_t flags);

/* Flat bitmaps of the wire formats, numbered from the top bit of byte 0. */
int netlbl_bitmap_walk(const unsigned char *bitmap, u32 bitmap_len, u32 offset, u8 state);
void netlbl_bitmap_setbit(unsigned char *bitmap, u32 bit, u8 state);

/* Label records. */
void netlbl_secattr_init(struct netlbl_hvk_secattr *secattr);
void netlbl_secattr_destroy(struct netlbl_hvk_secattr *secattr);
struct netlbl_hvk_secattr *netlbl_secattr_alloc_noprof(gfp_t flags);
void netlbl_secattr_free(struct netlbl_hvk_secattr *secattr);
struct netlbl_hvk_cache *netlbl_secattr_cache_alloc_noprof(gfp_t flags);
void netlbl_secattr_cache_free(struct netlbl_hvk_cache *cache);
}

/* The kernel interface the security modules label sockets, requests and
 * packets through. */
extern "C" {
/* 1 once anything is configured: until then modules skip labelling. */
int netlbl_enabled(void);
int netlbl_sock_setattr(struct sock *sk, u16 family, const struct netlbl_hvk_secattr *secattr, bool sk_locked);
void netlbl_sock_delattr(struct sock *sk);
int netlbl_sock_getattr(struct sock *sk, struct netlbl_hvk_secattr *secattr);
int netlbl_conn_setattr(struct sock *sk, struct sockaddr *addr, const struct netlbl_hvk_secattr *secattr);
int netlbl_req_setattr(struct request_sock *req, const struct netlbl_hvk_secattr *secattr);
void netlbl_req_delattr(struct request_sock *req);
bool netlbl_sk_lock_check(struct sock *sk);
int netlbl_skbuff_setattr(struct sk_buff *skb, u16 family, const struct netlbl_hvk_secattr *secattr);
int netlbl_skbuff_getattr(const struct sk_buff *skb, u16 family, struct netlbl_hvk_secattr *secattr);
void netlbl_skbuff_err(struct sk_buff *skb, u16 family, int error, int gateway);
int netlbl_cache_add(const struct sk_buff *skb, u16 family, const struct netlbl_hvk_secattr *secattr);
void netlbl_cache_invalidate(void);

/* In-kernel configuration, audited like the netlink families. addr and
 * mask are an in_addr or in6_addr pair by family, or both NULL. */
int netlbl_cfg_map_del(const char *domain, u16 family, const void *addr, const void *mask,
		       struct netlbl_audit *audit_info);
int netlbl_cfg_unlbl_map_add(const char *domain, u16 family, const void *addr, const void *mask,
			     struct netlbl_audit *audit_info);
int netlbl_cfg_unlbl_static_add(struct net *net, const char *dev_name, const void *addr, const void *mask,
				u16 family, u32 secid, struct netlbl_audit *audit_info);
int netlbl_cfg_unlbl_static_del(struct net *net, const char *dev_name, const void *addr, const void *mask,
				u16 family, struct netlbl_audit *audit_info);
int netlbl_cfg_cipsov4_add(struct cipso_v4_doi *doi_def, struct netlbl_audit *audit_info);
void netlbl_cfg_cipsov4_del(u32 doi, struct netlbl_audit *audit_info);
int netlbl_cfg_cipsov4_map_add(u32 doi, const char *domain, const struct in_addr *addr, const struct in_addr *mask,
			       struct netlbl_audit *audit_info);
int netlbl_cfg_calipso_add(struct calipso_doi *doi_def, struct netlbl_audit *audit_info);
void netlbl_cfg_calipso_del(u32 doi, struct netlbl_audit *audit_info);
int netlbl_cfg_calipso_map_add(u32 doi, const char *domain, const struct in6_addr *addr,
			       const struct in6_addr *mask, struct netlbl_audit *audit_info);

/* Brings the tables, the families and the default configuration up; a
 * failure panics. */
int netlbl_init(void);
}

#define netlbl_catmap_alloc(flags) netlbl_catmap_alloc_noprof(flags)
#define netlbl_secattr_alloc(flags) netlbl_secattr_alloc_noprof(flags)
#define netlbl_secattr_cache_alloc(flags) netlbl_secattr_cache_alloc_noprof(flags)

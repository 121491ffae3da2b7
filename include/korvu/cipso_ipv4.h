/* CIPSO, the IPv4 label option: the domains of interpretation that say
 * how host labels map onto the wire, the option's generation and
 * parsing, its validation for the IPv4 option parser, and the cache of
 * received options' prepared labels. */
#pragma once

#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/types.h>

struct netlbl_audit;
struct netlbl_hvk_secattr;
struct request_sock;
struct sk_buff;
struct sock;

/* DOI mapping types. */
#define CIPSO_V4_MAP_UNKNOWN 0
#define CIPSO_V4_MAP_TRANS 1
#define CIPSO_V4_MAP_PASS 2
#define CIPSO_V4_MAP_LOCAL 3

/* Tag types. */
#define CIPSO_V4_TAG_INVALID 0
#define CIPSO_V4_TAG_RBITMAP 1
#define CIPSO_V4_TAG_ENUM 2
#define CIPSO_V4_TAG_RANGE 5
#define CIPSO_V4_TAG_PBITMAP 6
#define CIPSO_V4_TAG_FREEFORM 7
#define CIPSO_V4_TAG_LOCAL 128

#define CIPSO_V4_TAG_MAXCNT 5
#define CIPSO_V4_OPT_LEN_MAX 40
/* A map entry with the top bit set has no mapping. */
#define CIPSO_V4_INV_LVL 0x80000000
#define CIPSO_V4_INV_CAT 0x80000000

struct cipso_v4_std_map_tbl {
	struct {
		u32 *cipso;
		u32 *local;
		u32 cipso_size;
		u32 local_size;
	} lvl;
	struct {
		u32 *cipso;
		u32 *local;
		u32 cipso_size;
		u32 local_size;
	} cat;
};

struct cipso_v4_doi {
	u32 doi;
	u32 type;
	union {
		struct cipso_v4_std_map_tbl *std;
	} map;
	u8 tags[CIPSO_V4_TAG_MAXCNT];
	refcount_t refcount;
	struct list_head list;
	struct callback_head rcu;
};

extern "C" {
extern int cipso_v4_cache_enabled;
extern int cipso_v4_cache_bucketsize;
extern int cipso_v4_rbm_optfmt;
extern int cipso_v4_rbm_strictvalid;

int cipso_v4_doi_add(struct cipso_v4_doi *doi_def, struct netlbl_audit *audit_info);
void cipso_v4_doi_free(struct cipso_v4_doi *doi_def);
int cipso_v4_doi_remove(u32 doi, struct netlbl_audit *audit_info);
struct cipso_v4_doi *cipso_v4_doi_getdef(u32 doi);
void cipso_v4_doi_putdef(struct cipso_v4_doi *doi_def);
int cipso_v4_doi_walk(u32 *skip_cnt, int (*callback)(struct cipso_v4_doi *doi_def, void *arg), void *cb_arg);

int cipso_v4_validate(const struct sk_buff *skb, unsigned char **option);
void cipso_v4_error(struct sk_buff *skb, int error, u32 gateway);
unsigned char *cipso_v4_optptr(const struct sk_buff *skb);
int cipso_v4_getattr(const unsigned char *cipso, struct netlbl_hvk_secattr *secattr);

int cipso_v4_sock_setattr(struct sock *sk, const struct cipso_v4_doi *doi_def, const struct netlbl_hvk_secattr *secattr,
			  bool sk_locked);
void cipso_v4_sock_delattr(struct sock *sk);
int cipso_v4_sock_getattr(struct sock *sk, struct netlbl_hvk_secattr *secattr);
int cipso_v4_req_setattr(struct request_sock *req, const struct cipso_v4_doi *doi_def,
			 const struct netlbl_hvk_secattr *secattr);
void cipso_v4_req_delattr(struct request_sock *req);
int cipso_v4_skbuff_setattr(struct sk_buff *skb, const struct cipso_v4_doi *doi_def,
			    const struct netlbl_hvk_secattr *secattr);
int cipso_v4_skbuff_delattr(struct sk_buff *skb);

int cipso_v4_cache_add(const unsigned char *cipso_ptr, const struct netlbl_hvk_secattr *secattr);
void cipso_v4_cache_invalidate(void);
}

/* Writes one whole option for the label at the start of buf (at least
 * CIPSO_V4_OPT_LEN_MAX bytes): its length, or a negative error. */
int cipso_v4_genopt(unsigned char *buf, u32 buf_len, const struct cipso_v4_doi *doi_def,
		    const struct netlbl_hvk_secattr *secattr);
/* Sets up the label cache; the host tests call it once. */
int cipso_v4_cache_init(void);

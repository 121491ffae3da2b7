/* CALIPSO, the IPv6 hop-by-hop label option: its domains of
 * interpretation, the option's generation, parsing and validation, and
 * the editing of a hop-by-hop header around it. Labelled networking
 * reaches the IPv6 side only through the operations table the IPv6
 * protocol registers. */
#pragma once

#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/types.h>

/* Splits the label option's handling in two. Labelled networking calls functions such as
   calipso_sock_setattr, which go through a table of function pointers, and the IPv6 side supplies
   that table by registering it. Until then there is no table, so the call-throughs depend on
   registration having happened. Domain definitions are shared between both sides and kept alive by
   a reference count. */
struct ipv6_opt_hdr;
struct netlbl_audit;
struct netlbl_hvk_secattr;
struct request_sock;
struct sk_buff;
struct sock;

#define CALIPSO_MAP_PASS 2
#define CALIPSO_OPT_TYPE 7
/* The option header: type, length, DOI, compartment length, level,
 * checksum. */
#define CALIPSO_HDR_LEN 10
/* Bounds the whole option, header included: 254 less the 10 header bytes leaves 244 bytes of
   category bitmap. */
#define CALIPSO_OPT_LEN_MAX 254
/* One bit per category in those 244 bytes: 244 * 8 = 1952. */
#define CALIPSO_MAX_CAT 1952

/* One domain of interpretation, found by its number doi. The callback head allows freeing to wait
   until RCU readers of the list are done. */
struct calipso_doi {
	u32 doi;
	u32 type;
	refcount_t refcount;
	struct list_head list;
	struct callback_head rcu;
};

/* Each member has a call-through below with the same signature, so a change to one must be made in
   both and in the IPv6 function behind it. */
struct netlbl_calipso_ops {
	int (*doi_add)(struct calipso_doi *doi_def, struct netlbl_audit *audit_info);
	void (*doi_free)(struct calipso_doi *doi_def);
	int (*doi_remove)(u32 doi, struct netlbl_audit *audit_info);
	/* Pair a definition obtained here with doi_putdef, or its reference count never falls back. */
	struct calipso_doi *(*doi_getdef)(u32 doi);
	void (*doi_putdef)(struct calipso_doi *doi_def);
	/* skip_cnt goes by pointer, so the walk can hand its position back and a later call can resume
	   from there. */
	int (*doi_walk)(u32 *skip_cnt, int (*callback)(struct calipso_doi *doi_def, void *arg), void *cb_arg);
	int (*sock_getattr)(struct sock *sk, struct netlbl_hvk_secattr *secattr);
	int (*sock_setattr)(struct sock *sk, const struct calipso_doi *doi_def,
			    const struct netlbl_hvk_secattr *secattr);
	void (*sock_delattr)(struct sock *sk);
	int (*req_setattr)(struct request_sock *req, const struct calipso_doi *doi_def,
			   const struct netlbl_hvk_secattr *secattr);
	void (*req_delattr)(struct request_sock *req);
	int (*opt_getattr)(const unsigned char *calipso, struct netlbl_hvk_secattr *secattr);
	unsigned char *(*skbuff_optptr)(const struct sk_buff *skb);
	int (*skbuff_setattr)(struct sk_buff *skb, const struct calipso_doi *doi_def,
			      const struct netlbl_hvk_secattr *secattr);
	int (*skbuff_delattr)(struct sk_buff *skb);
	void (*cache_invalidate)(void);
	int (*cache_add)(const unsigned char *calipso_ptr, const struct netlbl_hvk_secattr *secattr);
};

extern "C" {
/* The label cache's switch and bucket size, tunable through sysctl. */
extern int calipso_cache_enabled;
extern int calipso_cache_bucketsize;

/* Labelled networking's side: the table and its call-throughs. */
const struct netlbl_calipso_ops *netlbl_calipso_ops_register(const struct netlbl_calipso_ops *ops);
int calipso_doi_add(struct calipso_doi *doi_def, struct netlbl_audit *audit_info);
void calipso_doi_free(struct calipso_doi *doi_def);
int calipso_doi_remove(u32 doi, struct netlbl_audit *audit_info);
struct calipso_doi *calipso_doi_getdef(u32 doi);
void calipso_doi_putdef(struct calipso_doi *doi_def);
int calipso_doi_walk(u32 *skip_cnt, int (*callback)(struct calipso_doi *doi_def, void *arg), void *cb_arg);
int calipso_sock_getattr(struct sock *sk, struct netlbl_hvk_secattr *secattr);
int calipso_sock_setattr(struct sock *sk, const struct calipso_doi *doi_def, const struct netlbl_hvk_secattr *secattr);
void calipso_sock_delattr(struct sock *sk);
int calipso_req_setattr(struct request_sock *req, const struct calipso_doi *doi_def,
			const struct netlbl_hvk_secattr *secattr);
void calipso_req_delattr(struct request_sock *req);
unsigned char *calipso_optptr(const struct sk_buff *skb);
/* The call-through for opt_getattr, named without the opt part; calipso_opt_getattr further down
   belongs to the IPv6 side. calipso_optptr and calipso_skbuff_optptr differ in the same way. */
int calipso_getattr(const unsigned char *calipso, struct netlbl_hvk_secattr *secattr);
int calipso_skbuff_setattr(struct sk_buff *skb, const struct calipso_doi *doi_def,
			   const struct netlbl_hvk_secattr *secattr);
int calipso_skbuff_delattr(struct sk_buff *skb);
void calipso_cache_invalidate(void);
int calipso_cache_add(const unsigned char *calipso_ptr, const struct netlbl_hvk_secattr *secattr);

/* The IPv6 side. */
bool calipso_validate(const struct sk_buff *skb, const unsigned char *option);
int calipso_genopt(unsigned char *buf, u32 start, u32 buf_len, const struct calipso_doi *doi_def,
		   const struct netlbl_hvk_secattr *secattr);
int calipso_tlv_len(struct ipv6_opt_hdr *opt, unsigned int offset);
int calipso_opt_find(struct ipv6_opt_hdr *hop, unsigned int *start, unsigned int *end);
/* Adding the option can make the header longer, so the result comes back as a pointer; go on with
   that one, not with hop. */
struct ipv6_opt_hdr *calipso_opt_insert(struct ipv6_opt_hdr *hop, const struct calipso_doi *doi_def,
					const struct netlbl_hvk_secattr *secattr);
/* The return value is a status, so the edited header is passed back through new_hop instead. */
int calipso_opt_del(struct ipv6_opt_hdr *hop, struct ipv6_opt_hdr **new_hop);
int calipso_init(void);
void calipso_exit(void);
int calipso_opt_getattr(const unsigned char *calipso, struct netlbl_hvk_secattr *secattr);
unsigned char *calipso_skbuff_optptr(const struct sk_buff *skb);
}

/* The registered operations table, or NULL before IPv6 has started. */
const struct netlbl_calipso_ops *netlbl_calipso_ops_get(void);

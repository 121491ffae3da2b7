// Labelled networking's way to CALIPSO: the IPv6 protocol registers its
// operations table here, and each call goes through the table's slot,
// answering as for a missing table when the slot is empty.
#include <korvu/calipso.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>

static const struct netlbl_calipso_ops *calipso_ops;

/* The table, or nullptr; the slot must be filled to be called. */
const struct netlbl_calipso_ops *netlbl_calipso_ops_get(void) { return READ_ONCE(calipso_ops); }

#define CALIPSO_CALL(slot, none, ...)                                      \
	do {                                                               \
		const struct netlbl_calipso_ops *o = netlbl_calipso_ops_get(); \
		if (o && o->slot)                                          \
			return o->slot(__VA_ARGS__);                       \
		return none;                                               \
	} while (0)

#define CALIPSO_CALL_VOID(slot, ...)                                       \
	do {                                                               \
		const struct netlbl_calipso_ops *o = netlbl_calipso_ops_get(); \
		if (o && o->slot)                                          \
			o->slot(__VA_ARGS__);                              \
	} while (0)

extern "C" {

const struct netlbl_calipso_ops *netlbl_calipso_ops_register(const struct netlbl_calipso_ops *ops)
{
	return __atomic_exchange_n(&calipso_ops, ops, __ATOMIC_SEQ_CST);
}

int calipso_doi_add(struct calipso_doi *doi_def, struct netlbl_audit *audit_info)
{
	CALIPSO_CALL(doi_add, -ENOMSG, doi_def, audit_info);
}

void calipso_doi_free(struct calipso_doi *doi_def) { CALIPSO_CALL_VOID(doi_free, doi_def); }

int calipso_doi_remove(u32 doi, struct netlbl_audit *audit_info) { CALIPSO_CALL(doi_remove, -ENOMSG, doi, audit_info); }

struct calipso_doi *calipso_doi_getdef(u32 doi) { CALIPSO_CALL(doi_getdef, nullptr, doi); }

void calipso_doi_putdef(struct calipso_doi *doi_def) { CALIPSO_CALL_VOID(doi_putdef, doi_def); }

int calipso_doi_walk(u32 *skip_cnt, int (*callback)(struct calipso_doi *doi_def, void *arg), void *cb_arg)
{
	CALIPSO_CALL(doi_walk, -ENOMSG, skip_cnt, callback, cb_arg);
}

int calipso_sock_getattr(struct sock *sk, struct netlbl_hvk_secattr *secattr)
{
	CALIPSO_CALL(sock_getattr, -ENOMSG, sk, secattr);
}

int calipso_sock_setattr(struct sock *sk, const struct calipso_doi *doi_def, const struct netlbl_hvk_secattr *secattr)
{
	CALIPSO_CALL(sock_setattr, -ENOMSG, sk, doi_def, secattr);
}

void calipso_sock_delattr(struct sock *sk) { CALIPSO_CALL_VOID(sock_delattr, sk); }

int calipso_req_setattr(struct request_sock *req, const struct calipso_doi *doi_def,
			const struct netlbl_hvk_secattr *secattr)
{
	CALIPSO_CALL(req_setattr, -ENOMSG, req, doi_def, secattr);
}

void calipso_req_delattr(struct request_sock *req) { CALIPSO_CALL_VOID(req_delattr, req); }

unsigned char *calipso_optptr(const struct sk_buff *skb) { CALIPSO_CALL(skbuff_optptr, nullptr, skb); }

int calipso_getattr(const unsigned char *calipso, struct netlbl_hvk_secattr *secattr)
{
	CALIPSO_CALL(opt_getattr, -ENOMSG, calipso, secattr);
}

int calipso_skbuff_setattr(struct sk_buff *skb, const struct calipso_doi *doi_def,
			   const struct netlbl_hvk_secattr *secattr)
{
	CALIPSO_CALL(skbuff_setattr, -ENOMSG, skb, doi_def, secattr);
}

int calipso_skbuff_delattr(struct sk_buff *skb) { CALIPSO_CALL(skbuff_delattr, -ENOMSG, skb); }

void calipso_cache_invalidate(void) { CALIPSO_CALL_VOID(cache_invalidate); }

int calipso_cache_add(const unsigned char *calipso_ptr, const struct netlbl_hvk_secattr *secattr)
{
	CALIPSO_CALL(cache_add, -ENOMSG, calipso_ptr, secattr);
}

} // extern "C"

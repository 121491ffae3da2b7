// Network mediation: a confined task creates sockets only of the families
// and types its profiles name.
#include <korvu/audit.h>
#include <korvu/errno.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netfilter.h>
#include <korvu/panic.h>
#include <korvu/request_sock.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sockptr.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <uapi/korvu/in.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/label.h"
#include "include/net.h"
#include "include/policy.h"

// Decides whether a task or a packet may use a socket, and keeps the label each socket is judged
// by. Socket calls go through aa_sk_perm and aa_label_sk_perm to aa_profile_af_perm, which matches
// family and type in each profile of the calling task's label. Marked packets take another path,
// avermor_secmark_check, which uses the label stored in the socket's aa_sk_ctx, since no calling
// task can be relied on there. That context is emptied at allocation, labelled at creation, copied
// on clone and released on free. Both paths report through audit_net_cb.
static const char *const address_family_names[] = {
	"unspec", "unix", "inet", "ax25", "ipx", "appletalk", "netrom", "bridge", "atmpvc", "x25", "inet6",
	"rose", nullptr, "netbeui", "security", "key", "netlink", "packet", "ash", "econet", "atmsvc", "rds",
	"sna", "irda", "pppox", "wanpipe", "llc", "ib", "mpls", "can", "tipc", "bluetooth", "iucv", "rxrpc",
	"isdn", "phonet", "ieee802154", "caif", "alg", "nfc", "vsock", "kcm", "qipcrtr", "smc", "xdp", "mctp",
};
// Indexed by the socket type number: "packet" is entry 10, and the nullptr gaps keep it there. A
// gap is printed as unknown by audit_net_cb.
static const char *const sock_type_names[] = {
	nullptr, "stream", "dgram", "raw", "rdm", "seqpacket", "dccp", nullptr, nullptr, nullptr, "packet",
};
// Indexed by bit number, so entry 4 names the permission bit 0x10. All 32 bits have an entry,
// which lets audit_names index without a check.
static const char *const net_mask_names[32] = {
	"unknown", "send", "receive", "unknown", "create", "shutdown", "connect", "unknown",
	"setattr", "getattr", "setcred", "getcred", "chmod", "chown", "chgrp", "lock",
	"mmap", "mprot", "unknown", "unknown", "accept", "bind", "listen", "unknown",
	"setopt", "getopt", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
};
// Bits 1, 2, 4 to 6, 8, 9, 20 to 22, 24 and 25: send through getattr, accept through listen, and
// the two option bits. Other bits are left out of the record even where net_mask_names has a word
// for them.
#define NET_PERMS_MASK 0x3700376u

// Writes the set bits as one quoted list, lowest bit first: 0x12 has bits 1 and 4 and gives "send
// create".
static void audit_names(struct audit_buffer *ab, u32 mask)
{
	bool first = true;
	audit_log_format(ab, "\"");
	for (int i = 0; i < 32; i++)
		if (mask & (1u << i)) {
			audit_log_format(ab, first ? "%s" : " %s", net_mask_names[i]);
			first = false;
		}
	audit_log_format(ab, "\"");
}

// Callback handed to aa_check_perms to add the network fields to a record. It reads only what the
// callers put in ad->net and the request and denied masks.
static void audit_net_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	int family = ad->net.family, type = ad->net.type;
	const size_t nfam = sizeof(address_family_names) / sizeof(address_family_names[0]);
	const size_t ntype = sizeof(sock_type_names) / sizeof(sock_type_names[0]);
	// The family comes from the caller and may lie past the table or on a gap, so both are tested
	// before the name is used: 10 prints inet6, while 12 prints unknown(12).
	if (family >= 0 && size_t(family) < nfam && address_family_names[family])
		audit_log_format(ab, " family=\"%s\"", address_family_names[family]);
	else
		audit_log_format(ab, " family=\"unknown(%d)\"", family);
	if (type >= 0 && size_t(type) < ntype && sock_type_names[type])
		audit_log_format(ab, " sock_type=\"%s\"", sock_type_names[type]);
	else
		audit_log_format(ab, " sock_type=\"unknown(%d)\"", type);
	audit_log_format(ab, " protocol=%d", ad->net.protocol);
	if (ad->request & NET_PERMS_MASK) {
		audit_log_format(ab, " requested_mask=");
		audit_names(ab, ad->request & NET_PERMS_MASK);
		// The denied mask is printed only inside the requested one, so a record that merely audits
		// an allowed request has no denied_mask field.
		if (ad->denied & NET_PERMS_MASK) {
			audit_log_format(ab, " denied_mask=");
			audit_names(ab, ad->denied & NET_PERMS_MASK);
		}
	}
}

// Verdict of a single profile. The walk starts at the state kept for AA_CLASS_NETV8 and the record
// of the state it ends in gives the permissions; the result is 0 or the error of aa_check_perms.
extern "C" int aa_profile_af_perm(struct aa_profile *profile, struct avermor_audit_data *ad, u32 request, u16 family,
				  int type)
{
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	struct aa_policydb *pdb = rules->policy;
	aa_state_t state = pdb->start[AA_CLASS_NETV8];
	// A zero start state means the policy has no rules of this class at all, so networking is not
	// mediated and the request passes instead of being refused.
	if (profile->mode == AVERMOR_UNCONFINED || !state)
		return 0;
	/* Family, then type, each a big-endian 16-bit number. */
	char key[4] = {char(family >> 8), char(family), char(u16(type) >> 8), char(type)};
	// The length is given because the key holds zero bytes: inet6 (10) with stream (1) is 00 0a 00
	// 01. The byte order must match the one the policy was built with, or rules would silently
	// miss.
	state = aa_dfa_match_len(pdb->dfa, state, key, 4);
	// A copy is taken because the profile's mode is applied to it next; the record in the policy
	// is shared by later lookups and must not change.
	struct aa_perms perms = *aa_lookup_perms(pdb, state);
	aa_apply_modes_to_perms(profile, &perms);
	return aa_check_perms(profile, &perms, request, ad, audit_net_cb);
}

extern "C" int aa_af_perm(const struct cred *subj_cred, struct aa_label *label, const char *op, u32 request,
			  u16 family, int type, int protocol)
{
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_NETV8, op);
	ad.subj_cred = subj_cred;
	ad.net.family = family;
	ad.net.type = type;
	ad.net.protocol = protocol;
	int error = 0;
	// Every profile of the label is asked even after a refusal, so each can report its own. A
	// single refusal is enough to fail the request, and the last error is the one returned.
	for (int i = 0; i < label->size; i++) {
		int e = aa_profile_af_perm(label->vec[i], &ad, request, family, type);
		if (e)
			error = e;
	}
	return error;
}

extern "C" int avermor_socket_create(int family, int type, int protocol, int kern)
{
	// Sockets the kernel makes for itself are not the current task's doing and are not checked
	// against its label.
	if (kern)
		return 0;
	struct aa_label *label = begin_current_label();
	int error = 0;
	// The mask strips flags carried in the type argument, such as SOCK_CLOEXEC; left in, they
	// would become part of the match key and no plain type rule would fit.
	if (!unconfined(label))
		error = aa_af_perm(current_cred(), label, "create", AA_MAY_CREATE_SOCK, u16(family), type & SOCK_TYPE_MASK,
				   protocol);
	end_current_label(label);
	return error;
}

// The socket's security area is shared between modules, and lbs_sock is the offset of this
// module's part. Callers on the check paths also test the result for null.
static inline struct aa_sk_ctx *aa_sock(const struct sock *sk)
{
	return hvk_blob_at<struct aa_sk_ctx>(sk->sk_security, avermor_blob_sizes.lbs_sock);
}

// Takes family, type and protocol from the socket itself. The credentials may be null, as on the
// packet path.
static void sk_audit_data(struct avermor_audit_data *ad, const struct cred *subj_cred, const struct sock *sk)
{
	ad->subj_cred = subj_cred;
	ad->net.family = sk->sk_family;
	ad->net.type = sk->sk_type;
	ad->net.protocol = sk->sk_protocol;
}

/* The family/type check of a task's label on an existing socket; sockets
 * the kernel made are left alone. */
static int aa_label_sk_perm(const struct cred *subj_cred, struct aa_label *label, const char *op, u32 request,
			    struct sock *sk)
{
	struct aa_sk_ctx *ctx = aa_sock(sk);
	// kernel_t is put on kernel sockets by avermor_socket_post_create, so comparing the pointer is
	// enough to recognise them.
	if (!ctx || ctx->label == kernel_t || unconfined(label))
		return 0;
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_NETV8, op);
	sk_audit_data(&ad, subj_cred, sk);
	int error = 0;
	// As in aa_af_perm, a refusal does not end the loop: all profiles are consulted and the last
	// error wins.
	for (int i = 0; i < label->size; i++) {
		int e = aa_profile_af_perm(label->vec[i], &ad, request, sk->sk_family, sk->sk_type);
		if (e)
			error = e;
	}
	return error;
}

// Common entry of the socket call hooks. The label from begin_current_label must be given back
// with end_current_label, so the result is held in error rather than returned at once.
extern "C" int aa_sk_perm(const char *op, u32 request, struct sock *sk)
{
	struct aa_label *label = begin_current_label();
	int error = aa_label_sk_perm(current_cred(), label, op, request, sk);
	end_current_label(label);
	return error;
}

// For callers that already hold a label and credentials, which need not be the current task's.
extern "C" int aa_sock_file_perm(const struct cred *subj_cred, struct aa_label *label, const char *op, u32 request,
				 struct socket *sock)
{
	// A socket without a sock has no family or type to check, so there is nothing to refuse.
	if (!sock || !sock->sk)
		return 0;
	return aa_label_sk_perm(subj_cred, label, op, request, sock->sk);
}

/* Secmark rules name labels by text; each is resolved to its secid at its
 * first use and kept ("*" matches every mark). The matching rules of a
 * profile add up to one permission set. Runs in packet context: atomic
 * allocation only. */
static int profile_secmark_perm(struct aa_profile *profile, u32 request, u32 secid, struct avermor_audit_data *ad)
{
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	if (!rules->secmark_count)
		return 0;
	// Allow, deny and audit are gathered separately and only ever gain bits, so the order of the
	// rules does not affect the result.
	struct aa_perms perms = {};
	for (int i = 0; i < rules->secmark_count; i++) {
		struct aa_secmark *rule = &rules->secmark[i];
		// Zero means not yet resolved. A name that fails to parse leaves it zero, so the next
		// check tries again.
		if (!rule->secid) {
			if (rule->label[0] == '*') {
				rule->secid = AA_SECID_WILDCARD;
			} else {
				// Names are parsed relative to the root namespace's unconfined label, not to the
				// profile's own namespace.
				struct aa_label *l = aa_label_parse(&root_ns->unconfined->label, rule->label, GFP_ATOMIC,
								    false, false);
				// An unresolvable rule ends the check with its error, whatever earlier rules
				// matched: the packet is refused rather than judged by half the rules.
				if (IS_ERR(l))
					return PTR_ERR(l);
				rule->secid = l->secid;
				// Only the number is kept in the rule; the reference gained by parsing is dropped
				// here, so the rule does not pin the label.
				aa_put_label(l);
			}
		}
		if (rule->secid == secid || rule->secid == AA_SECID_WILDCARD) {
			if (rule->deny)
				perms.deny = ~0u;
			else
				perms.allow = ~0u;
			if (rule->audit)
				perms.audit = ~0u;
		}
	}
	aa_apply_modes_to_perms(profile, &perms);
	return aa_check_perms(profile, &perms, request, ad, audit_net_cb);
}

extern "C" int avermor_secmark_check(struct aa_label *label, const char *op, u32 request, u32 secid,
				     const struct sock *sk)
{
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_NETV8, op);
	// No credentials are recorded, because the task running when a packet is handled need not be
	// the socket's owner.
	sk_audit_data(&ad, nullptr, sk);
	int error = 0;
	for (int i = 0; i < label->size; i++) {
		// Unconfined profiles are skipped one by one, so in a stacked label the confined ones
		// still decide.
		if (label->vec[i]->mode == AVERMOR_UNCONFINED)
			continue;
		int e = profile_secmark_perm(label->vec[i], request, secid, &ad);
		if (e)
			error = e;
	}
	return error;
}

static int avermor_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	// Zero means the packet was never marked, and secmark rules apply to marked traffic only.
	if (!skb->secmark)
		return 0;
	struct aa_sk_ctx *ctx = aa_sock(sk);
	/* A sock that never got a label cannot be judged: refuse marked
	 * traffic to it. */
	if (!ctx || !ctx->label)
		return -EACCES;
	return avermor_secmark_check(ctx->label, "recvmsg", AA_MAY_RECEIVE, skb->secmark, sk);
}

// Judges an incoming connection request by the label of the listening socket, before any socket
// exists for the new connection.
static int avermor_inet_conn_request(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	if (!skb->secmark)
		return 0;
	struct aa_sk_ctx *ctx = aa_sock(sk);
	if (!ctx || !ctx->label)
		return -EACCES;
	return avermor_secmark_check(ctx->label, "connect", AA_MAY_CONNECT, skb->secmark, sk);
}

extern "C" unsigned int avermor_ip_postroute(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	if (!skb->secmark)
		return NF_ACCEPT;
	struct sock *sk = skb->sk;
	/* A connection still being set up stands for its listener. */
	if (sk && !sk_fullsock(sk) && sk->sk_state == TCP_NEW_SYN_RECV)
		sk = inet_reqsk(sk)->rsk_listener;
	// Packets that belong to no socket, such as forwarded ones, have no label to be judged by.
	if (!sk)
		return NF_ACCEPT;
	struct aa_sk_ctx *ctx = aa_sock(sk);
	// An unlabelled sender is let through here, unlike on the receive side, where a marked packet
	// to an unlabelled socket is refused.
	if (!ctx || !ctx->label)
		return NF_ACCEPT;
	if (!avermor_secmark_check(ctx->label, "sendmsg", AA_MAY_SEND, skb->secmark, sk))
		return NF_ACCEPT;
	// The verdict carries the error number, so the sender can see a refused connection instead of
	// a silent loss.
	return NF_DROP_ERR(-ECONNREFUSED);
}

/* The peer's label as the caller's namespace sees it, with its mode;
 * the length is stored whether the text fits or not. */
static int avermor_socket_getpeersec_stream(struct socket *sock, sockptr_t optval, sockptr_t optlen,
					    unsigned int len)
{
	struct aa_label *label = begin_current_label();
	struct aa_sk_ctx *ctx = sock->sk ? aa_sock(sock->sk) : nullptr;
	char *text = nullptr;
	// This answer stands when the socket has no sock or no recorded peer.
	int error = -ENOPROTOOPT;
	if (ctx && ctx->peer) {
		int slen = aa_label_asxprint(&text, labels_ns(label), ctx->peer,
					     LABEL_PRINT_MODE | LABEL_PRINT_SUBNS | LABEL_PRINT_HIDE_UNCONFINED,
					     GFP_KERNEL);
		if (slen < 0) {
			error = -ENOMEM;
		} else {
			error = 0;
			// With room for 10 bytes and a text of 24, nothing is copied and the result is
			// -ERANGE, but 24 is still stored below so the caller can retry with enough room.
			if (unsigned(slen) > len)
				error = -ERANGE;
			else if (copy_to_sockptr(optval, text, size_t(slen)))
				error = -EFAULT;
			if (copy_to_sockptr(optlen, &slen, sizeof(slen)))
				error = -EFAULT;
		}
	}
	// Reached on every path, with text still null when no peer was printed; kfree accepts null.
	kfree(text);
	end_current_label(label);
	return error;
}

// No peer label is offered for datagrams, and secid is left untouched.
static int avermor_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	return -ENOPROTOOPT;
}

// One hook function serves both IP versions. Lower priorities run earlier, so a mark set by a
// later post-routing hook is not seen here.
static const struct nf_hook_ops avermor_nf_ops[] = {
	{.hook = avermor_ip_postroute, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = -225},
	{.hook = avermor_ip_postroute, .pf = NFPROTO_IPV6, .hooknum = NF_INET_POST_ROUTING, .priority = -225},
};

extern "C" int avermor_nf_register(struct net *net)
{
	return nf_register_net_hooks(net, avermor_nf_ops, ARRAY_SIZE(avermor_nf_ops));
}

extern "C" void avermor_nf_unregister(struct net *net)
{
	nf_unregister_net_hooks(net, avermor_nf_ops, ARRAY_SIZE(avermor_nf_ops));
}

static struct pernet_operations avermor_net_ops = {
	.init = avermor_nf_register,
	.exit = avermor_nf_unregister,
};

/* Every network namespace, present and future, gets the post-routing
 * hooks while the module is on. */
extern "C" int avermor_nf_ip_init(void)
{
	if (!avermor_enabled)
		return 0;
	int error = register_pernet_subsys(&avermor_net_ops);
	// Booting on without the hooks would leave outgoing marked traffic unchecked, so failure stops
	// the system.
	if (error)
		panic("Avermor: register_pernet_subsys: error %d\n", error);
	return 0;
}
device_initcall(avermor_nf_ip_init);

// Both label pointers must start null: later hooks test them for null or release whatever they
// hold.
static int avermor_sk_alloc_security(struct sock *sk, int family, gfp_t gfp)
{
	*aa_sock(sk) = {};
	return 0;
}

// The context owns one reference to each label. Clearing it afterwards leaves no stale pointers
// behind.
static void avermor_sk_free_security(struct sock *sk)
{
	struct aa_sk_ctx *ctx = aa_sock(sk);
	aa_put_label(ctx->label);
	aa_put_label(ctx->peer);
	*ctx = {};
}

// The new sock takes its own references, so either sock can be freed first. Anything it held
// before is released, or those labels would leak. A connection cloned from its listener inherits
// the listener's label this way.
static void avermor_sk_clone_security(const struct sock *sk, struct sock *newsk)
{
	struct aa_sk_ctx *ctx = aa_sock(sk), *n = aa_sock(newsk);
	aa_put_label(n->label);
	aa_put_label(n->peer);
	n->label = aa_get_label(ctx->label);
	n->peer = aa_get_label(ctx->peer);
}

static int avermor_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	if (!sock->sk)
		return 0;
	// Both branches yield a counted reference, which the context keeps. It must therefore not be
	// paired with end_current_label.
	struct aa_label *label = kern ? aa_get_label(kernel_t) : aa_begin_current_label();
	struct aa_sk_ctx *ctx = aa_sock(sock->sk);
	// The reference held so far is released before being replaced.
	aa_put_label(ctx->label);
	ctx->label = label;
	return 0;
}

// Fills in a label only if none is set, so an accepted connection keeps the one it was cloned
// with.
static void avermor_sock_graft(struct sock *sk, struct socket *parent)
{
	struct aa_sk_ctx *ctx = aa_sock(sk);
	if (!ctx->label)
		ctx->label = aa_begin_current_label();
}

static int avermor_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return aa_sk_perm("bind", AA_MAY_BIND, sock->sk);
}

static int avermor_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return aa_sk_perm("connect", AA_MAY_CONNECT, sock->sk);
}

static int avermor_socket_listen(struct socket *sock, int backlog)
{
	return aa_sk_perm("listen", AA_MAY_LISTEN, sock->sk);
}

// The listening socket is checked; newsock is not consulted.
static int avermor_socket_accept(struct socket *sock, struct socket *newsock)
{
	return aa_sk_perm("accept", AA_MAY_ACCEPT, sock->sk);
}

/* A TCP fast-open send connects as well. */
static int avermor_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	int error = aa_sk_perm("sendmsg", AA_MAY_SEND, sock->sk);
	struct sock *sk = sock->sk;
	// MSG_FASTOPEN with an address opens the connection without a connect call, so without this
	// check a task allowed to send but not to connect could still connect. TCP and MPTCP streams
	// over IPv4 and IPv6 qualify.
	if (!error && (msg->msg_flags & MSG_FASTOPEN) && msg->msg_name &&
	    (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
	    (sk->sk_protocol == IPPROTO_TCP || sk->sk_protocol == IPPROTO_MPTCP))
		error = aa_sk_perm("connect", AA_MAY_CONNECT, sk);
	return error;
}

static int avermor_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	return aa_sk_perm("recvmsg", AA_MAY_RECEIVE, sock->sk);
}

static int avermor_socket_getsockname(struct socket *sock)
{
	return aa_sk_perm("getsockname", AA_MAY_GETATTR_SOCK, sock->sk);
}

// Shares its permission with getsockname; only the operation name in the audit record tells them
// apart.
static int avermor_socket_getpeername(struct socket *sock)
{
	return aa_sk_perm("getpeername", AA_MAY_GETATTR_SOCK, sock->sk);
}

static int avermor_socket_getsockopt(struct socket *sock, int level, int optname)
{
	return aa_sk_perm("getsockopt", AA_MAY_GETOPT, sock->sk);
}

static int avermor_socket_setsockopt(struct socket *sock, int level, int optname)
{
	return aa_sk_perm("setsockopt", AA_MAY_SETOPT, sock->sk);
}

static int avermor_socket_shutdown(struct socket *sock, int how)
{
	return aa_sk_perm("socket_shutdown", AA_MAY_SHUTDOWN, sock->sk);
}

struct security_hook_list avermor_net_hooks[] = {
	HVK_HOOK_INIT(sk_alloc_security, avermor_sk_alloc_security),
	HVK_HOOK_INIT(sk_free_security, avermor_sk_free_security),
	HVK_HOOK_INIT(sk_clone_security, avermor_sk_clone_security),
	HVK_HOOK_INIT(socket_post_create, avermor_socket_post_create),
	HVK_HOOK_INIT(sock_graft, avermor_sock_graft),
	HVK_HOOK_INIT(socket_bind, avermor_socket_bind),
	HVK_HOOK_INIT(socket_connect, avermor_socket_connect),
	HVK_HOOK_INIT(socket_listen, avermor_socket_listen),
	HVK_HOOK_INIT(socket_accept, avermor_socket_accept),
	HVK_HOOK_INIT(socket_sendmsg, avermor_socket_sendmsg),
	HVK_HOOK_INIT(socket_recvmsg, avermor_socket_recvmsg),
	HVK_HOOK_INIT(socket_getsockname, avermor_socket_getsockname),
	HVK_HOOK_INIT(socket_getpeername, avermor_socket_getpeername),
	HVK_HOOK_INIT(socket_getsockopt, avermor_socket_getsockopt),
	HVK_HOOK_INIT(socket_setsockopt, avermor_socket_setsockopt),
	HVK_HOOK_INIT(socket_shutdown, avermor_socket_shutdown),
	HVK_HOOK_INIT(socket_sock_rcv_skb, avermor_socket_sock_rcv_skb),
	HVK_HOOK_INIT(socket_getpeersec_stream, avermor_socket_getpeersec_stream),
	HVK_HOOK_INIT(socket_getpeersec_dgram, avermor_socket_getpeersec_dgram),
	HVK_HOOK_INIT(inet_conn_request, avermor_inet_conn_request),
};
const int avermor_net_hooks_count = ARRAY_SIZE(avermor_net_hooks);

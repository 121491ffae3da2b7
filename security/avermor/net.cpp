// Network mediation: a confined task creates sockets only of the families
// and types its profiles name.
#include <korvu/audit.h>
#include <korvu/errno.h>
#include <korvu/net.h>
#include <korvu/socket.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/net.h"
#include "include/policy.h"

static const char *const address_family_names[] = {
	"unspec", "unix", "inet", "ax25", "ipx", "appletalk", "netrom", "bridge", "atmpvc", "x25", "inet6",
	"rose", nullptr, "netbeui", "security", "key", "netlink", "packet", "ash", "econet", "atmsvc", "rds",
	"sna", "irda", "pppox", "wanpipe", "llc", "ib", "mpls", "can", "tipc", "bluetooth", "iucv", "rxrpc",
	"isdn", "phonet", "ieee802154", "caif", "alg", "nfc", "vsock", "kcm", "qipcrtr", "smc", "xdp", "mctp",
};
static const char *const sock_type_names[] = {
	nullptr, "stream", "dgram", "raw", "rdm", "seqpacket", "dccp", nullptr, nullptr, nullptr, "packet",
};
static const char *const net_mask_names[32] = {
	"unknown", "send", "receive", "unknown", "create", "shutdown", "connect", "unknown",
	"setattr", "getattr", "setcred", "getcred", "chmod", "chown", "chgrp", "lock",
	"mmap", "mprot", "unknown", "unknown", "accept", "bind", "listen", "unknown",
	"setopt", "getopt", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
};
#define NET_PERMS_MASK 0x3700376u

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

static void audit_net_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	int family = ad->net.family, type = ad->net.type;
	const size_t nfam = sizeof(address_family_names) / sizeof(address_family_names[0]);
	const size_t ntype = sizeof(sock_type_names) / sizeof(sock_type_names[0]);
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
		if (ad->denied & NET_PERMS_MASK) {
			audit_log_format(ab, " denied_mask=");
			audit_names(ab, ad->denied & NET_PERMS_MASK);
		}
	}
}

extern "C" int aa_profile_af_perm(struct aa_profile *profile, struct avermor_audit_data *ad, u32 request, u16 family,
				  int type)
{
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	struct aa_policydb *pdb = rules->policy;
	aa_state_t state = pdb->start[AA_CLASS_NETV8];
	if (profile->mode == AVERMOR_UNCONFINED || !state)
		return 0;
	/* Family, then type, each a big-endian 16-bit number. */
	char key[4] = {char(family >> 8), char(family), char(u16(type) >> 8), char(type)};
	state = aa_dfa_match_len(pdb->dfa, state, key, 4);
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
	for (int i = 0; i < label->size; i++) {
		int e = aa_profile_af_perm(label->vec[i], &ad, request, family, type);
		if (e)
			error = e;
	}
	return error;
}

extern "C" int avermor_socket_create(int family, int type, int protocol, int kern)
{
	if (kern)
		return 0;
	struct aa_label *label = begin_current_label();
	int error = 0;
	if (!unconfined(label))
		error = aa_af_perm(current_cred(), label, "create", AA_MAY_CREATE_SOCK, u16(family), type & SOCK_TYPE_MASK,
				   protocol);
	end_current_label(label);
	return error;
}

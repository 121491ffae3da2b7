/* Network mediation of the path-profile module. */
#pragma once

#include <korvu/types.h>

/* Defines the socket permission bits and declares the checks that use them, from socket creation
   to secmarks and outgoing packets. Several bits reuse file permission values, for instance 0x2 is
   both AA_MAY_SEND here and AA_MAY_WRITE in perms.h, so a mask has meaning only together with its
   rule class. */
#define AA_MAY_SEND 0x2u
#define AA_MAY_RECEIVE 0x4u
#define AA_MAY_CREATE_SOCK 0x10u
#define AA_MAY_SHUTDOWN 0x20u
#define AA_MAY_CONNECT 0x40u
#define AA_MAY_GETATTR_SOCK 0x200u
#define AA_MAY_ACCEPT 0x100000u
#define AA_MAY_BIND 0x200000u
#define AA_MAY_LISTEN 0x400000u
#define AA_MAY_SETOPT 0x1000000u
#define AA_MAY_GETOPT 0x2000000u

/* A secmark rule's secid once resolved to "*", matching every mark. */
#define AA_SECID_WILDCARD 1u

struct aa_label;
struct aa_profile;
struct avermor_audit_data;
struct cred;
struct net;
struct nf_hook_state;
struct sk_buff;
struct sock;
struct socket;

/* A socket's creator and its peer, in the sock's security blob. */
struct aa_sk_ctx {
	struct aa_label *label;
	struct aa_label *peer;
};

struct security_hook_list;

extern "C" {
/* Takes a single profile, while aa_af_perm takes a whole label, which may stack several profiles. */
int aa_profile_af_perm(struct aa_profile *profile, struct avermor_audit_data *ad, u32 request, u16 family, int type);
int aa_af_perm(const struct cred *subj_cred, struct aa_label *label, const char *op, u32 request, u16 family,
	       int type, int protocol);
int avermor_socket_create(int family, int type, int protocol, int kern);
int aa_sk_perm(const char *op, u32 request, struct sock *sk);
int aa_sock_file_perm(const struct cred *subj_cred, struct aa_label *label, const char *op, u32 request,
		      struct socket *sock);
int avermor_secmark_check(struct aa_label *label, const char *op, u32 request, u32 secid, const struct sock *sk);
/* Has the netfilter hook signature, so its result is a packet verdict and not an error code. */
unsigned int avermor_ip_postroute(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);
int avermor_nf_register(struct net *net);
void avermor_nf_unregister(struct net *net);
int avermor_nf_ip_init(void);
extern struct security_hook_list avermor_net_hooks[];
/* The array above is declared without a bound, so other files cannot use sizeof on it and need
   this count. */
extern const int avermor_net_hooks_count;
}

/* Network mediation of the path-profile module. */
#pragma once

#include <korvu/types.h>

#define AA_MAY_CREATE_SOCK 0x10u

struct aa_label;
struct aa_profile;
struct avermor_audit_data;
struct cred;

extern "C" {
int aa_profile_af_perm(struct aa_profile *profile, struct avermor_audit_data *ad, u32 request, u16 family, int type);
int aa_af_perm(const struct cred *subj_cred, struct aa_label *label, const char *op, u32 request, u16 family,
	       int type, int protocol);
int avermor_socket_create(int family, int type, int protocol, int kern);
}

/* Security identifiers of path-profile labels. */
#pragma once

#include <korvu/types.h>

/* Ties labels to numeric identifiers and text contexts; zero means no identifier, so label
   teardown tests for it before freeing and stores it afterwards. */
#define AA_SECID_INVALID 0

struct aa_label;

extern "C" {
int aa_alloc_secid(struct aa_label *label, gfp_t gfp);
void aa_free_secid(u32 secid);
void aa_secid_update(u32 secid, struct aa_label *label);
struct aa_label *aa_secid_to_label(u32 secid);
int avermor_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
int avermor_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
void avermor_release_secctx(char *secdata, u32 seclen);
}

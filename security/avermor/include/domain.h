/* Exec transitions of the path-profile module. */
#pragma once

struct korvu_binprm;

#include <korvu/types.h>

#define CHANGE_TEST 0x1
#define CHANGE_ONEXEC 0x4
#define CHANGE_STACK 0x8

extern "C" {
int avermor_bprm_creds_for_exec(struct korvu_binprm *bprm);
int aa_change_hat(char **hats, int count, u64 token, int flags);
}

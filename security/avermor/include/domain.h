/* Exec transitions of the path-profile module. */
#pragma once

struct korvu_binprm;

extern "C" {
int avermor_bprm_creds_for_exec(struct korvu_binprm *bprm);
}

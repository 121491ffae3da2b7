// The path-profile module's parameters and its start-up of the automata
// every profile falls back on.
#include <korvu/errno.h>

#include "include/audit.h"
#include "include/match.h"
#include "include/perms.h"
#include "include/policy.h"

extern "C" {
int avermor_enabled = 1;
int avermor_initialized;
bool aa_g_paranoid_load = true;
unsigned int aa_g_path_max = 8192;
bool aa_g_logsyscall;
bool aa_g_lock_policy;
bool aa_g_audit_header = true;
int aa_g_audit = AUDIT_NORMAL;
bool aa_g_debug;
int aa_g_rawdata_compression_level = 3;
bool aa_g_export_binary = true;
bool aa_g_hash_policy = true;
int aa_g_profile_mode = AVERMOR_ENFORCE;
}

/* The null and stack-split automata, then the database that never matches
 * and that profiles without tables of their own share. */
extern "C" int aa_setup_policy_engine(void)
{
	int error = aa_setup_dfa_engine();
	if (error)
		return error;
	error = aa_setup_nullpdb();
	if (error)
		aa_teardown_dfa_engine();
	return error;
}

extern "C" void aa_teardown_policy_engine(void)
{
	aa_teardown_nullpdb();
	aa_teardown_dfa_engine();
}

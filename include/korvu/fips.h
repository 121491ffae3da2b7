/* FIPS mode: a boot-time switch ("fips=") that tightens the rules of the
 * cryptographic API, and the chain told when a self-test fails in it. */
#pragma once

#include <korvu/notifier.h>

extern "C" {
extern int fips_enabled;
extern struct atomic_notifier_head fips_fail_notif_chain;
/* In FIPS mode, tells the chain (event 0) that a self-test failed. */
void fips_fail_notify(void);
}

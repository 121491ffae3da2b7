/* Until the CIPSO label cache and option parser: only their settings
 * exist, at their initial values, and nothing reads them. */
#include <korvu/cipso_ipv4.h>

extern "C" {
int cipso_v4_cache_enabled = 1;
int cipso_v4_cache_bucketsize = 10;
int cipso_v4_rbm_optfmt = 0;
int cipso_v4_rbm_strictvalid = 1;
}

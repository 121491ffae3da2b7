#pragma once

/* The labelled-option settings under /proc/sys/net/ipv4. */
extern "C" {
extern int cipso_v4_cache_enabled;
extern int cipso_v4_cache_bucketsize;
extern int cipso_v4_rbm_optfmt;
extern int cipso_v4_rbm_strictvalid;
}

/* Route metrics given in a route request, made into a shared block. */
#pragma once

#include <korvu/dst.h>

struct nlattr;
struct netlink_ext_ack;

/* Set in RTAX_FEATURES when the route's congestion control needs ECN;
 * never accepted from a request. */
#define DST_FEATURE_ECN_CA (1U << 31)
/* The largest MSS and MTU a route may state (the MTU stays 15 below the
 * largest packet, IP_MAX_MTU). */
#define FIB_METRIC_MAX_MTU 0xFFF0U
#define IP_MAX_ADVMSS (65535U - 40U)

extern "C" {
/* A block with one reference, dst_default_metrics for no attributes, or
 * an error pointer (-ENOMEM, -EINVAL with a message). */
struct dst_metrics *ip_fib_metrics_init(struct nlattr *fc_mx, int fc_mx_len, struct netlink_ext_ack *extack);
}

/* Drops a route's reference on its metrics; the shared defaults are never
 * freed. */
void ip_fib_metrics_put(struct dst_metrics *fib_metrics);

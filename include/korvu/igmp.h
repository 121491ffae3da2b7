/* IPv4 multicast group memberships of this host. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/types.h>

struct in_device;

extern "C" {
/* Whether the device has joined mc_addr for traffic from src_addr of IP
 * protocol proto. Caller holds RCU. */
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);
}

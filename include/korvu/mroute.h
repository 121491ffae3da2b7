/* IPv4 multicast routing. */
#pragma once

extern "C" {
int ip_mr_init(void);
}

/* The IP tunnel core. */
#pragma once

extern "C" {
void ip_tunnel_core_init(void);
}

/* The netfilter hook core. */
#pragma once

extern "C" {
int netfilter_init(void);
}

/* Ethernet addresses. */
#pragma once

#include <korvu/types.h>

#define ETH_ALEN 6

extern "C" {
/* Parses "xx:xx:xx:xx:xx:xx"; mac is untouched unless the text is valid. */
bool mac_pton(const char *s, u8 *mac);
}

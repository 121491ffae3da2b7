/* IPv6 neighbour discovery: the neighbour table of IPv6 next hops. */
#pragma once

#include <korvu/neighbour.h>

extern "C" {
extern struct neigh_table nd_tbl;
}

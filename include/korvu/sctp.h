/* An SCTP association as the security hooks see it. The system has no
 * SCTP protocol: this is the record its hooks are given, the socket it
 * belongs to and the two labels the modules keep in it. */
#pragma once

#include <korvu/types.h>

struct sock;

struct sctp_association {
	struct sock *sk;
	u32 secid;	/* what a peeled-off or accepted socket takes */
	u32 peer_secid; /* the association's peer */
};

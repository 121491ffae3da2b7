/* Until TCP over IPv6: no socket runs on this protocol record, so
 * IPV6_ADDRFORM never finds an IPv6 TCP socket to turn into IPv4. */
#include <korvu/tcp.h>

extern "C" {

struct proto tcpv6_prot;

} // extern "C"

# The udp program as /confined/udp: IPv4 datagram sockets with every
# operation.
profile /confined/udp {
  network inet dgram,
}

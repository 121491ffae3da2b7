# The udp program as /confined/udp: IPv4 datagram sockets may be made but
# not connected.
profile /confined/udp {
  network (create) inet dgram,
}

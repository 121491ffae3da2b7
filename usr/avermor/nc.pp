# A copy of busybox as /confined/nc: datagram sockets of IPv4 only.
profile /confined/nc {
  network inet dgram,
}

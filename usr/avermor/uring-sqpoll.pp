# The uring program as /confined/uring, with a polling thread allowed.
profile /confined/uring {
  io_uring sqpoll,
}

# A copy of busybox as /hats/sh with one hat, which alone may read
# /etc/shadow.
profile /hats/sh {
  /proc/** rw,
  ^hat {
    /proc/** rw,
    /etc/shadow r,
  }
}

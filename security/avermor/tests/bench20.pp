# Twenty file rules for the open and close benchmark; the benchmark's file
# is named by the last.
profile /bench/confined {
  /usr/** r,
  /etc/hosts r,
  /etc/passwd r,
  /etc/group r,
  deny /etc/shadow r,
  /tmp/** rw,
  /var/log/*.log a,
  /home/*/** rw,
  /proc/** r,
  /sys/** r,
  /dev/null rw,
  /dev/zero r,
  /dev/tty rw,
  /bin/* ix,
  /lib/** rm,
  /run/*.pid rw,
  /srv/{www,ftp}/** r,
  /opt/[a-z]*/bin/* ix,
  /mnt/?/** r,
  /{,bench/}bench{,/} rw,
}

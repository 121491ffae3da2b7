/* Netlink sockets, as far as other subsystems reach them through open
 * files. */
#pragma once

struct file;
struct sock;

extern "C" {
/* The netlink socket of an open file, referenced; an error pointer
 * -ENOTSOCK for a file that is no socket, -EINVAL for another kind of
 * socket. */
struct sock *netlink_getsockbyfilp(struct file *filp);
}

/* IPv4 per-device state. */
#pragma once

#include <korvu/compiler.h>

struct net_device;

extern "C" {
/* Writes the device's IPv4 addresses as interface records of size bytes
 * into buf (len bytes of room), or with buf NULL counts the bytes they
 * need; returns that count or -EFAULT. */
int inet_gifconf(struct net_device *dev, char __user *buf, int len, int size);
}

/* Until the device ioctls: no device is registered, so every interface
 * request names a device that does not exist (-ENODEV) and the interface
 * list is empty. */
#include <korvu/errno.h>
#include <korvu/netdevice.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/if.h>

extern "C" {

int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, void __user *data, bool *need_copyout)
{
	if (need_copyout)
		*need_copyout = false;
	if ((cmd & 0xff00) != 0x8900)
		return -ENOTTY;
	return -ENODEV;
}

int dev_ifconf(struct net *net, struct ifconf __user *uifc)
{
	struct ifconf ifc;

	if (copy_from_user(&ifc, uifc, sizeof(ifc)))
		return -EFAULT;
	ifc.ifc_len = 0;
	if (copy_to_user(&uifc->ifc_len, &ifc.ifc_len, sizeof(int)))
		return -EFAULT;
	return 0;
}

} // extern "C"

/* Until capabilities: the inode privilege test is the capability layer's
 * rule: ns can name both the inode's owner and group through the mount's id
 * mapping. */
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/fs.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/uidgid.h>

extern "C" {

/* Whether ns can name both the owner and the group of inode, seen through
 * the mount's id mapping. */
__weak bool privileged_wrt_inode_uidgid(struct user_namespace *ns, struct mnt_idmap *idmap,
						   const struct inode *inode)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

	return vfsuid_valid(vfsuid) && vfsgid_valid(vfsgid) && kuid_has_mapping(ns, vfsuid_into_kuid(vfsuid)) &&
	       kgid_has_mapping(ns, vfsgid_into_kgid(vfsgid));
}

} // extern "C"

/* Name hashes of kernfs nodes: the key that orders a directory's children
 * and the position a directory reader resumes at. */
#include <korvu/kernfs.h>

/* 0 and 1 are the positions of "." and "..", KERNFS_DIR_POS_END the end
 * of a directory; no name may hash to them. */
unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	u64 h = (u64)(uintptr_t)ns;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++)
		h = (h + ((u64)*p << 4) + (*p >> 4)) * 11;
	unsigned int hash = (unsigned int)((h * 0x61C8864680B583EBULL) >> 32);
	hash &= 0x7fffffffU;
	if (hash < 2)
		hash += 2;
	if (hash >= KERNFS_DIR_POS_END)
		hash = KERNFS_DIR_POS_END - 1;
	return hash;
}

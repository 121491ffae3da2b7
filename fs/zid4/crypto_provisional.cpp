/* Until zid4's file-name set-up: encrypted and case-folded directories are
 * refused at mount, so a name is looked up as given: the on-disk name is
 * the user's name, with no hash prepared and nothing allocated. */
#include <korvu/dcache.h>
#include <korvu/string.h>

#include "zid4.h"

int zid4_fname_setup_filename(struct inode *dir, const struct qstr *iname, int lookup, struct zid4_filename *fname)
{
	memset(fname, 0, sizeof(*fname));
	fname->usr_fname = iname;
	fname->disk_name.name = (unsigned char *)iname->name;
	fname->disk_name.len = iname->len;
	return 0;
}

int zid4_fname_prepare_lookup(struct inode *dir, struct dentry *dentry, struct zid4_filename *fname)
{
	return zid4_fname_setup_filename(dir, &dentry->d_name, 1, fname);
}

void zid4_fname_free_filename(struct zid4_filename *fname)
{
	fname->usr_fname = nullptr;
	fname->disk_name.name = nullptr;
	fname->crypto_buf.name = nullptr;
	fname->cf_name.name = nullptr;
}

// Helpers every NFS implementation shares: translating the protocol's
// status codes into this system's errors and back, and the slots where an
// NFS client registers its server-side copy operations. No caller is
// built into the image; NFS modules use them.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/nfs_common.h>

namespace {

struct nfs_errtbl_entry {
	int stat;
	int errno_;
};

/* Statuses of NFS versions 2 and 3. */
constexpr nfs_errtbl_entry nfs_errtbl[] = {
	{0, 0},		    {1, -EPERM},	{2, -ENOENT},	  {5, -EIO},	     {6, -ENXIO},
	{13, -EACCES},	    {17, -EEXIST},	{18, -EXDEV},	  {19, -ENODEV},     {20, -ENOTDIR},
	{21, -EISDIR},	    {22, -EINVAL},	{27, -EFBIG},	  {28, -ENOSPC},     {30, -EROFS},
	{31, -EMLINK},	    {63, -ENAMETOOLONG}, {66, -ENOTEMPTY}, {69, -EDQUOT},     {70, -ESTALE},
	{71, -EREMOTE},	    {10001, -521},	{10002, -522},	  {10003, -523},     {10004, -524},
	{10005, -525},	    {10006, -EREMOTEIO}, {10007, -527},   {10008, -528},
};
static_assert(ARRAY_SIZE(nfs_errtbl) == 29);

/* Statuses of NFS version 4 that map both ways. */
constexpr nfs_errtbl_entry nfs4_errtbl_common[] = {
	{0, 0},		    {1, -EPERM},	{2, -ENOENT},	  {5, -EIO},	     {6, -ENXIO},
	{13, -EACCES},	    {17, -EEXIST},	{18, -EXDEV},	  {20, -ENOTDIR},    {21, -EISDIR},
	{22, -EINVAL},	    {27, -EFBIG},	{28, -ENOSPC},	  {30, -EROFS},	     {31, -EMLINK},
	{63, -ENAMETOOLONG}, {66, -ENOTEMPTY}, {69, -EDQUOT},	  {70, -ESTALE},     {10001, -521},
	{10003, -523},	    {10004, -524},	{10005, -525},	  {10007, -527},     {10029, -ELOOP},
	{10045, -EDEADLK},
};
static_assert(ARRAY_SIZE(nfs4_errtbl_common) == 26);

/* Errors of local I/O that only map towards a status. */
constexpr nfs_errtbl_entry nfs4_errtbl_localio[] = {
	{5, -EREMOTEIO}, {10008, -EAGAIN}, {27, -E2BIG},      {70, -EBADF},	  {70, -518},
	{10008, -ETIMEDOUT}, {10008, -512}, {10008, -ENOMEM}, {5, -ETXTBSY},	  {5, -EBUSY},
	{10006, -526},	 {10006, -ENFILE}, {5, -EUCLEAN},     {1, -ENOKEY},
};
static_assert(ARRAY_SIZE(nfs4_errtbl_localio) == 14);

constexpr int NFS4ERR_SERVERFAULT = 10006;

template <size_t N>
const nfs_errtbl_entry *find_stat(const nfs_errtbl_entry (&tbl)[N], int stat)
{
	for (const auto &e : tbl)
		if (e.stat == stat)
			return &e;
	return nullptr;
}

template <size_t N>
const nfs_errtbl_entry *find_errno(const nfs_errtbl_entry (&tbl)[N], int errno_)
{
	for (const auto &e : tbl)
		if (e.errno_ == errno_)
			return &e;
	return nullptr;
}

} // namespace

extern "C" {

struct nfs_ssc_client_ops_tbl nfs_ssc_client_tbl;

int nfs_stat_to_errno(u32 status)
{
	const nfs_errtbl_entry *e = status <= 0x7fffffffu ? find_stat(nfs_errtbl, (int)status) : nullptr;

	return e ? e->errno_ : -EIO;
}

int nfs4_stat_to_errno(int stat)
{
	const nfs_errtbl_entry *e = find_stat(nfs4_errtbl_common, stat);

	if (e)
		return e->errno_;
	switch (stat) {
	case 10006:
		return -EREMOTEIO;
	case 10012:
		return -EAGAIN;
	case 10044:
		return -EOPNOTSUPP;
	case 10095:
		return -ENODATA;
	case 10096:
		return -E2BIG;
	}
	/* Unknown statuses of the protocol's range pass through negated. */
	if (stat < 10001 || stat > 10100)
		return -EREMOTEIO;
	return -stat;
}

u32 nfs_localio_errno_to_nfs4_stat(int errno_)
{
	const nfs_errtbl_entry *e = find_errno(nfs4_errtbl_common, errno_);

	if (!e)
		e = find_errno(nfs4_errtbl_localio, errno_);
	return e ? (u32)e->stat : NFS4ERR_SERVERFAULT;
}

void nfs42_ssc_register(const struct nfs4_ssc_client_ops *ops) { nfs_ssc_client_tbl.ssc_nfs4_ops = ops; }

void nfs42_ssc_unregister(const struct nfs4_ssc_client_ops *ops)
{
	if (nfs_ssc_client_tbl.ssc_nfs4_ops == ops)
		nfs_ssc_client_tbl.ssc_nfs4_ops = nullptr;
}

void nfs_ssc_register(const struct nfs_ssc_client_ops *ops) { nfs_ssc_client_tbl.ssc_nfs_ops = ops; }

void nfs_ssc_unregister(const struct nfs_ssc_client_ops *ops)
{
	if (nfs_ssc_client_tbl.ssc_nfs_ops == ops)
		nfs_ssc_client_tbl.ssc_nfs_ops = nullptr;
}

} // extern "C"

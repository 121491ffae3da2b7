/* What every NFS implementation shares: status-code translation and the
 * registration slots of server-side copy. */
#pragma once

#include <korvu/types.h>

struct nfs4_ssc_client_ops;
struct nfs_ssc_client_ops;

struct nfs_ssc_client_ops_tbl {
	const struct nfs4_ssc_client_ops *ssc_nfs4_ops;
	const struct nfs_ssc_client_ops *ssc_nfs_ops;
};

extern "C" {
extern struct nfs_ssc_client_ops_tbl nfs_ssc_client_tbl;

int nfs_stat_to_errno(u32 status);
int nfs4_stat_to_errno(int stat);
u32 nfs_localio_errno_to_nfs4_stat(int errno_);

void nfs42_ssc_register(const struct nfs4_ssc_client_ops *ops);
void nfs42_ssc_unregister(const struct nfs4_ssc_client_ops *ops);
void nfs_ssc_register(const struct nfs_ssc_client_ops *ops);
void nfs_ssc_unregister(const struct nfs_ssc_client_ops *ops);
}

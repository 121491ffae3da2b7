/* AMD (and Hygon) northbridges: the per-node PCI functions and what is
 * done through them. */
#pragma once

#include <korvu/ioport.h>
#include <korvu/types.h>

struct pci_dev;
struct threshold_bank;

/* The L3 state the cache code keeps per node: the highest index that can
 * be disabled and the size of each sub-cache. */
struct amd_l3_cache {
	unsigned int indices;
	u8 subcaches[4];
};

struct amd_northbridge {
	struct pci_dev *root;
	struct pci_dev *misc;
	struct pci_dev *link;
	struct amd_l3_cache l3_cache;
	struct threshold_bank *bank4;
};

struct amd_northbridge_info {
	u16 num;
	u64 flags;
	struct amd_northbridge *nb;
};

#define AMD_NB_GART (1U << 0)
#define AMD_NB_L3_INDEX_DISABLE (1U << 1)
#define AMD_NB_L3_PARTITIONING (1U << 2)

extern "C" {
extern struct amd_northbridge_info amd_northbridges;

int init_amd_nbs(void);
u16 amd_nb_num(void);
bool amd_nb_has_feature(unsigned int feature);
/* The node's record, or NULL past the last node. */
struct amd_northbridge *node_to_amd_nb(int node);
/* Whether the vendor (low half) and device (high half) dword of a
 * function is a northbridge's miscellaneous function. */
bool early_is_amd_nb(u32 device);
int amd_smn_read(u16 node, u32 address, u32 *value);
int amd_smn_write(u16 node, u32 address, u32 value);
void amd_flush_garts(void);
int amd_get_subcaches(int cpu);
int amd_set_subcaches(int cpu, unsigned long mask);
/* The family 10h and later ECAM range from MSR 0xc0010058, or NULL. */
struct resource *amd_get_mmconfig_range(struct resource *res);
void check_enable_amd_mmconf_dmi(void);
}

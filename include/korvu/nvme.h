/* NVM Express: the controller registers, the 64-byte submission entry,
 * the 16-byte completion entry and the identify records the host driver
 * reads. Everything here is little endian on the wire, as on this CPU. */
#pragma once

#include <korvu/types.h>
#include <korvu/spinlock.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

/* Controller registers, offsets in BAR 0. */
enum {
	NVME_REG_CAP = 0x00,
	NVME_REG_VS = 0x08,
	NVME_REG_INTMS = 0x0c,
	NVME_REG_INTMC = 0x10,
	NVME_REG_CC = 0x14,
	NVME_REG_CSTS = 0x1c,
	NVME_REG_NSSR = 0x20,
	NVME_REG_AQA = 0x24,
	NVME_REG_ASQ = 0x28,
	NVME_REG_ACQ = 0x30,
	NVME_REG_CMBLOC = 0x38,
	NVME_REG_CMBSZ = 0x3c,
	NVME_REG_DBS = 0x1000,
};

#define NVME_CAP_MQES(cap) ((cap) & 0xffff)
#define NVME_CAP_TIMEOUT(cap) (((cap) >> 24) & 0xff)
#define NVME_CAP_STRIDE(cap) (((cap) >> 32) & 0xf)
#define NVME_CAP_NSSRC(cap) (((cap) >> 36) & 0x1)
#define NVME_CAP_MPSMIN(cap) (((cap) >> 48) & 0xf)
#define NVME_CAP_CMBS(cap) (((cap) >> 57) & 0x1)

enum {
	NVME_CC_ENABLE = 1 << 0,
	NVME_CC_CSS_NVM = 0 << 4,
	NVME_CC_MPS_SHIFT = 7,
	NVME_CC_AMS_RR = 0 << 11,
	NVME_CC_SHN_NONE = 0 << 14,
	NVME_CC_SHN_NORMAL = 1 << 14,
	NVME_CC_SHN_MASK = 3 << 14,
	NVME_CC_IOSQES = 6 << 16,
	NVME_CC_IOCQES = 4 << 20,
	NVME_CSTS_RDY = 1 << 0,
	NVME_CSTS_CFS = 1 << 1,
	NVME_CSTS_SHST_CMPLT = 2 << 2,
	NVME_CSTS_SHST_MASK = 3 << 2,
};

/* Admin opcodes. */
enum nvme_admin_opcode {
	nvme_admin_delete_sq = 0x00,
	nvme_admin_create_sq = 0x01,
	nvme_admin_delete_cq = 0x04,
	nvme_admin_create_cq = 0x05,
	nvme_admin_identify = 0x06,
	nvme_admin_abort_cmd = 0x08,
	nvme_admin_set_features = 0x09,
	nvme_admin_get_features = 0x0a,
};

/* I/O opcodes of the NVM command set. */
enum nvme_opcode {
	nvme_cmd_flush = 0x00,
	nvme_cmd_write = 0x01,
	nvme_cmd_read = 0x02,
};

enum {
	NVME_ID_CNS_NS = 0x00,
	NVME_ID_CNS_CTRL = 0x01,
	NVME_ID_CNS_NS_ACTIVE_LIST = 0x02,
	NVME_FEAT_NUM_QUEUES = 0x07,
	NVME_QUEUE_PHYS_CONTIG = 1 << 0,
	NVME_CQ_IRQ_ENABLED = 1 << 1,
	NVME_RW_FUA = 1 << 14, /* in the upper half of dword 12 */
};

struct nvme_command {
	u8 opcode;
	u8 flags;
	u16 command_id;
	u32 nsid;
	u32 cdw2;
	u32 cdw3;
	u64 metadata;
	u64 prp1;
	u64 prp2;
	u32 cdw10;
	u32 cdw11;
	u32 cdw12;
	u32 cdw13;
	u32 cdw14;
	u32 cdw15;
};
static_assert(sizeof(struct nvme_command) == 64);

struct nvme_completion {
	u32 result;
	u32 rsvd;
	u16 sq_head;
	u16 sq_id;
	u16 command_id;
	u16 status; /* bit 0 is the phase tag */
};
static_assert(sizeof(struct nvme_completion) == 16);

/* Status field (phase bit shifted out). */
enum {
	NVME_SC_SUCCESS = 0x0,
	NVME_SC_INVALID_OPCODE = 0x1,
	NVME_SC_INVALID_FIELD = 0x2,
	NVME_SC_LBA_RANGE = 0x80,
	NVME_SC_CAP_EXCEEDED = 0x81,
	NVME_SC_NS_NOT_READY = 0x82,
	NVME_SC_ABORT_REQ = 0x7,
	NVME_SC_HOST_ABORTED_CMD = 0x371,
	NVME_SC_MORE = 0x2000,
	NVME_SC_DNR = 0x4000,
};

/* Identify Controller, the fields the host uses. */
struct nvme_id_ctrl {
	u16 vid;
	u16 ssvid;
	char sn[20];
	char mn[40];
	char fr[8];
	u8 rab;
	u8 ieee[3];
	u8 cmic;
	u8 mdts;
	u16 cntlid;
	u32 ver;
	u8 rsvd84[172];
	u16 oacs;
	u8 acl; /* Abort Command Limit, zero-based */
	u8 aerl;
	u8 rsvd260[252];
	u8 sqes;
	u8 cqes;
	u16 maxcmd;
	u32 nn;
	u16 oncs;
	u16 fuses;
	u8 fna;
	u8 vwc;
	u8 rsvd526[242];
	char subnqn[256];
	u8 rsvd1024[3072];
};
static_assert(sizeof(struct nvme_id_ctrl) == 4096);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, mdts) == 77);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, oacs) == 256);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, acl) == 258);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, nn) == 516);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, vwc) == 525);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, subnqn) == 768);

struct nvme_lbaf {
	u16 ms;
	u8 ds;
	u8 rp;
};

/* Identify Namespace, the fields the host uses. */
struct nvme_id_ns {
	u64 nsze;
	u64 ncap;
	u64 nuse;
	u8 nsfeat;
	u8 nlbaf;
	u8 flbas;
	u8 mc;
	u8 dpc;
	u8 dps;
	u8 nmic;
	u8 rescap;
	u8 rsvd32[96];
	struct nvme_lbaf lbaf[64];
	u8 rsvd384[3712];
};
static_assert(sizeof(struct nvme_id_ns) == 4096);
static_assert(__builtin_offsetof(struct nvme_id_ns, flbas) == 26);
static_assert(__builtin_offsetof(struct nvme_id_ns, lbaf) == 128);

/* The LBA format in use: bits 3:0 of flbas and, above 16 formats, bits 6:5. */
static inline unsigned int nvme_lbaf_index(u8 flbas) { return (flbas & 0xf) | ((flbas & 0x60) >> 1); }

/* Controller states; DELETING, DELETING_NOIO and DEAD are terminal. */
enum nvme_ctrl_state : u32 {
	NVME_CTRL_NEW = 0,
	NVME_CTRL_LIVE = 1,
	NVME_CTRL_RESETTING = 2,
	NVME_CTRL_CONNECTING = 3,
	NVME_CTRL_DELETING = 4,
	NVME_CTRL_DELETING_NOIO = 5,
	NVME_CTRL_DEAD = 6,
};

/* The transport-independent controller record (the part of it the
 * PCI Express transport uses so far). */
struct nvme_ctrl {
	enum nvme_ctrl_state state; /* written only under lock */
	spinlock_t lock;
	struct wait_queue_head state_wq; /* woken on every state change */
	struct work_struct reset_work; /* the transport's reset, on nvme_reset_wq */
	u32 ctrl_config; /* what the host last wrote to CC */
};

extern "C" {
/* Puts a controller in state NEW with its lock and wait queue ready. */
void nvme_init_ctrl_state(struct nvme_ctrl *ctrl);
/* Moves ctrl to new_state when the state machine allows it from the
 * current state; true when it did. Any context. */
bool nvme_change_ctrl_state(struct nvme_ctrl *ctrl, enum nvme_ctrl_state new_state);
/* The state's name as /sys/class/nvme/nvmeN/state shows it, or
 * "unknown state" for a value outside the enumeration. */
const char *nvme_ctrl_state_name(enum nvme_ctrl_state state);

/* Resets run here, apart from everything else a controller queues. */
extern struct workqueue_struct *nvme_reset_wq;
/* Creates the core's work queues; 0 or -ENOMEM. */
int nvme_core_init(void);
/* Moves ctrl to RESETTING and queues its reset_work: 0, or -EBUSY when
 * the state machine refused or a reset was already queued. */
int nvme_reset_ctrl(struct nvme_ctrl *ctrl);
/* As nvme_reset_ctrl, then waits for the reset: 0 when the controller
 * came back LIVE, -ENETRESET when it did not. May sleep. */
int nvme_reset_ctrl_sync(struct nvme_ctrl *ctrl);
/* Queues reset_work of a controller its caller moved to RESETTING:
 * 0, or -EBUSY when not RESETTING or already queued. */
int nvme_try_sched_reset(struct nvme_ctrl *ctrl);
/* Sleeps until the caller owns a reset (true, state RESETTING) or the
 * controller reached a terminal state (false). */
bool nvme_wait_reset(struct nvme_ctrl *ctrl);
/* DELETING, DELETING_NOIO, DEAD, or a value outside the enumeration
 * (with a one-time warning "Unhandled ctrl state:%d"). */
bool nvme_state_terminal(struct nvme_ctrl *ctrl);

/* Registers the PCI driver "nvme" (device initcall). */
int nvme_init(void);
}

/* NVM Express: the controller registers, the 64-byte submission entry,
 * the 16-byte completion entry and the identify records the host driver
 * reads. Everything here is little endian on the wire, as on this CPU. */
#pragma once

#include <korvu/types.h>
#include <korvu/atomic.h>
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/cdev.h>
#include <korvu/device.h>
#include <korvu/idr.h>
#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/numa.h>
#include <korvu/spinlock.h>
#include <korvu/srcu.h>
#include <korvu/timer_types.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <korvu/xarray.h>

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
	NVME_REG_CMBMSC = 0x50,
	NVME_REG_CRTO = 0x68,
	NVME_REG_DBS = 0x1000,
};

#define NVME_CAP_MQES(cap) ((cap) & 0xffff)
#define NVME_CAP_TIMEOUT(cap) (((cap) >> 24) & 0xff)
#define NVME_CAP_STRIDE(cap) (((cap) >> 32) & 0xf)
#define NVME_CAP_NSSRC(cap) (((cap) >> 36) & 0x1)
#define NVME_CAP_MPSMIN(cap) (((cap) >> 48) & 0xf)
#define NVME_CAP_CMBS(cap) (((cap) >> 57) & 0x1)
#define NVME_CAP_CSS(cap) (((cap) >> 37) & 0xff)
#define NVME_CAP_CRWMS(cap) (((cap) >> 59) & 0x1)
#define NVME_CAP_CSS_CSI (1 << 6)
#define NVME_CRTO_CRWMT(crto) ((crto) & 0xffff)

enum {
	NVME_CMBMSC_CRE = 1 << 0,
	NVME_CMBMSC_CMSE = 1 << 1,
};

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
	nvme_admin_get_log_page = 0x02,
	nvme_admin_delete_cq = 0x04,
	nvme_admin_create_cq = 0x05,
	nvme_admin_identify = 0x06,
	nvme_admin_abort_cmd = 0x08,
	nvme_admin_set_features = 0x09,
	nvme_admin_get_features = 0x0a,
	nvme_admin_async_event = 0x0c,
	nvme_admin_keep_alive = 0x18,
	nvme_admin_security_send = 0x81,
	nvme_admin_security_recv = 0x82,
};

/* I/O opcodes of the NVM command set. */
enum nvme_opcode {
	nvme_cmd_flush = 0x00,
	nvme_cmd_write = 0x01,
	nvme_cmd_read = 0x02,
	nvme_cmd_write_zeroes = 0x08,
	nvme_cmd_dsm = 0x09,
	nvme_cmd_zone_mgmt_send = 0x79,
	nvme_cmd_zone_append = 0x7d,
	nvme_fabrics_command = 0x7f,
};

/* Control bits of a read, write or write zeroes (upper half of dword 12). */
enum {
	NVME_RW_DEAC = 1 << 9,
	NVME_RW_APPEND_PIREMAP = 1 << 9,
	NVME_RW_PRINFO_PRCHK_REF = 1 << 10,
	NVME_RW_PRINFO_PRCHK_APP = 1 << 11,
	NVME_RW_PRINFO_PRCHK_GUARD = 1 << 12,
	NVME_RW_PRINFO_PRACT = 1 << 13,
	NVME_RW_LR = 1 << 15,
	NVME_RW_DSM_FREQ_PREFETCH = 7,
	NVME_DSMGMT_AD = 1 << 2,
	NVME_CMD_SGL_ALL = 3 << 6,
};

/* Zone send actions. */
enum nvme_zone_mgmt_action {
	NVME_ZONE_CLOSE = 0x1,
	NVME_ZONE_FINISH = 0x2,
	NVME_ZONE_OPEN = 0x3,
	NVME_ZONE_RESET = 0x4,
};

/* Protection information guard formats. */
enum {
	NVME_NVM_NS_16B_GUARD = 0,
	NVME_NVM_NS_32B_GUARD = 1,
	NVME_NVM_NS_64B_GUARD = 2,
};

/* One range of a Dataset Management command. */
struct nvme_dsm_range {
	u32 cattr;
	u32 nlb;
	u64 slba;
};
static_assert(sizeof(struct nvme_dsm_range) == 16);
#define NVME_DSM_MAX_RANGES 256

enum {
	NVME_ID_CNS_NS = 0x00,
	NVME_ID_CNS_CTRL = 0x01,
	NVME_ID_CNS_NS_ACTIVE_LIST = 0x02,
	NVME_FEAT_NUM_QUEUES = 0x07,
	NVME_FEAT_ASYNC_EVENT = 0x0b,
	NVME_FEAT_KATO = 0x0f,
	NVME_LOG_FW_SLOT = 0x03,
	NVME_NSID_ALL = 0xffffffff,
	NVME_CTRL_ATTR_TBKAS = 1 << 6,
	NVME_CSTS_PP = 1 << 5,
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
	NVME_SC_CMD_INTERRUPTED = 0x21,
	NVME_SC_INVALID_NS = 0xb,
	NVME_SC_RESERVATION_CONFLICT = 0x83,
	NVME_SC_CONFLICTING_ATTRS = 0x180,
	NVME_SC_INVALID_PI = 0x181,
	NVME_SC_READ_ONLY = 0x182,
	NVME_SC_AUTH_REQUIRED = 0x191,
	NVME_SC_ZONE_TOO_MANY_ACTIVE = 0x1bd,
	NVME_SC_ZONE_TOO_MANY_OPEN = 0x1be,
	NVME_SC_WRITE_FAULT = 0x280,
	NVME_SC_READ_ERROR = 0x281,
	NVME_SC_GUARD_CHECK = 0x282,
	NVME_SC_APPTAG_CHECK = 0x283,
	NVME_SC_REFTAG_CHECK = 0x284,
	NVME_SC_COMPARE_FAILED = 0x285,
	NVME_SC_ACCESS_DENIED = 0x286,
	NVME_SC_UNWRITTEN_BLOCK = 0x287,
	NVME_SCT_PATH = 0x300,
	NVME_SC_ANA_PERSISTENT_LOSS = 0x301,
	NVME_SC_ANA_INACCESSIBLE = 0x302,
	NVME_SC_ANA_TRANSITION = 0x303,
	NVME_SC_HOST_PATH_ERROR = 0x370,
	NVME_SC_HOST_ABORTED_CMD = 0x371,
	NVME_SCT_SC_MASK = 0x7ff,
	NVME_SCT_MASK = 0x700,
	NVME_STATUS_CRD = 0x1800,
	NVME_SC_MORE = 0x2000,
	NVME_SC_DNR = 0x4000,
};

/* Asynchronous event completion result: type, information, log page. */
enum {
	NVME_AER_ERROR = 0,
	NVME_AER_SMART = 1,
	NVME_AER_NOTICE = 2,
	NVME_AER_CSS = 6,
	NVME_AER_VS = 7,
	NVME_AER_NOTICE_NS_CHANGED = 0x00,
	NVME_AER_NOTICE_FW_ACT_STARTING = 0x01,
	NVME_AER_NOTICE_ANA = 0x03,
	NVME_AER_NOTICE_DISC_CHANGED = 0xf0,
	NVME_AER_ERROR_PERSIST_INT_ERR = 0x03,
	NVME_AER_NOTICE_NS_CHANGED_EVENT = 0, /* bit of ctrl->events */
};

/* Firmware slot information (log page 3). */
struct nvme_fw_slot_info_log {
	u8 afi;
	u8 rsvd1[7];
	u64 frs[7];
	u8 rsvd64[448];
};
static_assert(sizeof(struct nvme_fw_slot_info_log) == 512);

/* Dword 0 and 1 of a completion entry. */
union nvme_result {
	u64 qword;
	u32 dword[2];
};

/* The driver's record of each request, first in the transport's
 * per-request area (directly behind the block layer's request). */
struct nvme_request {
	struct nvme_command *cmd;
	union nvme_result result;
	u8 genctr; /* low four bits: top of the command identifier */
	u8 retries; /* survives requeueing */
	u8 flags;
	u16 status; /* completion status without the phase bit */
	unsigned long start_time; /* jiffies, multipath disk accounting */
	struct nvme_ctrl *ctrl;
};

enum {
	NVME_REQ_CANCELLED = 1 << 0, /* completed by the host, not the device */
	NVME_REQ_USERCMD = 1 << 1,
	NVME_MPATH_IO_STATS = 1 << 2,
	NVME_MPATH_CNT_ACTIVE = 1 << 3,
};

/* Power state descriptor of Identify Controller. */
struct nvme_id_power_state {
	u16 max_power;
	u8 rsvd2;
	u8 flags; /* bit 1: non-operational */
	u32 entry_lat; /* microseconds */
	u32 exit_lat;
	u8 rsvd12[20];
};
static_assert(sizeof(struct nvme_id_power_state) == 32);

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
	u32 rtd3r;
	u32 rtd3e;
	u32 oaes;
	u32 ctratt;
	u8 rsvd100[11];
	u8 cntrltype;
	u8 fguid[16];
	u16 crdt[3];
	u8 rsvd134[122];
	u16 oacs;
	u8 acl; /* Abort Command Limit, zero-based */
	u8 aerl;
	u8 frmw;
	u8 lpa;
	u8 elpe;
	u8 npss;
	u8 avscc;
	u8 apsta;
	u16 wctemp;
	u16 cctemp;
	u16 mtfa;
	u32 hmpre;
	u32 hmmin;
	u8 tnvmcap[16];
	u8 unvmcap[16];
	u32 rpmbs;
	u16 edstt;
	u8 dsto;
	u8 fwug;
	u16 kas;
	u16 hctma;
	u16 mntmt;
	u16 mxtmt;
	u32 sanicap;
	u32 hmminds;
	u16 hmmaxd;
	u8 rsvd338[4];
	u8 anatt;
	u8 anacap;
	u32 anagrpmax;
	u32 nanagrpid;
	u8 rsvd352[160];
	u8 sqes;
	u8 cqes;
	u16 maxcmd;
	u32 nn;
	u16 oncs;
	u16 fuses;
	u8 fna;
	u8 vwc;
	u16 awun;
	u16 awupf;
	u8 nvscc;
	u8 nwpc;
	u16 acwu;
	u8 rsvd534[2];
	u32 sgls;
	u32 mnan;
	u8 rsvd544[224];
	char subnqn[256];
	u8 rsvd1024[768];
	u32 ioccsz;
	u32 iorcsz;
	u16 icdoff;
	u8 ctrattr;
	u8 msdbd;
	u8 rsvd1804[2];
	u8 dctype;
	u8 rsvd1807[241];
	struct nvme_id_power_state psd[32];
	u8 vs[1024];
};
static_assert(sizeof(struct nvme_id_ctrl) == 4096);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, mdts) == 77);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, rtd3e) == 88);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, ctratt) == 96);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, cntrltype) == 111);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, crdt) == 128);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, oacs) == 256);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, npss) == 263);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, mtfa) == 270);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, hmpre) == 272);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, kas) == 320);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, hmminds) == 332);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, hmmaxd) == 336);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, anatt) == 342);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, nanagrpid) == 348);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, maxcmd) == 514);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, nn) == 516);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, oncs) == 520);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, vwc) == 525);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, awupf) == 528);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, sgls) == 536);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, mnan) == 540);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, subnqn) == 768);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, ioccsz) == 1792);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, icdoff) == 1800);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, dctype) == 1806);
static_assert(__builtin_offsetof(struct nvme_id_ctrl, psd) == 2048);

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
	u8 fpi;
	u8 dlfeat;
	u16 nawun;
	u16 nawupf;
	u16 nacwu;
	u16 nabsn;
	u16 nabo;
	u16 nabspf;
	u16 noiob;
	u8 nvmcap[16];
	u16 npwg;
	u16 npwa;
	u16 npdg;
	u16 npda;
	u16 nows;
	u8 rsvd74[18];
	u32 anagrpid;
	u8 rsvd96[3];
	u8 nsattr;
	u16 nvmsetid;
	u16 endgid;
	u8 nguid[16];
	u8 eui64[8];
	struct nvme_lbaf lbaf[64];
	u8 rsvd384[3712];
};
static_assert(sizeof(struct nvme_id_ns) == 4096);
static_assert(__builtin_offsetof(struct nvme_id_ns, flbas) == 26);
static_assert(__builtin_offsetof(struct nvme_id_ns, dlfeat) == 33);
static_assert(__builtin_offsetof(struct nvme_id_ns, nawupf) == 36);
static_assert(__builtin_offsetof(struct nvme_id_ns, nabo) == 42);
static_assert(__builtin_offsetof(struct nvme_id_ns, noiob) == 46);
static_assert(__builtin_offsetof(struct nvme_id_ns, npwg) == 64);
static_assert(__builtin_offsetof(struct nvme_id_ns, nows) == 72);
static_assert(__builtin_offsetof(struct nvme_id_ns, anagrpid) == 92);
static_assert(__builtin_offsetof(struct nvme_id_ns, nsattr) == 99);
static_assert(__builtin_offsetof(struct nvme_id_ns, nguid) == 104);
static_assert(__builtin_offsetof(struct nvme_id_ns, eui64) == 120);
static_assert(__builtin_offsetof(struct nvme_id_ns, lbaf) == 128);

/* NVM command set specific Identify Namespace (CNS 0x05). */
struct nvme_id_ns_nvm {
	u64 lbstm;
	u8 pic;
	u8 rsvd9[3];
	u32 elbaf[64];
	u8 rsvd268[3828];
};
static_assert(sizeof(struct nvme_id_ns_nvm) == 4096);
enum {
	NVME_ID_NS_NVM_STS_MASK = 0x7f,
	NVME_ID_NS_NVM_GUARD_SHIFT = 7,
	NVME_ID_NS_NVM_GUARD_MASK = 0x3,
	NVME_ID_NS_NVM_QPIF_SHIFT = 9,
	NVME_ID_NS_NVM_QPIF_MASK = 0xf,
	NVME_ID_NS_NVM_QPIFS = 1 << 3,
	NVME_NVM_NS_QTYPE_GUARD = 3,
};

/* Command set independent Identify Namespace (CNS 0x08). */
struct nvme_id_ns_cs_indep {
	u8 nsfeat;
	u8 nmic;
	u8 rescap;
	u8 fpi;
	u32 anagrpid;
	u8 nsattr;
	u8 rsvd9;
	u16 nvmsetid;
	u16 endgid;
	u8 nstat;
	u8 rsvd15[4081];
};
static_assert(sizeof(struct nvme_id_ns_cs_indep) == 4096);
enum {
	NVME_ID_CNS_CS_NS = 0x05,
	NVME_ID_CNS_NS_CS_INDEP = 0x08,
	NVME_NSTAT_NRDY = 1 << 0,
	NVME_NS_DPS_PI_FIRST = 1 << 3,
	NVME_NS_DPS_PI_MASK = 0x7,
	NVME_CTRL_ONCS_DSM = 1 << 2,
};

/* Commands supported and effects log (log page 0x05). */
struct nvme_effects_log {
	u32 acs[256];
	u32 iocs[256];
	u8 resv[2048];
};
static_assert(sizeof(struct nvme_effects_log) == 4096);

enum {
	NVME_CMD_EFFECTS_CSUPP = 1 << 0,
	NVME_CMD_EFFECTS_LBCC = 1 << 1,
	NVME_CMD_EFFECTS_NCC = 1 << 2,
	NVME_CMD_EFFECTS_NIC = 1 << 3,
	NVME_CMD_EFFECTS_CCC = 1 << 4,
	NVME_CMD_EFFECTS_CSER_MASK = 3 << 14,
	NVME_CMD_EFFECTS_CSE_MASK = 7 << 16,
};

/* Asymmetric namespace access log (log page 0x0c). */
struct nvme_ana_rsp_hdr {
	u64 chgcnt;
	u16 ngrps;
	u16 rsvd10[3];
};
static_assert(sizeof(struct nvme_ana_rsp_hdr) == 16);

/* Descriptors follow each other at 4-byte offsets: packed, so that
 * reading one needs no 8-byte alignment. */
struct __attribute__((packed)) nvme_ana_group_desc {
	u32 grpid;
	u32 nnsids;
	u64 chgcnt;
	u8 state;
	u8 rsvd17[15];
	u32 nsids[];
};
static_assert(sizeof(struct nvme_ana_group_desc) == 32);

/* Namespace identification descriptor header (Identify CNS 0x03). */
struct nvme_ns_id_desc {
	u8 nidt;
	u8 nidl;
	u16 reserved;
};

enum {
	NVME_NIDT_EUI64 = 0x01,
	NVME_NIDT_NGUID = 0x02,
	NVME_NIDT_UUID = 0x03,
	NVME_NIDT_CSI = 0x04,
	NVME_NIDT_EUI64_LEN = 8,
	NVME_NIDT_NGUID_LEN = 16,
	NVME_NIDT_UUID_LEN = 16,
	NVME_NIDT_CSI_LEN = 1,
};

/* A chunk of the host memory buffer, as the controller reads it. */
struct nvme_host_mem_buf_desc {
	u64 addr;
	u32 size; /* in 4096-byte controller pages */
	u32 rsvd;
};
static_assert(sizeof(struct nvme_host_mem_buf_desc) == 16);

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

enum nvme_ctrl_flags {
	NVME_CTRL_FAILFAST_EXPIRED = 0,
	NVME_CTRL_ADMIN_Q_STOPPED = 1,
	NVME_CTRL_STARTED_ONCE = 2,
	NVME_CTRL_STOPPED = 3,
	NVME_CTRL_SKIP_ID_CNS_CS = 4,
	NVME_CTRL_DIRTY_CAPABILITY = 5,
	NVME_CTRL_FROZEN = 6,
};

/* Controller and device peculiarities, from the model and PCI tables. */
enum nvme_quirks : unsigned long {
	NVME_QUIRK_STRIPE_SIZE = 1ul << 0,
	NVME_QUIRK_IDENTIFY_CNS = 1ul << 1,
	NVME_QUIRK_DEALLOCATE_ZEROES = 1ul << 2,
	NVME_QUIRK_DELAY_BEFORE_CHK_RDY = 1ul << 3,
	NVME_QUIRK_NO_APST = 1ul << 4,
	NVME_QUIRK_NO_DEEPEST_PS = 1ul << 5,
	NVME_QUIRK_QDEPTH_ONE = 1ul << 6,
	NVME_QUIRK_MEDIUM_PRIO_SQ = 1ul << 7,
	NVME_QUIRK_IGNORE_DEV_SUBNQN = 1ul << 8,
	NVME_QUIRK_DISABLE_WRITE_ZEROES = 1ul << 9,
	NVME_QUIRK_SIMPLE_SUSPEND = 1ul << 10,
	NVME_QUIRK_SINGLE_VECTOR = 1ul << 11,
	NVME_QUIRK_128_BYTES_SQES = 1ul << 12,
	NVME_QUIRK_SHARED_TAGS = 1ul << 13,
	NVME_QUIRK_NO_TEMP_THRESH_CHANGE = 1ul << 14,
	NVME_QUIRK_NO_NS_DESC_LIST = 1ul << 15,
	NVME_QUIRK_DMA_ADDRESS_BITS_48 = 1ul << 16,
	NVME_QUIRK_SKIP_CID_GEN = 1ul << 17,
	NVME_QUIRK_BOGUS_NID = 1ul << 18,
	NVME_QUIRK_NO_SECONDARY_TEMP_THRESH = 1ul << 19,
	NVME_QUIRK_FORCE_NO_SIMPLE_SUSPEND = 1ul << 20,
	NVME_QUIRK_BROKEN_MSI = 1ul << 21,
	NVME_QUIRK_DMAPOOL_ALIGN_512 = 1ul << 22,
};

enum nvme_ctrl_type { NVME_CTRL_IO = 1, NVME_CTRL_DISC = 2, NVME_CTRL_ADMIN = 3 };
enum nvme_dctype { NVME_DCTYPE_NOT_REPORTED = 0, NVME_DCTYPE_DDC = 1, NVME_DCTYPE_CDC = 2 };
enum nvme_subsys_type { NVME_NQN_DISC = 1, NVME_NQN_NVME = 2, NVME_NQN_CURR = 3 };
enum nvme_iopolicy { NVME_IOPOLICY_NUMA = 0, NVME_IOPOLICY_RR = 1, NVME_IOPOLICY_QD = 2 };

enum nvme_ana_state : u8 {
	NVME_ANA_INVALID = 0,
	NVME_ANA_OPTIMIZED = 1,
	NVME_ANA_NONOPTIMIZED = 2,
	NVME_ANA_INACCESSIBLE = 3,
	NVME_ANA_PERSISTENT_LOSS = 4,
	NVME_ANA_CHANGE = 15,
};

enum {
	NVME_CTRL_CMIC_MULTI_CTRL = 1 << 1,
	NVME_CTRL_CMIC_ANA = 1 << 3,
	NVME_CTRL_OACS_SEC_SUPP = 1 << 0,
	NVME_CTRL_OACS_NS_MNGT_SUPP = 1 << 3,
	NVME_CTRL_ATTR_NVM_SETS = 1 << 2,
	NVME_CTRL_ATTR_ELBAS = 1 << 15,
	NVME_NS_FLBAS_META_EXT = 1 << 4,
	NVME_NS_NMIC_SHARED = 1 << 0,
	NVME_NS_ATTR_RO = 1 << 0,
	NVME_NSFEAT_ATOMICS = 1 << 1,
	NVME_NSFEAT_IO_OPT = 1 << 4,
	NVME_CC_CSS_CSI = 6 << 4,
	NVME_CC_CSS_MASK = 7 << 4,
	NVME_CSI_NVM = 0,
	NVME_CSI_ZNS = 2,
};

#define NVME_CAP_CRMS_CRIMS(cap) (((cap) >> 60) & 0x1)
#define NVME_VS(major, minor, tertiary) (((major) << 16) | ((minor) << 8) | (tertiary))
#define NVME_AQ_MQ_TAG_DEPTH 31

/* Length of an NVM subsystem qualified name with its NUL. */
#define NVMF_NQN_SIZE 223
/* The well-known discovery subsystem's name. */
#define NVME_DISC_SUBSYS_NAME "nqn.2014-08.org.nvmexpress.discovery"

struct nvme_ctrl;
struct nvme_subsystem;
struct opal_dev;
struct nvme_effects_log;
struct nvmf_ctrl_options;
struct request_queue;
struct blk_mq_tag_set;
struct blk_mq_ops;
struct request;
struct gendisk;
struct page;
struct module;
struct attribute_group;
struct file_operations;
struct inode;
struct file;
struct kobj_uevent_env;
struct block_device;
struct block_device_operations;
struct hd_geometry;
struct device_attribute;
struct queue_limits;

/* What a transport does for the core. */
struct nvme_ctrl_ops {
	const char *name;
	struct module *module;
	unsigned int flags;
#define NVME_F_FABRICS (1 << 0)
#define NVME_F_METADATA_SUPPORTED (1 << 1)
#define NVME_F_BLOCKING (1 << 2)
	const struct attribute_group **dev_attr_groups;
	int (*reg_read32)(struct nvme_ctrl *ctrl, u32 off, u32 *val);
	int (*reg_write32)(struct nvme_ctrl *ctrl, u32 off, u32 val);
	int (*reg_read64)(struct nvme_ctrl *ctrl, u32 off, u64 *val);
	void (*free_ctrl)(struct nvme_ctrl *ctrl);
	void (*submit_async_event)(struct nvme_ctrl *ctrl);
	int (*subsystem_reset)(struct nvme_ctrl *ctrl);
	void (*delete_ctrl)(struct nvme_ctrl *ctrl);
	void (*stop_ctrl)(struct nvme_ctrl *ctrl);
	int (*get_address)(struct nvme_ctrl *ctrl, char *buf, int size);
	void (*print_device_info)(struct nvme_ctrl *ctrl);
	bool (*supports_pci_p2pdma)(struct nvme_ctrl *ctrl);
};

/* The transport-independent controller record, embedded in the
 * transport's own. The lifetime is ctrl_device's reference count. */
struct nvme_ctrl {
	bool comp_seen;
	bool identified;
	bool passthru_err_log_enabled;
	enum nvme_ctrl_state state; /* written only under lock */
	spinlock_t lock;
	struct mutex scan_lock;
	const struct nvme_ctrl_ops *ops;
	struct request_queue *admin_q;
	struct request_queue *connect_q;
	struct request_queue *fabrics_q;
	struct device *dev;
	int instance;
	int numa_node;
	struct blk_mq_tag_set *tagset;
	struct blk_mq_tag_set *admin_tagset;
	struct list_head namespaces; /* sorted by nsid; writers hold namespaces_lock */
	struct mutex namespaces_lock;
	struct srcu_struct srcu; /* readers of namespaces */
	struct device ctrl_device;
	struct device *device; /* &ctrl_device */
	struct cdev cdev;
	struct work_struct reset_work;
	struct work_struct delete_work;
	struct wait_queue_head state_wq; /* woken on every state change */
	struct nvme_subsystem *subsys;
	struct list_head subsys_entry;
	struct opal_dev *opal_dev; /* null unless the drive speaks Opal */
	u16 cntlid;
	u16 mtfa;
	u32 ctrl_config;
	u32 queue_count;
	u64 cap;
	u32 max_hw_sectors;
	u32 max_segments;
	u32 max_integrity_segments;
	u32 max_zeroes_sectors;
	u32 max_zone_append;
	u16 crdt[3];
	u16 oncs;
	u8 dmrl;
	u32 dmrsl;
	u16 oacs;
	u16 sqsize;
	u32 max_namespaces;
	atomic_t abort_limit;
	u8 vwc;
	u32 vs;
	u32 sgls;
	u16 kas;
	u8 npss;
	u8 apsta;
	u16 wctemp;
	u16 cctemp;
	u32 oaes;
	u32 aen_result;
	u32 ctratt;
	unsigned int shutdown_timeout;
	unsigned int kato;
	bool subsystem;
	unsigned long quirks;
	struct nvme_id_power_state psd[32];
	struct nvme_effects_log *effects;
	struct xarray cels;
	struct work_struct scan_work;
	struct work_struct async_event_work;
	struct delayed_work ka_work;
	struct delayed_work failfast_work;
	struct nvme_command ka_cmd;
	unsigned long ka_last_check_time;
	struct work_struct fw_act_work;
	unsigned long events;
	/* Asymmetric namespace access. */
	u8 anacap;
	u8 anatt;
	u32 anagrpmax;
	u32 nanagrpid;
	struct mutex ana_lock;
	void *ana_log_buf;
	size_t ana_log_size;
	struct timer_list anatt_timer;
	struct work_struct ana_work;
	atomic_t nr_active;
	s32 tls_pskid;
	u64 ps_max_latency_us;
	bool apst_enabled;
	u16 hmmaxd;
	u32 hmpre;
	u32 hmmin;
	u32 hmminds;
	u32 ioccsz;
	u32 iorcsz;
	u16 icdoff;
	u16 maxcmd;
	int nr_reconnects;
	unsigned long flags; /* nvme_ctrl_flags bits */
	struct nvmf_ctrl_options *opts;
	struct page *discard_page;
	unsigned long discard_page_busy;
	enum nvme_ctrl_type cntrltype;
	enum nvme_dctype dctype;
	/* A controller model that answers admin commands without a queue
	 * (the namespace-scan tests' scripted controller) runs each one to
	 * completion here: 0, a positive NVMe status or a negative error, the
	 * result dword to *result when it is not null. Transports leave it
	 * null and take admin commands as requests on the admin tag set. */
	int (*admin_exec)(struct nvme_ctrl *ctrl, struct nvme_command *cmd, void *buf, unsigned int len, u32 *result);
};

/* One NVM subsystem: the controllers that share its qualified name. */
struct nvme_subsystem {
	int instance;
	struct device dev;
	struct kref ref;
	struct list_head entry;
	struct mutex lock;
	struct list_head ctrls;
	struct list_head nsheads;
	char subnqn[NVMF_NQN_SIZE];
	char serial[20];
	char model[40];
	char firmware_rev[8];
	u8 cmic;
	enum nvme_subsys_type subtype;
	u16 vendor_id;
	u16 awupf;
	struct ida ns_ida;
	enum nvme_iopolicy iopolicy;
};

/* A namespace's identifiers; all zero means absent. */
struct nvme_ns_ids {
	u8 eui64[8];
	u8 nguid[16];
	u8 uuid[16];
	u8 csi;
};

/* What identification found about one namespace. */
struct nvme_ns_info {
	struct nvme_ns_ids ids;
	u32 nsid;
	u32 anagrpid;
	u8 pi_offset;
	bool is_shared;
	bool is_readonly;
	bool is_ready;
	bool is_removed;
};

enum {
	NVME_NS_EXT_LBAS = 1 << 0,
	NVME_NS_METADATA_SUPPORTED = 1 << 1,
	NVME_NS_DEAC = 1 << 2,
};

enum {
	NVME_NSHEAD_DISK_LIVE = 0,
	NVME_NS_REMOVING = 0,
	NVME_NS_ANA_PENDING = 2,
	NVME_NS_FORCE_RO = 3,
	NVME_NS_READY = 4,
	NVME_NS_CDEV_LIVE = 5, /* the generic character device exists */
	NVME_NSHEAD_CDEV_LIVE = 1,
};

/* One namespace of a subsystem, shared by all its paths. */
struct nvme_ns_head {
	struct list_head list; /* paths; read under srcu */
	struct srcu_struct srcu;
	struct nvme_subsystem *subsys;
	struct nvme_ns_ids ids;
	u8 lba_shift;
	u16 ms;
	u16 pi_size;
	u8 pi_type;
	u8 guard_type;
	struct list_head entry; /* in subsys->nsheads */
	struct kref ref;
	bool shared;
	bool passthru_err_log_enabled;
	struct nvme_effects_log *effects;
	u64 nuse;
	unsigned int ns_id;
	int instance;
	u64 zsze;
	unsigned long features;
	struct cdev cdev;
	struct device cdev_device;
	struct gendisk *disk; /* the multipath head disk, or null */
	struct bio_list requeue_list;
	spinlock_t requeue_lock;
	struct work_struct requeue_work;
	struct work_struct partition_scan_work;
	struct mutex lock;
	unsigned long flags;
	struct nvme_ns *current_path[MAX_NUMNODES];
};

/* One namespace as seen through one controller. */
struct nvme_ns {
	struct list_head list; /* in ctrl->namespaces */
	struct nvme_ctrl *ctrl;
	struct request_queue *queue;
	struct gendisk *disk;
	enum nvme_ana_state ana_state;
	u32 ana_grpid;
	struct list_head siblings; /* in head->list */
	struct kref kref;
	struct nvme_ns_head *head;
	unsigned long flags;
	struct cdev cdev;
	struct device cdev_device;
};

static inline struct nvme_request *nvme_req(struct request *req)
{
	return static_cast<struct nvme_request *>(blk_mq_rq_to_pdu(req));
}

/* The command identifier: the tag, and the generation in the top bits,
 * so that a stale or repeated completion is told from the current one. */
static inline u16 nvme_cid(struct request *rq)
{
	return (u16)((nvme_req(rq)->genctr & 0xf) << 12 | (rq->tag & 0xfff));
}

extern "C" bool __nvme_check_ready(struct nvme_ctrl *ctrl, struct request *rq, bool queue_live,
				   enum nvme_ctrl_state state);

/* Whether a request may be sent now; the full rule only when the
 * controller is not live. */
static inline bool nvme_check_ready(struct nvme_ctrl *ctrl, struct request *rq, bool queue_live)
{
	enum nvme_ctrl_state state = READ_ONCE(ctrl->state);
	if (likely(state == NVME_CTRL_LIVE))
		return true;
	return __nvme_check_ready(ctrl, rq, queue_live, state);
}

static inline struct nvme_ctrl *nvme_ctrl_from_device(struct device *d)
{
	return container_of(d, struct nvme_ctrl, ctrl_device);
}

extern "C" {
/* Register-level enable, disable and the ready wait, through the
 * transport's register accessors. They sleep. */
int nvme_wait_ready(struct nvme_ctrl *ctrl, u32 mask, u32 val, u32 timeout, const char *op);
int nvme_enable_ctrl(struct nvme_ctrl *ctrl);
int nvme_disable_ctrl(struct nvme_ctrl *ctrl, bool shutdown);

/* Puts a controller in state NEW with its lock and wait queue ready. */
void nvme_init_ctrl_state(struct nvme_ctrl *ctrl);
/* Moves ctrl to new_state when the state machine allows it from the
 * current state; true when it did. Any context. */
bool nvme_change_ctrl_state(struct nvme_ctrl *ctrl, enum nvme_ctrl_state new_state);
/* The state's name as /sys/class/nvme/nvmeN/state shows it, or
 * "unknown state" for a value outside the enumeration. */
const char *nvme_ctrl_state_name(enum nvme_ctrl_state state);

/* Core start-up: work queues, character-device regions, classes. */
int nvme_core_init(void);
extern struct workqueue_struct *nvme_wq;
extern struct workqueue_struct *nvme_reset_wq;
extern struct workqueue_struct *nvme_delete_wq;
extern struct class_ *nvme_class;
extern struct class_ *nvme_subsys_class;
extern struct class_ *nvme_ns_chr_class;
extern dev_t nvme_ctrl_base_chr_devt;
extern dev_t nvme_ns_chr_devt;
extern const struct attribute_group nvme_dev_attrs_group;
extern const struct attribute_group *nvme_dev_attr_groups[];
extern const struct attribute_group *nvme_subsys_attrs_groups[];
extern const struct attribute_group *nvme_ns_attr_groups[];

/* Controller life (the transport's probe and remove). */
int nvme_init_ctrl(struct nvme_ctrl *ctrl, struct device *dev, const struct nvme_ctrl_ops *ops, unsigned long quirks);
int nvme_add_ctrl(struct nvme_ctrl *ctrl);
void nvme_uninit_ctrl(struct nvme_ctrl *ctrl);
void nvme_free_ctrl(struct device *dev);
void nvme_start_ctrl(struct nvme_ctrl *ctrl);
void nvme_stop_ctrl(struct nvme_ctrl *ctrl);
int nvme_reset_ctrl(struct nvme_ctrl *ctrl);
int nvme_reset_ctrl_sync(struct nvme_ctrl *ctrl);
int nvme_try_sched_reset(struct nvme_ctrl *ctrl);
bool nvme_wait_reset(struct nvme_ctrl *ctrl);
/* DELETING, DELETING_NOIO, DEAD, or a value outside the enumeration
 * (with a one-time warning "Unhandled ctrl state:%d"). */
bool nvme_state_terminal(struct nvme_ctrl *ctrl);
/* Deletion, for transports that delete through the core (the PCIe one
 * removes through its own remove routine). */
int nvme_delete_ctrl(struct nvme_ctrl *ctrl);
void nvme_delete_ctrl_sync(struct nvme_ctrl *ctrl);
void nvme_do_delete_ctrl(struct nvme_ctrl *ctrl);
void nvme_delete_ctrl_work(struct work_struct *work);
void nvme_get_ctrl(struct nvme_ctrl *ctrl);
void nvme_put_ctrl(struct nvme_ctrl *ctrl);

/* The controller character device. */
int nvme_dev_open(struct inode *inode, struct file *file);
int nvme_dev_release(struct inode *inode, struct file *file);
long nvme_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
struct nvme_ctrl *nvme_ctrl_from_file(struct file *file);
/* Generic character devices of namespaces and heads ("ng%dn%d"). */
int nvme_cdev_add(struct cdev *cdev, struct device *cdev_device, const struct file_operations *fops, struct module *owner);
void nvme_cdev_del(struct cdev *cdev, struct device *cdev_device);
int nvme_class_uevent(const struct device *dev, struct kobj_uevent_env *env);

/* Identification and the subsystem (after the admin queue works). */
int nvme_init_ctrl_finish(struct nvme_ctrl *ctrl, bool was_suspended);
int nvme_identify_ctrl(struct nvme_ctrl *ctrl, struct nvme_id_ctrl **id);
int nvme_init_identify(struct nvme_ctrl *ctrl);
/* The device's latency tolerance in microseconds (-1: none): a new
 * value reprograms power-state transitions on a live controller. */
void nvme_set_latency_tolerance(struct device *dev, s32 val);
int nvme_configure_apst(struct nvme_ctrl *ctrl);
int nvme_get_effects_log(struct nvme_ctrl *ctrl, u8 csi, struct nvme_effects_log **log);
/* What a command may change, from the effects logs; exclusive execution
 * only ever for admin commands without a relaxation. */
u32 nvme_command_effects(struct nvme_ctrl *ctrl, struct nvme_ns *ns, u8 opcode);
/* The effects known of some commands whatever the log says. */
void nvme_init_known_nvm_effects(struct nvme_effects_log *log);
void nvme_mark_namespaces_dead(struct nvme_ctrl *ctrl);

/* Namespaces. */
void nvme_queue_scan(struct nvme_ctrl *ctrl);
void nvme_scan_work(struct work_struct *work);
int nvme_scan_ns_list(struct nvme_ctrl *ctrl);
void nvme_scan_ns_sequential(struct nvme_ctrl *ctrl);
void nvme_scan_ns(struct nvme_ctrl *ctrl, u32 nsid);
void nvme_alloc_ns(struct nvme_ctrl *ctrl, struct nvme_ns_info *info);
struct nvme_ns *nvme_find_get_ns(struct nvme_ctrl *ctrl, u32 nsid);
bool nvme_get_ns(struct nvme_ns *ns);
void nvme_put_ns(struct nvme_ns *ns);
bool nvme_tryget_ns_head(struct nvme_ns_head *head);
void nvme_put_ns_head(struct nvme_ns_head *head);
void nvme_ns_remove(struct nvme_ns *ns);
void nvme_remove_nsid_range(struct nvme_ctrl *ctrl, u32 first, u32 last);
void nvme_remove_namespaces(struct nvme_ctrl *ctrl);
int nvme_subsys_check_duplicate_ids(struct nvme_subsystem *subsys, struct nvme_ns_ids *ids);
bool nvme_ns_ids_equal(const struct nvme_ns_ids *a, const struct nvme_ns_ids *b);
int nvme_identify_ns(struct nvme_ctrl *ctrl, unsigned int nsid, struct nvme_id_ns **id);
int nvme_identify_ns_descs(struct nvme_ctrl *ctrl, struct nvme_ns_info *info);
int nvme_update_ns_info(struct nvme_ns *ns, struct nvme_ns_info *info);
int nvme_update_ns_info_block(struct nvme_ns *ns, struct nvme_ns_info *info);
int nvme_update_ns_info_generic(struct nvme_ns *ns, struct nvme_ns_info *info);
int nvme_ns_info_from_id_cs_indep(struct nvme_ctrl *ctrl, struct nvme_ns_info *info);
/* Sets the integrity profile of lim for the head's metadata format;
 * false when block I/O cannot carry that format. */
bool nvme_init_integrity(struct nvme_ns_head *head, struct queue_limits *lim, struct nvme_ns_info *info);
/* The nvme_core.disable_pi_offsets parameter. */
bool nvme_core_disable_pi_offsets(void);
extern const struct block_device_operations nvme_bdev_ops;
int nvme_getgeo(struct block_device *bdev, struct hd_geometry *geo);
/* The namespace's NGUID, or else its EUI-64, for the EUI-64 kind only:
 * the bytes written, or -EINVAL. */
int nvme_ns_get_unique_id(struct nvme_ns *ns, u8 id[16], enum blk_unique_id type);
int nvme_get_unique_id(struct gendisk *disk, u8 id[16], enum blk_unique_id type);
int nvme_ns_head_get_unique_id(struct gendisk *disk, u8 id[16], enum blk_unique_id type);
int nvme_report_zones(struct gendisk *disk, sector_t sector, unsigned int nr_zones, report_zones_cb cb, void *data);
int nvme_ns_head_report_zones(struct gendisk *disk, sector_t sector, unsigned int nr_zones, report_zones_cb cb,
			      void *data);
int nvme_ns_open(struct nvme_ns *ns);
int nvme_ns_chr_open(struct inode *inode, struct file *file);
int nvme_ns_chr_release(struct inode *inode, struct file *file);
long nvme_ns_chr_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
extern const struct file_operations nvme_ns_chr_fops;

/* Tag sets and the controller-wide queue operations. */
int nvme_alloc_admin_tag_set(struct nvme_ctrl *ctrl, struct blk_mq_tag_set *set, const struct blk_mq_ops *ops,
			     unsigned int cmd_size);
void nvme_remove_admin_tag_set(struct nvme_ctrl *ctrl);
int nvme_alloc_io_tag_set(struct nvme_ctrl *ctrl, struct blk_mq_tag_set *set, const struct blk_mq_ops *ops,
			  unsigned int nr_maps, unsigned int cmd_size);
void nvme_remove_io_tag_set(struct nvme_ctrl *ctrl);
void nvme_quiesce_admin_queue(struct nvme_ctrl *ctrl);
void nvme_unquiesce_admin_queue(struct nvme_ctrl *ctrl);
void nvme_quiesce_io_queues(struct nvme_ctrl *ctrl);
void nvme_unquiesce_io_queues(struct nvme_ctrl *ctrl);
void nvme_start_freeze(struct nvme_ctrl *ctrl);
void nvme_wait_freeze(struct nvme_ctrl *ctrl);
int nvme_wait_freeze_timeout(struct nvme_ctrl *ctrl, long timeout);
void nvme_unfreeze(struct nvme_ctrl *ctrl);
void nvme_sync_io_queues(struct nvme_ctrl *ctrl);
void nvme_sync_queues(struct nvme_ctrl *ctrl);
/* Ends every request outstanding on the I/O or the admin tag set with a
 * host-aborted status (after the transport stopped the controller). */
void nvme_cancel_tagset(struct nvme_ctrl *ctrl);
void nvme_cancel_admin_tagset(struct nvme_ctrl *ctrl);

/* Commands and completions. The transport calls nvme_setup_cmd for
 * every request it may send (after the readiness check), stores the
 * completion's status and result in nvme_req(rq) and calls
 * nvme_complete_rq, which ends, retries or fails the request over. */
blk_status_t nvme_setup_cmd(struct nvme_ns *ns, struct request *req);
void nvme_cleanup_cmd(struct request *req);
void nvme_complete_rq(struct request *req);
void nvme_complete_batch_req(struct request *req);
void nvme_end_req(struct request *req);
void __nvme_end_req(struct request *req);
blk_status_t nvme_error_status(u16 status);
void nvme_retry_req(struct request *req);
void nvme_failover_req(struct request *req);
bool nvme_cancel_request(struct request *req, void *data);
blk_status_t nvme_host_path_error(struct request *req);
blk_status_t nvme_fail_nonready_command(struct nvme_ctrl *ctrl, struct request *req);
bool __nvme_check_ready(struct nvme_ctrl *ctrl, struct request *rq, bool queue_live, enum nvme_ctrl_state state);
void nvme_init_request(struct request *req, struct nvme_command *cmd);

/* Synchronous commands: 0, a positive NVMe status (DNR and MORE
 * included) when the controller refused the command, or a negative error
 * when the host did not run it. Process context. */
typedef u32 nvme_submit_flags_t;
enum {
	NVME_SUBMIT_AT_HEAD = 1 << 0,
	NVME_SUBMIT_NOWAIT = 1 << 1,
	NVME_SUBMIT_RESERVED = 1 << 2,
	NVME_SUBMIT_RETRY = 1 << 3,
};
#define NVME_QID_ANY (-1)
int __nvme_submit_sync_cmd(struct request_queue *q, struct nvme_command *cmd, union nvme_result *result, void *buffer,
			   unsigned int bufflen, int qid, nvme_submit_flags_t flags);
int nvme_submit_sync_cmd(struct request_queue *q, struct nvme_command *cmd, void *buffer, unsigned int bufflen);
int nvme_execute_rq(struct request *rq, bool at_head);
u32 nvme_passthru_start(struct nvme_ctrl *ctrl, struct nvme_ns *ns, u8 opcode);
void nvme_passthru_end(struct nvme_ctrl *ctrl, struct nvme_ns *ns, u32 effects, struct nvme_command *cmd, int status);
int nvme_sec_submit(void *data, u16 spsp, u8 secp, void *buffer, size_t len, bool send);

/* Features, log pages and the queue count, on the admin queue. */
int nvme_get_features(struct nvme_ctrl *dev, unsigned int fid, unsigned int dword11, void *buffer, size_t buflen,
		      u32 *result);
int nvme_set_features(struct nvme_ctrl *dev, unsigned int fid, unsigned int dword11, void *buffer, size_t buflen,
		      u32 *result);
int nvme_get_log(struct nvme_ctrl *ctrl, u32 nsid, u8 log_page, u8 lsp, u8 csi, void *log, size_t size, u64 offset);
int nvme_set_queue_count(struct nvme_ctrl *ctrl, int *count);

/* Keep-alive, asynchronous events and firmware activation (nvme-wq). */
void nvme_queue_keep_alive_work(struct nvme_ctrl *ctrl);
void nvme_stop_keep_alive(struct nvme_ctrl *ctrl);
void nvme_keep_alive_work(struct work_struct *work);
enum rq_end_io_ret nvme_keep_alive_end_io(struct request *rq, blk_status_t status);
void nvme_complete_async_event(struct nvme_ctrl *ctrl, u16 status, union nvme_result *res);
void nvme_async_event_work(struct work_struct *work);
void nvme_fw_act_work(struct work_struct *work);
void nvme_failfast_work(struct work_struct *work);

/* Multipath heads frozen around a command that must run alone; the
 * caller holds the subsystem's lock. */
void nvme_mpath_start_freeze(struct nvme_subsystem *subsys);
void nvme_mpath_wait_freeze(struct nvme_subsystem *subsys);
void nvme_mpath_unfreeze(struct nvme_subsystem *subsys);

/* Multipath. */
/* Whether shared namespaces get a head disk (nvme_core.multipath). */
bool nvme_multipath_on(void);
extern const char *const nvme_iopolicy_names[];
struct nvme_ns *nvme_find_path(struct nvme_ns_head *head);
struct nvme_ns *__nvme_find_path(struct nvme_ns_head *head, int node);
bool nvme_path_is_disabled(struct nvme_ns *ns);
void nvme_ns_head_submit_bio(struct bio *bio);
void nvme_requeue_work(struct work_struct *work);
void nvme_partition_scan_work(struct work_struct *work);
void nvme_kick_requeue_lists(struct nvme_ctrl *ctrl);
bool nvme_mpath_clear_current_path(struct nvme_ns *ns);
void nvme_mpath_clear_ctrl_paths(struct nvme_ctrl *ctrl);
int nvme_mpath_alloc_disk(struct nvme_ctrl *ctrl, struct nvme_ns_head *head);
void nvme_mpath_add_disk(struct nvme_ns *ns, u32 anagrpid);
void nvme_mpath_set_live(struct nvme_ns *ns);
void nvme_mpath_shutdown_disk(struct nvme_ns_head *head);
void nvme_mpath_remove_disk(struct nvme_ns_head *head);
void nvme_mpath_init_ctrl(struct nvme_ctrl *ctrl);
int nvme_mpath_init_identify(struct nvme_ctrl *ctrl, struct nvme_id_ctrl *id);
void nvme_mpath_update(struct nvme_ctrl *ctrl);
void nvme_mpath_revalidate_paths(struct nvme_ns *ns);
void nvme_mpath_stop(struct nvme_ctrl *ctrl);
void nvme_mpath_uninit(struct nvme_ctrl *ctrl);
int nvme_read_ana_log(struct nvme_ctrl *ctrl);
int nvme_parse_ana_log(struct nvme_ctrl *ctrl, void *data,
		       int (*cb)(struct nvme_ctrl *ctrl, struct nvme_ana_group_desc *desc, void *data));
int nvme_update_ana_state(struct nvme_ctrl *ctrl, struct nvme_ana_group_desc *desc, void *data);
int nvme_lookup_ana_group_desc(struct nvme_ctrl *ctrl, struct nvme_ana_group_desc *desc, void *data);
void nvme_ana_work(struct work_struct *work);
void nvme_anatt_timeout(struct timer_list *t);
/* "optimized" ... "change", or "invalid state". */
const char *nvme_ana_state_name(unsigned int state);
/* A multipath request the transport starts, and its end: the queue-depth
 * policy counts it on its controller, and the head disk accounts it; what
 * was started is kept in the request's nvme_request. */
void nvme_mpath_start_request(struct request *rq);
void nvme_mpath_end_request(struct request *rq);
void nvme_mpath_default_iopolicy(struct nvme_subsystem *subsys);
/* The subsystem's "iopolicy" attribute. */
ssize_t nvme_subsys_iopolicy_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t nvme_subsys_iopolicy_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
extern const struct block_device_operations nvme_ns_head_ops;
}

/* A host memory buffer: its chunks and the list describing them. */
#define NVME_CTRL_PAGE_SIZE_HMB 4096u
struct nvme_host_mem {
	u64 size; /* bytes allocated */
	u32 nr_descs;
	u32 descs_size;
	dma_addr_t descs_dma;
	struct nvme_host_mem_buf_desc *descs;
	void **bufs; /* kernel handles of the chunks, in list order */
};
/* Where its memory comes from (the DMA layer, or a test's model). */
struct nvme_host_mem_alloc {
	void *ctx;
	void *(*chunk_alloc)(void *ctx, size_t len, dma_addr_t *dma);
	void (*chunk_free)(void *ctx, size_t len, void *buf, dma_addr_t dma);
	void *(*descs_alloc)(void *ctx, size_t len, dma_addr_t *dma);
	void (*descs_free)(void *ctx, size_t len, void *descs, dma_addr_t dma);
};
/* Allocates between min and preferred bytes (min 0: any amount); 0 or
 * -ENOMEM when no chunk size gives enough. */
int nvme_alloc_host_mem(struct nvme_host_mem *hm, const struct nvme_host_mem_alloc *a, u64 min, u64 preferred,
			u32 hmminds, u32 hmmaxd);
void nvme_free_host_mem_bufs(struct nvme_host_mem *hm, const struct nvme_host_mem_alloc *a);

/* Helpers of the core that tests reach; not part of the C interface. */
/* The quirks of every row of the model table that matches id. */
unsigned long nvme_core_quirks_of(const struct nvme_id_ctrl *id);
/* Maximum transfer in 512-byte sectors from MDTS and CAP.MPSMIN, limited
 * by the transport's own value (0: none). */
u32 nvme_mdts_to_sectors(u8 mdts, u64 cap, u32 transport_max);
/* Shutdown wait in seconds from RTD3E (microseconds) and the parameter. */
unsigned int nvme_shutdown_timeout_of(u32 rtd3e, unsigned int param);
/* Fills subnqn (NVMF_NQN_SIZE bytes) from identify: the reported name
 * when it is valid and not to be ignored, else one made from the vendor,
 * serial and model. True when the made form was used. */
bool nvme_subnqn_of(char *subnqn, const struct nvme_id_ctrl *id, bool ignore_reported);
/* Returns a controller instance number to the allocator. */
void nvme_release_instance(int instance);
/* The nvme_core.shutdown_timeout, io_timeout and admin_timeout
 * parameters, seconds. */
unsigned int nvme_core_shutdown_timeout(void);
unsigned int nvme_core_io_timeout(void);
unsigned int nvme_core_admin_timeout(void);
/* The power-state transition parameters (nvme_core.apst_*). */
struct nvme_apst_params {
	unsigned long primary_timeout_ms;
	unsigned long secondary_timeout_ms;
	unsigned long primary_latency_tol_us;
	unsigned long secondary_latency_tol_us;
};
void nvme_apst_params_get(struct nvme_apst_params *p);
bool nvme_core_force_apst(void);
/* Fills the 32-entry transition table for ctrl's power states; returns
 * the deepest state chosen or -1 for none, and the largest round trip
 * chosen in *max_lat_us. */
int nvme_apst_table(const struct nvme_ctrl *ctrl, const struct nvme_apst_params *p, u64 *table, u64 *max_lat_us);
/* Depth of the I/O tag set for a zero-based queue size. */
unsigned int nvme_io_tag_set_depth(u16 sqsize);
/* Walks a namespace identification descriptor list of len bytes into
 * ids; *csi_seen tells whether a valid command set descriptor was met.
 * Never reads outside buf. */
void nvme_walk_ns_descs(struct nvme_ctrl *ctrl, const u8 *buf, size_t len, u32 nsid, struct nvme_ns_ids *ids,
			bool *csi_seen);
/* Parses an I/O policy name as the parameter and the attribute take it;
 * -EINVAL when it names none. */
int nvme_iopolicy_parse(const char *val, bool prefix_match);
/* The initial quirks of a PCI function by vendor and device. */
unsigned long nvme_pci_id_quirks(u16 vendor, u16 device);
/* Quirks a device needs only on certain platforms, from the firmware's
 * DMI strings (dmi gives the string of a field, or null). */
unsigned long nvme_pci_platform_quirks(u16 vendor, u16 device, const char *(*dmi)(int field));
/* Takes ctrl out of its subsystem's list (controller release). */
void nvme_subsys_unlink_ctrl(struct nvme_ctrl *ctrl);
/* Forgets the cached paths of every controller of subsys (I/O policy
 * change). */
void nvme_subsys_clear_paths(struct nvme_subsystem *subsys);
/* Whether another subsystem has a namespace with one of these
 * identifiers. */
bool nvme_global_check_duplicate_ids(struct nvme_subsystem *this_subsys, struct nvme_ns_ids *ids);
/* Drops a subsystem reference; the last one unregisters it. */
void nvme_put_subsystem(struct nvme_subsystem *subsys);
/* Controller and subsystem attribute text: a space-padded identify field
 * up to its last non-blank character. */
int nvme_trimmed_len(const char *field, int len);
/* Runs an admin command through the transport. */
int nvme_admin_cmd(struct nvme_ctrl *ctrl, struct nvme_command *cmd, void *buf, unsigned int len, u32 *result);

struct pci_device_id;

extern "C" {
/* Registers the PCI driver "nvme" (device initcall). */
int nvme_init(void);
/* The functions the driver binds, with their initial quirks. */
extern const struct pci_device_id nvme_id_table[];
}

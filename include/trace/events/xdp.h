/* Trace events of the XDP fast path and the XDP memory model (trace
 * system "xdp"), fired by the XDP, device-map, CPU-map and memory-model
 * code. Until tracing: each event is a tracepoint with its iterator and
 * BPF entry, and the record layouts, their filling and their text formats
 * are fixed here for the tracing core to use; the perf writers have no
 * buffer to fill. The four redirect events share one class. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/trace_events.h>
#include <korvu/tracepoint.h>
#include <korvu/types.h>

/* Fixes the way an XDP event goes from firing to text: DECLARE_TRACE declares the tracepoint, a
   trace_event_raw_ struct gives the record, and four functions per class serve BPF, serve perf,
   fill a record and format it. The filler reduces the event's arguments to the numbers and
   pointers of a record its caller supplies, and the formatter works from that record alone. Most
   records have a fixed size; the attach-failure record carries its text behind the fields, so its
   size must be asked for before it is filled. Record fields, asserted offsets and format strings
   depend on one another and have to change together. */
#define TRACE_SYSTEM xdp

struct bpf_prog;
struct net_device;
struct page;
struct xdp_rxq_info;

/* Until the XDP memory model: an allocator's registration and the
 * record of an allocator registered under it. */
struct xdp_mem_info {
	u32 type;
	u32 id;
};

/* The registration is held by value, so the id and type that the mem_connect and mem_disconnect
   records need can be read from xa without another lookup. */
struct xdp_mem_allocator {
	struct xdp_mem_info mem;
	void *allocator;
};

/* What one round of a CPU-map thread did with its frames. */
struct xdp_cpumap_stats {
	unsigned int redirect;
	unsigned int pass;
	unsigned int drop;
};

/* A redirect to an interface without a map gives this map id. */
#define XDP_REDIRECT_NO_MAP_ID 2147483647u

/* The common header comes first in each record and takes 8 bytes, so the event's own fields start
   at offset 8. */
struct trace_event_raw_xdp_exception {
	struct trace_entry ent;
	int prog_id;
	u32 act;
	int ifindex;
	/* Takes no room itself: it marks where the fixed fields end and where variable data would
	   start. */
	char __data[];
};

struct trace_event_raw_xdp_bulk_tx {
	struct trace_entry ent;
	int ifindex;
	/* The event has no act argument, so the filler has to supply this value itself. */
	u32 act;
	int drops;
	int sent;
	int err;
	char __data[];
};

/* Shared by the four redirect events. tgt and map_type are arguments but have no field of their
   own; what the record keeps about the target is to_ifindex, map_id and map_index. */
struct trace_event_raw_xdp_redirect_template {
	struct trace_entry ent;
	int prog_id;
	u32 act;
	int ifindex;
	int err;
	int to_ifindex;
	u32 map_id;
	int map_index;
	char __data[];
};

struct trace_event_raw_xdp_cpumap_kthread {
	struct trace_entry ent;
	int map_id;
	u32 act;
	int cpu;
	/* The record has drops before processed, while the event's arguments come as processed, drops.
	   Both are unsigned int, so the compiler would not notice a swap in the filler. */
	unsigned int drops;
	unsigned int processed;
	int sched;
	/* These three counts come from the caller's xdp_cpumap_stats and are copied, so the record
	   does not depend on that struct afterwards. */
	unsigned int xdp_pass;
	unsigned int xdp_drop;
	unsigned int xdp_redirect;
	char __data[];
};

struct trace_event_raw_xdp_cpumap_enqueue {
	struct trace_entry ent;
	int map_id;
	u32 act;
	int cpu;
	unsigned int drops;
	unsigned int processed;
	int to_cpu;
	char __data[];
};

struct trace_event_raw_xdp_devmap_xmit {
	struct trace_entry ent;
	int from_ifindex;
	u32 act;
	int to_ifindex;
	/* Here too the record order, drops then sent, is the reverse of the argument order. */
	int drops;
	int sent;
	int err;
	char __data[];
};

struct trace_event_raw_mem_disconnect {
	struct trace_entry ent;
	const struct xdp_mem_allocator *xa;
	u32 mem_id;
	u32 mem_type;
	/* Kept as an address to print, to pair this record with the mem_connect record of the same
	   allocator; it must not be followed from the record, as the allocator may be gone by then. */
	const void *allocator;
	char __data[];
};

struct trace_event_raw_mem_connect {
	struct trace_entry ent;
	const struct xdp_mem_allocator *xa;
	u32 mem_id;
	u32 mem_type;
	const void *allocator;
	const struct xdp_rxq_info *rxq;
	int ifindex;
	char __data[];
};

struct trace_event_raw_mem_return_failed {
	struct trace_entry ent;
	const struct page *page;
	u32 mem_id;
	u32 mem_type;
	char __data[];
};

/* msg's location word: its offset in the record in the low 16 bits, its
 * length with the NUL in the high 16; the text follows the fields. */
struct trace_event_raw_bpf_xdp_link_attach_failed {
	struct trace_entry ent;
	/* For the text "busy" the length with the NUL is 5 and the text starts at 12, after the 8-byte
	   header and this word, so the value is 5 << 16 | 12, or 0x5000c. */
	u32 __data_loc_msg;
	char __data[];
};

/* A reader of raw records finds fields by offset, so a moved field must stop the build. After the
   8-byte header, three 4-byte fields give 8, 12 and 16, and the data starts at 20. */
static_assert(offsetof(struct trace_event_raw_xdp_exception, prog_id) == 8 &&
	      offsetof(struct trace_event_raw_xdp_exception, act) == 12 &&
	      offsetof(struct trace_event_raw_xdp_exception, ifindex) == 16 &&
	      offsetof(struct trace_event_raw_xdp_exception, __data) == 20);
static_assert(offsetof(struct trace_event_raw_xdp_redirect_template, map_index) == 32 &&
	      offsetof(struct trace_event_raw_xdp_redirect_template, __data) == 36);
/* With 8-byte pointers: xa at 8, mem_id at 16, mem_type at 20, allocator at 24, rxq at 32, and so
   ifindex at 40. */
static_assert(offsetof(struct trace_event_raw_mem_connect, ifindex) == 40);

/* The record holds act as a number, but %s wants text, so the formatter must turn it into a name
   first. The same goes for mem_type in the formats below. */
#define XDP_EXCEPTION_PRINT_FMT "prog_id=%d action=%s ifindex=%d"
#define XDP_BULK_TX_PRINT_FMT "ifindex=%d action=%s sent=%d drops=%d err=%d"
/* map_id is unsigned in the record but printed with %d; XDP_REDIRECT_NO_MAP_ID is the largest int,
   so it still prints as a positive number. */
#define XDP_REDIRECT_PRINT_FMT "prog_id=%d action=%s ifindex=%d to_ifindex=%d err=%d map_id=%d map_index=%d"
#define XDP_CPUMAP_KTHREAD_PRINT_FMT                                                                     \
	"kthread cpu=%d map_id=%d action=%s processed=%u drops=%u sched=%d xdp_pass=%u xdp_drop=%u " \
	"xdp_redirect=%u"
#define XDP_CPUMAP_ENQUEUE_PRINT_FMT "enqueue cpu=%d map_id=%d action=%s processed=%u drops=%u to_cpu=%d"
#define XDP_DEVMAP_XMIT_PRINT_FMT \
	"ndo_xdp_xmit from_ifindex=%d to_ifindex=%d action=%s sent=%d drops=%d err=%d"
#define MEM_DISCONNECT_PRINT_FMT "mem_id=%d mem_type=%s allocator=%p"
#define MEM_CONNECT_PRINT_FMT "mem_id=%d mem_type=%s allocator=%p ifindex=%d"
#define MEM_RETURN_FAILED_PRINT_FMT "mem_id=%d mem_type=%s page=%p"
#define BPF_XDP_LINK_ATTACH_FAILED_PRINT_FMT "errmsg=%s"

DECLARE_TRACE(xdp_exception, TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, u32 act),
	      TP_ARGS(dev, xdp, act));
DECLARE_TRACE(xdp_bulk_tx, TP_PROTO(const struct net_device *dev, int sent, int drops, int err),
	      TP_ARGS(dev, sent, drops, err));
/* One parameter list for the four redirect events and their class functions, so that their
   signatures cannot drift apart. */
#define XDP_REDIRECT_PROTO                                                                                   \
	const struct net_device *dev, const struct bpf_prog *xdp, const void *tgt, int err, u32 map_type, \
		u32 map_id, u32 index
/* Must name the parameters of XDP_REDIRECT_PROTO in the same order. */
#define XDP_REDIRECT_ARGS dev, xdp, tgt, err, map_type, map_id, index
DECLARE_TRACE(xdp_redirect, TP_PROTO(XDP_REDIRECT_PROTO), TP_ARGS(XDP_REDIRECT_ARGS));
DECLARE_TRACE(xdp_redirect_err, TP_PROTO(XDP_REDIRECT_PROTO), TP_ARGS(XDP_REDIRECT_ARGS));
DECLARE_TRACE(xdp_redirect_map, TP_PROTO(XDP_REDIRECT_PROTO), TP_ARGS(XDP_REDIRECT_ARGS));
DECLARE_TRACE(xdp_redirect_map_err, TP_PROTO(XDP_REDIRECT_PROTO), TP_ARGS(XDP_REDIRECT_ARGS));
DECLARE_TRACE(xdp_cpumap_kthread,
	      TP_PROTO(int map_id, unsigned int processed, unsigned int drops, int sched,
		       const struct xdp_cpumap_stats *xdp_stats),
	      TP_ARGS(map_id, processed, drops, sched, xdp_stats));
DECLARE_TRACE(xdp_cpumap_enqueue, TP_PROTO(int map_id, unsigned int processed, unsigned int drops, int to_cpu),
	      TP_ARGS(map_id, processed, drops, to_cpu));
DECLARE_TRACE(xdp_devmap_xmit,
	      TP_PROTO(const struct net_device *from_dev, const struct net_device *to_dev, int sent, int drops,
		       int err),
	      TP_ARGS(from_dev, to_dev, sent, drops, err));
DECLARE_TRACE(mem_disconnect, TP_PROTO(const struct xdp_mem_allocator *xa), TP_ARGS(xa));
DECLARE_TRACE(mem_connect, TP_PROTO(const struct xdp_mem_allocator *xa, const struct xdp_rxq_info *rxq),
	      TP_ARGS(xa, rxq));
DECLARE_TRACE(mem_return_failed, TP_PROTO(const struct xdp_mem_info *mem, const struct page *page),
	      TP_ARGS(mem, page));
DECLARE_TRACE(bpf_xdp_link_attach_failed, TP_PROTO(const char *msg), TP_ARGS(msg));

extern "C" {
/* Per class: the BPF entry (the arguments widened to 64 bits for the
 * attached programs), the perf writer, the record filler and the text
 * formatter (the length the text needs, as snprintf). */
void __bpf_trace_xdp_exception(void *link, const struct net_device *dev, const struct bpf_prog *xdp, u32 act);
void perf_trace_xdp_exception(void *data, const struct net_device *dev, const struct bpf_prog *xdp, u32 act);
/* entry belongs to the caller and no size is passed, so it must have room for the whole struct. */
void trace_event_raw_event_xdp_exception(struct trace_event_raw_xdp_exception *entry, const struct net_device *dev,
					 const struct bpf_prog *xdp, u32 act);
/* A return value of size or more means the text was cut: 40 with a size of 32 leaves 31 characters
   and the NUL in buf. */
int trace_raw_output_xdp_exception(const struct trace_event_raw_xdp_exception *entry, char *buf, size_t size);

void __bpf_trace_xdp_bulk_tx(void *link, const struct net_device *dev, int sent, int drops, int err);
void perf_trace_xdp_bulk_tx(void *data, const struct net_device *dev, int sent, int drops, int err);
void trace_event_raw_event_xdp_bulk_tx(struct trace_event_raw_xdp_bulk_tx *entry, const struct net_device *dev,
				       int sent, int drops, int err);
int trace_raw_output_xdp_bulk_tx(const struct trace_event_raw_xdp_bulk_tx *entry, char *buf, size_t size);

void __bpf_trace_xdp_redirect_template(void *link, XDP_REDIRECT_PROTO);
void perf_trace_xdp_redirect_template(void *data, XDP_REDIRECT_PROTO);
void trace_event_raw_event_xdp_redirect_template(struct trace_event_raw_xdp_redirect_template *entry,
						 XDP_REDIRECT_PROTO);
int trace_raw_output_xdp_redirect_template(const struct trace_event_raw_xdp_redirect_template *entry, char *buf,
					   size_t size);

void __bpf_trace_xdp_cpumap_kthread(void *link, int map_id, unsigned int processed, unsigned int drops, int sched,
				    const struct xdp_cpumap_stats *xdp_stats);
void perf_trace_xdp_cpumap_kthread(void *data, int map_id, unsigned int processed, unsigned int drops, int sched,
				   const struct xdp_cpumap_stats *xdp_stats);
void trace_event_raw_event_xdp_cpumap_kthread(struct trace_event_raw_xdp_cpumap_kthread *entry, int map_id,
					      unsigned int processed, unsigned int drops, int sched,
					      const struct xdp_cpumap_stats *xdp_stats);
int trace_raw_output_xdp_cpumap_kthread(const struct trace_event_raw_xdp_cpumap_kthread *entry, char *buf,
					size_t size);

void __bpf_trace_xdp_cpumap_enqueue(void *link, int map_id, unsigned int processed, unsigned int drops, int to_cpu);
void perf_trace_xdp_cpumap_enqueue(void *data, int map_id, unsigned int processed, unsigned int drops, int to_cpu);
void trace_event_raw_event_xdp_cpumap_enqueue(struct trace_event_raw_xdp_cpumap_enqueue *entry, int map_id,
					      unsigned int processed, unsigned int drops, int to_cpu);
int trace_raw_output_xdp_cpumap_enqueue(const struct trace_event_raw_xdp_cpumap_enqueue *entry, char *buf,
					size_t size);

void __bpf_trace_xdp_devmap_xmit(void *link, const struct net_device *from_dev, const struct net_device *to_dev,
				 int sent, int drops, int err);
void perf_trace_xdp_devmap_xmit(void *data, const struct net_device *from_dev, const struct net_device *to_dev,
				int sent, int drops, int err);
void trace_event_raw_event_xdp_devmap_xmit(struct trace_event_raw_xdp_devmap_xmit *entry,
					   const struct net_device *from_dev, const struct net_device *to_dev, int sent,
					   int drops, int err);
int trace_raw_output_xdp_devmap_xmit(const struct trace_event_raw_xdp_devmap_xmit *entry, char *buf, size_t size);

void __bpf_trace_mem_disconnect(void *link, const struct xdp_mem_allocator *xa);
void perf_trace_mem_disconnect(void *data, const struct xdp_mem_allocator *xa);
void trace_event_raw_event_mem_disconnect(struct trace_event_raw_mem_disconnect *entry,
					  const struct xdp_mem_allocator *xa);
int trace_raw_output_mem_disconnect(const struct trace_event_raw_mem_disconnect *entry, char *buf, size_t size);

void __bpf_trace_mem_connect(void *link, const struct xdp_mem_allocator *xa, const struct xdp_rxq_info *rxq);
void perf_trace_mem_connect(void *data, const struct xdp_mem_allocator *xa, const struct xdp_rxq_info *rxq);
void trace_event_raw_event_mem_connect(struct trace_event_raw_mem_connect *entry, const struct xdp_mem_allocator *xa,
				       const struct xdp_rxq_info *rxq);
int trace_raw_output_mem_connect(const struct trace_event_raw_mem_connect *entry, char *buf, size_t size);

void __bpf_trace_mem_return_failed(void *link, const struct xdp_mem_info *mem, const struct page *page);
void perf_trace_mem_return_failed(void *data, const struct xdp_mem_info *mem, const struct page *page);
void trace_event_raw_event_mem_return_failed(struct trace_event_raw_mem_return_failed *entry,
					     const struct xdp_mem_info *mem, const struct page *page);
int trace_raw_output_mem_return_failed(const struct trace_event_raw_mem_return_failed *entry, char *buf,
				       size_t size);

void __bpf_trace_bpf_xdp_link_attach_failed(void *link, const char *msg);
void perf_trace_bpf_xdp_link_attach_failed(void *data, const char *msg);
/* The record's size for msg: its fields and the text. */
size_t trace_event_size_bpf_xdp_link_attach_failed(const char *msg);
/* entry has trace_event_size_bpf_xdp_link_attach_failed(msg) bytes. */
void trace_event_raw_event_bpf_xdp_link_attach_failed(struct trace_event_raw_bpf_xdp_link_attach_failed *entry,
						      const char *msg);
/* Finds the text through __data_loc_msg, so the record must be passed with its trailing bytes; a
   copy of the struct alone would lose the message. */
int trace_raw_output_bpf_xdp_link_attach_failed(const struct trace_event_raw_bpf_xdp_link_attach_failed *entry,
						char *buf, size_t size);
}

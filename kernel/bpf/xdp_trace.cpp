/* The trace events of the XDP fast path and memory model: their
 * tracepoints, the BPF entries that hand their arguments to raw-tracepoint
 * programs, and how each record is filled and shown. */
#include <korvu/bpf.h>
#include <korvu/kernel.h>
#include <korvu/netdevice.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace_events.h>
#include <trace/events/xdp.h>

// Turns XDP and memory-model events into arguments for BPF programs and into records that can be
// printed as text. For an event, the __bpf_trace_ entry widens the arguments to u64 and passes
// them to the bpf_trace_run function of that arity. Separately, the trace_event_raw_event_
// function copies what it needs out of the live objects into a record, and trace_raw_output_ later
// formats that record alone, without going back to the device or program. The four redirect events
// share one argument list and one set of template functions. No state is kept between calls, and
// the perf_trace_ handlers do nothing.
DEFINE_TRACE(xdp_exception, TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, u32 act),
	     TP_ARGS(dev, xdp, act));
DEFINE_TRACE(xdp_bulk_tx, TP_PROTO(const struct net_device *dev, int sent, int drops, int err),
	     TP_ARGS(dev, sent, drops, err));
DEFINE_TRACE(xdp_redirect, TP_PROTO(XDP_REDIRECT_PROTO), TP_ARGS(XDP_REDIRECT_ARGS));
DEFINE_TRACE(xdp_redirect_err, TP_PROTO(XDP_REDIRECT_PROTO), TP_ARGS(XDP_REDIRECT_ARGS));
DEFINE_TRACE(xdp_redirect_map, TP_PROTO(XDP_REDIRECT_PROTO), TP_ARGS(XDP_REDIRECT_ARGS));
DEFINE_TRACE(xdp_redirect_map_err, TP_PROTO(XDP_REDIRECT_PROTO), TP_ARGS(XDP_REDIRECT_ARGS));
DEFINE_TRACE(xdp_cpumap_kthread,
	     TP_PROTO(int map_id, unsigned int processed, unsigned int drops, int sched,
		      const struct xdp_cpumap_stats *xdp_stats),
	     TP_ARGS(map_id, processed, drops, sched, xdp_stats));
DEFINE_TRACE(xdp_cpumap_enqueue, TP_PROTO(int map_id, unsigned int processed, unsigned int drops, int to_cpu),
	     TP_ARGS(map_id, processed, drops, to_cpu));
DEFINE_TRACE(xdp_devmap_xmit,
	     TP_PROTO(const struct net_device *from_dev, const struct net_device *to_dev, int sent, int drops,
		      int err),
	     TP_ARGS(from_dev, to_dev, sent, drops, err));
DEFINE_TRACE(mem_disconnect, TP_PROTO(const struct xdp_mem_allocator *xa), TP_ARGS(xa));
DEFINE_TRACE(mem_connect, TP_PROTO(const struct xdp_mem_allocator *xa, const struct xdp_rxq_info *rxq),
	     TP_ARGS(xa, rxq));
DEFINE_TRACE(mem_return_failed, TP_PROTO(const struct xdp_mem_info *mem, const struct page *page),
	     TP_ARGS(mem, page));
DEFINE_TRACE(bpf_xdp_link_attach_failed, TP_PROTO(const char *msg), TP_ARGS(msg));

namespace {

// For pointers only: the value first becomes an integer of pointer width and is then widened
// without sign. Plain integers are cast with (u64) directly, which keeps the sign of a negative
// int.
#define U64(x) ((u64)(unsigned long)(x))

/* The device-map types, whose redirect target begins with its device. */
constexpr u32 map_type_devmap = 14, map_type_devmap_hash = 25;

// The position in the table is the action number, so the order must not change: 3 gives TX and 4
// gives REDIRECT, the two values that record fillers below store as constants. A number past the
// end, such as 5, gives an empty string, so the result can always be printed.
const char *xdp_action_name(u32 act)
{
	static const char *const names[] = {"ABORTED", "DROP", "PASS", "TX", "REDIRECT"};

	return act < ARRAY_SIZE(names) ? names[act] : "";
}

// Indexed by memory type in the same way: 2 gives PAGE_POOL, and 4 or more gives an empty string
// instead of reading past the table.
const char *xdp_mem_type_name(u32 type)
{
	static const char *const names[] = {"PAGE_SHARED", "PAGE_ORDER0", "PAGE_POOL", "XSK_BUFF_POOL"};

	return type < ARRAY_SIZE(names) ? names[type] : "";
}

// Follows prog->aux, so the program must be non-null and still alive when the record is filled.
// Storing the number means that printing never has to touch the program.
int prog_id(const struct bpf_prog *prog) { return (int)prog->aux->id; }

// Used by both the size and the fill function of the attach-failed event, so that both measure the
// same text. A null message counts as six characters plus the terminator, 7 bytes.
const char *null_as_text(const char *msg) { return msg ? msg : "(null)"; }

} // namespace

extern "C" {

// The link arrives as an untyped pointer and is cast back here. A BPF program sees the arguments
// as u64 slots in this order, with dev and xdp as raw addresses, so reordering them would change
// what existing programs read.
void __bpf_trace_xdp_exception(void *link, const struct net_device *dev, const struct bpf_prog *xdp, u32 act)
{
	bpf_trace_run3((struct bpf_raw_tp_link *)link, U64(dev), U64(xdp), (u64)act);
}

// Both dev and xdp are dereferenced here, so they must be valid for the length of the call;
// afterwards the record stands on its own.
void trace_event_raw_event_xdp_exception(struct trace_event_raw_xdp_exception *entry, const struct net_device *dev,
					 const struct bpf_prog *xdp, u32 act)
{
	entry->prog_id = prog_id(xdp);
	entry->act = act;
	entry->ifindex = dev->ifindex;
}

// Like the other output functions, returns what snprintf returns: the length the full text needs,
// which is size or more when the buffer was too small.
int trace_raw_output_xdp_exception(const struct trace_event_raw_xdp_exception *entry, char *buf, size_t size)
{
	return snprintf(buf, size, XDP_EXCEPTION_PRINT_FMT, entry->prog_id, xdp_action_name(entry->act),
			entry->ifindex);
}

void __bpf_trace_xdp_bulk_tx(void *link, const struct net_device *dev, int sent, int drops, int err)
{
	// The int arguments are sign-extended: an err of -22 arrives as 0xffffffffffffffea, so a
	// program must read the slot as signed.
	bpf_trace_run4((struct bpf_raw_tp_link *)link, U64(dev), (u64)sent, (u64)drops, (u64)err);
}

void trace_event_raw_event_xdp_bulk_tx(struct trace_event_raw_xdp_bulk_tx *entry, const struct net_device *dev,
				       int sent, int drops, int err)
{
	entry->ifindex = dev->ifindex;
	// The event carries no action argument, so the record gets a fixed 3, which xdp_action_name
	// shows as TX.
	entry->act = 3;
	entry->drops = drops;
	entry->sent = sent;
	entry->err = err;
}

int trace_raw_output_xdp_bulk_tx(const struct trace_event_raw_xdp_bulk_tx *entry, char *buf, size_t size)
{
	return snprintf(buf, size, XDP_BULK_TX_PRINT_FMT, entry->ifindex, xdp_action_name(entry->act), entry->sent,
			entry->drops, entry->err);
}

// The parameters dev, xdp, tgt, err, map_type, map_id and index come from XDP_REDIRECT_PROTO; a
// change to that macro must be matched here and in the record filler.
void __bpf_trace_xdp_redirect_template(void *link, XDP_REDIRECT_PROTO)
{
	bpf_trace_run7((struct bpf_raw_tp_link *)link, U64(dev), U64(xdp), U64(tgt), (u64)err, (u64)map_type,
		       (u64)map_id, (u64)index);
}

void trace_event_raw_event_xdp_redirect_template(struct trace_event_raw_xdp_redirect_template *entry,
						 XDP_REDIRECT_PROTO)
{
	// By default the index is reported as a map slot and no target interface is given, which is
	// what a map that is not a device map keeps.
	u32 ifindex = 0, map_index = index;

	// For a device map, tgt is read as the address of a device pointer. With index 7 and a target
	// device whose ifindex is 3, the record gets to_ifindex 3 and map_index 7. A null target
	// leaves to_ifindex at 0.
	if (map_type == map_type_devmap || map_type == map_type_devmap_hash) {
		/* A broadcast has no single target. */
		if (tgt)
			ifindex = (u32)(*(struct net_device *const *)tgt)->ifindex;
	} else if (map_type == 0 && map_id == XDP_REDIRECT_NO_MAP_ID) {
		// Without a map the index is itself the interface number, so it moves over: index 7 gives
		// to_ifindex 7 and map_index 0.
		ifindex = index;
		map_index = 0;
	}
	entry->prog_id = prog_id(xdp);
	// Fixed at 4, shown as REDIRECT; the cpumap and devmap records below store the same value.
	entry->act = 4;
	entry->ifindex = dev->ifindex;
	entry->err = err;
	entry->to_ifindex = (int)ifindex;
	entry->map_id = map_id;
	entry->map_index = (int)map_index;
}

int trace_raw_output_xdp_redirect_template(const struct trace_event_raw_xdp_redirect_template *entry, char *buf,
					   size_t size)
{
	return snprintf(buf, size, XDP_REDIRECT_PRINT_FMT, entry->prog_id, xdp_action_name(entry->act),
			entry->ifindex, entry->to_ifindex, entry->err, (int)entry->map_id, entry->map_index);
}

// The last slot carries the address of the counters, not their values, so a BPF program has to
// read through the pointer. The record filler copies the three counters instead.
void __bpf_trace_xdp_cpumap_kthread(void *link, int map_id, unsigned int processed, unsigned int drops, int sched,
				    const struct xdp_cpumap_stats *xdp_stats)
{
	bpf_trace_run5((struct bpf_raw_tp_link *)link, (u64)map_id, (u64)processed, (u64)drops, (u64)sched,
		       U64(xdp_stats));
}

void trace_event_raw_event_xdp_cpumap_kthread(struct trace_event_raw_xdp_cpumap_kthread *entry, int map_id,
					      unsigned int processed, unsigned int drops, int sched,
					      const struct xdp_cpumap_stats *xdp_stats)
{
	entry->map_id = map_id;
	entry->act = 4;
	// This is the CPU running the probe, so the value is right only when the event is raised on
	// the CPU it describes.
	entry->cpu = (int)smp_processor_id();
	entry->drops = drops;
	entry->processed = processed;
	entry->sched = sched;
	// The counters are copied one by one, so the record keeps their values at the time of the
	// event even if the caller reuses the structure. xdp_stats must not be null.
	entry->xdp_pass = xdp_stats->pass;
	entry->xdp_drop = xdp_stats->drop;
	entry->xdp_redirect = xdp_stats->redirect;
}

int trace_raw_output_xdp_cpumap_kthread(const struct trace_event_raw_xdp_cpumap_kthread *entry, char *buf,
					size_t size)
{
	return snprintf(buf, size, XDP_CPUMAP_KTHREAD_PRINT_FMT, entry->cpu, entry->map_id,
			xdp_action_name(entry->act), entry->processed, entry->drops, entry->sched, entry->xdp_pass,
			entry->xdp_drop, entry->xdp_redirect);
}

void __bpf_trace_xdp_cpumap_enqueue(void *link, int map_id, unsigned int processed, unsigned int drops, int to_cpu)
{
	bpf_trace_run4((struct bpf_raw_tp_link *)link, (u64)map_id, (u64)processed, (u64)drops, (u64)to_cpu);
}

void trace_event_raw_event_xdp_cpumap_enqueue(struct trace_event_raw_xdp_cpumap_enqueue *entry, int map_id,
					      unsigned int processed, unsigned int drops, int to_cpu)
{
	entry->map_id = map_id;
	entry->act = 4;
	// The CPU doing the enqueue; the destination is kept apart in to_cpu.
	entry->cpu = (int)smp_processor_id();
	entry->drops = drops;
	entry->processed = processed;
	entry->to_cpu = to_cpu;
}

int trace_raw_output_xdp_cpumap_enqueue(const struct trace_event_raw_xdp_cpumap_enqueue *entry, char *buf,
					size_t size)
{
	return snprintf(buf, size, XDP_CPUMAP_ENQUEUE_PRINT_FMT, entry->cpu, entry->map_id,
			xdp_action_name(entry->act), entry->processed, entry->drops, entry->to_cpu);
}

void __bpf_trace_xdp_devmap_xmit(void *link, const struct net_device *from_dev, const struct net_device *to_dev,
				 int sent, int drops, int err)
{
	bpf_trace_run5((struct bpf_raw_tp_link *)link, U64(from_dev), U64(to_dev), (u64)sent, (u64)drops, (u64)err);
}

void trace_event_raw_event_xdp_devmap_xmit(struct trace_event_raw_xdp_devmap_xmit *entry,
					   const struct net_device *from_dev, const struct net_device *to_dev, int sent,
					   int drops, int err)
{
	// Both devices are read here and must be non-null; only their interface numbers are kept.
	entry->from_ifindex = from_dev->ifindex;
	entry->act = 4;
	entry->to_ifindex = to_dev->ifindex;
	entry->drops = drops;
	entry->sent = sent;
	entry->err = err;
}

int trace_raw_output_xdp_devmap_xmit(const struct trace_event_raw_xdp_devmap_xmit *entry, char *buf, size_t size)
{
	return snprintf(buf, size, XDP_DEVMAP_XMIT_PRINT_FMT, entry->from_ifindex, entry->to_ifindex,
			xdp_action_name(entry->act), entry->sent, entry->drops, entry->err);
}

void __bpf_trace_mem_disconnect(void *link, const struct xdp_mem_allocator *xa)
{
	bpf_trace_run1((struct bpf_raw_tp_link *)link, U64(xa));
}

void trace_event_raw_event_mem_disconnect(struct trace_event_raw_mem_disconnect *entry,
					  const struct xdp_mem_allocator *xa)
{
	// The addresses of xa and its allocator are kept as plain values. The id and type are copied
	// out, because xa may be gone when the record is printed.
	entry->xa = xa;
	entry->mem_id = xa->mem.id;
	entry->mem_type = xa->mem.type;
	entry->allocator = xa->allocator;
}

int trace_raw_output_mem_disconnect(const struct trace_event_raw_mem_disconnect *entry, char *buf, size_t size)
{
	return snprintf(buf, size, MEM_DISCONNECT_PRINT_FMT, (int)entry->mem_id, xdp_mem_type_name(entry->mem_type),
			entry->allocator);
}

void __bpf_trace_mem_connect(void *link, const struct xdp_mem_allocator *xa, const struct xdp_rxq_info *rxq)
{
	bpf_trace_run2((struct bpf_raw_tp_link *)link, U64(xa), U64(rxq));
}

void trace_event_raw_event_mem_connect(struct trace_event_raw_mem_connect *entry, const struct xdp_mem_allocator *xa,
				       const struct xdp_rxq_info *rxq)
{
	entry->xa = xa;
	entry->mem_id = xa->mem.id;
	entry->mem_type = xa->mem.type;
	entry->allocator = xa->allocator;
	entry->rxq = rxq;
	// The interface number is taken through rxq->dev now, so the output function needs neither the
	// queue nor its device.
	entry->ifindex = rxq->dev->ifindex;
}

int trace_raw_output_mem_connect(const struct trace_event_raw_mem_connect *entry, char *buf, size_t size)
{
	return snprintf(buf, size, MEM_CONNECT_PRINT_FMT, (int)entry->mem_id, xdp_mem_type_name(entry->mem_type),
			entry->allocator, entry->ifindex);
}

void __bpf_trace_mem_return_failed(void *link, const struct xdp_mem_info *mem, const struct page *page)
{
	bpf_trace_run2((struct bpf_raw_tp_link *)link, U64(mem), U64(page));
}

void trace_event_raw_event_mem_return_failed(struct trace_event_raw_mem_return_failed *entry,
					     const struct xdp_mem_info *mem, const struct page *page)
{
	// Only the page's address is stored; the page itself is not read.
	entry->page = page;
	entry->mem_id = mem->id;
	entry->mem_type = mem->type;
}

int trace_raw_output_mem_return_failed(const struct trace_event_raw_mem_return_failed *entry, char *buf,
				       size_t size)
{
	return snprintf(buf, size, MEM_RETURN_FAILED_PRINT_FMT, (int)entry->mem_id,
			xdp_mem_type_name(entry->mem_type), entry->page);
}

void __bpf_trace_bpf_xdp_link_attach_failed(void *link, const char *msg)
{
	bpf_trace_run1((struct bpf_raw_tp_link *)link, U64(msg));
}

// The record has a variable tail, so its size depends on the message: the fixed part, the text and
// one terminator. The text "bad" adds 4 bytes. The buffer given to the fill function must be at
// least this large for the same message.
size_t trace_event_size_bpf_xdp_link_attach_failed(const char *msg)
{
	return sizeof(struct trace_event_raw_bpf_xdp_link_attach_failed) + strlen(null_as_text(msg)) + 1;
}

void trace_event_raw_event_bpf_xdp_link_attach_failed(struct trace_event_raw_bpf_xdp_link_attach_failed *entry,
						      const char *msg)
{
	const char *text = null_as_text(msg);
	// The terminator is counted, so the memcpy below carries it along and the output function can
	// print the tail as a string.
	u32 len = (u32)strlen(text) + 1;

	// Packs the tail's length into the high 16 bits and its offset from the start of the record
	// into the low 16. A 4-byte text at offset 12 would give 0x0004000c. The length must fit in 16
	// bits to be kept whole.
	entry->__data_loc_msg = (len << 16) | (u32)offsetof(struct trace_event_raw_bpf_xdp_link_attach_failed, __data);
	memcpy(entry->__data, text, len);
}

int trace_raw_output_bpf_xdp_link_attach_failed(const struct trace_event_raw_bpf_xdp_link_attach_failed *entry,
						char *buf, size_t size)
{
	// The low 16 bits give the offset, so 0x0004000c leads to byte 12 of the record. The offset
	// counts from the record's start, hence the cast to a char pointer before adding.
	return snprintf(buf, size, BPF_XDP_LINK_ATTACH_FAILED_PRINT_FMT,
			(const char *)entry + (entry->__data_loc_msg & 0xffff));
}

/* Until perf events: no buffer collects trace records. */
void perf_trace_xdp_exception(void *data, const struct net_device *dev, const struct bpf_prog *xdp, u32 act) {}
void perf_trace_xdp_bulk_tx(void *data, const struct net_device *dev, int sent, int drops, int err) {}
// Takes the argument list shared by all four redirect tracepoints, after the leading data pointer.
void perf_trace_xdp_redirect_template(void *data, XDP_REDIRECT_PROTO) {}
void perf_trace_xdp_cpumap_kthread(void *data, int map_id, unsigned int processed, unsigned int drops, int sched,
				   const struct xdp_cpumap_stats *xdp_stats)
{
}
void perf_trace_xdp_cpumap_enqueue(void *data, int map_id, unsigned int processed, unsigned int drops, int to_cpu)
{
}
void perf_trace_xdp_devmap_xmit(void *data, const struct net_device *from_dev, const struct net_device *to_dev,
				int sent, int drops, int err)
{
}
void perf_trace_mem_disconnect(void *data, const struct xdp_mem_allocator *xa) {}
void perf_trace_mem_connect(void *data, const struct xdp_mem_allocator *xa, const struct xdp_rxq_info *rxq) {}
void perf_trace_mem_return_failed(void *data, const struct xdp_mem_info *mem, const struct page *page) {}
void perf_trace_bpf_xdp_link_attach_failed(void *data, const char *msg) {}

} // extern "C"

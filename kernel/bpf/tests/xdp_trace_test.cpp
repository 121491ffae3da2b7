// The XDP trace events: each record filled from its event's arguments and
// shown as its text, the redirect class's choice of target interface and
// map index, a message's location word, and a probe reached through the
// tracepoint.
#include <gtest/gtest.h>

#include <string>

#include <korvu/bpf.h>
#include <korvu/netdevice.h>
#include <trace/events/xdp.h>

namespace xdp_trace_test {

namespace {

// Owns two zeroed devices with distinct interface numbers, 3 and 9, so a record that mixed up
// source and target would show it. prog.aux points at the fixture's own aux member and the
// destructor frees both devices, so a Fixture must not be copied.
struct Fixture {
	struct net_device *dev = (struct net_device *)calloc(1, sizeof(struct net_device));
	struct net_device *to = (struct net_device *)calloc(1, sizeof(struct net_device));
	struct bpf_prog_aux aux = {};
	struct bpf_prog prog = {};

	Fixture()
	{
		dev->ifindex = 3;
		to->ifindex = 9;
		aux.id = 42;
		prog.aux = &aux;
	}
	~Fixture()
	{
		free(dev);
		free(to);
	}
};

// Renders a record through its output function. The function's return value is taken as the text
// length, so it must stay below 256: a longer text would fail the check instead of being compared
// in cut form.
template <typename Entry> std::string text(int (*out)(const Entry *, char *, size_t), const Entry &e)
{
	char buf[256];

	EXPECT_LT(out(&e, buf, sizeof(buf)), (int)sizeof(buf));
	return buf;
}

TEST(XdpTrace, RedirectsNameTheirTargetByTheMapKind)
{
	Fixture f;
	/* A device-map target begins with its device. */
	struct net_device *target = f.to;
	// Each row gives the target, map type, map id and index, then the expected to_ifindex and
	// map_index. With a device map the interface comes from the target, so index 7 stays the map
	// index and 9 is read through &target. Without map type and id, index is itself the interface:
	// 11 gives to_ifindex 11 and map_index 0. The type 17 row passes a target too, yet expects
	// interface 0, since its entries are not read as devices.
	const struct {
		const void *tgt;
		u32 map_type, map_id, index;
		int to_ifindex, map_index;
	} cases[] = {
		{&target, 14, 5, 7, 9, 7},	  /* device map */
		{&target, 25, 5, 7, 9, 7},	  /* hashed device map */
		{nullptr, 14, 5, 7, 0, 7},	  /* device-map broadcast */
		{nullptr, 0, XDP_REDIRECT_NO_MAP_ID, 11, 11, 0}, /* an interface, no map */
		{nullptr, 0, 5, 11, 0, 11},	  /* no map type, a map id */
		{&target, 17, 5, 2, 0, 2},	  /* another map */
	};

	for (const auto &c : cases) {
		// A fresh zeroed record per row keeps one row's values from satisfying the next.
		struct trace_event_raw_xdp_redirect_template e = {};

		trace_event_raw_event_xdp_redirect_template(&e, f.dev, &f.prog, c.tgt, -22, c.map_type, c.map_id,
							    c.index);
		EXPECT_EQ(e.to_ifindex, c.to_ifindex) << c.map_type << " " << c.map_id;
		EXPECT_EQ(e.map_index, c.map_index) << c.map_type << " " << c.map_id;
		EXPECT_EQ(e.prog_id, 42);
		EXPECT_EQ(e.act, 4u);
		EXPECT_EQ(e.ifindex, 3);
		EXPECT_EQ(e.err, -22);
	}
	struct trace_event_raw_xdp_redirect_template e = {};
	trace_event_raw_event_xdp_redirect_template(&e, f.dev, &f.prog, nullptr, 0, 0, XDP_REDIRECT_NO_MAP_ID, 9);
	EXPECT_EQ(text(trace_raw_output_xdp_redirect_template, e),
		  "prog_id=42 action=REDIRECT ifindex=3 to_ifindex=9 err=0 map_id=2147483647 map_index=0");
}

TEST(XdpTrace, EachRecordShowsItsFields)
{
	Fixture f;
	struct trace_event_raw_xdp_exception ex = {};
	struct trace_event_raw_xdp_bulk_tx tx = {};
	struct trace_event_raw_xdp_cpumap_kthread kt = {};
	struct trace_event_raw_xdp_cpumap_enqueue enq = {};
	struct trace_event_raw_xdp_devmap_xmit xmit = {};
	struct trace_event_raw_mem_disconnect dis = {};
	struct trace_event_raw_mem_connect con = {};
	struct trace_event_raw_mem_return_failed ret = {};
	// The three counts differ so that swapped fields would change the text.
	struct xdp_cpumap_stats stats = {.redirect = 3, .pass = 1, .drop = 2};
	struct xdp_mem_allocator xa = {.mem = {.type = 2, .id = 17}, .allocator = (void *)0x1000};
	struct xdp_rxq_info rxq = {};

	rxq.dev = f.to;
	trace_event_raw_event_xdp_exception(&ex, f.dev, &f.prog, 0);
	EXPECT_EQ(text(trace_raw_output_xdp_exception, ex), "prog_id=42 action=ABORTED ifindex=3");
	trace_event_raw_event_xdp_bulk_tx(&tx, f.dev, 5, 1, -6);
	EXPECT_EQ(text(trace_raw_output_xdp_bulk_tx, tx), "ifindex=3 action=TX sent=5 drops=1 err=-6");
	trace_event_raw_event_xdp_cpumap_kthread(&kt, 8, 64, 4, 1, &stats);
	// The CPU depends on where the test runs, so the expected text takes it from the record.
	EXPECT_EQ(text(trace_raw_output_xdp_cpumap_kthread, kt),
		  "kthread cpu=" + std::to_string(kt.cpu) +
			  " map_id=8 action=REDIRECT processed=64 drops=4 sched=1 xdp_pass=1 xdp_drop=2 xdp_redirect=3");
	trace_event_raw_event_xdp_cpumap_enqueue(&enq, 8, 16, 0, 2);
	EXPECT_EQ(text(trace_raw_output_xdp_cpumap_enqueue, enq),
		  "enqueue cpu=" + std::to_string(enq.cpu) + " map_id=8 action=REDIRECT processed=16 drops=0 to_cpu=2");
	trace_event_raw_event_xdp_devmap_xmit(&xmit, f.dev, f.to, 7, 0, 0);
	EXPECT_EQ(text(trace_raw_output_xdp_devmap_xmit, xmit),
		  "ndo_xdp_xmit from_ifindex=3 to_ifindex=9 action=REDIRECT sent=7 drops=0 err=0");
	trace_event_raw_event_mem_disconnect(&dis, &xa);
	EXPECT_EQ(dis.xa, &xa);
	// Only the start of the text is compared, because the pointer printed after it varies from run
	// to run.
	EXPECT_EQ(text(trace_raw_output_mem_disconnect, dis).find("mem_id=17 mem_type=PAGE_POOL allocator="), 0u);
	trace_event_raw_event_mem_connect(&con, &xa, &rxq);
	EXPECT_EQ(con.rxq, &rxq);
	EXPECT_EQ(con.ifindex, 9);
	// The connect record is already filled, so changing the type affects only the next event,
	// which reads the same xa.mem.
	xa.mem.type = 3;
	trace_event_raw_event_mem_return_failed(&ret, &xa.mem, (const struct page *)nullptr);
	EXPECT_EQ(ret.mem_type, 3u);
	EXPECT_EQ(ret.mem_id, 17u);
	EXPECT_NE(text(trace_raw_output_mem_return_failed, ret).find("mem_id=17 mem_type=XSK_BUFF_POOL page="),
		  std::string::npos);
}

TEST(XdpTrace, AMessageFollowsItsRecordWithItsLocationWord)
{
	// A null message is stored as the text "(null)", so its size and location follow from those
	// six characters.
	for (const char *msg : {"device busy", (const char *)nullptr}) {
		std::string want = msg ? msg : "(null)";
		size_t size = trace_event_size_bpf_xdp_link_attach_failed(msg);
		auto *e = (struct trace_event_raw_bpf_xdp_link_attach_failed *)calloc(1, size);

		EXPECT_EQ(size, 12 + want.size() + 1);
		trace_event_raw_event_bpf_xdp_link_attach_failed(e, msg);
		// The high 16 bits hold the length with its terminator, the low 16 the offset from the
		// record's start. For "device busy" that is 12 << 16 | 12, in a record of 24 bytes.
		EXPECT_EQ(e->__data_loc_msg, (u32)((want.size() + 1) << 16 | 12));
		EXPECT_EQ(text(trace_raw_output_bpf_xdp_link_attach_failed, *e), "errmsg=" + want);
		free(e);
	}
}

int probe_hits;
u32 probe_index;

void redirect_probe(void *data, XDP_REDIRECT_PROTO)
{
	// The counter's own address serves as the registration data, so a hit counts only when that
	// pointer comes back unchanged.
	probe_hits += data == &probe_hits;
	probe_index = index;
}

TEST(XdpTrace, AProbeSeesTheEventsArguments)
{
	Fixture f;

	ASSERT_EQ(register_trace_xdp_redirect_map(redirect_probe, &probe_hits), 0);
	trace_xdp_redirect_map(f.dev, &f.prog, nullptr, 0, 14, 5, 6);
	/* Another event of the class reaches no probe of this one. */
	trace_xdp_redirect(f.dev, &f.prog, nullptr, 0, 14, 5, 8);
	EXPECT_EQ(probe_hits, 1);
	EXPECT_EQ(probe_index, 6u);
	EXPECT_EQ(unregister_trace_xdp_redirect_map(redirect_probe, &probe_hits), 0);
	// Waits for probes still running on other CPUs, which unregistering alone does not do; only
	// then may a probe's data go away.
	tracepoint_synchronize_unregister();
	trace_xdp_redirect_map(f.dev, &f.prog, nullptr, 0, 14, 5, 7);
	EXPECT_EQ(probe_hits, 1);
}

} // namespace

} // namespace xdp_trace_test

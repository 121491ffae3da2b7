// Namespace identifiers: the identification descriptor walk (every list
// is placed at the very end of a heap block, so a read past it is caught),
// equality, and the subsystem's duplicate check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <korvu/blkdev.h>
#include <korvu/nvme.h>

namespace nvme_ns_test {

// Builds a descriptor list.
struct List {
	std::vector<u8> bytes;
	List &desc(u8 type, std::vector<u8> id)
	{
		bytes.push_back(type);
		bytes.push_back((u8)id.size());
		bytes.push_back(0);
		bytes.push_back(0);
		bytes.insert(bytes.end(), id.begin(), id.end());
		return *this;
	}
};

std::vector<u8> fill(size_t n, u8 v) { return std::vector<u8>(n, v); }

// Unknown descriptors taking exactly n bytes (n at least 4).
List filler(size_t n)
{
	List l;
	while (n > 4 + 255) {
		l.desc(0x7f, fill(252, 0));
		n -= 256;
	}
	l.desc(0x7f, fill(n - 4, 0));
	return l;
}

// Walks the list as the last bytes of an allocation of exactly len bytes.
struct Walk {
	struct nvme_ns_ids ids = {};
	bool csi_seen = false;
	Walk(const std::vector<u8> &list, size_t len, struct nvme_ctrl *ctrl = nullptr)
	{
		std::unique_ptr<u8[]> buf(new u8[len]);
		memset(buf.get(), 0, len);
		memcpy(buf.get(), list.data(), list.size() < len ? list.size() : len);
		nvme_walk_ns_descs(ctrl, buf.get(), len, 1, &ids, &csi_seen);
	}
};

TEST(NvmeNsDescs, AllFourKinds)
{
	List l;
	l.desc(NVME_NIDT_EUI64, fill(8, 0xe1)).desc(NVME_NIDT_NGUID, fill(16, 0x61)).desc(NVME_NIDT_UUID, fill(16, 0x71));
	l.desc(NVME_NIDT_CSI, {NVME_CSI_ZNS});
	Walk w(l.bytes, 4096);
	EXPECT_EQ(fill(8, 0xe1), std::vector<u8>(w.ids.eui64, w.ids.eui64 + 8));
	EXPECT_EQ(fill(16, 0x61), std::vector<u8>(w.ids.nguid, w.ids.nguid + 16));
	EXPECT_EQ(fill(16, 0x71), std::vector<u8>(w.ids.uuid, w.ids.uuid + 16));
	EXPECT_EQ(NVME_CSI_ZNS, w.ids.csi);
	EXPECT_TRUE(w.csi_seen);
}

TEST(NvmeNsDescs, WrongLengthEndsTheWalk)
{
	// A command set descriptor behind one of a wrong length is not seen,
	// and neither is a command set descriptor of a wrong length itself.
	const struct {
		const char *what;
		List list;
		bool nguid, csi;
	} cases[] = {
		{"eui64 of 4", List().desc(NVME_NIDT_EUI64, fill(4, 1)).desc(NVME_NIDT_CSI, {0}), false, false},
		{"nguid of 8", List().desc(NVME_NIDT_NGUID, fill(8, 1)).desc(NVME_NIDT_CSI, {0}), false, false},
		{"csi of 2", List().desc(NVME_NIDT_NGUID, fill(16, 1)).desc(NVME_NIDT_CSI, {0, 0}), true, false},
		{"unknown type skipped", List().desc(0x7f, fill(3, 9)).desc(NVME_NIDT_NGUID, fill(16, 1)).desc(NVME_NIDT_CSI, {0}),
		 true, true},
		{"nidl 0 ends", List().desc(NVME_NIDT_NGUID, {}).desc(NVME_NIDT_CSI, {0}), false, false},
	};
	for (const auto &c : cases) {
		Walk w(c.list.bytes, 4096);
		EXPECT_EQ(c.nguid, w.ids.nguid[0] == 1) << c.what;
		EXPECT_EQ(c.csi, w.csi_seen) << c.what;
	}
}

TEST(NvmeNsDescs, NothingIsReadPastTheList)
{
	// A list filled to its end with descriptors whose header or
	// identifier would cross it: 4092 bytes of unknown descriptors leave a
	// header at 4092 that announces 16 bytes.
	List l = filler(4092);
	ASSERT_EQ(4092u, l.bytes.size());
	l.bytes.insert(l.bytes.end(), {NVME_NIDT_NGUID, 16, 0, 0});
	Walk w(l.bytes, 4096);
	EXPECT_EQ(0, w.ids.nguid[0]);
	// A header that itself would cross the end of a 4092-byte list.
	List h = filler(4090);
	h.bytes.insert(h.bytes.end(), {NVME_NIDT_CSI, 1});
	Walk w2(h.bytes, 4092);
	EXPECT_FALSE(w2.csi_seen);
}

TEST(NvmeNsDescs, BogusIdentifiersAreNotTakenButTheCommandSetIs)
{
	struct nvme_ctrl ctrl = {};
	ctrl.quirks = NVME_QUIRK_BOGUS_NID;
	List l;
	l.desc(NVME_NIDT_NGUID, fill(16, 3)).desc(NVME_NIDT_CSI, {NVME_CSI_NVM});
	Walk w(l.bytes, 4096, &ctrl);
	EXPECT_EQ(0, w.ids.nguid[0]);
	EXPECT_TRUE(w.csi_seen);
}

TEST(NvmeNsIds, EqualityAndDuplicates)
{
	struct nvme_ns_ids a = {}, b = {};
	EXPECT_TRUE(nvme_ns_ids_equal(&a, &b));
	b.csi = NVME_CSI_ZNS;
	EXPECT_FALSE(nvme_ns_ids_equal(&a, &b));
	b = a;
	b.eui64[7] = 1;
	EXPECT_FALSE(nvme_ns_ids_equal(&a, &b));

	// A subsystem with one head of known identifiers.
	struct nvme_subsystem subsys = {};
	INIT_LIST_HEAD(&subsys.nsheads);
	struct nvme_ns_head head = {};
	head.ids.nguid[0] = 0x42;
	head.ids.eui64[0] = 0x43;
	list_add_tail(&head.entry, &subsys.nsheads);

	const struct {
		const char *what;
		int byte_nguid, byte_eui64, byte_uuid;
		int want;
	} cases[] = {
		{"none at all", 0, 0, 0, 0},           // absent identifiers never collide
		{"same nguid", 0x42, 0, 0, -EINVAL},
		{"same eui64", 0, 0x43, 0, -EINVAL},
		{"other nguid", 0x44, 0, 0, 0},
		{"uuid only", 0, 0, 0x42, 0},          // the head has no uuid
	};
	for (const auto &c : cases) {
		struct nvme_ns_ids ids = {};
		ids.nguid[0] = (u8)c.byte_nguid;
		ids.eui64[0] = (u8)c.byte_eui64;
		ids.uuid[0] = (u8)c.byte_uuid;
		EXPECT_EQ(c.want, nvme_subsys_check_duplicate_ids(&subsys, &ids)) << c.what;
	}
}

} // namespace nvme_ns_test

namespace nvme_integrity_test {

// The integrity profile of each metadata format, and whether block I/O
// can use the format at all while no bio carries a protection payload.
TEST(NvmeInitIntegrity, ProfileByProtectionTypeAndGuard)
{
	struct {
		const char *name;
		u16 ms;
		u16 pi_size;
		u8 pi_type;
		u8 guard;
		bool supported; // the host could hand the metadata over
		u8 pi_offset;
		bool allowed;
		enum blk_integrity_checksum csum;
		u8 tag_size;
		u8 flags;
	} cases[] = {
		{"no metadata", 0, 0, 0, 0, false, 0, true, BLK_INTEGRITY_CSUM_NONE, 0, 0},
		{"type 1, 16-bit guard", 8, 8, 1, NVME_NVM_NS_16B_GUARD, true, 0, true, BLK_INTEGRITY_CSUM_CRC, 2,
		 BLK_INTEGRITY_DEVICE_CAPABLE | BLK_INTEGRITY_REF_TAG},
		{"type 2, 64-bit guard", 16, 16, 2, NVME_NVM_NS_64B_GUARD, true, 0, true, BLK_INTEGRITY_CSUM_CRC64, 2,
		 BLK_INTEGRITY_DEVICE_CAPABLE | BLK_INTEGRITY_REF_TAG},
		{"type 3, 16-bit guard", 8, 8, 3, NVME_NVM_NS_16B_GUARD, true, 0, true, BLK_INTEGRITY_CSUM_CRC, 6,
		 BLK_INTEGRITY_DEVICE_CAPABLE},
		{"type 3, 64-bit guard", 16, 16, 3, NVME_NVM_NS_64B_GUARD, true, 0, true, BLK_INTEGRITY_CSUM_CRC64, 8,
		 BLK_INTEGRITY_DEVICE_CAPABLE},
		// The host would have to supply the rest of the metadata.
		{"PI in the last 8 of 16 bytes", 16, 8, 1, NVME_NVM_NS_16B_GUARD, true, 8, false, BLK_INTEGRITY_CSUM_CRC,
		 2, BLK_INTEGRITY_DEVICE_CAPABLE | BLK_INTEGRITY_REF_TAG},
		{"metadata without PI", 8, 0, 0, NVME_NVM_NS_16B_GUARD, true, 0, false, BLK_INTEGRITY_CSUM_NONE, 0, 0},
		{"interleaved with PI filling it", 8, 8, 1, NVME_NVM_NS_16B_GUARD, false, 0, true,
		 BLK_INTEGRITY_CSUM_NONE, 0, 0},
		{"interleaved without PI", 8, 0, 0, NVME_NVM_NS_16B_GUARD, false, 0, false, BLK_INTEGRITY_CSUM_NONE, 0,
		 0},
	};
	for (auto &t : cases) {
		struct nvme_ns_head head{};
		head.ms = t.ms;
		head.pi_size = t.pi_size;
		head.pi_type = t.pi_type;
		head.guard_type = t.guard;
		if (t.supported)
			head.features |= NVME_NS_METADATA_SUPPORTED;
		struct nvme_ns_info info{};
		info.pi_offset = t.pi_offset;
		struct queue_limits lim{};
		lim.integrity.tuple_size = 99; // stale: always replaced
		EXPECT_EQ(nvme_init_integrity(&head, &lim, &info), t.allowed) << t.name;
		EXPECT_EQ(lim.integrity.csum_type, t.csum) << t.name;
		EXPECT_EQ(lim.integrity.tag_size, t.tag_size) << t.name;
		EXPECT_EQ(lim.integrity.flags, t.flags) << t.name;
		EXPECT_EQ(lim.integrity.tuple_size, t.supported ? t.ms : 0) << t.name;
		EXPECT_EQ(lim.integrity.pi_offset, t.supported ? t.pi_offset : 0) << t.name;
	}
}

} // namespace nvme_integrity_test

namespace nvme_unique_id_test {

TEST(NvmeUniqueId, NguidBeforeEui64AndOnlyForThatKind)
{
	struct {
		const char *name;
		bool nguid;
		bool eui64;
		enum blk_unique_id kind;
		int want;
	} cases[] = {
		{"both: the NGUID", true, true, BLK_UID_EUI64, 16},
		{"EUI-64 only", false, true, BLK_UID_EUI64, 8},
		{"NGUID only", true, false, BLK_UID_EUI64, 16},
		{"neither", false, false, BLK_UID_EUI64, -EINVAL},
		{"T10 kind", true, true, BLK_UID_T10, -EINVAL},
		{"NAA kind", true, true, BLK_UID_NAA, -EINVAL},
	};
	for (auto &t : cases) {
		struct nvme_ns_head head{};
		struct nvme_ns ns{};
		ns.head = &head;
		if (t.nguid)
			for (int i = 0; i < 16; i++)
				head.ids.nguid[i] = (u8)(0x10 + i);
		if (t.eui64)
			for (int i = 0; i < 8; i++)
				head.ids.eui64[i] = (u8)(0xe0 + i);
		u8 id[16];
		std::memset(id, 0xcc, sizeof(id));
		int ret = nvme_ns_get_unique_id(&ns, id, t.kind);
		EXPECT_EQ(ret, t.want) << t.name;
		if (ret == 16) {
			EXPECT_EQ(std::memcmp(id, head.ids.nguid, 16), 0) << t.name;
		}
		if (ret == 8) {
			EXPECT_EQ(std::memcmp(id, head.ids.eui64, 8), 0) << t.name;
			EXPECT_EQ(id[8], 0xcc) << t.name; // nothing past the identifier
		}
		if (ret < 0) {
			EXPECT_EQ(id[0], 0xcc) << t.name;
		}
	}
}

} // namespace nvme_unique_id_test

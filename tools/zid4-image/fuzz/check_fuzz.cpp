// Fuzzing the checker (and the journal replay) on mutated images: the
// input picks one of a few small images made once, then overwrites bytes
// of its metadata; the check must end with its report, never crash, read
// out of bounds or hang.
//
// Input: byte 0 picks the image (low bits) and whether to replay (top
// bit); then records of a 16-bit block index (taken modulo the first
// blocks, where the metadata lives), a 16-bit offset in the block, a
// length byte and that many bytes to write.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "check.h"
#include "journal.h"
#include "mkfs.h"
#include "reader.h"

using namespace zid4img;

namespace {

std::unique_ptr<SourceNode> entry(const std::string &name, uint16_t mode, const std::string &data = "")
{
	auto n = std::make_unique<SourceNode>();
	n->name = name;
	n->mode = mode;
	n->data = data;
	n->size = data.size();
	n->mtime = n->ctime = n->atime = 1700000000;
	return n;
}

std::unique_ptr<SourceNode> tree()
{
	auto root = entry("", S_DIR | 0755);
	root->add(entry("small", S_REG | 0644, "hello"));
	root->add(entry("medium", S_REG | 0644, std::string(3000, 'm')));
	SourceNode *frag = root->add(entry("frag", S_REG | 0644, std::string(40 * 1024, 'f')));
	for (int i = 0; i < 20; i++)
		frag->runs.push_back({(uint64_t)i * 2048, 1024});
	SourceNode *dir = root->add(entry("dir", S_DIR | 0755));
	for (int i = 0; i < 150; i++)
		dir->add(entry("name_" + std::to_string(i) + "_padding_padding", S_REG | 0600));
	dir->add(entry("link", S_LNK | 0777))->target = std::string(80, 'l');
	for (const char *n : {"x1", "x2"})
		root->add(entry(n, S_REG | 0644, n))->xattrs.push_back({ZID4_XATTR_INDEX_USER, "v", std::string(300, 'v')});
	return root;
}

struct Base {
	std::vector<uint8_t> image;
	uint32_t block_size;
};

std::vector<Base> make_bases()
{
	static auto src = tree();
	struct Recipe {
		uint64_t size;
		uint32_t bs;
		std::vector<std::string> features;
		bool transaction;
	} recipes[] = {
		{2 << 20, 1024, {"^has_journal", "orphan_file", "mmp"}, false},
		{3 << 20, 1024, {"quota", "project"}, true},
		{2 << 20, 1024, {"^has_journal", "^metadata_csum", "uninit_bg", "^64bit", "inline_data"}, false},
		{8 << 20, 4096, {"^has_journal", "bigalloc", "meta_bg"}, false},
	};
	std::vector<Base> bases;
	for (const auto &r : recipes) {
		MakeOptions o;
		o.size = r.size;
		o.block_size = r.bs;
		o.features = r.features;
		o.uuid = "6a2b1c9d-0e3f-4a5b-8c7d-1e2f3a4b5c6d";
		o.extended["time"] = "1700000000";
		o.extended["blocks_per_group"] = r.bs == 1024 ? "1024" : "8192";
		o.source = src.get();
		MemDevice dev(r.size);
		make_filesystem(dev, o);
		if (r.transaction) {
			// A committed transaction in the log, for the replay paths.
			Image img(dev);
			img.open();
			Journal j;
			j.open(img, nullptr);
			BeginOptions b;
			b.csum = "v3";
			journal_begin(j, b);
			journal_write(j, 600, std::vector<uint8_t>(r.bs, 0x5A));
			journal_revoke(j, 601);
			journal_commit(j, 1700000100, 0);
		}
		bases.push_back({dev.data, r.bs});
	}
	return bases;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::vector<Base> bases = make_bases();
	if (size < 1)
		return 0;
	const Base &base = bases[data[0] % bases.size()];
	MemDevice dev(base.image);
	uint64_t blocks = dev.size() / base.block_size;
	uint64_t meta = blocks < 400 ? blocks : 400;
	for (size_t at = 1; at + 5 <= size;) {
		uint64_t b = (data[at] | data[at + 1] << 8) % meta;
		uint32_t off = (data[at + 2] | data[at + 3] << 8) % base.block_size;
		size_t len = data[at + 4];
		at += 5;
		if (len > size - at)
			len = size - at;
		if (off + len > base.block_size)
			len = base.block_size - off;
		dev.write(b * base.block_size + off, data + at, len);
		at += len;
	}
	CheckOptions o;
	o.replay = data[0] & 0x80;
	CheckResult r = check_image(dev, o);
	(void)r;
	return 0;
}

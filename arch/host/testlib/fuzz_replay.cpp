// The driver of a fuzz target in the ordinary host build: the target's
// LLVMFuzzerTestOneInput, the same source that make fuzz links under
// libFuzzer, is given each file named on the command line, or else a
// fixed sequence of inputs: the empty one, then pseudo-random bytes of
// lengths up to 4,096 from a fixed seed, so that a run repeats exactly.
// The sanitizers stop the program at the first fault they find; the
// input it ran is then written to "fuzz-replay-input" in the current
// directory, which the driver or the libFuzzer program runs again when
// named.
//
//   NAME [-runs=N] [FILE...]     N seeded inputs (1,000 by default)
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <sanitizer/common_interface_defs.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// A target that sets something up once defines this, as libFuzzer calls
// it (fuzz_target finds it in the target's sources).
#ifdef KORVU_FUZZ_INITIALIZE
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
#endif

namespace {

constexpr size_t kMaxLen = 4096;

// Short inputs are the likelier to pass a target's first checks: half the
// lengths are under 64 bytes.
size_t length_of(uint64_t r)
{
	return (r & 1) ? (r >> 1) % 64 : (r >> 1) % (kMaxLen + 1);
}

// The input being run, for the report of a fault: its file, or its
// number in the seeded sequence.
bool running;
const uint8_t *cur_data;
size_t cur_size;
const char *cur_file;
long cur_index;

void report_input()
{
	if (!running)
		return;
	if (cur_file) {
		fprintf(stderr, "fuzz-replay: the fault came with %s\n", cur_file);
		return;
	}
	FILE *f = fopen("fuzz-replay-input", "wb");
	bool ok = f && fwrite(cur_data, 1, cur_size, f) == cur_size;
	if (f && fclose(f))
		ok = false;
	fprintf(stderr, "fuzz-replay: the fault came with seeded input %ld (%zu bytes)%s\n", cur_index, cur_size,
		ok ? ", written to fuzz-replay-input" : ", which could not be written");
}

void run_one(const uint8_t *data, size_t size, const char *file, long index)
{
	cur_data = data;
	cur_size = size;
	cur_file = file;
	cur_index = index;
	running = true;
	LLVMFuzzerTestOneInput(data, size);
	running = false;
}

bool run_file(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f) {
		fprintf(stderr, "fuzz-replay: %s: %s\n", path, strerror(errno));
		return false;
	}
	std::vector<uint8_t> data;
	uint8_t buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		data.insert(data.end(), buf, buf + n);
	bool ok = !ferror(f);
	fclose(f);
	if (!ok) {
		fprintf(stderr, "fuzz-replay: %s: read error\n", path);
		return false;
	}
	fprintf(stderr, "fuzz-replay: %s (%zu bytes)\n", path, data.size());
	run_one(data.data(), data.size(), path, 0);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	long runs = 1000;
	std::vector<const char *> files;

	__sanitizer_set_death_callback(report_input);
#ifdef KORVU_FUZZ_INITIALIZE
	LLVMFuzzerInitialize(&argc, &argv);
#endif
	for (int i = 1; i < argc; i++) {
		if (!strncmp(argv[i], "-runs=", 6)) {
			char *end;
			runs = strtol(argv[i] + 6, &end, 10);
			if (*end || runs < 0) {
				fprintf(stderr, "fuzz-replay: bad %s\n", argv[i]);
				return 2;
			}
		} else {
			files.push_back(argv[i]);
		}
	}
	if (!files.empty()) {
		for (const char *path : files)
			if (!run_file(path))
				return 1;
		printf("fuzz-replay: %zu files ran\n", files.size());
		return 0;
	}

	// The standard fixes this generator's sequence for a given seed.
	std::mt19937_64 gen(20261231);
	std::vector<uint8_t> data(kMaxLen);
	for (long i = 0; i < runs; i++) {
		size_t len = i == 0 ? 0 : length_of(gen());
		for (size_t j = 0; j < len; j += 8) {
			uint64_t r = gen();
			memcpy(&data[j], &r, len - j < 8 ? len - j : 8);
		}
		run_one(data.data(), len, nullptr, i);
	}
	printf("fuzz-replay: %ld seeded inputs ran\n", runs);
	return 0;
}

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
//   NAME [-runs=N] [-seed=S] [-max_total_time=T] [FILE...]
//
// runs N seeded inputs (1,000 by default) from seed S (20261231 by
// default), stopping early once T seconds have passed; the options are
// named as libFuzzer names its own, so that a long campaign reads alike
// in both builds.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
unsigned long long cur_seed;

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
	fprintf(stderr, "fuzz-replay: the fault came with seeded input %ld of seed %llu (%zu bytes)%s\n", cur_index,
		cur_seed, cur_size, ok ? ", written to fuzz-replay-input" : ", which could not be written");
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
	long runs = 1000, seed = 20261231, max_seconds = 0;
	std::vector<const char *> files;

	__sanitizer_set_death_callback(report_input);
#ifdef KORVU_FUZZ_INITIALIZE
	LLVMFuzzerInitialize(&argc, &argv);
#endif
	for (int i = 1; i < argc; i++) {
		long *value = !strncmp(argv[i], "-runs=", 6)		? &runs
			      : !strncmp(argv[i], "-seed=", 6)		? &seed
			      : !strncmp(argv[i], "-max_total_time=", 16) ? &max_seconds
									: nullptr;
		if (value) {
			char *end;
			*value = strtol(strchr(argv[i], '=') + 1, &end, 10);
			if (*end || *value < 0) {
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
	std::mt19937_64 gen((unsigned long long)seed);
	std::vector<uint8_t> data(kMaxLen);
	time_t start = time(nullptr);
	long i;
	cur_seed = (unsigned long long)seed;
	for (i = 0; i < runs; i++) {
		if (max_seconds && (i & 1023) == 0 && time(nullptr) - start >= max_seconds)
			break;
		size_t len = i == 0 ? 0 : length_of(gen());
		for (size_t j = 0; j < len; j += 8) {
			uint64_t r = gen();
			memcpy(&data[j], &r, len - j < 8 ? len - j : 8);
		}
		run_one(data.data(), len, nullptr, i);
	}
	printf("fuzz-replay: %ld seeded inputs of seed %ld ran in %ld s\n", i, seed, (long)(time(nullptr) - start));
	return 0;
}

/* Image files of snvctl copy and incremental: sparse images, standard
 * output, and an incremental applied to the previous image itself. */
#include "exit_codes.h"
#include "ranges.h"
#include "snvctl.h"
#include "tools_rig.h"

#include <sys/stat.h>

using namespace snvtools;

namespace
{

constexpr size_t KiB = 1024;

// Adds to the rig what image tests need: zero writes to the origin, a program that runs while a
// snapshot is up, and the disk space a file really takes.
class ToolsImages : public ToolsRig
{
      protected:
	// Writes from the writer's main task through the file system path, like an ordinary program.
	// The ASSERT ends only this helper, so a failure is recorded but the calling test goes on.
	void write_zeros(unsigned long long offset, size_t len)
	{
		std::vector<unsigned char> zeros(len);
		sim::IoOpts o;
		o.through_fs = true;
		// Starts as a failure, so the check below also fails if the lambda never ran.
		int r = -1;
		sim::run_as(sim::main_task(writer),
			    [&] { r = sim::blk_write(sda1, offset, zeros.data(), len, o); });
		ASSERT_EQ(r, 0);
	}

	/* Runs program inside a backup of sda1 (tracked) with {snap} given
	 * as its first argument. */
	int backup_running(const std::function<int(Os &, const std::string &snap)> &program)
	{
		// The lambda holds program by reference, so job may only be started while backup_running
		// is on the stack. args[0] is the program's name, hence the snapshot at index 1.
		world.programs["job"] = [&](Os &os, const std::vector<std::string> &args) {
			return program(os, args.at(1));
		};
		return snvctl(
			{"backup", "/dev/sda1", "--backing", path("cow"), "--track", "--", "job", "{snap}"});
	}

	static long long allocated(const std::string &p)
	{
		struct stat st {
		};
		// st_blocks counts units of 512 bytes whatever the file system's block size, so holes are
		// left out where st_size would count them.
		return stat(p.c_str(), &st) == 0 ? (long long)st.st_blocks * 512 : -1;
	}
};

/* Three written spots on an otherwise zero partition: the file image holds
 * them and little more on disk, standard output gets every byte in order. */
TEST_F(ToolsImages, copy_writes_a_sparse_image_or_every_byte_to_standard_output)
{
	write_origin(sda1, 0, 8 * KiB, 1);
	// Starts 512 bytes into a 4096-byte block and ends at byte 3584 of it, so data that fills only
	// part of a block is covered and still counts as one block.
	write_origin(sda1, 2048 * KiB + 512, 3 * KiB, 2);
	write_origin(sda1, PART1_SECTORS * 512 - 4 * KiB, 4 * KiB, 3);
	std::vector<unsigned char> freeze = sda1_bytes();
	size_t nonzero = 0;
	// Each step reads a full 4096 bytes, so the partition size must be a multiple of 4096.
	for (size_t off = 0; off < freeze.size(); off += 4096)
		nonzero += std::any_of(&freeze[off], &freeze[off] + 4096, [](unsigned char c) { return c; });
	// On a mostly full partition the allocation limit below would prove nothing about holes.
	ASSERT_LT(nonzero * 4096, freeze.size() / 4) << "the fixture is mostly zeros";

	struct Case {
		const char *image;
		bool to_stdout;
	};
	for (const Case &c : {Case{"full.img", false}, Case{"-", true}}) {
		SCOPED_TRACE(c.image);
		std::string image = c.to_stdout ? "-" : path(c.image);
		ASSERT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--", "snvctl", "copy",
				  "{snap}", image}),
			  EXIT_OK)
			<< err.str();
		if (c.to_stdout) {
			std::string o = out.str();
			EXPECT_EQ(wrong_blocks(std::vector<unsigned char>(o.begin(), o.end()), freeze),
				  std::vector<size_t>{})
				<< "standard output carries the device, zeros included, and nothing else";
			EXPECT_NE(err.str().find("copied"), std::string::npos) << "the report goes to stderr";
			continue;
		}
		EXPECT_EQ(wrong_blocks(file_bytes(image), freeze), std::vector<size_t>{});
		// With two blocks at the start, one in the middle and one at the end, the limit is 4 *
		// 4096 + 65536 = 81920 bytes.
		EXPECT_LE(allocated(image), (long long)(nonzero * 4096 + 64 * KiB))
			<< "zero blocks are holes: " << nonzero << " blocks hold data";
	}
}

/* A full image, then two rounds of writes (one of them zeros over data the
 * image holds) applied in place from the agent's lists: the image is the
 * partition at each freeze. Refused lists leave the image as it was. */
TEST_F(ToolsImages, incremental_in_place_updates_the_previous_image)
{
	// Puts data at 0, 512 KiB, 1024 KiB and so on, with zeros between, so that later writes can
	// hit both kinds of area.
	for (unsigned long long off = 0; off < PART1_SECTORS * 512; off += 512 * KiB)
		write_origin(sda1, off, 64 * KiB, 1);
	SimTool agent(world, "cdp-agent",
		      {"cdp-agent", "--follow", "--device", "/dev/sda1", "--ranges", path("changes")});
	std::ostringstream agent_err;
	agent.err = &agent_err;
	agent.start();
	// Once its main task sleeps, the agent is waiting in a drain with the control device open.
	// Going on earlier could let tracked writes happen before anyone collects their records.
	while (!agent.process() || !sim::wait_until_sleeping(sim::main_task(agent.process()), 50))
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--track", "--", "snvctl", "copy",
			  "{snap}", path("img")}),
		  EXIT_OK)
		<< err.str();

	// 512 KiB is one of the spots written above, so the image must lose data here. The next write,
	// at 3000 KiB, falls in the gap between 2624 and 3072 KiB, so there it must gain data where it
	// had zeros.
	write_zeros(512 * KiB, 16 * KiB);
	write_origin(sda1, 3000 * KiB, 20 * KiB, 4);
	std::vector<unsigned char> freeze = sda1_bytes();
	std::vector<unsigned char> before = file_bytes(path("img"));

	RangeList lost, one;
	lost.major = one.major = 8;
	lost.minor = one.minor = 1;
	lost.tracking = false;
	one.ranges = {{0, 8}};
	RangeList beyond = one;
	// Starts 8 sectors before the end and is 16 long, so its last 8 sectors do not exist.
	beyond.ranges = {{PART1_SECTORS - 8, 16}};
	std::string error;
	ASSERT_TRUE(write_range_list(path("lost"), lost, error));
	ASSERT_TRUE(write_range_list(path("beyond"), beyond, error));
	std::filesystem::copy_file(path("img"), path("short"));
	std::filesystem::resize_file(path("short"), PART1_SECTORS * 512 - 4096);

	struct Refusal {
		std::vector<std::string> args; /* after "incremental", with SNAP for {snap} */
		int rc;
		const char *says;
	};
	// The short image is paired with the list that is also out of range, yet the message expected
	// is the one about the image.
	std::vector<Refusal> refusals = {
		{{"--in-place", "SNAP", path("img"), path("lost")}, EXIT_UNSAFE, "tracking 0"},
		{{"--in-place", "SNAP", path("img"), path("beyond")}, EXIT_UNSAFE, "beyond the end"},
		{{"--in-place", "SNAP", path("img"), path("changes"), path("out")}, EXIT_USAGE, "--in-place"},
		{{"SNAP", path("img"), path("changes")}, EXIT_USAGE, "OUT_IMAGE"},
		{{"--in-place", "SNAP", path("short"), path("beyond")},
		 EXIT_UNSAFE,
		 "not an image of this device"},
	};
	std::vector<int> got;
	int applied = -1;
	// The agent is stopped only now, with the second snapshot up, so its last drain picks up the
	// records of all writes before the freeze. Its wait must come before the cases that name the
	// changes file, because the agent writes that file as it exits. EXIT_OK from it also means
	// that no write was missed.
	ASSERT_EQ(backup_running([&](Os &os, const std::string &snap) {
			  agent.request_stop();
			  EXPECT_EQ(agent.wait(), EXIT_OK) << agent_err.str();
			  for (const Refusal &r : refusals) {
				  std::vector<std::string> argv = {"snvctl", "incremental"};
				  for (const std::string &a : r.args)
					  argv.push_back(a == "SNAP" ? snap : a);
				  got.push_back(snvctl_main(os, argv));
			  }
			  // Must be checked before the real incremental, which overwrites the same image.
			  EXPECT_TRUE(file_bytes(path("img")) == before) << "a refusal writes nothing";
			  applied = snvctl_main(os, {"snvctl", "incremental", "--in-place", snap, path("img"),
						     path("changes")});
			  return 0;
		  }),
		  EXIT_OK)
		<< err.str();
	for (size_t i = 0; i < refusals.size(); i++) {
		EXPECT_EQ(got.at(i), refusals[i].rc) << "case " << i;
		// err gathers the messages of all these runs, so this shows that the text was printed,
		// while the exit code above is tied to its own case.
		EXPECT_NE(err.str().find(refusals[i].says), std::string::npos)
			<< "case " << i << ": " << err.str();
	}
	ASSERT_EQ(applied, EXIT_OK) << err.str();
	// Without a difference here, an incremental that did nothing would pass the next check.
	ASSERT_NE(before, freeze) << "the partition changed since the full image";
	EXPECT_EQ(wrong_blocks(file_bytes(path("img")), freeze), std::vector<size_t>{})
		<< "the image is the partition at the second freeze, the zeroed blocks included";
	EXPECT_FALSE(std::filesystem::exists(path("out"))) << "no other image is written";
}

} // namespace

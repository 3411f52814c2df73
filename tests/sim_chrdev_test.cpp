/* The simulated kernel's character devices, descriptor tables and module
 * frame. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Registers small character devices with the simulated kernel and drives them through system calls
// and module loading. A call such as sys_open or sys_read goes through the registered operations
// table into the dev_ functions, which note what they saw in the shared calls record for the test
// to compare. module_init and module_exit do the registering where a test goes through insmod and
// rmmod. SetUp resets the simulator and the records, and a test that provokes findings must clear
// them itself or TearDown fails.
std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "; ";
	return s;
}

/* A device that records what the kernel called. */
struct Calls {
	int opens, releases;
	unsigned int last_rdev;
	struct file *last_file;
	// What dev_open returns: 0 lets the open succeed, a negative errno refuses it.
	int open_result;
	// The position at the start of the latest read, before it advanced.
	loff_t last_pos;
};
Calls calls;

int dev_open(struct inode *, struct file *file)
{
	// Counted before the result is known, so a refused open counts as well.
	calls.opens++;
	calls.last_file = file;
	return calls.open_result;
}

int dev_release(struct inode *, struct file *file)
{
	calls.releases++;
	// Compares with the latest open only, so a test may have just one file of this device open at
	// a time.
	EXPECT_EQ(file, calls.last_file) << "release gets the file that open got";
	return 0;
}

// Command 1 returns arg doubled, so 21 gives 42; any other command returns -1.
long dev_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	/* Results pass through untranslated. */
	return cmd == 1 ? (long)arg * 2 : -1;
}

ssize_t dev_read(struct file *, char *buf, size_t len, loff_t *pos)
{
	calls.last_pos = *pos;
	const char text[] = "0123456789";
	// The text has 10 characters without its terminator. At position 4 a read of 4 gets min(4, 6)
	// = 4 bytes, and at position 10 it gets 0, the end of the file.
	size_t n = std::min(len, sizeof(text) - 1 - (size_t)*pos);
	// A nonzero result means that not everything was copied; the position then stays where it was.
	if (kapi_copy_to_user(buf, text + *pos, n, __func__))
		return -EFAULT;
	*pos += (loff_t)n;
	return (ssize_t)n;
}

kapi_chrdev_ops make_ops()
{
	// Value-initialised, so operations not set below stay null. The missing write is what makes
	// sys_write return -EINVAL.
	kapi_chrdev_ops o{};
	o.open = dev_open;
	o.release = dev_release;
	o.read = dev_read;
	o.unlocked_ioctl = dev_ioctl;
	return o;
}
const kapi_chrdev_ops ops = make_ops();
const kapi_chrdev_ops bare_ops = {};

constexpr unsigned int kMajor = 120;

int module_init()
{
	// Passes the registration's result on to insmod. __func__ names the call site, which the fault
	// test expects as register_chrdev@module_init.
	return kapi_register_chrdev(kMajor, 0, 256, "snvdriver", &ops, __func__);
}

// Counts runs of module_exit, to show that a refused rmmod does not run it.
int exits;
void module_exit()
{
	exits++;
	// Must cover the same range as module_init, or the device would be reported as left behind.
	kapi_unregister_chrdev(kMajor, 0, 256, "snvdriver");
}

class SimChrdev : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		sim::reset();
		calls = {};
		exits = 0;
	}
	void TearDown() override
	{
		EXPECT_TRUE(sim::violations().empty()) << "no debug finding: " << joined(sim::violations());
		sim::clear_violations();
	}
};

// The cases build on each other, so their order matters. The first takes minors 0 to 255 of major
// 120; the second asks for 255 and 256 and fails as a whole, which leaves 256 free for the third.
// A fixed major returns 0, a dynamic one returns the major chosen.
TEST_F(SimChrdev, register_chrdev_results_follow_the_kernel)
{
	struct Case {
		const char *name;
		unsigned int major, baseminor, count;
		int expect;
	} cases[] = {
		{"fixed major", 120, 0, 256, 0},
		{"taken minors of that major", 120, 255, 2, -EBUSY},
		{"free minors of that major", 120, 256, 16, 0},
		{"dynamic major: the highest free below 255", 0, 0, 1, 254},
		{"the next dynamic major", 0, 0, 1, 253},
		{"major out of range", 512, 0, 1, -EINVAL},
		{"no minors", 121, 0, 0, -EINVAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kapi_register_chrdev(c.major, c.baseminor, c.count, "dev", &ops, "t"), c.expect)
			<< c.name;
	// Gives back minors 0 to 255 only; those from 256 on stay registered.
	kapi_unregister_chrdev(120, 0, 256, "dev");
	EXPECT_EQ(kapi_register_chrdev(120, 0, 1, "dev", &ops, "t"), 0) << "free again after unregister";
}

TEST_F(SimChrdev, open_ioctl_and_read_reach_the_operations)
{
	EXPECT_EQ(sim::sys_open(kMajor, 0), -ENXIO) << "nothing registered";
	ASSERT_EQ(kapi_register_chrdev(kMajor, 0, 4, "dev", &ops, "t"), 0);
	// Four minors from 0 are 0 to 3, so 4 is the first one outside and 3, opened next, the last
	// one inside.
	EXPECT_EQ(sim::sys_open(kMajor, 4), -ENXIO) << "outside the registered minors";
	int fd = sim::sys_open(kMajor, 3);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(calls.opens, 1);

	// The doubled value needs 34 bits, so a result cut to an int on the way would show.
	EXPECT_EQ(sim::sys_ioctl(fd, 1, 0x123456789L), 0x2468acf12L) << "the raw long comes back";
	EXPECT_EQ(sim::sys_ioctl(fd, 2, 0), -1) << "not an errno translation";
	// Only one file has been opened, so the next descriptor number is not in use.
	EXPECT_EQ(sim::sys_ioctl(fd + 1, 1, 0), -EBADF);

	sim::Process *p = sim::process_of(sim::current());
	unsigned long buf = sim::map_user(p, 16);
	EXPECT_EQ(sim::sys_read(fd, buf, 4), 4);
	// Continues at position 4, and writes behind the first four bytes so that the buffer ends up
	// as one string.
	EXPECT_EQ(sim::sys_read(fd, buf + 4, 4), 4);
	EXPECT_EQ(calls.last_pos, 4) << "the file position advanced";
	EXPECT_EQ(std::string(static_cast<char *>(sim::user_ptr(p, buf, 8)), 8), "01234567");
	EXPECT_EQ(sim::sys_write(fd, buf, 4), -EINVAL) << "no write operation";
	EXPECT_EQ(sim::sys_close(fd), 0);
	EXPECT_EQ(sim::sys_close(fd), -EBADF);

	int wfd = sim::sys_open(kMajor, 0, sim::SIM_O_WRONLY);
	EXPECT_EQ(sim::sys_read(wfd, buf, 4), -EBADF) << "opened for writing only";
	sim::sys_close(wfd);
	ASSERT_EQ(kapi_register_chrdev(200, 0, 1, "bare", &bare_ops, "t"), 0);
	int bfd = sim::sys_open(200, 0);
	ASSERT_GE(bfd, 0) << "no open operation is fine";
	EXPECT_EQ(sim::sys_ioctl(bfd, 1, 0), -ENOTTY);
	sim::sys_close(bfd);
}

TEST_F(SimChrdev, release_runs_at_the_last_close_of_a_shared_file)
{
	ASSERT_EQ(kapi_register_chrdev(kMajor, 0, 1, "dev", &ops, "t"), 0);
	sim::Process *tool = sim::create_process("snvctl");
	sim::run_as(sim::main_task(tool), [&] {
		int fd = sim::sys_open(kMajor, 0);
		int dup = sim::sys_dup(fd);
		ASSERT_NE(dup, fd);
		// The child gets its own copies of fd and dup, so four descriptors now refer to one open
		// file. The closes below bring that down to 3, 2 and 1.
		sim::Process *child = sim::fork_process(sim::current(), "backup");
		EXPECT_EQ(sim::sys_close(fd), 0);
		EXPECT_EQ(calls.releases, 0) << "the duplicate still holds the file";
		sim::run_as(sim::main_task(child), [&] {
			EXPECT_EQ(sim::sys_ioctl(fd, 1, 21), 42) << "the child inherited the descriptor";
			EXPECT_EQ(sim::sys_close(fd), 0);
		});
		EXPECT_EQ(sim::sys_close(dup), 0);
		EXPECT_EQ(calls.releases, 0) << "the child's copy of dup remains";
		// The exit closes the child's remaining descriptor, the last of the four, and so triggers
		// the release.
		sim::exit_process(child);
	});
	EXPECT_EQ(calls.opens, 1);
	EXPECT_EQ(calls.releases, 1) << "exactly one release, at the last close";

	// Makes the next dev_open refuse.
	calls.open_result = -EACCES;
	EXPECT_EQ(sim::sys_open(kMajor, 0), -EACCES) << "open's error is the call's";
	EXPECT_EQ(calls.releases, 1) << "a failed open is not released";
}

TEST_F(SimChrdev, open_file_pins_the_module_until_its_last_close)
{
	ASSERT_EQ(sim::insmod(module_init, module_exit), 0);
	EXPECT_TRUE(sim::module_loaded());
	EXPECT_EQ(sim::insmod(module_init, module_exit), -EEXIST) << "one module at a time";
	int fd = sim::sys_open(kMajor, 7);
	ASSERT_GE(fd, 0);
	int dup = sim::sys_dup(fd);
	EXPECT_EQ(sim::module_refcount(), 1) << "one open file, however many descriptors";
	EXPECT_EQ(sim::rmmod(), -EBUSY);
	sim::sys_close(fd);
	EXPECT_EQ(sim::rmmod(), -EBUSY) << "the duplicate keeps the file open";
	EXPECT_EQ(exits, 0);
	// The last descriptor of the file goes here, which drops the module's reference and lets rmmod
	// succeed.
	sim::sys_close(dup);
	EXPECT_EQ(sim::rmmod(), 0);
	EXPECT_EQ(exits, 1);
	EXPECT_FALSE(sim::module_loaded());
	EXPECT_EQ(sim::sys_open(kMajor, 0), -ENXIO) << "exit unregistered the device";
	EXPECT_EQ(sim::rmmod(), -ENOENT);
}

int failing_init()
{
	// Registers a device and then fails without unregistering it, which is the leftover the test
	// looks for.
	kapi_register_chrdev(kMajor, 0, 1, "snvdriver", &ops, __func__);
	return -12;
}

void leaky_exit() {}

TEST_F(SimChrdev, module_frame_reports_devices_left_behind)
{
	EXPECT_EQ(sim::insmod(failing_init, module_exit), -12);
	EXPECT_FALSE(sim::module_loaded()) << "a negative init result leaves nothing loaded";
	// This init registers a range that includes the minor failing_init left behind, so it succeeds
	// only if the failed insmod removed that device.
	ASSERT_EQ(sim::insmod(module_init, leaky_exit), 0);
	// The device left by leaky_exit is reported as a finding; rmmod itself still succeeds.
	EXPECT_EQ(sim::rmmod(), 0);
	std::vector<std::string> v = sim::violations();
	sim::clear_violations();
	ASSERT_EQ(v.size(), 2u) << joined(v);
	EXPECT_NE(
		v[0].find("module: init of snvdriver failed and left character device snvdriver (major 120)"),
		std::string::npos)
		<< v[0];
	EXPECT_NE(v[1].find("module: exit of snvdriver left character device"), std::string::npos) << v[1];
	EXPECT_EQ(sim::sys_open(kMajor, 0), -ENXIO) << "the stale device is gone";
}

TEST_F(SimChrdev, register_fault_fails_with_ebusy_and_names_the_site)
{
	// Makes the first registration from here on fail, which is the one in module_init.
	sim::fail_nth(sim::Fault::ChrdevRegister, 1);
	EXPECT_EQ(sim::insmod(module_init, module_exit), -EBUSY);
	EXPECT_EQ(sim::sites_failed(), (std::vector<std::string>{"register_chrdev@module_init"}));
}

TEST_F(SimChrdev, mutex_held_on_return_from_a_system_call_is_reported)
{
	// Static, because the ioctl lambda becomes a plain function pointer and so cannot capture a
	// local.
	static mutex held;
	kapi_mutex_init(&held, "held_across_return");
	static kapi_chrdev_ops locking{};
	locking.unlocked_ioctl = [](struct file *, unsigned int cmd, unsigned long) -> long {
		if (cmd == 1)
			kapi_mutex_lock(&held);
		else
			kapi_mutex_unlock(&held);
		return 0;
	};
	ASSERT_EQ(kapi_register_chrdev(kMajor, 0, 1, "dev", &locking, "t"), 0);
	int fd = sim::sys_open(kMajor, 0);
	// The check runs as the call returns. The mutex stays locked after the finding.
	sim::sys_ioctl(fd, 1, 0);
	std::vector<std::string> v = sim::violations();
	sim::clear_violations();
	ASSERT_EQ(v.size(), 1u) << joined(v);
	EXPECT_NE(v[0].find("leaves a system call holding mutex 'held_across_return'"), std::string::npos)
		<< v[0];
	// Any command but 1 unlocks, so the mutex is free again before the close and TearDown sees no
	// new finding.
	sim::sys_ioctl(fd, 2, 0);
	sim::sys_close(fd);
}

} // namespace

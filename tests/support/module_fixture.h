/* A loaded module in a fresh simulated kernel, and the calls a tool makes. */
#pragma once

#include "kapi.h"
#include "snv_entry.h"
#include "snvdriver.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cstring>

namespace snvtest
{

/* Copies a record into the current process's memory and back out. */
template <class T> unsigned long put_user_record(const T &value)
{
	sim::Process *p = sim::process_of(sim::current());
	unsigned long addr = sim::map_user(p, sizeof(T));
	std::memcpy(sim::user_ptr(p, addr, sizeof(T)), &value, sizeof(T));
	return addr;
}

template <class T> T get_user_record(unsigned long addr)
{
	T value;
	std::memcpy(&value, sim::user_ptr(sim::process_of(sim::current()), addr, sizeof(T)), sizeof(T));
	return value;
}

/* An address no process has mapped. */
constexpr unsigned long bad_user_addr = 0x10;

class ModuleTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		sim::reset();
		sim::set_time_scale(1000);
	}

	void TearDown() override
	{
		for (int fd : fds_)
			sim::sys_close(fd);
		if (sim::module_loaded())
			EXPECT_EQ(sim::rmmod(), 0) << "the module can be removed once every handle is closed";
		EXPECT_TRUE(sim::nothing_live()) << "unload gives back every allocation";
		EXPECT_TRUE(sim::violations().empty()) << "no kernel-debug finding: " << joined_violations();
	}

	int load() { return sim::insmod(snv_init, snv_exit); }

	/* Loads the module and opens the control device as the current task. */
	int load_and_open()
	{
		EXPECT_EQ(load(), 0) << "the module loads";
		return open_control();
	}

	int open_control()
	{
		int fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
		EXPECT_GE(fd, 0) << "the control device opens";
		if (fd >= 0)
			fds_.push_back(fd);
		return fd;
	}

	void close_control(int fd)
	{
		std::erase(fds_, fd);
		EXPECT_EQ(sim::sys_close(fd), 0);
	}

	/* The log lines that contain `text`, in order. */
	static std::vector<std::string> log_with(std::string_view text)
	{
		std::vector<std::string> out;
		for (const sim::LogLine &l : sim::klog())
			if (l.text.find(text) != std::string::npos)
				out.push_back(l.text);
		return out;
	}

	static std::string joined_violations()
	{
		std::string all;
		for (const std::string &v : sim::violations())
			all += v + "; ";
		return all;
	}

      private:
	std::vector<int> fds_;
};

} // namespace snvtest

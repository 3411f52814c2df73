/*
 * cdp-agent: drains the module's change records and prints them or turns
 * them into a changed-range list for one device. The module only hands
 * records to a process whose name begins with "cdp", and throws its queue
 * away when the last handle on the control device closes, so the agent
 * must run from the base snapshot's start until the next snapshot is up.
 */
#include "cdp_agent.h"

#include "ctl.h"
#include "exit_codes.h"
#include "ranges.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace snvtools
{

namespace
{

struct Agent {
	explicit Agent(Os &o) : os(o) {}
	Os &os;
	int ctl = -1;
	int batch = 256;
	bool json = false;
	bool print = true;
	bool filter = false;
	DevNum dev;
	bool tracking = true; /* of the list being collected */
	unsigned long long drained = 0, kept = 0;
	std::vector<Range> ranges;
	/* After a mark, records also go to the next list, which a cut makes
	 * the current one: the two overlap from the mark to the cut. */
	bool marked = false;
	bool next_tracking = true;
	/* A drain since the mark has said that every write was recorded. */
	bool next_heard_complete = false;
	std::vector<Range> next;
	UserMem array{};
	UserMem request{};

	/* One drain of at most size records: the number moved and what is
	 * still queued, or -1. */
	long drain(int size, int &inqueue)
	{
		change_recrod_request_v2 req{};
		req.size = size;
		req.cru = reinterpret_cast<change_record_usr_v2 *>(array.addr);
		std::memcpy(request.host, &req, sizeof(req));
		long n = os.ctl_ioctl(ctl, IOCTL_GetChangedRecordsV2, request.addr);
		if (n < 0)
			return n;
		std::memcpy(&req, request.host, sizeof(req));
		inqueue = req.inqueue;
		if (req.tracking) {
			if (marked)
				next_heard_complete = true;
		} else {
			if (tracking)
				*os.err << "cdp-agent: TRACKING LOST: the module missed writes; the changed "
					   "ranges are incomplete and the next backup must be a full one\n";
			tracking = false;
			/*
			 * The module keeps reporting a miss until a new tracked
			 * snapshot of the device has started, so a miss it reports
			 * after the mark may predate that snapshot, which the next
			 * list leads from. Once a drain since the mark has been
			 * complete, that snapshot has started (only its start clears
			 * a miss) and every miss is the next list's too; a cut
			 * without such a drain leaves the next list incomplete.
			 */
			if (marked && next_heard_complete)
				next_tracking = false;
		}
		auto *cru = static_cast<change_record_usr_v2 *>(array.host);
		for (long i = 0; i < n; i++)
			take(cru[i]);
		drained += (unsigned long long)n;
		return n;
	}

	void take(const change_record_usr_v2 &r)
	{
		if (filter && (r.major != dev.major || r.minor != dev.minor))
			return;
		kept++;
		if (print) {
			if (json)
				*os.out << nlohmann::json{{"major", r.major},
							  {"minor", r.minor},
							  {"start_sector", r.start_sector},
							  {"num_sectors", r.num_sectors}}
						   .dump()
					<< "\n";
			else
				*os.out << r.major << ":" << r.minor << " " << r.start_sector << " "
					<< r.num_sectors << "\n";
		} else {
			ranges.push_back({r.start_sector, r.num_sectors});
			/* Keep memory bounded by the changed area, not the writes. */
			if (ranges.size() > 65536)
				ranges = merge_ranges(std::move(ranges));
			if (marked) {
				next.push_back({r.start_sector, r.num_sectors});
				if (next.size() > 65536)
					next = merge_ranges(std::move(next));
			}
		}
	}

	/* Everything queued now, without waiting for more. A drain of size 0
	 * returns at once with the queue's length; a release request instead
	 * could be taken by another agent's sleeping drain and leave this one
	 * asleep. */
	long drain_queued()
	{
		int inqueue = 0;
		long n = drain(0, inqueue);
		while (n >= 0 && inqueue > 0)
			n = drain(std::min(batch, inqueue), inqueue);
		return n;
	}
};

std::string errtext(long e)
{
	return std::strerror((int)(e < 0 ? -e : e));
}

bool write_list(Agent &a, const std::string &device, const std::string &path)
{
	RangeList list;
	list.major = a.dev.major;
	list.minor = a.dev.minor;
	list.tracking = a.tracking;
	list.ranges = merge_ranges(std::move(a.ranges));
	a.ranges.clear();
	std::string error;
	if (!write_range_list(path, list, error)) {
		*a.os.err << "cdp-agent: " << error << "\n";
		return false;
	}
	unsigned long long sectors = 0;
	for (const Range &r : list.ranges)
		sectors += r.count;
	*a.os.err << "cdp-agent: " << a.drained << " records drained, " << a.kept << " for " << device << ": "
		  << list.ranges.size() << " ranges, " << sectors * 512 << " bytes, written to " << path
		  << (list.tracking ? "" : " (marked incomplete)") << "\n";
	return true;
}

/* A mark (before the next snapshot) starts the next list beside the
 * current one; the mark file says it took effect. A cut (once that
 * snapshot is up) writes the current list and goes on with the next. */
long list_request(Agent &a, int what, const std::string &device, const std::string &path)
{
	long n = a.drain_queued();
	if (n < 0)
		return n;
	std::string mark = path + ".mark";
	if (what == 1) {
		a.marked = true;
		a.next.clear();
		a.next_tracking = true;
		a.next_heard_complete = false;
		std::ofstream(mark).flush();
	} else if (!a.marked) {
		*a.os.err << "cdp-agent: a cut needs a mark before the snapshot: ignored\n";
	} else {
		if (!write_list(a, device, path))
			return -EIO;
		a.ranges = std::move(a.next);
		a.next.clear();
		a.tracking = a.next_tracking && a.next_heard_complete;
		a.marked = false;
		std::remove(mark.c_str());
	}
	return 0;
}

} // namespace

int cdp_agent_main(Os &os, const std::vector<std::string> &argv)
{
	CLI::App app{"cdp-agent: drains the snapshot driver's change records", "cdp-agent"};
	Agent a(os);
	bool follow = false, resume = false;
	std::string device, ranges_path;
	app.add_flag("--follow,-f", follow, "keep draining until SIGINT or SIGTERM");
	app.add_option("--device,-d", device, "only records of this block device");
	app.add_option("--ranges,-r", ranges_path, "write a merged changed-range list (needs --device)");
	app.add_flag(
		"--resume", resume,
		"FILE was kept by an earlier agent: if it exists, mark the list incomplete (needs --ranges)");
	app.add_option("--batch", a.batch, "records per drain")->check(CLI::Range(1, 65536));
	app.add_flag("--json", a.json, "print records as JSON lines");

	std::vector<const char *> args;
	for (const std::string &s : argv)
		args.push_back(s.c_str());
	try {
		app.parse((int)args.size(), args.data());
	} catch (const CLI::ParseError &e) {
		int rc = app.exit(e, *os.out, *os.err);
		return rc == 0 ? EXIT_OK : EXIT_USAGE;
	}
	if (resume && ranges_path.empty()) {
		*os.err << "cdp-agent: --resume is about the list of --ranges\n";
		return EXIT_USAGE;
	}
	if (!ranges_path.empty() && device.empty()) {
		*os.err << "cdp-agent: --ranges needs --device: a range list is for one device\n";
		return EXIT_USAGE;
	}
	if (!device.empty()) {
		if (int e = os.stat_blockdev(device, a.dev)) {
			*os.err << "cdp-agent: " << device << ": "
				<< (e == -ENOTBLK ? std::string("not a block device") : errtext(e)) << "\n";
			return EXIT_NO_DEVICE;
		}
		a.filter = true;
	}
	a.print = ranges_path.empty();

	a.ctl = os.ctl_open();
	if (a.ctl < 0) {
		*os.err << "cdp-agent: cannot open the control device: " << errtext(a.ctl)
			<< " (is the snvdriver module loaded?)\n";
		return EXIT_NO_CONTROL;
	}
	/* A list an earlier agent left behind means this agent starts after a
	 * gap: the writes since that agent stopped (and those it held but never
	 * wrote out) are unknown. The list is rewritten as incomplete at once,
	 * so that the stale one is not taken for the current one, and stays so
	 * until the next mark and cut. */
	if (resume && std::ifstream(ranges_path).good()) {
		*os.err << "cdp-agent: " << ranges_path
			<< " is left from an earlier agent: the writes since it "
			<< "stopped are unknown, so the next backup must be a full one\n";
		a.tracking = false;
		std::remove((ranges_path + ".mark").c_str());
		if (!write_list(a, device, ranges_path)) {
			os.ctl_close(a.ctl);
			return EXIT_IO;
		}
	}
	a.array = os.user_alloc(sizeof(change_record_usr_v2) * (std::size_t)a.batch);
	a.request = os.user_alloc(sizeof(change_recrod_request_v2));

	long n = 0;
	if (follow) {
		os.watch_stop(a.ctl);
		int inqueue = 0;
		/* A drain sleeps until a whole batch is queued; a stop request
		 * releases it. */
		while (!os.stop_requested() && n >= 0) {
			if (int what = os.take_list_request(); what && !ranges_path.empty())
				n = list_request(a, what, device, ranges_path);
			else if ((n = a.drain(a.batch, inqueue)) >= 0 && a.print)
				os.out->flush();
		}
		os.watch_stop(-1);
	}
	if (n >= 0)
		n = a.drain_queued();
	os.user_free(a.array);
	os.user_free(a.request);
	os.ctl_close(a.ctl);
	if (n == -EIO)
		return EXIT_IO;
	if (n < 0) {
		*os.err << "cdp-agent: draining failed: " << errtext(n) << " (the kernel log says why)\n";
		return EXIT_FAILED;
	}

	int rc = a.tracking ? EXIT_OK : EXIT_TRACKING_LOST;
	if (!ranges_path.empty()) {
		if (!write_list(a, device, ranges_path))
			return EXIT_IO;
		std::remove((ranges_path + ".mark").c_str());
	} else {
		os.out->flush();
		*os.err << "cdp-agent: " << a.drained << " records drained\n";
	}
	return rc;
}

} // namespace snvtools

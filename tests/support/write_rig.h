/*
 * SnapRig with origin writes on threads of their own, so that a test can
 * watch a write wait, and a host-time wait for a condition.
 */
#ifndef SNV_TEST_WRITE_RIG_H
#define SNV_TEST_WRITE_RIG_H

#include "snap_rig.h"
#include "session.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace snvtest
{

/* Waits (host time) until pred holds; false on time-out. */
template <class Pred> bool eventually(Pred pred, int timeout_ms = 5000)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

/* An origin write running on a thread of its own. */
struct AsyncWrite {
	std::vector<unsigned char> data;
	std::thread thread;
	std::atomic<int> result{-100};
	std::atomic<bool> done{false};
};

class WriteRig : public SnapRig
{
      protected:
	void TearDown() override
	{
		if (disk)
			sim::hold_completions(disk, false);
		for (auto &w : writes)
			if (w->thread.joinable())
				w->thread.join();
		SnapRig::TearDown();
	}

	/* The running session with that id; valid until it stops. */
	cow_session *session(int id)
	{
		down(&session_list_lock);
		cow_session *cs = get_cow_session_by_id(id);
		up(&session_list_lock);
		return cs;
	}

	/* A write of len bytes of fill by a thread of its own of the writer process. */
	AsyncWrite *write_async(block_device *bdev, unsigned long long offset, size_t len, unsigned char fill)
	{
		auto w = std::make_unique<AsyncWrite>();
		w->data.assign(len, fill);
		AsyncWrite *raw = w.get();
		sim::Task *t = sim::create_thread(writer, "writer-" + std::to_string(writes.size()));
		raw->thread = sim::spawn(t, [raw, bdev, offset] {
			raw->result = sim::blk_write(bdev, offset, raw->data.data(), raw->data.size());
			raw->done = true;
		});
		writes.push_back(std::move(w));
		return raw;
	}

	static int join(AsyncWrite *w)
	{
		w->thread.join();
		return w->result;
	}

	std::vector<std::unique_ptr<AsyncWrite>> writes;
};

} // namespace snvtest

#endif /* SNV_TEST_WRITE_RIG_H */

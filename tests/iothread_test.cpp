/*
 * The I/O thread a tool lends to a session through RunIOThread: attaching,
 * the properties it takes on, the queue it drains, how it leaves, and the
 * registry of such threads, whose writes pass the copy-on-write.
 */
#include "cow.h"
#include "session.h"
#include "snap_rig.h"

#include <atomic>
#include <chrono>
#include <set>

using namespace snvtest;

namespace
{

constexpr unsigned long KiB = 1024;

// Shared between the I/O thread, which completes the request, and the test thread, which polls,
// hence the atomics. A status of -1 means no completion has run yet, so it matches neither
// BLK_STS_OK nor BLK_STS_IOERR.
struct Completion {
	std::atomic<int> calls{0};
	std::atomic<int> status{-1};
};

void note_completion(struct bio *b)
{
	auto *c = (Completion *)kapi_bio_private(b);
	// Stored before calls is raised: a test that polls until calls is 1 then reads the status that
	// belongs to that completion.
	c->status = kapi_bio_status(b);
	c->calls++;
}

/* A completion that keeps the I/O thread inside it until released. */
struct Gate {
	// The test waits for entered before it queues more requests, so it knows that those find the
	// thread busy.
	std::atomic<bool> entered{false};
	std::atomic<bool> open{false};
};

void gate_completion(struct bio *b)
{
	auto *g = (Gate *)kapi_bio_private(b);
	g->entered = true;
	// Until the test sets open, the thread cannot return to its queue, so whatever is submitted
	// meanwhile stays queued. A test that uses a gate must open it, or the thread cannot be
	// joined.
	while (!g->open)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* A thread of the tool's process inside RunIOThread, with a record of the test's choosing. */
struct Lent {
	sim::Task *task = nullptr;
	std::thread thread;
	// -100 stands for a command that has not returned; returned(), TearDown and the tests compare
	// against it to tell a thread still inside RunIOThread from one that has left.
	std::atomic<long> result{-100};
};

/* Polls until cond holds, for at most ms of host time. */
template <class F> bool eventually(F cond, int ms = 5000)
{
	// The budget is counted in one-millisecond sleeps, so a slow cond stretches it. The check
	// after the loop catches a condition that became true during the last sleep.
	for (int i = 0; i < ms; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return cond();
}

// Owns the lent threads and the hand-made requests of a test. Both outlive the test body, since a
// thread may complete a request until it has been joined.
class IoThreadTest : public SnapRig
{
      protected:
	void TearDown() override
	{
		// A thread that is still joinable and has no result is inside RunIOThread, and joining it
		// would hang the test run. The unload is there to make it leave first, for example after a
		// failed assertion skipped the test's own stop.
		bool running = false;
		for (auto &l : lent)
			running |= l->thread.joinable() && l->result == -100;
		if (running)
			tool_ioctl(IOCTL_Unload, 0);
		// Threads go before requests: a thread that is still draining could complete a bio that
		// had already been freed. Those joined by returned() or by the test are no longer joinable
		// and are passed over.
		for (auto &l : lent)
			if (l->thread.joinable())
				l->thread.join();
		for (auto &b : bios)
			free_request(b);
		SnapRig::TearDown();
	}

	// Starts a thread of the tool's process that calls RunIOThread with the given values
	// unchecked, so tests can pass a bad session, descriptor or buffer. It returns at once; the
	// outcome appears later in result.
	Lent *lend(int session_id, int fd, unsigned long addr, int size, std::string comm = "snvctl-io")
	{
		auto l = std::make_unique<Lent>();
		l->task = sim::create_thread(tool, comm);
		// The new thread writes through this pointer. It stays good when the unique_ptr moves into
		// the vector and when the vector grows, because the Lent itself does not move.
		Lent *raw = l.get();
		int control = ctl;
		l->thread = sim::spawn(l->task, [=] {
			q2_thread_info ti{};
			ti.id = 1;
			ti.session_id = session_id;
			ti.file_fd = fd;
			ti.buffer_size = size;
			ti.user_addr = addr;
			// The call blocks for as long as the thread serves, so result changes from -100 only
			// when the command has come back.
			raw->result = sim::sys_ioctl(control, IOCTL_RunIOThread, put_user_record(ti));
		});
		lent.push_back(std::move(l));
		return raw;
	}

	/* A good backing file and buffer of the tool's process. */
	Lent *lend_good(int session_id, std::string comm = "snvctl-io")
	{
		// The descriptor is kept in backing_fd so that a test can look up the host file and count
		// the operations that reached it.
		backing_fd = sim::install_file(tool);
		return lend(session_id, backing_fd, sim::map_user(tool, 64 * KiB), 64 * KiB, comm);
	}

	/* The command returned by itself; its result. */
	long returned(Lent *l)
	{
		// On a time-out the thread is left unjoined and -100 is returned, so the test fails
		// instead of hanging; TearDown then deals with the thread.
		EXPECT_TRUE(eventually([&] { return l->result != -100; })) << "RunIOThread returns by itself";
		if (l->result != -100 && l->thread.joinable())
			l->thread.join();
		return l->result;
	}

	cow_session *session(int id)
	{
		// The lock covers the lookup only. The pointer is used after it is released, so callers
		// must ask for a session that is not torn down while they hold the pointer.
		down(&workLock);
		cow_session *cs = get_cow_session_by_id(id);
		up(&workLock);
		return cs;
	}
	// There is no null check: the session must exist. The slot is there before any thread is lent,
	// which lets tests queue requests ahead of the thread.
	io_thread *slot(int id) { return session(id)->thread_info->io_threads[0]; }

	/* A one-block request of the test's own, completed into c. */
	struct bio *request(bool write, sector_t sector, bio_end_io_t end_io, void *priv)
	{
		// One page of 4096 bytes covers 8 sectors, so sector 8 is the block right after sector 0.
		// The request belongs to bios and is freed in TearDown, not by its completion.
		struct page *pg = alloc_page(GFP_KERNEL);
		std::memset(page_address(pg), 0x5a, 4096);
		struct bio *b = kapi_bio_alloc_bioset(GFP_KERNEL, 1, kapi_fs_bio_set(), "test");
		bio_add_page(b, pg, 4096, 0);
		kapi_bio_set_opf(b, write ? REQ_OP_WRITE : REQ_OP_READ);
		kapi_bio_iter(b)->bi_sector = sector;
		kapi_bio_set_end_io(b, end_io);
		kapi_bio_set_private(b, priv);
		bios.push_back(b);
		return b;
	}
	static void free_request(struct bio *b)
	{
		// The page is read out of the bio first, because dropping the last reference may free the
		// bio together with its vector.
		struct page *pg = kapi_bio_io_vec(b)[0].bv_page;
		bio_put(b);
		__free_page(pg);
	}

	/* Task ids in the copy-on-write thread registry, in order. */
	static std::vector<int> registered()
	{
		// The ids are copied out under the registry's lock, so a test compares a snapshot and does
		// not walk the list while threads come and go.
		std::vector<int> pids;
		cow_pid_tracker *t;
		unsigned long flags;
		spin_lock_irqsave(&cow_thread_lock, flags);
		list_for_each_entry (t, &cow_pids_list, list)
			pids.push_back(t->pid);
		spin_unlock_irqrestore(&cow_thread_lock, flags);
		return pids;
	}

	std::vector<std::unique_ptr<Lent>> lent;
	std::vector<struct bio *> bios;
	int backing_fd = -1;
};

/* ---- leaving at once ------------------------------------------------------ */

struct EarlyCase {
	const char *name;
	std::function<void()> inject;
	// Lends the thread with a session id one above the only session started, which names no
	// session.
	bool wrong_session;
	const char *line;
};

void PrintTo(const EarlyCase &c, std::ostream *os)
{
	*os << c.name;
}

class EarlyLeaveTest : public IoThreadTest, public ::testing::WithParamInterface<EarlyCase>
{
};

/* Before a thread takes the slot, nothing of the session or the thread changes. */
TEST_P(EarlyLeaveTest, run_io_thread_leaves_at_once_without_taking_the_slot)
{
	const EarlyCase &c = GetParam();
	make_disk();
	ASSERT_EQ(start(part1), 0);
	int id = last_req.id;
	// Injected after the session has started, so the failing allocation is one made for the lent
	// thread and not one of the start itself.
	if (c.inject)
		c.inject();
	Lent *l = lend_good(c.wrong_session ? id + 1 : id);
	EXPECT_EQ(returned(l), 0) << "the command answers 0";
	sim::clear_faults();

	EXPECT_TRUE(sim::klog_contains(c.line)) << c.line;
	// A thread that fails this early is not counted at all, unlike a second thread for a served
	// session, which raises the count to 2.
	EXPECT_EQ(atomic_read(&session(id)->thread_info->io_threads_started), 0) << "the slot stays free";
	EXPECT_TRUE(registered().empty()) << "the registration is removed";
	EXPECT_EQ(sim::comm(l->task), "snvctl-io") << "the thread is not renamed";
	EXPECT_EQ(sim::sig_handler(tool, 15), sim::SIG_DEFAULT) << "signals are left as they were";
	EXPECT_EQ(session_error(id), "");
}

INSTANTIATE_TEST_SUITE_P(
	Early, EarlyLeaveTest,
	::testing::Values(EarlyCase{"no_session",
				    {},
				    true,
				    "snv: ERROR: started new thread without a session, thread exiting."},
			  EarlyCase{"no_memory_for_the_extent_map",
				    [] { sim::fail_site("init_extent_map", sim::Fault::Alloc); }, false,
				    "snv: ERROR: could not allocate extent map!"},
			  EarlyCase{"no_memory_to_register",
				    [] { sim::fail_site("add_cow_thread", sim::Fault::Alloc); }, false,
				    "snv: ERROR: could not add thread!"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(IoThreadTest, unreadable_run_io_thread_record_answers_1_and_set_cow_file_always_1)
{
	// The log is cleared first, so that a line found afterwards was written by the call under
	// test.
	sim::klog_clear();
	EXPECT_EQ(tool_ioctl(IOCTL_RunIOThread, bad_user_addr), 1) << "RunIOThread answers 1";
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Could not get session ID from user space."));

	EXPECT_EQ(tool_ioctl(IOCTL_SetCowFile, bad_user_addr), 1) << "SetCowFile answers 1";
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Could not copy set file requset from user space."));

	set_cow_file scf{};
	sim::klog_clear();
	EXPECT_EQ(tool_ioctl_record(IOCTL_SetCowFile, scf), 1) << "a readable record is answered 1 too";
	EXPECT_TRUE(sim::klog().empty()) << "and changes nothing";

	// With a readable record the copy would succeed, so the request's own allocation has to be
	// made to fail to reach this message. The answer is 1 here as well.
	sim::fail_site("handle_SetCowFile", sim::Fault::Alloc);
	EXPECT_EQ(tool_ioctl_record(IOCTL_SetCowFile, scf), 1);
	sim::clear_faults();
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Could not allocate set file request."));
}

/* ---- serving ----------------------------------------------------------------- */

/* The catchable signals are ignored for good; SIGKILL and SIGSTOP keep
 * their meaning, and a stop pending does not keep the thread from serving. */
TEST_F(IoThreadTest, thread_is_renamed_raised_and_deaf_to_catchable_signals_while_and_after_serving)
{
	make_disk();
	std::vector<unsigned char> before = fill_pattern(part1, 0, 64 * KiB, 1);
	int id = start_session(part1);
	// Asserted because the names and messages expected below spell out session 1.
	ASSERT_EQ(id, 1);
	sim::Task *io = threads[0]->task;

	EXPECT_EQ(sim::comm(io), "snv_io/1/0");
	EXPECT_EQ(sim::nice(io), -19);
	EXPECT_EQ(sim::flags(io) & (PF_NOFREEZE | PF_LOCAL_THROTTLE), PF_NOFREEZE | PF_LOCAL_THROTTLE)
		<< "never frozen, throttled only against its own device";
	// Signal handlers belong to the process, so they are looked up through the tool. That also
	// lets the same check run again after the I/O thread has gone.
	auto dispositions_are_right = [&](const char *when) {
		for (int sig = 1; sig <= 64; sig++)
			EXPECT_EQ(sim::sig_handler(tool, sig),
				  sig == 9 || sig == 19 ? sim::SIG_DEFAULT : sim::SIG_IGNORE)
				<< "signal " << sig << " " << when;
	};
	dispositions_are_right("while serving");
	EXPECT_EQ(registered(), std::vector<int>{sim::pid(io)}) << "only the I/O thread is registered";
	// Taking the first entry of a list has no answer for an empty one; it relies on registered()
	// having just shown exactly one entry.
	down(&session_list_lock);
	EXPECT_EQ(list_first_entry(&cow_pids_list, cow_pid_tracker, list)->cs, get_cow_session_by_id(id))
		<< "its entry names the session it serves, whose own copies its writes skip";
	up(&session_list_lock);
	auto info = log_with("snv: INFO: snv_io: Thread(0) with user space address ");
	ASSERT_EQ(info.size(), 1u);
	// The line gives the buffer's address followed by its size, 64 KiB or 65536 bytes here.
	EXPECT_NE(info[0].find(" + 65536"), std::string::npos) << info[0];

	// The thread must be idle in its wait before the signals are sent, since the point is whether
	// they disturb that wait.
	ASSERT_TRUE(sim::wait_until_sleeping(io));
	sim::send_signal(io, 15);
	EXPECT_FALSE(sim::signal_pending(io)) << "SIGTERM does not reach it";
	sim::send_signal(io, 19);
	EXPECT_TRUE(sim::wait_until_sleeping(io)) << "a pending stop does not keep it awake";

	std::vector<unsigned char> now(64 * KiB, 0x77), snap(64 * KiB);
	// Overwriting the origin makes the snapshot depend on the stored copies: reading back the old
	// pattern shows that the thread stored and read them after both signals.
	ASSERT_EQ(origin_write(part1, 0, now.data(), now.size()), 0);
	ASSERT_EQ(snap_read(id, 0, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(snap == before) << "it still serves the snapshot";
	EXPECT_EQ(session_error(id), "");

	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(threads[0]->result, 0) << "RunIOThread answers 0 once the session stops";
	dispositions_are_right("after serving");
	EXPECT_TRUE(registered().empty()) << "the registration goes with the thread";
}

/* A kill of the lending process ends the service: the session fails with a
 * message, what was queued and what comes later ends with an I/O error,
 * the thread returns, and stop and unload work as for any failed session. */
TEST_F(IoThreadTest, kill_of_the_lending_process_fails_the_session_and_lets_the_thread_go)
{
	make_disk();
	int id = start_session(part1);
	// Both pointers are taken before the kill and used after it to submit a late request; the
	// session stays in place until the stop at the end.
	cow_session *cs = session(id);
	io_thread *iot = slot(id);

	/* The backup program the tool started, and a tool run after the kill. */
	sim::Process *backup = sim::create_process("backup", tool);
	// The tool's process is killed below, so stopping and unloading need a process of their own
	// with its own control descriptor.
	sim::Process *again = sim::create_process("snvctl");

	Gate gate;
	// With the thread held in this completion, the next two requests are sure to be still queued
	// when the kill arrives.
	submit(cs, iot, request(true, 0, gate_completion, &gate));
	ASSERT_TRUE(eventually([&] { return gate.entered.load(); })) << "the thread is busy with a request";
	Completion queued[2];
	submit(cs, iot, request(true, 8, note_completion, &queued[0]));
	submit(cs, iot, request(false, 16, note_completion, &queued[1]));
	sim::klog_clear();
	// Sent to the tool's main task, not to the lent thread: SIGKILL ends the whole process, so it
	// must reach the thread too. The gate opens only afterwards, so the kill is pending before the
	// thread gets back to its queue.
	sim::send_signal(sim::main_task(tool), 9);
	gate.open = true;

	ASSERT_TRUE(eventually([&] { return threads[0]->result != -100; })) << "the thread returns by itself";
	threads[0]->thread.join();
	EXPECT_EQ(threads[0]->result, 0);
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: COW Thread (1) was killed, disabling SNV session (1)."));
	EXPECT_EQ(session_error(id), "IO THREAD KILLED");
	for (Completion &c : queued) {
		EXPECT_EQ(c.calls, 1) << "every queued request is completed once";
		EXPECT_EQ(c.status, BLK_STS_IOERR);
	}
	Completion late;
	submit(cs, iot, request(true, 24, note_completion, &late));
	// Read without polling: submit itself must complete the request, as no thread is left to do
	// it. Had it merely been queued, the status would still be -1.
	EXPECT_EQ(late.status, BLK_STS_IOERR) << "a later request ends at once with an I/O error";
	long read = 0;
	sim::run_as(sim::main_task(backup), [&] {
		std::vector<unsigned char> snap(4096);
		// A kernel device number carries the minor in its low 20 bits, so session 1 is minor 1 of
		// the clone major.
		int h = sim::blk_open((SNV_CLONE_MAJOR << 20) | (unsigned)id, 1);
		// A failed open leaves its negative code in read, so the check for -5, the I/O error, also
		// tells a refused open from a failed read.
		read = h < 0 ? h : sim::blk_pread(h, 0, snap.data(), snap.size());
		if (h >= 0)
			sim::blk_close(h);
	});
	EXPECT_EQ(read, -5) << "the backup program's snapshot reads fail";
	EXPECT_TRUE(registered().empty());

	std::vector<unsigned char> now(4096, 0x21);
	EXPECT_EQ(origin_write(part1, 0, now.data(), now.size()), 0) << "the origin goes on";
	long stopped = -100, unloaded = -100;
	sim::run_as(sim::main_task(again), [&] {
		int c = sim::sys_open(SNV_CONTROL_MAJOR, 0);
		snap_shot_request req{};
		req.id = id;
		unsigned long a = put_user_record(req);
		stopped = sim::sys_ioctl(c, IOCTL_StopSN, a);
		unloaded = sim::sys_ioctl(c, IOCTL_Unload, 0);
		sim::sys_close(c);
	});
	EXPECT_EQ(stopped, 0) << "the failed session stops";
	EXPECT_EQ(unloaded, 0) << "and the module unloads";
}

TEST_F(IoThreadTest, second_thread_for_a_served_session_is_refused_at_once)
{
	make_disk();
	std::vector<unsigned char> before = fill_pattern(part1, 0, 16 * KiB, 2);
	int id = start_session(part1);
	sim::Task *first = threads[0]->task;

	// The file and buffer are good, so the slot already being taken is the only reason for the
	// refusal.
	Lent *second = lend_good(id, "snvctl-io2");
	EXPECT_EQ(returned(second), 0);
	EXPECT_EQ(atomic_read(&session(id)->thread_info->io_threads_started), 2) << "every caller is counted";
	EXPECT_EQ(registered(), std::vector<int>{sim::pid(first)})
		<< "the refused thread leaves no registration";
	EXPECT_EQ(sim::comm(second->task), "snvctl-io2");

	std::vector<unsigned char> now(16 * KiB, 0x31), snap(16 * KiB);
	ASSERT_EQ(origin_write(part1, 0, now.data(), now.size()), 0);
	ASSERT_EQ(snap_read(id, 0, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(snap == before) << "the first thread keeps serving";
	EXPECT_EQ(session_error(id), "");
	EXPECT_EQ(stop(id), 0);
}

TEST_F(IoThreadTest, taking_a_request_wakes_queue_wait)
{
	make_disk();
	int id = start_session(part1);
	io_thread *iot = slot(id);
	std::atomic<long> left{-1};
	sim::Task *waiter = sim::create_thread(writer, "waiter");
	std::thread w = sim::spawn(waiter, [&] {
		wait_queue_entry we;
		kapi_init_wait_entry(&we);
		// The waiter enters the wait queue and sets its state before it sleeps, so a wake-up that
		// comes in between is not lost.
		kapi_prepare_to_wait_event(&iot->queue_wait, &we, KAPI_TASK_UNINTERRUPTIBLE);
		// Returns the ticks left, or 0 when the time ran out. Only a real wake-up gives a value
		// above 0; the initial -1 does not pass for one either.
		left = kapi_schedule_timeout(250000);
		kapi_finish_wait(&iot->queue_wait, &we);
	});
	// The request goes in only once the waiter sleeps; a wake-up sent before it was on the queue
	// would miss it and the test would run into the time-out.
	ASSERT_TRUE(sim::wait_until_sleeping(waiter));

	Completion c;
	submit(session(id), iot, request(true, 0, note_completion, &c));
	w.join();
	EXPECT_GT(left, 0) << "the waiter was woken before its time-out";
	EXPECT_TRUE(eventually([&] { return c.calls == 1; }));
	EXPECT_EQ(c.status, BLK_STS_OK) << "the request was carried out";
	EXPECT_EQ(stop(id), 0);
}

/* ---- draining and leaving ------------------------------------------------------ */

TEST_F(IoThreadTest, unusable_descriptor_gives_file_error_and_drains_the_queue)
{
	make_disk();
	fill_pattern(part1, 0, 16 * KiB, 3);
	ASSERT_EQ(start(part1), 0);
	int id = last_req.id;
	// The queue exists as soon as the session has started, so requests can pile up in it before
	// any thread attaches.
	io_thread *iot = slot(id);

	std::vector<unsigned char> now(4096, 0x44);
	ASSERT_EQ(origin_write(part1, 0, now.data(), now.size()), 0)
		<< "its old contents are queued for storing";
	long read_result = 0;
	std::vector<unsigned char> snap(4096);
	// The read blocks until its request completes and nobody serves the queue yet, so it runs in a
	// host thread of its own while the test goes on to lend the I/O thread.
	std::thread reader([&] { read_result = snap_read(id, 0, snap.data(), snap.size()); });
	ASSERT_TRUE(eventually([&] { return atomic_read(&iot->bio_list_count) == 2; }))
		<< "the store and a snapshot read wait in the queue";

	sim::klog_clear();
	// The test installs no file as descriptor 77, while the buffer is a good one, so the
	// descriptor alone makes the thread give up.
	Lent *l = lend(id, 77, sim::map_user(tool, 64 * KiB), 64 * KiB);
	EXPECT_EQ(returned(l), 0) << "the thread drains and leaves by itself";
	reader.join();
	EXPECT_EQ(read_result, -5) << "the dropped snapshot read ends with an I/O error";
	EXPECT_EQ(atomic_read(&iot->bio_list_count), 0);
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: COW Thread (1) could not get file handle."));
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Disabling SNV session (1) due to file error."));
	EXPECT_EQ(thread_wait(id), 0) << "ThreadWaitTimeout still sees the thread come up";
	EXPECT_EQ(session_error(id), "FILE ERROR");

	Completion late;
	submit(session(id), iot, request(true, 0, note_completion, &late));
	// Checked at once, without polling, because the completion has to happen inside submit.
	EXPECT_EQ(late.calls, 1) << "a request queued after the thread left is completed at once";
	EXPECT_EQ(late.status, BLK_STS_IOERR) << "with an I/O error";
	EXPECT_EQ(stop(id), 0);
}

TEST_F(IoThreadTest, stop_completes_queued_requests_with_io_error_without_carrying_them_out)
{
	make_disk();
	int id = start_session(part1);
	cow_session *cs = session(id);
	io_thread *iot = slot(id);
	sim::HostFile *backing = sim::host_file(tool, threads[0]->backing_fd);

	Gate gate;
	submit(cs, iot, request(true, 0, gate_completion, &gate));
	ASSERT_TRUE(eventually([&] { return gate.entered.load(); }))
		<< "the thread is busy with the first request";
	Completion queued[3];
	submit(cs, iot, request(true, 100 * 8, note_completion, &queued[0])); /* a new chunk */
	submit(cs, iot, request(true, 8, note_completion, &queued[1]));
	// This read would log READ BEFORE WRITE if it were carried out, so the absence of that line at
	// the end is a second sign that it was dropped.
	submit(cs, iot, request(false, 200 * 8, note_completion, &queued[2])); /* a chunk never written */
	// The gated write has finished its file work by the time its completion runs, and the thread
	// is held there, so the count cannot move until the gate opens.
	long calls_before = sim::file_counts(backing).calls();
	sim::klog_clear();

	long stop_result = -100;
	// The stop cannot finish while the thread sits in the gate, so it runs in a thread of its own.
	std::thread stopper([&] { stop_result = stop(id); });
	// The gate opens only after the stop flag is up. Opened earlier, the thread could serve the
	// queued requests before it saw the stop.
	ASSERT_TRUE(eventually([&] { return atomic_read(&cs->thread_info->io_threads_stop) > 0; }));
	gate.open = true;
	stopper.join();

	EXPECT_EQ(stop_result, 0);
	EXPECT_EQ(threads[0]->result, 0) << "RunIOThread answers 0 after draining";
	for (Completion &c : queued) {
		EXPECT_EQ(c.calls, 1) << "every queued request is completed once";
		EXPECT_EQ(c.status, BLK_STS_IOERR) << "and does not look served";
	}
	EXPECT_EQ(sim::file_counts(backing).calls(), calls_before) << "none was carried out";
	EXPECT_FALSE(sim::klog_contains("READ BEFORE WRITE"));
}

TEST_F(IoThreadTest, requests_of_a_session_that_never_had_a_thread_end_with_io_error_when_it_goes)
{
	make_disk();
	fill_pattern(part1, 0, 16 * KiB, 4);
	// Taken before the session starts, so that at the end only what the session and this test left
	// behind shows as a difference.
	sim::MemStats base = sim::live();
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0) << "no change tracking, which would outlive the session";
	int id = last_req.id;
	Completion c;
	submit(session(id), slot(id), request(true, 0, note_completion, &c));
	std::vector<unsigned char> now(4096, 0x55);
	ASSERT_EQ(origin_write(part1, 8192, now.data(), now.size()), 0) << "a store is queued as well";

	snap_shot_request req{};
	req.id = id;
	// This command answers -1 here even though it does its work; the completed request and the
	// memory counts below show that the session went.
	EXPECT_EQ(tool_ioctl_record(IOCTL_NoThreadShutdown, req), -1) << "the session is torn down";
	EXPECT_EQ(c.calls, 1);
	EXPECT_EQ(c.status, BLK_STS_IOERR) << "what no thread took is failed, not lost";
	sim::MemStats after = sim::live();
	// The test's bio and its page are freed only in TearDown, so one of each above the base is the
	// balanced result.
	EXPECT_EQ(after.bios, base.bios + 1) << "only the test's own request is left; the store's bio is put";
	EXPECT_EQ(after.pages, base.pages + 1) << "and the store's page freed";
}

/* ---- the staging buffer ------------------------------------------------------ */

struct BufferCase {
	const char *name;
	/* The buffer's address and size in the tool's process. */
	std::function<std::pair<unsigned long, int>(sim::Process *)> place;
	// Part of the log line to look for; where the full line holds an address that varies, only its
	// fixed tail is given.
	const char *line;
};

void PrintTo(const BufferCase &c, std::ostream *os)
{
	*os << c.name;
}

class BufferTest : public IoThreadTest, public ::testing::WithParamInterface<BufferCase>
{
};

TEST_P(BufferTest, unusable_buffer_is_refused_before_serving_anything)
{
	const BufferCase &c = GetParam();
	make_disk();
	fill_pattern(part1, 0, 16 * KiB, 5);
	ASSERT_EQ(start(part1), 0);
	int id = last_req.id;
	std::vector<unsigned char> now(4096, 0x66);
	// Without something queued, a count of zero file operations at the end would prove nothing.
	ASSERT_EQ(origin_write(part1, 0, now.data(), now.size()), 0) << "a store waits in the queue";

	// The mappings are made here and not in the parameter list, because they need the tool's
	// process, which exists only once the fixture is set up.
	auto [addr, size] = c.place(tool);
	backing_fd = sim::install_file(tool);
	sim::klog_clear();
	Lent *l = lend(id, backing_fd, addr, size);
	EXPECT_EQ(returned(l), 0) << "the thread drains and leaves";
	EXPECT_TRUE(sim::klog_contains(c.line)) << c.line;
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Disabling SNV session (1) due to buffer error."));
	EXPECT_EQ(session_error(id), "BUFFER ERROR");
	EXPECT_EQ(sim::file_counts(sim::host_file(tool, backing_fd)).calls(), 0) << "nothing was served";
	EXPECT_EQ(thread_wait(id), 0);
	EXPECT_EQ(stop(id), 0);
}

INSTANTIATE_TEST_SUITE_P(
	Buffers, BufferTest,
	::testing::Values(
		BufferCase{"smaller_than_two_blocks",
			   [](sim::Process *p) { return std::make_pair(sim::map_user(p, 8192), 8192 - 512); },
			   "snv: ERROR: COW Thread (1) buffer of 7680 bytes is smaller than two blocks (8192 "
			   "bytes)."},
		BufferCase{"negative_size",
			   [](sim::Process *p) { return std::make_pair(sim::map_user(p, 8192), -1); },
			   "snv: ERROR: COW Thread (1) buffer of -1 bytes is smaller than two blocks"},
		BufferCase{"tail_outside",
			   [](sim::Process *p) { return std::make_pair(sim::map_user(p, 8192), 65536); },
			   "is not in the caller's memory."},
		/* Two mappings with an unmapped page between them, the buffer starting mid-page. */
		BufferCase{"hole_inside",
			   [](sim::Process *p) {
				   unsigned long a = sim::map_user(p, 8192);
				   unsigned long b = sim::map_user(p, 4096);
				   // The first mapping is 8192 bytes and the gap 4096, so the second starts at a +
				   // 12288.
				   EXPECT_EQ(b, a + 12288)
					   << "the simulation leaves one page between mappings";
				   // The buffer runs from a + 2048 for 11264 bytes to a + 13312, which is 1024
				   // bytes into the second mapping. Both of its ends are mapped and only a + 8192
				   // to a + 12288 is not, so a check of the ends alone would accept it.
				   return std::make_pair(a + 2048, 2048 + 8192 + 1024);
			   },
			   "is not in the caller's memory."},
		BufferCase{
			"read_only",
			[](sim::Process *p) { return std::make_pair(sim::map_user(p, 65536, false), 65536); },
			"is not in the caller's memory."},
		BufferCase{"no_memory_at_all",
			   [](sim::Process *) { return std::make_pair(bad_user_addr, 65536); },
			   "is not in the caller's memory."}),
	[](const auto &info) { return std::string(info.param.name); });

/* What waits in the queue when the thread looks is served in one go: four
 * stores of adjacent blocks reach the file as one write. */
TEST_F(IoThreadTest, queued_requests_are_served_as_one_batch)
{
	make_disk();
	fill_pattern(part1, 0, 16 * KiB, 5);
	ASSERT_EQ(start(part1), 0);
	int id = last_req.id;
	std::vector<unsigned char> now(16 * KiB, 0x66);
	// Cut into bios of 4096 bytes, the 16 KiB write becomes four requests and so four stores of
	// adjacent blocks.
	ASSERT_EQ(origin_write(part1, 0, now.data(), now.size(), {.bio_bytes = 4096}), 0);
	ASSERT_EQ(atomic_read(&slot(id)->bio_list_count), 4) << "four stores wait";

	// Lent only after all four stores are queued, so the thread finds them together on its first
	// look.
	Lent *l = lend_good(id);
	EXPECT_EQ(thread_wait(id), 0);
	sim::HostFile *h = sim::host_file(tool, backing_fd);
	// No caller waits for a store, so the test polls the bytes written. Once all 16 KiB are there,
	// the number of calls tells whether they went out together.
	EXPECT_TRUE(eventually([&] { return sim::file_counts(h).write.bytes == 16 * KiB; }));
	EXPECT_EQ(sim::file_counts(h).write.calls, 1);
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(returned(l), 0);
}

/* More than the module uses is no error: only the part it uses must be the
 * caller's, here all of a 64 MiB mapping but none of the 1 MiB claimed past it. */
TEST_F(IoThreadTest, oversized_buffer_is_used_up_to_the_largest_run)
{
	make_disk();
	fill_pattern(part1, 0, 16 * KiB, 5);
	ASSERT_EQ(start(part1), 0);
	int id = last_req.id;
	std::vector<unsigned char> now(4096, 0x66);
	ASSERT_EQ(origin_write(part1, 0, now.data(), now.size()), 0);

	backing_fd = sim::install_file(tool);
	sim::klog_clear();
	// The mapping is 67108864 bytes and the size claimed is 68157440. The last 1048576 bytes are
	// not mapped, so a check of the whole claimed range would refuse the buffer.
	Lent *l = lend(id, backing_fd, sim::map_user(tool, 64 << 20), (64 << 20) + (1 << 20));
	/* Checking 64 MiB of the caller's memory takes the thread longer than the
	 * wait's simulated 30 s under a sanitizer: let it attach first. */
	ASSERT_TRUE(eventually([&] { return sim::comm(l->task).rfind("snv_io/", 0) == 0; }, 20000));
	EXPECT_EQ(thread_wait(id), 0);
	EXPECT_TRUE(eventually([&] {
		return sim::file_counts(sim::host_file(tool, backing_fd)).calls() > 0;
	})) << "the queued store is served";
	EXPECT_TRUE(sim::klog_contains(
		"snv: INFO: COW Thread (1) uses 67108864 bytes of its 68157440-byte buffer."));
	EXPECT_EQ(session_error(id), "");
	EXPECT_EQ(stop(id), 0);
}

/* ---- the registry ------------------------------------------------------------ */

TEST_F(IoThreadTest, registering_twice_keeps_one_entry_and_removing_takes_every_entry)
{
	sim::Task *a = sim::create_thread(tool, "a");
	sim::Task *b = sim::create_thread(tool, "b");
	// The registry calls take no thread argument and act on the calling task, so each one runs as
	// the task it is meant for.
	sim::run_as(a, [&] {
		EXPECT_EQ(add_cow_thread(), 0);
		EXPECT_EQ(add_cow_thread(), 0) << "a second registration succeeds too";
		EXPECT_EQ(is_cow_thread(), 1);
	});
	EXPECT_EQ(registered(), std::vector<int>{sim::pid(a)}) << "one entry";
	sim::run_as(b, [&] { EXPECT_EQ(is_cow_thread(), 0) << "a sibling thread is not registered"; });

	/* An entry of the same thread that came in some other way. */
	auto *dup = (cow_pid_tracker *)kmalloc(sizeof(cow_pid_tracker), GFP_KERNEL);
	// Only the id is filled in, as that is what ties an entry to its thread. Once linked, the
	// entry is the registry's and the test does not free it.
	dup->pid = sim::pid(a);
	unsigned long flags;
	spin_lock_irqsave(&cow_thread_lock, flags);
	list_add_tail(&dup->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	// Registered while both entries of the first thread are in the list: the removal below has to
	// take those two, not stop at the first match, and leave this one.
	sim::run_as(b, [&] { EXPECT_EQ(add_cow_thread(), 0); });

	sim::run_as(a, [&] {
		remove_cow_thread();
		EXPECT_EQ(is_cow_thread(), 0);
	});
	EXPECT_EQ(registered(), std::vector<int>{sim::pid(b)}) << "every entry of the removed thread is gone";
	sim::run_as(b, [&] { remove_cow_thread(); });
	EXPECT_TRUE(registered().empty());
}

} // namespace

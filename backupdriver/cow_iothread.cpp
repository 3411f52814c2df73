// SPDX-License-Identifier: GPL-2.0
/* The I/O thread a user process lends to a session, and the registry of such threads. */
#include "cow_control.h"
#include "cow_iothread.h"
#include "cow_util.h"
#include "chunk.h"
#include "cow_iobatch.h"
#include "kfc.h"
#include "session.h"
#include "snv_log.h"

semaphore session_work_lock;
spinlock_t cow_thread_lock;
list_head cow_pids_list = LIST_HEAD_INIT(cow_pids_list);

void iothread_init(void)
{
	sema_init(&session_work_lock, 1);
	spin_lock_init(&cow_thread_lock);
}

int add_cow_thread(void)
{
	cow_pid_tracker *t, *cur;
	unsigned long flags;

	t = (cow_pid_tracker *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return 1;
	t->pid = kapi_task_pid(get_current());
	t->cs = nullptr;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry (cur, &cow_pids_list, list) {
		if (cur->pid == t->pid) {
			spin_unlock_irqrestore(&cow_thread_lock, flags);
			kfree(t);
			return 0;
		}
	}
	list_add_tail(&t->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return 0;
}

void remove_cow_thread(void)
{
	list_head gone = LIST_HEAD_INIT(gone);
	cow_pid_tracker *t, *next;
	int pid = kapi_task_pid(get_current());
	unsigned long flags;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry_safe (t, next, &cow_pids_list, list) {
		if (t->pid == pid) {
			list_del(&t->list);
			list_add_tail(&t->list, &gone);
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);

	list_for_each_entry_safe (t, next, &gone, list)
		kfree(t);
}

int is_cow_thread(void)
{
	cow_pid_tracker *t;
	int pid = kapi_task_pid(get_current());
	int found = 0;
	unsigned long flags;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry (t, &cow_pids_list, list) {
		if (t->pid == pid) {
			found = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return found;
}

void set_cow_thread_session(cow_session *cs)
{
	int pid = kapi_task_pid(get_current());
	cow_pid_tracker *t;
	unsigned long flags;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry (t, &cow_pids_list, list)
		if (t->pid == pid)
			t->cs = cs;
	spin_unlock_irqrestore(&cow_thread_lock, flags);
}

/* Only the thread itself asks, so the session it names cannot go meanwhile. */
cow_session *cow_thread_session(void)
{
	int pid = kapi_task_pid(get_current());
	cow_session *cs = nullptr;
	cow_pid_tracker *t;
	unsigned long flags;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry (t, &cow_pids_list, list) {
		if (t->pid == pid) {
			cs = t->cs;
			break;
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return cs;
}

int calc_thread_id(cow_session *cs, unsigned long long blk)
{
	return 0;
}

/*
 * The thread must not be frozen or distracted by signals while sessions
 * depend on it. SIGKILL and SIGSTOP keep their meaning: nothing else could
 * end the process or what it starts, and the thread's waits are not
 * interruptible, so a stop does not reach it while it serves.
 */
void adjust_thread_properites(int id, int thread_id)
{
	struct task_struct *task = get_current();
	char name[32]; /* the task's name keeps its first 15 characters */

	snprintf(name, sizeof(name), "snv_io/%d/%d", id, thread_id);
	task_lock(task);
	kapi_task_add_flags(task, PF_NOFREEZE | PF_LOCAL_THROTTLE);
	kapi_task_set_comm_locked(task, name);
	task_unlock(task);
	set_user_nice(task, -19);
	kapi_ignore_catchable_signals();
	kapi_clear_sigpending();
}

void submit(cow_session *cs, io_thread *iot, struct bio *bio)
{
	io_thread_info *ti = cs->thread_info;
	unsigned long flags;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	if (iot->closed) {
		spin_unlock_irqrestore(&ti->io_threads_lock, flags);
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	bio_list_add(&iot->bio_list, bio);
	atomic_inc(&iot->bio_list_count);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	wake_up(&iot->io_wait);
}

/*
 * The staging buffer must hold two blocks, and every page of it that runs
 * use must be the caller's to read and write: a fault there would only
 * show as failed requests later. One byte of each page the buffer touches
 * is enough, since memory is mapped a page at a time.
 */
static bool io_buffer_usable(const q2_thread_info *ti, unsigned int blk_size)
{
	unsigned long start = ti->user_addr;
	unsigned long end;

	if (ti->buffer_size < 0 || (unsigned int)ti->buffer_size < 2 * blk_size) {
		snv_err("COW Thread (%d) buffer of %d bytes is smaller than two blocks (%u bytes).\n", ti->id,
			ti->buffer_size, 2 * blk_size);
		return false;
	}
	/* More than the largest run is never touched: only that part must be there. */
	if ((unsigned int)ti->buffer_size > SNV_STAGING_MAX)
		snv_info("COW Thread (%d) uses %u bytes of its %d-byte buffer.\n", ti->id, SNV_STAGING_MAX,
			 ti->buffer_size);
	end = start + ((unsigned int)ti->buffer_size > SNV_STAGING_MAX ? SNV_STAGING_MAX
								       : (unsigned long)ti->buffer_size);
	for (unsigned long addr = start;;) {
		char probe;

		if (end < start || copy_from_user(&probe, (const void *)addr, 1) ||
		    copy_to_user((void *)addr, &probe, 1)) {
			snv_err("COW Thread (%d) buffer at %p + %d is not in the caller's memory.\n", ti->id,
				(void *)ti->user_addr, ti->buffer_size);
			return false;
		}
		unsigned long next = (addr & ~(PAGE_SIZE - 1)) + PAGE_SIZE;
		if (next <= addr || next >= end)
			return true;
		addr = next;
	}
}

static bool thread_told_to_stop(cow_session *cs)
{
	return atomic_read(&cs->thread_info->io_threads_stop) || is_error(cs);
}

/* A killed process cannot go before the thread leaves: the session fails,
 * and what is queued and comes later ends with an I/O error. */
static void leave_if_killed(cow_session *cs, int id, bool *said)
{
	if (*said || !kapi_fatal_signal_pending())
		return;
	*said = true;
	snv_err("COW Thread (%d) was killed, disabling SNV session (%d).\n", id, cs->clone_id);
	/* A kill that cut a file write short has failed the session already. */
	if (!is_error(cs))
		invalidate_session(cs, "IO THREAD KILLED");
}

void runIOThread(struct q2_thread_info ti)
{
	unsigned long long pos = 0;
	bool killed = false; /* and said so */
	extent_map *em = nullptr;
	struct io_batch batch;
	struct file *file;
	cow_session *cs;
	io_thread_info *info;
	io_thread *iot;
	int thread_id;
	unsigned long flags;

	if (!init_extent_map(&em)) {
		snv_err("could not allocate extent map!\n");
		goto leave;
	}
	if (add_cow_thread()) {
		snv_err("could not add thread!\n");
		goto leave;
	}

	down(&workLock);
	cs = get_cow_session_by_id(ti.session_id);
	if (!cs) {
		up(&workLock);
		snv_err("started new thread without a session, thread exiting.\n");
		goto leave;
	}
	inc_users(cs);
	up(&workLock);

	info = cs->thread_info;
	spin_lock_irqsave(&info->io_threads_lock, flags);
	thread_id = atomic_inc_return(&info->io_threads_started) - 1;
	if (thread_id > 0) {
		/* The session has its thread already. */
		spin_unlock_irqrestore(&info->io_threads_lock, flags);
		complete(&info->io_thread_done);
		dec_users(cs);
		goto leave;
	}
	iot = info->io_threads[thread_id];
	atomic_inc(&iot->started);
	spin_unlock_irqrestore(&info->io_threads_lock, flags);
	set_cow_thread_session(cs);

	file = fget(ti.file_fd);
	if (!file) {
		snv_err("COW Thread (%d) could not get file handle.\n", ti.id);
		snv_err("Disabling SNV session (%d) due to file error.\n", cs->clone_id);
		invalidate_session(cs, "FILE ERROR");
	} else if (!io_buffer_usable(&ti, cs->blk_size)) {
		snv_err("Disabling SNV session (%d) due to buffer error.\n", cs->clone_id);
		invalidate_session(cs, "BUFFER ERROR");
	}
	if (io_batch_init(&batch, file, em, ti.user_addr,
			  ti.buffer_size < 0 ? 0 : (unsigned int)ti.buffer_size)) {
		snv_err("COW Thread (%d) could not allocate its request runs.\n", ti.id);
		invalidate_session(cs, "OUT OF MEMORY");
	}

	adjust_thread_properites(cs->clone_id, thread_id);
	complete(&info->io_thread_done);
	snv_info("snv_io: Thread(%d) with user space address %p + %d\n", thread_id, (void *)ti.user_addr,
		 ti.buffer_size);

	for (;;) {
		bio_list todo;

		cond_resched();
		/* Only a kill ends the wait early: the process's other
		 * signals are ignored or, for SIGSTOP, would keep an
		 * interruptible wait from sleeping at all. */
		wait_event_idle_killable_timeout(iot->io_wait,
						 atomic_read(&iot->bio_list_count) > 0 ||
							 atomic_read(&info->io_threads_stop) > 0 ||
							 is_error(cs) || close_files(cs),
						 1250);
		leave_if_killed(cs, ti.id, &killed);

		/* Everything queued is served in one go, in queue order. */
		spin_lock_irqsave(&info->io_threads_lock, flags);
		todo = iot->bio_list;
		bio_list_init(&iot->bio_list);
		if (!bio_list_empty(&todo)) {
			atomic_set(&iot->bio_list_count, 0);
			wake_up_all(&iot->queue_wait);
		}
		spin_unlock_irqrestore(&info->io_threads_lock, flags);

		if (!bio_list_empty(&todo)) {
			io_batch_serve(cs, &batch, &pos, &todo);
			/* A kill may have cut a write of the batch short and
			 * failed the session: the thread can leave next. */
			leave_if_killed(cs, ti.id, &killed);
			cond_resched();
		}

		if (thread_told_to_stop(cs)) {
			bool last = false;

			/* Transfers in flight hold requests' pages. */
			io_batch_drain(&batch);

			down(&session_work_lock);
			spin_lock_irqsave(&info->io_threads_lock, flags);
			if (atomic_read(&iot->bio_list_count) == 0) {
				iot->closed = 1;
				last = true;
			}
			spin_unlock_irqrestore(&info->io_threads_lock, flags);
			up(&session_work_lock);
			if (last)
				break;
		}
	}

	io_batch_free(&batch);
	kernel_close_file(file);
	free_extent_map(em);
	em = nullptr;
	set_cow_thread_session(nullptr);
	dec_users(cs);

leave:
	if (em)
		free_extent_map(em);
	remove_cow_thread();
}

int handel_RunIOThread(unsigned long arg)
{
	q2_thread_info ti;

	if (copy_from_user(&ti, (const void *)arg, sizeof(ti))) {
		snv_err("Could not get session ID from user space.\n");
		return 1;
	}
	runIOThread(ti);
	return 0;
}

int ioctl_set_session_file(struct set_cow_file *scf)
{
	return 1;
}

/* Has no effect: the backing file arrives with the I/O thread. */
int handle_SetCowFile(unsigned long arg)
{
	set_cow_file *scf = (set_cow_file *)kzalloc(sizeof(*scf), GFP_KERNEL);

	if (!scf) {
		snv_err("Could not allocate set file request.\n");
		return 1;
	}
	if (copy_from_user(scf, (const void *)arg, sizeof(*scf)))
		snv_err("Could not copy set file requset from user space.\n");
	else
		ioctl_set_session_file(scf);
	kfree(scf);
	return 1;
}

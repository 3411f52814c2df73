/* SPDX-License-Identifier: GPL-2.0 */
#ifndef SNV_COW_IOTHREAD_H
#define SNV_COW_IOTHREAD_H

#include "kapi.h"
#include "snvdriver.h"

struct cow_session;
struct io_thread;
struct bio;

/* The I/O thread. session_work_lock serialises a thread's final check. */
extern semaphore session_work_lock;
/* cow_thread_lock guards cow_pids_list; irqsave. */
extern spinlock_t cow_thread_lock;
extern list_head cow_pids_list;
void iothread_init(void);

struct cow_pid_tracker {
	int pid;
	/* The session the thread serves once attached: it holds a user of it
	 * until it sets this back to null. */
	cow_session *cs;
	list_head list;
};

void runIOThread(struct q2_thread_info ti);
void adjust_thread_properites(int id, int thread_id);
int calc_thread_id(cow_session *cs, unsigned long long blk);
int add_cow_thread(void);
void remove_cow_thread(void);
int is_cow_thread(void);
/* The calling thread's session, or null; called by the thread itself. */
void set_cow_thread_session(cow_session *cs);
cow_session *cow_thread_session(void);
int ioctl_set_session_file(struct set_cow_file *scf);
/* Queues a request to an I/O thread; one queued after the thread has left
 * is completed at once with an I/O error. [atomic-safe] */
void submit(cow_session *cs, io_thread *iot, struct bio *bio);

#endif /* SNV_COW_IOTHREAD_H */

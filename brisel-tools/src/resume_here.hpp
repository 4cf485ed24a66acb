#pragma once
// How the tasks a thread wakes resume. A wake posts the woken task to its runtime, which wakes an
// idle thread to run it at once. A waker that goes back to its runtime's loop straight away (a
// receive loop handing a message to a worker, a worker handing an answer to its asker) gains
// nothing from that thread: while a ResumeHere lives on a thread of the woken task's own runtime,
// the task resumes on that thread once the waker's handler returns, and no other thread is woken
// for it. Wakes made elsewhere, or for a task of another runtime, are posted as before.
namespace brisel {

class ResumeHere {
 public:
  ResumeHere();
  ~ResumeHere();
  ResumeHere(const ResumeHere&) = delete;
  ResumeHere& operator=(const ResumeHere&) = delete;

  // Whether one lives on the calling thread.
  static bool active();

 private:
  bool previous_;
};

}  // namespace brisel

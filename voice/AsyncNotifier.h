// Carries a notice from the thread that takes a sound device's returns to the thread that made
// the target, and lets that thread check that the target still exists: every record is
// registered in the library-wide NotifierList from its construction to its destruction.
#pragma once

#include <windows.h>

#include <vector>

namespace kvt::voice {

class AsyncNotifier {
 public:
  class NotifyTarget {
   public:
    virtual void notify() = 0;

   protected:
    ~NotifyTarget() = default;
  };

  AsyncNotifier();
  ~AsyncNotifier();
  AsyncNotifier(const AsyncNotifier&) = delete;
  AsyncNotifier& operator=(const AsyncNotifier&) = delete;

  // Posts WM_ASYNC_NOTIFY for this record to the thread that constructed it.
  void Post();

  NotifyTarget* target = nullptr;
  const DWORD threadId;
};

// Registered records, in registration order; each list is used by one thread only, so no lock.
class NotifierList {
 public:
  void Append(AsyncNotifier* record) { records_.push_back(record); }
  void Remove(AsyncNotifier* record);
  bool Contains(const AsyncNotifier* record) const;

 private:
  std::vector<AsyncNotifier*> records_;
};

// The calling thread's list: the one a worker gave with UseNotifierList, otherwise the
// library's list. A worker that is let go, and still ends its session later, then changes only
// its own list, never the one the next worker uses.
NotifierList& TheNotifierList();
// For a worker thread, at its start: its own list, which must outlive the thread's records.
void UseNotifierList(NotifierList* list);

// The worker's handling of WM_ASYNC_NOTIFY: notifies the record's target when the record is
// still registered and has one; anything else is ignored.
void DispatchAsyncNotify(LPARAM record);

}  // namespace kvt::voice

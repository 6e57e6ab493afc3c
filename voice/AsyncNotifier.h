// Carries a notice from a sound-system callback thread to the thread that made the target, and
// lets that thread check that the target still exists: every record is registered in the
// library-wide NotifierList from its construction to its destruction.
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

// Registered records, in registration order; used on the worker thread only, so no lock.
class NotifierList {
 public:
  void Append(AsyncNotifier* record) { records_.push_back(record); }
  void Remove(AsyncNotifier* record);
  bool Contains(const AsyncNotifier* record) const;

 private:
  std::vector<AsyncNotifier*> records_;
};

NotifierList& TheNotifierList();

// The worker's handling of WM_ASYNC_NOTIFY: notifies the record's target when the record is
// still registered and has one; anything else is ignored.
void DispatchAsyncNotify(LPARAM record);

}  // namespace kvt::voice

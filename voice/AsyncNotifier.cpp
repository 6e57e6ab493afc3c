/*
 * Keeps each AsyncNotifier registered in the constructing thread's NotifierList until destruction,
 * so a posted WM_ASYNC_NOTIFY carrying a record's address is acted on only while that record still
 * exists. Threads that called UseNotifierList get their own list; all others share the library's
 * list.
 */
#include "AsyncNotifier.h"

#include <algorithm>

#include "ThreadSlot.h"
#include "VoiceConstants.h"

namespace kvt::voice {

AsyncNotifier::AsyncNotifier() : threadId(GetCurrentThreadId()) {
  TheNotifierList().Append(this);
}

AsyncNotifier::~AsyncNotifier() {
  target = nullptr;
  TheNotifierList().Remove(this);
}

void AsyncNotifier::Post() {
  PostThreadMessageW(threadId, WM_ASYNC_NOTIFY, 0, reinterpret_cast<LPARAM>(this));
}

void NotifierList::Remove(AsyncNotifier* record) {
  records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
}

bool NotifierList::Contains(const AsyncNotifier* record) const {
  return std::find(records_.begin(), records_.end(), record) != records_.end();
}

namespace {
ThreadSlot<NotifierList*> threadList;
// Built at load, before the voice object.
NotifierList libraryList;
}  // namespace

void UseNotifierList(NotifierList* list) { threadList.Set(list); }

NotifierList& TheNotifierList() {
  NotifierList* list = threadList.Get();
  return list ? *list : libraryList;
}

void DispatchAsyncNotify(LPARAM lParam) {
  auto* record = reinterpret_cast<AsyncNotifier*>(lParam);
  // A record destroyed after its Post is no longer listed, so its stale address is dropped rather
  // than followed.
  if (!record || !TheNotifierList().Contains(record)) return;
  if (AsyncNotifier::NotifyTarget* target = record->target) target->notify();
}

}  // namespace kvt::voice

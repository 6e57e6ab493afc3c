/*
 * Keeps the single record of status codes and log lines the library reports through KeepStatus and
 * KeepLine, from whatever thread calls them. One mutex guards the vectors, the set of status
 * threads and both hooks. Each callback records under the lock, copies its hook and runs the copy
 * after unlocking, so a hook may call the locked getters here without deadlocking on the
 * non-recursive mutex. The log callback then passes the line to the shared CallbackHold, which can
 * block that thread. The getters copy or count under the lock; Lines and Statuses hand out the
 * vectors unlocked.
 */
#include "ClientRecord.h"

#include <algorithm>
#include <mutex>

namespace kvttest {
namespace {

std::mutex recordLock;
std::vector<std::wstring> lines;
std::vector<StatusReport> statuses;
std::set<DWORD> statusThreads;
std::function<void(int32_t, int32_t)> statusHook;
std::function<void(const std::wstring&)> lineHook;
CallbackHold hold;

// rfind from position 0 matches only at the start: "[RTP] Stop Playback" starts with "[RTP] Stop"
// and gives 0. An empty start matches every line.
bool Starts(const std::wstring& line, const std::wstring& start) { return line.rfind(start, 0) == 0; }

}  // namespace

void KeepStatus(int32_t code, int32_t value) {
  std::function<void(int32_t, int32_t)> hook;
  {
    std::lock_guard<std::mutex> guard(recordLock);
    statuses.emplace_back(code, value);
    statusThreads.insert(GetCurrentThreadId());
    // Copying the hook under the lock keeps a concurrent OnStatus from replacing it while it runs.
    hook = statusHook;
  }
  if (hook) hook(code, value);
}

void KeepLine(const wchar_t* text) {
  std::function<void(const std::wstring&)> hook;
  {
    std::lock_guard<std::mutex> guard(recordLock);
    lines.emplace_back(text);
    hook = lineHook;
  }
  if (hook) hook(text);
  // The hold comes last, so a held line is already recorded and hooked; Check may keep this thread
  // here up to the hang bound.
  hold.Check(text);
}

void ClearRecord() {
  std::lock_guard<std::mutex> guard(recordLock);
  lines.clear();
  statuses.clear();
  statusThreads.clear();
}

void ResetRecord() {
  ClearRecord();
  // Unlike ClearRecord, this also drops both hooks and disarms the hold.
  OnStatus(nullptr);
  OnLine(nullptr);
  hold.Reset();
}

void OnStatus(std::function<void(int32_t, int32_t)> hook) {
  std::lock_guard<std::mutex> guard(recordLock);
  statusHook = std::move(hook);
}

void OnLine(std::function<void(const std::wstring&)> hook) {
  std::lock_guard<std::mutex> guard(recordLock);
  lineHook = std::move(hook);
}

CallbackHold& RecordHold() { return hold; }

// These references bypass recordLock entirely.
std::vector<std::wstring>& Lines() { return lines; }
std::vector<StatusReport>& Statuses() { return statuses; }

std::vector<std::wstring> LinesSoFar() {
  std::lock_guard<std::mutex> guard(recordLock);
  return lines;
}

bool HasLine(const std::wstring& line) { return CountLine(line) > 0; }

int CountLine(const std::wstring& line) {
  std::lock_guard<std::mutex> guard(recordLock);
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int CountLinesStarting(const std::wstring& start) {
  std::lock_guard<std::mutex> guard(recordLock);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::wstring& l) { return Starts(l, start); }));
}

bool HasLineStarting(const std::wstring& start) { return CountLinesStarting(start) > 0; }

void ForgetLinesStarting(const std::wstring& start) {
  std::lock_guard<std::mutex> guard(recordLock);
  std::erase_if(lines, [&](const std::wstring& l) { return Starts(l, start); });
}

int CountStatus(int32_t code) {
  std::lock_guard<std::mutex> guard(recordLock);
  return static_cast<int>(std::count_if(statuses.begin(), statuses.end(), [&](const StatusReport& s) { return s.first == code; }));
}

std::vector<StatusReport> StatusesSoFar() {
  std::lock_guard<std::mutex> guard(recordLock);
  return statuses;
}

std::set<DWORD> StatusThreads() {
  std::lock_guard<std::mutex> guard(recordLock);
  return statusThreads;
}

std::string LastLines(size_t n) {
  std::lock_guard<std::mutex> guard(recordLock);
  std::string text;
  // The starting index: with 10 lines and n = 3 it is 7; with fewer than n lines it is 0.
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    text += std::string(lines[i].begin(), lines[i].end()) + "\n";
  return text;
}

}  // namespace kvttest

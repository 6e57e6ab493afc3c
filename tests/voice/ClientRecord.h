// What the voice library told the client's callbacks, from whichever thread it called on. The
// callbacks are plain functions, so there is one record per test program; every voice test that
// hands the library callbacks hands it these two.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CallbackHold.h"

namespace kvttest {

using StatusReport = std::pair<int32_t, int32_t>;

// The callbacks to give the library.
void KeepStatus(int32_t code, int32_t value);
void KeepLine(const wchar_t* text);

// Forgets what was recorded.
void ClearRecord();
// Forgets what was recorded, the status and line hooks and the held line: a test's fresh start.
void ResetRecord();
// Runs after each status is recorded, on the thread that reported it, outside the record's lock.
void OnStatus(std::function<void(int32_t code, int32_t value)> hook);
// Runs after each line is recorded, on the thread that logged it, outside the record's lock.
void OnLine(std::function<void(const std::wstring& line)> hook);
// The log callback holds the line this arms (CallbackHold.h) once the line is recorded.
CallbackHold& RecordHold();

// The record itself, unlocked: only for a test whose library has no thread that could report.
std::vector<std::wstring>& Lines();
std::vector<StatusReport>& Statuses();

// Copies and counts taken under the record's lock, for a test whose library is running.
std::vector<std::wstring> LinesSoFar();
bool HasLine(const std::wstring& line);
int CountLine(const std::wstring& line);
int CountLinesStarting(const std::wstring& start);
bool HasLineStarting(const std::wstring& start);
void ForgetLinesStarting(const std::wstring& start);
int CountStatus(int32_t code);
std::vector<StatusReport> StatusesSoFar();
// The threads that called the status callback.
std::set<DWORD> StatusThreads();
// The last `n` lines, one a line, for a failure's message.
std::string LastLines(size_t n);

}  // namespace kvttest

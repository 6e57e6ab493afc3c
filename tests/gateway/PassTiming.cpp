// The recorder of the gateway's timing build: each mark stamps the performance counter into the
// current pass's record of the shared mapping.
#include "PassTiming.h"

#include "BenchFigures.h"

namespace gateway {

namespace {
PassTimingShared* Shared() {
  static PassTimingShared* shared = [] {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(PassTimingShared),
                                       PASS_TIMING_MAPPING);
    return mapping ? static_cast<PassTimingShared*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
  }();
  return shared;
}

PassRecord* current = nullptr;
int lastStep = PASS_STEP_COUNT;
}  // namespace

void RecordPassStep(PassStep step) {
  PassTimingShared* shared = Shared();
  if (!shared) return;
  const double now = NowUs();
  if (step == PASS_BEGIN) {
    current = &shared->ring[static_cast<uint64_t>(shared->passes) % PASS_RING];
    *current = PassRecord{};
    current->at[PASS_BEGIN] = now;
    lastStep = PASS_BEGIN;
    InterlockedIncrement64(&shared->passes);
    return;
  }
  if (!current) return;
  for (int s = lastStep + 1; s < step; ++s) current->at[s] = current->at[lastStep];
  current->at[step] = now;
  lastStep = step;
}

void RecordPassEvent(PassEvent event) {
  if (current) current->event[event] = NowUs();
}

}  // namespace gateway

// A request of the framework stand-in wrapped so that a step of the test runs inside the driver's
// handling of it, at a point the test names by the driver's own framework calls.
#pragma once

#include <functional>
#include <utility>

#include "UmdfHost.h"

namespace porttest {

// A request that runs a step the first time the driver asks for its input memory or its read
// parameters: its own framework calls before it acts.
class SteppedRequest final : public IWDFIoRequest {
public:
    SteppedRequest(umdfhost::HostRequest* request, std::function<void()> step) : request(request), step(std::move(step)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        return request->QueryInterface(iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return request->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return request->Release(); }
    void STDMETHODCALLTYPE Complete(HRESULT status) override { request->Complete(status); }
    void STDMETHODCALLTYPE CompleteWithInformation(HRESULT status, SIZE_T information) override
    {
        request->CompleteWithInformation(status, information);
    }
    void STDMETHODCALLTYPE GetInputMemory(IWDFMemory** memory) override
    {
        Step();
        request->GetInputMemory(memory);
    }
    void STDMETHODCALLTYPE GetOutputMemory(IWDFMemory** memory) override { request->GetOutputMemory(memory); }
    void STDMETHODCALLTYPE GetReadParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) override
    {
        Step();
        request->GetReadParameters(size, offset, key);
    }
    void STDMETHODCALLTYPE MarkCancelable(IRequestCallbackCancel* callback) override
    {
        request->MarkCancelable(callback);
    }
    HRESULT STDMETHODCALLTYPE UnmarkCancelable() override { return request->UnmarkCancelable(); }
    HRESULT STDMETHODCALLTYPE ForwardToIoQueue(IWDFIoQueue* queue) override
    {
        return request->ForwardToIoQueue(queue);
    }

private:
    void Step()
    {
        if (step) {
            const std::function<void()> now = std::move(step);
            step = nullptr;
            now();
        }
    }

    umdfhost::HostRequest* request;
    std::function<void()> step;
};

}  // namespace porttest

// Our own stand-in for the user-mode driver framework's object and callback interfaces, as the
// driver uses them: requests, memory, queues, the device's queue creation, the queue and cancel
// callbacks, and the driver-entry and file callbacks. Interface ids are our own wherever the
// framework's are not part of what the driver answers. Built on the toolchain's IUnknown.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <unknwn.h>

// Statuses of the stand-in's own failures.
// A memory copy that does not fit the memory's buffer (or an absent source/destination).
constexpr HRESULT E_WDF_BUFFER_TOO_SMALL = static_cast<HRESULT>(0x8007007A);
// UnmarkCancelable after the cancellation of the request has begun.
constexpr HRESULT E_WDF_CANCEL_UNDER_WAY = static_cast<HRESULT>(0x800703E3);
// RetrieveNextRequest on an empty queue.
constexpr HRESULT E_WDF_NO_MORE_ITEMS = static_cast<HRESULT>(0x80070103);
// A request type the callback object has no callback for.
constexpr HRESULT E_WDF_INVALID_FUNCTION = static_cast<HRESULT>(0x80070001);

enum WDF_REQUEST_TYPE {
    WdfRequestCreate = 1,
    WdfRequestRead = 3,
    WdfRequestWrite = 4,
    WdfRequestDeviceIoControl = 5,
};

enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
};

struct IWDFIoQueue;
struct IWDFIoRequest;

struct IWDFMemory : IUnknown {
    virtual void* STDMETHODCALLTYPE GetDataBuffer(SIZE_T* bufferSize) = 0;
    // Copies count bytes from the memory at srcOffset into destination.
    virtual HRESULT STDMETHODCALLTYPE CopyToBuffer(SIZE_T srcOffset, void* destination, SIZE_T count) = 0;
    // Copies count bytes from source into the memory at destOffset.
    virtual HRESULT STDMETHODCALLTYPE CopyFromBuffer(SIZE_T destOffset, const void* source, SIZE_T count) = 0;
};

struct IRequestCallbackCancel : IUnknown {
    virtual void STDMETHODCALLTYPE OnCancel(IWDFIoRequest* request) = 0;
};

struct IWDFIoRequest : IUnknown {
    virtual void STDMETHODCALLTYPE Complete(HRESULT status) = 0;
    virtual void STDMETHODCALLTYPE CompleteWithInformation(HRESULT status, SIZE_T information) = 0;
    // Each gives the memory with one reference for the caller, or null when there is no buffer.
    virtual void STDMETHODCALLTYPE GetInputMemory(IWDFMemory** memory) = 0;
    virtual void STDMETHODCALLTYPE GetOutputMemory(IWDFMemory** memory) = 0;
    virtual void STDMETHODCALLTYPE GetReadParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) = 0;
    // A request already cancelled gets its cancel callback at once, on the calling thread.
    virtual void STDMETHODCALLTYPE MarkCancelable(IRequestCallbackCancel* callback) = 0;
    // E_WDF_CANCEL_UNDER_WAY once the cancellation has begun: the cancel callback completes it.
    virtual HRESULT STDMETHODCALLTYPE UnmarkCancelable() = 0;
    virtual HRESULT STDMETHODCALLTYPE ForwardToIoQueue(IWDFIoQueue* queue) = 0;
};

struct IWDFIoQueue : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ConfigureRequestDispatching(WDF_REQUEST_TYPE type, BOOL forward) = 0;
    // The next request of a manual queue, with one reference for the caller.
    virtual HRESULT STDMETHODCALLTYPE RetrieveNextRequest(IWDFIoRequest** request) = 0;
};

struct IWDFFile : IUnknown {};

struct IWDFDevice : IUnknown {
    // callbacks: the queue's callback object (null for a manual queue).
    virtual HRESULT STDMETHODCALLTYPE CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue,
                                                    WDF_IO_QUEUE_DISPATCH_TYPE dispatchType,
                                                    BOOL powerManaged, BOOL allowZeroLengthRequests,
                                                    IWDFIoQueue** queue) = 0;
};

struct IQueueCallbackCreate : IUnknown {
    virtual void STDMETHODCALLTYPE OnCreateFile(IWDFIoQueue* queue, IWDFIoRequest* request, IWDFFile* file) = 0;
};

struct IQueueCallbackRead : IUnknown {
    virtual void STDMETHODCALLTYPE OnRead(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T length) = 0;
};

struct IQueueCallbackWrite : IUnknown {
    virtual void STDMETHODCALLTYPE OnWrite(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T length) = 0;
};

struct IQueueCallbackDeviceIoControl : IUnknown {
    virtual void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request,
                                                     ULONG ioControlCode, SIZE_T inputSize, SIZE_T outputSize) = 0;
};

// Interface ids.
constexpr IID IID_IWDFMemory = {0x70589914, 0xDBE4, 0x4BFB, {0xAB, 0xE8, 0xDE, 0x5F, 0x4B, 0x17, 0xD1, 0x10}};
constexpr IID IID_IWDFIoRequest = {0x0699A214, 0x963B, 0x4F22, {0xB0, 0x0E, 0x06, 0x51, 0x21, 0x3A, 0x11, 0x8A}};
constexpr IID IID_IWDFIoQueue = {0x2DF7CB51, 0x6C3A, 0x4F0D, {0xBA, 0x16, 0xD8, 0xB5, 0x54, 0xFE, 0x88, 0x77}};
constexpr IID IID_IWDFFile = {0xC342C235, 0x9E18, 0x4802, {0xAB, 0x8E, 0x47, 0xD4, 0xD1, 0x8D, 0xD6, 0xA0}};
constexpr IID IID_IWDFDevice = {0x23757A01, 0x96E7, 0x4E91, {0xB1, 0xE0, 0x41, 0xF6, 0x02, 0x9C, 0x8D, 0x19}};
constexpr IID IID_IQueueCallbackCreate = {0x853A7129, 0x0FD0, 0x4C11, {0x80, 0xA8, 0x7E, 0x1E, 0xC9, 0x44, 0x70, 0x42}};
constexpr IID IID_IQueueCallbackRead = {0xF037A4FD, 0xD125, 0x4C18, {0xA6, 0x96, 0xB8, 0x7F, 0x25, 0xA4, 0x84, 0x18}};
constexpr IID IID_IQueueCallbackWrite = {0x41454068, 0xF531, 0x4761, {0xBC, 0xB2, 0x23, 0xF5, 0x61, 0x0C, 0x9F, 0xE8}};
constexpr IID IID_IQueueCallbackDeviceIoControl = {0xBC161EBC, 0xCEED, 0x4E70, {0x89, 0x50, 0x6F, 0x75, 0x86, 0xB7, 0x9C, 0x54}};
constexpr IID IID_IRequestCallbackCancel = {0x9E2A121E, 0x6EA2, 0x406C, {0xB8, 0xE9, 0xDC, 0x1A, 0x55, 0xB5, 0xB0, 0xCF}};

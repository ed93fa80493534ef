// The live handles of the process. A host that closes an instance while
// another of its threads still calls into it (a stop button while the capture
// thread pushes) must not make that call touch freed memory: every export
// holds a HandleUse for its call, and close waits for the uses in flight.
#pragma once

#include <cstdint>

#include "instance/encoder_instance.h"
#include "varnek/varnek.h"

namespace varnek {

// One export's hold on a live handle, for the scope of the call. Without a
// hold (null, never created, closed or being closed) the export answers what
// it answers for a null handle.
class HandleUse {
public:
    explicit HandleUse(VarnekHandle handle);
    ~HandleUse();
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    explicit operator bool() const { return entry_ != nullptr; }
    EncoderInstance* get() const { return FromHandle(handle_); }

private:
    VarnekHandle handle_;
    void* entry_ = nullptr;
};

// apiEncoderCreate: the new instance's handle becomes live. False when out
// of memory (the handle is then not live).
bool RegisterHandle(VarnekHandle handle);

// apiEncoderClose, in three steps so that close can wake the calls that
// wait inside the instance between the first and the second:
// BeginClose refuses every later use; false when the handle is not live or
// another close has begun on it.
bool BeginClose(VarnekHandle handle);
// Waits until the uses that began before BeginClose have ended, then forgets
// the handle, before the instance is freed: an address a later instance gets
// must not be forgotten in its place.
void EndUsesAndForget(VarnekHandle handle);

}  // namespace varnek

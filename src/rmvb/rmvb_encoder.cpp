/*
 * Creates encoder components through an atomic factory pointer that can be swapped at run time.
 */
#include "rmvb/rmvb_encoder.h"

#include <atomic>
#include <new>

#include "rmvb/rm_file_encoder.h"

namespace varnek {

namespace {

RmvbEncoder* NewRmFileEncoder() { return new (std::nothrow) RmFileEncoder(); }

std::atomic<RmvbEncoderFactory> g_factory{&NewRmFileEncoder};

}  // namespace

RmvbEncoderFactory SetRmvbEncoderFactory(RmvbEncoderFactory factory) {
    // Null is never stored, so NewRmvbEncoder can call the pointer unchecked.
    return g_factory.exchange(factory ? factory : &NewRmFileEncoder);
}

RmvbEncoder* NewRmvbEncoder() {
    // The nothrow new covers only its own allocation; a substituted factory may still throw.
    try {
        return g_factory.load()();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace varnek

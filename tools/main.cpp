// varnek-encode: records a synthetic source or converts a media file
// through the library's C interface.
#include <signal.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <string>

#include "encoder.h"
#include "options.h"
#include "run.h"

namespace {

void OnInterrupt(int) { varnek_encode::g_interrupts.fetch_add(1); }

}  // namespace

int main(int argc, char** argv) {
    using namespace varnek_encode;
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "varnek-encode: %s\nTry 'varnek-encode --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(UsageText(), stdout);
        return kExitOk;
    }

    // The library and this program share FFmpeg's log, where the library
    // also traces every packet, at the error level among others. Failures
    // reach the user through the decoded results; the log only on request.
    av_log_set_level(options.verbose ? AV_LOG_INFO : AV_LOG_FATAL);

    struct sigaction sa = {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    return options.input.empty() ? RunSynthetic(options) : RunFile(options);
}
